// The choice of the application that opens a document, without GIO: the
// default or the named application, or the first terminal application of
// the type in its place when no display is reachable and there is a
// terminal to run it in.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell32/app_choice.h"

namespace {

using vopa::app_candidate;
using vopa::app_reason;
using vopa::app_situation;

// Feeds hand-made situations and candidate lists to the choice of an application, so that no
// desktop or installed program is needed. The first test fixes the chosen id, the reason, and
// whether the candidates are to be looked at; the second runs through every mix of the flags and
// checks that choose_application and looks_for_terminal_app agree.
const app_candidate editor = {"org.example.Editor.desktop", false};
// The true marks an application that runs in a terminal. Having two of them lets a row tell the
// first in the list from a later one.
const app_candidate vim = {"vim.desktop", true};
const app_candidate nano = {"nano.desktop", true};
const app_candidate viewer = {"org.example.Viewer.desktop", false};

// found, named, display, terminal
app_situation situation(app_candidate found, bool named, bool display, bool terminal) {
    // Set by name, so the order of the arguments does not hang on the order of the struct's
    // fields. (editor, false, false, true) means not named, no display, a terminal.
    app_situation s;
    s.found = found;
    s.named = named;
    s.display = display;
    s.terminal = terminal;
    return s;
}

TEST(choose_application, TheDefaultGivesWayOnlyWithoutADisplayAndWithATerminal) {
    // The viewer stands before vim on purpose: it differs from the default but needs a display, so
    // the search has to pass over it.
    const std::vector<app_candidate> listed = {editor, viewer, vim, nano};
    struct {
        const char *what;
        app_situation s;
        std::vector<app_candidate> candidates;
        std::string id;
        // Where several reasons hold, the rows fix which one is given: named before
        // runs_in_terminal (vim, named), that before display (nano with a display), and display
        // before no_terminal.
        app_reason reason;
        // True also where the search finds nothing: with {editor, viewer} or an empty list the
        // candidates are looked at, yet the editor stays.
        bool looks; // whether the candidates are asked for at all
    } cases[] = {
        {"no display, a terminal: the first terminal application",
         situation(editor, false, false, true), listed, vim.id, app_reason::terminal_instead, true},
        {"in GIO's order, not the first of the list that is not the default",
         situation(editor, false, false, true),
         {viewer, nano, vim},
         nano.id,
         app_reason::terminal_instead,
         true},
        {"a display is reachable", situation(editor, false, true, true), listed, editor.id,
         app_reason::display, false},
        {"no terminal", situation(editor, false, false, false), listed, editor.id,
         app_reason::no_terminal, false},
        {"a display and no terminal", situation(editor, false, true, false), listed, editor.id,
         app_reason::display, false},
        {"no terminal application of the type",
         situation(editor, false, false, true),
         {editor, viewer},
         editor.id,
         app_reason::no_terminal_app,
         true},
        {"no other application of the type",
         situation(editor, false, false, true),
         {},
         editor.id,
         app_reason::no_terminal_app,
         true},
        {"a default that runs in a terminal stays", situation(nano, false, false, true), listed,
         nano.id, app_reason::runs_in_terminal, false},
        {"a terminal default with a display stays", situation(nano, false, true, true), listed,
         nano.id, app_reason::runs_in_terminal, false},
        {"a named application is never replaced", situation(editor, true, false, true), listed,
         editor.id, app_reason::named, false},
        {"a named terminal application", situation(vim, true, false, false), listed, vim.id,
         app_reason::named, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(vopa::looks_for_terminal_app(c.s), c.looks);
        vopa::app_choice choice = vopa::choose_application(c.s, c.candidates);
        EXPECT_EQ(choice.id, c.id);
        EXPECT_EQ(choice.reason, c.reason);
        EXPECT_STRNE(vopa::app_reason_text(choice.reason), "?");
    }
}

// Whatever candidates come with it, a situation that does not look at them
// keeps what was found.
TEST(choose_application, CandidatesMatterOnlyWhereTheyAreLookedAt) {
    // vim is neither of the applications found below, so the id alone tells whether a replacement
    // took place.
    const std::vector<app_candidate> listed = {vim};
    // Sixteen situations in all. The table above expects a search for the editor when it is not
    // named, has no display and has a terminal.
    for (bool named : {false, true})
        for (bool display : {false, true})
            for (bool terminal : {false, true})
                for (const app_candidate &found : {editor, nano}) {
                    app_situation s = situation(found, named, display, terminal);
                    SCOPED_TRACE(found.id + (named ? " named" : "") + (display ? " display" : "") +
                                 (terminal ? " terminal" : ""));
                    std::string id = vopa::choose_application(s, listed).id;
                    // The expected id is derived from looks_for_terminal_app, so this proves only
                    // that the two functions agree; which situations ought to search is settled by
                    // the table above.
                    EXPECT_EQ(id, vopa::looks_for_terminal_app(s) ? vim.id : found.id);
                }
}

} // namespace
