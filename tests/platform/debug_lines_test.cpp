// The layer's own debug lines: VOPADEBUG switches them per channel and
// class as it does the program's, and a line has the program's layout.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "ntdll/ntdll.h"

namespace {

// The classes on for the channel "shell", as a string of their initials
// (f, e, w, t).
std::string classes_on(const char *setting) {
    setting ? setenv("VOPADEBUG", setting, 1) : unsetenv("VOPADEBUG");
    std::string on;
    const char initials[] = "fewt";
    for (int cls = 0; cls < 4; cls++)
        if (vopa::debug_enabled(vopa::debug_class(cls), "shell"))
            on += initials[cls];
    return on;
}

// What one debug_log call writes on the standard error stream.
template <class... A> std::string logged(const char *setting, A... args) {
    setting ? setenv("VOPADEBUG", setting, 1) : unsetenv("VOPADEBUG");
    char name[] = "/tmp/debug_log_test.XXXXXX";
    int fd = mkstemp(name);
    unlink(name);
    int saved = dup(2);
    dup2(fd, 2);
    // Each caller's format is a literal, passed on here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-security"
    vopa::debug_log(args...);
#pragma GCC diagnostic pop
    dup2(saved, 2);
    close(saved);
    std::string text(4096, '\0');
    ssize_t n = pread(fd, text.data(), text.size(), 0);
    close(fd);
    text.resize(n > 0 ? size_t(n) : 0);
    return text;
}

std::string hex(unsigned value) {
    char buffer[16];
    snprintf(buffer, sizeof buffer, "%04x", value);
    return buffer;
}

} // namespace

TEST(debug_enabled, FollowsVopadebugAsTheProgramsChannelsDo) {
    struct {
        const char *setting; // null: unset
        const char *on;
    } cases[] = {
        {nullptr, "fe"},
        {"", "fe"},
        {"+shell", "fewt"},
        {"shell", "fewt"},
        {"warn+shell", "few"},
        {"-shell", ""},
        {"err-shell", "f"},
        {"+all", "fewt"},
        {"-all", ""},
        {"warn+all", "few"},
        {"+all,-shell", ""},
        // A channel named before "all" keeps what it had by then.
        {"trace+shell,-all", "fet"},
        {"-all,warn+shell", "w"},
        {"warn+shell,warn-shell", "fe"},
        {"warn+dorix", "fe"},
        {"bogus+shell", "fe"}, // an unknown class: the item is passed over
        {"+shel", "fe"},
        {"+shellx", "fe"},
        {"+SHELL", "fe"}, // names are matched as written
        {",,,warn+shell,,", "few"},
        {"+", "fe"},
        {"warn+", "fe"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(classes_on(c.setting), c.on) << (c.setting ? c.setting : "(unset)");
    unsetenv("VOPADEBUG");
}

TEST(debug_log, WritesOneLineInTheProgramsLayout) {
    const std::string tid = hex((unsigned)gettid());
    const std::string pid = hex((unsigned)getpid());
    struct {
        const char *what;
        const char *setting;
        std::string line; // empty: nothing written
    } cases[] = {
        {"off by default", nullptr, ""},
        {"on", "warn+shell", tid + ":warn:shell:open_gio no GIO: 42\n"},
        {"with the process id", "warn+shell,trace+pid",
         pid + ":" + tid + ":warn:shell:open_gio no GIO: 42\n"},
        {"switched off again", "warn+shell,-shell", ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(logged(c.setting, vopa::debug_warn, "shell", "open_gio", "no GIO: %d\n", 42),
                  c.line)
            << c.what;

    // The time, in seconds and milliseconds, comes first.
    std::string timed = logged("+shell,+timestamp", vopa::debug_err, "shell", "f", "x\n");
    size_t colon = timed.find(':');
    ASSERT_NE(colon, std::string::npos) << timed;
    EXPECT_EQ(timed.substr(colon - 4, 1), ".") << timed;
    EXPECT_EQ(timed.substr(colon + 1), tid + ":err:shell:f x\n");

    // A text without a line feed, and one too long for a line, still end
    // as one line each.
    EXPECT_EQ(logged("+shell", vopa::debug_trace, "shell", "f", "no end"),
              tid + ":trace:shell:f no end\n");
    std::string longest =
        logged("+shell", vopa::debug_trace, "shell", "f", "%s", std::string(5000, 'x').c_str());
    EXPECT_LT(longest.size(), 1100u);
    EXPECT_EQ(longest.back(), '\n');
    EXPECT_EQ(std::count(longest.begin(), longest.end(), '\n'), 1);
    unsetenv("VOPADEBUG");
}
