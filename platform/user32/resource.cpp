// LoadStringW over the program's own resources. The build compiles the
// program's resource script with windres and links the .res image into the
// executable; this file reads its records directly, as the resource loader
// of a PE image reads the resource section.
// A Windows image that the process runs (the test loader maps one) has its
// own resource tree, read in the same way.
#include <windows.h>

#include <stdlib.h>
#include <string.h>

#include <bit>
#include <string_view>

#include "ntdll/ntdll.h"

// The .res image, between these two symbols. They are weak so that a
// program built without resources links as well and simply has none.
extern "C" const unsigned char vopa_module_resources[] __attribute__((weak));
extern "C" const unsigned char vopa_module_resources_end[] __attribute__((weak));

// Strings in the image are UTF-16LE and are handed out in place.
static_assert(std::endian::native == std::endian::little, "UTF-16LE resources in place");

namespace {

// ---------------------------------------------------------------- the .res image
//
// A .res file is a sequence of records, each starting on a DWORD boundary:
//   DWORD DataSize, DWORD HeaderSize,
//   TYPE and NAME, each 0xFFFF followed by a WORD ordinal, or a
//     NUL-terminated UTF-16 name,
//   padding to a DWORD boundary,
//   DWORD DataVersion, WORD MemoryFlags, WORD LanguageId, DWORD Version,
//   DWORD Characteristics,
// then DataSize bytes of data at HeaderSize from the start of the record.
// The first record is empty (type and name 0) and only marks the format.

constexpr int named = -1;      // a type or name given as a string
constexpr int string_type = 6; // RT_STRING

struct resource {
    int type;
    int name;
    LANGID language;
    const unsigned char *data;
    DWORD size;
};

WORD read_word(const unsigned char *p) {
    WORD w;
    memcpy(&w, p, sizeof w);
    return w;
}

DWORD read_dword(const unsigned char *p) {
    DWORD d;
    memcpy(&d, p, sizeof d);
    return d;
}

// Reads a TYPE or NAME field at p, within the header that ends at end;
// returns the byte after it, or nullptr when the field runs past the header.
const unsigned char *read_id(const unsigned char *p, const unsigned char *end, int &id) {
    if (end - p < 2)
        return nullptr;
    if (read_word(p) == 0xFFFF) {
        if (end - p < 4)
            return nullptr;
        id = read_word(p + 2);
        return p + 4;
    }
    id = named;
    for (; end - p >= 2; p += 2)
        if (read_word(p) == 0)
            return p + 2;
    return nullptr;
}

struct resource_image {
    const unsigned char *begin;
    const unsigned char *end;
};

resource_image module_resources() {
    const unsigned char *begin = vopa_module_resources, *end = vopa_module_resources_end;
    if (!begin || !end || end <= begin)
        return {nullptr, nullptr};
    return {begin, end};
}

// Reads the record at pos and advances pos past it. False at the end of the
// image, and at a record that does not fit in it: the rest is not trusted.
bool next_resource(const resource_image &image, const unsigned char *&pos, resource &r) {
    if (image.end - pos < 8)
        return false;
    DWORD data_size = read_dword(pos);
    DWORD header_size = read_dword(pos + 4);
    if (header_size < 32 || header_size > (size_t)(image.end - pos) ||
        data_size > (size_t)(image.end - pos) - header_size)
        return false;
    const unsigned char *header_end = pos + header_size;
    const unsigned char *p = read_id(pos + 8, header_end, r.type);
    if (p)
        p = read_id(p, header_end, r.name);
    if (!p)
        return false;
    p = pos + ((p - pos + 3) & ~3);
    if (header_end - p < 16)
        return false;
    r.language = read_word(p + 6);
    r.data = header_end;
    r.size = data_size;
    size_t record = header_size + data_size;
    record = (record + 3) & ~(size_t)3;
    pos = record < (size_t)(image.end - pos) ? pos + record : image.end;
    return true;
}

// ---------------------------------------------------------------- a Windows image
//
// An image's resources are a tree in its resource directory: type, then
// name, then language, each level a directory of 16 bytes (counts of named
// and of numbered entries at 12 and 14) followed by 8-byte entries (name or
// ID; offset from the tree's root, the high bit set for a subdirectory),
// down to data entries that give the data's address (relative to the
// image's base) and size.

struct image_tree {
    const unsigned char *base;
    DWORD image_size;
    DWORD root; // the resource directory, relative to base
    DWORD size;
};

// The resource directory of the image mapped at base, from its optional
// header; false when the image has none.
bool find_resource_tree(const unsigned char *base, image_tree &tree) {
    DWORD pe = read_dword(base + 0x3c);
    const unsigned char *optional = base + pe + 24;
    if (read_dword(base + pe) != 0x00004550)
        return false;
    WORD magic = read_word(optional);
    // PE32+ moves the directories 16 bytes on.
    DWORD directories = magic == 0x20b ? 112 : magic == 0x10b ? 96 : 0;
    if (!directories || read_dword(optional + directories - 4) <= 2)
        return false;
    tree = {base, read_dword(optional + 56), read_dword(optional + directories + 16),
            read_dword(optional + directories + 20)};
    return tree.root && tree.size && tree.root < tree.image_size &&
           tree.size <= tree.image_size - tree.root;
}

// Calls visit(id, target) for each entry of the directory at offset, which
// must lie in the tree; false when it does not.
template <typename Visit> bool tree_entries(const image_tree &tree, DWORD offset, Visit visit) {
    const unsigned char *root = tree.base + tree.root;
    if (offset > tree.size || tree.size - offset < 16)
        return false;
    DWORD count = (DWORD)read_word(root + offset + 12) + read_word(root + offset + 14);
    if (count > (tree.size - offset - 16) / 8)
        return false;
    for (DWORD i = 0; i < count; i++) {
        const unsigned char *entry = root + offset + 16 + 8 * i;
        visit(read_dword(entry), read_dword(entry + 4));
    }
    return true;
}

constexpr DWORD subdirectory = 0x80000000;

// The string blocks of the tree, one resource per block and language.
template <typename Visit> bool image_string_resources(const image_tree &tree, Visit visit) {
    bool any = false;
    tree_entries(tree, 0, [&](DWORD type, DWORD type_target) {
        if (type != (DWORD)string_type || !(type_target & subdirectory))
            return;
        any = true;
        tree_entries(tree, type_target & ~subdirectory, [&](DWORD name, DWORD name_target) {
            if ((name & subdirectory) || !(name_target & subdirectory))
                return;
            tree_entries(tree, name_target & ~subdirectory, [&](DWORD language, DWORD data) {
                const unsigned char *root = tree.base + tree.root;
                if ((data & subdirectory) || data > tree.size || tree.size - data < 16)
                    return;
                DWORD rva = read_dword(root + data), size = read_dword(root + data + 4);
                if (rva >= tree.image_size || size > tree.image_size - rva)
                    return;
                visit(resource{string_type, (int)name, (LANGID)language, tree.base + rva, size});
            });
        });
    });
    return any;
}

// ---------------------------------------------------------------- the program's string blocks

// Calls visit for every RT_STRING resource of the program: those of the
// Windows image the process runs, or those linked into this executable.
// False when the program has no string resources at all.
template <typename Visit> bool for_each_string_resource(Visit visit) {
    if (const void *image = vopa::main_image()) {
        image_tree tree;
        return find_resource_tree(static_cast<const unsigned char *>(image), tree) &&
               image_string_resources(tree, visit);
    }
    resource_image image = module_resources();
    bool any = false;
    const unsigned char *pos = image.begin;
    resource r;
    while (image.begin && next_resource(image, pos, r)) {
        if (r.type == string_type) {
            any = true;
            visit(r);
        }
    }
    return any;
}

bool has_string_version(LANGID language) {
    LANGID neutral = MAKELANGID(PRIMARYLANGID(language), SUBLANG_NEUTRAL);
    bool found = false;
    for_each_string_resource([&](const resource &r) {
        found = found || r.language == language || r.language == neutral;
    });
    return found;
}

// ---------------------------------------------------------------- the user's language
//
// Windows gives each user an interface language; here it comes from the
// environment, as GNU gettext finds the language of messages: first the
// colon-separated list in LANGUAGE, whose first entry that has a version of
// the string table wins; then the locale of messages, the first of LC_ALL,
// LC_MESSAGES and LANG that is set and not empty. The names are read as
// they stand (language[_territory][.codeset][@modifier]), so the choice does
// not depend on which locales are installed. Unlike gettext, LANGUAGE also
// counts under the C locale: nothing here calls setlocale, and a user who
// sets LANGUAGE means it. C, POSIX and no locale at all are US English.
//
// A name maps to the LANGID of the Windows locale whose texts it should
// read. A bare language and its home territory give the language's primary
// locale (de, de_DE: 0x0407); other territories give the neutral language
// (de_AT: 0x0007), unless they are listed below. The lookup then tries that
// LANGID, its neutral form, US English, neutral English, and at last the
// first version in the image, as the Windows resource loader falls back.

struct locale_language {
    const char *language; // ISO 639 code, as locale names spell it
    const char *home;     // territory of the language's primary Windows locale
    LANGID at_home;
    LANGID elsewhere;
};

// Languages that read a version of their own. Serbian and Bosnian share
// Croatian's primary language, and read its texts by the neutral rule.
constexpr locale_language locale_languages[] = {
    {"ar", "SA", 0x0401, 0x0001}, {"ast", "ES", 0x8018, 0x8018}, {"bs", "BA", 0x141a, 0x141a},
    {"ca", "ES", 0x0403, 0x0003}, {"cs", "CZ", 0x0405, 0x0005},  {"da", "DK", 0x0406, 0x0006},
    {"de", "DE", 0x0407, 0x0007}, {"en", "US", 0x0409, 0x0009},  {"es", "ES", 0x0c0a, 0x000a},
    {"fi", "FI", 0x040b, 0x000b}, {"fr", "FR", 0x040c, 0x000c},  {"he", "IL", 0x040d, 0x000d},
    {"iw", "IL", 0x040d, 0x000d}, {"hr", "HR", 0x041a, 0x001a},  {"hu", "HU", 0x040e, 0x000e},
    {"it", "IT", 0x0410, 0x0010}, {"ja", "JP", 0x0411, 0x0011},  {"ka", "GE", 0x0437, 0x0037},
    {"ko", "KR", 0x0412, 0x0012}, {"lt", "LT", 0x0427, 0x0027},  {"nb", "NO", 0x0414, 0x0414},
    {"no", "NO", 0x0414, 0x0414}, {"nl", "NL", 0x0413, 0x0013},  {"pl", "PL", 0x0415, 0x0015},
    {"pt", "BR", 0x0416, 0x0816}, {"ro", "RO", 0x0418, 0x0018},  {"ru", "RU", 0x0419, 0x0019},
    {"sl", "SI", 0x0424, 0x0024}, {"sr", "RS", 0x0c1a, 0x0c1a},  {"sv", "SE", 0x041d, 0x001d},
    {"tr", "TR", 0x041f, 0x001f}, {"uk", "UA", 0x0422, 0x0022},  {"zh", "CN", 0x0804, 0x0804},
};

// Territories and modifiers with a locale of their own; the first match
// wins. The Traditional Chinese of Hong Kong and Macao reads the Taiwan
// text, as Windows falls back from zh-HK and zh-MO through zh-Hant, which
// the neutral rule cannot express. (Portuguese outside Brazil reads the
// Portugal text, Chinese elsewhere the Simplified one, through the table
// above.)
struct locale_variant {
    const char *language;
    const char *territory; // nullptr: any
    const char *modifier;  // nullptr: any
    LANGID id;
};

constexpr locale_variant locale_variants[] = {
    {"sr", nullptr, "latin", 0x081a}, {"ca", nullptr, "valencia", 0x0803},
    {"en", "GB", nullptr, 0x0809},    {"en", "AU", nullptr, 0x0c09},
    {"en", "CA", nullptr, 0x1009},    {"en", "NZ", nullptr, 0x1409},
    {"en", "IE", nullptr, 0x1809},    {"en", "ZA", nullptr, 0x1c09},
    {"en", "IN", nullptr, 0x4009},    {"zh", "TW", nullptr, 0x0404},
    {"zh", "HK", nullptr, 0x0404},    {"zh", "MO", nullptr, 0x0404},
};

constexpr LANGID english_us = 0x0409;
constexpr LANGID english_neutral = 0x0009;
constexpr LANGID no_language = 0xFFFF; // a name that maps to no LANGID

LANGID langid_from_locale_name(std::string_view name) {
    using vopa::equal_nocase_ascii;
    vopa::locale_name_parts parts = vopa::parse_locale_name(name);
    if (equal_nocase_ascii(parts.language, "C") || equal_nocase_ascii(parts.language, "POSIX"))
        return english_us;
    for (const locale_variant &v : locale_variants) {
        if (equal_nocase_ascii(parts.language, v.language) &&
            (!v.territory || equal_nocase_ascii(parts.territory, v.territory)) &&
            (!v.modifier || equal_nocase_ascii(parts.modifier, v.modifier)))
            return v.id;
    }
    for (const locale_language &l : locale_languages) {
        if (equal_nocase_ascii(parts.language, l.language))
            return parts.territory.empty() || equal_nocase_ascii(parts.territory, l.home)
                       ? l.at_home
                       : l.elsewhere;
    }
    return no_language;
}

LANGID choose_user_language() {
    if (const char *list = getenv("LANGUAGE")) {
        std::string_view rest = list;
        while (!rest.empty()) {
            size_t colon = rest.find(':');
            std::string_view entry = rest.substr(0, colon);
            rest = colon == rest.npos ? std::string_view() : rest.substr(colon + 1);
            if (entry.empty())
                continue;
            LANGID id = langid_from_locale_name(entry);
            if (id != no_language && has_string_version(id))
                return id;
        }
    }
    std::string_view messages = vopa::locale_name_of_category("LC_MESSAGES");
    return messages.empty() ? english_us : langid_from_locale_name(messages);
}

// Windows fixes the user's language for the life of a process; so does the
// layer, at the first string that is loaded.
LANGID user_language() {
    static const LANGID chosen = choose_user_language();
    return chosen;
}

// ---------------------------------------------------------------- string blocks

// String uID lives in block (uID / 16) + 1 of RT_STRING, at entry uID % 16;
// a block holds 16 strings, each a WORD count of UTF-16 code units followed
// by that many (no NUL), an empty slot being a count of 0. Finds string uID
// in the version chosen for the user and returns 0, or the error that
// Windows reports for it.
DWORD find_string(UINT uID, std::u16string_view &text) {
    WORD id = (WORD)uID; // resource IDs are 16-bit: the high word does not count
    int block = (id >> 4) + 1;
    LANGID user = user_language();
    const LANGID preferred[] = {user, (LANGID)MAKELANGID(PRIMARYLANGID(user), SUBLANG_NEUTRAL),
                                english_us, english_neutral};

    resource found{};
    int found_rank = -1; // index in preferred, or its size for any other version
    bool any_strings = for_each_string_resource([&](const resource &r) {
        if (r.name != block)
            return;
        int rank = 0;
        while (rank < 4 && preferred[rank] != r.language)
            rank++;
        if (found_rank < 0 || rank < found_rank) {
            found = r;
            found_rank = rank;
        }
    });
    if (!any_strings)
        return vopa::main_image() || module_resources().begin ? ERROR_RESOURCE_TYPE_NOT_FOUND
                                                              : ERROR_RESOURCE_DATA_NOT_FOUND;
    if (found_rank < 0)
        return ERROR_RESOURCE_NAME_NOT_FOUND;

    const unsigned char *p = found.data;
    const unsigned char *end = found.data + found.size;
    for (int entry = 0;; entry++) {
        if (end - p < 2)
            return ERROR_RESOURCE_NAME_NOT_FOUND; // a short block: the slot is not there
        size_t count = read_word(p);
        p += 2;
        if (count * 2 > (size_t)(end - p))
            return ERROR_RESOURCE_NAME_NOT_FOUND;
        if (entry == (id & 15)) {
            // An empty slot is a string that does not exist.
            if (count == 0)
                return ERROR_RESOURCE_NAME_NOT_FOUND;
            text = std::u16string_view((const char16_t *)(const void *)p, count);
            return 0;
        }
        p += count * 2;
    }
}

} // namespace

// Only the program has resources: the layer's DLLs carry none. NULL names
// the program too, as FindResource reads it.
extern "C" int WINAPI LoadStringW(HINSTANCE hInstance, UINT uID, LPWSTR lpBuffer,
                                  int cchBufferMax) {
    if (!lpBuffer || cchBufferMax < 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (hInstance && hInstance != GetModuleHandleW(nullptr)) {
        SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
        return 0;
    }
    std::u16string_view text;
    if (DWORD error = find_string(uID, text)) {
        SetLastError(error);
        return 0;
    }
    // A buffer size of 0 asks for a read-only pointer to the text in the
    // image itself, which is not NUL-terminated; lpBuffer then points to
    // the pointer that receives it.
    if (cchBufferMax == 0) {
        const WCHAR *in_place = text.data();
        memcpy(lpBuffer, &in_place, sizeof in_place);
        return (int)text.size();
    }
    size_t n = text.size() < (size_t)cchBufferMax - 1 ? text.size() : (size_t)cchBufferMax - 1;
    memcpy(lpBuffer, text.data(), n * sizeof(WCHAR));
    lpBuffer[n] = 0;
    return (int)n;
}
