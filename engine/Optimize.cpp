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


// One rebuild of the open database's file into a fresh file, in its phases:
// Walk gathers what describes records (the index and the record chain),
// Order chooses the records to keep in selector order, Copy writes them
// densely with their index pages, Check proves the new file before it may
// take the database's place, and Swap puts it there. A phase that fails
// throws; Optimize turns that into its result.
class CVEKBlobDB::CRebuild {
public:
    // damaged: the header cannot be trusted; repair: the file as it was is
    // to be kept beside the new one whatever the rebuild finds.
    CRebuild(CVEKBlobDB& db, bool damaged, bool repair, const std::string& temp, const std::string& idxName)
        : Log(db.Log), m_db(db), m_damaged(damaged), m_temp(temp), m_idxName(idxName), m_repair(repair),
          m_blocks(db.File), m_out(*db.Env), m_idx(*db.Env)
    {
    }

    // Statistics of the current index, logged while the database is still open.
    static void LogWastedSpace(CVEKBlobDB& db);
    // Closes the database and opens its file again raw: the header only, no
    // index. damaged: the header cannot be trusted. kOk, or the code that
    // stops the rebuild.
    static uint32_t ReopenRaw(CVEKBlobDB& db, const std::string& dbName, bool& damaged);

    void Walk();
    void Order();
    void Copy();
    void Check(const std::string& dbName);
    void Swap(const std::string& dbName);

    // Named by the old index, not recovered.
    const std::vector<SSelector>& Lost() const { return m_lost; }
    bool Cancelled() const { return m_cancelled; }
    // The new file was held by this rebuild (its hold goes with the swap).
    bool OwnHold() const { return m_ownHold; }

    // The name the engine's log macros write through.
    CVEKLogfile* const Log;

private:
    using TWalked = std::vector<std::pair<uint64_t, SRecordHeader>>;

    // Asked at safe points up to the swap; a stop there leaves the old file
    // untouched and the new one unfinished.
    void StopIfCancelled();
    // After each record of a walk through the chain: a cancel point every
    // 4,096 records, the progress every five seconds.
    void WalkProgress(uint64_t counter);
    // The index pages that are whole: entries in use and the places freed
    // entries name.
    void ReadIndex();
    // The short way, for a sound file: true when the chain and the index
    // meet one to one.
    bool WalkRegular();
    // Reads the record header at pos; false at the index tag.
    bool HeaderAt(uint64_t pos, SRecordHeader& h);
    // A header that the data area confirms: the record behind it ends where
    // another record header, the index or the data area begins.
    bool Linked(uint64_t pos, const SRecordHeader& h);
    // A record in use that a stop left but never committed.
    bool Uncommitted(const SRecordHeader& h, uint64_t pos) const;
    bool LeftByWriter(const SRecordHeader& h, uint64_t pos) const;
    std::pair<TEntryList::const_iterator, TEntryList::const_iterator> EntriesAt(uint64_t ofs) const;

    // The long way, which weighs every description of every record.
    void ChooseTheLongWay();
    uint64_t Resync(uint64_t pos);
    void WalkEveryHeader();
    bool RecordHeaderAt(uint64_t at, SRecordHeader& h);
    bool DescribedElsewhere(const SRecordHeader& h) const;
    bool EntryWins(uint64_t at, const SIndexEntry& e, const SRecordHeader& h) const;
    void HeaderCandidates(std::vector<SCandidate>& cands);
    void EntryCandidates(std::vector<SCandidate>& cands);
    std::vector<SFoundRecord> Choose(std::vector<SCandidate>& cands, std::unordered_map<uint64_t, uint64_t>& taken);

    // The new file with its header, and the scratch file of its index pages.
    void CreateOutput();
    void CopyRecords();
    void AppendIndex();

    CVEKBlobDB& m_db;
    const bool m_damaged;
    const std::string m_temp, m_idxName;
    // The file needs repair (it was asked for, the file is damaged, or
    // descriptions of records disagreed): the file as it was is kept.
    bool m_repair;
    bool m_cancelled = false;
    bool m_ownHold = false;
    std::vector<SSelector> m_lost;

    // What the walk found.
    uint64_t m_expectedCount = 0;
    std::time_t m_ref = 0;
    uint64_t m_fileSize = 0;
    // The old file is only read from the walk on, through large blocks.
    CBlockReader m_blocks;
    bool m_indexFound = false;
    // Where records may lie.
    uint64_t m_dataEnd = 0;
    TEntryList m_entries;         // in use, by offset
    std::vector<std::pair<uint64_t, uint32_t>> m_freed; // places a freed entry names, with their capacity
    bool m_wholeIndex = false;
    bool m_useIndex = false;
    bool m_allPagesRead = false;
    bool m_regular = false;

    // The long way's look at the data area.
    std::vector<uint64_t> m_places;       // where an entry or a freed entry points
    TWalked m_walked;                     // the headers the walk met, in file order
    std::vector<uint64_t> m_headerPlaces; // where a header in use may be
    std::vector<std::tuple<uint64_t, uint32_t, uint32_t>> m_displaced;
    std::unordered_map<uint16_t, uint32_t> m_classEntries; // entries in use per class

    // The records to write, in selector order, each with the place of its
    // record in the old file.
    TEntryList m_order;

    // The new file.
    CZUFile m_out, m_idx;
    // Locked while in use: a cleanup at start leaves them alone.
    std::unique_ptr<CTempFileGuard> m_tempGuard, m_idxGuard;
    SDbHeader m_new;
    uint32_t m_pages = 0;
};

