// A day's notes as text. The memo block of a day and of a request (2,048 bytes) holds the notes
// as four string[255] fields at bytes 0, 256, 512 and 768, one line of the notes each: the
// fields the day template empties. The bytes from 1,024 on are not part of the notes.
//
//   byte    0: length, 255 bytes of Windows-1251 text   line 1
//   byte  256: the same                                 line 2
//   byte  512: the same                                 line 3
//   byte  768: the same                                 line 4
//
// A line longer than 255 bytes goes on in the next field: a field filled to its 255 bytes is
// continued by the one after it, so one long paragraph may take all four. A line that ends
// exactly at a field's end is followed by an empty field to say so. Empty fields after the last
// line are no lines.
#pragma once

#include <QString>
#include <cstddef>
#include <cstdint>

namespace pv {

constexpr int kNotesFields = 4;
constexpr std::size_t kNotesFieldStride = 256;
constexpr std::size_t kNotesFieldChars = 255;

// Writes text (lines separated by "\n"; a "\r" before a line end and the line ends after the
// last line do not count) into the four fields of memo; the bytes from 1,024 on stay. False
// when it does not all fit: the fields then hold as much of it as fits.
bool EncodeNotes(std::uint8_t* memo, const QString& text);
// The text the four fields of memo hold, lines separated by "\n".
QString DecodeNotes(const std::uint8_t* memo);

}  // namespace pv
