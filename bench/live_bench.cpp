// What sharing a database costs and what it allows, in one run: readers and
// writers of one database side by side, in threads of one handle and in
// processes of their own. Every figure is the median of R repetitions that
// run interleaved (each repetition measures every variant once, so drift of
// a shared machine falls on all of them alike), printed with its spread.
//
//   live_bench [--quick] [--json] [--dir DIR] [--repeat R] [--cli PATH]
//
//   1  reads/s of random Gets (~1 KiB records, the file in the page cache)
//      with 1 and 2 threads on one handle, shared and exclusive, and the
//      ratio 2 threads / 1 thread.
//   2  a reader process beside a process that inserts without pause: the
//      reader's reads/s and the writer's inserts/s, each against the same
//      process running alone. The writers of figures 2 and 4 run at sync
//      none: at normal, an insert into freed space and every rewrite wait
//      for the device (about 100 a second here), which hides the turns.
//   3  one handle inserting new records at sync none and normal, shared
//      against SetExclusive(true).
//   4  a check and a copy of a ~400 MB database (--quick: ~40 MB) while a
//      writer process rewrites records: the command-line tool's `check` and
//      `copy` (spawned), and the same work through one handle in one read
//      turn (CReadHold + ReadEachRecord; the copy writes the records into a
//      new database by batches). For each: its time, the writer's Sets/s
//      meanwhile and its longest stall (the longest gap between two of its
//      completed Sets, the edges of the window included).
//
// The helper processes are this program again (--role reader|writer).
// `live_bench --role profile get|set shared|exclusive COUNT [none|normal]`
// runs one kind of operation alone, for perf.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "Spawn.h"
#include "VEKBlobDB.h"

using namespace bench;
using vlx::CVEKBlobDB;
using Sel = CVEKBlobDB::SSelector;
using Clock = std::chrono::steady_clock;

