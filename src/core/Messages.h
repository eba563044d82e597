// The bilingual message table. Every text the server shows the administrator, but for a few
// fixed English ones, is a row of ActiveMessages, copied whole from one of the two built-in
// tables when the language is chosen. Callers name texts by row number.
#pragma once

#include <QString>
#include <QStringList>
#include <array>

#include "platform/ShortString.h"

namespace pv {

constexpr int kMessageRows = 90;
using MessageText = ShortString<91>;
using MessageTable = std::array<MessageText, kMessageRows>;

extern const char* const kMessagesEnglishUtf8[kMessageRows];
extern const char* const kMessagesRussianUtf8[kMessageRows];

const MessageTable& MessagesEnglish();
const MessageTable& MessagesRussian();

// The working table; holds the English rows from the program's entry on.
extern MessageTable ActiveMessages;

enum Language { kEnglish = 0, kRussian = 1 };
// 1 copies the Russian rows over ActiveMessages, anything else the English rows.
void SelectLanguage(int language);

// Row n of the working table.
QString Msg(int row);

// The Windows Sockets error names, 102 lines: line i names code 10000 + i.
const QStringList& SockErrLines();
// The name of a code; empty outside 10000-10101.
QString SockErrName(int code);

}  // namespace pv
