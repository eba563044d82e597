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
#include <functional>
#include <optional>

#include "core/Messages.h"

namespace pv {

class EventLog : public QObject {
    Q_OBJECT
  public:
    static EventLog& Instance();

    // Lines, newest first.
    const QStringList& Lines() const { return lines_; }
    void Clear();
    // Where lines go besides the window; standard output by default, replaceable by tests.
    void SetEcho(std::function<void(const QString&)> echo);

    // Adds one line stamped with the given time; UI thread only. Without a severity the line
    // has that of the row it begins with.
    void AddLine(std::time_t when, const QString& text,
                 std::optional<Severity> severity = std::nullopt);

  signals:
    // The log was emptied.
    void Changed();
    // One line was added at the top, after the dropped oldest lines went (0 or 20): a view
    // follows in constant time, without taking the whole log again.
    void LineAdded(const QString& line, int dropped);

  private:
    EventLog() = default;
    QStringList lines_;
    std::function<void(const QString&)> echo_;
    bool echoSet_ = false;
};

// Adds one time-stamped line at the top of the log. From a worker thread the time is taken now
// and the line is added on the UI thread, in the order of the calls.
void AddLog(const QString& text);
// The same for one of the few fixed texts that are no row of the table: its severity is given.
void AddLog(const QString& text, Severity severity);
// Socket handlers pass short trace texts here; they are discarded.
inline void Trace(const QString&) {}

}  // namespace pv
