// The frame of the planvora-ws command: its options, the connected workstation a command works
// with, output for a person or as JSON lines, and the table of commands. Each command lives in
// its own file here and is one entry of the table in planvora-ws.cpp.
#pragma once

#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

#include "ws/Decode.h"
#include "ws/Workstation.h"

namespace pvws::cli {

struct Options {
    QString ServerHost;
    int Port = 0;
    QString From;
    int TimeoutSeconds = -1;  // -1: the command's own default
    bool Json = false;
};

// Wrong arguments: the text names what was wrong; exit status 2.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// The command could not do its work: the text says why; exit status 1.
struct Failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// One line for a person, or the JSON object as one line.
void Print(const Options& options, const QString& text, const QJsonObject& json);
void Print(const Options& options, const Decoded& decoded);

// A workstation at From, connected to the server, whose back-connection is up.
class Session {
  public:
    explicit Session(const Options& options);
    // Listens and connects. Throws Failure when it cannot.
    void Open();
    // Waits until the user directory has come: the server knows us and answers over the
    // back-connection from then on. Frames stay to be taken by Next.
    void WaitUntilKnown();
    Workstation& Station() { return *ws_; }
    const Options& Opts() const { return options_; }

    // Sends one request body.
    void Send(const QByteArray& body);
    // The next frame not yet taken, within the command's timeout; none when the time is up,
    // the server went, or a signal asked us to stop.
    std::optional<Frame> Next();
    // Frames up to the first that answers (pred true), which is returned; the others are
    // passed to skipped. Throws Failure naming what when no answer comes.
    Frame Await(const std::function<bool(const Frame&)>& answers, const QString& what,
                const std::function<void(const Frame&)>& skipped = {});

    void SetTimeout(int seconds);

  private:
    Options options_;
    std::unique_ptr<Workstation> ws_;
    std::size_t taken_ = 0;
    int timeoutSeconds_ = 10;
};

// Set by SIGINT / SIGTERM.
bool StopRequested();

struct Command {
    const char* Name;
    const char* Usage;  // the arguments after the name
    int (*Run)(Session& session, const QStringList& args);
};

// The commands of this folder.
int RunIdentify(Session& session, const QStringList& args);
int RunRead(Session& session, const QStringList& args);
int RunChange(Session& session, const QStringList& args);
int RunCopy(Session& session, const QStringList& args);
int RunWatch(Session& session, const QStringList& args);
int RunMail(Session& session, const QStringList& args);
int RunFetchMail(Session& session, const QStringList& args);

// Helpers for argument checking; each throws UsageError naming the argument.
double DateArg(const QString& text, const char* what);
int IntArg(const QString& text, const char* what, int low, int high);

}  // namespace pvws::cli
