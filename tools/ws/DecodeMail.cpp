#include "ws/Decode.h"

namespace pvws {

Decoded DecodeMail(const Frame& f) {
    return {QString("mail frame of %1 bytes").arg(f.Length),
            QJsonObject{{"type", "mail"}, {"bytes", f.Length}}};
}

}  // namespace pvws
