// Reception over real loopback connections: frames cut from the stream however it arrives,
// small bodies in memory, large ones spooled, and the broken streams that must not stop the
// server.
#include "core/Messages.h"
#include "platform/File.h"
#include "support/NetFixture.h"

using namespace pvtest;

namespace {

// Each test starts from a running server with Anna and Boris in one group. The dispatch watcher
// turns every request the reception hands on into a Seen entry, so a test sends bytes from a
// workstation, waits for seen_ to grow and then compares the entries.
class Reception : public NetTest {
  protected:
    void SetUp() override {
        StartServer({{"127.0.0.2::Anna", "127.0.0.3::Boris"}});
        // The spool file is examined inside the callback because a file that nobody takes over is
        // gone once the dispatch is done; a test that looked after its wait would find nothing.
        WatchDispatch([this](const pv::DispatchRecord& r) {
            // Aggregate initialisation follows the field order of Seen, so a field added or moved
            // there must be matched here. The last two stay false and 0 for a body held in memory.
            Seen s{r.user->Host, r.Command, r.Length, r.Spooled, r.SpoolName, r.Body, false, 0};
            if (r.Spooled) {
                s.SpoolExisted = pv::FileExists(r.SpoolName);
                s.SpoolSize = pv::ReadWholeFile(r.SpoolName).size();
            }
            seen_.push_back(s);
        });
    }
    struct Seen {
        QString Host;
        std::int32_t Command;
        std::int32_t Length;
        bool Spooled;
        QString SpoolName;
        QByteArray Body;
        bool SpoolExisted;
        qsizetype SpoolSize;
    };
    std::vector<Seen> seen_;
};

TEST_F(Reception, FramesAreCutFromTheStreamHoweverItArrives) {
    pvws::Workstation& anna = Online("127.0.0.2");
    // The stream is 2350 + 14 + 4 + 304 = 2672 bytes, each frame being its body behind a four-byte
    // length. In pieces of 3, the piece at offset 2349 holds the last byte of the first frame and
    // two bytes of the next length; in pieces of 1000, the third write carries the end of the
    // first frame and all the others.
    const QByteArray a = Body(1000, 2346), b = Body(50, 10), c = Body(1000, 300);
    const QByteArray stream = Framed(a) + Framed(b) + Framed(QByteArray()) + Framed(c);

    struct Case {
        const char* name;
        int piece;  // bytes per write; 0 = the whole stream at once
    } cases[] = {{"all in one write", 0},
                 {"one byte at a time", 1},
                 {"pieces of 3", 3},
                 {"pieces of 1000", 1000}};
    // The cases share one connection, so a byte lost or left over in one case would shift the
    // frame boundaries of the next.
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        seen_.clear();
        if (k.piece == 0) {
            ASSERT_TRUE(anna.Send(stream));
        } else {
            for (qsizetype at = 0; at < stream.size(); at += k.piece) {
                ASSERT_TRUE(anna.Send(stream.mid(at, k.piece)));
                // Each small piece is its own read notification.
                if (k.piece < 10) {
                    // Without this wait the kernel could join several writes, and the server would
                    // no longer meet a cut at each piece.
                    ASSERT_TRUE(WaitUntil([] { return ServerTookWhatItCan("127.0.0.2"); }));
                }
            }
        }
        ASSERT_TRUE(WaitUntil([&] { return seen_.size() >= 3; }));
        // The wait above ends at the third dispatch, so a fourth that came late would be missed
        // without these extra 20 ms before the exact count.
        SpinFor(20);
        ASSERT_EQ(seen_.size(), 3u) << "the zero-length frame dispatches nothing";
        EXPECT_EQ(seen_[0].Body, a);
        EXPECT_EQ(seen_[1].Body, b);
        EXPECT_EQ(seen_[2].Body, c);
        EXPECT_EQ(seen_[1].Command, 50);
        EXPECT_EQ(seen_[0].Host, "127.0.0.2");
    }
}

