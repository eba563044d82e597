// The status notifier takes its socket from NOTIFY_SOCKET once, when it is made: a path or an
// abstract name; without one (or with a name that fits no socket address) nobody listens and
// nothing is sent. A line goes out as one STATUS= datagram on one line.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QByteArray>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/ServiceNotify.h"
#include "platform/UiThread.h"
#include "support/TempDir.h"

namespace {

// A manager's end: a datagram socket bound to name ("@..." for an abstract one).
class Manager {
  public:
    explicit Manager(const std::string& name) {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::memcpy(a.sun_path, name.data(), name.size());
        if (name[0] == '@') a.sun_path[0] = '\0';
        const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() +
                                                   (name[0] == '@' ? 0 : 1));
        bound_ = ::bind(fd_, reinterpret_cast<const sockaddr*>(&a), length) == 0;
    }
    ~Manager() { ::close(fd_); }
    Manager(const Manager&) = delete;
    Manager& operator=(const Manager&) = delete;
    bool Bound() const { return bound_; }
    QByteArray Take() const {
        char buf[512];
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        return n < 0 ? QByteArray() : QByteArray(buf, static_cast<qsizetype>(n));
    }

  private:
    int fd_ = -1;
    bool bound_ = false;
};

class StatusNotifierTest : public ::testing::Test {
  protected:
    StatusNotifierTest() { ui.Open(); }
    ~StatusNotifierTest() override { ::unsetenv("NOTIFY_SOCKET"); }
    pv::UiThread ui;
    pvtest::TempDir dir;
};

TEST_F(StatusNotifierTest, SendsOneLineToThePathOrTheAbstractName) {
    const std::string path = dir.File("notify").toStdString();
    const std::string abstractName = "@planvora-test-" + std::to_string(::getpid());
    for (const std::string& name : {path, abstractName}) {
        Manager manager(name);
        ASSERT_TRUE(manager.Bound()) << name;
        ::setenv("NOTIFY_SOCKET", name.c_str(), 1);
        pv::StatusNotifier notifier(ui);
        EXPECT_TRUE(notifier.Listens()) << name;
        EXPECT_TRUE(notifier.Send("2 of 3 users online,\n1 message waiting")) << name;
        EXPECT_EQ(manager.Take(), "STATUS=2 of 3 users online, 1 message waiting") << name;
    }
}

TEST_F(StatusNotifierTest, NobodyListensWithoutAUsableName) {
    for (const std::string& name : {std::string(), std::string("relative/notify"),
                                    "/" + std::string(sizeof(sockaddr_un::sun_path), 'x')}) {
        if (name.empty())
            ::unsetenv("NOTIFY_SOCKET");
        else
            ::setenv("NOTIFY_SOCKET", name.c_str(), 1);
        pv::StatusNotifier notifier(ui);
        EXPECT_FALSE(notifier.Listens()) << name;
        EXPECT_FALSE(notifier.Send("x")) << name;
    }
}

}  // namespace
