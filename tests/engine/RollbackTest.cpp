// Failure matrices for writing and removing records.
//
// Rollback: every write (or truncate) that a Set or Remove performs is made to
// fail in turn; the call must report the error and leave record headers,
// index entries and the in-memory index as they were.
//
// Crash: the "process" stops after every possible number of writes; the file
// must reopen with every committed record intact and the record in flight in
// its old or its new version.
#include <cerrno>
#include <map>
#include <memory>

#include "TestUtil.h"

namespace vlx::test {
namespace {

using Shadow = std::map<Sel, std::vector<uint8_t>>;

// ---- Starting databases, built once per process.

void PutShadow(CVEKBlobDB& db, Shadow& shadow, const Sel& s, std::vector<uint8_t> data, uint32_t slack)
{
    ASSERT_EQ(kOk, db.Set(s, data.data(), static_cast<uint32_t>(data.size()), slack));
    shadow[s] = std::move(data);
}

// A few records of two classes, one of size 0, and one free record (Alloc 1100).
void BuildSmall(CVEKBlobDB& db, Shadow& shadow)
{
    PutShadow(db, shadow, Sel(1, 1), Payload(100, 1), 10);
    PutShadow(db, shadow, Sel(1, 2), Payload(2000, 2), 10);
    PutShadow(db, shadow, Sel(1, 4), Payload(1000, 4), 10);
    PutShadow(db, shadow, Sel(1, 3), Payload(50, 3), 10);
    PutShadow(db, shadow, Sel(2, 1), {}, 10);
    PutShadow(db, shadow, Sel(2, 5), Payload(700, 5), 10);
    ASSERT_EQ(kOk, db.Remove(Sel(1, 4)));
    shadow.erase(Sel(1, 4));
}

// Exactly one full index page.
void BuildFullPage(CVEKBlobDB& db, Shadow& shadow)
{
    for (uint32_t i = 1; i <= 2000; ++i)
        PutShadow(db, shadow, Sel(3, i), Payload(8 + i % 16, i), 0);
}

// The small database with its data area filled up to just below the index.
void BuildNearlyFull(CVEKBlobDB& db, Shadow& shadow)
{
    BuildSmall(db, shadow);
    for (uint32_t oid = 100; TestPeer::GetHeader(db).DataNext + 72000 + 23 < TestPeer::GetHeader(db).IndexOfs; ++oid)
        PutShadow(db, shadow, Sel(4, oid), Payload(60000, oid), 0); // Alloc 72000
}

// Too big for the free record: appended at DataNext.
std::vector<uint8_t> Appended(const CVEKBlobDB&)
{
    return Payload(1500, 77);
}
std::vector<uint8_t> FitsTheFreeRecord(const CVEKBlobDB&)
{
    return Payload(900, 78);
}
// Bigger than the room left below the index.
std::vector<uint8_t> TooBigForTheSlack(const CVEKBlobDB& db)
{
    const SDbHeader& h = TestPeer::GetHeader(db);
    return Payload(static_cast<uint32_t>(h.IndexOfs - h.DataNext) + 1000, 79);
}

struct SMatrixCase {
    const char* name;
    void (*build)(CVEKBlobDB&, Shadow&);
    bool remove;                                      // else Set
    Sel target;                                       //
    std::vector<uint8_t> (*payload)(const CVEKBlobDB&); // what Set writes
    bool movesIndex;                                  // the op resizes the file
};

const SMatrixCase kCases[] = {
    {"SetNew", BuildSmall, false, Sel(1, 10), Appended, false},
    {"SetOverwrite", BuildSmall, false, Sel(1, 2), Appended, false},
    {"SetReusesFreeRecord", BuildSmall, false, Sel(1, 11), FitsTheFreeRecord, false},
    {"SetOverwriteReusesFreeRecord", BuildSmall, false, Sel(1, 2), FitsTheFreeRecord, false},
    {"SetAppendsIndexPage", BuildFullPage, false, Sel(3, 5000), Appended, false},
    {"SetResizes", BuildNearlyFull, false, Sel(1, 12), TooBigForTheSlack, true},
    {"SetOverwriteResizes", BuildNearlyFull, false, Sel(1, 2), TooBigForTheSlack, true},
    {"Remove", BuildSmall, true, Sel(1, 2), nullptr, false},
    {"RemoveEmpty", BuildSmall, true, Sel(2, 1), nullptr, false},
};

void PrintTo(const SMatrixCase& c, std::ostream* os)
{
    *os << c.name;
}

struct STemplate {
    std::vector<uint8_t> bytes;
    Shadow shadow; // the committed records
    std::vector<uint8_t> payload;
};

const STemplate& TemplateFor(const SMatrixCase& c)
{
    static std::map<std::string, STemplate> cache;
    auto it = cache.find(c.name);
    if (it != cache.end())
        return it->second;
    STemplate t;
    ScratchDir dir;
    const std::string path = dir / "template.vdb";
    {
        CVEKBlobDB db;
        EXPECT_EQ(kOk, db.Create(path, 0));
        c.build(db, t.shadow);
        if (c.payload)
            t.payload = c.payload(db);
        EXPECT_EQ(kOk, db.Close());
    }
    t.bytes = ReadBytes(path);
    return cache.emplace(c.name, std::move(t)).first->second;
}

uint32_t RunOp(CVEKBlobDB& db, const SMatrixCase& c, const STemplate& t)
{
    if (c.remove)
        return db.Remove(c.target);
    return db.Set(c.target, t.payload.data(), static_cast<uint32_t>(t.payload.size()), 10);
}

// The records after the op has completed.
Shadow ShadowAfter(const SMatrixCase& c, const STemplate& t)
{
    Shadow s = t.shadow;
    if (c.remove)
        s.erase(c.target);
    else
        s[c.target] = t.payload;
    return s;
}

::testing::AssertionResult ReadsBack(CVEKBlobDB& db, const Shadow& shadow)
{
    for (const auto& kv : shadow) {
        uint32_t size = 0;
        const uint32_t r = db.GetSize(kv.first, size);
        std::vector<uint8_t> got(size + 1, 0);
        if (r != kOk || size != kv.second.size() || db.Get(kv.first, got.data()) != kOk ||
            !std::equal(kv.second.begin(), kv.second.end(), got.begin()))
            return ::testing::AssertionFailure() << "record " << kv.first.Class << "." << kv.first.Oid;
    }
    return ::testing::AssertionSuccess();
}

std::map<uint16_t, uint32_t> ClassCountsOf(const Shadow& shadow)
{
    std::map<uint16_t, uint32_t> counts;
    for (const auto& kv : shadow)
        ++counts[kv.first.Class];
    return counts;
}

// Exactly the records of the shadow, in the engine and after a reopen.
void ExpectExactly(CVEKBlobDB& db, const std::string& path, const Shadow& shadow)
{
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass == 0 ? "open" : "reopened");
        EXPECT_EQ(shadow.size(), TestPeer::GetRecordIndex(db).size());
        EXPECT_TRUE(ReadsBack(db, shadow));
        for (const auto& kv : ClassCountsOf(shadow)) {
            uint32_t n = 0;
            (void)db.GetNumberOfRecords(kv.first, n);
            EXPECT_EQ(kv.second, n) << "class " << kv.first;
        }
        ASSERT_EQ(kOk, db.Close());
        ASSERT_EQ(kOk, db.Open(path, false));
    }
}

