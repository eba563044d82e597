// The network layer's part of the server's state: the db layer's state (the file system), the
// registry of groups and users, the user directory, the count of connections, sending, the name
// lookups, the workers' gate, identification, reception, and the object that owns the sockets.
// One instance lives as long as the server (inside its whole state, made in main); a test makes
// its own. The layers from here up reach it through Net(); the units of net below this one are
// given what they use, and this header includes them, never the other way round.
#pragma once

#include <QByteArray>
#include <QString>
#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

#include "core/FixedArray.h"
#include "db/DbState.h"
#include "net/Identification.h"
#include "net/Reception.h"
#include "net/Registry.h"
#include "net/Sending.h"
#include "net/WorkerGate.h"
#include "platform/Mutex.h"
#include "platform/Socket.h"
#include "platform/ThreadAnnotations.h"

namespace pv {

class Connections;

// The users identification found, waiting for the connect timer, which opens their
// back-connections, and the timer's enabled state; shared by the identification workers and the
// timer. The lock makes each worker's append-and-enable one step for the timer.
struct BackConnectQueue {
    struct Entry {
        User* user;
        QString Address;  // the peer address identification saw (and, for a host name, confirmed)
    };
    Mutex Lock;
    std::vector<Entry> Users GUARDED_BY(Lock);
    std::atomic<bool> TimerEnabled{false};
};

// The db layer's state the server's groups and mail use: made first and gone last, so that
// every group (GroupDatabase::Db) and every mail operation may use it while they live.
struct NetDb {
    DbState db;
};

// The registry (net/Registry.h) comes after the db state it uses and goes before it.
struct NetState : NetDb, RegistryState {
    // Installs itself as Net(); there is one at a time.
    NetState();
    ~NetState();
    NetState(const NetState&) = delete;
    NetState& operator=(const NetState&) = delete;

    // The db state (NetDb) and the registry (RegistryState) are its bases.

    // Any thread.
    BackConnectQueue backConnects;
    // Sending: the stall limit (tests shorten it), the turns, the tests' copy fault. Every
    // back-connection flushes through it (BackRoutes) while it lives.
    Sender sender{groups};
    // The peer host names: the lookup tests install in place of the system's resolver, and the
    // threads the lookups run on (which hold what they use themselves: they may outlast this).
    NameResolver names;
    // The gate the identification, spare-spool and stored-mail workers run inside.
    WorkerGate workers;
    // The accept hand-over: the connections waiting for identification and their workers.
    Identification identification{groups, workers, names};
    // Reception on every incoming connection: its routes up, its holds, its spool files.
    Reception reception{db, groups, workers};
    // The owner of the listener and the back-connections while it exists (made and destroyed in
    // main, or by a test).
    Connections* connections GUARDED_BY(kUiThread) = nullptr;
};

// The live instance; calling it with none is a programming error and ends the process.
NetState& Net();

// The live instance's workers' gate, for the layers above: Net().workers.Start for work that
// needs no pass, Live, and Closed from a worker that should end soon once the form goes.
bool StartWorkerThread(std::function<void()> work);
int LiveWorkers();
bool WorkerGateClosed();

// Sending's (net/Sending.h), on the live instance's sender.
void SendToUsers(User* user, const void* data, std::int32_t length, const QString& host, int mode);
void SendToUser(User& user, const void* data, std::int32_t length);
FlushOutcome FlushSendQueue(BackLink& link) REQUIRES(kUiThread);
bool DrainSendQueue(BackLink& link);
void SetSendStallLimitMs(int ms);
int SendStallLimitMs();
void HandDisconnectToUi(const std::shared_ptr<BackLink>& link);
void SetSendCopyFault(std::function<bool(std::int32_t length)> fault);

// The registry's functions (net/Registry.h) on the live instance's registry and db state.
void CreateUserDirectory();
void ReleaseUserDirectory();
void SetDirectoryOnline(const User& user, bool online) REQUIRES(kUiThread);
QByteArray StatusBody(const User& user) REQUIRES(kUiThread);
void ShowConnections() REQUIRES(kUiThread);
void CountMailbox(const QString& host, std::int64_t entries);
ServerFigures CountServerFigures();
void CreateGroups(std::size_t n);
bool BuildUser(int groupIndex, int k, const QString& value);
bool CheckUserUnique(const QString& name, const QString& host);
User* FindUserByName(const QString& name);
User* FindUserByHost(const QString& host);
User* FindUserByHandle(int handle);
User* FindUserByBackSocket(int handle);

}  // namespace pv
