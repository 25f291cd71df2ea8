// One engine object used by many threads at once: readers of every kind
// beside writers (and a rebuild now and then), in shared and in exclusive
// mode, with a second handle of the same process writing meanwhile. Every
// payload describes itself (selector, version, length, checksum), so a read
// that returns torn or foreign bytes, or an older version than one already
// seen, is caught; at the end the database holds exactly the last writes.
// The thread lock of the engine is tested on its own as well.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include "TestUtil.h"
#include "TurnLock.h"
#include "ZUSupport.h"

namespace vlx::test {
namespace {

// ---- Self-describing payloads:
// class (2) | oid (4) | version (4) | length (4) | checksum (4) | body.
constexpr uint32_t kHead = 18;
constexpr uint32_t kMaxPayload = 4096;

uint32_t Fnv(const uint8_t* p, size_t n, uint32_t h = 2166136261u)
{
    for (size_t i = 0; i < n; ++i)
        h = (h ^ p[i]) * 16777619u;
    return h;
}

std::vector<uint8_t> MakePayload(const Sel& sel, uint32_t version)
{
    const uint32_t seed = sel.Oid * 2654435761u ^ version * 40503u ^ sel.Class;
    const uint32_t size = kHead + seed % (kMaxPayload - kHead);
    std::vector<uint8_t> p(size);
    std::memcpy(&p[0], &sel.Class, 2);
    std::memcpy(&p[2], &sel.Oid, 4);
    std::memcpy(&p[6], &version, 4);
    std::memcpy(&p[10], &size, 4);
    // The first half of the body repeats a short pattern (so that a
    // compressing database stores it compressed), the rest is noise.
    uint32_t x = seed | 1;
    for (uint32_t i = kHead; i < size; ++i) {
        if (i < kHead + (size - kHead) / 2) {
            p[i] = static_cast<uint8_t>(seed >> (i % 4 * 8)) + static_cast<uint8_t>(i % 16);
        } else {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            p[i] = static_cast<uint8_t>(x);
        }
    }
    const uint32_t sum = Fnv(p.data() + kHead, size - kHead, Fnv(p.data(), 14));
    std::memcpy(&p[14], &sum, 4);
    return p;
}

// The version the bytes carry, or an explanation of what is wrong with them
// (size: what the engine says the record holds).
bool CheckPayload(const Sel& sel, const uint8_t* p, uint32_t size, uint32_t& version, std::string& why)
{
    if (size < kHead || size > kMaxPayload) {
        why = "size " + std::to_string(size);
        return false;
    }
    uint16_t c = 0;
    uint32_t oid = 0, len = 0, sum = 0;
    std::memcpy(&c, &p[0], 2);
    std::memcpy(&oid, &p[2], 4);
    std::memcpy(&version, &p[6], 4);
    std::memcpy(&len, &p[10], 4);
    std::memcpy(&sum, &p[14], 4);
    if (c != sel.Class || oid != sel.Oid) {
        why = "foreign record " + std::to_string(c) + "/" + std::to_string(oid);
        return false;
    }
    if (len != size) {
        why = "length " + std::to_string(len) + " for size " + std::to_string(size);
        return false;
    }
    if (sum != Fnv(p + kHead, size - kHead, Fnv(p, 14)) || MakePayload(sel, version) != std::vector<uint8_t>(p, p + size)) {
        why = "torn bytes (version " + std::to_string(version) + ")";
        return false;
    }
    return true;
}

// What the threads found wrong, kept for the report at the end.
class CFaults {
public:
    void Add(const std::string& what)
    {
        std::lock_guard<std::mutex> g(m_m);
        ++m_count;
        if (m_first.size() < 20)
            m_first.push_back(what);
    }
    ::testing::AssertionResult None() const
    {
        if (m_count == 0)
            return ::testing::AssertionSuccess();
        std::ostringstream s;
        s << m_count << " faults:";
        for (const auto& f : m_first)
            s << "\n  " << f;
        return ::testing::AssertionFailure() << s.str();
    }

private:
    std::mutex m_m;
    size_t m_count = 0;
    std::vector<std::string> m_first;
};

// The error and warning lines of a log.
std::string Errors(const CapturedLog& log)
{
    std::istringstream in(log.Text());
    std::string line, out;
    while (std::getline(in, line))
        if (line.find(" E ") != std::string::npos || line.find(" W ") != std::string::npos)
            out += line + "\n";
    return out;
}

std::string Name(const Sel& s)
{
    return std::to_string(s.Class) + "/" + std::to_string(s.Oid);
}

struct SConfig {
    const char* Name;
    bool Exclusive;
    bool Cache;
    bool Compressed;
    bool SecondHandle; // shared only: another handle of this process writes too
};

void PrintTo(const SConfig& c, std::ostream* os) { *os << c.Name; }

const SConfig kConfigs[] = {
    {"Shared", false, false, false, false},
    {"SharedCachedCompressed", false, true, true, false},
    {"SharedWithSecondHandle", false, false, true, true},
    {"Exclusive", true, false, false, false},
    {"ExclusiveCachedCompressed", true, true, true, false},
};

constexpr uint16_t kClassA = 7; // written through the first handle
constexpr uint16_t kClassB = 8; // through the second one (when there is one)
constexpr uint32_t kOids = 48;
constexpr int kWriters = 2;
constexpr int kReaders = 3;
constexpr int kWriterOps = 70;

class ThreadStress : public ::testing::TestWithParam<SConfig> {
protected:
    // The last version written of every selector (0: removed); each
    // selector has one writing thread, which alone touches its slot.
    uint32_t& Expected(const Sel& s) { return m_expected[s.Class == kClassA ? 0 : 1][s.Oid]; }

