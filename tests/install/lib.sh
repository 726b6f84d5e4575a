# What the install tests share: a scratch directory that goes away with the
# test, failures that name the case and go on, and a bounded run of a command.
set -uo pipefail

failures=0
scratch=$(mktemp -d "${TMPDIR:-/tmp}/dorix-install-test.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

fail() {
    printf 'FAIL: %s\n' "$*" >&2
    failures=$((failures + 1))
}

# expect_eq what expected actual
expect_eq() {
    if [ "$2" != "$3" ]; then
        fail "$1"
        diff <(printf '%s\n' "$2") <(printf '%s\n' "$3") | head -40 >&2
    fi
}

# run_bounded seconds command...: the command's stdout in $out, its stderr
# in $err, its status in $status; a run that outlives its time is killed.
run_bounded() {
    local seconds=$1
    shift
    timeout -k 5 "$seconds" "$@" >"$scratch/.out" 2>"$scratch/.err" </dev/null
    status=$?
    out=$(cat "$scratch/.out")
    err=$(cat "$scratch/.err")
}

finish() {
    if [ $failures -ne 0 ]; then
        echo "$failures failure(s)" >&2
        exit 1
    fi
    echo "all cases passed"
}
