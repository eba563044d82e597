/*
 * Builds the table of groups and users at start-up and answers the lookups made in it afterwards.
 * The order of calls matters: CreateGroups, then CreateUsers for a group, then BuildUser for its
 * slots, with CreateUserDirectory run before the first BuildUser, because a user remembers the
 * offset at which its directory entry was appended. SetDirectoryOnline and StatusBody later use
 * that offset to patch or copy out one entry. The Find functions share one linear scan that passes
 * over users whose Valid is 0.
 */
#include "net/Registry.h"

#include <cstring>

#include "core/Config.h"
#include "core/CoreState.h"
#include "core/EventLog.h"
#include "core/Messages.h"
#include "core/UiThreadAccess.h"
#include "platform/Cp1251.h"
#include "platform/Text.h"

namespace pv {

namespace {

void AppendInt32(QByteArray& out, std::int32_t v) {
    out.append(reinterpret_cast<const char*>(&v), 4);
}

}  // namespace

void CreateGroups(RegistryState& reg, DbState& db, std::size_t n) {
    // The users built before were in the groups that go now.
    reg.built.clear();
    reg.groups = FixedArray<Group>(n);
    for (Group& g : reg.groups) g.Db = &db;
}

// Replaces the whole array, so it has to come before BuildUser on this group: built keeps raw
// pointers to the users and is not cleared here.
void CreateUsers(Group& group, std::size_t n) {
    group.Users = FixedArray<User>(n);
}

void CreateUserDirectory(RegistryState& reg) {
    AssertUiThread();
    reg.userDirectory.clear();
    // The code takes the first 4 bytes, so entries start at offsets 4, 90, 176 and so on, in steps
    // of 86.
    AppendInt32(reg.userDirectory, kDirectoryCode);
}

void ReleaseUserDirectory(RegistryState& reg) {
    AssertUiThread();
    reg.userDirectory = QByteArray();
}

void SetDirectoryOnline(RegistryState& reg, const User& user, bool online) {
    std::int32_t v = online ? 1 : 0;
    // Online is the entry's first field, so its 4 bytes lie at DirOffset itself. The bound turns
    // the call into a no-op once ReleaseUserDirectory has emptied the array.
    if (user.DirOffset + 4 <= reg.userDirectory.size())
        std::memcpy(reg.userDirectory.data() + user.DirOffset, &v, 4);
}

QByteArray StatusBody(const RegistryState& reg, const User& user) {
    QByteArray body;
    AppendInt32(body, kStatusCode);
    AppendInt32(body, kStatusKind);
    body.append(reg.userDirectory.mid(user.DirOffset, sizeof(DirectoryEntry)));
    return body;
}

void ShowConnections(const RegistryState& reg) {
    try {
        if (reg.connectionsSink)
            reg.connectionsSink->ShowConnectionCount(Msg(Row::ConnectionsCaption) +
                                                     QString::number(reg.connectionCount));
    } catch (...) {
    }
}

bool IsDottedAddress(const QString& text, QString* normalised) {
    QString out;
    QString rest = text;
    for (int part = 0; part < 3; ++part) {
        qsizetype dot = rest.indexOf('.');
        if (dot < 0) return false;
        auto n = StrToInt(rest.left(dot));
        if (!n) return false;
        rest = rest.mid(dot + 1);
        if (part > 0) out += '.';
        out += QString::number(*n);
    }
    auto n = StrToInt(rest);
    if (!n) return false;
    out += '.' + QString::number(*n);
    if (normalised) *normalised = out;
    return true;
}

// Both comparisons are case-sensitive, so host must come in lower-cased, as BuildUser passes it.
// Refused users are in built as well, so their names and hosts count as taken too.
bool CheckUserUnique(const RegistryState& reg, const QString& name, const QString& host) {
    bool unique = !name.isEmpty() && !host.isEmpty();
    for (const User* u : reg.built) {
        if (!unique) break;
        if (u->UserName == name || u->Host == host) unique = false;
    }
    if (!unique) AddLog(Msg(Row::UserOrHostExists) + name + " (" + host + ")");
    return unique;
}

bool IsUsableMailboxName(const QString& host) {
    // The characters Windows never allowed in a file name, and anything that would step out of
    // POP3: the index file must be a plain file directly inside it.
    static const QString kForbidden = "/\\:*?\"<>|";
    if (host.contains("..")) return false;
    for (QChar c : host)
        if (c.unicode() < 0x20 || kForbidden.contains(c)) return false;
    return true;
}

QString MailboxIndexPath(const QString& host) {
    return Core().pop3Dir + "/" + host + ".bin";
}

bool BuildUser(RegistryState& reg, DbState& db, int groupIndex, int k, const QString& value) {
    // Start-up builds the users on the UI thread, before any worker may search them.
    AssertUiThread();
    Group& group = reg.groups[static_cast<std::size_t>(groupIndex)];
    // k counts from 1 and the array from 0, so User_1 lands in slot 0.
    User& user = group.Users[static_cast<std::size_t>(k - 1)];

    const UserValue parts = SplitUserValue(value);
    const QString host = LowerCase(parts.host);
    const QString name = parts.name;

    user.Connected = 0;
    QString normalised;
    if (IsDottedAddress(host, &normalised))
        user.BackSocket = std::make_unique<BackConnection>(
            host, QString(), Core().settings.BackPort, reg.backRoutes);
    else
        user.BackSocket = std::make_unique<BackConnection>(
            QString(), host, Core().settings.BackPort, reg.backRoutes);
    user.ReconnectCount = 0;
    user.Conn.Remaining = 0;
    // Has to run before the push_back below, or the user would meet itself in built and be
    // refused.
    user.Valid = CheckUserUnique(reg, name, host) ? 1 : 0;
    user.UserName = name;
    user.Host = host;
    // Read before the append below, so it is where this user's entry will begin. Refused users get
    // an entry as well.
    user.DirOffset = static_cast<std::int32_t>(reg.userDirectory.size());
    user.ServerHandle = -1;
    user.GroupIndex = groupIndex;
    reg.built.push_back(&user);

    DirectoryEntry entry;
    // The struct is copied raw into the directory, so bytes the short strings leave unused must
    // not carry stack contents.
    std::memset(&entry, 0, sizeof entry);
    entry.Online = 0;
    entry.UserName.assign(name);
    entry.Host.assign(host);
    reg.userDirectory.append(reinterpret_cast<const char*>(&entry), sizeof entry);

    QString index = MailboxIndexPath(host);
    // This applies to refused users too. By now the user is in built and in the directory, and the
    // throw undoes neither.
    if (!IsUsableMailboxName(host)) ThrowIoError("open()", index, EINVAL);
    // Its name reaches the disk with the first mail's: the fan-out syncs POP3 before it appends.
    if (!Core().lookOnly && !db.Files().Exists(index))
        db.Files().Create(index, FileMode::Private());
    return user.Valid != 0;
}

namespace {
template <typename Pred>
User* FindUserIn(FixedArray<Group>& groups, Pred pred) {
    for (Group& g : groups)
        for (User& u : g.Users)
            if (u.Valid && pred(u)) return &u;
    return nullptr;
}
}  // namespace

void CountMailbox(RegistryState& reg, const QString& host, std::int64_t entries) {
    if (User* user = FindUserByHost(reg.groups, host)) user->MailWaiting.store(entries);
}

ServerFigures CountServerFigures(const RegistryState& reg) {
    AssertUiThread();
    ServerFigures f;
    for (const Group& g : reg.groups)
        for (const User& u : g.Users) {
            if (!u.Valid) continue;
            ++f.users;
            if (u.Connected) ++f.online;
            f.waiting += u.MailWaiting.load();
        }
    return f;
}

User* FindUserByName(FixedArray<Group>& groups, const QString& name) {
    return FindUserIn(groups, [&](const User& u) { return u.UserName == name; });
}

User* FindUserByHost(FixedArray<Group>& groups, const QString& host) {
    // BuildUser stores hosts lower-cased, so the key must be as well; FindUserByName does no such
    // conversion.
    QString lower = LowerCase(host);
    return FindUserIn(groups, [&](const User& u) { return u.Host == lower; });
}

User* FindUserByHandle(FixedArray<Group>& groups, int handle) {
    // BuildUser sets ServerHandle to -1, so without this test a search for -1 would return the
    // first valid user that has no connection.
    if (handle == -1) return nullptr;
    return FindUserIn(groups, [&](const User& u) { return u.ServerHandle.load() == handle; });
}

User* FindUserByBackSocket(FixedArray<Group>& groups, int handle) {
    if (handle == -1) return nullptr;
    return FindUserIn(
        groups, [&](const User& u) { return u.BackSocket && u.BackSocket->Handle() == handle; });
}

}  // namespace pv
