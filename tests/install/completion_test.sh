#!/usr/bin/env bash
# The bash completion as bash-completion loads it for a user: installed
# under a prefix that XDG_DATA_DIRS names, found on the first completion of
# dorix, and asked what it offers after each kind of word. The programs,
# files and desktop applications come from a private tree.
#
#   completion_test.sh <build dir> <source dir>
build=$(cd "$1" && pwd) source=$(cd "$2" && pwd)
. "$source/tests/install/lib.sh"

prefix=$scratch/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null || fail "cmake --install failed"

# The private tree: programs on PATH, a working directory with files and
# folders, and desktop files in a user and a system data directory.
mkdir -p "$scratch/bin" "$scratch/here/work" "$scratch/here/build" "$scratch/home" \
    "$scratch/data/applications/kde" "$scratch/sys/applications"
for p in dxqprobe dxqprober dxqtool; do
    printf '#!/bin/sh\n' >"$scratch/bin/$p"
    chmod +x "$scratch/bin/$p"
done
: >"$scratch/bin/dxqprobe.txt"
: >"$scratch/here/notes.md"
: >"$scratch/here/report.txt"
: >"$scratch/here/dxqproject.txt"
for id in data/applications/org.example.Editor data/applications/kde/legacy \
    sys/applications/org.example.Viewer sys/applications/org.example.Editor; do
    printf '[Desktop Entry]\nType=Application\nName=x\nExec=true %%f\n' >"$scratch/$id.desktop"
done
: >"$scratch/sys/applications/mimeinfo.cache"
# A program whose completion bash-completion loads on first use, from the
# user's completions directory.
printf '#!/bin/sh\n' >"$scratch/bin/dxqlazy"
chmod +x "$scratch/bin/dxqlazy"
mkdir -p "$scratch/data/bash-completion/completions"
printf '_dxqlazy() { COMPREPLY=("lazy-cur=$2" "lazy-cword=$COMP_CWORD"); }\ncomplete -F _dxqlazy dxqlazy\n' \
    >"$scratch/data/bash-completion/completions/dxqlazy"

