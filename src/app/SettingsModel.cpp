/*
 * Keeps an editable copy of the settings file between one read and one write. Open must come
 * first, because Load and Save both go through the file object it creates and Close drops. Load
 * fills the network options and EditedGroups; adding, removing and editing then touch only memory
 * until Save. Groups are numbered from 1 in the file and from 0 in the vector. The counts read by
 * Load are kept beside the edited lists, so that Save can tell which old keys and sections have
 * become surplus.
 */
#include "app/SettingsModel.h"

#include "core/Config.h"
#include "core/CoreState.h"
#include "core/SettingsKeys.h"
#include "net/Registry.h"
#include "platform/File.h"
#include "platform/Text.h"

namespace pv {

namespace {

// A value that must be a number and is not: the load stops there.
struct LoadFailure {};

// The exception goes no further than Load, which turns it into false, so this is for use only
// beneath Load.
std::int32_t MustBeInt(const QString& text) {
    std::optional<std::int32_t> v = StrToInt(text);
    if (!v) throw LoadFailure{};
    return *v;
}

// A group the dialog adds keeps a hundred past days; the rest are a new file's values.
const QString kNewGroupDaysKept = "100";

// The dialog saves at most the first two characters of an hour.
constexpr int kHourChars = 2;

}  // namespace

void SettingsModel::Open(const QString& path) {
    // Asked before ProfileFile gets the path, so nothing done there can change the answer.
    const bool existed = FileExists(path);
    ini_ = std::make_unique<ProfileFile>(path);
    if (!existed) WriteDefaultIni(*ini_);
    const QString language =
        ini_->ReadString(SectionName(key::Language.section), KeyName(key::Language));
    // Text that is not a number gives the default here instead of a failure, unlike the numbers
    // read through MustBeInt.
    Language =
        std::min(StrToInt(language).value_or(DefaultNumber(key::Language)), key::Language.high);
}

bool SettingsModel::Load() {
    try {
        const ProfileSection net = ini_->ReadSection(SectionName(SettingSection::NetWork));
        Port = ValueOf(net, key::Port);
        const std::optional<std::int32_t> direct = StrToInt(ValueOf(net, key::DirectSend));
        TCPNoDelayRead = StrToInt(ValueOf(net, key::TCPNoDelay));
        // The two switches are judged together: DirectSend 0 beside an unreadable TCPNoDelay shows
        // both on. When both are numbers only 1 means on, so 2 shows as off.
        const bool both = direct && TCPNoDelayRead;
        DirectSend = !both || *direct == 1;
        TCPNoDelay = !both || *TCPNoDelayRead == 1;

        const ProfileSection dbs = ini_->ReadSection(SectionName(SettingSection::DataBases));
        LoadedGroupCount = MustBeInt(ValueOf(dbs, key::GroupCount));
        // A negative count would become a huge size in the cast below.
        if (LoadedGroupCount < 0) throw LoadFailure{};
        EditedGroups.resize(static_cast<std::size_t>(LoadedGroupCount));
        for (int n = 1; n <= LoadedGroupCount; ++n) {
            SettingsGroup& group = EditedGroups[static_cast<std::size_t>(n - 1)];
            group.Alias = ValueOf(dbs, key::Alias, n);
            // Read for every group before any can fail, so a save after a failed load keeps it.
            const ProfileSection s = ini_->ReadSection(GroupSectionName(n));
            // A missing key leaves the optional empty, which SaveGroup takes as an order to delete
            // the key, not to write a default.
            if (s.Has(KeyName(key::JournalSize))) group.JournalSize = ValueOf(s, key::JournalSize);
        }
        for (int n = 1; n <= LoadedGroupCount; ++n)
            LoadGroup(n, EditedGroups[static_cast<std::size_t>(n - 1)]);
    } catch (const LoadFailure&) {
        return false;
    }
    return true;
}

// The text fields are taken before the first number, so a bad Step still leaves the name, days and
// hours filled in.
void SettingsModel::LoadGroup(int n, SettingsGroup& a) {
    const ProfileSection g = ini_->ReadSection(GroupSectionName(n));
    a.Name = ValueOf(g, key::Name);
    a.Count = ValueOf(g, key::DaysKept);
    a.CountArc = ValueOf(g, key::ArchiveDays);
    a.TimeBegin = ValueOf(g, key::TimeBegin);
    a.TimeEnd = ValueOf(g, key::TimeEnd);
    a.Step = MustBeInt(ValueOf(g, key::Step));
    a.ArchiveLink = MustBeInt(ValueOf(g, key::ArchiveLink)) != 0;
    a.UserCount = MustBeInt(ValueOf(g, key::UserCount));
    if (a.UserCount < 0) throw LoadFailure{};
    a.Users.resize(static_cast<std::size_t>(a.UserCount));
    for (int k = 1; k <= a.UserCount; ++k) {
        const UserValue value = SplitUserValue(ValueOf(g, key::User, k));
        // Both parts are strings, so a swap would compile unnoticed: the name comes first here,
        // while JoinUserValue takes the host first.
        a.Users[static_cast<std::size_t>(k - 1)] = {value.name, value.host};
    }
}

void SettingsModel::Save() {
    ProfileFile& ini = *ini_;
    const auto write = [&ini](const SettingKey& k, const QString& value, int n = 0) {
        ini.WriteString(SectionName(k.section), KeyName(k, n), value);
    };
    write(key::Language, QString::number(Language));
    write(key::Port, Port);
    write(key::DirectSend, DirectSend ? "1" : "0");
    write(key::TCPNoDelay, TCPNoDelay ? "1" : "0");
    const int count = static_cast<int>(EditedGroups.size());
    write(key::GroupCount, QString::number(count));
    for (int n = 1; n <= count; ++n)
        write(key::Alias, EditedGroups[static_cast<std::size_t>(n - 1)].Alias, n);
    for (int n = 1; n <= count; ++n) SaveGroup(n, EditedGroups[static_cast<std::size_t>(n - 1)]);
    // Runs after all groups are written, so a failed write leaves the surplus sections in place.
    // With 5 groups read and 3 left, numbers 4 and 5 go; with as many or more, nothing does.
    for (int k = count + 1; k <= LoadedGroupCount; ++k) {
        ini.DeleteKey(SectionName(key::Alias.section), KeyName(key::Alias, k));
        ini.EraseSection(GroupSectionName(k));
    }
}

void SettingsModel::SaveGroup(int n, SettingsGroup& a) {
    ProfileFile& ini = *ini_;
    const QString section = GroupSectionName(n);
    const auto write = [&](const SettingKey& k, const QString& value, int number = 0) {
        ini.WriteString(section, KeyName(k, number), value);
    };
    write(key::Name, a.Name);
    write(key::DaysKept, a.Count);
    write(key::ArchiveDays, a.CountArc);
    write(key::TimeBegin, a.TimeBegin.left(kHourChars));
    write(key::TimeEnd, a.TimeEnd.left(kHourChars));
    write(key::Step, QString::number(a.Step));
    write(key::ArchiveLink, a.ArchiveLink ? "1" : "0");
    // Cleared in the model itself, so the count written is 0 and the loop at the end starts
    // deleting at user key 1.
    if (a.Users.size() == 1 && a.Users[0].UserName.isEmpty()) a.Users.clear();
    const int users = static_cast<int>(a.Users.size());
    write(key::UserCount, QString::number(users));
    for (int k = 1; k <= users; ++k) {
        const SettingsUser& u = a.Users[static_cast<std::size_t>(k - 1)];
        write(key::User, JoinUserValue(u.Host, u.UserName), k);
    }
    // The group's journal bound, untouched where it already stands; a section that another
    // group left behind loses that group's.
    const QString journal = KeyName(key::JournalSize);
    const ProfileSection now = ini.ReadSection(section);
    if (a.JournalSize && (!now.Has(journal) || now.Value(journal) != *a.JournalSize))
        ini.WriteString(section, journal, *a.JournalSize);
    else if (!a.JournalSize)
        ini.DeleteKey(section, journal);
    // With 5 users read and 2 left, keys 3 to 5 are deleted.
    for (int k = users + 1; k <= a.UserCount; ++k) ini.DeleteKey(section, KeyName(key::User, k));
}

// Step, ArchiveLink and the user list keep their initial values. The reference is good only until
// EditedGroups next changes size.
SettingsGroup& SettingsModel::AddGroup(const QString& alias) {
    SettingsGroup a;
    a.Alias = alias;
    a.Count = kNewGroupDaysKept;
    a.CountArc = DefaultValue(key::ArchiveDays);
    a.TimeBegin = DefaultValue(key::TimeBegin);
    a.TimeEnd = DefaultValue(key::TimeEnd);
    EditedGroups.push_back(a);
    return EditedGroups.back();
}

// Later groups move down one place, so Save writes each under the number before its old one. An
// index out of range is ignored.
void SettingsModel::RemoveGroup(int i) {
    if (i < 0 || i >= static_cast<int>(EditedGroups.size())) return;
    EditedGroups.erase(EditedGroups.begin() + i);
}

SettingsGroup* SettingsModel::GroupAt(int i) {
    if (i < 0 || i >= static_cast<int>(EditedGroups.size())) return nullptr;
    return &EditedGroups[static_cast<std::size_t>(i)];
}

// The stored users of shownGroup are skipped because shown stands in for them; otherwise a user
// just removed from the shown list would still clash. Comparison is exact, so "Ann" and "ann" do
// not clash.
UserClash SettingsModel::FindClash(int shownGroup, const std::vector<SettingsUser>& shown,
                                   const QString& name, const QString& host) const {
    const auto taken = [&](const QString& text, QString SettingsUser::*field) {
        for (int g = 0; g < static_cast<int>(EditedGroups.size()); ++g) {
            if (g == shownGroup) continue;
            for (const SettingsUser& u : EditedGroups[static_cast<std::size_t>(g)].Users)
                if (u.*field == text) return true;
        }
        for (const SettingsUser& u : shown)
            if (u.*field == text) return true;
        return false;
    };
    if (taken(name, &SettingsUser::UserName)) return UserClash::Name;
    if (taken(host, &SettingsUser::Host)) return UserClash::Host;
    return UserClash::None;
}

// FindClash does not call this, so two spellings of one address match there only if the caller has
// normalised both.
QString SettingsModel::NormalisedHost(const QString& host) {
    QString normalised;
    return IsDottedAddress(host, &normalised) ? normalised : host;
}

}  // namespace pv
