// CVEKBlobDB: the blob-store engine. One object manages at most one open
// database file and offers every operation on it.
//
// Conventions: every public operation returns a result code (ResultCodes.h;
// kOk = success) and never lets an exception escape, except where a comment
// says so. Lines go to the attached log (never owned). Not thread-safe: one
// caller at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "BitVector.h"
#include "ChunkedMap.h"
#include "DbFormat.h"
#include "ResultCodes.h"
#include "VEKLogfile.h"
#include "ZUCompressor.h"
#include "ZUFile.h"
#include "ZUSupport.h"

namespace vlx {

using TVZUOID = std::vector<uint32_t>;

// Kinds of progress messages sent to a callback.
enum ECBMessage : uint32_t {
    kCbOptimizePhase1 = 0,
    kCbOptimizePhase2 = 1,
    kCbOptimizeCopy = 2,
    kCbDiagnosisPhase1 = 3,
    kCbProgress = 4, // a = percentage done, 0..100
    kCbFinished = 5,
};

// Progress callback: kind, a, b (always 0), the caller's value, text (null).
using ProgressCallback = void (*)(ECBMessage kind, uint32_t a, uint32_t b, std::uintptr_t value, const char* text);

class CVEKBlobDB : public CZUBase {
public:
    struct SSelector {
        uint16_t Class = 0;
        uint32_t Oid = 0;
        SSelector() = default;
        SSelector(uint16_t c, uint32_t o) : Class(c), Oid(o) {}
        bool operator<(const SSelector& o) const { return Class != o.Class ? Class < o.Class : Oid < o.Oid; }
        bool operator==(const SSelector& o) const { return Class == o.Class && Oid == o.Oid; }
        bool operator!=(const SSelector& o) const { return !(*this == o); }
    };

    struct SStats {
        uint16_t Version = 0;
        int64_t FileSize = 0;
        uint32_t Flags = 0;
        uint32_t Allocs = 0;
        uint32_t Removes = 0;
        uint32_t ReAllocs = 0;
        uint32_t Sets = 0;
        uint32_t Gets = 0;
        uint32_t ChangesAtOptimize = 0;
        uint32_t LastOptimized = 0;
    };

    // Uses the POSIX environment (DefaultEnv()).
    CVEKBlobDB();
    // Every file access of this database (its file, its journal, the
    // optimizer's files and the self-repair report) goes through env, which
    // is not owned and must outlive the object.
    explicit CVEKBlobDB(IEnv& env);
    ~CVEKBlobDB() override;
    CVEKBlobDB(const CVEKBlobDB&) = delete;
    CVEKBlobDB& operator=(const CVEKBlobDB&) = delete;

    void SetLogFile(CVEKLogfile* log) { Log = log; }
    // Changes the environment (not owned, must outlive the object). An open
    // database keeps the one it was opened with until it is closed; the new
    // one serves from the next Create or Open on.
    void SetEnv(IEnv& env);
    IEnv& GetEnv() const { return *Env; }

    // Creates an empty database (106 bytes), replacing an existing file; the
    // database is then open for writing.
    uint32_t Create(const std::string& name, uint32_t flags);
    // Opens a database: replays a leftover journal (writable opens only),
    // checks the header and loads the index. A damaged file returns the code
    // of the damage (17000, 17003, 17002 ...).
    uint32_t Open(const std::string& name, bool readOnly);
    // Flushes and closes; 10001 also when nothing was open.
    uint32_t Close();
    uint32_t Flush();

    // Reading (answers from the in-memory index; only Get reads payloads).
    uint32_t Get(const SSelector& sel, void* buffer);
    uint32_t Get(const std::vector<SSelector>& sels, void* buffer);
    uint32_t GetSize(const SSelector& sel, uint32_t& size) const;
    uint32_t GetSize(const std::vector<SSelector>& sels, uint32_t& total) const;
    bool HasRecord(const SSelector& sel) const;
    uint32_t GetOids(uint16_t recordClass, TVZUOID& oids, bool sequential = false) const;
    uint32_t GetNumberOfRecords(const uint16_t& recordClass, uint32_t& count) const;
    uint32_t GetAllocSize(const SSelector& sel, uint32_t& alloc);

