// POSIX locale names, as the code pages and the user's language read them.
#include "ntdll/ntdll.h"

#include <stdlib.h>

namespace vopa {

// Splits at '@' first, then '.', then '_', so that a '.' or '_' inside the modifier separates
// nothing: "sr_RS.UTF-8@latin" gives sr, RS, UTF-8 and latin.
locale_name_parts parse_locale_name(std::string_view name) {
    locale_name_parts parts;
    size_t at = name.find('@');
    if (at != name.npos)
        parts.modifier = name.substr(at + 1);
    // Without an '@', at is npos and substr takes the whole name; dot and underscore rely on the
    // same.
    std::string_view base = name.substr(0, at);
    size_t dot = base.find('.');
    if (dot != base.npos)
        parts.codeset = base.substr(dot + 1);
    std::string_view language_territory = base.substr(0, dot);
    size_t underscore = language_territory.find('_');
    parts.language = language_territory.substr(0, underscore);
    if (underscore != language_territory.npos)
        parts.territory = language_territory.substr(underscore + 1);
    return parts;
}

std::string_view locale_name_of_category(const char *category) {
    for (const char *variable : {"LC_ALL", category, "LANG"}) {
        const char *value = getenv(variable);
        // With LC_ALL set to "" and LANG to "C", an unset category gives "C".
        if (value && *value)
            return value;
    }
    return {};
}

} // namespace vopa
