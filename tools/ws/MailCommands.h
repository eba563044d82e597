// The mail commands of planvora-ws:
//
//   planvora-ws --server HOST:PORT --from ADDRESS [--timeout S] [--json]
//               mail TO,... (--text TEXT | --file PATH) [--live]
//       sends a mail from the user at ADDRESS to the users named (their names as the server
//       knows them, separated by ","): stored in their mailboxes, or with --live forwarded at
//       once to those online.
//   planvora-ws --server HOST:PORT --from ADDRESS [--timeout S] [--json] fetch-mail --into DIR
//       asks for the mailbox of the user at ADDRESS and saves every message delivered as a file
//       in DIR (001.mpv, 002.mpv, ...: each the message as the server stored it).
#pragma once

#include <cstdio>

namespace pvws {

// The exit status of a mail command, or -1 when the arguments name no mail command. What it
// prints goes to out and err.
int RunMailCommand(int argc, char** argv, FILE* out = stdout, FILE* err = stderr);

}  // namespace pvws