    // One writer: Set, Remove and batches of its own selectors (oids with
    // oid % parts == part) of class c; with rebuild, an Optimize now and then.
    void Writer(CVEKBlobDB& db, uint16_t c, uint32_t part, uint32_t parts, bool rebuild)
    {
        std::mt19937 rng(1234 + c * 10 + part);
        std::vector<uint32_t> own;
        for (uint32_t oid = 1; oid <= kOids; ++oid)
            if (oid % parts == part)
                own.push_back(oid);
        const auto pick = [&] { return Sel(c, own[rng() % own.size()]); };
        for (int op = 0; op < kWriterOps; ++op) {
            const uint32_t r = rng() % 100;
            if (rebuild && op % 25 == 24) {
                const CResult res = db.Optimize("#" + CZUFileSystem::GetTempFileName("THR"), nullptr, 0);
                if (res != kOk)
                    m_faults.Add("Optimize: " + std::to_string(res));
            } else if (r < 55) {
                const Sel s = pick();
                const uint32_t v = ++m_version;
                const auto p = MakePayload(s, v);
                const CResult res = db.Set(s, p.data(), static_cast<uint32_t>(p.size()), 10);
                if (res != kOk)
                    m_faults.Add("Set " + Name(s) + ": " + std::to_string(res));
                else
                    Expected(s) = v;
            } else if (r < 72) {
                const Sel s = pick();
                const CResult res = db.Remove(s);
                const uint32_t want = Expected(s) ? kOk : kErrNoRecord;
                if (res != want)
                    m_faults.Add("Remove " + Name(s) + ": " + std::to_string(res) + " not " + std::to_string(want));
                Expected(s) = 0;
            } else {
                CVEKBlobDB::CBatch batch;
                std::map<uint32_t, uint32_t> after; // oid -> version (0: removed)
                const int n = 2 + static_cast<int>(rng() % 4);
                for (int i = 0; i < n; ++i) {
                    const Sel s = pick();
                    const bool present = after.count(s.Oid) ? after[s.Oid] != 0 : Expected(s) != 0;
                    if (present && rng() % 3 == 0) {
                        batch.Remove(s);
                        after[s.Oid] = 0;
                    } else {
                        const uint32_t v = ++m_version;
                        const auto p = MakePayload(s, v);
                        batch.Set(s, p.data(), static_cast<uint32_t>(p.size()));
                        after[s.Oid] = v;
                    }
                }
                const CResult res = db.WriteBatch(batch);
                if (res != kOk)
                    m_faults.Add("WriteBatch: " + std::to_string(res));
                else
                    for (const auto& [oid, v] : after)
                        Expected(Sel(c, oid)) = v;
            }
        }
    }

