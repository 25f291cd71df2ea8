// The record-level commands: create, stats, put, get, rm and ls.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "CliCommon.h"
#include "Json.h"
#include "Reclaim.h"
#include "StatsPrintout.h"
#include "VEKBlobDB.h"
#include "ZUException.h"

namespace vlx {
namespace {

constexpr const char* kStdin = "the standard input";
constexpr const char* kStdout = "the standard output";

// The payload of put, read from a descriptor straight into one place that
// never moves: room for the largest record is reserved as address space
// only, and memory is taken as the bytes arrive. No second copy is made
// while the input grows, and input longer than a record can be is refused
// as soon as it passes that size.
class CPayload {
public:
    CPayload() = default;
    ~CPayload()
    {
        if (m_base != MAP_FAILED)
            ::munmap(m_base, m_room);
    }
    CPayload(const CPayload&) = delete;
    CPayload& operator=(const CPayload&) = delete;

    const uint8_t* Data() const { return m_base != MAP_FAILED ? static_cast<const uint8_t*>(m_base) : &m_nothing; }
    uint64_t Size() const { return m_size; }

    // Reads fd to its end. 0, kCliRecordTooLarge, or a file error code.
    uint32_t ReadFrom(int fd)
    {
        // One byte more than a record may hold tells an input that is too long.
        const size_t limit = static_cast<size_t>(CVEKBlobDB::kMaxRecordSize) + 1;
        const int flags = MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE;
        m_room = limit;
        m_base = ::mmap(nullptr, m_room, PROT_READ | PROT_WRITE, flags, -1, 0);
        if (m_base == MAP_FAILED) {
            // Address space is limited: start small and grow the mapping,
            // which moves its pages without copying them.
            m_room = 64u << 20;
            m_base = ::mmap(nullptr, m_room, PROT_READ | PROT_WRITE, flags, -1, 0);
            if (m_base == MAP_FAILED)
                return FileErrorCode(ENOMEM);
        }
        for (;;) {
            if (m_size == m_room) {
                if (m_room == limit)
                    return kCliRecordTooLarge;
                const size_t grown = std::min(limit, m_room * 2);
                void* moved = ::mremap(m_base, m_room, grown, MREMAP_MAYMOVE);
                if (moved == MAP_FAILED)
                    return FileErrorCode(ENOMEM);
                m_base = moved;
                m_room = grown;
            }
            const size_t want = static_cast<size_t>(std::min<uint64_t>(m_room - m_size, 1u << 20));
            const ssize_t n = ::read(fd, static_cast<uint8_t*>(m_base) + m_size, want);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                return FileErrorCode(errno);
            if (n == 0)
                return 0;
            m_size += static_cast<uint64_t>(n);
        }
    }

private:
    void* m_base = MAP_FAILED;
    size_t m_room = 0;
    uint64_t m_size = 0;
    uint8_t m_nothing = 0; // what an empty record points at
};

} // namespace

int CmdCreate(const Args& a)
{
    NeedArgs(a, 1, 1);
    CVEKBlobDB db;
    Configure(db);
    const uint32_t r = db.Create(a.positional[0], a.options.count("--compress") ? kCompressFlag : 0);
    if (r != kOk)
        return Fail(r, a.positional[0]);
    const uint32_t c = db.Close();
    return c == kOk ? 0 : Fail(c, a.positional[0]);
}

int CmdStats(const Args& a)
{
    NeedArgs(a, 1, 1);
    CVEKBlobDB db;
    Configure(db);
    if (OpenForReading(db, a.positional[0]) != kOk)
        return 1;
    CVEKBlobDB::SStats s;
    {
        CVEKBlobDB::CReadHold hold(db);
        if (hold.Result() != kOk)
            return Fail(hold.Result(), a.positional[0]);
        const uint32_t g = db.GetStats(s);
        if (g != kOk)
            return Fail(g, a.positional[0]);
    }
    // What a rebuild would give back, by the estimate the library's
    // statistics make.
    SSpaceEstimate space;
    const uint32_t e = EstimateSpace(db, space);
    if (e != kOk)
        return Fail(e, a.positional[0]);
    if (a.options.count("--json")) {
        std::printf("%s\n", StatsJson(s, space.Reclaimable).c_str());
        return 0;
    }
    for (const std::string& line : StatsLines(s))
        std::printf("%s\n", line.c_str());
    std::printf("Reclaimable.....: %llu\n", static_cast<unsigned long long>(space.Reclaimable));
    return 0;
}

int CmdPut(const Args& a)
{
    NeedArgs(a, 3, 3);
    const CVEKBlobDB::SSelector sel = SelectorAt(a, 1);
    // Class 0 with OID 0 marks a free index entry: no record can have it.
    if (sel.Class == 0 && sel.Oid == 0)
        throw UsageError {"selector 0 0 is reserved (class 0 with OID 0 marks a free index entry)"};
    uint32_t slack = 10;
    if (a.options.count("--slack")) {
        const std::string& pct = a.options.at("--slack");
        slack = static_cast<uint32_t>(ParseNumber(pct, UINT32_MAX, "PCT"));
        if (slack > 100)
            throw UsageError {"PCT out of range: " + pct + " (the room kept for growth is 0 to 100 percent)"};
    }
    const std::string input = a.options.count("--file") ? a.options.at("--file") : std::string(kStdin);
    CPayload data;
    uint32_t read = 0;
    if (a.options.count("--file")) {
        const int fd = ::open(input.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return Fail(FileErrorCode(errno), input);
        // A regular file too long is refused before anything is read.
        struct stat st {};
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
            static_cast<uint64_t>(st.st_size) > CVEKBlobDB::kMaxRecordSize)
            read = kCliRecordTooLarge;
        else
            read = data.ReadFrom(fd);
        ::close(fd);
    } else {
        read = data.ReadFrom(STDIN_FILENO);
    }
    if (read == kCliRecordTooLarge)
        return Fail(kCliRecordTooLarge, input);
    if (read != 0)
        return Fail(read, input);
    const std::string& name = a.positional[0];
    CVEKBlobDB db;
    Configure(db);
    uint32_t r = db.Open(name, false);
    if (r != kOk)
        return FailOpen(db, r, name);
    r = db.Set(sel, data.Data(), static_cast<uint32_t>(data.Size()), slack);
    if (r != kOk)
        return Fail(r, name);
    r = db.Close();
    return r == kOk ? 0 : Fail(r, name);
}

int CmdGet(const Args& a)
{
    NeedArgs(a, 3, 3);
    const CVEKBlobDB::SSelector sel = SelectorAt(a, 1);
    CVEKBlobDB db;
    Configure(db);
    if (OpenForReading(db, a.positional[0]) != kOk)
        return 1;
    // The size and the bytes of one version of the record.
    std::vector<uint8_t> buf;
    {
        CVEKBlobDB::CReadHold hold(db);
        if (hold.Result() != kOk)
            return Fail(hold.Result(), a.positional[0]);
        uint32_t size = 0;
        uint32_t r = db.GetSize(sel, size);
        if (r != kOk)
            return Fail(r, a.positional[0]);
        buf.resize(size > 0 ? size : 1);
        r = db.Get(sel, buf.data());
        if (r != kOk)
            return Fail(r, a.positional[0]);
        buf.resize(size);
    }
    (void)db.Close();
    const size_t size = buf.size();
    std::FILE* f = stdout;
    const std::string output = a.options.count("--file") ? a.options.at("--file") : std::string(kStdout);
    if (a.options.count("--file")) {
        f = std::fopen(output.c_str(), "wb");
        if (!f)
            return Fail(FileErrorCode(errno), output);
    }
    // The first error is the one to tell: a full disk, a closed pipe ...
    errno = 0;
    int err = std::fwrite(buf.data(), 1, size, f) == size ? 0 : (errno != 0 ? errno : EIO);
    errno = 0;
    const bool closed = f == stdout ? std::fflush(f) == 0 : std::fclose(f) == 0;
    if (!closed && err == 0)
        err = errno != 0 ? errno : EIO;
    return err == 0 ? 0 : Fail(FileErrorCode(err), output);
}

int CmdRm(const Args& a)
{
    NeedArgs(a, 3, 3);
    const CVEKBlobDB::SSelector sel = SelectorAt(a, 1);
    CVEKBlobDB db;
    Configure(db);
    uint32_t r = db.Open(a.positional[0], false);
    if (r != kOk)
        return FailOpen(db, r, a.positional[0]);
    r = db.Remove(sel);
    if (r != kOk)
        return Fail(r, a.positional[0]);
    r = db.Close();
    return r == kOk ? 0 : Fail(r, a.positional[0]);
}

int CmdLs(const Args& a)
{
    NeedArgs(a, 1, 2);
    const bool sequential = a.options.count("--sequential") > 0;
    const bool oneClass = a.positional.size() == 2;
    if (sequential && !oneClass)
        throw UsageError {"--sequential needs CLASS"};
    const uint16_t cls = oneClass ? static_cast<uint16_t>(ParseNumber(a.positional[1], 65535, "CLASS")) : 0;
    const char* const line = a.options.count("--json") ? "{\"class\": %u, \"oid\": %u, \"size\": %u}\n" : "%u %u %u\n";
    CVEKBlobDB db;
    Configure(db);
    if (OpenForReading(db, a.positional[0]) != kOk)
        return 1;
    // The listing shows one state of the database, sizes included; it is
    // printed once the turn is over, so that a slow reader of the output
    // keeps no writer waiting.
    struct SLine {
        uint16_t Class;
        uint32_t Oid, Size;
    };
    std::vector<SLine> lines;
    {
        CVEKBlobDB::CReadHold hold(db);
        if (hold.Result() != kOk)
            return Fail(hold.Result(), a.positional[0]);
        if (oneClass) {
            TVZUOID oids;
            const uint32_t g = db.GetOids(cls, oids, sequential);
            if (g != kOk)
                return Fail(g, a.positional[0]);
            lines.reserve(oids.size());
            for (uint32_t oid : oids) {
                uint32_t size = 0;
                (void)db.GetSize(CVEKBlobDB::SSelector(cls, oid), size); // listed, so it is there
                lines.push_back({cls, oid, size});
            }
        } else {
            (void)db.ForEachRecord([&](const CVEKBlobDB::SSelector& sel, uint32_t size) {
                lines.push_back({sel.Class, sel.Oid, size});
                return true;
            });
        }
    }
    (void)db.Close();
    for (const SLine& l : lines)
        std::printf(line, l.Class, l.Oid, l.Size);
    return 0;
}

} // namespace vlx
