// The optimizer: rebuilds the database densely into a fresh file from the
// record headers of the data area (the index is not trusted), then swaps the
// fresh file in. The old file keeps its name until the new one takes it over.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>
#include <unordered_map>

#include "BlockReader.h"
#include "TempRegistry.h"
#include "EngineLog.h"
#include "ZUSupport.h"

namespace vlx {

namespace {

std::atomic<bool> g_rebuilding {false};

constexpr uint32_t kReadBufferStart = 1048576;
constexpr uint32_t kBatch = kEntriesPerPage;
constexpr uint32_t kOutBuffer = 1 << 20;

struct SFoundRecord {
    SRecordHeader Head;
    uint64_t Offset;
};

bool SelLess(const SFoundRecord& a, const SFoundRecord& b)
{
    return a.Head.Class != b.Head.Class ? a.Head.Class < b.Head.Class : a.Head.Oid < b.Head.Oid;
}

// Clears the rebuild guard on every way out.
struct SGuardRelease {
    ~SGuardRelease() { g_rebuilding.store(false); }
};

// Writes through a large buffer: records are small and many.
class CBufferedWriter {
public:
    explicit CBufferedWriter(CZUFile& f) : m_file(f) { m_buf.reserve(kOutBuffer); }
    void Put(const void* p, uint32_t n)
    {
        if (m_buf.size() + n > kOutBuffer)
            Drain();
        if (n >= kOutBuffer) {
            m_file.Write(p, n);
            return;
        }
        const uint8_t* b = static_cast<const uint8_t*>(p);
        m_buf.insert(m_buf.end(), b, b + n);
    }
    void Drain()
    {
        if (!m_buf.empty())
            m_file.Write(m_buf.data(), static_cast<uint32_t>(m_buf.size()));
        m_buf.clear();
    }

private:
    CZUFile& m_file;
    std::vector<uint8_t> m_buf;
};

} // namespace

bool CVEKBlobDB::IsRebuilding()
{
    return g_rebuilding.load();
}

uint32_t CVEKBlobDB::Optimize(const std::string& tempName, ProgressCallback cb, std::uintptr_t value)
{
    bool expected = false;
    if (!g_rebuilding.compare_exchange_strong(expected, true))
        return kErrOther;
    SGuardRelease release;
    // The lock of the database is held through the rebuild and the swap:
    // the inner Close and Open keep it.
    struct SKeepLock {
        bool& Flag;
        bool Before;
        ~SKeepLock() { Flag = Before; }
    } keepLock {KeepLock, KeepLock};
    RebuildResult = kErrOther;
    bool repair = RepairRequested;
    RepairRequested = false;
    if (File.IsOpen()) {
        const uint32_t locked = TakeLock(File.GetFileName(), kLockExclusive);
        if (locked != kOk)
            return locked;
    }
    KeepLock = true;

    Callback = cb;
    CallbackValue = value;
    std::string temp = tempName;
    if (!temp.empty() && temp[0] == '#')
        temp.erase(0, 1);
    const std::string idxName = temp + ".idx";
    VLOG(2, "+ Performing optimize");

    // Statistics of the current index, while the database is still open.
    if (File.IsOpen()) try {
        const uint32_t updates = Header.ReAllocs + Header.Removes - Header.ChangesAtOptimize;
        uint64_t wasted = 0;
        uint32_t used = 0;
        for (uint32_t p = 0; p < Header.Pages; ++p) {
            try {
                LoadPage(p);
            } catch (const CZUException&) {
                VWARN(1, "Corrupted index page found during scan. Will be repaired.");
                break;
            }
            UpdatePageSpace(p, true);
            const uint8_t* e = PageBuffer.get() + kEntrySize;
            for (uint32_t s = 1; s <= kEntriesPerPage; ++s, e += kEntrySize) {
                wasted += static_cast<uint32_t>(Get32(e + 16) - Get32(e + 24));
                if (Get16(e) != 0 || Get32(e + 4) != 0)
                    ++used;
            }
        }
        const uint64_t size = File.GetFileSize();
        VLOG(2, Format("  Wasted Space: %0.2f%%. %lu of %lu records updated",
                       size ? static_cast<double>(wasted) * 100.0 / static_cast<double>(size) : 0.0, updates, used));
    } catch (...) {
        Convert(__LINE__);
    }

    // Failures up to the raw reopen leave the operation with their code; the
    // database is then closed, as the caller will see from any later call.
    std::string dbName;
    bool damaged = false;
    const uint32_t prep = Guarded(__LINE__, [&]() -> uint32_t {
    dbName = File.GetFileName();
    if (dbName.empty()) {
        VERRCODE(kErrNotOpen, "");
        return kErrNotOpen;
    }
    if (File.IsOpen()) {
        const uint32_t r = Close();
        if (r != kOk) {
            VERRCODE(r, "Closing current database");
            return r;
        }
    }

    // Reopen the file raw: the header only, no index.
    File.Open(dbName, false, false);
    if (!PageBuffer)
        PageBuffer.reset(new uint8_t[kPageSize]);
    std::memset(PageBuffer.get(), 0, kPageSize);
    PageStamp = 0;
    EnsureScratch(65536);
    if (!ReadHeader()) {
        VERRCODE(kErrChecksum, "");
        damaged = true;
    }
    if (!Header.HasValidId()) {
        VERRCODE(kErrBadId, "");
        damaged = true;
    }
    if (damaged && !LooksLikeDatabase()) {
        VERRCODE(kErrBadId, "Not a database: the file is left as it is");
        return kErrBadId;
    }
    FirstRecordOfs = kFirstRecordOfs;
    return kOk;
    });
    if (prep != kOk) {
        File.Abort();
        RebuildResult = prep;
        return prep;
    }
    // A rebuild of a damaged file is a repair: the file as it was is kept.
    repair = repair || damaged;

    bool rebuilt = false;
    const uint32_t rebuild = Guarded(__LINE__, [&]() -> uint32_t {
        // Records that a stop left in use but never committed. A Set writes
        // its record before its index entry and the header (with DataNext)
        // last; a Remove frees the entry before the record. So a stop in
        // between leaves a record in use that no entry points at, either in
        // the free record its freed entry still names, or at or past the
        // DataNext on disk. Kept, such a record brings back a removed one or
        // replaces the committed version of its selector. A record that a
        // damaged index merely lost matches neither pattern (a lost entry
        // keeps its sizes, a freed one has them zero) and stays a candidate,
        // unless it is empty and of capacity 0.
        std::unordered_map<uint64_t, uint64_t> named; // offset -> selector of its in-use entry
        std::unordered_map<uint64_t, bool> freed;     // offsets that a freed entry names
        bool useIndex = !damaged;
        if (useIndex) {
            uint8_t tag[4] = {};
            ReadFull(Header.IndexOfs, tag, 4);
            useIndex = Header.Pages == 0 || std::memcmp(tag, kIndexTag, 4) == 0;
            std::vector<uint8_t> pg(kPageSize);
            for (uint32_t p = 0; useIndex && p < Header.Pages; ++p) {
                useIndex = ReadFull(PagePos(Header.IndexOfs, p), pg.data(), kPageSize) == kPageSize &&
                           std::memcmp(pg.data(), kPageTag, 4) == 0 && Get32(pg.data() + 4) == p;
                for (uint32_t s = 1; useIndex && s <= kEntriesPerPage; ++s) {
                    SIndexEntry e;
                    e.Decode(pg.data() + s * kEntrySize);
                    if (!e.IsFree())
                        named[e.Offset] = (static_cast<uint64_t>(e.Class) << 32) | e.Oid;
                    else if (e.Offset != 0 && e.Size == 0 && e.CmprSize == 0)
                        freed[e.Offset] = true;
                }
            }
        }
        auto uncommitted = [&](const SRecordHeader& h, uint64_t pos) {
            if (!useIndex)
                return false;
            const auto n = named.find(pos);
            if (n != named.end() && n->second == ((static_cast<uint64_t>(h.Class) << 32) | h.Oid))
                return false;
            // A removed record of capacity 0 leaves a never-used entry,
            // which the next new record takes over with its own offset.
            return pos >= Header.DataNext || freed.count(pos) != 0 || h.Alloc == 0;
        };

        // Phase 1: walk the record headers of the data area.
        Notify(kCbOptimizePhase1, 0);
        const uint64_t expectedCount = damaged ? 1024 : static_cast<uint64_t>(Header.Pages) * kEntriesPerPage;
        std::vector<SFoundRecord> found;
        found.reserve(static_cast<size_t>(std::min<uint64_t>(expectedCount, 1u << 22)));
        std::time_t ref = std::time(nullptr);
        Notify(kCbProgress, 0);
        const uint64_t fileSize = File.GetFileSize();
        // The old file is only read from here on, through large blocks.
        CBlockReader blocks(File);
        uint64_t pos = FirstRecordOfs;
        uint64_t counter = 0;
        while (pos + kRecordHeaderSize <= fileSize) {
            uint8_t rh[kRecordHeaderSize];
            blocks.Read(pos, rh, kRecordHeaderSize);
            SRecordHeader h;
            h.Decode(rh);
            if (std::memcmp(rh, kIndexTag, 4) == 0 || h.Magic != kRecordMagic)
                break;
            if (h.Alloc < h.CmprSize && h.Alloc == h.Size)
                h.CmprSize = h.Alloc;
            if (h.Used != 0 && uncommitted(h, pos)) {
                repair = true;
                if (Log)
                    Log->AddError(Format("  Uncommitted record dropped: %lu.%lu", h.Class, h.Oid), __LINE__,
                                  kEngineSrc);
            } else if (h.Used != 0) {
                // A payload that runs past the end of the file is damage:
                // copying it would read what is not there (and make room for
                // up to 4 GiB of it first).
                if (pos + kRecordHeaderSize + static_cast<uint64_t>(h.CmprSize) > fileSize) {
                    repair = true;
                    if (Log)
                        Log->AddError(Format("  Record past the end of the file dropped: %lu.%lu", h.Class, h.Oid),
                                      __LINE__, kEngineSrc);
                } else if (h.CmprSize > h.Size) {
                    repair = true;
                    // More stored bytes than payload are never written (a
                    // compressed form is kept only when shorter): the header
                    // is damaged, the record cannot be read, and a copy would
                    // fail the self-test of every rebuilt file from now on.
                    if (Log)
                        Log->AddError(Format("  Record with a damaged size dropped: %lu.%lu", h.Class, h.Oid),
                                      __LINE__, kEngineSrc);
                } else {
                    found.push_back(SFoundRecord {h, pos});
                }
            }
            pos += kRecordHeaderSize + static_cast<uint64_t>(h.Alloc);
            ++counter;
            if (std::time(nullptr) - ref > 5) {
                Notify(kCbProgress, static_cast<uint32_t>(std::min<uint64_t>(
                                        100, expectedCount ? counter * 100 / expectedCount : 100)));
                ref = std::time(nullptr);
            }
        }

        // Selector order, one record per selector.
        for (size_t i = found.size(); i > 1; --i)
            std::swap(found[i - 1], found[static_cast<size_t>(std::rand()) % i]);
        std::sort(found.begin(), found.end(), SelLess);
        size_t keep = 0;
        for (size_t i = 0; i < found.size(); ++i) {
            if (keep > 0 && found[keep - 1].Head.Class == found[i].Head.Class &&
                found[keep - 1].Head.Oid == found[i].Head.Oid) {
                repair = true;
                if (Log)
                    Log->AddError(Format("  Duplicate disk record found: %lu.%lu", found[i].Head.Class,
                                         found[i].Head.Oid),
                                  __LINE__, kEngineSrc);
                continue;
            }
            found[keep++] = found[i];
        }
        found.resize(keep);
        // An index that does not name exactly the records found needed repair.
        if (!useIndex || named.size() != found.size())
            repair = true;

        // Phase 2: write the records densely and their index pages.
        Notify(kCbOptimizePhase2, 0);
        CZUFile out(*Env), idx(*Env);
        // Locked while in use: a cleanup at start leaves them alone.
        CTempFileGuard tempGuard(temp), idxGuard(idxName);
        out.Create(temp, false);
        out.Lock(kLockExclusive, false);
        idx.Create(idxName, false);
        idx.Lock(kLockExclusive, false);
        SDbHeader nh;
        std::memcpy(nh.Id, kDbId, 8);
        nh.Version = kNewVersion;
        nh.DataNext = kFirstRecordOfs;
        nh.IndexOfs = kFirstRecordOfs;
        nh.Flags = damaged ? 0 : Header.Flags;
        uint8_t hraw[kHeaderSize];
        nh.Encode(hraw);
        out.BeginCheckSum();
        out.Write(hraw, kHeaderSize);
        out.WriteCheckSum();
        ref = std::time(nullptr);
        Notify(kCbProgress, 0);

        std::vector<uint8_t> readBuf(kReadBufferStart);
        // The walk left the block at the end of the data area; the copy
        // starts again at its front and must not read record by record.
        blocks.Reset();
        std::vector<uint8_t> page(kPageSize, 0);
        std::memcpy(page.data(), kPageTag, 4);
        uint32_t pageNo = 0;
        CBufferedWriter writer(out);
        size_t done = 0;
        while (done < found.size()) {
            const size_t end = std::min(found.size(), done + kBatch);
            std::fill(page.begin() + kEntrySize, page.end(), 0);
            Put32(page.data() + 4, pageNo);
            for (size_t k = done; k < end; ++k) {
                SRecordHeader h = found[k].Head;
                if (h.CmprSize != h.Size)
                    nh.Flags |= kCompressFlag;
                if (h.CmprSize > readBuf.size())
                    readBuf.resize(std::max<uint64_t>(static_cast<uint64_t>(h.Size) + 65536,
                                                      static_cast<uint64_t>(h.CmprSize) + 65536));
                // A record cut short by the end of the file keeps zeros.
                blocks.ReadForward(found[k].Offset + kRecordHeaderSize, readBuf.data(), h.CmprSize);
                SIndexEntry e;
                e.Class = h.Class;
                e.Oid = h.Oid;
                e.Offset = nh.DataNext;
                e.Alloc = h.CmprSize;
                e.Size = h.Size;
                e.CmprSize = h.CmprSize;
                e.Encode(page.data() + (k - done + 1) * kEntrySize);
                SRecordHeader w;
                w.Magic = kRecordMagic;
                w.Used = 1;
                w.Class = h.Class;
                w.Oid = h.Oid;
                w.Alloc = h.CmprSize;
                w.Size = h.Size;
                w.CmprSize = h.CmprSize;
                uint8_t wraw[kRecordHeaderSize];
                w.Encode(wraw);
                writer.Put(wraw, kRecordHeaderSize);
                writer.Put(readBuf.data(), h.CmprSize);
                nh.DataNext += kRecordHeaderSize + static_cast<uint64_t>(h.CmprSize);
            }
            idx.Write(page.data(), kPageSize);
            ++pageNo;
            done = end;
            if (std::time(nullptr) - ref > 5) {
                Notify(kCbProgress, static_cast<uint32_t>(std::min<uint64_t>(100, done * 100 / found.size())));
                ref = std::time(nullptr);
            }
        }
        writer.Drain();

        nh.IndexOfs = nh.DataNext;
        nh.LastOptimized = static_cast<uint32_t>(std::time(nullptr));
        nh.Pages = pageNo;
        nh.Encode(hraw);
        out.Seek(0, SeekBegin);
        out.BeginCheckSum();
        out.Write(hraw, kHeaderSize);
        out.WriteCheckSum();
        out.Seek(static_cast<int64_t>(nh.IndexOfs), SeekBegin);
        out.Write(kIndexTag, 4);
        idx.Seek(0, SeekBegin);
        for (uint32_t p = 0; p < pageNo; ++p) {
            if (idx.Read(page.data(), kPageSize) != kPageSize)
                VRAISE(kErrCorrupted);
            out.Write(page.data(), kPageSize);
        }
        idx.Close();
        CZUFile::DeleteFile(*Env, idxName);

        // Check the new file before it may take the database's place.
        uint8_t check[kHeaderSize + kChecksumSize] = {};
        out.Seek(0, SeekBegin);
        out.BeginCheckSum();
        out.Read(check, kHeaderSize);
        const uint32_t sum = out.EndCheckSum();
        out.Read(check + kHeaderSize, kChecksumSize);
        SDbHeader ch;
        ch.Decode(check);
        if (Get32(check + kHeaderSize) != sum) {
            VERR("Checksum failure in new database");
            out.Close();
            VRAISE(kErrChecksum);
        }
        if (!ch.HasValidId()) {
            VERR("Wrong ID in header");
            out.Close();
            VRAISE(kErrBadId);
        }
        uint8_t tag[4] = {};
        out.ReadAt(ch.IndexOfs, tag, 4);
        if (std::memcmp(tag, kIndexTag, 4) != 0) {
            VERR("Wrong index tag");
            out.Close();
            VRAISE(kErrCorrupted);
        }
        out.Flush();
        out.Close();
        // The new file takes over the old one's access rights with its name.
        CZUFile::CopyAccessRights(*Env, dbName, temp);

        const uint32_t cr = Close();
        if (cr != kOk) {
            VERRCODE(cr, "Closing current database");
            VRAISE(cr);
        }
        {
            CVEKBlobDB probe(*Env);
            probe.SetLogFile(Log);
            const uint32_t pr = probe.Open(temp, true);
            probe.Close();
            if (pr != kOk) {
                VERR("Failed to open new database");
                VRAISE(kErrBadId);
            }
        }
        std::vector<uint8_t>().swap(readBuf);
        Notify(kCbOptimizeCopy, 0);

        // The swap: the old file keeps a second name until the new one has
        // taken over the database's name in one atomic rename.
        SwapIn(temp, dbName, repair);
        rebuilt = true;
        return kOk;
    });
    RebuildResult = rebuilt ? kOk : (rebuild != kOk ? rebuild : kErrOther);

    if (!rebuilt) {
        File.Abort();
        CZUFile::DeleteFile(*Env, temp, false);
        CZUFile::DeleteFile(*Env, idxName, false);
    }
    Notify(kCbFinished, 0);
    // The raw handle of the old file is no longer needed.
    if (File.IsOpen())
        Close();

    const uint32_t result = Open(dbName, false);
    if (result != kOk)
        VERRCODE(result, "");
    VLOG(2, "- Done");
    return result;
}

} // namespace vlx
