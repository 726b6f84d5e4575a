// Starts commands side by side, many times, in a new random order each round
// so that neither the machine's state nor a command's place in the round
// favours any of them, and prints for each its median
// wall-clock time, its median peak memory (the process itself, as wait4
// reports it) and, for every command after the first, the median of the
// pairwise ratios of its time to the first command's.
//
//   compare RUNS NAME -- COMMAND... ++ NAME -- COMMAND... [++ ...]
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace {

struct command {
    std::string name;
    std::vector<char *> argv;
    std::vector<double> times;
    std::vector<long> rss;
};

double now() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

void run_once(command &c) {
    double start = now();
    pid_t pid = fork();
    if (pid == 0) {
        int devnull = open("/dev/null", O_RDWR);
        dup2(devnull, 0);
        dup2(devnull, 1);
        dup2(devnull, 2);
        execvp(c.argv[0], c.argv.data());
        _exit(127);
    }
    int status;
    struct rusage usage;
    wait4(pid, &status, 0, &usage);
    c.times.push_back(now() - start);
    c.rss.push_back(usage.ru_maxrss);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fprintf(stderr, "compare: %s failed\n", c.name.c_str());
        exit(1);
    }
}

template <class T> T median(std::vector<T> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The time that 90 % of the runs stay within: the slow tail.
double p90(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() * 9 / 10];
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 5) {
        fprintf(stderr, "usage: compare RUNS NAME -- COMMAND... ++ NAME -- COMMAND...\n");
        return 2;
    }
    int runs = atoi(argv[1]);
    std::vector<command> commands;
    for (int i = 2; i < argc;) {
        command c;
        c.name = argv[i++];
        if (i >= argc || strcmp(argv[i], "--") != 0) {
            fprintf(stderr, "compare: expected -- after %s\n", c.name.c_str());
            return 2;
        }
        i++;
        while (i < argc && strcmp(argv[i], "++") != 0)
            c.argv.push_back(argv[i++]);
        c.argv.push_back(nullptr);
        i++;
        commands.push_back(c);
    }
    // Warm the caches once.
    for (command &c : commands)
        run_once(c);
    for (command &c : commands) {
        c.times.clear();
        c.rss.clear();
    }
    std::mt19937 shuffle(12345);
    std::vector<size_t> order(commands.size());
    for (size_t i = 0; i < order.size(); i++)
        order[i] = i;
    for (int r = 0; r < runs; r++) {
        std::shuffle(order.begin(), order.end(), shuffle);
        for (size_t i : order)
            run_once(commands[i]);
    }

    for (command &c : commands) {
        printf("%-12s median %8.3f ms  peak memory %6ld KiB", c.name.c_str(), median(c.times) * 1e3,
               median(c.rss));
        if (&c != &commands[0]) {
            std::vector<double> ratios;
            for (int r = 0; r < runs; r++)
                ratios.push_back(c.times[size_t(r)] / commands[0].times[size_t(r)]);
            printf("  time ratio to %s %.3f  memory ratio %.3f", commands[0].name.c_str(),
                   median(ratios), double(median(c.rss)) / double(median(commands[0].rss)));
        }
        printf("  p90 %8.3f ms", p90(c.times) * 1e3);
        if (&c != &commands[0])
            printf("  p90 ratio %.3f", p90(c.times) / p90(commands[0].times));
        printf("\n");
    }
    return 0;
}
