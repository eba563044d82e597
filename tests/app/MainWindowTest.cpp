/*
 * Runs the main window against a real server state in a temporary directory and checks its layout,
 * its log view, the connection count and what start-up takes from Server.ini. The fixture builds
 * the state, routes questions to a scripted prompter, points exeDir at the temporary directory and
 * only then makes the window. Tests that need a start-up write Server.ini, or leave it out, and
 * call InitServer, after which Core() and Net() hold the settings and groups read. Table tests
 * repeat this in one process, so they call CreateUserDirectory before each round.
 */
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QFile>
#include <QFontMetrics>
#include <QMessageBox>
#include <QTextBlock>
#include <QTextDocument>

#include "app/Dialogs.h"
#include "app/MainWindow.h"
#include "app/ServerState.h"
#include "app/Startup.h"
#include "core/Config.h"
#include "core/CoreState.h"
#include "core/EventLog.h"
#include "core/Messages.h"
#include "db/GroupDatabase.h"
#include "net/NetState.h"
#include "net/Registry.h"
#include "core/UiThreadAccess.h"
#include "support/LogTexts.h"
#include "support/ServerIni.h"
#include "support/TempDir.h"

namespace {

// Stands in for the user: a message box gets the default answer passed to it, and the language
// question gets the value of language. The asked counter covers the language question alone, so a
// test can tell whether start-up put it.
struct AnsweringPrompter : pv::Prompter {
    int language = 0;
    int asked = 0;
    pv::BoxAnswer MessageBox(const QString&, const QString&, pv::BoxButtons,
                             pv::BoxAnswer d) override {
        return d;
    }
    int ChooseInterfaceLanguage() override {
        ++asked;
        return language;
    }
};

class MainWindowTest : public ::testing::Test {
  protected:
    // The order matters: headless and the prompter are set before the window is made, and exeDir
    // is set before a test can call InitServer, which works on the Server.ini there. The log is
    // one shared instance, so lines of earlier tests are cleared out.
    void SetUp() override {
        state.core.headless = true;
        pv::EventLog::Instance().SetEcho(nullptr);
        pv::EventLog::Instance().Clear();
        pv::AssertUiThread();
        pv::SetPrompter(&prompter);
        pv::Core().exeDir = dir.Path();
        window = std::make_unique<pv::MainWindow>();
        pv::App().mainWindow = window.get();
    }
    // The window goes first, while the state and prompter still exist. The prompter is a member
    // about to be destroyed, so it is unhooked here; a pointer left behind would dangle.
    void TearDown() override {
        window.reset();
        pv::AssertUiThread();
        pv::SetPrompter(nullptr);
    }
    pv::ServerState state;  // made first and gone last
    pvtest::TempDir dir;
    AnsweringPrompter prompter;
    std::unique_ptr<pv::MainWindow> window;
};

TEST_F(MainWindowTest, HasItsControlsInPlace) {
    pv::AssertUiThread();
    EXPECT_EQ(window->windowTitle(), "Planvora Server");
    EXPECT_EQ(window->size(), QSize(497, 301));
    EXPECT_EQ(window->sidePanel->width(), 97);
    EXPECT_EQ(window->settingsButton->geometry(), QRect(11, 18, 75, 25));
    EXPECT_EQ(window->connectionsLabel->pos(), QPoint(8, 80));
    EXPECT_EQ(window->connectionsLabel->text(), "Connections: 0");
    EXPECT_FALSE(window->socketErrorNames->isVisible());
    EXPECT_EQ(window->socketErrorNames->document()->blockCount(), 102);
    // Blocks count from 0, so block 54 is the 55th line, and it holds the name for base plus 54.
    EXPECT_EQ(window->socketErrorNames->document()->findBlockByNumber(54).text(),
              "WSAECONNRESET           (WSABASEERR+54)");
    ASSERT_EQ(window->trayMenu->actions().size(), 1);
    EXPECT_TRUE(window->showAction->isChecked());
    // The main window's creation starts the user directory as the code alone.
    EXPECT_EQ(pv::Net().userDirectory, QByteArray("\x88\x13\0\0", 4));
}

TEST_F(MainWindowTest, ShowTogglesTheWindowAndItsCheckMark) {
    window->show();
    window->showToggled();
    EXPECT_FALSE(window->isVisible());
    EXPECT_FALSE(window->showAction->isChecked());
    window->showToggled();
    EXPECT_TRUE(window->isVisible());
    EXPECT_TRUE(window->showAction->isChecked());
}

TEST_F(MainWindowTest, TheLogShowsNewestLineFirstAndFollowsItsTrimming) {
    window->show();
    pv::AddLog("first");
    pv::AddLog("second");
    QStringList shown = window->logView->toPlainText().split('\n');
    ASSERT_EQ(shown.size(), 2);
    EXPECT_TRUE(shown[0].endsWith(" second"));
    EXPECT_TRUE(shown[1].endsWith(" first"));
    // Each line is added to the view where it goes, the oldest dropped as the log drops them.
    for (int i = 0; i < 250; ++i) {
        pv::AddLog(QString("line %1").arg(i));
        // Compared after every line and not just at the end, so the first step where view and log
        // part is the one reported; ASSERT stops there.
        ASSERT_EQ(window->logView->toPlainText(), pv::EventLog::Instance().Lines().join('\n')) << i;
    }
}

TEST_F(MainWindowTest, AHiddenWindowLaysNoLineOutUntilItIsShown) {
    window->hide();
    QTextDocument* doc = window->logView->document();
    // The revision grows with each edit of the document, so an equal number shows that nothing was
    // edited. Comparing texts could not show that: a change undone again would pass.
    const int revision = doc->revision();
    for (int i = 0; i < 30; ++i) pv::AddLog(QString("line %1").arg(i));
    EXPECT_EQ(doc->revision(), revision) << "the view was not touched";
    window->show();
    EXPECT_EQ(window->logView->toPlainText(), pv::EventLog::Instance().Lines().join('\n'));
}

TEST_F(MainWindowTest, ANewConfigurationInTheChosenLanguageRenamesTheControls) {
    prompter.language = 1;  // no License.txt: the Interface dialog is asked
    pv::InitServer(state.frames, window.get());
    EXPECT_EQ(prompter.asked, 1);
    EXPECT_TRUE(dir.Read("Server.ini").startsWith("[Options]\nLanguage=1\n"));
    EXPECT_EQ(window->settingsButton->text(), QString::fromUtf8("Настройки"));
    EXPECT_EQ(window->connectionsLabel->text(), QString::fromUtf8("Соединения: 0"));
    // LogTexts() runs oldest first, the reverse of EventLog's Lines(): the file's creation is in
    // front and the success line at the back.
    const QStringList texts = pvtest::LogTexts();
    ASSERT_EQ(texts.size(), 4);
    EXPECT_EQ(texts.front(), QString::fromUtf8("Создан файл Server.ini"));
    EXPECT_EQ(texts.back(), QString::fromUtf8("Инициализация -> Успешно!"));
    // The settings as read; the defaults in force before reading are the same but ReconnectLimit.
    EXPECT_EQ(pv::Core().settings.ServerPort, 6340);
    EXPECT_EQ(pv::Core().settings.BackPort, 6350);
    EXPECT_EQ(pv::Core().settings.ReconnectLimit, 5);
    ASSERT_EQ(pv::Net().groups.size(), 1u);
    EXPECT_EQ(pv::Net().groups[0].Alias, "First Group");
    // The braces make a copy, so EXPECT_EQ binds its reference to that and not to the record's
    // field.
    EXPECT_EQ(std::int32_t{pv::Net().groups[0].Template.Version}, pv::kTemplateVersion);
}

// The registry counts connections below the window's layer: the count it shows reaches the main
// window through the sink the window installs, and a window that has gone is told nothing.
TEST_F(MainWindowTest, TheRegistrysConnectionCountReachesTheMainWindow) {
    pv::AssertUiThread();
    state.net.connectionCount = 3;
    pv::ShowConnections();
    EXPECT_EQ(window->connectionsLabel->text(), "Connections: 3");
    {
        // A second window made and gone leaves the main one its sink.
        pv::MainWindow other;
    }
    state.net.connectionCount = 4;
    // Had the second window's destructor cleared the sink regardless of whose it was, the label
    // would still read 3.
    pv::ShowConnections();
    EXPECT_EQ(window->connectionsLabel->text(), "Connections: 4");
}

// The caption stays one line inside the panel's 89 pixels, whole, whatever the language and the
// count.
TEST_F(MainWindowTest, TheConnectionsCaptionStaysOnOneLine) {
    const struct {
        int language;
        const char* count;
    } cases[] = {
        {pv::kEnglish, "0"}, {pv::kRussian, "0"}, {pv::kEnglish, "127"}, {pv::kRussian, "1024"}};
    for (const auto& c : cases) {
        pv::CreateUserDirectory();  // each case is a start-up of its own
        dir.Write("Server.ini", pvtest::ServerIni().Language(c.language).Text().toUtf8());
        pv::InitServer(state.frames, window.get());
        const QString caption = pv::Msg(pv::Row::ConnectionsCaption) + c.count;
        window->SetConnectionsCaption(caption);
        const QLabel* label = window->connectionsLabel;
        const QFontMetrics metrics(label->font());
        EXPECT_EQ(label->text(), caption);
        // A wrapped caption would need the height of two lines, and a cut one would be wider than
        // the label, so both height and width are checked.
        EXPECT_EQ(label->height(), metrics.height()) << caption.toStdString();
        EXPECT_LE(metrics.horizontalAdvance(caption), label->width()) << caption.toStdString();
        EXPECT_EQ(label->geometry().topLeft(), QPoint(8, 80));
        // QRect::right() is left + width - 1. With the panel 97 wide the last pixel is 96, and
        // from x = 8 that leaves 96 - 8 + 1 = 89 pixels.
        EXPECT_LE(label->geometry().right(), window->sidePanel->width() - 1);
    }
}

// A Russian server's boxes have the toolkit's Russian buttons; an English one's stay English.
TEST_F(MainWindowTest, TheBoxesButtonsSpeakTheServersLanguage) {
    const QString file = pv::ToolkitTranslationFile(pv::kRussian);
    // The translation file comes with the toolkit's installation, so its absence skips the test
    // and does not fail it.
    if (!QFile::exists(file))
        GTEST_SKIP() << file.toStdString()
                     << " is missing: the toolkit's translations are not installed";
    const struct {
        int language;
        const char *yes, *no, *cancel, *ok;
    } cases[] = {{pv::kRussian, "Да", "Нет", "Отмена", "OK"},
                 {pv::kEnglish, "Yes", "No", "Cancel", "OK"}};
    for (const auto& c : cases) {
        pv::CreateUserDirectory();  // each case is a start-up of its own
        dir.Write("Server.ini", pvtest::ServerIni().Language(c.language).Text().toUtf8());
        pv::InitServer(state.frames, window.get());
        // Drops the ampersand that marks the shortcut key, and turns a missing button into a text
        // that fails the comparison without a null being followed.
        const auto text = [](const QAbstractButton* b) {
            return b ? b->text().remove('&') : QString("(none)");
        };
        auto box =
            pv::MakeMessageBox(pv::Msg(pv::Row::SaveChanges), pv::Msg(pv::Row::WarningCaption),
                               pv::BoxButtons::YesNoCancel, pv::BoxAnswer::No);
        EXPECT_EQ(text(box->button(QMessageBox::Yes)), QString::fromUtf8(c.yes));
        EXPECT_EQ(text(box->button(QMessageBox::No)), QString::fromUtf8(c.no));
        EXPECT_EQ(text(box->button(QMessageBox::Cancel)), QString::fromUtf8(c.cancel));
        EXPECT_EQ(box->defaultButton(), box->button(QMessageBox::No));
        box = pv::MakeMessageBox("text", "caption", pv::BoxButtons::Ok, pv::BoxAnswer::Ok);
        EXPECT_EQ(text(box->button(QMessageBox::Ok)), QString::fromUtf8(c.ok));
    }
}

TEST_F(MainWindowTest, SettingsReadAtStartUp) {
    struct Case {
        const char* network;
        int port;
        bool directSend;
        bool noDelay;
        int reconnect;
    };
    // Only the value 1 switches a flag on: DirectSend=2 reads as false. Reconnect gives 5 both
    // when missing and when it is no number.
    const Case cases[] = {
        {"Port=7000 DirectSend=2 TCPNoDelay=0", 7000, false, false, 5},
        {"Port=7000 DirectSend=1 TCPNoDelay=1 Reconnect=abc", 7000, true, true, 5},
        {"Port=7001 DirectSend=0 TCPNoDelay=1 Reconnect=2", 7001, false, true, 2},
    };
    for (const Case& c : cases) {
        pv::CreateUserDirectory();  // each case is a start-up of its own
        dir.Write(
            "Server.ini",
            pvtest::ServerIni().Section("NetWork", QString(c.network).split(' ')).Text().toUtf8());
        pv::InitServer(state.frames, window.get());
        EXPECT_EQ(pv::Core().settings.ServerPort, c.port) << c.network;
        // The second port is derived: 7000 gives 7010 and 7001 gives 7011.
        EXPECT_EQ(pv::Core().settings.BackPort, c.port + 10) << c.network;
        EXPECT_EQ(pv::Core().settings.DirectSend, c.directSend) << c.network;
        EXPECT_EQ(pv::Core().settings.TCPNoDelay, c.noDelay) << c.network;
        EXPECT_EQ(pv::Core().settings.ReconnectLimit, c.reconnect) << c.network;
    }
    EXPECT_EQ(prompter.asked, 0);
}

}  // namespace

