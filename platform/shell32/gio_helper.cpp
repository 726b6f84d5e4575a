// GIO's questions asked in a helper program.
//
// GLib ends its process when it cannot make a thread, a pipe or an inotify
// instance, and a process that holds GIO's file monitors waits at its exit
// for the kernel to clean up their inotify marks. So this process never
// loads GLib: a helper program (dorix-gio-helper, gio_answers.cpp) loads
// GIO and answers the shell's questions over a socket, one message per
// question and per answer. The helper lives for one ShellExecuteExW call;
// its exit is collected in the background, so that nobody waits for it on
// the way to the application. A helper that cannot be started, or that
// dies, makes the call fail with the cause: the errno of the failed call,
// or the cause that GLib's last message names.
#include <windows.h>
#include <shellapi.h>

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/auxv.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include "kernel32/collect.h"
#include "kernel32/create_process.h"
#include "kernel32/handle.h"
#include "ntdll/ntdll.h"
#include "shell32/gio_messages.h"
#include "shell32/shell.h"

using namespace vopa::gio_messages;

namespace {

struct helper_process {
    pid_t pid = -1;
    int socket = -1;
    DWORD failure = 0; // why it cannot answer
};
helper_process helper;

// Whether a helper has answered in this process: GIO is there.
bool answered;

DWORD fail_helper(const char *call, int err) {
    vopa::debug_log(vopa::debug_warn, "shell", "gio_helper", "%s: %s\n", call,
                    strerrorname_np(err) ? strerrorname_np(err) : "unknown errno");
    return vopa::win32_error_from_errno(err);
}

// The helper program: where an install puts it, in its library programs'
// directory as reached from the program's own (../libexec/dorix from bin,
// so that a tree moved elsewhere keeps working), or beside the program, as
// in a build tree. Empty when neither is there.
std::string helper_program() {
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    std::string directory;
    if (n > 0) {
        directory.assign(self, size_t(n));
    } else {
        // Without /proc (a container or chroot that mounts none): the name
        // the program was started by, its links followed.
        const char *started_as = (const char *)getauxval(AT_EXECFN);
        if (!started_as || !realpath(started_as, self)) {
            vopa::debug_log(vopa::debug_warn, "shell", "gio_helper",
                            "no helper program: this program's own path is unknown\n");
            return "";
        }
        directory = self;
    }
    directory.erase(directory.rfind('/') + 1);
    for (const char *relative : {DORIX_GIO_HELPER_FROM_PROGRAM, "dorix-gio-helper"}) {
        std::string path = directory + relative;
        if (access(path.c_str(), X_OK) == 0)
            return path;
    }
    vopa::debug_log(vopa::debug_warn, "shell", "gio_helper",
                    "no helper program: neither %s%s nor %sdorix-gio-helper\n", directory.c_str(),
                    DORIX_GIO_HELPER_FROM_PROGRAM, directory.c_str());
    return "";
}

// Starts the helper with its first question waiting in the socket, so that
// it reads the question as soon as GIO is loaded, whenever this process
// next runs: a parent woken by its child's exec may wait long for a
// processor while the child loads GIO on its own.
DWORD start_helper(const message &first) {
    // Without its helper program the shell cannot ask GIO, as if GIO
    // were missing.
    const std::string program = helper_program();
    if (program.empty())
        return ERROR_DLL_NOT_FOUND;
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0)
        return fail_helper("socketpair", errno);
    if (!vopa::pair_above_std(fds))
        return fail_helper("fcntl", errno);
    if (!send_message(fds[0], first.bytes)) {
        int err = errno;
        close(fds[0]);
        close(fds[1]);
        return fail_helper("send", err);
    }
    // Should the helper's own libraries fail to load, the loader's message
    // (its only word) comes over the socket, which is the helper's standard
    // error until its main gives it back the one kept here, if any.
    const int kept_error = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    if (kept_error < 0 && errno != EBADF) {
        int err = errno;
        close(fds[0]);
        close(fds[1]);
        return fail_helper("fcntl", err);
    }
    // Started as the layer starts a program: by system calls alone in a
    // child that shares this memory until its exec, with the default signal
    // handlers, and dying with its creator from its first instruction. It
    // keeps what a forked copy of this process would keep, and its standard
    // error, whose number it is told.
    const std::string asker = std::to_string(getpid()), error = std::to_string(kept_error);
    char *argv[] = {const_cast<char *>("dorix-gio-helper"), const_cast<char *>(asker.c_str()),
                    const_cast<char *>(error.c_str()), nullptr};
    vopa::spawn_request r = {};
    r.path = program.c_str();
    r.argv = argv;
    r.envp = environ;
    r.inherit_all = true;
    r.death_signal = true;
    r.creator = getpid();
    r.go_pipe = r.go_writer = -1;
    r.std_fds[0] = r.std_fds[1] = -1;
    r.std_fds[2] = fds[1];
    r.pass_on = kept_error > 2 ? kept_error : 0;
    pid_t pid = vopa::start_layer_program(r);
    close(fds[1]);
    if (kept_error >= 0)
        close(kept_error);
    if (pid < 0) {
        close(fds[0]);
        return GetLastError();
    }
    helper.pid = pid;
    helper.socket = fds[0];
    return 0;
}

