/*
 * Checks the tray component: one instance at a time, the cut of its hint, its menu and double
 * click, the icon it falls back to, and the application-wide properties it forwards. Each test
 * makes a ServerState before the tray, so the state is destroyed after it. Title, window icon and
 * tooltip palette belong to the whole process, so the last test saves and restores them.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QGuiApplication>
#include <QToolTip>

#include "app/AppTray.h"
#include "app/MainWindow.h"
#include "app/ServerState.h"
#include "core/UiThreadAccess.h"

namespace {

TEST(TrayComponent, OnlyOneLivesAtATime) {
    pv::ServerState state;  // the application's part keeps the one that lives
    pv::AssertUiThread();
    {
        pv::AppTray first(nullptr);
        EXPECT_EQ(pv::AppTray::LiveInstances(), 1);
        try {
            // The constructor throws, so no second object exists and no destructor runs for it;
            // the count must stay at 1 and not drift to 2 or 0.
            pv::AppTray second(nullptr);
            FAIL() << "a second tray component was created";
        } catch (const std::logic_error& e) {
            EXPECT_STREQ(e.what(), "Duplicated myAppExt component");
        }
        EXPECT_EQ(pv::AppTray::LiveInstances(), 1);
    }
    EXPECT_EQ(pv::AppTray::LiveInstances(), 0);
    pv::AppTray again(nullptr);  // the slot is free once the first is gone
}

TEST(TrayComponent, HintIsCutToSixtyThreeCharacters) {
    pv::ServerState state;  // the tray's owner
    pv::AssertUiThread();
    pv::AppTray tray(nullptr);
    EXPECT_EQ(tray.TrayHint(), "Tip");
    tray.SetTrayHint(QString(80, 'h'));
    EXPECT_EQ(tray.TrayHint(), QString(63, 'h'));
}

TEST(TrayComponent, PopupAndDoubleClick) {
    pv::ServerState state;  // the main window's
    pv::AssertUiThread();
    state.core.headless = true;
    pv::AppTray tray(nullptr);
    int defaults = 0;
    tray.DoubleClick();  // no handler: nothing happens
    tray.OnTrayDefault = [&](pv::AppTray* sender) {
        EXPECT_EQ(sender, &tray);
        ++defaults;
    };
    tray.DoubleClick();
    EXPECT_EQ(defaults, 1);
    {
        // The inner scope destroys the window, and its menu with it, while the tray still lives
        // and has been given that menu.
        pv::MainWindow window;
        tray.SetTrayPopup(window.trayMenu);
        EXPECT_EQ(tray.TrayPopup(), window.trayMenu);
        tray.RightClick();
        EXPECT_TRUE(window.trayMenu->isVisible());
        window.trayMenu->hide();
    }
    // The menu went with its window; the component lets go of it.
    EXPECT_EQ(tray.TrayPopup(), nullptr);
    // With the popup gone a right click has nothing to open; a stale pointer would be used after
    // its menu was freed.
    tray.RightClick();
}

TEST(TrayComponent, ShowsTheApplicationIconUnlessGivenOne) {
    pv::ServerState state;  // the tray's owner
    pv::AssertUiThread();
    pv::AppTray tray(nullptr);
    EXPECT_FALSE(tray.ShownIcon().isNull());
    QPixmap red(16, 16);
    red.fill(Qt::red);
    tray.SetTrayIcon(QIcon(red));
    // The pixmap is one solid colour, so the corner pixel stands for the whole icon.
    EXPECT_EQ(tray.ShownIcon().pixmap(16).toImage().pixel(0, 0), QColor(Qt::red).rgb());
}

TEST(TrayComponent, ApplicationPropertiesPassStraightThrough) {
    pv::ServerState state;  // the tray's owner
    pv::AssertUiThread();
    pv::AppTray tray(nullptr);
    EXPECT_EQ(tray.HintPause(), 500);
    EXPECT_EQ(tray.HintShortPause(), 50);
    EXPECT_EQ(tray.HintHidePause(), 2500);
    EXPECT_FALSE(tray.ShowHint());
    // Read before the setters below overwrite them.
    const QString title = QGuiApplication::applicationDisplayName();
    const QIcon icon = QApplication::windowIcon();
    const QColor hint = tray.HintColor();
    tray.SetTitle("Office server");
    EXPECT_EQ(QGuiApplication::applicationDisplayName(), "Office server");
    QPixmap blue(16, 16);
    blue.fill(Qt::blue);
    tray.SetIcon(QIcon(blue));
    // The tray has no icon of its own here, so it shows the application's and follows the change
    // at once.
    EXPECT_EQ(tray.ShownIcon().pixmap(16).toImage().pixel(0, 0), QColor(Qt::blue).rgb());
    tray.SetHintColor(Qt::yellow);
    EXPECT_EQ(QToolTip::palette().color(QPalette::ToolTipBase), QColor(Qt::yellow));
    tray.SetHintPause(900);
    tray.SetShowHint(true);
    tray.SetHelpFile("help.txt");
    EXPECT_EQ(tray.HintPause(), 900);
    EXPECT_TRUE(tray.ShowHint());
    EXPECT_EQ(tray.HelpFile(), "help.txt");
    // Put back what other tests see.
    tray.SetTitle(title);
    tray.SetIcon(icon);
    tray.SetHintColor(hint);
    tray.SetHintPause(500);
    tray.SetShowHint(false);
    tray.SetHelpFile(QString());
}

}  // namespace
