/*
 * Builds test databases, reads their bytes back from disk, and reruns one operation with a stop or
 * failure moved to every position. Both loops at the end work alike: a run without faults on a
 * copy of the fixture gives the number of positions and the live bytes to expect, then each round
 * starts from a fresh copy and is judged against the bytes before and after. Records are pure
 * functions of their index, so building and checking need no stored data. TMPDIR is state shared
 * by the whole process: a static object points it at a private folder, and scratch folders read it
 * when they are constructed.
 */
#include "TestUtil.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <stdexcept>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "JournalFile.h"
#include "Verify.h"
#include "ZUException.h"

namespace vlx::test {

namespace {
void RemoveTree(const std::string& path)
{
    if (DIR* d = ::opendir(path.c_str())) {
        while (dirent* e = ::readdir(d)) {
            const std::string name = e->d_name;
            // Following ".." would carry the recursion up into the parent folder.
            if (name == "." || name == "..")
                continue;
            const std::string full = path + "/" + name;
            struct stat st {};
            // lstat does not follow links, so a symbolic link to a folder is unlinked itself and
            // the folder it points to keeps its contents.
            if (::lstat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
                RemoveTree(full);
            else
                ::unlink(full.c_str());
        }
        ::closedir(d);
    }
    ::rmdir(path.c_str());
}
// Every test process works in a temp folder of its own, removed when it
// ends: temporary files that a simulated process stop never deletes (the
// stop drops the delete) do not pile up in the system's temp folder.
struct STestTempFolder {
    // Stays empty when mkdtemp fails; TMPDIR is then left as it was and the destructor removes
    // nothing.
    std::string path;
    STestTempFolder()
    {
        const char* env = std::getenv("TMPDIR");
        std::string tmpl = std::string(env && *env ? env : "/tmp") + "/vlxtmpXXXXXX";
        // mkdtemp replaces the X characters in place, so it needs a writable copy that ends in a
        // null byte.
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        if (::mkdtemp(buf.data())) {
            path = buf.data();
            ::setenv("TMPDIR", path.c_str(), 1);
        }
    }
    ~STestTempFolder()
    {
        if (!path.empty())
            RemoveTree(path);
    }
};
// SharedDb's static folder, first made while a test runs, is constructed after this object and so
// destroyed before it. The inner folder therefore goes first, then this one with whatever is left.
const STestTempFolder g_testTemp;
} // namespace

TmpDirOverride::TmpDirOverride(const std::string& value)
{
    // m_had tells an unset variable from one set to an empty string. The value is copied because
    // the pointer from getenv may not outlive the setenv below.
    if (const char* old = std::getenv("TMPDIR")) {
        m_had = true;
        m_old = old;
    }
    ::setenv("TMPDIR", value.c_str(), 1);
}

// Overrides that overlap must end in reverse order, since each puts back the value it found.
TmpDirOverride::~TmpDirOverride()
{
    if (m_had)
        ::setenv("TMPDIR", m_old.c_str(), 1);
    else
        ::unsetenv("TMPDIR");
}

// TMPDIR is read here and not again. In ScopedTempFolder this base is built before the override,
// so its folder lies in the previous temp folder; on destruction TMPDIR is restored first and the
// folder removed after that.
ScratchDir::ScratchDir()
{
    const char* env = std::getenv("TMPDIR");
    std::string base = env && *env ? env : "/tmp";
    std::string tmpl = base + "/vlxtestXXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!::mkdtemp(buf.data()))
        throw std::runtime_error("mkdtemp failed");
    m_path = buf.data();
}

ScratchDir::~ScratchDir()
{
    RemoveTree(m_path);
}

// Gives the names of the direct entries, hidden files and subfolders included, without going
// deeper. They are sorted because readdir promises no order; a folder that cannot be opened gives
// an empty list.
std::vector<std::string> ScratchDir::List() const
{
    std::vector<std::string> names;
    if (DIR* d = ::opendir(m_path.c_str())) {
        while (dirent* e = ::readdir(d)) {
            const std::string name = e->d_name;
            if (name != "." && name != "..")
                names.push_back(name);
        }
        ::closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// flock locks belong to the open file description, so this separate open conflicts even with locks
// the same process holds through other descriptors. LOCK_NB turns a conflict into a failed
// expectation instead of a hang, and O_CLOEXEC keeps started programs from inheriting the
// descriptor and with it the lock.
HeldLock::HeldLock(const std::string& path, int op) : m_fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC))
{
    EXPECT_GE(m_fd, 0) << path;
    EXPECT_EQ(::flock(m_fd, op | LOCK_NB), 0) << path;
}

void HeldLock::Release()
{
    if (m_fd >= 0)
        ::close(m_fd);
    // Makes a second call harmless: the destructor calls Release again after an explicit one.
    m_fd = -1;
}

std::vector<uint8_t> ReadBytes(const std::string& path)
{
    // One bulk read: byte-wise stream iteration is very slow under the sanitizers.
    std::vector<uint8_t> out;
    // Opening at the end lets tellg give the size. A file that cannot be opened gives an empty
    // vector, just as an empty file does.
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in)
        return out;
    out.resize(static_cast<size_t>(in.tellg()));
    in.seekg(0);
    in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size()));
    return out;
}