namespace {

#ifndef VLX_CLI_PATH
#define VLX_CLI_PATH ""
#endif

constexpr uint16_t kReadClass = 1;  // the records the readers read
constexpr uint16_t kWriteClass = 2; // the records the writers insert or rewrite

[[noreturn]] void Die(const char* what, uint32_t code)
{
    std::fprintf(stderr, "live_bench: %s failed: %u\n", what, code);
    std::exit(1);
}

// steady_clock is CLOCK_MONOTONIC: one time line for every process.
int64_t NowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

void SleepUntil(int64_t ns)
{
    std::this_thread::sleep_until(Clock::time_point(std::chrono::nanoseconds(ns)));
}

uint64_t Mix(uint64_t x)
{
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// 900..1147 bytes: about 1 KiB.
uint32_t SizeOf(uint32_t oid)
{
    return 900 + static_cast<uint32_t>(Mix(oid) % 248);
}

// A record that does not compress: its OID, then bytes drawn from it.
void FillRecord(std::vector<uint8_t>& buf, uint32_t oid, uint32_t size, uint64_t salt = 0)
{
    buf.resize(std::max<size_t>(buf.size(), size));
    uint64_t s = Mix(oid ^ (salt << 32));
    for (uint32_t i = 0; i < size; i += 8) {
        s = Mix(s);
        std::memcpy(buf.data() + i, &s, std::min<uint32_t>(8, size - i));
    }
    std::memcpy(buf.data(), &oid, sizeof oid);
}

// Every read hands each byte to a CRC-32 and checks the OID in front.
bool CheckRecord(const uint8_t* p, uint32_t oid, uint32_t size)
{
    uint32_t got = 0;
    std::memcpy(&got, p, sizeof got);
    volatile uLong crc = ::crc32(0, p, size);
    (void)crc;
    return got == oid;
}

// ---- statistics -----------------------------------------------------------
struct Stat {
    double med = 0, lo = 0, hi = 0;
};

Stat Summary(std::vector<double> v)
{
    Stat s;
    if (v.empty())
        return s;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    s.med = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    s.lo = v.front();
    s.hi = v.back();
    return s;
}

struct Row {
    std::string figure, name, unit;
    Stat s;
};

std::vector<Row> gRows;
std::map<std::string, std::string> gFirstFailure; // what the first failed run of each command printed
std::map<std::string, std::vector<double>> gSamples; // "figure|name|unit" -> samples
std::vector<std::string> gOrder;

void Add(const std::string& fig, const std::string& name, const std::string& unit, double v)
{
    const std::string key = fig + "|" + name + "|" + unit;
    if (!gSamples.count(key))
        gOrder.push_back(key);
    gSamples[key].push_back(v);
}

std::string Fmt(double v)
{
    char b[32];
    if (v >= 1000)
        std::snprintf(b, sizeof b, "%.0f", v);
    else if (v >= 10)
        std::snprintf(b, sizeof b, "%.1f", v);
    else
        std::snprintf(b, sizeof b, "%.3f", v);
    return b;
}

void Print(bool json)
{
    for (const std::string& key : gOrder) {
        const size_t a = key.find('|'), b = key.find('|', a + 1);
        gRows.push_back({key.substr(0, a), key.substr(a + 1, b - a - 1), key.substr(b + 1), Summary(gSamples[key])});
    }
    if (json) {
        std::printf("[\n");
        for (size_t i = 0; i < gRows.size(); ++i) {
            const Row& r = gRows[i];
            std::printf("  {\"figure\": \"%s\", \"name\": \"%s\", \"unit\": \"%s\", \"median\": %.6g, \"min\": %.6g, "
                        "\"max\": %.6g, \"n\": %zu}%s\n",
                        r.figure.c_str(), r.name.c_str(), r.unit.c_str(), r.s.med, r.s.lo, r.s.hi,
                        gSamples[r.figure + "|" + r.name + "|" + r.unit].size(), i + 1 < gRows.size() ? "," : "");
        }
        std::printf("]\n");
        return;
    }
    std::string last;
    for (const Row& r : gRows) {
        if (r.figure != last)
            std::printf("\n%s\n", r.figure.c_str());
        last = r.figure;
        std::printf("  %-46s %12s %-9s (%s .. %s)\n", r.name.c_str(), Fmt(r.s.med).c_str(), r.unit.c_str(),
                    Fmt(r.s.lo).c_str(), Fmt(r.s.hi).c_str());
    }
}

// ---- helper processes -----------------------------------------------------
// reader DB N START_NS END_NS: random Gets of class 1 (OIDs 1..N) from START
// to END; prints "reads errors late_ns" (late: ready only after START).
int RoleReader(char** argv)
{
    const std::string path = argv[0];
    const uint32_t n = static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 10));
    const int64_t start = std::strtoll(argv[2], nullptr, 10), end = std::strtoll(argv[3], nullptr, 10);
    CVEKBlobDB db;
    uint32_t r = db.Open(path, true);
    if (r != vlx::kOk)
        Die("reader Open", r);
    std::vector<uint8_t> buf(4096);
    uint64_t reads = 0, errors = 0, x = static_cast<uint64_t>(::getpid());
    const int64_t lateNs = std::max<int64_t>(0, NowNs() - start);
    SleepUntil(start);
    while (NowNs() < end) {
        for (int i = 0; i < 64; ++i) {
            x = Mix(x);
            const uint32_t oid = static_cast<uint32_t>(x % n) + 1;
            r = db.Get(Sel(kReadClass, oid), buf.data());
            if (r != vlx::kOk || !CheckRecord(buf.data(), oid, SizeOf(oid)))
                ++errors;
            ++reads;
        }
    }
    std::printf("%llu %llu %lld\n", static_cast<unsigned long long>(reads), static_cast<unsigned long long>(errors),
                static_cast<long long>(lateNs));
    (void)db.Close();
    return 0;
}

