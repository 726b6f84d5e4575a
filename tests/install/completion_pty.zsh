# Types command lines into an interactive shell on a terminal and reads
# back what the shell lists as their completions, as a user sees it.
#
#   zsh -f completion_pty.zsh <file of lines> <shell command...>
#
# The shell's start-up files set the prompt to "dxq-prompt> ", bind Ctrl+X
# Ctrl+L to listing the completions of the line and Ctrl+X Ctrl+E to
# printing "<dxq-end>", list plainly (no marks after names), and complete
# the command dxq-reset with one word. For each line of the file, one line
# on the standard output: the words listed, sorted, separated by blanks
# (none: an empty line).
zmodload zsh/zpty || exit 2
setopt extendedglob

lines=$1
shift
prompt='dxq-prompt> '
end='<dxq-end>'

zpty -b shell ${(j: :)${(q)@}} || exit 2
zpty -r shell out "*$prompt" || exit 2

while IFS= read -r line; do
    # Clear the line, and read what is left of the last listing. A listing
    # that found something comes first: after one that found nothing,
    # readline inserts a single match instead of listing it.
    zpty -w -n shell $'\C-a\C-kdxq-reset \C-x\C-l\C-a\C-k\C-x\C-e'
    zpty -r shell out "*$end" || exit 2
    zpty -w -n shell "$line"$'\C-x\C-l\C-x\C-e'
    zpty -r shell out "*$end" || exit 2
    out=${out%$end}
    out=${out//[$'\r\a']/}
    # The first line is the echo of what was typed; the prompt's lines
    # show the line again.
    listed=("${(@f)out}")
    shift listed
    listed=(${listed:#*$prompt*})
    # zsh lists each word as it would insert it, quoted.
    words=(${(Q)${=listed}})
    print -r -- ${(oj: :)words}
done <$lines