// ---- What a call may change, seen through the engine and on disk.

struct SChainRecord {
    uint64_t offset;
    std::vector<uint8_t> header;  // the 23 bytes
    std::vector<uint8_t> payload; // stored bytes of a record in use
    bool operator==(const SChainRecord& o) const
    {
        return offset == o.offset && header == o.header && payload == o.payload;
    }
};

struct SSnapshot {
    // Engine.
    std::map<Sel, std::vector<uint64_t>> index; // offset, page, size, stored size, alloc (from disk)
    std::map<uint16_t, uint32_t> counts;
    // Disk.
    SDbHeader header;
    std::vector<std::vector<uint8_t>> entries; // all entries of all pages, encoded
    std::vector<SChainRecord> chain;           // the data area, record by record
};

std::vector<SChainRecord> DataChain(const std::string& path, uint64_t dataNext)
{
    std::vector<SChainRecord> chain;
    CZUFile f;
    f.Open(path, true);
    uint64_t pos = kFirstRecordOfs;
    while (pos < dataNext) {
        SChainRecord r;
        r.offset = pos;
        r.header.resize(kRecordHeaderSize);
        f.ReadAt(pos, r.header.data(), kRecordHeaderSize);
        SRecordHeader h;
        h.Decode(r.header.data());
        if (h.Magic != kRecordMagic) {
            ADD_FAILURE() << "the data area is no chain of records at " << pos;
            break;
        }
        if (h.Used) {
            r.payload.resize(h.CmprSize);
            f.ReadAt(pos + kRecordHeaderSize, r.payload.data(), h.CmprSize);
        }
        chain.push_back(std::move(r));
        pos += kRecordHeaderSize + h.Alloc;
    }
    EXPECT_EQ(dataNext, pos) << "the last record must end at DataNext";
    return chain;
}

