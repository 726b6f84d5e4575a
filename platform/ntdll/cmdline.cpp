// Command-line splitting by the rules of the Microsoft C runtime since 2008,
// and the quoting that it undoes.
#include "ntdll/ntdll.h"

namespace {

bool is_blank(char16_t c) {
    return c == u' ' || c == u'\t';
}

} // namespace

namespace vopa {

std::vector<std::u16string> split_command_line(std::u16string_view line, bool program_name) {
    std::vector<std::u16string> args;
    size_t i = 0, n = line.size();

    if (program_name) {
        // The program name takes quotes but no escapes: a path may end in a
        // backslash, and names cannot contain quotes.
        std::u16string name;
        bool quoted = false;
        while (i < n && (quoted || !is_blank(line[i]))) {
            if (line[i] == u'"')
                quoted = !quoted;
            else
                name += line[i];
            i++;
        }
        args.push_back(name);
    }

    for (;;) {
        while (i < n && is_blank(line[i]))
            i++;
        if (i >= n)
            break;
        std::u16string arg;
        bool quoted = false;
        while (i < n && (quoted || !is_blank(line[i]))) {
            if (line[i] == u'\\') {
                size_t run = 0;
                while (i < n && line[i] == u'\\') {
                    run++;
                    i++;
                }
                // Backslashes count only before a double quote: 2k of them
                // there are k backslashes and a quote that delimits, 2k+1 are
                // k backslashes and a literal quote.
                if (i < n && line[i] == u'"') {
                    arg.append(run / 2, u'\\');
                    if (run % 2) {
                        arg += u'"';
                        i++;
                    }
                } else {
                    arg.append(run, u'\\');
                }
            } else if (line[i] == u'"') {
                // Inside a quoted part, "" is one literal quote and the part
                // goes on; the runtimes before 2008 ended the part there.
                if (quoted && i + 1 < n && line[i + 1] == u'"') {
                    arg += u'"';
                    i += 2;
                } else {
                    quoted = !quoted;
                    i++;
                }
            } else {
                arg += line[i++];
            }
        }
        args.push_back(std::move(arg));
    }
    return args;
}

void append_quoted_argument(std::u16string &line, std::u16string_view arg) {
    line += u' ';
    bool quoted = arg.empty() || arg.find_first_of(u" \t") != arg.npos;
    if (!quoted && arg.find(u'"') == arg.npos) {
        line += arg;
        return;
    }
    // Backslashes are doubled only where a quote follows them: the
    // argument's own quotes, and the closing one.
    size_t backslashes = 0;
    if (quoted)
        line += u'"';
    for (char16_t c : arg) {
        if (c == u'\\') {
            backslashes++;
        } else {
            if (c == u'"')
                line.append(backslashes + 1, u'\\');
            backslashes = 0;
        }
        line += c;
    }
    if (quoted) {
        line.append(backslashes, u'\\');
        line += u'"';
    }
}

} // namespace vopa
