// CVEKBlobDB: the blob-store engine. One object manages at most one open
// database file and offers every operation on it. Applications reach it
// through the public face in include/vellorix/ (docs/api.md).
//
// Conventions, for every method below unless its comment says otherwise:
// - The result is a CResult (ResultCodes.h): kOk on success, an engine code,
//   or a file error 30000 + errno (e.g. 30005 I/O error, 30028 disk full).
//   No exception escapes.
// - A failed change leaves the file and the object as they were.
// - With no database open, lookups report absence (kErrNoRecord, false),
//   listings report nothing with kOk, operations that need the file return
//   kErrNotOpen, and Close and Flush return kOk.
// - After a rollback that itself failed (IsUnusable), every operation
//   returns kErrUnusable and changes nothing, until Close.
// - Buffers and streams are the caller's; the engine keeps no pointer to
//   them after the call. The log and the environment are not owned and must
//   outlive the object.
// - Threads: any number of threads may call the methods of one object at
//   once. Reads run side by side; writes (Set, Remove, WriteBatch, Flush,
//   SelfTest, Optimize, MarkOptimized) run one at a time; a reading thread
//   waits for at most the one write that runs or comes next. Open, Create,
//   Close, SetEnv and the setters must not run while another thread uses
//   the object; GetClassCounts and GetLostRecords hand out references that
//   only a single-threaded caller may hold. The progress callback runs on
//   the calling thread.
// - Processes: unless opened exclusively (SetExclusive), a database may be
//   open in any number of handles and processes at once, and each
//   operation sees every change committed before it began (see "Sharing").
//   A handle belongs to the process that opened it. In a child made by
//   fork(), every operation of an inherited open handle fails with
//   kErrOtherProcess and touches no file; its Close and destructor only
//   close the descriptors and the mapping the child inherited (the locks
//   stay with the parent, whose handle goes on as before). Open and Create
//   in the child let go of the inherited files the same way first.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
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

class CCaptureEnv;
class CIndexPages;
class CShare;
class CTurnLock;
class CSpreadCounter;
class CJournalFile;
struct SCapturedChange;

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

// How much a write survives (see docs/durability.md).
//   kSyncNone:   nothing is synced but by Flush and Close; a killed process
//                loses nothing committed, a power cut may need a repair.
//   kSyncNormal: structural changes (index page, resize, optimize, journal
//                replay) and batches are power-safe; an overwrite makes the
//                new copy durable before the old one is freed; single record
//                writes are not synced one by one.
//   kSyncFull:   besides, every Set and Remove is on the device when it returns.
enum ESyncLevel : uint32_t {
    kSyncNone = 0,
    kSyncNormal = 1,
    kSyncFull = 2,
};

// Progress callback: kind, a, b (always 0), the caller's value, text (null).
using ProgressCallback = void (*)(ECBMessage kind, uint32_t a, uint32_t b, std::uintptr_t value, const char* text);

class CVEKBlobDB : public CZUBase {
    class CTurn;
    // The optimizer's rebuild of the file, phase by phase (Optimize.cpp).
    class CRebuild;
    // One run of the self-test, step by step (SelfTest.cpp).
    class CSelfTest;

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

    // Several Set and Remove operations, committed all or nothing by
    // WriteBatch. The batch holds its own copy of every payload.
    class CBatch {
    public:
        // Adds a Set of size bytes of data (copied now; data may be null
        // when size is 0), with the slack of CVEKBlobDB::Set.
        void Set(const SSelector& sel, const void* data, uint32_t size, uint32_t slackPercent = 10);
        // Adds a Remove; the batch fails if sel is absent when it runs.
        void Remove(const SSelector& sel);
        // Drops every operation and payload held; the memory they took stays
        // for the next ones (until the batch is destroyed).
        void Clear();
        // Operations held.
        size_t Count() const { return Ops.size(); }
        // Payload bytes held.
        uint64_t Bytes() const { return DataBytes; }

