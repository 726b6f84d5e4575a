// Job objects on real processes: CreateJobObjectA, SetInformationJobObject
// and AssignProcessToJobObject. A kill-on-close job kills its process when
// the job's handle is closed and when the job's owner dies, however it dies,
// while the processes that the job's process started live on.
#include <windows.h>

#include <gtest/gtest.h>

#include <dirent.h>
#include <errno.h>
#include <linux/kcmp.h>
#include <signal.h>
#include <stddef.h>
#include <sys/syscall.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>

#include "kernel32/handle.h"
#include "support/no_pidfds.h"
#include "ntdll/ntdll.h"

namespace {

constexpr DWORD kill_on_close =
    JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_SILENT_BREAKAWAY_OK;

PROCESS_INFORMATION start_shell(const std::string &script) {
    std::u16string line = u"sh -c \"" + vopa::utf16_from_unix(script) + u"\"";
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi = {};
    if (!CreateProcessW(u"Z:\\bin\\sh", line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &si, &pi))
        ADD_FAILURE() << "CreateProcessW: " << GetLastError();
    return pi;
}

BOOL set_limits(HANDLE job, DWORD flags) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
    limits.BasicLimitInformation.LimitFlags = flags;
    return SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits);
}

HANDLE kill_on_close_job() {
    HANDLE job = CreateJobObjectA(nullptr, nullptr);
    EXPECT_NE(job, nullptr);
    EXPECT_TRUE(set_limits(job, kill_on_close));
    return job;
}

void sleep_ms(int ms) {
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&ts, nullptr);
}

// The pid that a script wrote to a file, once it is there.
pid_t pid_from_file(const std::string &path) {
    for (int i = 0; i < 500; i++) {
        int pid = 0;
        std::ifstream in(path);
        if (in >> pid && pid > 0)
            return pid;
        sleep_ms(10);
    }
    return -1;
}

bool alive(pid_t pid) {
    // A zombie is no longer alive.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line))
        return false;
    size_t paren = line.rfind(')');
    return paren != std::string::npos && line.size() > paren + 2 && line[paren + 2] != 'Z';
}

// How a child of this process ended, waiting up to a second: the waitpid
// status, or -1 when it is still running.
int status_within_a_second(pid_t pid) {
    for (int i = 0; i < 100; i++) {
        int status;
        if (waitpid(pid, &status, WNOHANG) == pid)
            return status;
        sleep_ms(10);
    }
    return -1;
}

// Collects the children that are left, waiting up to a second for those
// still running.
void reap_the_rest() {
    for (int i = 0; i < 100;) {
        pid_t pid = waitpid(-1, nullptr, WNOHANG);
        if (pid < 0)
            return; // none left
        if (pid == 0) {
            sleep_ms(10);
            i++;
        }
    }
}

