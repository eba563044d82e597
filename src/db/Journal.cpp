/*
 * Turns a finished change or copy of a day into one escaped line of text, appends it to the
 * group's journal, and can parse such a line back. JournalChange and JournalCopy go by
 * ChangeWritten and take their texts from ChangeBefore and WorkDay, so they must run before the
 * next change replaces those. Stamp adds time, user and host; Append writes the line and then
 * trims the file. Texts are cut first and escaped last, so a field in the file can be longer than
 * the cut text.
 */
#include "db/Journal.h"

#include <QDate>
#include <QDateTime>
#include <QList>
#include <cmath>
#include <cstring>
#include <exception>

#include "core/EventLog.h"
#include "core/Messages.h"
#include "db/Notes.h"
#include "platform/File.h"
#include "platform/Text.h"

namespace pv {
namespace {

// The ellipsis counts towards the limit: 201 characters become 199 and the ellipsis, 200 in all,
// while exactly 200 stay whole.
QString Cut(const QString& text) {
    if (text.size() <= kJournalTextLimit) return text;
    return text.left(kJournalTextLimit - 1) + QChar(0x2026);
}

// The space goes in only when both parts have text. r must be a valid row, which DescribeChange
// checks before it calls.
QString RowText(const DayRecord& day, int r) {
    QString label = day.SlotTimes[r].text().trimmed();
    QString text = day.SlotTexts[r].text();
    if (label.isEmpty()) return text;
    if (text.isEmpty()) return label;
    return label + " " + text;
}

const ShortString<255>* List(const DayRecord& day, int which) {
    return which == 1 ? day.List1 : day.List2;
}

constexpr char kHex[] = "0123456789ABCDEF";

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Works on UTF-8 bytes, where a byte of 0x80 or more belongs to a longer character and passes
// unchanged. Doubling the backslash keeps a typed \t apart from a real tab.
QByteArray Escape(const QString& field) {
    QByteArray in = field.toUtf8(), out;
    out.reserve(in.size());
    for (char c : in) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                // Where char is signed, bytes from 0x80 up are negative and would count as control
                // bytes without the cast. Byte 0x1F splits into 1 and 15 and is written \x1F.
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
                    const auto b = static_cast<unsigned char>(c);
                    out += "\\x";
                    out += kHex[b >> 4];
                    out += kHex[b & 0xF];
                } else {
                    out += c;
                }
        }
    }
    return out;
}

QString Unescape(const QByteArray& in) {
    QByteArray out;
    out.reserve(in.size());
    for (qsizetype i = 0; i < in.size(); ++i) {
        char c = in[i];
        // A backslash that ends the input has nothing to escape and is kept as it is.
        if (c == '\\' && i + 1 < in.size()) {
            char n = in[++i];
            // Both hex digits must be present and valid: \x1F gives 1 * 16 + 15 = 31. Otherwise
            // low stays -1, and the branch below drops the backslash and keeps the x.
            const int high = n == 'x' && i + 2 < in.size() ? HexDigit(in[i + 1]) : -1;
            const int low = high >= 0 ? HexDigit(in[i + 2]) : -1;
            if (low >= 0) {
                out += static_cast<char>(high * 16 + low);
                i += 2;
            } else {
                out += n == 't' ? '\t' : n == 'n' ? '\n' : n == 'r' ? '\r' : n;
            }
        } else {
            out += c;
        }
    }
    return QString::fromUtf8(out);
}

// Keeps the journal bounded: the oldest half (up to a line end) replaces the aside file, the rest
// stays. The aside file is complete before the journal is cut, so a crash in between shows
// some lines twice and loses none.
void SetOldestHalfAside(const QString& databasePath, std::int64_t limit) {
    const QString path = JournalPath(databasePath);
    if (FileSizeOf(path) <= limit) return;
    QByteArray all = ReadWholeFile(path);
    // Searching for a line end from the middle keeps lines whole. With three lines of 10 bytes the
    // search starts at 15, finds the end at 19 and cuts at 20, so two lines go aside and one
    // stays. When no line end follows the middle, everything goes aside.
    qsizetype cut = all.indexOf('\n', all.size() / 2);
    cut = cut < 0 ? all.size() : cut + 1;
    WriteFileAtomically(JournalAsidePath(databasePath), all.left(cut),
                        FileMode::Like(databasePath));
    WriteFileAtomically(path, all.mid(cut), FileMode::Like(databasePath));
}