    private:
        friend class CVEKBlobDB;
        struct SOp {
            SSelector Sel;
            bool Remove = false;
            uint32_t Slack = 0;
            uint32_t Block = 0;  // the payload's block in Blocks
            uint64_t Offset = 0; // of the payload in its block
            uint32_t Size = 0;
        };
        const uint8_t* Payload(const SOp& op) const
        {
            return op.Size ? Blocks[op.Block].Data.get() + op.Offset : nullptr;
        }
        std::vector<SOp> Ops;
        // Payloads in blocks that never grow beyond the room they were given:
        // adding one copies it once, and nothing held moves again. Clear
        // keeps the room for the next operations.
        struct SFree {
            SFree() noexcept : Bytes(0) {}
            explicit SFree(size_t bytes) noexcept : Bytes(bytes) {}
            void operator()(uint8_t* p) const;
            size_t Bytes; // what the block was allocated with
        };
        struct SBlock {
            std::unique_ptr<uint8_t, SFree> Data;
            size_t Used = 0;
            size_t Room = 0;
        };
        std::vector<SBlock> Blocks;
        size_t Current = 0; // the block that takes the next payload
        uint64_t DataBytes = 0;
    };

    // Lines go to log (null: none).
    void SetLogFile(CVEKLogfile* log) { Log = log; }
    // The sync level of every later write (kSyncNormal by default); it stays
    // across Close and Open.
    void SetSyncLevel(ESyncLevel level) { SyncLevel = level; }
    ESyncLevel GetSyncLevel() const { return SyncLevel; }
    // Changes the environment (not owned, must outlive the object). An open
    // database keeps the one it was opened with until it is closed; the new
    // one serves from the next Create or Open on.
    void SetEnv(IEnv& env);
    IEnv& GetEnv() const { return *Env; }

    // ---- Opening and closing. Open and Create close the database held
    // before (its result is logged, not returned).

    // Creates an empty database (106 bytes) at name, replacing a file of that
    // name, and leaves it open for writing. flags bit 0: store payloads
    // compressed where that makes them smaller. kOk or a file error (30022,
    // EINVAL, for a name that holds a NUL byte: no file is touched then).
    CResult Create(const std::string& name, uint32_t flags);
    // Opens a database. A writable open first replays a journal left by a
    // process that stopped in a structural change. kOk; a file error when
    // the file cannot be opened (nothing is open then); kErrChecksum,
    // kErrBadId or kErrCorrupted for a damaged file, which is then repaired
    // in place and left open with every record that could be saved (report:
    // name + ".log"); kErrJournalDamaged for a damaged journal. A name that
    // holds a NUL byte is refused as Create refuses it.
    CResult Open(const std::string& name, bool readOnly);
    // Flushes and closes; kOk also when nothing was open, or the file error
    // of the flush (the file is closed all the same). Clears IsUnusable.
    CResult Close();
    // Pushes written data to the device. kOk (also with nothing open or
    // read-only) or a file error.
    CResult Flush();

    // ---- Reading. Lookups answer from the index in memory; only Get reads
    // payload bytes and GetAllocSize an index entry.

    // Copies the record's bytes, uncompressed, into buffer, which holds at
    // least GetSize bytes. kOk, kErrNoRecord, kErrCorrupted (the stored
    // bytes are damaged), a file error.
    CResult Get(const SSelector& sel, void* buffer);
    // Copies n bytes of the record from offset on into buffer; offset + n
    // must lie within the record (kErrFramework otherwise, nothing read). A
    // record stored as is reads just that stretch, after its header is
    // checked as Get checks it; a compressed one is read and uncompressed
    // whole. kOk, kErrNoRecord, kErrCorrupted, a file error.
    CResult GetRange(const SSelector& sel, uint64_t offset, void* buffer, uint32_t n);
    // The records of sels back to back into buffer (at least the total of
    // GetSize); stops at the first failure with its code.
    CResult Get(const std::vector<SSelector>& sels, void* buffer);
    // The record's length as the caller stored it. kOk or kErrNoRecord.
    CResult GetSize(const SSelector& sel, uint32_t& size) const;
    // The sum of the lengths. kOk or kErrNoRecord (total then counts the
    // records found).
    CResult GetSize(const std::vector<SSelector>& sels, uint32_t& total) const;
    // True when the record exists (never for a selector with class or OID 0).
    bool HasRecord(const SSelector& sel) const;
    // The OIDs of a class into oids (replacing its content): in OID order, or
    // with sequential in file order. kOk (empty when none), kErrFramework.
    CResult GetOids(uint16_t recordClass, TVZUOID& oids, bool sequential = false) const;
    // The number of records of a class (class 0: all). kOk.
    CResult GetNumberOfRecords(const uint16_t& recordClass, uint32_t& count) const;
    // Calls fn(selector, size) for every record in selector order (class,
    // then OID), size being the length GetSize gives; fn returns false to
    // stop. fn may read the database (Get, GetSize, ...) but must not change
    // it (Set, Remove, WriteBatch, Optimize, SelfTest, Open, Create, Close)
    // and must not throw. kOk (no call with nothing open).
    CResult ForEachRecord(const std::function<bool(const SSelector& sel, uint32_t size)>& fn) const;
    // The number of records, the sum of their lengths as GetSize gives them
    // and the sum of their stored (possibly compressed) lengths, from the
    // index in memory. kOk (zeros with nothing open).
    CResult GetStoredTotals(uint64_t& records, uint64_t& payloadBytes, uint64_t& storedBytes) const;
    // Calls fn(selector, payload, size) for every record in selector order,
    // the payload as Get gives it and valid during the call only. Records
    // that lie in that order in the file (as Optimize leaves them) are read
    // through large blocks, not one by one. Each record is checked as Get
    // checks it; fn returns false to stop and must not change the database.
    // kOk, or the first record's failure (kErrCorrupted, a file error).
    CResult ReadEachRecord(const std::function<bool(const SSelector& sel, const uint8_t* data, uint32_t size)>& fn);
    // The capacity of the record's place in the file. kOk, kErrNoRecord,
    // kErrCorrupted, a file error.
    CResult GetAllocSize(const SSelector& sel, uint32_t& alloc);

