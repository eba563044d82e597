/*
 * Runs one mail command from argument parsing to exit status: 0 for success, 1 for a failure while
 * running, 2 for wrong arguments. Both commands first log on through Connect, which waits for the
 * user directory and takes the sender's name from it. Sending then writes one packet and closes;
 * fetching asks for the mailbox and saves mail frames until the back-connection falls silent, ends
 * or the timeout passes. Output goes through two file-wide streams set at the start of each run,
 * so two runs must not overlap.
 */
#include "ws/MailCommands.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "net/Registry.h"
#include "platform/Cp1251.h"
#include "ws/Mail.h"
#include "ws/Workstation.h"

namespace pvws {
namespace {

// Where the command writes: standard output and error, or what a test gives it.
FILE* g_out = stdout;
FILE* g_err = stderr;

// How long the mailbox may stay silent before the delivery counts as over.
constexpr int kQuietMs = 1000;

// HasText is kept apart from Text so that an empty --text still counts as given and sends a mail
// without content.
struct Options {
    QString Server, From, Command, To, Text, File, Into;
    bool HasText = false, Live = false, Json = false;
    int Timeout = 10;
};

// Returns the exit status, so a caller can report and leave in one statement.
int Fail(const QString& what) {
    std::fprintf(g_err, "planvora-ws: %s\n", what.toUtf8().constData());
    return 1;
}

// Returns 2, which lets a script tell wrong arguments from a failed run.
int Usage(const QString& what) {
    std::fprintf(g_err,
                 "planvora-ws: %s\n"
                 "usage: planvora-ws --server HOST:PORT --from ADDRESS [--timeout S] [--json] "
                 "mail TO,... (--text TEXT | --file PATH) [--live]\n"
                 "       planvora-ws --server HOST:PORT --from ADDRESS [--timeout S] [--json] "
                 "fetch-mail --into DIR\n",
                 what.toUtf8().constData());
    return 2;
}

// The flush lets a reader on a pipe see each line as it is written, not when the buffer fills.
void Print(const QString& text) {
    std::fputs(text.toUtf8().constData(), g_out);
    std::fputc('\n', g_out);
    std::fflush(g_out);
}

void PrintJson(const QJsonObject& o) {
    Print(QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact)));
}

// Connected, with the back-connection up and the directory in; the user's name from it.
int Connect(Workstation& ws, const Options& o, QString& name) {
    // Listening comes before connecting, because the server's answer arrives on a connection it
    // opens back to this address.
    if (!ws.Listen())
        return Fail(QString("cannot listen at %1 for the back-connection: %2")
                        .arg(o.From, QString::fromLocal8Bit(std::strerror(errno))));
    if (!ws.Connect())
        return Fail(QString("cannot connect to %1 from %2: %3")
                        .arg(o.Server, o.From, QString::fromLocal8Bit(std::strerror(errno))));
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(o.Timeout);
    for (std::size_t seen = 0; std::chrono::steady_clock::now() < deadline; ++seen) {
        // Waits in steps of 200 ms, so that a connection closed by the server ends the loop well
        // before the full timeout.
        if (!ws.WaitFrames(seen + 1, 200)) {
            if (ws.ServerClosed()) break;
            // Cancels the loop's ++seen so the same frame is awaited again. At 0 the unsigned
            // value wraps to its maximum and the increment brings it back to 0.
            --seen;
            continue;
        }
        Frame f = ws.Frames()[seen];
        if (f.Code() != pv::kDirectoryCode) continue;
        const qsizetype entry = sizeof(pv::TMyDirEntry);
        // Entries follow the 4-byte code. A partial entry at the end of the body is ignored.
        for (qsizetype at = 4; at + entry <= f.Body.size(); at += entry) {
            pv::TMyDirEntry e;
            std::memcpy(&e, f.Body.constData() + at, sizeof e);
            // The address typed by the user is put in lower case to match the directory's form.
            if (e.Host.text() == pv::LowerCase(o.From)) {
                name = e.UserName.text();
                return 0;
            }
        }
        return Fail(QString("the server sent a directory without %1").arg(o.From));
    }
    return Fail(QString("no answer from the server at %1 for %2 (is it a configured user?)")
                    .arg(o.Server, o.From));
}

