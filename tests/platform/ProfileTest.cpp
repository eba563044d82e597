/*
 * Checks the INI file class and the small text and file helpers around it, mostly with tables of
 * input and expected result. The ProfileFile tests work on real files in a temporary directory and
 * compare raw bytes, so line order, blank lines, comments and encoding all count. The rest cover
 * strict integer parsing, Windows-1251 conversion, exclusive opening and extension replacement.
 */
#include "platform/Profile.h"

#include <gtest/gtest.h>

#include "platform/Cp1251.h"
#include "platform/File.h"
#include "platform/Text.h"
#include "support/TempDir.h"

using pv::ProfileFile;
using pvtest::TempDir;

namespace {

// The file is read back while ini still exists, so a change has to be on disk when the call that
// makes it returns, not when the object is destroyed.
QByteArray After(const QByteArray& before, const std::function<void(ProfileFile&)>& change) {
    TempDir dir;
    dir.Write("a.ini", before);
    ProfileFile ini(dir.File("a.ini"));
    change(ini);
    return dir.Read("a.ini");
}

}  // namespace

TEST(ProfileFile, ReadsSectionsAndKeysWithoutRegardToCaseFirstMatchWins) {
    TempDir dir;
    dir.Write("a.ini",
              "top=ignored\n"
              "  [ NetWork ]  \n"
              "; Port=1\n"
              " Port = 7000 \n"
              "port=8000\n"
              "Odd=a=b\n"
              "no equals here\n"
              "[network]\n"
              "Port=9000\r\n"
              "Late=1\n");
    ProfileFile ini(dir.File("a.ini"));
    pv::ProfileSection s = ini.ReadSection("NETWORK");
    ASSERT_EQ(s.entries.size(), 3u);
    // The first of the two matching lines wins, 7000 over 8000, and the spaces around key and
    // value are dropped.
    EXPECT_EQ(s.Value("PORT"), "7000");
    EXPECT_EQ(s.Value("odd"), "a=b");  // the value is everything after the first "="
    EXPECT_EQ(s.Value("Late"), "");    // keys of a later section of the same name are not read
    // A missing key and an empty value look the same through Value; a caller who must tell them
    // apart has to look at entries.
    EXPECT_EQ(s.Value("missing"), "");
    EXPECT_TRUE(ini.ReadSection("nothing").entries.empty());
}

