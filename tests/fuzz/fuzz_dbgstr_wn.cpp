// vopa_dbgstr_wn on any UTF-16 string: the input's code units (two bytes
// each, low byte first) up to the first zero one, in a heap block of exactly
// that many units and the terminator, so that any read past it is caught.
// The result must be the quoted form, cut after 290 bytes, that the
// escaping table gives, and a small number in place of a pointer its
// "#%04x" form.
#include "debug/debug.cpp"
#include "fuzz/debug_state.h"

#include <string>

#include "fuzz/fuzz.h"

namespace {

// The quoted form, unit by unit, as the table gives it.
std::string quoted(const std::u16string &units) {
    static const char digits[] = "0123456789abcdef";
    std::string out = "L\"";
    size_t i = 0;
    while (i < units.size()) {
        char16_t c = units[i++];
        if (c == u'\n')
            out += "\\n";
        else if (c == u'\r')
            out += "\\r";
        else if (c == u'\t')
            out += "\\t";
        else if (c == u'"')
            out += "\\\"";
        else if (c == u'\\')
            out += "\\\\";
        else if (c >= 0x20 && c <= 0x7e)
            out += (char)c;
        else
            out += {'\\', digits[c >> 12], digits[(c >> 8) & 15], digits[(c >> 4) & 15],
                    digits[c & 15]};
        if (out.size() > 290)
            break;
    }
    out += '"';
    if (i < units.size())
        out += "...";
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::u16string units;
    for (size_t i = 0; i + 1 < size; i += 2) {
        char16_t c = (char16_t)(data[i] | data[i + 1] << 8);
        if (!c)
            break;
        units += c;
    }
    WCHAR *block = (WCHAR *)malloc((units.size() + 1) * sizeof(WCHAR));
    memcpy(block, units.c_str(), (units.size() + 1) * sizeof(WCHAR));

    const char *shown = vopa_dbgstr_wn(block);
    fuzz::check(shown != nullptr, "a string is shown");
    size_t n = strnlen(shown, 300);
    fuzz::check(n < 300, "the result is terminated within 300 bytes");
    fuzz::check(shown == quoted(units), "the quoted form as the escaping table gives it");

    if (!units.empty()) {
        char expected[16];
        ::snprintf(expected, sizeof expected, "#%04x", (unsigned)units[0]);
        const char *number = vopa_dbgstr_wn((const WCHAR *)(uintptr_t)units[0]);
        fuzz::check(number && !strcmp(number, expected), "a small value shows as #%04x");
    }

    free(block);
    reset_debug_state();
    return 0;
}
