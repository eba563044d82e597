// mail and fetch-mail.
//
//   mail TO,... (--text TEXT | --file PATH) [--live]
//       a mail from the user at ADDRESS to the users named (their names as the server knows them,
//       separated by ",", exactly as given): stored in their mailboxes, or with --live forwarded
//       at once to those online.
//   fetch-mail --into DIR
//       asks for the mailbox of the user at ADDRESS and saves every message delivered as a file
//       in DIR (001.mpv, 002.mpv, ...: each the message as the server stored it). The delivery
//       counts as over once nothing has arrived for a second.
#include "ws/Mail.h"
#include "ws/Protocol.h"

#include <QDir>
#include <QFile>
#include <chrono>
#include <cstring>

#include "cli/Cli.h"
#include "net/Registry.h"
#include "platform/Cp1251.h"

namespace pvws::cli {
namespace {

// The server marks no end of a delivery: it is over once nothing has come for this long. Long
// enough for a loaded server to start the next message file, short enough for a person.
constexpr int kQuietMs = 2000;

// Our user name, from the directory the server sent when we came online.
QString OwnName(Session& session) {
    const QString host = pv::LowerCase(session.Opts().From);
    const qsizetype entry = sizeof(pv::DirectoryEntry);
    for (const Frame& f : session.Station().Frames()) {
        if (f.Code() != pv::kDirectoryCode) continue;
        for (qsizetype at = 4; at + entry <= f.Body.size(); at += entry) {
            pv::DirectoryEntry e;
            std::memcpy(&e, f.Body.constData() + at, sizeof e);
            if (e.Host.text() == host) return e.UserName.text();
        }
    }
    throw Failure("the server's directory has no user at " + session.Opts().From.toStdString());
}

QString FreeName(const QDir& dir, int& next) {
    for (;; ++next) {
        QString n = QString("%1.mpv").arg(next, 3, 10, QChar('0'));
        if (!dir.exists(n)) return n;
    }
}

}  // namespace

int RunMail(Session& session, const QStringList& args) {
    QString to, text, file;
    bool hasText = false, live = false;
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString& a = args[i];
        if (a == "--text" || a == "--file") {
            if (i + 1 >= args.size()) throw UsageError(a.toStdString() + " needs a value");
            (a == "--text" ? text : file) = args[++i];
            hasText = hasText || a == "--text";
        } else if (a == "--live") {
            live = true;
        } else if (to.isNull() && !a.startsWith("--")) {
            to = a;
        } else {
            throw UsageError("mail does not know " + a.toStdString());
        }
    }
    if (to.isEmpty()) throw UsageError("mail needs the recipients, names separated by \",\"");
    if (hasText == !file.isEmpty()) throw UsageError("mail needs --text or --file, not both");
    QByteArray content;
    if (hasText) {
        content = pv::ToCp1251(text);
    } else {
        QFile f(file);
        if (!f.open(QIODevice::ReadOnly))
            throw Failure("cannot read " + file.toStdString() + ": " +
                          f.errorString().toStdString());
        content = f.readAll();
    }
    session.Open();
    session.WaitUntilKnown();
    const QString name = OwnName(session);
    QByteArray body = MailPacket(live ? MailKind::Live : MailKind::Stored, to, name, content);
    session.Send(body);
    session.Station().CloseConnection();
    const QString kind = live ? "live" : "stored";
    Print(session.Opts(),
          QString("%1 mail from %2 to %3 handed to the server (%4 bytes)")
              .arg(kind, name, to)
              .arg(body.size()),
          QJsonObject{{"type", "mail-sent"},
                      {"kind", kind},
                      {"from", name},
                      {"to", to},
                      {"bytes", static_cast<qint64>(body.size())}});
    return 0;
}

int RunFetchMail(Session& session, const QStringList& args) {
    if (args.size() != 2 || args[0] != "--into")
        throw UsageError("fetch-mail needs --into DIR and nothing else");
    const QString into = args[1];
    QDir dir(into);
    if (!QDir().mkpath(into) || !dir.exists())
        throw Failure("cannot make the directory " + into.toStdString());
    session.SetTimeout(10);
    session.Open();
    session.WaitUntilKnown();
    Workstation& ws = session.Station();
    std::size_t taken = ws.FrameCount();
    session.Send(MailboxRequest());

    using Clock = std::chrono::steady_clock;
    const int timeout = session.Opts().TimeoutSeconds >= 0 ? session.Opts().TimeoutSeconds : 10;
    const auto deadline = Clock::now() + std::chrono::seconds(timeout);
    auto quietSince = Clock::now();
    std::int64_t bytes = ws.BytesReceived();
    int next = 1, saved = 0;
    bool closed = false;
    auto take = [&] {
        std::vector<Frame> frames = ws.Frames();
        for (; taken < frames.size(); ++taken) {
            const Frame& f = frames[taken];
            if (f.Code() != 4000) continue;
            const QString name = FreeName(dir, next);
            QFile out(dir.filePath(name));
            if (!out.open(QIODevice::WriteOnly) || out.write(f.Body) != f.Body.size())
                throw Failure("cannot write " + out.fileName().toStdString() + ": " +
                              out.errorString().toStdString());
            out.close();
            ++saved;
            Decoded d = DecodeMail(f);
            d.Json["type"] = "mail-saved";
            d.Json["file"] = out.fileName();
            Print(session.Opts(), out.fileName() + ": " + d.Text, d.Json);
        }
    };
    while (Clock::now() < deadline && !StopRequested()) {
        ws.WaitBytes(bytes + 1, 100);
        take();
        const std::int64_t now = ws.BytesReceived();
        if (now != bytes) {
            bytes = now;
            quietSince = Clock::now();
        } else if (ws.ServerClosed() || !ws.BackConnected()) {
            closed = true;
            break;
        } else if (Clock::now() - quietSince > std::chrono::milliseconds(kQuietMs)) {
            break;
        }
    }
    take();
    if (closed) throw Failure("the server closed the connection during the delivery");
    Print(session.Opts(), saved == 0 ? QString("no mail") : QString("%1 saved").arg(saved),
          QJsonObject{{"type", "fetched"}, {"messages", saved}});
    return 0;
}

}  // namespace pvws::cli