class JobObject : public ::testing::Test {
  protected:
    std::string dir;
    void SetUp() override {
        char tmpl[] = "/tmp/job-object-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override { ASSERT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0); }
};

TEST_F(JobObject, Creation) {
    HANDLE job = CreateJobObjectA(nullptr, nullptr);
    EXPECT_NE(job, nullptr);
    EXPECT_TRUE(CloseHandle(job));
    job = CreateJobObjectA(nullptr, "");
    EXPECT_NE(job, nullptr);
    CloseHandle(job);
    // There is no object namespace to share a named job through.
    SetLastError(0);
    EXPECT_EQ(CreateJobObjectA(nullptr, "dorix-job"), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_NOT_SUPPORTED);
}

TEST_F(JobObject, Limits) {
    HANDLE job = CreateJobObjectA(nullptr, nullptr);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION extended = {};
    JOBOBJECT_BASIC_LIMIT_INFORMATION basic = {};
    struct limit_case {
        const char *what;
        HANDLE job;
        JOBOBJECTINFOCLASS info_class;
        DWORD flags;
        DWORD size;
        BOOL ok;
        DWORD error;
    } cases[] = {
        {"kill on close, silent breakaway", job, JobObjectExtendedLimitInformation, kill_on_close,
         144, TRUE, 0},
        {"no limits", job, JobObjectExtendedLimitInformation, 0, 144, TRUE, 0},
        {"breakaway", job, JobObjectExtendedLimitInformation, JOB_OBJECT_LIMIT_BREAKAWAY_OK, 144,
         TRUE, 0},
        {"short record", job, JobObjectExtendedLimitInformation, kill_on_close, 143, FALSE,
         ERROR_BAD_LENGTH},
        {"long record", job, JobObjectExtendedLimitInformation, kill_on_close, 152, FALSE,
         ERROR_BAD_LENGTH},
        // Limits that would not be enforced are refused.
        {"process count", job, JobObjectExtendedLimitInformation, JOB_OBJECT_LIMIT_ACTIVE_PROCESS,
         144, FALSE, ERROR_NOT_SUPPORTED},
        {"process memory", job, JobObjectExtendedLimitInformation, 0x100, 144, FALSE,
         ERROR_NOT_SUPPORTED},
        {"basic, none", job, JobObjectBasicLimitInformation, 0, sizeof basic, TRUE, 0},
        {"basic, job time", job, JobObjectBasicLimitInformation, JOB_OBJECT_LIMIT_JOB_TIME,
         sizeof basic, FALSE, ERROR_NOT_SUPPORTED},
        {"basic with an extended limit", job, JobObjectBasicLimitInformation, kill_on_close,
         sizeof basic, FALSE, ERROR_INVALID_PARAMETER},
        {"basic of the extended size", job, JobObjectBasicLimitInformation, 0, 144, FALSE,
         ERROR_BAD_LENGTH},
        {"end-of-job time", job, JobObjectEndOfJobTimeInformation, 0, 4, FALSE,
         ERROR_NOT_SUPPORTED},
        {"accounting (query only)", job, JobObjectBasicAccountingInformation, 0, 48, FALSE,
         ERROR_INVALID_PARAMETER},
        {"no job", nullptr, JobObjectExtendedLimitInformation, kill_on_close, 144, FALSE,
         ERROR_INVALID_HANDLE},
    };
    for (const limit_case &c : cases) {
        extended.BasicLimitInformation.LimitFlags = c.flags;
        basic.LimitFlags = c.flags;
        void *info =
            c.info_class == JobObjectBasicLimitInformation ? (void *)&basic : (void *)&extended;
        SetLastError(0);
        EXPECT_EQ(SetInformationJobObject(c.job, c.info_class, info, c.size), c.ok) << c.what;
        if (!c.ok) {
            EXPECT_EQ(GetLastError(), c.error) << c.what;
        }
    }
    CloseHandle(job);
}

TEST_F(JobObject, ClosingTheJobKillsItsProcessButNotItsChildren) {
    HANDLE job = kill_on_close_job();
    PROCESS_INFORMATION pi =
        start_shell("sleep 60 & echo $! >" + dir + "/grandchild; exec sleep 60");
    ASSERT_TRUE(AssignProcessToJobObject(job, pi.hProcess));
    pid_t grandchild = pid_from_file(dir + "/grandchild");
    ASSERT_GT(grandchild, 0);

    EXPECT_EQ(WaitForSingleObject(pi.hProcess, 100), (DWORD)WAIT_TIMEOUT);
    EXPECT_TRUE(CloseHandle(job));
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, 1000), (DWORD)WAIT_OBJECT_0);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
    EXPECT_EQ(code, 128u + SIGKILL);
    EXPECT_TRUE(alive(grandchild));
    kill(grandchild, SIGKILL);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
}