void CVEKBlobDB::CRebuild::LogWastedSpace(CVEKBlobDB& db)
{
    CVEKLogfile* Log = db.Log;
    const SDbHeader& Header = db.Header;
    const uint32_t updates = Header.ReAllocs + Header.Removes - Header.ChangesAtOptimize;
    uint64_t wasted = 0;
    uint32_t used = 0;
    for (uint32_t p = 0; p < Header.Pages; ++p) {
        try {
            db.LoadPage(p);
        } catch (const CZUException&) {
            VWARN(1, "Corrupted index page found during scan. Will be repaired.");
            break;
        }
        db.UpdatePageSpace(p, true);
        const uint8_t* e = db.IndexPages->Buffer() + kEntrySize;
        for (uint32_t s = 1; s <= kEntriesPerPage; ++s, e += kEntrySize) {
            wasted += static_cast<uint32_t>(EntryAlloc(e) - EntryCmprSize(e));
            if (!EntryIsFree(e))
                ++used;
        }
    }
    const uint64_t size = db.File.GetFileSize();
    VLOG(2, Format("  Wasted Space: %0.2f%%. %lu of %lu records updated",
                   size ? static_cast<double>(wasted) * 100.0 / static_cast<double>(size) : 0.0, updates, used));
}

uint32_t CVEKBlobDB::CRebuild::ReopenRaw(CVEKBlobDB& db, const std::string& dbName, bool& damaged)
{
    CVEKLogfile* Log = db.Log;
    if (db.File.IsOpen()) {
        const uint32_t r = db.Close();
        if (r != kOk) {
            VERRCODE(r, "Closing current database");
            return r;
        }
    }
    db.File.Open(dbName, false, false);
    db.IndexPages->AllocateBuffer();
    db.EnsureScratch(65536);
    if (!db.ReadHeader()) {
        VERRCODE(kErrChecksum, "");
        damaged = true;
    }
    if (!db.Header.HasValidId()) {
        VERRCODE(kErrBadId, "");
        damaged = true;
    }
    if (damaged && !db.LooksLikeDatabase()) {
        VERRCODE(kErrBadId, "Not a database: the file is left as it is");
        return kErrBadId;
    }
    db.FirstRecordOfs = kFirstRecordOfs;
    return kOk;
}

void CVEKBlobDB::CRebuild::StopIfCancelled()
{
    if (m_db.CancelCheck && m_db.CancelCheck()) {
        m_cancelled = true;
        VRAISE(kErrCancelled);
    }
}

void CVEKBlobDB::CRebuild::WalkProgress(uint64_t counter)
{
    if ((counter & 4095) == 0)
        StopIfCancelled();
    if (std::time(nullptr) - m_ref > 5) {
        m_db.Notify(kCbProgress, static_cast<uint32_t>(std::min<uint64_t>(
                                     100, m_expectedCount ? counter * 100 / m_expectedCount : 100)));
        m_ref = std::time(nullptr);
    }
}

// Phase 1: gather what describes records. Every record has two
// descriptions, its record header and its index entry; either may be
// damaged. Both are read: the index pages that are whole, and the record
// headers of the data area, walked from the first record on.
void CVEKBlobDB::CRebuild::Walk()
{
    const SDbHeader& Header = m_db.Header;
    m_db.Notify(kCbOptimizePhase1, 0);
    m_expectedCount = m_damaged ? 1024 : static_cast<uint64_t>(Header.Pages) * kEntriesPerPage;
    m_ref = std::time(nullptr);
    m_db.Notify(kCbProgress, 0);
    m_fileSize = m_db.File.GetFileSize();

    // The index, when the header leads to it.
    if (Header.IndexOfs >= kFirstRecordOfs && Header.IndexOfs + 4 <= m_fileSize) {
        uint8_t tag[4] = {};
        m_db.ReadFull(Header.IndexOfs, tag, 4);
        m_indexFound = std::memcmp(tag, kIndexTag, 4) == 0;
    }
    // Where records may lie: below the index (below the end of the file
    // when the header cannot say where the index is).
    m_dataEnd = (!m_damaged || m_indexFound) && Header.IndexOfs >= kFirstRecordOfs
                    ? std::min(Header.IndexOfs, m_fileSize)
                    : m_fileSize;
    m_wholeIndex = m_indexFound || Header.Pages == 0;
    ReadIndex();

    // Records that a stop left in use but never committed (Uncommitted) are
    // told only by a sound header and a whole index.
    m_useIndex = !m_damaged && m_wholeIndex;
    // Every page the file holds behind the tag was read: no entry can
    // have gone unseen (a header naming fewer pages hides some).
    m_allPagesRead = Header.Pages == 0
                         ? !m_indexFound || m_fileSize - Header.IndexOfs - 4 < kPageSize
                         : m_indexFound && (m_fileSize - Header.IndexOfs - 4) / kPageSize == Header.Pages;
    m_regular = WalkRegular();
}

