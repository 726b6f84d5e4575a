// dorix-gio-helper ASKER ERROR: answers the shell's questions about
// documents and applications with GIO, for the process ASKER, its parent,
// over the socket that is its standard error as it starts
// (platform/shell32/gio_helper.cpp starts it so, dying with its asker), so
// that a message of the loader's reaches the asker. Its own standard error
// is then descriptor ERROR, moved back to 2, or none when ERROR is -1. GLib
// is loaded here alone, so that nothing inside it can end dorix, and
// dorix's exit waits for none of its file monitors.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "ntdll/ntdll.h"
#include "shell32/gio.h"
#include "shell32/gio_messages.h"

// GLib is linked into this program, and a GIO module is built against the
// shared GLib: loaded here, it would bring a second GLib, whose types and
// extension points this one does not know. GModule's calls of dlopen come
// here instead (the link wraps them), and none is loaded. GIO goes on
// without the module: what a module adds (a virtual file system, a
// settings back end) no question of the shell needs.
extern "C" void *__wrap_dlopen(const char *, int) {
    return nullptr;
}

// A decimal number, -1 as written, or -2.
static long number(const char *text) {
    if (strcmp(text, "-1") == 0)
        return -1;
    char *end = nullptr;
    long n = strtol(text, &end, 10);
    return end != text && !*end && n >= 0 ? n : -2;
}

int main(int argc, char **argv) {
    long asker = argc == 3 ? number(argv[1]) : -2;
    long error = argc == 3 ? number(argv[2]) : -2;
    int type = 0;
    socklen_t size = sizeof type;
    if (asker <= 0 || error == -2 || (error >= 0 && (error < 3 || error > 65535)) ||
        getppid() != pid_t(asker) ||
        getsockopt(STDERR_FILENO, SOL_SOCKET, SO_TYPE, &type, &size) != 0 ||
        type != SOCK_SEQPACKET || (error >= 0 && fcntl(int(error), F_GETFD) < 0)) {
        fputs("dorix-gio-helper: a helper of dorix, not to be run by hand\n", stderr);
        return 2;
    }
    int socket = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    if (socket < 0) {
        // Its last words, where the socket stands.
        const int err = errno;
        vopa::gio_messages::send_message(
            STDERR_FILENO, vopa::gio_messages::message()
                               .put(vopa::gio_messages::fatal)
                               .put(std::string("moving the socket: ") + strerror(err))
                               .put(err)
                               .bytes);
        return 1;
    }
    if (error >= 0) {
        dup2(int(error), STDERR_FILENO);
        close(int(error));
    } else {
        close(STDERR_FILENO);
    }
    vopa::reset_inherited_process_state();
    vopa::serve_gio_questions(socket);
}