TEST_F(JobObject, KillOnCloseIsTheLimitInForceAtClose) {
    struct limit_order {
        const char *what;
        DWORD before, after; // the limits before and after the assignment
        bool killed;
    } cases[] = {
        {"kill on close", kill_on_close, kill_on_close, true},
        {"no limits", 0, 0, false},
        {"silent breakaway only", JOB_OBJECT_LIMIT_SILENT_BREAKAWAY_OK,
         JOB_OBJECT_LIMIT_SILENT_BREAKAWAY_OK, false},
        {"set after the assignment", 0, kill_on_close, true},
        {"cleared after the assignment", kill_on_close, 0, false},
    };
    for (const limit_order &c : cases) {
        HANDLE job = CreateJobObjectA(nullptr, nullptr);
        ASSERT_TRUE(set_limits(job, c.before));
        PROCESS_INFORMATION pi = start_shell("exec sleep 60");
        ASSERT_TRUE(AssignProcessToJobObject(job, pi.hProcess)) << c.what;
        ASSERT_TRUE(set_limits(job, c.after));
        CloseHandle(job);
        // Neither the layer nor a watchdog kills it later either.
        EXPECT_EQ(WaitForSingleObject(pi.hProcess, c.killed ? 1000 : 300),
                  c.killed ? (DWORD)WAIT_OBJECT_0 : (DWORD)WAIT_TIMEOUT)
            << c.what;
        kill((pid_t)pi.dwProcessId, SIGKILL);
        EXPECT_EQ(WaitForSingleObject(pi.hProcess, INFINITE), (DWORD)WAIT_OBJECT_0);
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
    }
}

TEST_F(JobObject, Assignment) {
    HANDLE job = kill_on_close_job();
    PROCESS_INFORMATION ended = start_shell("exit 0");
    ASSERT_EQ(WaitForSingleObject(ended.hProcess, INFINITE), (DWORD)WAIT_OBJECT_0);
    SetLastError(0);
    EXPECT_FALSE(AssignProcessToJobObject(job, ended.hProcess));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);

    PROCESS_INFORMATION pi = start_shell("exec sleep 60");
    SetLastError(0);
    EXPECT_FALSE(AssignProcessToJobObject(nullptr, pi.hProcess));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
    SetLastError(0);
    EXPECT_FALSE(AssignProcessToJobObject(job, job));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
    SetLastError(0);
    EXPECT_FALSE(AssignProcessToJobObject(pi.hProcess, pi.hProcess));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);

    EXPECT_TRUE(AssignProcessToJobObject(job, pi.hProcess));
    EXPECT_TRUE(AssignProcessToJobObject(job, pi.hProcess));
    // Closing the process handle leaves the job's hold on the process.
    CloseHandle(pi.hProcess);
    CloseHandle(job);
    EXPECT_EQ(WaitForSingleObject(pi.hThread, 1000), (DWORD)WAIT_OBJECT_0);
    waitpid((pid_t)pi.dwProcessId, nullptr, 0);
    CloseHandle(pi.hThread);
    CloseHandle(ended.hThread);
    CloseHandle(ended.hProcess);
}

// The watchdogs among this process's children.
std::vector<pid_t> watchdogs() {
    std::vector<pid_t> found;
    DIR *d = opendir("/proc");
    while (struct dirent *e = d ? readdir(d) : nullptr) {
        pid_t pid = atoi(e->d_name);
        if (pid <= 0)
            continue;
        std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
        std::string line;
        if (!std::getline(stat, line))
            continue;
        size_t open = line.find('('), close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos)
            continue;
        int ppid = atoi(line.c_str() + close + 4);
        if (ppid == getpid() && line.substr(open + 1, close - open - 1) == "vopa-job")
            found.push_back(pid);
    }
    if (d)
        closedir(d);
    return found;
}

