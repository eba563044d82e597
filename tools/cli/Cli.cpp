/*
 * Runs the shared side of every command: it prints results and carries one session with the server
 * from connecting to the awaited answer. Open creates the workstation that the other session calls
 * use, so it comes first; commands that send a request then call WaitUntilKnown, Send and Await.
 * Await takes its frames from Next, which keeps its place in the workstation's frame list. Signals
 * set one flag that the waiting loops look at between short waits.
 */
#include "cli/Cli.h"

#include <QJsonDocument>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "ws/Protocol.h"

namespace pvws::cli {
namespace {

// A signal handler may safely do little more than write a flag of this type.
volatile std::sig_atomic_t g_stop = 0;

// Flushed line by line, so that a program reading through a pipe gets each one at once.
void WriteLine(const QByteArray& line) {
    std::fwrite(line.constData(), 1, static_cast<std::size_t>(line.size()), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

}  // namespace

bool StopRequested() {
    return g_stop != 0;
}

void Print(const Options& options, const QString& text, const QJsonObject& json) {
    if (options.Json)
        WriteLine(QJsonDocument(json).toJson(QJsonDocument::Compact));
    else
        WriteLine(text.toUtf8());
}

void Print(const Options& options, const Decoded& decoded) {
    Print(options, decoded.Text, decoded.Json);
}

// The handlers hold for the whole process. A timeout of 0 or more in the options beats the
// command's own, here and in SetTimeout.
Session::Session(const Options& options) : options_(options) {
    std::signal(SIGINT, [](int) { g_stop = 1; });
    std::signal(SIGTERM, [](int) { g_stop = 1; });
    if (options_.TimeoutSeconds >= 0) timeoutSeconds_ = options_.TimeoutSeconds;
}

void Session::SetTimeout(int seconds) {
    if (options_.TimeoutSeconds < 0) timeoutSeconds_ = seconds;
}

// Listening comes before connecting, because the server connects back to our address at Port + 10:
// with Port 7000, at 7010.
void Session::Open() {
    const std::string from = options_.From.toStdString();
    ws_ = std::make_unique<Workstation>(options_.From, options_.ServerHost, options_.Port);
    if (!ws_->Listen())
        throw Failure("cannot listen at " + from + ":" + std::to_string(options_.Port + 10) + ": " +
                      std::strerror(errno));
    if (!ws_->Connect())
        throw Failure("cannot connect to " + options_.ServerHost.toStdString() + ":" +
                      std::to_string(options_.Port) + " from " + from + ": " +
                      std::strerror(errno));
}

void Session::WaitUntilKnown() {
    using Clock = std::chrono::steady_clock;
    // Even a command without a time limit, such as watch, gives up here after 10 seconds.
    const auto deadline =
        Clock::now() + std::chrono::seconds(timeoutSeconds_ < 0 ? 10 : timeoutSeconds_);
    for (;;) {
        for (const Frame& f : ws_->Frames())
            if (f.Code() == 5000) return;
        if (g_stop) throw Failure("stopped while waiting for the server");
        if (ws_->ServerClosed())
            throw Failure("the server closed the connection: is " + options_.From.toStdString() +
                          " configured as a user?");
        if (Clock::now() >= deadline)
            throw Failure("the server did not connect back to " + options_.From.toStdString() +
                          ":" + std::to_string(options_.Port + 10));
        ws_->WaitFrames(ws_->FrameCount() + 1, 200);
    }
}

void Session::Send(const QByteArray& body) {
    if (!ws_->SendFrame(body)) throw Failure("the connection to the server failed while sending");
}

std::optional<Frame> Session::Next() {
    using Clock = std::chrono::steady_clock;
    // Counted anew on each call. With 0, a frame already here is still returned, but none is
    // waited for.
    const auto deadline = timeoutSeconds_ < 0
                              ? Clock::time_point::max()
                              : Clock::now() + std::chrono::seconds(timeoutSeconds_);
    while (!g_stop) {
        if (ws_->FrameCount() > taken_) return ws_->Frames()[taken_++];
        // The count is looked at again because a frame may have come since the line above; frames
        // received before the close are still handed out.
        if (ws_->ServerClosed() && ws_->FrameCount() <= taken_) return std::nullopt;
        if (Clock::now() >= deadline) return std::nullopt;
        ws_->WaitFrames(taken_ + 1, 200);
    }
    return std::nullopt;
}

Frame Session::Await(const std::function<bool(const Frame&)>& answers, const QString& what,
                     const std::function<void(const Frame&)>& skipped) {
    for (;;) {
        std::optional<Frame> f = Next();
        if (!f) {
            // Next returns none for a stop, a close and a timeout alike, so the cause is sorted
            // out here, the stop first.
            if (StopRequested()) throw Failure("stopped while waiting for " + what.toStdString());
            if (ws_->ServerClosed())
                throw Failure("the server closed the connection before " + what.toStdString());
            throw Failure("no " + what.toStdString() + " from the server within " +
                          std::to_string(timeoutSeconds_) + " s");
        }
        if (answers(*f)) return *f;
        if (skipped) skipped(*f);
    }
}

double DateArg(const QString& text, const char* what) {
    std::optional<double> d = ParseDate(text);
    if (!d)
        throw UsageError(std::string(what) +
                         " must be a date as YYYY-MM-DD: " + text.toStdString());
    return *d;
}

// Both bounds are allowed: with 0 to 65535, 65535 passes and 65536 is refused, as are empty text
// and numbers too large for an int.
int IntArg(const QString& text, const char* what, int low, int high) {
    bool ok = false;
    int v = text.toInt(&ok);
    if (!ok || v < low || v > high)
        throw UsageError(std::string(what) + " must be a number from " + std::to_string(low) +
                         " to " + std::to_string(high) + ": " + text.toStdString());
    return v;
}

}  // namespace pvws::cli
