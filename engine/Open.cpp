// Opening a database: journal recovery, header checks, index load and the
// self-repair of a damaged file.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

#include "SafeFile.h"
#include "ZUSupport.h"

#include "EngineLog.h"
#include "IndexPages.h"
#include "JournalFile.h"
#include "TempRegistry.h"
#include "Share.h"
#include "Turn.h"
#include "Verify.h"

namespace vlx {

CResult CVEKBlobDB::Open(const std::string& given, bool readOnly)
{
    VLOG(1, "+ Opening feature database");
    VFMT(1, "  %s", 1, 0, nullptr, given);
    if (const uint32_t bad = RefuseBadName(given); bad != kOk) {
        (void)Close();
        VLOG(1, "- Done");
        return bad;
    }
    // Through a symbolic link the real file is opened: its journal, the
    // rebuilt file that replaces it and what a repair keeps lie beside it.
    const std::string name = ResolveLinks(*Env, given);
    (void)Close(); // logged; the new file is what counts
    if (!KeepLock)
        KeptOriginal.clear();
    // A shared open holds the database shared (flock) until Close and loads
    // it within a turn; an exclusive one (or one that cannot share) holds it
    // as a writer alone. A private file of this process is never shared.
    const bool share = !Exclusive && !IsHeld(name);
    ShareRefusal.clear();
    std::unique_ptr<CTurn> turn;
    uint32_t result = Guarded(__LINE__, [&]() -> uint32_t {
        uint32_t r = kOk;
        if (!readOnly && !CZUFile::FileExists(*Env, name))
            ClearSwapLeftovers(name);
        // The share file first: a handle that holds the database has it, so
        // that its first holder can tell handles that do not share its
        // turns (they hold another one) from those that will.
        if (share) {
            const uint32_t joined = JoinShare(name, readOnly);
            if (joined != kOk)
                return joined;
        }
        const bool shared = IsShared();
        // Writers exclusive, readers shared: a journal is only ever replayed,
        // and a file only ever repaired, by the one program that holds it.
        // An exclusive handle holds the database alone, reading or writing;
        // so does a writer that cannot share it from here.
        const uint32_t locked = TakeLock(name, shared || (share && readOnly) ? kLockShared : kLockExclusive);
        if (locked != kOk) {
            Share->Detach();
            IndexPages->Mirror.On = false;
            return locked;
        }
        // A FIFO, device or socket under the name is refused without a wait
        // on it; like a file of another kind it is left as it is.
        try {
            File.Open(name, readOnly, false);
        } catch (const CZUException& e) {
            if (e.GetCode() != FileErrorCode(kNotRegularFile))
                throw;
            VERRCODE(kErrBadId, "Not a database: not a regular file, left as it is");
            (void)Close();
            return kErrBadId;
        }
        // Neither the journal nor a repair may rewrite a file of another kind.
        if (!LooksLikeDatabase()) {
            VERRCODE(kErrBadId, "Not a database: the file is left as it is");
            (void)Close(); // the open's own result is the one returned
            return kErrBadId;
        }
        if (shared) {
            // The turn of a writer: nobody reads or writes while a journal
            // goes back or a stopped write is settled. Within a read turn no
            // writer is inside a change: a journal a reader finds then was
            // left by a writer that stopped.
            turn = std::make_unique<CTurn>(*this, readOnly ? kTurnRead : kTurnWrite, true);
            if (turn->Result != kOk) {
                const uint32_t t = turn->Result;
                turn.reset();
                (void)Close();
                return t;
            }
            // A rebuild of another handle may have put a new file in the
            // name's place while this one waited for its turn: the file
            // opened before is no longer the database.
            SFileStat named, held;
            if (Env->Stat(name, named) == 0 && Env->FStat(File.Descriptor(), held) == 0 &&
                (named.Dev != held.Dev || named.Ino != held.Ino)) {
                File.Abort();
                ReleaseLock();
                File.Open(name, readOnly, false);
                const uint32_t relocked = TakeLock(name, kLockShared);
                if (relocked != kOk) {
                    turn.reset();
                    (void)Close();
                    return relocked;
                }
            }
        }
        if (!readOnly)
            ClearSwapLeftovers(name);
        if (readOnly) {
            // Neither a repair nor a settle may run over what a pending
            // journal explains, and the file is not read as the interrupted
            // change left it: a writable open takes it on.
            const uint32_t refused = JournalVerdictForReading();
            if (refused != kOk) {
                turn.reset();
                (void)Close(); // the open's own result is the one returned
                return refused;
            }
        }
        const std::string journalName = CJournalFile::JournalName(name);
        if (!readOnly && CZUFile::FileExists(*Env, journalName)) {
            VWARN(1, "Recovering database file from journal file");
            VWARN(1, name);
            CJournalFile journal(Log, *Env);
            journal.SetSync(SyncLevel != kSyncNone, &File);
            JournalRemoved(); // whether it goes back or fails, it is gone
            journal.Restore(journalName, File);
            TurnFull = true;
        }
        VASSERT(!IndexPages->HasBuffer());
        IndexPages->AllocateBuffer();
        EnsureScratch(65536);

        bool repair = false;
        if (!ReadHeader()) {
            r = kErrChecksum;
            VERRCODE(r, "");
            repair = true;
        }
        if (!Header.HasValidId()) {
            r = kErrBadId;
            VERRCODE(r, "");
            // A rebuild keeps what the data area holds. A file whose data
            // area does not begin like a database's (the index tag or a
            // record header) is some other file chosen by mistake: a
            // rebuild would replace it with an empty database.
            uint8_t first[4] = {};
            repair = ReadFull(kFirstRecordOfs, first, 4) == 4 &&
                     (std::memcmp(first, kIndexTag, 4) == 0 || HasRecordMagic(first));
            if (!repair) {
                VERR("Not a database: left as it is");
                turn.reset();
                (void)Close(); // the open's own result is the one returned
                return r;
            }
        } else if (r == kOk) {
            try {
                LoadIndex();
                // What a stopped Set or Remove leaves is brought to the
                // operation's old or new effect in place (in this handle
                // only, for a reader). Two in-use entries for one selector
                // that are not what a stopped overwrite leaves need the
                // rebuild: left alone, the next overwrite would free only
                // one of them and the stale copy would come back.
                SettleInterrupted(!readOnly);
            } catch (const CZUException& e) {
                if (Log)
                    Log->AddError(e, __LINE__, kEngineSrc);
                r = e.GetCode();
                repair = true;
            }
        }
        if (repair) {
            // A reader repairs only alone (SelfRepair takes the database
            // exclusively); a writer does within its turn.
            if (readOnly)
                turn.reset();
            SelfRepair(name);
            TurnFull = true;
        }
        if (IsShared() && File.IsOpen())
            PublishFile(!File.IsReadOnly());
        return r;
    });
    turn.reset();
    if (result != kOk)
        VERRCODE(result, "");
    return result;
}

uint32_t CVEKBlobDB::JournalVerdictForReading()
{
    const std::string journalName = JournalName();
    switch (JudgeJournal(journalName, *Env)) {
    case EJournalState::kNone:
    case EJournalState::kIdle: return kOk; // nothing to write back: the file is read as it is
    case EJournalState::kPending:
        VERRCODE(kErrInterrupted, "A journal is pending: a writable open rolls the interrupted change back first");
        return kErrInterrupted;
    case EJournalState::kDamaged:
        VERRCODE(kErrJournalDamaged, "The pending journal is damaged: left as it is for a writable open");
        return kErrJournalDamaged;
    case EJournalState::kUnreadable: break;
    }
    const int fd = Env->Open(journalName, O_RDONLY, 0);
    if (fd >= 0) {
        Env->Close(fd);
        return kErrInterrupted; // readable by now: judged again at the next turn
    }
    const uint32_t code = FileErrorCode(-fd);
    VERRCODE(code, "The journal cannot be read: left as it is");
    return code;
}

} // namespace vlx