// Truncating matters to the fault loops: a round may leave the file longer than the fixture, and
// the next copy must not keep that tail.
void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::string ReadText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string CliProgram()
{
    const char* cli = std::getenv("VLX_CLI");
    return cli ? cli : "";
}

// The single quotes let folder contain spaces, but it must not contain a single quote. args stays
// unquoted so that the shell splits it. RunCli depends on the command ending with the quoted
// program and one space when args is empty.
std::string CliCommand(const std::string& folder, const std::string& args)
{
    return "cd '" + folder + "' && XDG_CONFIG_HOME='" + folder + "' TMPDIR='" + folder + "' '" + CliProgram() +
           "' " + args;
}

CliResult RunCli(const std::string& folder, const std::string& args, const std::string& in, int limitSeconds)
{
    // The time limit goes between the settings and the program.
    const std::string program = "'" + CliProgram() + "' ";
    std::string command = CliCommand(folder, "");
    // Cuts off the program, leaving the cd and the settings in front. If the end of CliCommand
    // changes, the string built above must change with it.
    command.resize(command.size() - program.size());
    command += "timeout -k 2 " + std::to_string(limitSeconds) + " " + program + args;
    // The redirections belong to the command after "&&", so they are opened once cd has run and
    // relative names fall inside folder.
    const int status = std::system((command + " <'" + in + "' >.out 2>.err").c_str());
    CliResult r;
    r.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = ReadText(folder + "/.out");
    r.err = ReadText(folder + "/.err");
    return r;
}