    // Stores size bytes under sel, creating or replacing the record; never
    // overwrites live data and undoes its own steps on failure. The selector
    // (0, 0) is refused with 17002 and changes nothing.
    uint32_t Set(const SSelector& sel, const void* data, uint32_t size, uint32_t slackPercent);
    uint32_t Remove(const SSelector& sel);
    uint32_t RemoveSelector(const uint16_t& recordClass);

    // Puts a list of OIDs of one class into file order.
    uint32_t OptimizeOids(uint16_t recordClass, TVZUOID& oids);

    // Checks the database against its index; writes a report to out.
    uint32_t SelfTest(std::ostream& out, uint32_t& errors, ProgressCallback cb, std::uintptr_t value);
    // Rebuilds the database densely into tempName (a leading '#' is dropped)
    // and swaps it in, then reopens the database; returns that reopen's
    // result. Refused with 10002 while any rebuild runs in the process.
    uint32_t Optimize(const std::string& tempName, ProgressCallback cb, std::uintptr_t value);
    // True while a rebuild runs anywhere in the process.
    static bool IsRebuilding();

    uint32_t GetStats(SStats& stats);
    // Needs an open database; support-layer exceptions escape.
    int64_t GetFileSize();
    uint32_t GetFlags() const { return File.IsOpen() ? Header.Flags : 0; }
    // Support-layer exceptions escape.
    void MarkOptimized();

    void SetCacheOptions(bool on, uint32_t limit, bool all);
    bool IsCacheOn() const { return CacheOn; }
    // Bit-vector exceptions escape.
    void SetCacheClass(uint16_t recordClass, bool on);
    void FreeCachedRecords();

    bool IsOpen() const { return File.IsOpen(); }
    bool IsReadOnly() const { return File.IsReadOnly(); }

    // Sharing the database with other programs. Open takes a lock on the
    // database file (flock(2), so scripts can join in with flock(1)): an
    // exclusive one for writing, a shared one for reading, held until Close.
    // A database another program holds is refused with kErrInUse at once,
    // or after waiting up to this many seconds for it (default 0).
    void SetLockWait(uint32_t seconds) { LockWaitSeconds = seconds; }
    uint32_t GetLockWait() const { return LockWaitSeconds; }
    // Marks the next Optimize as a repair: the file as it was is then kept
    // beside the database as NAME.damaged.
    void RequestRepair() { RepairRequested = true; }
    // The NAME.damaged file the last repair of this object kept ("" none).
    const std::string& GetKeptOriginal() const { return KeptOriginal; }
    // How the last Optimize's rebuild ended (kOk: the new file is in place);
    // Optimize itself returns the result of reopening the database.
    uint32_t GetRebuildResult() const { return RebuildResult; }
    // The largest payload a record can hold.
    static constexpr uint32_t kMaxRecordSize = UINT32_MAX - 65536;
    const std::string& GetFileName() const { return File.GetFileName(); }

    // ---- Inner steps, public so that tests and the maintenance tool's
    // diagnostics can reach them; applications use the operations above.
    struct RecordInfo {
        uint64_t Offset = 0;
        uint32_t Page = 0;
        uint32_t Size = 0;
        uint32_t CmprSize = 0;
        // Where the entry was last seen in its page (0: not known); a hint
        // that spares the search of the page, checked before it is used.
        uint16_t Slot = 0;
    };
    using TRecordIndex = CChunkedMap<SSelector, RecordInfo>;
    struct SPageSpace {
        uint32_t MinFree = 0;
        uint32_t MaxFree = 0;
        bool HasFree = false;
        bool HasNeverUsed = false;
        // Kept with the summary so that writes can update it without a scan
        // of the whole page: the first free and first never-used slot (0:
        // none) and how many entries of each kind the page has.
        uint16_t FirstFree = 0;
        uint16_t FirstNeverUsed = 0;
        uint16_t NeverUsed = 0;
        uint16_t FreeRecords = 0;
        // The free records of the page by (Alloc, slot): the tightest fit is
        // a lookup instead of a scan.
        std::set<std::pair<uint32_t, uint16_t>> Free;
        bool operator==(const SPageSpace& o) const
        {
            return MinFree == o.MinFree && MaxFree == o.MaxFree && HasFree == o.HasFree &&
                   HasNeverUsed == o.HasNeverUsed && FirstFree == o.FirstFree && FirstNeverUsed == o.FirstNeverUsed &&
                   NeverUsed == o.NeverUsed && FreeRecords == o.FreeRecords && Free == o.Free;
        }
    };
    static constexpr uint32_t kNoFreeAlloc = 999999999;
    struct SOidPos {
        uint32_t Oid;
        int64_t Offset;
    };
    // Orders the pairs by file offset (after a rand()-driven shuffle).
    static void OrderByPosition(std::vector<SOidPos>& pairs);

