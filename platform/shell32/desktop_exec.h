// A desktop file's Exec line, expanded as GIO's launcher expands it, and
// the start of the application it names.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell32/shell.h"

namespace vopa {

// What an application is given: a local file (path, and its file: URI as
// uri) or a URL of another kind (uri alone).
struct exec_target {
    std::string path; // empty: no local file
    std::string uri;
};

// The argv of an Exec line for the target (null: none), its field codes
// expanded as GLib expands them; nothing when the line does not split.
std::optional<std::vector<std::string>> expand_exec_line(const desktop_entry &app,
                                                         const exec_target *target);
// The words of a line split as a POSIX shell splits it, without its
// expansions ('...', "..." with \ before $ ` " \ and a line feed, \ before
// any other character, # starting a comment); nothing when a quote is left
// open or the line ends in \, or holds no word.
std::optional<std::vector<std::string>> split_shell_words(std::string_view line);
// text in single quotes, each of its own as '\'', for split_shell_words.
std::string shell_quote(std::string_view text);
// Whether the Exec line takes URLs (%u, %U) or files (%f, %F), as GIO tells.
bool exec_takes_uris(const std::string &exec);
bool exec_takes_files(const std::string &exec);

// Whether a terminal program that GIO's launcher runs a terminal
// application in is found along PATH; the names it tries, in its order.
bool has_terminal_program();
std::string terminal_programs_tried();

// Starts the application through CreateProcessW; see desktop_exec.cpp.
BOOL launch_desktop_app(SHELLEXECUTEINFOW *info, const desktop_entry &app,
                        const exec_target *target, const std::string &directory, bool in_terminal);

} // namespace vopa