    // ---- Writing.

    // Stores size bytes of data under sel, creating or replacing the record;
    // slackPercent reserves room so that a later, larger version fits in
    // place. The live version is never overwritten: on any failure the
    // record keeps its old version. kOk; kErrCorrupted for the selector
    // (0, 0) (reserved, nothing changes) or damage met; kErrReadOnly;
    // kErrNotOpen; a file error.
    CResult Set(const SSelector& sel, const void* data, uint32_t size, uint32_t slackPercent);
    // Frees the record and its place for reuse. kOk, kErrNoRecord,
    // kErrCorrupted, a file error.
    CResult Remove(const SSelector& sel);
    // Removes every record of a class; stops at the first failure.
    CResult RemoveSelector(const uint16_t& recordClass);
    // Applies the batch's operations in order, all or nothing: the first
    // failing one (a Remove of an absent selector included) fails the batch
    // with its code and the database is reopened as it was. Otherwise the
    // change is committed through the journal: a killed process or (at
    // kSyncNormal and kSyncFull) a power cut leaves all of it or none, and
    // at those levels the batch is on the device when kOk returns. A failure
    // after the commit point closes the database; its next writable Open
    // completes the batch. kErrUnusable after a failed rollback; kErrNotOpen /
    // kErrReadOnly when not open / read-only.
    CResult WriteBatch(const CBatch& batch);
    // Puts a list of OIDs of one class into file order. kOk, kErrFramework.
    CResult OptimizeOids(uint16_t recordClass, TVZUOID& oids);

    // ---- Checking and rebuilding.

    // Checks every record and index entry, mends what it can and rebuilds
    // the index when it must; writes a report to out and adds the damage
    // found to errors. kOk when the run completed, whatever it found;
    // kErrNotOpen; the code of a failure that ended the run.
    CResult SelfTest(std::ostream& out, uint32_t& errors, ProgressCallback cb, std::uintptr_t value);
    // Rebuilds the database densely into tempName (a leading '#' is dropped)
    // and swaps it in atomically, then reopens the database; returns that
    // reopen's result. kErrOther while another rebuild runs in the process;
    // kErrNotOpen when no database was ever opened; kErrRename when the swap
    // failed (the old database is kept and reopened); 30022 (EINVAL) for a
    // tempName that holds a NUL byte.
    CResult Optimize(const std::string& tempName, ProgressCallback cb, std::uintptr_t value);
    // True while a rebuild runs anywhere in the process.
    static bool IsRebuilding();
    // The selectors that the old index named and the last rebuild run by
    // this object (Optimize, or the one a self-test or a self-repair ran)
    // could not recover; empty when it lost nothing.
    const std::vector<SSelector>& GetLostRecords() const { return LostRecords; }
    // Optimize asks check at safe points before the swap; on true it stops,
    // leaves the database as it was, removes its temporary files and returns
    // kErrCancelled (once the database is open again). check runs on the
    // caller's thread and may read a flag that another thread sets; empty:
    // never cancelled.
    void SetCancelCheck(std::function<bool()> check) { CancelCheck = std::move(check); }

