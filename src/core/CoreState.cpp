#include "core/CoreState.h"

#include <cstdio>
#include <cstdlib>

namespace pv {
namespace {

// Set before any worker starts and cleared after the last one has gone, so the workers read it
// without a lock.
CoreState* g_core = nullptr;

}  // namespace

void StateMisuse(const char* what) {
    std::fprintf(stderr, "planvora: %s\n", what);
    std::fflush(stderr);
    std::abort();
}

CoreState::CoreState() {
    if (g_core) StateMisuse("a second pv::CoreState was made while one is alive");
    g_core = this;
    ui.OpenIfApplicationHere();
}

CoreState::~CoreState() {
    // While Core() still answers: a queued function's captures may log or post as they go.
    ui.Close();
    g_core = nullptr;
}

EventLog& EventLog::Instance() {
    return Core().eventLog;
}

void AddLog(const QString& text) {
    Core().eventLog.Queue(text, std::nullopt);
}

void AddLog(const QString& text, Severity severity) {
    Core().eventLog.Queue(text, severity);
}

void SelectLanguage(int language) {
    Core().messages = MessagesOf(language);
}

QString Msg(Row row) {
    return TableText(Core().messages, row);
}

Severity LineSeverity(const QString& text) {
    return LineSeverity(Core().messages, text);
}

void SetTCPNoDelay(bool on) {
    Core().settings.TCPNoDelay = on;
}

void WriteDefaultIni(ProfileFile& ini) {
    WriteDefaultIni(ini, Core().settings);
}

CoreState& Core() {
    if (!g_core) StateMisuse("pv::Core() used with no pv::CoreState alive (make one first)");
    return *g_core;
}

}  // namespace pv