TEST_F(JobObject, TheWatchdogHoldsNothingAndLeavesWithItsProcess) {
    ASSERT_TRUE(watchdogs().empty());
    HANDLE job = kill_on_close_job();
    PROCESS_INFORMATION pi = start_shell("exec sleep 60");
    ASSERT_TRUE(AssignProcessToJobObject(job, pi.hProcess));
    // It is named once it runs.
    std::vector<pid_t> found;
    for (int i = 0; i < 100 && found.empty(); i++, sleep_ms(10))
        found = watchdogs();
    ASSERT_EQ(found.size(), 1u);
    pid_t watchdog = found[0];
    std::string proc = "/proc/" + std::to_string(watchdog);

    // A pidfd and its end of the socket: no terminal, no pipe, no directory.
    int entries = 0;
    DIR *fds = opendir((proc + "/fd").c_str());
    ASSERT_NE(fds, nullptr);
    while (struct dirent *e = readdir(fds))
        entries += e->d_name[0] != '.';
    closedir(fds);
    EXPECT_EQ(entries, 2);
    char cwd[64] = {};
    EXPECT_GT(readlink((proc + "/cwd").c_str(), cwd, sizeof cwd - 1), 0);
    EXPECT_STREQ(cwd, "/");
    // Out of this session, where the terminal's signals go.
    EXPECT_EQ(getsid(watchdog), watchdog);
#if defined(__x86_64__) || defined(__aarch64__)
    // Where a pidfd names the process, the watchdog shares this process's
    // memory rather than a copy of it.
    if (vopa::handle_object_as<vopa::process_object>(pi.hProcess)->pidfd >= 0) {
        long same = syscall(SYS_kcmp, getpid(), watchdog, KCMP_VM, 0, 0);
        if (same >= 0 || errno != ENOSYS) {
            EXPECT_EQ(same, 0);
        }
    }
#endif

    kill((pid_t)pi.dwProcessId, SIGTERM);
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, INFINITE), (DWORD)WAIT_OBJECT_0);
    for (int i = 0; i < 100 && alive(watchdog); i++)
        sleep_ms(10);
    EXPECT_FALSE(alive(watchdog));
    CloseHandle(job);
    EXPECT_TRUE(watchdogs().empty());
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
}

enum class owner_end { sigkill, sigterm, sighup, group_hang_up, group_interrupt, exit_process };

