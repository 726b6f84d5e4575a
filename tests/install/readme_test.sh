#!/usr/bin/env bash
# The README's examples, run exactly as printed by a POSIX shell: each one
# that needs no desktop runs here, the tools/dorix ones from the top of the
# source tree, the others with dorix on PATH in a directory that holds what
# they name. An example that this test does not know fails it, so that none
# goes unchecked.
#
#   readme_test.sh <build dir> <source dir>
build=$(cd "$1" && pwd) source=$(cd "$2" && pwd)
. "$source/tests/install/lib.sh"

# The examples: indented lines that run dorix, without their comments (the
# synopsis lines, with their [options], are none).
mapfile -t examples < <(grep -E '^    ([A-Z_]+=[^ ]+ )*(tools/)?dorix( |$)' "$source/README.md" |
    sed -E 's/^    //; s/ +# .*$//' | grep -vF '[options]')
[ ${#examples[@]} -ge 8 ] || fail "only ${#examples[@]} examples found in README.md"

# Those that open a document, a URL or an application of the desktop.
desktop=(
    "tools/dorix report.txt"
    "tools/dorix https://example.org"
    "dorix /progIDOpen org.gnome.TextEditor notes.md"
)

# The directory of the other examples, and dorix on PATH.
here=$scratch/here
mkdir -p "$here/build" "$scratch/bin"
ln -s "$build/dorix" "$scratch/bin/dorix"
printf 'all:\n\t@echo made here\n' >"$here/Makefile"
printf 'all:\n\t@echo made in build at nice $$(nice)\n' >"$here/build/Makefile"
printf 'line 1\nline 2\n' >"$here/log"
printf '#!/bin/sh\npwd\nprintf "%%s\\n" "$@"\n' >"$here/run.sh"
chmod +x "$here/run.sh"
: >"$here/notes.md"
listing=$(cd "$here" && ls -l)
names=$(cd "$here" && ls)

# check <example>: runs it where it belongs and checks what it did.
check() {
    local example=$1 dir=$here seconds=30
    [[ $example == tools/dorix* ]] && dir=$source
    [[ $example == *"tail -f"* ]] && seconds=3
    run_bounded "$seconds" sh -c 'cd "$1" && eval "$2"' sh "$dir" "$example"
    case $example in
    "tools/dorix /wait ls -l")
        expect_eq "$example: exit status" 0 $status
        grep -q ' README.md$' <<<"$out" || fail "$example: no listing of the source tree: $out"
        ;;
    "tools/dorix '/?'")
        expect_eq "$example: exit status" 1 $status
        cmp -s "$scratch/.out" "$source/tests/fixtures/usage_en.txt" ||
            fail "$example: not the usage text: $out"
        ;;
    "dorix /wait /b make -j8")
        expect_eq "$example: exit status" 0 $status
        expect_eq "$example: output" "made here" "$out"
        ;;
    "dorix /wait /low /d build make")
        expect_eq "$example: exit status" 0 $status
        expect_eq "$example: output" "made in build at nice 19" "$out"
        ;;
    "dorix '\"Build log\"' /wait tail -f log")
        # tail -f runs until it is stopped: still running when its time is
        # up (timeout's 124), having shown the log.
        expect_eq "$example: still running" 124 $status
        expect_eq "$example: output" $'line 1\nline 2' "$out"
        ;;
    "dorix /wait /unix \"\$PWD/run.sh\" x")
        expect_eq "$example: exit status" 0 $status
        expect_eq "$example: directory and arguments" "$here"$'\nx' "$out"
        ;;
    "dorix /wait 'Z:\\bin\\ls' -l")
        expect_eq "$example: exit status" 0 $status
        expect_eq "$example: output" "$listing" "$out"
        ;;
    "VOPADEBUG=trace+dorix dorix /wait /b ls")
        expect_eq "$example: exit status" 0 $status
        expect_eq "$example: output" "$names" "$out"
        grep -q ':trace:dorix:search_path Searching in ' <<<"$err" ||
            fail "$example: no trace line of the search: $err"
        ;;
    *)
        fail "README example not checked by this test: $example"
        ;;
    esac
}

for example in "${examples[@]}"; do
    skip=0
    for d in "${desktop[@]}"; do
        [ "$example" = "$d" ] && skip=1
    done
    [ $skip -eq 1 ] && continue
    PATH="$scratch/bin:$PATH" MAKEFLAGS= MAKELEVEL= MFLAGS= check "$example"
done

# The README's promise about tools/dorix: it runs dorix in the caller's
# directory, and what the build says stays off the standard output.
elsewhere="$scratch/else where"
mkdir -p "$elsewhere"
run_bounded 120 sh -c 'cd "$1" && "$2/tools/dorix" /wait /b sh -c "pwd; exit 3"' sh "$elsewhere" "$source"
expect_eq "tools/dorix from elsewhere: exit status" 3 $status
expect_eq "tools/dorix from elsewhere: the standard output is the child's" "$elsewhere" "$out"

# What a successful build says, on either of its streams, is kept back: a
# cmake that talks on both (as a re-checked glob does on its standard error)
# leaves the caller's streams to dorix alone.
mkdir -p "$scratch/talkative"
printf '#!/bin/sh\necho "cmake says"\necho "cmake warns" >&2\n' >"$scratch/talkative/cmake"
chmod +x "$scratch/talkative/cmake"
run_bounded 60 env PATH="$scratch/talkative:$PATH" "$source/tools/dorix" /wait /b true
expect_eq "tools/dorix after a talkative build: exit status" 0 $status
expect_eq "tools/dorix after a talkative build: says nothing" "" "$out$err"

# tools/setup, which both README commands run first, is quiet when its set
# is there (this test runs after the full set went in), and refuses a set it
# does not know.
for set in run image package full ""; do
    run_bounded 60 "$source/tools/setup" $set
    expect_eq "tools/setup $set: exit status" 0 $status
    expect_eq "tools/setup $set: says nothing" "" "$out$err"
done
run_bounded 60 "$source/tools/setup" everything
expect_eq "tools/setup everything: exit status" 2 $status
expect_eq "tools/setup everything: the usage" "usage: tools/setup [run|image|package|full]" "$err"

finish