TEST_F(Reception, BodiesAboveTheInMemoryLimitAreSpooledAndNeverLeftBehind) {
    pvws::Workstation& anna = Online("127.0.0.2");
    // The limit itself still counts as in memory: a body of exactly kInMemoryLimit bytes arrives
    // in Body with no spool name, and one byte more goes to a file.
    const QByteArray atLimit = Body(pv::kMailCode, pv::kInMemoryLimit);
    const QByteArray above = Body(pv::kMailCode, pv::kInMemoryLimit + 1);
    ASSERT_TRUE(anna.SendFrame(atLimit));
    ASSERT_TRUE(anna.SendFrame(above));
    ASSERT_TRUE(WaitUntil([&] { return seen_.size() >= 2; }));

    EXPECT_FALSE(seen_[0].Spooled);
    EXPECT_TRUE(seen_[0].SpoolName.isEmpty());
    EXPECT_EQ(seen_[0].Body, atLimit);

    EXPECT_TRUE(seen_[1].Spooled);
    EXPECT_EQ(seen_[1].Command, pv::kMailCode) << "read back from the spool file";
    EXPECT_TRUE(seen_[1].SpoolExisted);
    EXPECT_EQ(seen_[1].SpoolSize, above.size());
    EXPECT_TRUE(seen_[1].SpoolName.startsWith(Pop3File("127.0.0.2")));
    EXPECT_TRUE(seen_[1].SpoolName.endsWith(".buf"));
    EXPECT_TRUE(SpoolFiles().isEmpty()) << "nobody took the spool file over";
}

TEST_F(Reception, ASpooledBodyThatIsNotMailIsRejectedAndTheConnectionGoesOn) {
    pv::AssertUiThread();
    pvws::Workstation& anna = Online("127.0.0.2");
    // Its size sends this body to a spool file and its code, 1000, is not kMailCode. The small
    // frame behind it has the same code and is dispatched, so it takes both together to be
    // rejected.
    ASSERT_TRUE(anna.SendFrame(Body(1000, pv::kInMemoryLimit + 10)));
    ASSERT_TRUE(anna.SendFrame(Body(1000, 100)));
    ASSERT_TRUE(WaitUntil([&] { return seen_.size() >= 1; }));
    // Frames are handled in order, so once the second body has been seen the first can no longer
    // turn up.
    ASSERT_EQ(seen_.size(), 1u);
    EXPECT_EQ(seen_[0].Length, 100);
    EXPECT_EQ(LogCount(pv::Msg(pv::Row::ReceiveError) + "127.0.0.2"), 1);
    EXPECT_TRUE(SpoolFiles().isEmpty());
    EXPECT_TRUE(User("127.0.0.2").Connected);
}

// Spool files that fail as a full disk, an unusable POP3 directory or a bad sector would.
class FailingSpool : public pv::SpoolIo {
  public:
    enum class Step { Create, Write, Read };
    // nth counts from 1, and only calls of the chosen step count; error is the errno value handed
    // to the thrown I/O error.
    FailingSpool(Step step, int nth, int error) : step_(step), nth_(nth), error_(error) {}
    std::unique_ptr<pv::DbFile> Create(const QString& path) override {
        // The check comes before the real call, so a call that fails here leaves the file system
        // as it was.
        Maybe(Step::Create, path);
        return SpoolIo::Create(path);
    }
    void Write(pv::DbFile& f, std::int64_t at, const void* data, std::size_t n) override {
        Maybe(Step::Write, f.Path());
        SpoolIo::Write(f, at, data, n);
    }
    std::size_t Read(pv::DbFile& f, std::int64_t at, void* buffer, std::size_t n) override {
        Maybe(Step::Read, f.Path());
        return SpoolIo::Read(f, at, buffer, n);
    }

  private:
    void Maybe(Step step, const QString& path) {
        // The short circuit leaves calls_ untouched for the other steps, and the equality makes
        // the fault strike once. With Step::Write and nth 3, the first two writes go through, the
        // third throws and a fourth would succeed.
        if (step == step_ && ++calls_ == nth_) pv::ThrowIoError("spool", path, error_);
    }
    Step step_;
    int nth_;
    int error_;
    int calls_ = 0;
};

