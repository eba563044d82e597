// planvora-ws: a workstation from the command line, to check a server from the desk of an
// administrator or from a script.
//
//   planvora-ws --server HOST:PORT --from ADDRESS [--timeout SECONDS] [--json] COMMAND ARGS...
//
// The options may stand anywhere on the line. The workstation binds ADDRESS, listens at ADDRESS and
// PORT + 10 for the server's back-connection as a planner does, connects, and runs one command (see
// the table below and the file of each command in cli/). Dates are YYYY-MM-DD. Output is for a
// person, or with
// --json one JSON object per line. Exit status 0 on success, 1 when the server refused or did
// not answer (the reason on standard error), 2 for wrong arguments.
#include <cstdio>
#include <string>

#include "cli/Cli.h"

namespace {

using pvws::cli::Command;

// One entry per command; each lives in its own file in cli/.
const Command kCommands[] = {
    {"identify", "", pvws::cli::RunIdentify},
    {"read", "DATE [COUNT]", pvws::cli::RunRead},
    {"change",
     "DATE WHAT [--tag N], WHAT one of:\n"
     "      title TEXT\n"
     "      notes TEXT                   up to four lines of 255 characters\n"
     "      row N LABEL TEXT | insert-row N LABEL TEXT | delete-row N         (N 0-69)\n"
     "      entry LIST N TEXT | insert-entry LIST N TEXT | delete-entry LIST N |\n"
     "      restore-entry LIST N                                  (LIST 1 or 2, N 0-59)\n"
     "      code C [SUB] [--label L] [--text T]",
     pvws::cli::RunChange},
    {"copy", "FROM TO [title,notes,schedule,list1,list2]", pvws::cli::RunCopy},
    {"watch", "", pvws::cli::RunWatch},
    {"mail", "TO,... (--text TEXT | --file PATH) [--live]", pvws::cli::RunMail},
    {"fetch-mail", "--into DIR", pvws::cli::RunFetchMail},
};

// After wrong arguments the problem and the usage go to standard error with status 2; asked for
// with --help, the usage goes to standard output with status 0.
int Usage(const std::string& problem, bool asked = false) {
    std::FILE* to = asked ? stdout : stderr;
    if (!problem.empty()) std::fprintf(stderr, "planvora-ws: %s\n", problem.c_str());
    std::fputs(
        "usage: planvora-ws --server HOST:PORT --from ADDRESS [--timeout SECONDS] [--json] "
        "COMMAND ...\n"
        "       planvora-ws --help\n"
        "commands:\n",
        to);
    for (const Command& c : kCommands)
        std::fprintf(to, "  %s%s%s\n", c.Name, *c.Usage ? " " : "", c.Usage);
    return asked ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv) {
    pvws::cli::Options options;
    QString server;
    const Command* command = nullptr;
    QStringList args;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Asked for help: before the command, or as its first argument (where no command takes
        // such a word); later on the line it is a text like any other.
        if ((a == "--help" || a == "-h") && args.isEmpty()) {
            return Usage("", true);
        } else if (a == "--server" || a == "--from" || a == "--timeout") {
            if (i + 1 >= argc) return Usage(a + " needs a value");
            const QString v = QString::fromLocal8Bit(argv[++i]);
            if (a == "--server") server = v;
            if (a == "--from") options.From = v;
            if (a == "--timeout") {
                bool ok = false;
                options.TimeoutSeconds = v.toInt(&ok);
                if (!ok || options.TimeoutSeconds < 0)
                    return Usage("--timeout must be a number of seconds: " + v.toStdString());
            }
        } else if (a == "--json") {
            options.Json = true;
        } else if (command) {
            args << QString::fromLocal8Bit(argv[i]);
        } else {
            for (const Command& c : kCommands)
                if (a == c.Name) command = &c;
            if (!command) return Usage("unknown command or option: " + a);
        }
    }
    const qsizetype colon = server.lastIndexOf(':');
    bool portOk = false;
    options.Port = colon > 0 ? server.mid(colon + 1).toInt(&portOk) : 0;
    options.ServerHost = server.left(colon);
    if (server.isEmpty()) return Usage("--server HOST:PORT is missing");
    if (!portOk || options.Port <= 0 || options.Port > 65525)
        return Usage("--server needs HOST:PORT with a port from 1 to 65525: " +
                     server.toStdString());
    if (options.From.isEmpty()) return Usage("--from ADDRESS is missing");
    if (!command) return Usage("no command given");

    try {
        pvws::cli::Session session(options);
        return command->Run(session, args);
    } catch (const pvws::cli::UsageError& e) {
        return Usage(e.what());
    } catch (const pvws::cli::Failure& e) {
        std::fprintf(stderr, "planvora-ws: %s\n", e.what());
        return 1;
    }
}
