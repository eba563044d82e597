// The registry of groups and users: who may use the server. Built once at start-up from
// Server.ini into the network state's groups (RegistryState, below).
#pragma once

#include <QByteArray>
#include <QString>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "core/FixedArray.h"
#include "core/WireCodes.h"
#include "db/DbFile.h"
#include "db/DbState.h"
#include "db/GroupDatabase.h"
#include "net/BackConnection.h"
#include "platform/File.h"
#include "platform/Mutex.h"
#include "platform/ThreadAnnotations.h"

namespace pv {

// Receive state of a user's incoming connection: one per user, not per connection.
struct ReceiveState {
    QByteArray Buffer;              // the in-memory body (a spooled one passes through a window)
    std::unique_ptr<DbFile> Spool;  // open spool file of a spooled body
    std::int32_t Remaining = 0;     // body bytes still expected; 0 between frames
    std::int32_t Received = 0;
    std::int32_t ChunkSize = 0;
    std::int32_t BufferPos = 0;
    QString SpoolName;
    std::int32_t Command = 0;
    bool Spooled = false;
    // The spool file failed: the rest of the body is read off the socket and thrown away.
    bool Discarding = false;
    // The first bytes of a frame's length, taken while the rest had not come yet.
    std::uint8_t LengthBytes[4] = {};
    std::int32_t LengthHave = 0;
};

// What identification's and the mail workers search by (Valid, the names, the group) is fixed
// once start-up has built the user, and so is which BackConnection it has (whose state is the UI
// thread's); ServerHandle and MailWaiting are shared with the workers; the rest is the UI
// thread's.
struct User {
    std::uint8_t Valid = 0;
    std::uint8_t Connected GUARDED_BY(kUiThread) = 0;
    std::int32_t GroupIndex = 0;
    std::unique_ptr<BackConnection> BackSocket;
    std::atomic<std::int32_t> ServerHandle{-1};
    std::int32_t ReconnectCount GUARDED_BY(kUiThread) = 0;
    QString UserName;
    QString Host;
    std::int32_t DirOffset = 0;
    ReceiveState Conn GUARDED_BY(kUiThread);
    // Entries in the mailbox index as the last operation on it left it. Set while that operation
    // still holds the index exclusively, so the counts follow the writes in their order however
    // the threads run (CountMailbox).
    std::atomic<std::int64_t> MailWaiting{0};
};

// One group at run time: the engine's state of its database (db/GroupDatabase.h) and its users.
struct Group : GroupDatabase {
    FixedArray<User> Users;
    std::int32_t UserCount = 0;
};

// The user directory: int32 5000, then one 86-byte entry per configured user, valid or not.
struct DirectoryEntry {
    std::int32_t Online;
    ShortString<50> UserName;
    ShortString<30> Host;
} __attribute__((packed));
static_assert(sizeof(DirectoryEntry) == 86);
static_assert(offsetof(DirectoryEntry, UserName) == 4);
static_assert(offsetof(DirectoryEntry, Host) == 55);

// Where the connection count is shown (below).
class ConnectionsSink;

// The registry's part of the network state (NetState is one): what every function here works
// on, given to it.
struct RegistryState {
    // The epoll set of every socket the UI thread watches: the listener's, the incoming
    // connections' and the back-connections'. Made first and gone last, after every watcher.
    WatchHub watchHub;
    // Where every user's back-connection flushes and reports; made before the users and gone
    // after them.
    BackRoutes backRoutes{nullptr, nullptr, &watchHub};
    // Built once by start-up; its length and membership never change afterwards, so the network
    // code holds plain references into it and the identification worker may search it while the
    // UI thread runs.
    FixedArray<Group> groups;
    // Users in the order they were built: the "users built before" of the uniqueness test.
    std::vector<const User*> built;
    // Empty until the main window's creation handler starts it (CreateUserDirectory). The UI
    // thread's: start-up builds it, and the online flags change with the back-connections.
    QByteArray userDirectory GUARDED_BY(kUiThread);
    std::int32_t connectionCount GUARDED_BY(kUiThread) = 0;
    // Where the count is shown: the main window while one lives (UI thread).
    ConnectionsSink* connectionsSink GUARDED_BY(kUiThread) = nullptr;
};

// Each function below that works on the registry takes it first; the network state offers the
// same without it, on Net(), for the layers above (net/NetState.h).

// The main window's creation handler starts it as the code alone; its close handler releases it.
void CreateUserDirectory(RegistryState& reg);
void ReleaseUserDirectory(RegistryState& reg);
// Sets a user's Online flag in the directory.
void SetDirectoryOnline(RegistryState& reg, const User& user, bool online) REQUIRES(kUiThread);
// The 94-byte status body: 2000, 3 and the user's entry as it stands.
QByteArray StatusBody(const RegistryState& reg, const User& user) REQUIRES(kUiThread);

// Where the connection count is shown: the main window, which lives above this layer, installs
// itself in the network state (NetState::connectionsSink). UI thread.
class ConnectionsSink {
  public:
    virtual ~ConnectionsSink() = default;
    // The caption: "Connections: " and the count.
    virtual void ShowConnectionCount(const QString& caption) REQUIRES(kUiThread) = 0;
};
// Shows the connection count through the sink installed, if any; never fails towards its
// caller.
void ShowConnections(const RegistryState& reg) REQUIRES(kUiThread);

// Records how many entries the index of host's mailbox holds now; the caller still holds the
// index. A host that is no valid user's is ignored. Any thread.
void CountMailbox(RegistryState& reg, const QString& host, std::int64_t entries);

// What the server has at this moment: valid users, those online, and the entries in all their
// mailbox indexes. UI thread (the online flags are the UI thread's).
struct ServerFigures {
    std::int32_t users = 0;
    std::int32_t online = 0;
    std::int64_t waiting = 0;
};
ServerFigures CountServerFigures(const RegistryState& reg);

// Makes the groups, n zeroed ones.
void CreateGroups(RegistryState& reg, DbState& db, std::size_t n);
// Gives group i its n zeroed users.
void CreateUsers(Group& group, std::size_t n);

// Builds user k (counted from 1) of group i from the value of key "User_" + k. Appends to
// the user directory and creates the mailbox index file when missing; throws when it cannot, which
// stops start-up. Returns whether the user was accepted as unique.
bool BuildUser(RegistryState& reg, DbState& db, int groupIndex, int k, const QString& value);

// False, after logging row 0, when the name or host is empty or repeats a user built before.
bool CheckUserUnique(const RegistryState& reg, const QString& name, const QString& host);
// Whether text is four dot-separated integers; normalised then holds them without leading zeros.
bool IsDottedAddress(const QString& text, QString* normalised);

// A host that can name its mailbox index file inside POP3.
bool IsUsableMailboxName(const QString& host);
// The POP3 directory + "/" + host + ".bin".
QString MailboxIndexPath(const QString& host);

User* FindUserByName(FixedArray<Group>& groups, const QString& name);
User* FindUserByHost(FixedArray<Group>& groups, const QString& host);
User* FindUserByHandle(FixedArray<Group>& groups, int handle);
User* FindUserByBackSocket(FixedArray<Group>& groups, int handle);

}  // namespace pv
