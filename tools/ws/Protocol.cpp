/*
 * Builds the fixed-size request records a workstation sends, converts dates to and from day
 * numbers, and puts change codes into words. Each builder starts from a zeroed record, fills in
 * the fields its request needs and returns the record's raw bytes. Reading goes the other way, by
 * copying a body back into such a record.
 */
#include "ws/Protocol.h"

#include <QDate>
#include <QRegularExpression>
#include <cmath>
#include <cstring>

#include "platform/Cp1251.h"
#include "proto/Requests.h"

namespace pvws {
namespace {

const QDate kDayZero(1899, 12, 30);
// One byte less than the field, so that a zero can follow even the longest text.
constexpr std::size_t kNotesBytes = sizeof(pv::Request::Memo) - 1;

}  // namespace

// The pattern insists on padded digits, and the calendar check then refuses dates such as
// 2023-02-30. 1900-01-01 gives 2, two days after day zero.
std::optional<double> ParseDate(const QString& text) {
    static const QRegularExpression form("^\\d{4}-\\d{2}-\\d{2}$");
    if (!form.match(text).hasMatch()) return std::nullopt;
    QDate d = QDate::fromString(text, "yyyy-MM-dd");
    if (!d.isValid()) return std::nullopt;
    return static_cast<double>(kDayZero.daysTo(d));
}

QString FormatDate(double dayNumber) {
    // Checked before the cast below, since converting NaN or a huge double to an integer is
    // undefined.
    if (!std::isfinite(dayNumber) || std::fabs(dayNumber) > 3e6) return QString::number(dayNumber);
    // The time of day is dropped by cutting towards zero: 2.75 becomes day 2, 1900-01-01.
    QDate d = kDayZero.addDays(static_cast<qint64>(std::trunc(dayNumber)));
    return d.toString("yyyy-MM-dd");
}

pv::Request NewRequest(std::int32_t code, std::int32_t subCode) {
    pv::Request r;
    // Clears padding along with the fields, so equal requests have equal bytes.
    std::memset(&r, 0, sizeof r);
    r.Code = code;
    r.SubCode = subCode;
    return r;
}

QByteArray Bytes(const pv::Request& request) {
    return QByteArray(reinterpret_cast<const char*>(&request), sizeof request);
}

// Copies at most one record; bytes beyond it are ignored.
pv::Request RequestOf(const QByteArray& body) {
    pv::Request r = NewRequest(0);
    std::memcpy(&r, body.constData(),
                static_cast<std::size_t>(std::min<qsizetype>(body.size(), sizeof r)));
    return r;
}

QByteArray IdentifyRequest() {
    return Bytes(NewRequest(pv::kRequestCode, pv::kIdentifySub));
}

QByteArray ReadRequest(double date, int count) {
    pv::Request r = NewRequest(pv::kRequestCode, pv::kReadDaysSub);
    r.Date = date;
    // The field has 16 bits, so count must lie between 0 and 65535 to arrive unchanged.
    r.DayCount = static_cast<std::uint16_t>(count);
    return Bytes(r);
}

QByteArray MailboxRequest() {
    return Bytes(NewRequest(pv::kRequestCode, pv::kMailboxSub));
}

QByteArray CopyRequest(double from, double to, const CopySections& s) {
    pv::Request r = NewRequest(pv::kCopyDataCode);
    // SourceDate is the day copied from, and Date the day copied to.
    r.SourceDate = from;
    r.Date = to;
    r.CopyTitle = s.Title;
    r.CopyMemo = s.Notes;
    r.CopySchedule = s.Schedule;
    r.CopyList1 = s.List1;
    r.CopyList2 = s.List2;
    return Bytes(r);
}

// Cuts the text to the field's limit after conversion; CP1251 uses one byte per character, so the
// cut splits none. Clearing first removes the tail of a longer earlier text, and an empty text
// clears the notes.
void SetNotes(pv::Request& request, const QString& text) {
    QByteArray b = pv::ToCp1251(text).left(static_cast<qsizetype>(kNotesBytes));
    std::memset(request.Memo, 0, kNotesBytes);
    std::memcpy(request.Memo, b.constData(), static_cast<std::size_t>(b.size()));
}

QString NotesOf(const std::uint8_t* memo) {
    const char* p = reinterpret_cast<const char*>(memo);
    // The search for the zero is bounded, so a field filled without one is not read past its end.
    std::size_t n = ::strnlen(p, kNotesBytes);
    return pv::FromCp1251(p, n);
}

// The meaning of r depends on the code: a row, an entry or a sub-code. A label of exactly "1"
// turns an entry change into an insertion: r = 4 in the first list gives "list 1 entry 4
// inserted".
QString ChangeName(std::int32_t code, std::int32_t r, const pv::Request& request) {
    const bool insertMark = request.Label.length() == 1 && request.Label.chars[0] == '1';
    switch (code) {
        case pv::kChangeTitle:
            return "title";
        case pv::kChangeNotes:
            return "notes";
        case pv::kChangeRow:
            return QString("row %1").arg(r);
        case pv::kChangeEntry1:
        case pv::kChangeEntry2:
            return QString("list %1 entry %2%3")
                .arg(code == pv::kChangeEntry1 ? 1 : 2)
                .arg(r)
                .arg(insertMark ? " inserted" : "");
        case pv::kDeleteEntry1:
        case pv::kDeleteEntry2:
            return QString("list %1 entry %2 deleted")
                .arg(code == pv::kDeleteEntry1 ? 1 : 2)
                .arg(r);
        case pv::kRestoreEntry1:
        case pv::kRestoreEntry2:
            return QString("list %1 entry %2 restored")
                .arg(code == pv::kRestoreEntry1 ? 1 : 2)
                .arg(r);
        case pv::kInsertRow:
            return QString("row %1 inserted").arg(r);
        case pv::kDeleteRow:
            return QString("row %1 deleted").arg(r);
        case pv::kCopyDataCode:
            return "copy from " + FormatDate(request.SourceDate);
        case pv::kRequestCode:
            return QString("request 1000/%1").arg(r);
        default:
            return QString("code %1, sub-code %2").arg(code).arg(r);
    }
}

}  // namespace pvws
