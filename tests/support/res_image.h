// The compiled resource script read independently of the layer's loader:
// the records of a .res image, as the build embeds it, and the strings of
// a string-table block, whose data the PE image's resources hold alike.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace test_support {

constexpr int res_named = -1;      // a type or name given as a string
constexpr int res_string_type = 6; // RT_STRING

struct res_record {
    int type; // an ordinal, or res_named; 0 for the empty record that opens a .res
    int name;
    uint16_t language;
    const unsigned char *data;
    uint32_t size;
};

// The records of the image at [begin, end), in order. The image is the
// build's own and is trusted.
std::vector<res_record> res_records(const unsigned char *begin, const unsigned char *end);

// The 16 strings of a string-table block: each a WORD count of UTF-16LE
// code units followed by that many. False when a string runs past the data;
// texts then holds those before it.
bool string_block_texts(const unsigned char *data, size_t size, std::vector<std::u16string> &texts);

} // namespace test_support
