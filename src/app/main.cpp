// The program's entry: one server per user session, the forms, start-up, the listener, the
// tray, and the message loop until the main window closes.

#include <QCoreApplication>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include "app/AppTray.h"
#include "app/Application.h"
#include "app/Dialogs.h"
#include "app/MainWindow.h"
#include "app/Options.h"
#include "app/ServerState.h"
#include "app/ServiceStatus.h"
#include "app/Startup.h"
#include "core/Config.h"
#include "core/CoreState.h"
#include "core/EventLog.h"
#include "core/Messages.h"
#include "core/UiThreadAccess.h"
#include "db/CopyOnWriteFiles.h"
#include "net/Connections.h"
#include "net/NetState.h"
#include "net/Registry.h"
#include "platform/Clock.h"
#include "platform/File.h"
#include "platform/Process.h"
#include "platform/ServiceNotify.h"
#include "platform/Signals.h"

namespace {

void FatalStartupError(const char* what, const QString& subject, int err) {
    std::fprintf(stderr, "planvora-server: %s: %s: %s\n", what, subject.toLocal8Bit().constData(),
                 pv::ErrnoText(err).c_str());
    std::fflush(stderr);
}

bool NoDisplay() {
    // Read and changed by start-up only, before any other thread exists.
    const char* x = std::getenv("DISPLAY");          // NOLINT(concurrency-mt-unsafe)
    const char* w = std::getenv("WAYLAND_DISPLAY");  // NOLINT(concurrency-mt-unsafe)
    return (!x || !*x) && (!w || !*w);
}

// The exit status of a run that starts no server: wrong options, --help, --version; none for a
// run that goes on.
std::optional<int> AnswerWithoutServer(const pv::ServerOptions& options) {
    using namespace pv;
    if (!options.error.isEmpty()) {
        std::fprintf(stderr, "planvora-server: %s\n\n%s", options.error.toLocal8Bit().constData(),
                     ServerUsage().toLocal8Bit().constData());
        return 2;
    }
    if (options.help) {
        std::fputs(ServerUsage().toLocal8Bit().constData(), stdout);
        return 0;
    }
    if (options.version) {
        std::fputs(ServerVersionText().toLocal8Bit().constData(), stdout);
        return 0;
    }
    return std::nullopt;
}

// Relative database names resolve inside the data directory, wherever the server was started
// from. False (with the line on standard error) when it cannot be used.
bool EnterDataDirectory(const pv::ServerOptions& options, QString& dataDir) {
    using namespace pv;
    dataDir =
        options.dataDir.isEmpty() ? ExecutableDirectory() : AbsoluteDirectory(options.dataDir);
    if (!options.dataDir.isEmpty() && dataDir.isNull()) {
        FatalStartupError("cannot use data directory", options.dataDir, ENOENT);
        return false;
    }
    try {
        ChangeDirectory(dataDir);
    } catch (const IoError& e) {
        FatalStartupError("cannot use data directory", dataDir, e.error());
        return false;
    }
    return true;
}

void SayAlreadyRunning() {
    using namespace pv;
    AssertUiThread();
    if (Core().headless) {
        std::fputs("Program is already running.\n", stderr);
    } else {
        Prompts().MessageBox("Program is already running.", "Warning!", BoxButtons::Ok,
                             BoxAnswer::Ok);
    }
}

// Opens the port of the settings; false (logged, and a line on standard error) when it cannot.
bool StartListening() REQUIRES(pv::kUiThread) {
    using namespace pv;
    try {
        Net().connections->Listen(Core().settings.ServerPort);
    } catch (const IoError& e) {
        QString port = QString::number(Core().settings.ServerPort);
        AddLog(QString("planvora-server: cannot listen: %1: %2")
                   .arg(port, ErrnoText(e.error()).c_str()),
               Severity::Error);
        FatalStartupError("cannot listen", port, e.error());
        return false;
    }
    return true;
}

std::unique_ptr<pv::AppTray> MakeTray(pv::Application& app) {
    pv::AssertUiThread();
    auto tray = std::make_unique<pv::AppTray>(&app);
    tray->SetTrayHint("Planvora Server");
    tray->SetTrayIconActive(true);
    tray->SetTrayPopup(pv::App().mainWindow->trayMenu);
    return tray;
}

}  // namespace

