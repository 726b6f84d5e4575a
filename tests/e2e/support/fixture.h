// What the fault and shell tests share: the surroundings for exact message
// texts, what the recording program saw, and how a clean end looks.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/support/run.h"

namespace e2e {

// The start of message 103 in English, up to where the system text begins.
extern const std::string message_103;
// Message 104 in English, which has no line end.
extern const std::string message_104;

// English messages (LC_ALL=C) and no debug settings from the caller.
options english();

// What record_argv saw: its argument vector and the line about its
// working directory, nice value and session.
struct recorded {
    std::string about;
    std::vector<std::string> argv;
    std::string cwd() const;
};
recorded read_record(const std::string &path);

// Neither a signal nor a sanitizer report: dorix ended by itself.
::testing::AssertionResult ended_cleanly(const outcome &o);

} // namespace e2e