void CVEKBlobDB::CRebuild::ReadIndex()
{
    const SDbHeader& Header = m_db.Header;
    if (m_indexFound) {
        // Room for every entry that the pages in the file can hold, at
        // once: growing by doubling would hold the list twice.
        const uint64_t pagesThere = std::min<uint64_t>(Header.Pages, (m_fileSize - Header.IndexOfs) / kPageSize);
        m_entries.reserve(static_cast<size_t>(pagesThere * kEntriesPerPage));
        std::vector<uint8_t> pg(kPageSize);
        for (uint32_t p = 0; p < Header.Pages; ++p) {
            if (PagePos(Header.IndexOfs, p) + kPageSize > m_fileSize) {
                m_wholeIndex = false;
                break;
            }
            m_db.ReadFull(PagePos(Header.IndexOfs, p), pg.data(), kPageSize);
            if (std::memcmp(pg.data(), kPageTag, 4) != 0 || PageNumber(pg.data()) != p) {
                m_wholeIndex = false;
                continue;
            }
            for (uint32_t s = 1; s <= kEntriesPerPage; ++s) {
                SIndexEntry e;
                e.Decode(pg.data() + s * kEntrySize);
                if (!e.IsFree())
                    m_entries.push_back(e);
                else if (e.Offset != 0 &&
                         ((e.Size == 0 && e.CmprSize == 0) || IsFreedEntryAt(e, EntryPos(Header.IndexOfs, p, s))))
                    m_freed.emplace_back(e.Offset, e.Alloc);
            }
        }
    }
    // An optimized file's entries are in offset order already.
    const auto byOffset = [](const SIndexEntry& a, const SIndexEntry& b) { return a.Offset < b.Offset; };
    if (!std::is_sorted(m_entries.begin(), m_entries.end(), byOffset))
        std::sort(m_entries.begin(), m_entries.end(), byOffset);
    std::sort(m_freed.begin(), m_freed.end());
}

std::pair<TEntryList::const_iterator, TEntryList::const_iterator> CVEKBlobDB::CRebuild::EntriesAt(uint64_t ofs) const
{
    return std::equal_range(m_entries.begin(), m_entries.end(), SIndexEntry {0, 0, 0, ofs, 0, 0, 0},
                            [](const SIndexEntry& a, const SIndexEntry& b) { return a.Offset < b.Offset; });
}

// A Set writes its record before its index entry and the header (with
// DataNext) last; a Remove frees the entry before the record. So a stop in
// between leaves a record in use that no entry points at, either in the
// free record its freed entry still names, or at or past the DataNext on
// disk. Kept, such a record brings back a removed one or replaces the
// committed version of its selector. A record that a damaged index merely
// lost matches neither pattern (a lost entry keeps its sizes, a freed one
// has them zero) and stays a candidate, unless it is empty and of
// capacity 0.
bool CVEKBlobDB::CRebuild::Uncommitted(const SRecordHeader& h, uint64_t pos) const
{
    if (!m_useIndex)
        return false;
    const auto range = EntriesAt(pos);
    for (auto it = range.first; it != range.second; ++it)
        if (it->Class == h.Class && it->Oid == h.Oid)
            return false;
    const auto f = std::lower_bound(m_freed.begin(), m_freed.end(), std::make_pair(pos, uint32_t(0)));
    const bool freedHere = f != m_freed.end() && f->first == pos;
    // A removed record of capacity 0 leaves a never-used entry, which the
    // next new record takes over with its own offset.
    return pos >= m_db.Header.DataNext || freedHere || (h.Alloc == 0 && m_allPagesRead);
}

// Of the uncommitted records, those exactly as a live or stopped writer
// leaves them (the judgement the open's settling makes): no damage.
bool CVEKBlobDB::CRebuild::LeftByWriter(const SRecordHeader& h, uint64_t pos) const
{
    SUnnamedPlace place;
    const auto f = std::lower_bound(m_freed.begin(), m_freed.end(), std::make_pair(pos, uint32_t(0)));
    if (f != m_freed.end() && f->first == pos) {
        place.FreedEntryHere = true;
        place.FreedAlloc = f->second;
    }
    place.PastDataEnd = pos >= m_db.Header.DataNext;
    return LeftByWriteProtocol(h, place) || (h.Alloc == 0 && h.Size == 0 && h.CmprSize == 0 && m_allPagesRead);
}

bool CVEKBlobDB::CRebuild::HeaderAt(uint64_t pos, SRecordHeader& h)
{
    uint8_t rh[kRecordHeaderSize];
    m_blocks.Read(pos, rh, kRecordHeaderSize);
    h.Decode(rh);
    return std::memcmp(rh, kIndexTag, 4) != 0;
}

bool CVEKBlobDB::CRebuild::Linked(uint64_t pos, const SRecordHeader& h)
{
    if (h.Magic != kRecordMagic || h.Used > 1)
        return false;
    if (h.Used != 0 && (h.CmprSize > h.Size || h.CmprSize > h.Alloc))
        return false;
    const uint64_t next = pos + kRecordHeaderSize + static_cast<uint64_t>(h.Alloc);
    if (next == m_dataEnd || (!m_damaged && next == m_db.Header.DataNext))
        return true;
    if (next + kRecordHeaderSize > m_dataEnd)
        return false;
    uint8_t rh[kRecordHeaderSize];
    m_blocks.Read(next, rh, kRecordHeaderSize);
    return HasRecordMagic(rh) || std::memcmp(rh, kIndexTag, 4) == 0;
}

// A sound file, the common case: the chain runs unbroken from the first
// record to the end of the data area, and its records in use meet the
// index's entries one to one, at their places, with their selectors and
// sizes. The rebuild then takes exactly the records that the index names,
// and the list of entries is all it needs.
bool CVEKBlobDB::CRebuild::WalkRegular()
{
    if (m_damaged || !m_wholeIndex)
        return false;
    size_t next = 0; // the next entry by offset
    uint64_t pos = m_db.FirstRecordOfs;
    uint64_t counter = 0;
    std::vector<uint8_t> packed;
    while (pos + kRecordHeaderSize <= m_dataEnd) {
        SRecordHeader h;
        if (!HeaderAt(pos, h))
            break;
        if (pos >= m_db.Header.DataNext && h.Magic != kRecordMagic)
            break;
        const bool named = next < m_entries.size() && m_entries[next].Offset == pos;
        if ((next < m_entries.size() && m_entries[next].Offset < pos) || !Linked(pos, h) || (h.Used != 0) != named)
            return false;
        if (named) {
            const SIndexEntry& e = m_entries[next++];
            if (!JudgeRecord(e, h, m_dataEnd).Sound() || (next < m_entries.size() && m_entries[next].Offset == pos))
                return false;
            if (h.CmprSize != h.Size) {
                packed.resize(h.CmprSize);
                m_blocks.ReadForward(pos + kRecordHeaderSize, packed.data(), h.CmprSize);
                if (!m_db.Compressor.CheckBuffer(packed.data(), h.CmprSize, h.Size))
                    return false;
            }
        }
        pos += kRecordHeaderSize + static_cast<uint64_t>(h.Alloc);
        WalkProgress(++counter);
    }
    return next == m_entries.size();
}