// What GLib ends a process for is a resource it could not have: a thread
// (EAGAIN, EPERM under a limit), a descriptor, memory.
constexpr int resource_errors[] = {EMFILE, ENFILE, ENOMEM, EAGAIN, EPERM, ENOSPC};

// The cause that GLib's last message names: the text of an errno, as GLib
// quotes it (g_strerror) after the call that failed; else the errno of the
// moment, where it is one of a resource; else a lack of memory, which is
// what GLib's fatal errors come to.
DWORD cause_of_message(const std::string &text, int err) {
    for (int resource : resource_errors)
        if (names_errno(text, resource))
            return vopa::win32_error_from_errno(resource);
    for (int resource : resource_errors)
        if (err == resource)
            return vopa::win32_error_from_errno(resource);
    return ERROR_NOT_ENOUGH_MEMORY;
}

// The helper has ended, or is ending, without an answer: why, from what it
// sent last (GLib's last words, or the loader's message where its
// libraries did not load).
DWORD helper_died(const std::optional<std::string> &reply,
                  const std::optional<fields> &last_words) {
    close(helper.socket);
    helper.socket = -1;
    int status = 0;
    pid_t ended = vopa::retry_interrupted([&] { return waitpid(helper.pid, &status, 0); });
    helper.pid = -1;
    if (last_words && last_words->items.size() >= 3) {
        const std::string &text = last_words->items[1];
        vopa::debug_log(vopa::debug_warn, "shell", "gio_helper", "ended: %s\n", text.c_str());
        return cause_of_message(text, atoi(last_words->items[2].c_str()));
    }
    if (reply && !last_words) {
        std::string text = *reply;
        while (!text.empty() && text.back() == '\n')
            text.pop_back();
        vopa::debug_log(vopa::debug_warn, "shell", "gio_helper", "did not start: %s\n",
                        text.c_str());
        return cause_of_loader_failure(text);
    }
    if (ended > 0 && WIFSIGNALED(status))
        vopa::debug_log(vopa::debug_warn, "shell", "gio_helper", "killed by signal %d\n",
                        WTERMSIG(status));
    else
        vopa::debug_log(vopa::debug_warn, "shell", "gio_helper", "ended without an answer\n");
    // Ended without a word: the kernel's OOM killer ends a process so, and
    // GLib's other ends are for resources it could not have. A caller of
    // ShellExecuteEx sees the cause in hInstApp, which has no code for a
    // process that ended unexpectedly.
    return ERROR_NOT_ENOUGH_MEMORY;
}

// The answer to a question, or nothing (and the failure kept) when the
// helper cannot give one.
std::optional<fields> ask(const message &question) {
    if (helper.failure)
        return std::nullopt;
    if (helper.socket < 0) {
        if ((helper.failure = start_helper(question)))
            return std::nullopt;
    } else {
        // A helper that has ended already may have left its last words.
        send_message(helper.socket, question.bytes);
    }
    std::optional<std::string> reply = receive_message(helper.socket);
    std::optional<fields> a;
    if (reply)
        a = fields::parse(*reply);
    if (!a || a->items.empty() || a->items[0] != answer) {
        helper.failure = helper_died(reply, a);
        return std::nullopt;
    }
    a->next = 1;
    answered = true;
    return a;
}

} // namespace

DWORD vopa::gio_failure() {
    if (!answered)
        ask(message().put(std::string(1, ask_ready)));
    return helper.failure;
}

