// The DOS wildcard matcher: the input is a pattern and, after a NUL byte, a
// name. vopa::wildcard_match must agree with a plain dynamic-programming
// matcher: '*' any run, '?' one character, letters without regard to case,
// and a final ".*" that also matches the name without it. libFuzzer's
// timeout catches a match that does not end quickly.
#include <windows.h>

#include <string>
#include <vector>

#include "fuzz/fuzz.h"

namespace {

// matches[j]: the pattern so far matches the first j characters of name.
bool reference_match(std::u16string_view pattern, std::u16string_view name) {
    std::vector<char> matches(name.size() + 1, 0), next(name.size() + 1);
    matches[0] = 1;
    for (char16_t p : pattern) {
        if (p == u'*') {
            // Any j' <= j that matched before matches j now.
            char any = 0;
            for (size_t j = 0; j <= name.size(); j++)
                next[j] = any = any || matches[j];
        } else {
            next[0] = 0;
            for (size_t j = 1; j <= name.size(); j++)
                next[j] =
                    matches[j - 1] && (p == u'?' || vopa::upcase(p) == vopa::upcase(name[j - 1]));
        }
        matches.swap(next);
    }
    return matches[name.size()];
}

bool reference(std::u16string_view pattern, std::u16string_view name) {
    if (reference_match(pattern, name))
        return true;
    return pattern.ends_with(u".*") && reference_match(pattern.substr(0, pattern.size() - 2), name);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::vector<std::u16string> pieces = fuzz::arguments_of(data, size);
    pieces.resize(2);
    const std::u16string &pattern = pieces[0], &name = pieces[1];
    fuzz::check(vopa::wildcard_match(pattern, name) == reference(pattern, name),
                "the matcher agrees with the plain one");
    // A name without wildcards is a pattern that matches itself.
    if (name.find_first_of(u"*?") == std::u16string::npos)
        fuzz::check(vopa::wildcard_match(name, name), "a plain name matches itself");
    return 0;
}
