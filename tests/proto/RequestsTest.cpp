// Every request a workstation sends, answered end to end over loopback: workstations in two
// groups, their requests through reception to the dispatcher and the database, the answers back
// over their back-connections.
#include "ProtoFixture.h"
#include "db/Notes.h"

using namespace pvtest;

namespace {

const QString kA = "127.0.0.2", kB = "127.0.0.3", kC = "127.0.0.4", kD = "127.0.0.5";

// Group 1 (Anna, Boris, Clara) and group 2 (Dora), each with a database of ten days from today.
class Requests : public ProtoTest {
  protected:
    void Start(ServerOptions opt = {}) {
        WriteDatabase("g1.pvd", today_, 10);
        WriteDatabase("g2.pvd", today_, 10);
        opt.Databases = {"g1.pvd", "g2.pvd"};
        StartServer({{kA + "::Anna", kB + "::Boris", kC + "::Clara"}, {kD + "::Dora"}}, opt);
        a = &Online(kA);
        b = &Online(kB);
        c = &Online(kC);
        d = &Online(kD);
        // Everybody's status of everybody else has come before a test counts frames.
        for (pvws::Workstation* ws : {a, b, c, d}) SentSoFar(*ws, 0);
    }
    pvws::Workstation *a = nullptr, *b = nullptr, *c = nullptr, *d = nullptr;
};

TEST_F(Requests, AChangeIsWrittenPassedOnToTheGroupsOtherHostsAndAcknowledged) {
    Start();
    const std::size_t ma = a->FrameCount(), mb = b->FrameCount(), mc = c->FrameCount(),
                      md = d->FrameCount();
    // At a time of day: the day is the whole part, the notice carries the date as it came.
    const pv::Request sent = TitleChange(today_ + 2.75, "new title", 9);

    pvws::Frame notice = Change(*a, sent);
    ASSERT_EQ(notice.Code(), pv::kNoticeCode);
    pv::Request n = RequestOf(notice);
    EXPECT_EQ(+n.OrigCode, 2);
    EXPECT_EQ(+n.Date, today_ + 2.75);
    EXPECT_EQ(+n.Tag, 9);
    EXPECT_EQ(n.Text.text(), QString("day %1").arg(today_ + 2));  // the title it replaced
    EXPECT_EQ(notice.Length, 2346);
    EXPECT_EQ(StoredDays("g1.pvd")[2].Title.text(), "new title");
    EXPECT_EQ(StoredDays("g2.pvd")[2].Title.text(), QString("day %1").arg(today_ + 2));

    // The other hosts of the group get the request as it was sent; the sender and the other
    // group get nothing of it.
    for (pvws::Workstation* ws : {b, c}) {
        std::vector<pvws::Frame> got = SentSoFar(*ws, ws == b ? mb : mc);
        ASSERT_EQ(got.size(), 1u) << ws->Address().toStdString();
        EXPECT_EQ(got[0].Body, pvws::Bytes(sent));
    }
    std::vector<pvws::Frame> sender = SentSoFar(*a, ma);
    ASSERT_EQ(sender.size(), 1u);
    EXPECT_EQ(sender[0].Code(), pv::kNoticeCode);
    EXPECT_TRUE(SentSoFar(*d, md).empty());
}

// Users whose Host is the sender's are left out of the pass-on: the other users on the sender's
// own workstation have the change already. Server.ini cannot list one host twice, so Clara's
// record is given Anna's host here, after both came online.
TEST_F(Requests, UsersOnTheSendersWorkstationAreLeftOutOfThePassOn) {
    Start();
    pv::User& clara = User(kC);
    clara.Host = kA;
    const std::size_t ma = a->FrameCount(), mb = b->FrameCount(), mc = c->FrameCount();
    ASSERT_EQ(Change(*a, TitleChange(today_ + 1, "from Anna")).Code(), pv::kNoticeCode);
    EXPECT_EQ(SentSoFar(*b, mb).size(), 1u);
    EXPECT_TRUE(SentSoFar(*c, mc).empty());

    const std::size_t ma2 = a->FrameCount(), mc2 = c->FrameCount();
    ASSERT_EQ(Change(*b, TitleChange(today_ + 1, "from Boris")).Code(), pv::kNoticeCode);
    EXPECT_EQ(SentSoFar(*a, ma2).size(), 1u);
    EXPECT_EQ(SentSoFar(*c, mc2).size(), 1u);
    EXPECT_EQ(SentSoFar(*a, ma).size(), 2u);  // its own notice, then Boris's change
    clara.Host = kC;
}

// Each change code against the stored day, in one session: what the notice says it answered and
// which old values it carries back.
TEST_F(Requests, NoticesCarryTheSavedValuesAndTheAnsweredCode) {
    Start();
    const double day = today_ + 1;
    struct Case {
        std::int32_t code, sub;
        QString label, text;
        std::int32_t origCode;
        QString savedLabel, savedText;
    } cases[] = {
        {2, 0, "", "T", 2, "", QString("day %1").arg(day)},
        {4, 3, "10.30", "meeting", 4, "L3", QString("row of %1").arg(day)},
        {6, 1, "1", "inserted", 6, "1", "e1"},
        {16, 0, "", "", 16, "1", "e0"},       // Label stays as the last saving change left it
        {26, 0, "", "", 26, "1", "e0"},       // nothing saved: the same values again
        {40, 5, "x", "new row", 41, "", ""},  // emptied
        {41, 5, "", "", 40, "", ""},
        {4, 3, "11.00", "moved", 4, "10.30", "meeting"},  // something saved for 42 to empty
        {42, 7, "q", "w", 41, "", ""},
        {77, 0, "", "", 77, "", ""},  // no change of its own, acknowledged all the same
    };
    for (const Case& k : cases) {
        pv::Request r = pvws::NewRequest(k.code, k.sub);
        r.Date = day;
        r.Label.assign(k.label);
        r.Text.assign(k.text);
        pvws::Frame f = Change(*a, r);
        ASSERT_EQ(f.Code(), pv::kNoticeCode) << k.code;
        pv::Request n = RequestOf(f);
        EXPECT_EQ(+n.OrigCode, k.origCode) << k.code;
        EXPECT_EQ(+n.SubCode, k.sub) << k.code;
        EXPECT_EQ(n.Label.text(), k.savedLabel) << k.code;
        EXPECT_EQ(n.Text.text(), k.savedText) << k.code;
        EXPECT_EQ(+n.SourceDate, 0) << k.code;
        EXPECT_EQ(+n.DayCount, 0) << k.code;
    }
    pv::DayRecord now = StoredDays("g1.pvd")[1];
    EXPECT_EQ(now.Title.text(), "T");
    EXPECT_EQ(now.SlotTexts[3].text(), "moved");
    EXPECT_EQ(now.List1[0].text(), "e0");  // deleted and put back
    EXPECT_EQ(now.List1[1].text(), "inserted");

    // Notes: the notice carries the old notes, the day the new ones.
    pv::Request notes = pvws::NewRequest(3);
    notes.Date = day;
    pv::EncodeNotes(notes.Memo, "first");
    Change(*a, notes);
    pv::EncodeNotes(notes.Memo, "second");
    EXPECT_EQ(pv::DecodeNotes(RequestOf(Change(*a, notes)).Memo), "first");
    EXPECT_EQ(pv::DecodeNotes(StoredDays("g1.pvd")[1].Memo), "second");
}

TEST_F(Requests, CopyDataReachesTheWholeGroupIncludingTheSender) {
    Start();
    const std::size_t md = d->FrameCount();
    const double from = today_ + 1, to = today_ + 4 + 0.25;
    pvws::CopySections titleOnly{true, false, false, false, false};
    std::vector<std::size_t> marks = {a->FrameCount(), b->FrameCount(), c->FrameCount()};
    ASSERT_TRUE(a->SendFrame(pvws::CopyRequest(from, to, titleOnly)));
    int i = 0;
    for (pvws::Workstation* ws : {a, b, c}) {
        std::optional<pvws::Frame> f = Await(
            *ws, marks[static_cast<std::size_t>(i++)],
            [](const pvws::Frame& x) { return Matches(x, pv::kDayReplyCode, pv::kDayReplyCopy); });
        ASSERT_TRUE(f) << ws->Address().toStdString();
        ASSERT_EQ(f->Length, 390386);
        pv::DayReplyHeader h;
        std::memcpy(&h, f->Body.constData(), sizeof h);
        EXPECT_EQ(+h.Date, to);  // as received
        EXPECT_EQ(+h.DayCount, 7);
        pv::DayRecord first;
        std::memcpy(&first, f->Body.constData() + sizeof h, sizeof first);
        EXPECT_EQ(first.Date, today_ + 4);
        EXPECT_EQ(first.Title.text(), QString("day %1").arg(from));
        EXPECT_EQ(first.SlotTexts[3].text(), QString("row of %1").arg(today_ + 4));
    }
    EXPECT_EQ(StoredDays("g1.pvd")[4].Title.text(), QString("day %1").arg(from));
    EXPECT_TRUE(SentSoFar(*d, md).empty());
}

TEST_F(Requests, ReadsAnswerTheSenderWithAtMostSevenDays) {
    Start();
    const QByteArray before = dir_.Read("g1.pvd");
    struct Case {
        double date;
        int count, days;
        double firstDay;
    } cases[] = {
        {today_ + 0.5, 3, 3, today_},   {today_ + 8, 0, 0, 0},
        {today_ + 8, 9, 7, today_ + 8},  // two stored, five from the template
        {today_, 65535, 7, today_},     {0, 1, 1, 0},
        {std::nan(""), 2, 2, 0},        {INFINITY, 1, 1, 0},
    };
    const std::size_t mb = b->FrameCount();
    for (const Case& k : cases) {
        pvws::Frame f = Ask(*a, pvws::ReadRequest(k.date, k.count), [](const pvws::Frame& x) {
            return Matches(x, pv::kDayReplyCode, pv::kDayReplyRead);
        });
        ASSERT_EQ(f.Length, 24 + k.days * 55766) << k.count;
        pv::DayReplyHeader h;
        std::memcpy(&h, f.Body.constData(), sizeof h);
        EXPECT_EQ(+h.DayCount, k.days);
        EXPECT_EQ(std::memcmp(&h.Date, &k.date, 8), 0);  // as received, NaN included
        for (int i = 0; i < k.days; ++i) {
            pv::DayRecord day;
            std::memcpy(&day, f.Body.constData() + 24 + i * 55766, sizeof day);
            EXPECT_EQ(day.Date, k.firstDay + i);
            const bool stored = k.firstDay + i >= today_ && k.firstDay + i < today_ + 10;
            EXPECT_EQ(day.Title.text(), stored ? QString("day %1").arg(day.Date) : QString());
            EXPECT_EQ(day.SlotTimes[0].text(), stored ? QString() : QString(" 9.00"));
        }
    }
    EXPECT_EQ(dir_.Read("g1.pvd"), before);
    EXPECT_TRUE(SentSoFar(*b, mb).empty());
}

TEST_F(Requests, IdentifyAnswersWithTheNameTheServerMarkAndTheFirstDate) {
    Start();
    pv::Request r = pvws::NewRequest(pv::kRequestCode, pv::kIdentifySub);
    auto* bytes = reinterpret_cast<std::uint8_t*>(&r);
    for (std::size_t i = 12; i < sizeof r; ++i) bytes[i] = static_cast<std::uint8_t>(i * 13 + 1);
    pvws::Frame f = Ask(*b, pvws::Bytes(r), [](const pvws::Frame& x) {
        return Matches(x, pv::kRequestCode, pv::kIdentifyReplySub);
    });
    ASSERT_EQ(f.Length, 2346);
    pv::Request expected = r;
    expected.SubCode = 2;
    expected.Text.assign(QString("Boris"));
    std::memset(&expected.Label, 0, 6);
    auto* e = reinterpret_cast<std::uint8_t*>(&expected);
    std::memcpy(e + 298, "\x06SERVER", 7);
    std::memset(e + 555, 0, 8);  // this database still takes days in front of its first
    EXPECT_EQ(f.Body, pvws::Bytes(expected));
}

TEST_F(Requests, SomeRequestsAreAnsweredByNothing) {
    Start();
    const std::size_t ma = a->FrameCount(), mb = b->FrameCount();
    const QStringList before = Log();
    for (std::int32_t sub : {0, 2, 4, 6, -1})
        ASSERT_TRUE(a->SendFrame(pvws::Bytes(pvws::NewRequest(pv::kRequestCode, sub))));
    EXPECT_TRUE(SentSoFar(*a, ma).empty());
    EXPECT_EQ(Log(), before);

    // A workstation reporting a fault in its network settings: one line with its host.
    ASSERT_TRUE(a->SendFrame(pvws::Bytes(pvws::NewRequest(pv::kNetworkFaultCode))));
    EXPECT_TRUE(SentSoFar(*a, ma).empty());
    EXPECT_EQ(Log().mid(before.size()), QStringList{"Error in network settings on computer " + kA});
    EXPECT_TRUE(SentSoFar(*b, mb).empty());
}

TEST_F(Requests, TheMailboxRequestHandsTheSenderToTheDelivery) {
    Start();
    // The requests go to the dispatcher with a mailbox sender of the test's own.
    struct AskedFor final : pv::FrameHandler, pv::MailboxSender {
        void DatabaseRequest(pv::User& user, const QString& host, const std::uint8_t* body,
                             std::int32_t length) const noexcept override {
            pv::HandleDBRequest(user, host, body, length, this);
        }
        void MailPacket(pv::User&, const QString&, pv::MailBody&,
                        const QString&) const noexcept override {}
        void SendMailbox(pv::User& u) const override { asked.push_back(u.UserName); }
        mutable std::vector<QString> asked;
    } route;
    const std::vector<QString>& asked = route.asked;
    const pv::FrameHandler* server = pv::Net().reception.SetFrameHandler(&route);
    const std::size_t ma = a->FrameCount();
    ASSERT_TRUE(c->SendFrame(pvws::MailboxRequest()));
    EXPECT_TRUE(WaitUntil([&] { return !asked.empty(); }));
    pv::Net().reception.SetFrameHandler(server);
    EXPECT_EQ(asked, std::vector<QString>{"Clara"});
    EXPECT_TRUE(SentSoFar(*a, ma).empty());
}

TEST_F(Requests, ShortBodiesReadAsPaddedWithZeroBytes) {
    Start();
    const std::size_t mb = b->FrameCount();
    // Code and sub-code only: the identify reply is still a whole record.
    pvws::Frame id = Ask(*a, pvws::IdentifyRequest().left(8), [](const pvws::Frame& x) {
        return Matches(x, pv::kRequestCode, pv::kIdentifyReplySub);
    });
    pv::Request expected = pvws::NewRequest(pv::kRequestCode, pv::kIdentifyReplySub);
    expected.Text.assign(QString("Anna"));
    std::memcpy(reinterpret_cast<char*>(&expected) + 298, "\x06SERVER", 7);
    EXPECT_EQ(id.Body, pvws::Bytes(expected));

    // A read cut behind its day count.
    pvws::Frame days = Ask(*a, pvws::ReadRequest(today_, 2).left(30), [](const pvws::Frame& x) {
        return Matches(x, pv::kDayReplyCode, pv::kDayReplyRead);
    });
    EXPECT_EQ(days.Length, 24 + 2 * 55766);

    // A title change cut inside its text: passed on as the whole record it was read as.
    pv::Request change = TitleChange(today_ + 3, "abcdef");
    QByteArray cut = pvws::Bytes(change).left(45);  // length byte and two letters of six
    pvws::Frame notice =
        Ask(*a, cut, [](const pvws::Frame& x) { return x.Code() == pv::kNoticeCode; });
    EXPECT_EQ(notice.Length, 2346);
    std::vector<pvws::Frame> passed = SentSoFar(*b, mb);
    ASSERT_EQ(passed.size(), 1u);
    EXPECT_EQ(passed[0].Body, cut + QByteArray(2346 - 45, '\0'));
    EXPECT_EQ(StoredDays("g1.pvd")[3].Title.length(), 6u);  // the text as it came, zeros behind
    EXPECT_EQ(StoredDays("g1.pvd")[3].Title.bytes(), std::string_view("ab\0\0\0\0", 6));
}

// Rows and entries out of range change nothing; a day number that is no day writes nothing.
// Each is answered as usual, nothing stored is lost and the others are served throughout.
TEST_F(Requests, HostileChangesLoseNothing) {
    Start();
    const std::vector<pv::DayRecord> before = StoredDays("g1.pvd");
    struct Case {
        std::int32_t code, sub;
    } outOfRange[] = {{4, 70}, {4, -1},  {40, 70},         {41, 1000000}, {6, 60},
                      {7, -5}, {16, 60}, {17, 2147483647}, {26, 60},      {27, -2147483647 - 1}};
    for (const Case& k : outOfRange) {
        pv::Request r = pvws::NewRequest(k.code, k.sub);
        r.Date = today_ + 5;
        r.Label.assign(QString("1"));
        r.Text.assign(QString("never"));
        EXPECT_EQ(Change(*a, r).Code(), pv::kNoticeCode) << k.code << " " << k.sub;
    }
    for (double bad : {0.0, 0.9, -0.5, std::nan(""), double(INFINITY), -double(INFINITY), 1e300}) {
        EXPECT_EQ(Change(*a, TitleChange(bad, "never")).Code(), pv::kNoticeCode);
        EXPECT_TRUE(LogHas("Incorrect Date in received data."));
    }
    std::vector<pv::DayRecord> after = StoredDays("g1.pvd");
    ASSERT_EQ(after.size(), before.size());
    for (std::size_t i = 0; i < after.size(); ++i)
        EXPECT_EQ(std::memcmp(&after[i], &before[i], sizeof after[i]), 0) << i;
    // Boris is served all the while.
    EXPECT_EQ(
        Ask(*b, pvws::ReadRequest(today_, 1),
            [](const pvws::Frame& x) { return Matches(x, pv::kDayReplyCode, pv::kDayReplyRead); })
            .Length,
        24 + 55766);
}

// The database's start is closed (an archive exists): a day in front of the first cannot be
// made, and identify tells the workstations where the database starts.
TEST_F(ProtoTest, AClosedDatabaseRefusesADayInFrontOfItsFirst) {
    WriteDatabase("g.pvd", today_ + 2, 5);
    dir_.Write("g.arc", {});
    StartServer({{kA + "::Anna", kB + "::Boris"}}, {.Databases = {"g.pvd"}});
    pvws::Workstation& a = Online(kA);
    pvws::Workstation& b = Online(kB);
    SentSoFar(a, 0);
    SentSoFar(b, 0);
    const std::size_t ma = a.FrameCount(), mb = b.FrameCount();
    const QByteArray before = dir_.Read("g.pvd");

    pv::Request change = TitleChange(today_ + 1, "too early", 4);
    pvws::Frame refusal = Change(a, change);
    pv::Request expected = change;
    expected.Code = pv::kRefusalCode;
    expected.OrigCode = 2;
    EXPECT_EQ(refusal.Body, pvws::Bytes(expected));

    pv::Request copy = pvws::RequestOf(pvws::CopyRequest(today_ + 3, today_, {}));
    refusal = Change(a, copy);
    expected = copy;
    expected.Code = pv::kRefusalCode;
    expected.OrigCode = pv::kCopyDataCode;
    EXPECT_EQ(refusal.Body, pvws::Bytes(expected));

    std::vector<pvws::Frame> got = SentSoFar(a, ma);
    ASSERT_EQ(got.size(), 2u);  // the two refusals, no notice, no days
    EXPECT_TRUE(SentSoFar(b, mb).empty());
    EXPECT_EQ(dir_.Read("g.pvd"), before);
    EXPECT_TRUE(LogHas("Unable to insert data at the beginning of filled database - Group 1"));

    pvws::Frame id = Ask(b, pvws::IdentifyRequest(), [](const pvws::Frame& x) {
        return Matches(x, pv::kRequestCode, pv::kIdentifyReplySub);
    });
    double first;
    std::memcpy(&first, id.Body.constData() + 555, 8);
    EXPECT_EQ(first, today_ + 2);
}

TEST_F(ProtoTest, AGroupWithoutDatabaseStillAcknowledgesItsChanges) {
    StartServer({{kA + "::Anna", kB + "::Boris"}});
    pvws::Workstation& a = Online(kA);
    pvws::Workstation& b = Online(kB);
    SentSoFar(a, 0);
    SentSoFar(b, 0);
    const std::size_t mb = b.FrameCount();
    pvws::Frame notice = Change(a, TitleChange(today_, "nowhere", 3));
    ASSERT_EQ(notice.Code(), pv::kNoticeCode);
    EXPECT_EQ(+RequestOf(notice).OrigCode, 2);
    EXPECT_EQ(+RequestOf(notice).Tag, 3);
    EXPECT_TRUE(SentSoFar(b, mb).empty());  // nothing passed on
    // A read finds no file to read: row 41 and no answer.
    const std::size_t ma = a.FrameCount();
    ASSERT_TRUE(a.SendFrame(pvws::ReadRequest(today_, 1)));
    EXPECT_TRUE(SentSoFar(a, ma).empty());
    EXPECT_TRUE(LogHas("Error processing of request from " + kA));
}

}  // namespace
