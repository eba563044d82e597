#include "platform/Clock.h"

#include <langinfo.h>

#include <algorithm>
#include <chrono>
#include <clocale>
#include <thread>

namespace pv {
namespace {

QString Format(const char* format, std::time_t when) {
    std::tm tm{};
    localtime_r(&when, &tm);
    char buf[128];
    std::size_t n = std::strftime(buf, sizeof buf, format, &tm);
    return QString::fromLocal8Bit(buf, static_cast<qsizetype>(n));
}

// Days from the civil date to 1970-01-01 (Howard Hinnant's algorithm), so no time zone or
// daylight-saving arithmetic enters the day count.
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

constexpr std::int64_t kUnixEpochDayNumber = 25569;  // 1970-01-01 counted from 1899-12-30

}  // namespace

std::int32_t TickCount() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    std::uint64_t ms = static_cast<std::uint64_t>(ts.tv_sec) * 1000u + ts.tv_nsec / 1000000;
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(ms));
}

std::uint32_t TicksSince(std::int32_t start) {
    return static_cast<std::uint32_t>(TickCount()) - static_cast<std::uint32_t>(start);
}

void SleepMs(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// glibc's nl_langinfo reads the current locale's table without a shared buffer (MT-Safe locale in
// its manual); the locale is set once, by InitLocale, before any thread starts.
QString LongTimeText(std::time_t when) {
    return Format(nl_langinfo(T_FMT), when);  // NOLINT(concurrency-mt-unsafe): see above
}
QString ShortDateText(std::time_t when) {
    return Format(nl_langinfo(D_FMT), when);  // NOLINT(concurrency-mt-unsafe): see above
}

QString ShortDateFormat() {
    return QString::fromLocal8Bit(nl_langinfo(D_FMT));  // NOLINT(concurrency-mt-unsafe): above
}

// The strftime conversions a Qt display format shows the same way; %e (a blank-padded day), the E
// and O modifiers and glibc's flags have no such form.
namespace {
struct DateConversion {
    char conversion;
    const char* qt;
};
constexpr DateConversion kDateConversions[] = {{'d', "dd"},
                                               {'m', "MM"},
                                               {'y', "yy"},
                                               {'Y', "yyyy"},
                                               {'b', "MMM"},
                                               {'h', "MMM"},
                                               {'B', "MMMM"},
                                               {'a', "ddd"},
                                               {'A', "dddd"},
                                               {'D', "MM'/'dd'/'yy"},
                                               {'F', "yyyy'-'MM'-'dd"}};
}  // namespace

QString QtDateFormat(const QString& strftimeFormat) {
    // Qt reads letters outside quotes as fields, so every literal run is quoted ('' is a quote).
    QString out;
    QString literal;
    const auto flush = [&] {
        if (literal.isEmpty()) return;
        out += '\'' + QString(literal).replace('\'', "''") + '\'';
        literal.clear();
    };
    for (qsizetype i = 0; i < strftimeFormat.size(); ++i) {
        if (strftimeFormat[i] != '%') {
            literal += strftimeFormat[i];
            continue;
        }
        if (++i == strftimeFormat.size()) return {};
        const QChar c = strftimeFormat[i];
        if (c == '%') {
            literal += c;
            continue;
        }
        const auto* found =
            std::find_if(std::begin(kDateConversions), std::end(kDateConversions),
                         [c](const DateConversion& d) { return c == d.conversion; });
        if (found == std::end(kDateConversions)) return {};
        flush();
        out += QLatin1String(found->qt);
    }
    flush();
    return out;
}

std::int32_t TodayDayNumber() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    return static_cast<std::int32_t>(DaysFromCivil(tm.tm_year + 1900,
                                                   static_cast<unsigned>(tm.tm_mon + 1),
                                                   static_cast<unsigned>(tm.tm_mday)) +
                                     kUnixEpochDayNumber);
}

std::time_t DayNumberToLocalTime(std::int32_t day) {
    std::int64_t unixDays = day - kUnixEpochDayNumber;
    // civil_from_days
    std::int64_t z = unixDays + 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    y += m <= 2;
    std::tm tm{};
    tm.tm_year = static_cast<int>(y - 1900);
    tm.tm_mon = static_cast<int>(m - 1);
    tm.tm_mday = static_cast<int>(d);
    tm.tm_hour = 12;
    tm.tm_isdst = -1;
    return std::mktime(&tm);
}

void InitLocale() {
    // NOLINTNEXTLINE(concurrency-mt-unsafe): the entry's first step, before any thread
    std::setlocale(LC_ALL, "");
}

}  // namespace pv
