// I/O-error loops. Every read, write, truncate, rename, delete, creation and
// sync that an operation performs is made to fail in turn: once (a passing
// error), or from there on (a disk that dies). Afterwards the database must
// open, pass the self-test or be made healthy by a rebuild, keep every record
// committed before the operation, and hold the record in flight in its old or
// its new version.
#include <cerrno>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <unistd.h>

#include "RecordingUi.h"
#include "JournalFile.h"
#include "TestUtil.h"

namespace vlx::test {
namespace {

using Shadow = std::map<Sel, std::vector<uint8_t>>;

// ---- Starting states, built once per process.

struct SStart {
    std::vector<uint8_t> db;
    std::vector<uint8_t> journal; // empty: no journal on disk
    Shadow records;               // the committed records
};

// Five records with slack, one removed and one overwritten by a larger
// version: two free records (Alloc 165 and 220) in the data area.
SStart BuildSmall()
{
    ScratchDir dir;
    const std::string path = dir / "small.zud";
    SStart s;
    CVEKBlobDB db;
    if (db.Create(path, 0) != kOk)
        throw std::runtime_error("Create failed");
    auto put = [&](const Sel& sel, uint32_t size) {
        const std::vector<uint8_t> p = Payload(size, sel.Oid * 7 + size);
        if (db.Set(sel, p.data(), size, 10) != kOk)
            throw std::runtime_error("Set failed");
        s.records[sel] = p;
    };
    put(Sel(1, 1), 100);
    put(Sel(1, 2), 200);
    put(Sel(1, 3), 150);
    put(Sel(1, 4), 80);
    put(Sel(1, 5), 60);
    if (db.Remove(Sel(1, 3)) != kOk)
        throw std::runtime_error("Remove failed");
    s.records.erase(Sel(1, 3));
    put(Sel(1, 2), 400);
    (void)db.Close();
    s.db = ReadBytes(path);
    return s;
}

const SStart& Small()
{
    static const SStart s = BuildSmall();
    return s;
}

// One full index page: the next new record appends a page.
const SStart& FullPage()
{
    static const SStart s = [] {
        SStart f;
        f.db = ReadBytes(SharedDb(kEntriesPerPage));
        for (uint32_t i = 0; i < kEntriesPerPage; ++i)
            f.records[BuiltSel(i)] = BuiltPayload(i);
        return f;
    }();
    return s;
}

// The small database with the Size in one record header changed: the
// self-test mends the header from its index entry and rebuilds.
const SStart& SmallDamaged()
{
    static const SStart s = [] {
        SStart f = Small();
        ScratchDir dir;
        const std::string path = dir / "damaged.zud";
        WriteBytes(path, f.db);
        uint64_t offset = 0;
        for (const SIndexEntry& e : DiskEntries(path))
            if (e.Class == 1 && e.Oid == 4)
                offset = e.Offset;
        SRecordHeader h = DiskRecord(path, offset);
        h.Size += 3;
        uint8_t raw[kRecordHeaderSize];
        h.Encode(raw);
        PatchBytes(path, offset, std::vector<uint8_t>(raw, raw + kRecordHeaderSize));
        f.db = ReadBytes(path);
        return f;
    }();
    return s;
}

// The small database with the journal of a structural change that stopped
// just before its journal was discarded: the change is complete on disk, and
// the journal undoes it.
SStart StoppedChange(const DbOperation& change)
{
    const SStart& small = Small();
    ScratchDir dir;
    const std::string path = dir / "stopped.zud";
    const std::string journal = CJournalFile::JournalName(path);
    WriteBytes(path, small.db);
    uint64_t total = 0;
    {
        CFaultEnv env;
        CVEKBlobDB db(env);
        if (db.Open(path, false) != kOk)
            throw std::runtime_error("fixture does not open");
        total = CountMutations(env, [&] { RunOp(change, db); });
    }
    WriteBytes(path, small.db);
    {
        CStopEnv stop(UINT64_MAX, false);
        auto db = std::make_unique<CVEKBlobDB>(stop);
        if (db->Open(path, false) != kOk)
            throw std::runtime_error("fixture does not open");
        // The last two: the journal's pending flag cleared, the journal deleted.
        stop.StopAfter(total - 2);
        RunOp(change, *db);
        db.reset();
    }
    SStart s;
    s.db = ReadBytes(path);
    s.journal = ReadBytes(journal);
    s.records = small.records;
    if (s.journal.size() <= CJournalFile::kHeaderSize || s.journal[6] != 1)
        throw std::runtime_error("the stop left no pending journal");
    return s;
}

const SStart& PageAppendJournal()
{
    static const SStart s = StoppedChange([](CVEKBlobDB& db) { return TestPeer::AllocIndexPage(db); });
    return s;
}

const SStart& ResizeJournal()
{
    static const SStart s = StoppedChange([](CVEKBlobDB& db) { return TestPeer::Resize(db); });
    return s;
}

// ---- The operations.

enum class EOp { Set, Remove, Optimize, SelfTest, Open };

constexpr uint32_t kBeyondSlack = UINT32_MAX; // a record too large for the room below the index

struct SLoopCase {
    const char* name;
    const SStart& (*start)();
    EOp op;
    Sel target;    // Set and Remove: the record in flight
    uint32_t size; // Set: the new payload's size
};

void PrintTo(const SLoopCase& c, std::ostream* os)
{
    *os << c.name;
}

const SLoopCase kCases[] = {
    {"SetNew", Small, EOp::Set, Sel(2, 1), 300},
    {"SetNewIntoFreeRecord", Small, EOp::Set, Sel(2, 2), 140},
    {"SetNewAppendsIndexPage", FullPage, EOp::Set, Sel(9, 1), 50},
    {"SetNewResizes", Small, EOp::Set, Sel(2, 3), kBeyondSlack},
    {"SetOverwrite", Small, EOp::Set, Sel(1, 1), 500},
    {"SetOverwriteIntoFreeRecord", Small, EOp::Set, Sel(1, 4), 200},
    {"Remove", Small, EOp::Remove, Sel(1, 4), 0},
    {"Optimize", Small, EOp::Optimize, Sel(), 0},
    {"SelfTestMendsAndRebuilds", SmallDamaged, EOp::SelfTest, Sel(), 0},
    {"OpenReplaysPageAppend", PageAppendJournal, EOp::Open, Sel(), 0},
    {"OpenReplaysResize", ResizeJournal, EOp::Open, Sel(), 0},
};

std::vector<uint8_t> NewValue(const SLoopCase& c, const SStart& s)
{
    uint32_t size = c.size;
    if (size == kBeyondSlack) {
        SDbHeader h;
        h.Decode(s.db.data());
        size = static_cast<uint32_t>(h.IndexOfs - h.DataNext) + 1000;
    }
    return Payload(size, 4711);
}

uint32_t RunLoopOp(const SLoopCase& c, CVEKBlobDB& db, const std::string& path, const std::vector<uint8_t>& value)
{
    switch (c.op) {
    case EOp::Set: return db.Set(c.target, value.data(), static_cast<uint32_t>(value.size()), 0);
    case EOp::Remove: return db.Remove(c.target);
    case EOp::Optimize: return db.Optimize(CZUFileSystem::GetTempFileName("ZUT"), nullptr, 0);
    case EOp::SelfTest: {
        std::ostringstream report;
        uint32_t errors = 0;
        return db.SelfTest(report, errors, nullptr, 0);
    }
    case EOp::Open: return db.Open(path, false);
    }
    return kErrOther;
}

bool Healthy(CVEKBlobDB& db)
{
    std::ostringstream report;
    uint32_t errors = 0;
    return db.SelfTest(report, errors, nullptr, 0) == kOk && errors == 0 &&
           report.str().find("Database is healthy!") != std::string::npos;
}

// What sel reads back as through db: nullopt when it is absent or unreadable.
std::optional<std::vector<uint8_t>> ReadRecord(CVEKBlobDB& db, const Sel& sel)
{
    uint32_t size = 0;
    if (db.GetSize(sel, size) != kOk)
        return std::nullopt;
    std::vector<uint8_t> got(size + 1);
    if (db.Get(sel, got.data()) != kOk)
        return std::nullopt;
    got.resize(size);
    return got;
}

// Every committed record reads back; the one in flight is old or new.
::testing::AssertionResult RecordsAsCommitted(CVEKBlobDB& db, const SLoopCase& c, const SStart& s,
                                              const std::vector<uint8_t>& value)
{
    const bool inFlight = c.op == EOp::Set || c.op == EOp::Remove;
    for (const auto& kv : s.records) {
        if (inFlight && kv.first == c.target)
            continue;
        if (ReadRecord(db, kv.first) != kv.second)
            return ::testing::AssertionFailure() << "record " << kv.first.Class << "." << kv.first.Oid << " is lost";
    }
    if (!inFlight)
        return ::testing::AssertionSuccess();
    const auto it = s.records.find(c.target);
    const std::optional<std::vector<uint8_t>> before =
        it == s.records.end() ? std::nullopt : std::optional<std::vector<uint8_t>>(it->second);
    const std::optional<std::vector<uint8_t>> after =
        c.op == EOp::Remove ? std::nullopt : std::optional<std::vector<uint8_t>>(value);
    const std::optional<std::vector<uint8_t>> got = ReadRecord(db, c.target);
    if (got == before || got == after)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the record in flight is neither its old nor its new version"
                                         << (got ? "" : " (it is gone)");
}

struct STally {
    uint32_t runs = 0;
    uint32_t openRepaired = 0; // the first open found damage and rebuilt
    uint32_t rebuilt = 0;      // the self-test was not healthy: Optimize ran
};

// With no faults any more: the database opens (a first open may report the
// damage it repaired), is healthy or made healthy by Optimize, holds its
// records as committed and takes a new record.
void ExpectRecovered(const std::string& path, const SLoopCase& c, const SStart& s, const std::vector<uint8_t>& value,
                     STally& tally)
{
    CVEKBlobDB db;
    uint32_t r = db.Open(path, false);
    if (r != kOk) {
        ++tally.openRepaired;
        EXPECT_TRUE(r == kErrChecksum || r == kErrBadId || r == kErrCorrupted) << "first open: " << r;
        r = db.Open(path, false);
    }
    ASSERT_EQ(kOk, r) << "the database does not open";
    EXPECT_FALSE(Exists(CJournalFile::JournalName(path)));
    if (!Healthy(db)) {
        ++tally.rebuilt;
        ASSERT_EQ(kOk, db.Optimize(CZUFileSystem::GetTempFileName("ZUT"), nullptr, 0));
        EXPECT_TRUE(Healthy(db)) << "not healthy after a rebuild";
    }
    EXPECT_TRUE(RecordsAsCommitted(db, c, s, value));
    const std::vector<uint8_t> extra = Payload(4000, 1234); // larger than any free record
    EXPECT_EQ(kOk, db.Set(Sel(77, 1), extra.data(), static_cast<uint32_t>(extra.size()), 0)) << "a new record at the end of the data area";
}

class IoErrorLoop : public ::testing::TestWithParam<std::tuple<SLoopCase, bool>> {};

TEST_P(IoErrorLoop, EveryFailedIoLeavesARecoverableDatabase)
{
    const SLoopCase& c = std::get<0>(GetParam());
    const bool sticky = std::get<1>(GetParam());
    const SStart& s = c.start();
    ScratchDir dir;
    ScopedEnv tmp("TMPDIR", dir.path()); // the rebuilds' temporary files
    const std::string path = dir / "main.zud";
    const std::string journal = CJournalFile::JournalName(path);
    const std::vector<uint8_t> value = NewValue(c, s);
    auto place = [&] {
        WriteBytes(path, s.db);
        ::unlink(journal.c_str());
        if (!s.journal.empty())
            WriteBytes(journal, s.journal);
    };
    auto opened = [&](CVEKBlobDB& db) {
        if (c.op != EOp::Open) {
            ASSERT_EQ(kOk, db.Open(path, false));
        }
    };

    uint64_t total = 0;
    {
        place();
        CFaultEnv env;
        CVEKBlobDB db(env);
        opened(db);
        uint32_t r = 0;
        total = CountOps(env, kOpAll, [&] { r = RunLoopOp(c, db, path, value); });
        ASSERT_EQ(kOk, r) << "the operation fails without a fault";
    }

    STally tally;
    for (uint64_t n = 1; n <= total; ++n) {
        SCOPED_TRACE("I/O " + std::to_string(n) + " of " + std::to_string(total) + (sticky ? " and all later ones" : "") +
                     " fail");
        place();
        {
            CFaultEnv fault;
            CVEKBlobDB db(fault);
            opened(db);
            fault.FailAt(kOpAll, n, EIO, sticky);
            RunLoopOp(c, db, path, value);
            if (sticky)
                (void)db.Close(); // the disk stays dead while the engine lets go
            ASSERT_TRUE(fault.Failed()) << "the fault was never met";
            fault.Reset();
            // A passing error: the engine object itself goes on as committed.
            if (!sticky && (c.op == EOp::Set || c.op == EOp::Remove)) {
                EXPECT_TRUE(RecordsAsCommitted(db, c, s, value)) << "through the engine that saw the error";
            }
        }
        ++tally.runs;
        ExpectRecovered(path, c, s, value, tally);
        if (HasFatalFailure())
            return;
    }
    std::cout << "[ io loop  ] " << c.name << (sticky ? " (sticky)" : " (once)") << ": " << tally.runs
              << " failure points, first open repaired " << tally.openRepaired << ", rebuilt " << tally.rebuilt
              << std::endl;
}

// An append writes its record at DataNext, then its index entry, then the
// header that advances DataNext. Stopped in between, it leaves a record in
// use at DataNext: without an entry (nothing refers to it, so its place is
// free again), or with one (committed, though the header does not count it
// yet). Either way the reopened database must take the next append.
TEST(InterruptedAppend, LeftoverRecordDoesNotBlockLaterAppends)
{
    const SStart& s = Small();
    ScratchDir dir;
    ScopedEnv tmp("TMPDIR", dir.path());
    const std::string path = dir / "main.zud";
    const std::vector<uint8_t> value = Payload(300, 4711);
    WriteBytes(path, s.db);
    const uint64_t total = CountMutations([&](IEnv& env) {
        CVEKBlobDB db(env);
        (void)db.Open(path, false);
        (void)db.Set(Sel(2, 1), value.data(), static_cast<uint32_t>(value.size()), 0);
    });
    for (uint64_t n = 0; n <= total; ++n) {
        SCOPED_TRACE("stopped after " + std::to_string(n) + " of " + std::to_string(total) + " writes");
        WriteBytes(path, s.db);
        {
            CStopEnv stop(UINT64_MAX, false);
            auto db = std::make_unique<CVEKBlobDB>(stop);
            ASSERT_EQ(kOk, db->Open(path, false));
            stop.StopAfter(n);
            (void)db->Set(Sel(2, 1), value.data(), static_cast<uint32_t>(value.size()), 0);
            db.reset();
        }
        CVEKBlobDB db;
        ASSERT_EQ(kOk, db.Open(path, false));
        const std::vector<uint8_t> next = Payload(4000, 99); // larger than any free record
        EXPECT_EQ(kOk, db.Set(Sel(2, 2), next.data(), static_cast<uint32_t>(next.size()), 0));
        EXPECT_EQ(next, ReadRecord(db, Sel(2, 2)));
    }
}

INSTANTIATE_TEST_SUITE_P(Io, IoErrorLoop, ::testing::Combine(::testing::ValuesIn(kCases), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<SLoopCase, bool>>& i) {
                             return std::string(std::get<0>(i.param).name) +
                                    (std::get<1>(i.param) ? "_FromThereOn" : "_Once");
                         });

} // namespace
} // namespace vlx::test
