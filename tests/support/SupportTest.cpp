// The compressor, the bit vector, the log file and the temp-name service.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>
#include <fcntl.h>
#include <unistd.h>
#include <zstd.h>

#include "BitVector.h"
#include "TestUtil.h"
#include "VEKLogfile.h"
#include "ZUCompressor.h"
#include "ZUException.h"
#include "ZUSupport.h"

namespace vlx::test {
namespace {

// Exercises independent support classes through their public calls: compression between
// caller-owned buffers, a growing bit set, the log, temporary names, a memory buffer, exceptions
// and a file-environment wrapper. Compression tests take repeating text from Compressible and
// hard-to-shrink bytes from Payload, and pass a length that goes in as capacity and comes back as
// result size. Log tests read the file only after the logger is closed or destroyed, then look at
// its lines. Tests that touch files each make their own ScratchDir.
std::vector<uint8_t> Compressible(uint32_t size)
{
    const std::string unit = "record 0042: the quick brown fox jumps over the lazy dog; ";
    std::vector<uint8_t> out(size);
    for (uint32_t i = 0; i < size; ++i)
        out[i] = static_cast<uint8_t>(unit[i % unit.size()]);
    return out;
}

// Line ends are dropped and a final newline adds no empty entry, so the result's size is the
// number of log entries. Empty text gives an empty vector.
std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        out.push_back(line);
    return out;
}

// ---- CZUCompressor ---------------------------------------------------------

TEST(CompressorTest, CompressibleDataRoundTripsThroughOneSmallerFrame)
{
    // The repeated unit is 58 bytes long, so even the 100-byte case holds 42 bytes that occurred
    // before and can shrink.
    for (const uint32_t size : {100u, 65536u, 1000000u}) {
        const std::vector<uint8_t> src = Compressible(size);
        std::vector<uint8_t> packed(size);
        // In: the room in packed. Out: the bytes used. It has to be set again for every size,
        // because the call overwrites it.
        uint32_t packedLen = size;
        CZUCompressor c;
        ASSERT_TRUE(c.CompressBuffer(src.data(), size, packed.data(), packedLen, 0)) << size;
        ASSERT_LT(packedLen, size);
        // Exactly one zstd frame that records the original length.
        EXPECT_EQ(ZSTD_getFrameContentSize(packed.data(), packedLen), size);
        // The first frame's length equals the whole output, so nothing follows it.
        EXPECT_EQ(ZSTD_findFrameCompressedSize(packed.data(), packedLen), packedLen);

        std::vector<uint8_t> back(size);
        uint32_t backLen = size;
        ASSERT_TRUE(c.UnCompressBuffer(packed.data(), packedLen, back.data(), backLen)) << size;
        EXPECT_EQ(backLen, size);
        EXPECT_EQ(back, src);
    }
}

TEST(CompressorTest, DataThatDoesNotShrinkIsReportedForPlainStorage)
{
    struct Case {
        const char* what;
        std::vector<uint8_t> src;
        uint32_t capacity;
    };
    // Each row fails for its own reason: no redundancy, no redundancy despite ample room, no room
    // despite redundancy, and an input smaller than any frame around it.
    const Case cases[] = {
        {"random bytes", Payload(10000, 9), 10000},
        {"random bytes, roomy target", Payload(10000, 9), 20000},
        {"compressible but target too small", Compressible(10000), 8},
        {"one byte", Payload(1, 1), 64},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> dst(c.capacity);
        uint32_t len = c.capacity;
        CZUCompressor comp;
        EXPECT_FALSE(comp.CompressBuffer(c.src.data(), static_cast<uint32_t>(c.src.size()), dst.data(), len, 0))
            << c.what;
        // A caller that only compares lengths must also choose plain storage. For the 8-byte
        // target, len goes in as 8 and has to come back as at least 10000.
        EXPECT_GE(len, c.src.size()) << c.what;
    }
}

TEST(CompressorTest, BadInputDoesNotDecompress)
{
    const std::vector<uint8_t> src = Compressible(50000);
    std::vector<uint8_t> packed(src.size());
    uint32_t packedLen = static_cast<uint32_t>(src.size());
    CZUCompressor comp;
    // packedLen serves as source length and as capacity, both 50000, and afterwards holds the
    // frame size that packed is trimmed to.
    ASSERT_TRUE(comp.CompressBuffer(src.data(), packedLen, packed.data(), packedLen, 0));
    packed.resize(packedLen);

    struct Case {
        const char* what;
        std::vector<uint8_t> in;
        uint32_t capacity;
    };
    // The last row uses an intact frame and a target just one byte short of the 50000 it needs.
    const Case cases[] = {
        {"garbage", Payload(200, 3), 50000},
        {"cut-off frame", std::vector<uint8_t>(packed.begin(), packed.end() - 3), 50000},
        {"target too small", packed, 49999},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> dst(c.capacity);
        uint32_t len = c.capacity;
        EXPECT_FALSE(comp.UnCompressBuffer(c.in.data(), static_cast<uint32_t>(c.in.size()), dst.data(), len))
            << c.what;
        // A failed call reports zero bytes, so partly written output cannot be mistaken for a
        // result.
        EXPECT_EQ(len, 0u) << c.what;
    }
}

TEST(CompressorTest, FramesCarryAChecksumThatFindsDamageAndFramesWithoutOneStayReadable)
{
    const std::vector<uint8_t> src = Compressible(20000);
    std::vector<uint8_t> packed(src.size());
    uint32_t packedLen = static_cast<uint32_t>(src.size());
    CZUCompressor comp;
    ASSERT_TRUE(comp.CompressBuffer(src.data(), packedLen, packed.data(), packedLen, 0));
    packed.resize(packedLen);
    // Frame header descriptor (behind the 4-byte magic), bit 2: content checksum.
    ASSERT_GT(packed.size(), 8u);
    EXPECT_EQ(packed[4] & 0x04, 0x04);
    EXPECT_TRUE(comp.CheckBuffer(packed.data(), packedLen, 20000));

    // A frame written without a checksum (as older files hold them).
    std::vector<uint8_t> plain(ZSTD_compressBound(src.size()));
    // ZSTD_compress leaves the checksum flag off by default, which gives the second kind of frame
    // that must stay readable. The buffer starts at the worst-case bound and shrinks to the
    // returned size.
    plain.resize(ZSTD_compress(plain.data(), plain.size(), src.data(), src.size(), ZSTD_CLEVEL_DEFAULT));

    // Damage inside the last block changes the content but not the frame's
    // structure: only the checksum can tell.
    std::vector<uint8_t> flipped = packed;
    // The last 4 bytes are the checksum, so the sixth byte from the end is the second to last of
    // the block data.
    flipped[flipped.size() - 6] ^= 0x40;
    // Each half is a valid frame and together they hold 40000 bytes, so a check that merely added
    // up the content would accept them. One buffer must be one frame.
    std::vector<uint8_t> twoFrames = packed;
    twoFrames.insert(twoFrames.end(), packed.begin(), packed.end());

    struct Case {
        const char* what;
        std::vector<uint8_t> in;
        uint32_t size;
        bool good;
    };
    const Case cases[] = {
        {"with checksum", packed, 20000, true},
        {"without checksum", plain, 20000, true},
        {"content damaged", flipped, 20000, false},
        {"checksum damaged", [&] { auto v = packed; v.back() ^= 1; return v; }(), 20000, false},
        {"stated size wrong", packed, 20001, false},
        {"stated size huge", packed, 0xFFFFFFF0u, false},
        {"cut off", std::vector<uint8_t>(packed.begin(), packed.end() - 1), 20000, false},
        {"trailing bytes", [&] { auto v = packed; v.push_back(0); return v; }(), 20000, false},
        {"two frames", twoFrames, 40000, false},
        {"garbage", Payload(300, 4), 20000, false},
    };
    for (const auto& c : cases) {
        const uint32_t n = static_cast<uint32_t>(c.in.size());
        // CheckBuffer takes no target buffer, so even a stated size near 4 GiB can be tried here.
        EXPECT_EQ(comp.CheckBuffer(c.in.data(), n, c.size), c.good) << c.what;
        // The decompression half needs a target of the stated size; this skips the 0xFFFFFFF0 row,
        // which would allocate almost 4 GiB.
        if (c.size > 40000)
            continue;
        std::vector<uint8_t> dst(c.size);
        uint32_t len = c.size;
        // Success alone is not enough: with a stated size of 20001 an intact frame still holds
        // only 20000 bytes, and the length comparison has to catch that.
        const bool ok = comp.UnCompressBuffer(c.in.data(), n, dst.data(), len) && len == c.size && dst == src;
        EXPECT_EQ(ok, c.good) << c.what;
    }
}

// ---- CBitVector ------------------------------------------------------------

TEST(BitVectorTest, SetClearTestAndGrow)
{
    CBitVector v;
    EXPECT_EQ(v.Size(), 0u);
    EXPECT_FALSE(v.Test(0));
    v.Clear(500); // beyond the size: nothing happens
    EXPECT_EQ(v.Size(), 0u);

    // Setting a bit beyond the end grows the vector to index + 1, here 131.
    v.Set(130);
    EXPECT_EQ(v.Size(), 131u);
    EXPECT_TRUE(v.Test(130));
    // Covers both sides of the 64-bit boundary, the neighbours of the set bit, and indexes past
    // the end, which read as clear and do not raise.
    for (uint64_t i : {0u, 63u, 64u, 129u, 131u, 100000u})
        EXPECT_FALSE(v.Test(i)) << i;

    v.Set(0);
    v.Set(64);
    v.Grow(1000);
    EXPECT_EQ(v.Size(), 1000u);
    v.Grow(10); // never shrinks
    EXPECT_EQ(v.Size(), 1000u);
    // Growing from 131 to 1000 must keep the three set bits and add only clear ones.
    for (uint64_t i = 0; i < 1000; ++i)
        EXPECT_EQ(v.Test(i), i == 0 || i == 64 || i == 130) << i;

    v.Clear(64);
    EXPECT_FALSE(v.Test(64));
    EXPECT_TRUE(v.Test(0));
    EXPECT_TRUE(v.Test(130));
}

TEST(BitVectorTest, RangeCheckRaisesBeyondTheSize)
{
    CBitVector v;
    // An empty vector has no valid index, so even 0 raises.
    EXPECT_THROW(v.RangeCheck(0), CZUException);
    v.Set(70);
    EXPECT_NO_THROW(v.RangeCheck(0));
    EXPECT_NO_THROW(v.RangeCheck(70));
    try {
        // Size is 71 after Set(70), so 70 is the last valid index and 71 the first bad one. The
        // explicit try lets the test look at the exception's code.
        v.RangeCheck(71);
        ADD_FAILURE() << "71 is beyond a vector of 71 bits";
    } catch (const CZUException& e) {
        EXPECT_NE(e.GetCode(), 0u);
    }
}

TEST(BitVectorTest, NextSetAndPrevSetAcrossWords)
{
    // 63 and 64 lie on either side of a 64-bit boundary, and the gap from 200 to 1000 makes a
    // search cross stretches with no set bit.
    const CBitVector v(std::vector<uint32_t> {3, 63, 64, 200, 1000});
    const CBitVector empty;
    struct Case {
        uint64_t from;
        int64_t next, prev;
    };
    // Both searches include the starting index: from 63 each answers 63, while from 4 they answer
    // 63 and 3. -1 means no such bit. A start past the end is allowed, and PrevSet then finds the
    // last set bit, 1000.
    const Case cases[] = {
        {0, 3, -1},      {3, 3, 3},         {4, 63, 3},         {63, 63, 63},     {64, 64, 64},
        {65, 200, 64},   {199, 200, 64},    {201, 1000, 200},   {999, 1000, 200}, {1000, 1000, 1000},
        {1001, -1, 1000}, {1u << 20, -1, 1000},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(v.NextSet(c.from), c.next) << "from " << c.from;
        EXPECT_EQ(v.PrevSet(c.from), c.prev) << "from " << c.from;
        EXPECT_EQ(empty.NextSet(c.from), -1);
        EXPECT_EQ(empty.PrevSet(c.from), -1);
    }
}

TEST(BitVectorTest, BuiltFromValuesHoldsExactlyThoseValues)
{
    // Unsorted and with 7 twice: order and repeats must not matter. The largest value, 65535, sets
    // the size to 65536.
    const std::vector<uint32_t> values = {65535, 0, 7, 7, 4096};
    const CBitVector v(values);
    EXPECT_EQ(v.Size(), 65536u);
    const std::set<uint64_t> members(values.begin(), values.end());
    std::set<uint64_t> found;
    // NextSet includes its start, so the step of 1 is needed; without it the loop would stay on
    // the first value forever.
    for (int64_t i = v.NextSet(0); i >= 0; i = v.NextSet(static_cast<uint64_t>(i) + 1))
        found.insert(static_cast<uint64_t>(i));
    EXPECT_EQ(found, members);
    EXPECT_FALSE(v.Test(65536));
}

// ---- CVEKLogfile -----------------------------------------------------------

TEST(LogfileTest, LinesCarryLevelKindSourceAndLine)
{
    ScratchDir dir;
    CVEKLogfile log;
    ASSERT_TRUE(log.Open(dir / "t.log", 999999));
    EXPECT_TRUE(log.IsOpen());
    EXPECT_EQ(log.GetPath(), dir / "t.log");
    log.AddInformal("+ Loading index from disk", 2, 123, "vekblobdb");
    log.AddWarning("journal found", 4, 77, "JournalFile");
    // A null source leaves out the "source(line): " part, so the text follows the kind letter
    // directly.
    log.AddFormat("  File size..................: %I64u", 2, 0, nullptr, uint64_t(5000000000ull));
    log.AddFormat("  Records: %lu in %s", 1, 9, "zutoolsDlg", 12u, "main.zud");
    // The AddError overloads take a text, a bare code or an exception, but no level; their lines
    // come out as level 1.
    log.AddError("disk gone", 300, "vekblobdb");
    log.AddError(10020u, 301, "vekblobdb");
    log.AddError(CZUException(30028, 0, "ZUFile", 5, true), 302, "vekblobdb");
    log.Close();

    const std::vector<std::string> lines = Lines(ReadText(dir / "t.log"));
    const char* const want[] = {
        R"(L2 I vekblobdb\(123\): \+ Loading index from disk)",
        R"(L4 W JournalFile\(77\): journal found)",
        R"(L2 I   File size\.+: 5000000000)",
        R"(L1 I zutoolsDlg\(9\):   Records: 12 in main\.zud)",
        R"(L1 E vekblobdb\(300\): .*disk gone.*)",
        R"(L1 E vekblobdb\(301\): .*10020.*)",
        R"(L1 E vekblobdb\(302\): .*30028.*)",
    };
    // Stops the test on a wrong count, since the loop below uses the line number as index into
    // want.
    ASSERT_EQ(lines.size(), std::size(want));
    const std::string stamp = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d )";
    // regex_match has to cover the whole line, so stray text before or after an entry fails too.
    for (size_t i = 0; i < lines.size(); ++i)
        EXPECT_TRUE(std::regex_match(lines[i], std::regex(stamp + want[i]))) << lines[i];
}