// Loads the content before anything is sent, so an unreadable file leaves the server untouched.
// Success means that the whole packet was handed to the socket; no reply is awaited.
int SendMail(Workstation& ws, const Options& o, const QString& name) {
    QByteArray content;
    if (o.HasText) {
        content = pv::ToCp1251(o.Text);
    } else {
        QFile f(o.File);
        if (!f.open(QIODevice::ReadOnly))
            return Fail(QString("cannot read %1: %2").arg(o.File, f.errorString()));
        content = f.readAll();
    }
    QByteArray body = MailPacket(o.Live ? MailKind::Live : MailKind::Stored, o.To, name, content);
    if (!ws.SendFrame(body))
        return Fail(QString("the server at %1 did not take the mail").arg(o.Server));
    ws.CloseConnection();
    if (o.Json) {
        PrintJson({{"sent", true},
                   {"kind", o.Live ? "live" : "stored"},
                   {"from", name},
                   {"to", o.To},
                   {"bytes", static_cast<qint64>(body.size())}});
    } else {
        Print(QString("%1 mail from %2 to %3 handed to the server (%4 bytes)")
                  .arg(o.Live ? "live" : "stored", name, o.To)
                  .arg(body.size()));
    }
    return 0;
}

// Finds the first unused number from next on, padded to three digits: 7 gives 007.mpv and 1000
// gives 1000.mpv. Files already in the directory are stepped over, not overwritten. The number
// returned stays in next; once that file exists, the following call moves past it.
QString FreeName(const QDir& dir, int& next) {
    for (;; ++next) {
        QString n = QString("%1.mpv").arg(next, 3, 10, QChar('0'));
        if (!dir.exists(n)) return n;
    }
}

int FetchMail(Workstation& ws, const Options& o) {
    QDir dir(o.Into);
    if (!QDir().mkpath(o.Into) || !dir.exists())
        return Fail(QString("cannot make the directory %1").arg(o.Into));
    // Counted before the request goes out: frames from the logon are left alone, and a message
    // that arrives at once is still taken.
    const std::size_t before = ws.FrameCount();
    if (!ws.SendFrame(MailboxRequest()))
        return Fail(QString("the server at %1 did not take the request").arg(o.Server));

    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(o.Timeout);
    auto quietSince = std::chrono::steady_clock::now();
    std::int64_t bytes = ws.BytesReceived();
    std::size_t taken = before;
    QJsonArray saved;
    int next = 1, messages = 0;
    bool closed = false;
    // Saves the mail frames not yet looked at and returns 0, or the exit status when a file cannot
    // be written. The index taken lives outside the lambda, so repeated calls handle each frame
    // once.
    auto take = [&] {
        std::vector<Frame> frames = ws.Frames();
        for (; taken < frames.size(); ++taken) {
            const Frame& f = frames[taken];
            if (f.Code() != 4000) continue;
            QString name = FreeName(dir, next);
            QFile out(dir.filePath(name));
            // The raw body is written whether or not it parses as mail; parsing serves only the
            // report. A short write counts as a failure.
            if (!out.open(QIODevice::WriteOnly) || out.write(f.Body) != f.Body.size())
                return Fail(QString("cannot write %1: %2").arg(out.fileName(), out.errorString()));
            out.close();
            ++messages;
            MailMessage m = ParseMail(f.Body);
            if (o.Json) {
                saved.append(QJsonObject{{"file", out.fileName()},
                                         {"kind", m.Kind},
                                         {"from", m.Sender},
                                         {"to", m.Recipients},
                                         {"bytes", static_cast<qint64>(f.Body.size())}});
            } else {
                Print(out.fileName() + ": " + DescribeMail(f.Body));
            }
        }
        return 0;
    };
    while (std::chrono::steady_clock::now() < deadline) {
        // Returns as soon as one more byte is in, or after 100 ms so that the end conditions below
        // are looked at.
        ws.WaitBytes(bytes + 1, 100);
        if (int rc = take(); rc != 0) return rc;
        std::int64_t now = ws.BytesReceived();
        // Bytes are compared, not frames, so a large message still on its way keeps the delivery
        // alive. The closed and quiet checks are reached only in a round without new bytes.
        if (now != bytes) {
            bytes = now;
            quietSince = std::chrono::steady_clock::now();
        } else if (ws.ServerClosed() || !ws.BackConnected()) {
            closed = true;
            break;
        } else if (std::chrono::steady_clock::now() - quietSince >
                   std::chrono::milliseconds(kQuietMs)) {
            break;
        }
    }
    // Picks up frames completed between the last round's take and the end of the loop.
    if (int rc = take(); rc != 0) return rc;
    // The JSON report comes before the failure below, so a script still learns which files were
    // saved when the connection broke.
    if (o.Json)
        PrintJson({{"messages", saved}, {"complete", !closed}});
    else if (messages == 0 && !closed)
        Print("no mail");
    if (closed) return Fail("the server closed the connection during the delivery");
    return 0;
}

}  // namespace

