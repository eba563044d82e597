/*
 * Keeps the profile as a vector of decoded lines and answers each request by scanning it again, so
 * there is no index to fall out of step. The constructor chooses the encoding that Serialize later
 * writes in. FindSection narrows a request to a span of line numbers, FindKey to one line inside
 * it, and the writing methods change the vector and end in Save. A span is plain indices into the
 * vector, so an insert or erase makes it stale.
 */
#include "platform/Profile.h"

#include "platform/Cp1251.h"
#include "platform/File.h"

namespace pv {
namespace {

bool IsBlank(QChar c) {
    return c == ' ' || c == '\t';
}

QString TrimBlanks(const QString& s) {
    qsizetype b = 0, e = s.size();
    while (b < e && IsBlank(s[b])) ++b;
    while (e > b && IsBlank(s[e - 1])) --e;
    return s.mid(b, e - b);
}

// Returns the section name when the line is a section header.
bool ParseHeader(const QString& line, QString* name) {
    qsizetype i = 0;
    while (i < line.size() && IsBlank(line[i])) ++i;
    if (i >= line.size() || line[i] != '[') return false;
    qsizetype close = line.indexOf(']', i + 1);
    // Without a closing bracket the rest of the line is the name, and text behind a bracket is
    // dropped: "[ Mail" and "[Mail] x" both give "Mail".
    QString inner = close < 0 ? line.mid(i + 1) : line.mid(i + 1, close - i - 1);
    *name = TrimBlanks(inner);
    return true;
}

bool IsComment(const QString& line) {
    QString t = TrimBlanks(line);
    return t.startsWith(';');
}

bool SameName(const QString& a, const QString& b) {
    return LowerCase(a) == LowerCase(b);
}

// Strict UTF-8 validation; reports whether any multi-byte sequence occurred.
bool IsUtf8WithMultibyte(const QByteArray& bytes) {
    bool multi = false;
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.constData());
    qsizetype n = bytes.size();
    for (qsizetype i = 0; i < n;) {
        unsigned char c = p[i];
        int extra;
        // Smallest code point that needs this many bytes. C0 80 decodes to 0, below the 0x80 of a
        // two-byte sequence, and is refused as overlong.
        unsigned min;
        unsigned cp;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            extra = 1, min = 0x80, cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2, min = 0x800, cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3, min = 0x10000, cp = c & 0x07;
        } else {
            return false;
        }
        // A sequence cut off by the end of the data is refused before its missing bytes are read:
        // with n = 5, a two-byte lead at i = 4 gives 5 >= 5.
        if (i + extra >= n) return false;
        for (int k = 1; k <= extra; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) return false;
            // Each continuation byte adds six bits: D0 9F starts as 0x10 and becomes 0x400 | 0x1F
            // = 0x41F.
            cp = (cp << 6) | (p[i + k] & 0x3F);
        }
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        multi = true;
        i += extra + 1;
    }
    // Plain ASCII gives false, so such a file counts as Windows-1251 and text added to it later is
    // written that way.
    return multi;
}

}  // namespace

bool ParseProfileKeyLine(const QString& line, QString* key, QString* value) {
    QString dummy;
    // Headers and comments are ruled out first because "[a=b]" and ";a=b" hold an equals sign too.
    if (ParseHeader(line, &dummy) || IsComment(line)) return false;
    qsizetype eq = line.indexOf('=');
    if (eq < 0) return false;
    *key = TrimBlanks(line.left(eq));
    *value = TrimBlanks(line.mid(eq + 1));
    return true;
}

QString ProfileSection::Value(const QString& key) const {
    for (const auto& e : entries)
        if (SameName(e.key, key)) return e.value;
    return {};
}

bool ProfileSection::Has(const QString& key) const {
    for (const auto& e : entries)
        if (SameName(e.key, key)) return true;
    return false;
}

QStringList ProfileSection::Lines() const {
    QStringList out;
    for (const auto& e : entries) out << e.key + "=" + e.value;
    return out;
}

