// How a failed comparison shows Qt's text types: as the text, not as a dump of bytes. Every test
// file sees these (the test programs include this header first), so that all of them print alike.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <ostream>

void PrintTo(const QString& text, std::ostream* os);
// Printable ASCII as it is, other bytes as \xNN; a long array shows its start and its size.
void PrintTo(const QByteArray& bytes, std::ostream* os);
void PrintTo(const QStringList& list, std::ostream* os);
