// Tests answer name lookups themselves: a reverse lookup of a loopback test address such as
// 127.0.0.5 would otherwise go to the machine's resolver, and from there off the machine.
#pragma once

#include <QString>

#include "platform/Socket.h"

namespace pvtest {

// No address has a name. Every test program starts with this installed; a test that installs
// its own lookup puts this one back, never the system's.
inline void InstallNoNameLookup() {
    pv::SetHostNameLookup([](const QString&) { return QString(); });
}

}  // namespace pvtest
