// Growing the file: how far the index moves, what the file looks like
// afterwards, and that a stop or a failed write at any point loses nothing.
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "DbFormat.h"
#include "JournalFile.h"
#include "ResultCodes.h"
#include "TestUtil.h"
#include "ZUException.h"

namespace vlx::test {
namespace {

// One index page holds 2000 entries, so 2100 records need a second page and the index that moves
// is longer than one page.
constexpr uint32_t kTwoPageRecords = 2100;
constexpr uint32_t kDefaultGrowBy = 2097152;

// The result is cut to the count that ReadAt returns, so a range running past the end of the file
// gives a shorter vector and a comparison with the full data fails on length.
std::vector<uint8_t> ReadRange(const std::string& path, uint64_t pos, uint64_t n)
{
    std::vector<uint8_t> b(n);
    CZUFile f;
    f.Open(path, true);
    b.resize(f.ReadAt(pos, b.data(), static_cast<uint32_t>(n)));
    return b;
}

// The header alone (the files here reach 100 MB).
SDbHeader HeaderOf(const std::string& path)
{
    std::vector<uint8_t> b = ReadRange(path, 0, kHeaderSize);
    // Pads a file shorter than the header with zeros, so that Decode has kHeaderSize bytes to
    // read.
    b.resize(kHeaderSize, 0);
    SDbHeader h;
    h.Decode(b.data());
    return h;
}

// An empty vector also counts as all zero, so the tests that rely on this compare the file size
// separately.
bool AllZero(const std::vector<uint8_t>& b)
{
    return b == std::vector<uint8_t>(b.size(), 0);
}

// An empty database with the given number of (empty) index pages.
void MakeDbWithPages(const std::string& path, uint32_t pages)
{
    CVEKBlobDB db;
    ASSERT_EQ(kOk, db.Create(path, 0));
    for (uint32_t p = 0; p < pages; ++p)
        ASSERT_EQ(kOk, TestPeer::AllocIndexPage(db));
}

// Moves the index tag and pages so that the file ends at end, as if earlier
// resizes had put them there. The file stays sparse below.
void MoveIndexToEnd(const std::string& path, uint64_t end)
{
    SDbHeader h = HeaderOf(path);
    // PagePos for the page number just past the last one gives the end of the index, so the length
    // covers the 4-byte tag plus 56028 bytes per page: 168088 for three pages, 4 for none.
    const uint64_t length = PagePos(h.IndexOfs, h.Pages) - h.IndexOfs;
    std::vector<uint8_t> index = ReadRange(path, h.IndexOfs, length);
    const std::vector<uint8_t> zeros(length, 0);
    CZUFile f;
    f.Open(path, false);
    // The old place is cleared before the index is written again from memory; in the other order
    // an overlap of the two ranges would wipe part of the moved index.
    f.WriteAt(h.IndexOfs, zeros.data(), static_cast<uint32_t>(length));
    h.IndexOfs = end - length;
    f.WriteAt(h.IndexOfs, index.data(), static_cast<uint32_t>(length));
    f.Close();
    WriteDiskHeader(path, h);
}

// The first resize of a new database after its first page was appended:
// the growth is one page + 2 MiB + the tag, and everything below the new
// tag is zero.
TEST(Resize, FirstResizeOfANewDatabase)
{
    ScratchDir dir;
    const std::string path = dir / "db";
    CVEKBlobDB db;
    ASSERT_EQ(kOk, db.Create(path, 0));
    ASSERT_EQ(kOk, TestPeer::AllocIndexPage(db));
    // 102 header bytes, the 4-byte tag and one page of 56028 bytes; the page therefore starts at
    // 106.
    ASSERT_EQ(56134u, ReadBytes(path).size());
    const std::vector<uint8_t> page = ReadRange(path, 106, kPageSize);

    ASSERT_EQ(kOk, TestPeer::Resize(db));
    // Resize leaves the growth it chose in GrowBy: 56028 + 2097152 + 4 = 2153184. The index
    // started at 102, right behind the header, so it now starts at 102 + 2153184 = 2153286.
    EXPECT_EQ(2153184u, TestPeer::GetGrowBy(db));
    EXPECT_EQ(2153286u, TestPeer::GetHeader(db).IndexOfs);
    EXPECT_EQ(102u, TestPeer::GetHeader(db).DataNext);
    (void)db.Close();
    const std::vector<uint8_t> file = ReadBytes(path);
    ASSERT_EQ(2209318u, file.size());
    EXPECT_EQ(2153286u, HeaderOf(path).IndexOfs);
    EXPECT_EQ(102u, HeaderOf(path).DataNext);
    // DataNext is still 102, so the zero range starts right behind the header and takes in the
    // place where the old tag and page stood.
    EXPECT_TRUE(AllZero(std::vector<uint8_t>(file.begin() + 102, file.begin() + 2153286)));
    EXPECT_EQ(0, std::memcmp(&file[2153286], kIndexTag, 4));
    EXPECT_TRUE(std::equal(page.begin(), page.end(), file.begin() + 2153290));
    EXPECT_FALSE(Exists(CJournalFile::JournalName(path)));
    ASSERT_EQ(kOk, db.Open(path, false));
    EXPECT_EQ(1u, TestPeer::GetPageSpace(db).size());
}

struct SGrowthCase {
    const char* name;
    uint32_t pages;
    // A nonzero value makes the file large without writing records, which lets the twentieth of
    // the file size win over the other terms.
    uint64_t indexEnd; // 0: where the pages were appended
    uint32_t growBy;   // as the caller leaves it
    uint32_t growth;
};

// GoogleTest finds this overload by argument type and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const SGrowthCase& c, std::ostream* os) { *os << c.name; }

class ResizeGrowth : public ::testing::TestWithParam<SGrowthCase> {};

// The growth is the largest of the caller's GrowBy, 2 MiB, a twentieth of
// the file and the index size + 2 MiB + 4; the index moves up by it intact.
TEST_P(ResizeGrowth, MovesTheIndexUpByTheLargestTerm)
{
    const SGrowthCase& c = GetParam();
    ScratchDir dir;
    const std::string path = dir / "db";
    MakeDbWithPages(path, c.pages);
    if (c.indexEnd != 0)
        MoveIndexToEnd(path, c.indexEnd);
    // Read from disk before the engine opens the file, so the expected positions don't depend on
    // what Resize reports.
    const SDbHeader h = HeaderOf(path);
    const uint64_t indexLength = PagePos(h.IndexOfs, h.Pages) - h.IndexOfs;
    const std::vector<uint8_t> index = ReadRange(path, h.IndexOfs, indexLength);

    CVEKBlobDB db;
    ASSERT_EQ(kOk, db.Open(path, false));
    TestPeer::SetGrowBy(db, c.growBy);
    ASSERT_EQ(kOk, TestPeer::Resize(db));
    EXPECT_EQ(c.growth, TestPeer::GetGrowBy(db));
    EXPECT_EQ(h.IndexOfs + c.growth, TestPeer::GetHeader(db).IndexOfs);
    (void)db.Close();

    const uint64_t newIndexOfs = h.IndexOfs + c.growth;
    EXPECT_EQ(newIndexOfs, HeaderOf(path).IndexOfs);
    EXPECT_EQ(h.DataNext, HeaderOf(path).DataNext);
    CZUFile f;
    f.Open(path, true);
    EXPECT_EQ(newIndexOfs + indexLength, f.GetFileSize());
    f.Close();
    EXPECT_EQ(index, ReadRange(path, newIndexOfs, indexLength));
    // Goes through the gap in steps of 1 MiB to keep the buffers small, with the last step cut at
    // the new tag. The growth exceeds the index length, so old and new index can't overlap and the
    // whole old place must read as zeros.
    for (uint64_t at = h.IndexOfs; at < newIndexOfs; at += 1u << 20)
        ASSERT_TRUE(AllZero(ReadRange(path, at, std::min<uint64_t>(1u << 20, newIndexOfs - at)))) << "at " << at;
    ASSERT_EQ(kOk, db.Open(path, false));
    EXPECT_EQ(c.pages, TestPeer::GetPageSpace(db).size());
}

// ManyPages expects 2241120 + 2097156 = 4338276. With one page the index term is 2153184, which
// loses to a GrowBy of 10485760 but beats 1000. With three pages it is 2265240, less than
// 100000000 / 20 = 5000000.
INSTANTIATE_TEST_SUITE_P(Resize, ResizeGrowth,
    ::testing::Values(SGrowthCase {"NoPages", 0, 0, kDefaultGrowBy, 2097156},
                      SGrowthCase {"ManyPages", 40, 0, kDefaultGrowBy, 40 * 56028 + 2097156},
                      SGrowthCase {"CallersGrowBy", 1, 0, 10485760, 10485760},
                      SGrowthCase {"SmallGrowByIsRaised", 1, 0, 1000, 2153184},
                      SGrowthCase {"TwentiethOfTheFile", 3, 100000000, kDefaultGrowBy, 5000000}),
    [](const ::testing::TestParamInfo<SGrowthCase>& i) { return std::string(i.param.name); });

struct SRefusedCase {
    const char* name;
    bool open;
    uint32_t result;
};

void PrintTo(const SRefusedCase& c, std::ostream* os) { *os << c.name; }

class ResizeRefused : public ::testing::TestWithParam<SRefusedCase> {};

TEST_P(ResizeRefused, WritesNothing)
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
    // Counting mutations also catches a write that puts back identical bytes, which the file
    // comparison below can't see. The result code leaves the lambda through r because the call
    // itself returns the count.
    EXPECT_EQ(0u, CountMutations(env, [&] { r = TestPeer::Resize(db); }));
    EXPECT_EQ(GetParam().result, r);
    EXPECT_FALSE(Exists(CJournalFile::JournalName(path)));
    EXPECT_EQ(before, ReadBytes(path));
}

INSTANTIATE_TEST_SUITE_P(Resize, ResizeRefused,
                         ::testing::Values(SRefusedCase {"Closed", false, kErrNotOpen},
                                           SRefusedCase {"ReadOnly", true, kErrReadOnly}),
                         [](const ::testing::TestParamInfo<SRefusedCase>& i) { return std::string(i.param.name); });

// Fails the first write of zeros over the old index (the header already
// names the new one).
class CFailErase : public CFaultEnv {
public:
    // Until this is called m_at is UINT64_MAX, so the writes made while opening the database pass
    // through.
    void Arm(uint64_t oldIndexOfs) { m_at = oldIndexOfs; }
    int64_t PWrite(int fd, const void* buf, size_t n, uint64_t pos) override
    {
        const uint8_t* b = static_cast<const uint8_t*>(buf);
        // Position alone isn't enough, because the rollback writes the old index back to the same
        // offset; that data begins with the tag and so isn't all zero. Writes of four bytes or
        // fewer, the length of the tag, pass as well.
        if (!m_failed && pos == m_at && n > 4 && std::all_of(b, b + n, [](uint8_t c) { return c == 0; })) {
            m_failed = true;
            return -EIO;
        }
        return CFaultEnv::PWrite(fd, buf, n, pos);
    }

private:
    uint64_t m_at = UINT64_MAX;
    // Limits the fault to one write, so that later writes, including those of the rollback, reach
    // the real file.
    bool m_failed = false;
};

TEST(ResizeRollback, ErasureFailurePutsTheOldIndexBack)
{
    ScratchDir dir;
    const std::string path = dir / "db";
    // Works on a private copy, since the shared database also serves the crash and failure tests
    // below.
    WriteBytes(path, ReadBytes(SharedDb(kTwoPageRecords)));
    const std::vector<uint8_t> before = ReadBytes(path);
    CapturedLog log(dir / "log.txt");
    CFailErase fault;
    CVEKBlobDB db(fault);
    db.SetLogFile(log.get());
    ASSERT_EQ(kOk, db.Open(path, false));
    // The offset must be taken after Open and before Resize, which replaces IndexOfs with the new
    // position.
    fault.Arm(TestPeer::GetHeader(db).IndexOfs);
    const uint32_t r = TestPeer::Resize(db);
    EXPECT_EQ(FileErrorCode(EIO), r);
    EXPECT_EQ(before, ReadBytes(path));
    std::vector<std::string> m = log.Messages();
    // Gives the position of the first message equal to the text, or m.size() if there is none. A
    // missing message thus breaks the chain of comparisons, and the last one, against m.size(),
    // proves that the final message is there too.
    const auto at = [&](const char* text) { return std::find(m.begin(), m.end(), text) - m.begin(); };
    EXPECT_LT(at("Running rollback for Resize()"), at("Restoring old index"));
    EXPECT_LT(at("Restoring old index"), at("Done!"));
    EXPECT_LT(at("Done!"), at("- Error"));
    EXPECT_LT(at("- Error"), static_cast<std::ptrdiff_t>(m.size()));
    // Uses the engine that is still open, so its in-memory state must fit the restored file
    // without a reopen.
    EXPECT_TRUE(RecordsReadBack(db, kTwoPageRecords));
}

// Gives the crash and failure helpers a plain function to run as the operation under test.
uint32_t Grow(CVEKBlobDB& db)
{
    return TestPeer::Resize(db);
}

// The parameter selects the kind of stop: true for the Torn runs, false for the Clean ones.
class ResizeCrash : public ::testing::TestWithParam<bool> {};

TEST_P(ResizeCrash, EveryStopRecovers)
{
    ExpectEveryStopRecovers(SharedDb(kTwoPageRecords), kTwoPageRecords, Grow, GetParam());
}

INSTANTIATE_TEST_SUITE_P(Resize, ResizeCrash, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Torn" : "Clean"; });

class ResizeFailure : public ::testing::TestWithParam<EFailure> {};

// Runs the same growth on the two-page database, once with writes that return an error and once
// with writes that come up short.
TEST_P(ResizeFailure, EveryFailureRollsBack)
{
    ExpectEveryFailureRollsBack(SharedDb(kTwoPageRecords), kTwoPageRecords, Grow, GetParam());
}

INSTANTIATE_TEST_SUITE_P(Resize, ResizeFailure, ::testing::Values(EFailure::Error, EFailure::ShortWrite),
                         [](const ::testing::TestParamInfo<EFailure>& i) {
                             return i.param == EFailure::Error ? "Error" : "ShortWrite";
                         });

} // namespace
} // namespace vlx::test
