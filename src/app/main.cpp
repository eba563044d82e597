// The program's entry: one server per user session, the forms, start-up, the listener, the
// tray, and the message loop until the main window closes.

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/AppExt.h"
#include "app/Application.h"
#include "app/Dialogs.h"
#include "app/MainWindow.h"
#include "app/UnServer.h"
#include "core/Config.h"
#include "core/EventLog.h"
#include "core/Messages.h"
#include "net/SocksServer.h"
#include "platform/Clock.h"
#include "platform/File.h"
#include "platform/Process.h"
#include "platform/Signals.h"
#include "platform/UiThread.h"

namespace {

void FatalStartupError(const char* what, const QString& subject, int err) {
    std::fprintf(stderr, "planvora-server: %s: %s: %s\n", what, subject.toLocal8Bit().constData(),
                 std::strerror(err));
    std::fflush(stderr);
}

bool NoDisplay() {
    const char* x = std::getenv("DISPLAY");
    const char* w = std::getenv("WAYLAND_DISPLAY");
    return (!x || !*x) && (!w || !*w);
}

}  // namespace

int main(int argc, char** argv) {
    using namespace pv;

    SingleInstanceLock instance;
    if (instance.Result() == SingleInstanceLock::State::Failed) {
        // Without a lock a second server could not be told from a first: none is started.
        FatalStartupError("cannot create lock file", instance.Path(), instance.Error());
        return 2;
    }
    IgnoreBrokenPipe();

    if (NoDisplay() && !std::getenv("QT_QPA_PLATFORM")) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    InitLocale();
    TPlanvoraApplication app(argc, argv);
    // The window can be hidden from the tray; only closing it ends the server.
    QApplication::setQuitOnLastWindowClosed(false);
    QApplication::setWindowIcon(ApplicationIcon());
    const QString platform = QGuiApplication::platformName();
    SetHeadless(platform == "offscreen" || platform == "minimal");
    SetUiThread();

    if (instance.Result() == SingleInstanceLock::State::HeldElsewhere) {
        if (IsHeadless()) {
            std::fputs("Program is already running.\n", stderr);
        } else {
            Prompts().MessageBox("Program is already running.", "Warning!", BoxButtons::Ok,
                                 BoxAnswer::Ok);
        }
        return 1;
    }

    // A signal ends the loop exactly as the close box does. Installed before start-up so that a
    // signal that comes early waits for the loop instead of killing the process half-way.
    InstallQuitSignals([] {
        if (FormPVServer) FormPVServer->close();
    });

    ExeDir = ExecutableDirectory();
    SelectLanguage(kEnglish);

    auto mainWindow = std::make_unique<TFormPVServer>();
    FormPVServer = mainWindow.get();
    auto socks = std::make_unique<TFormSocksServer>();
    FormSocksServer = socks.get();

    try {
        InitServer();
    } catch (const IoError& e) {
        FatalStartupError("cannot create directory", Pop3Dir, e.error());
        return 2;
    }

    try {
        FormSocksServer->Listen(g_settings.ServerPort);
    } catch (const IoError& e) {
        QString port = QString::number(g_settings.ServerPort);
        AddLog(
            QString("planvora-server: cannot listen: %1: %2").arg(port, std::strerror(e.error())));
        FatalStartupError("cannot listen", port, e.error());
        return 2;
    }

    auto tray = std::make_unique<TmyAppExt>(&app);
    tray->SetTrayHint("Planvora Server");
    tray->SetTrayIconActive(true);
    tray->SetTrayPopup(FormPVServer->PMServer);

    FormPVServer->Show1->setText(Msg(85));

    FormPVServer->show();
    app.exec();

    ForwardFailures = 0;
    LoopEnded = true;

    tray.reset();  // no icon is left behind in the notification area
    socks.reset();
    mainWindow.reset();
    return 0;
}
