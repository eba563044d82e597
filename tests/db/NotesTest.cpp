// A day's notes as the four length-prefixed lines of its memo block: what each text becomes in
// the four fields, that it reads back as written, and that a day made from the template has no
// notes whatever the memo held before.
#include <gtest/gtest.h>

#include <QString>
#include <QStringList>
#include <cstring>
#include <memory>

#include "db/Notes.h"
#include "db/Records.h"

namespace {

// The four fields as (length, text) in one string each, for comparing.
QStringList Fields(const std::uint8_t* memo) {
    QStringList out;
    for (int k = 0; k < 4; ++k) {
        const std::uint8_t* f = memo + 256 * k;
        out << QString::number(f[0]) + ":" +
                   QString::fromLatin1(reinterpret_cast<const char*>(f + 1), f[0]);
    }
    return out;
}

QString Xs(int n) {
    return QString(n, 'x');
}

TEST(Notes, EachTextTakesItsFieldsAndReadsBackAsWritten) {
    struct Case {
        const char* name;
        QString text;
        QStringList fields;
        bool fits = true;
        QString readBack = "(as written)";
    } cases[] = {
        {"one line", "Bring the figures", {"17:Bring the figures", "0:", "0:", "0:"}},
        {"a line each", "a\nb\nc\nd", {"1:a", "1:b", "1:c", "1:d"}},
        {"an empty line stays", "a\n\nc", {"1:a", "0:", "1:c", "0:"}},
        {"a long line goes on in the next",
         Xs(300),
         {"255:" + Xs(255), "45:" + Xs(45), "0:", "0:"}},
        {"a line ending at a field's end is closed by an empty one",
         Xs(255) + "\nnext",
         {"255:" + Xs(255), "0:", "4:next", "0:"}},
        {"the whole block",
         Xs(1020),
         {"255:" + Xs(255), "255:" + Xs(255), "255:" + Xs(255), "255:" + Xs(255)}},
        {"one byte too many",
         Xs(1021),
         {"255:" + Xs(255), "255:" + Xs(255), "255:" + Xs(255), "255:" + Xs(255)},
         false,
         Xs(1020)},
        {"a fifth line", "a\nb\nc\nd\ne", {"1:a", "1:b", "1:c", "1:d"}, false, "a\nb\nc\nd"},
        {"line ends after the last line and CR LF",
         "a\r\nb\n\n",
         {"1:a", "1:b", "0:", "0:"},
         true,
         "a\nb"},
        {"nothing", "", {"0:", "0:", "0:", "0:"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::uint8_t memo[2048];
        std::memset(memo, 0xAB, sizeof memo);
        EXPECT_EQ(pv::EncodeNotes(memo, c.text), c.fits);
        EXPECT_EQ(Fields(memo), c.fields);
        for (std::size_t i = 1024; i < sizeof memo; ++i)
            ASSERT_EQ(memo[i], 0xAB) << "byte " << i << " is no part of the notes";
        EXPECT_EQ(pv::DecodeNotes(memo), c.readBack == "(as written)" ? c.text : c.readBack);
    }
}

TEST(Notes, TextsAreWindows1251) {
    std::uint8_t memo[2048] = {};
    ASSERT_TRUE(pv::EncodeNotes(memo, QString::fromUtf8("Купить\nбумагу")));
    EXPECT_EQ(memo[0], 6);
    EXPECT_EQ(memo[1], 0xCA);  // К
    EXPECT_EQ(pv::DecodeNotes(memo), QString::fromUtf8("Купить\nбумагу"));
}

TEST(Notes, ATemplateDayHasNone) {
    auto day = std::make_unique<pv::DayRecord>();
    std::memset(day.get(), 'x', sizeof *day);
    pv::BuildTemplate(*day, 9, 20, 0);
    EXPECT_EQ(pv::DecodeNotes(day->Memo), "");
}

}  // namespace
