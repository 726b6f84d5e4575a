// End-to-end: the built dorix on real programs, files and terminals.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <iconv.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>

#include "e2e/support/fixture.h"
#include "e2e/support/run.h"

using e2e::dorix;
using e2e::english;
using e2e::message_103;
using e2e::options;
using e2e::read_record;
using e2e::recorded;
using e2e::temp_dir;

namespace {

// Read once, before main, from the source tree named at compile time, so these tests need that
// tree when they run. Several tests compare against this one text; when the usage wording changes,
// the fixture and the counts in the first test must change together.
const std::string usage_en = e2e::read_file(DORIX_SOURCE_DIR "/tests/fixtures/usage_en.txt");

} // namespace

// ---------------------------------------------------------------- messages

TEST(Messages, UsageToAFileIsTheEnglishTextInTheOemCodePage) {
    temp_dir dir;
    options o = english();
    o.stdout_file = dir.path + "/out";
    e2e::outcome r = dorix({"/?"}, o);
    EXPECT_EQ(r.exit_code, 1);
    std::string text = e2e::read_file(o.stdout_file);
    // The size and the 27 line feeds are fixed here as well: comparing with usage_en alone would
    // still pass if dorix and the fixture were changed in the same way.
    EXPECT_EQ(text.size(), 1425u);
    EXPECT_EQ(text, usage_en);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 27);
    // Lines end in a bare line feed, even though the text is in a DOS code page.
    EXPECT_EQ(text.find('\r'), std::string::npos);
}

TEST(Messages, UsageToATerminalGoesThroughTheConsole) {
    options o = english();
    o.env["LC_ALL"] = "C.UTF-8";
    o.stdout_pty = true;
    e2e::outcome r = dorix({"/?"}, o);
    EXPECT_EQ(r.exit_code, 1);
    // The terminal's line discipline turns each line feed into CR LF.
    std::string text = r.out;
    std::string plain;
    // Drops a carriage return only where a line feed follows directly: "a\r\nb" becomes "a\nb",
    // while a lone one stays in and fails the comparison. The bound on i + 1 keeps a final
    // carriage return from being tested against a byte past the end.
    for (size_t i = 0; i < text.size(); i++)
        if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n'))
            plain += text[i];
    EXPECT_EQ(plain, usage_en);
}

TEST(Messages, CommandLineErrorsPrintUsageAndExitOne) {
    // An empty err means that usage is printed with nothing on standard error. "/machine" stands
    // here twice for that reason: without a value it gives a debug line, with an unsupported value
    // it does not.
    struct {
        std::vector<std::string> args;
        std::string err; // the debug line, with the thread id left out
    } cases[] = {
        {{"/bogus"}, "err:dorix:parse_command_line Unknown option 'L\"/bogus\"'\n"},
        {{"/d"},
         "err:dorix:parse_command_line you must specify a directory path for the /d "
         "option\n"},
        {{"/machine"}, "err:dorix:is_option_with_arg missing argument for L\"/machine\"\n"},
        {{"/machine", "mips"}, ""},
        {{"/progIDOpen", "id"}, ""},
    };
    for (const auto &c : cases) {
        e2e::outcome r = dorix(c.args, english());
        EXPECT_EQ(r.exit_code, 1) << c.args[0];
        EXPECT_EQ(r.out, usage_en) << c.args[0];
        if (c.err.empty()) {
            EXPECT_EQ(r.err, "") << c.args[0];
        } else {
            // Cuts off everything up to the first colon, the part that changes from run to run. A
            // line such as "0024:err:dorix:..." is compared as "err:dorix:...". As an ASSERT, this
            // check ends the whole test and skips the remaining cases.
            ASSERT_GE(r.err.size(), 5u);
            EXPECT_EQ(r.err.substr(r.err.find(':') + 1), c.err) << c.args[0];
        }
    }
}

