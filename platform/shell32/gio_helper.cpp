// GIO's questions asked in a helper process.
//
// GLib ends its process when it cannot make a thread, a pipe or an inotify
// instance, and a process that holds GIO's file monitors waits at its exit
// for the kernel to clean up their inotify marks. So this process never
// loads GLib: a helper, forked from it before any of GLib is loaded here,
// loads GIO and answers the shell's questions over a socket, one message
// per question and per answer. The helper lives for one ShellExecuteExW
// call; its exit is collected in the background, so that nobody waits for
// it on the way to the application. A helper that cannot be made, or that
// dies, makes the call fail with the cause: the errno of the failed call,
// or the cause that GLib's last message names.
#include <windows.h>
#include <shellapi.h>

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include "kernel32/collect.h"
#include "kernel32/handle.h"
#include "ntdll/ntdll.h"
#include "shell32/gio.h"
#include "shell32/shell.h"

namespace {

// ---------------------------------------------------------------- messages

// A message is a list of fields, each its length (4 bytes) and its bytes.
struct message {
    std::string bytes;
    message &put(std::string_view field) {
        uint32_t size = (uint32_t)field.size();
        bytes.append((const char *)&size, sizeof size);
        bytes.append(field);
        return *this;
    }
    message &put(long long value) { return put(std::to_string(value)); }
};

struct fields {
    std::vector<std::string> items;
    size_t next = 0;
    static std::optional<fields> parse(std::string_view bytes) {
        fields f;
        while (!bytes.empty()) {
            uint32_t size;
            if (bytes.size() < sizeof size)
                return std::nullopt;
            memcpy(&size, bytes.data(), sizeof size);
            bytes.remove_prefix(sizeof size);
            if (bytes.size() < size)
                return std::nullopt;
            f.items.emplace_back(bytes.substr(0, size));
            bytes.remove_prefix(size);
        }
        return f;
    }
    const std::string &text() {
        static const std::string none;
        return next < items.size() ? items[next++] : none;
    }
    long long number() { return atoll(text().c_str()); }
};

void put_entry(message &m, const std::optional<vopa::desktop_entry> &entry) {
    m.put(entry ? 1 : 0);
    if (!entry)
        return;
    m.put(entry->id).put(entry->filename).put(entry->has_exec).put(entry->exec).put(entry->name);
    m.put(entry->icon).put(entry->path).put(entry->terminal).put(entry->dbus_activatable);
    m.put(entry->no_fuse);
}

std::optional<vopa::desktop_entry> get_entry(fields &f) {
    if (!f.number())
        return std::nullopt;
    vopa::desktop_entry entry;
    entry.id = f.text();
    entry.filename = f.text();
    entry.has_exec = f.number();
    entry.exec = f.text();
    entry.name = f.text();
    entry.icon = f.text();
    entry.path = f.text();
    entry.terminal = f.number();
    entry.dbus_activatable = f.number();
    entry.no_fuse = f.number();
    return entry;
}

// The questions.
enum question : char {
    ask_load = 'l',
    ask_content_type = 't',
    ask_file_url = 'u',
    ask_file_uri = 'r',
    ask_default = 'd',
    ask_class = 'c',
    ask_type_applications = 'p',
    ask_launch = 'x',
    ask_document = 'o',
};

// Answers begin with one of these.
const std::string_view answer = "a", fatal = "f";

bool send_message(int fd, const std::string &bytes) {
    ssize_t n =
        vopa::retry_interrupted([&] { return send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL); });
    return n == (ssize_t)bytes.size();
}

// One whole message; nothing at end of file or on an error (errno set).
std::optional<std::string> receive_message(int fd) {
    ssize_t size;
    do
        size = recv(fd, nullptr, 0, MSG_PEEK | MSG_TRUNC);
    while (size < 0 && (errno == EINTR || errno == ECONNRESET));
    if (size <= 0) {
        if (size == 0)
            errno = 0;
        return std::nullopt;
    }
    std::string bytes((size_t)size, '\0');
    // A peer that ended with a message of ours unread resets the
    // connection: the error comes first, the messages it left after it.
    ssize_t n;
    do
        n = recv(fd, bytes.data(), bytes.size(), 0);
    while (n < 0 && (errno == EINTR || errno == ECONNRESET));
    if (n != size)
        return std::nullopt;
    return bytes;
}

// ---------------------------------------------------------------- the helper

int helper_socket = -1;

// GLib is about to end the helper: its message goes to the asker first,
// with the errno of the moment, which is still that of the failed call
// where the message does not quote it.
void report_fatal(const char *text) {
    int err = errno;
    send_message(helper_socket, message().put(fatal).put(text).put(err).bytes);
}

// The content type of the file at path, from the rest of a question: its
// mode, size and, where they have been read, its first bytes.
std::string file_type(const std::string &path, fields &q) {
    mode_t mode = (mode_t)q.number();
    off_t size = (off_t)q.number();
    bool has_head = q.number();
    const std::string &head = q.text();
    return vopa::gio::content_type_of(path, mode, size, has_head ? &head : nullptr);
}