TEST(LogfileTest, VerbosityDropsMoreDetailedLines)
{
    ScratchDir dir;
    CVEKLogfile log;
    ASSERT_TRUE(log.Open(dir / "v.log"));
    EXPECT_EQ(log.GetVerbosity(), 4);
    // Lines up to and including the set level are written: with 2, levels 1 and 2 pass, while
    // level 4 is dropped and the call returns false.
    log.SetVerbosity(2);
    EXPECT_EQ(log.GetVerbosity(), 2);
    EXPECT_TRUE(log.AddInformal("main", 1, 1, "vekblobdb"));
    EXPECT_TRUE(log.AddInformal("sub", 2, 2, "vekblobdb"));
    EXPECT_FALSE(log.AddInformal("detail", 4, 3, "vekblobdb"));
    EXPECT_FALSE(log.AddFormat("detail %u", 4, 0, nullptr, 1u));
    log.Close();
    const std::string text = ReadText(dir / "v.log");
    EXPECT_NE(text.find(": main\n"), std::string::npos);
    EXPECT_NE(text.find(": sub\n"), std::string::npos);
    EXPECT_EQ(text.find("detail"), std::string::npos);
}

TEST(LogfileTest, WritingAfterCloseIsDroppedQuietly)
{
    ScratchDir dir;
    // Never opened, which must behave like a closed log: calls return false and do not raise.
    CVEKLogfile never;
    EXPECT_FALSE(never.AddInformal("x", 1, 1, "vekblobdb"));
    EXPECT_FALSE(never.AddError(10002u, std::string(), 1, "vekblobdb"));

    CVEKLogfile log;
    ASSERT_TRUE(log.Open(dir / "c.log"));
    log.AddInformal("before", 1, 1, "vekblobdb");
    log.Close();
    EXPECT_FALSE(log.IsOpen());
    EXPECT_FALSE(log.AddInformal("after", 1, 2, "vekblobdb"));
    EXPECT_FALSE(log.AddFormat("after %s", 1, 0, nullptr, "fmt"));
    EXPECT_FALSE(log.AddError(std::runtime_error("after"), 3, "vekblobdb"));
    log.Close(); // twice is fine
    const std::vector<std::string> lines = Lines(ReadText(dir / "c.log"));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("before"), std::string::npos);
}

