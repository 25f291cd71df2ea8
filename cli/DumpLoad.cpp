// digest, dump and load: the database's content independent of its layout.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#include <zlib.h>

#include "CliCommon.h"
#include "Json.h"
#include "Progress.h"
#include "Sha256.h"
#include "VEKBlobDB.h"
#include "ZUException.h"
#include "ZUSupport.h"

namespace vlx {
namespace {

using Sel = CVEKBlobDB::SSelector;

// The dump stream (docs/dump-format.md): a 16-byte head, one block per
// record in ascending selector order, a trailer, nothing after it.
constexpr char kDumpMagic[8] = {'V', 'L', 'X', 'D', 'U', 'M', 'P', '1'};
constexpr size_t kDumpHeadSize = 16;
constexpr uint8_t kRecordKind = 'R';
constexpr uint8_t kTrailerKind = 'E';
constexpr size_t kRecordHeadSize = 11; // kind, class, OID, size

uint32_t Crc(uint32_t crc, const void* p, size_t n)
{
    return static_cast<uint32_t>(crc32(crc, static_cast<const Bytef*>(p), static_cast<uInt>(n)));
}

// Reads every payload of db in selector order and hands it to fn; 0 or a code.
template <class F>
uint32_t ForEachRecord(CVEKBlobDB& db, CProgressBar& bar, F&& fn)
{
    uint64_t total = 0;
    (void)db.ForEachRecord([&](const Sel&, uint32_t) { return ++total, true; });
    uint64_t done = 0;
    std::vector<uint8_t> buf;
    uint32_t r = kOk;
    const uint32_t listed = db.ForEachRecord([&](const Sel& sel, uint32_t size) {
        buf.resize(size > 0 ? size : 1);
        r = db.Get(sel, buf.data());
        if (r == kOk && !fn(sel, buf.data(), size))
            r = FileErrorCode(EIO);
        if (r != kOk)
            return false;
        bar.Update(++done, total);
        return true;
    });
    if (r == kOk)
        r = listed;
    return r != kOk ? r : 0;
}

class CStreamReader {
public:
    // spool: where the bytes read are copied as well (may be null).
    CStreamReader(std::FILE* in, std::FILE* spool, uint64_t known) : m_in(in), m_spool(spool), m_left(known) {}

    bool Head(uint32_t& flags)
    {
        uint8_t head[kDumpHeadSize];
        if (!ReadExact(head, sizeof head) || std::memcmp(head, kDumpMagic, 8) != 0)
            return false;
        flags = Get32(head + 8);
        return true;
    }
    // 1: a record was read (payload filled when asked); 0: a valid trailer
    // ended the stream; -1: the stream is damaged or truncated.
    int Next(Sel& sel, uint32_t& size, std::vector<uint8_t>* payload)
    {
        uint8_t head[kRecordHeadSize];
        if (!ReadExact(head, 1))
            return -1;
        if (head[0] == kTrailerKind)
            return Trailer();
        if (head[0] != kRecordKind || !ReadExact(head + 1, kRecordHeadSize - 1))
            return -1;
        sel = Sel(Get16(head + 1), Get32(head + 3));
        size = Get32(head + 7);
        const bool first = m_count == 0;
        if ((sel.Class == 0 && sel.Oid == 0) || (!first && !(m_last < sel)))
            return -1; // out of order, repeated, or the selector no record can have
        if (size > m_left)
            return -1; // claims more bytes than the stream holds
        uint32_t crc = Crc(0, head, kRecordHeadSize);
        if (payload) {
            payload->resize(size);
            if (size > 0 && !ReadExact(payload->data(), size))
                return -1;
            crc = Crc(crc, payload->data(), size);
        } else {
            uint8_t chunk[65536];
            for (uint32_t left = size; left > 0;) {
                const uint32_t n = left < sizeof chunk ? left : static_cast<uint32_t>(sizeof chunk);
                if (!ReadExact(chunk, n))
                    return -1;
                crc = Crc(crc, chunk, n);
                left -= n;
            }
        }
        uint8_t stored[4];
        if (!ReadExact(stored, 4) || Get32(stored) != crc)
            return -1;
        m_last = sel;
        ++m_count;
        return 1;
    }

private:
    int Trailer()
    {
        uint8_t count[8];
        if (!ReadExact(count, 8))
            return -1;
        const uint32_t crc = m_crc;
        uint8_t stored[4];
        if (!ReadExact(stored, 4) || Get32(stored) != crc || Get64(count) != m_count)
            return -1;
        return std::fgetc(m_in) == EOF && !std::ferror(m_in) ? 0 : -1;
    }
    bool ReadExact(void* buf, size_t n)
    {
        if (n > m_left || std::fread(buf, 1, n, m_in) != n)
            return false;
        m_left -= n;
        m_crc = Crc(m_crc, buf, n);
        return !m_spool || std::fwrite(buf, 1, n, m_spool) == n;
    }

