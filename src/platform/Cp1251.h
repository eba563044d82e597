// Windows-1251 text at the boundary. Every record, file and wire field of the system holds
// Windows-1251 bytes; inside the program text is QString. A character without a
// Windows-1251 form becomes "?".
#pragma once

#include <QByteArray>
#include <QString>
#include <cstddef>

namespace pv {

QString FromCp1251(const char* bytes, std::size_t length);
inline QString FromCp1251(const QByteArray& bytes) {
    return FromCp1251(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}
QByteArray ToCp1251(const QString& text);

// Lower case as the Windows ANSI code page sees it: Latin and Cyrillic letters only.
QString LowerCase(const QString& text);

}  // namespace pv
