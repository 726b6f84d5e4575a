// GIO's helper program's side of the shell's questions: each answered with
// GIO (gio.cpp) as it comes, over the socket from the asker.
#include <windows.h>

#include <errno.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "shell32/gio.h"
#include "shell32/gio_messages.h"

using namespace vopa::gio_messages;

namespace {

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
    case ask_ready:
        return a;
    case ask_content_type: {
        std::string path = q.text();
        return a.put(file_type(path, q));
    }
    case ask_document: {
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
// Each is an event counter, a new open file as a file opened by name would
// be (so that the system's table is counted too), with no name to look up.
int descriptor_shortage() {
    int fds[descriptors_needed];
    int n = 0, err = 0;
    for (; n < descriptors_needed; n++) {
        fds[n] = eventfd(0, EFD_CLOEXEC);
        if (fds[n] < 0) {
            err = errno;
            break;
        }
    }
    while (n > 0)
        close(fds[--n]);
    return err == EMFILE || err == ENFILE ? err : 0;
}

} // namespace

void vopa::serve_gio_questions(int socket) {
    helper_socket = socket;
    vopa::gio::on_fatal_error(report_fatal);
    vopa::gio::set_up();
    int shortage = descriptor_shortage();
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
