// Locale names as the code pages and the user's language read them: the
// parts of a name, and the variable that names a category's locale.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>

#include "ntdll/ntdll.h"

namespace {

struct parts_case {
    const char *name;
    const char *language, *territory, *codeset, *modifier;
};

const parts_case parts_cases[] = {
    {"", "", "", "", ""},
    {"C", "C", "", "", ""},
    {"de", "de", "", "", ""},
    {"de_DE", "de", "DE", "", ""},
    {"de_DE.UTF-8", "de", "DE", "UTF-8", ""},
    {"sr_RS@latin", "sr", "RS", "", "latin"},
    {"fr_FR.ISO-8859-15@euro", "fr", "FR", "ISO-8859-15", "euro"},
    {"C.UTF-8", "C", "", "UTF-8", ""},
    {"ca@valencia", "ca", "", "", "valencia"},
    // Only the first separator of each kind splits; the territory and the
    // codeset never reach past the '@'.
    {"a_b_c.d.e@f@g", "a", "b_c", "d.e", "f@g"},
    {"xx.utf8_YY", "xx", "", "utf8_YY", ""},
    {"xx@m_n.o", "xx", "", "", "m_n.o"},
    {"_DE", "", "DE", "", ""},
    {"de_.@", "de", "", "", ""},
};

TEST(locale_name, parts) {
    for (const parts_case &c : parts_cases) {
        SCOPED_TRACE(c.name);
        vopa::locale_name_parts parts = vopa::parse_locale_name(c.name);
        EXPECT_EQ(parts.language, c.language);
        EXPECT_EQ(parts.territory, c.territory);
        EXPECT_EQ(parts.codeset, c.codeset);
        EXPECT_EQ(parts.modifier, c.modifier);
    }
}

// The variables as a case sets them; nullptr: not set.
struct category_case {
    const char *lc_all, *lc_ctype, *lc_messages, *lang;
    const char *ctype, *messages; // the names found for LC_CTYPE and LC_MESSAGES
};

const category_case category_cases[] = {
    {nullptr, nullptr, nullptr, nullptr, "", ""},
    {"el_GR", "ru_RU", "ja_JP", "de_DE", "el_GR", "el_GR"},
    {nullptr, "ru_RU", "ja_JP", "de_DE", "ru_RU", "ja_JP"},
    {nullptr, "ru_RU", nullptr, "de_DE", "ru_RU", "de_DE"},
    {nullptr, nullptr, nullptr, "de_DE", "de_DE", "de_DE"},
    // An empty variable counts as not set.
    {"", "ru_RU", "", "de_DE", "ru_RU", "de_DE"},
    {"", "", "", "", "", ""},
};

void set_or_unset(const char *name, const char *value) {
    if (value)
        setenv(name, value, 1);
    else
        unsetenv(name);
}

TEST(locale_name, category_lookup) {
    for (const category_case &c : category_cases) {
        set_or_unset("LC_ALL", c.lc_all);
        set_or_unset("LC_CTYPE", c.lc_ctype);
        set_or_unset("LC_MESSAGES", c.lc_messages);
        set_or_unset("LANG", c.lang);
        SCOPED_TRACE(std::string("LC_ALL=") + (c.lc_all ? c.lc_all : "(unset)") +
                     " LC_CTYPE=" + (c.lc_ctype ? c.lc_ctype : "(unset)") +
                     " LC_MESSAGES=" + (c.lc_messages ? c.lc_messages : "(unset)") +
                     " LANG=" + (c.lang ? c.lang : "(unset)"));
        EXPECT_EQ(vopa::locale_name_of_category("LC_CTYPE"), c.ctype);
        EXPECT_EQ(vopa::locale_name_of_category("LC_MESSAGES"), c.messages);
    }
}

} // namespace
