/*
 * Drives the settings dialog with simulated clicks and key strokes and checks its widgets, its
 * edited model and the Server.ini it leaves. A typical test writes an ini text, opens the dialog,
 * which reads the file, edits, and closes it. Closing with edits asks whether to save, and the
 * prompter plays the user from answers and file names queued beforehand while recording the boxes
 * shown. The file is then read back, as a whole where order counts and by key elsewhere. A group
 * selection made in code takes two steps, setCurrentIndex and then groupChosen, which loads the
 * group into the fields.
 */
#include <QApplication>
#include <QTest>
#include <QTimer>

#include "AdminFixture.h"
#include "app/MainWindow.h"
#include "app/ServerState.h"
#include "app/SettingsDialog.h"
#include "app/StructureDialog.h"
#include "core/CoreState.h"
#include "platform/Profile.h"
#include "core/UiThreadAccess.h"

namespace pvtest {
namespace {

using pv::SettingsDialog;

// The groups differ in count, times, step and number of users, so a value shown for or saved to
// the wrong group stands out. Reconnect=7 is a key the dialog leaves alone, so it must survive a
// save.
const char kThreeGroups[] =
    "[Options]\nLanguage=0\n\n"
    "[NetWork]\nPort=6340\nDirectSend=1\nReconnect=7\nTCPNoDelay=1\nDebug=0\n\n"
    "[DataBases]\nCount=3\nAlias1=One\nAlias2=Two\nAlias3=Three\n\n"
    "[DataBase - 1]\nName=/data/one.pvd\nCount=7\nCountArc=0\nTime Begin=9\nTime End=20\n"
    "Step=0\nUserCount=2\nArchive Link=0\nUser_1=pc1::Anna\nUser_2=pc2::Boris\n\n"
    "[DataBase - 2]\nName=/data/two.pvd\nCount=8\nCountArc=1\nTime Begin=8\nTime End=18\n"
    "Step=1\nUserCount=1\nArchive Link=0\nUser_1=pc3::Clara\n\n"
    "[DataBase - 3]\nName=/data/three.pvd\nCount=9\nCountArc=2\nTime Begin=10\nTime End=16\n"
    "Step=2\nUserCount=3\nArchive Link=1\nUser_1=pc4::Dan\nUser_2=pc5::Eva\nUser_3=pc6::Fay\n";

class SettingsDialogTest : public AdminTest {
  protected:
    // The form is shown because a child widget's isVisible() is false as long as its window is
    // hidden, and tests check that.
    std::unique_ptr<SettingsDialog> Open() {
        auto form = std::make_unique<SettingsDialog>();
        form->show();
        return form;
    }
    // Closes through the close box, answering the question (if any) with answer.
    void Close(SettingsDialog& form, pv::BoxAnswer answer = pv::BoxAnswer::Yes) {
        prompter.answers.push_back(answer);
        form.close();
        // An answer no question took would otherwise be left over for a later box.
        prompter.answers.clear();
    }
    pv::ProfileFile Profile() const { return pv::ProfileFile(Ini()); }
};

TEST_F(SettingsDialogTest, OpeningWithoutAFileWritesTheDefaultFileAndShowsItsGroup) {
    pv::AssertUiThread();
    auto form = Open();
    EXPECT_EQ(form->windowTitle(), "Server Settings");
    EXPECT_EQ(form->size(), QSize(678, 478));
    pv::ProfileFile fresh(dir.File("expected.ini"));
    pv::WriteDefaultIni(fresh);
    EXPECT_EQ(pv::ReadWholeFile(Ini()), pv::ReadWholeFile(dir.File("expected.ini")));
    ASSERT_EQ(form->groupCombo->count(), 1);
    EXPECT_EQ(form->groupCombo->currentText(), "First Group");
    EXPECT_EQ(form->CurrentGroup, 0);
    // The path is shown as two dots and its last 20 characters, so an empty path leaves the dots
    // alone.
    EXPECT_EQ(form->databasePathEdit->text(), "..");
    EXPECT_FALSE(form->structureButton->isEnabled());
    EXPECT_EQ(form->usersGrid->rowCount(), 1);
    EXPECT_TRUE(form->Unchanged);
    const QByteArray before = pv::ReadWholeFile(Ini());
    Close(*form);
    EXPECT_TRUE(prompter.boxes.empty());  // nothing edited: nothing asked, nothing written
    EXPECT_EQ(pv::ReadWholeFile(Ini()), before);
}

TEST_F(SettingsDialogTest, CaptionsComeFromTheMessageTableInBothLanguages) {
    for (int language : {pv::kEnglish, pv::kRussian}) {
        // The language is chosen before the dialog is made. Its title and TCP_NoDelay read the
        // same in both languages; the other captions checked here follow the table.
        pv::SelectLanguage(language);
        auto form = Open();
        EXPECT_EQ(form->windowTitle(), "Server Settings");
        EXPECT_EQ(form->groupsFrame->text(), pv::Msg(pv::Row::GroupsFrame));
        EXPECT_EQ(form->structureButton->text(), pv::Msg(pv::Row::StructureButton));
        EXPECT_EQ(form->noDelayCheck->text(), "TCP_NoDelay");
        EXPECT_EQ(form->usersGrid->horizontalHeaderItem(1)->text(), pv::Msg(pv::Row::HostHeader));
        ASSERT_EQ(form->stepList->count(), 3);
        // Step is stored as the row number from 0, so row 2, saved as Step=2, is the three-hour
        // step.
        EXPECT_EQ(form->stepList->item(2)->text(), "3 " + pv::Msg(pv::Row::Hours));
        EXPECT_EQ(form->languageList->item(1)->text(), pv::Msg(pv::Row::Russian));
        Close(*form);
    }
    EXPECT_EQ(pv::Msg(pv::Row::GroupsFrame), QString::fromUtf8(" Группы "));
}

// Sections are numbered by position. With Two gone, Three moves up: its values overwrite [DataBase
// - 2], [DataBase - 3] is deleted, and Alias2 becomes Three while Alias3 disappears.
TEST_F(SettingsDialogTest, RemovingTheSecondOfThreeGroupsRewritesAndDeletesInOrder) {
    pv::AssertUiThread();
    WriteIni(kThreeGroups);
    auto form = Open();
    EXPECT_EQ(form->Model.LoadedGroupCount, 3);
    form->groupCombo->setCurrentIndex(1);
    form->groupChosen();
    QTest::mouseClick(form->removeGroupButton, Qt::LeftButton);
    // The group before the removed one is shown.
    EXPECT_EQ(form->groupCombo->currentText(), "One");
    form->groupCombo->setCurrentIndex(1);
    form->groupChosen();
    // Two of Three's users go: the grid keeps Dan.
    form->usersGrid->setCurrentCell(1, 0);
    // Row 1 is Eva; once she is gone Fay has moved up into it, so the second click removes Fay,
    // and Dan in row 0 stays.
    QTest::mouseClick(form->removeUserButton, Qt::LeftButton);
    QTest::mouseClick(form->removeUserButton, Qt::LeftButton);
    EXPECT_EQ(form->usersGrid->rowCount(), 1);
    Close(*form);
    ASSERT_EQ(prompter.Texts(),
              QStringList({pv::Msg(pv::Row::SaveChanges), pv::Msg(pv::Row::ChangesAfterRestart)}));
    EXPECT_EQ(prompter.boxes[0].caption, pv::Msg(pv::Row::WarningCaption));
    auto ini = Profile();
    EXPECT_EQ(ini.ReadString("DataBases", "Count"), "2");
    EXPECT_EQ(ini.ReadString("DataBases", "Alias2"), "Three");
    EXPECT_FALSE(ini.ReadSection("DataBases").Has("Alias3"));
    EXPECT_FALSE(ini.SectionExists("DataBase - 3"));
    EXPECT_EQ(ini.ReadString("DataBase - 2", "Name"), "/data/three.pvd");
    EXPECT_EQ(ini.ReadString("DataBase - 2", "Step"), "2");
    EXPECT_EQ(ini.ReadString("DataBase - 2", "UserCount"), "1");
    EXPECT_EQ(ini.ReadString("DataBase - 2", "User_1"), "pc4::Dan");
    // The section held one user before; the third group's keys beyond it are never written.
    EXPECT_FALSE(ini.ReadSection("DataBase - 2").Has("User_2"));
    EXPECT_EQ(ini.ReadString("NetWork", "Reconnect"), "7");  // never touched
}

TEST_F(SettingsDialogTest, SavingWritesEveryKeyInItsOrder) {
    // A file that exists but lists no group: the default group is not written, and the group panel
    // stays hidden until one is added.
    WriteIni("[DataBases]\nCount=0\n");
    auto form = Open();
    EXPECT_FALSE(form->groupPanel->isVisible());
    QTest::keyClicks(form->groupNameEdit, "Office");
    QTest::mouseClick(form->addGroupButton, Qt::LeftButton);
    EXPECT_TRUE(form->groupPanel->isVisible());
    EXPECT_FALSE(form->addGroupButton->isEnabled());
    form->timeBeginEdit->clear();
    QTest::keyClicks(form->timeBeginEdit, "123");  // three digits typed, two saved
    form->userNameEdit->clear();
    QTest::keyClicks(form->userNameEdit, "Anna");
    form->hostEdit->clear();
    QTest::keyClicks(form->hostEdit, "pc12");
    QTest::mouseClick(form->addUserButton, Qt::LeftButton);
    form->portEdit->clear();
    QTest::keyClicks(form->portEdit, "7000");
    Close(*form);
    // [DataBases] comes first because it was already in the file; the other sections follow in the
    // order they are written. Time Begin=12 is the typed 123 cut to two digits, and values not
    // typed, such as Count=100, are those a new group starts with.
    EXPECT_EQ(ReadIni(),
              "[DataBases]\nCount=1\nAlias1=Office\n\n"
              "[Options]\nLanguage=0\n\n"
              "[NetWork]\nPort=7000\nDirectSend=1\nTCPNoDelay=1\n\n"
              "[DataBase - 1]\nName=\nCount=100\nCountArc=0\nTime Begin=12\nTime End=20\n"
              "Step=0\nArchive Link=0\nUserCount=1\nUser_1=pc12::Anna\n");
}

TEST_F(SettingsDialogTest, RemovingEveryGroupErasesEverySection) {
    pv::AssertUiThread();
    WriteIni(kThreeGroups);
    auto form = Open();
    // After a removal another group is shown, so the same button can be pressed again until none
    // is left; CurrentGroup is then -1.
    for (int i = 0; i < 3; ++i) QTest::mouseClick(form->removeGroupButton, Qt::LeftButton);
    EXPECT_FALSE(form->groupPanel->isVisible());
    EXPECT_FALSE(form->removeGroupButton->isEnabled());
    EXPECT_EQ(form->CurrentGroup, -1);
    Close(*form);
    auto ini = Profile();
    EXPECT_EQ(ini.ReadString("DataBases", "Count"), "0");
    for (int n = 1; n <= 3; ++n) EXPECT_FALSE(ini.SectionExists(pv::GroupSectionName(n)));
}

TEST_F(SettingsDialogTest, OneEmptyGridRowIsSavedAsNoUsers) {
    WriteIni(kThreeGroups);
    auto form = Open();
    QTest::mouseClick(form->removeUserButton, Qt::LeftButton);
    QTest::mouseClick(form->removeUserButton, Qt::LeftButton);
    // The grid had two users. The last row is emptied and not removed, so one blank row stays,
    // which the save must not count as a user.
    EXPECT_EQ(form->usersGrid->rowCount(), 1);
    Close(*form);
    auto ini = Profile();
    EXPECT_EQ(ini.ReadString("DataBase - 1", "UserCount"), "0");
    EXPECT_FALSE(ini.ReadSection("DataBase - 1").Has("User_1"));
    EXPECT_FALSE(ini.ReadSection("DataBase - 1").Has("User_2"));
}

TEST_F(SettingsDialogTest, AddingUsersChecksNamesAndHosts) {
    WriteIni(kThreeGroups);
    auto form = Open();
    // The tries share one dialog, so accepted users pile up: Anna and Boris, then clara, Hal and
    // Ida make five rows. Names and hosts are checked against the other groups as well as the one
    // shown.
    struct Try {
        const char* name;
        const char* host;
        std::optional<pv::Row> refusedWith;  // none when added
    } tries[] = {
        {"Clara", "new1", pv::Row::UserExists},  // a name of another group
        {"Anna", "new2", pv::Row::UserExists},   // a name in the grid
        {"clara", "new3", {}},                   // names differ by letter case: another user
        {"Gus", "pc5", pv::Row::HostExists},     // a host of another group
        {"Hal", "PC1", {}},                      // hosts are compared as typed
        {"Ida", "192.168.001.010", {}},
        {"Jo", "192.168.1.10", pv::Row::HostExists},  // the same address, normalised
    };
    for (const Try& t : tries) {
        SCOPED_TRACE(t.name);
        prompter.boxes.clear();
        const int rows = form->usersGrid->rowCount();
        form->userNameEdit->setText(t.name);
        form->hostEdit->setText(t.host);
        QTest::mouseClick(form->addUserButton, Qt::LeftButton);
        if (t.refusedWith) {
            ASSERT_EQ(prompter.Texts(), QStringList{pv::Msg(*t.refusedWith)});
            EXPECT_EQ(prompter.boxes[0].caption, pv::Msg(pv::Row::WarningCaption));
            EXPECT_EQ(form->usersGrid->rowCount(), rows);
        } else {
            EXPECT_TRUE(prompter.boxes.empty());
            ASSERT_EQ(form->usersGrid->rowCount(), rows + 1);
            EXPECT_EQ(form->usersGrid->item(rows, 0)->text(), t.name);
        }
    }
    EXPECT_EQ(form->hostEdit->text(), "192.168.1.10");
    EXPECT_EQ(form->usersGrid->item(4, 1)->text(), "192.168.1.10");
    // An empty name or host adds nothing and asks nothing.
    form->userNameEdit->clear();
    QTest::mouseClick(form->addUserButton, Qt::LeftButton);
    EXPECT_EQ(form->usersGrid->rowCount(), 5);
    Close(*form, pv::BoxAnswer::No);
    EXPECT_EQ(ReadIni(), kThreeGroups);  // No writes nothing
}

TEST_F(SettingsDialogTest, KeyFiltersDropWhatTheFieldCannotHold) {
    pv::AssertUiThread();
    WriteIni(kThreeGroups);
    auto form = Open();
    for (QLineEdit* e : {form->countEdit, form->timeBeginEdit, form->timeEndEdit,
                         form->archiveCountEdit, form->portEdit}) {
        e->clear();
        // Keys are sent one at a time because setText would bypass a key filter. Of the seven
        // characters only the digits 1, 2 and 3 get through.
        QTest::keyClicks(e, "1a-2 3:");
        EXPECT_EQ(e->text(), "123") << e->objectName().toStdString();
        // Backspace is no digit but has to pass the filter, or a field could not be corrected.
        QTest::keyClick(e, Qt::Key_Backspace);
        EXPECT_EQ(e->text(), "12");
    }
    for (QLineEdit* e : {form->userNameEdit, form->hostEdit}) {
        e->clear();
        // Colons are dropped since a user is saved as host::name, where one inside either part
        // would confuse the split.
        QTest::keyClicks(e, "a:b::c");
        EXPECT_EQ(e->text(), "abc");
    }
    // Reset because the typing above was an edit; from here the flag tells which grid keys get
    // through.
    form->Unchanged = true;
    form->usersGrid->setCurrentCell(0, 0);
    QTest::keyClicks(form->usersGrid, "x");
    EXPECT_TRUE(form->Unchanged);  // column 0: dropped
    form->usersGrid->setCurrentCell(0, 1);
    QTest::keyClicks(form->usersGrid, ":");
    EXPECT_TRUE(form->Unchanged);
    QTest::keyClicks(form->usersGrid, "x");
    EXPECT_FALSE(form->Unchanged);
    Close(*form, pv::BoxAnswer::No);
}

TEST_F(SettingsDialogTest, SwitchingToAGroupWithOtherValuesCountsAsAnEdit) {
    pv::AssertUiThread();
    WriteIni(kThreeGroups);
    auto form = Open();
    form->groupCombo->setCurrentIndex(1);
    form->groupChosen();
    // Nothing was typed: putting Two's 8 in place of One's 7 is enough to clear the flag, so
    // closing asks about saving.
    EXPECT_FALSE(form->Unchanged);
    EXPECT_EQ(form->countEdit->text(), "8");
    EXPECT_EQ(form->stepList->currentRow(), 1);
    Close(*form, pv::BoxAnswer::No);
    EXPECT_EQ(prompter.Texts(), QStringList{pv::Msg(pv::Row::SaveChanges)});
}

TEST_F(SettingsDialogTest, BrowseNamesTheFileAndCreatesItEmpty) {
    pv::AssertUiThread();
    auto form = Open();
    // An extension of three letters is kept as typed; a missing or shorter one gets .pvd added:
    // data.x becomes data.x.pvd, data.abc stays.
    struct Case {
        QString typed, used;
    } cases[] = {
        {dir.File("data"), dir.File("data.pvd")},
        {dir.File("data.x"), dir.File("data.x.pvd")},
        {dir.File("data.abc"), dir.File("data.abc")},
    };
    for (const Case& c : cases) {
        prompter.files.push_back(c.typed);
        QTest::mouseClick(form->browseButton, Qt::LeftButton);
        EXPECT_EQ(prompter.lastFilter, "( *.pvd )|*.pvd");
        EXPECT_EQ(form->CurrentDBPath, c.used);
        EXPECT_TRUE(pv::FileExists(c.used));
        EXPECT_EQ(pv::ReadWholeFile(c.used).size(), 0);
        EXPECT_EQ(form->databasePathEdit->text(), ".." + c.used.right(20));
        EXPECT_TRUE(form->structureButton->isEnabled());
    }
    // A path of 25 characters shows its last 20.
    EXPECT_EQ(pv::ShortDbPath("/srv/planvora/group-1.pvd"), "..planvora/group-1.pvd");
    // An existing file is used as it is; a cancelled dialog changes nothing.
    dir.Write("kept.pvd", "abc");
    prompter.files.push_back(dir.File("kept.pvd"));
    QTest::mouseClick(form->browseButton, Qt::LeftButton);
    EXPECT_EQ(pv::ReadWholeFile(dir.File("kept.pvd")), "abc");
    // No file name is queued now, which stands for a cancelled dialog.
    QTest::mouseClick(form->browseButton, Qt::LeftButton);
    EXPECT_EQ(form->CurrentDBPath, dir.File("kept.pvd"));
    // A file that cannot be made is reported, and the group keeps its file.
    prompter.files.push_back(dir.File("no such dir/new"));
    QTest::mouseClick(form->browseButton, Qt::LeftButton);
    ASSERT_EQ(prompter.boxes.size(), 1u);
    // The text names the path with .pvd on the end, so the extension is added before the file is
    // tried.
    EXPECT_TRUE(prompter.boxes[0].text.contains("no such dir/new.pvd"));
    EXPECT_EQ(form->CurrentDBPath, dir.File("kept.pvd"));
    Close(*form);
    EXPECT_EQ(Profile().ReadString("DataBase - 1", "Name"), dir.File("kept.pvd"));
}

TEST_F(SettingsDialogTest, OpeningPutsTCPNoDelayIntoForce) {
    for (const char* value : {"0", "1", "x"}) {
        SCOPED_TRACE(value);
        // Put back to false each round, so 1 must be switched on by opening and x must leave it
        // off.
        pv::SetTCPNoDelay(false);
        QString text =
            QString(kThreeGroups).replace("TCPNoDelay=1", QString("TCPNoDelay=") + value);
        WriteIni(text);
        auto form = Open();
        EXPECT_EQ(pv::Core().settings.TCPNoDelay, QString(value) == "1");
        // An unreadable value checks both boxes and leaves the setting as it was.
        EXPECT_EQ(form->noDelayCheck->isChecked(), QString(value) != "0");
        EXPECT_TRUE(form->directSendCheck->isChecked());
        Close(*form, pv::BoxAnswer::No);
    }
}

TEST_F(SettingsDialogTest, AnUnreadableGroupShowsTheLoadErrorAndSelectsNoGroup) {
    pv::AssertUiThread();
    // Step=1 occurs once in the text, in group Two, so one bad number in one group is enough to
    // fail the load.
    WriteIni(QString(kThreeGroups).replace("Step=1", "Step=x"));
    auto form = Open();
    EXPECT_EQ(prompter.Texts(), QStringList{pv::Msg(pv::Row::IniLoadError)});
    EXPECT_EQ(prompter.boxes[0].caption, pv::Msg(pv::Row::ErrorCaption));
    EXPECT_EQ(form->groupCombo->count(), 3);
    EXPECT_EQ(form->groupCombo->currentIndex(), -1);
    EXPECT_EQ(form->CurrentGroup, -1);
    // Edits change no group until one is picked.
    form->countEdit->setText("55");
    // With CurrentGroup at -1 the typed 55 has no group to go to, and One keeps its 7.
    EXPECT_EQ(form->Model.EditedGroups[0].Count, "7");
    Close(*form, pv::BoxAnswer::No);
}

TEST_F(SettingsDialogTest, StructureNeedsAFileAndANumberThenOpensTheStructureDialog) {
    auto form = Open();
    prompter.files.push_back(dir.File("g.pvd"));
    QTest::mouseClick(form->browseButton, Qt::LeftButton);
    form->archiveCountEdit->clear();
    QTest::mouseClick(form->structureButton, Qt::LeftButton);
    ASSERT_EQ(prompter.boxes.size(), 1u);  // the conversion failed: no dialog
    QString caption;
    // The structure dialog is modal, so the click below returns only after it closes. The timer is
    // set beforehand and fires inside the dialog's own event loop, where it reads the captions and
    // presses Cancel; without it the test would hang.
    QTimer::singleShot(0, [&] {
        if (auto* b = qobject_cast<pv::StructureDialog*>(QApplication::activeModalWidget())) {
            caption =
                b->windowTitle() + "|" + b->maxArchiveLabel->text() + "|" + b->applyButton->text();
            QTest::mouseClick(b->cancelButton, Qt::LeftButton);
        }
    });
    QTest::keyClicks(form->archiveCountEdit, "365");
    QTest::mouseClick(form->structureButton, Qt::LeftButton);
    EXPECT_EQ(caption, "DB Structure|Max Size of Archive: 365|Apply");
    Close(*form, pv::BoxAnswer::No);
}

TEST_F(SettingsDialogTest, TheSettingsButtonOpensOneModelessDialog) {
    pv::MainWindow window;
    pv::AssertUiThread();
    QTest::mouseClick(window.settingsButton, Qt::LeftButton);
    ASSERT_NE(pv::App().settingsDialog, nullptr);
    SettingsDialog* first = pv::App().settingsDialog;
    EXPECT_FALSE(first->isModal());
    EXPECT_TRUE(first->isVisible());
    QTest::mouseClick(window.settingsButton, Qt::LeftButton);
    EXPECT_EQ(pv::App().settingsDialog, first);
    first->close();
    // The pointer is cleared as soon as the dialog closes, before deferred deletions are carried
    // out.
    EXPECT_EQ(pv::App().settingsDialog, nullptr);
    // No event loop runs here, so a deferred deletion has to be delivered by hand; otherwise the
    // closed dialog would linger while the next one is opened.
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QTest::mouseClick(window.settingsButton,
                      Qt::LeftButton);  // a fresh one, reading the file again
    ASSERT_NE(pv::App().settingsDialog, nullptr);
    pv::App().settingsDialog->close();
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

}  // namespace
}  // namespace pvtest