// As GNU commands do, and as help2man asks: the answer on the standard
// output, in the user's language, and exit status 0.
TEST(Messages, HelpAndVersionAsTheFirstArgumentAnswerWithZero) {
    const std::string version = "dorix " DORIX_VERSION "\n";
    // The first argument alone decides. "/bogus", which by itself gives exit code 1, changes
    // nothing after --help, and --version wins over a later --help.
    struct {
        std::vector<std::string> args;
        const std::string &out;
    } cases[] = {
        {{"--help"}, usage_en},
        {{"--help", "/bogus", "x"}, usage_en},
        {{"--version"}, version},
        {{"--version", "--help"}, version},
    };
    for (const auto &c : cases) {
        // The number of arguments is part of the trace because two rows begin with the same word:
        // "--help of 1" and "--help of 3".
        SCOPED_TRACE(c.args[0] + " of " + std::to_string(c.args.size()));
        e2e::outcome r = dorix(c.args, english());
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
    }
    // Checks DORIX_VERSION itself, which the table cannot do, since its expected text is built
    // from the same macro. regex_match has to cover the whole string, so a suffix after the third
    // number fails.
    EXPECT_TRUE(std::regex_match(version, std::regex("dorix [0-9]+\\.[0-9]+\\.[0-9]+\n")))
        << version;

    options german = english();
    german.env["LC_ALL"] = "de_DE.UTF-8";
    e2e::outcome r = dorix({"--help"}, german);
    EXPECT_EQ(r.exit_code, 0);
    // There is no German fixture, so the text is compared with what /? prints in the same locale.
    // The next check is needed too: if both fell back to English, they would still be equal.
    EXPECT_EQ(r.out, dorix({"/?"}, german).out);
    EXPECT_NE(r.out, usage_en);
}

// Anywhere but first, or spelt otherwise, they are targets like any other
// name: no program is called so.
TEST(Messages, HelpAndVersionElsewhereAreTargets) {
    for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
             {"/b", "--help"}, {"/wait", "--version"}, {"--HELP"}, {"-help"}}) {
        SCOPED_TRACE(args.back());
        temp_dir dir;
        options o = english();
        // A fresh, empty current directory, so that no file lying about can be found under one of
        // these names.
        o.cwd = dir.path;
        e2e::outcome r = dorix(args, o);
        EXPECT_EQ(r.exit_code, 1);
        // Compares the beginning only, because the system's own error text follows the message.
        EXPECT_EQ(r.out.substr(0, message_103.size()), message_103);
    }
}

TEST(Messages, GermanLocaleSpeaksGerman) {
    options o = english();
    o.env["LC_ALL"] = "de_DE.UTF-8";
    e2e::outcome r = dorix({"/?"}, o);
    EXPECT_EQ(r.exit_code, 1);
    // German is recognised by what it is not, and by two words that survive translation: the
    // program's name and an option.
    EXPECT_NE(r.out, usage_en);
    EXPECT_NE(r.out.find("dorix"), std::string::npos);
    EXPECT_NE(r.out.find("/wait"), std::string::npos);
}

// text, UTF-8, in the character set that iconv knows as charset.
static std::string in_charset(const std::string &text, const char *charset) {
    // iconv_open takes the target set first and the source second.
    iconv_t cd = iconv_open(charset, "UTF-8");
    EXPECT_NE(cd, (iconv_t)-1) << charset;
    // EXPECT_NE only records the failure and goes on, so the invalid descriptor must be kept from
    // iconv here.
    if (cd == (iconv_t)-1)
        return {};
    // Four bytes of room for each input byte is more than the sets used here need.
    std::string out(text.size() * 4, '\0');
    char *in = const_cast<char *>(text.data()), *o = out.data();
    size_t in_left = text.size(), out_left = out.size();
    // iconv moves the pointers and counts down out_left, which the resize below turns into the
    // length. For "Не" to KOI8-R, 4 bytes in give a buffer of 16; 2 are written, 14 are left, and
    // 16 - 14 = 2. The sets used here keep no shift state, so one call finishes the text.
    EXPECT_NE(iconv(cd, &in, &in_left, &o, &out_left), (size_t)-1) << charset;
    iconv_close(cd);
    out.resize(out.size() - out_left);
    return out;
}

