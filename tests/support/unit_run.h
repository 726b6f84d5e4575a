// What the unit tests of the launch share: dorix run with arguments written
// in UTF-8, the world of the usual search, and the records that the fake
// makes of CreateProcessW and ShellExecuteExW, spelled out.
#pragma once

#include <string>
#include <vector>

#include "fake/fake.h"

namespace unit_support {

// Runs dorix with args, each given in UTF-8.
fake::result run(const fake::world &w, const std::vector<std::string> &args);

// A number as the fake's records show it: 0x and eight hex digits.
std::string hex(DWORD v);

// PATH C:\windows;C:\bin and PATHEXT .COM;.EXE, and nothing else.
fake::world search_world();

// A successful CreateProcessW with no security attributes and no
// environment block, as the fake records it; cb is the size of the startup
// information, machine "none" or the forced machine's hex.
std::string create_process_record(const std::string &app, const std::string &command_line,
                                  int inherit, DWORD flags, const std::string &dir, int cb,
                                  int show, const std::string &title, const std::string &machine);

// A ShellExecuteExW of the verb open without a window, as the fake records
// it; "(null)" stands for a field that is not set.
std::string shell_execute_record(DWORD mask, const std::string &file, const std::string &params,
                                 const std::string &dir, int show, const std::string &cls, bool ok);

} // namespace unit_support
