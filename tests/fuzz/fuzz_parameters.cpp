// The parameter string together with the splitter: the arguments (the input,
// each ended by a NUL byte) quoted by build_parameters must split back, by
// the runtime's rules, into exactly the same arguments.
#include "debug/debug.cpp"
#include "launcher/dorix.cpp"

#include "fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::vector<std::u16string> args = fuzz::arguments_of(data, size);
    std::vector<WCHAR *> argv;
    for (std::u16string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    WCHAR *parameters = build_parameters(argv.data());
    fuzz::check(parameters != nullptr, "the parameter string is built");

    // A launched program's command line: its quoted name, a blank, the
    // parameter string.
    std::u16string line = u"\"x\" ";
    line += parameters;
    std::vector<std::u16string> back = vopa::split_command_line(line, true);
    args.insert(args.begin(), u"x");
    fuzz::check(back == args, "the parameter string splits back into the arguments");

    free(parameters);
    return 0;
}