TEST_F(Reception, ABodyThatCannotBeSpooledIsReadOffAndTheConnectionGoesOn) {
    pv::AssertUiThread();
    pvws::Workstation& anna = Online("127.0.0.2");
    using Step = FailingSpool::Step;
    struct Case {
        const char* name;
        Step step;
        int nth;
        int error;
    } cases[] = {
        {"POP3 unusable", Step::Create, 1, ENOENT},
        {"disk full at once", Step::Write, 1, ENOSPC},
        {"I/O error inside the body", Step::Write, 3, EIO},
        {"the code cannot be read back", Step::Read, 1, EIO},
    };
    // At least three reads of the window, whatever the chunks.
    const QByteArray big = Body(pv::kMailCode, pv::kInMemoryLimit * 2 + 10);
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        pv::EventLog::Instance().Clear();
        seen_.clear();
        FailingSpool spool(k.step, k.nth, k.error);
        // The reception is given a pointer to a local object, so the pointer has to be taken back
        // before this round ends.
        pv::Net().reception.SetSpoolFiles(&spool);
        ASSERT_TRUE(anna.SendFrame(big));
        // This frame sits right behind the lost body. It is cut correctly only if the remaining
        // bytes of that body are read off and discarded; otherwise some of them would be taken for
        // a length.
        ASSERT_TRUE(anna.SendFrame(Body(1000, 100)));
        ASSERT_TRUE(WaitUntil([&] { return seen_.size() >= 1; }));
        // Passing nullptr brings the ordinary spool files back, which the last large body of the
        // round relies on.
        pv::Net().reception.SetSpoolFiles(nullptr);
        ASSERT_EQ(seen_.size(), 1u) << "nothing of the lost body is dispatched";
        EXPECT_EQ(seen_[0].Length, 100);
        EXPECT_EQ(LogCount(pv::Msg(pv::Row::ReceiveError) + "127.0.0.2"), 1);
        EXPECT_TRUE(SpoolFiles().isEmpty());
        EXPECT_TRUE(User("127.0.0.2").Connected);

        // Once the file system is whole again, the next large body is spooled as usual.
        ASSERT_TRUE(anna.SendFrame(big));
        ASSERT_TRUE(WaitUntil([&] { return seen_.size() >= 2; }));
        EXPECT_TRUE(seen_[1].Spooled);
        EXPECT_EQ(seen_[1].SpoolSize, big.size());
    }
}

TEST_F(Reception, ThreeBytesAtAFrameBoundaryWaitForTheFourth) {
    pvws::Workstation& anna = Online("127.0.0.2");
    QByteArray frame = Framed(Body(1000, 40));
    // The whole frame is 44 bytes: these three are an unfinished length, and the 41 sent later
    // begin with its fourth byte.
    ASSERT_TRUE(anna.Send(frame.left(3)));
    ASSERT_TRUE(
        WaitUntil([] { return LogHas(pv::Msg(pv::Row::PacketSizeUnknown) + "127.0.0.2"); }));
    SpinFor(100);  // twenty looks of the 5 ms timer
    EXPECT_EQ(LogCount(pv::Msg(pv::Row::PacketSizeUnknown) + "127.0.0.2"), 1)
        << "logged once for the stall";
    EXPECT_TRUE(seen_.empty());
    ASSERT_TRUE(anna.Send(frame.mid(3)));
    ASSERT_TRUE(WaitUntil([&] { return seen_.size() == 1; }));
    EXPECT_EQ(seen_[0].Length, 40);
}

