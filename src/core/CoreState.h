// The core layer's part of the server's state: the settings read from Server.ini, where the
// server's files live, the working message table, and whether anyone is there to see a window.
// One instance lives as long as the server (main makes it, inside the server's whole state);
// a test makes its own. Every layer reaches it through Core().
#pragma once

#include <QString>
#include <atomic>

#include "core/Config.h"
#include "core/Messages.h"

namespace pv {

struct CoreState {
    // Installs itself as Core(); there is one at a time.
    CoreState();
    ~CoreState();
    CoreState(const CoreState&) = delete;
    CoreState& operator=(const CoreState&) = delete;

    // They hold the defaults until start-up reads Server.ini, and keep them when start-up stops
    // early.
    Settings settings;
    QString exeDir;   // the data directory (the executable's unless named), no trailing slash
    QString pop3Dir;  // exeDir + "/POP3": mailboxes, message files and spool files
    // The working table: the English rows until a language is chosen.
    MessageTable messages = MessagesEnglish();
    // True when no person is there to answer a window: no display, or Qt's offscreen or minimal
    // platform. Dialogs then answer their default at once, and nothing is drawn.
    std::atomic<bool> headless{false};
    // True while start-up only looks (the server's --check): nothing is created or written,
    // neither Server.ini nor POP3 nor mailbox index files nor database files.
    std::atomic<bool> lookOnly{false};
};

// The live instance; calling it with none is a programming error and ends the process.
CoreState& Core();

// Ends the process with a line on standard error: a part of the server's state was used
// without being made, or made twice.
[[noreturn]] void StateMisuse(const char* what);

}  // namespace pv
