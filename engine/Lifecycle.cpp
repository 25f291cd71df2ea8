// Engine object: construction, Create, Close, Flush, statistics, cache
// settings, progress notifications and the result convention.
#include <cstring>
#include <ctime>
#include <exception>
#include <zlib.h>

#include "CaptureEnv.h"
#include "EngineLog.h"
#include "IndexPages.h"
#include "JournalFile.h"
#include "Share.h"
#include "TempRegistry.h"
#include "TurnLock.h"
#include "Turn.h"

namespace vlx {

CVEKBlobDB::CVEKBlobDB()
    : Share(new CShare), StateLock(new CTurnLock), Capture(new CCaptureEnv(DefaultEnv())),
      IndexPages(new CIndexPages(File, Header, Log))
{
    File.SetEnv(*Capture);
}

CVEKBlobDB::CVEKBlobDB(IEnv& env)
    : Share(new CShare), StateLock(new CTurnLock), Env(&env), Capture(new CCaptureEnv(env)),
      IndexPages(new CIndexPages(File, Header, Log))
{
    File.SetEnv(*Capture);
}

void CVEKBlobDB::SetEnv(IEnv& env)
{
    Env = &env;
    if (!File.IsOpen())
        Capture->SetBase(env);
}

void CVEKBlobDB::SyncAt(ESyncLevel level)
{
    if (SyncLevel >= level)
        SyncFile();
}

void CVEKBlobDB::SyncFile()
{
    if (File.IsOpen() && !File.IsReadOnly()) {
        SyncOwedFolder();
        File.Flush();
        WritePendingFrees();
    }
}

void CVEKBlobDB::WritePendingFrees()
{
    // Called after a sync of the file: the entries that freed these records
    // are on the device, so the records may now look free there too.
    if (PendingFrees.empty() || !File.IsOpen() || File.IsReadOnly() || Capture->Capturing())
        return;
    std::vector<SPendingFree> todo;
    todo.swap(PendingFrees);
    // One that is not written stays a record no entry names, which the next
    // Open frees.
    for (const SPendingFree& pf : todo)
        File.WriteAt(pf.Pos, pf.Bytes, kRecordHeaderSize);
}

bool CVEKBlobDB::DropPendingFree(uint64_t pos)
{
    for (size_t i = 0; i < PendingFrees.size(); ++i) {
        if (PendingFrees[i].Pos == pos) {
            PendingFrees[i] = PendingFrees.back();
            PendingFrees.pop_back();
            return true;
        }
    }
    return false;
}

void CVEKBlobDB::SyncOwedFolder()
{
    // While a batch is captured the sync would not reach the device: the
    // debt stays for a sync that does.
    if (!FolderSyncOwed || !File.IsOpen() || Capture->Capturing())
        return;
    CZUFile::SyncFolderOf(*Capture, File.GetFileName());
    FolderSyncOwed = false;
}

void CVEKBlobDB::FolderSyncedByJournal()
{
    // A pending journal's name was made durable with a folder sync (at
    // normal and full, outside a batch), and with it an owed deletion.
    if (SyncLevel != kSyncNone && !Capture->Capturing())
        FolderSyncOwed = false;
}

void CVEKBlobDB::DiscardJournal(CJournalFile& journal)
{
    // The journal's own close would sync the file, delete the journal and
    // sync the folder. The folder sync waits for the next sync of the file:
    // until then nothing written after the change was promised to survive,
    // and a journal that comes back only undoes the change as a whole, to
    // the state the file had before it, which was synced.
    if (SyncLevel != kSyncNone && !Capture->Capturing()) {
        File.Flush();
        journal.SetSync(false, &File);
        FolderSyncOwed = true;
    }
    journal.Close(true);
    if (SyncLevel != kSyncNone)
        WritePendingFrees();
}

CVEKBlobDB::~CVEKBlobDB()
{
    (void)Close(); // logged; a destructor has no one to tell
    Scratch.reset();
}

uint32_t CVEKBlobDB::Convert(int line)
{
    try {
        throw;
    } catch (const CZUException& e) {
        if (Log)
            Log->AddError(e, line, kEngineSrc);
        return e.GetCode();
    } catch (const std::exception& e) {
        if (Log)
            Log->AddError(e, line, kEngineSrc);
        return kErrFramework;
    } catch (...) {
        if (Log)
            Log->AddError(std::string(), line, kEngineSrc);
        return kErrOther;
    }
}

void CVEKBlobDB::RollbackFailed(int line)
{
    Convert(line);
    Unusable = true;
    VERRCODE(kErrUnusable, "Rollback failed: close and reopen the database");
}

uint32_t CVEKBlobDB::RefuseUnusable() const
{
    VERRCODE(kErrUnusable, "");
    return kErrUnusable;
}

bool CVEKBlobDB::Assert(bool cond, int line)
{
    if (!cond && Log && Log->GetVerbosity() > 3)
        Log->AddError(std::string("ASSERT failed"), line, kEngineSrc);
    return cond;
}

std::string CVEKBlobDB::JournalName() const
{
    return CJournalFile::JournalName(File.GetFileName());
}

void EncodeHeaderBlock(const SDbHeader& h, uint8_t* out)
{
    h.Encode(out);
    Put32(out + kHeaderSize, static_cast<uint32_t>(crc32(crc32(0L, Z_NULL, 0), out, kHeaderSize)));
}

void CVEKBlobDB::WriteHeader(const SDbHeader& h)
{
    uint8_t raw[kHeaderSize + kChecksumSize];
    EncodeHeaderBlock(h, raw);
    File.Seek(0, SeekBegin);
    File.Write(raw, sizeof raw);
}

bool CVEKBlobDB::ReadHeader()
{
    ZeroFrom = UINT64_MAX;
    uint8_t raw[kHeaderSize + kChecksumSize] = {};
    File.Seek(0, SeekBegin);
    File.BeginCheckSum();
    const uint32_t got = File.Read(raw, kHeaderSize);
    const uint32_t computed = File.EndCheckSum();
    File.Read(raw + kHeaderSize, kChecksumSize);
    Header.Decode(raw);
    return got == kHeaderSize && StoredHeaderChecksum(raw) == computed;
}

uint32_t CVEKBlobDB::ReadFull(uint64_t pos, void* buf, uint32_t n)
{
    const uint32_t got = File.ReadAt(pos, buf, n);
    if (got < n)
        std::memset(static_cast<uint8_t*>(buf) + got, 0, n - got);
    return got;
}

void CVEKBlobDB::EnsureScratch(uint32_t n)
{
    if (!Scratch || ScratchSize < n) {
        Scratch.reset();
        ScratchSize = n > 65536 ? n : 65536;
        Scratch.reset(new uint8_t[ScratchSize]);
    }
}

CResult CVEKBlobDB::Create(const std::string& given, uint32_t flags)
{
    VLOG(1, "+ Creating new feature database");
    VFMT(1, "  %s", 1, 0, nullptr, given);
    // Through a symbolic link (a dangling one too) the database is made
    // where the link points, and the link keeps naming it.
    const std::string name = ResolveLinks(*Env, given);
    (void)Close(); // logged; the new file is what counts
    const uint32_t result = Guarded(__LINE__, [&]() -> uint32_t {
        // An existing file is only replaced when no other program holds it;
        // a new one is locked as soon as it is there.
        const uint32_t locked = TakeLock(name, kLockExclusive);
        if (locked != kOk)
            return locked;
        // A journal beside the name belongs to the file being replaced. Kept,
        // it would fail the new database's first structural change, and a
        // later writable Open would replay the old file's bytes into the new
        // one. It goes (durably) before the file is replaced.
        const std::string journal = CJournalFile::JournalName(name);
        if (CZUFile::FileExists(*Env, journal)) {
            CZUFile::DeleteFile(*Env, journal);
            if (SyncLevel != kSyncNone)
                CZUFile::SyncFolderOf(*Env, name);
        }
        File.Create(name, false);
        if (LockFd < 0 && TakeLock(name, kLockExclusive) != kOk)
            VRAISE(kErrInUse);
        const bool share = !Exclusive && !IsHeld(name);
        IndexPages->AllocateBuffer();
        EnsureScratch(65536);
        Header = SDbHeader();
        std::memcpy(Header.Id, kDbId, 8);
        Header.Version = kNewVersion;
        Header.DataNext = kFirstRecordOfs;
        Header.IndexOfs = kFirstRecordOfs;
        Header.Flags = flags;
        WriteHeader(Header);
        File.Write(kIndexTag, 4);
        File.Flush();
        // The new name too, so that a database that Create returned is found.
        if (SyncLevel != kSyncNone)
            CZUFile::SyncFolderOf(*Env, name);
        ZeroFrom = Header.IndexOfs;
        if (share && JoinShare(name, false)) {
            // The new file is held shared from now on, like any shared
            // handle holds its database, and the area names it.
            IndexPages->Mirror.Clear();
            {
                CTurn turn(*this, kTurnWrite, true);
                if (turn.Result != kOk)
                    return turn.Result;
                TurnFull = true;
                PublishFile(true);
            }
            if (LockFd >= 0 && Env->Lock(LockFd, kLockShared, false) == 0)
                LockKind = kLockShared;
        } else if (share) {
            Share->Detach();
        }
        return kOk;
    });
    if (result != kOk)
        VERRCODE(result, "");
    VLOG(1, "- Done");
    return result;
}

void CVEKBlobDB::WriteLoggedLines()
{
    VFMTL(2, "  Version....................: %lu", Header.Version);
    VFMTL(2, "  File size..................: %I64u", File.GetFileSize());
    VFMTL(2, "  Records from index.........: %lu", RecordIndex.size());
    VFMTL(2, "  Index starts at............: %I64u", Header.IndexOfs);
    VFMTL(2, "  Pages in index.............: %lu", Header.Pages);
    VFMTL(2, "  Next data offset...........: %I64u", Header.DataNext);
    VFMTL(2, "  Allocs.....................: %lu", Header.Allocs);
    VFMTL(2, "  ReAllocs...................: %lu", Header.ReAllocs);
    VFMTL(2, "  Removes....................: %lu", Header.Removes);
    VFMTL(2, "  Sets.......................: %lu", Header.Sets);
    VFMTL(2, "  Gets.......................: %lu", Header.Gets);
    VFMTL(2, "  Last optimized.............: %lu", Header.LastOptimized);
}

CResult CVEKBlobDB::Close()
{
    VLOG(1, "+ Closing feature database");
    uint32_t result = kOk;
    if (File.IsOpen()) {
        // A shared writer's last writes (the put-off frees) take a turn; a
        // turn that does not come drops them (the next Open settles them).
        std::unique_ptr<CTurn> turn;
        if (IsShared() && !File.IsReadOnly()) {
            turn = std::make_unique<CTurn>(*this, kTurnWrite);
            if (turn->Result != kOk)
                PendingFrees.clear();
        }
        result = Guarded(__LINE__, [&]() -> uint32_t {
            if (File.IsReadOnly())
                File.Flush();
            else
                SyncFile();
            WriteLoggedLines();
            ClearIndex();
            File.Close();
            return kOk;
        });
        // Whatever failed above, the file must not stay open.
        File.Abort();
        ClearIndex();
    }
    if (!KeepLock && Share) {
        Share->Detach();
        IndexPages->Mirror.On = false;
    }
    // A new environment given while the file was open serves from now on.
    Capture->SetBase(*Env);
    Unusable = false;
    FolderSyncOwed = false;
    PendingFrees.clear();
    FreedPlaces.clear();
    ClassCounts.clear();
    IndexPages->Release();
    Scratch.reset();
    ScratchSize = 0;
    if (!KeepLock)
        ReleaseLock();
    if (result != kOk)
        VERRCODE(result, "");
    VLOG(1, "- Done");
    return result;
}

CResult CVEKBlobDB::Flush()
{
    VLOG(2, "+ Flushing feature database");
    CTurn turn(*this, kTurnWrite);
    if (turn.Result != kOk)
        return turn.Result;
    if (Unusable)
        return RefuseUnusable();
    const uint32_t result = Guarded(__LINE__, [&]() -> uint32_t {
        SyncFile();
        return kOk;
    });
    if (result != kOk)
        VERRCODE(result, "");
    VLOG(2, "- Done");
    return result;
}

void CVEKBlobDB::ClearIndex()
{
    RecordIndex.clear();
    Cache.clear();
}

CResult CVEKBlobDB::GetStats(SStats& stats)
{
    // Within the turn: a rebuild of another thread closes and reopens the
    // file, and its state is only settled for those who wait for it.
    CTurn turn(*this, kTurnRead);
    if (turn.Result != kOk)
        return turn.Result;
    if (Unusable)
        return RefuseUnusable();
    if (!File.IsOpen())
        return kErrNotOpen;
    const uint32_t result = Guarded(__LINE__, [&]() -> uint32_t {
        SStats s;
        s.Version = Header.Version;
        s.FileSize = static_cast<int64_t>(File.GetFileSize());
        s.Flags = Header.Flags;
        s.Allocs = Header.Allocs;
        s.Removes = Header.Removes;
        s.ReAllocs = Header.ReAllocs;
        s.Sets = Header.Sets;
        s.Gets = Header.Gets + PendingGets.load();
        s.ChangesAtOptimize = Header.ChangesAtOptimize;
        s.LastOptimized = Header.LastOptimized;
        stats = s;
        return kOk;
    });
    return result;
}

int64_t CVEKBlobDB::GetFileSize()
{
    CTurn turn(*this, kTurnRead);
    if (turn.Result != kOk)
        VRAISE(turn.Result);
    if (Unusable)
        VRAISE(kErrUnusable);
    return static_cast<int64_t>(File.GetFileSize());
}

void CVEKBlobDB::MarkOptimized()
{
    if (!File.IsOpen() || File.IsReadOnly())
        return;
    CTurn turn(*this, kTurnWrite);
    if (turn.Result != kOk)
        VRAISE(turn.Result);
    if (Unusable || !File.IsOpen())
        return;
    Header.ChangesAtOptimize = Header.Removes + Header.ReAllocs;
    Header.LastOptimized = static_cast<uint32_t>(std::time(nullptr));
    WriteHeader(Header);
}

void CVEKBlobDB::SetCacheOptions(bool on, uint32_t limit, bool all)
{
    CacheOn = on;
    CacheLimit = limit;
    CacheAll = all;
}

void CVEKBlobDB::SetCacheClass(uint16_t recordClass, bool on)
{
    if (on) {
        if (recordClass >= CacheClasses.Size())
            CacheClasses.Grow(static_cast<uint64_t>(recordClass) + 33);
        CacheClasses.Set(recordClass);
    } else {
        CacheClasses.RangeCheck(recordClass);
        CacheClasses.Clear(recordClass);
    }
}

namespace {
uint64_t CacheKey(const CVEKBlobDB::SSelector& sel)
{
    return static_cast<uint64_t>(sel.Class) << 32 | sel.Oid;
}
} // namespace

void CVEKBlobDB::FreeCachedRecords()
{
    std::lock_guard<std::mutex> g(CacheMutex);
    Cache.clear();
    CacheFilled = false;
}

void CVEKBlobDB::DropCachedRecord(const SSelector& sel)
{
    if (!Cache.empty())
        Cache.erase(CacheKey(sel));
}

const uint8_t* CVEKBlobDB::GetCachedRecord(const SSelector& sel) const
{
    if (Cache.empty())
        return nullptr;
    const auto it = Cache.find(CacheKey(sel));
    return it == Cache.end() ? nullptr : it->second.get();
}

void CVEKBlobDB::CacheRecord(const SSelector& sel, const RecordInfo& info, const uint8_t* src)
{
    if (!CacheOn || info.Size == 0)
        return;
    if (!CacheAll && !CacheClasses.Test(sel.Class))
        return;
    std::unique_ptr<uint8_t[]> copy(new uint8_t[info.CmprSize > 0 ? info.CmprSize : 1]);
    std::memcpy(copy.get(), src, info.CmprSize);
    Cache[CacheKey(sel)] = std::move(copy);
    CacheFilled = true;
}

void CVEKBlobDB::Notify(ECBMessage kind, uint32_t a, uint32_t b, const char* text)
{
    if (!Callback)
        return;
    try {
        Callback(kind, a, b, CallbackValue, text);
    } catch (...) {
        Convert(__LINE__);
    }
}

} // namespace vlx