message answer_of(fields &q) {
    message a;
    a.put(answer);
    std::string op = q.text();
    switch (op.empty() ? 0 : op[0]) {
    case ask_load:
        return a.put((long long)vopa::gio::load());
    case ask_content_type: {
        std::string path = q.text();
        return a.put(file_type(path, q));
    }
    case ask_document: {
        // Whether GIO loaded comes with the answers, which are empty when
        // it did not: no question of its own for it.
        a.put((long long)vopa::gio::load());
        std::string path = q.text();
        a.put(vopa::gio::file_uri_of(path));
        std::string type = file_type(path, q);
        a.put(type);
        // As GIO opens a local file: the handler of the "file" scheme,
        // where there is one, takes every file before the type's default.
        std::optional<vopa::desktop_entry> app =
            vopa::gio::default_application("x-scheme-handler/file");
        if (!app)
            app = vopa::gio::default_application(type);
        put_entry(a, app);
        return a;
    }
    case ask_file_url: {
        std::optional<std::string> path = vopa::gio::path_of_file_url(q.text());
        return a.put(path ? 1 : 0).put(path.value_or(""));
    }
    case ask_file_uri:
        return a.put(vopa::gio::file_uri_of(q.text()));
    case ask_default:
        put_entry(a, vopa::gio::default_application(q.text()));
        return a;
    case ask_class:
        put_entry(a, vopa::gio::class_application(q.text()));
        return a;
    case ask_type_applications:
        for (const vopa::app_candidate &candidate : vopa::gio::type_applications(q.text()))
            a.put(candidate.id).put(candidate.terminal);
        return a;
    case ask_launch: {
        std::string filename = q.text();
        bool has_uri = q.number();
        std::string uri = q.text();
        std::string directory = q.text();
        bool keep = q.number();
        bool new_session = q.number();
        vopa::gio::launch_result r =
            vopa::gio::launch(filename, has_uri ? &uri : nullptr, directory, keep, new_session);
        return a.put(r.launched).put((long long)r.code).put((long long)r.error).put(r.pid);
    }
    default:
        return a;
    }
}

// GLib works on with too few descriptors, and its answers are then wrong
// without a word (no desktop file read, so no application): below this
// many free ones the helper does not answer.
constexpr int descriptors_needed = 16;

// errno (EMFILE, ENFILE) when fewer descriptors than GLib needs are free.
int descriptor_shortage() {
    int fds[descriptors_needed];
    int n = 0, err = 0;
    for (; n < descriptors_needed; n++) {
        fds[n] = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (fds[n] < 0) {
            err = errno;
            break;
        }
    }
    while (n > 0)
        close(fds[--n]);
    return err == EMFILE || err == ENFILE ? err : 0;
}

[[noreturn]] void serve(int socket) {
    helper_socket = socket;
    // Nothing is left of it should its asker die first.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    vopa::gio::on_fatal_error(report_fatal);
    // GIO is loaded at once, while the asker gets its first question ready.
    int shortage = descriptor_shortage();
    if (!shortage)
        vopa::gio::load();
    for (bool first = true;; first = false) {
        std::optional<std::string> request = receive_message(socket);
        if (!request)
            _exit(0);
        // Told in answer to the first question, read first: a socket closed
        // with a question unread would reset the asker's end.
        if (int err = first ? shortage : 0) {
            errno = err;
            report_fatal("not enough descriptors free for GIO");
            _exit(1);
        }
        std::optional<fields> q = fields::parse(*request);
        if (!q || !send_message(socket, answer_of(*q).bytes))
            _exit(0);
    }
}

// ---------------------------------------------------------------- the asker

struct helper_process {
    pid_t pid = -1;
    int socket = -1;
    DWORD failure = 0; // why it cannot answer
};
helper_process helper;

// Whether GIO loads in a helper (0, or why not), once an answer has told.
bool load_known;
DWORD load_failure;

DWORD fail_helper(const char *call, int err) {
    vopa::debug_log(vopa::debug_warn, "shell", "gio_helper", "%s: %s\n", call,
                    strerrorname_np(err) ? strerrorname_np(err) : "unknown errno");
    return vopa::win32_error_from_errno(err);
}

DWORD start_helper() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0)
        return fail_helper("socketpair", errno);
    if (!vopa::pair_above_std(fds))
        return fail_helper("fcntl", errno);
    pid_t pid = vopa::fork_process();
    if (pid < 0) {
        int err = errno;
        close(fds[0]);
        close(fds[1]);
        return fail_helper("fork", err);
    }
    if (pid == 0) {
        close(fds[0]);
        serve(fds[1]);
    }
    close(fds[1]);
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
        if (text.find(strerror(resource)) != text.npos)
            return vopa::win32_error_from_errno(resource);
    for (int resource : resource_errors)
        if (err == resource)
            return vopa::win32_error_from_errno(resource);
    return ERROR_NOT_ENOUGH_MEMORY;
}

// The helper has ended, or is ending, without an answer: why.
DWORD helper_died(const std::optional<fields> &last_words) {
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
    if (helper.socket < 0 && (helper.failure = start_helper()))
        return std::nullopt;
    // A helper that has ended already may have left its last words.
    send_message(helper.socket, question.bytes);
    std::optional<std::string> reply = receive_message(helper.socket);
    std::optional<fields> a;
    if (reply)
        a = fields::parse(*reply);
    if (!a || a->items.empty() || a->items[0] != answer) {
        helper.failure = helper_died(a);
        return std::nullopt;
    }
    a->next = 1;
    return a;
}

} // namespace

DWORD vopa::gio_failure() {
    if (helper.failure)
        return helper.failure;
    if (!load_known) {
        std::optional<fields> a = ask(message().put(std::string(1, ask_load)));
        if (!a)
            return helper.failure;
        load_known = true;
        load_failure = (DWORD)a->number();
    }
    return load_failure;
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
    load_failure = (DWORD)a->number();
    load_known = true;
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