// The records to write, in selector order: a sound file's entries, or what
// the long way chooses.
void CVEKBlobDB::CRebuild::Order()
{
    if (m_regular) {
        const auto bySelector = [](const SIndexEntry& a, const SIndexEntry& b) {
            return a.Class != b.Class ? a.Class < b.Class : a.Oid < b.Oid;
        };
        if (!std::is_sorted(m_entries.begin(), m_entries.end(), bySelector))
            std::sort(m_entries.begin(), m_entries.end(), bySelector);
        for (size_t i = 1; i < m_entries.size() && m_regular; ++i)
            m_regular = m_entries[i].Class != m_entries[i - 1].Class || m_entries[i].Oid != m_entries[i - 1].Oid;
        if (m_regular)
            m_order.swap(m_entries);
        else
            std::sort(m_entries.begin(), m_entries.end(),
                      [](const SIndexEntry& a, const SIndexEntry& b) { return a.Offset < b.Offset; });
    }
    if (!m_regular)
        ChooseTheLongWay();
    TEntryList().swap(m_entries);
}

// Where the walk goes on after a header that the chain does not confirm:
// the next place that an entry names and that holds a record header, or,
// found by scanning before it, the next header that the chain confirms.
uint64_t CVEKBlobDB::CRebuild::Resync(uint64_t pos)
{
    uint64_t named = m_dataEnd;
    for (auto it = std::upper_bound(m_places.begin(), m_places.end(), pos); it != m_places.end() && *it < m_dataEnd;
         ++it) {
        SRecordHeader h;
        if (*it + kRecordHeaderSize <= m_dataEnd && HeaderAt(*it, h) && h.Magic == kRecordMagic) {
            named = *it;
            break;
        }
    }
    uint8_t chunk[4096 + 1];
    for (uint64_t at = pos + 1; at + kRecordHeaderSize <= named;) {
        const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(4096, named - at) + 1);
        m_blocks.Read(at, chunk, n);
        for (uint32_t i = 0; i + 1 < n; ++i) {
            if (chunk[i] != 0x21 || chunk[i + 1] != 0x6E)
                continue;
            SRecordHeader h;
            if (at + i + kRecordHeaderSize <= m_dataEnd && HeaderAt(at + i, h) && Linked(at + i, h))
                return at + i;
        }
        at += n - 1;
    }
    return named;
}

// The places to look at for record headers: the chain's, and every place
// that an entry names (a damaged Alloc may jump over records that the chain
// then never meets). The headers the walk met, in file order, are looked up
// again later instead of read again.
void CVEKBlobDB::CRebuild::WalkEveryHeader()
{
    m_places.reserve(m_entries.size() + m_freed.size());
    for (const SIndexEntry& e : m_entries)
        m_places.push_back(e.Offset);
    for (const auto& f : m_freed)
        m_places.push_back(f.first);
    std::sort(m_places.begin(), m_places.end());
    m_places.erase(std::unique(m_places.begin(), m_places.end()), m_places.end());

    m_walked.reserve(static_cast<size_t>(std::min<uint64_t>(m_expectedCount, 1u << 22)));
    uint64_t pos = m_db.FirstRecordOfs;
    uint64_t counter = 0;
    while (pos + kRecordHeaderSize <= m_dataEnd) {
        SRecordHeader h;
        if (!HeaderAt(pos, h))
            break;
        // Past the committed end of a sound file only the record of an
        // interrupted append can follow, and only right at DataNext.
        if (!m_damaged && pos >= m_db.Header.DataNext && h.Magic != kRecordMagic)
            break;
        m_walked.emplace_back(pos, h);
        if (h.Magic == kRecordMagic && h.Used != 0)
            m_headerPlaces.push_back(pos);
        if (Linked(pos, h))
            pos += kRecordHeaderSize + static_cast<uint64_t>(h.Alloc);
        else
            pos = Resync(pos);
        WalkProgress(++counter);
    }
    for (const SIndexEntry& e : m_entries)
        m_headerPlaces.push_back(e.Offset);
    std::sort(m_headerPlaces.begin(), m_headerPlaces.end());
    m_headerPlaces.erase(std::unique(m_headerPlaces.begin(), m_headerPlaces.end()), m_headerPlaces.end());

    // Entries whose own place does not hold their record: their offset is
    // damaged, and a header elsewhere with their selector and sizes is the
    // record they describe, not an uncommitted one.
    for (const SIndexEntry& e : m_entries) {
        SRecordHeader h;
        const bool there = e.Offset >= kFirstRecordOfs && e.Offset <= m_dataEnd &&
                           m_dataEnd - e.Offset >= kRecordHeaderSize && RecordHeaderAt(e.Offset, h);
        if (!there || h.Magic != kRecordMagic || h.Used == 0 || h.Class != e.Class || h.Oid != e.Oid)
            m_displaced.emplace_back(SelKey(e.Class, e.Oid), e.Size, e.CmprSize);
    }
    std::sort(m_displaced.begin(), m_displaced.end());
}

