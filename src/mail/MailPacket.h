// The mail packet (code 4000) and its fan-out to the recipients.
#pragma once

#include <QByteArray>
#include <QString>
#include <cstdint>
#include <optional>

#include "platform/File.h"

namespace pv {

struct TMyNameUser;

// The body of a mail packet: the in-memory buffer, or the open spool file of a large one.
struct TMailBody {
    const QByteArray* Memory = nullptr;
    // The routine may take the file over by moving it out; what is left here is closed and the
    // spool file deleted after dispatch.
    std::optional<File>* Spool = nullptr;
    std::int64_t Size = 0;
};

// spoolName is empty for an in-memory body. Runs on the UI thread.
void HandleMailPacket(TMyNameUser& user, const QString& host, TMailBody& body,
                      const QString& spoolName);

}  // namespace pv