    // One reader, until the writers are done (and at least a few rounds):
    // every kind of read, each result checked.
    void Reader(CVEKBlobDB& db, int id)
    {
        std::mt19937 rng(99 + id);
        std::map<Sel, uint32_t> seen; // the highest version read of each selector
        std::vector<uint8_t> buf(kMaxPayload);
        const auto took = [&](const Sel& s, const uint8_t* p, uint32_t size, const char* how) {
            uint32_t v = 0;
            std::string why;
            if (!CheckPayload(s, p, size, v, why)) {
                m_faults.Add(std::string(how) + " " + Name(s) + ": " + why);
                return;
            }
            uint32_t& top = seen[s];
            if (v < top)
                m_faults.Add(std::string(how) + " " + Name(s) + ": version " + std::to_string(v) + " after " +
                             std::to_string(top));
            top = std::max(top, v);
        };
        const auto anySel = [&] {
            return Sel(rng() % 2 ? kClassA : kClassB, 1 + static_cast<uint32_t>(rng() % kOids));
        };
        for (int round = 0; round < 8 || !m_writersDone.load(); ++round) {
            switch (rng() % 8) {
            case 0:
            case 1: { // Get into room for the largest payload: whatever the version, its bytes tell its length
                const Sel s = anySel();
                const CResult res = db.Get(s, buf.data());
                if (res == kOk) {
                    uint32_t len = 0;
                    std::memcpy(&len, &buf[10], 4);
                    took(s, buf.data(), std::min(len, kMaxPayload), "Get");
                } else if (res != kErrNoRecord) {
                    m_faults.Add("Get " + Name(s) + ": " + std::to_string(res));
                }
                break;
            }
            case 2: { // GetSize and HasRecord
                const Sel s = anySel();
                uint32_t size = 0;
                const CResult res = db.GetSize(s, size);
                if (res == kOk && (size < kHead || size > kMaxPayload))
                    m_faults.Add("GetSize " + Name(s) + ": " + std::to_string(size));
                else if (res != kOk && res != kErrNoRecord)
                    m_faults.Add("GetSize " + Name(s) + ": " + std::to_string(res));
                (void)db.HasRecord(s);
                if (db.HasRecord(Sel(0, s.Oid)))
                    m_faults.Add("HasRecord of class 0");
                break;
            }
            case 3: { // ForEachRecord: selector order, plausible sizes
                Sel last;
                const CResult res = db.ForEachRecord([&](const Sel& s, uint32_t size) {
                    if (!(last < s) || size < kHead || size > kMaxPayload)
                        m_faults.Add("ForEachRecord " + Name(s) + " size " + std::to_string(size));
                    last = s;
                    return true;
                });
                if (res != kOk)
                    m_faults.Add("ForEachRecord: " + std::to_string(res));
                break;
            }
            case 4: { // ReadEachRecord: every payload whole and in order
                Sel last;
                const CResult res = db.ReadEachRecord([&](const Sel& s, const uint8_t* data, uint32_t size) {
                    if (!(last < s))
                        m_faults.Add("ReadEachRecord order at " + Name(s));
                    last = s;
                    took(s, data, size, "ReadEachRecord");
                    return true;
                });
                if (res != kOk)
                    m_faults.Add("ReadEachRecord: " + std::to_string(res));
                break;
            }
            case 5: { // GetOids, in OID order and in file order
                const uint16_t c = rng() % 2 ? kClassA : kClassB;
                TVZUOID oids, inFile;
                if (db.GetOids(c, oids) != kOk || db.GetOids(c, inFile, true) != kOk) {
                    m_faults.Add("GetOids failed");
                    break;
                }
                if (!std::is_sorted(oids.begin(), oids.end()) ||
                    std::adjacent_find(oids.begin(), oids.end()) != oids.end() || oids.size() > kOids)
                    m_faults.Add("GetOids: not a set of OIDs in order");
                std::sort(inFile.begin(), inFile.end());
                if (std::adjacent_find(inFile.begin(), inFile.end()) != inFile.end() || inFile.size() > kOids)
                    m_faults.Add("GetOids in file order: repeats");
                break;
            }
            case 6: { // GetStats
                CVEKBlobDB::SStats st;
                const CResult res = db.GetStats(st);
                if (res != kOk || st.FileSize <= 0)
                    m_faults.Add("GetStats: " + std::to_string(res));
                break;
            }
            default: { // A hold: a listing, then reads that agree with it
                CVEKBlobDB::CReadHold hold(db);
                if (hold.Result() != kOk) {
                    m_faults.Add("CReadHold: " + std::to_string(hold.Result()));
                    break;
                }
                std::vector<std::pair<Sel, uint32_t>> listed;
                (void)db.ForEachRecord([&](const Sel& s, uint32_t size) {
                    listed.emplace_back(s, size);
                    return true;
                });
                uint32_t count = 0;
                if (db.GetNumberOfRecords(0, count) != kOk || count != listed.size())
                    m_faults.Add("hold: count " + std::to_string(count) + " for " + std::to_string(listed.size()));
                std::vector<Sel> sels;
                uint64_t sum = 0;
                for (const auto& [s, size] : listed) {
                    uint32_t now = 0;
                    if (!db.HasRecord(s) || db.GetSize(s, now) != kOk || now != size) {
                        m_faults.Add("hold: " + Name(s) + " changed under the hold");
                        continue;
                    }
                    if (sels.size() < 6) {
                        sels.push_back(s);
                        sum += size;
                    }
                }
                // Several records into one buffer, then each checked.
                std::vector<uint8_t> all(sum);
                uint32_t total = 0;
                if (db.GetSize(sels, total) != kOk || total != sum || db.Get(sels, all.data()) != kOk) {
                    m_faults.Add("hold: Get of several records failed");
                    break;
                }
                const uint8_t* p = all.data();
                for (const Sel& s : sels) {
                    uint32_t size = 0;
                    (void)db.GetSize(s, size);
                    took(s, p, size, "hold Get");
                    p += size;
                }
                break;
            }
            }
        }
    }