bool CVEKBlobDB::CRebuild::RecordHeaderAt(uint64_t at, SRecordHeader& h)
{
    const auto it =
        std::lower_bound(m_walked.begin(), m_walked.end(), at,
                         [](const std::pair<uint64_t, SRecordHeader>& w, uint64_t p) { return w.first < p; });
    if (it != m_walked.end() && it->first == at) {
        h = it->second;
        return true;
    }
    return HeaderAt(at, h);
}

bool CVEKBlobDB::CRebuild::DescribedElsewhere(const SRecordHeader& h) const
{
    return std::binary_search(m_displaced.begin(), m_displaced.end(),
                              std::make_tuple(SelKey(h.Class, h.Oid), h.Size, h.CmprSize));
}

// Where a header and the entry at its place agree in everything but the
// selector, one of the two selectors is damaged, and the record judge alone
// cannot say which. The index names the selector: it wins unless the rest
// of the file clearly bears out the header's, for taking the header's
// would otherwise make up a key that no one wrote and the index never named
// (the last record of a file of few records, records of mixed selectors).
// A damaged class is told by the index alone: it is one that no other entry
// names, beside one that others do. A damaged OID is told by the records
// next to it in the file: records are mostly written in OID order, or
// sorted by a rebuild, so their OIDs lie near the right one, and a damaged
// field mostly makes one far from them; the header's wins only when it lies
// less than half as far.
bool CVEKBlobDB::CRebuild::EntryWins(uint64_t at, const SIndexEntry& e, const SRecordHeader& h) const
{
    if (e.Class != h.Class && e.Oid != h.Oid)
        return true; // no one damaged field explains the header
    if (e.Class != h.Class) {
        const auto named = [&](uint16_t cls) {
            const auto it = m_classEntries.find(cls);
            return it == m_classEntries.end() ? 0u : it->second;
        };
        // Nothing else speaks for a class: the classes of the records
        // around it follow no order of their own.
        return named(e.Class) > 1 || named(h.Class) == 0; // e itself is one of them
    }
    const auto here =
        std::lower_bound(m_walked.begin(), m_walked.end(), at,
                         [](const std::pair<uint64_t, SRecordHeader>& w, uint64_t p) { return w.first < p; });
    std::vector<uint32_t> near; // the OIDs of the records in use around it
    const auto inUse = [](const SRecordHeader& x) { return x.Magic == kRecordMagic && x.Used != 0; };
    for (auto it = here; it != m_walked.begin() && near.size() < 2;) {
        --it;
        if (inUse(it->second))
            near.push_back(it->second.Oid);
    }
    auto after = here;
    if (after != m_walked.end() && after->first == at)
        ++after;
    for (const size_t full = near.size() + 2; after != m_walked.end() && near.size() < full; ++after)
        if (inUse(after->second))
            near.push_back(after->second.Oid);
    // How far an OID lies from the nearest of them.
    const auto distance = [&](uint32_t oid) {
        uint64_t best = UINT64_MAX;
        for (const uint32_t n : near)
            best = std::min<uint64_t>(best, n > oid ? n - oid : oid - n);
        return best;
    };
    const uint64_t forHeader = distance(h.Oid), forEntry = distance(e.Oid);
    return forHeader == UINT64_MAX || forHeader * 2 >= forEntry;
}

// The candidates. Rank 3: header and entry agree; 2: the header alone, or
// an entry that agrees with the header at its place in everything but the
// selector and wins the choice of EntryWins; 1: the entry alone, where the
// header at its place still shows its selector, or its sizes; 0: a header
// that lost that choice. A damaged selector invents no key: the loser is
// kept only when the winner's selector has a record elsewhere.
void CVEKBlobDB::CRebuild::HeaderCandidates(std::vector<SCandidate>& cands)
{
    for (const uint64_t at : m_headerPlaces) {
        if (at < kFirstRecordOfs || at > m_dataEnd || m_dataEnd - at < kRecordHeaderSize)
            continue;
        SRecordHeader h;
        if (!RecordHeaderAt(at, h) || h.Magic != kRecordMagic || h.Used == 0 || (h.Class == 0 && h.Oid == 0))
            continue;
        if (h.Alloc < h.CmprSize && h.Alloc == h.Size)
            h.CmprSize = h.Alloc;
        // What a live or stopped writer leaves is no damage: dropped, but
        // no reason to keep the file as it was.
        if (Uncommitted(h, at) && !DescribedElsewhere(h)) {
            if (Log)
                Log->AddError(Format("  Uncommitted record dropped: %lu.%lu", h.Class, h.Oid), __LINE__, kEngineSrc);
            if (!LeftByWriter(h, at))
                m_repair = true;
            continue;
        }
        // More stored bytes than payload are never written (a compressed
        // form is kept only when shorter), nor more than the space holds.
        if (h.CmprSize > h.Size || h.CmprSize > h.Alloc) {
            if (Log)
                Log->AddError(Format("  Record with a damaged size dropped: %lu.%lu", h.Class, h.Oid), __LINE__,
                              kEngineSrc);
            m_repair = true;
            continue;
        }
        int rank = 2;
        const auto range = EntriesAt(at);
        for (auto it = range.first; it != range.second; ++it) {
            const SRecordJudgement j = JudgeRecord(*it, h, m_dataEnd);
            if (it->Class == h.Class && it->Oid == h.Oid && it->Size == h.Size && it->CmprSize == h.CmprSize)
                rank = 3;
            else if (rank == 2 && j.SelectorDiffers && j.SizesAgree() && j.EntrySound() && EntryWins(at, *it, h))
                rank = 0;
        }
        cands.push_back(SCandidate {h, at, rank});
    }
}

