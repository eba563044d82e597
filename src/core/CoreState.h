// The core layer's part of the server's state: the settings read from Server.ini, where the
// server's files live, the working message table, whether anyone is there to see a window, and
// the UI thread's hand-over.
// One instance lives as long as the server (main makes it, inside the server's whole state);
// a test makes its own. Every layer reaches it through Core().
#pragma once

#include <QString>
#include <atomic>

#include "core/Config.h"
#include "core/EventLog.h"
#include "core/Messages.h"
#include "platform/UiThread.h"

namespace pv {

struct CoreState {
    // Installs itself as Core(); there is one at a time. Made on the thread of a live
    // application object (a test's), it marks that thread as the UI thread and opens the queue
    // on that object; main, which makes it before its application object, opens it itself.
    CoreState();
    ~CoreState();
    CoreState(const CoreState&) = delete;
    CoreState& operator=(const CoreState&) = delete;

    // The UI thread and the work handed to it (core/UiThreadAccess.h spells its use). First, so
    // that it goes last: what is still queued when the state goes is destroyed while the rest is
    // there. Every thread that posts has been awaited by then, as for every other use of Core()
    // on a worker: the detached workers (identification, stored mail, spare spool files) post
    // and log only while counted inside the workers' gate, which the Sockets form closes and
    // waits out as it goes, before the state; one that comes back from a name lookup after that
    // touches nothing. The name lookup threads, which may outlive the state, never post.
    UiThread ui;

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
    // The event log, whose lines belong to ui's thread and take their severity from messages.
    EventLog eventLog{ui, messages};
};

// The live instance; calling it with none is a programming error and ends the process.
CoreState& Core();

// The live state's working message table: 1 copies the Russian rows over it, anything else the
// English rows.
void SelectLanguage(int language);
// Row's text in the working table.
QString Msg(Row row);
// The severity of a logged text by the working table (see LineSeverity in core/Messages.h).
Severity LineSeverity(const QString& text);
// Puts the TCP no-delay switch into force for the connections made from now on (the Settings
// dialog does it when it opens; connections already open keep theirs).
void SetTCPNoDelay(bool on);
// Writes the default keys and values with the live settings' language (see core/Config.h).
void WriteDefaultIni(ProfileFile& ini);

// Ends the process with a line on standard error: a part of the server's state was used
// without being made, or made twice.
[[noreturn]] void StateMisuse(const char* what);

}  // namespace pv
