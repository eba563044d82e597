#include "proto/Requests.h"

#include <cstring>

#include "core/EventLog.h"

namespace pv {

void HandleDBRequest(TMyNameUser&, const QString& host, const std::uint8_t* body,
                     std::int32_t length) {
    std::int32_t code = 0;
    if (length >= 4) std::memcpy(&code, body, 4);
    AddLog("DB request " + QString::number(code) + " (" + QString::number(length) +
           " bytes) from " + host);
}

}  // namespace pv
