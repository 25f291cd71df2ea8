// Engine object: construction, Create, Close and Flush.
#include <cstring>
#include <ctime>
#include <exception>
#include <pthread.h>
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

namespace {

// Registers the fork counter once, before any handle can be inherited.
void WatchForks(void (*count)())
{
    static const bool registered = ::pthread_atfork(nullptr, nullptr, count) == 0;
    (void)registered;
}

} // namespace

void CVEKBlobDB::CountForks() { Forks.fetch_add(1, std::memory_order_relaxed); }

CVEKBlobDB::CVEKBlobDB()
    : Share(new CShare), StateLock(new CTurnLock), PendingGets(new CSpreadCounter),
      Capture(new CCaptureEnv(DefaultEnv())), IndexPages(new CIndexPages(File, Header, Log))
{
    File.SetEnv(*Capture);
    WatchForks(&CountForks);
    OpenedIn.store(Forks.load(std::memory_order_relaxed), std::memory_order_relaxed);
}

CVEKBlobDB::CVEKBlobDB(IEnv& env)
    : Share(new CShare), StateLock(new CTurnLock), PendingGets(new CSpreadCounter), Env(&env),
      Capture(new CCaptureEnv(env)), IndexPages(new CIndexPages(File, Header, Log))
{
    File.SetEnv(*Capture);
    WatchForks(&CountForks);
    OpenedIn.store(Forks.load(std::memory_order_relaxed), std::memory_order_relaxed);
}

bool CVEKBlobDB::HoldsFiles() const { return File.IsOpen() || LockFd >= 0 || (Share && Share->Attached()); }

void CVEKBlobDB::LetGoInherited()
{
    // Nothing is logged: the log and its lock are the parent's too.
    File.Abort();
    if (LockFd >= 0)
        Env->Close(LockFd);
    LockFd = -1;
    LockName.clear();
    LockKind = kLockShared;
    // A share whose pool another thread of the parent held at the fork can
    // never be taken again here: it is left as it is, and a new one serves.
    if (!Share->Abandon()) {
        (void)Share.release();
        Share = std::make_unique<CShare>();
    }
    IndexPages->Mirror.On = false;
    ClearIndex();
    ForgetFileState();
    KeepLock = false;
    OpenedIn.store(Forks.load(std::memory_order_relaxed), std::memory_order_relaxed);
}

void CVEKBlobDB::SetEnv(IEnv& env)
{
    Env = &env;
    if (!File.IsOpen())
        Capture->SetBase(env);
}

CVEKBlobDB::~CVEKBlobDB()
{
    (void)Close(); // logged; a destructor has no one to tell
    Scratch.reset();
}

CResult CVEKBlobDB::Create(const std::string& given, uint32_t flags)
{
    VLOG(1, "+ Creating new feature database");
    VFMT(1, "  %s", 1, 0, nullptr, given);
    if (const uint32_t bad = RefuseBadName(given); bad != kOk) {
        (void)Close();
        VLOG(1, "- Done");
        return bad;
    }
    // Through a symbolic link (a dangling one too) the database is made
    // where the link points, and the link keeps naming it.
    const std::string name = ResolveLinks(*Env, given);
    (void)Close(); // logged; the new file is what counts
    ShareRefusal.clear();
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
        // At none the new name, and the old journal's going, become durable
        // with the first Flush or Close.
        JournalRemoved();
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
        if (share) {
            const uint32_t joined = JoinShare(name, false);
            if (joined != kOk)
                return joined;
        }
        if (IsShared()) {
            // The new file is held shared from now on, like any shared
            // handle holds its database, marked, and the area names it.
            if (const uint32_t marked = MarkShared(name); marked != kOk)
                return marked;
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
    if (OpenedInOtherProcess()) {
        LetGoInherited();
        return kErrOtherProcess;
    }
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
    ForgetFileState();
    if (!KeepLock)
        ReleaseLock();
    // What the handle takes from now on belongs to this process.
    OpenedIn.store(Forks.load(std::memory_order_relaxed), std::memory_order_relaxed);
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

void CVEKBlobDB::ForgetFileState()
{
    // A new environment given while the file was open serves from now on.
    Capture->SetBase(*Env);
    Unusable = false;
    FolderSyncOwed = false;
    PendingFrees.clear();
    FreedPlaces.clear();
    StraddlingEntries.clear();
    ClassCounts.clear();
    IndexPages->Release();
    Scratch.reset();
    ScratchSize = 0;
}

void CVEKBlobDB::ClearIndex()
{
    RecordIndex.clear();
    Cache.clear();
}

} // namespace vlx
