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

} // namespace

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
    const uint32_t errorsOnEntry = errors;
    SProgress progress;
    auto advance = [&]() {
        ++progress.counter;
        const std::time_t now = std::time(nullptr);
        if (std::llabs(static_cast<long long>(now - progress.ref)) > 5) {
            const double pct = static_cast<double>(progress.counter) * 100.0 / static_cast<double>(progress.total);
            Notify(kCbProgress, static_cast<uint32_t>(std::min(100.0, pct)));
            progress.ref = now;
        }
    };
    // A record header that lies (partly) past the end of the file reads as
    // zeros: it is then reported as damaged and the run goes on to the repair.
    // Headers are read through a large block: a walk over all records then
    // costs one read per block instead of one per record.
    CBlockReader blocks(File);
    auto readHeaderAt = [&](uint64_t pos, uint8_t* rh) { blocks.Read(pos, rh, kRecordHeaderSize); };

    const uint32_t result = Guarded(__LINE__, [&]() -> uint32_t {
        const uint64_t fileSize = File.GetFileSize();
        const uint64_t memCount = RecordIndex.size();
        // True when a record at ofs with this Alloc is followed by what the
        // data area allows there: another record header, the index tag, or
        // the end of the data area.
        auto chainHolds = [&](uint64_t ofs, uint32_t alloc) {
            if (ofs > fileSize)
                return false;
            const uint64_t next = ofs + kRecordHeaderSize + static_cast<uint64_t>(alloc);
            if (next == Header.DataNext)
                return true;
            if (next + kRecordHeaderSize > fileSize)
                return false;
            uint8_t rh[kRecordHeaderSize];
            readHeaderAt(next, rh);
            return HasRecordMagic(rh) || std::memcmp(rh, kIndexTag, 4) == 0;
        };
        // True when sizes describe the payload stored at ofs: it lies below
        // the index, a plain one has Size = CmprSize, and a compressed one
        // decompresses to exactly Size bytes.
        const uint64_t dataEnd = std::min<uint64_t>(Header.IndexOfs, fileSize);
        std::vector<uint8_t> stored;
        auto payloadFits = [&](uint64_t ofs, uint32_t size, uint32_t cmprSize) {
            if (cmprSize > size || ofs > dataEnd || dataEnd - ofs < kRecordHeaderSize + static_cast<uint64_t>(cmprSize))
                return false;
            if (cmprSize == size)
                return true;
            stored.resize(cmprSize);
            blocks.Read(ofs + kRecordHeaderSize, stored.data(), cmprSize);
            return Compressor.CheckBuffer(stored.data(), cmprSize, size);
        };
        out << "\n-- VEK BLOB DATABASE --------- " << std::endl;
        out << "Running self test for database " << EscapeControls(File.GetFileName()) << "\n" << std::endl;
        out << "Version....................: " << Header.Version << std::endl;
        out << "File size..................: " << fileSize << std::endl;
        out << "Records from index.........: " << memCount << std::endl;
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

        // Header checks. A broken layout (index position, DataNext) is only
        // mended by a rebuild, like a damaged index.
        bool layoutBroken = false;
        out << "\nChecking header information" << std::endl;
        if (Header.HasValidId()) {
            out << "  Index ID is valid" << std::endl;
        } else {
            out << "  ERROR: Index ID invalid!" << std::endl;
            ++errors;
        }
        if (Header.IndexOfs < fileSize) {
            uint8_t tag[4] = {};
            File.Seek(static_cast<int64_t>(Header.IndexOfs), SeekBegin);
            File.Read(tag, 4);
            if (std::memcmp(tag, kIndexTag, 4) == 0) {
                out << "  Index offset is valid" << std::endl;
            } else {
                out << "  ERROR: Index offset invalid!" << std::endl;
                layoutBroken = true;
                ++errors;
            }
            if (Header.DataNext < fileSize && Header.DataNext >= kFirstRecordOfs) {
                out << "  DataNext is valid" << std::endl;
            } else {
                out << "  ERROR: DataNext is invalid!" << std::endl;
                layoutBroken = true;
                ++errors;
            }
            if (Header.DataNext > Header.IndexOfs) {
                out << "  ERROR: DataNext does not match index offset!" << std::endl;
                layoutBroken = true;
                ++errors;
            }
        }

        // In-memory index against the record headers.
        out << "\nChecking in-memory index" << std::endl;
        progress.ref = std::time(nullptr);
        progress.total = 2001ull * Header.Pages + 2 * memCount;
        if (progress.total == 0)
            progress.total = 1;
        std::map<uint16_t, uint32_t> perClass;
        // The headers read here, by offset: the disk index names the same
        // records again, and reading the file a second time for them would
        // double the cost of the run.
        struct SSeenHeader {
            uint64_t Offset;
            uint8_t Raw[kRecordHeaderSize];
        };
        std::vector<SSeenHeader> seen;
        seen.reserve(RecordIndex.size());
        bool payloadDamaged = false;
        for (const auto& kv : RecordIndex) {
            const SSelector& key = kv.first;
            const RecordInfo& info = kv.second;
            seen.emplace_back();
            seen.back().Offset = info.Offset;
            uint8_t* rh = seen.back().Raw;
            readHeaderAt(info.Offset, rh);
            SRecordHeader h;
            h.Decode(rh);
            const bool selectorOk = h.Oid == key.Oid && h.Class == key.Class;
            const bool good = selectorOk && h.Size == info.Size && h.CmprSize == info.CmprSize &&
                              h.CmprSize <= h.Size && h.Used != 0 && h.Magic == kRecordMagic;
            if (!good) {
                ++errors;
                out << "ERROR:  [" << key.Class << "." << key.Oid << "] Record does not match in-memory index entry! ";
                if (!selectorOk)
                    out << "    Selector mismatch" << std::endl;
                if (h.Used == 0)
                    out << "    Record marked as free" << std::endl;
                if (h.CmprSize > h.Size)
                    out << "    CmpSize > Size" << std::endl;
                if (h.CmprSize > h.Alloc)
                    out << "    CmpSize > Alloc" << std::endl;
                if (h.Magic != kRecordMagic)
                    out << "    Missing Magic" << std::endl;
                if (h.Size != info.Size)
                    out << "    Size mismatch" << std::endl;
                if (h.CmprSize != info.CmprSize)
                    out << "    CmprSize mismatch" << std::endl;
            } else if (info.CmprSize != info.Size && !payloadFits(info.Offset, info.Size, info.CmprSize)) {
                // The only copy of the record's bytes is damaged: reading it
                // fails, and the rebuild drops it and reports it lost.
                ++errors;
                out << "ERROR:  [" << key.Class << "." << key.Oid << "] Compressed record payload damaged!"
                    << std::endl;
                payloadDamaged = true;
            }
            ++perClass[key.Class];
            advance();
        }
        const auto byOffset = [](const SSeenHeader& a, const SSeenHeader& b) { return a.Offset < b.Offset; };
        if (!std::is_sorted(seen.begin(), seen.end(), byOffset))
            std::sort(seen.begin(), seen.end(), byOffset);
        // The disk index mostly names the records in the order of their
        // offsets: the one after the last one found is tried first.
        size_t seenNext = 0;
        auto headerOf = [&](uint64_t pos, uint8_t* rh) {
            auto it = seen.begin() + static_cast<std::ptrdiff_t>(std::min(seenNext, seen.size()));
            if (it == seen.end() || it->Offset != pos) {
                SSeenHeader probe;
                probe.Offset = pos;
                it = std::lower_bound(seen.begin(), seen.end(), probe, byOffset);
            }
            if (it != seen.end() && it->Offset == pos) {
                std::memcpy(rh, it->Raw, kRecordHeaderSize);
                seenNext = static_cast<size_t>(it - seen.begin()) + 1;
            } else {
                readHeaderAt(pos, rh);
            }
        };
        // Likewise for the selectors, in the order of the in-memory index.
        auto memNext = RecordIndex.begin();
        auto inMemory = [&](const SSelector& sel) {
            if (memNext != RecordIndex.end() && memNext->first == sel) {
                ++memNext;
                return true;
            }
            const auto it = RecordIndex.find(sel);
            if (it == RecordIndex.end())
                return false;
            memNext = it;
            ++memNext;
            return true;
        };
        out << "\n";
        for (const auto& kv : perClass)
            out << "  Entries for selector " << std::setw(4) << kv.first << ": " << kv.second
                << std::endl;

        // The index pages on disk.
        out << "\nChecking disk index" << std::endl;
        {
            // IndexOfs may lie past the end of the file (or of any file):
            // the tag then reads as missing.
            uint8_t tag[4] = {};
            File.ReadAt(Header.IndexOfs, tag, 4);
            if (std::memcmp(tag, kIndexTag, 4) != 0)
                out << "  ERROR: Index tag not found or header entry invalid!" << std::endl;
        }
        bool stop = false;
        uint32_t indexErrors = 0;
        uint64_t diskCount = 0;
        for (uint32_t n = 0; n < Header.Pages; ++n) {
            out << "Page " << n << std::endl;
            try {
                LoadPage(n);
            } catch (const CZUException&) {
                out << " ERROR: Loading page " << n << std::endl;
                stop = true;
            }
            if (stop)
                break;
            const uint8_t* buf = IndexPages->Buffer();
            if (std::memcmp(buf, kPageTag, 4) != 0) {
                out << "  ERROR: Page identifier invalid!" << std::endl;
                stop = true;
                ++indexErrors;
            }
            if (PageNumber(buf) != n) {
                out << "  ERROR: Page number mismatch!" << std::endl;
                stop = true;
                ++indexErrors;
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
                    // The space of a free record is reused by a later write:
                    // it must lie in the data area like a record's.
                    if (e.Alloc > 0 && !SpaceInDataArea(e.Offset, e.Alloc, Header.DataNext)) {
                        ++errors;
                        out << " ERROR: [" << e.Class << "." << e.Oid << "] Record does not match index entry!"
                            << std::endl;
                        out << "    Entry points outside the data area" << std::endl;
                        stop = true;
                        ++indexErrors;
                    }
                    advance();
                    continue;
                }
                ++diskCount;
                if (diskCount > memCount)
                    out << "ERROR: Disk-Index exceeds in-memory index" << std::endl;
                uint8_t rh[kRecordHeaderSize];
                headerOf(e.Offset, rh);
                SRecordHeader h;
                h.Decode(rh);
                const SRecordJudgement j = JudgeRecord(e, h, Header.DataNext);
                if (j.Sound()) {
                    if (!RecordIndex.empty() && !inMemory(SSelector(e.Class, e.Oid))) {
                        ++errors;
                        out << " ERROR: [" << e.Class << "." << e.Oid << "] Index not found in in-memory index!"
                            << std::endl;
                        stop = true;
                        ++indexErrors;
                    }
                } else {
                    ++errors;
                    out << " ERROR: [" << e.Class << "." << e.Oid << "] Record does not match index entry!"
                        << std::endl;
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
                    if (j.Outside)
                        out << "    Entry points outside the data area" << std::endl;
                    if (!j.SelectorDiffers) {
                        // Mends go from the sound description to the damaged
                        // one: the sizes that fit the stored payload, the
                        // Alloc that the chain of the data area confirms
                        // (it is what links the records, and the rebuild
                        // walks it). Where both or neither fit, the header
                        // is left for the rebuild to decide.
                        SRecordHeader m = h;
                        const bool headerSizesFit = payloadFits(e.Offset, h.Size, h.CmprSize);
                        const bool entrySizesFit = payloadFits(e.Offset, e.Size, e.CmprSize);
                        if (!headerSizesFit && entrySizesFit) {
                            m.Size = e.Size;
                            m.CmprSize = e.CmprSize;
                        }
                        if (!chainHolds(e.Offset, h.Alloc) && chainHolds(e.Offset, e.Alloc))
                            m.Alloc = e.Alloc;
                        m.Magic = kRecordMagic;
                        m.Used = 1;
                        // An entry that points outside the data area is
                        // itself damaged: nothing is written at its offset.
                        const bool mendable = !j.Outside && (headerSizesFit || entrySizesFit) && m.CmprSize <= m.Alloc &&
                                              chainHolds(e.Offset, m.Alloc);
                        uint8_t mraw[kRecordHeaderSize];
                        m.Encode(mraw);
                        if (mendable && std::memcmp(mraw, rh, kRecordHeaderSize) != 0) {
                            out << "    Record selector matches. Updating record on disk." << std::endl;
                            File.Seek(static_cast<int64_t>(e.Offset), SeekBegin);
                            File.Write(mraw, kRecordHeaderSize);
                            blocks.Reset();
                            seen.clear(); // what was seen may be stale now
                        } else {
                            out << "    Record selector matches. Index entry damaged. Run optimize to repair this"
                                << std::endl;
                        }
                    } else {
                        out << "    Record selector mismatch. Index corrupted. Run optimize to repair this" << std::endl;
                    }
                    stop = true;
                    ++indexErrors;
                }
                advance();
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

        // Totals, and the table scan when the index looks sound.
        out << "\n" << diskCount << " valid records found in disk index" << std::endl;
        bool repair = false;
        if (diskCount != memCount) {
            out << "ERROR/WARNING: Disk-based index record count does not match in-memory index! Disk: " << diskCount
                << ", Mem: " << memCount << std::endl;
            ++indexErrors;
            repair = true;
        } else if (stop || indexErrors != 0 || layoutBroken || payloadDamaged) {
            repair = true;
        } else {
            out << "\nRunning full table scan" << std::endl;
            uint64_t inUse = 0, freeCount = 0;
            uint64_t pos = FirstRecordOfs;
            while (pos + kRecordHeaderSize <= fileSize && pos < Header.DataNext) {
                uint8_t rh[kRecordHeaderSize];
                readHeaderAt(pos, rh);
                if (std::memcmp(rh, kIndexTag, 4) == 0)
                    break;
                SRecordHeader h;
                h.Decode(rh);
                if (h.Used != 0)
                    ++inUse;
                else
                    ++freeCount;
                // A record of 0 bytes has no space behind its header, in use
                // or removed; any other header without space ends the scan.
                const bool empty = h.Magic == kRecordMagic && h.Size == 0 && h.CmprSize == 0 &&
                                   (h.Used != 0 || (h.Class == 0 && h.Oid == 0));
                if (h.Alloc == 0 && !empty)
                    break;
                pos += kRecordHeaderSize + static_cast<uint64_t>(h.Alloc);
                advance();
            }
            out << "\n" << inUse << " allocated records and " << freeCount << " free records found" << std::endl;
            if (inUse != diskCount) {
                out << "ERROR/WARNING: Number of records does not match disk-based index! Run Optimize to solve this "
                       "problem."
                    << std::endl;
                ++indexErrors;
                repair = true;
            }
            if (inUse != memCount) {
                out << "ERROR/WARNING: Number of records does not match in-memory index! Run Optimize to solve this "
                       "problem."
                    << std::endl;
                ++indexErrors;
                repair = true;
            }
        }

        if (repair) {
            out << "\nERROR: Index errors found!" << std::endl;
            out << "Running optimizer to repair the index..." << std::endl;
            // Held from its creation, so that no other run's cleanup of the
            // temp folder takes it for a leftover.
            const CHeldTempFile held(*Env, CZUFileSystem::GetTempFolder(), "ZUT");
            const std::string& temp = held.Path();
            uint32_t r = kErrOther;
            try {
                RequestRepair();
                r = Optimize(temp, nullptr, 0);
            } catch (...) {
                Callback = cb;
                CallbackValue = value;
                throw;
            }
            Callback = cb;
            CallbackValue = value;
            if (r == kOk && !LostRecords.empty()) {
                // Not a plain success: records the index named are gone.
                out << "\n" << LostRecords.size() << " records could not be recovered" << std::endl;
                errors += static_cast<uint32_t>(LostRecords.size());
            } else if (r == kOk) {
                out << "\nOptimizer run completed with success!" << std::endl;
            } else {
                out << "\nERROR: Optimizer run failed. The database is corrupted beyond repair!" << std::endl;
                errors += indexErrors;
            }
        }

        out << "\n" << std::endl;
        if (errors == errorsOnEntry) {
            out << "Database is healthy!" << std::endl;
        } else {
            out << "The database had some errors which have been repaired!" << std::endl;
            out << "Rerun the diagnosis/repair to ensure that the database is healthy." << std::endl;
        }
        return kOk;
    });
    Notify(kCbProgress, 100);
    Notify(kCbFinished, 0);
    if (result != kOk)
        VERRCODE(result, "");
    return result;
}

} // namespace vlx