// writer DB SYNC EXCL CYCLE START_NS END_NS STOPFILE: Sets of class 2 from
// START until END (or until STOPFILE exists, when END is 0). CYCLE 0: every
// Set inserts a new record, and they are all removed again afterwards
// (untimed); otherwise OIDs 1..CYCLE are rewritten round and round. Prints
// "sets errors late_ns", then the completion time of every Set (int64 ns,
// raw).
int RoleWriter(char** argv)
{
    const std::string path = argv[0];
    const auto sync = static_cast<vlx::ESyncLevel>(std::atoi(argv[1]));
    const bool excl = std::atoi(argv[2]) != 0;
    const uint32_t cycle = static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10));
    const int64_t start = std::strtoll(argv[4], nullptr, 10), end = std::strtoll(argv[5], nullptr, 10);
    const std::string stopFile = argv[6];
    CVEKBlobDB db;
    db.SetExclusive(excl);
    db.SetSyncLevel(sync);
    uint32_t r = db.Open(path, false);
    if (r != vlx::kOk)
        Die("writer Open", r);
    std::vector<int64_t> done;
    done.reserve(1 << 20);
    std::vector<uint8_t> buf(4096);
    uint64_t errors = 0;
    uint32_t oid = 0;
    const int64_t lateNs = std::max<int64_t>(0, NowNs() - start);
    SleepUntil(start);
    for (uint64_t i = 0;; ++i) {
        if (end != 0 ? NowNs() >= end : (i % 32 == 0 && ::access(stopFile.c_str(), F_OK) == 0))
            break;
        oid = cycle ? oid % cycle + 1 : oid + 1;
        const uint32_t size = SizeOf(oid);
        FillRecord(buf, oid, size, i);
        r = db.Set(Sel(kWriteClass, oid), buf.data(), size, 10);
        if (r != vlx::kOk)
            ++errors;
        else
            done.push_back(NowNs());
    }
    std::printf("%zu %llu %lld\n", done.size(), static_cast<unsigned long long>(errors), static_cast<long long>(lateNs));
    std::fflush(stdout);
    if (!done.empty())
        (void)::write(1, done.data(), done.size() * sizeof(int64_t));
    if (cycle == 0) {
        db.SetSyncLevel(vlx::kSyncNone);
        (void)db.RemoveSelector(kWriteClass);
    }
    (void)db.Close();
    return 0;
}

// The helpers start together at a time set this far ahead; one that was
// not ready by then (a loaded machine) is counted in "started late".
constexpr int64_t kLeadNs = 1'000'000'000;
double gLateMs = 0;
int gLateRuns = 0;

void NoteLate(long long ns)
{
    if (ns > 0) {
        ++gLateRuns;
        gLateMs = std::max(gLateMs, ns / 1e6);
    }
}

struct SWriterOut {
    uint64_t sets = 0, errors = 0;
    std::vector<int64_t> done;
    bool ok = false;
};

SWriterOut ParseWriter(const SRun& run)
{
    SWriterOut w;
    const size_t nl = run.out.find('\n');
    if (!run.ok || nl == std::string::npos)
        return w;
    unsigned long long s = 0, e = 0;
    long long late = 0;
    if (std::sscanf(run.out.c_str(), "%llu %llu %lld", &s, &e, &late) != 3)
        return w;
    NoteLate(late);
    w.sets = s;
    w.errors = e;
    const size_t bytes = run.out.size() - nl - 1;
    w.done.resize(bytes / sizeof(int64_t));
    std::memcpy(w.done.data(), run.out.data() + nl + 1, w.done.size() * sizeof(int64_t));
    w.ok = true;
    return w;
}

// Sets completed in [from, to) per second, and the longest time in that
// window without a completed Set (a gap open at either edge counts to it).
void Window(const std::vector<int64_t>& done, int64_t from, int64_t to, double& rate, double& maxGapMs)
{
    uint64_t count = 0;
    int64_t prev = from, gap = 0;
    for (int64_t t : done) {
        if (t < from)
            continue;
        if (t >= to)
            break;
        ++count;
        gap = std::max(gap, t - prev);
        prev = t;
    }
    gap = std::max(gap, to - prev);
    rate = count / ((to - from) / 1e9);
    maxGapMs = gap / 1e6;
}

struct SConfig {
    std::string dir, cli, self;
    int repeat = 5;
    bool quick = false;
    uint32_t readRecords = 100000;  // figures 1 and 2: ~100 MB
    double readSeconds = 1.0;       // figure 1, per run
    double pairSeconds = 2.0;       // figure 2, per run
    uint32_t insertRecords = 50000; // figure 3, per run
    uint32_t bigRecords = 400000;   // figure 4: ~400 MB
};

std::string Path(const SConfig& c, const std::string& name)
{
    return c.dir + "/" + name;
}

