// The database request dispatcher: every body whose command code is not 4000.
#pragma once

#include <QString>
#include <cstdint>

namespace pv {

struct TMyNameUser;

// A body shorter than a request record is read as if padded with zero bytes, hence the length.
// Runs on the UI thread; the body stays valid until it returns.
void HandleDBRequest(TMyNameUser& user, const QString& host, const std::uint8_t* body,
                     std::int32_t length);

}  // namespace pv