// Start-up as far as the verdict, creating and writing nothing and opening no port: the same
// rows and verdict the server would log. It takes no single-instance lock, since it may run
// beside the running server: the files it reads are opened without a lock, so the server's own
// exclusive opens never fail because of it.
int RunCheck(pv::ServerState& state, int argc, char** argv, const QString& dataDir) {
    using namespace pv;
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);  // NOLINT(concurrency-mt-unsafe): no thread yet
    InitLocale();
    QuietMissingRuntimeDirectoryNotice();
    QCoreApplication app(argc, argv);
    state.core.headless = true;
    state.core.ui.Open();
    state.core.lookOnly = true;
    state.core.exeDir = dataDir;
    SelectLanguage(kEnglish);
    CreateUserDirectory();

    CopyOnWriteFiles files;
    Net().db.ReplaceFiles(&files);
    bool ok = InitServer(state.frames, nullptr);
    Net().db.ReplaceFiles(nullptr);

    // A database that cannot be opened or holds its days out of order leaves the verdict alone
    // at start-up, but a check is asked exactly that.
    for (const QString& line : EventLog::Instance().Lines())
        if (line.contains(Msg(Row::IndexOrCorrectionError)) ||
            line.contains(Msg(Row::StructureErrorSeeSettings)))
            ok = false;
    LookOnlyNote(ok ? "check passed" : "check found problems");
    ReleaseUserDirectory();
    return ok ? 0 : 1;
}

// Start-up, the event loop and the order of going: the window and the sockets go before the
// application object, the tray icon first so that none is left in the notification area.
int RunServer(pv::ServerState& state, pv::Application& app, const QString& dataDir) {
    using namespace pv;
    AssertUiThread();
    // A signal ends the loop exactly as the close box does. Installed before start-up so that a
    // signal that comes early waits for the loop instead of killing the process half-way.
    const QuitSignals quitSignals([&state] {
        AssertUiThread();
        NotifyStopping();
        if (state.app.mainWindow) state.app.mainWindow->close();
    });

    state.core.exeDir = dataDir;
    SelectLanguage(kEnglish);

    auto mainWindow = std::make_unique<MainWindow>();
    state.app.mainWindow = mainWindow.get();
    auto socks = std::make_unique<Connections>(state.net);
    state.net.connections = socks.get();

    Row verdict = Row::InitializationOk;
    try {
        InitServer(state.frames, mainWindow.get(), &verdict);
    } catch (const IoError& e) {
        FatalStartupError("cannot create directory", state.core.pop3Dir, e.error());
        return 2;
    }

    if (!StartListening()) return 2;
    // Clients may come: the port accepts connections and start-up has logged its verdict.
    NotifyReady();
    std::unique_ptr<ServiceStatus> status;
    if (auto notifier = std::make_unique<StatusNotifier>(state.core.ui); notifier->Listens())
        status = std::make_unique<ServiceStatus>(
            std::move(notifier), verdict == Row::InitializationOk ? QString() : Msg(verdict));

    std::unique_ptr<AppTray> tray = MakeTray(app);

    state.app.mainWindow->showAction->setText(Msg(Row::ShowMenu));

    // Headless nobody sees the window: painting it offscreen costs time for every log line and
    // starts Qt's drawing threads, which end the process when descriptors have run out.
    if (!state.core.headless) state.app.mainWindow->show();
    app.exec();

    state.app.forwardFailures = 0;
    state.app.loopEnded = true;

    tray.reset();
    status.reset();
    socks.reset();
    mainWindow.reset();
    // The application object goes next and the state after it: events delivered while the
    // application closes still reach App().
    return 0;
}

int main(int argc, char** argv) {
    using namespace pv;
    // Everything the server keeps lives here, from the first line to the last: the Qt objects
    // made below go before it.
    ServerState state;

    // NOLINTNEXTLINE(concurrency-mt-unsafe): the entry, before any other thread exists
    const ServerOptions options = ParseServerOptions(argc, argv, std::getenv("PLANVORA_DATA_DIR"));
    if (std::optional<int> status = AnswerWithoutServer(options)) return *status;
    QString dataDir;
    if (!EnterDataDirectory(options, dataDir)) return 2;

    if (options.check) return RunCheck(state, 1, argv, dataDir);
    // Before any thread exists, so that every thread made later holds them back too and a
    // signal always waits for the loop (QuitSignals) instead of ending the process.
    HoldQuitSignals();

    RaiseDescriptorLimit();
    SingleInstanceLock instance;
    if (instance.Result() == SingleInstanceLock::State::Failed) {
        // Without a lock a second server could not be told from a first: none is started.
        FatalStartupError("cannot create lock file", instance.Path(), instance.Error());
        return 2;
    }
    IgnoreBrokenPipe();

    // NOLINTNEXTLINE(concurrency-mt-unsafe): before the application object, no other thread yet
    if (NoDisplay() && !std::getenv("QT_QPA_PLATFORM")) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    InitLocale();
    QuietMissingRuntimeDirectoryNotice();
    int qtArgc = 1;  // our options are ours; Qt sees none of them
    Application app(qtArgc, argv);
    // The window can be hidden from the tray; only closing it ends the server.
    QApplication::setQuitOnLastWindowClosed(false);
    QApplication::setWindowIcon(ApplicationIcon());
    const QString platform = QGuiApplication::platformName();
    state.core.headless = (platform == "offscreen" || platform == "minimal");
    state.core.ui.Open();

    if (instance.Result() == SingleInstanceLock::State::HeldElsewhere) {
        SayAlreadyRunning();
        return 1;
    }

    return RunServer(state, app, dataDir);
}
