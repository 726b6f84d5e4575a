/*
 * Holds what launch tests would otherwise spell out by hand: one function starts dorix with its
 * arguments turned into UTF-16, one makes a small world to start it in, and the others build the
 * text of a call record for comparison with the fake's own. None of them keeps any state.
 */
#include "support/unit_run.h"

#include <stdio.h>

namespace unit_support {

fake::result run(const fake::world &w, const std::vector<std::string> &args) {
    std::vector<std::u16string> wide;
    for (const std::string &a : args)
        wide.push_back(fake::utf16(a));
    return fake::run_dorix(w, wide);
}

std::string hex(DWORD v) {
    // 0x, eight digits and the closing zero take 11 of the 16 bytes.
    char buffer[16];
    snprintf(buffer, sizeof buffer, "0x%08x", (unsigned)v);
    return buffer;
}

fake::world search_world() {
    fake::world w;
    w.env[u"PATH"] = u"C:\\windows;C:\\bin";
    w.env[u"PATHEXT"] = u".COM;.EXE";
    return w;
}

std::string create_process_record(const std::string &app, const std::string &command_line,
                                  int inherit, DWORD flags, const std::string &dir, int cb,
                                  int show, const std::string &title, const std::string &machine) {
    // The strings go in as given, so a caller supplies quotes or NULL itself; flags=0x00000001 and
    // TRUE are fixed here.
    return "CreateProcessW(" + app + ", " + command_line + ", NULL, NULL, " +
           std::to_string(inherit) + ", " + hex(flags) + ", NULL, " + dir +
           ", cb=" + std::to_string(cb) + " flags=0x00000001 show=" + std::to_string(show) +
           " title=" + title + " machine=" + machine + ") -> TRUE";
}

std::string shell_execute_record(DWORD mask, const std::string &file, const std::string &params,
                                 const std::string &dir, int show, const std::string &cls,
                                 bool ok) {
    return "ShellExecuteExW(cbSize=112 fMask=" + hex(mask) + " hwnd=NULL verb=open file=" + file +
           " params=" + params + " dir=" + dir + " show=" + std::to_string(show) + " class=" + cls +
           ") -> " + (ok ? "TRUE" : "FALSE");
}

} // namespace unit_support