    void LoadPage(uint32_t page);
    // Builds the in-memory index from every page. A selector met again keeps
    // its first entry (the repeats are counted, see GetRepeatedEntries).
    void LoadIndex();
    uint32_t GetRepeatedEntries() const { return RepeatedEntries; }
    // The in-use entries whose 28 bytes cross a page of the system's file
    // cache (4 KiB): a process killed while writing one can leave it half
    // old and half new. LoadIndex gathers them; Open checks them against
    // their records.
    static constexpr uint64_t kCachePage = 4096;
    bool StraddlingEntriesMatch();
    void UpdatePageSpace(uint32_t page, bool force);
    void DropPageSpace(uint32_t page);
    uint32_t AllocIndexPage();
    // pickedRaw (28 bytes, may be null): the chosen entry as it was on disk.
    uint32_t AllocIndexEntry(const SSelector& sel, uint32_t n, SIndexEntry& entry, uint32_t& page, uint32_t& slot,
                             uint8_t* pickedRaw = nullptr);
    // Finds sel's entry in the page; on success entry points to a copy of its
    // bytes, valid until the next index operation.
    // hint: a slot to look at first (0: none).
    uint32_t FindIndexEntry(uint32_t page, const SSelector& sel, uint8_t*& entry, uint32_t& slot, uint32_t hint = 0);
    uint32_t Resize();
    void EnsureScratch(uint32_t n);
    void ClearIndex();
    void DropCachedRecord(const SSelector& sel);
    // The cached stored form of a record, or null.
    const uint8_t* GetCachedRecord(const SSelector& sel) const;
    void Notify(ECBMessage kind, uint32_t a, uint32_t b = 0, const char* text = nullptr);

