// A recorded card session as text: the ATR, then each command followed by
// its response.
//
//   # ATR 3B 85 01 80 73 E6 01 80 85
//   00 A4 00 0C 02 3F 00
//   < 90 00
//
// A line that begins with a hex digit is a command (so the file is also a
// command file of the card test harness, whose other lines are comments); a
// line "<" and hex its response; "# ATR" and hex the ATR; every other line a
// comment.  The card writes its log in this form and the replay reader
// plays it.
#pragma once

#include "cardsim/Card.h"

#include <string>
#include <vector>

namespace cardsim
{

std::string WriteSession(const Bytes& atr, const std::vector<Exchange>& exchanges);
// False when a response line has no command before it.
bool ReadSession(const std::string& text, Bytes& atr, std::vector<Exchange>& exchanges);

} // namespace cardsim