SSnapshot Capture(CVEKBlobDB& db, const std::string& path)
{
    SSnapshot s;
    for (const auto& kv : TestPeer::GetRecordIndex(db)) {
        uint32_t alloc = 0;
        EXPECT_EQ(kOk, db.GetAllocSize(kv.first, alloc));
        const TestPeer::RecordInfo& i = kv.second;
        s.index[kv.first] = {i.Offset, i.Page, i.Size, i.CmprSize, alloc};
    }
    s.counts = db.GetClassCounts();
    s.header = DiskHeader(path);
    for (const SIndexEntry& e : DiskEntries(path)) {
        std::vector<uint8_t> raw(kEntrySize);
        e.Encode(raw.data());
        s.entries.push_back(std::move(raw));
    }
    s.chain = DataChain(path, s.header.DataNext);
    return s;
}

void ExpectUnchanged(const SSnapshot& before, const SSnapshot& after, bool mayMoveIndex)
{
    EXPECT_EQ(before.index, after.index) << "in-memory index";
    EXPECT_EQ(before.counts, after.counts) << "class counts";
    EXPECT_EQ(before.header.DataNext, after.header.DataNext);
    EXPECT_EQ(before.header.Flags, after.header.Flags);
    if (!mayMoveIndex) {
        EXPECT_EQ(before.header.IndexOfs, after.header.IndexOfs);
    }
    // An appended index page may stay behind, empty.
    ASSERT_GE(after.entries.size(), before.entries.size());
    for (size_t i = 0; i < before.entries.size(); ++i)
        EXPECT_EQ(before.entries[i], after.entries[i]) << "index entry " << i;
    for (size_t i = before.entries.size(); i < after.entries.size(); ++i)
        EXPECT_EQ(std::vector<uint8_t>(kEntrySize, 0), after.entries[i]) << "index entry " << i;
    EXPECT_TRUE(before.chain == after.chain) << "record headers or payloads in the data area";
}

bool SameStats(const CVEKBlobDB::SStats& a, const CVEKBlobDB::SStats& b)
{
    return a.Version == b.Version && a.Flags == b.Flags && a.Allocs == b.Allocs && a.Removes == b.Removes &&
           a.ReAllocs == b.ReAllocs && a.Sets == b.Sets && a.Gets == b.Gets &&
           a.ChangesAtOptimize == b.ChangesAtOptimize && a.LastOptimized == b.LastOptimized;
}

