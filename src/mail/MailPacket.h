// The mail packet (code 4000) and its fan-out to the recipients.
#pragma once

#include <QByteArray>
#include <QString>
#include <cstdint>
#include <optional>

#include "net/Reception.h"

namespace pv {

struct TMyNameUser;

// spoolName is empty for an in-memory body. Runs on the UI thread.
void HandleMailPacket(TMyNameUser& user, const QString& host, TMailBody& body,
                      const QString& spoolName);

}  // namespace pv
