// Every key of Server.ini, once: where it lives, its default, and the numbers it stands for.
// Start-up, the default file, the Settings dialog's model and the admin tool name keys only
// through this table, so a key spelt one way in one reader and another way in the next cannot
// happen, and a default changes in one place.
//
// Who reads what, and what a bad value costs (the `onBad` column says the kind; the notes say
// where):
//   - a value that must be a number and is not stops start-up's reading of the file ([NetWork],
//     [DataBases]) or of the group (a group's section), and makes the Settings dialog show its
//     load error;
//   - Language, Reconnect, JournalSize, MailSizeLimit and MailWaitingLimit fall back to their
//     defaults;
//   - Time Begin, Time End and Step are kept as texts; their numbers build the day template, and
//     a text that is not a number costs the group its template;
//   - the range columns give the numbers a key means. A key that falls back to its default
//     falls back outside them too (NumberOrDefault); for the others they bound nothing but
//     where the row's note says so: nothing checks a port, and the day template takes any hours.
#pragma once

#include <QString>
#include <cstdint>
#include <limits>
#include <string_view>

#include "platform/Profile.h"

namespace pv {

inline const QString kIniFileName = "Server.ini";

enum class SettingSection {
    Options,    // [Options]
    NetWork,    // [NetWork]
    DataBases,  // [DataBases]
    Group,      // [DataBase - n], one per group
};

// What a reader does with a value that is missing or not a number.
enum class OnBadValue {
    Text,      // nothing: the value is a text
    Stop,      // it must be a number: the reading stops (see the top of this file)
    Default,   // the default stands in
    Template,  // kept as a text; not a number costs the group its day template
    Unread,    // nothing reads it
};

inline constexpr std::int32_t kNoLow = std::numeric_limits<std::int32_t>::min();
inline constexpr std::int32_t kNoHigh = std::numeric_limits<std::int32_t>::max();

struct SettingKey {
    SettingSection section;
    std::string_view name;   // the key, or the stem of a numbered key ("Alias" + n, "User_" + k)
    bool numbered;           // the key is name + a number counted from 1
    std::string_view value;  // the default: what a new file holds (for n = 1), or the fallback
    OnBadValue onBad;
    std::int32_t low;       // the numbers the key means, low to high; see the row's note for who
    std::int32_t high;      // holds a value to them
    bool inDefaultFile;     // WriteDefaultIni writes it, in table order
    bool bySettingsDialog;  // the Settings dialog writes it on save
};

namespace key {
using S = SettingSection;
using B = OnBadValue;
// clang-format off
//                                       section       key             n?     default        bad value    low     high     file   dialog
// 1 = Russian, other numbers English. The dialog shows numbers above 1 as Russian.
inline constexpr SettingKey Language    {S::Options,   "Language",     false, "0",           B::Default,  0,      1,       true,  true};
// The listening port; workstations are reached on Port + 10. Nothing checks its range.
inline constexpr SettingKey Port        {S::NetWork,   "Port",         false, "6340",        B::Stop,     kNoLow, kNoHigh, true,  true};
// 1 = on, other numbers off.
inline constexpr SettingKey DirectSend  {S::NetWork,   "DirectSend",   false, "1",           B::Stop,     0,      1,       true,  true};
// Retries of a refused back-connection.
inline constexpr SettingKey Reconnect   {S::NetWork,   "Reconnect",    false, "5",           B::Default,  kNoLow, kNoHigh, true,  false};
inline constexpr SettingKey TCPNoDelay  {S::NetWork,   "TCPNoDelay",   false, "1",           B::Stop,     0,      1,       true,  true};
inline constexpr SettingKey Debug       {S::NetWork,   "Debug",        false, "0",           B::Unread,   kNoLow, kNoHigh, true,  false};
// The number of groups. The dialog cannot load a count below 0; start-up makes no groups.
inline constexpr SettingKey GroupCount  {S::DataBases, "Count",        false, "1",           B::Stop,     0,      kNoHigh, true,  true};
inline constexpr SettingKey Alias       {S::DataBases, "Alias",        true,  "First Group", B::Text,     kNoLow, kNoHigh, true,  true};
// The group's database file; empty: the group has none.
inline constexpr SettingKey Name        {S::Group,     "Name",         false, "",            B::Text,     kNoLow, kNoHigh, true,  true};
// Past days the database keeps, and the most days its archive holds.
inline constexpr SettingKey DaysKept    {S::Group,     "Count",        false, "7",           B::Stop,     kNoLow, kNoHigh, true,  true};
inline constexpr SettingKey ArchiveDays {S::Group,     "CountArc",     false, "0",           B::Stop,     kNoLow, kNoHigh, true,  true};
// Hours of the day schedule. The dialog saves at most two characters of each; planvora-db
// takes a first hour outside 0-23 as the default. Nothing else checks them, or their order:
// the day template takes any hours.
inline constexpr SettingKey TimeBegin   {S::Group,     "Time Begin",   false, "9",           B::Template, 0,      23,      true,  true};
inline constexpr SettingKey TimeEnd     {S::Group,     "Time End",     false, "20",          B::Template, 0,      24,      true,  true};
// Labels 1, 2 or 3 hours apart: the index in the dialog's step list, which shows none for
// another number (and cannot load a step that is not a number).
inline constexpr SettingKey Step        {S::Group,     "Step",         false, "0",           B::Template, 0,      2,       true,  true};
// The dialog cannot load a count below 0; start-up gives such a group no users.
inline constexpr SettingKey UserCount   {S::Group,     "UserCount",    false, "0",           B::Stop,     0,      kNoHigh, true,  true};
// Non-zero = on; nothing in the server depends on it.
inline constexpr SettingKey ArchiveLink {S::Group,     "Archive Link", false, "0",           B::Stop,     kNoLow, kNoHigh, true,  true};
// host::name (SplitUserValue).
inline constexpr SettingKey User        {S::Group,     "User_",        true,  "",            B::Text,     kNoLow, kNoHigh, false, true};
// KiB past which the change journal sets its oldest half aside; below 1 is the default.
// Optional: a new file leaves it out, and the dialog keeps what the file holds.
inline constexpr SettingKey JournalSize {S::Group,     "JournalSize",  false, "1024",        B::Default,  1,      kNoHigh, false, false};
// KiB: a frame larger than this is refused at its length (the event log says so, and the
// connection is closed). Below 1 is the default. Optional, as JournalSize.
inline constexpr SettingKey MailSizeLimit    {S::NetWork, "MailSizeLimit",    false, "65536", B::Default, 1, kNoHigh, false, false};
// KiB of stored mail waiting in memory to be written, across all connections, past which the
// connections that send mail are not read until it drains. It and the service's stop timeout
// are chosen together (README). Below 1 is the default. Optional, as JournalSize.
inline constexpr SettingKey MailWaitingLimit {S::NetWork, "MailWaitingLimit", false, "65536", B::Default, 1, kNoHigh, false, false};
// clang-format on
}  // namespace key

// The whole table: the default file's keys first, in the order it writes them.
inline constexpr const SettingKey* kSettingKeys[] = {
    &key::Language,    &key::Port,       &key::DirectSend,  &key::Reconnect, &key::TCPNoDelay,
    &key::Debug,       &key::GroupCount, &key::Alias,       &key::Name,      &key::DaysKept,
    &key::ArchiveDays, &key::TimeBegin,  &key::TimeEnd,     &key::Step,      &key::UserCount,
    &key::ArchiveLink, &key::User,       &key::JournalSize, &key::MailSizeLimit,
    &key::MailWaitingLimit,
};

// A default as a number; the table holds only decimal defaults for the keys read as numbers.
constexpr std::int32_t DefaultNumber(const SettingKey& k) {
    std::int32_t n = 0;
    for (char c : k.value) n = n * 10 + (c - '0');
    return n;
}

// The default as a text.
QString DefaultValue(const SettingKey& k);

// The section of a key: for a group's key, group n's ("DataBase - " + n).
QString SectionName(SettingSection section, int n = 1);
QString GroupSectionName(int n);
// The key as it stands in the file: a numbered key with its number.
QString KeyName(const SettingKey& k, int n = 0);
// The key's value in a section read whole; empty when missing.
QString ValueOf(const ProfileSection& section, const SettingKey& k, int n = 0);
// The number of a value, or the key's default when it is not a number or lies outside the
// key's range.
std::int32_t NumberOrDefault(const SettingKey& k, const QString& value);

// A user's value: host, "::", name. Without "::" the host is empty and the name is the value
// less its first character.
struct UserValue {
    QString host;
    QString name;
};
UserValue SplitUserValue(const QString& value);
QString JoinUserValue(const QString& host, const QString& name);

}  // namespace pv