// Message 104 in the user's language: to a terminal in the terminal's
// character set, which is the locale's codeset, and to a file in the DOS
// code page of the language. The locales need not be installed.
TEST(Messages, ConsoleTextIsInTheTerminalsCharacterSet) {
    const std::string russian =
        "Не удалось преобразовать указанное имя файла Unix в имя файла DOS.";
    const std::string german =
        "Der angegebene Unix-Dateiname konnte nicht in einen DOS-Dateinamen umgewandelt werden.";
    const std::string japanese =
        "指定された Unix ファイル名を DOS ファイル名に変換できませんでした。";
    struct {
        const char *lang;
        bool terminal;
        const std::string &text;
        const char *charset;
    } cases[] = {
        {"ru_RU.KOI8-R", true, russian, "KOI8-R"},
        {"ru_RU.KOI8-R", false, russian, "CP866"},
        {"ru_RU.UTF-8", true, russian, "UTF-8"},
        {"de_DE.ISO-8859-1", true, german, "ISO-8859-1"},
        {"de_DE.ISO-8859-1", false, german, "CP850"},
        {"ja_JP.eucJP", true, japanese, "EUC-JP"},
        {"ja_JP.eucJP", false, japanese, "CP932"},
    };
    temp_dir dir;
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.lang) + (c.terminal ? " terminal" : " file"));
        options o = english();
        // LC_ALL outranks LANG, so it has to be cleared for LANG to choose the language and the
        // codeset.
        o.env["LC_ALL"] = std::nullopt;
        o.env["LANG"] = c.lang;
        if (c.terminal)
            o.stdout_pty = true;
        else
            o.stdout_file = dir.path + "/out";
        e2e::outcome r = dorix({"/unix", "/no/such/file"}, o);
        EXPECT_EQ(r.exit_code, 1);
        // Terminal output can be compared unchanged here, unlike the usage text: message 104 has
        // no line feed that the terminal would turn into CR LF.
        std::string out = c.terminal ? r.out : e2e::read_file(o.stdout_file);
        EXPECT_EQ(out, in_charset(c.text, c.charset));
    }
}

TEST(Messages, ClosedOrFullStandardOutputStillEndsWithOne) {
    options closed = english();
    closed.stdout_closed = true;
    EXPECT_EQ(dorix({"/?"}, closed).exit_code, 1);
    options full = english();
    // Opening /dev/full succeeds and writing to it fails with ENOSPC, so the failure comes at the
    // write, not before it as with a closed output.
    full.stdout_file = "/dev/full";
    e2e::outcome r = dorix({"/unix", "/no/such/file"}, full);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.signal, 0);
}

// ---------------------------------------------------------------- arguments

TEST(Arguments, ReachTheChildByteForByte) {
    temp_dir dir;
    options o = english();
    o.env["RECORD_ARGV_OUT"] = dir.path + "/argv";
    // Chosen for what a trip through one escaped command line in UTF-16 can damage: empty
    // arguments, blanks, quotes, backslashes before a quote or at the end, and bytes that are not
    // UTF-8. "\xed\xa0\x80" is the encoded form of the lone surrogate U+D800, which strict UTF-8
    // forbids; the emoji needs a surrogate pair.
    std::vector<std::string> args = {"plain",
                                     "two words",
                                     "",
                                     "tab\there",
                                     "quote\"inside",
                                     "back\\slash\\",
                                     "\\\\\"",
                                     "trailing\\\\",
                                     "\"quoted\"",
                                     "ünïcödé",
                                     "\xff\xfe not utf-8 \x80",
                                     "\xed\xa0\x80",
                                     "emoji \xf0\x9f\x98\x80"};
    // An argument that begins with '/' is an option: a Unix path comes after /unix.
    std::vector<std::string> argv = {"/wait", "/b", "/unix", RECORD_ARGV};
    argv.insert(argv.end(), args.begin(), args.end());
    e2e::outcome r = dorix(argv, o);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    recorded rec = read_record(dir.path + "/argv");
    // One more than was passed, for argv[0]. It must be an ASSERT, since the loop below indexes by
    // the size of args.
    ASSERT_EQ(rec.argv.size(), args.size() + 1);
    EXPECT_EQ(rec.argv[0], RECORD_ARGV);
    for (size_t i = 0; i < args.size(); i++)
        EXPECT_EQ(rec.argv[i + 1], args[i]) << i;
}

