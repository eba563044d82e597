/*
 * Keeps a pointer to the one live network state and lets callers that hold no NetState reach it.
 * The constructor publishes the instance and the destructor withdraws it. The free functions go
 * through Net() and hand the call to its sender, registry or workers' gate, keeping nothing
 * themselves, so using one outside that lifetime ends in StateMisuse.
 */
#include "net/NetState.h"

#include "core/CoreState.h"

namespace pv {
namespace {

// Set before any worker starts and cleared after the last one has gone, so the workers read it
// without a lock.
NetState* g_net = nullptr;

}  // namespace

NetState::NetState() {
    if (g_net) StateMisuse("a second pv::NetState was made while one is alive");
    // Bases and members are already built here, so Net() hands out a complete state; their
    // constructors must not call it.
    g_net = this;
    // Set here because the registry, a base, is built before the sender exists.
    backRoutes.Queue = &sender;
}

NetState::~NetState() {
    // The users' back-connections (the registry, a base) outlive the sender.
    backRoutes.Queue = nullptr;
    // Members are destroyed after this body, so their destructors can no longer use Net().
    g_net = nullptr;
}

NetState& Net() {
    if (!g_net) StateMisuse("pv::Net() used with no pv::NetState alive (make one first)");
    return *g_net;
}

void SendToUsers(User* user, const void* data, std::int32_t length, const QString& host, int mode) {
    Net().sender.SendToUsers(user, data, length, host, mode);
}
void SendToUser(User& user, const void* data, std::int32_t length) {
    Net().sender.SendToUser(user, data, length);
}
FlushOutcome FlushSendQueue(BackLink& link) {
    return Net().sender.FlushSendQueue(link);
}
bool DrainSendQueue(BackLink& link) {
    return Net().sender.DrainSendQueue(link);
}
void SetSendStallLimitMs(int ms) {
    Net().sender.SetSendStallLimitMs(ms);
}
int SendStallLimitMs() {
    return Net().sender.SendStallLimitMs();
}
void HandDisconnectToUi(const std::shared_ptr<BackLink>& link) {
    Net().sender.HandDisconnectToUi(link);
}
void SetSendCopyFault(std::function<bool(std::int32_t length)> fault) {
    Net().sender.SetSendCopyFault(std::move(fault));
}

// The extra argument selects the overload taking the state, so this does not call itself.
void CreateUserDirectory() {
    CreateUserDirectory(Net());
}
void ReleaseUserDirectory() {
    ReleaseUserDirectory(Net());
}
void SetDirectoryOnline(const User& user, bool online) {
    SetDirectoryOnline(Net(), user, online);
}
QByteArray StatusBody(const User& user) {
    return StatusBody(Net(), user);
}
void ShowConnections() {
    ShowConnections(Net());
}
void CountMailbox(const QString& host, std::int64_t entries) {
    CountMailbox(Net(), host, entries);
}
ServerFigures CountServerFigures() {
    return CountServerFigures(Net());
}
void CreateGroups(std::size_t n) {
    CreateGroups(Net(), Net().db, n);
}
bool BuildUser(int groupIndex, int k, const QString& value) {
    return BuildUser(Net(), Net().db, groupIndex, k, value);
}
bool CheckUserUnique(const QString& name, const QString& host) {
    return CheckUserUnique(Net(), name, host);
}
User* FindUserByName(const QString& name) {
    return FindUserByName(Net().groups, name);
}
User* FindUserByHost(const QString& host) {
    return FindUserByHost(Net().groups, host);
}
User* FindUserByHandle(int handle) {
    return FindUserByHandle(Net().groups, handle);
}
User* FindUserByBackSocket(int handle) {
    return FindUserByBackSocket(Net().groups, handle);
}

// The pass is dropped, so work stays inside the gate throughout and cannot step outside for a long
// wait, as name lookups do.
bool StartWorkerThread(std::function<void()> work) {
    return Net().workers.Start([work = std::move(work)](WorkerGate::Pass&) { work(); });
}

int LiveWorkers() {
    return Net().workers.Live();
}

bool WorkerGateClosed() {
    return Net().workers.Closed();
}

}  // namespace pv
