// Turns: how the operations of many threads and handles on one database
// take their turns, and how a handle catches up with what the others
// committed (docs/concurrency.md).
//
// Every public operation takes a turn first. An exclusive handle takes only
// the lock of its own threads. A shared handle takes, in this order, the
// turn locks of the share file (readers: G and D shared; writers: W, G and D
// exclusive) and then the lock of its threads; within them it compares what
// it knows with the share area and, when another handle committed since,
// reads again what changed: the header, and the index pages the area names,
// or the whole index when the area does not know them all.
#include <algorithm>
#include <cstring>
#include <thread>

#include "EngineLog.h"
#include "IndexPages.h"
#include "JournalFile.h"
#include "Share.h"
#include "Turn.h"
#include "TurnLock.h"

namespace vlx {

namespace {

// The turns this thread holds, by handle: an operation that runs inside
// another of the same handle (a batch's Set, a rebuild's reopen) is already
// in its turn.
struct SHeldTurn {
    const void* Db;
    int Kind;
};
thread_local std::vector<SHeldTurn> t_held;

} // namespace

CVEKBlobDB::CTurn::CTurn(CVEKBlobDB& db, ETurnKind kind, bool forOpen, bool evenReadOnly) : Db(db), Kind(kind)
{
    // A handle inherited through fork() takes no turn (its locks are the
    // parent's) and touches nothing.
    if (db.OpenedInOtherProcess()) {
        Result = kErrOtherProcess;
        return;
    }
    Begin(forOpen, evenReadOnly);
}

CVEKBlobDB::CTurn::CTurn(CVEKBlobDB& db, EPeek) : Db(db), Kind(kTurnRead)
{
    if (db.OpenedInOtherProcess()) {
        Result = kErrOtherProcess;
        return;
    }
    bool held = false;
    for (const SHeldTurn& h : t_held)
        held = held || h.Db == &db;
    if (!held && db.IsShared() && db.File.IsOpen()) {
        // The threads' lock keeps this handle's own writers out, and with
        // them every change of what it holds in memory; the other handles
        // change the file only inside a change the area shows.
        LockState();
        if (db.IsShared() && db.File.IsOpen() && db.Quiet(PeekSeq)) {
            Peek = true;
            t_held.push_back({&db, Kind});
            Registered = true;
            return;
        }
        UnlockState();
    }
    Begin(false, false);
}

bool CVEKBlobDB::CTurn::PeekHeld() const
{
    if (!Peek)
        return true;
    // The bytes were read by a system call that has returned: what the area
    // says now is newer than they are.
    uint64_t seq = 0;
    return Db.Quiet(seq) && seq == PeekSeq;
}

bool CVEKBlobDB::Quiet(uint64_t& seq) const
{
    if (Unusable || MirrorStale || IndexStale || SettledDirty)
        return false;
    // Dirty before Seq: a change that began after Dirty was read has not
    // committed before Seq is read, or Seq shows it.
    if (Share->Dirty())
        return false;
    seq = Share->Seq();
    if (seq != KnownSeq)
        return false;
    uint64_t dev = 0, ino = 0;
    Share->FileId(dev, ino);
    return dev == FileDev && ino == FileIno;
}

void CVEKBlobDB::CTurn::Begin(bool forOpen, bool evenReadOnly)
{
    CVEKBlobDB& db = Db;
    for (const SHeldTurn& h : t_held) {
        if (h.Db != &db)
            continue;
        Nested = true;
        if (h.Kind < Kind) {
            // A change from inside a read hold would wait for itself.
            Result = kErrOther;
            if (db.Log)
                db.Log->AddError(kErrOther, "A change was asked for inside a read hold", __LINE__, kEngineSrc);
        }
        return;
    }
    // A handle opened for reading refuses changes itself.
    if (Kind == kTurnWrite && db.File.IsOpen() && db.File.IsReadOnly() && !evenReadOnly)
        Kind = kTurnRead;
    for (;;) {
        if (db.IsShared() && db.File.IsOpen()) {
            Result = Acquire(forOpen);
            break;
        }
        LockState();
        // A rebuild of another thread may have had the file closed for a
        // moment: once it is open again, the turn is taken on the share file.
        if (!(db.IsShared() && db.File.IsOpen()))
            break;
        UnlockState();
    }
    if (Result == kOk) {
        t_held.push_back({&db, Kind});
        Registered = true;
        if (Kind == kTurnWrite)
            db.Header.Gets += db.PendingGets->Take();
    }
}
void CVEKBlobDB::CTurn::LockState()
{
    if (Kind == kTurnWrite)
        Db.StateLock->lock();
    else
        Db.StateLock->lock_shared();
    StateHeld = true;
}
void CVEKBlobDB::CTurn::UnlockState()
{
    if (!StateHeld)
        return;
    if (Kind == kTurnWrite)
        Db.StateLock->unlock();
    else
        Db.StateLock->unlock_shared();
    StateHeld = false;
}
void CVEKBlobDB::CTurn::EndFileTurn()
{
    if (Fd >= 0)
        Db.Share->EndTurn(Fd);
    Fd = -1;
}

uint32_t CVEKBlobDB::CTurn::Acquire(bool forOpen)
{
    CVEKBlobDB& db = Db;
    const auto deadline = db.TurnDeadline();
    for (;;) {
        const int r = Kind == kTurnWrite ? db.Share->BeginWrite(deadline, Fd) : db.Share->BeginRead(deadline, Fd);
        if (r < 0) {
            Fd = -1;
            const uint32_t code = r == -EWOULDBLOCK ? kErrInUse : FileErrorCode(-r);
            if (db.Log)
                db.Log->AddError(code, code == kErrInUse ? "No turn: the database is held by another program" : "Turn",
                                 __LINE__, kEngineSrc);
            return code;
        }
        if (Kind == kTurnRead && !db.StateLock->try_lock_shared()) {
            // While a reader holds D, only a rebuild of this same handle
            // (its gate lowered for the other handles) can hold the
            // threads' lock: the reader waits for it outside the file turn,
            // or the rebuild could not raise its gate again.
            EndFileTurn();
            db.StateLock->lock_shared();
            db.StateLock->unlock_shared();
            continue;
        }
        if (Kind == kTurnRead) {
            StateHeld = true;
        } else {
            LockState();
            // The change begins here: what the catch-up below settles of a
            // killed writer's change (a journal put back, entries freed) is
            // part of it, and is published with it.
            db.IndexPages->Mirror.Touched.clear();
            db.TurnFull = false;
        }
        if (forOpen || !db.NeedsCatchUp(Kind))
            break;
        if (Kind == kTurnRead) {
            db.StateLock->unlock_shared();
            db.StateLock->lock();
        }
        bool upgrade = false;
        const uint32_t c = db.CatchUp(Kind, upgrade);
        if (Kind == kTurnRead) {
            db.StateLock->unlock();
            db.StateLock->lock_shared();
        }
        if (c == kOk && !upgrade)
            break;
        UnlockState();
        EndFileTurn();
        if (c != kOk)
            return c;
        // A write turn settles what the killed writer left; then the read
        // begins again.
        CTurn settle(db, kTurnWrite);
        if (settle.Result != kOk)
            return settle.Result;
    }
    if (Kind == kTurnWrite)
        db.Share->BeginChange();
    return kOk;
}

void CVEKBlobDB::CTurn::Release()
{
    if (Nested)
        return;
    if (Registered) {
        for (auto it = t_held.rbegin(); it != t_held.rend(); ++it) {
            if (it->Db == &Db) {
                t_held.erase(std::next(it).base());
                break;
            }
        }
        Registered = false;
    }
    // A handle closed within its turn (a batch that failed past its commit
    // point) has left the sharing: its change stays marked as running, and
    // the next writer finishes it.
    if (Fd >= 0 && Kind == kTurnWrite && StateHeld && Db.IsShared())
        Db.EndWriteTurn();
    UnlockState();
    EndFileTurn();
}

void CVEKBlobDB::CTurn::LowerGate()
{
    if (Nested || Fd < 0 || Kind != kTurnWrite || GateDown)
        return;
    Db.EndWriteTurn();
    Db.Share->LowerGate(Fd);
    GateDown = true;
}

uint32_t CVEKBlobDB::CTurn::RaiseGate()
{
    if (!GateDown)
        return kOk;
    if (Db.Share->RaiseGate(Db.TurnDeadline(), Fd) < 0) {
        if (Db.Log)
            Db.Log->AddError(kErrInUse, "The readers of the database did not leave in time for the swap", __LINE__,
                             kEngineSrc);
        return kErrInUse;
    }
    GateDown = false;
    Db.IndexPages->Mirror.Touched.clear();
    Db.TurnFull = true;
    Db.Share->BeginChange();
    return kOk;
}

CVEKBlobDB::CReadHold::CReadHold(CVEKBlobDB& db) : Turn(new CTurn(db, kTurnRead)) {}

CVEKBlobDB::CReadHold::~CReadHold() { delete Turn; }

CResult CVEKBlobDB::CReadHold::Result() const { return Turn->Result; }

CVEKBlobDB::CWriteHold::CWriteHold(CVEKBlobDB& db) : Turn(new CTurn(db, kTurnWrite)) {}

CVEKBlobDB::CWriteHold::~CWriteHold() { delete Turn; }

CResult CVEKBlobDB::CWriteHold::Result() const { return Turn->Result; }

bool CVEKBlobDB::IsShared() const { return Share && Share->Attached(); }

std::chrono::steady_clock::time_point CVEKBlobDB::TurnDeadline() const
{
    return std::chrono::steady_clock::now() + std::chrono::seconds(std::max(LockWaitSeconds, kTurnWait));
}

bool CVEKBlobDB::NeedsCatchUp(ETurnKind kind) const
{
    // An unusable handle refuses every operation: nothing to catch up with.
    if (Unusable)
        return false;
    if (MirrorStale || IndexStale)
        return true;
    uint64_t dev = 0, ino = 0;
    Share->FileId(dev, ino);
    if (dev != FileDev || ino != FileIno || Share->Seq() != KnownSeq)
        return true;
    if (Share->Dirty())
        return kind == kTurnWrite || !SettledDirty;
    return false;
}

uint32_t CVEKBlobDB::CatchUp(ETurnKind kind, bool& upgrade)
{
    return Guarded(__LINE__, [&]() -> uint32_t {
        // A handle that may not write reads nothing again while a journal is
        // pending: whatever the share area says, the journal file decides.
        if (File.IsReadOnly()) {
            const uint32_t refused = JournalVerdictForReading();
            if (refused != kOk)
                return refused;
        }
        uint64_t dev = 0, ino = 0;
        Share->FileId(dev, ino);
        if (dev != FileDev || ino != FileIno) {
            SFileStat named;
            const bool haveName = Env->Stat(File.GetFileName(), named) == 0;
            if (haveName && named.Dev == dev && named.Ino == ino) {
                // A rebuild of another handle put a new file in the
                // database's place.
                SwitchFile();
            } else if (haveName && named.Dev == FileDev && named.Ino == FileIno) {
                // The area names another file than the database: made
                // before this file was (a rebuild without sharing). What the
                // area says of changes is not about this file.
                LoadAgain(Share->Dirty(), kind == kTurnWrite);
                if (Share->Writable())
                    KnownSeq = Share->SetFile(FileDev, FileIno);
                else
                    KnownSeq = Share->Seq();
                SettledDirty = false;
                MirrorStale = false;
                return kOk;
            }
            // Otherwise the name is gone or names a third file: this handle
            // goes on with the file it has.
        }
        if (Share->Dirty() && !(kind == kTurnRead && SettledDirty && KnownSeq == Share->Seq())) {
            // A rebuild killed after its rename but before it said so in the
            // area: the name stands for its new file, which is the database.
            SFileStat named;
            if (Env->Stat(File.GetFileName(), named) == 0 && (named.Dev != FileDev || named.Ino != FileIno)) {
                SwitchFile();
                if (Share->Writable())
                    KnownSeq = Share->SetFile(FileDev, FileIno);
            }
            if (kind == kTurnWrite) {
                // A writer was killed within its change: the journal of a
                // structural change goes back first, then what a stopped
                // Set or Remove left is settled, as an Open would.
                const std::string journalName = JournalName();
                if (CZUFile::FileExists(*Env, journalName)) {
                    VWARN(1, "Recovering database file from journal file");
                    CJournalFile journal(Log, *Env);
                    journal.SetSync(SyncLevel != kSyncNone, &File);
                    JournalRemoved();
                    journal.Restore(journalName, File);
                }
                LoadAgain(true, true);
                TurnFull = true;
                MirrorStale = false;
                return kOk;
            }
            // A reader of a writable handle asks a write turn to settle it.
            // A handle opened for reading settles it in what it holds, as a
            // read-only Open does; a pending journal (a structural change) a
            // writer must put back first.
            if (!File.IsReadOnly()) {
                upgrade = true;
                return kOk;
            }
            LoadAgain(true, false);
            SettledDirty = true;
            KnownSeq = Share->Seq();
            MirrorStale = false;
            return kOk;
        }
        // A rollback of this handle wrote around its copy of the pages; what
        // it holds otherwise is what the file has.
        if (MirrorStale && !IndexStale)
            ReloadMirror();
        if (Share->Seq() != KnownSeq || IndexStale) {
            std::vector<uint32_t> pages;
            const uint64_t now = Share->Seq();
            if (IndexStale || !Share->PagesSince(KnownSeq, pages) || !RefreshPages(pages))
                LoadAgain(false, false);
            KnownSeq = now;
            SettledDirty = false;
        }
        return kOk;
    });
}

void CVEKBlobDB::LoadAgain(bool settle, bool write)
{
    // The record frees this handle put off name places another handle may
    // have taken since. They go before anything here can sync the file: the
    // settling below does, and a sync writes them.
    PendingFrees.clear();
    IndexStale = true; // until the load is through
    IndexPages->Invalidate();
    IndexPages->ClearPageSpace();
    IndexPages->Mirror.Clear();
    ZeroFrom = UINT64_MAX;
    if (!ReadHeader()) {
        VERRCODE(kErrChecksum, "");
        VRAISE(kErrChecksum);
    }
    if (!Header.HasValidId()) {
        VERRCODE(kErrBadId, "");
        VRAISE(kErrBadId);
    }
    LoadIndex();
    if (settle)
        SettleInterrupted(write);
    IndexStale = false;
    MirrorStale = false;
}

void CVEKBlobDB::ReloadMirror()
{
    MirrorStale = true;
    auto& mirror = IndexPages->Mirror;
    mirror.Clear();
    IndexPages->Invalidate();
    for (uint32_t p = 0; p < Header.Pages; ++p) {
        IndexPages->LoadPage(p);
        mirror.Copy(p, IndexPages->Buffer());
    }
    MirrorStale = false;
}

bool CVEKBlobDB::RefreshPages(std::vector<uint32_t> pages)
{
    const SDbHeader before = Header;
    IndexStale = true; // until every page is through
    if (!ReadHeader() || !Header.HasValidId() || Header.Pages < before.Pages)
        return false;
    // What this handle knew of the file's zeros no longer holds: another
    // writer may have used those places.
    ZeroFrom = UINT64_MAX;
    IndexPages->Invalidate();
    for (uint32_t p = before.Pages; p < Header.Pages; ++p)
        pages.push_back(p);
    std::sort(pages.begin(), pages.end());
    pages.erase(std::unique(pages.begin(), pages.end()), pages.end());
    static const uint8_t kNone[kPageSize] = {};
    auto& mirror = IndexPages->Mirror;
    for (uint32_t p : pages) {
        if (p >= Header.Pages)
            return false;
        IndexPages->LoadPage(p);
        const uint8_t* now = IndexPages->Buffer();
        if (std::memcmp(now, kPageTag, 4) != 0 || PageNumber(now) != p)
            return false;
        const uint8_t* was = mirror.Page(p) ? mirror.Page(p) : kNone;
        const uint8_t* a = was + kEntrySize;
        const uint8_t* b = now + kEntrySize;
        for (uint32_t slot = 1; slot <= kEntriesPerPage; ++slot, a += kEntrySize, b += kEntrySize) {
            if (std::memcmp(a, b, kEntrySize) == 0)
                continue;
            if (!EntryIsFree(a)) {
                // The record this slot named: gone, unless it is named from
                // another slot by now.
                const SSelector sel(EntryClass(a), EntryOid(a));
                auto it = RecordIndex.find(sel);
                if (it != RecordIndex.end() && it->second.Page == p && it->second.Slot == slot) {
                    RecordIndex.erase(it);
                    auto cc = ClassCounts.find(sel.Class);
                    if (cc != ClassCounts.end() && cc->second > 0)
                        --cc->second;
                }
                DropCachedRecord(sel);
            }
            if (!EntryIsFree(b)) {
                SIndexEntry e;
                e.Decode(b);
                RecordInfo info;
                info.Offset = e.Offset;
                info.Page = p;
                info.Slot = static_cast<uint16_t>(slot);
                info.Size = e.Size;
                info.CmprSize = std::min(e.CmprSize, e.Alloc);
                const SSelector sel(e.Class, e.Oid);
                auto it = RecordIndex.find(sel);
                if (it != RecordIndex.end()) {
                    it->second = info;
                } else {
                    RecordIndex.emplace(sel, info);
                    ++ClassCounts[sel.Class];
                }
                DropCachedRecord(sel);
            }
        }
        mirror.Copy(p, now);
        UpdatePageSpace(p, true);
    }
    PendingFrees.clear();
    IndexStale = false;
    return true;
}

void CVEKBlobDB::SwitchFile()
{
    const std::string name = File.GetFileName();
    const bool readOnly = File.IsReadOnly();
    VLOG(1, "The database was rebuilt by another handle: going on with the new file");
    File.Abort();
    // Nothing was changed in this turn yet: the file to go on with is the
    // one the name stands for.
    ReleaseLock();
    File.Open(name, readOnly, false);
    // Marking the new file, the handle finds out whether its share file is
    // still the database's: if not, it stays off the new file.
    if (const uint32_t locked = TakeLock(name, kLockShared); locked != kOk)
        VRAISE(locked);
    SFileStat st;
    if (Env->FStat(File.Descriptor(), st) == 0) {
        FileDev = st.Dev;
        FileIno = st.Ino;
    }
    LoadAgain(false, false);
}

void CVEKBlobDB::EndWriteTurn()
{
    auto& mirror = IndexPages->Mirror;
    // A handle whose rollback failed leaves the change marked as running:
    // the next writer settles it. Pages appended to the index are among the
    // touched ones; an index moved by a resize keeps its pages as they were.
    if (!Unusable)
        KnownSeq = Share->Commit(mirror.Touched, TurnFull || MirrorStale);
    mirror.Touched.clear();
    TurnFull = false;
}

uint32_t CVEKBlobDB::JoinShare(const std::string& name, bool readOnly)
{
    if (!Share->Attached()) {
        const int r = Share->Attach(*Env, name, !readOnly);
        if (r > 0) {
            ShareRefusal = Share->RefusalText(r);
            VERRCODE(kErrInUse, ShareRefusal);
            return kErrInUse;
        }
        if (r < 0) {
            // A missing database is the open's to report.
            if (r != -ENOENT)
                VWARN(1, "The database cannot be shared from here (" + std::string(std::strerror(-r)) +
                             "): " + (readOnly ? "read alone" : "written alone"));
            IndexPages->Mirror.On = false;
            return kOk;
        }
    }
    IndexPages->Mirror.On = true;
    return kOk;
}

uint32_t CVEKBlobDB::MarkShared(const std::string& name)
{
    // The new mark first, then the old ones go: the database is never
    // without one while this handle uses it. Marked while its share file
    // was still under the name, it is safe: a first holder of any later one
    // finds the mark and stays out.
    const int mark = Share->Mark(name);
    if (!Share->StillNamed()) {
        if (mark >= 0)
            Share->DropMark(mark);
        ShareRefusal = Share->RefusalText(CShare::kRefusedReplaced);
        VERRCODE(kErrInUse, ShareRefusal);
        return kErrInUse;
    }
    if (mark >= 0)
        Share->DropMarksBut(mark);
    return kOk;
}

void CVEKBlobDB::PublishFile(bool writable)
{
    SFileStat st;
    if (Env->FStat(File.Descriptor(), st) == 0) {
        FileDev = st.Dev;
        FileIno = st.Ino;
    }
    uint64_t dev = 0, ino = 0;
    Share->FileId(dev, ino);
    if ((dev != FileDev || ino != FileIno) && (writable || Share->Writable()))
        KnownSeq = Share->SetFile(FileDev, FileIno);
    else
        KnownSeq = Share->Seq();
    SettledDirty = !writable && Share->Dirty();
    MirrorStale = false;
    IndexStale = false;
}

} // namespace vlx