    // ---- State and settings.

    // Fills stats when a database is open (else kErrNotOpen, stats
    // untouched). kOk or a file error.
    CResult GetStats(SStats& stats);
    // The file's length. Raises CZUException (no database open, unusable,
    // file error).
    int64_t GetFileSize();
    // The flags given at creation; 0 with nothing open.
    uint32_t GetFlags() const { return File.IsOpen() ? Header.Flags : 0; }
    // Stamps the header as just optimized. Raises CZUException on a file
    // error (and kErrOtherProcess); does nothing when not open for writing.
    void MarkOptimized();

    // The record cache: stored forms of records read by Get, kept in memory
    // for all classes (all) or the classes set with SetCacheClass. Turning it
    // off keeps what it holds; FreeCachedRecords drops it. limit is kept but
    // bounds nothing: the cache grows until FreeCachedRecords or Close.
    void SetCacheOptions(bool on, uint32_t limit, bool all);
    bool IsCacheOn() const { return CacheOn; }
    // Adds (on) or takes out a class of the cached ones. Raises CZUException
    // when clearing a class beyond the set.
    void SetCacheClass(uint16_t recordClass, bool on);
    // Drops every cached record.
    void FreeCachedRecords();

    // True when the handle holds files that another process opened (this
    // process was forked from it): every operation then fails with
    // kErrOtherProcess. One load and compare while it is false.
    bool OpenedInOtherProcess() const
    {
        return OpenedIn.load(std::memory_order_relaxed) != Forks.load(std::memory_order_relaxed) && HoldsFiles();
    }
    // True while a database is open (also when unusable).
    bool IsOpen() const { return File.IsOpen(); }
    // True after a rollback that itself failed, until Close.
    bool IsUnusable() const { return Unusable; }
    // True when the open database was opened for reading only.
    bool IsReadOnly() const { return File.IsReadOnly(); }

    // ---- Sharing the database with other handles, threads and programs.
    //
    // Shared (the default): any number of handles, in this process and in
    // others, may have the database open at once, for reading and for
    // writing. Every operation takes a turn: reads run together, writes one
    // at a time, and each operation sees every change committed before it
    // began, whoever made it, never half of one. A rebuild (Optimize, a
    // repair) of one handle swaps its new file in under the others, which go
    // on with it at their next operation. The handles meet in a small file
    // beside the database, NAME.zushm, made by the first and removed by the
    // last; where it cannot be made (a folder that takes no new file), a
    // writer owns the database alone, as in exclusive mode. It is a cache:
    // one nobody holds is written afresh by the next handle, whatever it
    // holds; one removed or replaced while handles hold the database keeps
    // new handles out (kErrInUse) until those close.
    // Open holds a shared flock(2) on the database until Close, so that a
    // program holding it exclusively (flock(1) -x, an exclusive handle)
    // keeps the others out, and the other way round.
    //
    // Exclusive: the handle holds an exclusive lock on the database until
    // Close and takes no turns, so it pays nothing for sharing; any other
    // Open of the database is refused with kErrInUse meanwhile. Takes effect
    // at the next Open or Create.
    void SetExclusive(bool on) { Exclusive = on; }
    bool IsExclusive() const { return Exclusive; }
    // True while the open database is shared (not exclusive, and the share
    // file could be used).
    bool IsShared() const;
    // Why the last Open or Create answered kErrInUse when the share file,
    // not another program's lock, kept this handle out: a sentence naming
    // the share file ("" otherwise).
    const std::string& GetShareRefusal() const { return ShareRefusal; }
    // An Open of a database another program holds exclusively is refused
    // with kErrInUse at once, or after waiting up to this many seconds for
    // it (default 0). An operation of a shared database waits for its turn
    // this long, and at least kTurnWait seconds, before it answers
    // kErrInUse.
    void SetLockWait(uint32_t seconds) { LockWaitSeconds = seconds; }
    uint32_t GetLockWait() const { return LockWaitSeconds; }
    static constexpr uint32_t kTurnWait = 10;
    // Holds a read turn for every call this thread makes on db until it is
    // destroyed: they all see one state of the database (a listing followed
    // by reads, a check, a copy). Writes of other handles and threads wait
    // meanwhile; a write of this thread through db is refused with
    // kErrOther. Result: kOk, or kErrInUse when no turn came in time.
    class CReadHold {
    public:
        explicit CReadHold(CVEKBlobDB& db);
        ~CReadHold();
        CReadHold(const CReadHold&) = delete;
        CReadHold& operator=(const CReadHold&) = delete;
        CResult Result() const;