// An owner process, forked from the test: it starts a child that starts a
// grandchild, puts the child in a kill-on-close job, reports the child's
// pid and waits for its end. The test, as subreaper, collects the orphans
// and sees how each ended.
TEST_F(JobObject, TheJobEndsWithItsOwnerHoweverTheOwnerDies) {
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    struct end_case {
        owner_end how;
        const char *what;
    } cases[] = {
        {owner_end::sigkill, "SIGKILL"},
        {owner_end::sigterm, "SIGTERM"},
        {owner_end::sighup, "SIGHUP"},
        {owner_end::group_hang_up, "a hang-up of the whole group"},
        {owner_end::group_interrupt, "Ctrl+C to the group, then SIGKILL"},
        {owner_end::exit_process, "ExitProcess"},
    };
    for (const end_case &c : cases) {
        std::string grandchild_file = dir + "/grandchild";
        unlink(grandchild_file.c_str());
        int report[2], go[2];
        ASSERT_EQ(pipe(report), 0);
        ASSERT_EQ(pipe(go), 0);
        pid_t owner = fork();
        if (owner == 0) {
            close(report[0]);
            close(go[1]);
            setpgid(0, 0); // a group of its own, for the group's signals
            // The child ignores Ctrl+C and the hang-up, so that only the
            // watchdog can end it when the owner goes.
            PROCESS_INFORMATION pi = start_shell("trap '' INT HUP; sleep 60 & echo $! >" +
                                                 grandchild_file + "; exec sleep 60");
            HANDLE job = CreateJobObjectA(nullptr, nullptr);
            if (!set_limits(job, kill_on_close) || !AssignProcessToJobObject(job, pi.hProcess))
                _exit(2);
            // Only now, so that the watchdog does not inherit it.
            signal(SIGINT, SIG_IGN);
            pid_t child = (pid_t)pi.dwProcessId;
            if (write(report[1], &child, sizeof child) != sizeof child)
                _exit(3);
            char byte;
            if (read(go[0], &byte, 1) == 1)
                ExitProcess(0);
            for (;;)
                pause();
        }
        close(report[1]);
        close(go[0]);
        pid_t child = -1;
        ASSERT_EQ(read(report[0], &child, sizeof child), (ssize_t)sizeof child) << c.what;
        close(report[0]);
        pid_t grandchild = pid_from_file(grandchild_file);
        ASSERT_GT(grandchild, 0) << c.what;
        ASSERT_TRUE(alive(child));

        switch (c.how) {
        case owner_end::sigkill:
            kill(owner, SIGKILL);
            break;
        case owner_end::sigterm:
            kill(owner, SIGTERM);
            break;
        case owner_end::sighup:
            kill(owner, SIGHUP);
            break;
        case owner_end::group_hang_up:
            kill(-owner, SIGHUP);
            break;
        case owner_end::group_interrupt:
            kill(-owner, SIGINT);
            sleep_ms(100);
            EXPECT_TRUE(alive(child)) << c.what;
            kill(owner, SIGKILL);
            break;
        case owner_end::exit_process:
            EXPECT_EQ(write(go[1], "x", 1), 1);
            break;
        }
        close(go[1]);
        int owner_status;
        ASSERT_EQ(waitpid(owner, &owner_status, 0), owner);

        int status = status_within_a_second(child);
        EXPECT_TRUE(status != -1 && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
            << c.what << ": status " << status;
        if (status == -1) {
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
        }
        EXPECT_TRUE(alive(grandchild)) << c.what;
        kill(grandchild, SIGKILL);
        waitpid(grandchild, nullptr, 0);
        // The watchdog too came to this process when its owner died.
        reap_the_rest();
    }
    prctl(PR_SET_CHILD_SUBREAPER, 0);
}

// ---------------------------------------------------------------- created inside the job

// CreateProcessW with the job in its attribute list; ok and error tell how
// it went.
struct created {
    PROCESS_INFORMATION pi = {};
    BOOL ok = FALSE;
    DWORD error = 0;
};

created create_in_job(HANDLE job, const std::u16string &image, const std::u16string &line,
                      DWORD flags = 0) {
    alignas(16) unsigned char block[1024];
    auto list = (LPPROC_THREAD_ATTRIBUTE_LIST)block;
    SIZE_T size = sizeof block;
    InitializeProcThreadAttributeList(list, 1, 0, &size);
    UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_JOB_LIST, &job, sizeof job, nullptr,
                              nullptr);
    STARTUPINFOEXW si = {};
    si.StartupInfo.cb = sizeof si;
    si.lpAttributeList = list;
    std::u16string command_line = line;
    created c;
    c.ok = CreateProcessW(image.c_str(), command_line.data(), nullptr, nullptr, FALSE,
                          flags | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr, &si.StartupInfo,
                          &c.pi);
    c.error = c.ok ? 0 : GetLastError();
    return c;
}

// The number of this process's watchdogs, once it reaches n or a second
// has passed: a watchdog names itself once it runs.
size_t watchdogs_within_a_second(size_t n) {
    size_t found = watchdogs().size();
    for (int i = 0; i < 100 && found < n; i++) {
        sleep_ms(10);
        found = watchdogs().size();
    }
    return found;
}

// This process's children other than the one given, at once: a watchdog
// is one from its clone on, before it has named itself.
size_t children_besides(pid_t child) {
    size_t n = 0;
    DIR *tasks = opendir("/proc/self/task");
    while (struct dirent *e = tasks ? readdir(tasks) : nullptr) {
        if (e->d_name[0] == '.')
            continue;
        std::ifstream list(std::string("/proc/self/task/") + e->d_name + "/children");
        for (pid_t pid; list >> pid;)
            n += pid != child;
    }
    if (tasks)
        closedir(tasks);
    return n;
}

