#include "ws/Decode.h"

#include <cstring>

#include "net/Registry.h"
#include "ws/Mail.h"

namespace pvws {
namespace {

QString EntryText(const char* p) {
    pv::TMyDirEntry e;
    std::memcpy(&e, p, sizeof e);
    return QString("%1 %2 (%3)")
        .arg(e.Online ? "online " : "offline", e.UserName.text(), e.Host.text());
}

}  // namespace

QString Describe(const Frame& f) {
    const qsizetype entry = sizeof(pv::TMyDirEntry);
    switch (f.Code()) {
        case pv::kDirectoryCode: {
            qsizetype n = (f.Body.size() - 4) / entry;
            QString out = QString("directory: %1 users").arg(n);
            for (qsizetype i = 0; i < n; ++i)
                out += "\n  " + EntryText(f.Body.constData() + 4 + i * entry);
            return out;
        }
        case pv::kStatusCode:
            if (f.Int(4) == pv::kStatusKind && f.Body.size() >= 8 + entry)
                return "status: " + EntryText(f.Body.constData() + 8);
            break;
        case pv::kNewMailCode:
            if (f.Body.size() == 4) return "new mail";
            break;
        case 4000:
            return DescribeMail(f.Body);
        default:
            break;
    }
    return QString("frame: code %1, %2 bytes").arg(f.Code()).arg(f.Length);
}

}  // namespace pvws
