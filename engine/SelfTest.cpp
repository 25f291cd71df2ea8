// The self-test: compares the header, the in-memory index, the index pages
// and the record headers, writes a report for people, mends record headers
// that a trustworthy index entry describes, and rebuilds a damaged index.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <ctime>
#include <iomanip>
#include <map>
#include <vector>

#include "BlockReader.h"
#include "EngineLog.h"
#include "Turn.h"
#include "IndexPages.h"
#include "RecordJudge.h"
#include "SafeFile.h"
#include "TempRegistry.h"
#include "ZUSupport.h"

namespace vlx {

namespace {

// Throttled progress: at most one notification per 5 seconds.
struct SProgress {
    uint64_t counter = 0;
    uint64_t total = 1;
    std::time_t ref = 0;
};

// What a record header was compared with.
enum class EAgainst {
    kInMemoryIndex, // the in-memory index: sizes and selector
    kDiskEntry,     // an entry of the disk index: its whole description
};

// The one report of a record header that does not match what describes
// it: the ERROR line, then a line per fault, in one order for every check.
// A differing selector has a line here only against the in-memory index
// (against a disk entry the mend decision names it); an entry outside the
// data area only against a disk entry.
void ReportMismatch(std::ostream& out, uint16_t cls, uint32_t oid, const SRecordJudgement& j, EAgainst against)
{
    if (against == EAgainst::kInMemoryIndex)
        out << "ERROR:  [" << cls << "." << oid << "] Record does not match in-memory index entry! ";
    else
        out << " ERROR: [" << cls << "." << oid << "] Record does not match index entry!" << std::endl;
    if (against == EAgainst::kInMemoryIndex && j.SelectorDiffers)
        out << "    Selector mismatch" << std::endl;
    if (j.MarkedFree)
        out << "    Record marked as free" << std::endl;
    if (j.HeaderCmprOverSize)
        out << "    CmpSize > Size" << std::endl;
    if (j.HeaderCmprOverAlloc)
        out << "    CmpSize > Alloc" << std::endl;
    if (j.MissingMagic)
        out << "    Missing Magic" << std::endl;
    if (j.AllocDiffers)
        out << "    Alloc mismatch" << std::endl;
    if (j.SizeDiffers)
        out << "    Size mismatch" << std::endl;
    if (j.CmprSizeDiffers)
        out << "    CmprSize mismatch" << std::endl;
    if (against == EAgainst::kDiskEntry && j.Outside)
        out << "    Entry points outside the data area" << std::endl;
}

// A record header read by the in-memory index's check, kept by offset: the
// disk index names the same records again, and reading the file a second
// time for them would double the cost of the run.
struct SSeenHeader {
    uint64_t Offset;
    uint8_t Raw[kRecordHeaderSize];
};

bool SeenBefore(const SSeenHeader& a, const SSeenHeader& b)
{
    return a.Offset < b.Offset;
}

} // namespace

// One run of the self-test, in its steps: the header's facts and checks,
// the in-memory index against the record headers, the disk index page by
// page (mending a record header where its entry is trustworthy), the table
// scan, and the rebuild when the index is damaged.
class CVEKBlobDB::CSelfTest {
public:
    CSelfTest(CVEKBlobDB& db, std::ostream& out, uint32_t& errors)
        : m_db(db), m_header(db.Header), m_out(out), m_errors(errors), m_errorsOnEntry(errors), m_blocks(db.File)
    {
    }

