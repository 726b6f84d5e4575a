#!/usr/bin/env bash
# The manual page as man and groff render it: no warning from either, the
# project's version, and every option, section and variable a user looks
# up in it.
#
#   man_test.sh <build dir> <source dir> <version>
build=$(cd "$1" && pwd) source=$(cd "$2" && pwd) version=${3:-}
. "$source/tests/install/lib.sh"
page=$build/doc/dorix.1

# groff with every warning on, and man-db as a user runs it.
run_bounded 30 groff -man -ww -z "$page"
expect_eq "groff -man -ww -z exits 0" 0 $status
expect_eq "groff -man -ww -z warns of nothing" "" "$err"
run_bounded 30 env MANWIDTH=80 MAN_KEEP_FORMATTING= man --warnings -E UTF-8 -l "$page"
expect_eq "man -l exits 0" 0 $status
expect_eq "man -l warns of nothing" "" "$err"
# Also as narrow as a terminal gets before lines cannot be filled.
run_bounded 30 env MANWIDTH=60 man --warnings -l "$page"
expect_eq "man -l at 60 columns warns of nothing" "" "$err"
run_bounded 30 env MANWIDTH=80 man -E ascii -l "$page"
text=$out

grep -q "^dorix $version  *2026-" <<<"$text" || fail "the footer does not carry version $version"

# The sections a manual page of a command has, in order.
sections=$(grep -E '^[A-Z][A-Z ]+$' <<<"$text" | tr '\n' ,)
expect_eq "the sections" \
    "NAME,SYNOPSIS,DESCRIPTION,OPTIONS,FINDING THE TARGET,DOCUMENTS AND URLS,EXIT STATUS,DIAGNOSTICS,ENVIRONMENT,FILES,EXAMPLES,SEE ALSO," \
    "$sections"

# Every option word of the usage text, and those that it leaves out, stands
# at the head of an entry of OPTIONS.
options=$(sed -n '/^OPTIONS$/,/^FINDING THE TARGET$/p' <<<"$text" | grep -E '^       [/"-]')
for word in $(grep -oE '^/[A-Za-z?]+' "$source/tests/fixtures/usage_en.txt") /w /separate /shared \
    --help --version; do
    grep -qiE "(^ *|, )$(sed 's/[?]/[?]/' <<<"$word")( |,|$)" <<<"$options" ||
        fail "no entry of OPTIONS for $word"
done
grep -q '^       "title"$' <<<"$options" || fail 'no entry of OPTIONS for "title"'

# What a user of Linux has to know, each where it is looked for.
facts=(
    "ENVIRONMENT|PATH" "ENVIRONMENT|PATHEXT" "ENVIRONMENT|VOPA_DRIVE_letter" "ENVIRONMENT|VOPADEBUG"
    "ENVIRONMENT|LANGUAGE, LC_ALL, LC_MESSAGES, LANG" "ENVIRONMENT|XDG_DATA_HOME"
    "ENVIRONMENT|DISPLAY, WAYLAND_DISPLAY" "DOCUMENTS AND URLS|first terminal application"
    "EXIT STATUS|128+N" "EXIT STATUS|130 after Ctrl+C"
    "FINDING THE TARGET|current directory first" "FINDING THE TARGET|after /unix"
    "FINDING THE TARGET|'Z:\\usr\\bin\\ls'" "FINDING THE TARGET|U+F000"
    "DIAGNOSTICS|ShellExecuteEx failed:" "DIAGNOSTICS|Could not translate the specified Unix filename"
    "EXAMPLES|dorix '\"Build log\"' /wait tail -f log" "EXAMPLES|VOPADEBUG=trace+dorix"
    "EXAMPLES|dorix /wait /unix /opt/tools/run.sh x"
    "FILES|/usr/share/bash-completion/completions/dorix" "FILES|/usr/share/zsh/vendor-completions/_dorix"
    "FILES|/usr/share/fish/vendor_completions.d/dorix.fish"
)
for fact in "${facts[@]}"; do
    section=${fact%%|*} phrase=${fact#*|}
    body=$(awk -v s="$section" '/^[A-Z][A-Z ]+$/ { on = ($0 == s); next } on' <<<"$text" |
        tr -s ' \n' '  ')
    grep -qF -- "$phrase" <<<"$body" || fail "$section does not say \"$phrase\""
done

finish
