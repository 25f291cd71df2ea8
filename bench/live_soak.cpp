// Live soak: writer and reader processes share one database for minutes
// while random ones are killed (SIGKILL) and started again; then every
// acknowledged record must be there, no read may have given bytes that were
// not written for its selector, and the database must check healthy.
//
//   live_soak [--seconds N] [--writers W] [--readers R] [--sync none|normal|full]
//             [--dir DIR] [--seed X] [--kill MIN_MS MAX_MS] [--optimize-every S]
//             [--engine-logs]
//
// Prints the operations per kind, kills, restarts, operations found in doubt,
// the longest waits of readers and writers, bad reads and lost records, and
// exits 1 on any fault. --kill 0 0 kills nothing; --optimize-every 0 runs
// no Optimize (default: about every 2 s, by the first writer); with
// --engine-logs each child's engine log goes to DIR/engine-N.log. DIR (default: a new folder below TMPDIR) keeps the
// database and the writers' logs when a fault was found.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "LiveLoad.h"

namespace {

int Usage()
{
    std::fprintf(stderr, "usage: live_soak [--seconds N] [--writers W] [--readers R] [--sync none|normal|full]\n"
                         "                 [--dir DIR] [--seed X] [--kill MIN_MS MAX_MS] [--optimize-every S]\n"
                         "                 [--engine-logs]\n");
    return 2;
}

void RemoveTree(const std::string& dir)
{
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

} // namespace

int main(int argc, char** argv)
{
    vlx::live::SLiveConfig cfg;
    cfg.Seconds = 600;
    cfg.Seed = static_cast<uint64_t>(::getpid()) * 2654435761u;
    cfg.Verbose = true;
    std::string dir;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool more = i + 1 < argc;
        if (a == "--seconds" && more)
            cfg.Seconds = std::atof(argv[++i]);
        else if (a == "--writers" && more)
            cfg.Writers = static_cast<uint32_t>(std::atoi(argv[++i]));
        else if (a == "--readers" && more)
            cfg.Readers = static_cast<uint32_t>(std::atoi(argv[++i]));
        else if (a == "--optimize-every" && more)
            cfg.OptimizeEverySeconds = std::atof(argv[++i]);
        else if (a == "--engine-logs")
            cfg.EngineLogs = true;
        else if (a == "--dir" && more)
            dir = argv[++i];
        else if (a == "--seed" && more)
            cfg.Seed = std::strtoull(argv[++i], nullptr, 10);
        else if (a == "--kill" && i + 2 < argc) {
            cfg.KillMinMs = static_cast<uint32_t>(std::atoi(argv[++i]));
            cfg.KillMaxMs = static_cast<uint32_t>(std::atoi(argv[++i]));
        } else if (a == "--sync" && more) {
            const std::string s = argv[++i];
            if (s == "none")
                cfg.Sync = vlx::kSyncNone;
            else if (s == "normal")
                cfg.Sync = vlx::kSyncNormal;
            else if (s == "full")
                cfg.Sync = vlx::kSyncFull;
            else
                return Usage();
        } else
            return Usage();
    }
    if (cfg.Writers == 0 || cfg.KillMinMs > cfg.KillMaxMs)
        return Usage();
    bool own = false;
    if (dir.empty()) {
        const char* tmp = std::getenv("TMPDIR");
        std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/live_soak.XXXXXX";
        if (!::mkdtemp(templ.data())) {
            std::perror("mkdtemp");
            return 2;
        }
        dir = templ;
        own = true;
    } else if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
        std::perror(dir.c_str());
        return 2;
    }
    cfg.Dir = dir;
    std::printf("live soak: %u writers, %u readers, %.0f s, sync %s, seed %llu, dir %s\n", cfg.Writers, cfg.Readers,
                cfg.Seconds, cfg.Sync == vlx::kSyncNone ? "none" : cfg.Sync == vlx::kSyncNormal ? "normal" : "full",
                static_cast<unsigned long long>(cfg.Seed), dir.c_str());
    std::fflush(stdout);
    const vlx::live::SLiveReport rep = vlx::live::RunLive(cfg);
    std::printf("%s", rep.Summary().c_str());
    std::printf("%s\n", rep.Ok() ? "result: ok" : "result: FAULT");
    if (rep.Ok() && own)
        RemoveTree(dir);
    return rep.Ok() ? 0 : 1;
}
