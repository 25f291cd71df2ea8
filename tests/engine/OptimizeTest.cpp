// The optimizer: dense rebuild in selector order, duplicates, damage in the
// data area, the swap under process stops and failing renames, and the guard.
#include <cerrno>
#include <cstdlib>
#include <map>
#include <sstream>

#include "TestUtil.h"
#include "ZUSupport.h"

namespace vlx::test {
namespace {

// The fixture keeps the expected contents beside the database: a test puts each write and remove
// into m_shadow as well, then lets ExpectShadow compare a handle with it, usually after a rebuild
// through Optimize(Temp(), ...).
class OptimizeTest : public ::testing::Test {
protected:
    // Writes count records of class cls with sizes that vary by OID.
    void Fill(CVEKBlobDB& db, uint16_t cls, uint32_t count, uint32_t firstOid = 1)
    {
        // The size is oid % 97, so it runs from 0 to 96 bytes: OID 97 gives an empty record, OID
        // 100 one of 3 bytes. The seed oid * 7 + cls varies the bytes with the selector, so that
        // mixed-up records show.
        for (uint32_t i = 0; i < count; ++i) {
            const uint32_t oid = firstOid + i;
            const auto p = Payload(oid % 97, oid * 7 + cls);
            m_shadow[Sel(cls, oid)] = p;
            ASSERT_EQ(db.Set(Sel(cls, oid), p.data(), static_cast<uint32_t>(p.size()), 10), kOk);
        }
    }

    // Compares both ways: the count finds records that should not be there, the loop finds missing
    // or changed ones. A test that loses a record on purpose must erase it from m_shadow first.
    void ExpectShadow(CVEKBlobDB& db)
    {
        uint32_t total = 0;
        (void)db.GetNumberOfRecords(0, total);
        EXPECT_EQ(total, m_shadow.size());
        for (const auto& kv : m_shadow) {
            uint32_t size = 0;
            ASSERT_EQ(db.GetSize(kv.first, size), kOk) << kv.first.Class << "." << kv.first.Oid;
            // One byte more than the record, so that an empty record still has a real buffer to
            // pass; the byte is cut off again before the comparison.
            std::vector<uint8_t> got(size + 1);
            ASSERT_EQ(db.Get(kv.first, got.data()), kOk);
            got.resize(size);
            EXPECT_EQ(got, kv.second) << kv.first.Class << "." << kv.first.Oid;
        }
    }

    // Every rebuild gets its own name from here. Tests look at m_tmp afterwards to see that
    // nothing of the rebuild stayed in the temp folder.
    std::string Temp() { return "#" + CZUFileSystem::GetTempFileName("ZUT"); }

