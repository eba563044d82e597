// The spool file of a large body is the spare made ahead, renamed, whenever one fits; else it is
// created as the frame begins. On the in-memory file system, which records every creation and
// rename, and through the reception harness's source, so that nothing but the spool file moves.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/DispatchSpy.h"
#include "support/PowerCutSim.h"
#include "support/ReceptionHarness.h"
#include "support/TempDir.h"

namespace {

using pvtest::SimFiles;

QByteArray Int32(std::int32_t v) {
    return QByteArray(reinterpret_cast<const char*>(&v), 4);
}

bool Eventually(const std::function<bool()>& done) {
    for (int i = 0; i < 5000 && !done(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return done();
}

int Count(const std::vector<SimFiles::Event>& events, SimFiles::Event::Kind kind,
          const QString& path) {
    int n = 0;
    for (const SimFiles::Event& e : events) n += e.kind == kind && e.path == path ? 1 : 0;
    return n;
}

class SpareSpool : public ::testing::Test {
  protected:
    SpareSpool() {
        pv::Core().ui.Open();
        pv::EventLog::Instance().SetEcho(nullptr);
        // A real directory for the user's index; the spool files go through the seam only.
        pv::Core().pop3Dir = pop3_;
        pv::CreateGroups(1);
        pv::CreateUsers(pv::Net().groups[0], 1);
        pv::BuildUser(0, 1, "127.0.0.2::Anna");
        pv::Net().groups[0].Users[0].ServerHandle = pvfuzz::MemorySource::kHandle;
        pv::Net().db.ReplaceFiles(&files_);
        spy_.Watch(net_.reception, [this](const pv::DispatchRecord& r) {
            spoolName_ = r.SpoolName;
            spooled_ = files_.Get(r.SpoolName);
            spareDuringFrame_ = files_.Has(Spare(pv::Core().pop3Dir));
        });
    }
    ~SpareSpool() override {
        net_.reception.SetFrameHandler(nullptr);
        net_.reception.Spare().Drop();
        spy_.Stop();
        pv::Net().db.ReplaceFiles(nullptr);
        pv::EventLog::Instance().Clear();
    }

    // One mail body above the in-memory limit, through reception a turn at a time.
    void Receive(const QByteArray& body) {
        const QByteArray frame = Int32(static_cast<std::int32_t>(body.size())) + body;
        pvfuzz::MemorySource source(reinterpret_cast<const std::uint8_t*>(frame.constData()),
                                    static_cast<std::size_t>(frame.size()));
        source.Arrive(static_cast<std::size_t>(frame.size()));
        while (source.Available() > 0)
            ASSERT_EQ(net_.reception.ReadIncoming(source), pv::ReadOutcome::Drained);
    }

    static QString Spare(const QString& pop3) { return pop3 + "/" + pv::kSpareSpoolName; }

    pvtest::TempDir dir_;
    const QString pop3_ = dir_.Path();
    const QString moved_ = dir_.Path() + "-moved";
    pv::CoreState core_;
    pv::NetState net_;
    pvtest::DispatchSpy spy_;
    bool SpareReady() const { return net_.reception.Spare().Ready(); }
    SimFiles files_;
    QString spoolName_;
    QByteArray spooled_;
    bool spareDuringFrame_ = false;
};

QByteArray MailBody(int n) {
    QByteArray b(n, '\0');
    for (int i = 0; i < n; ++i) b[i] = static_cast<char>(i * 7 + 3);
    const std::int32_t code = pv::kMailCode;
    std::memcpy(b.data(), &code, 4);
    return b;
}

TEST_F(SpareSpool, ALargeBodysSpoolFileIsTheSpareRenamedWhenOneIsReady) {
    const QByteArray body = MailBody(pv::kInMemoryLimit + 70000);
    net_.reception.Spare().Keep();
    ASSERT_TRUE(Eventually([this] { return SpareReady(); }));
    files_.StartRecording();
    Receive(body);

    ASSERT_TRUE(spoolName_.startsWith(pop3_ + "/127.0.0.2"));
    EXPECT_TRUE(spoolName_.endsWith(".buf"));
    EXPECT_EQ(spooled_, body);
    EXPECT_FALSE(spareDuringFrame_) << "the next spare waits for the frame's end: a create in "
                                       "POP3 would hold up the frame's own rename there";
    ASSERT_TRUE(Eventually([this] { return SpareReady(); })) << "the next spare is made";
    files_.StopRecording();
    // The frame only renamed; the create was the worker's, for the next spare.
    const std::vector<SimFiles::Event> events = files_.Events();
    EXPECT_EQ(Count(events, SimFiles::Event::Create, spoolName_), 0);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front().kind, SimFiles::Event::Rename);
    EXPECT_EQ(events.front().from, Spare(pop3_));
    EXPECT_EQ(events.front().path, spoolName_);
    EXPECT_EQ(Count(events, SimFiles::Event::Create, Spare(pop3_)), 1);
    EXPECT_FALSE(files_.Has(spoolName_)) << "nobody took the spool file over";

    net_.reception.Spare().Drop();
    EXPECT_FALSE(files_.Has(Spare(pop3_)));
}

TEST_F(SpareSpool, WithoutASpareThatFitsTheSpoolFileIsCreatedAsTheFrameBegins) {
    struct Case {
        const char* name;
        bool kept;   // a spare is kept at all
        bool moved;  // POP3 moves once the spare is ready
    } cases[] = {
        {"none is kept", false, false},
        {"the spare is in the POP3 directory of before", true, true},
    };
    const QByteArray body = MailBody(pv::kInMemoryLimit + 1);
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        pv::Core().pop3Dir = pop3_;
        if (k.kept) {
            net_.reception.Spare().Keep();
            ASSERT_TRUE(Eventually([this] { return SpareReady(); }));
        }
        if (k.moved) pv::Core().pop3Dir = moved_;
        files_.StartRecording();
        Receive(body);
        if (k.kept) {
            ASSERT_TRUE(Eventually([this] { return SpareReady(); }));
        }
        files_.StopRecording();
        const std::vector<SimFiles::Event> events = files_.Events();

        EXPECT_EQ(spooled_, body);
        EXPECT_EQ(Count(events, SimFiles::Event::Create, spoolName_), 1);
        for (const SimFiles::Event& e : events) EXPECT_NE(e.kind, SimFiles::Event::Rename);
        if (k.moved) {
            EXPECT_FALSE(files_.Has(Spare(pop3_))) << "the old directory's spare goes";
            EXPECT_TRUE(files_.Has(Spare(moved_))) << "and one is made in the new one";
        } else {
            EXPECT_FALSE(SpareReady());
            EXPECT_TRUE(files_.Paths().isEmpty());
        }
        net_.reception.Spare().Drop();
    }
}

// A spare made through a file system that has been replaced since may belong to one that is gone:
// it is let go of without being closed or removed through it, now or when its owner goes.
TEST_F(SpareSpool, ASpareMadeByAReplacedFileSystemIsNeverTouchedAgain) {
    net_.reception.Spare().Keep();
    ASSERT_TRUE(Eventually([this] { return SpareReady(); }));
    SimFiles later;
    pv::Net().db.ReplaceFiles(&later);
    EXPECT_EQ(net_.reception.Spare().Take(pop3_ + "/127.0.0.21.buf"), nullptr);
    EXPECT_FALSE(SpareReady());
    EXPECT_TRUE(files_.Has(Spare(pop3_))) << "not removed through the file system it was made in";
    net_.reception.Spare().Drop();
    pv::Net().db.ReplaceFiles(&files_);
}

// The mail routine's worker takes the next spare's making on while the frame is dispatched (a
// large mail then starts one thread, not two). Run there, it makes the spare; dropped unrun (no
// worker could start), it gives the making back, and the next frame's end makes one again.
TEST_F(SpareSpool, TheNextSparesMakingTakenOnByAnotherWorker) {
    std::shared_ptr<pv::SpareJob> job;
    // A mail route that only takes the job on, as the mail routine does.
    struct TakesTheJob final : pv::FrameHandler {
        TakesTheJob(pv::SpareSpool& spare, std::shared_ptr<pv::SpareJob>& job)
            : spare(spare), job(job) {}
        void DatabaseRequest(pv::User&, const QString&, const std::uint8_t*,
                             std::int32_t) const noexcept override {}
        void MailPacket(pv::User&, const QString&, pv::MailBody&,
                        const QString&) const noexcept override {
            job = spare.TakeJob();
        }
        pv::SpareSpool& spare;
        std::shared_ptr<pv::SpareJob>& job;
    } handler(net_.reception.Spare(), job);
    net_.reception.SetFrameHandler(&handler);
    const QByteArray body = MailBody(pv::kInMemoryLimit + 1);
    for (const bool run : {true, false}) {
        SCOPED_TRACE(run ? "run on the worker" : "dropped unrun");
        net_.reception.Spare().Keep();
        ASSERT_TRUE(Eventually([this] { return SpareReady(); }));
        Receive(body);
        ASSERT_TRUE(job) << "a spare is due once the frame has taken the one that was ready";
        EXPECT_FALSE(net_.reception.Spare().TakeJob()) << "one making at a time";
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_FALSE(SpareReady()) << "the frame's end left the making to the job";
        if (run) {
            std::thread([&] { job->Run(); }).join();
            EXPECT_TRUE(SpareReady());
            job.reset();
            EXPECT_TRUE(SpareReady());
        } else {
            job.reset();
            net_.reception.SetFrameHandler(nullptr);
            Receive(body);
            EXPECT_TRUE(Eventually([this] { return SpareReady(); })) << "the making was given back";
        }
        net_.reception.Spare().Drop();
    }
}

}  // namespace
