// What the fuzz harnesses share: the input read as arguments, and the check
// that ends the run as a finding.
#pragma once

#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include "ntdll/ntdll.h"

namespace fuzz {

// The input as argument strings: each ended by a NUL byte (a last one
// without it counts too), turned into UTF-16 as the start-up turns argv, a
// byte that is not UTF-8 becoming a lone surrogate.
inline std::vector<std::u16string> arguments_of(const uint8_t *data, size_t size) {
    std::vector<std::u16string> args;
    std::string_view bytes((const char *)data, size);
    while (!bytes.empty()) {
        size_t end = bytes.find('\0');
        args.push_back(vopa::utf16_from_unix(bytes.substr(0, end)));
        bytes.remove_prefix(end == bytes.npos ? bytes.size() : end + 1);
    }
    return args;
}

// A broken property: says which on the standard error stream (as the
// sanitizers do, straight to fd 2) and aborts, which libFuzzer reports as
// a crash with the input that caused it.
[[noreturn]] inline void fail(const char *what) {
    const char prefix[] = "fuzz check failed: ";
    (void)!write(2, prefix, sizeof prefix - 1);
    (void)!write(2, what, strlen(what));
    (void)!write(2, "\n", 1);
    abort();
}

inline void check(bool ok, const char *what) {
    if (!ok)
        fail(what);
}

} // namespace fuzz
