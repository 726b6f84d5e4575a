// What the shell's files share: ShellExecuteExW's results, an application
// as the associations name it, and the questions asked of GIO. Internal to
// shell32; nothing here carries a GLib type.
#pragma once

#include <windows.h>
#include <shellapi.h>

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell32/app_choice.h"

namespace vopa {

// ---------------------------------------------------------------- results

// On success hInstApp is greater than 32; Windows answers 42.
constexpr UINT_PTR shell_launched = 42;

// hInstApp and the last error of a failed call; FALSE. The last error is
// the Win32 code that the hInstApp code stands for, or a more precise one
// of the same cause (ERROR_DIRECTORY for a working directory that is
// missing, where hInstApp can only say SE_ERR_PNF).
BOOL shell_fail(SHELLEXECUTEINFOW *info, UINT_PTR code, DWORD error);
// The same with the hInstApp code that goes with a Win32 error.
BOOL shell_fail_with_error(SHELLEXECUTEINFOW *info, DWORD error);
// A failed system call: a warn line on the shell channel naming the call,
// what it was made on and its errno, then the failure that err means for
// path (a missing file or a missing directory on the way).
BOOL shell_fail_errno(SHELLEXECUTEINFOW *info, const char *function, const char *call,
                      const std::string &path, int err);

// ---------------------------------------------------------------- the guard

// A process that the caller keeps (SEE_MASK_NOCLOSEPROCESS), to wait for it,
// is created inside a kill-on-close job of the shell's, as CreateProcessW
// creates one inside a job of its list: it is guarded from its first
// instruction and ends with its keeper, however the keeper ends. The job
// lasts as long as this process.
struct start_guard {
    HANDLE job = nullptr;
    std::vector<unsigned char> attributes;
};
// Sets the startup record and the creation flags up for the guard, where
// the caller keeps the process; FALSE (the last error set, a warn line
// written) when the guard cannot be had: then nothing may start.
BOOL set_up_guard(SHELLEXECUTEINFOW *info, start_guard &guard, STARTUPINFOEXW &startup,
                  DWORD &flags);
// After the creation: the job is kept where a process was created in it.
void settle_guard(start_guard &guard, BOOL created);

// ---------------------------------------------------------------- applications

// A desktop application, as the fields of its desktop file give it (read
// as GIO reads them: Name and Icon localized, the Icon name as GLib gives
// it to %i).
struct desktop_entry {
    std::string id;       // the desktop file id, for messages
    std::string filename; // the desktop file's path (%k)
    bool has_exec = false;
    std::string exec; // the Exec line, its key-file escapes undone
    std::string name; // %c
    std::string icon; // %i
    std::string path; // Path, the working directory; empty: none
    bool terminal = false;
    bool dbus_activatable = false;
    bool no_fuse = false; // X-GIO-NoFuse: %u and %U keep a local file's URI
};

// ---------------------------------------------------------------- GIO

// GIO is asked in a helper process (gio_helper.cpp), made on the first
// question. 0 when it answers; else why it cannot: the helper could not be
// made or died (its cause), or it or its libraries are not there
// (ERROR_DLL_NOT_FOUND).
// The cause goes to the log as a warn line. Once failed, every question
// has no answer.
DWORD gio_failure();
// Lets the helper go, once its last question has been answered, or at the
// end of a ShellExecuteExW call.
void end_gio_questions();
// A child that nobody waits for, collected at the end of this
// ShellExecuteExW call together with the call's other such children, by
// one thread for all of them (collect.h).
void collect_after_call(DWORD pid);
// The content type of a local file as GIO's file information tells it
// (head: its first bytes when they have been read already); empty when GIO
// cannot tell.
std::string content_type_of(const std::string &path, mode_t mode, off_t size,
                            const std::string *head);
// The local file that a file: URL names, or nothing (a URL of another host,
// or one that is no file URL GIO can read).
std::optional<std::string> path_of_file_url(const std::string &url);
// A local file's file: URI, as GIO writes it.
std::string file_uri_of(const std::string &path);
// The default application for a content type, or the application that a
// class names (a desktop file id, or a file name extension standing for
// the default of its type); nothing when there is none.
std::optional<desktop_entry> default_application(const std::string &type);
// What opening a local file with its default application needs, asked as
// one question: its file: URI (file_uri_of), its content type
// (content_type_of) and the application, which is, as GIO opens a local
// file, the handler of the "file" scheme where there is one, else the
// type's default.
struct document_answers {
    std::string uri;
    std::string type;
    std::optional<desktop_entry> app;
};
document_answers document_application(const std::string &path, mode_t mode, off_t size,
                                      const std::string *head);
// The applications GIO lists for a content type, in its order: those it
// recommends for the type, then all the others; for x-scheme-handler/<scheme>
// the scheme's handlers.
std::vector<app_candidate> type_applications(const std::string &type);
std::optional<desktop_entry> class_application(std::u16string_view class_name);
// Starts the application through GIO's own launcher, for what GIO alone can
// do (D-Bus activation, a terminal emulator); uri: what it is given, or
// null for nothing.
BOOL launch_through_gio(SHELLEXECUTEINFOW *info, const desktop_entry &app, const std::string *uri,
                        const std::string &directory);

} // namespace vopa
