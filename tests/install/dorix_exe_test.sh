#!/usr/bin/env bash
# tools/dorix-exe as a user meets it: the Windows image's usage byte for byte
# as the native build's, in English and in German, in the caller's
# directory, with the image's exit code; and once built, no build step at
# all (it runs with nothing but bash, dirname and find on PATH).
#
#   dorix_exe_test.sh <build dir> <source dir>
build=$(cd "$1" && pwd) source=$(cd "$2" && pwd)
. "$source/tests/install/lib.sh"
tool=$source/tools/dorix-exe

# The first run builds what is missing or stale; it says nothing unless the
# build fails.
run_bounded 900 "$tool" /?
expect_eq "first run: exit code" 1 "$status"
expect_eq "first run: standard error" "" "$err"

cd "$scratch" || exit 1
for lang in C.UTF-8 de_DE.UTF-8; do
    LANG=$lang "$tool" /? >image.txt 2>image.err </dev/null
    image_status=$?
    LANG=$lang "$build/dorix" /? >native.txt 2>/dev/null </dev/null
    cmp -s image.txt native.txt || fail "$lang: the image's usage differs from the native one's"
    expect_eq "$lang: exit code" 1 "$image_status"
    expect_eq "$lang: standard error" "" "$(cat image.err)"
done
grep -q '^Aufruf:' image.txt || fail "the German usage is not German"

run_bounded 60 "$tool" /wait /b sh -c 'pwd; exit 7'
expect_eq "the image's exit code" 7 "$status"
expect_eq "the caller's directory" "$scratch" "$out"

# Up to date: no cmake, no package check, straight to the loader.
mkdir -p "$scratch/tools-only"
for program in bash dirname find; do
    ln -s "$(command -v "$program")" "$scratch/tools-only/$program"
done
LANG=de_DE.UTF-8 PATH=$scratch/tools-only "$tool" /? >bare.txt 2>bare.err </dev/null
expect_eq "no build step: exit code" 1 "$?"
expect_eq "no build step: standard error" "" "$(cat bare.err)"
cmp -s bare.txt native.txt || fail "no build step: the usage differs"
finish