void RemoveDb(const std::string& p)
{
    for (const char* ext : {"", ".jou", ".zushm", ".log"})
        (void)::unlink((p + ext).c_str());
}

// A database of n class-1 records, written by batches at sync none.
void Build(const std::string& path, uint32_t n)
{
    RemoveDb(path);
    CVEKBlobDB db;
    db.SetExclusive(true);
    db.SetSyncLevel(vlx::kSyncNone);
    uint32_t r = db.Create(path, 0);
    if (r != vlx::kOk)
        Die("Create", r);
    CVEKBlobDB::CBatch batch;
    std::vector<uint8_t> buf(4096);
    for (uint32_t oid = 1; oid <= n; ++oid) {
        FillRecord(buf, oid, SizeOf(oid));
        batch.Set(Sel(kReadClass, oid), buf.data(), SizeOf(oid), 0);
        if (batch.Count() == 20000 || oid == n) {
            r = db.WriteBatch(batch);
            if (r != vlx::kOk)
                Die("WriteBatch", r);
            batch.Clear();
        }
    }
    r = db.Close();
    if (r != vlx::kOk)
        Die("Close", r);
}

// Reads the whole file once so that it is in the page cache.
void Warm(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    std::vector<char> buf(1 << 20);
    while (::read(fd, buf.data(), buf.size()) > 0) {
    }
    ::close(fd);
}

// ---- figure 1 -------------------------------------------------------------
double ReadsPerSecond(CVEKBlobDB& db, uint32_t n, int threads, double seconds)
{
    std::atomic<uint64_t> total {0};
    std::atomic<bool> bad {false};
    const int64_t start = NowNs() + 20'000'000, end = start + static_cast<int64_t>(seconds * 1e9);
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; ++t)
        ts.emplace_back([&, t] {
            std::vector<uint8_t> buf(4096);
            uint64_t x = Mix(static_cast<uint64_t>(t) + 77), reads = 0;
            SleepUntil(start);
            while (NowNs() < end) {
                for (int i = 0; i < 64; ++i) {
                    x = Mix(x);
                    const uint32_t oid = static_cast<uint32_t>(x % n) + 1;
                    if (db.Get(Sel(kReadClass, oid), buf.data()) != vlx::kOk ||
                        !CheckRecord(buf.data(), oid, SizeOf(oid)))
                        bad = true;
                    ++reads;
                }
            }
            total += reads;
        });
    for (std::thread& t : ts)
        t.join();
    if (bad)
        Die("Get (figure 1)", 0);
    return total / seconds;
}

// CRC-32 rounds of 1 KiB per second in threads that share nothing: how
// far 2 threads can go at all on the machine as it is loaded now.
double CrcPerSecond(int threads, double seconds)
{
    std::atomic<uint64_t> total {0};
    const int64_t start = NowNs() + 20'000'000, end = start + static_cast<int64_t>(seconds * 1e9);
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; ++t)
        ts.emplace_back([&, t] {
            std::vector<uint8_t> buf;
            FillRecord(buf, static_cast<uint32_t>(t) + 1, 1024);
            uint64_t rounds = 0;
            uLong crc = 0;
            SleepUntil(start);
            while (NowNs() < end) {
                for (int i = 0; i < 64; ++i)
                    crc = ::crc32(crc, buf.data(), 1024);
                rounds += 64;
            }
            volatile uLong keep = crc;
            (void)keep;
            total += rounds;
        });
    for (std::thread& t : ts)
        t.join();
    return total / seconds;
}

void Figure1(const SConfig& c, const std::string& db1)
{
    const char* fig = "1 reads/s, threads of one handle";
    for (int rep = 0; rep < c.repeat; ++rep) {
        const double one = CrcPerSecond(1, c.readSeconds), two = CrcPerSecond(2, c.readSeconds);
        Add(fig, "machine: CRC-32 only, ratio 2/1 threads", "x", two / one);
        for (bool excl : {false, true}) {
            CVEKBlobDB db;
            db.SetExclusive(excl);
            const uint32_t r = db.Open(db1, true);
            if (r != vlx::kOk)
                Die("Open (figure 1)", r);
            const std::string mode = excl ? "exclusive" : "shared";
            // Alternate which of the two goes first.
            double one = 0, two = 0;
            if (rep % 2) {
                two = ReadsPerSecond(db, c.readRecords, 2, c.readSeconds);
                one = ReadsPerSecond(db, c.readRecords, 1, c.readSeconds);
            } else {
                one = ReadsPerSecond(db, c.readRecords, 1, c.readSeconds);
                two = ReadsPerSecond(db, c.readRecords, 2, c.readSeconds);
            }
            Add(fig, mode + ", 1 thread", "reads/s", one);
            Add(fig, mode + ", 2 threads", "reads/s", two);
            Add(fig, mode + ", ratio 2/1 (goal >= 1.8)", "x", two / one);
            (void)db.Close();
        }
    }
}