// ---------------------------------------------------------------- search

TEST(Search, FindsABareUnixProgramAlongPath) {
    temp_dir dir;
    options o = english();
    o.env["RECORD_ARGV_OUT"] = dir.path + "/argv";
    std::string program = RECORD_ARGV;
    std::string folder = program.substr(0, program.rfind('/'));
    std::string name = program.substr(program.rfind('/') + 1);
    // The first element does not exist, so the search has to go past it to find the program.
    o.env["PATH"] = "/nonexistent:" + folder + ":/usr/bin:/bin";
    e2e::outcome r = dorix({"/wait", "/b", name, "x"}, o);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(read_record(dir.path + "/argv").argv.at(1), "x");

    // Case does not matter, as on Windows.
    std::string upper = name;
    // The cast matters: toupper is undefined for a negative char, which a byte above 127 can be.
    for (char &c : upper)
        c = char(toupper((unsigned char)c));
    // Removes the first record, which could otherwise be read as the second run's. The argument
    // changes from x to y for the same reason.
    unlink((dir.path + "/argv").c_str());
    r = dorix({"/wait", "/b", upper, "y"}, o);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(read_record(dir.path + "/argv").argv.at(1), "y");
}

TEST(Search, PathElementWithSemicolonAndPathextExtension) {
    temp_dir dir;
    // In the Windows form of the path a semicolon separates the elements, so this folder is found
    // only if its name is not split into "a" and "b".
    std::string odd = dir.path + "/a;b";
    mkdir(odd.c_str(), 0755);
    dir.file("a;b/tool.sh", "#!/bin/sh\nexit 7\n", true);
    options o = english();
    o.env["PATH"] = odd + ":/usr/bin:/bin";
    o.env["PATHEXT"] = ".sh";
    e2e::outcome r = dorix({"/wait", "/b", "tool"}, o);
    EXPECT_EQ(r.exit_code, 7) << r.out << r.err;
}

TEST(Search, TraceShowsTheSearchPathInWindowsForm) {
    options o = english();
    o.env["VOPADEBUG"] = "trace+dorix";
    o.env["PATH"] = "/usr/bin:/bin";
    e2e::outcome r = dorix({"/wait", "/b", "true"}, o);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // The trace doubles backslashes and C++ doubles them again, so four here are one in the path.
    // The "." in front shows that the current directory is searched before PATH. The match starts
    // at the colon to leave out the changing thread id.
    EXPECT_NE(
        r.err.find(":trace:dorix:search_path Searching in 'L\".;Z:\\\\usr\\\\bin;Z:\\\\bin\"' "
                   "for 'L\"true\"'\n"),
        std::string::npos)
        << r.err;
}

// ---------------------------------------------------------------- Unix paths

TEST(UnixPath, RunsTheProgramInItsOwnFolder) {
    temp_dir dir;
    // The script reports its directory through the file named by its first argument, and exit code
    // 3 proves that it ran to its end.
    std::string tool = dir.file("some/dir/prog", "#!/bin/sh\npwd > \"$1\"\nexit 3\n", true);
    options o = english();
    e2e::outcome r = dorix({"/wait", "/b", "/unix", tool, dir.path + "/pwd"}, o);
    EXPECT_EQ(r.exit_code, 3) << r.out << r.err;
    EXPECT_EQ(e2e::read_file(dir.path + "/pwd"), dir.path + "/some/dir\n");
}