TEST(LogfileTest, OpenAppendsUntilTheLogOutgrowsItsLimit)
{
    ScratchDir dir;
    const std::string path = dir / "a.log";
    {
        // The inner scope ends the logger without Close, so its destructor has to leave the entry
        // in the file before the next one opens it.
        CVEKLogfile log;
        ASSERT_TRUE(log.Open(path, 1000));
        log.AddInformal("first", 1, 1, "vekblobdb");
    }
    {
        CVEKLogfile log;
        ASSERT_TRUE(log.Open(path, 1000));
        log.AddInformal("second", 1, 1, "vekblobdb");
    }
    // The first entry is far below 1000 bytes, so the second Open appends.
    EXPECT_EQ(Lines(ReadText(path)).size(), 2u);
    {
        CVEKLogfile log;
        ASSERT_TRUE(log.Open(path, 10)); // already larger: started afresh
        log.AddInformal("third", 1, 1, "vekblobdb");
    }
    const std::vector<std::string> lines = Lines(ReadText(path));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("third"), std::string::npos);

    CVEKLogfile bad;
    // Open does not create missing parent folders; it fails and the log stays closed.
    EXPECT_FALSE(bad.Open(dir / "no/such/folder.log"));
    EXPECT_FALSE(bad.IsOpen());
}