// ---- figure 2 -------------------------------------------------------------
std::vector<std::string> ReaderArgs(const SConfig& c, const std::string& db, int64_t start, int64_t end)
{
    return {c.self, "--role", "reader", db, std::to_string(c.readRecords), std::to_string(start), std::to_string(end)};
}

std::vector<std::string> WriterArgs(const SConfig& c, const std::string& db, vlx::ESyncLevel sync, bool excl,
                                    uint32_t cycle, int64_t start, int64_t end, const std::string& stopFile)
{
    return {c.self,
            "--role",
            "writer",
            db,
            std::to_string(static_cast<int>(sync)),
            excl ? "1" : "0",
            std::to_string(cycle),
            std::to_string(start),
            std::to_string(end),
            stopFile.empty() ? "-" : stopFile};
}

double ReaderRate(const SRun& run, double seconds)
{
    unsigned long long reads = 0, errors = 0;
    long long late = 0;
    if (!run.ok || std::sscanf(run.out.c_str(), "%llu %llu %lld", &reads, &errors, &late) != 3 || errors != 0)
        Die("reader process", static_cast<uint32_t>(errors));
    NoteLate(late);
    return reads / seconds;
}

void Figure2(const SConfig& c, const std::string& db1)
{
    const char* fig = "2 processes: reader beside an inserting writer (sync none)";
    const double secs = c.pairSeconds;
    const int64_t len = static_cast<int64_t>(secs * 1e9);
    for (int rep = 0; rep < c.repeat; ++rep) {
        // alone: reader; alone: writer; together.
        for (int mode = 0; mode < 3; ++mode) {
            const int m = (mode + rep) % 3;
            ::sync();
            const int64_t start = NowNs() + kLeadNs, end = start + len;
            SRun rr, wr;
            std::thread tr, tw;
            if (m != 1)
                tr = std::thread([&] { rr = Spawn(ReaderArgs(c, db1, start, end)); });
            if (m != 0)
                tw = std::thread(
                    [&] { wr = Spawn(WriterArgs(c, db1, vlx::kSyncNone, false, 0, start, end, "")); });
            if (tr.joinable())
                tr.join();
            if (tw.joinable())
                tw.join();
            if (m != 1)
                Add(fig, m == 0 ? "reader alone" : "reader beside the writer", "reads/s", ReaderRate(rr, secs));
            if (m != 0) {
                const SWriterOut w = ParseWriter(wr);
                if (!w.ok || w.errors)
                    Die("writer process", static_cast<uint32_t>(w.errors));
                double rate = 0, gap = 0;
                Window(w.done, start, end, rate, gap);
                Add(fig, m == 1 ? "writer alone" : "writer beside the reader", "inserts/s", rate);
                Add(fig, m == 1 ? "writer alone, longest stall" : "writer beside the reader, longest stall", "ms",
                    gap);
            }
        }
    }
}

