#include "support/res_image.h"

namespace test_support {

namespace {

// The image is little-endian, whatever the host.
uint16_t word_at(const unsigned char *p) {
    return uint16_t(p[0] | p[1] << 8);
}

uint32_t dword_at(const unsigned char *p) {
    return uint32_t(word_at(p)) | uint32_t(word_at(p + 2)) << 16;
}

// A TYPE or NAME field: 0xFFFF and an ordinal, or a NUL-terminated name.
const unsigned char *skip_id(const unsigned char *p, int &ordinal) {
    if (word_at(p) == 0xFFFF) {
        ordinal = word_at(p + 2);
        return p + 4;
    }
    ordinal = res_named;
    while (word_at(p))
        p += 2;
    return p + 2;
}

} // namespace

// Each record starts on a DWORD boundary: DataSize, HeaderSize, TYPE, NAME,
// padding to a DWORD boundary, DataVersion, MemoryFlags, LanguageId, ...;
// its data lies at HeaderSize from its start.
std::vector<res_record> res_records(const unsigned char *begin, const unsigned char *end) {
    std::vector<res_record> out;
    const unsigned char *p = begin;
    while (p < end) {
        uint32_t data_size = dword_at(p), header_size = dword_at(p + 4);
        res_record r;
        const unsigned char *q = skip_id(skip_id(p + 8, r.type), r.name);
        q = p + ((q - p + 3) & ~3);
        r.language = word_at(q + 6);
        r.data = p + header_size;
        r.size = data_size;
        out.push_back(r);
        p += (header_size + data_size + 3) & ~3u;
    }
    return out;
}

bool string_block_texts(const unsigned char *data, size_t size,
                        std::vector<std::u16string> &texts) {
    size_t at = 0;
    for (int entry = 0; entry < 16; entry++) {
        if (size - at < 2)
            return false;
        size_t count = word_at(data + at);
        at += 2;
        if (size - at < 2 * count)
            return false;
        std::u16string text;
        for (size_t i = 0; i < count; i++)
            text += char16_t(word_at(data + at + 2 * i));
        at += 2 * count;
        texts.push_back(text);
    }
    return true;
}

} // namespace test_support