ProfileFile::ProfileFile(QString path) : path_(std::move(path)) {
    if (!FileExists(path_)) return;
    QByteArray bytes = ReadWholeFile(path_);
    utf8_ = IsUtf8WithMultibyte(bytes);
    QString text = utf8_ ? QString::fromUtf8(bytes) : FromCp1251(bytes);
    // Splitting an empty text would give one empty line, and WriteString would then put a blank
    // line before the first section.
    if (text.isEmpty()) return;
    QStringList parts = text.split('\n');
    // A final newline ends the last line rather than starting an empty one.
    if (text.endsWith('\n')) parts.removeLast();
    for (QString& line : parts) {
        if (line.endsWith('\r')) line.chop(1);
        lines_.push_back(line);
    }
}

// Both fields stay -1 when the section is missing. Any header ends the span, even one of the same
// name, so a repeated section is never reached.
ProfileFile::Span ProfileFile::FindSection(const QString& section) const {
    Span span;
    for (int i = 0; i < static_cast<int>(lines_.size()); ++i) {
        QString name;
        if (!ParseHeader(lines_[i], &name)) continue;
        if (span.header >= 0) {
            span.end = i;
            return span;
        }
        if (SameName(name, section)) span.header = i;
    }
    if (span.header >= 0) span.end = static_cast<int>(lines_.size());
    return span;
}

int ProfileFile::FindKey(const Span& span, const QString& key) const {
    // Lets callers pass the result of FindSection on without checking it.
    if (span.header < 0) return -1;
    for (int i = span.header + 1; i < span.end; ++i) {
        QString k, v;
        if (ParseProfileKeyLine(lines_[i], &k, &v) && SameName(k, key)) return i;
    }
    return -1;
}

bool ProfileFile::SectionExists(const QString& section) const {
    return FindSection(section).header >= 0;
}

ProfileSection ProfileFile::ReadSection(const QString& section) const {
    ProfileSection out;
    Span span = FindSection(section);
    if (span.header < 0) return out;
    for (int i = span.header + 1; i < span.end; ++i) {
        QString k, v;
        if (ParseProfileKeyLine(lines_[i], &k, &v)) out.entries.push_back({k, v});
    }
    return out;
}

QString ProfileFile::ReadString(const QString& section, const QString& key) const {
    Span span = FindSection(section);
    int i = FindKey(span, key);
    if (i < 0) return {};
    QString k, v;
    ParseProfileKeyLine(lines_[i], &k, &v);
    return v;
}

void ProfileFile::WriteString(const QString& section, const QString& key, const QString& value) {
    Span span = FindSection(section);
    if (span.header < 0) {
        if (!lines_.empty()) lines_.push_back(QString());
        lines_.push_back("[" + section + "]");
        lines_.push_back(key + "=" + value);
    } else if (int i = FindKey(span, key); i >= 0) {
        QString k, v;
        ParseProfileKeyLine(lines_[i], &k, &v);
        // The key keeps the spelling it has in the file, but blanks around "=" go: "Port = 25"
        // becomes "Port=110".
        lines_[i] = k + "=" + value;
    } else {
        // Starting from the header puts the first key of an empty section right below it. Blank
        // lines and comments that close a section stay behind the new key.
        int last = span.header;
        for (int j = span.header + 1; j < span.end; ++j) {
            QString k, v;
            if (ParseProfileKeyLine(lines_[j], &k, &v)) last = j;
        }
        lines_.insert(lines_.begin() + last + 1, key + "=" + value);
    }
    Save();
}

void ProfileFile::DeleteKey(const QString& section, const QString& key) {
    // Only the first matching line goes; if the key is repeated, the next line becomes the one
    // that is read.
    int i = FindKey(FindSection(section), key);
    if (i < 0) return;
    lines_.erase(lines_.begin() + i);
    Save();
}

void ProfileFile::EraseSection(const QString& section) {
    Span span = FindSection(section);
    if (span.header < 0) return;
    lines_.erase(lines_.begin() + span.header, lines_.begin() + span.end);
    Save();
}

QByteArray ProfileFile::Serialize() const {
    QByteArray out;
    for (const QString& line : lines_) {
        out += utf8_ ? line.toUtf8() : ToCp1251(line);
        out += '\n';
    }
    return out;
}

void ProfileFile::Save() const {
    if (inMemory_) return;
    WriteFileAtomically(path_, Serialize());
}

}  // namespace pv