TEST_F(Reception, BrokenStreamsCloseOnlyTheirOwnConnection) {
    pv::AssertUiThread();
    pvws::Workstation& boris = Online("127.0.0.3");
    // The first two lengths are negative as signed 32-bit numbers: INT32_MIN is the bit pattern
    // 0x80000000, which read as unsigned would be 2147483648. The third case promises 1000 bytes
    // and sends 10, so 990 are outstanding when the connection ends.
    struct Case {
        const char* name;
        QByteArray bytes;
        bool closeAfter;  // the workstation vanishes after sending
        // True where the ReceiveError row is expected for Anna's host; a workstation that merely
        // vanishes leaves no such row.
        bool row21;
    } cases[] = {
        {"negative length", Int32(-5) + "abc", false, true},
        {"length of 2 GiB", Int32(INT32_MIN) + "x", false, true},
        {"vanishes mid in-memory frame", Int32(1000) + Body(1000, 10), true, false},
        {"vanishes mid spooled frame", Int32(pv::kInMemoryLimit * 3) + Body(4000, 70000), true,
         false},
        {"vanishes after three bytes", Int32(1000).left(3), true, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        pv::EventLog::Instance().Clear();
        pvws::Workstation& anna = Online("127.0.0.2");
        std::size_t borisFrames = boris.FrameCount();
        ASSERT_TRUE(anna.Send(k.bytes));
        if (k.closeAfter) {
            // Gone once the server holds part of a frame (or a part of a length).
            ASSERT_TRUE(WaitUntil([] {
                pv::AssertUiThread();
                // A body cut short shows in Remaining. Three bytes of a length give nothing to
                // count down yet, so that case is recognised by the logged row instead.
                return ServerTookWhatItCan("127.0.0.2") &&
                       (User("127.0.0.2").Conn.Remaining > 0 ||
                        LogHas(pv::Msg(pv::Row::PacketSizeUnknown) + "127.0.0.2"));
            }));
            anna.CloseConnection();
        } else {
            EXPECT_TRUE(anna.WaitServerClosed(10000));
        }
        // Both must settle before the checks below, and before the next round brings the same host
        // online again.
        ASSERT_TRUE(WaitUntil([&] {
            pv::AssertUiThread();
            return !User("127.0.0.2").Connected && User("127.0.0.2").ServerHandle == -1;
        }));
        EXPECT_EQ(LogHas(pv::Msg(pv::Row::ReceiveError) + "127.0.0.2"), k.row21);
        EXPECT_TRUE(SpoolFiles().isEmpty());
        EXPECT_EQ(User("127.0.0.2").Conn.Remaining, 0);
        // The other user is told, and still served.
        EXPECT_TRUE(boris.WaitFrames(borisFrames + 1, 10000));
        seen_.clear();
        ASSERT_TRUE(boris.SendFrame(Body(1000, 8)));
        ASSERT_TRUE(WaitUntil([&] { return seen_.size() == 1; }));
        EXPECT_EQ(seen_[0].Host, "127.0.0.3");
        // anna refers to the object behind this entry, so the erase has to be its last use in the
        // round.
        stations_.erase(std::find_if(stations_.begin(), stations_.end(),
                                     [&](auto& s) { return s.get() == &anna; }));
    }
    // Anna's connections from all five rounds have gone, which leaves the one of Boris.
    EXPECT_EQ(form_->OpenConnections(), 1u);
}

TEST_F(Reception, ANewConnectionNeverContinuesAnOldBody) {
    pv::AssertUiThread();
    pvws::Workstation& anna = Online("127.0.0.2");
    // Announces 100 bytes more than memory may hold but sends only 1000, so the body stays
    // unfinished and its spool file stays on disk.
    ASSERT_TRUE(anna.Send(Int32(pv::kInMemoryLimit + 100) + Body(4000, 1000)));
    ASSERT_TRUE(WaitUntil([&] { return !SpoolFiles().isEmpty(); }));
    // The same workstation comes again on a second connection while the first stays open.
    pvws::Workstation again("127.0.0.2", "127.0.0.1", port_);
    ASSERT_TRUE(again.Connect());
    // The file vanishing shows that the half-read body was dropped when the second connection
    // arrived, although the first is still open and has sent nothing more.
    ASSERT_TRUE(WaitUntil([&] { return SpoolFiles().isEmpty(); }));
    EXPECT_EQ(User("127.0.0.2").Conn.Remaining, 0);
    // Its back-connection was still up, so the newest connection is closed and the user offline.
    EXPECT_TRUE(again.WaitServerClosed(10000));
    EXPECT_TRUE(WaitUntil([] { return LogHas("Error Connect with 127.0.0.2"); }));

    // The first connection no longer belongs to anybody and would never be read again: it is
    // closed at once.
    EXPECT_TRUE(anna.WaitServerClosed(10000));
    EXPECT_TRUE(WaitUntil([&] { return form_->OpenConnections() == 0; }));
}

}  // namespace