    private:
        CTurn* Turn = nullptr;
    };
    // Holds a write turn for every call this thread makes on db until it
    // is destroyed: what it reads and what it changes meanwhile form one
    // step that no other handle or thread sees half of (a look at which
    // records are there, then a batch that depends on it). Everybody else
    // waits meanwhile, so it is held only for as long as such a step takes.
    // Result: kOk, or kErrInUse when no turn came in time.
    class CWriteHold {
    public:
        explicit CWriteHold(CVEKBlobDB& db);
        ~CWriteHold();
        CWriteHold(const CWriteHold&) = delete;
        CWriteHold& operator=(const CWriteHold&) = delete;
        CResult Result() const;

    private:
        CTurn* Turn = nullptr;
    };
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
    // The name of the database last opened or created ("" before the first).
    const std::string& GetFileName() const { return File.GetFileName(); }
    // The classes that hold records, with their counts.
    const std::map<uint16_t, uint32_t>& GetClassCounts() const { return ClassCounts; }

private:
    // Children made by fork() since the process began (and in a child, in
    // its ancestors): one up in every child, by a pthread_atfork handler
    // that the first handle registers.
    static inline std::atomic<uint64_t> Forks{0};
    static void CountForks();
    // Forks when the handle took its files (Open, Create, Close).
    std::atomic<uint64_t> OpenedIn{0};
    bool HoldsFiles() const;
    // Lets go of what a fork handed down from the process that opened the
    // handle: closes the descriptors and unmaps the share area, without an
    // unlock, a write, a sync or a removal (the parent's handle shares those
    // open file descriptions and their locks), and forgets the rest.
    void LetGoInherited();

private:
    // Tests reach the inner state and steps below through this one class
    // (tests/common/EngineTestPeer.h); nothing else does.
    friend class CVEKBlobDBTestPeer;

    // ---- Turns (Turn.cpp): what every public operation takes first, so
    // that threads and other handles never see half of a change.
    enum ETurnKind : int { kTurnRead = 1, kTurnWrite = 2 };
    // True when what this handle holds may be behind the file's committed
    // state (within a turn).
    bool NeedsCatchUp(ETurnKind kind) const;
    // Brings it up to that state (the state lock held exclusively).
    // upgrade: a reader of a writable handle found a killed writer's change
    // that a write turn must settle first. A handle that may not write fails
    // with kErrInterrupted while a journal is pending, at once.
    uint32_t CatchUp(ETurnKind kind, bool& upgrade);
    // Loads header and index again; settle: also settles what a killed
    // writer left (write: in the file too).
    void LoadAgain(bool settle, bool write);
    // Reads every index page into this handle's copy of them.
    void ReloadMirror();
    // Reads the pages another handle changed and applies what changed in
    // them; false when only a whole load will do.
    bool RefreshPages(std::vector<uint32_t> pages);
    // Goes on with the file that a rebuild put in the database's place.
    void SwitchFile();
    // Ends a write turn: publishes the change to the other handles.
    void EndWriteTurn();
    // Joins the sharing at Open or Create, before the database is held:
    // kOk (IsShared() then says whether it can be shared from here), or
    // kErrInUse when the share file says that this handle must stay out
    // (handles of a share file removed or replaced under them hold the
    // database, or the one under the name is torn while held).
    uint32_t JoinShare(const std::string& name, bool readOnly);
    // Marks the database file name as held by a handle of this share file
    // (after its lock was taken on the file the name stands for): kOk, or
    // kErrInUse when the share file is no longer under its name, so that
    // first holders of another may be beside this handle.
    uint32_t MarkShared(const std::string& name);
    // Notes which file this handle holds, and tells the others when the
    // share area names another (a rebuild's new file, a stale area).
    void PublishFile(bool writable);
    std::chrono::steady_clock::time_point TurnDeadline() const;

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
    // Builds the in-memory index from every page. A selector met again keeps
    // its first entry (the repeats are counted, see GetRepeatedEntries).
    void LoadIndex();
    uint32_t GetRepeatedEntries() const { return RepeatedEntries; }
    // The page steps below are the page set's (CIndexPages, IndexPages.h).
    // Gives page a summary from its entries; a page that has one keeps it
    // unless force is set.
    void UpdatePageSpace(uint32_t page, bool force);
    // Appends an empty index page, under the journal's protection.
    CResult AllocIndexPage();
    // Grows the file by GrowBy or more and moves the index to its new end,
    // under the journal's protection.
    CResult Resize();
    // The cached stored form of a record, or null.
    const uint8_t* GetCachedRecord(const SSelector& sel) const;
    // Sends a progress message to the callback of the running operation.
    void Notify(ECBMessage kind, uint32_t a, uint32_t b = 0, const char* text = nullptr);

