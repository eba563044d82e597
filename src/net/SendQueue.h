// What waits to go out on one back-connection: the frames sent to its user and not yet taken by
// the socket, and the mailbox deliveries asked for among them, in the order they were asked for.
//
// The queue lives in the connection's BackLink, so it belongs to one connection: a new
// back-connection starts with an empty one, and nothing queued for an earlier connection can
// ever reach a later one. It is drained on the UI thread whenever the socket has room (see
// FlushSendQueue in net/Sending.h); no thread waits for a reader that is slow.
#pragma once

#include <QByteArray>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>

namespace pv {

// Something that makes its bytes as the queue drains instead of handing them over at once (a
// mailbox delivery: message files far larger than memory should hold at once), and that wants
// to know when the peer's TCP stack has acknowledged them. Its methods run on the UI thread.
class SendSource {
  public:
    enum class Step {
        More,      // it has more bytes to come
        Waiting,   // all its bytes are out; acknowledgements are missing
        Finished,  // over: the queue moves on
    };
    virtual ~SendSource() = default;
    // At the head of the queue: appends its next bytes to out (which holds its bytes not yet
    // taken by the socket) while out is shorter than room. out[0] goes at stream offset base;
    // acked is how many bytes of the connection the peer has acknowledged (offsets count from the
    // connection's first byte). Never throws.
    virtual Step Pump(QByteArray& out, std::size_t room, std::uint64_t base,
                      std::uint64_t acked) = 0;
    // After Finished: whether the connection must be closed now (the source has logged why).
    virtual bool CloseAfter() const { return false; }
    // The connection ended before Finished, or never reached this source. Never throws.
    virtual void Abandon() = 0;
    // Asked of the source queued last, which may not have been pumped yet: whether it will do
    // all that later, queued behind it, would do, so that later need not be queued at all.
    virtual bool Covers(const SendSource& later) const {
        (void)later;
        return false;
    }
};

struct SendQueue {
    struct Item {
        QByteArray Bytes;                     // frames (or, for a source, what it made)
        std::shared_ptr<SendSource> Source;   // null for frames
    };
    std::deque<Item> Items;
    std::size_t HeadSent = 0;      // bytes of Items.front().Bytes the socket has taken
    std::int64_t Bytes = 0;        // queued and not yet taken, over every item
    std::uint64_t Written = 0;     // bytes the socket has taken since the connection came up
    std::uint64_t Acked = 0;       // of those, acknowledged by the peer (as last looked at)
    std::int32_t LastProgress = 0; // TickCount of the last byte taken or acknowledged
    bool FlushPosted = false;      // a flush at the end of this event-loop turn is on its way
    std::uint64_t DirectTurn = 0;  // the event-loop turn of the last direct try
    int Sources = 0;               // deliveries waiting or running
    std::weak_ptr<SendSource> LastSource;  // the source queued last, while it is in the queue
};

}  // namespace pv
