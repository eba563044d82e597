// The mail packet: recipient lists, stored mail with its notice, live messages, bad packets.
#include <sys/file.h>

#include <algorithm>

#include "MailFixture.h"

using namespace pvtest;

namespace {

TEST(MailText, TrimAndSplit) {
    EXPECT_EQ(pv::TrimChar(' ', "  a b  "), "a b");
    EXPECT_EQ(pv::TrimChar('x', "xxaxbxx"), "axb");
    EXPECT_EQ(pv::TrimChar(' ', "   "), "");
    struct Case {
        QString text;
        QStringList pieces;
    } cases[] = {
        {"a, b ,,c,", {"a", "b", "", "c"}},
        {"alone", {"alone"}},
        {",", {""}},
        {"a,,", {"a", ""}},
        {" x , y ", {"x", "y"}},
        {"\tBoris ,Vera\t", {"\tBoris", "Vera\t"}},  // blanks only: a tab is part of the name
    };
    for (const Case& c : cases) {
        QStringList out;
        pv::SplitList(',', c.text, out);
        EXPECT_EQ(out, c.pieces) << c.text.toStdString();
    }
}

TEST(MailText, MessageFileNames) {
    QDateTime when(QDate(2024, 3, 5), QTime(14, 7, 9));
    EXPECT_EQ(pv::MessageFileName(2, 1047, when), "247240305140709.mpv");
    EXPECT_EQ(pv::MessageFileName(0, 2000, when), "00240305140709.mpv");
    EXPECT_EQ(pv::MessageFileName(3, -5, when), "3-5240305140709.mpv");
}

class FanOut : public MailTest {
  protected:
    // The frames that came to ws from index from on, up to and with the first one whose body is
    // body (waiting for it); empty when it never comes.
    static std::vector<QByteArray> UpTo(const pvws::Workstation& ws, std::size_t from,
                                        const QByteArray& body) {
        std::vector<QByteArray> out;
        WaitUntil([&] {
            out.clear();
            std::vector<pvws::Frame> frames = ws.Frames();
            for (std::size_t i = from; i < frames.size(); ++i) {
                out.push_back(frames[i].Body);
                if (frames[i].Body == body) return true;
            }
            return false;
        });
        if (out.empty() || out.back() != body) out.clear();
        return out;
    }
    static bool Has(const std::vector<QByteArray>& frames, const QByteArray& body) {
        return std::find(frames.begin(), frames.end(), body) != frames.end();
    }
};

TEST_F(FanOut, StoredMailGoesIntoEachMailboxAndTheOnlineRecipientIsTold) {
    StartMailServer();
    pvws::Workstation& anna = Online("127.0.0.2");
    pvws::Workstation& boris = Online("127.0.0.3");
    ASSERT_TRUE(anna.WaitFrames(3, 10000));  // Boris came online
    const std::size_t annaFrames = anna.FrameCount(), borisFrames = boris.FrameCount();
    QByteArray body = Stored("Boris,Vera,anna", "hello");
    SendAndWait(anna, body);

    ASSERT_TRUE(boris.WaitFrames(borisFrames + 1, 10000));
    pvws::Frame notice = boris.Frames().back();
    EXPECT_EQ(notice.Length, 4);
    EXPECT_EQ(notice.Code(), 6000);
    for (QString host : {"127.0.0.3", "127.0.0.4"}) {
        std::vector<pv::MailboxEntry> e = Entries(host);
        ASSERT_EQ(e.size(), 1u) << host.toStdString();
        EXPECT_EQ(e[0].EntryFlag, 1);
        EXPECT_EQ(e[0].EntryReserved, 0);
        EXPECT_EQ(e[0].FromName.text(), "Anna");
        EXPECT_EQ(e[0].FromHost.text(), "127.0.0.2");
        EXPECT_EQ(Message(e[0].FileName.text()), body) << "byte for byte";
    }
    EXPECT_TRUE(Names("127.0.0.3")[0].startsWith("0"));
    EXPECT_TRUE(Names("127.0.0.4")[0].startsWith("1"));
    EXPECT_EQ(IndexSize("127.0.0.2"), 0) << "anna is not Anna";
    SpinFor(50);
    EXPECT_EQ(anna.FrameCount(), annaFrames) << "Vera is offline, and nobody else is told";
    EXPECT_EQ(Leftovers().size(), 2);
}

TEST_F(FanOut, MailsInTheSameMomentNeverShareAFile) {
    StartMailServer();
    pvws::Workstation& anna = Online("127.0.0.2");
    QByteArray frames;
    for (int i = 0; i < 30; ++i) frames += Framed(Stored("Boris", QByteArray::number(i)));
    int handled = 0;
    pv::SetDispatchObserver([&](const pv::DispatchRecord&) { ++handled; });
    ASSERT_TRUE(anna.Send(frames));
    ASSERT_TRUE(WaitUntil([&] { return handled == 30; }));
    pv::SetDispatchObserver(nullptr);
    QStringList names = Names("127.0.0.3");
    ASSERT_EQ(names.size(), 30);
    for (int i = 0; i < 30; ++i)
        EXPECT_EQ(Message(names[i]).mid(sizeof(pv::MailHeader)), QByteArray::number(i));

    // The rule itself: the next free of name, name-1, name-2, ...
    pv::WriteFileAtomically(Pop3() + "/7.mpv", "x");
    pv::WriteFileAtomically(Pop3() + "/7-1.mpv", "x");
    EXPECT_EQ(pv::UniqueMessageName("7.mpv"), "7-2.mpv");
    EXPECT_EQ(pv::UniqueMessageName("8.mpv"), "8.mpv");
}

TEST_F(FanOut, LiveMessagesGoOnlyToOthersOnlineAndAreNeverStored) {
    StartMailServer();
    pvws::Workstation& anna = Online("127.0.0.2");
    pvws::Workstation& boris = Online("127.0.0.3");
    ASSERT_TRUE(anna.WaitFrames(3, 10000));
    const std::size_t annaFrames = anna.FrameCount(), borisFrames = boris.FrameCount();
    QByteArray body = Live("Anna,Boris,Vera", "now!");
    SendAndWait(anna, body);
    ASSERT_TRUE(boris.WaitFrames(borisFrames + 1, 10000));
    EXPECT_EQ(boris.Frames().back().Body, body);
    SpinFor(50);
    EXPECT_EQ(anna.FrameCount(), annaFrames) << "not back to its sender";
    EXPECT_TRUE(MessageFiles().isEmpty());
    for (QString host : {"127.0.0.2", "127.0.0.3", "127.0.0.4"}) EXPECT_EQ(IndexSize(host), 0);
}

// The sender is who the header names, not who sent the packet: a live message skips the user
// of its SenderName and reaches the workstation it came from.
TEST_F(FanOut, ALiveMessageSkipsTheUserItsHeaderNamesAsSender) {
    StartMailServer();
    pvws::Workstation& anna = Online("127.0.0.2");
    pvws::Workstation& boris = Online("127.0.0.3");
    pvws::Workstation& vera = Online("127.0.0.4");
    const std::size_t annaFrames = anna.FrameCount(), borisFrames = boris.FrameCount(),
                      veraFrames = vera.FrameCount();
    QByteArray body = Live("Anna,Boris,Vera", "signed by Boris", "Boris");
    SendAndWait(anna, body);
    EXPECT_FALSE(UpTo(anna, annaFrames, body).empty());
    EXPECT_FALSE(UpTo(vera, veraFrames, body).empty());
    // Sends to one user keep their order: had Boris been sent the message, it would come first.
    QByteArray mark = Live("Boris", "mark");
    SendAndWait(anna, mark);
    std::vector<QByteArray> got = UpTo(boris, borisFrames, mark);
    ASSERT_FALSE(got.empty());
    EXPECT_FALSE(Has(got, body));
}

// Only kind bytes 10 and 11 make a live message, forwarded and never stored; every other kind
// is stored mail.
TEST_F(FanOut, KindsTenAndElevenAreLiveAndEveryOtherKindIsStored) {
    StartMailServer();
    pvws::Workstation& anna = Online("127.0.0.2");
    pvws::Workstation& boris = Online("127.0.0.3");
    struct Case {
        int kind;
        bool live;
    } cases[] = {{10, true}, {11, true}, {0, false}, {1, false}, {12, false}, {255, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        QByteArray body = Stored("Boris", "of kind " + QByteArray::number(c.kind));
        body[4] = static_cast<char>(c.kind);
        const std::size_t entries = Entries("127.0.0.3").size(), frames = boris.FrameCount();
        const qsizetype files = MessageFiles().size();
        SendAndWait(anna, body);
        if (c.live) {
            EXPECT_FALSE(UpTo(boris, frames, body).empty());
            EXPECT_EQ(Entries("127.0.0.3").size(), entries);
            EXPECT_EQ(MessageFiles().size(), files);
        } else {
            EXPECT_FALSE(UpTo(boris, frames, Int32(6000)).empty()) << "new-mail notice";
            ASSERT_EQ(Entries("127.0.0.3").size(), entries + 1);
            EXPECT_EQ(Message(Names("127.0.0.3").back()), body);
        }
    }
}

// A live message is forwarded from memory: up to 524,288 bytes, the most reception keeps there;
// one byte more and it is spooled, and nobody gets it.
TEST_F(FanOut, ALiveMessageIsForwardedUpTo524288Bytes) {
    StartMailServer();
    pvws::Workstation& anna = Online("127.0.0.2");
    pvws::Workstation& boris = Online("127.0.0.3");
    const int header = static_cast<int>(sizeof(pv::MailHeader));
    struct Case {
        int size;
        bool forwarded;
    } cases[] = {{524288, true}, {524289, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        QByteArray body = Live("Boris", QByteArray(c.size - header, 'z'));
        ASSERT_EQ(body.size(), c.size);
        const std::size_t frames = boris.FrameCount();
        SendAndWait(anna, body);
        QByteArray mark = Live("Boris", "mark " + QByteArray::number(c.size));
        SendAndWait(anna, mark);
        std::vector<QByteArray> got = UpTo(boris, frames, mark);
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(Has(got, body), c.forwarded);
        EXPECT_TRUE(Leftovers().isEmpty()) << Leftovers().join(",").toStdString();
    }
}

TEST_F(FanOut, TheLongRecipientListFollowsTheHeader) {
    StartMailServer();
    pvws::Workstation& anna = Online("127.0.0.2");
    // Exactly as a workstation writes it: "Boris,Vera" and two zero bytes end the list early.
    QByteArray body = Stored(QString(), "content");
    pv::MailHeader h;
    std::memcpy(&h, body.constData(), sizeof h);
    h.Recipients.assignBytes(pv::kLongAddress, 13);
    QByteArray list("Boris,Vera\0\0", 12);
    body = QByteArray(reinterpret_cast<const char*>(&h), sizeof h) + Int32(12) + list + "content";
    SendAndWait(anna, body);
    EXPECT_EQ(Names("127.0.0.3").size(), 1);
    EXPECT_EQ(Names("127.0.0.4").size(), 1);
    EXPECT_EQ(Message(Names("127.0.0.4")[0]), body);

    // Ten thousand names, one of them known, at the very end.
    QStringList many;
    for (int i = 0; i < 9999; ++i) many << QString("nobody%1").arg(i);
    many << "Gleb";
    QByteArray big = Stored(many.join(","), "to Gleb");
    SendAndWait(anna, big);
    ASSERT_EQ(Names("127.0.0.5").size(), 1);
    EXPECT_TRUE(Names("127.0.0.5")[0].startsWith("9999"));
    EXPECT_EQ(Message(Names("127.0.0.5")[0]), big);
}

TEST_F(FanOut, BadPacketsStoreNothingAndTheNextMailIsServed) {
    StartMailServer();
    pvws::Workstation& anna = Online("127.0.0.2");
    QByteArray good = Stored("Boris", "fine");
    auto withLong = [&](std::int32_t length, const QByteArray& rest) {
        pv::MailHeader h;
        std::memcpy(&h, good.constData(), sizeof h);
        h.Recipients.assignBytes(pv::kLongAddress, 13);
        return QByteArray(reinterpret_cast<const char*>(&h), sizeof h) + Int32(length) + rest;
    };
    struct Case {
        const char* what;
        QByteArray body;
        QString logged;  // empty: nothing at all
    } cases[] = {
        {"header cut short", good.left(1000), pv::Msg(pv::Row::RequestError) + "127.0.0.2"},
        {"L negative", withLong(-1, "Boris"), pv::Msg(pv::Row::RequestError) + "127.0.0.2"},
        {"L beyond the body", withLong(6, "Boris"), pv::Msg(pv::Row::RequestError) + "127.0.0.2"},
        {"no length behind the header", good.left(1056).replace(32, 14, "\x0dLONG@@ADDRESS"),
         pv::Msg(pv::Row::RequestError) + "127.0.0.2"},
        {"empty list", Stored("", "x"), pv::Msg(pv::Row::IncorrectRecipient)},
        {"empty long list", withLong(0, ""), pv::Msg(pv::Row::IncorrectRecipient)},
        {"nobody known", Stored("nobody, boris ,ANNA", "x"), QString()},
        {"only separators", Stored(" , ,", "x"), QString()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        pv::EventLog::Instance().Clear();
        SendAndWait(anna, c.body);
        EXPECT_TRUE(MessageFiles().isEmpty());
        EXPECT_TRUE(Leftovers().isEmpty());
        QStringList log = Log();
        if (c.logged.isEmpty()) {
            EXPECT_TRUE(log.isEmpty()) << log.join("|").toStdString();
        } else {
            EXPECT_EQ(log, QStringList{c.logged});
        }
    }
    SendAndWait(anna, good);
    EXPECT_EQ(Names("127.0.0.3").size(), 1);
}

TEST_F(FanOut, ASpooledMailGivesEveryRecipientItsOwnCompleteFile) {
    StartMailServer();
    pvws::Workstation& anna = Online("127.0.0.2");
    QByteArray content(600000, '\0');
    for (int i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 13 + 1);
    QByteArray body = Stored("Boris,Vera,nobody,Boris", content);
    SendAndWait(anna, body);
    QStringList boris = Names("127.0.0.3"), vera = Names("127.0.0.4");
    ASSERT_EQ(boris.size(), 2);
    ASSERT_EQ(vera.size(), 1);
    EXPECT_TRUE(boris[1].startsWith("3"));
    for (const QString& n : boris + vera) EXPECT_EQ(Message(n), body) << n.toStdString();
    EXPECT_EQ(Leftovers().size(), 3) << "no spool file, no temporary file";

    // A spooled live message reaches nobody (too large to forward), and its spool file goes.
    pvws::Workstation& boriss = Online("127.0.0.3");
    const std::size_t before = boriss.FrameCount();
    SendAndWait(anna, Live("Boris", content));
    SpinFor(100);
    EXPECT_EQ(boriss.FrameCount(), before);
    EXPECT_EQ(Leftovers().size(), 3);
}

}  // namespace
