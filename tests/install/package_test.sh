#!/usr/bin/env bash
# The Debian package as cpack makes it from a build tree: its name, its
# control fields, its files, lintian's verdict, and the unpacked dorix at
# work in a scratch root.
#
#   package_test.sh <build dir> <source dir> <version>
build=$(cd "$1" && pwd) source=$(cd "$2" && pwd) version=${3:-}
. "$source/tests/install/lib.sh"

arch=$(dpkg --print-architecture)
run_bounded 120 sh -c 'cd "$1" && cpack -G DEB -B "$2"' sh "$build" "$scratch/out"
[ $status -eq 0 ] || fail "cpack exited $status: $out $err"
deb=$scratch/out/dorix_${version}_$arch.deb
[ -f "$deb" ] || {
    fail "cpack made no $(basename "$deb"): $(ls "$scratch/out")"
    finish
}

# The control fields. Depends is what the binaries' shared libraries need,
# at the versions they were built against: dorix needs none, GIO's helper
# the C library and what its GLib, linked in, uses. Never GLib itself.
fields=(
    "Package|dorix"
    "Version|$version"
    "Architecture|$arch"
    "Recommends|libglib2.0-0, shared-mime-info"
    "Section|utils"
    "Priority|optional"
)
for entry in "${fields[@]}"; do
    field=${entry%%|*}
    expect_eq "the control field $field" "${entry#*|}" "$(dpkg-deb -f "$deb" "$field")"
done
depends=$(dpkg-deb -f "$deb" Depends)
needed=$(readelf -d "$build/dorix-gio-helper" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p')
owners=$(for library in $needed; do
    path=$(ldconfig -p | awk -v l="$library" '$1 == l && /x86-64/ { print $NF; exit }')
    dpkg -S "$(readlink -f "$path")" 2>/dev/null || dpkg -S "$path"
done | sed 's/:.*//' | sort -u)
expect_eq "Depends: the packages of the helper's libraries" "$owners" \
    "$(tr ',' '\n' <<<"$depends" | sed 's/^ *//; s/ .*//' | sort -u)"
[[ $depends =~ ^([a-z0-9.+-]+\ \(\>=\ [0-9.:~+-]+\)(,\ |$))+$ ]] ||
    fail "Depends is \"$depends\", not packages at their versions"
[[ $depends != *glib* ]] || fail "Depends names GLib: \"$depends\""
[[ $(dpkg-deb -f "$deb" Maintainer) =~ ^[^\<]+\ \<[^@\>]+@[^@\>]+\>$ ]] ||
    fail "the Maintainer field is no name and address"
[[ $(dpkg-deb -f "$deb" Description) == "start a program, or open a document"* ]] ||
    fail "the Description does not say what dorix does"

# The files, their owners and modes.
listing=$(dpkg-deb -c "$deb" | awk '{ print $1, $2, $6 }' | sort -k3)
expected="drwxr-xr-x root/root ./usr/
drwxr-xr-x root/root ./usr/bin/
-rwxr-xr-x root/root ./usr/bin/dorix
drwxr-xr-x root/root ./usr/libexec/
drwxr-xr-x root/root ./usr/libexec/dorix/
-rwxr-xr-x root/root ./usr/libexec/dorix/dorix-gio-helper
drwxr-xr-x root/root ./usr/share/
drwxr-xr-x root/root ./usr/share/bash-completion/
drwxr-xr-x root/root ./usr/share/bash-completion/completions/
-rw-r--r-- root/root ./usr/share/bash-completion/completions/dorix
drwxr-xr-x root/root ./usr/share/doc/
drwxr-xr-x root/root ./usr/share/doc/dorix/
-rw-r--r-- root/root ./usr/share/doc/dorix/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/dorix/copyright
drwxr-xr-x root/root ./usr/share/fish/
drwxr-xr-x root/root ./usr/share/fish/vendor_completions.d/
-rw-r--r-- root/root ./usr/share/fish/vendor_completions.d/dorix.fish
drwxr-xr-x root/root ./usr/share/lintian/
drwxr-xr-x root/root ./usr/share/lintian/overrides/
-rw-r--r-- root/root ./usr/share/lintian/overrides/dorix
drwxr-xr-x root/root ./usr/share/man/
drwxr-xr-x root/root ./usr/share/man/man1/
-rw-r--r-- root/root ./usr/share/man/man1/dorix.1.gz
drwxr-xr-x root/root ./usr/share/zsh/
drwxr-xr-x root/root ./usr/share/zsh/vendor-completions/
-rw-r--r-- root/root ./usr/share/zsh/vendor-completions/_dorix"
expect_eq "the package's files" "$expected" "$listing"

# lintian: no error and no warning (it says so on its standard error when
# it runs as root, which is no finding).
run_bounded 240 lintian --fail-on error,warning "$deb"
expect_eq "lintian passes the package" 0 $status
expect_eq "lintian's findings" "" "$(grep -E '^[EW]: ' <<<"$out")"

# Unpacked into a scratch root.
root=$scratch/root
dpkg-deb -x "$deb" "$root" || fail "dpkg-deb -x failed"
expect_eq "the binary is stripped" 0 "$(readelf -S "$root/usr/bin/dorix" | grep -c '\.symtab')"
expect_eq "the manual page is the build's" "" \
    "$(gzip -dc "$root/usr/share/man/man1/dorix.1.gz" | cmp - "$build/doc/dorix.1" 2>&1)"
for file in bash-completion/completions/dorix zsh/vendor-completions/_dorix \
    fish/vendor_completions.d/dorix.fish; do
    cmp -s "$root/usr/share/$file" "$build/completion/${file##*/}" ||
        fail "the completion $file is not the build's"
done
gzip -dc "$root/usr/share/doc/dorix/changelog.gz" | head -1 | grep -q "^dorix ($version) " ||
    fail "the changelog's last entry is not version $version"

run_bounded 20 env -u LANGUAGE LC_ALL=C "$root/usr/bin/dorix" '/?'
expect_eq "the unpacked dorix: /? exits 1" 1 $status
cmp -s "$scratch/.out" "$source/tests/fixtures/usage_en.txt" ||
    fail "the unpacked dorix: /? does not print the usage text"
mkdir -p "$scratch/work dir"
run_bounded 20 sh -c 'cd "$1" && shift && "$@"' sh "$scratch/work dir" \
    "$root/usr/bin/dorix" /wait /b sh -c 'pwd; printf "%s|" "$@"; exit 42' sh 'a b' '"q"' ''
expect_eq "the unpacked dorix: a /wait launch passes the exit code" 42 $status
expect_eq "the unpacked dorix: the child's directory and arguments" \
    "$scratch/work dir"$'\n''a b|"q"||' "$out"

finish
