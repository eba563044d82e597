// string[N]: one length byte followed by N bytes of Windows-1251 text, N + 1 bytes in all.
//
// assign() writes the length byte and the characters only: the bytes behind the new end keep
// what they held, as stored records expect. A length byte above N can only come from outside;
// it is read as N so that nothing ever reads or copies past the field.
#pragma once

#include <QString>
#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "platform/Cp1251.h"

namespace pv {

template <std::size_t N>
struct ShortString {
    static_assert(N >= 1 && N <= 255);
    std::uint8_t len;
    char chars[N];

    std::size_t length() const { return std::min<std::size_t>(len, N); }
    std::string_view bytes() const { return {chars, length()}; }
    QString text() const { return FromCp1251(chars, length()); }

    void assignBytes(const char* data, std::size_t n) {
        n = std::min(n, N);
        std::memcpy(chars, data, n);
        len = static_cast<std::uint8_t>(n);
    }
    void assignBytes(std::string_view s) { assignBytes(s.data(), s.size()); }
    void assign(const QString& text) {
        QByteArray b = ToCp1251(text);
        assignBytes(b.constData(), static_cast<std::size_t>(b.size()));
    }
    // Copies another field's text the same way: its length clamped, nothing behind it touched.
    template <std::size_t M>
    void assign(const ShortString<M>& other) {
        assignBytes(other.chars, other.length());
    }
    void clear() { len = 0; }
} __attribute__((packed));

static_assert(sizeof(ShortString<5>) == 6);
static_assert(sizeof(ShortString<255>) == 256);
static_assert(std::endian::native == std::endian::little, "records are stored little-endian");

}  // namespace pv
