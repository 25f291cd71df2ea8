// The index: loading it from disk (and refusing damaged pages), and
// appending an index page, also when the process stops or a write fails.
#include <algorithm>
#include <cstring>
#include <map>
#include <numeric>

#include <zlib.h>

#include "DbFormat.h"
#include "JournalFile.h"
#include "ResultCodes.h"
#include "TestUtil.h"
#include "ZUException.h"

namespace vlx::test {
namespace {

// Records in pages 0 and 1 (2000 + 100): a page append and a resize then
// have several pages of live entries to keep.
constexpr uint32_t kTwoPageRecords = 2100;
// Records in pages 0, 1 and 2.
constexpr uint32_t kThreePageRecords = 4001;

std::vector<uint8_t> Le32(uint32_t v)
{
    std::vector<uint8_t> b(4);
    Put32(b.data(), v);
    return b;
}

uint32_t Sum(const std::map<uint16_t, uint32_t>& counts)
{
    return std::accumulate(counts.begin(), counts.end(), 0u,
                           [](uint32_t a, const std::pair<const uint16_t, uint32_t>& kv) { return a + kv.second; });
}

TEST(IndexLayout, PagePositionsDoNotWrapAt4GiB)
{
    // 76658 pages of 56028 bytes are more than 2^32 bytes.
    EXPECT_EQ(106u, PagePos(102, 0));
    EXPECT_EQ(4294938502ull, PagePos(102, 76657));
    EXPECT_EQ(4294994530ull, PagePos(102, 76658));
    EXPECT_EQ(4295050530ull, EntryPos(102, 76658, 2000));
    EXPECT_EQ(240638427604366ull, PagePos(102, UINT32_MAX));
}

// A database without index pages never reads its index tag.
TEST(IndexLoad, EmptyDatabaseReadsNoPage)
{
    ScratchDir dir;
    const std::string path = dir / "db";
    {
        CVEKBlobDB db;
        ASSERT_EQ(kOk, db.Create(path, 0));
    }
    PatchBytes(path, kFirstRecordOfs, {'X', 'X', 'X', 'X'});
    CapturedLog log(dir / "log.txt");
    CVEKBlobDB db;
    db.SetLogFile(log.get());
    ASSERT_EQ(kOk, db.Open(path, false));
    EXPECT_EQ(1u, log.Count("  0 index entries loaded"));
    EXPECT_TRUE(TestPeer::GetRecordIndex(db).empty());
    EXPECT_TRUE(TestPeer::GetPageSpace(db).empty());
}

struct SDamageCase {
    const char* name;
    int page;        // -1: the index tag
    uint32_t offset; // in the page
    std::vector<uint8_t> bytes;
    const char* message;
    uint32_t loadedBefore; // entries of the pages in front of the damage
};

void PrintTo(const SDamageCase& c, std::ostream* os) { *os << c.name; }

class IndexLoadDamage : public ::testing::TestWithParam<SDamageCase> {};

// The load stops at the damaged page with 17002 and its message, keeping
// the entries of the pages in front of it; Open reports the same code.
TEST_P(IndexLoadDamage, StopsAtTheDamagedPage)
{
    const SDamageCase& c = GetParam();
    ScratchDir dir;
    const std::string path = dir / "db";
    WriteBytes(path, ReadBytes(SharedDb(kThreePageRecords)));
    const SDbHeader h = DiskHeader(path);
    ASSERT_EQ(3u, h.Pages);
    CapturedLog log(dir / "log.txt");
    {
        CVEKBlobDB db;
        db.SetLogFile(log.get());
        ASSERT_EQ(kOk, db.Open(path, false));
        const uint64_t at = c.page < 0 ? h.IndexOfs : PagePos(h.IndexOfs, static_cast<uint32_t>(c.page)) + c.offset;
        PatchBytes(path, at, c.bytes);
        try {
            TestPeer::LoadIndex(db);
            ADD_FAILURE() << "the damage was not noticed";
        } catch (const CZUException& e) {
            EXPECT_EQ(kErrCorrupted, e.GetCode());
        }
        EXPECT_EQ(1u, log.Count(c.message));
        EXPECT_EQ(1u, log.Count("Error 10002"));
        EXPECT_EQ(c.loadedBefore, TestPeer::GetRecordIndex(db).size());
        EXPECT_EQ(c.loadedBefore, Sum(db.GetClassCounts()));
    }
    CVEKBlobDB db;
    db.SetLogFile(log.get());
    EXPECT_EQ(kErrCorrupted, db.Open(path, false));
    EXPECT_LT(1u, log.Count(c.message));
}

INSTANTIATE_TEST_SUITE_P(Index, IndexLoadDamage,
    ::testing::Values(
        SDamageCase {"IndexTag", -1, 0, {'I', 'N', 'D', 'Y'}, "INDEX CORRUPTED - WRONG PAGE HEADER!", 0},
        SDamageCase {"PageTag", 2, 0, {'I', 'P', 'A', 'X'}, "INDEX CORRUPTED - WRONG PAGE HEADER!", 4000},
        SDamageCase {"PageNumber", 2, 4, Le32(3), "INDEX CORRUPTED - WRONG PAGE NO#!", 4000},
        SDamageCase {"FirstPageNumber", 0, 4, Le32(1), "INDEX CORRUPTED - WRONG PAGE NO#!", 0}),
    [](const ::testing::TestParamInfo<SDamageCase>& i) { return std::string(i.param.name); });

// Two entries with one selector: the first one (lower slot) describes the
// record, and the class count counts both.
TEST(IndexLoad, RepeatedSelectorKeepsTheFirstEntry)
{
    ScratchDir dir;
    const std::string path = dir / "db";
    BuildDb(path, 3); // classes 1, 2, 3 in slots 1, 2, 3 of page 0
    CVEKBlobDB db;
    ASSERT_EQ(kOk, db.Open(path, false));
    const SDbHeader h = DiskHeader(path);
    const std::vector<uint8_t> file = ReadBytes(path);
    SIndexEntry first, third;
    first.Decode(&file[EntryPos(h.IndexOfs, 0, 1)]);
    third.Decode(&file[EntryPos(h.IndexOfs, 0, 3)]);
    ASSERT_EQ(BuiltSel(0), Sel(first.Class, first.Oid));
    ASSERT_EQ(BuiltSel(2), Sel(third.Class, third.Oid));
    third.Class = first.Class;
    third.Oid = first.Oid;
    std::vector<uint8_t> raw(kEntrySize);
    third.Encode(raw.data());
    PatchBytes(path, EntryPos(h.IndexOfs, 0, 3), raw);

    // Loading again (through the open handle) keeps the first entry and
    // counts both for the class.
    TestPeer::LoadIndex(db);
    ASSERT_EQ(2u, TestPeer::GetRecordIndex(db).size());
    EXPECT_EQ(1u, TestPeer::GetRepeatedEntries(db));
    EXPECT_EQ(first.Offset, TestPeer::GetRecordIndex(db).at(BuiltSel(0)).Offset);
    EXPECT_EQ(2u, db.GetClassCounts().at(BuiltSel(0).Class));
    EXPECT_EQ(0u, db.GetClassCounts().count(BuiltSel(2).Class));
    std::vector<uint8_t> got(BuiltPayload(0).size());
    ASSERT_EQ(kOk, db.Get(BuiltSel(0), got.data()));
    EXPECT_EQ(BuiltPayload(0), got);
}

// A selector in two in-use entries is what a stop in the middle of an
// overwrite leaves; the open rebuilds the index from the record headers, so
// that a later overwrite cannot be undone by the forgotten second entry.
TEST(IndexLoad, RepeatedSelectorIsRebuiltOnOpen)
{
    ScratchDir dir;
    const std::string path = dir / "db";
    BuildDb(path, 3);
    const SDbHeader h = DiskHeader(path);
    std::vector<uint8_t> file = ReadBytes(path);
    SIndexEntry first, third;
    first.Decode(&file[EntryPos(h.IndexOfs, 0, 1)]);
    third.Decode(&file[EntryPos(h.IndexOfs, 0, 3)]);
    third.Class = first.Class;
    third.Oid = first.Oid;
    third.Encode(&file[EntryPos(h.IndexOfs, 0, 3)]);
    WriteBytes(path, file);

    CVEKBlobDB db;
    EXPECT_EQ(kErrCorrupted, db.Open(path, false));
    EXPECT_EQ(ReadText(path + ".log"),
              "Self-repair completed with success!\nThe damaged original is kept as " + path + ".damaged\n");
    EXPECT_EQ(0u, TestPeer::GetRepeatedEntries(db));
    EXPECT_TRUE(RecordsReadBack(db, 3));
}

struct SRefusedCase {
    const char* name;
    bool open;
    uint32_t result;
};

void PrintTo(const SRefusedCase& c, std::ostream* os) { *os << c.name; }

class AllocIndexPageRefused : public ::testing::TestWithParam<SRefusedCase> {};

// Without a writable database nothing is written, not even a journal.
TEST_P(AllocIndexPageRefused, WritesNothing)
{
    ScratchDir dir;
    const std::string path = dir / "db";
    BuildDb(path, 3);
    const std::vector<uint8_t> before = ReadBytes(path);
    CFaultEnv env;
    CVEKBlobDB db(env);
    if (GetParam().open) {
        ASSERT_EQ(kOk, db.Open(path, true));
    }
    uint32_t r = 0;
    EXPECT_EQ(0u, CountMutations(env, [&] { r = TestPeer::AllocIndexPage(db); }));
    EXPECT_EQ(GetParam().result, r);
    EXPECT_FALSE(Exists(CJournalFile::JournalName(path)));
    EXPECT_EQ(before, ReadBytes(path));
}

INSTANTIATE_TEST_SUITE_P(Index, AllocIndexPageRefused,
                         ::testing::Values(SRefusedCase {"Closed", false, kErrNotOpen},
                                           SRefusedCase {"ReadOnly", true, kErrReadOnly}),
                         [](const ::testing::TestParamInfo<SRefusedCase>& i) { return std::string(i.param.name); });

class AllocIndexPageAppend : public ::testing::TestWithParam<uint32_t> {};

// The new page goes right behind the last page, whatever lies beyond the
// index (a recovered resize can leave the file longer), and the file ends
// with it. It holds its page header and 2000 never-used entries.
TEST_P(AllocIndexPageAppend, WritesThePageBehindTheLastPage)
{
    const uint32_t extra = GetParam();
    ScratchDir dir;
    const std::string path = dir / "db";
    BuildDb(path, 5);
    const SDbHeader h = DiskHeader(path);
    ASSERT_EQ(1u, h.Pages);
    std::vector<uint8_t> file = ReadBytes(path);
    ASSERT_EQ(PagePos(h.IndexOfs, 1), file.size());
    const std::vector<uint8_t> pageZero(file.begin() + static_cast<std::ptrdiff_t>(PagePos(h.IndexOfs, 0)),
                                        file.end());
    file.resize(file.size() + extra, 0xAB);
    WriteBytes(path, file);

    {
        CVEKBlobDB db;
        ASSERT_EQ(kOk, db.Open(path, false));
        ASSERT_EQ(kOk, TestPeer::AllocIndexPage(db));
        EXPECT_EQ(2u, TestPeer::GetHeader(db).Pages);
        EXPECT_TRUE(TestPeer::GetPageSpace(db).at(1).HasNeverUsed);
    }
    EXPECT_FALSE(Exists(CJournalFile::JournalName(path)));
    const std::vector<uint8_t> after = ReadBytes(path);
    ASSERT_EQ(PagePos(h.IndexOfs, 2), after.size());
    EXPECT_EQ(2u, DiskHeader(path).Pages);
    EXPECT_TRUE(std::equal(pageZero.begin(), pageZero.end(),
                           after.begin() + static_cast<std::ptrdiff_t>(PagePos(h.IndexOfs, 0))));
    std::vector<uint8_t> newPage(kPageSize, 0);
    std::memcpy(newPage.data(), kPageTag, 4);
    Put32(newPage.data() + 4, 1);
    EXPECT_TRUE(std::equal(newPage.begin(), newPage.end(),
                           after.begin() + static_cast<std::ptrdiff_t>(PagePos(h.IndexOfs, 1))));

    CVEKBlobDB db;
    ASSERT_EQ(kOk, db.Open(path, false));
    EXPECT_EQ(2u, TestPeer::GetPageSpace(db).size());
    EXPECT_TRUE(RecordsReadBack(db, 5));
}

INSTANTIATE_TEST_SUITE_P(Index, AllocIndexPageAppend, ::testing::Values(0u, 1000u, 100000u),
                         [](const ::testing::TestParamInfo<uint32_t>& i) {
                             return "Extra" + std::to_string(i.param) + "Bytes";
                         });

uint32_t AppendPage(CVEKBlobDB& db)
{
    return TestPeer::AllocIndexPage(db);
}

class IndexPageCrash : public ::testing::TestWithParam<bool> {};

TEST_P(IndexPageCrash, EveryStopRecovers)
{
    ExpectEveryStopRecovers(SharedDb(kTwoPageRecords), kTwoPageRecords, AppendPage, GetParam());
}

INSTANTIATE_TEST_SUITE_P(Index, IndexPageCrash, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Torn" : "Clean"; });

class IndexPageFailure : public ::testing::TestWithParam<EFailure> {};

TEST_P(IndexPageFailure, EveryFailureRollsBack)
{
    ExpectEveryFailureRollsBack(SharedDb(kTwoPageRecords), kTwoPageRecords, AppendPage, GetParam());
}

INSTANTIATE_TEST_SUITE_P(Index, IndexPageFailure, ::testing::Values(EFailure::Error, EFailure::ShortWrite),
                         [](const ::testing::TestParamInfo<EFailure>& i) {
                             return i.param == EFailure::Error ? "Error" : "ShortWrite";
                         });

// The single-field accessors read and write the very bytes the encoders of
// the whole structures lay out, for values that fill every byte of a field.
TEST(Format, FieldAccessorsMatchTheEncoders)
{
    struct SCase {
        uint16_t cls;
        uint32_t oid;
        uint32_t alloc;
        uint32_t cmpr;
    };
    const SCase cases[] = {
        {0, 0, 0, 0}, {0, 0, 4096, 0}, {0, 7, 0, 0}, {7, 0, 0, 0}, {0xFFFF, 0xFFFFFFFF, 0x89ABCDEF, 0x01234567},
    };
    for (const SCase& c : cases) {
        SIndexEntry e;
        e.Class = c.cls;
        e.Reserved = 0xA5A5;
        e.Oid = c.oid;
        e.Offset = 0x1122334455667788ull;
        e.Alloc = c.alloc;
        e.Size = 0xDEADBEEF;
        e.CmprSize = c.cmpr;
        uint8_t raw[kEntrySize];
        e.Encode(raw);
        EXPECT_EQ(c.cls, EntryClass(raw));
        EXPECT_EQ(c.oid, EntryOid(raw));
        EXPECT_EQ(c.alloc, EntryAlloc(raw));
        EXPECT_EQ(c.cmpr, EntryCmprSize(raw));
        EXPECT_EQ(e.IsFree(), EntryIsFree(raw));
        EXPECT_TRUE(EntryNames(raw, c.cls, c.oid));
        EXPECT_FALSE(EntryNames(raw, static_cast<uint16_t>(c.cls ^ 1), c.oid));
        EXPECT_FALSE(EntryNames(raw, c.cls, c.oid ^ 0x100));
        PutEntryCmprSize(raw, 0x0BADF00D);
        e.CmprSize = 0x0BADF00D; // and nothing else changed
        uint8_t again[kEntrySize];
        e.Encode(again);
        EXPECT_EQ(0, std::memcmp(raw, again, kEntrySize));
    }

    std::vector<uint8_t> page(kPageSize);
    std::memcpy(page.data(), kPageTag, 4);
    PutPageNumber(page.data(), 0x01020304);
    EXPECT_EQ(0x01020304u, PageNumber(page.data()));
    EXPECT_EQ(0, std::memcmp(page.data(), kPageTag, 4));
    EXPECT_EQ((std::vector<uint8_t> {4, 3, 2, 1}), std::vector<uint8_t>(page.begin() + 4, page.begin() + 8));

    for (uint8_t used : {0, 1}) {
        SRecordHeader h;
        h.Magic = kRecordMagic;
        h.Used = used;
        uint8_t rh[kRecordHeaderSize];
        h.Encode(rh);
        EXPECT_TRUE(HasRecordMagic(rh));
        EXPECT_EQ(used, RecordUsed(rh));
        h.Magic = static_cast<uint16_t>(kRecordMagic ^ 0x0100);
        h.Encode(rh);
        EXPECT_FALSE(HasRecordMagic(rh));
    }

    SDbHeader h;
    h.Pages = 3;
    uint8_t block[kHeaderSize + kChecksumSize];
    EncodeHeaderBlock(h, block);
    EXPECT_EQ(static_cast<uint32_t>(crc32(crc32(0L, Z_NULL, 0), block, kHeaderSize)), StoredHeaderChecksum(block));
}

} // namespace
} // namespace vlx::test
