// Runs another program (the command-line tool, or this bench again for one
// phase) without a shell, and gives back its exit status, its wall time, its
// peak resident memory and what it wrote to stdout.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

extern char** environ;

namespace bench {

struct SRun {
    bool ok = false;         // started and exited with status 0
    int exitCode = -1;       // -1: did not start or did not exit normally
    double seconds = 0;      // from start to exit
    long maxRssKb = 0;       // the child's peak resident set (getrusage)
    double cpuSeconds = 0;   // the child's user and system time
    std::string out;         // its stdout (and stderr, when asked for)
};

// stdin is /dev/null; stdout is captured, and stderr with it when
// stderrToo (otherwise it goes to /dev/null).
inline SRun Spawn(const std::vector<std::string>& args, bool stderrToo = false)
{
    SRun r;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return r;
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    if (stderrToo)
        posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
    else
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    const auto t0 = std::chrono::steady_clock::now();
    pid_t pid = -1;
    const int err = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    if (err != 0) {
        ::close(fds[0]);
        return r;
    }
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0)
        r.out.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    int status = 0;
    rusage ru {};
    if (::wait4(pid, &status, 0, &ru) != pid)
        return r;
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    r.maxRssKb = ru.ru_maxrss;
    r.cpuSeconds = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                   static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    if (WIFEXITED(status))
        r.exitCode = WEXITSTATUS(status);
    r.ok = r.exitCode == 0;
    return r;
}

// The path of the running program.
inline std::string SelfPath()
{
    char buf[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// Bytes free for an unprivileged writer in the file system of path.
inline uint64_t FreeBytes(const std::string& path)
{
    struct statvfs s {};
    if (::statvfs(path.c_str(), &s) != 0)
        return 0;
    return static_cast<uint64_t>(s.f_bavail) * s.f_frsize;
}

} // namespace bench
