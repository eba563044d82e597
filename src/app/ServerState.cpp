/*
 * Keeps the pointer behind App(): the AppState constructor sets it, the destructor clears it, and
 * App() refuses to work without it.
 */
#include "app/ServerState.h"

namespace pv {
namespace {

AppState* g_app = nullptr;

}  // namespace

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
