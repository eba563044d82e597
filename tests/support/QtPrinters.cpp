/*
 * Prints strings and byte arrays in double quotes through one escaping routine, and string lists
 * in braces by way of the string printer.
 */
#include "support/QtPrinters.h"

#include <cstdio>

namespace {

constexpr qsizetype kShownBytes = 200;

void Quoted(const QByteArray& utf8, bool bytes, std::ostream* os) {
    *os << '"';
    for (char ch : utf8) {
        // Plain char may be signed: 0xE9 would then be negative, pass the test for control
        // characters and print with extra F digits.
        const auto b = static_cast<unsigned char>(ch);
        if (ch == '"' || ch == '\\') {
            *os << '\\' << ch;
        } else if (ch == '\n') {
            *os << "\\n";
        } else if (b < 0x20 || b == 0x7f || (bytes && b >= 0x80)) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", b);
            *os << hex;
        } else {
            *os << ch;
        }
    }
    *os << '"';
}

}  // namespace

void PrintTo(const QString& text, std::ostream* os) {
    Quoted(text.toUtf8(), false, os);
}

void PrintTo(const QByteArray& bytes, std::ostream* os) {
    // The limit counts bytes before escaping, so 200 control bytes still print as 800 characters.
    if (bytes.size() <= kShownBytes) {
        Quoted(bytes, true, os);
        return;
    }
    Quoted(bytes.left(kShownBytes), true, os);
    *os << "... (" << bytes.size() << " bytes)";
}

void PrintTo(const QStringList& list, std::ostream* os) {
    *os << '{';
    for (qsizetype i = 0; i < list.size(); ++i) {
        if (i) *os << ", ";
        PrintTo(list[i], os);
    }
    *os << '}';
}