void CVEKBlobDB::CRebuild::EntryCandidates(std::vector<SCandidate>& cands)
{
    for (const SIndexEntry& e : m_entries) {
        const bool inData =
            e.Offset >= kFirstRecordOfs && e.Offset <= m_dataEnd && m_dataEnd - e.Offset >= kRecordHeaderSize;
        SRecordHeader h;
        if (inData)
            RecordHeaderAt(e.Offset, h);
        const bool sameSel = h.Class == e.Class && h.Oid == e.Oid;
        // An empty record whose header at its place agrees is the header's
        // candidate (rank 3); a second one from the entry would only be
        // passed over, as if a description of it were damaged.
        if (IsEmptyRecordEntry(e) && inData && sameSel && h.Magic == kRecordMagic && h.Used != 0 && h.Size == 0 &&
            h.CmprSize == 0)
            continue;
        // An empty record is whole in its entry: unless the place it names
        // holds another record's header, the entry alone keeps it (a slot
        // that was never written has offset 0).
        if (IsEmptyRecordEntry(e) && e.Offset != 0 && (!inData || h.Magic != kRecordMagic || sameSel)) {
            SCandidate c {InUseHeader(e.Class, e.Oid, 0, 0, 0), e.Offset, 1};
            c.FromEntry = true;
            c.EntryOnlyEmpty = true;
            cands.push_back(c);
            continue;
        }
        if (!inData || e.CmprSize > e.Size || e.CmprSize > e.Alloc)
            continue;
        const SRecordJudgement j = JudgeRecord(e, h, m_dataEnd);
        if (h.Alloc < h.CmprSize && h.Alloc == h.Size)
            h.CmprSize = h.Alloc;
        if (sameSel && h.Magic == kRecordMagic && h.Used != 0 && h.Size == e.Size && h.CmprSize == e.CmprSize &&
            h.CmprSize <= h.Alloc)
            continue; // the header's candidate, rank 3
        if (!sameSel && (h.Magic != kRecordMagic || h.Used == 0 || h.Size != e.Size || h.CmprSize != e.CmprSize))
            continue; // nothing at its place speaks for it
        const int rank = j.SelectorDiffers && j.SizesAgree() && j.EntrySound() && EntryWins(e.Offset, e, h) ? 2 : 1;
        SCandidate c {InUseHeader(e.Class, e.Oid, e.Alloc, e.Size, e.CmprSize), e.Offset, rank};
        c.FromEntry = true;
        cands.push_back(c);
    }
}

