/*
 * Turns a mail frame into a line for a person and a JSON object for scripts, both drawn from the
 * same frame body.
 */
#include "ws/Decode.h"
#include "ws/Mail.h"

namespace pvws {

Decoded DecodeMail(const Frame& f) {
    MailMessage m = ParseMail(f.Body);
    // A body that cannot be parsed still yields both outputs, each giving the frame's length.
    if (!m.Valid)
        return {QString("mail frame of %1 bytes").arg(f.Length),
                QJsonObject{{"type", "mail"}, {"bytes", f.Length}, {"readable", false}}};
    return {DescribeMail(f.Body), QJsonObject{{"type", "mail"},
                                              {"bytes", f.Length},
                                              {"kind", m.Kind},
                                              {"from", m.Sender},
                                              {"to", m.Recipients},
                                              {"content", static_cast<qint64>(m.Content.size())}}};
}

}  // namespace pvws
