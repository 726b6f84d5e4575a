// dorix-gio-helper ASKER SOCKET: answers the shell's questions about
// documents and applications with GIO, for the process ASKER, its parent,
// over the socket descriptor SOCKET (platform/shell32/gio_helper.cpp starts
// it so, dying with its asker). GLib is loaded here alone, so that nothing
// inside it can end dorix, and dorix's exit waits for none of its file
// monitors.
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include "ntdll/ntdll.h"
#include "shell32/gio.h"

// A decimal number, or -1.
static long number(const char *text) {
    char *end = nullptr;
    long n = strtol(text, &end, 10);
    return end != text && !*end && n >= 0 ? n : -1;
}

int main(int argc, char **argv) {
    long asker = argc == 3 ? number(argv[1]) : -1;
    long socket = argc == 3 ? number(argv[2]) : -1;
    int type = 0;
    socklen_t size = sizeof type;
    if (asker <= 0 || socket < 3 || socket > 65535 || getppid() != pid_t(asker) ||
        getsockopt(int(socket), SOL_SOCKET, SO_TYPE, &type, &size) != 0 || type != SOCK_SEQPACKET) {
        fputs("dorix-gio-helper: a helper of dorix, not to be run by hand\n", stderr);
        return 2;
    }
    vopa::reset_inherited_process_state();
    vopa::serve_gio_questions(int(socket));
}