cat >"$scratch/harness.bash" <<'HARNESS'
# A completion of one command line: $1 the line (the cursor at its end),
# then the words bash makes of it. Prints what is offered, sorted, on one
# line.
offer() {
    COMP_LINE=$1
    COMP_POINT=${#COMP_LINE}
    shift
    COMP_WORDS=("$@")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMPREPLY=()
    local registered function
    registered=$(complete -p dorix 2>/dev/null) || _completion_loader dorix
    registered=$(complete -p dorix) || { echo "no completion for dorix"; return; }
    function=${registered#*-F }
    function=${function%% *}
    "$function" dorix "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    ((${#COMPREPLY[@]})) && printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' '
    echo
}
# The target's own completion: what it was asked, so that the hand-over
# shows where the target's words begin.
_probe() {
    COMPREPLY=("cmd=$1" "cur=$2" "prev=$3" "cword=$COMP_CWORD" "words=${COMP_WORDS[*]}")
}
complete -F _probe dxqprobe
HARNESS

# Each case: the command line, the words bash makes of it (| between them;
# the last is the word at the cursor), and what is offered, sorted.
cases=(
    # option words, whole and without regard to case
    "dorix /w|dorix|/w|/w /wait"
    "dorix /W|dorix|/W|/w /wait"
    "dorix /m|dorix|/m|/machine /max /min"
    "dorix /pro|dorix|/pro|/progIDOpen"
    "dorix /PROGID|dorix|/PROGID|/progIDOpen"
    "dorix /wait /b /real|dorix|/wait|/b|/real|/realtime"
    "dorix /zz|dorix|/zz|"
    "dorix /?|dorix|/?|/?"
    # values of options
    "dorix /machine |dorix|/machine||amd64 arm arm64 x86"
    "dorix /machine AR|dorix|/machine|AR|arm arm64"
    "dorix /d |dorix|/d||build work"
    "dorix /D w|dorix|/D|w|work"
    "dorix /node |dorix|/node||"
    "dorix /affinity |dorix|/affinity||"
    "dorix /unix |dorix|/unix||build dxqproject.txt notes.md report.txt work"
    "dorix /progIDOpen |dorix|/progIDOpen||kde-legacy org.example.Editor org.example.Viewer"
    "dorix /progIDOpen org.example.V|dorix|/progIDOpen|org.example.V|org.example.Viewer"
    "dorix /progIDOpen org.example.Editor |dorix|/progIDOpen|org.example.Editor||build dxqproject.txt notes.md report.txt work"
    "dorix /progIDOpen org.example.Editor notes.md r|dorix|/progIDOpen|org.example.Editor|notes.md|r|report.txt"
    # the target: programs along PATH and files here
    "dorix dxqp|dorix|dxqp|dxqprobe dxqprober dxqproject.txt"
    "dorix /wait /b dxqt|dorix|/wait|/b|dxqt|dxqtool"
    "dorix /d work /low dxqp|dorix|/d|work|/low|dxqp|dxqprobe dxqprober dxqproject.txt"
    "dorix /dwork dxqt|dorix|/dwork|dxqt|dxqtool"
    "dorix /exec dxqp|dorix|/exec|dxqp|dxqprobe dxqprober dxqproject.txt"
    "dorix '\"Build log\"' /wait dxqp|dorix|'\"Build log\"'|/wait|dxqp|dxqprobe dxqprober dxqproject.txt"
    # after the target, the target's own completion
    "dorix dxqprobe |dorix|dxqprobe||cmd=dxqprobe cur= cword=1 prev=dxqprobe words=dxqprobe "
    "dorix /wait /b dxqprobe a /w|dorix|/wait|/b|dxqprobe|a|/w|cmd=dxqprobe cur=/w cword=2 prev=a words=dxqprobe a /w"
    "dorix /d work /machine x86 dxqprobe x|dorix|/d|work|/machine|x86|dxqprobe|x|cmd=dxqprobe cur=x cword=1 prev=dxqprobe words=dxqprobe x"
    "dorix '\"T\"' dxqprobe x|dorix|'\"T\"'|dxqprobe|x|cmd=dxqprobe cur=x cword=1 prev=dxqprobe words=dxqprobe x"
    "dorix /exec dxqprobe x|dorix|/exec|dxqprobe|x|cmd=dxqprobe cur=x cword=1 prev=dxqprobe words=dxqprobe x"
    "dorix /unix $scratch/bin/dxqprobe x|dorix|/unix|$scratch/bin/dxqprobe|x|cmd=$scratch/bin/dxqprobe cur=x cword=1 prev=$scratch/bin/dxqprobe words=$scratch/bin/dxqprobe x"
    "dorix /wait /b dxqlazy a|dorix|/wait|/b|dxqlazy|a|lazy-cur=a lazy-cword=1"
    "dorix /wait dxqprobe host:y|dorix|/wait|dxqprobe|host|:|y|cmd=dxqprobe cur=y cword=3 prev=: words=dxqprobe host : y"
    "dorix /wait /dC:\\\\w dxqprobe x|dorix|/wait|/dC|:|\\\\w|dxqprobe|x|cmd=dxqprobe cur=x cword=1 prev=dxqprobe words=dxqprobe x"
)

for entry in "${cases[@]}"; do
    expected=${entry##*|}
    rest=${entry%|*}
    IFS='|' read -r -a fields <<<"$rest"
    # read drops a last field that is empty: the word at the cursor may be.
    [[ $rest == *'|' ]] && fields+=("")
    line=${fields[0]}
    words=("${fields[@]:1}")
    [ -n "$expected" ] && expected="$expected "
    got=$(cd "$scratch/here" && LC_ALL=C PATH="$scratch/bin:/usr/bin:/bin" HOME="$scratch/home" \
        XDG_DATA_HOME="$scratch/data" XDG_DATA_DIRS="$prefix/share:$scratch/sys" \
        timeout 20 bash --norc --noprofile -c '
            . /usr/share/bash-completion/bash_completion
            . "$1"
            shift
            offer "$@"' bash "$scratch/harness.bash" "$line" "${words[@]}" 2>&1)
    expect_eq "completion of \"$line\"" "$expected" "$got"
done

finish