// ---- CZUFileSystem, CZUMemFile -----------------------------------------------


TEST(TempFileNameTest, MakesAFreshEmptyFileInTheTempFolder)
{
    ScratchDir dir;
    // With and without a trailing slash, the names must start with the same "folder/ZUT", so no
    // double slash may appear.
    for (const std::string& tmp : {dir.path(), dir.path() + "/"}) {
        TmpDirOverride env(tmp);
        const std::string a = CZUFileSystem::GetTempFileName("ZUT");
        // The first file still exists at this point, so the second call has to pick another name.
        const std::string b = CZUFileSystem::GetTempFileName("ZUT");
        EXPECT_NE(a, b);
        for (const std::string& name : {a, b}) {
            EXPECT_EQ(name.rfind(dir.path() + "/ZUT", 0), 0u) << name;
            // The search starts just behind the folder's separator; a further slash would mean a
            // subfolder.
            EXPECT_EQ(name.find('/', dir.path().size() + 1), std::string::npos) << name;
            EXPECT_TRUE(Exists(name)) << name;
            EXPECT_TRUE(ReadBytes(name).empty()) << name;
        }
    }
    // Two spellings of the folder times two names: four files and nothing else left behind.
    EXPECT_EQ(dir.List().size(), 4u);

    TmpDirOverride missing(dir / "gone");
    // Failure is reported as an empty name, not as an exception.
    EXPECT_EQ(CZUFileSystem::GetTempFileName("ZUT"), "");
}