// ---- figure 3 -------------------------------------------------------------
void Figure3(const SConfig& c)
{
    const char* fig = "3 one handle inserting, shared vs exclusive";
    const std::string path = Path(c, "insert.zud");
    std::vector<uint8_t> buf(4096);
    std::map<std::string, double> last;
    for (int rep = 0; rep < c.repeat; ++rep) {
        for (int k = 0; k < 4; ++k) {
            const int v = (k + rep) % 4;
            const bool excl = v & 1;
            const auto sync = v & 2 ? vlx::kSyncNormal : vlx::kSyncNone;
            RemoveDb(path);
            ::sync();
            CVEKBlobDB db;
            db.SetExclusive(excl);
            db.SetSyncLevel(sync);
            uint32_t r = db.Create(path, 0);
            if (r != vlx::kOk)
                Die("Create (figure 3)", r);
            const auto t0 = Clock::now();
            for (uint32_t oid = 1; oid <= c.insertRecords; ++oid) {
                FillRecord(buf, oid, SizeOf(oid));
                r = db.Set(Sel(kWriteClass, oid), buf.data(), SizeOf(oid), 10);
                if (r != vlx::kOk)
                    Die("Set (figure 3)", r);
            }
            const double s = std::chrono::duration<double>(Clock::now() - t0).count();
            (void)db.Close();
            const std::string name =
                std::string(sync == vlx::kSyncNone ? "sync none" : "sync normal") + (excl ? ", exclusive" : ", shared");
            Add(fig, name, "inserts/s", c.insertRecords / s);
            last[name] = c.insertRecords / s;
        }
        for (const char* s : {"sync none", "sync normal"}) {
            const double sh = last[std::string(s) + ", shared"], ex = last[std::string(s) + ", exclusive"];
            Add(fig, std::string(s) + ": cost of sharing (goal <= 10)", "%", 100.0 * (ex - sh) / ex);
        }
    }
    RemoveDb(path);
}

// ---- figure 4 -------------------------------------------------------------
// A check through one handle: every record, in one read turn.
bool HoldCheck(const std::string& path)
{
    CVEKBlobDB db;
    if (db.Open(path, true) != vlx::kOk)
        return false;
    bool good = true;
    {
        CVEKBlobDB::CReadHold hold(db);
        if (hold.Result() != vlx::kOk)
            return false;
        const uint32_t r = db.ReadEachRecord([&](const Sel& sel, const uint8_t* data, uint32_t size) {
            if (sel.Class == kReadClass) {
                if (!CheckRecord(data, sel.Oid, size))
                    good = false;
            } else {
                volatile uLong crc = ::crc32(0, data, size);
                (void)crc;
            }
            return true;
        });
        good = good && r == vlx::kOk;
    }
    return db.Close() == vlx::kOk && good;
}

// A copy through one handle: every record, in one read turn, into a new
// database by batches of about 32 MB, synced once at the end.
bool HoldCopy(const std::string& path, const std::string& out)
{
    RemoveDb(out);
    CVEKBlobDB db, dst;
    if (db.Open(path, true) != vlx::kOk)
        return false;
    dst.SetExclusive(true);
    dst.SetSyncLevel(vlx::kSyncNone);
    if (dst.Create(out, 0) != vlx::kOk)
        return false;
    bool good = true;
    {
        CVEKBlobDB::CReadHold hold(db);
        if (hold.Result() != vlx::kOk)
            return false;
        CVEKBlobDB::CBatch batch;
        uint64_t held = 0;
        const uint32_t r = db.ReadEachRecord([&](const Sel& sel, const uint8_t* data, uint32_t size) {
            batch.Set(sel, data, size, 0);
            held += size;
            if (held >= (32u << 20)) {
                good = good && dst.WriteBatch(batch) == vlx::kOk;
                batch.Clear();
                held = 0;
            }
            return good;
        });
        if (batch.Count())
            good = good && dst.WriteBatch(batch) == vlx::kOk;
        good = good && r == vlx::kOk;
    }
    good = good && dst.Flush() == vlx::kOk && dst.Close() == vlx::kOk;
    (void)db.Close();
    RemoveDb(out);
    return good;
}