TEST(ProfileFile, WritesKeepTheFileShape) {
    struct Case {
        const char* name;
        QByteArray before;
        std::function<void(ProfileFile&)> change;
        QByteArray after;
    };
    // A replaced line keeps the key as the file spells it: writing X over x=1 gives x=9, and the
    // later X=2 is left alone. A new key goes before the blank line that ends its section, or
    // straight after the header when the section has no key line, as with ;x=1, which is not a
    // match for x. Erasing stops at the next header and leaves the blank line above the erased
    // one.
    const Case cases[] = {
        {"replaces the first matching key in place", "[A]\nx=1\nX=2\ny=3\n",
         [](ProfileFile& f) { f.WriteString("a", "X", "9"); }, "[A]\nx=9\nX=2\ny=3\n"},
        {"appends a new key after the section's last key line", "[A]\nx=1\n\n[B]\nz=1\n",
         [](ProfileFile& f) { f.WriteString("A", "y", "2"); }, "[A]\nx=1\ny=2\n\n[B]\nz=1\n"},
        {"a missing section goes at the end after one blank line", "[A]\nx=1\n",
         [](ProfileFile& f) { f.WriteString("B", "k", "v"); }, "[A]\nx=1\n\n[B]\nk=v\n"},
        {"a new file starts with its section", "",
         [](ProfileFile& f) { f.WriteString("B", "k", "v"); }, "[B]\nk=v\n"},
        {"deleting a key removes its line", "[A]\nx=1\ny=2\n",
         [](ProfileFile& f) { f.DeleteKey("a", "X"); }, "[A]\ny=2\n"},
        {"erasing a section removes its header and lines", "[A]\nx=1\n\n[B]\ny=2\n[C]\nz=3\n",
         [](ProfileFile& f) { f.EraseSection("b"); }, "[A]\nx=1\n\n[C]\nz=3\n"},
        {"comments and lines before the first section stay", ";c\nk=v\n[A]\n;x=1\n",
         [](ProfileFile& f) { f.WriteString("A", "x", "2"); }, ";c\nk=v\n[A]\nx=2\n;x=1\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(After(c.before, c.change), c.after) << c.name;
}

TEST(ProfileFile, KeepsTheEncodingItWasWrittenIn) {
    const QString russian = QString::fromUtf8("Первая группа");
    // Windows-1251 stays Windows-1251.
    QByteArray cp = After("[DataBases]\nAlias1=" + pv::ToCp1251(russian) + "\n",
                          [](ProfileFile& f) { f.WriteString("DataBases", "Count", "1"); });
    // The text takes 13 bytes in Windows-1251 and 25 in UTF-8, so comparing bytes shows which
    // encoding was written.
    EXPECT_EQ(cp, "[DataBases]\nAlias1=" + pv::ToCp1251(russian) + "\nCount=1\n");
    // A file edited in a UTF-8 editor is read and written back as UTF-8.
    TempDir dir;
    dir.Write("u.ini", "[DataBases]\nAlias1=" + russian.toUtf8() + "\n");
    ProfileFile ini(dir.File("u.ini"));
    EXPECT_EQ(ini.ReadString("DataBases", "Alias1"), russian);
    ini.WriteString("DataBases", "Alias2", russian);
    // The added line must use the encoding of the existing one, or the file would hold two
    // encodings at once.
    EXPECT_EQ(dir.Read("u.ini"),
              "[DataBases]\nAlias1=" + russian.toUtf8() + "\nAlias2=" + russian.toUtf8() + "\n");
}

TEST(StrToInt, AcceptsOnlyWholeInt32Numbers) {
    struct Case {
        const char* text;
        std::optional<std::int32_t> value;
    };
    // An empty optional means refused, which keeps "0" distinct from bad text. The limits are
    // exact: 2147483647 is accepted and 2147483648 is not. Leading zeros still read as decimal,
    // and surrounding spaces are refused rather than trimmed.
    const Case cases[] = {
        {"0", 0},
        {"6340", 6340},
        {"-5", -5},
        {"+7", 7},
        {"007", 7},
        {"2147483647", INT32_MAX},
        {"-2147483648", INT32_MIN},
        {"2147483648", {}},
        {"", {}},
        {"abc", {}},
        {" 1", {}},
        {"1 ", {}},
        {"1.0", {}},
        {"-", {}},
        {"0x10", {}},
        {"99999999999999999999", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(pv::StrToInt(c.text), c.value) << c.text;
}

TEST(Cp1251, RoundTripsCyrillicAndReplacesWhatItCannotHold) {
    const QString text = QString::fromUtf8("ДОГОВОР ёЁ №");
    QByteArray bytes = pv::ToCp1251(text);
    EXPECT_EQ(bytes.left(7), QByteArray("\xC4\xCE\xC3\xCE\xC2\xCE\xD0"));
    EXPECT_EQ(pv::FromCp1251(bytes), text);
    // The euro sign has a place in Windows-1251, byte 0x88, while the Chinese character has none
    // and becomes a question mark. The expected literal is split because b is a hex digit and
    // would otherwise be read as part of the \x escape.
    EXPECT_EQ(pv::ToCp1251(QString::fromUtf8("a€b漢")), QByteArray("a\x88"
                                                                   "b?"));
}

TEST(Files, ExclusiveOpenFailsWhileAnotherHolderHasTheFile) {
    TempDir dir;
    dir.Write("f", "x");
    pv::File first = pv::File::OpenExclusive(dir.File("f"), pv::OpenMode::Read);
    // Even a holder that opened for reading shuts others out. The Try form reports this through
    // its result, while Create throws IoError.
    EXPECT_FALSE(pv::File::TryOpenExclusive(dir.File("f"), pv::OpenMode::ReadWrite));
    EXPECT_THROW(pv::File::Create(dir.File("f")), pv::IoError);
    EXPECT_EQ(dir.Read("f"), "x");  // a refused create never empties the holder's file
    // Close gives up the hold at once, although first stays in scope until the test ends.
    first.Close();
    EXPECT_TRUE(pv::File::TryOpenExclusive(dir.File("f"), pv::OpenMode::ReadWrite));
}

// A dot in a directory name is not an extension, so /d.x/base gains .arc instead of being cut to
// /d.arc. With several dots only the part after the last is replaced: a.b.c becomes a.b.arc.
TEST(Files, ReplaceExtensionLooksAtTheLastComponentOnly) {
    EXPECT_EQ(pv::ReplaceExtension("/d/base.pvd", ".arc"), "/d/base.arc");
    EXPECT_EQ(pv::ReplaceExtension("/d/base", ".arc"), "/d/base.arc");
    EXPECT_EQ(pv::ReplaceExtension("/d.x/base", ".arc"), "/d.x/base.arc");
    EXPECT_EQ(pv::ReplaceExtension("/d/a.b.c", ".arc"), "/d/a.b.arc");
}
