/*
 * Turns one received frame into a readable text and a JSON object that describe the same message.
 * Decode chooses by the frame's code, then by its length and, where codes are shared, by the
 * number at offset 4. The decoders it calls copy records straight out of the body and rely on
 * those length checks having been made first. Whatever fits no known shape ends in Other, which
 * gives just the code and the length. Nothing is kept between calls, so frames may be decoded in
 * any order.
 */
#include "ws/Decode.h"

#include <QJsonArray>
#include <cstring>
#include <memory>

#include "net/Reception.h"
#include "net/Registry.h"
#include "proto/Requests.h"
#include "ws/Protocol.h"

namespace pvws {
namespace {

QString Quoted(const QString& s) {
    return "\"" + s + "\"";
}

template <std::size_t N>
QString Text(const pv::ShortString<N>& s) {
    return s.text();
}

struct Entry {
    QString text;
    QJsonObject json;
};

// The caller must make sure that a whole entry lies at p. It is copied out because a position
// inside the body need not be aligned for the record.
Entry DirEntry(const char* p) {
    pv::DirectoryEntry e;
    std::memcpy(&e, p, sizeof e);
    // The blank after "online" gives it the width of "offline", so the names line up in a
    // directory listing.
    return {QString("%1 %2 (%3)")
                .arg(e.Online ? "online " : "offline", e.UserName.text(), e.Host.text()),
            QJsonObject{
                {"online", e.Online != 0}, {"name", e.UserName.text()}, {"host", e.Host.text()}}};
}

Decoded Other(const Frame& f) {
    return {QString("frame: code %1, %2 bytes").arg(f.Code()).arg(f.Length),
            QJsonObject{{"type", "frame"}, {"code", f.Code()}, {"bytes", f.Length}}};
}

Decoded Directory(const Frame& f) {
    const qsizetype size = sizeof(pv::DirectoryEntry);
    // Four bytes stand before the first entry. Decode has checked that the rest divides evenly, so
    // a body of exactly 4 bytes is a directory of 0 users with an empty array.
    qsizetype n = (f.Body.size() - 4) / size;
    Decoded d{QString("directory: %1 users").arg(n), {{"type", "directory"}}};
    QJsonArray users;
    for (qsizetype i = 0; i < n; ++i) {
        Entry e = DirEntry(f.Body.constData() + 4 + i * size);
        d.Text += "\n  " + e.text;
        users.append(e.json);
    }
    d.Json["users"] = users;
    return d;
}

Decoded Status(const Frame& f) {
    // The entry starts at 8, behind the kind at offset 4; bytes after the entry are ignored.
    Entry e = DirEntry(f.Body.constData() + 8);
    QJsonObject j = e.json;
    j["type"] = "status";
    return {"status: " + e.text, j};
}

// Appends one day to both outputs at once, so the text and the JSON leave out the same empty rows
// and entries.
void AddDay(const pv::DayRecord& day, QString& text, QJsonArray& days) {
    const QString notes = NotesOf(day.Memo);
    text += "\n  " + FormatDate(day.Date) + " " + Quoted(Text(day.Title));
    if (!notes.isEmpty()) text += "\n    notes: " + notes;
    QJsonArray rows, list1, list2;
    for (int k = 0; k < pv::kScheduleRows; ++k) {
        // A row is skipped only when label and text are both empty. The number shown is the row's
        // place in the record, not a running count: with only rows 0 and 5 filled, the output has
        // 0 and 5.
        if (day.SlotTimes[k].length() == 0 && day.SlotTexts[k].length() == 0) continue;
        // The number is filled in first, then label and text in one call, so a label that contains
        // "%3" is not taken for the place of the text.
        text += QString("\n    row %1 [%2] %3")
                    .arg(k)
                    .arg(Text(day.SlotTimes[k]), Text(day.SlotTexts[k]));
        rows.append(QJsonObject{
            {"row", k}, {"label", Text(day.SlotTimes[k])}, {"text", Text(day.SlotTexts[k])}});
    }
    auto list = [&](const pv::ShortString<255>* entries, int number, QJsonArray& out) {
        for (int k = 0; k < pv::kListEntries; ++k) {
            if (entries[k].length() == 0) continue;
            text += QString("\n    list %1 entry %2: %3").arg(number).arg(k).arg(Text(entries[k]));
            out.append(QJsonObject{{"entry", k}, {"text", Text(entries[k])}});
        }
    };
    list(day.List1, 1, list1);
    list(day.List2, 2, list2);
    days.append(QJsonObject{{"date", FormatDate(day.Date)},
                            {"title", Text(day.Title)},
                            {"notes", notes},
                            {"rows", rows},
                            {"list1", list1},
                            {"list2", list2}});
}

Decoded Days(const Frame& f) {
    pv::DayReplyHeader h;
    std::memcpy(&h, f.Body.constData(), sizeof h);
    // The count comes from the frame, so it must be in range and agree exactly with the body's
    // length before any day is copied. A count of 2 with only one day behind the header goes to
    // Other; a count of 0 with the header alone is a valid empty reply.
    const qsizetype expected = static_cast<qsizetype>(sizeof h) +
                               static_cast<qsizetype>(h.DayCount) * sizeof(pv::DayRecord);
    const int count = h.DayCount;
    if (count < 0 || count > pv::kReplyDays || expected != f.Body.size()) return Other(f);
    const QString kind = h.Kind == pv::kDayReplyCopy ? "after copy" : "read";
    Decoded d{QString("days (%1) from %2: %3").arg(kind, FormatDate(h.Date)).arg(count),
              {{"type", "days"}, {"kind", kind}, {"date", FormatDate(h.Date)}, {"count", count}}};
    QJsonArray days;
    // One record on the heap serves all days in turn, as it holds whole arrays of short strings
    // and would take much stack.
    auto day = std::make_unique<pv::DayRecord>();
    for (int i = 0; i < count; ++i) {
        std::memcpy(day.get(), f.Body.constData() + sizeof h + i * sizeof(pv::DayRecord),
                    sizeof(pv::DayRecord));
        AddDay(*day, d.Text, days);
    }
    d.Json["days"] = days;
    return d;
}

Decoded Identify(const Frame& f) {
    pv::Request r = RequestOf(f.Body);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&r);
    // The mark is a length byte followed by its characters. The length is capped at 6, so a byte
    // of 9 still reads only 6 characters.
    const std::uint8_t markLength = std::min<std::uint8_t>(bytes[pv::kServerMarkOffset], 6);
    const QString mark = QString::fromLatin1(
        reinterpret_cast<const char*>(bytes + pv::kServerMarkOffset + 1), markLength);
    double first;
    std::memcpy(&first, bytes + pv::kFirstDateOffset, sizeof first);
    QJsonObject j{{"type", "identify"}, {"user", Text(r.Text)}, {"server", mark}};
    // A first date of 0 means there is no limit: the JSON keeps the key with a null value, and the
    // text says "open".
    j["firstDate"] = first == 0 ? QJsonValue() : QJsonValue(FormatDate(first));
    return {QString("identify: user %1, server %2, first date %3")
                .arg(Text(r.Text), mark,
                     first == 0 ? "open (days may go in front)" : FormatDate(first)),
            j};
}

// The fields a change carries, for notices, refusals and changes passed on.
QJsonObject ChangeJson(const char* type, std::int32_t code, const pv::Request& r) {
    // The code is passed in because its place differs: notices and refusals carry the change's
    // code in OrigCode, a change passed on has it in Code.
    return QJsonObject{{"type", type},
                       {"code", code},
                       {"subCode", r.SubCode},
                       {"what", ChangeName(code, r.SubCode, r)},
                       {"date", FormatDate(r.Date)},
                       {"tag", r.Tag},
                       {"label", Text(r.Label)},
                       {"text", Text(r.Text)},
                       {"notes", NotesOf(r.Memo)}};
}

QString ValuesText(std::int32_t code, const pv::Request& r) {
    // A notes change has its value in Memo, the others in Label and Text; the JSON carries all
    // three whatever the code.
    if (code == pv::kChangeNotes) return "notes " + Quoted(NotesOf(r.Memo));
    return QString("label %1, text %2").arg(Quoted(Text(r.Label)), Quoted(Text(r.Text)));
}

Decoded Notice(const Frame& f) {
    pv::Request r = RequestOf(f.Body);
    return {QString("notice: %1 on %2 done (tag %3); saved %4")
                .arg(ChangeName(r.OrigCode, r.SubCode, r), FormatDate(r.Date))
                .arg(r.Tag)
                .arg(ValuesText(r.OrigCode, r)),
            ChangeJson("notice", r.OrigCode, r)};
}

Decoded Refusal(const Frame& f) {
    pv::Request r = RequestOf(f.Body);
    // The text leaves out the refused values, but the JSON still has them.
    return {
        QString("refused: %1 on %2").arg(ChangeName(r.OrigCode, r.SubCode, r), FormatDate(r.Date)),
        ChangeJson("refusal", r.OrigCode, r)};
}

Decoded PassedOn(const Frame& f) {
    pv::Request r = RequestOf(f.Body);
    return {QString("change: %1 on %2 (tag %3); %4")
                .arg(ChangeName(r.Code, r.SubCode, r), FormatDate(r.Date))
                .arg(r.Tag)
                .arg(ValuesText(r.Code, r)),
            ChangeJson("change", r.Code, r)};
}

}  // namespace