// A copy of sleep, set-group-ID to another group where that can be had:
// its exec changes the credentials, and the kernel clears the parent-death
// signal.
std::string set_group_id_sleep(const std::string &dir) {
    std::string copy = dir + "/sgid-sleep";
    if (system(("cp /bin/sleep '" + copy + "'").c_str()) != 0)
        return "";
    if (chown(copy.c_str(), (uid_t)-1, 65534) != 0) {
        // Not permitted: the group stays this process's, the bit still set.
    }
    chmod(copy.c_str(), 02755);
    return copy;
}

enum class creator { main_thread, other_thread };

// A process created inside a kill-on-close job is guarded before it runs:
// by its parent-death signal when the main thread of its owner creates a
// plain image, otherwise by a watchdog that runs before the image does (the
// kernel would clear the signal at the exec of a set-group-ID image, and
// the signal would follow a thread that ends). Either way it shares its
// owner's session despite CREATE_NEW_CONSOLE, outlives the thread that
// created it, and dies with its owner.
TEST_F(JobObject, AProcessCreatedInsideTheJobIsGuardedFromItsStart) {
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    std::string sgid = set_group_id_sleep(dir);
    ASSERT_FALSE(sgid.empty());
    struct guard_case {
        const char *what;
        std::string image;
        creator by;
        size_t watchdogs;
    } cases[] = {
        {"a plain image", "/bin/sleep", creator::main_thread, 0},
        {"a set-group-ID image", sgid, creator::main_thread, 1},
        {"another thread", "/bin/sleep", creator::other_thread, 1},
    };
    for (const guard_case &c : cases) {
        SCOPED_TRACE(c.what);
        int report[2];
        ASSERT_EQ(pipe(report), 0);
        pid_t owner = fork();
        if (owner == 0) {
            close(report[0]);
            setpgid(0, 0);
            HANDLE job = kill_on_close_job();
            created made;
            std::u16string image = vopa::dos_path_from_unix(c.image).value_or(u"?");
            if (c.by == creator::main_thread) {
                made = create_in_job(job, image, u"sleep 60", CREATE_NEW_CONSOLE);
            } else {
                std::thread([&] {
                    made = create_in_job(job, image, u"sleep 60", CREATE_NEW_CONSOLE);
                }).join();
                sleep_ms(100); // the creating thread has gone
            }
            if (!made.ok)
                _exit(2);
            pid_t child = (pid_t)made.pi.dwProcessId;
            struct {
                pid_t child;
                int watchdogs;
                int same_session;
                int alive;
            } answer = {child, (int)watchdogs_within_a_second(c.watchdogs),
                        getsid(child) == getsid(0), alive(child)};
            if (write(report[1], &answer, sizeof answer) != sizeof answer)
                _exit(3);
            for (;;)
                pause();
        }
        close(report[1]);
        struct {
            pid_t child;
            int watchdogs;
            int same_session;
            int alive;
        } answer = {};
        ssize_t n = read(report[0], &answer, sizeof answer);
        close(report[0]);
        if (n != (ssize_t)sizeof answer) {
            int status;
            waitpid(owner, &status, 0);
            FAIL() << "the owner failed with " << WEXITSTATUS(status);
        }
        EXPECT_EQ((size_t)answer.watchdogs, c.watchdogs);
        EXPECT_TRUE(answer.same_session);
        EXPECT_TRUE(answer.alive) << "the child died with the thread that created it";

        kill(owner, SIGKILL);
        ASSERT_EQ(waitpid(owner, nullptr, 0), owner);
        int status = status_within_a_second(answer.child);
        EXPECT_TRUE(status != -1 && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
            << "status " << status;
        if (status == -1) {
            kill(answer.child, SIGKILL);
            waitpid(answer.child, nullptr, 0);
        }
        reap_the_rest();
    }
    prctl(PR_SET_CHILD_SUBREAPER, 0);
}

// What the job list holds is checked; a created process belongs to the job
// as an assigned one does; a death signal cannot be taken back.
TEST_F(JobObject, TheJobListOfCreateProcess) {
    std::string marker = dir + "/ran";
    std::u16string line = u"sh -c \"echo ran > " + vopa::utf16_from_unix(marker) + u"\"";

    // A handle that is no job starts nothing.
    PROCESS_INFORMATION other = start_shell("exit 0");
    created c = create_in_job(other.hProcess, u"Z:\\bin\\sh", line);
    EXPECT_FALSE(c.ok);
    EXPECT_EQ(c.error, (DWORD)ERROR_INVALID_HANDLE);
    WaitForSingleObject(other.hProcess, INFINITE);
    sleep_ms(50);
    EXPECT_NE(access(marker.c_str(), F_OK), 0);

    // A child that waits for its watchdog (a set-group-ID image) and fails
    // before it runs (its directory is missing) fails the call, and its end
    // raises no SIGPIPE in its creator.
    std::string sgid = set_group_id_sleep(dir);
    ASSERT_FALSE(sgid.empty());
    {
        HANDLE guarded = kill_on_close_job();
        alignas(16) unsigned char block[1024];
        auto list = (LPPROC_THREAD_ATTRIBUTE_LIST)block;
        SIZE_T size = sizeof block;
        InitializeProcThreadAttributeList(list, 1, 0, &size);
        UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_JOB_LIST, &guarded, sizeof guarded,
                                  nullptr, nullptr);
        STARTUPINFOEXW si = {};
        si.StartupInfo.cb = sizeof si;
        si.lpAttributeList = list;
        std::u16string image = vopa::dos_path_from_unix(sgid).value_or(u"?");
        std::u16string missing = vopa::dos_path_from_unix(dir + "/missing").value_or(u"?");
        std::u16string sleep_line = u"sleep 60";
        PROCESS_INFORMATION pi = {};
        EXPECT_FALSE(CreateProcessW(image.c_str(), sleep_line.data(), nullptr, nullptr, FALSE,
                                    EXTENDED_STARTUPINFO_PRESENT, nullptr, missing.c_str(),
                                    &si.StartupInfo, &pi));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_DIRECTORY);
        CloseHandle(guarded);
    }

    // Created inside a kill-on-close job: closing the job ends it.
    HANDLE job = kill_on_close_job();
    c = create_in_job(job, u"Z:\\bin\\sleep", u"sleep 60");
    ASSERT_TRUE(c.ok) << c.error;
    EXPECT_TRUE(AssignProcessToJobObject(job, c.pi.hProcess)); // a member already
    // The death signal of the process cannot be taken back.
    EXPECT_FALSE(set_limits(job, JOB_OBJECT_LIMIT_SILENT_BREAKAWAY_OK));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_NOT_SUPPORTED);
    CloseHandle(job);
    EXPECT_EQ(WaitForSingleObject(c.pi.hProcess, 2000), (DWORD)WAIT_OBJECT_0);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeProcess(c.pi.hProcess, &code));
    EXPECT_EQ(code, 128u + SIGKILL);

    // Created inside a kill-on-close job and assigned to a second one: it
    // dies with this process already, so the second needs no watchdog;
    // closing either job ends it. The second may stop killing on close,
    // the first may not.
    for (bool close_first : {true, false}) {
        SCOPED_TRACE(close_first ? "the first job closed" : "the second job closed");
        HANDLE first = kill_on_close_job(), second = kill_on_close_job();
        c = create_in_job(first, u"Z:\\bin\\sleep", u"sleep 60");
        ASSERT_TRUE(c.ok) << c.error;
        EXPECT_TRUE(AssignProcessToJobObject(second, c.pi.hProcess));
        EXPECT_EQ(children_besides((pid_t)c.pi.dwProcessId), 0u);
        EXPECT_FALSE(set_limits(first, JOB_OBJECT_LIMIT_SILENT_BREAKAWAY_OK));
        EXPECT_TRUE(set_limits(second, JOB_OBJECT_LIMIT_SILENT_BREAKAWAY_OK));
        EXPECT_TRUE(set_limits(second, kill_on_close));
        EXPECT_EQ(children_besides((pid_t)c.pi.dwProcessId), 0u);
        CloseHandle(close_first ? first : second);
        EXPECT_EQ(WaitForSingleObject(c.pi.hProcess, 2000), (DWORD)WAIT_OBJECT_0);
        EXPECT_TRUE(GetExitCodeProcess(c.pi.hProcess, &code));
        EXPECT_EQ(code, 128u + SIGKILL);
        CloseHandle(close_first ? second : first);
    }

    // Created inside a job that kills only later: it gets a watchdog then,
    // and keeps a session of its own with CREATE_NEW_CONSOLE.
    job = CreateJobObjectA(nullptr, nullptr);
    c = create_in_job(job, u"Z:\\bin\\sleep", u"sleep 60", CREATE_NEW_CONSOLE);
    ASSERT_TRUE(c.ok) << c.error;
    EXPECT_EQ(getsid((pid_t)c.pi.dwProcessId), (pid_t)c.pi.dwProcessId);
    EXPECT_TRUE(watchdogs().empty());
    ASSERT_TRUE(set_limits(job, kill_on_close));
    EXPECT_EQ(watchdogs_within_a_second(1), 1u);
    CloseHandle(job);
    EXPECT_EQ(WaitForSingleObject(c.pi.hProcess, 2000), (DWORD)WAIT_OBJECT_0);
    EXPECT_TRUE(GetExitCodeProcess(c.pi.hProcess, &code));
    EXPECT_EQ(code, 128u + SIGKILL);
}

