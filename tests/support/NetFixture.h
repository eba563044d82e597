// An in-process server on real loopback sockets, and simulated workstations on 127.0.0.N.
//
// Each test gets its own directory and a port that nobody else uses: ctest runs test cases in
// parallel processes, so the port is derived from the pid and probed (the server's port on all
// addresses, and port + 10 on every workstation address the test uses).
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QStringList>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "app/ServerFrames.h"
#include "app/Startup.h"
#include "core/Config.h"
#include "core/CoreState.h"
#include "core/EventLog.h"
#include "core/UiThreadAccess.h"
#include "net/BackConnection.h"
#include "net/Connections.h"
#include "net/NetState.h"
#include "net/Reception.h"
#include "net/Registry.h"
#include "net/Sending.h"
#include "support/DispatchSpy.h"
#include "support/LogTexts.h"
#include "support/NoNameLookup.h"
#include "support/ServerIni.h"
#include "support/TempDir.h"
#include "ws/Workstation.h"

namespace pvtest {

inline void PumpEvents() {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

// Pumps the event loop until done() or the bound (which only catches hangs) runs out.
inline bool WaitUntil(const std::function<bool()>& done, int timeoutMs = 10000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        PumpEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Returns once everything posted to the UI thread so far has run (the queue keeps its order).
inline bool DrainUiWork() {
    auto ran = std::make_shared<std::atomic<bool>>(false);
    pv::PostToUi([ran] { *ran = true; });
    return WaitUntil([&] { return ran->load(); });
}

inline void SpinFor(int ms) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until) {
        PumpEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

struct ServerOptions {
    bool DirectSend = true;
    int Reconnect = 3;
    bool NoDelay = true;
    // Per group, the database file name inside the test's directory; none (or empty): the
    // group has no database.
    std::vector<QString> Databases = {};
};

class NetTest : public ::testing::Test {
  protected:
    NetTest() {
        core_.headless = true;
        InstallNoNameLookup(net_->names);
    }

    // groups: each a list of "address::Name" values, one group per list.
    void StartServer(const std::vector<QStringList>& groups, ServerOptions opt = {}) {
        QStringList addresses;
        for (const QStringList& g : groups)
            for (const QString& u : g) addresses << u.left(u.indexOf("::"));
        addresses << "127.0.0.1";
        port_ = pvws::FindFreePort(addresses);
        ASSERT_NE(port_, 0);
        ServerIni ini;
        ini.Port(port_)
            .Set("NetWork", "DirectSend", opt.DirectSend ? "1" : "0")
            .Set("NetWork", "Reconnect", QString::number(opt.Reconnect))
            .Set("NetWork", "TCPNoDelay", opt.NoDelay ? "1" : "0");
        for (std::size_t i = 0; i < groups.size(); ++i) {
            ini.AddGroup(QString("Group %1").arg(i + 1), groups[i]);
            if (i < opt.Databases.size() && !opt.Databases[i].isEmpty())
                ini.Set(QString("DataBase - %1").arg(i + 1), "Name",
                        dir_.Path() + "/" + opt.Databases[i]);
        }
        dir_.Write("Server.ini", ini.Text().toUtf8());
        pv::Core().exeDir = dir_.Path();
        pv::CreateUserDirectory();  // the main window would start it; there is none here
        pv::EventLog::Instance().SetEcho(nullptr);
        pv::InitServer(frames_, nullptr);
        form_ = std::make_unique<pv::Connections>(*net_);
        pv::AssertUiThread();  // the fixture runs on the UI thread, as the entry does
        pv::Net().connections = form_.get();
        form_->Listen(port_);
        pvws::SetPump(PumpEvents);
    }

    void TearDown() override {
        if (form_) form_->OnClose();
        stations_.clear();
        EXPECT_TRUE(WaitUntil([this] { return liveWorkers_() == 0; }))
            << "a worker outlived its test";
        DrainUiWork();  // what the workers handed over on their way out
        form_.reset();  // which leaves Net().connections null
        DrainUiWork();
        pvws::SetPump(nullptr);
        dispatch_.Stop();
        pv::EventLog::Instance().Clear();
    }

    // A workstation at address, listening for its back-connection and connected to the server.
    pvws::Workstation& Station(const QString& address, bool connect = true) {
        stations_.push_back(std::make_unique<pvws::Workstation>(address, "127.0.0.1", port_));
        pvws::Workstation& ws = *stations_.back();
        EXPECT_TRUE(ws.Listen()) << address.toStdString();
        if (connect) {
            EXPECT_TRUE(ws.Connect()) << address.toStdString();
        }
        return ws;
    }

    // A workstation whose back-connection is up and whose first frames (directory, status) came.
    pvws::Workstation& Online(const QString& address) {
        pvws::Workstation& ws = Station(address);
        pv::User* u = pv::FindUserByHost(address);
        EXPECT_TRUE(u);
        EXPECT_TRUE(WaitUntil([&] {
            pv::AssertUiThread();
            return u && u->Connected;
        }));
        EXPECT_TRUE(ws.WaitFrames(2, 10000));
        return ws;
    }

    static pv::User& User(const QString& host) { return *pv::FindUserByHost(host); }

    // Whether the server has read all it can of what the host sent: nothing waits on its incoming
    // connection but, at a frame boundary, fewer than the 4 bytes of a length.
    static bool ServerTookWhatItCan(const QString& host) {
        pv::AssertUiThread();
        const pv::User& u = User(host);
        int waiting = 0;
        if (u.ServerHandle < 0 || ::ioctl(u.ServerHandle, FIONREAD, &waiting) != 0) return false;
        return waiting == 0 || (u.Conn.Remaining == 0 && waiting < 4);
    }

    // Oldest first, without time stamps.
    static QStringList Log() { return LogTexts(); }
    static int LogCount(const QString& text) {
        int n = 0;
        for (const QString& l : Log()) n += l == text ? 1 : 0;
        return n;
    }
    static bool LogHas(const QString& text) { return LogCount(text) > 0; }
    static bool LogContains(const QString& part) {
        for (const QString& l : Log())
            if (l.contains(part)) return true;
        return false;
    }

    QString Pop3File(const QString& name) const { return dir_.Path() + "/POP3/" + name; }
    QStringList SpoolFiles() const {
        QStringList out;
        for (const QString& f : QDir(dir_.Path() + "/POP3").entryList(QDir::Files))
            if (f.endsWith(".buf")) out << f;
        return out;
    }

    // Each test's own server state, made first and gone last (a test may end the registry
    // early, as the end of the process does).
    pv::CoreState core_;
    std::optional<pv::NetState> net_{std::in_place};
    // Its workers, seen even once it has gone early.
    const std::function<int()> liveWorkers_ = net_->workers.LiveCount();
    // The mailbox store, the stored mail's queue and the routes of the frames, as the server's
    // state has them.
    pv::MailboxStore mailboxes_{core_, *net_};
    pv::StoredMailQueue storedMail_{mailboxes_, *net_};
    pv::ServerFrames frames_{storedMail_};
    // What reception dispatches, for the tests that watch it.
    DispatchSpy dispatch_;
    void WatchDispatch(DispatchSpy::Fn fn) { dispatch_.Watch(net_->reception, std::move(fn)); }
    TempDir dir_;
    int port_ = 0;
    std::unique_ptr<pv::Connections> form_;
    std::vector<std::unique_ptr<pvws::Workstation>> stations_;
};

inline QByteArray Int32(std::int32_t v) {
    return QByteArray(reinterpret_cast<const char*>(&v), 4);
}
// A body of n bytes that starts with the command code.
inline QByteArray Body(std::int32_t code, int n) {
    QByteArray b(n, '\0');
    for (int i = 0; i < n; ++i) b[i] = static_cast<char>(i * 7 + 3);
    std::memcpy(b.data(), &code, std::min(4, n));
    return b;
}
inline QByteArray Framed(const QByteArray& body) {
    return Int32(static_cast<std::int32_t>(body.size())) + body;
}

}  // namespace pvtest
