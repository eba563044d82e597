// The power-cut simulator itself: a name is durable only after its directory is synced, data
// only after its file is; a rename moves one inode, a link gives it a second name.
#include <gtest/gtest.h>

#include <set>

#include "support/PowerCutSim.h"

namespace {

using pvtest::SimFiles;

// Every state of the run, as "name=bytes" sets, each state's names joined by spaces.
std::set<std::string> States(const SimFiles& before, const std::vector<SimFiles::Event>& events) {
    std::set<std::string> out;
    pv::DbState db;  // what each state is put in place for
    const pvtest::CutStatesResult r = pvtest::ForEachCutState(
        db, before, events, [](SimFiles&) {},
        [&](const SimFiles& state, bool) {
            std::string s;
            for (const QString& p : state.Paths())
                s += (p + "=" + QString::fromLatin1(state.Get(p)) + " ").toStdString();
            out.insert(s);
            return std::string();
        });
    EXPECT_TRUE(r.failure.empty()) << r.failure;
    return out;
}

TEST(PowerCutSim, NamesAreDurableOnlyOnceTheirDirectoryIsSynced) {
    SimFiles before;
    before.Put("d/old", "o");
    SimFiles live = before;
    live.StartRecording();
    {
        auto f = live.Create("d/tmp", pv::FileMode::Private());
        f->WriteAt(0, "new", 3);
        f->Sync();
    }
    live.Rename("d/tmp", "d/final");
    ASSERT_TRUE(live.TryLink("d/final", "d/second"));
    live.Remove("d/old");
    live.SyncDirectoryOf("d/final");
    live.StopRecording();

    EXPECT_EQ(live.List("d", "*al"), QStringList{"final"});
    const std::set<std::string> states = States(before, live.Events());
    // Before the directory sync, the old name may stay and the new ones may be missing.
    EXPECT_TRUE(states.count("d/old=o "));
    EXPECT_TRUE(states.count("d/final=new d/old=o "));
    // A rename is one step: never both names of one file, never the file under neither name
    // while it is renamed over nothing else.
    for (const std::string& s : states) {
        EXPECT_FALSE(s.find("d/tmp=") != std::string::npos &&
                     s.find("d/final=") != std::string::npos)
            << s;
    }
    // After it, every name as the run left it, with its synced bytes.
    EXPECT_TRUE(states.count("d/final=new d/second=new "));
}

TEST(PowerCutSim, DataIsDurableOnlyOnceItsFileIsSynced) {
    SimFiles before;
    before.Put("f", "aaaa");
    SimFiles live = before;
    live.StartRecording();
    {
        auto f = live.Open("f", pv::OpenMode::ReadWrite);
        f->WriteAt(0, "bb", 2);
        f->Sync();
        f->WriteAt(2, "cc", 2);
    }
    live.StopRecording();
    const std::set<std::string> states = States(before, live.Events());
    EXPECT_EQ(states, (std::set<std::string>{"f=aaaa ", "f=bbaa ", "f=bbcc "}));
}

}  // namespace
