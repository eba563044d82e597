// The main of every test program: a QApplication on the offscreen platform, so that widgets,
// notifiers and posted work behave as in the server, then the tests. The server's state is no
// part of it: each test makes what it needs (pv::CoreState, pv::NetState, pv::ServerState).
#include <gtest/gtest.h>

#include <QApplication>
#include <cstdlib>

#include "platform/Clock.h"
#include "platform/UiThread.h"

int main(int argc, char** argv) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    ::setenv("TZ", "UTC", 0);
    pv::InitLocale();
    QApplication app(argc, argv);
    pv::SetUiThread();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