    // Must stand before db, whose initializer uses it: members are built in the order of their
    // declaration.
    ScratchDir m_dir;
    ScopedTempFolder m_tmp; // the temp folder while the test runs
    std::string db = m_dir / "main.zud";
    std::map<Sel, std::vector<uint8_t>> m_shadow;
};

// With no records the file is the 102 bytes of the header and the 4 bytes "INDX". The data area
// ends where it begins, at 102, and the index starts there without a page.
TEST_F(OptimizeTest, EmptyDatabaseBecomesTheBare106ByteFile)
{
    CVEKBlobDB e;
    ASSERT_EQ(e.Create(db, 0), kOk);
    ASSERT_EQ(e.Optimize(Temp(), nullptr, 0), kOk);
    (void)e.Close();
    const auto bytes = ReadBytes(db);
    ASSERT_EQ(bytes.size(), 106u);
    const SDbHeader h = DiskHeader(db);
    EXPECT_EQ(h.DataNext, 102u);
    EXPECT_EQ(h.IndexOfs, 102u);
    EXPECT_EQ(h.Pages, 0u);
    EXPECT_NE(h.LastOptimized, 0u);
    EXPECT_EQ(std::string(bytes.begin() + 102, bytes.end()), "INDX");
    EXPECT_TRUE(m_tmp.List().empty());
    EXPECT_EQ(m_dir.List(), std::vector<std::string> {"main.zud"});
}

// Tests both sides of the page limit: 2000 records fill one page exactly, and one more needs a
// second.
TEST_F(OptimizeTest, PagesHoldTwoThousandRecordsEach)
{
    const struct {
        uint32_t records;
        uint32_t pages;
    } cases[] = {{2000, 1}, {2001, 2}};
    for (const auto& c : cases) {
        // Create starts the file afresh for the second case, so what the first case expected must
        // go too.
        m_shadow.clear();
        CVEKBlobDB e;
        ASSERT_EQ(e.Create(db, 0), kOk);
        Fill(e, 1, c.records);
        ASSERT_EQ(e.Optimize(Temp(), nullptr, 0), kOk);
        EXPECT_EQ(TestPeer::GetHeader(e).Pages, c.pages) << c.records;
        ExpectShadow(e);
        (void)e.Close();
        const SDbHeader h = DiskHeader(db);
        // The index is its 4-byte tag and then whole pages, also when the last one holds a single
        // record, as with 2001. Nothing follows the last page.
        EXPECT_EQ(ReadBytes(db).size(), h.IndexOfs + 4 + uint64_t(c.pages) * kPageSize);
    }
}

// The walk over the record headers and the copy of the payloads both read
// the old file through large blocks: the number of reads must not grow with
// the number of records, also when selector order jumps back and forth in
// the file (two classes stored interleaved). So must the self-test's.
TEST_F(OptimizeTest, RebuildAndSelfTestReadInBlocksNotRecordByRecord)
{
    for (const uint16_t classes : {1, 2}) {
        SCOPED_TRACE(classes);
        m_shadow.clear();
        CFaultEnv env;
        CVEKBlobDB e(env);
        ASSERT_EQ(e.Create(db, 0), kOk);
        // Some 9 MB: several blocks.
        for (uint32_t oid = 1; oid <= 3000; ++oid) {
            const auto p = Payload(3000, oid);
            // With one class every record is in class 1. With two, even OIDs go to class 1 and odd
            // ones to class 2, so neighbours in the file lie far apart in selector order.
            const Sel sel(static_cast<uint16_t>(1 + oid % classes), oid);
            m_shadow[sel] = p;
            ASSERT_EQ(kOk, e.Set(sel, p.data(), static_cast<uint32_t>(p.size()), 0));
        }
        uint32_t r = 0;
        const uint64_t reads = CountOps(env, kOpRead, [&] { r = e.Optimize(Temp(), nullptr, 0); });
        ASSERT_EQ(kOk, r);
        // A read for each record would take at least 3000, so a limit of 100 tells the two ways
        // apart without fixing the block size. The self-test below has the same limit.
        EXPECT_LT(reads, 100u);
        std::ostringstream out;
        uint32_t errors = 0;
        const uint64_t testReads = CountOps(env, kOpRead, [&] { r = e.SelfTest(out, errors, nullptr, 0); });
        ASSERT_EQ(kOk, r);
        EXPECT_EQ(0u, errors);
        EXPECT_LT(testReads, 100u);
        ExpectShadow(e);
        ASSERT_EQ(kOk, e.Close());
    }
}

// Class 9 is written before class 2, ten records are removed and one is overwritten by a larger
// one. The old file is thus out of order and has gaps, and a plain copy of it would fail the walk
// below.
TEST_F(OptimizeTest, RebuiltFileIsDenseInSelectorOrderWithFreshCounters)
{
    {
        CVEKBlobDB e;
        ASSERT_EQ(e.Create(db, 0), kOk);
        Fill(e, 9, 30, 100);
        Fill(e, 2, 30, 500);
        for (uint32_t oid = 100; oid < 130; oid += 3) {
            ASSERT_EQ(e.Remove(Sel(9, oid)), kOk);
            m_shadow.erase(Sel(9, oid));
        }
        const auto p = Payload(3000, 1);
        ASSERT_EQ(e.Set(Sel(2, 500), p.data(), 3000, 50), kOk); // an overwrite leaves a free record
        m_shadow[Sel(2, 500)] = p;
        ASSERT_EQ(e.Optimize(Temp(), nullptr, 0), kOk);
        ExpectShadow(e);
    }
    const auto bytes = ReadBytes(db);
    const SDbHeader h = DiskHeader(db);
    EXPECT_EQ(h.Allocs, 0u);
    EXPECT_EQ(h.Removes, 0u);
    EXPECT_EQ(h.ReAllocs, 0u);
    EXPECT_EQ(h.Sets, 0u);
    EXPECT_EQ(h.Gets, 0u);
    EXPECT_EQ(h.ChangesAtOptimize, 0u);
    EXPECT_NE(h.LastOptimized, 0u);
    // Walk the data area: records in selector order, no slack, nothing free.
    uint64_t pos = 102;
    auto expected = m_shadow.begin();
    // Each step goes over 23 header bytes and the Alloc bytes behind them. The walk follows
    // m_shadow in step, so a free, doubled or misplaced record fails at its own position.
    while (pos < h.DataNext) {
        SRecordHeader r;
        r.Decode(bytes.data() + pos);
        // Stops before expected is dereferenced past the end, should the file hold more records
        // than m_shadow.
        ASSERT_NE(expected, m_shadow.end());
        EXPECT_EQ(r.Magic, kRecordMagic);
        EXPECT_EQ(r.Used, 1);
        EXPECT_EQ(Sel(r.Class, r.Oid), expected->first);
        EXPECT_EQ(r.Alloc, r.CmprSize);
        pos += 23 + r.Alloc;
        ++expected;
    }
    EXPECT_EQ(expected, m_shadow.end());
    // The last record must end exactly at DataNext; a wrong length would carry the walk beyond it.
    EXPECT_EQ(pos, h.DataNext);
    EXPECT_EQ(h.IndexOfs, h.DataNext);
    EXPECT_TRUE(m_tmp.List().empty());
}

// The positions of the record headers of a database, in file order.
std::vector<uint64_t> RecordPositions(const std::vector<uint8_t>& bytes, const SDbHeader& h)
{
    std::vector<uint64_t> out;
    for (uint64_t pos = 102; pos < h.DataNext;) {
        out.push_back(pos);
        pos += 23 + Get32(bytes.data() + pos + 11);
    }
    return out;
}

// A record is described twice, by the header in front of its payload and by its index entry.
// Damage to one of them must cost nothing, as the other still leads to the payload; only with both
// damaged is the record lost, and then it is reported.
TEST_F(OptimizeTest, RebuildTakesEachRecordFromADescriptionThatFitsItsPayload)
{
    // Five records of 100 bytes, 1.1 .. 1.5, in file order.
    {
        CVEKBlobDB e;
        ASSERT_EQ(e.Create(db, 0), kOk);
        for (uint32_t oid = 1; oid <= 5; ++oid) {
            m_shadow[Sel(1, oid)] = Payload(100, oid);
            ASSERT_EQ(kOk, e.Set(Sel(1, oid), m_shadow[Sel(1, oid)].data(), 100, 0));
        }
    }
    const auto bytes = ReadBytes(db);
    const SDbHeader h = DiskHeader(db);
    const auto pos = RecordPositions(bytes, h);
    ASSERT_EQ(pos.size(), 5u);
    auto entryOf = [&](uint32_t oid) { return EntryPos(h.IndexOfs, 0, oid); }; // written in OID order
    // Makes sure that entryOf(3) is the entry of 1.3. EntryPos takes 3 for the third entry, while
    // DiskEntries counts from 0.
    ASSERT_EQ(DiskEntries(db)[2].Oid, 3u);

    struct Case {
        const char* what;
        uint64_t at; // byte position of the damaged field
        uint32_t width;
        uint64_t value;
        // The second field is written as 8 bytes whatever width says, since it is used for the
        // place in an index entry.
        uint64_t at2; // a second field, or 0
        uint64_t value2;
        uint32_t lostOid; // 0: nothing lost
        bool duplicate;
    };
    // In the first case two headers claim 1.1, which is logged as a duplicate, and 1.2 is still
    // found by its entry. In the last, 1.2 has neither Magic nor a usable entry, whose place 1 <<
    // 30 lies far behind the end of this small file.
    const Case cases[] = {
        {"header of 1.2 names 1.1", pos[1] + 7, 4, 1, 0, 0, 0, true},
        {"header of 1.2 without Magic", pos[1], 2, 0, 0, 0, 0, false},
        {"header of 1.2 with a huge Alloc", pos[1] + 11, 4, 0xFFFFFFF0u, 0, 0, 0, false},
        {"header of 1.2 with a wrong Size", pos[1] + 15, 4, 99, 0, 0, 0, false},
        {"entry of 1.3 names the place of 1.4", entryOf(3) + 8, 8, pos[3], 0, 0, 0, false},
        {"entry of 1.3 with a wrong CmprSize", entryOf(3) + 24, 4, 7, 0, 0, 0, false},
        {"both descriptions of 1.2", pos[1], 2, 0, entryOf(2) + 8, 1u << 30, 2, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto damaged = bytes;
        // Writes the low byte first: 0xFFFFFFF0 in a width of 4 becomes F0 FF FF FF.
        for (uint32_t i = 0; i < c.width; ++i)
            damaged[c.at + i] = static_cast<uint8_t>(c.value >> (8 * i));
        if (c.at2)
            Put64(damaged.data() + c.at2, c.value2);
        WriteBytes(db, damaged);
        CapturedLog log(m_dir / (std::to_string(&c - cases) + ".log"));
        CVEKBlobDB e;
        // The log is set before Open, so that it takes in whatever Open writes too. The result of
        // Open is left aside, as the case is about what the rebuild recovers.
        e.SetLogFile(log.get());
        (void)e.Open(db, false);
        ASSERT_EQ(e.Optimize(Temp(), nullptr, 0), kOk);
        EXPECT_EQ(log.Count("  Duplicate disk record found: 1.1"), c.duplicate ? 1u : 0u);
        auto want = m_shadow;
        std::vector<Sel> lost;
        if (c.lostOid) {
            want.erase(Sel(1, c.lostOid));
            lost.push_back(Sel(1, c.lostOid));
            EXPECT_EQ(log.Count("  Record could not be recovered: 1." + std::to_string(c.lostOid)), 1u);
            EXPECT_EQ(log.Count("1 records could not be recovered"), 1u);
        }
        EXPECT_EQ(e.GetLostRecords(), lost);
        // ExpectShadow compares with m_shadow, so the contents wanted for this case take its place
        // for the call. The second swap brings the full set back for the next case.
        std::swap(want, m_shadow);
        ExpectShadow(e);
        std::swap(want, m_shadow);
    }
}

// A record's selector damaged in one of its two descriptions (a bit of the
// class, in the header or in the index entry of the last record, where the
// records around it say little): the rebuild keeps the record under the
// selector it was written with and makes up no selector that the index
// does not name. Where nothing in the file tells which description was hit
// (no other record shares either class), the index's selector stands.
TEST_F(OptimizeTest, ADamagedClassInOneDescriptionMakesUpNoSelector)
{
    const struct {
        const char* what;
        std::vector<Sel> records; // in file order; OIDs differ, so no flip collides
        bool entryHit;
    } cases[] = {
        {"two records, header", {Sel(1, 17), Sel(7, 3)}, false},
        {"mixed classes, header", {Sel(1, 44), Sel(300, 5), Sel(2, 39), Sel(7, 32), Sel(2, 40)}, false},
        {"one class, header", {Sel(5, 1), Sel(5, 2), Sel(5, 3), Sel(5, 4)}, false},
        {"mixed classes, entry", {Sel(2, 8), Sel(300, 9), Sel(2, 12), Sel(7, 1), Sel(2, 30)}, true},
        {"one class, entry", {Sel(5, 1), Sel(5, 2), Sel(5, 3), Sel(5, 4)}, true},
    };
    for (const auto& c : cases) {
        m_shadow.clear();
        {
            CVEKBlobDB e;
            ASSERT_EQ(e.Create(db, 0), kOk);
            for (const Sel& sel : c.records) {
                m_shadow[sel] = Payload(20 + sel.Oid, sel.Oid + sel.Class);
                ASSERT_EQ(kOk, e.Set(sel, m_shadow[sel].data(), static_cast<uint32_t>(m_shadow[sel].size()), 0));
            }
        }
        const auto bytes = ReadBytes(db);
        const SDbHeader h = DiskHeader(db);
        const Sel last = c.records.back();
        uint64_t classAt = RecordPositions(bytes, h).back() + 3;
        if (c.entryHit) {
            for (uint32_t slot = 1; slot <= kEntriesPerPage; ++slot) {
                const uint64_t at = EntryPos(h.IndexOfs, 0, slot);
                if (Get16(bytes.data() + at) == last.Class && Get32(bytes.data() + at + 4) == last.Oid)
                    classAt = at;
            }
            ASSERT_GT(classAt, h.IndexOfs);
        }
        for (const int bit : {0, 1, 2, 3, 8, 15}) {
            SCOPED_TRACE(std::string(c.what) + ", bit " + std::to_string(bit));
            auto damaged = bytes;
            damaged[classAt + bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
            WriteBytes(db, damaged);
            CVEKBlobDB e;
            (void)e.Open(db, false);
            ASSERT_EQ(e.Optimize(Temp(), nullptr, 0), kOk);
            ExpectShadow(e);
            // A damaged entry names a selector that is not there.
            std::vector<Sel> lost;
            if (c.entryHit)
                lost.push_back(Sel(static_cast<uint16_t>(last.Class ^ (1u << bit)), last.Oid));
            EXPECT_EQ(e.GetLostRecords(), lost);
        }
    }
}

// The file is rebuilt before it is damaged, so that the records lie in selector order and 1.3 has
// the third entry.
TEST_F(OptimizeTest, RecordRunningPastTheEndOfTheFileIsDroppedNotCopied)
{
    uint64_t offset = 0;
    {
        CVEKBlobDB e;
        ASSERT_EQ(e.Create(db, 0), kOk);
        Fill(e, 1, 3);
        ASSERT_EQ(e.Optimize(Temp(), nullptr, 0), kOk);
        offset = TestPeer::GetRecordIndex(e).at(Sel(1, 3)).Offset;
    }
    auto bytes = ReadBytes(db);
    // Record 3 claims a payload of nearly 4 GiB, stored plainly, in its
    // header and in its index entry (the third of the rebuilt page).
    const uint64_t entry = EntryPos(DiskHeader(db).IndexOfs, 0, 3);
    // Alloc, Size and CmprSize get the same value in both descriptions, so comparing them with
    // each other finds nothing wrong; only the file's length does. In 32 bits, 0xFFFFFFF0 plus the
    // 23 header bytes would wrap round to 7 and seem to fit.
    for (const uint64_t at : {offset + 11, offset + 15, offset + 19, entry + 16, entry + 20, entry + 24})
        Put32(bytes.data() + at, 0xFFFFFFF0u);
    WriteBytes(db, bytes);
    CVEKBlobDB e;
    (void)e.Open(db, false);
    ASSERT_EQ(e.Optimize(Temp(), nullptr, 0), kOk);
    m_shadow.erase(Sel(1, 3));
    ExpectShadow(e);
    EXPECT_EQ(e.GetLostRecords(), std::vector<Sel>{Sel(1, 3)});
}

// One record is stored as it is and one compresses well, so both forms pass through the copy. The
// compress flag must outlive the rebuild.
TEST_F(OptimizeTest, RecordsLargerThanTheReadBufferAreCopied)
{
    CVEKBlobDB e;
    ASSERT_EQ(e.Create(db, kCompressFlag), kOk);
    const auto big = Payload(3u << 20, 5); // does not compress: stored as it is
    ASSERT_EQ(e.Set(Sel(4, 4), big.data(), static_cast<uint32_t>(big.size()), 0), kOk);
    m_shadow[Sel(4, 4)] = big;
    std::vector<uint8_t> text(200000, 'a');
    ASSERT_EQ(e.Set(Sel(4, 5), text.data(), static_cast<uint32_t>(text.size()), 0), kOk);
    m_shadow[Sel(4, 5)] = text;
    ASSERT_EQ(e.Optimize(Temp(), nullptr, 0), kOk);
    ExpectShadow(e);
    EXPECT_EQ(e.GetFlags() & kCompressFlag, kCompressFlag);
}

// Open returns kErrChecksum to report the damage, yet the handle is open on the repaired file with
// all records. The next Open finds nothing to report.
TEST_F(OptimizeTest, OpenRepairsADamagedHeaderAndReportsIt)
{
    {
        CVEKBlobDB e;
        ASSERT_EQ(e.Create(db, 0), kOk);
        Fill(e, 3, 50);
    }
    auto bytes = ReadBytes(db);
    bytes[70] ^= 0x5A; // reserved header byte, checksum left as it was
    WriteBytes(db, bytes);
    CVEKBlobDB e;
    EXPECT_EQ(e.Open(db, true), kErrChecksum);
    EXPECT_EQ(ReadText(db + ".log"),
              "Self-repair completed with success!\nThe damaged original is kept as " + db + ".damaged\n");
    ExpectShadow(e);
    // The handle was opened with true, but after a repair it is not read-only.
    EXPECT_FALSE(e.IsReadOnly());
    (void)e.Close();
    EXPECT_EQ(e.Open(db, true), kOk);
    EXPECT_TRUE(m_tmp.List().empty());
}

// The guard holds for the process and not for one file: the second rebuild is of another database
// and is refused all the same, without disturbing the first.
TEST_F(OptimizeTest, ASecondRebuildWhileOneRunsIsRefused)
{
    {
        CVEKBlobDB e;
        ASSERT_EQ(e.Create(db, 0), kOk);
        Fill(e, 1, 10);
    }
    struct Probe {
        std::string other;
        std::string temp;
        uint32_t nested = 0;
        int calls = 0;
    } probe;
    probe.other = m_dir / "other.zud";
    {
        CVEKBlobDB o;
        ASSERT_EQ(o.Create(probe.other, 0), kOk);
    }
    probe.temp = Temp();
    auto cb = [](ECBMessage kind, uint32_t, uint32_t, std::uintptr_t value, const char*) {
        auto* p = reinterpret_cast<Probe*>(value);
        // Only the first message of this kind starts the second rebuild. The callback cannot
        // capture anything, so it gets its state through value, and the temp name is made
        // beforehand.
        if (kind == kCbOptimizePhase2 && p->calls++ == 0) {
            CVEKBlobDB second;
            (void)second.Open(p->other, false);
            p->nested = second.Optimize(p->temp, nullptr, 0);
        }
    };
    CVEKBlobDB e;
    ASSERT_EQ(e.Open(db, false), kOk);
    EXPECT_EQ(e.Optimize(Temp(), cb, reinterpret_cast<std::uintptr_t>(&probe)), kOk);
    EXPECT_EQ(probe.nested, kErrOther);
    ExpectShadow(e);
    EXPECT_FALSE(CVEKBlobDB::IsRebuilding());
}

// The kinds are compared as numbers, so a new value for an ECBMessage constant fails this test as
// well as a changed order. Kind 4 comes twice, once after 0 and once after 1.
TEST_F(OptimizeTest, NotificationsComeInTheirOrder)
{
    {
        CVEKBlobDB e;
        ASSERT_EQ(e.Create(db, 0), kOk);
        Fill(e, 1, 10);
    }
    std::vector<uint32_t> kinds;
    auto cb = [](ECBMessage kind, uint32_t, uint32_t, std::uintptr_t value, const char*) {
        reinterpret_cast<std::vector<uint32_t>*>(value)->push_back(kind);
    };
    CVEKBlobDB e;
    ASSERT_EQ(e.Open(db, false), kOk);
    ASSERT_EQ(e.Optimize(Temp(), cb, reinterpret_cast<std::uintptr_t>(&kinds)), kOk);
    EXPECT_EQ(kinds, (std::vector<uint32_t> {0, 4, 1, 4, 2, 5}));
}

// Whatever write, rename or delete of a rebuild is the last one that happens,
// the database opens under its own name with every record.
TEST_F(OptimizeTest, CrashAtEveryStepOfTheRebuildLosesNothing)
{
    {
        CVEKBlobDB e;
        ASSERT_EQ(e.Create(db, 0), kOk);
        Fill(e, 1, 40);
        for (uint32_t oid = 1; oid <= 40; oid += 4) {
            ASSERT_EQ(e.Remove(Sel(1, oid)), kOk);
            m_shadow.erase(Sel(1, oid));
        }
    }
    const auto original = ReadBytes(db);
    // A first run without a stop counts the changes a rebuild makes. It leaves db rebuilt, which
    // is why each round below writes the original back.
    const uint64_t total = CountMutations([&](IEnv& env) {
        CVEKBlobDB e(env);
        (void)e.Open(db, false);
        (void)e.Optimize(Temp(), nullptr, 0);
    });
    // Guards against a loop that would pass because it tried next to nothing.
    ASSERT_GT(total, 5u);
    // With n = 0 no change of the rebuild reaches the file; with n = total the rebuild runs to its
    // end. Both ends must open with every record, like all the steps between.
    for (uint64_t n = 0; n <= total; ++n) {
        WriteBytes(db, original);
        std::string temp = Temp();
        {
            CFaultEnv fault;
            CVEKBlobDB e(fault);
            (void)e.Open(db, false);
            // Set after Open, so that n counts the changes of the rebuild alone.
            fault.StopAfter(n);
            (void)e.Optimize(temp, nullptr, 0);
        }
        CVEKBlobDB after;
        // A plain kOk is wanted: an Open that had to repair the file would return kErrChecksum.
        ASSERT_EQ(after.Open(db, false), kOk) << "stop after " << n;
        ExpectShadow(after);
    }
}

TEST_F(OptimizeTest, FailingRenamesKeepTheOldDatabase)
{
    {
        CVEKBlobDB e;
        ASSERT_EQ(e.Create(db, 0), kOk);
        Fill(e, 1, 20);
    }
    const auto original = ReadBytes(db);
    // The first rename-kind operation makes the backup name, the second moves
    // the new file over the database.
    const struct {
        uint64_t which;
        const char* text;
    } cases[] = {{1, "Error 17011: Failed to rename old database"}, {2, "Error 17011: Failed to rename temporary database"}};
    for (const auto& c : cases) {
        WriteBytes(db, original);
        CapturedLog log(m_dir / ("rename" + std::to_string(c.which) + ".log"));
        {
            CFaultEnv fault;
            CVEKBlobDB e(fault);
            e.SetLogFile(log.get());
            ASSERT_EQ(e.Open(db, false), kOk);
            fault.FailAt(kOpRename, c.which, EACCES);
            // The result is kOk although the swap failed, so the log text below is what shows that
            // the rename was refused and at which of the two steps.
            EXPECT_EQ(e.Optimize(Temp(), nullptr, 0), kOk) << "the old database opens again";
            ExpectShadow(e);
        }
        // Byte for byte the same: neither the failed swap nor the reads of ExpectShadow may leave
        // a trace in the file.
        EXPECT_EQ(ReadBytes(db), original);
        EXPECT_EQ(log.Count(c.text), 1u) << log.Text();
        EXPECT_FALSE(Exists(db + ".old"));
        EXPECT_TRUE(m_tmp.List().empty());
    }
}

} // namespace
} // namespace vlx::test

namespace vlx::test {
namespace {

// A stop between writing a record and its index entry (Set), or between
// freeing the entry and the record (Remove), leaves a record in use that no
// entry names. The rebuild must not bring such a record back.
class UncommittedTest : public OptimizeTest {};

// After the stop the file has two records in use for 1.1: A, which the entry names, and B, which
// nothing names. C then replaces A, and the rebuild meets B and C under one selector. It must keep
// the one the entry names.
TEST_F(UncommittedTest, StoppedOverwriteDoesNotReplaceTheCommittedVersion)
{
    const auto a = Payload(100, 1), x = Payload(100, 2), b = Payload(100, 3), c = Payload(200, 4);
    {
        CVEKBlobDB e;
        ASSERT_EQ(e.Create(db, 0), kOk);
        ASSERT_EQ(e.Set(Sel(1, 1), a.data(), 100, 0), kOk);
        ASSERT_EQ(e.Set(Sel(1, 9), x.data(), 100, 0), kOk);
        ASSERT_EQ(e.Remove(Sel(1, 9)), kOk); // a free record that B fits into
    }
    {
        CFaultEnv fault;
        CVEKBlobDB e(fault);
        ASSERT_EQ(e.Open(db, false), kOk);
        fault.StopAfter(1); // the record of B reaches the file, nothing else
        (void)e.Set(Sel(1, 1), b.data(), 100, 0);
    }
    CVEKBlobDB e;
    ASSERT_EQ(e.Open(db, false), kOk);
    // C has 200 bytes and fits into neither place of 100, so B stays in the file for the rebuild
    // to find.
    ASSERT_EQ(e.Set(Sel(1, 1), c.data(), 200, 0), kOk);
    ASSERT_EQ(e.Optimize(Temp(), nullptr, 0), kOk);
    m_shadow[Sel(1, 1)] = c;
    ExpectShadow(e);
}

// Remove frees the entry first, Set writes it last. A stop in either thus leaves a record without
// an entry, which counts as not there.
TEST_F(UncommittedTest, StoppedRemoveDoesNotComeBack)
{
    const auto p = Payload(300, 5), q = Payload(300, 6);
    {
        CVEKBlobDB e;
        ASSERT_EQ(e.Create(db, 0), kOk);
        ASSERT_EQ(e.Set(Sel(1, 5), p.data(), 300, 0), kOk);
        ASSERT_EQ(e.Set(Sel(1, 6), q.data(), 300, 0), kOk);
    }
    {
        CFaultEnv fault;
        CVEKBlobDB e(fault);
        ASSERT_EQ(e.Open(db, false), kOk);
        fault.StopAfter(1); // the entry is freed, the record is not
        (void)e.Remove(Sel(1, 5));
    }
    CVEKBlobDB e;
    ASSERT_EQ(e.Open(db, false), kOk);
    // Gone already before the rebuild, as the index alone decides. The check at the end shows that
    // the rebuild, which also walks the record headers, comes to the same answer.
    EXPECT_FALSE(e.HasRecord(Sel(1, 5)));
    ASSERT_EQ(e.Optimize(Temp(), nullptr, 0), kOk);
    m_shadow[Sel(1, 6)] = q;
    ExpectShadow(e);
    EXPECT_FALSE(e.HasRecord(Sel(1, 5)));
}

} // namespace
} // namespace vlx::test