    const SDbHeader& GetHeader() const { return Header; }
    const TRecordIndex& GetRecordIndex() const { return RecordIndex; }
    const CIndexPages& GetIndexPages() const { return *IndexPages; }
    uint32_t GetGrowBy() const { return GrowBy; }
    void SetGrowBy(uint32_t g) { GrowBy = g; }
    std::string JournalName() const;

    struct SOidPos {
        uint32_t Oid;
        int64_t Offset;
    };
    // Orders the pairs by file offset (after a rand()-driven shuffle).
    static void OrderByPosition(std::vector<SOidPos>& pairs);
    // Makes the page buffer hold page; raises kErrCorrupted for a bad index.
    void LoadPage(uint32_t page);
    // The entries whose 28 bytes cross a page of the system's file cache
    // (kEntryCheckPage): a process killed, or a power cut, while one is
    // written can leave it half old and half new. LoadIndex gathers them;
    // Open checks the ones in use against their records (a record header
    // read each) and settles what a torn write left (write: in the file too).
    // final: the other settling steps are done; false when one still does not
    // match its record: the file then needs the self-repair.
    bool StraddlingEntriesMatch(bool write, uint32_t& fixes, bool final);
    // What a killed or powered-off Set or Remove can leave behind, brought to
    // the operation's old or new effect at Open from the entries LoadIndex
    // gathered (Settle.cpp): two entries for one selector, an entry whose
    // record was never written, a record header whose entry was freed, a
    // DataNext that ran ahead of its record. write: settle the file too
    // (a writable open); otherwise only what this handle holds. Raises
    // kErrCorrupted when what was found is not what an interrupted write
    // leaves: the file then needs the self-repair.
    void SettleInterrupted(bool write);
    // What a handle opened for reading may do with the database, judged from
    // its journal file alone: kOk when no change is pending (no journal, or
    // one whose pending flag is 0); kErrInterrupted when a journal is
    // pending, kErrJournalDamaged when it is pending but damaged, a file
    // error when it cannot be read. Only a writer may take on a pending
    // journal: a reader that is refused changes nothing.
    uint32_t JournalVerdictForReading();
    struct SNamedPlace;
    void GatherRepeats(std::vector<SNamedPlace>& repeats);
    void TakeInAppends(const std::vector<SNamedPlace>& repeats);
    bool SettleRepeated(const std::vector<SNamedPlace>& repeats, bool write, uint32_t& fixes);
    void SettleTail(bool write, uint32_t& fixes);
    void SettleFreedRecords(uint32_t& fixes);
    // Whether the record header at ofs is the one e describes, whole.
    bool RecordMatches(const SIndexEntry& e, const uint8_t* rh) const;
    // Writes the record-header frees that Remove put off until the entry
    // that frees each record was on the device (after a sync of the file).
    void WritePendingFrees();
    // Forgets a put-off free of the record header at pos: a Set is about to
    // take that place. True when there was one.
    bool DropPendingFree(uint64_t pos);
    void DropPageSpace(uint32_t page);
    // pickedRaw (28 bytes, may be null): the chosen entry as it was on disk.
    CResult AllocIndexEntry(const SSelector& sel, uint32_t n, SIndexEntry& entry, uint32_t& page, uint32_t& slot,
                            uint8_t* pickedRaw = nullptr);
    // Finds sel's entry in the page; on success entry points to a copy of its
    // bytes, valid until the next index operation.
    // hint: a slot to look at first (0: none).
    CResult FindIndexEntry(uint32_t page, const SSelector& sel, uint8_t*& entry, uint32_t& slot, uint32_t hint = 0);
    void EnsureScratch(uint32_t n);
    void ClearIndex();
    // Drops what a handle holds of the file it had (its frees, counts, pages
    // and buffers), as Close and a forked child's letting go both must.
    void ForgetFileState();
    void DropCachedRecord(const SSelector& sel);

