#include "core/Messages.h"

#include <cstring>

namespace pv {
namespace {

template <typename TextOf>
MessageTable Build(TextOf textOf) {
    MessageTable table;
    std::memset(&table, 0, sizeof table);
    for (int i = 0; i < kMessageRows; ++i) table[i].assign(QString::fromUtf8(textOf(i)));
    return table;
}

}  // namespace

const MessageTable& MessagesEnglish() {
    static const MessageTable table = Build([](int i) { return kMessagesEnglishUtf8[i].text; });
    return table;
}

const MessageTable& MessagesRussian() {
    static const MessageTable table = Build([](int i) { return kMessagesRussianUtf8[i]; });
    return table;
}

const MessageTable& MessagesOf(int language) {
    return language == kRussian ? MessagesRussian() : MessagesEnglish();
}

QString TableText(const MessageTable& table, Row row) {
    const int i = static_cast<int>(row);
    if (i < 0 || i >= kMessageRows) return {};
    return table[i].text();
}

Severity RowSeverity(Row row) {
    const int i = static_cast<int>(row);
    if (i < 0 || i >= kMessageRows) return Severity::Info;
    return kMessagesEnglishUtf8[i].severity;
}

Severity LineSeverity(const MessageTable& table, const QString& text) {
    Severity found = Severity::Info;
    qsizetype longest = 0;
    for (int i = 0; i < kMessageRows; ++i) {
        const QString row = table[i].text();
        if (row.size() > longest && text.startsWith(row)) {
            longest = row.size();
            found = kMessagesEnglishUtf8[i].severity;
        }
    }
    return found;
}

const QStringList& SockErrLines() {
    static const QStringList lines = [] {
        QStringList l;
        // Every index from 0 to 101 must exist before the assignments below; codes without a name
        // keep their empty line.
        for (int i = 0; i < 102; ++i) l << QString();
        auto padded = [&](int code, const char* name) {
            // For 10035 the index is 35: WSAEWOULDBLOCK has 14 characters, gets ten blanks, and
            // "(WSABASEERR+35)" follows.
            l[code - 10000] =
                QString(name).leftJustified(24, ' ') + QString("(WSABASEERR+%1)").arg(code - 10000);
        };
        l[0] = "10000";
        l[4] = "WSAEINTR";
        l[9] = "WSAEBADF";
        l[13] = "WSAEACCES";
        l[14] = "WSAEFAULT";
        l[22] = "WSAEINVAL(WSABASEERR+22)";
        l[24] = "WSAEMFILE(WSABASEERR+24)";
        static const char* const kRun[] = {
            "WSAEWOULDBLOCK",     "WSAEINPROGRESS",     "WSAEALREADY",      "WSAENOTSOCK",
            "WSAEDESTADDRREQ",    "WSAEMSGSIZE",        "WSAEPROTOTYPE",    "WSAENOPROTOOPT",
            "WSAEPROTONOSUPPORT", "WSAESOCKTNOSUPPORT", "WSAEOPNOTSUPP",    "WSAEPFNOSUPPORT",
            "WSAEAFNOSUPPORT",    "WSAEADDRINUSE",      "WSAEADDRNOTAVAIL", "WSAENETDOWN",
            "WSAENETUNREACH",     "WSAENETRESET",       "WSAECONNABORTED",  "WSAECONNRESET",
            "WSAENOBUFS",         "WSAEISCONN",         "WSAENOTCONN",      "WSAESHUTDOWN",
            "WSAETOOMANYREFS",    "WSAETIMEDOUT",       "WSAECONNREFUSED",  "WSAELOOP",
            "WSAENAMETOOLONG",    "WSAEHOSTDOWN",       "WSAEHOSTUNREACH",  "WSAENOTEMPTY",
            "WSAEPROCLIM",        "WSAEUSERS",          "WSAEDQUOT",        "WSAESTALE",
            "WSAEREMOTE"};
        // The names are matched to codes by position alone, so this check catches a lost or added
        // name, but not two swapped ones.
        static_assert(sizeof kRun / sizeof kRun[0] == 10071 - 10035 + 1);
        for (int i = 0; i < 37; ++i) padded(10035 + i, kRun[i]);
        padded(10091, "WSASYSNOTREADY");
        padded(10092, "WSAVERNOTSUPPORTED");
        padded(10093, "WSANOTINITIALISED");
        padded(10101, "WSAEDISCON");
        return l;
    }();
    return lines;
}

QString SockErrName(int code) {
    if (code < 10000 || code > 10101) return {};
    return SockErrLines()[code - 10000];
}

}  // namespace pv
