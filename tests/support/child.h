// Questions asked in a child process of its own, for what a process fixes at
// its first use (code pages, the user's language): the child sets up its
// surroundings, asks, and sends back the answer.
#pragma once

#include <string.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace test_support {

// Runs body in a forked child and returns what it answers; "pipe failed",
// "fork failed" or "child failed" when there is no answer, or when the child
// did not end normally after sending all of it.
std::string answer_in_child(const std::function<std::string()> &body);

// The bytes of a value, as a child sends them back.
template <class T> std::string bytes_of(const T &value) {
    return std::string((const char *)&value, sizeof value);
}

// The value that a child sent back with bytes_of; a value of zero bytes when
// the answer is not one of that size.
template <class T> T value_of(const std::string &answer) {
    T value;
    memset(&value, 0, sizeof value);
    if (answer.size() == sizeof value)
        memcpy(&value, answer.data(), sizeof value);
    return value;
}

// Sets each environment variable to its value, or removes it where the value
// is null.
void set_variables(const std::vector<std::pair<const char *, const char *>> &variables);

} // namespace test_support
