// The main of every test program: a QApplication on the offscreen platform, so that widgets,
// notifiers and posted work behave as in the server, then the tests. The server's state is no
// part of it: each test makes what it needs (pv::CoreState, pv::NetState, pv::ServerState), and
// a core state made here marks this thread as the UI thread and opens its queue on the object.
#include <gtest/gtest.h>
#include <netdb.h>

#include <QApplication>
#include <cstdlib>

#include "platform/Clock.h"

// The C library's resolver, as the test programs see it: it is never asked (a reverse lookup of a
// loopback test address would leave the machine). Whatever calls it fails its test; lookups go
// through each network state's resolver, where InstallNoNameLookup puts a lookup of its own.
extern "C" int getnameinfo(const sockaddr*, socklen_t, char*, socklen_t, char*, socklen_t, int) {
    ADD_FAILURE() << "a reverse name lookup reached the resolver";
    return EAI_FAIL;
}
extern "C" int getaddrinfo(const char* node, const char*, const addrinfo*, addrinfo**) {
    ADD_FAILURE() << "a name lookup of " << (node ? node : "(null)") << " reached the resolver";
    return EAI_FAIL;
}

int main(int argc, char** argv) {
    // Here rather than in the test properties, so that a program run by hand behaves as under
    // ctest: no display, one time zone, one locale.
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    ::setenv("LC_ALL", "C", 0);
    ::setenv("TZ", "UTC", 0);
    pv::InitLocale();
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
