#include "core/EventLog.h"

#include <cstdio>
#include <deque>

#include "platform/Clock.h"
#include "platform/Mutex.h"
#include "platform/ServiceNotify.h"
#include "platform/UiThread.h"

namespace pv {
namespace {

// The journal reads a "<N>" in front of a line as the line's priority (SyslogLevelPrefix=, on by
// default); a terminal or a pipe gets the line alone.
void WriteStdout(const QString& line, const QString& text, std::optional<Severity> severity,
                 const MessageTable& messages) {
    QByteArray utf8;
    if (StdoutIsJournal()) {
        const Severity s = severity ? *severity : LineSeverity(messages, text);
        utf8 = "<" + QByteArray::number(static_cast<int>(s)) + ">";
    }
    utf8 += line.toUtf8();
    utf8.append('\n');
    std::fwrite(utf8.constData(), 1, static_cast<std::size_t>(utf8.size()), stdout);
    std::fflush(stdout);
}

}  // namespace

// What is still pending has no UI thread left to reach: it goes with the log.
EventLog::~EventLog() = default;

void EventLog::DrainPending() {
    for (;;) {
        Pending p;
        {
            MutexLock lock(pendingMutex_);
            if (pending_.empty()) return;
            p = std::move(pending_.front());
            pending_.pop_front();
        }
        AddLine(p.when, p.text, p.severity);
    }
}

const QStringList& EventLog::Lines() const {
    AssertOnUiThread(ui_);
    return lines_;
}

void EventLog::Clear() {
    AssertOnUiThread(ui_);
    lines_.clear();
    emit Changed();
}

void EventLog::SetEcho(std::function<void(const QString&)> echo) {
    AssertOnUiThread(ui_);
    echo_ = std::move(echo);
    echoSet_ = true;
}

void EventLog::AddLine(std::time_t when, const QString& text, std::optional<Severity> severity) {
    AssertOnUiThread(ui_);
    int dropped = 0;
    if (lines_.size() > 100)
        for (; dropped < 20; ++dropped) lines_.removeLast();
    QString line = LongTimeText(when) + " " + text;
    lines_.prepend(line);
    if (echoSet_) {
        if (echo_) echo_(line);
    } else {
        WriteStdout(line, text, severity, messages_);
    }
    emit LineAdded(line, dropped);
}

void EventLog::Queue(const QString& text, std::optional<Severity> severity) {
    std::time_t now = std::time(nullptr);
    {
        MutexLock lock(pendingMutex_);
        pending_.push_back({now, text, severity});
    }
    // The posted drain cannot outlive the log: the state that owns both closes the UI thread's
    // queue, destroying what is still in it, before its log goes.
    if (ui_.IsCurrent()) {
        AssertOnUiThread(ui_);  // what IsCurrent said, in the form the lock analysis reads
        DrainPending();
    } else {
        ui_.Post([this] {
            AssertOnUiThread(ui_);
            DrainPending();
        });
    }
}

}  // namespace pv
