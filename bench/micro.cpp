// Micro-benchmarks of the program's stages on the real platform. The
// program is compiled into this file so that its stages can be called one
// at a time; its entry point is renamed out of the way.
#define wmain dorix_wmain
#include "launcher/dorix.cpp"
#undef wmain

#include <benchmark/benchmark.h>

#include <stdio.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "ntdll/listing_probes.h"
#include "ntdll/ntdll.h"

namespace {

// A disabled statement: one byte test once the channel holds its default
// flags, and nothing formatted.
void disabled_log_statement(benchmark::State &state) {
    // The first lookup stores the default flags (fixme, err) in the record.
    unsetenv("VOPADEBUG");
    __vopa_dbg_get_channel_flags(&__vopa_dbch_dorix);
    const WCHAR *text = TEXT("never formatted");
    for (auto _ : state) {
        TRACE("%s\n", vopa_dbgstr_wn(text));
        benchmark::ClobberMemory();
    }
}
BENCHMARK(disabled_log_statement);

void dbgstr_wn(benchmark::State &state) {
    const WCHAR *text = TEXT("C:\\Program Files\\Some Tool\\tool.exe \"quoted\"\t\u00e9");
    for (auto _ : state)
        benchmark::DoNotOptimize(vopa_dbgstr_wn(text));
}
BENCHMARK(dbgstr_wn);

// Arguments of every form: verbatim, quoted, escaped.
std::vector<std::u16string> sample_arguments(size_t n) {
    static const char16_t *forms[] = {u"plain",        u"two words", u"say \"hi\"", u"C:\\dir\\",
                                      u"C:\\my dir\\", u"",          u"a\\\\b c",   u"x\ty"};
    std::vector<std::u16string> args;
    for (size_t i = 0; i < n; i++)
        args.push_back(forms[i % 8]);
    return args;
}

void parameters(benchmark::State &state) {
    std::vector<std::u16string> args = sample_arguments((size_t)state.range(0));
    std::vector<WCHAR *> argv;
    for (std::u16string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto _ : state) {
        WCHAR *p = build_parameters(argv.data());
        benchmark::DoNotOptimize(p);
        free(p);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(parameters)->Arg(1)->Arg(1000)->Arg(100000);

void command_line(benchmark::State &state) {
    std::vector<std::u16string> args = {u"dorix", u"/wait",   u"/b",        u"/min",
                                        u"/high", u"/d",      u"C:\\work",  u"/machine",
                                        u"amd64", u"notepad", u"readme.txt"};
    std::vector<WCHAR *> argv;
    for (std::u16string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto _ : state) {
        const WCHAR *target;
        int index, unix_mode, progid_open;
        parse_command_line(int(args.size()), argv.data(), &target, &index, &unix_mode,
                           &progid_open);
        benchmark::DoNotOptimize(target);
    }
}
BENCHMARK(command_line);

// PATH of 50 directories of 2,000 files each, the program in the last one.
struct search_layout {
    std::string root;
    std::string path;
    search_layout() {
        char name[] = "/tmp/dorix-bench-XXXXXX";
        root = mkdtemp(name);
        for (int d = 0; d < 50; d++) {
            std::string dir = root + "/d" + std::to_string(d);
            mkdir(dir.c_str(), 0755);
            for (int f = 0; f < 2000; f++) {
                std::string file = dir + "/file" + std::to_string(f) + ".dat";
                fclose(fopen(file.c_str(), "w"));
            }
            path += (d ? ":" : "") + dir;
        }
        std::string program = root + "/d49/program.exe";
        fclose(fopen(program.c_str(), "w"));
        // The directories of a PATH are seldom changed while programs are
        // looked up in them: date them an hour back, as a settled PATH is.
        struct timespec past[2];
        clock_gettime(CLOCK_REALTIME, &past[0]);
        past[0].tv_sec -= 3600;
        past[1] = past[0];
        for (int d = 0; d < 50; d++)
            utimensat(AT_FDCWD, (root + "/d" + std::to_string(d)).c_str(), past, 0);
    }
    ~search_layout() { std::filesystem::remove_all(root); }
};

void search(benchmark::State &state) {
    static search_layout layout;
    setenv("PATH", layout.path.c_str(), 1);
    unsetenv("PATHEXT");
    // The current directory is searched first: the layout's root, which
    // holds only the 50 directories.
    if (chdir(layout.root.c_str()) != 0)
        state.SkipWithError("no layout");
    // The first search reads each directory at most once; later ones find
    // the listings unchanged and read none.
    static double first_reads = -1;
    if (first_reads < 0) {
        unsigned long before = vopa::probes::directory_reads();
        WCHAR *found = nullptr;
        search_path(TEXT("program"), &found);
        free(found);
        first_reads = double(vopa::probes::directory_reads() - before) / 51.0;
    }
    state.counters["first_search_reads_per_directory"] = first_reads;
    for (auto _ : state) {
        WCHAR *found = nullptr;
        if (!search_path(TEXT("program"), &found))
            state.SkipWithError("program not found");
        free(found);
    }
}
BENCHMARK(search)->Unit(benchmark::kMicrosecond);

// The first search of a run along the usual PATH, with the listings kept
// between runs warm: what a new process pays to map the kept file, check
// the listings it uses and answer the probe and the extensions from them.
// Each round forgets everything read, as a new process starts; the current
// directory is a small settled one, the kept file a private one that the
// first round fills.
void first_search_warm(benchmark::State &state) {
    char name[] = "/tmp/dorix-bench-warm-XXXXXX";
    const std::string root = mkdtemp(name);
    const std::string cwd = root + "/cwd";
    mkdir(cwd.c_str(), 0755);
    struct timespec past[2];
    clock_gettime(CLOCK_REALTIME, &past[0]);
    past[0].tv_sec -= 3600;
    past[1] = past[0];
    utimensat(AT_FDCWD, cwd.c_str(), past, 0);
    // The directory's status change time, which cannot be set back, must
    // settle too.
    struct timespec pause = {0, 100000000};
    nanosleep(&pause, nullptr);
    setenv("XDG_CACHE_HOME", (root + "/cache").c_str(), 1);
    setenv("PATH", "/usr/local/bin:/usr/bin:/bin", 1);
    unsetenv("PATHEXT");
    if (chdir(cwd.c_str()) != 0)
        state.SkipWithError("no directory");
    vopa::probes::end_run();
    WCHAR *found = nullptr;
    search_path(TEXT("true"), &found);
    free(found);
    vopa::probes::end_run();
    unsigned long reads = 0;
    for (auto _ : state) {
        const unsigned long before = vopa::probes::directory_reads();
        struct timespec start, end;
        clock_gettime(CLOCK_MONOTONIC, &start);
        found = nullptr;
        if (!search_path(TEXT("true"), &found))
            state.SkipWithError("true not found");
        clock_gettime(CLOCK_MONOTONIC, &end);
        free(found);
        reads += vopa::probes::directory_reads() - before;
        state.SetIterationTime(double(end.tv_sec - start.tv_sec) +
                               double(end.tv_nsec - start.tv_nsec) * 1e-9);
        vopa::probes::forget_listings();
    }
    state.counters["reads_per_search"] = double(reads) / double(state.iterations());
    std::filesystem::remove_all(root);
}
BENCHMARK(first_search_warm)->UseManualTime()->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
