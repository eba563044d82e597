/*
 * Checks how configured values of the form host::name become users and how those users are found
 * again. For each test the fixture holds fresh core and network state and a temporary mailbox
 * directory; its Build helper creates the groups, sizes each one and builds the users in order,
 * collecting which were accepted. The tests then read the shared state through pv::Net(): user
 * fields, the flat directory of entries, the lookups and the log. The user directory is created
 * before the first build.
 */
#include "net/Registry.h"

#include <gtest/gtest.h>

#include <cstring>

#include "core/Config.h"
#include "core/CoreState.h"
#include "core/EventLog.h"
#include "core/Messages.h"
#include "net/NetState.h"
#include "platform/File.h"
#include "support/LogTexts.h"
#include "support/TempDir.h"

namespace {

TEST(IsDottedAddress, FourIntegersNormalisedWithoutLeadingZeros) {
    struct Case {
        const char* text;
        bool dotted;
        const char* normalised;
    };
    // Each part is read as a signed decimal number and written back, so "010" becomes 10 and not
    // octal 8, and a plus sign vanishes while a minus stays. There must be exactly four parts,
    // none of them empty.
    const Case cases[] = {
        {"192.168.001.010", true, "192.168.1.10"},
        {"010.000.001.020", true, "10.0.1.20"},
        {"127.0.0.1", true, "127.0.0.1"},
        {"300.1.1.1", true, "300.1.1.1"},  // no range check
        {"-1.+2.3.4", true, "-1.2.3.4"},
        {"1.2.3", false, ""},
        {"1.2.3.4.5", false, ""},
        {"pc12", false, ""},
        {"pc12.office.lan", false, ""},
        {"1..2.3", false, ""},
        {"", false, ""},
    };
    for (const Case& c : cases) {
        QString normalised;
        EXPECT_EQ(pv::IsDottedAddress(c.text, &normalised), c.dotted) << c.text;
        // The output is compared only for dotted input; nothing is promised here about what it
        // holds after a refusal.
        if (c.dotted) {
            EXPECT_EQ(normalised, c.normalised) << c.text;
        }
    }
}

class RegistryTest : public ::testing::Test {
  protected:
    // The event log is one shared instance, so it is cleared to keep entries of earlier tests out
    // of LogTexts. The mailbox directory is set here because building a user creates a file in it.
    void SetUp() override {
        pv::CreateUserDirectory();
        pv::Core().pop3Dir = dir.Path();
        pv::EventLog::Instance().SetEcho(nullptr);
        pv::EventLog::Instance().Clear();
    }
    // Builds groups of users from key values, as start-up does; returns the accepted flags.
    std::vector<bool> Build(const std::vector<std::vector<QString>>& groups) {
        std::vector<bool> accepted;
        pv::CreateGroups(groups.size());
        for (std::size_t i = 0; i < groups.size(); ++i) {
            pv::CreateUsers(pv::Net().groups[i], groups[i].size());
            // BuildUser takes the group from 0 but the user from 1, so k = 0 is passed as 1 and
            // lands in Users[0].
            for (std::size_t k = 0; k < groups[i].size(); ++k)
                accepted.push_back(
                    pv::BuildUser(static_cast<int>(i), static_cast<int>(k + 1), groups[i][k]));
        }
        return accepted;
    }
    pv::CoreState core;
    // Optional, so that a test can drop the network state and start another within its own run.
    std::optional<pv::NetState> net{std::in_place};
    pvtest::TempDir dir;
};

TEST_F(RegistryTest, RefusesEmptyAndRepeatedNamesAndHosts) {
    std::vector<bool> accepted = Build({
        {"PC12::Anna", "pc13::anna", "::Nohost", "pc14::", "pc12::Other"},
        {"10.0.0.1::Anna", "PC13::Boris", "Nocolons"},
    });
    // The first five flags belong to the first group. "anna" passes beside "Anna" because names
    // differ by case, while "pc12" falls to the lower-cased "PC12". In the second group Anna and
    // pc13 are refused for matches in the first, so uniqueness spans the groups.
    EXPECT_EQ(accepted, (std::vector<bool>{true, true, false, false, false, false, false, false}));
    EXPECT_EQ(pv::Net().groups[0].Users[0].Host, "pc12");  // hosts are stored in lower case
    EXPECT_EQ(pv::Net().groups[0].Users[0].UserName, "Anna");
    EXPECT_EQ(pv::Net().groups[1].Users[2].Host,
              "");  // no "::": empty host, name less its first character
    // A refused user keeps its slot and the fields cut from its value.
    EXPECT_EQ(pv::Net().groups[1].Users[2].UserName, "ocolons");
    EXPECT_EQ(pvtest::LogTexts(), (QStringList{
                                      "This user or hostname already exist! -> Nohost ()",
                                      "This user or hostname already exist! ->  (pc14)",
                                      "This user or hostname already exist! -> Other (pc12)",
                                      "This user or hostname already exist! -> Anna (10.0.0.1)",
                                      "This user or hostname already exist! -> Boris (pc13)",
                                      "This user or hostname already exist! -> ocolons ()",
                                  }));
}

TEST_F(RegistryTest, EveryUserHasADirectoryEntryAndAMailboxIndex) {
    pv::AssertUiThread();
    const QString longName(60, 'n');
    Build({{"10.0.0.1::" + longName, "pc2::Boris"}, {"pc2::Clash"}});
    // 4 + 86 per configured user, refused users included.
    ASSERT_EQ(pv::Net().userDirectory.size(), 4 + 3 * 86);
    std::int32_t code;
    std::memcpy(&code, pv::Net().userDirectory.constData(), 4);
    EXPECT_EQ(code, 5000);
    EXPECT_EQ(pv::Net().groups[0].Users[1].DirOffset, 90);
    const auto* second =
        reinterpret_cast<const pv::DirectoryEntry*>(pv::Net().userDirectory.constData() + 90);
    // The entry starts at 4 + 86 = 90, which is no multiple of four. EXPECT_EQ takes its arguments
    // by reference, so it is given a copy of the field.
    EXPECT_EQ(std::int32_t{second->Online}, 0);
    EXPECT_EQ(second->UserName.text(), "Boris");
    EXPECT_EQ(second->Host.text(), "pc2");
    const auto* first =
        reinterpret_cast<const pv::DirectoryEntry*>(pv::Net().userDirectory.constData() + 4);
    EXPECT_EQ(first->UserName.text(), QString(50, 'n'));               // cut to its field
    // The whole name is needed.
    EXPECT_EQ(pv::FindUserByName(longName), &pv::Net().groups[0].Users[0]);
    // Only the directory entry loses the last ten of the sixty characters; the lookup compares
    // with the user's full name.
    EXPECT_EQ(pv::FindUserByName(QString(50, 'n')), nullptr);
    for (const char* host : {"10.0.0.1", "pc2"})
        EXPECT_TRUE(pv::FileExists(dir.File(QString(host) + ".bin"))) << host;
    // The status body is 2000, 3 and the entry as it stands.
    pv::SetDirectoryOnline(pv::Net().groups[0].Users[1], true);
    QByteArray status = pv::StatusBody(pv::Net().groups[0].Users[1]);
    ASSERT_EQ(status.size(), 94);
    // SetDirectoryOnline changed the directory in place, and the status carries those 86 bytes
    // after two four-byte words: 8 + 86 = 94. Online opens the entry, low byte first, so a set
    // flag shows in byte 8.
    EXPECT_EQ(status.mid(8), pv::Net().userDirectory.mid(90, 86));
    EXPECT_EQ(status[8], 1);
}

TEST_F(RegistryTest, LookupsFindOnlyValidUsersFirstMatchFirst) {
    // Twin is refused because "PC1" is "pc1" once lower-cased.
    Build({{"pc1::Anna", "pc2::Boris"}, {"PC1::Twin"}});
    pv::User& anna = pv::Net().groups[0].Users[0];
    pv::User& twin = pv::Net().groups[1].Users[0];
    EXPECT_EQ(pv::FindUserByHost("PC1"), &anna);
    EXPECT_EQ(pv::FindUserByName("Twin"), nullptr);  // refused users are never found
    EXPECT_EQ(pv::FindUserByName("anna"), nullptr);  // names compare case-sensitively
    anna.ServerHandle = 7;
    twin.ServerHandle = 7;
    EXPECT_EQ(pv::FindUserByHandle(7), &anna);
    // -1 stands for no connection, so a search for it must not return a user who is merely
    // offline.
    EXPECT_EQ(pv::FindUserByHandle(-1), nullptr);
    EXPECT_EQ(pv::FindUserByBackSocket(-1), nullptr);
}

// Start-up builds the registry afresh each time: a user is compared with the users of the new
// groups only, never with those of groups that have gone.
TEST_F(RegistryTest, ANewRegistryForgetsTheUsersOfTheOneBefore) {
    EXPECT_EQ(Build({{"pc1::Anna", "pc2::Boris"}}), (std::vector<bool>{true, true}));
    // With the order swapped, both values would be refused if the first registry were still
    // consulted.
    EXPECT_EQ(Build({{"pc2::Boris", "pc1::Anna"}}), (std::vector<bool>{true, true}));
    EXPECT_EQ(pvtest::LogTexts(), QStringList());
}

TEST_F(RegistryTest, AHostThatCannotNameAFileInsideTheMailboxDirectoryStopsTheBuild) {
    for (const char* value : {"../etc::Eve", "a/b::Eve", "..::Eve", "c:x::Eve"}) {
        // An exception leaves a build half done, so each value gets new network state, and with it
        // a new user directory, since that lives in the state.
        net.reset();
        net.emplace();
        pv::CreateUserDirectory();
        // Unlike an empty or repeated host, which only yields false, such a host makes the
        // exception pass out of Build.
        EXPECT_THROW(Build({{value}}), pv::IoError) << value;
    }
    // Nothing was created outside the directory.
    EXPECT_FALSE(pv::FileExists(dir.Path() + "/../etc.bin"));
}

}  // namespace
