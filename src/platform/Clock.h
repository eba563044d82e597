// Time as the server reads it: the millisecond tick counter, sleeping, the local clock in the
// locale's formats, and day numbers (whole days since 1899-12-30, the fraction the time of day).
#pragma once

#include <QString>
#include <cstdint>
#include <ctime>

namespace pv {

// CLOCK_MONOTONIC in milliseconds, cut to 32 bits and read as signed, as the tick counter was.
std::int32_t TickCount();
// Milliseconds elapsed since a TickCount() value, correct across the 32-bit wrap.
std::uint32_t TicksSince(std::int32_t start);
void SleepMs(int ms);

// The local time of day in the locale's long time format (nl_langinfo(T_FMT)).
QString LongTimeText(std::time_t when);
// A date in the locale's short date format (nl_langinfo(D_FMT)).
QString ShortDateText(std::time_t when);

// The locale's short date format itself, for controls that format dates on their own.
QString ShortDateFormat();
// A strftime date format as a Qt display format that shows every date as strftime does (in the
// same locale), so that a date picker reads like the dates printed beside it. Empty when the
// format holds a conversion that Qt cannot show the same way (a padding blank, an era,
// alternative digits).
QString QtDateFormat(const QString& strftimeFormat);

// Today's day number: whole days of the local date since 1899-12-30.
std::int32_t TodayDayNumber();
// The local calendar date of a whole day number as a time_t at local noon (for formatting).
std::time_t DayNumberToLocalTime(std::int32_t day);

// Called once at start: the locale of the environment for time and date formats.
void InitLocale();

}  // namespace pv
