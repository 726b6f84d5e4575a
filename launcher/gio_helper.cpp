// dorix-gio-helper ASKER: answers the shell's questions about documents
// and applications with GIO, for the process ASKER, its parent, over the
// socket that it is given as descriptor 3 (platform/shell32/gio_helper.cpp
// starts it). GLib is loaded here alone, so that nothing inside it can end
// dorix, and dorix's exit waits for none of its file monitors.
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>

#include "ntdll/ntdll.h"
#include "shell32/gio.h"

int main(int argc, char **argv) {
    char *end = nullptr;
    long asker = argc == 2 ? strtol(argv[1], &end, 10) : 0;
    int type = 0;
    socklen_t size = sizeof type;
    if (asker <= 0 || *end || getsockopt(3, SOL_SOCKET, SO_TYPE, &type, &size) != 0 ||
        type != SOCK_SEQPACKET) {
        fputs("dorix-gio-helper: a helper of dorix, not to be run by hand\n", stderr);
        return 2;
    }
    vopa::reset_inherited_process_state();
    vopa::serve_gio_questions(3, pid_t(asker));
}
