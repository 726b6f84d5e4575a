// Included right after debug/debug.cpp, whose static state it reaches: puts
// the debug channels back as a new process finds them, freeing what they
// hold, so that each input runs as the first run of the program.
#pragma once

#include <stdio.h>
#include <stdlib.h>

#include <string>

inline void reset_debug_state() {
    if (debug_options)
        HeapFree(GetProcessHeap(), 0, debug_options);
    debug_options = nullptr;
    nb_debug_options = -1;
    options_size = 0;
    default_flags = (1 << __VOPA_DBCL_FIXME) | (1 << __VOPA_DBCL_ERR);
    for (char *&s : list) {
        free(s);
        s = nullptr;
    }
    pos = 0;
    partial_line_tid = 0;
    p__vopa_dbg_get_channel_flags = nullptr;
    p__vopa_dbg_header = nullptr;
    p__vopa_dbg_output = nullptr;
    p__vopa_dbg_strdup = nullptr;
    __vopa_dbch_dorix.flags = 0xff;
    __vopa_dbch_timestamp.flags = 0xff;
    __vopa_dbch_pid.flags = 0xff;
}

// The debug lines go to stderr, which the harness points at a memory stream
// per input so that it can read them back; libFuzzer and the sanitizers
// keep writing their reports to fd 2.
struct captured_stderr {
    char *text = nullptr;
    size_t size = 0;
    FILE *stream = nullptr;
    FILE *saved = nullptr;

    void begin() {
        saved = stderr;
        stream = open_memstream(&text, &size);
        stderr = stream;
    }
    // What was written since begin.
    std::string end() {
        fflush(stream);
        std::string written(text, size);
        stderr = saved;
        fclose(stream);
        free(text);
        text = nullptr;
        size = 0;
        return written;
    }
};
