// What the files of kernel32 share about character sets.
#pragma once

#include <string>
#include <string_view>

namespace vopa {

// text in the character set that iconv knows by the name charset (a
// locale's codeset such as "KOI8-R" or "eucJP"), each character that the
// set lacks as '?'. False when iconv does not know the name.
bool bytes_in_charset(std::u16string_view text, const char *charset, std::string &out);

} // namespace vopa
