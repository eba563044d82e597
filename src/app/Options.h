// The server's command line. None of the options changes what the server does once it runs:
// --data-dir says where its files are, the others only inform.
#pragma once

#include <QString>

namespace pv {

struct ServerOptions {
    bool help = false;
    bool version = false;
    bool check = false;
    QString dataDir;  // from --data-dir, else PLANVORA_DATA_DIR, else empty (the executable's)
    QString error;    // not empty: the command line could not be understood
};

// argv[1..]; dataDirFromEnvironment is PLANVORA_DATA_DIR (null when unset).
ServerOptions ParseServerOptions(int argc, const char* const* argv,
                                 const char* dataDirFromEnvironment);

QString ServerUsage();
QString ServerVersionText();

}  // namespace pv