TEST(UnixPath, MissingFileIsMessage104) {
    options o = english();
    e2e::outcome r = dorix({"/unix", "/no/such/ls"}, o);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "Could not translate the specified Unix filename to a DOS filename.");
}

// ---------------------------------------------------------------- launch and wait

TEST(Launch, ChildsDirectoryPriorityAndExitCode) {
    temp_dir dir;
    options o = english();
    o.env["RECORD_ARGV_OUT"] = dir.path + "/argv";
    o.env["RECORD_ARGV_EXIT"] = "42";
    errno = 0;
    // Only shown when the nice check below fails.
    int base = getpriority(PRIO_PROCESS, 0);
    e2e::outcome r = dorix({"/wait", "/low", "/d", dir.path, "/unix", RECORD_ARGV}, o);
    EXPECT_EQ(r.exit_code, 42) << r.out << r.err;
    recorded rec = read_record(dir.path + "/argv");
    // The space after the path ends the match, so a longer path with the same beginning does not
    // pass. /d wins here over the program's own folder, which /unix alone would give.
    EXPECT_NE(rec.about.find("cwd=" + dir.path + " "), std::string::npos) << rec.about;
    // The idle class is the lowest nice value, whatever dorix ran at.
    EXPECT_NE(rec.about.find("nice=19"), std::string::npos) << rec.about << " base " << base;
    // A waited child dies with dorix, so its console is dorix's terminal.
    EXPECT_NE(rec.about.find("sid=inherited pgid=inherited"), std::string::npos) << rec.about;
}

// A child that dorix waits for shares its session and process group, with
// or without a console of its own; one that is not waited for and has a new
// console gets a session of its own, which outlives the terminal.
TEST(Launch, SessionOfTheChild) {
    struct {
        std::vector<std::string> options;
        const char *about;
    } cases[] = {
        {{"/wait", "/b"}, "sid=inherited pgid=inherited"},
        {{"/wait"}, "sid=inherited pgid=inherited"},
        {{"/b"}, "sid=inherited pgid=inherited"},
        {{}, "sid=own pgid=own"},
    };
    for (const auto &c : cases) {
        temp_dir dir;
        options o = english();
        o.env["RECORD_ARGV_OUT"] = dir.path + "/argv";
        std::vector<std::string> args = c.options;
        SCOPED_TRACE(std::to_string(args.size()) + " options: " + c.about);
        args.insert(args.end(), {"/unix", RECORD_ARGV});
        ASSERT_EQ(dorix(args, o).exit_code, 0);
        // The record is waited for, not read at once: in the rows without /wait, dorix may be gone
        // before the child has written it.
        std::optional<std::string> about = e2e::wait_for_file(dir.path + "/argv", 10);
        ASSERT_TRUE(about);
        EXPECT_NE(about->find(c.about), std::string::npos) << *about;
    }
}

TEST(Launch, WithoutWaitExitsAtOnceWhileTheChildRuns) {
    temp_dir dir;
    options o = english();
    o.env["RECORD_ARGV_OUT"] = dir.path + "/argv";
    o.env["RECORD_ARGV_SLEEP"] = "1";
    e2e::outcome r = dorix({"/b", "/unix", RECORD_ARGV}, o);
    EXPECT_EQ(r.exit_code, 0);
    // The child sleeps before its record appears, so an empty result means that it is still
    // running. This holds only while dorix returns sooner than RECORD_ARGV_SLEEP; the next check
    // then waits for the record to show that the child lived on.
    EXPECT_FALSE(e2e::read_file(dir.path + "/argv").size()) << "the child ended first";
    EXPECT_TRUE(e2e::wait_for_file(dir.path + "/argv", 10)) << "the child did not live on";
}

