// The server's state: each part is reachable through its accessor exactly while it lives, and a
// use without it, or a second one beside it, ends the process with a line that says which.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include "app/MainWindow.h"
#include "app/ServerState.h"
#include "core/CoreState.h"
#include "net/NetState.h"
#include "net/Registry.h"
#include "core/UiThreadAccess.h"

namespace {

TEST(ServerState, EachPartIsReachableWhileItLivesAndStartsFromItsDefaults) {
    for (int round = 0; round < 2; ++round) {  // the second finds the accessors released
        pv::ServerState state;
        pv::AssertUiThread();
        EXPECT_EQ(&pv::Core(), &state.core);
        EXPECT_EQ(&pv::Net(), &state.net);
        EXPECT_EQ(&pv::App(), &state.app);
        EXPECT_EQ(pv::Msg(pv::Row::Start), "Start!");
        EXPECT_EQ(pv::Core().settings.ServerPort, 6340);
        EXPECT_FALSE(pv::Core().headless);
        EXPECT_TRUE(pv::Net().groups.empty());
        EXPECT_EQ(pv::App().mainWindow, nullptr);
        // What one round changes, the next never sees.
        pv::SelectLanguage(pv::kRussian);
        pv::Core().settings.ServerPort = 7000;
        pv::CreateGroups(2);
    }
}

using DeathCase = std::pair<std::function<void()>, const char*>;

TEST(ServerStateDeathTest, AnAccessorWithoutItsPartOrASecondPartEndsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const DeathCase cases[] = {
        {[] { pv::Core(); }, "pv::Core\\(\\) used with no pv::CoreState alive"},
        {[] { pv::Net(); }, "pv::Net\\(\\) used with no pv::NetState alive"},
        {[] { pv::App(); }, "pv::App\\(\\) used with no pv::AppState alive"},
        {[] { pv::Msg(pv::Row::Start); }, "pv::Core\\(\\) used with no pv::CoreState alive"},
        {[] {
             pv::CoreState a;
             pv::CoreState b;
         },
         "a second pv::CoreState"},
        {[] {
             pv::NetState a;
             pv::NetState b;
         },
         "a second pv::NetState"},
        {[] {
             pv::ServerState a;
             pv::AppState b;
         },
         "a second pv::AppState"},
    };
    for (const DeathCase& c : cases) EXPECT_DEATH(c.first(), c.second) << c.second;
}

// The count of connections reaches the main window through a sink while the window lives; once
// it has gone the sink goes with it, so a count shown afterwards needs no application state (a
// sink left behind would reach for it, and with none alive that ends the process).
TEST(ServerState, TheConnectionCountReachesTheMainWindowAndGoesNowhereOnceItHasGone) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    {
        pv::ServerState state;
        state.core.headless = true;
        pv::MainWindow window;
        pv::AssertUiThread();
        state.app.mainWindow = &window;
        state.net.connectionCount = 3;
        pv::ShowConnections();
        EXPECT_EQ(window.connectionsLabel->text(), "Connections: 3");
    }
    EXPECT_EXIT(
        {
            pv::CoreState core;
            pv::NetState net;
            net.connectionCount = 4;
            pv::ShowConnections();
            // Straight out: the toolkit's font cache is never freed, which a leak check at a
            // normal exit would count against this test.
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
