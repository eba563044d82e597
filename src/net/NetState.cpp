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
