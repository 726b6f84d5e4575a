// Which application opens a document: the one the associations give, or,
// where that one needs a display that is not there and this process has a
// terminal, a terminal application of the same type. A pure decision over
// what GIO and the process have told; it asks nothing itself.
#pragma once

#include <string>
#include <vector>

namespace vopa {

// An application as the choice sees it: its desktop file id and whether it
// runs in a terminal (Terminal=true).
struct app_candidate {
    std::string id;
    bool terminal = false;
};

// What the choice depends on.
struct app_situation {
    app_candidate found;   // the application that lpClass named, or the type's default
    bool named = false;    // lpClass named it: then it is never replaced
    bool display = false;  // DISPLAY or WAYLAND_DISPLAY is set and not empty
    bool terminal = false; // the standard input and output are one terminal
};

enum class app_reason {
    named,            // lpClass named it
    display,          // the default, and a display is reachable
    no_terminal,      // the default: no display, but no terminal to offer instead
    runs_in_terminal, // the default, which needs no display
    terminal_instead, // a terminal application in place of a default that needs a display
    no_terminal_app,  // the default: no terminal application for the type
};

struct app_choice {
    std::string id;
    app_reason reason;
};

// Whether the choice looks at the type's other applications; only then are
// they worth asking GIO for.
bool looks_for_terminal_app(const app_situation &situation);
// The application to start. candidates: the applications of the type in
// GIO's order (its recommended ones, then all; for a URL its scheme's
// handlers), of which the first that runs in a terminal takes the place of
// a default that needs a display.
app_choice choose_application(const app_situation &situation,
                              const std::vector<app_candidate> &candidates);
// The reason in words, for the trace line.
const char *app_reason_text(app_reason reason);

} // namespace vopa
