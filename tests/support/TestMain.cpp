// The main of every test program: a QApplication on the offscreen platform, so that widgets,
// notifiers and posted work behave as in the server, then the tests.
#include <gtest/gtest.h>

#include <QApplication>
#include <cstdlib>

#include "core/Paths.h"
#include "platform/Clock.h"
#include "platform/UiThread.h"

int main(int argc, char** argv) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    ::setenv("TZ", "UTC", 0);
    pv::InitLocale();
    QApplication app(argc, argv);
    pv::SetUiThread();
    pv::SetHeadless(true);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
