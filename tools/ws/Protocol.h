// The requests a workstation sends, built as the server reads them, and the dates as people
// write them. Shared by the planvora-ws command, the tests and the benchmarks.
#pragma once

#include <QByteArray>
#include <QString>
#include <cstdint>
#include <optional>

#include "db/Records.h"

namespace pvws {

// YYYY-MM-DD to a day number (whole days since 1899-12-30); none for anything else.
std::optional<double> ParseDate(const QString& text);
// The whole day as YYYY-MM-DD; a number that is no such day is written as it is.
QString FormatDate(double dayNumber);

// A zeroed request record with its codes.
pv::Request NewRequest(std::int32_t code, std::int32_t subCode = 0);
QByteArray Bytes(const pv::Request& request);
// The record at the start of a body; a shorter body reads as padded with zero bytes.
pv::Request RequestOf(const QByteArray& body);

QByteArray IdentifyRequest();
QByteArray ReadRequest(double date, int count);
QByteArray MailboxRequest();

// Sections of a Copy Data request.
struct CopySections {
    bool Title = true, Notes = true, Schedule = true, List1 = true, List2 = true;
};
QByteArray CopyRequest(double from, double to, const CopySections& sections);

// What a change code does, for people: "title", "list 1 entry 4 inserted", ...
QString ChangeName(std::int32_t code, std::int32_t subCode, const pv::Request& request);

}  // namespace pvws
