// Many small databases at once: `zutools-cli check FOLDER` with -j 1 and
// -j 2 over a folder of small databases, each run a spawned process of the
// built tool. The runs alternate (-j 1, -j 2, -j 1, ...) so that drift of a
// shared machine falls on both alike; each figure is the median of R.
//
//   many_bench [--files N] [--records K] [--repeat R] [--dir DIR] [--cli PATH] [--keep]
//
// Defaults: 1000 databases of 20 records of 1 to 4 KB each, 5 repetitions,
// a fresh folder in the temp folder (removed afterwards unless --keep).
// Goal: -j 2 at least 1.7 times as fast as -j 1.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Spawn.h"
#include "VEKBlobDB.h"

using namespace bench;
using vlx::CVEKBlobDB;

namespace {

#ifndef VLX_CLI_PATH
#define VLX_CLI_PATH ""
#endif

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// N databases of K records of 1 to 4 KB of random bytes (a fixed seed).
bool MakeFolder(const std::string& dir, unsigned files, unsigned records)
{
    std::mt19937 rng(20261218);
    std::vector<uint8_t> payload(4096);
    for (unsigned f = 0; f < files; ++f) {
        char name[32];
        std::snprintf(name, sizeof name, "/db%04u.zud", f);
        CVEKBlobDB db;
        if (db.Create(dir + name, 0) != vlx::kOk)
            return false;
        for (unsigned r = 0; r < records; ++r) {
            const uint32_t size = 1024 + rng() % 3073;
            for (uint32_t i = 0; i < size; ++i)
                payload[i] = static_cast<uint8_t>(rng());
            if (db.Set(CVEKBlobDB::SSelector(1, r + 1), payload.data(), size, 10) != vlx::kOk)
                return false;
        }
        if (db.Close() != vlx::kOk)
            return false;
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    unsigned files = 1000, records = 20, repeat = 5;
    std::string dir, cli = VLX_CLI_PATH;
    bool keep = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool more = i + 1 < argc;
        if (a == "--files" && more)
            files = static_cast<unsigned>(std::atoi(argv[++i]));
        else if (a == "--records" && more)
            records = static_cast<unsigned>(std::atoi(argv[++i]));
        else if (a == "--repeat" && more)
            repeat = static_cast<unsigned>(std::atoi(argv[++i]));
        else if (a == "--dir" && more)
            dir = argv[++i];
        else if (a == "--cli" && more)
            cli = argv[++i];
        else if (a == "--keep")
            keep = true;
        else {
            std::fprintf(stderr, "usage: many_bench [--files N] [--records K] [--repeat R] [--dir DIR] [--cli PATH] [--keep]\n");
            return 2;
        }
    }
    if (files == 0 || repeat == 0 || cli.empty()) {
        std::fprintf(stderr, "many_bench: nothing to measure (files, repeat or the tool's path missing)\n");
        return 2;
    }
    if (dir.empty()) {
        const char* tmp = std::getenv("TMPDIR");
        std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/many_bench.XXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back(0);
        if (!::mkdtemp(buf.data())) {
            std::perror("many_bench: mkdtemp");
            return 1;
        }
        dir = buf.data();
    } else {
        ::mkdir(dir.c_str(), 0755);
    }
    std::printf("many_bench: %u databases of %u records (1-4 KB) in %s; %u processors\n", files, records, dir.c_str(),
                std::thread::hardware_concurrency());
    if (!MakeFolder(dir, files, records)) {
        std::fprintf(stderr, "many_bench: could not make the databases in %s\n", dir.c_str());
        return 1;
    }
    std::vector<double> one, two, cpuOne, cpuTwo;
    bool ok = true;
    for (unsigned r = 0; r < repeat && ok; ++r) {
        for (const char* jobs : {"1", "2"}) {
            const SRun run = Spawn({cli, "check", dir, "-j", jobs, "--quiet"});
            const size_t lines = static_cast<size_t>(std::count(run.out.begin(), run.out.end(), '\n'));
            if (!run.ok || lines != files) {
                std::fprintf(stderr, "many_bench: check -j %s exited %d with %zu lines\n", jobs, run.exitCode, lines);
                ok = false;
                break;
            }
            (jobs[0] == '1' ? one : two).push_back(run.seconds);
            (jobs[0] == '1' ? cpuOne : cpuTwo).push_back(run.cpuSeconds);
        }
    }
    if (!keep)
        std::system(("rm -rf '" + dir + "'").c_str());
    if (!ok)
        return 1;
    const double t1 = Median(one), t2 = Median(two);
    const double ratio = t2 > 0 ? t1 / t2 : 0;
    // The processor time tells work added by running side by side from
    // cores that other programs keep busy (the load average).
    double load[1] = {0};
    (void)::getloadavg(load, 1);
    std::printf("check -j 1: %.3f s median of %u (%.3f ms a file), %.3f s of processor time\n", t1, repeat,
                t1 * 1000 / files, Median(cpuOne));
    std::printf("check -j 2: %.3f s median of %u (%.3f ms a file), %.3f s of processor time\n", t2, repeat,
                t2 * 1000 / files, Median(cpuTwo));
    std::printf("load average at the end: %.2f\n", load[0]);
    std::printf("-j 2 is %.2f x as fast as -j 1; goal -j 2 >= 1.7 x faster than -j 1: %s\n", ratio,
                ratio >= 1.7 ? "met" : "MISSED");
    return 0;
}
