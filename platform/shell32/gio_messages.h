// What the shell (gio_helper.cpp) and GIO's helper program (gio_answers.cpp)
// say to each other over their socket: one message per question and per
// answer, each a list of fields, a field its length (4 bytes) and its bytes.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell32/shell.h"

namespace vopa::gio_messages {

struct message {
    std::string bytes;
    message &put(std::string_view field);
    message &put(long long value) { return put(std::to_string(value)); }
};

struct fields {
    std::vector<std::string> items;
    size_t next = 0;
    static std::optional<fields> parse(std::string_view bytes);
    const std::string &text();
    long long number() { return atoll(text().c_str()); }
};

void put_entry(message &m, const std::optional<desktop_entry> &entry);
std::optional<desktop_entry> get_entry(fields &f);

// The questions.
enum question : char {
    ask_ready = 'l', // whether the helper answers at all
    ask_content_type = 't',
    ask_file_url = 'u',
    ask_file_uri = 'r',
    ask_default = 'd',
    ask_class = 'c',
    ask_type_applications = 'p',
    ask_launch = 'x',
    ask_document = 'o',
};

// Answers begin with one of these: an answer, or GLib's last words before
// it ends the helper (its message and the errno of the moment).
constexpr std::string_view answer = "a", fatal = "f";

// Whether a message names errno err: by the C library's words for it
// ("Too many open files"), or by the dynamic loader's where it has none
// ("Error 24").
bool names_errno(std::string_view text, int err);

// Why the dynamic loader could not load the helper's libraries,
// from its message: a resource that ran short or a device error, which it
// quotes; a mapping or a record it could not make, a lack of memory in its
// own words; else a library that is missing or unusable.
DWORD cause_of_loader_failure(std::string_view text);

bool send_message(int fd, const std::string &bytes);
// One whole message; nothing at end of file or on an error (errno set).
std::optional<std::string> receive_message(int fd);

} // namespace vopa::gio_messages
