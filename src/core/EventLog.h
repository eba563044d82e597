// The event log: the only log of the server. It lives in memory, newest line first; each line
// is the local time in the long time format, one blank, and the text. Above 100 lines the 20
// oldest go. Every line is also written to standard output, where a headless server's
// administrator reads it; when standard output is the system's journal, each line there starts
// with its severity as the journal reads it ("<3>" for an error), and nowhere else.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <ctime>
#include <deque>
#include <functional>
#include <optional>

#include "core/Messages.h"
#include "platform/Mutex.h"

namespace pv {
class UiThread;
}

namespace pv {

// One lives in the core part of the server's state (Core().eventLog), beside the UI thread
// whose lines it holds.
class EventLog : public QObject {
    Q_OBJECT
  public:
    // Lines belong to ui's thread; their severity comes from the rows of messages, the working
    // table, which its owner changes on that thread only.
    EventLog(UiThread& ui, const MessageTable& messages) : ui_(ui), messages_(messages) {}
    EventLog(const EventLog&) = delete;
    EventLog& operator=(const EventLog&) = delete;
    ~EventLog() override;

    // The live state's log (defined with the state that owns it, in core/CoreState.cpp).
    static EventLog& Instance();

    // Lines, newest first. UI thread only, and checked for every reader here: the views and
    // start-up read them from places of their own.
    const QStringList& Lines() const;
    void Clear();
    // Where lines go besides the window; standard output by default, replaceable by tests (on
    // the UI thread, where the lines go out).
    void SetEcho(std::function<void(const QString&)> echo);

    // Adds one line stamped with the given time; UI thread only. Without a severity the line
    // has that of the row it begins with.
    void AddLine(std::time_t when, const QString& text,
                 std::optional<Severity> severity = std::nullopt);
    // Stamps the line now and adds it: at once on the UI thread, and from a worker on the UI
    // thread, in the order of the calls (what AddLog does).
    void Queue(const QString& text, std::optional<Severity> severity);

  signals:
    // The log was emptied.
    void Changed();
    // One line was added at the top, after the dropped oldest lines went (0 or 20): a view
    // follows in constant time, without taking the whole log again.
    void LineAdded(const QString& line, int dropped);

  private:
    struct Pending {
        std::time_t when;
        QString text;
        std::optional<Severity> severity;
    };
    void DrainPending() REQUIRES(kUiThread);

    UiThread& ui_;
    const MessageTable& messages_;
    // Lines wait here until the UI thread adds them. Because the UI thread drains the queue
    // before adding its own line, lines reach the log in the order Queue was called, from any
    // thread.
    Mutex pendingMutex_;
    std::deque<Pending> pending_ GUARDED_BY(pendingMutex_);
    QStringList lines_ GUARDED_BY(kUiThread);
    std::function<void(const QString&)> echo_ GUARDED_BY(kUiThread);
    bool echoSet_ GUARDED_BY(kUiThread) = false;
};

// Adds one time-stamped line at the top of the live state's log. From a worker thread the time
// is taken now and the line is added on the UI thread, in the order of the calls. Both are
// defined with the state that owns the log (core/CoreState.cpp).
void AddLog(const QString& text);
// The same for one of the few fixed texts that are no row of the table: its severity is given.
void AddLog(const QString& text, Severity severity);
// Socket handlers pass short trace texts here; they are discarded.
inline void Trace(const QString&) {}

}  // namespace pv
