// The language versions of the program's string table, block 7, and how
// each gives its three messages: what the build embeds and what the Windows
// image carries alike.
#pragma once

#include <stdint.h>

namespace test_support {

// The English text of 0x0409 word for word, a translation of its own, or
// (0x0009's usage) the English text with British spelling.
enum version_text { english, own, british };

struct string_table_version {
    uint16_t language;
    const char *name;
    // Strings 101, 103 and 104.
    version_text usage, launch_failure, bad_unix_name;
    // The usage text has the line of the /machine option.
    bool machine_line = true;
};

inline constexpr string_table_version string_table_versions[] = {
    {0x0001, "Arabic", english, own, own},
    {0x0003, "Catalan", own, own, own},
    {0x0005, "Czech", english, own, own},
    {0x0006, "Danish", english, own, own},
    {0x0007, "German", own, own, own},
    {0x0009, "English (neutral)", british, english, english},
    {0x000a, "Spanish", english, own, own},
    {0x000b, "Finnish", own, own, own},
    {0x000c, "French", english, own, own},
    {0x000d, "Hebrew", english, english, english},
    {0x000e, "Hungarian", english, own, own},
    {0x0010, "Italian", english, own, own},
    {0x0011, "Japanese", own, own, own},
    {0x0012, "Korean", own, own, own},
    {0x0013, "Dutch", own, own, own},
    {0x0015, "Polish", own, own, own, false},
    {0x0018, "Romanian", english, own, own},
    {0x0019, "Russian", english, own, own},
    {0x001a, "Croatian", english, own, own},
    {0x001d, "Swedish", english, own, own},
    {0x001f, "Turkish", english, own, own},
    {0x0022, "Ukrainian", english, own, own},
    {0x0024, "Slovenian", english, own, own},
    {0x0027, "Lithuanian", own, own, own},
    {0x0037, "Georgian", english, english, own},
    {0x0404, "Chinese (Traditional)", english, own, own},
    {0x0409, "English (United States)", english, english, english},
    {0x0414, "Norwegian (Bokmal)", english, own, own},
    {0x0416, "Portuguese (Brazil)", english, own, own},
    {0x0804, "Chinese (Simplified)", own, own, own},
    {0x0816, "Portuguese (Portugal)", english, own, own},
    {0x8018, "Asturian", own, english, own},
};

} // namespace test_support
