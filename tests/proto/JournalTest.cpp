// The change journal as the request protocol keeps it: a stored change or copy is in the
// journal, with the sender's name and host, by the time the sender hears of it; a refused one
// is not.
#include <QFile>

#include "ProtoFixture.h"
#include "db/Journal.h"

using namespace pvtest;

namespace {

const QString kA = "127.0.0.2", kB = "127.0.0.3";

class JournalRequests : public ProtoTest {
  protected:
    void Start() {
        db_ = WriteDatabase("g1.pvd", today_, 10);
        ServerOptions opt;
        opt.Databases = {"g1.pvd"};
        StartServer({{kA + "::Anna", kB + "::Boris"}}, opt);
        a = &Online(kA);
        SentSoFar(*a, 0);
    }
    std::vector<pv::JournalEntry> Entries() const {
        std::vector<pv::JournalEntry> out;
        QFile f(pv::JournalPath(db_));
        if (!f.open(QIODevice::ReadOnly)) return out;
        for (const QByteArray& line : f.readAll().split('\n'))
            if (auto e = pv::ParseJournalLine(line)) out.push_back(*e);
        return out;
    }
    QString db_;
    pvws::Workstation* a = nullptr;
};

TEST_F(JournalRequests, TheJournalHoldsAChangeBeforeItsNoticeArrives) {
    Start();
    pvws::Frame notice = Change(*a, TitleChange(today_ + 2, "new title"));
    ASSERT_EQ(notice.Code(), pv::kNoticeCode);
    auto entries = Entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].user, "Anna");
    EXPECT_EQ(entries[0].host, kA);
    EXPECT_EQ(entries[0].code, 2);
    EXPECT_EQ(entries[0].day, pv::DayText(today_ + 2));
    EXPECT_EQ(entries[0].oldText, QString("day %1").arg(today_ + 2));
    EXPECT_EQ(entries[0].newText, "new title");
}

TEST_F(JournalRequests, ACopyIsJournalledAndARefusedChangeIsNot) {
    Start();
    pvws::CopySections titleOnly{true, false, false, false, false};
    const std::size_t mark = a->FrameCount();
    ASSERT_TRUE(a->SendFrame(pvws::CopyRequest(today_ + 1, today_ + 4, titleOnly)));
    ASSERT_TRUE(Await(*a, mark, [](const pvws::Frame& x) {
        return Matches(x, pv::kDayReplyCode, pv::kDayReplyCopy);
    }));
    // Day 0 is no day: nothing is written and nothing journalled.
    Change(*a, TitleChange(0, "nowhere"));
    auto entries = Entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].code, 50);
    EXPECT_EQ(entries[0].day, pv::DayText(today_ + 4));
    EXPECT_EQ(entries[0].newText, QString("day %1").arg(today_ + 1));
}

}  // namespace
