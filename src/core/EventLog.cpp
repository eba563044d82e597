#include "core/EventLog.h"

#include <cstdio>
#include <deque>

#include "core/UiThreadAccess.h"
#include "platform/Clock.h"
#include "platform/Mutex.h"
#include "platform/ServiceNotify.h"

namespace pv {
namespace {

struct Pending {
    std::time_t when;
    QString text;
    std::optional<Severity> severity;
};

// Lines wait here until the UI thread adds them. Because the UI thread drains the queue before
// adding its own line, lines reach the log in the order AddLog was called, from any thread.
Mutex g_pendingMutex;
std::deque<Pending> g_pending GUARDED_BY(g_pendingMutex);

void DrainPending() {
    for (;;) {
        Pending p;
        {
            MutexLock lock(g_pendingMutex);
            if (g_pending.empty()) return;
            p = std::move(g_pending.front());
            g_pending.pop_front();
        }
        EventLog::Instance().AddLine(p.when, p.text, p.severity);
    }
}

// The journal reads a "<N>" in front of a line as the line's priority (SyslogLevelPrefix=, on by
// default); a terminal or a pipe gets the line alone.
void WriteStdout(const QString& line, const QString& text, std::optional<Severity> severity) {
    QByteArray utf8;
    if (StdoutIsJournal()) {
        const Severity s = severity ? *severity : LineSeverity(text);
        utf8 = "<" + QByteArray::number(static_cast<int>(s)) + ">";
    }
    utf8 += line.toUtf8();
    utf8.append('\n');
    std::fwrite(utf8.constData(), 1, static_cast<std::size_t>(utf8.size()), stdout);
    std::fflush(stdout);
}

}  // namespace

EventLog& EventLog::Instance() {
    static EventLog log;
    return log;
}

void EventLog::Clear() {
    AssertUiThread();
    lines_.clear();
    emit Changed();
}

void EventLog::SetEcho(std::function<void(const QString&)> echo) {
    echo_ = std::move(echo);
    echoSet_ = true;
}

void EventLog::AddLine(std::time_t when, const QString& text, std::optional<Severity> severity) {
    AssertUiThread();
    int dropped = 0;
    if (lines_.size() > 100)
        for (; dropped < 20; ++dropped) lines_.removeLast();
    QString line = LongTimeText(when) + " " + text;
    lines_.prepend(line);
    if (echoSet_) {
        if (echo_) echo_(line);
    } else {
        WriteStdout(line, text, severity);
    }
    emit LineAdded(line, dropped);
}

namespace {

void QueueLine(const QString& text, std::optional<Severity> severity) {
    std::time_t now = std::time(nullptr);
    {
        MutexLock lock(g_pendingMutex);
        g_pending.push_back({now, text, severity});
    }
    if (IsUiThread())
        DrainPending();
    else
        PostToUi(DrainPending);
}

}  // namespace

void AddLog(const QString& text) {
    QueueLine(text, std::nullopt);
}

void AddLog(const QString& text, Severity severity) {
    QueueLine(text, severity);
}

}  // namespace pv