// The choice: best rank first, then in file order; one record per selector,
// no two records over the same bytes, and the payload must fit its
// description. taken: selector -> offset of the records chosen.
std::vector<SFoundRecord> CVEKBlobDB::CRebuild::Choose(std::vector<SCandidate>& cands,
                                                         std::unordered_map<uint64_t, uint64_t>& taken)
{
    std::sort(cands.begin(), cands.end(), [](const SCandidate& a, const SCandidate& b) {
        return a.Rank != b.Rank ? a.Rank > b.Rank : a.Offset < b.Offset;
    });
    std::vector<SFoundRecord> found;
    found.reserve(static_cast<size_t>(
        std::min<uint64_t>(std::max<uint64_t>(m_expectedCount, cands.size()), 1u << 22)));
    taken.reserve(cands.size());
    std::map<uint64_t, uint64_t> spans; // start -> end of the bytes taken
    std::vector<uint8_t> payload;
    for (const SCandidate& c : cands) {
        const SRecordHeader& h = c.Head;
        const uint64_t key = SelKey(h.Class, h.Oid);
        const auto t = taken.find(key);
        if (t != taken.end()) {
            if (t->second != c.Offset && !c.FromEntry && Log)
                Log->AddError(Format("  Duplicate disk record found: %lu.%lu", h.Class, h.Oid), __LINE__, kEngineSrc);
            continue;
        }
        if (c.EntryOnlyEmpty) {
            taken.emplace(key, c.Offset);
            found.push_back(SFoundRecord {h, c.Offset});
            m_repair = true; // its header is missing or elsewhere
            continue;
        }
        const uint64_t end = c.Offset + kRecordHeaderSize + static_cast<uint64_t>(h.CmprSize);
        if (end > m_dataEnd) {
            if (Log)
                Log->AddError(Format("  Record past the end of the file dropped: %lu.%lu", h.Class, h.Oid), __LINE__,
                              kEngineSrc);
            continue;
        }
        auto next = spans.lower_bound(c.Offset);
        if ((next != spans.end() && next->first < end) || (next != spans.begin() && std::prev(next)->second > c.Offset))
            continue;
        if (h.CmprSize != h.Size) {
            payload.resize(h.CmprSize);
            m_blocks.ReadForward(c.Offset + kRecordHeaderSize, payload.data(), h.CmprSize);
            if (!m_db.Compressor.CheckBuffer(payload.data(), h.CmprSize, h.Size)) {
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
            m_repair = true;
    }
    return found;
}

// Anything else than a sound file goes the long way, which weighs every
// description of every record.
void CVEKBlobDB::CRebuild::ChooseTheLongWay()
{
    std::vector<uint64_t> namedSels; // the selectors the index names
    namedSels.reserve(m_entries.size());
    for (const SIndexEntry& e : m_entries)
        namedSels.push_back(SelKey(e.Class, e.Oid));
    std::sort(namedSels.begin(), namedSels.end());
    namedSels.erase(std::unique(namedSels.begin(), namedSels.end()), namedSels.end());
    for (const SIndexEntry& e : m_entries)
        ++m_classEntries[e.Class];

    WalkEveryHeader();
    std::vector<SCandidate> cands;
    cands.reserve(m_headerPlaces.size() + m_entries.size());
    HeaderCandidates(cands);
    EntryCandidates(cands);
    std::unordered_map<uint64_t, uint64_t> taken; // selector -> offset
    std::vector<SFoundRecord> found = Choose(cands, taken);

    // Anything the choice passed over, or an index that does not describe
    // exactly the records taken, means the file needed repair: the file as
    // it was is kept.
    if (cands.size() != found.size() || !m_wholeIndex || namedSels.size() != found.size())
        m_repair = true;
    TWalked().swap(m_walked);
    for (const uint64_t key : namedSels)
        if (taken.find(key) == taken.end())
            m_lost.push_back(SSelector(static_cast<uint16_t>(key >> 32), static_cast<uint32_t>(key)));
    if (!m_lost.empty())
        m_repair = true;
    // Selector order.
    for (size_t i = found.size(); i > 1; --i)
        std::swap(found[i - 1], found[static_cast<size_t>(std::rand()) % i]);
    std::sort(found.begin(), found.end(), SelLess);
    m_order.reserve(found.size());
    for (const SFoundRecord& f : found)
        m_order.push_back(
            SIndexEntry {f.Head.Class, 0, f.Head.Oid, f.Offset, f.Head.Alloc, f.Head.Size, f.Head.CmprSize});
}

// Phase 2: write the records densely and their index pages.
void CVEKBlobDB::CRebuild::Copy()
{
    StopIfCancelled();
    m_db.Notify(kCbOptimizePhase2, 0);
    CreateOutput();
    m_ref = std::time(nullptr);
    m_db.Notify(kCbProgress, 0);
    CopyRecords();
    AppendIndex();
}

void CVEKBlobDB::CRebuild::CreateOutput()
{
    IEnv& env = *m_db.Env;
    m_tempGuard = std::make_unique<CTempFileGuard>(m_temp);
    m_idxGuard = std::make_unique<CTempFileGuard>(m_idxName);
    m_out.Create(m_temp, false);
    // The new file is held from here until it has the database's name (the
    // hold becomes the database's lock) or is removed; a caller that made
    // it held holds it already.
    if (!IsHeld(m_temp)) {
        const int hold = env.Open(m_temp, O_RDONLY | O_NONBLOCK, 0);
        if (hold >= 0 && LockAsNamed(env, hold, m_temp)) {
            HoldFile(m_temp, env, hold);
            m_ownHold = true;
        } else if (hold >= 0) {
            env.Close(hold);
        }
    }
    // The scratch name is derived from the temporary file's, so anyone can
    // foresee it: it must be new.
    m_idx.CreateNew(m_idxName);
    m_idx.Lock(kLockExclusive, false);
    std::memcpy(m_new.Id, kDbId, 8);
    m_new.Version = kNewVersion;
    m_new.DataNext = kFirstRecordOfs;
    m_new.IndexOfs = kFirstRecordOfs;
    m_new.Flags = m_damaged ? 0 : m_db.Header.Flags;
    uint8_t hraw[kHeaderSize];
    m_new.Encode(hraw);
    m_out.BeginCheckSum();
    m_out.Write(hraw, kHeaderSize);
    m_out.WriteCheckSum();
}

void CVEKBlobDB::CRebuild::CopyRecords()
{
    std::vector<uint8_t> readBuf; // for a record larger than the write buffer
    // The walk left the block at the end of the data area; the copy starts
    // again at its front and must not read record by record.
    m_blocks.Reset();
    std::vector<uint8_t> page(kPageSize, 0);
    std::memcpy(page.data(), kPageTag, 4);
    CBufferedWriter writer(m_out);
    size_t done = 0;
    while (done < m_order.size()) {
        const size_t end = std::min(m_order.size(), done + kBatch);
        std::fill(page.begin() + kEntrySize, page.end(), 0);
        PutPageNumber(page.data(), m_pages);
        for (size_t k = done; k < end; ++k) {
            const SIndexEntry& r = m_order[k];
            if (r.CmprSize != r.Size)
                m_new.Flags |= kCompressFlag;
            // The new file's entry: the record lies at the end of the data
            // written so far and its space is exactly what it stores.
            const SIndexEntry e {r.Class, 0, r.Oid, m_new.DataNext, r.CmprSize, r.Size, r.CmprSize};
            e.Encode(page.data() + (k - done + 1) * kEntrySize);
            const SRecordHeader w = InUseHeader(r.Class, r.Oid, r.CmprSize, r.Size, r.CmprSize);
            // Records stored in selector order lie one after the other: read
            // through the block while the next one follows this one closely,
            // straight from the file when it jumps. A record cut short by the
            // end of the file keeps zeros.
            const uint64_t from = r.Offset + kRecordHeaderSize;
            const bool ahead = k + 1 < m_order.size() && m_order[k + 1].Offset > r.Offset &&
                               m_order[k + 1].Offset - r.Offset < kReach;
            if (uint8_t* d = writer.Room(kRecordHeaderSize + r.CmprSize)) {
                w.Encode(d);
                if (ahead)
                    m_blocks.Read(from, d + kRecordHeaderSize, r.CmprSize);
                else
                    m_blocks.ReadForward(from, d + kRecordHeaderSize, r.CmprSize);
            } else {
                readBuf.resize(r.CmprSize);
                m_blocks.ReadForward(from, readBuf.data(), r.CmprSize);
                uint8_t wraw[kRecordHeaderSize];
                w.Encode(wraw);
                writer.Put(wraw, kRecordHeaderSize);
                writer.Put(readBuf.data(), r.CmprSize);
            }
            m_new.DataNext += kRecordHeaderSize + static_cast<uint64_t>(r.CmprSize);
        }
        m_idx.Write(page.data(), kPageSize);
        ++m_pages;
        done = end;
        StopIfCancelled();
        if (std::time(nullptr) - m_ref > 5) {
            m_db.Notify(kCbProgress, static_cast<uint32_t>(std::min<uint64_t>(100, done * 100 / m_order.size())));
            m_ref = std::time(nullptr);
        }
    }
    writer.Drain();
    TEntryList().swap(m_order);
}

// The final header, then the index tag and the pages behind the records.
void CVEKBlobDB::CRebuild::AppendIndex()
{
    m_new.IndexOfs = m_new.DataNext;
    m_new.LastOptimized = static_cast<uint32_t>(std::time(nullptr));
    m_new.Pages = m_pages;
    uint8_t hraw[kHeaderSize];
    m_new.Encode(hraw);
    m_out.Seek(0, SeekBegin);
    m_out.BeginCheckSum();
    m_out.Write(hraw, kHeaderSize);
    m_out.WriteCheckSum();
    m_out.Seek(static_cast<int64_t>(m_new.IndexOfs), SeekBegin);
    m_out.Write(kIndexTag, 4);
    m_idx.Seek(0, SeekBegin);
    std::vector<uint8_t> page(kPageSize);
    for (uint32_t p = 0; p < m_pages; ++p) {
        if (m_idx.Read(page.data(), kPageSize) != kPageSize)
            VRAISE(kErrCorrupted);
        m_out.Write(page.data(), kPageSize);
    }
    m_idx.Close();
    CZUFile::DeleteFile(*m_db.Env, m_idxName);
}

// Checks the new file before it may take the database's place: its header,
// its index tag, and an open of it.
void CVEKBlobDB::CRebuild::Check(const std::string& dbName)
{
    uint8_t check[kHeaderSize + kChecksumSize] = {};
    m_out.Seek(0, SeekBegin);
    m_out.BeginCheckSum();
    m_out.Read(check, kHeaderSize);
    const uint32_t sum = m_out.EndCheckSum();
    m_out.Read(check + kHeaderSize, kChecksumSize);
    SDbHeader ch;
    ch.Decode(check);
    if (StoredHeaderChecksum(check) != sum) {
        VERR("Checksum failure in new database");
        m_out.Close();
        VRAISE(kErrChecksum);
    }
    if (!ch.HasValidId()) {
        VERR("Wrong ID in header");
        m_out.Close();
        VRAISE(kErrBadId);
    }
    uint8_t tag[4] = {};
    m_out.ReadAt(ch.IndexOfs, tag, 4);
    if (std::memcmp(tag, kIndexTag, 4) != 0) {
        VERR("Wrong index tag");
        m_out.Close();
        VRAISE(kErrCorrupted);
    }
    m_out.Flush();
    m_out.Close();
    // The new file takes over the old one's access rights with its name
    // (and, for root, its owner and group).
    CZUFile::CopyAccessRights(*m_db.Env, dbName, m_temp);

    const uint32_t cr = m_db.Close();
    if (cr != kOk) {
        VERRCODE(cr, "Closing current database");
        VRAISE(cr);
    }
    CVEKBlobDB probe(*m_db.Env);
    probe.SetLogFile(Log);
    const uint32_t pr = probe.Open(m_temp, true);
    (void)probe.Close(); // read-only: nothing to lose
    if (pr != kOk) {
        VERR("Failed to open new database");
        VRAISE(kErrBadId);
    }
}

// The swap: the old file keeps a second name until the new one has taken
// over the database's name in one atomic rename. Nobody reads or writes
// meanwhile.
void CVEKBlobDB::CRebuild::Swap(const std::string& dbName)
{
    StopIfCancelled();
    m_db.Notify(kCbOptimizeCopy, 0);
    if (m_db.RebuildTurn) {
        const uint32_t raised = m_db.RebuildTurn->RaiseGate();
        if (raised != kOk)
            VRAISE(raised);
    }
    m_db.SwapIn(m_temp, dbName, m_repair);
}

CResult CVEKBlobDB::Optimize(const std::string& tempName, ProgressCallback cb, std::uintptr_t value)
{
    if (OpenedInOtherProcess())
        return kErrOtherProcess;
    if (const uint32_t bad = RefuseBadName(tempName); bad != kOk)
        return bad;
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
    const bool repair = RepairRequested;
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
    VLOG(2, "+ Performing optimize");

    if (File.IsOpen()) try {
        CRebuild::LogWastedSpace(*this);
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
        return CRebuild::ReopenRaw(*this, dbName, damaged);
    });
    if (prep != kOk) {
        File.Abort();
        RebuildResult = prep;
        return prep;
    }

    bool rebuilt = false;
    std::vector<SSelector> lost; // named by the old index, not recovered
    bool cancelled = false;
    bool ownHold = false;
    const uint32_t rebuild = Guarded(__LINE__, [&]() -> uint32_t {
        // A rebuild of a damaged file is a repair: the file as it was is kept.
        CRebuild r(*this, damaged, repair || damaged, temp, idxName);
        // Whatever way it ends, what the rebuild learnt stays.
        struct SKeep {
            CRebuild& R;
            bool& Cancelled;
            bool& OwnHold;
            std::vector<SSelector>& Lost;
            ~SKeep()
            {
                Cancelled = R.Cancelled();
                OwnHold = R.OwnHold();
                Lost = R.Lost();
            }
        } keep {r, cancelled, ownHold, lost};
        r.Walk();
        r.Order();
        r.Copy();
        r.Check(dbName);
        r.Swap(dbName);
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