int RunMailCommand(int argc, char** argv, FILE* out, FILE* err) {
    g_out = out;
    g_err = err;
    Options o;
    bool mine = false;
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "mail") == 0 || std::strcmp(argv[i], "fetch-mail") == 0)
            mine = true;
    // Nothing has been printed yet at this point, so the caller is free to try its other commands.
    if (!mine) return -1;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Takes the argument after the option and moves i onto it, so the loop does not read the
        // value as an option. At the end of the list it returns false and leaves the target
        // unchanged.
        auto value = [&](QString& out) {
            if (i + 1 >= argc) return false;
            out = QString::fromLocal8Bit(argv[++i]);
            return true;
        };
        QString v;
        if (a == "--server") {
            if (!value(o.Server)) return Usage("--server needs HOST:PORT");
        } else if (a == "--from") {
            if (!value(o.From)) return Usage("--from needs an address");
        } else if (a == "--timeout") {
            bool ok = false;
            // The comma expression converts first and then tests ok, so text such as "5s" is
            // refused as well as 0 and negative numbers.
            if (!value(v) || (o.Timeout = v.toInt(&ok), !ok) || o.Timeout <= 0)
                return Usage("--timeout needs a number of seconds above 0");
        } else if (a == "--json") {
            o.Json = true;
        } else if (a == "--live") {
            o.Live = true;
        } else if (a == "--text") {
            if (!value(o.Text)) return Usage("--text needs the text");
            o.HasText = true;
        } else if (a == "--file") {
            if (!value(o.File)) return Usage("--file needs a path");
        } else if (a == "--into") {
            if (!value(o.Into)) return Usage("--into needs a directory");
        } else if ((a == "mail" || a == "fetch-mail") && o.Command.isEmpty()) {
            // Only the first command word is accepted here; a later one falls through to the
            // unknown-argument error.
            o.Command = QString::fromStdString(a);
            if (a == "mail" && !value(o.To)) return Usage("mail needs the recipients");
        } else {
            return Usage(QString("unknown argument %1").arg(QString::fromLocal8Bit(argv[i])));
        }
    }
    qsizetype colon = o.Server.lastIndexOf(':');
    bool portOk = false;
    int port = colon > 0 ? o.Server.mid(colon + 1).toInt(&portOk) : 0;
    // The back-connection listens at port + 10, so 65525 is the highest port that keeps it within
    // 65535.
    if (!portOk || port <= 0 || port > 65525) return Usage("--server needs HOST:PORT");
    if (o.From.isEmpty()) return Usage("--from needs an address");
    if (o.Command == "mail") {
        if (o.To.isEmpty()) return Usage("mail needs the recipients");
        // The two sides are equal when both sources are given or neither is; exactly one must be.
        if (o.HasText == !o.File.isEmpty()) return Usage("mail needs --text or --file, not both");
    } else if (o.Into.isEmpty()) {
        return Usage("fetch-mail needs --into DIR");
    }

    Workstation ws(o.From, o.Server.left(colon), port);
    QString name;
    if (int rc = Connect(ws, o, name); rc != 0) return rc;
    return o.Command == "mail" ? SendMail(ws, o, name) : FetchMail(ws, o);
}

}  // namespace pvws
