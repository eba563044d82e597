// A simulated planner workstation: it binds its own address (127.0.0.N in tests), listens at the
// server port + 10 there for the server's back-connection, opens its connection to the server
// and sends frames on it, and collects every frame the server sends back.
//
// A background thread owns the sockets of the back side; waits are bounded and call the pump
// (if set) while they wait, so a server running in the same thread keeps being served.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace pvws {

struct Frame {
    QByteArray Body;
    std::int32_t Length = 0;
    // When its last bytes reached this machine (the kernel's receive stamp where there is one).
    std::chrono::steady_clock::time_point Arrived;
    // The command code: the first int32 of the body, 0 for a body shorter than 4 bytes.
    std::int32_t Code() const;
    std::int32_t Int(int offset) const;
};

// Whether a TCP listener could bind address:port right now.
bool CanBind(const QString& address, int port);
// A server port for a test or benchmark run: its listener (all addresses) and its back port
// (all addresses and each given workstation address) are free. Runs started side by side begin
// their search at different places (by process id); 0 when nothing was found.
int FindFreePort(const QStringList& stationAddresses = {});

// Called while a wait waits: in-process tests pass the server's event loop here.
void SetPump(std::function<void()> pump);

class Workstation {
  public:
    Workstation(QString address, QString serverHost, int serverPort);
    ~Workstation();
    Workstation(const Workstation&) = delete;
    Workstation& operator=(const Workstation&) = delete;

    const QString& Address() const { return address_; }

    // Listens at Address:serverPort+10 for back-connections; false when it cannot bind.
    bool Listen();
    // Further back-connections are refused (nobody listens any more).
    void StopListening();
    // Opens the connection to the server from Address; false when it cannot.
    bool Connect();
    // Closes the connection to the server.
    void CloseConnection();
    // Raw bytes on the connection to the server; false when the connection failed.
    bool Send(const QByteArray& bytes);
    // One frame: the int32 length, then the body.
    bool SendFrame(const QByteArray& body);

    // Closes the current back-connection, with a reset when reset is true.
    void DropBackConnection(bool reset = false);
    // Stops (or resumes) reading the back-connection, so that the server's sends back up.
    void SetReading(bool on);
    // Keep frame bodies (default) or only count frames and bytes.
    void SetKeepBodies(bool keep);

    std::vector<Frame> Frames() const;
    // The frames from the first-th on (a reader that follows a long run takes only what is new).
    std::vector<Frame> FramesSince(std::size_t first) const;
    std::size_t FrameCount() const;
    // When frame i (from 0) had arrived whole; nullopt while it has not.
    std::optional<std::chrono::steady_clock::time_point> FrameArrived(std::size_t i) const;
    std::int64_t BytesReceived() const;
    int BackConnectionsAccepted() const;
    bool BackConnected() const;
    bool ServerClosed() const;

    bool WaitFrames(std::size_t n, int timeoutMs) const;
    bool WaitBackConnection(int timeoutMs) const;
    bool WaitBackConnections(int n, int timeoutMs) const;
    bool WaitServerClosed(int timeoutMs) const;
    bool WaitBytes(std::int64_t n, int timeoutMs) const;

  private:
    struct State;
    bool WaitFor(const std::function<bool()>& done, int timeoutMs) const;
    void Loop();
    void RunOnLoop(std::function<void()> fn);
    void Wake();

    QString address_;
    QString serverHost_;
    int serverPort_;
    int wakeFd_ = -1;
    int connFd_ = -1;
    std::unique_ptr<State> s_;
    std::thread thread_;
};

}  // namespace pvws
