// The application object. Every event passes through notify(), which stands where the tray
// component's window hook stood: a handler that throws is counted in App().forwardFailures and
// dropped, and once the loop has ended the first such failure stops all further delivery.
#pragma once

#include <QApplication>

namespace pv {

class Application : public QApplication {
  public:
    Application(int& argc, char** argv) : QApplication(argc, argv) {}
    bool notify(QObject* receiver, QEvent* event) override;
};

// Run without a login session (a root shell, cron), the process has no XDG_RUNTIME_DIR and Qt
// says so on standard error before the event log has begun, though it then takes its own
// private directory in the temporary one, which is all the server needs (its single-instance
// lock has its own fallback). Installed before the application object: that one notice is
// dropped, every other Qt message is written as before.
void QuietMissingRuntimeDirectoryNotice();

}  // namespace pv
