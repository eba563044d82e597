// Server.ini as a Windows profile file, with the semantics the configuration relies on:
//
//   - a section starts at a line whose first non-blank character is "["; its name is the text up
//     to "]", trimmed. Any other line holding "=" is a key line: key before the first "=",
//     value after it, both trimmed of blanks and tabs. Names match without regard to case and
//     the first matching line wins. Lines before the first section, blank lines and ";" lines
//     are kept as they are.
//   - writing a key replaces the value of its first line in the section, or appends key=value
//     after the section's last key line; a missing section is appended at the end of the file,
//     after one blank line when the file is not empty.
//   - every change reaches the disk at once, atomically (temporary file, flush, rename).
//   - the file is Windows-1251 with LF endings (CR before LF ignored). A file that is valid
//     UTF-8 with at least one multi-byte sequence was edited by hand in a UTF-8 editor: it is
//     read and written back as UTF-8.
#pragma once

#include <QString>
#include <QStringList>
#include <utility>
#include <vector>

namespace pv {

// One section read whole: its key lines in file order.
class ProfileSection {
  public:
    struct Entry {
        QString key;
        QString value;
    };
    std::vector<Entry> entries;

    // The value of the first key that matches without regard to case; empty when missing.
    QString Value(const QString& key) const;
    bool Has(const QString& key) const;
    // The key=value lines, as a section list reads.
    QStringList Lines() const;
};

class ProfileFile {
  public:
    // Reads the file; a missing file is an empty profile. Throws IoError when it exists but
    // cannot be read.
    explicit ProfileFile(QString path);

    const QString& Path() const { return path_; }
    ProfileSection ReadSection(const QString& section) const;
    QString ReadString(const QString& section, const QString& key) const;
    bool SectionExists(const QString& section) const;

    // Each of these writes the whole file before returning; IoError when it cannot.
    void WriteString(const QString& section, const QString& key, const QString& value);
    void DeleteKey(const QString& section, const QString& key);
    void EraseSection(const QString& section);

    // From now on changes stay in memory and the file is never written: for a look at what a
    // write would give without making it.
    void KeepInMemory() { inMemory_ = true; }

    // The file's bytes as they would be written now.
    QByteArray Serialize() const;

  private:
    struct Span {
        int header = -1;  // line of the section header
        int end = -1;     // one past the section's last line
    };
    Span FindSection(const QString& section) const;
    int FindKey(const Span& span, const QString& key) const;
    void Save() const;

    QString path_;
    std::vector<QString> lines_;
    bool utf8_ = false;
    bool inMemory_ = false;
};

// The key and value of a key line; false for a line that is no key line.
bool ParseProfileKeyLine(const QString& line, QString* key, QString* value);

}  // namespace pv
