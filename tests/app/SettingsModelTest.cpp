/*
 * Checks SettingsModel against a real INI file: a test writes the text, loads the model from it,
 * changes groups or users in memory, saves, and reads the file back. Load opens the path the
 * fixture provides and returns the model by value, while Section reads the same path afresh, so
 * checks after a save see the disk and not the model. ThreeGroups supplies the common text, and
 * tests vary it through its arguments or by replacing a piece of it. The model must be loaded
 * before it is edited and saved, since saving is expected to keep lines that the edit did not
 * concern.
 */
#include "AdminFixture.h"
#include "app/SettingsModel.h"
#include "platform/Profile.h"

namespace pvtest {
namespace {

using pv::SettingsModel;

// Three groups; %1, %2 and %3 stand for extra lines at the end of each group's section.
QString ThreeGroups(const QString& one = {}, const QString& two = {}, const QString& three = {}) {
    // Each extra line must bring its own newline. With "JournalSize=2048\n" for %1 the key is
    // followed by the blank line before the next section; with an empty argument only that blank
    // line remains. The three-argument arg() fills all places in one pass, so a percent sign in
    // one value is not taken for another place.
    return QString(
               "[Options]\nLanguage=0\n\n"
               "[NetWork]\nPort=6340\nDirectSend=1\nReconnect=7\nTCPNoDelay=1\nDebug=0\n\n"
               "[DataBases]\nCount=3\nAlias1=One\nAlias2=Two\nAlias3=Three\n\n"
               "[DataBase - 1]\nName=/data/one.pvd\nCount=7\nCountArc=0\nTime Begin=9\n"
               "Time End=20\nStep=0\nUserCount=2\nArchive Link=0\nUser_1=pc1::Anna\n"
               "User_2=pc2::Boris\n%1\n"
               "[DataBase - 2]\nName=/data/two.pvd\nCount=8\nCountArc=1\nTime Begin=8\n"
               "Time End=18\nStep=1\nUserCount=1\nArchive Link=0\nUser_1=pc3::Clara\n%2\n"
               "[DataBase - 3]\nName=/data/three.pvd\nCount=9\nCountArc=2\nTime Begin=10\n"
               "Time End=16\nStep=2\nUserCount=1\nArchive Link=1\nUser_1=pc4::Dan\n%3")
        .arg(one, two, three);
}

class SettingsModelTest : public AdminTest {
  protected:
    // Opens and reads the file; ok tells whether it read everything.
    SettingsModel Load(bool* ok = nullptr) {
        SettingsModel model;
        model.Open(Ini());
        // The result is passed out and not asserted, because some tests load broken text on
        // purpose and then look at what was read before the stop.
        const bool loaded = model.Load();
        if (ok) *ok = loaded;
        return model;
    }
    pv::ProfileSection Section(const QString& name) const {
        return pv::ProfileFile(Ini()).ReadSection(name);
    }
};

TEST_F(SettingsModelTest, SavingWhatWasReadGivesTheSameFile) {
    // Groups one and three have the key and group two has none, so the comparison of the whole
    // text shows both a lost line and an added one.
    const QString text = ThreeGroups("JournalSize=2048\n", "", "JournalSize=512\n");
    WriteIni(text);
    SettingsModel model = Load();
    model.Save();
    EXPECT_EQ(ReadIni(), text);
}

TEST_F(SettingsModelTest, AJournalSizeMovesWithItsGroupWhenSavingRenumbersTheSections) {
    struct Case {
        const char* name;
        QString one, two, three;  // the JournalSize lines of the three sections
        // Counted from 0, while section names count from 1: removing 1 takes out [DataBase - 2],
        // and group three is then saved under that name.
        int removed;              // the group taken out before saving
        const char* first;        // JournalSize of the two sections saved; "-" when none
        const char* second;
    } cases[] = {
        {"the third moves up", "", "", "JournalSize=512\n", 1, "-", "512"},
        {"the second's goes with it", "", "JournalSize=300\n", "", 1, "-", "-"},
        {"both have one", "", "JournalSize=300\n", "JournalSize=512\n", 1, "-", "512"},
        {"the first stays", "JournalSize=2048\n", "", "", 2, "2048", "-"},
        {"the first goes", "JournalSize=2048\n", "JournalSize=64\n", "", 0, "64", "-"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteIni(ThreeGroups(c.one, c.two, c.three));
        SettingsModel model = Load();
        // In "both have one" this drops the group with 300, and the section now numbered 2 must
        // show 512. A save that left the key with the section number would still show 300 there.
        model.RemoveGroup(c.removed);
        model.Save();
        int n = 1;
        for (const char* expected : {c.first, c.second}) {
            const pv::ProfileSection s = Section(pv::GroupSectionName(n++));
            // An absent key is asked for with Has, so that a key written with an empty value does
            // not pass as absent.
            if (QString(expected) == "-")
                EXPECT_FALSE(s.Has("JournalSize")) << n - 1;
            else
                EXPECT_EQ(s.Value("JournalSize"), expected) << n - 1;
        }
        // Two groups remain in each case, so a third section would be a leftover of the old
        // numbering.
        EXPECT_FALSE(pv::ProfileFile(Ini()).SectionExists(pv::GroupSectionName(3)));
    }
}

TEST_F(SettingsModelTest, AJournalSizeWrittenByHandIsLeftAsItStands) {
    WriteIni(ThreeGroups("JournalSize = 2048\n"));
    SettingsModel model = Load();
    // Changing Count makes the save rewrite a key in the very section that holds the line with
    // spaces around its equals sign. That line must come back with the same spacing.
    model.EditedGroups[0].Count = "30";
    model.Save();
    EXPECT_TRUE(ReadIni().contains("User_2=pc2::Boris\nJournalSize = 2048\n"));
    EXPECT_TRUE(ReadIni().contains("[DataBase - 1]\nName=/data/one.pvd\nCount=30\n"));
}

TEST_F(SettingsModelTest, AValueThatIsNotANumberStopsTheLoadWhereItStands) {
    struct Case {
        const char* name;
        const char* from;
        const char* to;
        std::size_t groups;  // groups in the copy
        int loadedCount;     // the count read
        int lastGroupRead;   // the last group whose count of past days was read, 0 for none
    } cases[] = {
        {"group count", "Count=3\nAlias1", "Count=x\nAlias1", 0, 0, 0},
        {"negative group count", "Count=3\nAlias1", "Count=-1\nAlias1", 0, -1, 0},
        {"step of the second group", "Step=1", "Step=x", 3, 3, 2},
        {"negative user count", "UserCount=1\nArchive Link=0", "UserCount=-1\nArchive Link=0", 3, 3,
         2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // replace() changes every occurrence, so each search text has to be unique in the file:
        // "Step=1" and "UserCount=1" followed by "Archive Link=0" both occur in the second group
        // only.
        WriteIni(ThreeGroups("", "", "JournalSize=512\n").replace(c.from, c.to));
        bool ok = true;
        SettingsModel model = Load(&ok);
        EXPECT_FALSE(ok);
        EXPECT_EQ(model.Port, "6340");  // the network options come first
        ASSERT_EQ(model.EditedGroups.size(), c.groups);
        EXPECT_EQ(model.LoadedGroupCount, c.loadedCount);
        for (std::size_t g = 0; g < model.EditedGroups.size(); ++g) {
            EXPECT_EQ(model.EditedGroups[g].Alias, QStringList({"One", "Two", "Three"})[g]);
            // With lastGroupRead 2, groups 0 and 1 have a count and group 2 has none. Group 1
            // counts as read although its step or user count stops the load, because its Count is
            // read earlier. The aliases of all three are already there by then.
            EXPECT_EQ(!model.EditedGroups[g].Count.isEmpty(), static_cast<int>(g) < c.lastGroupRead);
        }
        if (c.groups == 3) {
            // A group the load never reached still keeps its journal bound on saving.
            ASSERT_TRUE(model.EditedGroups[2].JournalSize);
            EXPECT_EQ(*model.EditedGroups[2].JournalSize, "512");
            model.Save();
            EXPECT_EQ(Section(pv::GroupSectionName(3)).Value("JournalSize"), "512");
        }
    }
}

TEST_F(SettingsModelTest, TheShownGroupIsCheckedAgainstItsRowsNotItsStoredUsers) {
    WriteIni(ThreeGroups());
    // The rows in shown replace the stored users of group 0 for the check; the other groups are
    // still judged by what the file gave them.
    SettingsModel model = Load();
    // Group One is shown with Anna's row removed and a row typed for Vera.
    const std::vector<pv::SettingsUser> shown = {{"Boris", "pc2"}, {"Vera", "pc9"}};
    struct Case {
        const char* name;
        const char* host;
        pv::UserClash expected;
    } cases[] = {
        {"Anna", "pc1", pv::UserClash::None},  // stored for the shown group only
        {"Vera", "new", pv::UserClash::Name},
        {"Clara", "pc9", pv::UserClash::Name},  // names first
        {"Gus", "pc9", pv::UserClash::Host},
        {"Hal", "pc4", pv::UserClash::Host},  // another group's host
    };
    for (const Case& c : cases)
        EXPECT_EQ(model.FindClash(0, shown, c.name, c.host), c.expected) << c.name;
    // Number parts lose their leading zeros and stay decimal, so 010 becomes 10 and not 8. A host
    // name is returned unchanged, capitals included.
    EXPECT_EQ(SettingsModel::NormalisedHost("192.168.001.010"), "192.168.1.10");
    EXPECT_EQ(SettingsModel::NormalisedHost("PC12"), "PC12");
}

TEST_F(SettingsModelTest, ANewGroupTakesAHundredDaysAndTheDefaultHours) {
    WriteIni("[DataBases]\nCount=0\n");
    SettingsModel model = Load();
    model.AddGroup("Office");
    model.Save();
    // In a new section UserCount comes after Archive Link, while a section that was read keeps the
    // order of its file, as the test of the unchanged file shows.
    EXPECT_EQ(Section("DataBase - 1").Lines(),
              QStringList({"Name=", "Count=100", "CountArc=0", "Time Begin=9", "Time End=20",
                           "Step=0", "Archive Link=0", "UserCount=0"}));
}

}  // namespace
}  // namespace pvtest