TEST(MemFileTest, BufferGrowsAndKeepsItsContents)
{
    CZUMemFile m;
    unsigned char* p = m.GetBuffer(4);
    ASSERT_NE(p, nullptr);
    std::copy_n("abcd", 4, p);
    // Growing may move the block, so the pointer is taken again; the earlier one must not be used
    // after this call.
    p = m.GetBuffer(100000);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(p), 4), "abcd");
    p[99999] = 'z';
    EXPECT_EQ(m.GetBuffer(10), p) << "a smaller request reuses the buffer";
}

TEST(ExceptionTest, CarriesCodeSourceAndLine)
{
    const CZUException e(17002, 0, "vekblobdb", 321, true, "wrong page");
    EXPECT_EQ(e.GetCode(), 17002u);
    EXPECT_STREQ(e.GetSource(), "vekblobdb");
    EXPECT_EQ(e.GetLine(), 321);
    EXPECT_EQ(e.GetText(), "wrong page");
    for (const char* part : {"17002", "vekblobdb", "321", "wrong page"})
        EXPECT_NE(e.what().find(part), std::string::npos) << part;

    const struct {
        int err;
        uint32_t code;
    } codes[] = {{ENOENT, 30002}, {EIO, 30005}, {EACCES, 30013}, {ENOSPC, 30028}, {0, 30005}};
    // In these rows the code is 30000 plus the errno value, such as 30000 + 28 = 30028 for ENOSPC.
    // An errno of 0 still has to give an error code, and gets the same one as EIO.
    for (const auto& c : codes)
        EXPECT_EQ(FileErrorCode(c.err), c.code) << c.err;
}

} // namespace
} // namespace vlx::test

