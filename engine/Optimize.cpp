// The optimizer: rebuilds the database densely into a fresh file from the
// record headers of the data area (the index is trusted only where the
// headers confirm it, entry by entry), then swaps the fresh file in. The old
// file keeps its name until the new one takes it over.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <iterator>
#include <map>
#include <memory>
#include <tuple>
#include <vector>
#include <unordered_map>

#include "BlockReader.h"
#include "TempRegistry.h"
#include "EngineLog.h"
#include "IndexPages.h"
#include "LargeAlloc.h"
#include "RecordJudge.h"
#include "SafeFile.h"
#include "Turn.h"
#include "ZUSupport.h"

namespace vlx {

namespace {

std::atomic<bool> g_rebuilding {false};

constexpr uint32_t kBatch = kEntriesPerPage;
constexpr uint32_t kOutBuffer = 4u << 20;
// Every this many bytes written the device starts on them, so that the
// flush before the swap finds most of the new file written already.
constexpr uint64_t kWriteBackStep = 16u << 20;
// How far ahead the next record to copy may lie for the block that holds
// the current one to be worth reading whole.
constexpr uint64_t kReach = 1u << 20;

// The lists of entries, which grow with the records.
using TEntryList = std::vector<SIndexEntry, CLargeAllocator<SIndexEntry>>;

struct SFoundRecord {
    SRecordHeader Head;
    uint64_t Offset;
};

// A record that one of its descriptions (or both) speaks for.
struct SCandidate {
    SRecordHeader Head;
    uint64_t Offset;
    int Rank;
    // Described by its index entry, not by a header found in the data area.
    bool FromEntry = false;
    // An empty record that only its entry describes: it takes no bytes of
    // the old file, so its offset does not matter.
    bool EntryOnlyEmpty = false;
};

uint64_t SelKey(uint16_t cls, uint32_t oid)
{
    return (static_cast<uint64_t>(cls) << 32) | oid;
}

bool SelLess(const SFoundRecord& a, const SFoundRecord& b)
{
    return a.Head.Class != b.Head.Class ? a.Head.Class < b.Head.Class : a.Head.Oid < b.Head.Oid;
}

// Clears the rebuild guard on every way out.
struct SGuardRelease {
    ~SGuardRelease() { g_rebuilding.store(false); }
};

// Writes through a large buffer: records are small and many. The caller
// fills the buffer in place, so that a payload goes from the old file's
// block into it with one copy.
class CBufferedWriter {
public:
    explicit CBufferedWriter(CZUFile& f) : m_file(f), m_buf(kOutBuffer) {}
    // Room for the next n bytes, to be filled by the caller; null when n
    // bytes do not fit even an empty buffer.
    uint8_t* Room(uint32_t n)
    {
        if (n > kOutBuffer)
            return nullptr;
        if (m_len + n > kOutBuffer)
            Drain();
        uint8_t* p = m_buf.data() + m_len;
        m_len += n;
        return p;
    }
    void Put(const void* p, uint32_t n)
    {
        if (uint8_t* d = Room(n)) {
            std::memcpy(d, p, n);
            return;
        }
        Drain();
        m_file.Write(p, n);
    }
    void Drain()
    {
        if (m_len != 0) {
            m_file.Write(m_buf.data(), m_len);
            m_unstarted += m_len;
            if (m_unstarted >= kWriteBackStep) {
                m_file.StartWriteBack(m_file.GetFilePosition() - m_unstarted, m_unstarted);
                m_unstarted = 0;
            }
        }
        m_len = 0;
    }

private:
    CZUFile& m_file;
    std::vector<uint8_t> m_buf;
    uint32_t m_len = 0;
    // Written since the last write-back was started.
    uint64_t m_unstarted = 0;
};

} // namespace

bool CVEKBlobDB::IsRebuilding()
{
    return g_rebuilding.load();
}

CResult CVEKBlobDB::Optimize(const std::string& tempName, ProgressCallback cb, std::uintptr_t value)
{
    if (Unusable)
        return RefuseUnusable();
    bool expected = false;
    if (!g_rebuilding.compare_exchange_strong(expected, true))
        return kErrOther;
    SGuardRelease release;
    LostRecords.clear();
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
    // Shared: the rebuild runs within a write turn. Other writers wait
    // until the new file is in place; readers go on with the old file until
    // the swap, and with the new one after it.
    std::unique_ptr<CTurn> turn;
    if (File.IsOpen() && IsShared()) {
        // A reader gets here only alone (its self-repair): it writes too.
        turn = std::make_unique<CTurn>(*this, kTurnWrite, false, true);
        if (turn->Result != kOk)
            return turn->Result;
        TurnFull = true;
        // Readers of other handles go on while the old file is read.
        turn->LowerGate();
        RebuildTurn = turn.get();
    } else if (File.IsOpen()) {
        // Alone in the file, the other threads of this handle still wait:
        // the rebuild closes and reopens what they read.
        turn = std::make_unique<CTurn>(*this, kTurnWrite, false, true);
        if (turn->Result != kOk)
            return turn->Result;
        const uint32_t locked = TakeLock(File.GetFileName(), kLockExclusive);
        if (locked != kOk)
            return locked;
    }
    struct SForgetTurn {
        CTurn*& Turn;
        ~SForgetTurn() { Turn = nullptr; }
    } forgetTurn {RebuildTurn};
    KeepLock = true;

    Callback = cb;
    CallbackValue = value;
    std::string temp = tempName;
    if (!temp.empty() && temp[0] == '#')
        temp.erase(0, 1);
    const std::string idxName = temp + ".idx";
    bool ownHold = false;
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
            const uint8_t* e = IndexPages->Buffer() + kEntrySize;
            for (uint32_t s = 1; s <= kEntriesPerPage; ++s, e += kEntrySize) {
                wasted += static_cast<uint32_t>(EntryAlloc(e) - EntryCmprSize(e));
                if (!EntryIsFree(e))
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
    IndexPages->AllocateBuffer();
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
    std::vector<SSelector> lost; // named by the old index, not recovered
    // Asked at safe points up to the swap; a stop there leaves the old file
    // untouched and the new one unfinished, to be deleted below.
    bool cancelled = false;
    const auto stopIfCancelled = [&] {
        if (CancelCheck && CancelCheck()) {
            cancelled = true;
            VRAISE(kErrCancelled);
        }
    };
    const uint32_t rebuild = Guarded(__LINE__, [&]() -> uint32_t {
        // Phase 1: gather what describes records. Every record has two
        // descriptions, its record header and its index entry; either may
        // be damaged. Both are read: the index pages that are whole, and the
        // record headers of the data area, walked from the first record on.
        Notify(kCbOptimizePhase1, 0);
        const uint64_t expectedCount = damaged ? 1024 : static_cast<uint64_t>(Header.Pages) * kEntriesPerPage;
        std::time_t ref = std::time(nullptr);
        Notify(kCbProgress, 0);
        // After each record of a walk through the chain: a cancel point every
        // 4,096 records, the progress every five seconds.
        const auto walkProgress = [&](uint64_t counter) {
            if ((counter & 4095) == 0)
                stopIfCancelled();
            if (std::time(nullptr) - ref > 5) {
                Notify(kCbProgress, static_cast<uint32_t>(std::min<uint64_t>(
                                        100, expectedCount ? counter * 100 / expectedCount : 100)));
                ref = std::time(nullptr);
            }
        };
        const uint64_t fileSize = File.GetFileSize();
        // The old file is only read from here on, through large blocks.
        CBlockReader blocks(File);

        // The index, when the header leads to it.
        bool indexFound = false;
        if (Header.IndexOfs >= kFirstRecordOfs && Header.IndexOfs + 4 <= fileSize) {
            uint8_t tag[4] = {};
            ReadFull(Header.IndexOfs, tag, 4);
            indexFound = std::memcmp(tag, kIndexTag, 4) == 0;
        }
        // Where records may lie: below the index (below the end of the file
        // when the header cannot say where the index is).
        const uint64_t dataEnd = (!damaged || indexFound) && Header.IndexOfs >= kFirstRecordOfs
                                     ? std::min(Header.IndexOfs, fileSize)
                                     : fileSize;
        TEntryList entries; // in use, by offset
        std::vector<uint64_t> freed;      // offsets that a freed entry names
        bool wholeIndex = indexFound || Header.Pages == 0;
        if (indexFound) {
            // Room for every entry that the pages in the file can hold, at
            // once: growing by doubling would hold the list twice.
            const uint64_t pagesThere = std::min<uint64_t>(Header.Pages, (fileSize - Header.IndexOfs) / kPageSize);
            entries.reserve(static_cast<size_t>(pagesThere * kEntriesPerPage));
            std::vector<uint8_t> pg(kPageSize);
            for (uint32_t p = 0; p < Header.Pages; ++p) {
                if (PagePos(Header.IndexOfs, p) + kPageSize > fileSize) {
                    wholeIndex = false;
                    break;
                }
                ReadFull(PagePos(Header.IndexOfs, p), pg.data(), kPageSize);
                if (std::memcmp(pg.data(), kPageTag, 4) != 0 || PageNumber(pg.data()) != p) {
                    wholeIndex = false;
                    continue;
                }
                for (uint32_t s = 1; s <= kEntriesPerPage; ++s) {
                    SIndexEntry e;
                    e.Decode(pg.data() + s * kEntrySize);
                    if (!e.IsFree())
                        entries.push_back(e);
                    else if (e.Offset != 0 && e.Size == 0 && e.CmprSize == 0)
                        freed.push_back(e.Offset);
                }
            }
        }
        // An optimized file's entries are in offset order already.
        const auto byOffset = [](const SIndexEntry& a, const SIndexEntry& b) { return a.Offset < b.Offset; };
        if (!std::is_sorted(entries.begin(), entries.end(), byOffset))
            std::sort(entries.begin(), entries.end(), byOffset);
        std::sort(freed.begin(), freed.end());
        const auto entriesAt = [&](uint64_t ofs) {
            return std::equal_range(entries.begin(), entries.end(), SIndexEntry {0, 0, 0, ofs, 0, 0, 0},
                                    [](const SIndexEntry& a, const SIndexEntry& b) { return a.Offset < b.Offset; });
        };

        // Records that a stop left in use but never committed. A Set writes
        // its record before its index entry and the header (with DataNext)
        // last; a Remove frees the entry before the record. So a stop in
        // between leaves a record in use that no entry points at, either in
        // the free record its freed entry still names, or at or past the
        // DataNext on disk. Kept, such a record brings back a removed one or
        // replaces the committed version of its selector. A record that a
        // damaged index merely lost matches neither pattern (a lost entry
        // keeps its sizes, a freed one has them zero) and stays a candidate,
        // unless it is empty and of capacity 0. Only a sound header and a
        // whole index can tell.
        const bool useIndex = !damaged && wholeIndex;
        // Every page the file holds behind the tag was read: no entry can
        // have gone unseen (a header naming fewer pages hides some).
        const bool allPagesRead =
            Header.Pages == 0 ? !indexFound || fileSize - Header.IndexOfs - 4 < kPageSize
                              : indexFound && (fileSize - Header.IndexOfs - 4) / kPageSize == Header.Pages;
        auto uncommitted = [&](const SRecordHeader& h, uint64_t pos) {
            if (!useIndex)
                return false;
            const auto range = entriesAt(pos);
            for (auto it = range.first; it != range.second; ++it)
                if (it->Class == h.Class && it->Oid == h.Oid)
                    return false;
            // A removed record of capacity 0 leaves a never-used entry,
            // which the next new record takes over with its own offset.
            return pos >= Header.DataNext || std::binary_search(freed.begin(), freed.end(), pos) ||
                   (h.Alloc == 0 && allPagesRead);
        };

        auto headerAt = [&](uint64_t pos, SRecordHeader& h) {
            uint8_t rh[kRecordHeaderSize];
            blocks.Read(pos, rh, kRecordHeaderSize);
            h.Decode(rh);
            return std::memcmp(rh, kIndexTag, 4) != 0;
        };
        // A header that the data area confirms: the record behind it ends
        // where another record header, the index or the data area begins.
        auto linked = [&](uint64_t pos, const SRecordHeader& h) {
            if (h.Magic != kRecordMagic || h.Used > 1)
                return false;
            if (h.Used != 0 && (h.CmprSize > h.Size || h.CmprSize > h.Alloc))
                return false;
            const uint64_t next = pos + kRecordHeaderSize + static_cast<uint64_t>(h.Alloc);
            if (next == dataEnd || (!damaged && next == Header.DataNext))
                return true;
            if (next + kRecordHeaderSize > dataEnd)
                return false;
            uint8_t rh[kRecordHeaderSize];
            blocks.Read(next, rh, kRecordHeaderSize);
            return HasRecordMagic(rh) || std::memcmp(rh, kIndexTag, 4) == 0;
        };
        // A sound file, the common case: the chain runs unbroken from the
        // first record to the end of the data area, and its records in use
        // meet the index's entries one to one, at their places, with their
        // selectors and sizes. The rebuild then takes exactly the records
        // that the index names, and the list of entries is all it needs.
        // Anything else goes the long way below, which weighs every
        // description of every record.
        bool regular = !damaged && wholeIndex;
        {
            size_t next = 0; // the next entry by offset
            uint64_t pos = FirstRecordOfs;
            uint64_t counter = 0;
            std::vector<uint8_t> packed;
            while (regular && pos + kRecordHeaderSize <= dataEnd) {
                SRecordHeader h;
                if (!headerAt(pos, h))
                    break;
                if (pos >= Header.DataNext && h.Magic != kRecordMagic)
                    break;
                const bool named = next < entries.size() && entries[next].Offset == pos;
                if ((next < entries.size() && entries[next].Offset < pos) || !linked(pos, h) ||
                    (h.Used != 0) != named) {
                    regular = false;
                    break;
                }
                if (named) {
                    const SIndexEntry& e = entries[next++];
                    if (!JudgeRecord(e, h, dataEnd).Sound() || (next < entries.size() && entries[next].Offset == pos)) {
                        regular = false;
                        break;
                    }
                    if (h.CmprSize != h.Size) {
                        packed.resize(h.CmprSize);
                        blocks.ReadForward(pos + kRecordHeaderSize, packed.data(), h.CmprSize);
                        if (!Compressor.CheckBuffer(packed.data(), h.CmprSize, h.Size)) {
                            regular = false;
                            break;
                        }
                    }
                }
                pos += kRecordHeaderSize + static_cast<uint64_t>(h.Alloc);
                walkProgress(++counter);
            }
            regular = regular && next == entries.size();
        }
        // The records to write, in selector order, each with the place of
        // its record in the old file.
        TEntryList order;
        if (regular) {
            const auto bySelector = [](const SIndexEntry& a, const SIndexEntry& b) {
                return a.Class != b.Class ? a.Class < b.Class : a.Oid < b.Oid;
            };
            if (!std::is_sorted(entries.begin(), entries.end(), bySelector))
                std::sort(entries.begin(), entries.end(), bySelector);
            for (size_t i = 1; i < entries.size() && regular; ++i)
                regular = entries[i].Class != entries[i - 1].Class || entries[i].Oid != entries[i - 1].Oid;
            if (regular)
                order.swap(entries);
            else
                std::sort(entries.begin(), entries.end(), byOffset);
        }
        if (!regular) {
            std::vector<uint64_t> namedSels; // the selectors the index names
            namedSels.reserve(entries.size());
            for (const SIndexEntry& e : entries)
                namedSels.push_back(SelKey(e.Class, e.Oid));
            std::sort(namedSels.begin(), namedSels.end());
            namedSels.erase(std::unique(namedSels.begin(), namedSels.end()), namedSels.end());

            // Where the walk goes on after a header that the chain does not
            // confirm: the next place that an entry names and that holds a
            // record header, or, found by scanning before it, the next header
            // that the chain confirms.
            std::vector<uint64_t> places;
            places.reserve(entries.size() + freed.size());
            for (const SIndexEntry& e : entries)
                places.push_back(e.Offset);
            places.insert(places.end(), freed.begin(), freed.end());
            std::sort(places.begin(), places.end());
            places.erase(std::unique(places.begin(), places.end()), places.end());
            auto resync = [&](uint64_t pos) -> uint64_t {
                uint64_t named = dataEnd;
                for (auto it = std::upper_bound(places.begin(), places.end(), pos); it != places.end() && *it < dataEnd;
                     ++it) {
                    SRecordHeader h;
                    if (*it + kRecordHeaderSize <= dataEnd && headerAt(*it, h) && h.Magic == kRecordMagic) {
                        named = *it;
                        break;
                    }
                }
                uint8_t chunk[4096 + 1];
                for (uint64_t at = pos + 1; at + kRecordHeaderSize <= named;) {
                    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(4096, named - at) + 1);
                    blocks.Read(at, chunk, n);
                    for (uint32_t i = 0; i + 1 < n; ++i) {
                        if (chunk[i] != 0x21 || chunk[i + 1] != 0x6E)
                            continue;
                        SRecordHeader h;
                        if (at + i + kRecordHeaderSize <= dataEnd && headerAt(at + i, h) && linked(at + i, h))
                            return at + i;
                    }
                    at += n - 1;
                }
                return named;
            };

            // The places to look at for record headers: the chain's, and every
            // place that an entry names (a damaged Alloc may jump over records
            // that the chain then never meets). The headers the walk met, in
            // file order, are looked up again below instead of read again.
            std::vector<std::pair<uint64_t, SRecordHeader>> walked;
            walked.reserve(static_cast<size_t>(std::min<uint64_t>(expectedCount, 1u << 22)));
            std::vector<uint64_t> headerPlaces;
            uint64_t pos = FirstRecordOfs;
            uint64_t counter = 0;
            while (pos + kRecordHeaderSize <= dataEnd) {
                SRecordHeader h;
                if (!headerAt(pos, h))
                    break;
                // Past the committed end of a sound file only the record of an
                // interrupted append can follow, and only right at DataNext.
                if (!damaged && pos >= Header.DataNext && h.Magic != kRecordMagic)
                    break;
                walked.emplace_back(pos, h);
                if (h.Magic == kRecordMagic && h.Used != 0)
                    headerPlaces.push_back(pos);
                if (linked(pos, h))
                    pos += kRecordHeaderSize + static_cast<uint64_t>(h.Alloc);
                else
                    pos = resync(pos);
                walkProgress(++counter);
            }
            for (const SIndexEntry& e : entries)
                headerPlaces.push_back(e.Offset);
            std::sort(headerPlaces.begin(), headerPlaces.end());
            headerPlaces.erase(std::unique(headerPlaces.begin(), headerPlaces.end()), headerPlaces.end());
            const auto recordHeaderAt = [&](uint64_t at, SRecordHeader& h) {
                const auto it = std::lower_bound(
                    walked.begin(), walked.end(), at,
                    [](const std::pair<uint64_t, SRecordHeader>& w, uint64_t p) { return w.first < p; });
                if (it != walked.end() && it->first == at) {
                    h = it->second;
                    return true;
                }
                return headerAt(at, h);
            };

            // Entries whose own place does not hold their record: their
            // offset is damaged, and a header elsewhere with their selector
            // and sizes is the record they describe, not an uncommitted one.
            std::vector<std::tuple<uint64_t, uint32_t, uint32_t>> displaced;
            for (const SIndexEntry& e : entries) {
                SRecordHeader h;
                const bool there = e.Offset >= kFirstRecordOfs && e.Offset <= dataEnd &&
                                   dataEnd - e.Offset >= kRecordHeaderSize && recordHeaderAt(e.Offset, h);
                if (!there || h.Magic != kRecordMagic || h.Used == 0 || h.Class != e.Class || h.Oid != e.Oid)
                    displaced.emplace_back(SelKey(e.Class, e.Oid), e.Size, e.CmprSize);
            }
            std::sort(displaced.begin(), displaced.end());
            const auto describedElsewhere = [&](const SRecordHeader& h) {
                return std::binary_search(displaced.begin(), displaced.end(),
                                          std::make_tuple(SelKey(h.Class, h.Oid), h.Size, h.CmprSize));
            };

            // Where a header and the entry at its place agree in everything
            // but the selector, one of the two selectors is damaged. The one
            // the rest of the file bears out wins: records are mostly written
            // in selector order, or sorted by a rebuild, so the records next
            // to it in the file have selectors near the right one, and a
            // damaged bit mostly makes a selector far from them. A tie goes
            // to the entry.
            const auto entryWins = [&](uint64_t at, const SIndexEntry& e, const SRecordHeader& h) {
                const auto here = std::lower_bound(
                    walked.begin(), walked.end(), at,
                    [](const std::pair<uint64_t, SRecordHeader>& w, uint64_t p) { return w.first < p; });
                std::vector<uint64_t> near; // the selectors of the records in use around it
                const auto inUse = [](const SRecordHeader& x) { return x.Magic == kRecordMagic && x.Used != 0; };
                for (auto it = here; it != walked.begin() && near.size() < 1;) {
                    --it;
                    if (inUse(it->second))
                        near.push_back(SelKey(it->second.Class, it->second.Oid));
                }
                auto after = here;
                if (after != walked.end() && after->first == at)
                    ++after;
                for (; after != walked.end() && near.size() < 2; ++after)
                    if (inUse(after->second))
                        near.push_back(SelKey(after->second.Class, after->second.Oid));
                // How far a selector lies from the nearest of them: the OIDs
                // first (a class holds many), then the classes.
                const auto distance = [&](uint64_t key) {
                    const auto diff = [](uint64_t a, uint64_t b) { return a > b ? a - b : b - a; };
                    uint64_t best = UINT64_MAX;
                    for (const uint64_t n : near)
                        best = std::min(best, diff(n & 0xFFFFFFFFu, key & 0xFFFFFFFFu) << 16 | diff(n >> 32, key >> 32));
                    return best;
                };
                return distance(SelKey(e.Class, e.Oid)) <= distance(SelKey(h.Class, h.Oid));
            };

            // The candidates. Rank 3: header and entry agree; 2: the header
            // alone, or an entry that agrees with the header at its place in
            // everything but the selector and wins the choice above; 1: the
            // entry alone, where the header at its place still shows its
            // selector, or its sizes; 0: a header that lost that choice. A
            // damaged selector invents no key: the loser is kept
            // only when the winner's selector has a record elsewhere.
            std::vector<SCandidate> cands;
            cands.reserve(headerPlaces.size() + entries.size());
            for (const uint64_t at : headerPlaces) {
                if (at < kFirstRecordOfs || at > dataEnd || dataEnd - at < kRecordHeaderSize)
                    continue;
                SRecordHeader h;
                if (!recordHeaderAt(at, h) || h.Magic != kRecordMagic || h.Used == 0 || (h.Class == 0 && h.Oid == 0))
                    continue;
                if (h.Alloc < h.CmprSize && h.Alloc == h.Size)
                    h.CmprSize = h.Alloc;
                if (uncommitted(h, at) && !describedElsewhere(h)) {
                    if (Log)
                        Log->AddError(Format("  Uncommitted record dropped: %lu.%lu", h.Class, h.Oid), __LINE__,
                                      kEngineSrc);
                    repair = true;
                    continue;
                }
                // More stored bytes than payload are never written (a compressed
                // form is kept only when shorter), nor more than the space holds.
                if (h.CmprSize > h.Size || h.CmprSize > h.Alloc) {
                    if (Log)
                        Log->AddError(Format("  Record with a damaged size dropped: %lu.%lu", h.Class, h.Oid),
                                      __LINE__, kEngineSrc);
                    repair = true;
                    continue;
                }
                int rank = 2;
                const auto range = entriesAt(at);
                for (auto it = range.first; it != range.second; ++it) {
                    const SRecordJudgement j = JudgeRecord(*it, h, dataEnd);
                    if (it->Class == h.Class && it->Oid == h.Oid && it->Size == h.Size && it->CmprSize == h.CmprSize)
                        rank = 3;
                    else if (rank == 2 && j.SelectorDiffers && j.SizesAgree() && j.EntrySound() && entryWins(at, *it, h))
                        rank = 0;
                }
                cands.push_back(SCandidate {h, at, rank});
            }
            for (const SIndexEntry& e : entries) {
                const bool inData = e.Offset >= kFirstRecordOfs && e.Offset <= dataEnd &&
                                    dataEnd - e.Offset >= kRecordHeaderSize;
                SRecordHeader h;
                if (inData)
                    recordHeaderAt(e.Offset, h);
                const bool sameSel = h.Class == e.Class && h.Oid == e.Oid;
                // An empty record is whole in its entry: unless the place it
                // names holds another record's header, the entry alone keeps
                // it (a slot that was never written has offset 0).
                if (IsEmptyRecordEntry(e) && e.Offset != 0 &&
                    (!inData || h.Magic != kRecordMagic || sameSel)) {
                    SCandidate c {InUseHeader(e.Class, e.Oid, 0, 0, 0), e.Offset, 1};
                    c.FromEntry = true;
                    c.EntryOnlyEmpty = true;
                    cands.push_back(c);
                    continue;
                }
                if (!inData || e.CmprSize > e.Size || e.CmprSize > e.Alloc)
                    continue;
                const SRecordJudgement j = JudgeRecord(e, h, dataEnd);
                if (h.Alloc < h.CmprSize && h.Alloc == h.Size)
                    h.CmprSize = h.Alloc;
                if (sameSel && h.Magic == kRecordMagic && h.Used != 0 && h.Size == e.Size && h.CmprSize == e.CmprSize &&
                    h.CmprSize <= h.Alloc)
                    continue; // the header's candidate, rank 3
                if (!sameSel && (h.Magic != kRecordMagic || h.Used == 0 || h.Size != e.Size || h.CmprSize != e.CmprSize))
                    continue; // nothing at its place speaks for it
                const int rank = j.SelectorDiffers && j.SizesAgree() && j.EntrySound() && entryWins(e.Offset, e, h) ? 2 : 1;
                SCandidate c {InUseHeader(e.Class, e.Oid, e.Alloc, e.Size, e.CmprSize), e.Offset, rank};
                c.FromEntry = true;
                cands.push_back(c);
            }

            // The choice: best rank first, then in file order; one record per
            // selector, no two records over the same bytes, and the payload must
            // fit its description.
            std::sort(cands.begin(), cands.end(), [](const SCandidate& a, const SCandidate& b) {
                return a.Rank != b.Rank ? a.Rank > b.Rank : a.Offset < b.Offset;
            });
            std::vector<SFoundRecord> found;
            found.reserve(static_cast<size_t>(std::min<uint64_t>(std::max<uint64_t>(expectedCount, cands.size()),
                                                                 1u << 22)));
            std::unordered_map<uint64_t, uint64_t> taken; // selector -> offset
            taken.reserve(cands.size());
            std::map<uint64_t, uint64_t> spans; // start -> end of the bytes taken
            std::vector<uint8_t> payload;
            for (const SCandidate& c : cands) {
                const SRecordHeader& h = c.Head;
                const uint64_t key = SelKey(h.Class, h.Oid);
                const auto t = taken.find(key);
                if (t != taken.end()) {
                    if (t->second != c.Offset && !c.FromEntry && Log)
                        Log->AddError(Format("  Duplicate disk record found: %lu.%lu", h.Class, h.Oid), __LINE__,
                                      kEngineSrc);
                    continue;
                }
                if (c.EntryOnlyEmpty) {
                    taken.emplace(key, c.Offset);
                    found.push_back(SFoundRecord {h, c.Offset});
                    repair = true; // its header is missing or elsewhere
                    continue;
                }
                const uint64_t end = c.Offset + kRecordHeaderSize + static_cast<uint64_t>(h.CmprSize);
                if (end > dataEnd) {
                    if (Log)
                        Log->AddError(Format("  Record past the end of the file dropped: %lu.%lu", h.Class, h.Oid),
                                      __LINE__, kEngineSrc);
                    continue;
                }
                auto next = spans.lower_bound(c.Offset);
                if ((next != spans.end() && next->first < end) ||
                    (next != spans.begin() && std::prev(next)->second > c.Offset))
                    continue;
                if (h.CmprSize != h.Size) {
                    payload.resize(h.CmprSize);
                    blocks.ReadForward(c.Offset + kRecordHeaderSize, payload.data(), h.CmprSize);
                    if (!Compressor.CheckBuffer(payload.data(), h.CmprSize, h.Size)) {
                        if (Log)
                            Log->AddError(Format("  Record with a damaged payload dropped: %lu.%lu", h.Class, h.Oid),
                                          __LINE__, kEngineSrc);
                        continue;
                    }
                }
                taken.emplace(key, c.Offset);
                spans.emplace(c.Offset, end);
                found.push_back(SFoundRecord {h, c.Offset});
                // Only one of its descriptions spoke for it: the other is damaged.
                if (c.Rank < 3)
                    repair = true;
            }
            // Anything the choice passed over, or an index that does not describe
            // exactly the records taken, means the file needed repair: the file
            // as it was is kept.
            if (cands.size() != found.size() || !wholeIndex || namedSels.size() != found.size())
                repair = true;
            std::vector<uint8_t>().swap(payload);
            std::vector<std::pair<uint64_t, SRecordHeader>>().swap(walked);
            for (const uint64_t key : namedSels)
                if (taken.find(key) == taken.end())
                    lost.push_back(SSelector(static_cast<uint16_t>(key >> 32), static_cast<uint32_t>(key)));
            if (!lost.empty())
                repair = true;
            // Selector order.
            for (size_t i = found.size(); i > 1; --i)
                std::swap(found[i - 1], found[static_cast<size_t>(std::rand()) % i]);
            std::sort(found.begin(), found.end(), SelLess);
            order.reserve(found.size());
            for (const SFoundRecord& f : found)
                order.push_back(SIndexEntry {f.Head.Class, 0, f.Head.Oid, f.Offset, f.Head.Alloc, f.Head.Size,
                                             f.Head.CmprSize});
        }
        TEntryList().swap(entries);

        // Phase 2: write the records densely and their index pages.
        stopIfCancelled();
        Notify(kCbOptimizePhase2, 0);
        CZUFile out(*Env), idx(*Env);
        // Locked while in use: a cleanup at start leaves them alone.
        CTempFileGuard tempGuard(temp), idxGuard(idxName);
        out.Create(temp, false);
        // The new file is held from here until it has the database's name
        // (the hold becomes the database's lock) or is removed; a caller
        // that made it held holds it already.
        if (!IsHeld(temp)) {
            const int hold = Env->Open(temp, O_RDONLY | O_NONBLOCK, 0);
            if (hold >= 0 && LockAsNamed(*Env, hold, temp)) {
                HoldFile(temp, *Env, hold);
                ownHold = true;
            } else if (hold >= 0) {
                Env->Close(hold);
            }
        }
        // The scratch name is derived from the temporary file's, so anyone
        // can foresee it: it must be new.
        idx.CreateNew(idxName);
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

        std::vector<uint8_t> readBuf; // for a record larger than the write buffer
        // The walk left the block at the end of the data area; the copy
        // starts again at its front and must not read record by record.
        blocks.Reset();
        std::vector<uint8_t> page(kPageSize, 0);
        std::memcpy(page.data(), kPageTag, 4);
        uint32_t pageNo = 0;
        CBufferedWriter writer(out);
        size_t done = 0;
        while (done < order.size()) {
            const size_t end = std::min(order.size(), done + kBatch);
            std::fill(page.begin() + kEntrySize, page.end(), 0);
            PutPageNumber(page.data(), pageNo);
            for (size_t k = done; k < end; ++k) {
                const SIndexEntry& r = order[k];
                if (r.CmprSize != r.Size)
                    nh.Flags |= kCompressFlag;
                SIndexEntry e;
                e.Class = r.Class;
                e.Oid = r.Oid;
                e.Offset = nh.DataNext;
                e.Alloc = r.CmprSize;
                e.Size = r.Size;
                e.CmprSize = r.CmprSize;
                e.Encode(page.data() + (k - done + 1) * kEntrySize);
                const SRecordHeader w = InUseHeader(r.Class, r.Oid, r.CmprSize, r.Size, r.CmprSize);
                // Records stored in selector order lie one after the other:
                // read through the block while the next one follows this
                // one closely, straight from the file when it jumps. A
                // record cut short by the end of the file keeps zeros.
                const uint64_t from = r.Offset + kRecordHeaderSize;
                const bool ahead = k + 1 < order.size() && order[k + 1].Offset > r.Offset &&
                                   order[k + 1].Offset - r.Offset < kReach;
                if (uint8_t* d = writer.Room(kRecordHeaderSize + r.CmprSize)) {
                    w.Encode(d);
                    if (ahead)
                        blocks.Read(from, d + kRecordHeaderSize, r.CmprSize);
                    else
                        blocks.ReadForward(from, d + kRecordHeaderSize, r.CmprSize);
                } else {
                    readBuf.resize(r.CmprSize);
                    blocks.ReadForward(from, readBuf.data(), r.CmprSize);
                    uint8_t wraw[kRecordHeaderSize];
                    w.Encode(wraw);
                    writer.Put(wraw, kRecordHeaderSize);
                    writer.Put(readBuf.data(), r.CmprSize);
                }
                nh.DataNext += kRecordHeaderSize + static_cast<uint64_t>(r.CmprSize);
            }
            idx.Write(page.data(), kPageSize);
            ++pageNo;
            done = end;
            stopIfCancelled();
            if (std::time(nullptr) - ref > 5) {
                Notify(kCbProgress, static_cast<uint32_t>(std::min<uint64_t>(100, done * 100 / order.size())));
                ref = std::time(nullptr);
            }
        }
        writer.Drain();
        TEntryList().swap(order);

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
        if (StoredHeaderChecksum(check) != sum) {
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
        // The new file takes over the old one's access rights with its name
        // (and, for root, its owner and group).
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
            (void)probe.Close(); // read-only: nothing to lose
            if (pr != kOk) {
                VERR("Failed to open new database");
                VRAISE(kErrBadId);
            }
        }
        std::vector<uint8_t>().swap(readBuf);
        stopIfCancelled();
        Notify(kCbOptimizeCopy, 0);

        // The swap: the old file keeps a second name until the new one has
        // taken over the database's name in one atomic rename. Nobody reads
        // or writes meanwhile.
        if (RebuildTurn) {
            const uint32_t raised = RebuildTurn->RaiseGate();
            if (raised != kOk)
                VRAISE(raised);
        }
        SwapIn(temp, dbName, repair);
        rebuilt = true;
        return kOk;
    });
    RebuildResult = rebuilt ? kOk : (rebuild != kOk ? rebuild : kErrOther);

    if (rebuilt) {
        LostRecords = lost;
        for (const SSelector& sel : lost)
            if (Log)
                Log->AddError(Format("  Record could not be recovered: %lu.%lu", sel.Class, sel.Oid), __LINE__,
                              kEngineSrc);
        if (!lost.empty() && Log)
            Log->AddError(Format("%lu records could not be recovered", lost.size()), __LINE__, kEngineSrc);
    }
    if (!rebuilt) {
        File.Abort();
        CZUFile::DeleteFile(*Env, temp, false);
        CZUFile::DeleteFile(*Env, idxName, false);
    }
    if (ownHold)
        ReleaseHeld(temp); // nothing when the swap took it over
    Notify(kCbFinished, 0);
    // The raw handle of the old file is no longer needed.
    if (File.IsOpen())
        (void)Close();

    // The reopen may settle what it finds: nobody else reads meanwhile.
    if (RebuildTurn)
        (void)RebuildTurn->RaiseGate();
    uint32_t result = Open(dbName, false);
    TurnFull = true;
    if (result != kOk)
        VERRCODE(result, "");
    else if (cancelled)
        result = kErrCancelled;
    VLOG(2, "- Done");
    return result;
}

} // namespace vlx
