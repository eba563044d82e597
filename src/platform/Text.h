// Integers from text, as the configuration reads them: an optional sign and decimal digits, no
// blanks, and the value must fit int32. Anything else is not a number.
#pragma once

#include <QString>
#include <cstdint>
#include <optional>

namespace pv {

std::optional<std::int32_t> StrToInt(const QString& text);

}  // namespace pv
