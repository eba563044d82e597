// Tests answer name lookups themselves: a reverse lookup of a loopback test address such as
// 127.0.0.5 would otherwise go to the machine's resolver, and from there off the machine.
#pragma once

#include <QString>

#include "platform/Socket.h"

namespace pvtest {

// No address has a name. Every network state a test makes that accepts connections gets this
// installed first (NetFixture does it for its own); a test that installs its own lookup puts
// this one back, never the system's. The test programs' resolver fails whatever reaches it.
inline void InstallNoNameLookup(pv::NameResolver& names) {
    names.SetLookup([](const QString&) { return QString(); });
}

}  // namespace pvtest
