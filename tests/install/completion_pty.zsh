# Types command lines into an interactive shell on a terminal and reads
# back what the shell lists as their completions, as a user sees it.
#
#   zsh -f completion_pty.zsh lines|words <file of lines> <shell command...>
#
# The shell lists one word a line (lines: readline, plain), or in columns
# quoted as it would insert each word (words: zsh). Its start-up files set
# the prompt to "dxq-prompt> ", bind Ctrl+X Ctrl+L to listing the
# completions of the line and Ctrl+X Ctrl+E to printing "<dxq-end>", list
# without marks after names, and complete the command dxq-reset with one
# word. For each line of the file, one line on the standard output: the
# words listed, sorted, separated by blanks, a blank within a word written
# '\ ' (none: an empty line).
zmodload zsh/zpty || exit 2
setopt extendedglob

layout=$1 lines=$2
shift 2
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
    if [[ $layout == lines ]]; then
        words=(${listed:#})
    else
        words=(${(Q)${(z)listed}})
    fi
    print -r -- ${(oj: :)words// /\\ }
done <$lines