TEST(Launch, SignalledChildGives128PlusN) {
    options o = english();
    e2e::outcome r = dorix({"/wait", "/b", "sh", "-c", "kill -TERM $$"}, o);
    // SIGTERM is 15, so the code is 143: an ordinary exit of dorix, not a death by the same
    // signal.
    EXPECT_EQ(r.exit_code, 128 + SIGTERM);
}

TEST(Launch, PeImageIsNotAValidWin32Application) {
    temp_dir dir;
    // A minimal PE32+ header: "MZ", e_lfanew at 0x3C, "PE\0\0", machine x86-64.
    std::string image(512, '\0');
    image[0] = 'M';
    image[1] = 'Z';
    image[0x3c] = 0x40;
    // The length is given because a string built from the bare literal would end at the first NUL.
    // Replacing four bytes by four keeps the image at 512 bytes.
    image.replace(0x40, 4, std::string("PE\0\0", 4));
    // The machine field is little-endian: 0x64 and then 0x86 make 0x8664.
    image[0x44] = char(0x64);
    image[0x45] = char(0x86);
    // The file is made executable, so that its content and not its permissions is what stops the
    // start.
    std::string path = dir.file("app.exe", image, true);
    e2e::outcome r = dorix({"/wait", "/b", "/unix", path}, english());
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out.substr(0, message_103.size()), message_103);
    EXPECT_NE(r.out.find("is not a valid Win32 application"), std::string::npos) << r.out;
}

TEST(Launch, ForeignMachineFails) {
    // Unlike "mips" above, arm64 is accepted on the command line, so the failure comes from the
    // start itself, as message 103 and not as usage.
    e2e::outcome r = dorix({"/wait", "/b", "/machine", "arm64", "true"}, english());
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out.substr(0, message_103.size()), message_103);
    // A line feed beyond the message shows that some system text follows, without tying the test
    // to its wording.
    EXPECT_NE(r.out.find("\n", message_103.size()), std::string::npos);
}

// ---------------------------------------------------------------- signals during a wait

TEST(Wait, SigintIsIgnoredAndSigkillTakesTheChildAlong) {
    temp_dir dir;
    std::string pid_file = dir.path + "/pid";
    // exec keeps the pid that was just written: the sleep takes the shell's place, so the pid in
    // the file is that of the process to watch.
    std::string script = dir.file("child.sh", "#!/bin/sh\necho $$ > \"$1\"\nexec sleep 30\n", true);
    // Forked by hand because the test has to signal dorix while it is still running.
    pid_t pid = fork();
    if (pid == 0) {
        int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, 1);
        dup2(devnull, 2);
        execl(DORIX_EXE, DORIX_EXE, "/wait", "/b", "/unix", script.c_str(), pid_file.c_str(),
              nullptr);
        // Reached only if execl fails. _exit leaves without running the exit handlers copied from
        // the test process.
        _exit(127);
    }
    std::optional<std::string> child = e2e::wait_for_file(pid_file, 10);
    ASSERT_TRUE(child);
    int child_pid = std::stoi(*child);

    kill(pid, SIGINT);
    usleep(200000);
    int status;
    // With WNOHANG, 0 means that dorix has not ended; had SIGINT killed it, waitpid would return
    // its pid.
    EXPECT_EQ(waitpid(pid, &status, WNOHANG), 0) << "dorix ended on SIGINT";

    // SIGKILL cannot be caught, so dorix gets no chance to end the child by its own code.
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    bool gone = false;
    // At most 40 rounds of 25 ms, so the child has about one second to disappear.
    for (int i = 0; i < 40 && !gone; i++) {
        gone = !e2e::process_alive(child_pid);
        if (!gone)
            usleep(25000);
    }
    EXPECT_TRUE(gone) << "the waited child outlived dorix";
    // Keeps a failed run from leaving the sleep behind.
    if (!gone)
        kill(child_pid, SIGKILL);
}
