// The real server, started headless from a temporary directory that holds a copy of the
// executable, as an administrator's script would start it. Its standard output (the event log)
// and standard error are collected line by line.
#pragma once

#include <sys/types.h>

#include <QString>
#include <QStringList>
#include <chrono>
#include <functional>
#include <map>
#include <memory>

#include "support/ServerIni.h"
#include "support/TempDir.h"

namespace pvtest {

// Whether a connection to 127.0.0.1:port is accepted right now.
bool ConnectsNow(int port);

class ServerProcess {
  public:
    // Prepares a directory with a copy of the server; files may be added before Start().
    ServerProcess();
    // Shares another server's runtime directory, and so its single-instance lock.
    explicit ServerProcess(const QString& runtimeDir);
    ~ServerProcess();

    const TempDir& Dir() const { return dir_; }
    void WriteIni(const QString& text) const;
    void WriteIni(const ServerIni& ini) const { WriteIni(ini.Text()); }

    // The child's limit on open descriptors (RLIMIT_NOFILE); it starts with none inherited.
    void SetFileLimit(int limit) { fileLimit_ = limit; }
    // The child's umask; without this it inherits the test's.
    void SetUmask(mode_t mask) { umask_ = static_cast<int>(mask); }
    // Changes the environment the server starts with; an empty value leaves the variable out.
    // By default it has LC_ALL=C, TZ=UTC, PATH, its own XDG_RUNTIME_DIR and TMPDIR.
    void SetEnv(const QByteArray& name, const QByteArray& value);

    // Starts the server in a network of its own (only a loopback interface), so that it can
    // listen on a fixed port whatever else runs on the machine. Needs the right to create network
    // namespaces (root); OwnNetworkRefusal() says whether it is there.
    void UseOwnNetwork() { ownNetwork_ = true; }
    // Empty when a network of its own can be had, else why not.
    static QString OwnNetworkRefusal();

    // Starts the server, with these command-line arguments.
    void Start(const QStringList& args = {});
    pid_t Pid() const { return pid_; }
    // Whether a TCP connection to the port on 127.0.0.1 of the server's network is accepted,
    // waiting up to 5 s for the listener to open.
    bool Listening(int port);
    // Waits until a log line (without its time stamp) satisfies pred; false on timeout or exit.
    bool WaitForLog(const std::function<bool(const QString&)>& pred,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10));
    bool WaitForLogText(const QString& text,
                        std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Waits for the process to end by itself; returns its exit status, or -1 on timeout.
    int WaitForExit(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Sends the signal and waits; returns the exit status.
    int Stop(int signal = 15);

    // Log texts in the order they were written (oldest first), time stamps removed.
    QStringList LogTexts() const { return logTexts_; }
    QStringList RawStdout() const { return stdoutLines_; }
    QString Stderr() const { return stderr_; }
    const QString& RuntimeDir() const { return runtimeDir_; }

  private:
    void Pump(int timeoutMs);
    void DefaultEnv();
    TempDir dir_;
    QString runtimeDir_;
    std::unique_ptr<TempDir> ownRuntime_;
    pid_t pid_ = -1;
    int out_ = -1;
    int err_ = -1;
    int status_ = -1;
    int fileLimit_ = 0;
    int umask_ = -1;
    QByteArray outBuf_;
    QStringList stdoutLines_;
    QStringList logTexts_;
    QString stderr_;
    std::map<QByteArray, QByteArray> env_;
    bool ownNetwork_ = false;
};

}  // namespace pvtest
