// DOS wildcard matching for FindFirstFileW.
#include "ntdll/ntdll.h"

namespace {

// '*' matches any run of characters, '?' exactly one; letters compare
// without regard to case.
bool glob(std::u16string_view p, std::u16string_view s) {
    size_t pi = 0, si = 0, star = std::u16string_view::npos, mark = 0;
    while (si < s.size()) {
        // A '*' of the pattern is always a wildcard, also where the name
        // holds a '*' of its own (Unix names may).
        if (pi < p.size() && p[pi] != u'*' &&
            (p[pi] == u'?' || vopa::upcase(p[pi]) == vopa::upcase(s[si]))) {
            pi++;
            si++;
        } else if (pi < p.size() && p[pi] == u'*') {
            star = pi++;
            mark = si;
        } else if (star != std::u16string_view::npos) {
            pi = star + 1;
            si = ++mark;
        } else {
            return false;
        }
    }
    while (pi < p.size() && p[pi] == u'*')
        pi++;
    return pi == p.size();
}

} // namespace

namespace vopa {

bool wildcard_match(std::u16string_view pattern, std::u16string_view name) {
    if (glob(pattern, name))
        return true;
    // "name.*" also finds "name" itself: a name without an extension has an
    // empty one, as DOS saw it.
    if (pattern.size() >= 2 && pattern.substr(pattern.size() - 2) == u".*")
        return glob(pattern.substr(0, pattern.size() - 2), name);
    return false;
}

} // namespace vopa