void Figure4(const SConfig& c, const std::string& big)
{
    const std::string fig = "4 check and copy of a " + std::to_string(c.bigRecords / 1000) +
                            " MB database beside a writer (rewrites, sync none)";
    const std::string out = Path(c, "copy.zud");
    const std::string stop = Path(c, "writer.stop");
    struct Op {
        const char* name;
        std::function<bool()> run;
    };
    std::vector<Op> ops = {
        {"cli check",
         [&] {
             const SRun r = Spawn({c.cli, "check", big}, true);
             if (!r.ok && !gFirstFailure.count("check"))
                 gFirstFailure["check"] = "exit " + std::to_string(r.exitCode) + ": " + r.out;
             return r.ok;
         }},
        {"cli copy",
         [&] {
             (void)::unlink(out.c_str());
             const SRun r = Spawn({c.cli, "copy", big, out}, true);
             if (!r.ok && !gFirstFailure.count("copy"))
                 gFirstFailure["copy"] = "exit " + std::to_string(r.exitCode) + ": " + r.out;
             RemoveDb(out);
             return r.ok;
         }},
        {"hold check", [&] { return HoldCheck(big); }},
        {"hold copy", [&] { return HoldCopy(big, out); }},
    };
    for (int rep = 0; rep < c.repeat; ++rep)
        for (size_t k = 0; k < ops.size(); ++k) {
            const Op& op = ops[(k + rep) % ops.size()];
            (void)::unlink(stop.c_str());
            ::sync();
            Warm(big);
            // The writer runs alone for a while, then beside the operation,
            // then alone again until told to stop.
            const int64_t start = NowNs() + kLeadNs;
            SRun wr;
            std::thread tw([&] { wr = Spawn(WriterArgs(c, big, vlx::kSyncNone, false, 5000, start, 0, stop)); });
            SleepUntil(start + 700'000'000);
            const int64_t t0 = NowNs();
            const bool ok = op.run();
            const int64_t t1 = NowNs();
            SleepUntil(t1 + 500'000'000);
            if (int fd = ::open(stop.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600); fd >= 0)
                ::close(fd);
            tw.join();
            (void)::unlink(stop.c_str());
            const SWriterOut w = ParseWriter(wr);
            if (!w.ok)
                Die("writer process (figure 4)", 0);
            double before = 0, gapBefore = 0, during = 0, gap = 0;
            Window(w.done, start, t0, before, gapBefore);
            Window(w.done, t0, t1, during, gap);
            const std::string n = op.name;
            Add(fig, n + ": time", "s", (t1 - t0) / 1e9);
            Add(fig, n + ": writer Sets/s meanwhile", "Sets/s", during);
            Add(fig, n + ": writer's longest stall", "ms", gap);
            Add(fig, n + ": writer Sets/s alone (before)", "Sets/s", before);
            Add(fig, n + ": failed runs", "", ok ? 0 : 1);
            Add(fig, n + ": writer errors", "", static_cast<double>(w.errors));
            // Whether a failure says more than that the tool read while the
            // writer wrote: the same check with nobody writing.
            if (n == "cli check")
                Add(fig, "cli check with the writer stopped: failed runs", "", Spawn({c.cli, "check", big}).ok ? 0 : 1);
        }
}