CVEKBlobDB::SStats StatsOf(CVEKBlobDB& db)
{
    CVEKBlobDB::SStats s;
    EXPECT_EQ(kOk, db.GetStats(s));
    return s;
}

class RollbackMatrix : public ::testing::TestWithParam<SMatrixCase> {
protected:
    ScratchDir dir;
    std::string path = dir / "db.vdb";
};

TEST_P(RollbackMatrix, FailedWriteLeavesRecordsAndIndexAsBefore)
{
    const SMatrixCase& c = GetParam();
    const STemplate& t = TemplateFor(c);
    ASSERT_FALSE(HasFailure());

    uint64_t writes = 0;
    {
        WriteBytes(path, t.bytes);
        CFaultEnv env;
        CVEKBlobDB db(env);
        ASSERT_EQ(kOk, db.Open(path, false));
        uint32_t r = 0;
        writes = CountOps(env, kOpWrite | kOpTruncate, [&] { r = RunOp(db, c, t); });
        ASSERT_EQ(kOk, r);
    }
    ASSERT_GT(writes, 0u);

    for (uint64_t n = 1; n <= writes; ++n) {
        SCOPED_TRACE(::testing::Message() << c.name << ", failing write " << n << " of " << writes);
        WriteBytes(path, t.bytes);
        CFaultEnv fault;
        CVEKBlobDB db(fault);
        ASSERT_EQ(kOk, db.Open(path, false));
        ASSERT_TRUE(ReadsBack(db, t.shadow));
        SSnapshot before = Capture(db, path);
        const CVEKBlobDB::SStats statsBefore = StatsOf(db);

        fault.FailAt(kOpWrite | kOpTruncate, n, EIO);
        const uint32_t r = RunOp(db, c, t);
        ASSERT_TRUE(fault.Failed());
        fault.Reset();
        EXPECT_FALSE(Exists(path + ".jou")) << "no journal may be left behind";

        EXPECT_EQ(30005u, r);
        CVEKBlobDB::SStats want = statsBefore;
        want.Removes += c.remove ? 1 : 0; // a failed removal still counts
        EXPECT_TRUE(SameStats(want, StatsOf(db))) << "counters in memory";
        ExpectUnchanged(before, Capture(db, path), c.movesIndex);
        EXPECT_EQ(t.shadow.count(c.target) == 1, db.HasRecord(c.target));

        // The same call succeeds once the disk behaves, further writes work,
        // and everything reads back after a reopen.
        ASSERT_EQ(kOk, RunOp(db, c, t));
        Shadow expected = ShadowAfter(c, t);
        PutShadow(db, expected, Sel(9, 1), Payload(500, 9), 10);
        PutShadow(db, expected, Sel(1, 1), Payload(150, 10), 10);
        ExpectExactly(db, path, expected);
        if (HasFailure())
            break;
    }
}

INSTANTIATE_TEST_SUITE_P(Rollback, RollbackMatrix, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<SMatrixCase>& i) { return std::string(i.param.name); });

class CrashMatrix : public RollbackMatrix {};

