/*
 * Turns the command line and the data directory from the environment into one ServerOptions value,
 * and supplies the help and version texts. Parsing neither prints nor exits. The caller has to
 * look at error first, because a bad argument ends the parse with whatever was set before it still
 * in place.
 */
#include "app/Options.h"

#include <cstring>

#ifndef PV_VERSION
// Used when the build passes no version, so that ServerVersionText still compiles.
#define PV_VERSION "0"
#endif

namespace pv {

ServerOptions ParseServerOptions(int argc, const char* const* argv,
                                 const char* dataDirFromEnvironment) {
    ServerOptions o;
    bool dataDirGiven = false;
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        if (!std::strcmp(a, "--help") || !std::strcmp(a, "-h")) {
            o.help = true;
        } else if (!std::strcmp(a, "--version")) {
            o.version = true;
        } else if (!std::strcmp(a, "--check")) {
            o.check = true;
        } else if (!std::strcmp(a, "--data-dir") || !std::strncmp(a, "--data-dir=", 11)) {
            const char* value = nullptr;
            // "--data-dir" is 10 characters long, so a[10] is either the terminating zero or '='.
            // With "--data-dir=/srv" the value starts at a + 11 and is "/srv".
            if (a[10] == '=') {
                value = a + 11;
            } else if (i + 1 < argc) {
                // Takes the next argument whatever it looks like and steps i past it, so it is not
                // parsed as an option.
                value = argv[++i];
            }
            if (!value || !*value) {
                o.error = "--data-dir needs a directory";
                return o;
            }
            o.dataDir = QString::fromLocal8Bit(value);
            dataDirGiven = true;
        } else {
            o.error = QString("unknown option: ") + QString::fromLocal8Bit(a);
            return o;
        }
    }
    // The option wins over the environment, and an empty variable counts as unset.
    if (!dataDirGiven && dataDirFromEnvironment && *dataDirFromEnvironment)
        o.dataDir = QString::fromLocal8Bit(dataDirFromEnvironment);
    return o;
}

QString ServerUsage() {
    return "Usage: planvora-server [--data-dir DIR] [--check]\n"
           "\n"
           "The central server of the Planvora day planner: group day planners, mail between\n"
           "users, and the event log (on standard output when there is no display).\n"
           "\n"
           "  --data-dir DIR  where Server.ini, License.txt, POP3/ and relative database\n"
           "                  names live (default: the executable's directory; the\n"
           "                  environment variable PLANVORA_DATA_DIR does the same)\n"
           "  --check         read Server.ini and the database files without changing\n"
           "                  anything, print what start-up would report, and exit 0 when\n"
           "                  all is well, 1 when not; does not listen\n"
           "  --version       print the version and exit\n"
           "  --help          print this text and exit\n";
}

QString ServerVersionText() {
    return QString("planvora-server ") + PV_VERSION + "\n";
}

}  // namespace pv
