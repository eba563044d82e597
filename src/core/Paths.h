// Where the server's files live and whether a person is there to see its windows. Set once by
// start-up; every layer reads them.
#pragma once

#include <QString>

namespace pv {

extern QString ExeDir;   // directory of the executable, no trailing slash
extern QString Pop3Dir;  // ExeDir + "/POP3": mailboxes, message files and spool files

// True when no person is there to answer a window: no display, or Qt's offscreen or minimal
// platform. Dialogs then answer their default at once, and nothing is drawn.
bool IsHeadless();
void SetHeadless(bool headless);

// True while start-up only looks (the server's --check): nothing is created or written, neither
// Server.ini nor POP3 nor mailbox index files nor database files.
bool IsLookOnly();
void SetLookOnly(bool lookOnly);

}  // namespace pv