    uint32_t Run(ProgressCallback cb, std::uintptr_t value);

private:
    void Advance();
    // A record header that lies (partly) past the end of the file reads as
    // zeros: it is then reported as damaged and the run goes on to the
    // repair. Headers are read through a large block: a walk over all
    // records then costs one read per block instead of one per record.
    void ReadHeaderAt(uint64_t pos, uint8_t* rh) { m_blocks.Read(pos, rh, kRecordHeaderSize); }
    // True when a record at ofs with this Alloc is followed by what the data
    // area allows there: another record header, the index tag, or the end
    // of the data area.
    bool ChainHolds(uint64_t ofs, uint32_t alloc);
    // True when sizes describe the payload stored at ofs: it lies below the
    // index, a plain one has Size = CmprSize, and a compressed one
    // decompresses to exactly Size bytes.
    bool PayloadFits(uint64_t ofs, uint32_t size, uint32_t cmprSize);
    // The header at pos, from what the in-memory check read when it can.
    void HeaderOf(uint64_t pos, uint8_t* rh);
    bool InMemory(const SSelector& sel);

    void WriteFacts();
    void CheckHeader();
    void CheckMemoryIndex();
    void CheckDiskIndex();
    void CheckPage(uint32_t n);
    void CheckEntry(const SIndexEntry& e);
    void MendHeader(const SIndexEntry& e, const SRecordHeader& h, const SRecordJudgement& j, const uint8_t* rh);
    // The totals, and the table scan when the index looks sound; true when
    // the index needs the rebuild.
    bool IndexNeedsRepair();
    void RepairIndex(ProgressCallback cb, std::uintptr_t value);

    CVEKBlobDB& m_db;
    const SDbHeader& m_header;
    std::ostream& m_out;
    uint32_t& m_errors;
    const uint32_t m_errorsOnEntry;
    SProgress m_progress;
    CBlockReader m_blocks;
    uint64_t m_fileSize = 0;
    uint64_t m_memCount = 0;
    uint64_t m_dataEnd = 0;
    std::vector<uint8_t> m_stored;

    bool m_layoutBroken = false;
    bool m_payloadDamaged = false;
    std::map<uint16_t, uint32_t> m_perClass;
    std::vector<SSeenHeader> m_seen;
    // The disk index mostly names the records in the order of their
    // offsets, and of their selectors: the next one is tried first.
    size_t m_seenNext = 0;
    TRecordIndex::iterator m_memNext;

