#pragma once

// Texts inside messages and diagnostic forms: the one quoting of a name, a
// path or a token that an error text or a log field shows.

#include <string>
#include <string_view>

namespace tev_helper {

// The text in double quotes with backslash escapes for the quote, the
// backslash, tab, carriage return, newline and NUL, \u{hex} for any other
// character that does not print (control characters, line separators,
// bidirectional controls) and \xNN (upper-case hex) for each byte that is not part of valid
// UTF-8, so the result is always printable UTF-8 on one line. A path is
// quoted as its bytes: quoted(path.native()).
std::string quoted(std::string_view text);

// An offending line as an error text shows it: at most 200 characters,
// followed by "…" when it is longer, cut at a character boundary (a byte
// that is not part of valid UTF-8 counts as one character), so that a line
// of megabytes never becomes a message of megabytes.
std::string shortened_line(std::string_view line);

} // namespace tev_helper
