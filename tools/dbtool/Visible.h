// Texts that workstations stored, put on the administrator's terminal. A text may hold any byte
// (an escape sequence that retitles or clears the terminal, a line end, a NUL), so every text
// the tool prints goes through Visible: one escape form for all of them, in which two different
// texts never print the same.
#pragma once

#include <QString>

namespace pvdb {

// The text with a backslash doubled, tab, line feed and carriage return as \t, \n and \r, and
// every other character that does not print as itself as \xHH (below U+0100: the control
// characters, DEL, the no-break space, the soft hyphen), \uHHHH or \UHHHHHHHH (format characters
// such as the bidirectional overrides, other blanks, separators, private use, unassigned, half a
// surrogate pair). Letters of every script, Cyrillic among them, stay as they are.
QString Visible(const QString& text);
// Visible(text) in double quotes, a quote inside it written \": a text that holds `" -> "`
// must not read as two texts.
QString Quoted(const QString& text);

}  // namespace pvdb
