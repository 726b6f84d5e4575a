// The options, observed through what the program then does: the launch
// settings reach CreateProcessW (an executable image) or ShellExecuteExW
// (a document), and a Unix target reaches CreateFileW.
#include <gtest/gtest.h>

#include "fake/fake.h"
#include "support/unit_run.h"

namespace {

using unit_support::hex;

// What CreateProcessW is to receive, defaults being the initial settings
// for the image C:\cwd\prog.exe.
struct direct {
    std::string file = "C:\\cwd\\prog.exe";
    std::string params = "";
    int inherit = 0;
    DWORD flags = CREATE_NEW_CONSOLE;
    // The text "(null)" stands for a null pointer. A row can so tell a directory that was not
    // given from an empty one, which /d with an empty value passes on as "". The title follows the
    // same convention.
    std::string dir = "(null)";
    int show = SW_SHOWNORMAL;
    std::string title = "(null)";
    WORD machine = 0;
};

// The expected command line is the quoted file, a space and the parameters, so the space stays at
// the end when there are none. A nonzero machine changes three things together: the extended flag
// is added, 112 replaces 104, and the hex value replaces "none".
std::string record(const direct &d) {
    // A forced machine travels as an attribute of the extended startup
    // information.
    DWORD flags = d.flags | (d.machine ? EXTENDED_STARTUPINFO_PRESENT : 0);
    return unit_support::create_process_record(d.file, "\"" + d.file + "\" " + d.params, d.inherit,
                                               flags, d.dir, d.machine ? 112 : 104, d.show, d.title,
                                               d.machine ? hex(d.machine) : "none");
}

// A program that is waited for is created inside the wait's job, which
// travels as an attribute of the extended startup information.
std::string waited(const direct &d) {
    // The extended flag and 112 are used here without a condition, because the job attribute is
    // present even when no machine is forced.
    std::string r = unit_support::create_process_record(
        d.file, "\"" + d.file + "\" " + d.params, d.inherit, d.flags | EXTENDED_STARTUPINFO_PRESENT,
        d.dir, 112, d.show, d.title, d.machine ? hex(d.machine) : "none");
    // The job is the last item inside the parentheses of the record. The search runs from the end
    // because a title or a parameter could hold the same characters earlier.
    return r.insert(r.rfind(") -> "), " job=job");
}

// What ShellExecuteExW is to receive for the document C:\cwd\doc.txt.
struct shell {
    // These two bits are 0x100 and 0x400, so the default is 0x500. The rows that give a number
    // start from it: waiting adds 0x40, a class adds 0x1, and a translated Unix target goes
    // without 0x400.
    DWORD mask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
    std::string file = "C:\\cwd\\doc.txt";
    std::string params = "";
    std::string dir = "(null)";
    int show = SW_SHOWNORMAL;
    std::string cls = "(null)";
};

std::string record(const shell &s) {
    return unit_support::shell_execute_record(s.mask, s.file, s.params, s.dir, s.show, s.cls, true);
}

// The value differs from 0, for a launch that is not waited for, and from 1, for a failure, so the
// exit code alone shows that the program waited and passed on the child's code.
const DWORD child_exit_code = 7;

// prog.exe lies in the current directory, and cmd.exe, which runs when no target is given, is
// reached through PATH. The name with quotes in it serves the row where a second title-shaped
// argument is the target. doc.txt is not marked as an image, which sends it to the shell.
fake::world options_world() {
    fake::world w;
    w.env[u"PATH"] = u"C:\\windows\\system32";
    w.files[u"C:\\cwd\\prog.exe"].image = true;
    w.files[u"C:\\cwd\\\"T2\".exe"].image = true;
    w.files[u"C:\\windows\\system32\\cmd.exe"].image = true;
    w.files[u"C:\\cwd\\doc.txt"];
    // Targets that no search finds, handed to the shell as typed.
    w.shell_opens = {u"C:\\cwd\\doc.txt", u"Z:\\tmp\\min", u"-min", u"/min", u""};
    w.unix_files[u"/min"] = u"\\\\?\\Z:\\tmp\\min";
    w.child_exit_code = child_exit_code;
    return w;
}

const std::string unix_open = "CreateFileW(\\\\?\\unix/min, ";

// A row fills the fields from the left, so one that needs a late field has to write out the
// earlier ones as well. Fields left out mean exit code 0, no diagnostic and no CreateFileW call.
struct option_case {
    std::vector<std::u16string> args;
    std::string launch;      // the CreateProcessW or ShellExecuteExW record; empty: none
    int exit_code = 0;       // 7: the program waited for the child
    std::string err = "";    // the lines of parse_command_line and is_option_with_arg
    std::string opened = ""; // a CreateFileW record that must begin so; empty: none at all
    const char *vopadebug = nullptr;
};

// The brackets keep an empty argument visible in a failure report: /min followed by an empty one
// gives dorix [/min] [].
std::string shown(const std::vector<std::u16string> &args) {
    std::string text = "dorix";
    for (const std::u16string &a : args)
        text += " [" + fake::utf8(a) + "]";
    return text;
}

// With tracing switched on, other functions can write to the same stream, and their lines are
// dropped here. The colon before the name and the space after it tie the match to the function
// field. A line keeps its line end; a last line without one is taken up to the end of the text.
std::string option_lines(const std::string &err) {
    std::string lines;
    size_t start = 0;
    while (start < err.size()) {
        size_t end = err.find('\n', start);
        end = end == std::string::npos ? err.size() : end + 1;
        std::string line = err.substr(start, end - start);
        if (line.find(":parse_command_line ") != std::string::npos ||
            line.find(":is_option_with_arg ") != std::string::npos)
            lines += line;
        start = end;
    }
    return lines;
}

// Several launches are joined with a bar instead of returning the first, so an unwanted second
// launch makes the comparison with a single record fail.
std::string launch_of(const fake::result &r) {
    std::string found;
    for (const std::string &c : r.calls)
        if (c.starts_with("CreateProcessW(") || c.starts_with("ShellExecuteExW("))
            found += found.empty() ? c : " | " + c;
    return found;
}

void check(const std::vector<option_case> &cases) {
    for (const option_case &c : cases) {
        SCOPED_TRACE(shown(c.args));
        fake::world w = options_world();
        if (c.vopadebug)
            w.unix_env["VOPADEBUG"] = c.vopadebug;
        fake::result r = fake::run_dorix(w, c.args);
        EXPECT_EQ(launch_of(r), c.launch);
        EXPECT_EQ(r.exit_code, c.exit_code);
        EXPECT_TRUE(r.exited);
        EXPECT_EQ(option_lines(r.err), c.err);
        if (!c.vopadebug) {
            // Without VOPADEBUG the whole stream has to match, which rules out lines from other
            // functions. With it, the option lines alone are compared.
            EXPECT_EQ(r.err, c.err);
        }
        std::vector<std::string> opens = r.calls_to("CreateFileW");
        if (c.opened.empty()) {
            EXPECT_TRUE(opens.empty());
        } else {
            // On failure this returns from check and leaves the later rows of the table unrun, but
            // it keeps opens[0] from reading an empty list.
            ASSERT_EQ(opens.size(), 1u);
            EXPECT_TRUE(opens[0].starts_with(c.opened)) << opens[0];
        }
        // Only the usage text is ever printed here.
        if (c.exit_code == 1)
            EXPECT_EQ(r.out, "Usage: dorix [options] program_filename [...]\n");
        else
            EXPECT_EQ(r.out, "");
    }
}

std::string unknown(const std::string &option) {
    return "0024:err:dorix:parse_command_line Unknown option 'L\"" + option + "\"'\n";
}

const std::string cmd = "C:\\windows\\system32\\cmd.exe";

TEST(options, directory) {
    // Unquoting needs two separate quotes, at the first and the last character: a lone quote
    // stays, two quotes give an empty directory, and "a"b" loses its outer pair and becomes a"b.
    check({
        {{u"/dC:\\x", u"prog"}, record(direct{.dir = "C:\\x"})},
        {{u"/d", u"C:\\x", u"prog"}, record(direct{.dir = "C:\\x"})},
        {{u"/d", u"\"C:\\x\"", u"prog"}, record(direct{.dir = "C:\\x"})},
        {{u"/d\"C:\\x\"", u"prog"}, record(direct{.dir = "C:\\x"})},
        {{u"/D", u"C:\\x", u"prog"}, record(direct{.dir = "C:\\x"})},
        {{u"/DC:\\x", u"doc.txt"}, record(shell{.dir = "C:\\x"})},
        // Quotes go only in a pair around the whole value.
        {{u"/d", u"\"", u"prog"}, record(direct{.dir = "\""})},
        {{u"/d", u"\"\"", u"prog"}, record(direct{.dir = ""})},
        {{u"/d", u"\"abc", u"prog"}, record(direct{.dir = "\"abc"})},
        {{u"/d", u"abc\"", u"prog"}, record(direct{.dir = "abc\""})},
        {{u"/d", u"\"a\"b\"", u"prog"}, record(direct{.dir = "a\"b"})},
        {{u"/d\"\"", u"prog"}, record(direct{.dir = ""})},
        // The next argument is the value, whatever it holds.
        {{u"/d", u"/min", u"prog"}, record(direct{.dir = "/min"})},
        {{u"/d", u"", u"prog"}, record(direct{.dir = ""})},
        {{u"/d", u"prog"}, record(direct{.file = cmd, .dir = "prog"})},
        // The second character alone tells /d.
        {{u"/dir", u"prog"}, record(direct{.dir = "ir"})},
        {{u"/Directory", u"prog"}, record(direct{.dir = "irectory"})},
        {{u"/dC:\\a", u"/d", u"C:\\b", u"prog"}, record(direct{.dir = "C:\\b"})},
        {{u"/d"},
         "",
         1,
         "0024:err:dorix:parse_command_line you must specify a directory path "
         "for the /d option\n"},
    });
}

// The second character decides for /i, so /Inherit is ignored as well, while /bx, /waitx and /mi
// do not match in full and are refused. /node and /affinity are ignored together with their value:
// in "/affinity /min prog" the word /min is that value and the window stays normal, but after
// "/Affinity 3" it is an option and gives show state 2.
TEST(options, ignored_and_unknown) {
    const std::string ignored = "0024:trace:dorix:parse_command_line /i is ignored\n";
    check({
        {{u"/i", u"prog"}, record(direct{})},
        {{u"/I", u"prog"}, record(direct{}), 0, ignored, "", "+dorix"},
        {{u"/Inherit", u"prog"}, record(direct{}), 0, ignored, "", "+dorix"},
        {{u"/i", u"/Inherit", u"prog"}, record(direct{}), 0, ignored + ignored, "", "trace+dorix"},
        {{u"/node", u"1", u"prog"},
         record(direct{}),
         0,
         "0024:trace:dorix:parse_command_line /node is ignored\n",
         "",
         "+dorix"},
        {{u"/affinity", u"/min", u"prog"},
         record(direct{}),
         0,
         "0024:trace:dorix:parse_command_line /affinity is ignored\n",
         "",
         "+dorix"},
        {{u"/NODE", u"0", u"/Affinity", u"3", u"/min", u"prog"}, record(direct{.show = 2})},
        {{u"/bx", u"prog"}, "", 1, unknown("/bx")},
        {{u"/wa", u"prog"}, "", 1, unknown("/wa")},
        {{u"/waitx", u"prog"}, "", 1, unknown("/waitx")},
        {{u"/", u"prog"}, "", 1, unknown("/")},
        {{u"/min", u"/mi", u"prog"}, "", 1, unknown("/mi")},
        {{u"/exe", u"prog"}, "", 1, unknown("/exe")},
        {{u"/progIDOpe", u"id", u"prog"}, "", 1, unknown("/progIDOpe")},
    });
}

// Of several show options the last one wins, but the creation flags add up. They start at
// CREATE_NEW_CONSOLE, 0x10, so /low gives 0x50, and /low with /high gives 0x10 + 0x40 + 0x80 =
// 0xd0. /b takes 0x10 away in whatever place it stands: /HIGH /b /Shared leaves 0x80 + 0x1000 =
// 0x1080.
TEST(options, show_console_and_priority) {
    check({
        {{u"/min", u"prog"}, record(direct{.show = SW_SHOWMINIMIZED})},
        {{u"/MAX", u"prog"}, record(direct{.show = SW_SHOWMAXIMIZED})},
        {{u"/min", u"/max", u"prog"}, record(direct{.show = SW_SHOWMAXIMIZED})},
        {{u"/max", u"/Min", u"doc.txt"}, record(shell{.show = SW_SHOWMINIMIZED})},
        {{u"/b", u"prog"}, record(direct{.flags = 0})},
        {{u"/B", u"/b", u"prog"}, record(direct{.flags = 0})},
        {{u"/low", u"prog"}, record(direct{.flags = 0x50})},
        {{u"/normal", u"prog"}, record(direct{.flags = 0x30})},
        {{u"/high", u"prog"}, record(direct{.flags = 0x90})},
        {{u"/realtime", u"prog"}, record(direct{.flags = 0x110})},
        {{u"/abovenormal", u"prog"}, record(direct{.flags = 0x8010})},
        {{u"/belownormal", u"prog"}, record(direct{.flags = 0x4010})},
        {{u"/separate", u"prog"}, record(direct{.flags = 0x810})},
        {{u"/shared", u"prog"}, record(direct{.flags = 0x1010})},
        {{u"/low", u"/high", u"prog"}, record(direct{.flags = 0xd0})},
        {{u"/HIGH", u"/b", u"/Shared", u"prog"}, record(direct{.flags = 0x1080})},
        {{u"/b", u"/low", u"/low", u"prog"}, record(direct{.flags = 0x40})},
    });
}

// Exit code 7 shows that the child's result was passed on. An image is created in the job. For a
// document the mask gains SEE_MASK_NOCLOSEPROCESS, 0x500 + 0x40 = 0x540, which asks the shell for
// a process handle to wait on. /Wait without a target waits for cmd.exe.
TEST(options, wait) {
    check({
        {{u"/w", u"prog"}, waited(direct{}), 7},
        {{u"/wait", u"prog"}, waited(direct{}), 7},
        {{u"/WAIT", u"prog"}, waited(direct{}), 7},
        {{u"/W", u"/wait", u"prog"}, waited(direct{}), 7},
        {{u"/wait", u"doc.txt"}, record(shell{.mask = 0x540}), 7},
        {{u"/Wait"}, waited(direct{.file = cmd}), 7},
    });
}

// The word is compared as a whole and without regard to case, so arm6 is refused although it
// begins with arm. A refused word gives the usage text and exit code 1 but no diagnostic. The last
// word wins: x86 and then arm leaves IMAGE_FILE_MACHINE_ARMNT.
TEST(options, machine) {
    check({
        {{u"/machine", u"x86", u"prog"}, record(direct{.machine = IMAGE_FILE_MACHINE_I386})},
        {{u"/machine", u"amd64", u"prog"}, record(direct{.machine = IMAGE_FILE_MACHINE_AMD64})},
        {{u"/machine", u"arm", u"prog"}, record(direct{.machine = IMAGE_FILE_MACHINE_ARMNT})},
        {{u"/machine", u"arm64", u"prog"}, record(direct{.machine = IMAGE_FILE_MACHINE_ARM64})},
        {{u"/MACHINE", u"AMD64", u"prog"}, record(direct{.machine = IMAGE_FILE_MACHINE_AMD64})},
        {{u"/machine", u"Arm64", u"/b", u"prog"},
         record(direct{.flags = 0, .machine = IMAGE_FILE_MACHINE_ARM64})},
        {{u"/machine", u"x86", u"/machine", u"arm", u"prog"},
         record(direct{.machine = IMAGE_FILE_MACHINE_ARMNT})},
        // The shell has no use for it.
        {{u"/machine", u"x86", u"doc.txt"}, record(shell{})},
        {{u"/machine", u"mips", u"prog"}, "", 1},
        {{u"/machine", u"x86_64", u"prog"}, "", 1},
        {{u"/machine", u"", u"prog"}, "", 1},
        {{u"/machine", u"arm6", u"prog"}, "", 1},
    });
}

// An opening quote makes the argument a title, and the inner quotes are dropped too, unlike with
// /d: "My "title" gives My title. If no characters are left, an empty string is passed, which is
// not the same as no title. The quoted value after /d is not taken for a title, because /d claims
// it first.
TEST(options, title) {
    check({
        {{u"\"T\"", u"prog"}, record(direct{.title = "T"})},
        {{u"\"", u"prog"}, record(direct{.title = ""})},
        {{u"\"\"", u"prog"}, record(direct{.title = ""})},
        {{u"\"\"\"\"\"", u"prog"}, record(direct{.title = ""})},
        {{u"\"My \"title\"", u"prog"}, record(direct{.title = "My title"})},
        {{u"\"a b\"c", u"prog"}, record(direct{.title = "a bc"})},
        // Only the first title-shaped argument is the title; the next one is
        // the target, quotes and all.
        {{u"\"T1\"", u"\"T2\"", u"prog"},
         record(direct{.file = "C:\\cwd\\\"T2\".exe", .params = "prog", .title = "T1"})},
        {{u"/min", u"\"T\"", u"prog"}, record(direct{.show = 2, .title = "T"})},
        {{u"/b", u"\"T\"", u"/d", u"\"C:\\x\"", u"/max", u"prog"},
         record(direct{.flags = 0, .dir = "C:\\x", .show = 3, .title = "T"})},
        {{u"\"T\""}, record(direct{.file = cmd, .title = "T"})},
    });
}

// /exec ends the options and overrides part of what came before it: the creation flags become 0,
// so /high and /separate have no effect, handles are inherited, and the program waits. The show
// state, directory and title are kept. For a document the mask is replaced, not extended, so
// SEE_MASK_NOASYNC is absent.
TEST(options, exec) {
    const DWORD mask = SEE_MASK_NO_CONSOLE | SEE_MASK_FLAG_NO_UI | SEE_MASK_NOCLOSEPROCESS;
    // The rows expect no CreateFileW call, so /min after /exec goes to the shell as typed and is
    // not translated as a Unix name.
    check({
        {{u"/exec"}, waited(direct{.file = cmd, .inherit = 1, .flags = 0}), 7},
        {{u"/exec", u"prog"}, waited(direct{.inherit = 1, .flags = 0}), 7},
        {{u"/b", u"/high", u"/exec", u"prog"}, waited(direct{.inherit = 1, .flags = 0}), 7},
        {{u"/low", u"/separate", u"/EXEC", u"prog", u"a", u"b"},
         waited(direct{.params = "a b", .inherit = 1, .flags = 0}),
         7},
        {{u"/min", u"/d", u"C:\\x", u"\"T\"", u"/exec", u"prog"},
         waited(direct{.inherit = 1, .flags = 0, .dir = "C:\\x", .show = 2, .title = "T"}),
         7},
        {{u"/exec", u"doc.txt"}, record(shell{.mask = mask}), 7},
        // The argument after /exec is the target, whatever it holds.
        {{u"/exec", u"/min", u"x"}, record(shell{.mask = mask, .file = "/min", .params = "x"}), 7},
        {{u"/exec", u"-min", u"/exec"},
         record(shell{.mask = mask, .file = "-min", .params = "/exec"}),
         7},
    });
}

// The class adds 0x1 to the mask: 0x500 becomes 0x501, or 0x541 with /wait. With the Unix target
// the mask is 0x101 and the directory is that of the translated file. An image is still started
// directly and the class goes unused. A missing target gives the usage text without a diagnostic.
TEST(options, prog_id_open) {
    check({
        {{u"/progIDOpen", u"id", u"doc.txt"}, record(shell{.mask = 0x501, .cls = "id"})},
        {{u"/PROGIDOPEN", u"txtfile", u"doc.txt", u"a"},
         record(shell{.mask = 0x501, .params = "a", .cls = "txtfile"})},
        {{u"/wait", u"/progIDOpen", u"id", u"doc.txt"},
         record(shell{.mask = 0x541, .cls = "id"}),
         7},
        // The argument after the value is the target; a Unix one is
        // translated.
        {{u"/progIDOpen", u"id", u"/min", u"z"},
         record(shell{
             .mask = 0x101, .file = "Z:\\tmp\\min", .params = "z", .dir = "Z:\\tmp", .cls = "id"}),
         0,
         "",
         unix_open},
        {{u"/progIDOpen", u"/d", u"doc.txt"}, record(shell{.mask = 0x501, .cls = "/d"})},
        {{u"/progIDOpen", u"id", u"prog"}, record(direct{})},
        {{u"/progIDOpen", u"id"}, "", 1},
    });
}

// What follows the target is passed on to it, so /b and /max have no effect there as options. The
// directory comes from the translated file, Z:\tmp, unless /d has given one. prog has no leading
// slash and is launched in the ordinary way, without CreateFileW.
TEST(options, unix) {
    check({
        {{u"/unix", u"/min"},
         record(shell{.mask = 0x100, .file = "Z:\\tmp\\min", .dir = "Z:\\tmp"}),
         0,
         "",
         unix_open},
        {{u"/unix", u"/min", u"/b", u"/max"},
         record(
             shell{.mask = 0x100, .file = "Z:\\tmp\\min", .params = "/b /max", .dir = "Z:\\tmp"}),
         0,
         "",
         unix_open},
        {{u"/max", u"/d", u"C:\\x", u"/UNIX", u"/min"},
         record(shell{.mask = 0x100, .file = "Z:\\tmp\\min", .dir = "C:\\x", .show = 3}),
         0,
         "",
         unix_open},
        {{u"/unix", u"prog"}, record(direct{})},
    });
}

// A dash does not start an option, so -min is a target. What comes after the target is passed on
// even if it looks like an option or a title, with its quotes escaped: "T" becomes \"T\". Without
// a target cmd.exe runs with the settings given so far, but an empty argument counts as a target
// and goes to the shell.
TEST(options, target_and_what_follows) {
    check({
        {{}, record(direct{.file = cmd})},
        {{u"/min"}, record(direct{.file = cmd, .show = 2})},
        {{u"/b", u"/low", u"/wait"}, waited(direct{.file = cmd, .flags = 0x40}), 7},
        {{u"-min", u"prog"}, record(shell{.file = "-min", .params = "prog"})},
        {{u"prog", u"/min", u"/b"}, record(direct{.params = "/min /b"})},
        {{u"prog", u"\"T\"", u"/d", u"x"}, record(direct{.params = "\\\"T\\\" /d x"})},
        {{u"doc.txt", u"/wait"}, record(shell{.params = "/wait"})},
        // An empty argument in option position is the target.
        {{u""}, record(shell{.file = ""})},
        {{u"/min", u"", u"x"}, record(shell{.file = "", .params = "x", .show = 2})},
        {{u"/?", u"prog"}, "", 1},
        {{u"/min", u"/?"}, "", 1},
    });
}

// --help and --version answer as GNU commands do, only as the first
// argument and only as written; anywhere else they are what any other
// argument would be there.
TEST(options, help_and_version) {
    const std::string usage = "Usage: dorix [options] program_filename [...]\n";
    const std::string version = "dorix " DORIX_VERSION "\n";
    struct gnu_case {
        std::vector<std::u16string> args;
        std::string out;
        int exit_code;
        std::string launch; // empty: none
    } cases[] = {
        {{u"--help"}, usage, 0, ""},
        {{u"--help", u"prog"}, usage, 0, ""},
        {{u"--help", u"/bogus"}, usage, 0, ""},
        {{u"--version"}, version, 0, ""},
        {{u"--version", u"--help"}, version, 0, ""},
        {{u"--help", u"--version"}, usage, 0, ""},
        // /? is still a usage error.
        {{u"/?"}, usage, 1, ""},
        // Not first, or not as written: a target like any other.
        {{u"/b", u"--help"}, "", 0, record(shell{.file = "--help"})},
        {{u"\"T\"", u"--version"}, "", 0, record(shell{.file = "--version"})},
        {{u"--HELP"}, "", 0, record(shell{.file = "--HELP"})},
        {{u"-help"}, "", 0, record(shell{.file = "-help"})},
        {{u"--versio"}, "", 0, record(shell{.file = "--versio"})},
        {{u"--help=x"}, "", 0, record(shell{.file = "--help=x"})},
        {{u"prog", u"--help"}, "", 0, record(direct{.params = "--help"})},
    };
    // The first word alone is answered: "--version --help" prints the version, and /bogus after
    // --help is not reported as unknown. The usage text is the same for --help and /?, but the
    // exit code is 0 for the one and 1 for the other.
    for (const gnu_case &c : cases) {
        SCOPED_TRACE(shown(c.args));
        fake::world w = options_world();
        // Lets the shell accept these words, so a row where the word is an ordinary target ends in
        // a recorded launch with exit code 0 instead of message 103.
        w.shell_opens.insert(
            {u"--help", u"--version", u"--HELP", u"-help", u"--versio", u"--help=x"});
        fake::result r = fake::run_dorix(w, c.args);
        EXPECT_TRUE(r.exited);
        EXPECT_EQ(r.exit_code, c.exit_code);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(launch_of(r), c.launch);
    }
}

// A failed copy of the title or of the unquoted directory ends with
// message 103 and the system text of ERROR_OUTOFMEMORY.
TEST(options, copies_that_fail) {
    const std::string out_of_memory =
        "Application could not be started, or no application associated with the specified "
        "file.\nShellExecuteEx failed: Not enough memory resources are available to complete "
        "this operation.\n\n";
    struct copy_case {
        std::vector<std::u16string> args;
        // Counted from zero. In the last row the copy of the title, number 0, succeeds and the
        // copy of the directory is refused.
        long failing; // index of the allocation that fails
        // The sizes are in bytes, two for each UTF-16 unit. The directory C:\x needs four
        // characters and the terminator, 10 bytes. The title's block has as many units as the
        // argument has characters, quotes included: three for "T", 6 bytes, and two for an empty
        // pair of quotes, 4 bytes.
        std::string allocation;
    } cases[] = {
        {{u"\"T\"", u"prog"}, 0, "malloc(6) -> NULL"},
        {{u"\"\"", u"prog"}, 0, "malloc(4) -> NULL"},
        {{u"/d", u"\"C:\\x\"", u"prog"}, 0, "malloc(10) -> NULL"},
        {{u"/d\"C:\\x\"", u"prog"}, 0, "malloc(10) -> NULL"},
        {{u"\"T\"", u"/d", u"\"C:\\x\"", u"prog"}, 1, "malloc(10) -> NULL"},
    };
    for (const copy_case &c : cases) {
        SCOPED_TRACE(shown(c.args));
        fake::world w = options_world();
        w.fail_allocation = c.failing;
        w.record_allocations = true;
        fake::result r = fake::run_dorix(w, c.args);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.out, out_of_memory);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(launch_of(r), "");
        std::vector<std::string> allocations = r.calls_to("malloc");
        // Guards the index below, which would read past the end if fewer allocations were
        // recorded.
        ASSERT_GT(allocations.size(), size_t(c.failing));
        EXPECT_EQ(allocations[c.failing], c.allocation);
        EXPECT_TRUE(r.called("FormatMessageW(12544, 14, 0)"));
    }
}

} // namespace