Decoded Decode(const Frame& f) {
    const qsizetype size = f.Body.size();
    // Request records are accepted at their exact size only; one byte more or less sends the frame
    // to Other.
    const bool record = size == sizeof(pv::Request);
    switch (f.Code()) {
        case pv::kDirectoryCode:
            if (size >= 4 && (size - 4) % static_cast<qsizetype>(sizeof(pv::DirectoryEntry)) == 0)
                return Directory(f);
            break;
        case pv::kDayReplyCode:  // also the status code
            if (f.Int(4) == pv::kStatusKind &&
                size >= 8 + static_cast<qsizetype>(sizeof(pv::DirectoryEntry)))
                return Status(f);
            // Only the header's length is checked here; Days compares the count with the rest of
            // the body.
            if ((f.Int(4) == pv::kDayReplyRead || f.Int(4) == pv::kDayReplyCopy) &&
                size >= static_cast<qsizetype>(sizeof(pv::DayReplyHeader)))
                return Days(f);
            break;
        case pv::kNewMailCode:
            if (size == 4) return {"new mail", {{"type", "new-mail"}}};
            break;
        case pv::kMailCode:
            return DecodeMail(f);
        case pv::kRequestCode:
            // A whole record with another number at offset 4 goes to Other, not to the default
            // case, so it is never shown as a change.
            if (record && f.Int(4) == pv::kIdentifyReplySub) return Identify(f);
            break;
        case pv::kNoticeCode:
            if (record) return Notice(f);
            break;
        case pv::kRefusalCode:
            if (record) return Refusal(f);
            break;
        default:
            // Whatever else comes as a whole request record is another workstation's change.
            if (record) return PassedOn(f);
            break;
    }
    return Other(f);
}

QString Describe(const Frame& f) {
    return Decode(f).Text;
}

}  // namespace pvws
