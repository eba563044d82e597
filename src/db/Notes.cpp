#include "db/Notes.h"

#include <QByteArray>
#include <QList>
#include <cstring>
#include <vector>

#include "platform/Cp1251.h"
#include "platform/ShortString.h"

namespace pv {
namespace {

using NotesField = ShortString<kNotesFieldChars>;
static_assert(sizeof(NotesField) == kNotesFieldStride);

// The fields a text takes, in order, before it is cut to the four there are.
std::vector<QByteArray> Fields(const QString& text) {
    QString t = text;
    t.replace("\r\n", "\n");
    while (t.endsWith('\n')) t.chop(1);
    std::vector<QByteArray> fields;
    if (t.isEmpty()) return fields;
    const QStringList lines = t.split('\n');
    const auto chars = static_cast<qsizetype>(kNotesFieldChars);
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const QByteArray line = ToCp1251(lines[i]);
        for (qsizetype at = 0; at < line.size(); at += chars) fields.push_back(line.mid(at, chars));
        // A full field reads as continued, so a line ending there needs an empty one after it;
        // after the last line the unused fields are empty anyway.
        if (line.size() % chars == 0 && i + 1 < lines.size()) fields.emplace_back();
    }
    return fields;
}

}  // namespace

bool EncodeNotes(std::uint8_t* memo, const QString& text) {
    const std::vector<QByteArray> fields = Fields(text);
    for (int k = 0; k < kNotesFields; ++k) {
        NotesField f;
        std::memset(&f, 0, sizeof f);
        if (static_cast<std::size_t>(k) < fields.size())
            f.assignBytes(fields[k].constData(), static_cast<std::size_t>(fields[k].size()));
        std::memcpy(memo + k * kNotesFieldStride, &f, sizeof f);
    }
    return fields.size() <= static_cast<std::size_t>(kNotesFields);
}

QString DecodeNotes(const std::uint8_t* memo) {
    QList<QByteArray> lines;
    QByteArray line;
    for (int k = 0; k < kNotesFields; ++k) {
        NotesField f;
        std::memcpy(&f, memo + k * kNotesFieldStride, sizeof f);
        line.append(f.chars, static_cast<qsizetype>(f.length()));
        if (f.length() < kNotesFieldChars || k + 1 == kNotesFields) {
            lines << line;
            line.clear();
        }
    }
    while (!lines.isEmpty() && lines.last().isEmpty()) lines.removeLast();
    return FromCp1251(lines.join('\n'));
}

}  // namespace pv
