// Mail end to end through planvora-ws: sent by the command, stored by the server, fetched by the
// command into a directory.
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include "MailFixture.h"
#include "ws/Decode.h"

using namespace pvtest;

namespace {

// Each test starts the server with four users, runs the mail commands against it, then checks both
// what the command printed and what is left on the server's disk: message files, index entries and
// file names.
class MailCommand : public MailTest {
  protected:
    void StartFour() {
        StartServer({{"127.0.0.2::a", "127.0.0.3::b", "127.0.0.4::c", "127.0.0.6::Anna"}});
    }
    // planvora-ws mail from Anna's workstation; waits until the server has stored what it sent.
    QString Mail(const QStringList& args, int storedAfter = -1) {
        int code = -1;
        QString out = Tool("127.0.0.6", "mail", args, &code);
        EXPECT_EQ(code, 0) << out.toStdString();
        // storedAfter is the total number of message files on the server, not the number this call
        // adds: after three files, a mail to "b,b" waits for 5. The default of -1 skips the wait,
        // for live mail and for callers that wait themselves.
        if (storedAfter >= 0) {
            EXPECT_TRUE(WaitUntil([&] { return MessageFiles().size() == storedAfter; }))
                << out.toStdString();
            // The files are in place before their entries are appended.
            WaitStored();
        }
        SpinFor(50);
        return out;
    }
    // Unlike Mail, this leaves the exit code to the caller, because a fetch that is cut off is an
    // expected result in one test.
    QString FetchInto(const QString& from, const QString& into, int* code, bool json = false) {
        return Tool(from, "fetch-mail", {"--into", into}, code, json);
    }
};

TEST_F(MailCommand, RecipientPositionsCountEmptyPiecesAndANameTwiceGetsTwoFiles) {
    StartFour();
    // The list splits into a, b, an empty piece, c and an empty piece, at positions 0 to 4. Empty
    // pieces get no file but still use up a position, so three files are stored and the one for c
    // starts with 3.
    Mail({"a, b ,,c,", "--text", "hello"}, 3);
    EXPECT_TRUE(Names("127.0.0.2")[0].startsWith("0"));
    EXPECT_TRUE(Names("127.0.0.3")[0].startsWith("1"));
    EXPECT_TRUE(Names("127.0.0.4")[0].startsWith("3"));

    Mail({"b,b", "--text", "twice"}, 5);
    // The first name belongs to the earlier mail to b; mid(1) leaves the two files of this one.
    QStringList twice = Names("127.0.0.3").mid(1);
    ASSERT_EQ(twice.size(), 2);
    EXPECT_TRUE(twice[0].startsWith("0"));
    EXPECT_TRUE(twice[1].startsWith("1"));
    EXPECT_NE(twice[0], twice[1]);
}

TEST_F(MailCommand, ThreeMessagesAreFetchedInOrderAndTheMailboxIsEmptyAfter) {
    StartFour();
    TempDir files;
    files.Write("third.txt", QByteArray(70000, 't'));
    Mail({"b", "--text", "first"}, 1);
    Mail({"b", "--text", "second"}, 2);
    Mail({"b", "--file", files.File("third.txt")}, 3);
    QStringList stored = Names("127.0.0.3");
    int code = -1;
    QString out = FetchInto("127.0.0.3", files.File("inbox"), &code, /*json=*/true);
    EXPECT_EQ(code, 0) << out.toStdString();
    // Without trimmed() the last newline would give a fifth, empty piece. The four lines are one
    // object per message and a closing one with the count.
    QStringList lines = out.trimmed().split('\n');
    ASSERT_EQ(lines.size(), 4) << out.toStdString();
    for (int i = 0; i < 3; ++i) {
        QJsonObject m = QJsonDocument::fromJson(lines[i].toUtf8()).object();
        EXPECT_EQ(m["type"].toString(), "mail-saved");
        EXPECT_EQ(m["from"].toString(), "Anna");
        EXPECT_EQ(m["to"].toString(), "b");
        EXPECT_EQ(m["kind"].toInt(), 6000);
        EXPECT_EQ(m["file"].toString(), files.File(QString("inbox/00%1.mpv").arg(i + 1)));
    }
    EXPECT_EQ(QJsonDocument::fromJson(lines[3].toUtf8()).object()["messages"].toInt(), 3);
    QByteArray third = pv::ReadWholeFile(files.File("inbox/003.mpv"));
    EXPECT_EQ(pvws::ParseMail(third).Content, QByteArray(70000, 't'));
    EXPECT_EQ(pvws::ParseMail(pv::ReadWholeFile(files.File("inbox/001.mpv"))).Content, "first");
    EXPECT_EQ(pvws::ParseMail(pv::ReadWholeFile(files.File("inbox/002.mpv"))).Content, "second");
    EXPECT_EQ(IndexSize("127.0.0.3"), 0);
    EXPECT_TRUE(MessageFiles().isEmpty());

    // For a person: one line per message; then an empty mailbox.
    Mail({"b", "--text", "fourth"}, 1);
    // Numbering goes on after the files already in the directory: 001 to 003 are there, so this
    // message becomes 004.
    out = FetchInto("127.0.0.3", files.File("inbox"), &code);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(out, files.File("inbox/004.mpv") +
                       ": mail (stored) from Anna to b: 6 bytes of content\n1 saved\n");
    out = FetchInto("127.0.0.3", files.File("inbox"), &code);
    EXPECT_EQ(out, "no mail\n");
}

TEST_F(MailCommand, AMissingMiddleFileIsDroppedAndTheLastComesWithTheNextFetch) {
    StartFour();
    for (const char* t : {"one", "two", "three"}) Mail({"b", "--text", t}, -1);
    ASSERT_TRUE(WaitUntil([&] { return Names("127.0.0.3").size() == 3; }));
    QStringList stored = Names("127.0.0.3");
    // Only the file goes; its index entry stays, so the delivery meets a name it cannot open after
    // it has sent the first message.
    QFile::remove(Pop3() + "/" + stored[1]);
    TempDir into;
    int code = -1;
    QString out = FetchInto("127.0.0.3", into.Path(), &code);
    EXPECT_EQ(code, 1) << out.toStdString();
    EXPECT_TRUE(out.contains("the server closed the connection during the delivery"))
        << out.toStdString();
    EXPECT_TRUE(QFile::exists(into.File("001.mpv")));
    EXPECT_FALSE(QFile::exists(into.File("002.mpv")));
    EXPECT_EQ(Names("127.0.0.3"), QStringList{stored[2]});
    // The next fetch comes from the same address, so the server must first have let go of the
    // connection it closed.
    ASSERT_TRUE(WaitUntil([&] {
        pv::AssertUiThread();
        return !User("127.0.0.3").Connected && User("127.0.0.3").ServerHandle == -1;
    }));

    out = FetchInto("127.0.0.3", into.Path(), &code);
    EXPECT_EQ(code, 0) << out.toStdString();
    // The failed fetch saved only 001, so the third message takes the next number, 002.
    EXPECT_EQ(pvws::ParseMail(pv::ReadWholeFile(into.File("002.mpv"))).Content, "three");
    EXPECT_EQ(IndexSize("127.0.0.3"), 0);
}

TEST_F(MailCommand, ALiveMessageOverTheInMemoryLimitReachesNobody) {
    StartFour();
    pvws::Workstation& b = Online("127.0.0.3");
    TempDir files;
    files.Write("small.txt", QByteArray(1000, 's'));
    files.Write("big.txt", QByteArray(524288, 'x'));
    Mail({"b", "--live", "--file", files.File("small.txt")});
    ASSERT_TRUE(WaitUntil([&] { return MailBodies(b).size() == 1; }));
    EXPECT_EQ(pvws::ParseMail(MailBodies(b)[0]).Content, QByteArray(1000, 's'));
    pvws::Frame live;
    live.Body = MailBodies(b)[0];
    EXPECT_EQ(pvws::Describe(live), "mail (live 6100) from Anna to b: 1000 bytes of content");
    // Mail still expects exit code 0 here: the command reports the message as sent, and only the
    // recipient's side shows that it was not passed on.
    QString out = Mail({"b", "--live", "--file", files.File("big.txt")});
    EXPECT_TRUE(out.contains("live mail from Anna to b")) << out.toStdString();
    // Nothing signals that a message will not come, so the test gives it 300 ms to turn up before
    // counting.
    SpinFor(300);
    EXPECT_EQ(MailBodies(b).size(), 1u);
    EXPECT_TRUE(MessageFiles().isEmpty());
    EXPECT_TRUE(Leftovers().isEmpty());
}

TEST_F(MailCommand, ErrorsNameWhatWasWrong) {
    StartFour();
    // Exit code 2 stands for a wrong command line, such as a missing or unknown option; 1 stands
    // for a well-formed command that fails when it runs, such as an unreadable file.
    struct Case {
        QString command;
        QStringList args;
        int code;
        QString says;
    } cases[] = {
        {"mail", {"b"}, 2, "mail needs --text or --file"},
        {"mail", {"b", "--text", "x", "--file", "y"}, 2, "not both"},
        {"mail", {"--text", "x"}, 2, "mail needs the recipients"},
        {"mail", {"b", "--file", "/nonexistent/f"}, 1, "cannot read /nonexistent/f"},
        {"mail", {"b", "--text", "x", "--colour"}, 2, "mail does not know --colour"},
        {"fetch-mail", {}, 2, "fetch-mail needs --into DIR"},
        {"fetch-mail", {"--into", "/proc/x"}, 1, "cannot make the directory /proc/x"},
    };
    for (const Case& c : cases) {
        int code = -1;
        QString out = Tool("127.0.0.6", c.command, c.args, &code);
        EXPECT_EQ(code, c.code) << c.args.join(" ").toStdString();
        EXPECT_TRUE(out.contains(c.says)) << out.toStdString();
    }
    int code = -1;
    QString out = Tool("127.0.0.9", "mail", {"b", "--text", "x"}, &code);
    EXPECT_EQ(code, 1);
    EXPECT_TRUE(out.contains("configured as a user")) << out.toStdString();
    // The installed command itself knows the mail commands.
    QProcess p;
    p.start(QFileInfo(PV_SERVER_EXE).absolutePath() + "/planvora-ws",
            {"--server", QString("127.0.0.1:%1").arg(port_), "--from", "127.0.0.6", "mail", "b"});
    ASSERT_TRUE(p.waitForFinished(10000));
    EXPECT_EQ(p.exitCode(), 2);
    EXPECT_TRUE(p.readAllStandardError().contains("mail needs --text or --file"));
}

}  // namespace
