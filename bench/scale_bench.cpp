// How the engine holds up as a database grows: the same phases at several
// record counts, records of 16 to 256 bytes, and for each phase its rate and
// its peak memory per record above a fixed base.
//
//   scale_bench [--dir DIR] [--repeat R] [--cli PATH] [N...]   (default N: 200000 20000000)
//
// Phases: insert (one Set, one commit, per record, as Create DB does),
// reopen + list (Open, then every OID of the class and its size), random
// read (100,000 reads of random OIDs, each record's bytes checked by a
// CRC-32), Optimize, and the command-line tool's full `check`. Each phase
// runs in a process of its own (this program again, or the tool), so that
// its peak resident memory (getrusage of the child) is its own; the base is
// the peak of the same program on an empty database. Each figure is the
// median of R runs (default: 3 up to 2,000,000 records, 1 above). The
// database (about 190 bytes per record) and Optimize's copy of it go to DIR
// (default: the temp folder) and are removed after each record count.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "Spawn.h"
#include "VEKBlobDB.h"
#include "Workload.h"
#include "ZUSupport.h"

using namespace bench;
using vlx::CVEKBlobDB;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint32_t kRandomReads = 100000;

// A fixed mix of a number (splitmix64's finalizer): the sizes and the random
// OIDs come from it, so no phase holds a table of N sizes.
uint64_t Mix(uint64_t x)
{
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

uint32_t SizeOf(uint32_t oid)
{
    return 16 + static_cast<uint32_t>(Mix(oid) % 241);
}

[[noreturn]] void Die(const char* what, uint32_t code)
{
    std::fprintf(stderr, "%s failed: %u\n", what, code);
    std::exit(1);
}

double Since(Clock::time_point t0)
{
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// ---- one phase, in its own process: prints "SECONDS RECORDS" -------------
int RunPhase(const std::string& phase, uint32_t n, const std::string& db)
{
    std::vector<uint8_t> buf(512);
    CVEKBlobDB e;
    double secs = 0;
    uint64_t records = 0;
    if (phase == "base") {
        if (e.Create(db, 0) != vlx::kOk)
            Die("Create", 0);
    } else if (phase == "insert") {
        if (e.Create(db, 0) != vlx::kOk)
            Die("Create", 0);
        const auto t0 = Clock::now();
        for (uint32_t oid = 1; oid <= n; ++oid) {
            const uint32_t size = SizeOf(oid);
            FillRecord(buf, size);
            const uint32_t c = e.Set(CVEKBlobDB::SSelector(1, oid), buf.data(), size, 10);
            if (c != vlx::kOk)
                Die("Set", c);
        }
        secs = Since(t0);
        records = n;
    } else if (phase == "list") {
        const auto t0 = Clock::now();
        if (e.Open(db, false) != vlx::kOk)
            Die("Open", 0);
        vlx::TVZUOID oids;
        (void)e.GetOids(1, oids, false);
        for (uint32_t oid : oids) {
            uint32_t size = 0;
            (void)e.GetSize(CVEKBlobDB::SSelector(1, oid), size);
            records += size > 0;
        }
        secs = Since(t0);
    } else if (phase == "read") {
        if (e.Open(db, true) != vlx::kOk)
            Die("Open", 0);
        std::vector<uint32_t> oids(kRandomReads);
        for (uint32_t i = 0; i < kRandomReads; ++i)
            oids[i] = static_cast<uint32_t>(Mix(0xABCD0000ull + i) % n) + 1;
        const auto t0 = Clock::now();
        for (uint32_t oid : oids) {
            uint32_t size = 0;
            const CVEKBlobDB::SSelector sel(1, oid);
            uint32_t c = e.GetSize(sel, size);
            if (c == vlx::kOk)
                c = e.Get(sel, buf.data());
            if (c != vlx::kOk || size != SizeOf(oid) || !CheckRecord(buf.data(), size))
                Die("Get", c);
        }
        secs = Since(t0);
        records = kRandomReads;
    } else if (phase == "optimize") {
        if (e.Open(db, false) != vlx::kOk)
            Die("Open", 0);
        uint32_t count = 0;
        (void)e.GetNumberOfRecords(0, count);
        const auto t0 = Clock::now();
        const uint32_t c = e.Optimize("#" + db + ".opt", nullptr, 0);
        if (c != vlx::kOk)
            Die("Optimize", c);
        secs = Since(t0);
        records = count;
    } else {
        return 2;
    }
    if (e.Close() != vlx::kOk)
        Die("Close", 0);
    std::printf("%.6f %llu\n", secs, static_cast<unsigned long long>(records));
    return 0;
}

// ---- the driver -----------------------------------------------------------
struct SFigure {
    double rate = 0;    // records per second
    long peakKb = 0;    // the phase's peak resident set
};

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

struct SPhaseRuns {
    std::vector<double> rates;
    std::vector<double> peaks;
};

void RemoveDb(const std::string& db)
{
    for (const char* sfx : {"", ".log", ".opt", ".jnl", ".journal"})
        ::unlink((db + sfx).c_str());
}

SRun Must(const std::vector<std::string>& args)
{
    SRun r = Spawn(args);
    if (!r.ok) {
        std::fprintf(stderr, "%s %s failed (exit %d)\n", args[0].c_str(), args.size() > 1 ? args[1].c_str() : "",
                     r.exitCode);
        std::exit(1);
    }
    return r;
}

const char* const kPhases[] = {"insert", "reopen + list", "random read", "optimize", "check (CLI)"};

// One run of every phase at n records; adds each phase's rate and peak.
void RunOnce(uint32_t n, const std::string& db, const std::string& self, const std::string& cli,
             std::map<std::string, SPhaseRuns>& runs)
{
    const std::string ns = std::to_string(n);
    auto own = [&](const char* phase, const char* name) {
        ::sync(); // no phase pays for an earlier one's write-back
        const SRun r = Must({self, "--phase", phase, ns, db});
        double secs = 0;
        unsigned long long records = 0;
        if (std::sscanf(r.out.c_str(), "%lf %llu", &secs, &records) != 2 || secs <= 0)
            Die(phase, 0);
        runs[name].rates.push_back(static_cast<double>(records) / secs);
        runs[name].peaks.push_back(static_cast<double>(r.maxRssKb));
    };
    own("insert", "insert");
    own("list", "reopen + list");
    own("read", "random read");
    own("optimize", "optimize");
    ::sync();
    const SRun c = Must({cli, "check", db, "--quiet"});
    runs["check (CLI)"].rates.push_back(n / c.seconds);
    runs["check (CLI)"].peaks.push_back(static_cast<double>(c.maxRssKb));
    RemoveDb(db);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 5 && std::strcmp(argv[1], "--phase") == 0)
        return RunPhase(argv[2], static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10)), argv[4]);

    std::string dir = vlx::CZUFileSystem::GetTempFolder();
    std::string cli = VLX_CLI_PATH;
    int repeat = 0;
    std::vector<uint32_t> counts;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--dir" && i + 1 < argc)
            dir = argv[++i];
        else if (a == "--cli" && i + 1 < argc)
            cli = argv[++i];
        else if (a == "--repeat" && i + 1 < argc)
            repeat = std::max(1, std::atoi(argv[++i]));
        else if (!a.empty() && a.find_first_not_of("0123456789") == std::string::npos && std::stoul(a) >= 1000 &&
                 std::stoul(a) <= 100000000)
            counts.push_back(static_cast<uint32_t>(std::stoul(a)));
        else {
            std::fprintf(stderr, "usage: scale_bench [--dir DIR] [--repeat R] [--cli PATH] [N...] (1000 <= N <= 1e8)\n");
            return 2;
        }
    }
    if (counts.empty())
        counts = {200000, 20000000};
    const std::string self = SelfPath();
    const std::string db = dir + "/scale_bench.zud";

    // The bases: this program and the tool on an empty database.
    ::unlink(db.c_str());
    const long baseKb = Must({self, "--phase", "base", "1", db}).maxRssKb;
    const long cliBaseKb = Must({cli, "check", db, "--quiet"}).maxRssKb;
    RemoveDb(db);
    std::printf("scale run: records of 16 to 256 bytes (136 on average), class 1, OIDs 1..N, folder %s\n"
                "base peak memory: bench %ld KiB, zutools-cli check %ld KiB (on an empty database)\n",
                dir.c_str(), baseKb, cliBaseKb);

    std::map<uint32_t, std::map<std::string, SFigure>> table;
    for (uint32_t n : counts) {
        // The database, Optimize's copy of it, and room to spare.
        const uint64_t need = static_cast<uint64_t>(n) * 190 * 2 + (1ull << 30);
        if (FreeBytes(dir) < need) {
            std::fprintf(stderr, "N = %u needs %.1f GB free in %s; skipped\n", n, need / 1e9, dir.c_str());
            continue;
        }
        const int r = repeat > 0 ? repeat : (n <= 2000000 ? 3 : 1);
        std::map<std::string, SPhaseRuns> runs;
        for (int i = 0; i < r; ++i)
            RunOnce(n, db, self, cli, runs);
        std::printf("\nN = %u (median of %d run%s)\n", n, r, r > 1 ? "s" : "");
        for (const char* phase : kPhases) {
            SFigure f {Median(runs[phase].rates), static_cast<long>(Median(runs[phase].peaks))};
            const long base = std::strcmp(phase, "check (CLI)") == 0 ? cliBaseKb : baseKb;
            std::printf("  %-16s %12.0f rec/s   peak %8ld KiB, %6.1f bytes/record above the base\n", phase, f.rate,
                        f.peakKb, (f.peakKb - base) * 1024.0 / n);
            table[n][phase] = f;
        }
    }
    if (table.size() >= 2) {
        const uint32_t small = table.begin()->first, large = table.rbegin()->first;
        std::printf("\nlarge / small, each with its goal (N = %u / N = %u)\n", large, small);
        for (const char* phase : kPhases) {
            const double v = table[large][phase].rate / table[small][phase].rate;
            std::printf("  %-16s rate %5.2f [>= 0.80] %s", phase, v, v >= 0.8 ? "met" : "MISSED");
            const long base = std::strcmp(phase, "check (CLI)") == 0 ? cliBaseKb : baseKb;
            const double perRecord = (table[large][phase].peakKb - base) * 1024.0 / large;
            std::printf("   memory %6.1f bytes/record [<= 40] %s\n", perRecord, perRecord <= 40 ? "met" : "MISSED");
        }
    }
    return 0;
}