// Arguments of any length and content end in a launch or in a message,
// never outside a buffer.
TEST(options, arguments_of_any_size_and_content) {
    // Lengths like these would overrun a buffer of fixed size if a copy went by the argument's
    // length alone. The argument made of quotes shrinks the other way, to an empty title.
    const std::u16string huge(300000, u'x'), quotes(100000, u'"');
    // Two low surrogates come before a high one, so no two neighbours form a pair. Each has to be
    // handled as a single unit and appears in the diagnostic with its own four hex digits.
    const std::u16string lone = u"\xdcff\xdc80\xd800";
    struct bad_case {
        const char *label;
        std::vector<std::u16string> args;
        // Zero where prog is still started: an oversized title or directory is not an error to the
        // program itself. The other rows end in the usage text or in a failed launch.
        int exit_code;
        std::string err;
    } cases[] = {
        // The option is shown by its first 288 characters after the slash.
        {"a huge unknown option",
         {u"/" + huge},
         1,
         "0024:err:dorix:parse_command_line Unknown option 'L\"/" + std::string(288, 'x') +
             "\"...'\n"},
        {"a huge target", {huge, huge}, 1, ""},
        {"a huge title", {u"\"" + huge, u"prog"}, 0, ""},
        {"a title of quotes only", {quotes, u"prog"}, 0, ""},
        {"a huge directory", {u"/d", u"\"" + huge + u"\"", u"prog"}, 0, ""},
        {"a huge directory, quoted in the option", {u"/d\"" + huge + u"\"", u"prog"}, 0, ""},
        {"a huge /machine word", {u"/machine", huge, u"prog"}, 1, ""},
        {"lone surrogates", {u"/" + lone}, 1, unknown("/\\dcff\\dc80\\d800")},
        {"lone surrogates as target and title", {u"\"" + lone, lone}, 1, ""},
    };
    for (const bad_case &c : cases) {
        SCOPED_TRACE(c.label);
        fake::result r = fake::run_dorix(options_world(), c.args);
        EXPECT_EQ(r.signal, 0);
        EXPECT_TRUE(r.exited);
        EXPECT_EQ(r.exit_code, c.exit_code);
        EXPECT_EQ(r.err, c.err);
    }
}