    template <class F>
    uint32_t Guarded(int line, F&& body);
    uint32_t Convert(int line); // maps the exception being handled to a code
    void WriteHeader(const SDbHeader& h);
    // Reads the header at offset 0 into Header; true when its stored
    // checksum matches (a file too short to hold a header never does).
    bool ReadHeader();
    uint32_t ReadFull(uint64_t pos, void* buf, uint32_t n);
    void WriteLoggedLines();
    void RollbackIndexPage(const SDbHeader& copy, bool headerWritten, uint64_t l0);
    void RollbackResize(const SDbHeader& copy, bool headerWritten, bool eraseStarted, uint64_t l0, uint64_t oldIndexOfs,
                        uint64_t newIndexOfs);
    void CacheRecord(const SSelector& sel, const RecordInfo& info, const uint8_t* src);
    bool Assert(bool cond, int line);
    // A rollback could not put the file back: from now on every operation
    // returns kErrUnusable and changes nothing, until Close.
    void RollbackFailed(int line);
    uint32_t RefuseUnusable() const;
    // A name given from outside that holds a NUL byte: FileErrorCode(EINVAL)
    // (logged), before anything touches a file; kOk otherwise.
    uint32_t RefuseBadName(const std::string& name) const;
    // Whether a change may be written now: kOk, or (logged) kErrUnusable
    // after a failed rollback, kErrNotOpen, kErrReadOnly.
    uint32_t MayWrite() const;
    // Rebuilds a damaged database in place and reports to name + ".log".
    void SelfRepair(const std::string& name);
    // Syncs the database file when the sync level is at least level (first
    // the folder, when a journal's deletion is owed to it).
    void SyncAt(ESyncLevel level);
    // Syncs the open, writable database file now, whatever the level (first
    // the folder, when a journal's deletion is owed to it), then writes the
    // record-header frees that waited for that sync.
    void SyncFile();
    // Closes a structural change's journal once the change is complete: at
    // normal and full the change goes to the device first; the deletion
    // becomes durable with the next sync (SyncOwedFolder).
    void DiscardJournal(CJournalFile& journal);
    // A journal file was removed (or is about to be) without a folder sync:
    // the next Flush or Close makes its removal durable, after the file.
    void JournalRemoved();
    // Makes a journal deletion that is still owed durable (the folder sync).
    void SyncOwedFolder();
    // The journal just turned pending, which synced the folder too.
    void FolderSyncedByJournal();
    // Writes a captured batch through a journal into the file.
    uint32_t CommitBatch(SCapturedChange& change);
    // The inter-process lock (Lock.cpp). TakeLock converts a lock already
    // held on name; kOk also when the file cannot be opened for the lock
    // (Open then reports why).
    uint32_t TakeLock(const std::string& name, ELockKind kind);
    void ReleaseLock();
    // True when the open file is recognisably a database: a right header
    // identifier with its checksum, or with the index tag where the header
    // puts the index; or the index tag or a record header where the first
    // record belongs. Anything else is never rewritten.
    bool LooksLikeDatabase();
    // Finishes or removes what an interrupted swap left beside name: the
    // backup name + ".old" and staging copies not locked by a live process.
    // Needs the exclusive lock when name exists.
    void ClearSwapLeftovers(const std::string& name);
    // Puts the checked rebuild source in the database's place (Optimize's
    // swap), keeping the old file as name + ".damaged" when keep is set.
    void SwapIn(const std::string& source, const std::string& dbName, bool keep);

