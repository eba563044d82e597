// Every code a frame or a request record carries, in one place: the first int32 of a frame
// body, the sub-codes of request 1000, the reply kinds and the change codes of a day. They are
// the workstations' protocol, so their values never change.
#pragma once

#include <cstdint>

namespace pv {

// What a frame body is, by its first int32.
constexpr std::int32_t kRequestCode = 1000;       // a request record with a sub-code
constexpr std::int32_t kDayReplyCode = 2000;      // the days read or copied
constexpr std::int32_t kStatusCode = 2000;        // a user's status, on the back-connection
constexpr std::int32_t kNoticeCode = 3000;        // the answer to a change
constexpr std::int32_t kMailCode = 4000;          // mail, stored or live
constexpr std::int32_t kDirectoryCode = 5000;     // the user directory
constexpr std::int32_t kNetworkFaultCode = 5000;  // a workstation reports its network settings
constexpr std::int32_t kNewMailCode = 6000;       // mail waits in the mailbox
constexpr std::int32_t kRefusalCode = 7000;       // a change the server could not make

// Sub-codes of request 1000.
constexpr std::int32_t kIdentifySub = 1;
constexpr std::int32_t kIdentifyReplySub = 2;
constexpr std::int32_t kReadDaysSub = 3;
constexpr std::int32_t kMailboxSub = 5;

// Kinds of the day reply 2000 and of the status frame 2000.
constexpr std::int32_t kDayReplyRead = 1;
constexpr std::int32_t kDayReplyCopy = 2;
constexpr std::int32_t kStatusKind = 3;

// Mail kinds: the header's MailKind byte for the two live kinds, and the code each kind is
// delivered under.
constexpr std::uint8_t kLiveMailKind1 = 10;  // kind 6100
constexpr std::uint8_t kLiveMailKind2 = 11;  // kind 6200
constexpr std::int32_t kStoredKind = 6000;
constexpr std::int32_t kLiveKind1 = 6100;
constexpr std::int32_t kLiveKind2 = 6200;

// Change codes: a request whose Code is one of these changes one part of one day. Entries of
// list 1 and list 2 differ by one in the code; any other code (but the two above and Copy Data)
// changes nothing and is answered as a change.
constexpr std::int32_t kChangeTitle = 2;
constexpr std::int32_t kChangeNotes = 3;
constexpr std::int32_t kChangeRow = 4;
constexpr std::int32_t kChangeEntry1 = 6;  // sets the entry, or inserts it when Label is "1"
constexpr std::int32_t kChangeEntry2 = 7;
constexpr std::int32_t kDeleteEntry1 = 16;
constexpr std::int32_t kDeleteEntry2 = 17;
constexpr std::int32_t kRestoreEntry1 = 26;
constexpr std::int32_t kRestoreEntry2 = 27;
constexpr std::int32_t kInsertRow = 40;
constexpr std::int32_t kDeleteRow = 41;
constexpr std::int32_t kInsertRowNotice = 42;  // changes nothing; answered as an inserted row
constexpr std::int32_t kCopyDataCode = 50;     // copies sections of one day to another

}  // namespace pv
