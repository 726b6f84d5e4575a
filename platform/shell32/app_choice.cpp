// Over ssh without X forwarding, or on a Linux console, the default
// application of most types is a graphical one, which fails at once with
// "cannot open display". The same type usually has a terminal application
// too (vim for text), and this process can run it in its own terminal: so
// there, and only there, the first such application of the type opens the
// document. An application that the caller named is what the caller asked
// for, and is started as it is.
#include "shell32/app_choice.h"

bool vopa::looks_for_terminal_app(const app_situation &situation) {
    return !situation.named && !situation.found.terminal && !situation.display &&
           situation.terminal;
}

vopa::app_choice vopa::choose_application(const app_situation &situation,
                                          const std::vector<app_candidate> &candidates) {
    const std::string &found = situation.found.id;
    if (situation.named)
        return {found, app_reason::named};
    if (situation.found.terminal)
        return {found, app_reason::runs_in_terminal};
    if (situation.display)
        return {found, app_reason::display};
    if (!situation.terminal)
        return {found, app_reason::no_terminal};
    for (const app_candidate &candidate : candidates)
        if (candidate.terminal)
            return {candidate.id, app_reason::terminal_instead};
    return {found, app_reason::no_terminal_app};
}

const char *vopa::app_reason_text(app_reason reason) {
    switch (reason) {
    case app_reason::named:
        return "named by the caller";
    case app_reason::display:
        return "the default, and a display is reachable";
    case app_reason::no_terminal:
        return "the default; no display is reachable, but there is no terminal for a terminal "
               "application";
    case app_reason::runs_in_terminal:
        return "the default, which runs in a terminal";
    case app_reason::terminal_instead:
        return "no display is reachable, and it is the first terminal application of the type";
    case app_reason::no_terminal_app:
        return "the default; no display is reachable, but no terminal application opens the type";
    }
    return "?";
}