    // Sharing: the share file (null or detached: exclusive), the lock of the
    // threads, and what this handle knows of the committed state.
    bool Exclusive = false;
    std::unique_ptr<CShare> Share;
    std::unique_ptr<CTurnLock> StateLock;
    uint64_t KnownSeq = 0;
    uint64_t FileDev = 0;
    uint64_t FileIno = 0;
    // A read-only handle settled a killed writer's change in memory.
    bool SettledDirty = false;
    // This handle knows the last committed change (seq), none is running,
    // and the name stands for its file: what it holds is the database.
    bool Quiet(uint64_t& seq) const;
    // Get without a file turn (CTurn::kPeek): true with the answer in r
    // when it may stand, false when the record must be read in a full turn,
    // which judges and reports whatever did not look right.
    bool PeekRecord(const SSelector& sel, void* buffer, uint32_t& r);
    // Reads the record info names into out (info.Size bytes): kOk, or
    // kErrCorrupted when the file does not hold it whole; peek: read in a
    // turn without file locks, where a failure may be a change's doing.
    uint32_t ReadStored(const SSelector& sel, const RecordInfo& info, uint8_t* out, bool peek);
    uint32_t GetInTurn(const SSelector& sel, void* buffer);
    // GetRange within its turn; peek: in a turn without file locks, where
    // kErrOther (nothing reported) asks for a full turn.
    uint32_t GetRangeInTurn(const SSelector& sel, uint64_t offset, void* buffer, uint32_t n, bool peek);
    // The running write turn's change is not described by the pages it
    // touched (a batch, a rebuild, a settling, a rollback).
    bool TurnFull = false;
    // The write turn of the running Optimize (null: none, or nested).
    CTurn* RebuildTurn = nullptr;
    // What this handle holds of the index pages is not what the file has
    // (a rollback wrote around it): the next turn loads it again.
    bool MirrorStale = false;
    // What this handle holds of the index may be partial (a load or a
    // refresh that failed midway): the next turn loads it all again.
    bool IndexStale = false;
    // Gets counted by readers, added to the header by the next write.
    std::unique_ptr<CSpreadCounter> PendingGets;
    // The record cache and the page buffer, for readers side by side.
    mutable std::mutex CacheMutex;
    std::atomic<bool> CacheFilled {false};
    mutable std::mutex PageMutex;

    IEnv* Env = &DefaultEnv();
    // The database file and its structural journals go through Capture,
    // which passes everything on to Env unless a batch is being captured.
    std::unique_ptr<CCaptureEnv> Capture;
    ESyncLevel SyncLevel = kSyncNormal;
    int LockFd = -1;
    std::string LockName;
    ELockKind LockKind = kLockShared;
    uint32_t LockWaitSeconds = 0;
    // Set while Optimize runs: its inner Close and Open keep the lock.
    bool KeepLock = false;
    std::string ShareRefusal;
    bool RepairRequested = false;
    std::string KeptOriginal;
    uint32_t RebuildResult = kOk;
    CZUFile File;
    CVEKLogfile* Log = nullptr;
    // The page buffer, the page summaries and the page-level steps.
    std::unique_ptr<CIndexPages> IndexPages;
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
    // Gathered by LoadIndex for SettleInterrupted: the free entries that still
    // name a place in the data area.
    struct SNamedPlace {
        SIndexEntry Entry;
        uint32_t Page = 0;
        uint32_t Slot = 0;
    };
    std::vector<SNamedPlace> FreedPlaces;
    std::vector<SNamedPlace> StraddlingEntries;
    // Record headers freed by Remove whose write waits for the next sync of
    // the file: until the freed entry is on the device, the record must not
    // look free on disk while its entry could still come back.
    struct SPendingFree {
        uint64_t Pos;
        uint8_t Bytes[kRecordHeaderSize];
    };
    std::vector<SPendingFree> PendingFrees;
    static constexpr size_t kMaxPendingFrees = 4096;
    bool Unusable = false;
    // A structural change's journal was deleted at normal or full and the
    // deletion is not yet durable: a journal that came back after a power
    // cut would undo the change under whatever is synced after it, so every
    // sync of the database syncs the folder first while this is set.
    bool FolderSyncOwed = false;
    std::vector<SSelector> LostRecords;
    bool CacheOn = false;
    bool CacheAll = false;
    uint32_t CacheLimit = 0;
    CBitVector CacheClasses;
    ProgressCallback Callback = nullptr;
    std::uintptr_t CallbackValue = 0;
    std::function<bool()> CancelCheck;
    std::unique_ptr<uint8_t[]> Scratch;
    uint32_t ScratchSize = 65536;
    CZUCompressor Compressor;
};

} // namespace vlx