    const SDbHeader& GetHeader() const { return Header; }
    const TRecordIndex& GetRecordIndex() const { return RecordIndex; }
    const std::map<uint16_t, uint32_t>& GetClassCounts() const { return ClassCounts; }
    const std::map<uint32_t, SPageSpace>& GetPageSpace() const { return PageSpace; }
    // The pages whose summary says they have a free entry.
    const std::set<uint32_t>& GetFreePages() const { return FreePages; }
    uint32_t GetGrowBy() const { return GrowBy; }
    void SetGrowBy(uint32_t g) { GrowBy = g; }
    std::string JournalName() const;

private:
    template <class F>
    uint32_t Guarded(int line, F&& body);
    uint32_t Convert(int line); // maps the exception being handled to a code
    void WriteHeader(const SDbHeader& h);
    // Reads the header at offset 0 into Header; true when its stored
    // checksum matches (a file too short to hold a header never does).
    bool ReadHeader();
    uint32_t ReadFull(uint64_t pos, void* buf, uint32_t n);
    void WriteLoggedLines();
    int PickSlot(uint32_t page, uint32_t n) const;
    // PickSlot's answer when the page's summary alone gives it (false: the
    // page itself must be looked at).
    bool PickSlotFromSummary(uint32_t page, uint32_t n, int& slot) const;
    // True when PageBuffer holds page p as it is on disk.
    bool PageIsCurrent(uint32_t page) const;
    // Entry I/O that keeps PageBuffer coherent with the file, so that the
    // page need not be read again after every write.
    void WriteEntry(uint32_t page, uint32_t slot, const uint8_t* raw);
    void ReadEntry(uint32_t page, uint32_t slot, uint8_t* out);
    // Brings the page's summary up to date after entry (page, slot) changed
    // from (wasFree, oldAlloc) to (nowFree, newAlloc).
    void NoteEntry(uint32_t page, uint32_t slot, bool wasFree, uint32_t oldAlloc, bool nowFree, uint32_t newAlloc);
    SPageSpace ScanPage() const;
    // Keeps FreePages in step with the summary of page.
    void TrackFree(uint32_t page);
    void ClearPageSpace();
    void RollbackIndexPage(const SDbHeader& copy, bool headerWritten, uint64_t l0);
    void RollbackResize(const SDbHeader& copy, bool headerWritten, bool eraseStarted, uint64_t l0, uint64_t oldIndexOfs,
                        uint64_t newIndexOfs);
    void CacheRecord(const SSelector& sel, const RecordInfo& info, const uint8_t* src);
    bool Assert(bool cond, int line);
    // Rebuilds a damaged database in place and reports to name + ".log".
    void SelfRepair(const std::string& name);
    // The inter-process lock (Lock.cpp). TakeLock converts a lock already
    // held on name; kOk also when the file cannot be opened for the lock
    // (Open then reports why).
    uint32_t TakeLock(const std::string& name, ELockKind kind);
    void ReleaseLock();
    // True when the open file is recognisably a database: a right header
    // identifier, or the index tag or a record header where the first
    // record belongs. Anything else is never rewritten.
    bool LooksLikeDatabase();
    // Finishes or removes what an interrupted swap left beside name: the
    // backup name + ".old" and staging copies not locked by a live process.
    // Needs the exclusive lock when name exists.
    void ClearSwapLeftovers(const std::string& name);
    // Puts the checked rebuild source in the database's place (Optimize's
    // swap), keeping the old file as name + ".damaged" when keep is set.
    void SwapIn(const std::string& source, const std::string& dbName, bool keep);

    IEnv* Env = &DefaultEnv();
    int LockFd = -1;
    std::string LockName;
    ELockKind LockKind = kLockShared;
    uint32_t LockWaitSeconds = 0;
    // Set while Optimize runs: its inner Close and Open keep the lock.
    bool KeepLock = false;
    bool RepairRequested = false;
    std::string KeptOriginal;
    uint32_t RebuildResult = kOk;
    CZUFile File;
    CVEKLogfile* Log = nullptr;
    std::unique_ptr<uint8_t[]> PageBuffer;
    uint8_t HintEntry[kEntrySize] = {};
    uint32_t PageStamp = 0;
    std::map<uint32_t, SPageSpace> PageSpace;
    std::set<uint32_t> FreePages;
    TRecordIndex RecordIndex;
    // Stored forms of cached records, by selector (Class << 32 | Oid).
    std::unordered_map<uint64_t, std::unique_ptr<uint8_t[]>> Cache;
    SDbHeader Header;
    std::map<uint16_t, uint32_t> ClassCounts;
    uint32_t GrowBy = 2097152;
    uint32_t PageSize = kPageSize;
    uint32_t FirstRecordOfs = kFirstRecordOfs;
    // From max(ZeroFrom, DataNext) up to the index the file is known to hold
    // only zeros, so an append there need not read its place first. Writes
    // below DataNext cannot change that; a failed write forgets it.
    // UINT64_MAX: nothing is known.
    uint64_t ZeroFrom = UINT64_MAX;
    // In-use entries that LoadIndex met for a selector it already had.
    uint32_t RepeatedEntries = 0;
    std::vector<SIndexEntry> StraddlingEntries;
    bool CacheOn = false;
    bool CacheAll = false;
    uint32_t CacheLimit = 0;
    CBitVector CacheClasses;
    ProgressCallback Callback = nullptr;
    std::uintptr_t CallbackValue = 0;
    std::unique_ptr<uint8_t[]> Scratch;
    uint32_t ScratchSize = 65536;
    CZUCompressor Compressor;
};

} // namespace vlx