bool Exists(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

CapturedLog::CapturedLog(const std::string& path) : m_path(path)
{
    m_log.Open(path);
}

std::vector<std::string> CapturedLog::Messages() const
{
    std::vector<std::string> out;
    std::istringstream in(Text());
    std::string line;
    while (std::getline(in, line)) {
        // "YYYY-MM-DD HH:MM:SS Ln K " then either "source(line): text" or "text".
        std::string rest = line.size() > 25 ? line.substr(25) : std::string();
        // The prefix is dropped only if a "(" comes before the first space. "Open(12): ready" has
        // "(" at 4, the space at 9 and "): " at 7, so the text from 10 on, "ready", is kept. "done
        // (a): b" has its space first and stays whole.
        const size_t paren = rest.find("): ");
        const size_t space = rest.find(' ');
        if (paren != std::string::npos && rest.find('(') != std::string::npos && rest.find('(') < space)
            rest = rest.substr(paren + 3);
        out.push_back(rest);
    }
    return out;
}

// Counts messages equal to the whole text, not those that merely contain it. The log is read
// afresh on each call.
size_t CapturedLog::Count(const std::string& message) const
{
    size_t n = 0;
    for (const auto& m : Messages())
        n += m == message;
    return n;
}

std::vector<uint8_t> Payload(uint32_t size, uint32_t seed)
{
    std::vector<uint8_t> p(size);
    // Unsigned arithmetic wraps modulo 2^32, so the same size and seed give the same bytes on
    // every platform.
    uint32_t x = seed * 2654435761u + 12345u;
    for (uint32_t i = 0; i < size; ++i) {
        x = x * 1103515245u + 12345u;
        // Takes bits 16 to 23, because the low bits of a generator with a power-of-two modulus
        // repeat after very few steps.
        p[i] = static_cast<uint8_t>(x >> 16);
    }
    return p;
}

SDbHeader DiskHeader(const std::string& path)
{
    SDbHeader h;
    // Zeroed first, so bytes that a short or missing file does not supply decode as zeros. The
    // checksum is not looked at here; DiskHeaderChecksumOk does that.
    uint8_t b[kHeaderSize] = {};
    std::ifstream in(path, std::ios::binary);
    in.read(reinterpret_cast<char*>(b), kHeaderSize);
    h.Decode(b);
    return h;
}

uint64_t CountMutations(const std::function<void(IEnv&)>& fn)
{
    return CountOps(kOpMutating, fn);
}

Sel BuiltSel(uint32_t i)
{
    // The first part cycles through 1, 2, 3 while the second differs for every record: 0 gives (1,
    // 1000), 4 gives (2, 1004).
    return Sel(static_cast<uint16_t>(1 + i % 3), 1000 + i);
}

std::vector<uint8_t> BuiltPayload(uint32_t i)
{
    // Sizes run from 8 to 31 and start over: record 23 has 31 bytes, record 24 has 8 again. The
    // index as seed gives records of equal size different content.
    return Payload(8 + i % 24, i);
}

void BuildDb(const std::string& path, uint32_t count, uint32_t flags)
{
    CVEKBlobDB db;
    if (db.Create(path, flags) != kOk)
        throw std::runtime_error("BuildDb: Create failed for " + path);
    for (uint32_t i = 0; i < count; ++i) {
        const std::vector<uint8_t> p = BuiltPayload(i);
        if (db.Set(BuiltSel(i), p.data(), static_cast<uint32_t>(p.size()), 0) != kOk)
            throw std::runtime_error("BuildDb: Set failed for record " + std::to_string(i));
    }
    if (db.Close() != kOk)
        throw std::runtime_error("BuildDb: Close failed for " + path);
}

const std::string& SharedDb(uint32_t count)
{
    static ScratchDir dir;
    // Map nodes do not move when others are inserted, so a returned reference stays valid until
    // the process ends. A path is entered only after its build succeeded. The map has no lock, so
    // calls must not overlap between threads.
    static std::map<uint32_t, std::string> built;
    auto it = built.find(count);
    if (it == built.end()) {
        const std::string path = dir / ("shared" + std::to_string(count) + ".db");
        BuildDb(path, count);
        it = built.emplace(count, path).first;
    }
    return it->second;
}

::testing::AssertionResult ChecksOk(const std::string& path)
{
    const SVerifyResult r = VerifyDatabase(path, SVerifyOptions());
    if (r.Verdict == EVerdict::kOk)
        return ::testing::AssertionSuccess();
    auto failure = ::testing::AssertionFailure() << "check says " << VerdictName(r.Verdict);
    for (const std::string& f : r.Findings)
        failure << "; " << f;
    return failure;
}

::testing::AssertionResult RecordsReadBack(CVEKBlobDB& db, uint32_t count)
{
    uint32_t bad = 0;
    std::string first;
    for (uint32_t i = 0; i < count; ++i) {
        const std::vector<uint8_t> want = BuiltPayload(i);
        uint32_t size = 0;
        // The filler makes a Get that reports success without writing show up as a mismatch.
        std::vector<uint8_t> got(want.size() + 1, 0xCC);
        uint32_t r = db.GetSize(BuiltSel(i), size);
        // Get is given no buffer length, so it runs only once the stored size is known to fit. On
        // a wrong size r stays kOk, which is why the size is tested again below.
        if (r == kOk && size == want.size())
            r = db.Get(BuiltSel(i), got.data());
        got.resize(want.size());
        if (r != kOk || size != want.size() || got != want) {
            if (bad++ == 0)
                first = "record " + std::to_string(i) + " (result " + std::to_string(r) + ", size " +
                        std::to_string(size) + ")";
        }
    }
    if (bad == 0)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << bad << " of " << count << " records do not read back, first " << first;
}

// Bytes changed inside the header leave the stored checksum as it was; WriteDiskHeader is the way
// to change a header and keep the two in step.
void PatchBytes(const std::string& path, uint64_t pos, const std::vector<uint8_t>& bytes)
{
    CZUFile f;
    f.Open(path, false);
    f.WriteAt(pos, bytes.data(), static_cast<uint32_t>(bytes.size()));
    f.Close();
}

void WriteDiskHeader(const std::string& path, const SDbHeader& h)
{
    uint8_t raw[kHeaderSize];
    h.Encode(raw);
    CZUFile f;
    f.Open(path, false);
    // The sum must start before the header is written and be stored straight after it, where
    // DiskHeaderChecksumOk looks for it.
    f.BeginCheckSum();
    f.Write(raw, kHeaderSize);
    f.WriteCheckSum();
    f.Close();
}

uint64_t CountOps(unsigned mask, const std::function<void(IEnv&)>& fn)
{
    // Everything fn does through this environment counts, opening and closing included. The
    // overload taking an existing environment clears the counts first and so measures fn alone.
    CFaultEnv counter;
    fn(counter);
    return counter.Count(mask);
}

uint64_t CountOps(CFaultEnv& env, unsigned mask, const std::function<void()>& fn)
{
    env.Reset();
    fn();
    return env.Count(mask);
}

uint64_t CountMutations(CFaultEnv& env, const std::function<void()>& fn)
{
    return CountOps(env, kOpMutating, fn);
}

std::vector<SIndexEntry> DiskEntries(const std::string& path)
{
    const SDbHeader h = DiskHeader(path);
    CZUFile f;
    f.Open(path, true);
    std::vector<uint8_t> page(kPageSize);
    std::vector<SIndexEntry> out;
    out.reserve(static_cast<size_t>(h.Pages) * kEntriesPerPage);
    for (uint32_t p = 0; p < h.Pages; ++p) {
        // Clears the previous page, so its entries cannot show through where a read fills less
        // than a page.
        std::fill(page.begin(), page.end(), 0);
        f.ReadAt(PagePos(h.IndexOfs, p), page.data(), kPageSize);
        // Slots count from 1 and slot s starts at s * kEntrySize, so the first kEntrySize bytes of
        // a page are not returned as an entry.
        for (uint32_t s = 1; s <= kEntriesPerPage; ++s) {
            SIndexEntry e;
            e.Decode(page.data() + static_cast<size_t>(s) * kEntrySize);
            out.push_back(e);
        }
    }
    return out;
}

SRecordHeader DiskRecord(const std::string& path, uint64_t offset)
{
    uint8_t raw[kRecordHeaderSize] = {};
    CZUFile f;
    f.Open(path, true);
    f.ReadAt(offset, raw, kRecordHeaderSize);
    SRecordHeader r;
    r.Decode(raw);
    return r;
}

bool DiskHeaderChecksumOk(const std::string& path)
{
    CZUFile f;
    f.Open(path, true);
    uint8_t raw[kHeaderSize + kChecksumSize] = {};
    f.BeginCheckSum();
    const uint32_t got = f.Read(raw, kHeaderSize);
    // The sum is closed before the stored checksum is read, or those bytes would be added to it. A
    // file too short for either read gives false.
    const uint32_t crc = f.EndCheckSum();
    return got == kHeaderSize && f.Read(raw + kHeaderSize, kChecksumSize) == kChecksumSize &&
           Get32(raw + kHeaderSize) == crc;
}

uint32_t RunOp(const DbOperation& op, CVEKBlobDB& db)
{
    // Only CZUException becomes a result code; other exceptions pass through to the test.
    try {
        return op(db);
    } catch (const CZUException& e) {
        return e.GetCode();
    }
}

namespace {

// Up to n bytes of the file at pos, read in one go (the matrices call this
// hundreds of times on files of megabytes).
std::vector<uint8_t> ReadRangeOf(std::ifstream& in, uint64_t pos, uint64_t n)
{
    std::vector<uint8_t> b(n);
    // An earlier read that met the end of the file leaves the stream failed, and seeking and
    // reading would then do nothing.
    in.clear();
    in.seekg(static_cast<std::streamoff>(pos));
    in.read(reinterpret_cast<char*>(b.data()), static_cast<std::streamsize>(n));
    // A short read keeps the bytes that arrived, so a range starting past the end gives an empty
    // vector.
    b.resize(in ? n : static_cast<uint64_t>(std::max<std::streamsize>(in.gcount(), 0)));
    return b;
}

uint64_t FileLength(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

} // namespace

std::vector<uint8_t> LiveBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> raw = ReadRangeOf(in, 0, kFirstRecordOfs);
    // Pads a short file with zeros, so that Decode has a full header to read.
    raw.resize(kFirstRecordOfs, 0);
    SDbHeader h;
    h.Decode(raw.data());
    std::vector<uint8_t> live;
    auto take = [&](uint64_t from, uint64_t to) {
        if (to <= from)
            return;
        const std::vector<uint8_t> b = ReadRangeOf(in, from, to - from);
        live.insert(live.end(), b.begin(), b.end());
        // The marker, its null byte included, makes a file that ends too early differ from a whole
        // one whose bytes agree up to that point.
        if (b.size() < to - from) {
            static const char kCut[] = "<file ends here>";
            live.insert(live.end(), kCut, kCut + sizeof kCut);
        }
    };
    take(0, kFirstRecordOfs);
    take(kFirstRecordOfs, h.DataNext);
    // The position of page number Pages, one past the last, is where the index ends. Starting at
    // IndexOfs itself takes in the tag ahead of page 0.
    take(h.IndexOfs, PagePos(h.IndexOfs, h.Pages));
    return live;
}

::testing::AssertionResult SameLiveBytes(const std::vector<uint8_t>& gotBytes, const std::vector<uint8_t>& wantBytes,
                                         bool ignoreGets)
{
    std::vector<uint8_t> got = gotBytes, want = wantBytes;
    if (ignoreGets && got.size() >= kFirstRecordOfs && want.size() >= kFirstRecordOfs) {
        for (std::vector<uint8_t>* b : {&got, &want}) {
            // Blanks the read counter in bytes 50 to 53 on both sides, then the checksum, which
            // changes with it.
            std::fill(b->begin() + 50, b->begin() + 54, 0);
            std::fill(b->begin() + kHeaderSize, b->begin() + kFirstRecordOfs, 0);
        }
    }
    if (got == want)
        return ::testing::AssertionSuccess();
    // Counts within the joined live bytes, so past the data area it is not a file position. If one
    // side is a prefix of the other, it ends at the shorter length.
    size_t at = 0;
    while (at < got.size() && at < want.size() && got[at] == want[at])
        ++at;
    return ::testing::AssertionFailure() << "live bytes differ at live offset " << at << " (" << got.size()
                                         << " bytes, expected " << want.size() << ")";
}

int64_t CStopEnv::PWrite(int fd, const void* buf, size_t n, uint64_t pos)
{
    // Taken before the call, so only the write that brings the stop about is torn; later ones are
    // lost whole. If the first lost operation is not a write, nothing is torn. The half goes
    // through Base(), which the stop does not affect: of 23 bytes, 11 land.
    const bool wasStopped = Stopped();
    const int64_t r = CFaultEnv::PWrite(fd, buf, n, pos);
    if (m_torn && !wasStopped && Stopped() && n > 1)
        Base().PWrite(fd, buf, n / 2, pos);
    return r;
}

int64_t CShortWriteEnv::PWrite(int fd, const void* buf, size_t n, uint64_t pos)
{
    ++m_writes;
    // Fails one write and then lets writes through again, so the engine can still write while it
    // undoes the change.
    if (m_failNext) {
        m_failNext = false;
        return -m_err;
    }
    // The count is already at least 1 here, so a position of 0 never matches. A cut write of 23
    // bytes passes on 11, and the write that follows gets the error. A write of one byte has no
    // half to store and fails at once.
    if (m_writes == m_at) {
        m_hit = true;
        if (n < 2)
            return -m_err;
        m_failNext = true;
        return CFaultEnv::PWrite(fd, buf, n / 2, pos);
    }
    return CFaultEnv::PWrite(fd, buf, n, pos);
}

namespace {

// Runs op once without faults on a copy of fixture at path; returns the
// live bytes afterwards.
std::vector<uint8_t> CompletedState(const std::string& path, const std::vector<uint8_t>& original,
                                    const DbOperation& op, unsigned countMask, uint64_t& count)
{
    WriteBytes(path, original);
    CFaultEnv counter;
    CVEKBlobDB db(counter);
    if (db.Open(path, false) != kOk)
        throw std::runtime_error("fixture does not open: " + path);
    // Opening is left out of the count, and the count is read before Close. The loops likewise set
    // their fault after Open, so position n means the same operation in both.
    counter.Reset();
    const uint32_t r = RunOp(op, db);
    count = counter.Count(countMask);
    if (r != kOk)
        throw std::runtime_error("the operation fails without a fault: " + std::to_string(r));
    if (db.Close() != kOk)
        throw std::runtime_error("the database does not close: " + path);
    return LiveBytes(path);
}

} // namespace

void ExpectEveryStopRecovers(const std::string& fixture, uint32_t records, const DbOperation& op, bool torn)
{
    ScratchDir dir;
    const std::string path = dir / "db";
    const std::string journal = CJournalFile::JournalName(path);
    const std::vector<uint8_t> original = ReadBytes(fixture);
    WriteBytes(path, original);
    const std::vector<uint8_t> before = LiveBytes(path);
    uint64_t total = 0;
    const std::vector<uint8_t> after = CompletedState(path, original, op, kOpMutating, total);
    // With equal states the checks below could not tell a lost change from a completed one.
    ASSERT_NE(before, after) << "the operation changes nothing";

    // Both ends are included, so 5 operations give 6 rounds: at 0 nothing of the change lands, at
    // 5 all of it does.
    for (uint64_t n = 0; n <= total; ++n) {
        SCOPED_TRACE("process stopped after " + std::to_string(n) + " of " + std::to_string(total) +
                     " mutating operations" + (torn ? ", last write torn" : ""));
        WriteBytes(path, original);
        // The limit is out of reach while the database opens; StopAfter then starts a new count at
        // the operation itself.
        CStopEnv stop(UINT64_MAX, torn);
        auto db = std::make_unique<CVEKBlobDB>(stop);
        ASSERT_EQ(kOk, db->Open(path, false));
        stop.StopAfter(n);
        // The result is ignored, because a stopped process reports to nobody; only what lies in
        // the file counts.
        RunOp(op, *db);
        db.reset(); // its close is lost with the process
        // Uses the default environment, so recovery runs with working I/O.
        CVEKBlobDB reopened;
        const uint32_t opened = reopened.Open(path, false);
        EXPECT_EQ(kOk, opened) << "the recovered database does not open";
        if (opened != kOk)
            continue;
        EXPECT_FALSE(Exists(journal));
        // Taken before any record is read, since reads change the counter in the header and an
        // exact comparison would fail.
        const std::vector<uint8_t> live = LiveBytes(path);
        const bool isBefore = live == before;
        const bool isAfter = live == after;
        if (n == 0)
            EXPECT_TRUE(SameLiveBytes(live, before));
        else if (n == total)
            EXPECT_TRUE(SameLiveBytes(live, after));
        else
            EXPECT_TRUE(isBefore || isAfter) << SameLiveBytes(live, before).message();
        EXPECT_TRUE(RecordsReadBack(reopened, records));
        // Only a file without the change gets it again; applied twice, it need not give the bytes
        // of one run.
        if (isBefore) {
            EXPECT_EQ(kOk, RunOp(op, reopened)) << "the change cannot be made on the recovered file";
            EXPECT_TRUE(SameLiveBytes(LiveBytes(path), after, true));
        }
    }
}

void ExpectEveryFailureRollsBack(const std::string& fixture, uint32_t records, const DbOperation& op, EFailure kind)
{
    ScratchDir dir;
    const std::string path = dir / "db";
    const std::string journal = CJournalFile::JournalName(path);
    const std::vector<uint8_t> original = ReadBytes(fixture);
    WriteBytes(path, original);
    const std::vector<uint8_t> before = LiveBytes(path);
    // Only writes can be cut short, so that kind counts writes alone. CompletedState gets the same
    // mask, which makes total the last position a fault can hit.
    const unsigned mask = kind == EFailure::Error ? unsigned {kOpMutating} : unsigned {kOpWrite};
    const int err = kind == EFailure::Error ? EIO : ENOSPC;
    uint64_t total = 0;
    const std::vector<uint8_t> after = CompletedState(path, original, op, mask, total);
    ASSERT_NE(before, after) << "the operation changes nothing";

    // Starts at 1, unlike the stop loop, because 0 stands for no fault.
    for (uint64_t n = 1; n <= total; ++n) {
        SCOPED_TRACE(std::string(kind == EFailure::Error ? "operation " : "write ") + std::to_string(n) + " of " +
                     std::to_string(total) + (kind == EFailure::Error ? " fails" : " is cut short"));
        WriteBytes(path, original);
        CFaultEnv fault;
        CShortWriteEnv shortWrite(0, err);
        // Both environments are declared before db and so outlive it; only the chosen one is used.
        // The cast gives both branches the common type IEnv&.
        CVEKBlobDB db(kind == EFailure::Error ? static_cast<IEnv&>(fault) : shortWrite);
        ASSERT_EQ(kOk, db.Open(path, false));
        uint32_t r = 0;
        if (kind == EFailure::Error) {
            fault.FailAt(kOpMutating, n, err);
            r = RunOp(op, db);
            // Catches a round in which the fault was never reached and the checks below would
            // prove nothing.
            EXPECT_TRUE(fault.Failed());
            // The same object goes on through this environment, so the fault must be gone before
            // the checks and the second run.
            fault.Reset();
        } else {
            shortWrite.Arm(n);
            r = RunOp(op, db);
            EXPECT_TRUE(shortWrite.Hit());
            shortWrite.Arm(0);
        }
        EXPECT_EQ(FileErrorCode(err), r);
        EXPECT_FALSE(Exists(journal));
        // Checked apart from the live bytes, which leave out anything left behind past the index.
        EXPECT_EQ(original.size(), FileLength(path));
        EXPECT_TRUE(SameLiveBytes(LiveBytes(path), before));
        // Compared before RecordsReadBack, whose reads would move the counter away from the
        // original header.
        uint8_t inMemory[kHeaderSize];
        TestPeer::GetHeader(db).Encode(inMemory);
        EXPECT_TRUE(std::equal(inMemory, inMemory + kHeaderSize, original.begin())) << "header in memory";
        // Valid keys are 0 to Pages - 1; a higher one would be left over from an appended page
        // that was rolled back.
        for (const auto& kv : TestPeer::GetPageSpace(db))
            EXPECT_LT(kv.first, TestPeer::GetHeader(db).Pages) << "summary of a page that does not exist";
        EXPECT_TRUE(RecordsReadBack(db, records));
        // Runs on the same object without reopening, so it also tests the state the engine kept in
        // memory after the failure.
        EXPECT_EQ(kOk, RunOp(op, db)) << "the change cannot be made after the failure";
        EXPECT_TRUE(SameLiveBytes(LiveBytes(path), after, true));
        EXPECT_EQ(kOk, db.Close());
        CVEKBlobDB reopened;
        EXPECT_EQ(kOk, reopened.Open(path, false));
        EXPECT_TRUE(RecordsReadBack(reopened, records));
    }
}

} // namespace vlx::test