namespace vlx {

void CVEKBlobDB::SelfRepair(const std::string& name)
{
    // A reader repairs only when no one else has the database open: the
    // rebuild needs the exclusive lock. A shared writer holds its turn,
    // which keeps every other handle out of the file.
    const bool inTurn = IsShared() && File.IsOpen() && !File.IsReadOnly();
    if (!inTurn && TakeLock(name, kLockExclusive) != kOk) {
        VWARN(1, "Self-repair not run: the database is in use by another program");
        TakeLock(name, kLockShared);
        return;
    }
    const std::string report = name + ".log";
    // The report sits beside the database, perhaps in a shared folder: it
    // is written only into a new file or a regular file of ours.
    SFileRefusal refusal;
    const int fd = OpenOwnFile(report, O_WRONLY, true, &refusal);
    if (fd < 0 && !refusal.why.empty() && Log)
        Log->AddError(FileErrorCode(refusal.err), "Refused to write " + report + ": " + refusal.why, __LINE__,
                      kEngineSrc);
    // Held from its creation, so that no other run's cleanup of the temp
    // folder takes it for a leftover.
    const CHeldTempFile held(*Env, CZUFileSystem::GetTempFolder(), "ZUT");
    const std::string& temp = held.Path();
    RequestRepair();
    RebuildResult = kErrOther;
    const uint32_t r = temp.empty() ? kErrOther : Optimize(temp, nullptr, 0);
    // A rebuild that failed or was refused leaves no temporary file behind.
    if (!temp.empty() && RebuildResult != kOk)
        CZUFile::DeleteFile(*Env, temp, false);
    RepairRequested = false;
    if (temp.empty() && Log)
        Log->AddError(kErrOther, "No temporary file for the self-repair", __LINE__, kEngineSrc);
    if (fd >= 0) {
        std::string text;
        if (r == kOk && !LostRecords.empty()) {
            // Not a success: the selectors the old index named and the
            // rebuild could not recover follow the count, one a line.
            text = Format("%lu records could not be recovered\n", LostRecords.size());
            for (const SSelector& sel : LostRecords)
                text += Format("  Record could not be recovered: %lu.%lu\n", sel.Class, sel.Oid);
        } else {
            text = r == kOk ? "Self-repair completed with success!\n"
                            : "ERROR: Self-repair run failed. The database is corrupted beyond repair!\n";
        }
        if (r == kOk && !KeptOriginal.empty())
            text += "The damaged original is kept as " + KeptOriginal + "\n";
        const ssize_t written = ::write(fd, text.data(), text.size());
        (void)written;
        ::close(fd);
    }
    LoadIndex();
}

} // namespace vlx
