// CZUFile and the fault-injecting backend behind it.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>
#include <vector>
#include <zlib.h>

#include "FaultEnv.h"
#include "TestUtil.h"
#include "ZUException.h"
#include "ZUFile.h"

namespace vlx::test {
namespace {

// Takes the length from the string, so NUL bytes inside a std::string are kept. A plain literal is
// turned into a string first and ends at its first NUL.
std::vector<uint8_t> Bytes(const std::string& s)
{
    return std::vector<uint8_t>(s.begin(), s.end());
}

// Works out the expected CRC with zlib directly, apart from the sum CZUFile keeps while it reads
// or writes. An empty vector gives 0, zlib's start value.
uint32_t Crc(const std::vector<uint8_t>& b)
{
    return static_cast<uint32_t>(crc32(crc32(0L, Z_NULL, 0), b.data(), static_cast<uInt>(b.size())));
}

std::vector<uint8_t> Concat(std::initializer_list<std::vector<uint8_t>> parts)
{
    std::vector<uint8_t> out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Runs fn and returns the code of the CZUException it raises (0 when none).
uint32_t CodeOf(const std::function<void()>& fn)
{
    // Only CZUException is turned into a code; an exception of another type passes through and
    // fails the test. Because 0 means that nothing was raised, callers compare with 0 to assert
    // success.
    try {
        fn();
    } catch (const CZUException& e) {
        return e.GetCode();
    }
    return 0;
}

// GoogleTest builds a new fixture object, and with it a new ScratchDir, for each test. Several
// tests compare the whole folder listing, so a test must not leave helper files there before such
// a check.
class ZUFileTest : public ::testing::Test {
protected:
    // Writes the content straight to disk, not through CZUFile, so the class under test has no
    // part in preparing its own input. Loops call it again with the same name to restore a file
    // before the next case.
    std::string Make(const std::string& name, const std::vector<uint8_t>& bytes)
    {
        const std::string path = dir / name;
        WriteBytes(path, bytes);
        return path;
    }

    ScratchDir dir;
};

// An environment whose vectored reads move at most a few bytes at a time.
class CShortReadEnv : public CFaultEnv {
public:
    // Serves just the first entry, cut to 5 bytes, and ignores the rest. A caller that wants head
    // and body must therefore loop on the returned count. A split read of 4 + 10 bytes takes at
    // least three calls, for example 4, 5 and 5. The caller must not put an empty entry first,
    // since the 0 bytes it yields look like the end of the file.
    int64_t PReadV(int fd, const iovec* iov, int count, uint64_t pos) override
    {
        ++calls;
        const size_t n = std::min<size_t>(iov[0].iov_len, 5);
        // The caller's array is const, so the shortened length goes into a copy of the entry.
        const iovec one {iov[0].iov_base, n};
        (void)count;
        return CFaultEnv::PReadV(fd, &one, 1, pos);
    }
    // Runs on over all cases that share the environment; nothing sets it back.
    int calls = 0;
};

// Runs the same table over an environment that reads whole and one that reads short. The results
// must be the same; just the number of reads may differ.
TEST_F(ZUFileTest, SplitReadFillsHeadThenBodyInOneReadOrAcrossShortReads)
{
    const std::string path = Make("split.bin", Bytes("HEADbody-bytes"));
    struct SCase {
        // got is the sum of the bytes delivered to head and body. The file has 14 bytes, so a read
        // at 9 finds 5: four fill the head and one, the "s", goes to the body.
        uint64_t pos;
        uint32_t head, body;
        uint32_t got;
        const char* headText;
        const char* bodyText;
    };
    const SCase cases[] = {
        {0, 4, 10, 14, "HEAD", "body-bytes"}, // everything
        {0, 4, 0, 4, "HEAD", ""},             // no body
        {2, 2, 3, 5, "AD", "bod"},            // from inside the file
        {9, 4, 8, 5, "byte", "s"},            // the file ends in the body
        {20, 4, 4, 0, "", ""},                // past the end
    };
    for (bool shortReads : {false, true}) {
        CShortReadEnv shortEnv;
        CFaultEnv counting;
        IEnv& env = shortReads ? static_cast<IEnv&>(shortEnv) : counting;
        for (const SCase& c : cases) {
            SCOPED_TRACE(std::to_string(c.pos) + (shortReads ? " short" : " whole"));
            CZUFile f(env);
            f.Open(path, true);
            // Zero filling ends the delivered bytes with a NUL, so the string comparisons also
            // show that nothing was written after them. The longest text is 10 bytes, which leaves
            // room for that NUL in 16.
            char head[16] = {}, body[16] = {};
            // Clears what opening the file and the earlier cases counted, so that the count below
            // belongs to ReadAtSplit alone.
            counting.Reset();
            EXPECT_EQ(c.got, f.ReadAtSplit(c.pos, head, c.head, body, c.body));
            EXPECT_EQ(std::string(c.headText), std::string(head));
            EXPECT_EQ(std::string(c.bodyText), std::string(body));
            // A read that meets the end of the file may need a second call to learn that nothing
            // follows, so the single read is required just where both parts were filled.
            if (!shortReads && c.got == c.head + c.body) {
                EXPECT_EQ(1u, counting.Count(kOpRead)) << "one vectored read";
            }
            // ReadAtSplit takes its own position and must leave the one used by Read and Write
            // where Open put it.
            EXPECT_EQ(0u, f.GetFilePosition());
        }
        if (shortReads) {
            // Five cases with one read each would make five calls. More than five shows that the
            // short reads really sent the code round its loop.
            EXPECT_GT(shortEnv.calls, 5);
        }
    }
    CFaultEnv failing;
    CZUFile f(failing);
    f.Open(path, true);
    // Set after Open, so the first read to fail is the one ReadAtSplit makes.
    failing.FailAt(kOpRead, 1, EIO);
    char head[4], body[4];
    EXPECT_NE(0u, CodeOf([&] { f.ReadAtSplit(0, head, 4, body, 4); }));
}

TEST_F(ZUFileTest, CreateReplacesAnOldFileWithAnEmptyOne)
{
    const std::string path = Make("old.bin", Payload(5000, 1));
    CZUFile f;
    f.Create(path);
    EXPECT_TRUE(f.IsOpen());
    EXPECT_FALSE(f.IsReadOnly());
    EXPECT_EQ(f.GetFileName(), path);
    // Checked before the first write: the old 5000 bytes must be gone as soon as Create returns,
    // not just at Close.
    EXPECT_EQ(f.GetFileSize(), 0u);
    EXPECT_EQ(f.Write("new", 3), 3u);
    f.Close();
    EXPECT_FALSE(f.IsOpen());
    // Had the old content stayed, "new" would be followed by 4997 old bytes.
    EXPECT_EQ(ReadBytes(path), Bytes("new"));
}

TEST_F(ZUFileTest, OpenStartsAtZeroAndReadPastTheEndDeliversWhatIsThere)
{
    const std::string path = Make("ten.bin", Bytes("0123456789"));
    CZUFile f;
    f.Open(path, true);
    EXPECT_TRUE(f.IsReadOnly());
    EXPECT_EQ(f.GetFilePosition(), 0u);
    char buf[16] = {};
    ASSERT_EQ(f.Read(buf, 3), 3u);
    EXPECT_EQ(std::string(buf, 3), "012");

    // Six of the ten bytes lie before the position, so a request for 16 delivers 4 and stops at
    // 10. The next read there returns 0 and raises nothing.
    f.Seek(6, SeekBegin);
    ASSERT_EQ(f.Read(buf, 16), 4u);
    EXPECT_EQ(std::string(buf, 4), "6789");
    EXPECT_EQ(f.GetFilePosition(), 10u);
    EXPECT_EQ(f.Read(buf, 16), 0u);

    // A second Open starts over at 0 even on the same object.
    f.Open(path, false);
    // The position was 10 before this Open, and the object was not closed in between. The
    // read-only state must likewise come from the new call.
    EXPECT_EQ(f.GetFilePosition(), 0u);
    EXPECT_FALSE(f.IsReadOnly());
}

// Open never waits on a name that holds no regular file: a FIFO (whose open
// would wait for a writer), a folder or a device is refused at once with one
// code; a regular file opens as it always did, its descriptor blocking.
TEST_F(ZUFileTest, OpenRefusesWhatIsNoRegularFileWithoutAWait)
{
    const std::string fifo = dir / "fifo.zud";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    const std::string regular = Make("plain.zud", Bytes("abc"));
    // The name is a symbolic link, so the refusal has to go by what the link leads to, not by the
    // link itself.
    ASSERT_EQ(::symlink("/dev/null", (dir / "device.zud").c_str()), 0);
    for (const std::string& name : {fifo, dir.path(), dir / "device.zud"}) {
        // Both modes matter because the system itself treats them differently: opening a folder
        // for writing fails with EISDIR, while opening it for reading succeeds. The caller must
        // see the same code for both.
        for (const bool readOnly : {true, false}) {
            SCOPED_TRACE(name + (readOnly ? " read-only" : " writable"));
            CZUFile f;
            try {
                f.Open(name, readOnly);
                ADD_FAILURE() << "opened";
            } catch (const CZUException& e) {
                EXPECT_EQ(e.GetCode(), FileErrorCode(kNotRegularFile));
                EXPECT_NE(e.GetText().find("not a regular file"), std::string::npos) << e.GetText();
            }
            EXPECT_FALSE(f.IsOpen());
        }
    }
    CZUFile f;
    f.Open(regular, false);
    // A non-blocking open is one way to avoid the wait on a FIFO. Whatever Open does inside, that
    // flag must not stay on the descriptor it hands out.
    EXPECT_EQ(::fcntl(f.Descriptor(), F_GETFL) & O_NONBLOCK, 0);
    char buf[4] = {};
    EXPECT_EQ(f.Read(buf, 4), 3u);
    struct stat st {};
    // stat looks at the name without opening it, so it does not wait for a writer. The FIFO must
    // still be there: a refused Open may not remove or replace it.
    ASSERT_EQ(::stat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

TEST_F(ZUFileTest, SeekFromStartCurrentAndEnd)
{
    // Each byte holds its own offset, so the value read back tells where the read took place.
    std::vector<uint8_t> content(100);
    for (size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<uint8_t>(i);
    CZUFile f;
    f.Open(Make("hundred.bin", content), true);

    struct Step {
        int64_t offset;
        ESeekDir dir;
        uint64_t want;
    };
    // Each step starts where the previous one left the position.
    const Step steps[] = {
        {40, SeekBegin, 40}, {5, SeekCurrent, 45},  {-15, SeekCurrent, 30}, {0, SeekEnd, 100},
        {-1, SeekEnd, 99},   {0, SeekCurrent, 99},  {20, SeekEnd, 120},     {0, SeekBegin, 0},
    };
    for (const auto& s : steps) {
        EXPECT_EQ(f.Seek(s.offset, s.dir), s.want) << s.offset << " dir " << s.dir;
        EXPECT_EQ(f.GetFilePosition(), s.want);
        // The content holds the values 0 to 99, so 0xEE cannot be mistaken for a byte that was
        // read.
        uint8_t b = 0xEE;
        // ReadAt is used because Read would advance the position and spoil the start of the next
        // step.
        const uint32_t got = f.ReadAt(s.want, &b, 1);
        if (s.want < content.size()) {
            ASSERT_EQ(got, 1u);
            EXPECT_EQ(b, content[s.want]);
        } else {
            // Seeking past the end is allowed: 20 from the end of 100 bytes gives 120. A read
            // there delivers nothing and is no error.
            EXPECT_EQ(got, 0u);
        }
    }
    // Before the start of the file is refused and leaves the position alone.
    f.Seek(10, SeekBegin);
    // Both offsets miss the start by one byte: 10 - 11 and 100 - 101 are -1. The position must
    // still be 10 after both.
    EXPECT_EQ(CodeOf([&] { f.Seek(-11, SeekCurrent); }), FileErrorCode(EINVAL));
    EXPECT_EQ(CodeOf([&] { f.Seek(-101, SeekEnd); }), FileErrorCode(EINVAL));
    EXPECT_EQ(f.GetFilePosition(), 10u);
}

TEST_F(ZUFileTest, PositionsBeyondFourGigabytesInASparseFile)
{
    // The suffix makes the shift 64 bits wide. The value is 5368709120; cut to 32 bits it would
    // become 1 GiB, so a position narrowed anywhere on the way shows up as a wrong result.
    const uint64_t fiveGiB = 5ull << 30;
    CZUFile f;
    f.Create(dir / "sparse.bin");
    ASSERT_EQ(f.Seek(static_cast<int64_t>(fiveGiB), SeekBegin), fiveGiB);
    // The file was empty, so this write leaves a hole of 5 GiB before the text. The file system
    // need not store the hole, and it reads back as zeros.
    f.Write("TAIL", 4);
    EXPECT_EQ(f.GetFilePosition(), fiveGiB + 4);
    EXPECT_EQ(f.GetFileSize(), fiveGiB + 4);

    EXPECT_EQ(f.Seek(-4, SeekEnd), fiveGiB);
    char buf[8] = {};
    ASSERT_EQ(f.Read(buf, 8), 4u);
    EXPECT_EQ(std::string(buf, 4), "TAIL");

    f.Seek(0, SeekBegin);
    // Starts from 0, so the offset itself is beyond 32 bits here, where the SeekEnd step above
    // tested a large file size.
    EXPECT_EQ(f.Seek(static_cast<int64_t>(fiveGiB) - 2, SeekCurrent), fiveGiB - 2);
    ASSERT_EQ(f.Read(buf, 4), 4u);
    // The read straddles the end of the hole: two zero bytes, then "TA". The explicit length is
    // needed because a string built from the bare literal would stop at the first NUL and be
    // empty.
    EXPECT_EQ(std::string(buf, 4), std::string("\0\0TA", 4));
    f.Close();

    struct stat st {};
    ASSERT_EQ(::stat((dir / "sparse.bin").c_str(), &st), 0);
    EXPECT_EQ(static_cast<uint64_t>(st.st_size), fiveGiB + 4);
}

TEST_F(ZUFileTest, TruncateMakesThePositionTheEnd)
{
    CZUFile f;
    f.Create(dir / "t.bin");
    const std::vector<uint8_t> data = Payload(100, 7);
    f.Write(data.data(), 100);
    f.Seek(40, SeekBegin);
    f.Truncate();
    EXPECT_EQ(f.GetFileSize(), 40u);
    EXPECT_EQ(f.GetFilePosition(), 40u);
    f.Write("xy", 2);
    f.Close();
    // 40 kept bytes plus "xy" make 42. A write that went to the old end would leave a gap after
    // byte 40.
    EXPECT_EQ(ReadBytes(dir / "t.bin"),
              Concat({std::vector<uint8_t>(data.begin(), data.begin() + 40), Bytes("xy")}));
}

// The sum follows the sequential Write calls between BeginCheckSum and EndCheckSum. On disk "skip"
// takes 0 to 4, a runs to 102 and b to 402, with the positioned write far behind them at 5000.
TEST_F(ZUFileTest, ChecksumCoversExactlyTheBytesWrittenSinceTheMark)
{
    const std::vector<uint8_t> a = Payload(98, 1), b = Payload(300, 2);
    CZUFile f;
    f.Create(dir / "w.bin");
    f.Write("skip", 4); // before the mark: not counted
    f.BeginCheckSum();
    f.Write(a.data(), static_cast<uint32_t>(a.size()));
    f.WriteAt(5000, "positioned", 10); // positioned writes are not counted
    f.Write(b.data(), static_cast<uint32_t>(b.size()));
    const uint32_t crc = f.EndCheckSum();
    EXPECT_EQ(crc, Crc(Concat({a, b})));
    f.Write("after", 5); // after the end: not counted either

    // Beginning again starts afresh; WriteCheckSum puts it at the position.
    f.Seek(0, SeekBegin);
    f.BeginCheckSum();
    f.Write(a.data(), static_cast<uint32_t>(a.size()));
    // Ends the sum and writes its four bytes at the current position, which moves from 98 to 102.
    // The stored bytes are not part of the returned value.
    const uint32_t written = f.WriteCheckSum();
    EXPECT_EQ(written, Crc(a));
    EXPECT_EQ(f.GetFilePosition(), a.size() + 4);
    f.Close();

    const std::vector<uint8_t> disk = ReadBytes(dir / "w.bin");
    // Stops the test before the iterators below could run past the end of a file that came out too
    // short.
    ASSERT_GE(disk.size(), a.size() + 4);
    // The sum is stored lowest byte first whatever the machine's byte order: 0x11223344 would lie
    // on disk as 44 33 22 11.
    const std::vector<uint8_t> le = {uint8_t(written), uint8_t(written >> 8), uint8_t(written >> 16),
                                     uint8_t(written >> 24)};
    EXPECT_EQ(std::vector<uint8_t>(disk.begin() + 98, disk.begin() + 102), le);
}

// One file object serves all cases, so a sum carried over from the previous case would show as a
// mismatch.
TEST_F(ZUFileTest, ChecksumCoversExactlyTheBytesReadSinceTheMark)
{
    const std::vector<uint8_t> content = Payload(250, 3);
    CZUFile f;
    f.Open(Make("r.bin", content), true);
    uint8_t buf[400];

    struct ReadCase {
        const char* what;
        uint64_t start;
        std::vector<uint32_t> reads; // counts asked for, one after the other
        // Start plus the bytes really delivered. 10 + 1 + 89 ends at 100, but 400 bytes asked for
        // at 200 end at 250, where the file does.
        uint64_t end;                // where the covered bytes stop
    };
    const ReadCase cases[] = {
        {"one read", 4, {98}, 102},
        {"several reads", 0, {10, 1, 89}, 100},
        {"read past the end counts what came", 200, {400}, 250},
        {"nothing read", 17, {}, 17},
    };
    for (const auto& c : cases) {
        f.Seek(static_cast<int64_t>(c.start), SeekBegin);
        f.Read(buf, 7); // before the mark: not counted
        // Goes back over the 7 bytes just read, so the same bytes are read once outside the sum
        // and, in the cases that read, again inside it.
        f.Seek(static_cast<int64_t>(c.start), SeekBegin);
        f.BeginCheckSum();
        for (uint32_t n : c.reads)
            f.Read(buf, n);
        EXPECT_EQ(f.EndCheckSum(), Crc(std::vector<uint8_t>(content.begin() + c.start, content.begin() + c.end)))
            << c.what;
    }
}

TEST_F(ZUFileTest, ChangeStampIsNeverZeroWhileOpenAndNewOnEveryOpen)
{
    const std::string path = Make("s.bin", Bytes("x"));
    CZUFile f, g;
    EXPECT_EQ(f.GetChangeStamp(), 0u);
    std::set<uint32_t> seen;
    for (int i = 0; i < 5; ++i) {
        // Alternates between read-only and writable, since the stamp must be new in both modes.
        f.Open(path, i % 2 == 0);
        EXPECT_NE(f.GetChangeStamp(), 0u);
        seen.insert(f.GetChangeStamp());
        // g is not closed in the loop, so from the second round on Create is called on an object
        // that is still open and must give it a new stamp too.
        g.Create(dir / "g.bin");
        EXPECT_NE(g.GetChangeStamp(), 0u);
        seen.insert(g.GetChangeStamp());
        f.Close();
    }
    // Five rounds with two stamps each. The set drops duplicates, so 10 also proves that f and g
    // never shared a value.
    EXPECT_EQ(seen.size(), 10u);
}

TEST_F(ZUFileTest, FailuresRaiseFileErrorCodes)
{
    const std::string existing = Make("e.bin", Bytes("abc"));
    CZUFile readOnly;
    readOnly.Open(existing, true);
    CZUFile closed;
    char buf[4];

    struct ErrorCase {
        const char* what;
        std::function<void()> fn;
        uint32_t code;
    };
    // File error codes carry the errno: 30002 is 30000 plus ENOENT, which is 2. In the same way
    // the tests below expect 30005 for EIO and 30028 for ENOSPC.
    const ErrorCase cases[] = {
        {"open a missing file", [&] { CZUFile f; f.Open(dir / "missing.bin", true); }, 30002},
        {"create in a missing folder", [&] { CZUFile f; f.Create(dir / "no/such.bin"); }, 30002},
        {"write on a read-only file", [&] { readOnly.Write("z", 1); }, FileErrorCode(EBADF)},
        {"truncate a read-only file", [&] { readOnly.Truncate(); }, FileErrorCode(EBADF)},
        {"read a closed file", [&] { closed.Read(buf, 1); }, FileErrorCode(EBADF)},
        {"size of a closed file", [&] { closed.GetFileSize(); }, FileErrorCode(EBADF)},
        {"delete a missing file", [&] { CZUFile::DeleteFile(DefaultEnv(), dir / "missing.bin", true); }, 30002},
        {"rename a missing file", [&] { CZUFile::RenameFile(DefaultEnv(), dir / "missing.bin", dir / "x.bin", true); }, 30002},
    };
    for (const auto& c : cases) {
        const uint32_t code = CodeOf(c.fn);
        EXPECT_EQ(code, c.code) << c.what;
        // Keeps the codes within the 1000 values from the base, so callers can tell a file error
        // by its range.
        EXPECT_GE(code, kFileErrorBase) << c.what;
        EXPECT_LT(code, kFileErrorBase + 1000) << c.what;
    }
    // The refused write and truncate must not have touched the file.
    EXPECT_EQ(ReadBytes(existing), Bytes("abc"));
    // Abort never raises, whatever the state.
    readOnly.Abort();
    // This object was never opened, so Abort must accept having nothing to close.
    closed.Abort();
    EXPECT_FALSE(readOnly.IsOpen());
}

TEST_F(ZUFileTest, DeleteFileRaisesOnlyWhenAsked)
{
    const std::string path = Make("d.bin", Bytes("x"));
    EXPECT_TRUE(CZUFile::FileExists(DefaultEnv(), path));
    CZUFile::DeleteFile(DefaultEnv(), path, true);
    EXPECT_FALSE(CZUFile::FileExists(DefaultEnv(), path));
    // The file went with the first delete, so this one meets a missing name. The last argument
    // decides whether that is raised or swallowed, for RenameFile as well.
    EXPECT_EQ(CodeOf([&] { CZUFile::DeleteFile(DefaultEnv(), path, true); }), 30002u);
    EXPECT_EQ(CodeOf([&] { CZUFile::DeleteFile(DefaultEnv(), path, false); }), 0u);
    EXPECT_EQ(CodeOf([&] { CZUFile::RenameFile(DefaultEnv(), path, dir / "y.bin", false); }), 0u);
    EXPECT_FALSE(CZUFile::FileExists(DefaultEnv(), dir.path())) << "a folder is not a file";
}

TEST_F(ZUFileTest, RenameReplacesTheTargetOnOneFileSystem)
{
    const std::vector<uint8_t> content = Payload(1000, 4);
    const std::string from = Make("from.bin", content);
    Make("to.bin", Bytes("old"));
    CZUFile::RenameFile(DefaultEnv(), from, dir / "to.bin", true);
    // The listing shows both that the old name is gone and that no helper file remains.
    EXPECT_EQ(dir.List(), std::vector<std::string> {"to.bin"});
    EXPECT_EQ(ReadBytes(dir / "to.bin"), content);
}

// A file in /dev/shm, removed at the end, for moves between file systems.
class ShmFile {
public:
    // mkstemp writes the final name into the array, so it must be a writable buffer, not a pointer
    // to a literal. The descriptor is closed at once because the tests need just the name. If no
    // file can be made the path stays empty, and the tests skip.
    ShmFile()
    {
        char tmpl[] = "/dev/shm/vlxtestXXXXXX";
        const int fd = ::mkstemp(tmpl);
        if (fd >= 0) {
            ::close(fd);
            m_path = tmpl;
        }
    }
    // The result of unlink is ignored: after a successful move the file is already gone.
    ~ShmFile()
    {
        if (!m_path.empty())
            ::unlink(m_path.c_str());
    }
    const std::string& path() const { return m_path; }

private:
    std::string m_path;
};

// Compares the device numbers of both files. A failed stat gives false, the same answer as for two
// different file systems.
bool SameFileSystem(const std::string& a, const std::string& b)
{
    struct stat sa {}, sb {};
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev;
}

TEST_F(ZUFileTest, RenameMovesAFileAcrossFileSystems)
{
    ShmFile src;
    if (src.path().empty() || SameFileSystem(src.path(), dir.path()))
        GTEST_SKIP() << "no second file system at /dev/shm";
    // Larger than one copy block, so the copy loop goes round more than once.
    const std::vector<uint8_t> content = Payload(3 * 1024 * 1024 + 17, 5);
    WriteBytes(src.path(), content);
    Make("target.bin", Bytes("old target"));

    // A plain rename between file systems fails with EXDEV, so the content has to be copied and
    // the source removed afterwards.
    CZUFile::RenameFile(DefaultEnv(), src.path(), dir / "target.bin", true);
    EXPECT_FALSE(Exists(src.path()));
    EXPECT_EQ(ReadBytes(dir / "target.bin"), content);
    EXPECT_EQ(dir.List(), std::vector<std::string> {"target.bin"}) << "no temporary copy left behind";
}

// Breaks the move at four stages. The target must keep its old text even when the second block
// fails, so the copy cannot be written straight over it, and the source may go only once the new
// file is in place.
TEST_F(ZUFileTest, FailedMoveAcrossFileSystemsLeavesBothSidesAlone)
{
    ShmFile src;
    if (src.path().empty() || SameFileSystem(src.path(), dir.path()))
        GTEST_SKIP() << "no second file system at /dev/shm";
    const std::vector<uint8_t> content = Payload(2 * 1024 * 1024, 6);
    WriteBytes(src.path(), content);
    Make("target.bin", Bytes("old target"));

    struct FaultCase {
        const char* what;
        unsigned op;
        uint64_t nth;
        int err;
    };
    const FaultCase cases[] = {
        {"second block write", kOpWrite, 2, ENOSPC},
        {"reading the source", kOpRead, 1, EIO},
        {"flushing the copy", kOpSync, 1, EIO},
        {"the final rename", kOpRename, 2, EIO}, // the first is the one that reports EXDEV
    };
    for (const auto& c : cases) {
        // With raise false the caller gets no error, but the cleanup has to be the same.
        for (const bool raise : {true, false}) {
            // A new environment for every run starts the counting from zero and carries no fault
            // over from the run before.
            CFaultEnv fault;
            fault.FailAt(c.op, c.nth, c.err);
            {
                EXPECT_EQ(CodeOf([&] { CZUFile::RenameFile(fault, src.path(), dir / "target.bin", raise); }),
                          raise ? FileErrorCode(c.err) : 0u)
                    << c.what << " raise " << raise;
            }
            // Proves that the move really reached the planned fault. With raise false the code is
            // 0 in any case and says nothing about it.
            EXPECT_TRUE(fault.Failed()) << c.what;
            EXPECT_EQ(ReadBytes(src.path()), content) << c.what;
            EXPECT_EQ(ReadBytes(dir / "target.bin"), Bytes("old target")) << c.what;
            EXPECT_EQ(dir.List(), std::vector<std::string> {"target.bin"}) << c.what;
        }
    }
}

TEST_F(ZUFileTest, FaultBackendFailsExactlyTheNthWrite)
{
    const std::string path = dir / "f.bin";
    CFaultEnv fault;
    // The arguments are the kind of operation, which one of them fails, and the errno it fails
    // with. Without the fourth argument the fault strikes once, so the writes after it go through.
    fault.FailAt(kOpWrite, 3, ENOSPC);
    CZUFile f(fault);
    f.Create(path);
    const std::string chunks[] = {"aa", "bb", "cc", "dd", "ee"};
    std::vector<uint32_t> codes;
    for (const auto& c : chunks)
        codes.push_back(CodeOf([&] { f.Write(c.data(), 2); }));
    // Four writes of 2 bytes succeed, which leaves the position at 8. "dd" therefore lands where
    // "cc" would have gone, and the file has no gap.
    EXPECT_EQ(codes, (std::vector<uint32_t> {0, 0, 30028, 0, 0}));
    // The failed write did not move the position.
    EXPECT_EQ(f.GetFilePosition(), 8u);
    f.Close();
    EXPECT_EQ(ReadBytes(path), Bytes("aabbddee"));
    // The failed write is counted too.
    EXPECT_EQ(fault.Count(kOpWrite), 5u);
    EXPECT_TRUE(fault.Failed());
    // A fault and a stop are separate states: a fault reports an error, while a stop drops changes
    // without one.
    EXPECT_FALSE(fault.Stopped());
}

TEST_F(ZUFileTest, StickyFaultFailsEveryLaterOperationOfThatKindOnly)
{
    const std::string path = Make("f.bin", Bytes("0123456789"));
    CFaultEnv fault;
    // Both kinds share one count. Write "A" is the first, write "B" the second and fails; the
    // sticky flag then fails the truncate and write "C" as well.
    fault.FailAt(kOpWrite | kOpTruncate, 2, EIO, true);
    CZUFile f(fault);
    f.Open(path, false);
    std::vector<uint32_t> codes;
    codes.push_back(CodeOf([&] { f.Write("A", 1); }));
    codes.push_back(CodeOf([&] { f.Write("B", 1); }));
    codes.push_back(CodeOf([&] { f.Truncate(); }));
    codes.push_back(CodeOf([&] { f.Write("C", 1); }));
    EXPECT_EQ(codes, (std::vector<uint32_t> {0, 30005, 30005, 30005}));
    char buf[10];
    EXPECT_EQ(f.ReadAt(0, buf, 10), 10u) << "reads are not in the mask";
    f.Close();
    // "A" replaced the first byte. The nine others show that neither the later writes nor the
    // truncate at position 1 took effect.
    EXPECT_EQ(ReadBytes(path), Bytes("A123456789"));
}

TEST_F(ZUFileTest, FaultBackendFailsEachKindOfOperation)
{
    struct KindCase {
        const char* what;
        unsigned op;
        std::function<void(IEnv&, const std::string&)> fn; // given an existing file
    };
    // Every entry builds its own file object on the given environment and makes one call of the
    // kind under test. The exception leaves the lambda, so the file object is destroyed on the way
    // out, after the fault.
    const KindCase cases[] = {
        {"read", kOpRead, [](IEnv& e, const std::string& p) { CZUFile f(e); f.Open(p, true); char b[4]; f.Read(b, 4); }},
        {"write", kOpWrite, [](IEnv& e, const std::string& p) { CZUFile f(e); f.Open(p, false); f.Write("x", 1); }},
        {"truncate", kOpTruncate, [](IEnv& e, const std::string& p) { CZUFile f(e); f.Open(p, false); f.Truncate(); }},
        {"flush", kOpSync, [](IEnv& e, const std::string& p) { CZUFile f(e); f.Open(p, false); f.Flush(); }},
        {"create", kOpCreate, [](IEnv& e, const std::string& p) { CZUFile f(e); f.Create(p); }},
        {"delete", kOpDelete, [](IEnv& e, const std::string& p) { CZUFile::DeleteFile(e, p, true); }},
        {"rename", kOpRename, [](IEnv& e, const std::string& p) { CZUFile::RenameFile(e, p, p + ".new", true); }},
    };
    for (const auto& c : cases) {
        const std::string path = Make("k.bin", Bytes("keep"));
        CFaultEnv fault;
        fault.FailAt(c.op, 1, EIO);
        {
            EXPECT_EQ(CodeOf([&] { c.fn(fault, path); }), 30005u) << c.what;
        }
        // Exactly one: a failed operation is not tried a second time.
        EXPECT_EQ(fault.Count(c.op), 1u) << c.what;
        // For create this means that the failure comes before the old content is cut off.
        EXPECT_EQ(ReadBytes(path), Bytes("keep")) << c.what;
        EXPECT_FALSE(Exists(path + ".new")) << c.what;
    }
}

// The calls beyond file I/O: each reaches the file system through the
// environment, and each fails there when the fault environment says so.
TEST_F(ZUFileTest, EnvironmentPassesAndFailsEveryKindOfCall)
{
    struct EnvCase {
        const char* what;
        unsigned op;
        // These calls return 0 or a negative errno and do not raise, so the results are compared
        // with -EIO directly and CodeOf is not needed.
        std::function<int(IEnv&, const std::string&)> fn; // given an existing file
    };
    const EnvCase cases[] = {
        {"stat", kOpStat, [](IEnv& e, const std::string& p) { SFileStat st; return e.Stat(p, st); }},
        {"chmod", kOpMeta, [](IEnv& e, const std::string& p) { return e.Chmod(p, 0600); }},
        {"link", kOpRename, [](IEnv& e, const std::string& p) { return e.Link(p, p + ".new"); }},
        {"temp file", kOpCreate,
         [](IEnv& e, const std::string& p) {
             std::string made;
             // MakeTemp takes the folder, which is the path up to its last slash, and reports the
             // name it chose in made.
             const int fd = e.MakeTemp(p.substr(0, p.rfind('/')), "tmp", made);
             // Just a descriptor of 0 or more has a file to clean up. It is removed here because
             // the listing below must hold k.bin alone, and success is returned as 0 like in the
             // other entries.
             if (fd >= 0) {
                 e.Close(fd);
                 e.Unlink(made);
             }
             return fd < 0 ? fd : 0;
         }},
        {"folder sync", kOpSync, [](IEnv& e, const std::string& p) { return e.SyncFolder(p.substr(0, p.rfind('/'))); }},
        {"lock", kOpLock,
         [](IEnv& e, const std::string& p) {
             // Open is not of the kind kOpLock, so it still works when the lock is made to fail.
             // Unlock is then skipped, the error is kept in r, and the descriptor is closed on
             // both paths.
             const int fd = e.Open(p, O_RDONLY, 0);
             int r = e.Lock(fd, kLockExclusive, false);
             if (r == 0)
                 r = e.Unlock(fd);
             e.Close(fd);
             return r;
         }},
    };
    for (const auto& c : cases) {
        const std::string path = Make("k.bin", Bytes("keep"));
        CFaultEnv fault;
        EXPECT_EQ(c.fn(fault, path), 0) << c.what;
        EXPECT_GT(fault.Count(c.op), 0u) << c.what;
        ::unlink((path + ".new").c_str());
        // The count for nth starts at this call: the passing run above already made operations of
        // this kind, and yet the first one after it must fail.
        fault.FailAt(c.op, 1, EIO);
        EXPECT_EQ(c.fn(fault, path), -EIO) << c.what;
        EXPECT_EQ(ReadBytes(path), Bytes("keep")) << c.what;
        EXPECT_FALSE(Exists(path + ".new")) << c.what;
        EXPECT_EQ(dir.List(), std::vector<std::string> {"k.bin"}) << c.what;
    }
    // A lock another open file holds is refused without waiting.
    const std::string path = Make("lock.bin", Bytes("x"));
    IEnv& env = DefaultEnv();
    const int a = env.Open(path, O_RDONLY, 0), b = env.Open(path, O_RDONLY, 0);
    EXPECT_EQ(env.Lock(a, kLockShared, false), 0);
    EXPECT_EQ(env.Lock(b, kLockShared, false), 0);
    // b holds a shared lock and asks for an exclusive one, which a's shared lock forbids. Once a
    // lets go, the same request succeeds.
    EXPECT_EQ(env.Lock(b, kLockExclusive, false), -EWOULDBLOCK);
    EXPECT_EQ(env.Unlock(a), 0);
    EXPECT_EQ(env.Lock(b, kLockExclusive, false), 0);
    env.Close(a);
    env.Close(b);
}

// Lets the first n changes reach the disk and drops the rest, as if the process had ended there,
// while the calling code runs on and sees success.
TEST_F(ZUFileTest, StoppedProcessKeepsExactlyTheFirstMutations)
{
    const std::string path = dir / "p.bin";
    {
        // Creates the file through the real environment beforehand, so that opening it below uses
        // up none of the n allowed changes.
        CZUFile pre;
        pre.Create(path);
    }
    const std::string other = Make("other.bin", Bytes("other"));
    const std::string chunks[] = {"one.", "two.", "three.", "four.", "five."};

    for (uint64_t n = 0; n <= 5; ++n) {
        WriteBytes(path, {});
        CFaultEnv fault;
        fault.StopAfter(n);
        {
            CZUFile f(fault);
            f.Open(path, false); // opening an existing file is not a mutation
            for (const auto& c : chunks)
                EXPECT_EQ(f.Write(c.data(), static_cast<uint32_t>(c.size())), c.size());
            f.Seek(2, SeekBegin);
            // This is the sixth change, so it is dropped for every n up to 5. Were it applied, the
            // file would shrink to "on".
            f.Truncate();
            f.Flush();
            f.Close();
            // Everything after the stop is dropped without an error.
            CZUFile::DeleteFile(fault, other, true);
            CZUFile::RenameFile(fault, other, dir / "renamed.bin", true);
            CZUFile made(fault);
            made.Create(dir / "made.bin");
            made.Write("m", 1);
            CZUFile again(fault);
            // Creating over an existing file would empty it, so the content of other shows that
            // this was dropped as well.
            again.Create(other);
        }
        // The expected file is the first n chunks joined: n = 3 gives "one.two.three.".
        std::string want;
        for (uint64_t i = 0; i < n; ++i)
            want += chunks[i];
        EXPECT_EQ(ReadBytes(path), Bytes(want)) << "stopped after " << n;
        // Holds for n = 5 too, because changes beyond the five writes were attempted.
        EXPECT_TRUE(fault.Stopped()) << n;
        EXPECT_EQ(ReadBytes(other), Bytes("other")) << n;
        EXPECT_FALSE(Exists(dir / "renamed.bin")) << n;
        EXPECT_FALSE(Exists(dir / "made.bin")) << n;
        // Count sees every operation, dropped or not.
        EXPECT_EQ(fault.Count(kOpWrite), 6u) << n;
        EXPECT_EQ(fault.Count(kOpTruncate), 1u) << n;
        // 6 writes, 1 truncate, 1 delete, 1 rename and 2 creates make 11. The flush is not a
        // mutation.
        EXPECT_EQ(fault.Count(kOpMutating), 11u) << n;
    }
}

TEST_F(ZUFileTest, CountsOperationsByKind)
{
    const std::string path = dir / "c.bin";
    CFaultEnv fault;
    {
        CZUFile f(fault);
        f.Create(path);
        f.Write("abcdef", 6);
        f.Write("gh", 2);
        f.Seek(0, SeekBegin);
        char buf[8];
        f.Read(buf, 8);
        f.Seek(4, SeekBegin);
        f.Truncate();
        f.Flush();
        f.Close();
        CZUFile::RenameFile(fault, path, path + "2", true);
        CZUFile::DeleteFile(fault, path + "2", true);
    }
    EXPECT_EQ(fault.Count(kOpCreate), 1u);
    EXPECT_EQ(fault.Count(kOpWrite), 2u);
    EXPECT_EQ(fault.Count(kOpRead), 1u);
    EXPECT_EQ(fault.Count(kOpTruncate), 1u);
    EXPECT_EQ(fault.Count(kOpSync), 1u);
    EXPECT_EQ(fault.Count(kOpRename), 1u);
    EXPECT_EQ(fault.Count(kOpDelete), 1u);
    // 1 create, 2 writes, 1 truncate, 1 rename and 1 delete. Adding the read and the flush gives
    // the 8 below; the seeks are not counted.
    EXPECT_EQ(fault.Count(kOpMutating), 6u);
    EXPECT_EQ(fault.Count(kOpAll), 8u);
    // CountMutations passes the function an environment and returns how many changes it made: here
    // one create and one write. A test can use such a number as the upper limit for StopAfter.
    EXPECT_EQ(CountMutations([&](IEnv& env) {
                  CZUFile f(env);
                  f.Create(path);
                  f.Write("x", 1);
              }),
              2u);
    // A file given no environment uses the real one: nothing more is counted.
    CZUFile f;
    f.Create(path);
    EXPECT_EQ(fault.Count(kOpAll), 8u);
}

} // namespace
} // namespace vlx::test
