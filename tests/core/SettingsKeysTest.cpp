/*
 * Checks how the table of setting keys becomes ini text and how ini text becomes values again. One
 * test writes the default file in memory and compares it with a literal copy, and the others look
 * at key names, ranges, numbered keys and the host::name form of a user value. Only the first
 * builds a CoreState, because the language it writes comes from the settings there.
 */
#include <gtest/gtest.h>

#include <set>

#include "core/Config.h"
#include "core/CoreState.h"
#include "core/SettingsKeys.h"
#include "platform/Profile.h"

namespace {

// A new Server.ini, byte for byte, as the documentation prints it.
QByteArray DefaultFile(const char* language) {
    return QByteArray("[Options]\nLanguage=") + language +
           "\n\n"
           "[NetWork]\nPort=6340\nDirectSend=1\nReconnect=5\nTCPNoDelay=1\nDebug=0\n\n"
           "[DataBases]\nCount=1\nAlias1=First Group\n\n"
           "[DataBase - 1]\nName=\nCount=7\nCountArc=0\nTime Begin=9\nTime End=20\nStep=0\n"
           "UserCount=0\nArchive Link=0\n";
}

TEST(SettingsKeys, TheDefaultFileIsWrittenFromTheTableAndLeavesTheOptionalKeysOut) {
    for (int language : {0, 1}) {
        pv::CoreState core;
        core.settings.LanguageValue = language;
        pv::ProfileFile ini("/nonexistent/Server.ini");
        // Has to come before the write: the text is then taken from Serialize and the path need
        // not exist.
        ini.KeepInMemory();
        pv::WriteDefaultIni(ini);
        EXPECT_EQ(ini.Serialize(), DefaultFile(language == 1 ? "1" : "0"));
    }
}

TEST(SettingsKeys, NoTwoKeysOfOneSectionShareAName) {
    std::set<std::pair<int, QString>> seen;
    for (const pv::SettingKey* k : pv::kSettingKeys) {
        // Lower case makes keys that differ only in case collide. The section is part of the
        // identity, since Count stands both in DataBases and in DataBase - 1.
        const auto id = std::make_pair(static_cast<int>(k->section), pv::KeyName(*k, 1).toLower());
        EXPECT_TRUE(seen.insert(id).second) << pv::KeyName(*k, 1).toStdString();
    }
}

// A value out of range falls back to the default and is not moved to the nearest limit: Language 2
// gives 0, not 1.
TEST(SettingsKeys, AValueThatIsNotANumberOrOutOfRangeGivesTheDefault) {
    struct Case {
        const pv::SettingKey& key;
        const char* value;
        std::int32_t expected;
    } cases[] = {
        {pv::key::Reconnect, "7", 7},
        {pv::key::Reconnect, "-3", -3},  // no range: any number counts
        {pv::key::Reconnect, "abc", 5},
        {pv::key::Reconnect, "", 5},
        {pv::key::JournalSize, "64", 64},
        {pv::key::JournalSize, "0", 1024},
        {pv::key::JournalSize, " 8", 1024},
        {pv::key::MailSizeLimit, "1024", 1024},
        {pv::key::MailSizeLimit, "0", 65536},
        {pv::key::MailWaitingLimit, "x", 65536},
        {pv::key::Language, "1", 1},
        {pv::key::Language, "2", 0},
        {pv::key::Language, "-1", 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(pv::NumberOrDefault(c.key, c.value), c.expected)
            << pv::KeyName(c.key).toStdString() << "=" << c.value;
}

TEST(SettingsKeys, NumberedKeysAndGroupSectionsCarryTheirNumbers) {
    EXPECT_EQ(pv::KeyName(pv::key::Alias, 3), "Alias3");
    EXPECT_EQ(pv::KeyName(pv::key::User, 12), "User_12");
    // The 5 is dropped here: for this key the number belongs to the section name.
    EXPECT_EQ(pv::KeyName(pv::key::TimeBegin, 5), "Time Begin");
    EXPECT_EQ(pv::SectionName(pv::key::TimeBegin.section, 2), "DataBase - 2");
    EXPECT_EQ(pv::SectionName(pv::key::Port.section, 2), "NetWork");
}

// Different values can give the same parts: "::Anna" and "xAnna" both end as an empty host and
// "Anna".
TEST(SettingsKeys, AUserValueSplitsAtTheFirstSeparator) {
    struct Case {
        const char* value;
        const char* host;
        const char* name;
    } cases[] = {
        {"PC12::Anna", "PC12", "Anna"},  // the host as written: start-up lowers it
        {"pc1::a::b", "pc1", "a::b"},
        {"::Anna", "", "Anna"},
        {"xAnna", "", "Anna"},  // no separator: the first character goes
        {"", "", ""},
    };
    for (const Case& c : cases) {
        const pv::UserValue v = pv::SplitUserValue(c.value);
        EXPECT_EQ(v.host, c.host) << c.value;
        EXPECT_EQ(v.name, c.name) << c.value;
    }
    EXPECT_EQ(pv::JoinUserValue("pc12", "Anna"), "pc12::Anna");
}

}  // namespace