void vopa::end_gio_questions() {
    if (helper.socket >= 0) {
        // The helper ends at the end of file; its end is collected with
        // the call's other children, not waited for here.
        close(helper.socket);
        collect_after_call((DWORD)helper.pid);
    }
    helper = {};
}

// A question about a file: its path, mode, size and first bytes, if read.
static message file_question(question op, const std::string &path, mode_t mode, off_t size,
                             const std::string *head) {
    message q;
    q.put(std::string(1, op)).put(path).put((long long)mode).put((long long)size);
    q.put(head ? 1 : 0).put(head ? *head : "");
    return q;
}

std::string vopa::content_type_of(const std::string &path, mode_t mode, off_t size,
                                  const std::string *head) {
    std::optional<fields> a = ask(file_question(ask_content_type, path, mode, size, head));
    return a ? a->text() : "";
}

vopa::document_answers vopa::document_application(const std::string &path, mode_t mode, off_t size,
                                                  const std::string *head) {
    document_answers answers;
    std::optional<fields> a = ask(file_question(ask_document, path, mode, size, head));
    if (!a)
        return answers;
    answers.uri = a->text();
    answers.type = a->text();
    answers.app = get_entry(*a);
    return answers;
}

std::optional<std::string> vopa::path_of_file_url(const std::string &url) {
    std::optional<fields> a = ask(message().put(std::string(1, ask_file_url)).put(url));
    if (!a || !a->number())
        return std::nullopt;
    return a->text();
}

std::string vopa::file_uri_of(const std::string &path) {
    std::optional<fields> a = ask(message().put(std::string(1, ask_file_uri)).put(path));
    return a ? a->text() : "";
}

std::optional<vopa::desktop_entry> vopa::default_application(const std::string &type) {
    std::optional<fields> a = ask(message().put(std::string(1, ask_default)).put(type));
    return a ? get_entry(*a) : std::nullopt;
}

std::optional<vopa::desktop_entry> vopa::class_application(std::u16string_view class_name) {
    std::optional<fields> a =
        ask(message().put(std::string(1, ask_class)).put(unix_from_utf16(class_name)));
    return a ? get_entry(*a) : std::nullopt;
}

std::vector<vopa::app_candidate> vopa::type_applications(const std::string &type) {
    std::optional<fields> a = ask(message().put(std::string(1, ask_type_applications)).put(type));
    std::vector<app_candidate> candidates;
    while (a && a->next + 1 < a->items.size()) {
        app_candidate candidate;
        candidate.id = a->text();
        candidate.terminal = a->number();
        candidates.push_back(std::move(candidate));
    }
    return candidates;
}

// A kept process is the helper's child, which the helper leaves to be
// collected; once the helper has ended, it is this process's, which is its
// subreaper meanwhile.
BOOL vopa::launch_through_gio(SHELLEXECUTEINFOW *info, const desktop_entry &app,
                              const std::string *uri, const std::string &directory) {
    bool keep = info->fMask & SEE_MASK_NOCLOSEPROCESS;
    bool new_session = !(info->fMask & SEE_MASK_NO_CONSOLE);
    message q;
    q.put(std::string(1, ask_launch)).put(app.filename).put(uri ? 1 : 0).put(uri ? *uri : "");
    q.put(directory).put(keep).put(new_session);
    if (keep && prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
        DWORD error = fail_helper("prctl", errno);
        return shell_fail_with_error(info, error);
    }
    std::optional<fields> a = ask(q);
    if (!a) {
        if (keep)
            prctl(PR_SET_CHILD_SUBREAPER, 0);
        return shell_fail_with_error(info, helper.failure);
    }
    bool launched = a->number();
    UINT_PTR code = (UINT_PTR)a->number();
    DWORD error = (DWORD)a->number();
    int pid = (int)a->number();
    std::unique_ptr<process_object> process;
    if (launched && keep && pid > 0) {
        // Its pid names it until it is collected, which only this process
        // does.
        process = new_process_object(pid, !new_session);
        close(helper.socket);
        vopa::retry_interrupted([] { return waitpid(helper.pid, nullptr, 0); });
        helper = {};
    }
    if (keep)
        prctl(PR_SET_CHILD_SUBREAPER, 0);
    if (!launched)
        return shell_fail(info, code, error);
    if (process)
        info->hProcess = new_handle(std::move(process));
    info->hInstApp = (HINSTANCE)shell_launched;
    return TRUE;
}
