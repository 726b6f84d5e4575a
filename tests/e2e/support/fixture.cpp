/*
 * Prepares runs with fixed English message texts and judges what comes back. english() gives the
 * environment changes for a run, read_record() splits a recorded file into its first line and an
 * argument vector, and ended_cleanly() checks a finished outcome. They share no state.
 */
#include "e2e/support/fixture.h"

namespace e2e {

const std::string message_103 = "Application could not be started, or no application associated "
                                "with the specified file.\nShellExecuteEx failed: ";
const std::string message_104 =
    "Could not translate the specified Unix filename to a DOS filename.";

options english() {
    options o;
    o.env["LANGUAGE"] = std::nullopt;
    o.env["LC_ALL"] = std::string("C");
    o.env["LC_MESSAGES"] = std::nullopt;
    o.env["LANG"] = std::nullopt;
    o.env["VOPADEBUG"] = std::nullopt;
    return o;
}

std::string recorded::cwd() const {
    // "cwd=<dir> nice=...": the directory may hold blanks, the rest does not.
    size_t end = about.rfind(" nice=");
    // The last " nice=" counts, so a directory that holds this text itself stays whole. For
    // "cwd=/a b nice=0", end is 8 and the result is the 4 characters "/a b".
    if (about.rfind("cwd=", 0) != 0 || end == std::string::npos)
        return "";
    return about.substr(4, end - 4);
}

recorded read_record(const std::string &path) {
    recorded r;
    std::string data = read_file(path);
    // The directory may hold a line feed; the last field of the line does not.
    size_t last_field = data.find(" pgid=");
    size_t eol = data.find('\n', last_field == std::string::npos ? 0 : last_field);
    if (eol == std::string::npos)
        return r;
    r.about = data.substr(0, eol);
    // Each argument ends with a NUL, so "a\0\0b\0" gives "a", "" and "b": empty arguments are kept
    // and the final NUL adds none.
    for (size_t pos = eol + 1; pos < data.size();) {
        size_t end = data.find('\0', pos);
        if (end == std::string::npos)
            end = data.size();
        r.argv.push_back(data.substr(pos, end - pos));
        pos = end + 1;
    }
    return r;
}

::testing::AssertionResult ended_cleanly(const outcome &o) {
    if (o.signal)
        return ::testing::AssertionFailure() << "ended by signal " << o.signal << "\n" << o.err;
    for (const char *report : {"ERROR: AddressSanitizer", "runtime error", "ERROR: LeakSanitizer"})
        if (o.err.find(report) != std::string::npos)
            return ::testing::AssertionFailure() << "sanitizer report:\n" << o.err;
    // No signal and still -1 is the outcome dorix_with_stdout() returns after a time-out. Any exit
    // code from 0 up passes here.
    if (o.exit_code < 0)
        return ::testing::AssertionFailure() << "did not end: " << o.err;
    return ::testing::AssertionSuccess();
}

} // namespace e2e
