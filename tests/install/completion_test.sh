#!/usr/bin/env bash
# The completions for bash, zsh and fish as each shell finds them for a
# user: installed under a prefix that XDG_DATA_DIRS (and zsh's fpath) names,
# loaded on the first completion of dorix, and asked what they offer after
# each kind of word. bash and zsh run interactively on a terminal, where the
# line is typed and its completions listed; fish answers complete -C. One
# table of cases serves the three shells. The programs, files and desktop
# applications come from a private tree, and the words offered are checked
# against the program's own.
#
#   completion_test.sh <build dir> <source dir>
build=$(cd "$1" && pwd) source=$(cd "$2" && pwd)
. "$source/tests/install/lib.sh"

prefix=$scratch/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null || fail "cmake --install failed"

# The private tree: programs on PATH, a working directory with files and
# folders, and desktop files in a user and a system data directory.
mkdir -p "$scratch/bin" "$scratch/here/work" "$scratch/here/build" "$scratch/here/my dir" "$scratch/home" \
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
# A program whose completion each shell loads on first use, from the user's
# own completions: bash-completion's directory, a directory on zsh's fpath,
# fish's. It offers the word at the cursor, ~lazy~, and that word's index.
printf '#!/bin/sh\n' >"$scratch/bin/dxqlazy"
chmod +x "$scratch/bin/dxqlazy"
rc=$scratch/rc
mkdir -p "$scratch/data/bash-completion/completions" "$rc/zsh/functions" "$rc/fish/fish/completions"
printf '_dxqlazy() { COMPREPLY=("$2~lazy~$COMP_CWORD"); }\ncomplete -F _dxqlazy dxqlazy\n' \
    >"$scratch/data/bash-completion/completions/dxqlazy"
printf '#compdef dxqlazy\ncompadd -- "$PREFIX~lazy~$((CURRENT - 1))"\n' >"$rc/zsh/functions/_dxqlazy"
printf '%s\n' "complete -c dxqlazy -f -a '(printf \"%s~lazy~%d\\n\" (commandline -ct) (count (commandline -opc)))'" \
    >"$rc/fish/fish/completions/dxqlazy.fish"