    std::FILE* m_in;
    std::FILE* m_spool;
    uint64_t m_left;
    uint32_t m_crc = Crc(0, nullptr, 0);
    uint64_t m_count = 0;
    Sel m_last;
};

// Reads a whole stream; sels receives its selectors when not null. True
// when the stream is complete and undamaged.
bool ReadStream(std::FILE* in, std::FILE* spool, uint64_t known, uint32_t& flags, std::vector<Sel>* sels,
                const std::function<bool(const Sel&, const std::vector<uint8_t>&)>& apply)
{
    CStreamReader reader(in, spool, known);
    if (!reader.Head(flags))
        return false;
    std::vector<uint8_t> payload;
    for (;;) {
        Sel sel;
        uint32_t size = 0;
        const int r = reader.Next(sel, size, apply ? &payload : nullptr);
        if (r <= 0)
            return r == 0;
        if (sels)
            sels->push_back(sel);
        if (apply && !apply(sel, payload))
            return false;
    }
}

// The one place where load writes a record. The whole load becomes one
// atomic batch by working on a private copy that replaces the database only
// when every record is in; an engine batch would take this function's place.
uint32_t ApplyRecord(CVEKBlobDB& db, const Sel& sel, const std::vector<uint8_t>& data)
{
    static const uint8_t kNothing = 0;
    return db.Set(sel, data.empty() ? &kNothing : data.data(), static_cast<uint32_t>(data.size()), 0);
}

uint64_t FileSizeOf(std::FILE* f)
{
    struct stat st;
    return fstat(fileno(f), &st) == 0 && S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : UINT64_MAX;
}

} // namespace

int CmdDigest(const Args& a)
{
    NeedArgs(a, 1, 1);
    CVEKBlobDB db;
    Configure(db);
    uint32_t r = db.Open(a.positional[0], true);
    if (r != kOk)
        return FailWith(r);
    CSha256 sha;
    uint64_t count = 0;
    CProgressBar bar(ProgressWanted(a), "digest");
    r = ForEachRecord(db, bar, [&](const Sel& sel, const uint8_t* data, uint32_t size) {
        uint8_t head[10];
        Put16(head, sel.Class);
        Put32(head + 2, sel.Oid);
        Put32(head + 6, size);
        sha.Update(head, sizeof head);
        sha.Update(data, size);
        ++count;
        return true;
    });
    bar.Finish();
    if (r != 0)
        return FailWith(r);
    const std::string hex = CSha256::Hex(sha.Final());
    if (a.Has("--json"))
        std::printf("{\"sha256\": \"%s\", \"records\": %llu}\n", hex.c_str(), static_cast<unsigned long long>(count));
    else
        std::printf("%s  %llu records\n", hex.c_str(), static_cast<unsigned long long>(count));
    return 0;
}

int CmdDump(const Args& a)
{
    NeedArgs(a, 1, 1);
    CVEKBlobDB db;
    Configure(db);
    uint32_t r = db.Open(a.positional[0], true);
    if (r != kOk)
        return FailWith(r);
    std::FILE* out = stdout;
    if (a.Has("-o") && !(out = std::fopen(a.options.at("-o").c_str(), "wb")))
        return FailWith(FileErrorCode(errno));
    uint32_t crc = Crc(0, nullptr, 0);
    bool ok = true;
    auto put = [&](const void* p, size_t n) {
        crc = Crc(crc, p, n);
        ok = ok && std::fwrite(p, 1, n, out) == n;
    };
    uint8_t head[kDumpHeadSize] = {};
    std::memcpy(head, kDumpMagic, 8);
    Put32(head + 8, db.GetFlags());
    put(head, sizeof head);
    uint64_t count = 0;
    CProgressBar bar(ProgressWanted(a), "dump");
    r = ForEachRecord(db, bar, [&](const Sel& sel, const uint8_t* data, uint32_t size) {
        uint8_t rh[kRecordHeadSize];
        rh[0] = kRecordKind;
        Put16(rh + 1, sel.Class);
        Put32(rh + 3, sel.Oid);
        Put32(rh + 7, size);
        uint8_t tail[4];
        Put32(tail, Crc(Crc(0, rh, sizeof rh), data, size));
        put(rh, sizeof rh);
        put(data, size);
        put(tail, 4);
        ++count;
        return ok;
    });
    bar.Finish();
    if (r == 0) {
        uint8_t trailer[9];
        trailer[0] = kTrailerKind;
        Put64(trailer + 1, count);
        put(trailer, sizeof trailer);
        uint8_t tail[4];
        Put32(tail, crc);
        put(tail, 4);
    }
    const bool closed = out == stdout ? std::fflush(out) == 0 : std::fclose(out) == 0;
    if (r != 0)
        return FailWith(r);
    return ok && closed ? 0 : FailWith(FileErrorCode(EIO));
}

int CmdLoad(const Args& a)
{
    NeedArgs(a, 1, 2);
    const std::string& dbPath = a.positional[0];
    IEnv& env = DefaultEnv();

    // Pass 1: the whole stream is checked before anything is written. A
    // stream from stdin is kept in a private spool file for pass 2.
    std::FILE* in = stdin;
    CPrivateFile spoolFile;
    std::FILE* spool = nullptr;
    if (a.positional.size() == 2) {
        if (!(in = std::fopen(a.positional[1].c_str(), "rb")))
            return FailWith(FileErrorCode(errno));
    } else {
        uint32_t r = spoolFile.Make(CZUFileSystem::GetTempFolder(), "zuload");
        if (r == 0 && !(spool = fdopen(dup(spoolFile.Fd()), "w+b")))
            r = FileErrorCode(errno);
        if (r != 0)
            return FailWith(r);
    }
    struct SCloser {
        std::FILE*& f;
        ~SCloser()
        {
            if (f && f != stdin)
                std::fclose(f);
        }
    } closeIn {in}, closeSpool {spool};
    uint32_t flags = 0;
    std::vector<Sel> sels;
    if (!ReadStream(in, spool, FileSizeOf(in), flags, &sels, nullptr))
        return FailWith(kCliBadStream);
    std::FILE* second = spool ? spool : in;
    if (std::fflush(second) != 0 || std::fseek(second, 0, SEEK_SET) != 0)
        return FailWith(FileErrorCode(errno ? errno : EIO));

    // The database as it is now (an interrupted change recovered first, as
    // for every writing command), and the selectors it already holds.
    SFileStat st;
    const bool exists = env.Stat(dbPath, st) == 0;
    CVEKBlobDB current;
    Configure(current);
    if (exists) {
        const uint32_t r = current.Open(dbPath, false);
        if (r != kOk)
            return FailWith(r);
        if (!a.Has("--replace"))
            for (const Sel& s : sels)
                if (current.HasRecord(s))
                    return FailWith(kCliRecordExists);
        (void)current.Flush(); // only read from here on
    }

    // Pass 2 writes into a private copy that takes the database's place only
    // once every record is in: a killed or failed load leaves none of them.
    CPrivateFile copy;
    uint32_t r = copy.Make(FolderOf(dbPath), NameOf(dbPath) + ".load");
    if (r != 0)
        return FailWith(r);
    CVEKBlobDB target;
    Configure(target);
    if (exists) {
        const int fd = env.Open(dbPath, O_RDONLY, 0);
        if (fd < 0)
            return FailWith(FileErrorCode(-fd));
        const int64_t size = env.Size(fd);
        r = size < 0 ? FileErrorCode(static_cast<int>(-size)) : CopyBytes(fd, copy.Fd(), static_cast<uint64_t>(size), nullptr);
        env.Close(fd);
        copy.CloseFd();
        if (r == 0)
            r = target.Open(copy.Path(), false);
    } else {
        copy.CloseFd();
        r = target.Create(copy.Path(), flags & kCompressFlag);
    }
    if (r != 0 && r != kOk)
        return FailWith(r);
    CProgressBar bar(ProgressWanted(a), "load");
    uint64_t done = 0;
    uint32_t failed = kOk;
    const bool ok = ReadStream(second, nullptr, FileSizeOf(second), flags, nullptr,
                               [&](const Sel& sel, const std::vector<uint8_t>& data) {
                                   failed = ApplyRecord(target, sel, data);
                                   bar.Update(++done, sels.size());
                                   return failed == kOk;
                               });
    bar.Finish();
    if (failed != kOk)
        return FailWith(failed);
    if (!ok || done != sels.size())
        return FailWith(kCliBadStream); // the stream changed between the passes
    r = target.Close();
    if (r != kOk)
        return FailWith(r);
    r = copy.CommitAs(dbPath);
    if (r != 0)
        return FailWith(r);
    if (exists)
        (void)current.Close(); // it was only read
    return 0;
}

} // namespace vlx
