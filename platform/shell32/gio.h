// GIO itself (gio.cpp), as GIO's helper program asks it: what the shell's
// questions (shell.h) become there. Only the helper loads GLib.
#pragma once

#include <windows.h>

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "shell32/shell.h"

namespace vopa::gio {

// Keeps GLib's messages and prints from the program's terminal. Called
// once, before anything else of GLib runs.
void set_up();
std::string content_type_of(const std::string &path, mode_t mode, off_t size,
                            const std::string *head);
std::optional<std::string> path_of_file_url(const std::string &url);
std::string file_uri_of(const std::string &path);
std::optional<desktop_entry> default_application(const std::string &type);
std::optional<desktop_entry> class_application(const std::string &class_name);
std::vector<app_candidate> type_applications(const std::string &type);

struct launch_result {
    bool launched = false;
    UINT_PTR code = 0; // hInstApp
    DWORD error = 0;   // on failure
    int pid = -1;      // of a kept process, left to be collected
};
// GIO's own launcher, for the desktop file the last question chose.
launch_result launch(const std::string &filename, const std::string *uri,
                     const std::string &directory, bool keep, bool new_session);

// report is called with GLib's message when GLib is about to end the
// process for a fatal error (a thread, pipe or inotify instance it could
// not make).
void on_fatal_error(void (*report)(const char *message));

} // namespace vopa::gio

namespace vopa {

// The helper program's work: answers the questions that come over socket
// until the asker closes it (the helper dies with its asker: its start
// sets its parent-death signal).
[[noreturn]] void serve_gio_questions(int socket);

} // namespace vopa