# The words the completions offer, from the list they share, against the
# program: dorix knows each option word and each value of /machine (an
# unknown word draws its message, an unknown value its usage text) and
# answers each first-argument word with exit status 0, and each option word
# of the usage text is offered.
words_list() { sed -n "s|^$1: *||p" "$source/completion/words"; }
read -r -a options <<<"$(words_list options)"
read -r -a first_words <<<"$(words_list first)"
read -r -a machines <<<"$(words_list machine)"
words_options=${options[*]}
[ ${#options[@]} -ge 20 ] && [ ${#first_words[@]} -eq 2 ] && [ ${#machines[@]} -eq 4 ] ||
    fail "completion/words lists too few words"
mkdir -p "$scratch/nowhere"
# dorix_says <args...>: dorix run with nothing to start along PATH.
dorix_says() {
    run_bounded 20 sh -c 'cd "$1" && shift && exec "$@"' sh "$scratch/nowhere" \
        env -i PATH="$scratch/nowhere" "$build/dorix" "$@"
}
dorix_says /zz
[[ $err == *"Unknown option"* ]] || fail "dorix takes /zz for an option: $err"
for word in "${options[@]}"; do
    dorix_says "$word"
    [[ $err != *"Unknown option"* ]] || fail "dorix does not know the offered option $word"
done
dorix_says --helpx
[ $status -ne 0 ] || fail "dorix answers --helpx as a word of its own"
for word in "${first_words[@]}"; do
    dorix_says "$word"
    expect_eq "dorix answers the offered first word $word" 0 $status
done
usage=$(cat "$source/tests/fixtures/usage_en.txt")
dorix_says /machine mips
expect_eq "/machine mips: the usage text" "$usage" "$out"
for word in "${machines[@]}"; do
    dorix_says /machine "$word"
    [ "$out" != "$usage" ] || fail "dorix does not know the offered /machine value $word"
done
for word in $(grep -oE '^/[A-Za-z]+' "$source/tests/fixtures/usage_en.txt"); do
    [[ " ${words_options,,} " == *" ${word,,} "* ]] || fail "the usage's option $word is not offered"
done

# The shells' start-up files, private to the test: each finds the installed
# completion where its users' shells do, and knows a probe program whose
# completion offers one word that tells what it was asked: the word at the
# cursor, then ~probe~, the words from the target on joined with commas, ~,
# and the index of the word at the cursor among them.
cat >"$rc/inputrc" <<'INPUTRC'
set bell-style none
set completion-display-width 0
set completion-query-items -1
set page-completions off
set mark-directories off
set horizontal-scroll-mode off
"\C-x\C-l": possible-completions
INPUTRC
cat >"$rc/bashrc" <<'BASHRC'
stty cols 500 rows 200
PS1='dxq-prompt> '
bind -x '"\C-x\C-e": printf "<dxq-end>"'
. /usr/share/bash-completion/bash_completion
_probe() {
    local IFS=,
    COMPREPLY=("$2~probe~${COMP_WORDS[*]}~$COMP_CWORD")
}
complete -F _probe dxqprobe
complete -W dxq-ok dxq-reset
BASHRC
cat >"$rc/zsh/.zshenv" <<'ZSHENV'
unsetopt global_rcs
ZSHENV
cat >"$rc/zsh/.zshrc" <<ZSHRC
stty cols 500 rows 200
PS1='dxq-prompt> '
LISTMAX=10000
unsetopt list_types
fpath=(${rc@Q}/zsh/functions ${prefix@Q}/share/zsh/vendor-completions \$fpath)
autoload -Uz compinit && compinit -u -d ${rc@Q}/zsh/.zcompdump
bindkey '^X^L' list-choices
_dxq_end() { print -rn -- '<dxq-end>' }
zle -N _dxq_end
bindkey '^X^E' _dxq_end
_probe() { compadd -- "\$PREFIX~probe~\${(j:,:)words}~\$((CURRENT - 1))" }
compdef _probe dxqprobe
_dxq_reset() { compadd dxq-ok }
compdef _dxq_reset dxq-reset
ZSHRC
cat >"$rc/fish/fish/config.fish" <<'FISH'
complete -c dxqprobe -f -a '(set -l w (commandline -opc) (commandline -ct)
    printf "%s~probe~%s~%d\n" (commandline -ct) (string join , -- $w) (math (count $w) - 1))'
FISH

# Each case: the shells it is for (all, or some of bash, zsh and fish), the
# command line (the cursor at its end), and what is offered, sorted.
cases=(
    # option words, whole and without regard to case
    "all|dorix /w|/w /wait"
    "all|dorix /W|/w /wait"
    "all|dorix /m|/machine /max /min"
    "all|dorix /pro|/progIDOpen"
    "all|dorix /PROGID|/progIDOpen"
    "all|dorix /wait /b /real|/realtime"
    "all|dorix /zz|"
    "all|dorix /|$(printf '%s\n' "${options[@]}" | sort | paste -sd ' ')"
    # fish reads a '?' in the word as a wildcard, quoted or not
    "bash zsh|dorix /?|/?"
    "all|dorix '/w|/w /wait"
    # words that count only as the first argument
    "all|dorix -|--help --version"
    "all|dorix --v|--version"
    "all|dorix \"--h|--help"
    "all|dorix /wait --h|"
    # values of options
    "all|dorix /machine |amd64 arm arm64 x86"
    "all|dorix /machine AR|arm arm64"
    "all|dorix /MACHINE a|amd64 arm arm64"
    "all|dorix /d |build my\\ dir work"
    "all|dorix /D w|work"
    "all|dorix /d my|my\\ dir"
    # zsh lists the words in a quote as they stand, blanks and all
    "bash fish|dorix /unix 'my|my\\ dir"
    "all|dorix /node |"
    "all|dorix /affinity |"
    "all|dorix /unix |build dxqproject.txt my\\ dir notes.md report.txt work"
    "all|dorix /progIDOpen |kde-legacy org.example.Editor org.example.Viewer"
    "all|dorix /progIDOpen org.example.V|org.example.Viewer"
    "all|dorix /progIDOpen org.example.Editor |build dxqproject.txt my\\ dir notes.md report.txt work"
    "all|dorix /progIDOpen org.example.Editor notes.md r|report.txt"
    # the target: programs along PATH and files here
    "all|dorix dxqp|dxqprobe dxqprober dxqproject.txt"
    "all|dorix /wait /b dxqt|dxqtool"
    "all|dorix /d work /low dxqp|dxqprobe dxqprober dxqproject.txt"
    "all|dorix /dwork dxqt|dxqtool"
    "all|dorix /exec dxqp|dxqprobe dxqprober dxqproject.txt"
    "all|dorix '\"Build log\"' /wait dxqp|dxqprobe dxqprober dxqproject.txt"
    "all|dorix \\\"T\\\" /b dxqt|dxqtool"
    # after the target, the target's own completion
    "all|dorix dxqprobe |~probe~dxqprobe,~1"
    "all|dorix /wait /b dxqprobe a /w|/w~probe~dxqprobe,a,/w~2"
    "all|dorix /d work /machine x86 dxqprobe x|x~probe~dxqprobe,x~1"
    "all|dorix '\"T\"' dxqprobe x|x~probe~dxqprobe,x~1"
    "all|dorix /exec dxqprobe x|x~probe~dxqprobe,x~1"
    "all|dorix /unix $scratch/bin/dxqprobe x|x~probe~$scratch/bin/dxqprobe,x~1"
    "all|dorix /progIDOpen org.example.Editor dxqprobe x|"
    # bash breaks words at ':', and its completion of the target must
    # still see where the target's words begin
    "bash|dorix /wait dxqprobe host:y|y~probe~dxqprobe,host,:,y~3"
    "bash|dorix /wait /dC:\\w dxqprobe x|x~probe~dxqprobe,x~1"
    "zsh fish|dorix /wait dxqprobe host:y|host:y~probe~dxqprobe,host:y~1"
    "zsh fish|dorix /wait /dC:\\w dxqprobe x|x~probe~dxqprobe,x~1"
    # a target whose completion the shell loads on first use
    "all|dorix /wait /b dxqlazy a|a~lazy~1"
)

# The environment of every shell: the private tree, a plain locale.
shell_env=(env -i LC_ALL=C TERM=dumb PATH="$scratch/bin:$prefix/bin:/usr/bin:/bin" HOME="$scratch/home"
    XDG_DATA_HOME="$scratch/data" XDG_DATA_DIRS="$prefix/share:$scratch/sys"
    XDG_CONFIG_HOME="$rc/fish" INPUTRC="$rc/inputrc" ZDOTDIR="$rc/zsh")

# offers <shell> <file of lines>: what the shell offers for each line, a
# line each.
offers() {
    case $1 in
    bash | zsh)
        local command=(lines bash --rcfile "$rc/bashrc" --noprofile -i)
        [ "$1" = zsh ] && command=(words zsh -i)
        (cd "$scratch/here" && timeout -k 5 120 "${shell_env[@]}" \
            zsh -f "$source/tests/install/completion_pty.zsh" "${command[0]}" "$2" "${command[@]:1}")
        ;;
    fish)
        # Candidates come with a description after a tab; directories with
        # a '/', which bash and zsh list without.
        local line
        while IFS= read -r line; do
            (cd "$scratch/here" && timeout -k 5 20 "${shell_env[@]}" fish -c 'complete -C $argv[1]' "$line") |
                cut -f1 | sed 's|/$||; s| |\\ |g' | sort | paste -sd ' '
        done <"$2"
        ;;
    esac
}

for shell in bash zsh fish; do
    selected=()
    : >"$scratch/lines"
    for entry in "${cases[@]}"; do
        shells=${entry%%|*}
        [[ $shells == all || " $shells " == *" $shell "* ]] || continue
        selected+=("$entry")
        rest=${entry#*|}
        printf '%s\n' "${rest%|*}" >>"$scratch/lines"
    done
    mapfile -t got < <(offers "$shell" "$scratch/lines" 2>"$scratch/$shell.err")
    for ((n = 0; n < ${#selected[@]}; n++)); do
        entry=${selected[n]}
        rest=${entry#*|}
        expect_eq "$shell: completion of \"${rest%|*}\"" "${entry##*|}" "${got[n]-<no answer>}"
    done
    [ ${#got[@]} -eq ${#selected[@]} ] || fail "$shell: ${#got[@]} answers to ${#selected[@]} lines: $(head -c 2000 "$scratch/$shell.err")"
done

finish