void Append(GroupDatabase& group, const JournalEntry& entry) {
    if (group.Name.isEmpty()) return;
    // Trimming sits in the same try, so a failure there is logged the same way although the new
    // line is already in the journal.
    try {
        AppendToFile(JournalPath(group.Name), FormatJournalLine(entry), FileMode::Like(group.Name));
        SetOldestHalfAside(group.Name, group.JournalLimit);
    } catch (const std::exception& e) {
        AddLog(Msg(Row::JournalNotWritten) + QString::fromLocal8Bit(e.what()));
    }
}

JournalEntry Stamp(const QString& user, const QString& host, JournalEntry entry) {
    QDateTime now = QDateTime::currentDateTime();
    // A local QDateTime prints no offset in ISO format; converting it to a fixed offset makes
    // toString add one, such as +02:00.
    entry.time = now.toOffsetFromUtc(now.offsetFromUtc()).toString(Qt::ISODate);
    entry.user = user;
    entry.host = host;
    return entry;
}

}  // namespace

QString JournalPath(const QString& databasePath) {
    return databasePath + ".journal";
}

QString JournalAsidePath(const QString& databasePath) {
    return databasePath + ".journal.1";
}

std::int64_t JournalLimitFromSetting(const QString& kib) {
    // A setting of 2048 gives 2048 * 1024 = 2097152 bytes.
    return static_cast<std::int64_t>(NumberOrDefault(key::JournalSize, kib)) * kJournalSizeUnit;
}

QString DayText(double date) {
    // NaN, infinity and huge values have no defined conversion to an integer, so they are caught
    // before the cast and shown as the raw number.
    if (!std::isfinite(date) || std::fabs(date) > 3.0e6) return QString("day %1").arg(date);
    // Day 0 is 1899-12-30, so 45292.75 loses its fraction and gives 2024-01-01.
    return QDate(1899, 12, 30).addDays(static_cast<qint64>(std::trunc(date))).toString(Qt::ISODate);
}

// r may lie outside the day's arrays: the row and entry flags guard each access, so a bad r leaves
// the texts empty while the place still names it.
JournalEntry DescribeChange(std::int32_t code, std::int32_t r, const Request& request,
                            const DayRecord& before, const DayRecord& after) {
    JournalEntry e;
    e.code = code;
    e.day = DayText(request.Date);
    const bool row = r >= 0 && r < kScheduleRows;
    const bool entry = r >= 0 && r < kListEntries;
    // The bytes that reach the file decide: a day whose only change is -0 for +0 changed too.
    // NOLINTNEXTLINE(bugprone-suspicious-memory-comparison): byte identity is what is asked
    const bool changed = std::memcmp(&before, &after, sizeof before) != 0;
    auto listPlace = [&](int which) { return QString("list%1 entry %2").arg(which).arg(r); };

    switch (code) {
        case kChangeTitle:
            e.place = "title";
            e.oldText = before.Title.text();
            e.newText = after.Title.text();
            break;
        case kChangeNotes:
            e.place = "notes";
            e.oldText = DecodeNotes(before.Memo);
            e.newText = DecodeNotes(after.Memo);
            break;
        case kChangeRow:
            e.place = QString("row %1").arg(r);
            if (!row) break;
            e.oldText = RowText(before, r);
            e.newText = RowText(after, r);
            break;
        case kChangeEntry1:
        case kChangeEntry2: {
            const int which = code == kChangeEntry1 ? 1 : 2;
            // A Label of exactly "1" marks an insert, for which no old text is recorded.
            const bool inserted = request.Label.length() == 1 && request.Label.chars[0] == '1';
            e.place = listPlace(which) + (inserted ? " inserted" : "");
            if (!entry) break;
            if (!inserted) e.oldText = List(before, which)[r].text();
            e.newText = List(after, which)[r].text();
            break;
        }
        case kDeleteEntry1:
        case kDeleteEntry2: {
            const int which = code == kDeleteEntry1 ? 1 : 2;
            e.place = listPlace(which) + " deleted";
            if (entry) e.oldText = List(before, which)[r].text();
            break;
        }
        case kRestoreEntry1:
        case kRestoreEntry2: {
            const int which = code == kRestoreEntry1 ? 1 : 2;
            e.place = listPlace(which) + " restored";
            if (entry) e.newText = List(after, which)[r].text();
            break;
        }
        case kInsertRow:
            e.place = QString("row %1 inserted").arg(r);
            // When the day stayed the same, row r of after is one that was there before, so it is
            // not reported as new text.
            if (row && changed) e.newText = RowText(after, r);
            break;
        case kDeleteRow:
            e.place = QString("row %1 deleted").arg(r);
            if (row) e.oldText = RowText(before, r);
            break;
        default:
            e.place = "-";
            break;
    }
    if (!changed) e.place += " (no change)";
    e.oldText = Cut(e.oldText);
    e.newText = Cut(e.newText);
    return e;
}

