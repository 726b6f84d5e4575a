// Runs the built dorix as a real process for the end-to-end tests.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace e2e {

// ---------------------------------------------------------------- the build under test
//
// Every test runs the program that dorix_program() names, which is the
// native build unless DORIX_E2E_BUILD=windows asks for the Windows image,
// run by the test loader (tools/test runs the suite both ways). Tests name
// it DORIX_EXE, or start it through dorix(), dorix_command() and
// started_dorix, which all take it from here.
//
// What stays different in the image's runs, by its nature:
// - argv[0] of the image's wmain is the image's Windows path
//   (Z:\...\dorix.exe), not the path it was started by; dorix does not
//   show it.
// - The process is the loader's (dorix_image, the loader with the image's
//   path built in): /proc shows its executable, not dorix.
const char *dorix_program();
#define DORIX_EXE (e2e::dorix_program())
// Whether the run is against the Windows image.
bool testing_image();

struct options {
    // Environment changes: a value sets the variable, nullopt removes it.
    std::map<std::string, std::optional<std::string>> env;
    std::string cwd;         // empty: the test's own
    bool stdout_pty = false; // the standard output is a pseudo-terminal
    bool stdout_closed = false;
    std::string stdout_file; // write the standard output to this file instead
    int timeout_seconds = 20;
};

struct outcome {
    int exit_code = -1; // -1 when a signal ended it
    int signal = 0;
    std::string out;
    std::string err;
};

// Runs program with args (raw bytes; argv[0] is the program).
outcome run(const std::string &program, const std::vector<std::string> &args,
            const options &opts = {});
// Runs the dorix under test.
outcome dorix(const std::vector<std::string> &args, const options &opts = {});
// The argument vector that runs the dorix under test with args: dorix
// itself, or, when DORIX_WRAPPER is set (such as "valgrind -q"), dorix
// under that command, whose words are split at blanks and whose program is
// looked up along PATH.
std::vector<std::string> dorix_command(const std::vector<std::string> &args);

// In a forked child, before exec: enters the working directory of opts
// (exits with 126 when it cannot) and makes its environment changes.
void enter_options(const options &opts);
// The argument vector that execv takes for args; it points into args.
std::vector<char *> exec_argv(const std::vector<std::string> &args);

// A fresh temporary directory, removed with its contents at destruction.
struct temp_dir {
    temp_dir();
    ~temp_dir();
    std::string path;
    std::string file(const std::string &name, const std::string &content = "",
                     bool executable = false) const;
};

std::string read_file(const std::string &path);
// Waits up to seconds for a file to appear with content; returns it.
std::optional<std::string> wait_for_file(const std::string &path, int seconds = 10);
bool process_alive(int pid);

} // namespace e2e
