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

}  // namespace pv
