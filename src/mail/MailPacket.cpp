#include "mail/MailPacket.h"

#include "core/EventLog.h"

namespace pv {

void HandleMailPacket(TMyNameUser&, const QString& host, TMailBody& body,
                      const QString& spoolName) {
    AddLog("mail packet (" + QString::number(body.Size) + " bytes" +
           (spoolName.isEmpty() ? QString() : ", " + spoolName) + ") from " + host);
}

}  // namespace pv
