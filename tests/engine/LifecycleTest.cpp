// The engine object's own operations: statistics, Close, progress
// notifications, injected file errors, running without a log and the cache
// class settings.
#include <cerrno>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>

#include "TestUtil.h"
#include "ZUException.h"

namespace vlx::test {
namespace {

class LifecycleTest : public ::testing::Test {
protected:
    ScratchDir dir;
    std::string dbPath = dir / "life.vdb";
};

TEST_F(LifecycleTest, GetStatsOnClosedEngineReturnsNotOpenAndLeavesStatsAlone)
{
    CVEKBlobDB db;
    CVEKBlobDB::SStats stats;
    stats.Version = 7;
    stats.FileSize = 12345;
    stats.Sets = 99;
    stats.LastOptimized = 42;
    EXPECT_EQ(kErrNotOpen, db.GetStats(stats));
    EXPECT_EQ(7, stats.Version);
    EXPECT_EQ(12345, stats.FileSize);
    EXPECT_EQ(99u, stats.Sets);
    EXPECT_EQ(42u, stats.LastOptimized);
}

TEST_F(LifecycleTest, NewDatabaseReportsVersionSizeAndZeroCounters)
{
    CVEKBlobDB db;
    ASSERT_EQ(kOk, db.Create(dbPath, 5));
    CVEKBlobDB::SStats s;
    s.Allocs = s.Removes = s.ReAllocs = s.Sets = s.Gets = s.ChangesAtOptimize = s.LastOptimized = 77;
    ASSERT_EQ(kOk, db.GetStats(s));
    EXPECT_EQ(0x0300, s.Version);
    EXPECT_EQ(106, s.FileSize);
    EXPECT_EQ(5u, s.Flags);
    for (uint32_t counter : {s.Allocs, s.Removes, s.ReAllocs, s.Sets, s.Gets, s.ChangesAtOptimize, s.LastOptimized})
        EXPECT_EQ(0u, counter);
}

TEST_F(LifecycleTest, CreateOverAFileWithAJournalLeftBesideItDropsTheJournal)
{
    // A process killed in a structural change of the old file left its
    // journal; the new database must neither trip over it nor, at its next
    // Open, have it replayed into itself.
    {
        std::ofstream jou(dbPath + ".jou", std::ios::binary);
        jou << std::string(263, '\x5A');
    }
    {
        std::ofstream old(dbPath, std::ios::binary);
        old << "the database being replaced";
    }
    CVEKBlobDB db;
    ASSERT_EQ(kOk, db.Create(dbPath, 0));
    EXPECT_FALSE(std::ifstream(dbPath + ".jou").good());
    const std::string rec = "record";
    for (uint32_t oid = 1; oid <= 3000; ++oid) // past one index page
        ASSERT_EQ(kOk, db.Set(CVEKBlobDB::SSelector(1, oid), rec.data(), static_cast<uint32_t>(rec.size()), 0)) << oid;
    ASSERT_EQ(kOk, db.Close());
    ASSERT_EQ(kOk, db.Open(dbPath, false));
    uint32_t count = 0;
    EXPECT_EQ(kOk, db.GetNumberOfRecords(1, count));
    EXPECT_EQ(3000u, count);
}

// The system reads a name up to its first NUL byte. A name holding one
// would let Open treat the database as its own share file or journal (and
// remove it as such); every name from outside is refused before any file
// is touched.
TEST_F(LifecycleTest, NameWithANulByteIsRefusedBeforeAnyFileIsTouched)
{
    {
        CVEKBlobDB db;
        ASSERT_EQ(kOk, db.Create(dbPath, 0));
        const std::string rec = "kept";
        ASSERT_EQ(kOk, db.Set(CVEKBlobDB::SSelector(1, 1), rec.data(), 4, 0));
        ASSERT_EQ(kOk, db.Close());
    }
    const std::vector<uint8_t> bytes = ReadBytes(dbPath);
    const std::vector<std::string> listing = dir.List();
    const std::string nul(1, '\0');
    const std::string names[] = {
        dbPath + nul + "x",                     // the database itself, as far as the system reads
        dbPath + nul,                           // the same, with nothing after the NUL
        dir / (nul + "life.vdb"),               // the folder
        dbPath.substr(0, dbPath.size() - 3) + nul + "vdb", // a name of its own, short of the extension
    };
    const struct {
        const char* what;
        std::function<uint32_t(CVEKBlobDB&, const std::string&)> call;
    } entries[] = {
        {"Open", [](CVEKBlobDB& db, const std::string& n) { return static_cast<uint32_t>(db.Open(n, false)); }},
        {"Open read-only",
         [](CVEKBlobDB& db, const std::string& n) { return static_cast<uint32_t>(db.Open(n, true)); }},
        {"Create", [](CVEKBlobDB& db, const std::string& n) { return static_cast<uint32_t>(db.Create(n, 0)); }},
    };
    for (const auto& entry : entries) {
        for (const std::string& name : names) {
            SCOPED_TRACE(std::string(entry.what) + " at NUL position " + std::to_string(name.find('\0')));
            CVEKBlobDB db;
            EXPECT_EQ(FileErrorCode(EINVAL), entry.call(db, name));
            EXPECT_FALSE(db.IsOpen());
            EXPECT_EQ(kOk, db.Close());
            EXPECT_EQ(bytes, ReadBytes(dbPath));
            EXPECT_EQ(listing, dir.List());
        }
    }
    // A held database is closed by the refused Open, as by any Open; and a
    // rebuild into such a name touches nothing either.
    CVEKBlobDB db;
    ASSERT_EQ(kOk, db.Open(dbPath, false));
    EXPECT_EQ(FileErrorCode(EINVAL), db.Optimize(dir / ("rebuilt" + nul + "x"), nullptr, 0));
    EXPECT_TRUE(db.HasRecord(CVEKBlobDB::SSelector(1, 1)));
    EXPECT_EQ(FileErrorCode(EINVAL), db.Open(names[0], false));
    EXPECT_FALSE(db.IsOpen());
    EXPECT_EQ(bytes, ReadBytes(dbPath));
    EXPECT_EQ(listing, dir.List());
}

TEST_F(LifecycleTest, ABatchMadeBeforeCloseIsRefusedAfterItAndWritesNothing)
{
    CVEKBlobDB db;
    ASSERT_EQ(kOk, db.Create(dbPath, 0));
    const std::string rec = "kept";
    ASSERT_EQ(kOk, db.Set(CVEKBlobDB::SSelector(1, 1), rec.data(), 4, 0));
    CVEKBlobDB::CBatch batch;
    batch.Set(CVEKBlobDB::SSelector(1, 2), rec.data(), 4);
    batch.Remove(CVEKBlobDB::SSelector(1, 1));
    ASSERT_EQ(kOk, db.Close());
    const std::vector<uint8_t> before = ReadBytes(dbPath);
    const std::vector<std::string> listing = dir.List();
    EXPECT_EQ(kErrNotOpen, db.WriteBatch(batch));
    uint32_t calls = 0;
    EXPECT_EQ(kOk, db.ForEachRecord([&](const CVEKBlobDB::SSelector&, uint32_t) { return ++calls > 0; }));
    EXPECT_EQ(0u, calls);
    EXPECT_EQ(before, ReadBytes(dbPath));
    EXPECT_EQ(listing, dir.List());
}

TEST_F(LifecycleTest, CloseOnClosedEngineLogsAndSucceeds)
{
    CapturedLog log(dir / "engine.log");
    CVEKBlobDB db;
    db.SetLogFile(log.get());
    EXPECT_EQ(kOk, db.Close());
    EXPECT_EQ((std::vector<std::string> {"+ Closing feature database", "- Done"}), log.Messages());
}

// What the progress callback below throws on its next call.
enum class EThrow { Nothing, Engine, Framework, Other };
EThrow g_throw = EThrow::Nothing;
int g_calls = 0;
std::uintptr_t g_lastValue = 0;

void ThrowingCallback(ECBMessage, uint32_t, uint32_t, std::uintptr_t value, const char*)
{
    ++g_calls;
    g_lastValue = value;
    switch (g_throw) {
    case EThrow::Nothing:
        return;
    case EThrow::Engine:
        throw CZUException(30005, 0, "cbtest", 1, true, "callback engine failure");
    case EThrow::Framework:
        throw std::runtime_error("callback framework failure");
    case EThrow::Other:
        throw 17;
    }
}

TEST_F(LifecycleTest, ThrowingCallbackIsContainedAndLoggedOncePerMessage)
{
    CapturedLog log(dir / "engine.log");
    CVEKBlobDB db;
    db.SetLogFile(log.get());
    // A self-test on a closed engine only stores the callback and its value.
    std::ostringstream report;
    uint32_t errors = 0;
    ASSERT_EQ(kErrNotOpen, db.SelfTest(report, errors, &ThrowingCallback, 4711));
    g_calls = 0;

    struct SCase {
        EThrow what;
        int linesBefore; // error lines written by earlier cases
    };
    const SCase cases[] = {{EThrow::Engine, 0}, {EThrow::Framework, 1}, {EThrow::Other, 2}, {EThrow::Nothing, 3}};
    for (const SCase& c : cases) {
        g_throw = c.what;
        const size_t before = log.Messages().size();
        TestPeer::Notify(db, kCbProgress, 50);
        const std::vector<std::string> lines = log.Messages();
        const size_t added = lines.size() - before;
        EXPECT_EQ(c.what == EThrow::Nothing ? 0u : 1u, added) << static_cast<int>(c.what);
        if (added == 1) {
            const std::string& line = lines.back();
            const char* expected = c.what == EThrow::Engine      ? "callback engine failure"
                                   : c.what == EThrow::Framework ? "callback framework failure"
                                                                 : "";
            if (*expected != 0) {
                EXPECT_NE(std::string::npos, line.find(expected)) << line;
            } else {
                EXPECT_EQ("", line);
            }
        }
    }
    g_throw = EThrow::Nothing;
    EXPECT_EQ(4, g_calls);
    EXPECT_EQ(4711u, g_lastValue);
    EXPECT_NE(std::string::npos, log.Text().find(" E ")) << "callback failures are error lines";
}

TEST_F(LifecycleTest, InjectedFileErrorIsTheResultOfCreateAndSet)
{
    struct SCase {
        const char* what;
        bool create; // fail inside Create (else inside a Set of an open database)
        int err;
        uint32_t expected;
    };
    const SCase cases[] = {
        {"Create, disk full", true, ENOSPC, 30028},
        {"Create, I/O error", true, EIO, 30005},
        {"Set, disk full", false, ENOSPC, 30028},
        {"Set, permission", false, EACCES, 30013},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.what);
        CFaultEnv fault;
        CVEKBlobDB db(fault);
        const std::vector<uint8_t> data = Payload(100, 1);
        if (!c.create) {
            // With an index page in place the first write of the next Set is its record.
            ASSERT_EQ(kOk, db.Create(dbPath, 0));
            ASSERT_EQ(kOk, db.Set(Sel(1, 5), data.data(), 100, 10));
        }
        fault.FailAt(kOpWrite, 1, c.err);
        const uint32_t r = c.create ? db.Create(dbPath, 0) : db.Set(Sel(1, 1), data.data(), 100, 10);
        EXPECT_EQ(c.expected, r);
        EXPECT_TRUE(fault.Failed());
        EXPECT_FALSE(db.HasRecord(Sel(1, 1)));
    }
}

// One scripted session; returns every result code it saw.
std::vector<uint32_t> Session(CVEKBlobDB& db, const std::string& path)
{
    std::vector<uint32_t> rs;
    rs.push_back(db.Create(path, 1));
    const std::vector<uint8_t> a = Payload(3000, 1);
    const std::vector<uint8_t> b(500, 'x');
    rs.push_back(db.Set(Sel(1, 1), a.data(), 3000, 10));
    rs.push_back(db.Set(Sel(1, 2), b.data(), 500, 0));
    rs.push_back(db.Set(Sel(1, 1), b.data(), 500, 10));
    rs.push_back(db.Set(Sel(0, 0), b.data(), 500, 10));
    rs.push_back(db.Remove(Sel(1, 2)));
    rs.push_back(db.Remove(Sel(1, 2)));
    std::vector<uint8_t> out(500);
    rs.push_back(db.Get(Sel(1, 1), out.data()));
    rs.push_back(db.Get(Sel(9, 9), out.data()));
    uint32_t alloc = 0;
    rs.push_back(db.GetAllocSize(Sel(1, 1), alloc));
    rs.push_back(alloc);
    rs.push_back(db.GetAllocSize(Sel(9, 9), alloc));
    TVZUOID oids {1, 1};
    rs.push_back(db.OptimizeOids(1, oids));
    rs.push_back(db.Flush());
    rs.push_back(db.Close());
    rs.push_back(db.Close());
    return rs;
}

// A faulty environment given to one database touches no other, and a new
// environment given while a database is open serves from its next open on.
TEST_F(LifecycleTest, EachDatabaseUsesItsOwnEnvironment)
{
    const std::vector<uint8_t> data = Payload(100, 1);
    CFaultEnv broken, counting; // they outlive the engines that use them
    broken.FailAt(kOpWrite, 1, EIO, true);
    CVEKBlobDB healthy, failing(broken);
    ASSERT_EQ(kOk, healthy.Create(dbPath, 0));
    EXPECT_EQ(FileErrorCode(EIO), failing.Create(dir / "other.vdb", 0));
    EXPECT_EQ(kOk, healthy.Set(Sel(1, 1), data.data(), 100, 0));
    EXPECT_EQ(0u, broken.Count(kOpRead));

    healthy.SetEnv(counting);
    EXPECT_EQ(kOk, healthy.Set(Sel(1, 2), data.data(), 100, 0));
    EXPECT_EQ(0u, counting.Count(kOpAll)) << "the open file keeps its environment";
    ASSERT_EQ(kOk, healthy.Close());
    ASSERT_EQ(kOk, healthy.Open(dbPath, false));
    EXPECT_EQ(kOk, healthy.Set(Sel(1, 3), data.data(), 100, 0));
    EXPECT_GT(counting.Count(kOpRead), 0u);
    EXPECT_GT(counting.Count(kOpWrite), 0u);
    EXPECT_EQ(&counting, &healthy.GetEnv());
    // counting goes before healthy: nothing may reach it after this.
    EXPECT_EQ(kOk, healthy.Close());
}

TEST_F(LifecycleTest, WithoutLogEverythingBehavesTheSame)
{
    ScratchDir logged, silent;
    CapturedLog log(dir / "engine.log");
    CVEKBlobDB withLog, withoutLog;
    withLog.SetLogFile(log.get());
    const std::vector<uint32_t> a = Session(withLog, logged / "x.vdb");
    const std::vector<uint32_t> b = Session(withoutLog, silent / "x.vdb");
    EXPECT_EQ(a, b);
    EXPECT_EQ(ReadBytes(logged / "x.vdb"), ReadBytes(silent / "x.vdb"));
    EXPECT_FALSE(log.Messages().empty());
    EXPECT_EQ(std::vector<std::string> {"x.vdb"}, silent.List());
}

TEST_F(LifecycleTest, CacheClassOnGrowsTheClassSetPastTheClass)
{
    CVEKBlobDB db;
    db.SetCacheClass(40, true);
    // The set now reaches bit 72 (40 + 33 bits): clearing inside it is fine,
    // clearing beyond it is a range error that escapes.
    EXPECT_NO_THROW(db.SetCacheClass(72, false));
    EXPECT_THROW(db.SetCacheClass(73, false), CZUException);

    // Bit 40 is set: records of class 40 are cached, others are not.
    ASSERT_EQ(kOk, db.Create(dbPath, 0));
    db.SetCacheOptions(true, 0, false);
    const std::vector<uint8_t> data = Payload(200, 3);
    ASSERT_EQ(kOk, db.Set(Sel(40, 1), data.data(), 200, 0));
    ASSERT_EQ(kOk, db.Set(Sel(41, 1), data.data(), 200, 0));
    std::vector<uint8_t> out(200);
    ASSERT_EQ(kOk, db.Get(Sel(40, 1), out.data()));
    ASSERT_EQ(kOk, db.Get(Sel(41, 1), out.data()));
    EXPECT_NE(nullptr, TestPeer::GetCachedRecord(db, Sel(40, 1)));
    EXPECT_EQ(nullptr, TestPeer::GetCachedRecord(db, Sel(41, 1)));
}

} // namespace
} // namespace vlx::test
