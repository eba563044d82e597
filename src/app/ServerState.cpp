#include "app/ServerState.h"

#include "app/Prompter.h"

namespace pv {
namespace {

AppState* g_app = nullptr;

}  // namespace

// Made and destroyed by the entry (or a test) on the thread that becomes the UI thread, before
// any worker exists and after every window has gone: no other thread can see it half made.
AppState::AppState() {
    if (g_app) StateMisuse("a second pv::AppState was made while one is alive");
    g_app = this;
}

AppState::~AppState() {
    g_app = nullptr;
}

AppState& App() {
    if (!g_app)
        StateMisuse("pv::App() used with no pv::AppState alive (make a pv::ServerState first)");
    return *g_app;
}

}  // namespace pv
