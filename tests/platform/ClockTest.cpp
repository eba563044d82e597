/*
 * Checks that pv::QtDateFormat turns a strftime date format into one Qt prints the same way. One
 * test formats the same dates by both routes, the C library through Strftime and Qt through the C
 * locale, and compares the text. The other feeds it formats with no faithful equivalent and
 * expects an empty string, which is how a refusal is reported.
 */
#include <gtest/gtest.h>

#include <QDate>
#include <QLocale>
#include <ctime>

#include "platform/Clock.h"

namespace {

QString Strftime(const QString& format, const QDate& date) {
    std::tm tm{};
    tm.tm_year = date.year() - 1900;
    tm.tm_mon = date.month() - 1;
    tm.tm_mday = date.day();
    // Qt numbers Monday 1 to Sunday 7, while tm_wday counts from Sunday as 0. Sunday 18 January
    // 2026 gives 7 % 7 = 0.
    tm.tm_wday = date.dayOfWeek() % 7;
    tm.tm_yday = date.dayOfYear() - 1;
    char buf[128];
    const std::size_t n = std::strftime(buf, sizeof buf, format.toLocal8Bit().constData(), &tm);
    // strftime returns 0 when the text does not fit and leaves buf unspecified, so the length
    // comes from n, not from a terminator.
    return QString::fromLocal8Bit(buf, static_cast<qsizetype>(n));
}

// A picker given the converted format shows each date as the label printed by strftime beside it.
TEST(ClockTest, AShortDateFormatConvertsToAQtFormatThatShowsTheSameText) {
    const char* const formats[] = {
        "%m/%d/%y",
        "%d.%m.%Y",
        "%Y-%m-%d",
        "%F",
        "%D",
        "%d %b %Y",
        "%A, %B %d, %Y",
        "%a %h %d",
        "%Y\xE5\xB9\xB4%m\xE6\x9C\x88%d\xE6\x97\xA5",
        "dd'%m'yy %% at %d",
    };
    const QDate dates[] = {QDate(2026, 1, 18), QDate(2025, 12, 9), QDate(1999, 7, 4),
                           QDate(1900, 2, 28)};
    for (const char* f : formats) {
        const QString format = QString::fromUtf8(f);
        const QString qt = pv::QtDateFormat(format);
        ASSERT_FALSE(qt.isEmpty()) << f;
        for (const QDate& d : dates)
            EXPECT_EQ(QLocale::c().toString(d, qt), Strftime(format, d))
                << f << " -> " << qt.toStdString();
    }
}

TEST(ClockTest, AFormatQtCannotShowTheSameWayConvertsToNothing) {
    for (const char* f : {"%e.%m.%Y", "%Ey", "%Od/%m", "%-d.%m", "%d.%m.%"})
        EXPECT_TRUE(pv::QtDateFormat(f).isEmpty()) << f;
}

}  // namespace
