#!/usr/bin/env bash
# cmake --install of a build tree, as a user runs it: with --prefix, with
# DESTDIR, with --strip. Each puts exactly the program, its helper program,
# its manual page and its completions for bash, zsh and fish in place, with
# the modes a Linux command has, and the installed dorix runs, programs and
# documents.
#
#   install_test.sh <build dir> <source dir> <version>
build=$(cd "$1" && pwd) source=$(cd "$2" && pwd) version=${3:-}
. "$source/tests/install/lib.sh"

# Every case: a name, the DESTDIR (empty: none), the prefix, and whether
# --strip is given. Files land in DESTDIR + prefix.
cases=(
    "prefix|||$scratch/prefix|no"
    "prefix with a blank and a quote|||$scratch/my \"tools\" dir|no"
    "DESTDIR and /usr, stripped|$scratch/root||/usr|yes"
    "DESTDIR and /usr/local|$scratch/root2||/usr/local|no"
)
expected_files="bin/dorix 755
libexec/dorix/dorix-gio-helper 755
share/bash-completion/completions/dorix 644
share/fish/vendor_completions.d/dorix.fish 644
share/man/man1/dorix.1 644
share/zsh/vendor-completions/_dorix 644"

for entry in "${cases[@]}"; do
    IFS='|' read -r name destdir _ prefix strip <<<"$entry"
    args=(--install "$build" --prefix "$prefix")
    [ "$strip" = yes ] && args+=(--strip)
    if [ -n "$destdir" ]; then
        run_bounded 60 env DESTDIR="$destdir" cmake "${args[@]}"
    else
        run_bounded 60 cmake "${args[@]}"
    fi
    [ $status -eq 0 ] || fail "$name: cmake --install exited $status: $err"
    top="$destdir$prefix"

    # The whole tree below DESTDIR: nothing outside the prefix, nothing extra.
    listing=$(cd "${destdir:-$prefix}" && find . -type f -printf '%P %m\n' | sort)
    expected=$expected_files
    [ -n "$destdir" ] && expected=$(sed "s|^|${prefix#/}/|" <<<"$expected_files")
    expect_eq "$name: the installed files and their modes" "$expected" "$listing"

    cmp -s "$top/share/man/man1/dorix.1" "$build/doc/dorix.1" ||
        fail "$name: the manual page is not the build's"
    for file in bash-completion/completions/dorix zsh/vendor-completions/_dorix \
        fish/vendor_completions.d/dorix.fish; do
        cmp -s "$top/share/$file" "$build/completion/${file##*/}" ||
            fail "$name: the completion $file is not the build's"
    done
    grep -q "^\.TH DORIX 1 .*\"dorix $version\"" "$top/share/man/man1/dorix.1" ||
        fail "$name: the manual page does not carry version $version"

    symbols=$(readelf -S "$top/bin/dorix" | grep -c '\.symtab')
    if [ "$strip" = yes ]; then
        expect_eq "$name: --strip leaves no symbol table" 0 "$symbols"
    else
        expect_eq "$name: without --strip the symbol table stays" 1 "$symbols"
    fi

    # The installed program, run from elsewhere, under a plain locale.
    run_bounded 20 env -u LANGUAGE LC_ALL=C "$top/bin/dorix" '/?'
    expect_eq "$name: /? exits 1" 1 $status
    cmp -s "$scratch/.out" "$source/tests/fixtures/usage_en.txt" ||
        fail "$name: /? does not print the usage text"
    run_bounded 20 "$top/bin/dorix" /wait /b sh -c 'printf "%s|" "$@"; exit 7' sh a 'b c' '"q"'
    expect_eq "$name: a /wait launch passes the child's exit code" 7 $status
    expect_eq "$name: the child's arguments" 'a|b c|"q"|' "$out"
    # A document is GIO's question, asked by the installed helper: in an
    # empty XDG tree GIO answers that no application takes it (without
    # the helper, dorix would say that a library is missing).
    xdg=$scratch/xdg
    mkdir -p "$xdg/data" "$xdg/config" && : >"$xdg/notes.txt"
    run_bounded 20 sh -c 'cd "$1" && shift && exec "$@"' sh "$xdg" env XDG_DATA_HOME="$xdg/data" \
        XDG_DATA_DIRS="$xdg/data" XDG_CONFIG_HOME="$xdg/config" XDG_CONFIG_DIRS="$xdg/config" \
        LC_ALL=C "$top/bin/dorix" /wait notes.txt
    expect_eq "$name: a document without an application exits 1" 1 $status
    expect_eq "$name: GIO's answer, through the installed helper" "Application could not be started, or no application associated with the specified file.
ShellExecuteEx failed: No application is associated with the specified file for this operation." "$out"
done

finish