    // Every selector holds its last write, through db.
    void ExpectLastWrites(CVEKBlobDB& db, bool withB, const char* when)
    {
        std::vector<uint8_t> buf(kMaxPayload);
        for (uint16_t c : {kClassA, kClassB}) {
            if (c == kClassB && !withB)
                continue;
            for (uint32_t oid = 1; oid <= kOids; ++oid) {
                const Sel s(c, oid);
                const uint32_t want = Expected(s);
                uint32_t size = 0;
                const CResult res = db.GetSize(s, size);
                if (want == 0) {
                    EXPECT_EQ(res, kErrNoRecord) << when << " " << Name(s) << " was removed last";
                    continue;
                }
                ASSERT_EQ(res, kOk) << when << " " << Name(s);
                ASSERT_EQ(db.Get(s, buf.data()), kOk) << when << " " << Name(s);
                uint32_t v = 0;
                std::string why;
                EXPECT_TRUE(CheckPayload(s, buf.data(), size, v, why)) << when << " " << Name(s) << ": " << why;
                EXPECT_EQ(v, want) << when << " " << Name(s);
            }
        }
    }

    ScratchDir m_dir;
    ScopedTempFolder m_tmp; // the temp folder while the test runs
    CFaults m_faults;
    std::atomic<uint32_t> m_version {0};
    std::atomic<bool> m_writersDone {false};
    uint32_t m_expected[2][kOids + 1] = {};
};

TEST_P(ThreadStress, ReadersSeeWholeRecordsAndTheLastWritesStay)
{
    const SConfig& cfg = GetParam();
    const std::string path = m_dir / "threads.zud";
    CapturedLog logA(m_dir / "a.log");
    CapturedLog logB(m_dir / "b.log");
    CVEKBlobDB a;
    a.SetLogFile(logA.get());
    a.SetExclusive(cfg.Exclusive);
    a.SetCacheOptions(cfg.Cache, 0, true);
    ASSERT_EQ(a.Create(path, cfg.Compressed ? 1 : 0), kOk);
    ASSERT_EQ(a.IsShared(), !cfg.Exclusive);
    // Both classes start full.
    for (uint16_t c : {kClassA, kClassB}) {
        for (uint32_t oid = 1; oid <= kOids; ++oid) {
            const Sel s(c, oid);
            const uint32_t v = ++m_version;
            const auto p = MakePayload(s, v);
            ASSERT_EQ(a.Set(s, p.data(), static_cast<uint32_t>(p.size()), 10), kOk);
            Expected(s) = v;
        }
    }
    CVEKBlobDB b;
    if (cfg.SecondHandle) {
        b.SetLogFile(logB.get());
        ASSERT_EQ(b.Open(path, false), kOk);
        ASSERT_TRUE(b.IsShared());
    }

    std::vector<std::thread> writers, readers;
    for (int r = 0; r < kReaders; ++r)
        readers.emplace_back([&, r] { Reader(a, r); });
    for (int w = 0; w < kWriters; ++w)
        writers.emplace_back([&, w] {
            // The first writer writes class B too when no second handle does.
            Writer(a, kClassA, static_cast<uint32_t>(w), kWriters, w == 0);
            if (w == 1 && !cfg.SecondHandle)
                Writer(a, kClassB, 0, 1, false);
        });
    if (cfg.SecondHandle)
        writers.emplace_back([&] { Writer(b, kClassB, 0, 1, false); });
    for (auto& t : writers)
        t.join();
    m_writersDone = true;
    for (auto& t : readers)
        t.join();
    EXPECT_TRUE(m_faults.None()) << cfg.Name << "\nlog of the first handle:\n"
                                 << Errors(logA) << "log of the second handle:\n"
                                 << Errors(logB);

    ExpectLastWrites(a, true, "first handle");
    if (cfg.SecondHandle)
        ExpectLastWrites(b, true, "second handle");
    ASSERT_EQ(b.Close(), kOk);
    ASSERT_EQ(a.Close(), kOk);
    CVEKBlobDB fresh;
    ASSERT_EQ(fresh.Open(path, true), kOk);
    ExpectLastWrites(fresh, true, "reopened");
    ASSERT_EQ(fresh.Close(), kOk);
    if (cfg.SecondHandle) {
        // A handle that catches up with another one's change drops the
        // record-header frees its removals put off until the next sync
        // (the other may have used those places): the records stay marked
        // in use with no entry naming them until a writable Open frees them.
        CVEKBlobDB settle;
        ASSERT_EQ(settle.Open(path, false), kOk);
        ASSERT_EQ(settle.Close(), kOk);
    }
    EXPECT_TRUE(ChecksOk(path));
}

std::string ConfigName(const ::testing::TestParamInfo<SConfig>& i) { return i.param.Name; }
INSTANTIATE_TEST_SUITE_P(Threads, ThreadStress, ::testing::ValuesIn(kConfigs), ConfigName);

// ---- The lock of the threads on its own.

// Waits until the lock counts the given waiters (they are inside their wait).
void WaitForWaiters(CTurnLock& lock, uint32_t readers, uint32_t writers)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (lock.WaitingReaders() != readers || lock.WaitingWriters() != writers) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "waiters never arrived";
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// The order in which threads entered the lock.
class CEntries {
public:
    void Add(const std::string& who)
    {
        std::lock_guard<std::mutex> g(m_m);
        m_order.push_back(who);
    }
    std::vector<std::string> Get()
    {
        std::lock_guard<std::mutex> g(m_m);
        return m_order;
    }

private:
    std::mutex m_m;
    std::vector<std::string> m_order;
};

TEST(TurnLock, ReadersThatWaitedForAWriteEnterBeforeTheNextWriter)
{
    CTurnLock lock;
    CEntries entries;
    lock.lock(); // the write that runs
    std::thread w2([&] {
        lock.lock();
        entries.Add("w2");
        lock.unlock();
    });
    ASSERT_NO_FATAL_FAILURE(WaitForWaiters(lock, 0, 1));
    // Two readers arrive after the second writer queued; both must enter,
    // together, when the running write ends.
    std::atomic<int> inside {0};
    std::atomic<bool> together {false};
    std::vector<std::thread> readers;
    for (const char* name : {"r1", "r2"}) {
        readers.emplace_back([&, name] {
            lock.lock_shared();
            entries.Add(name);
            ++inside;
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (inside.load() < 2 && std::chrono::steady_clock::now() < until)
                std::this_thread::yield();
            if (inside.load() == 2)
                together = true;
            lock.unlock_shared();
        });
    }
    ASSERT_NO_FATAL_FAILURE(WaitForWaiters(lock, 2, 1));
    lock.unlock();
    w2.join();
    for (auto& t : readers)
        t.join();
    const auto order = entries.Get();
    ASSERT_EQ(order.size(), 3u);
    EXPECT_EQ(order[2], "w2") << "a waiting reader was passed by the next writer";
    EXPECT_TRUE(together) << "the waiting readers did not enter side by side";
}

TEST(TurnLock, AWaitingWriterKeepsNewReadersOutButNotOnesAlreadyInside)
{
    CTurnLock lock;
    CEntries entries;
    lock.lock_shared(); // a read that runs
    std::thread w([&] {
        lock.lock();
        entries.Add("w");
        lock.unlock();
    });
    ASSERT_NO_FATAL_FAILURE(WaitForWaiters(lock, 0, 1));
    // A reader arriving now waits for the writer (which waits for the read
    // inside), so that a stream of readers cannot starve it.
    std::thread r([&] {
        lock.lock_shared();
        entries.Add("r");
        lock.unlock_shared();
    });
    ASSERT_NO_FATAL_FAILURE(WaitForWaiters(lock, 1, 1));
    EXPECT_TRUE(entries.Get().empty());
    lock.unlock_shared();
    w.join();
    r.join();
    EXPECT_EQ(entries.Get(), (std::vector<std::string> {"w", "r"}));
}

} // namespace
} // namespace vlx::test
