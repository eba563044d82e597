// The engine's state of one group's database: its settings from Server.ini, the buffers every
// request on the group shares, the index, and the db layer's state it is given. The registry builds
// one per group (with the group's users, which the engine never needs) and the day operations work
// on it.
#pragma once

#include <QString>
#include <cstdint>
#include <vector>

#include "core/SettingsKeys.h"
#include "db/DbState.h"
#include "db/Records.h"

namespace pv {

// JournalSize counts KiB.
constexpr std::int64_t kJournalSizeUnit = 1024;
constexpr std::int64_t kDefaultJournalLimit = DefaultNumber(key::JournalSize) * kJournalSizeUnit;

struct GroupDatabase {
    // The db layer's state the group's operations use (its file system, the marks of what this
    // run left half done, the move block size); whoever makes the group gives it (the registry
    // the server's, a test its own), and it outlives the group.
    DbState* Db = nullptr;
    DbFileSystem& Files() const { return Db->Files(); }

    QString Alias;
    QString Name;
    std::int32_t Count = 0;
    std::int32_t CountArc = 0;
    std::uint8_t CanPrepend = 0;
    double FirstDate = 0;
    QString TimeBegin;
    QString TimeEnd;
    QString Step;
    std::uint8_t ArchiveLink = 0;
    DayRecord Template{};
    DayRecord WorkDay{};
    std::uint8_t ReplyBuffer[kReplyBufferSize]{};
    std::int32_t CachedPosition = 0;
    double CachedDate = 0;
    std::vector<IndexEntry> Index;
    std::uint8_t RereadFlag = 0;
    std::uint8_t RewriteFlag = 0;
    Request CopyRequest{};
    Request Notice{};
    // Set while a write of this group runs a move or rewrite with a side file: when the write
    // fails and its retry finds the move left behind, finishing it completes the write (the
    // side file holds the changed day), and the change must not be applied a second time. It
    // stays set while that move is left; when the retry fails too, the move is marked refused.
    bool OwnMovePending = false;
    // True when the last ApplyChange or StoreDay gave up on its write after the retry (row 32),
    // false when its write went through or was refused; a request for day 0 leaves it as it was.
    // ApplyChange then returns kWriteFailed, which is what the request layer goes by; StoreDay
    // returns 0 all the same, and this (or ChangeWritten) is what tells that the day is not on
    // the disk.
    bool LastWriteFailed = false;

    // For the change journal: the day as the last change or copy found it, whether that write
    // reached the file, and the size past which the journal's oldest half is set aside.
    DayRecord ChangeBefore{};
    bool ChangeWritten = false;
    std::int64_t JournalLimit = kDefaultJournalLimit;
};

}  // namespace pv