TEST_P(CrashMatrix, StopAfterAnyWriteReopensWithCommittedRecords)
{
    const SMatrixCase& c = GetParam();
    const STemplate& t = TemplateFor(c);
    ASSERT_FALSE(HasFailure());
    const Shadow after = ShadowAfter(c, t);
    const auto old = t.shadow.find(c.target);

    uint64_t mutations = 0;
    {
        WriteBytes(path, t.bytes);
        CFaultEnv env;
        CVEKBlobDB db(env);
        ASSERT_EQ(kOk, db.Open(path, false));
        uint32_t r = 0;
        mutations = CountMutations(env, [&] { r = RunOp(db, c, t); });
        ASSERT_EQ(kOk, r);
    }

    for (uint64_t n = 0; n <= mutations; ++n) {
        SCOPED_TRACE(::testing::Message() << c.name << ", stop after " << n << " of " << mutations << " writes");
        WriteBytes(path, t.bytes);
        {
            CFaultEnv fault;
            auto db = std::make_unique<CVEKBlobDB>(fault);
            ASSERT_EQ(kOk, db->Open(path, false));
            fault.StopAfter(n);
            RunOp(*db, c, t);
            db.reset(); // the process ends with the environment still stopped
        }

        // A stop between the 98 header bytes and their checksum leaves a
        // header that the journal puts back where there is one; otherwise
        // only the self-repair of Open mends it, and Open reports 17000.
        const bool torn = !DiskHeaderChecksumOk(path) && !Exists(path + ".jou");
        // Whatever the stop left (two entries for the selector in flight, an
        // entry without its record, a record without its entry, a DataNext
        // ahead of the chain) the open settles in place: no rebuild.
        CapturedLog log(dir / ("engine" + std::to_string(n) + ".log"));
        CVEKBlobDB db;
        db.SetLogFile(log.get());
        ASSERT_EQ(torn ? kErrChecksum : kOk, db.Open(path, false));
        if (!torn) {
            EXPECT_FALSE(Exists(path + ".damaged")) << "the open rebuilt the file";
        }
        EXPECT_FALSE(Exists(path + ".jou"));
        DataChain(path, DiskHeader(path).DataNext); // still one record after another

        Shadow committed = t.shadow;
        committed.erase(c.target);
        EXPECT_TRUE(ReadsBack(db, committed));
        // The record in flight: its old version, its new one, or (when it
        // did not exist or was being removed) absent.
        uint32_t size = 0;
        if (db.GetSize(c.target, size) == kOk) {
            std::vector<uint8_t> got(size);
            ASSERT_EQ(kOk, db.Get(c.target, got.data()));
            const bool isOld = old != t.shadow.end() && got == old->second;
            const bool isNew = after.count(c.target) && got == after.at(c.target);
            EXPECT_TRUE(isOld || isNew) << "the record in flight reads as neither version";
            committed[c.target] = got;
        } else {
            EXPECT_TRUE(old == t.shadow.end() || c.remove) << "an existing record was lost";
        }
        EXPECT_EQ(committed.size(), TestPeer::GetRecordIndex(db).size()) << "records that were never written";

        // Every selector has one entry now, and every record in use has one:
        // new records and the record in flight can be written again without
        // an old entry coming back later, and nothing is refused.
        std::map<Sel, int> entries;
        for (const SIndexEntry& e : DiskEntries(path))
            if (!e.IsFree())
                ++entries[Sel(e.Class, e.Oid)];
        for (const auto& kv : entries)
            EXPECT_EQ(1, kv.second) << "entries of " << kv.first.Class << "." << kv.first.Oid;
        std::vector<Sel> writes {Sel(9, 1), Sel(1, 1), c.target};

        size_t refused = 0;
        for (const Sel& s : writes) {
            const std::vector<uint8_t> data = Payload(200 + s.Oid, s.Oid + 1000);
            const uint32_t r = db.Set(s, data.data(), static_cast<uint32_t>(data.size()), 10);
            if (r == kOk) {
                committed[s] = data;
            } else {
                EXPECT_EQ(kErrCorrupted, r) << "writing " << s.Class << "." << s.Oid;
                ++refused;
            }
        }
        EXPECT_EQ(0u, refused);
        EXPECT_TRUE(ReadsBack(db, committed));
        ASSERT_EQ(kOk, db.Close());
        if (!torn) {
            EXPECT_TRUE(ChecksOk(path));
        }
        ASSERT_EQ(kOk, db.Open(path, false));
        EXPECT_TRUE(ReadsBack(db, committed));
        EXPECT_EQ(committed.size(), TestPeer::GetRecordIndex(db).size());
        if (HasFailure())
            break;
    }
}

INSTANTIATE_TEST_SUITE_P(Crash, CrashMatrix, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<SMatrixCase>& i) { return std::string(i.param.name); });

} // namespace
} // namespace vlx::test
