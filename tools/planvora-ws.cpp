// planvora-ws: a workstation from the command line, to check a server from the desk of an
// administrator.
//
//   planvora-ws --server HOST:PORT --from ADDRESS [--timeout SECONDS] identify
//       connects from ADDRESS, waits for the server's back-connection and prints the user
//       directory and whatever else arrives; exit status 0 once the directory came, 1 if not.
//   planvora-ws --server HOST:PORT --from ADDRESS [--timeout SECONDS] watch
//       prints every frame it receives, decoded, until the timeout (none by default), a signal,
//       or the server closing the connection.
//   mail and fetch-mail: see ws/MailCommands.h.
//
// The workstation listens at ADDRESS and PORT + 10 for the back-connection, as a planner does.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "ws/Decode.h"
#include "ws/MailCommands.h"
#include "ws/Workstation.h"

namespace {

volatile std::sig_atomic_t g_stop = 0;

int Usage() {
    std::fputs(
        "usage: planvora-ws --server HOST:PORT --from ADDRESS [--timeout SECONDS] identify|watch\n",
        stderr);
    return 2;
}

void Print(const QString& text) {
    std::fputs(text.toUtf8().constData(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    if (int status = pvws::RunMailCommand(argc, argv); status >= 0) return status;
    QString server, from, command;
    int timeout = -1;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--server" && i + 1 < argc)
            server = argv[++i];
        else if (a == "--from" && i + 1 < argc)
            from = argv[++i];
        else if (a == "--timeout" && i + 1 < argc)
            timeout = std::atoi(argv[++i]);
        else if (a == "identify" || a == "watch")
            command = QString::fromStdString(a);
        else
            return Usage();
    }
    qsizetype colon = server.lastIndexOf(':');
    bool portOk = false;
    int port = colon > 0 ? server.mid(colon + 1).toInt(&portOk) : 0;
    if (command.isEmpty() || from.isEmpty() || !portOk || port <= 0 || port > 65525) return Usage();
    if (command == "identify" && timeout < 0) timeout = 10;

    std::signal(SIGINT, [](int) { g_stop = 1; });
    std::signal(SIGTERM, [](int) { g_stop = 1; });

    pvws::Workstation ws(from, server.left(colon), port);
    if (!ws.Listen()) {
        std::fprintf(stderr, "planvora-ws: cannot listen at %s:%d: %s\n", from.toUtf8().constData(),
                     port + 10, std::strerror(errno));
        return 1;
    }
    if (!ws.Connect()) {
        std::fprintf(stderr, "planvora-ws: cannot connect to %s from %s: %s\n",
                     server.toUtf8().constData(), from.toUtf8().constData(), std::strerror(errno));
        return 1;
    }

    std::size_t printed = 0;
    bool directory = false;
    auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(timeout < 0 ? 0 : timeout);
    while (!g_stop) {
        ws.WaitFrames(printed + 1, 200);
        std::vector<pvws::Frame> frames = ws.Frames();
        for (; printed < frames.size(); ++printed) {
            Print(pvws::Describe(frames[printed]));
            if (frames[printed].Code() == 5000) directory = true;
        }
        if (command == "identify" && directory) {
            // What the server sends right after the directory (status, mail notice) comes too.
            ws.WaitFrames(printed + 2, 300);
            frames = ws.Frames();
            for (; printed < frames.size(); ++printed) Print(pvws::Describe(frames[printed]));
            return 0;
        }
        if (ws.ServerClosed()) {
            Print("server closed the connection");
            break;
        }
        if (timeout >= 0 && std::chrono::steady_clock::now() >= deadline) break;
    }
    if (command == "identify") {
        Print("no answer from the server");
        return 1;
    }
    return 0;
}