void JournalChange(GroupDatabase& group, const QString& user, const QString& host,
                   const Request& request) {
    if (!group.ChangeWritten) return;
    // WorkDay serves as the day after the change, ChangeBefore as the day before it.
    JournalEntry e =
        DescribeChange(request.Code, request.SubCode, request, group.ChangeBefore, group.WorkDay);
    Append(group, Stamp(user, host, e));
}

void JournalCopy(GroupDatabase& group, const QString& user, const QString& host) {
    if (!group.ChangeWritten) return;
    const Request& copy = group.CopyRequest;
    QStringList parts;
    if (copy.CopyTitle) parts << "title";
    if (copy.CopyMemo) parts << "notes";
    if (copy.CopySchedule) parts << "schedule";
    if (copy.CopyList1) parts << "list1";
    if (copy.CopyList2) parts << "list2";
    JournalEntry e;
    e.code = copy.Code;
    e.day = DayText(copy.Date);
    e.place = "copy of " + DayText(copy.SourceDate) + ": " +
              (parts.isEmpty() ? QString("nothing") : parts.join(", "));
    // Of the copied parts only the title has its texts recorded; the others are just named in
    // place, as in "copy of 2024-01-01: title, list1".
    if (copy.CopyTitle) {
        e.oldText = Cut(group.ChangeBefore.Title.text());
        e.newText = Cut(group.WorkDay.Title.text());
    }
    Append(group, Stamp(user, host, e));
}

QByteArray FormatJournalLine(const JournalEntry& e) {
    QList<QByteArray> fields{
        Escape(e.time), Escape(e.user),  Escape(e.host),    QByteArray::number(e.code),
        Escape(e.day),  Escape(e.place), Escape(e.oldText), Escape(e.newText)};
    // The join relies on Escape leaving no raw tab or line end in a field; the code is a plain
    // number and needs no escaping.
    return fields.join('\t') + '\n';
}

std::optional<JournalEntry> ParseJournalLine(const QByteArray& line) {
    // The split comes before Unescape, which can bring back real tabs inside a field. A line end
    // still on the line would become part of newText.
    QList<QByteArray> f = line.split('\t');
    if (f.size() != 8) return std::nullopt;
    bool ok = false;
    JournalEntry e;
    e.code = f[3].toInt(&ok);
    if (!ok) return std::nullopt;
    e.time = Unescape(f[0]);
    e.user = Unescape(f[1]);
    e.host = Unescape(f[2]);
    e.day = Unescape(f[4]);
    e.place = Unescape(f[5]);
    e.oldText = Unescape(f[6]);
    e.newText = Unescape(f[7]);
    return e;
}

}  // namespace pv