using test_support::forbid_pidfds;

// Without pidfds the job names its process by pid and start time: closing
// the job kills it, and so does the death of the job's owner, here an owner
// that dies by SIGKILL while the test, as subreaper, watches.
TEST_F(JobObject, WithoutPidfds) {
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    pid_t owner = fork();
    if (owner == 0) {
        close(report[0]);
        if (!forbid_pidfds())
            _exit(1);
        PROCESS_INFORMATION closed = start_shell("exec sleep 60");
        if (vopa::handle_object_as<vopa::process_object>(closed.hProcess)->pidfd != -1)
            _exit(2);
        HANDLE job = kill_on_close_job();
        if (!AssignProcessToJobObject(job, closed.hProcess))
            _exit(3);
        CloseHandle(job);
        DWORD code = 0;
        if (WaitForSingleObject(closed.hProcess, 2000) != WAIT_OBJECT_0 ||
            !GetExitCodeProcess(closed.hProcess, &code) || code != 128 + SIGKILL)
            _exit(4);
        // A process that ended on its own leaves its job without a kill.
        PROCESS_INFORMATION quick = start_shell("exit 0");
        job = kill_on_close_job();
        if (!AssignProcessToJobObject(job, quick.hProcess) ||
            WaitForSingleObject(quick.hProcess, INFINITE) != WAIT_OBJECT_0)
            _exit(5);
        CloseHandle(job);

        PROCESS_INFORMATION kept = start_shell("exec sleep 60");
        job = kill_on_close_job();
        if (!AssignProcessToJobObject(job, kept.hProcess))
            _exit(6);
        pid_t child = (pid_t)kept.dwProcessId;
        if (write(report[1], &child, sizeof child) != sizeof child)
            _exit(7);
        for (;;)
            pause();
    }
    close(report[1]);
    pid_t child = -1;
    ssize_t n = read(report[0], &child, sizeof child);
    close(report[0]);
    if (n != (ssize_t)sizeof child) {
        int status;
        waitpid(owner, &status, 0);
        FAIL() << "the owner's check " << WEXITSTATUS(status) << " failed";
    }
    kill(owner, SIGKILL);
    ASSERT_EQ(waitpid(owner, nullptr, 0), owner);
    // The watchdog looks every 100 ms.
    int status = status_within_a_second(child);
    EXPECT_TRUE(status != -1 && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "status " << status;
    if (status == -1) {
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
    }
    reap_the_rest();
    prctl(PR_SET_CHILD_SUBREAPER, 0);
}

} // namespace