// profile get|set shared|exclusive COUNT [none|normal]: COUNT random Gets of
// a database of 20,000 records, or COUNT inserts (at sync none unless told)
// into a new one, alone in this process, for perf stat / perf record.
int RoleProfile(char** argv)
{
    const bool get = std::strcmp(argv[0], "get") == 0;
    const bool excl = std::strcmp(argv[1], "exclusive") == 0;
    const uint32_t count = static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10));
    const char* tmp = std::getenv("TMPDIR");
    std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/live_bench.XXXXXX";
    if (!::mkdtemp(dir.data()))
        Die("mkdtemp", static_cast<uint32_t>(errno));
    const std::string path = dir + "/profile.zud";
    constexpr uint32_t kRecords = 20000;
    if (get)
        Build(path, kRecords);
    CVEKBlobDB db;
    db.SetExclusive(excl);
    db.SetSyncLevel(argv[3] && std::strcmp(argv[3], "normal") == 0 ? vlx::kSyncNormal : vlx::kSyncNone);
    uint32_t r = get ? db.Open(path, true) : db.Create(path, 0);
    if (r != vlx::kOk)
        Die("Open (profile)", r);
    std::vector<uint8_t> buf(4096);
    uint64_t x = 1;
    const auto t0 = Clock::now();
    for (uint32_t i = 1; i <= count; ++i) {
        if (get) {
            x = Mix(x);
            const uint32_t oid = static_cast<uint32_t>(x % kRecords) + 1;
            r = db.Get(Sel(kReadClass, oid), buf.data());
        } else {
            FillRecord(buf, i, SizeOf(i));
            r = db.Set(Sel(kWriteClass, i), buf.data(), SizeOf(i), 10);
        }
        if (r != vlx::kOk)
            Die("profile operation", r);
    }
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    std::printf("%.2f us per operation\n", secs * 1e6 / count);
    (void)db.Close();
    RemoveDb(path);
    ::rmdir(dir.c_str());
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc > 2 && std::strcmp(argv[1], "--role") == 0) {
        if (std::strcmp(argv[2], "reader") == 0 && argc == 7)
            return RoleReader(argv + 3);
        if (std::strcmp(argv[2], "writer") == 0 && argc == 10)
            return RoleWriter(argv + 3);
        if (std::strcmp(argv[2], "profile") == 0 && (argc == 6 || argc == 7))
            return RoleProfile(argv + 3);
        std::fprintf(stderr, "live_bench: bad role\n");
        return 2;
    }
    SConfig c;
    c.cli = VLX_CLI_PATH;
    c.self = SelfPath();
    bool json = false, repeatGiven = false;
    std::string figures = "1234";
    const char* tmp = std::getenv("TMPDIR");
    c.dir = tmp && *tmp ? tmp : "/tmp";
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--quick")
            c.quick = true;
        else if (a == "--json")
            json = true;
        else if (a == "--dir" && i + 1 < argc)
            c.dir = argv[++i];
        else if (a == "--cli" && i + 1 < argc)
            c.cli = argv[++i];
        else if (a == "--repeat" && i + 1 < argc)
            c.repeat = std::max(1, std::atoi(argv[++i])), repeatGiven = true;
        else if (a == "--figures" && i + 1 < argc)
            figures = argv[++i];
        else {
            std::fprintf(stderr,
                         "usage: live_bench [--quick] [--json] [--dir DIR] [--repeat R] [--cli PATH] [--figures 1234]\n");
            return 2;
        }
    }
    if (c.quick) {
        c.readRecords = 20000;
        c.readSeconds = 0.3;
        c.pairSeconds = 0.5;
        c.insertRecords = 5000;
        c.bigRecords = 40000;
        if (!repeatGiven)
            c.repeat = 3;
    }
    // A folder of our own for the databases.
    std::string tmpl = c.dir + "/live_bench.XXXXXX";
    if (!::mkdtemp(tmpl.data()))
        Die("mkdtemp", static_cast<uint32_t>(errno));
    c.dir = tmpl;
    const std::string db1 = Path(c, "read.zud"), big = Path(c, "big.zud");
    double loadStart[1] = {0};
    (void)::getloadavg(loadStart, 1);
    std::fprintf(stderr, "live_bench: %d repetitions, databases in %s\n", c.repeat, c.dir.c_str());
    if (figures.find_first_of("12") != std::string::npos) {
        Build(db1, c.readRecords);
        Warm(db1);
        if (figures.find('1') != std::string::npos) {
            std::fprintf(stderr, "figure 1\n");
            Figure1(c, db1);
        }
        if (figures.find('2') != std::string::npos) {
            std::fprintf(stderr, "figure 2\n");
            Figure2(c, db1);
        }
        RemoveDb(db1);
    }
    if (figures.find('3') != std::string::npos) {
        std::fprintf(stderr, "figure 3\n");
        Figure3(c);
    }
    if (figures.find('4') != std::string::npos) {
        std::fprintf(stderr, "figure 4: building %u records\n", c.bigRecords);
        Build(big, c.bigRecords);
        std::fprintf(stderr, "figure 4\n");
        Figure4(c, big);
        RemoveDb(big);
    }
    ::rmdir(c.dir.c_str());
    double loadEnd[1] = {0};
    (void)::getloadavg(loadEnd, 1);
    Add("0 machine (2 cores shared with others)", "load average (1 min), start", "", loadStart[0]);
    Add("0 machine (2 cores shared with others)", "load average (1 min), end", "", loadEnd[0]);
    Add("0 machine (2 cores shared with others)", "helper runs started late (goal 0)", "", gLateRuns);
    Add("0 machine (2 cores shared with others)", "the latest start", "ms", gLateMs);
    Print(json);
    for (const auto& [command, what] : gFirstFailure)
        std::fprintf(stderr, "first failed run of zutools-cli %s: %s\n", command.c_str(), what.c_str());
    return 0;
}
