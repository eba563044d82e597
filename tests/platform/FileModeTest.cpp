// The modes of the files the server makes do not depend on the umask it was started with, and a
// file that is there already keeps its own.
#include <gtest/gtest.h>

#include "platform/File.h"
#include "support/FileModes.h"
#include "support/TempDir.h"

using pvtest::ModeOf;
using pvtest::SetModeOf;
using pvtest::TempDir;

namespace {

struct Made {
    const char* what;
    std::function<void(const TempDir&, const QString& path)> make;
    int mode;  // with the model file "db" at 0640
};

// Each way of making a file, under a umask that would widen it (000), the usual one (022) and one
// that would take the group's read bit from a file like a 0640 database (077).
TEST(FileModes, NewFilesGetTheirModeWhateverTheUmask) {
    const std::vector<Made> made = {
        {"Create, private", [](auto&, auto& p) { pv::File::Create(p, pv::FileMode::Private()); },
         0600},
        {"Create, like the database",
         [](auto& d, auto& p) { pv::File::Create(p, pv::FileMode::Like(d.File("db"))); }, 0640},
        {"Create, like a file that is not there",
         [](auto& d, auto& p) { pv::File::Create(p, pv::FileMode::Like(d.File("none"))); }, 0600},
        {"append, like the database",
         [](auto& d, auto& p) { pv::AppendToFile(p, "line\n", pv::FileMode::Like(d.File("db"))); },
         0640},
        {"written whole, private",
         [](auto&, auto& p) { pv::WriteFileAtomically(p, "x", pv::FileMode::Private()); }, 0600},
    };
    for (mode_t mask : {mode_t{022}, mode_t{0}, mode_t{077}}) {
        pvtest::ScopedUmask umask(mask);
        for (const Made& m : made) {
            TempDir dir;
            dir.Write("db", "days");
            ASSERT_TRUE(SetModeOf(dir.File("db"), 0640));
            m.make(dir, dir.File("new"));
            EXPECT_EQ(ModeOf(dir.File("new")), m.mode) << m.what << ", umask " << std::oct << mask;
        }
        TempDir dir;
        pv::CreatePrivateDirectory(dir.File("POP3"));
        EXPECT_EQ(ModeOf(dir.File("POP3")), 0700) << "umask " << std::oct << mask;
        pv::File::Create(dir.File("ordinary"));
        EXPECT_EQ(ModeOf(dir.File("ordinary")), 0644 & ~mask) << "umask " << std::oct << mask;
    }
}

TEST(FileModes, AFileThatIsThereKeepsItsMode) {
    pvtest::ScopedUmask umask(0);
    TempDir dir;
    const QString f = dir.File("f");
    dir.Write("f", "old");
    ASSERT_TRUE(SetModeOf(f, 0604));

    pv::File::Create(f, pv::FileMode::Private());
    EXPECT_EQ(ModeOf(f), 0604) << "emptied, not made";
    pv::AppendToFile(f, "more", pv::FileMode::Private());
    EXPECT_EQ(ModeOf(f), 0604);
    // Replaced by a new file under a temporary name: the new one has the old one's mode.
    pv::WriteFileAtomically(f, "new", pv::FileMode::Private());
    EXPECT_EQ(ModeOf(f), 0604);
    EXPECT_EQ(dir.Read("f"), "new");
}

TEST(FileModes, ATemporaryFileLeftByACrashDoesNotLendItsMode) {
    pvtest::ScopedUmask umask(0);
    TempDir dir;
    dir.Write("m.mpv.new~", "half of an earlier write");
    ASSERT_TRUE(SetModeOf(dir.File("m.mpv.new~"), 0666));
    pv::WriteFileAtomically(dir.File("m.mpv"), "mail", pv::FileMode::Private());
    EXPECT_EQ(ModeOf(dir.File("m.mpv")), 0600);
    EXPECT_EQ(dir.Read("m.mpv"), "mail");
    EXPECT_FALSE(pv::FileExists(dir.File("m.mpv.new~")));
}

}  // namespace
