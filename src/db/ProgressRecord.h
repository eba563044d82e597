// What the side records of work in progress share (the move record beside a database, the
// fan-out record in POP3): a body checked by one FNV-1a sum, written once, followed by two
// progress slots on sectors of their own, written in turn, so that a torn write of one leaves
// the other. Each record keeps its own layout; this is the byte handling both need.
//
//   magic (8) | body length uint32 | body | checksum of all before it uint64
//   | padding to a sector | slot 0 (16) | padding | slot 1 (16)
//   slot: 0 the body's checksum uint64 | 8 done uint32 | 12 check of bytes 0-11 uint32
#pragma once

#include <QByteArray>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "db/DbFile.h"

namespace pv::progress {

constexpr std::int64_t kSector = 512;

inline std::uint64_t Fnv(const char* data, std::size_t n,
                         std::uint64_t h = 14695981039346656037ull) {
    for (std::size_t i = 0; i < n; ++i) {
        h ^= static_cast<unsigned char>(data[i]);
        h *= 1099511628211ull;
    }
    return h;
}

template <typename T>
void Put(QByteArray& out, T value) {
    out.append(reinterpret_cast<const char*>(&value), sizeof value);
}

// Reads what Put wrote; false when the bytes run out.
class Reader {
  public:
    Reader(const QByteArray& bytes, qsizetype at, qsizetype end)
        : bytes_(bytes), at_(at), end_(end) {}
    template <typename T>
    bool Get(T& value) {
        if (end_ - at_ < qsizetype(sizeof value)) return false;
        std::memcpy(&value, bytes_.constData() + at_, sizeof value);
        at_ += sizeof value;
        return true;
    }
    // The next n bytes, in place.
    bool Take(qsizetype n, const char*& data) {
        if (n < 0 || end_ - at_ < n) return false;
        data = bytes_.constData() + at_;
        at_ += n;
        return true;
    }
    // The next n bytes, copied.
    bool Take(qsizetype n, QByteArray& out) {
        const char* data = nullptr;
        if (!Take(n, data)) return false;
        out = QByteArray(data, n);
        return true;
    }
    bool AtEnd() const { return at_ == end_; }

  private:
    const QByteArray& bytes_;
    qsizetype at_, end_;
};

struct Slot {
    std::uint64_t record;  // the body's checksum: a slot of another record never counts
    std::uint32_t done;
    std::uint32_t check;
} __attribute__((packed));
static_assert(sizeof(Slot) == 16);
static_assert(offsetof(Slot, done) == 8);
static_assert(offsetof(Slot, check) == 12);

inline Slot MakeSlot(std::uint64_t record, std::uint32_t done) {
    Slot s{record, done, 0};
    s.check = static_cast<std::uint32_t>(Fnv(reinterpret_cast<const char*>(&s), 12));
    return s;
}

// Where slot 0 or 1 lies behind a body of bodyBytes.
constexpr std::int64_t SlotOffset(std::int64_t bodyBytes, int slot) {
    return (bodyBytes + kSector - 1) / kSector * kSector + slot * kSector;
}

// magic, the body's length, the body and the sum of all of it; checksum gets the sum.
inline QByteArray Frame(const char (&magic)[8], const QByteArray& body, std::uint64_t& checksum) {
    QByteArray out(magic, sizeof magic);
    Put(out, static_cast<std::uint32_t>(body.size()));
    out += body;
    checksum = Fnv(out.constData(), static_cast<std::size_t>(out.size()));
    Put(out, checksum);
    return out;
}

// Where the body of a frame of magic lies in bytes ([12, end)), and its checksum; false when the
// bytes hold no whole frame of at most maxBody bytes whose sum is right.
inline bool Unframe(const QByteArray& bytes, const char (&magic)[8], std::uint32_t maxBody,
                    qsizetype& end, std::uint64_t& checksum) {
    std::uint32_t bodyBytes = 0;
    if (bytes.size() < 12 || std::memcmp(bytes.constData(), magic, sizeof magic) != 0) return false;
    std::memcpy(&bodyBytes, bytes.constData() + 8, sizeof bodyBytes);
    if (bodyBytes > maxBody || bytes.size() < 12 + qsizetype(bodyBytes) + 8) return false;
    end = 12 + qsizetype(bodyBytes);
    std::memcpy(&checksum, bytes.constData() + end, sizeof checksum);
    return checksum == Fnv(bytes.constData(), static_cast<std::size_t>(end));
}

inline QByteArray ReadAll(DbFile& file) {
    QByteArray bytes(static_cast<qsizetype>(file.Size()), '\0');
    file.ReadExactAt(0, bytes.data(), static_cast<std::size_t>(bytes.size()));
    return bytes;
}

}  // namespace pv::progress