namespace vlx::test {
namespace {

// A wrapper that changes one call and must pass every other on to its
// base unchanged: a database made through it is the same file, and each
// call answers as the base answers.
TEST(EnvWrapperTest, ForwardsEveryCallItDoesNotChange)
{
    struct SCountingWrites : CEnvWrapper {
        using CEnvWrapper::CEnvWrapper;
        // Counts and then passes the call on with the same arguments; the calls not overridden run
        // the base wrapper's own forwarding.
        int64_t PWrite(int fd, const void* buf, size_t n, uint64_t pos) override
        {
            ++Writes;
            return CEnvWrapper::PWrite(fd, buf, n, pos);
        }
        int Writes = 0;
    } env(DefaultEnv());
    ScratchDir dir;
    const std::string db = dir / "w.zud";
    {
        CVEKBlobDB e(env);
        ASSERT_EQ(e.Create(db, 0), kOk);
        ASSERT_EQ(e.Set(Sel(1, 2), "abc", 3, 0), kOk);
        ASSERT_EQ(e.Close(), kOk);
    }
    // Shows that the database really wrote through the wrapper; otherwise the checks below would
    // say nothing about it.
    EXPECT_GT(env.Writes, 0);
    CVEKBlobDB plain;
    // Opened without the wrapper, so a readable record of 3 bytes means the wrapped run left an
    // ordinary database file.
    ASSERT_EQ(plain.Open(db, true), kOk);
    uint32_t size = 0;
    EXPECT_EQ(plain.GetSize(Sel(1, 2), size), kOk);
    EXPECT_EQ(size, 3u);
    ASSERT_EQ(plain.Close(), kOk);

    // The calls that answer with what the base knows.
    SFileStat viaWrapper, viaBase;
    ASSERT_EQ(env.Stat(db, viaWrapper), 0);
    ASSERT_EQ(DefaultEnv().Stat(db, viaBase), 0);
    // Equal inode numbers show that both answers describe the same file, not just one of equal
    // size.
    EXPECT_EQ(viaWrapper.Ino, viaBase.Ino);
    EXPECT_EQ(viaWrapper.Size, viaBase.Size);
    const int fd = env.Open(db, O_RDONLY, 0);
    ASSERT_GE(fd, 0);
    // Asks through the open descriptor instead of the name; it must lead to the same inode.
    SFileStat held;
    EXPECT_EQ(env.FStat(fd, held), 0) << "FStat reaches the base";
    EXPECT_EQ(held.Ino, viaBase.Ino);
    EXPECT_EQ(env.Size(fd), static_cast<int64_t>(viaBase.Size));
    EXPECT_EQ(env.Lock(fd, kLockShared, false), 0);
    EXPECT_EQ(env.Unlock(fd), 0);
    EXPECT_EQ(env.Close(fd), 0);
    std::vector<std::string> names;
    ASSERT_EQ(env.ListFolder(dir.path(), names), 0) << "ListFolder reaches the base";
    EXPECT_NE(std::find(names.begin(), names.end(), "w.zud"), names.end());
    ASSERT_EQ(::symlink("w.zud", (dir / "link").c_str()), 0);
    std::string target;
    EXPECT_GE(env.ReadLink(dir / "link", target), 0) << "ReadLink reaches the base";
    // ReadLink gives the link's stored text, the relative "w.zud", and not a path joined with the
    // folder.
    EXPECT_EQ(target, "w.zud");
    EXPECT_EQ(env.Unlink(dir / "link"), 0);
    EXPECT_FALSE(Exists(dir / "link"));
}

} // namespace
} // namespace vlx::test