    bool m_stop = false;
    uint32_t m_indexErrors = 0;
    uint64_t m_diskCount = 0;
    // The places freed entries name, with their capacity, in page order.
    std::vector<std::pair<uint64_t, uint32_t>> m_freed;
};

void CVEKBlobDB::CSelfTest::Advance()
{
    ++m_progress.counter;
    const std::time_t now = std::time(nullptr);
    if (std::llabs(static_cast<long long>(now - m_progress.ref)) > 5) {
        const double pct = static_cast<double>(m_progress.counter) * 100.0 / static_cast<double>(m_progress.total);
        m_db.Notify(kCbProgress, static_cast<uint32_t>(std::min(100.0, pct)));
        m_progress.ref = now;
    }
}

bool CVEKBlobDB::CSelfTest::ChainHolds(uint64_t ofs, uint32_t alloc)
{
    if (ofs > m_fileSize)
        return false;
    const uint64_t next = ofs + kRecordHeaderSize + static_cast<uint64_t>(alloc);
    if (next == m_header.DataNext)
        return true;
    if (next + kRecordHeaderSize > m_fileSize)
        return false;
    uint8_t rh[kRecordHeaderSize];
    ReadHeaderAt(next, rh);
    return HasRecordMagic(rh) || std::memcmp(rh, kIndexTag, 4) == 0;
}

bool CVEKBlobDB::CSelfTest::PayloadFits(uint64_t ofs, uint32_t size, uint32_t cmprSize)
{
    if (cmprSize > size || ofs > m_dataEnd || m_dataEnd - ofs < kRecordHeaderSize + static_cast<uint64_t>(cmprSize))
        return false;
    if (cmprSize == size)
        return true;
    m_stored.resize(cmprSize);
    m_blocks.Read(ofs + kRecordHeaderSize, m_stored.data(), cmprSize);
    return m_db.Compressor.CheckBuffer(m_stored.data(), cmprSize, size);
}

void CVEKBlobDB::CSelfTest::HeaderOf(uint64_t pos, uint8_t* rh)
{
    auto it = m_seen.begin() + static_cast<std::ptrdiff_t>(std::min(m_seenNext, m_seen.size()));
    if (it == m_seen.end() || it->Offset != pos) {
        SSeenHeader probe;
        probe.Offset = pos;
        it = std::lower_bound(m_seen.begin(), m_seen.end(), probe, SeenBefore);
    }
    if (it != m_seen.end() && it->Offset == pos) {
        std::memcpy(rh, it->Raw, kRecordHeaderSize);
        m_seenNext = static_cast<size_t>(it - m_seen.begin()) + 1;
    } else {
        ReadHeaderAt(pos, rh);
    }
}

bool CVEKBlobDB::CSelfTest::InMemory(const SSelector& sel)
{
    if (m_memNext != m_db.RecordIndex.end() && m_memNext->first == sel) {
        ++m_memNext;
        return true;
    }
    const auto it = m_db.RecordIndex.find(sel);
    if (it == m_db.RecordIndex.end())
        return false;
    m_memNext = it;
    ++m_memNext;
    return true;
}

uint32_t CVEKBlobDB::CSelfTest::Run(ProgressCallback cb, std::uintptr_t value)
{
    m_fileSize = m_db.File.GetFileSize();
    m_memCount = m_db.RecordIndex.size();
    m_dataEnd = std::min<uint64_t>(m_header.IndexOfs, m_fileSize);
    WriteFacts();
    CheckHeader();
    CheckMemoryIndex();
    CheckDiskIndex();
    if (IndexNeedsRepair())
        RepairIndex(cb, value);
    m_out << "\n" << std::endl;
    if (m_errors == m_errorsOnEntry) {
        m_out << "Database is healthy!" << std::endl;
    } else {
        m_out << "The database had some errors which have been repaired!" << std::endl;
        m_out << "Rerun the diagnosis/repair to ensure that the database is healthy." << std::endl;
    }
    return kOk;
}

void CVEKBlobDB::CSelfTest::WriteFacts()
{
    std::ostream& out = m_out;
    const SDbHeader& Header = m_header;
    out << "\n-- VEK BLOB DATABASE --------- " << std::endl;
    out << "Running self test for database " << EscapeControls(m_db.File.GetFileName()) << "\n" << std::endl;
    out << "Version....................: " << Header.Version << std::endl;
    out << "File size..................: " << m_fileSize << std::endl;
    out << "Records from index.........: " << m_memCount << std::endl;
    out << "Index starts at............: " << Header.IndexOfs << std::endl;
    out << "Pages in index.............: " << Header.Pages << std::endl;
    out << "Next data offset...........: " << Header.DataNext << std::endl;
    out << "\n";
    out << "Allocs.....................: " << Header.Allocs << std::endl;
    out << "ReAllocs...................: " << Header.ReAllocs << std::endl;
    out << "Removes....................: " << Header.Removes << std::endl;
    out << "Sets.......................: " << Header.Sets << std::endl;
    out << "Gets.......................: " << Header.Gets << std::endl;
    out << "Last optimized.............: " << static_cast<int32_t>(Header.LastOptimized) << std::endl;
}

// Header checks. A broken layout (index position, DataNext) is only mended
// by a rebuild, like a damaged index.
void CVEKBlobDB::CSelfTest::CheckHeader()
{
    std::ostream& out = m_out;
    const SDbHeader& Header = m_header;
    out << "\nChecking header information" << std::endl;
    if (Header.HasValidId()) {
        out << "  Index ID is valid" << std::endl;
    } else {
        out << "  ERROR: Index ID invalid!" << std::endl;
        ++m_errors;
    }
    if (Header.IndexOfs >= m_fileSize)
        return;
    uint8_t tag[4] = {};
    m_db.File.Seek(static_cast<int64_t>(Header.IndexOfs), SeekBegin);
    m_db.File.Read(tag, 4);
    if (std::memcmp(tag, kIndexTag, 4) == 0) {
        out << "  Index offset is valid" << std::endl;
    } else {
        out << "  ERROR: Index offset invalid!" << std::endl;
        m_layoutBroken = true;
        ++m_errors;
    }
    if (Header.DataNext < m_fileSize && Header.DataNext >= kFirstRecordOfs) {
        out << "  DataNext is valid" << std::endl;
    } else {
        out << "  ERROR: DataNext is invalid!" << std::endl;
        m_layoutBroken = true;
        ++m_errors;
    }
    if (Header.DataNext > Header.IndexOfs) {
        out << "  ERROR: DataNext does not match index offset!" << std::endl;
        m_layoutBroken = true;
        ++m_errors;
    }
}

// The in-memory index against the record headers.
void CVEKBlobDB::CSelfTest::CheckMemoryIndex()
{
    m_out << "\nChecking in-memory index" << std::endl;
    m_progress.ref = std::time(nullptr);
    m_progress.total = 2001ull * m_header.Pages + 2 * m_memCount;
    if (m_progress.total == 0)
        m_progress.total = 1;
    m_seen.reserve(m_db.RecordIndex.size());
    for (const auto& kv : m_db.RecordIndex) {
        const SSelector& key = kv.first;
        const RecordInfo& info = kv.second;
        m_seen.emplace_back();
        m_seen.back().Offset = info.Offset;
        uint8_t* rh = m_seen.back().Raw;
        ReadHeaderAt(info.Offset, rh);
        SRecordHeader h;
        h.Decode(rh);
        // The in-memory index knows no capacity: the header's own is taken.
        const SIndexEntry described {key.Class, 0, key.Oid, info.Offset, h.Alloc, info.Size, info.CmprSize};
        const SRecordJudgement j = JudgeRecord(described, h, m_header.DataNext);
        const bool good = !j.SelectorDiffers && !j.SizeDiffers && !j.CmprSizeDiffers && !j.HeaderCmprOverSize &&
                          !j.MarkedFree && !j.MissingMagic;
        if (!good) {
            ++m_errors;
            ReportMismatch(m_out, key.Class, key.Oid, j, EAgainst::kInMemoryIndex);
        } else if (info.CmprSize != info.Size && !PayloadFits(info.Offset, info.Size, info.CmprSize)) {
            // The only copy of the record's bytes is damaged: reading it
            // fails, and the rebuild drops it and reports it lost.
            ++m_errors;
            m_out << "ERROR:  [" << key.Class << "." << key.Oid << "] Compressed record payload damaged!" << std::endl;
            m_payloadDamaged = true;
        }
        ++m_perClass[key.Class];
        Advance();
    }
    if (!std::is_sorted(m_seen.begin(), m_seen.end(), SeenBefore))
        std::sort(m_seen.begin(), m_seen.end(), SeenBefore);
    m_memNext = m_db.RecordIndex.begin();
    m_out << "\n";
    for (const auto& kv : m_perClass)
        m_out << "  Entries for selector " << std::setw(4) << kv.first << ": " << kv.second << std::endl;
}

// The index pages on disk.
void CVEKBlobDB::CSelfTest::CheckDiskIndex()
{
    m_out << "\nChecking disk index" << std::endl;
    {
        // IndexOfs may lie past the end of the file (or of any file): the
        // tag then reads as missing.
        uint8_t tag[4] = {};
        m_db.File.ReadAt(m_header.IndexOfs, tag, 4);
        if (std::memcmp(tag, kIndexTag, 4) != 0)
            m_out << "  ERROR: Index tag not found or header entry invalid!" << std::endl;
    }
    for (uint32_t n = 0; n < m_header.Pages; ++n) {
        m_out << "Page " << n << std::endl;
        try {
            m_db.LoadPage(n);
        } catch (const CZUException&) {
            m_out << " ERROR: Loading page " << n << std::endl;
            m_stop = true;
        }
        if (m_stop)
            break;
        CheckPage(n);
    }
}

void CVEKBlobDB::CSelfTest::CheckPage(uint32_t n)
{
    std::ostream& out = m_out;
    const uint8_t* buf = m_db.IndexPages->Buffer();
    if (std::memcmp(buf, kPageTag, 4) != 0) {
        out << "  ERROR: Page identifier invalid!" << std::endl;
        m_stop = true;
        ++m_indexErrors;
    }
    if (PageNumber(buf) != n) {
        out << "  ERROR: Page number mismatch!" << std::endl;
        m_stop = true;
        ++m_indexErrors;
    }
    uint64_t allocated = 0, used = 0, uncompressed = 0;
    uint32_t freeEntries = 0;
    for (uint32_t slot = 1; slot <= kEntriesPerPage; ++slot) {
        SIndexEntry e;
        e.Decode(buf + slot * kEntrySize);
        allocated += e.Alloc;
        used += e.CmprSize;
        uncompressed += e.Size;
        if (e.IsFree()) {
            ++freeEntries;
            if (IsFreedEntryAt(e, EntryPos(m_header.IndexOfs, n, slot)) &&
                SpaceInDataArea(e.Offset, e.Alloc, m_header.DataNext))
                m_freed.emplace_back(e.Offset, e.Alloc);
            // The space of a free record is reused by a later write: it must
            // lie in the data area like a record's.
            if (e.Alloc > 0 && !SpaceInDataArea(e.Offset, e.Alloc, m_header.DataNext)) {
                ++m_errors;
                SRecordJudgement outside;
                outside.Outside = true;
                ReportMismatch(out, e.Class, e.Oid, outside, EAgainst::kDiskEntry);
                m_stop = true;
                ++m_indexErrors;
            }
        } else {
            CheckEntry(e);
        }
        Advance();
    }
    const double d = uncompressed > 0 ? static_cast<double>(uncompressed) : 1.0;
    out << "\nPage Stats:" << std::endl;
    if (uncompressed != used)
        out << "  Compression used" << std::endl;
    out << "  Allocated.........: " << allocated << std::endl;
    out << "  Used..............: " << used << std::endl;
    out << "  Uncompressed Size.: " << uncompressed << std::endl;
    out << "  Ratio.............: " << (100.0 - static_cast<double>(used) * 100.0 / d) << "%" << std::endl;
    out << "  Slack space.......: " << (allocated - used) << std::endl;
    out << "  Free records......: " << freeEntries << std::endl;
    out << "\n" << std::endl;
}

// An entry in use of the disk index against the record header it names.
void CVEKBlobDB::CSelfTest::CheckEntry(const SIndexEntry& e)
{
    ++m_diskCount;
    if (m_diskCount > m_memCount)
        m_out << "ERROR: Disk-Index exceeds in-memory index" << std::endl;
    uint8_t rh[kRecordHeaderSize];
    HeaderOf(e.Offset, rh);
    SRecordHeader h;
    h.Decode(rh);
    const SRecordJudgement j = JudgeRecord(e, h, m_header.DataNext);
    if (j.Sound()) {
        if (!m_db.RecordIndex.empty() && !InMemory(SSelector(e.Class, e.Oid))) {
            ++m_errors;
            m_out << " ERROR: [" << e.Class << "." << e.Oid << "] Index not found in in-memory index!" << std::endl;
            m_stop = true;
            ++m_indexErrors;
        }
        return;
    }
    ++m_errors;
    ReportMismatch(m_out, e.Class, e.Oid, j, EAgainst::kDiskEntry);
    if (!j.SelectorDiffers)
        MendHeader(e, h, j, rh);
    else
        m_out << "    Record selector mismatch. Index corrupted. Run optimize to repair this" << std::endl;
    m_stop = true;
    ++m_indexErrors;
}

// Mends go from the sound description to the damaged one: the sizes that
// fit the stored payload, the Alloc that the chain of the data area
// confirms (it is what links the records, and the rebuild walks it). Where
// both or neither fit, the header is left for the rebuild to decide.
void CVEKBlobDB::CSelfTest::MendHeader(const SIndexEntry& e, const SRecordHeader& h, const SRecordJudgement& j,
                                       const uint8_t* rh)
{
    SRecordHeader m = h;
    const bool headerSizesFit = PayloadFits(e.Offset, h.Size, h.CmprSize);
    const bool entrySizesFit = PayloadFits(e.Offset, e.Size, e.CmprSize);
    if (!headerSizesFit && entrySizesFit) {
        m.Size = e.Size;
        m.CmprSize = e.CmprSize;
    }
    if (!ChainHolds(e.Offset, h.Alloc) && ChainHolds(e.Offset, e.Alloc))
        m.Alloc = e.Alloc;
    m.Magic = kRecordMagic;
    m.Used = 1;
    // An entry that points outside the data area is itself damaged: nothing
    // is written at its offset.
    const bool mendable =
        !j.Outside && (headerSizesFit || entrySizesFit) && m.CmprSize <= m.Alloc && ChainHolds(e.Offset, m.Alloc);
    uint8_t mraw[kRecordHeaderSize];
    m.Encode(mraw);
    if (mendable && std::memcmp(mraw, rh, kRecordHeaderSize) != 0) {
        m_out << "    Record selector matches. Updating record on disk." << std::endl;
        m_db.File.Seek(static_cast<int64_t>(e.Offset), SeekBegin);
        m_db.File.Write(mraw, kRecordHeaderSize);
        m_blocks.Reset();
        m_seen.clear(); // what was seen may be stale now
    } else {
        m_out << "    Record selector matches. Index entry damaged. Run optimize to repair this" << std::endl;
    }
}

bool CVEKBlobDB::CSelfTest::IndexNeedsRepair()
{
    std::ostream& out = m_out;
    out << "\n" << m_diskCount << " valid records found in disk index" << std::endl;
    if (m_diskCount != m_memCount) {
        out << "ERROR/WARNING: Disk-based index record count does not match in-memory index! Disk: " << m_diskCount
            << ", Mem: " << m_memCount << std::endl;
        ++m_indexErrors;
        return true;
    }
    if (m_stop || m_indexErrors != 0 || m_layoutBroken || m_payloadDamaged)
        return true;
    out << "\nRunning full table scan" << std::endl;
    uint64_t inUse = 0, freeCount = 0;
    std::sort(m_freed.begin(), m_freed.end());
    // A record in use in the place a freed entry names is a removal (or an
    // overwrite) of a live handle whose record header follows at its next
    // sync: free, as the open's settling makes it.
    // So is a record of 0 bytes in use that nothing names: a removal of it
    // whose freed header never came, its never-used entry since taken
    // over; nothing is read of it, and a rebuild drops it.
    const auto leftByWriter = [&](const SRecordHeader& h, uint64_t at) {
        const auto named = m_db.RecordIndex.find(SSelector(h.Class, h.Oid));
        if (named != m_db.RecordIndex.end() && named->second.Offset == at)
            return false;
        if (h.Magic == kRecordMagic && h.Alloc == 0 && h.Size == 0 && h.CmprSize == 0)
            return true;
        const auto f = std::lower_bound(m_freed.begin(), m_freed.end(), std::make_pair(at, uint32_t(0)));
        if (f == m_freed.end() || f->first != at)
            return false;
        SUnnamedPlace place;
        place.FreedEntryHere = true;
        place.FreedAlloc = f->second;
        return LeftByWriteProtocol(h, place);
    };
    uint64_t pos = m_db.FirstRecordOfs;
    while (pos + kRecordHeaderSize <= m_fileSize && pos < m_header.DataNext) {
        uint8_t rh[kRecordHeaderSize];
        ReadHeaderAt(pos, rh);
        if (std::memcmp(rh, kIndexTag, 4) == 0)
            break;
        SRecordHeader h;
        h.Decode(rh);
        if (h.Used != 0 && !leftByWriter(h, pos))
            ++inUse;
        else
            ++freeCount;
        // A record of 0 bytes has no space behind its header, in use or
        // removed; any other header without space ends the scan.
        const bool empty = h.Magic == kRecordMagic && h.Size == 0 && h.CmprSize == 0 &&
                           (h.Used != 0 || (h.Class == 0 && h.Oid == 0));
        if (h.Alloc == 0 && !empty)
            break;
        pos += kRecordHeaderSize + static_cast<uint64_t>(h.Alloc);
        Advance();
    }
    out << "\n" << inUse << " allocated records and " << freeCount << " free records found" << std::endl;
    bool repair = false;
    if (inUse != m_diskCount) {
        out << "ERROR/WARNING: Number of records does not match disk-based index! Run Optimize to solve this "
               "problem."
            << std::endl;
        ++m_indexErrors;
        repair = true;
    }
    if (inUse != m_memCount) {
        out << "ERROR/WARNING: Number of records does not match in-memory index! Run Optimize to solve this "
               "problem."
            << std::endl;
        ++m_indexErrors;
        repair = true;
    }
    return repair;
}

void CVEKBlobDB::CSelfTest::RepairIndex(ProgressCallback cb, std::uintptr_t value)
{
    std::ostream& out = m_out;
    out << "\nERROR: Index errors found!" << std::endl;
    out << "Running optimizer to repair the index..." << std::endl;
    // Held from its creation, so that no other run's cleanup of the temp
    // folder takes it for a leftover.
    const CHeldTempFile held(*m_db.Env, CZUFileSystem::GetTempFolder(), "ZUT");
    const std::string& temp = held.Path();
    uint32_t r = kErrOther;
    try {
        m_db.RequestRepair();
        r = m_db.Optimize(temp, nullptr, 0);
    } catch (...) {
        m_db.Callback = cb;
        m_db.CallbackValue = value;
        throw;
    }
    m_db.Callback = cb;
    m_db.CallbackValue = value;
    if (r == kOk && !m_db.LostRecords.empty()) {
        // Not a plain success: records the index named are gone.
        out << "\n" << m_db.LostRecords.size() << " records could not be recovered" << std::endl;
        m_errors += static_cast<uint32_t>(m_db.LostRecords.size());
    } else if (r == kOk) {
        out << "\nOptimizer run completed with success!" << std::endl;
    } else {
        out << "\nERROR: Optimizer run failed. The database is corrupted beyond repair!" << std::endl;
        m_errors += m_indexErrors;
    }
}

CResult CVEKBlobDB::SelfTest(std::ostream& out, uint32_t& errors, ProgressCallback cb, std::uintptr_t value)
{
    // The whole run is one write turn: it may mend what it finds.
    CTurn turn(*this, kTurnWrite);
    if (turn.Result != kOk)
        return turn.Result;
    TurnFull = true;
    if (Unusable)
        return RefuseUnusable();
    Callback = cb;
    CallbackValue = value;
    if (!File.IsOpen()) {
        VERRCODE(kErrNotOpen, "");
        return kErrNotOpen;
    }
    // Records removed by this handle whose headers wait for a sync are
    // freed on disk first: the walk of the data area counts headers.
    if (!PendingFrees.empty()) {
        const uint32_t pr = Guarded(__LINE__, [&]() -> uint32_t {
            SyncFile();
            return kOk;
        });
        if (pr != kOk)
            return pr;
    }
    IndexPages->ClearPageSpace();
    Notify(kCbDiagnosisPhase1, 0);
    Notify(kCbProgress, 0);
    CSelfTest test(*this, out, errors);
    const uint32_t result = Guarded(__LINE__, [&]() -> uint32_t { return test.Run(cb, value); });
    Notify(kCbProgress, 100);
    Notify(kCbFinished, 0);
    if (result != kOk)
        VERRCODE(result, "");
    return result;
}

} // namespace vlx
