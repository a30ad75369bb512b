// A text as a double-quoted string with backslash escapes, as the "%q" of formats writes it.
//
//   platform::Quote("a\"b\n");   // "\"a\\\"b\\n\""
#pragma once

#include <string>
#include <string_view>

namespace platform {

// Escapes " and \, \a \b \f \n \r \t \v, other controls and invalid UTF-8 bytes as \xNN,
// non-printable runes as \uNNNN or \UNNNNNNNN; printable Unicode is kept as is.
std::string Quote(std::string_view s);

// Whether a code point is printable: a letter, mark, number, punctuation, symbol or ASCII space.
bool IsPrint(char32_t r);

}  // namespace platform