namespace {

// The journal's limit is read from the group's section; a bad value is no settings error.
TEST_F(MainWindowTest, TheJournalLimitIsReadFromTheGroupsSection) {
    // The key counts units of 1024: 8 gives 8192. Text that is no number and a missing key both
    // fall back to the default.
    const struct {
        const char* line;
        std::int64_t limit;
    } cases[] = {{"JournalSize=8\n", 8 * 1024},
                 {"JournalSize=lots\n", pv::kDefaultJournalLimit},
                 {"", pv::kDefaultJournalLimit}};
    for (const auto& c : cases) {
        pv::CreateUserDirectory();  // each case is a start-up of its own
        // The fixed text ends inside [DataBase - 1], so the line appended to it belongs to that
        // section.
        dir.Write("Server.ini",
                  QByteArray("[NetWork]\nPort=7000\nDirectSend=1\nTCPNoDelay=1\n[DataBases]\n"
                             "Count=1\nAlias1=Office\n[DataBase - 1]\nName=\nCount=7\nCountArc=0\n"
                             "Time Begin=9\nTime End=20\nStep=0\nUserCount=0\nArchive Link=0\n") +
                      c.line);
        pv::InitServer(state.frames, window.get());
        ASSERT_EQ(pv::Net().groups.size(), 1u);
        EXPECT_EQ(pv::Net().groups[0].JournalLimit, c.limit) << c.line;
        // Lines() has the newest line in front, so this is the last thing start-up logged: a bad
        // limit did not stop it.
        EXPECT_TRUE(pv::EventLog::Instance().Lines().front().endsWith(" Initialization -> Ok!"));
    }
}

}  // namespace
