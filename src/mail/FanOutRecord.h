// The fan-out record of a stored mail: its recipients and their message file names, written and
// synced before any of them is linked or appended, so that a mail a crash or a power cut stops
// half-way is finished for all its recipients at the next start, or (when it never got as far
// as its first index entry) is nobody's.
//
// It lies in POP3 as the first recipient's message file name with ".fan" for ".mpv".
// Layout, little-endian:
//
//   0    8 bytes  "PVFANO1\n"
//   8    u32      body length B
//   12   B bytes  body: i64 the mail's size; the 249-byte index entry every recipient gets
//                 (FileName empty); u32 recipient count N; N times: u16 length + the recipient's
//                 host (UTF-8), u8 length + its message file name (the FileName bytes, at most
//                 30)
//   12+B u64      FNV-1a of bytes 0 to 12+B
//   then, at the next two multiples of 512: two progress slots of 16 bytes (u64 the record's
//   checksum, u32 recipients done, u32 FNV-1a of the slot's first 12 bytes), written in turn so
//   that a torn write of one leaves the other; both are written with the record.
//
// The order of a fan-out, and what a cut at any point leaves for the next start:
//   1. The first file, synced, renamed into place. A cut: a file that nothing names, removed.
//   2. The record, under a temporary name, synced, renamed. A cut: the temporary file (removed)
//      or a complete record. Its first file is there (its content is synced first) unless the
//      sync of POP3 that makes both names durable was lost, and then no entry has been appended
//      either: the mail goes to everybody if any of its names is left, else to nobody.
//   3. The other names (links, copies where links are refused), one sync of POP3 for all the
//      names, the record's too. From here on every name of the record is on the disk until a
//      delivery of its entry deletes it.
//   4. Per batch of indexes, each held exclusively: the entries appended and synced, then the
//      recipients done so far written in the record and synced, and only then the indexes let
//      go. So no delivery can take an entry that the record does not count as done: the next
//      start never puts back a mail that was delivered meanwhile.
//   5. The record removed (not synced: a record that comes back counts every recipient done).
// The next start, for every recipient not done: an entry of that file name in its index means
// it was appended; otherwise its file is made again from any name of the mail still there (the
// first, or a link) and its entry appended. A recipient whose mailbox is gone or cannot be
// opened is skipped for good. A record that is no complete record is removed; so is any record
// once finished.
#pragma once

#include <QByteArray>
#include <QSet>
#include <QString>
#include <cstdint>
#include <memory>
#include <vector>

#include "db/DbFile.h"
#include "mail/MailboxStore.h"

namespace pv {

class DbFile;

struct FanOutTarget {
    QString Host;
    QString Name;  // the message file's name, without directory
};

// POP3/<stem>.fan for the first message file POP3/<stem>.mpv.
QString FanOutRecordPath(const QString& firstMessagePath);

// The record of one stored mail, held by the one who stores it.
class FanOutRecord {
  public:
    // Writes the record of a mail of size bytes whose recipients get entry, each with its own
    // FileName: owner-only, under a temporary name, synced and renamed into place. The name is
    // durable with the caller's next sync of POP3, which must come before any entry is
    // appended. Throws IoError; nothing is left then. The record keeps files for its later
    // writes and its removal.
    static std::unique_ptr<FanOutRecord> Write(DbFileSystem& files, const QString& path,
                                               std::int64_t size, const MailboxEntry& entry,
                                               const std::vector<FanOutTarget>& to);
    ~FanOutRecord();
    FanOutRecord(const FanOutRecord&) = delete;
    FanOutRecord& operator=(const FanOutRecord&) = delete;

    // Recipients [0, done) are finished, stored or skipped for good: synced when this returns.
    // Throws IoError.
    void Done(std::size_t done);
    // The mail is over, whatever the record says: removed, and the removal synced (the
    // recipients not done are nobody's). Throws IoError; the record may then stay.
    void Abandon();
    // Removed once every recipient is done; a failure leaves it, and it is no error.
    void RemoveQuietly() noexcept;

  private:
    FanOutRecord(QString path, std::unique_ptr<DbFile> file, std::int64_t recordBytes,
                 std::uint64_t checksum, DbFileSystem& files);

    DbFileSystem& files_;
    QString path_;
    std::unique_ptr<DbFile> file_;
    std::int64_t recordBytes_;
    std::uint64_t checksum_;
    int writes_ = 0;  // progress writes so far: which slot is next
};

// Start-up, on the UI thread before the listener opens, after the delivery side files have been
// put back: finishes every fan-out record in POP3 (see above) and removes it. What it returns is
// for the removal of message files that nothing names: the names of the records that stay (one
// that could not be read or finished: the next start tries again, and logs), and whether every
// record could be read at all (if not, its names are unknown and no message file may go).
struct FanOutLeftovers {
    QSet<QString> Names;
    bool Known = true;
};
FanOutLeftovers FinishFanOutRecords(const MailboxStore& store);

// A complete copy of a message file's content (memory, or size bytes of from): written under a
// temporary name, owner-only, synced, renamed to path. The caller syncs the directory.
void WriteMessageCopy(const MailboxStore& store, const QByteArray* memory, DbFile* from,
                      std::int64_t size, const QString& path);

}  // namespace pv
