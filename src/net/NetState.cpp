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
    g_net = this;
}

NetState::~NetState() {
    g_net = nullptr;
}

NetState& Net() {
    if (!g_net) StateMisuse("pv::Net() used with no pv::NetState alive (make one first)");
    return *g_net;
}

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
