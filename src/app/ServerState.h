// The server's whole state, one object with one lifetime: main makes it before anything else
// and destroys it after everything else. Each layer's part installs its own accessor (Core(),
// Net(), App()) while it lives; the parts are made in the order of the layers and destroyed in
// the reverse order, so that a higher part may still use a lower one while it goes.
#pragma once

#include <QTranslator>
#include <atomic>
#include <cstdint>
#include <memory>

#include "app/ServerFrames.h"
#include "core/CoreState.h"
#include "mail/MailboxStore.h"
#include "mail/StoredMailQueue.h"
#include "net/NetState.h"
#include "platform/ThreadAnnotations.h"

namespace pv {

class AppTray;
class MainWindow;
class SettingsDialog;
struct Prompter;

// The application's part.
struct AppState {
    // Installs itself as App(); there is one at a time.
    AppState();
    ~AppState();
    AppState(const AppState&) = delete;
    AppState& operator=(const AppState&) = delete;

    // The application's main form; null before the entry creates it and after it is released.
    MainWindow* mainWindow GUARDED_BY(kUiThread) = nullptr;
    // The open Settings dialog, or null.
    SettingsDialog* settingsDialog GUARDED_BY(kUiThread) = nullptr;
    // The toolkit's translation for the server's language while one is in force.
    std::unique_ptr<QTranslator> toolkitTranslator GUARDED_BY(kUiThread);
    // The tray component while one lives: there is at most one in the process.
    AppTray* tray GUARDED_BY(kUiThread) = nullptr;
    // Who asks a person (Prompts()): a test's prompter while one is installed, else the desktop
    // one, which shows boxes on a desktop and answers their defaults headless.
    std::unique_ptr<Prompter> desktopPrompter GUARDED_BY(kUiThread);
    Prompter* prompter GUARDED_BY(kUiThread) = nullptr;
    // Where the window hook stood: set once the message loop has ended, and the failures of
    // forwarded events counted (Application::notify).
    std::atomic<bool> loopEnded{false};
    std::atomic<std::int32_t> forwardFailures{0};
};

// The live instance; calling it with none is a programming error and ends the process.
AppState& App();

struct ServerState {
    CoreState core;
    NetState net;
    MailboxStore mailboxes{core, net};
    StoredMailQueue storedMail{mailboxes, net};
    ServerFrames frames{storedMail};
    AppState app;
};

}  // namespace pv
