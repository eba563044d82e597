// The real server, started headless from a temporary directory that holds a copy of the
// executable, as an administrator's script would start it. Its standard output (the event log)
// and standard error are collected line by line.
#pragma once

#include <sys/types.h>

#include <QString>
#include <QStringList>
#include <chrono>
#include <functional>
#include <memory>

#include "support/TempDir.h"

namespace pvtest {

class ServerProcess {
  public:
    // Prepares a directory with a copy of the server; files may be added before Start().
    ServerProcess();
    // Shares another server's runtime directory, and so its single-instance lock.
    explicit ServerProcess(const QString& runtimeDir);
    ~ServerProcess();

    const TempDir& Dir() const { return dir_; }
    void WriteIni(const QString& text) const;

    // Starts the server with these arguments and these NAME=value lines added to its
    // environment.
    void Start(const QStringList& args = {}, const QStringList& extraEnv = {});
    pid_t Pid() const { return pid_; }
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
    TempDir dir_;
    QString runtimeDir_;
    std::unique_ptr<TempDir> ownRuntime_;
    pid_t pid_ = -1;
    int out_ = -1;
    int err_ = -1;
    int status_ = -1;
    QByteArray outBuf_;
    QStringList stdoutLines_;
    QStringList logTexts_;
    QString stderr_;
};

}  // namespace pvtest
