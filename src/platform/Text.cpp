/*
 * Accumulates the magnitude digit by digit in 64 bits, then applies the sign and the exact int32
 * range.
 */
#include "platform/Text.h"

namespace pv {

std::optional<std::int32_t> StrToInt(const QString& text) {
    qsizetype i = 0, n = text.size();
    bool negative = false;
    if (i < n && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    // Empty text or a lone sign.
    if (i == n) return std::nullopt;
    std::int64_t value = 0;
    for (; i < n; ++i) {
        char16_t c = text[i].unicode();
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
        // Checked per digit so long input cannot overflow; 2147483648 passes here because
        // "-2147483648" fits, and without the minus fails below.
        if (value > 2147483648LL) return std::nullopt;
    }
    if (negative) value = -value;
    if (value > INT32_MAX || value < INT32_MIN) return std::nullopt;
    return static_cast<std::int32_t>(value);
}

}  // namespace pv
