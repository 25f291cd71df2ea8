// Opening a database: journal recovery, header checks, index load and the
// self-repair of a damaged file.
#include <cstdio>
#include <cstring>
#include <memory>
#include <fcntl.h>

#include "ZUSupport.h"

#include "EngineLog.h"
#include "JournalFile.h"
#include "TempRegistry.h"

namespace vlx {

uint32_t CVEKBlobDB::Open(const std::string& name, bool readOnly)
{
    VLOG(1, "+ Opening feature database");
    VFMT(1, "  %s", 1, 0, nullptr, name);
    Close();
    if (!KeepLock)
        KeptOriginal.clear();
    uint32_t result = Guarded(__LINE__, [&]() -> uint32_t {
        uint32_t r = kOk;
        if (!readOnly && !CZUFile::FileExists(*Env, name))
            ClearSwapLeftovers(name);
        // Writers exclusive, readers shared: a journal is only ever replayed,
        // and a file only ever repaired, by the one program that holds it.
        const uint32_t locked = TakeLock(name, readOnly ? kLockShared : kLockExclusive);
        if (locked != kOk)
            return locked;
        File.Open(name, readOnly, false);
        // Neither the journal nor a repair may rewrite a file of another kind.
        if (!LooksLikeDatabase()) {
            VERRCODE(kErrBadId, "Not a database: the file is left as it is");
            return kErrBadId;
        }
        if (!readOnly)
            ClearSwapLeftovers(name);
        const std::string journalName = CJournalFile::JournalName(name);
        if (!readOnly && CZUFile::FileExists(*Env, journalName)) {
            VWARN(1, "Recovering database file from journal file");
            VWARN(1, name);
            CJournalFile journal(Log, *Env);
            journal.Restore(journalName, File);
        }
        VASSERT(!PageBuffer);
        PageBuffer.reset(new uint8_t[kPageSize]());
        PageStamp = 0;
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
            repair = true;
        } else if (r == kOk) {
            try {
                LoadIndex();
                // Two in-use entries for one selector are what a stop in the
                // middle of an overwrite leaves. Left alone, the next
                // overwrite frees only the first one and the stale copy comes
                // back at the following open: the index needs a rebuild.
                if (RepeatedEntries > 0) {
                    VLOG(1, "INDEX CORRUPTED - SELECTOR IN TWO ENTRIES!");
                    VRAISE(kErrCorrupted);
                }
                // A torn entry names a record that is not there: its record
                // would read as damaged. The rebuild takes the records as
                // their headers say.
                if (!StraddlingEntriesMatch()) {
                    VLOG(1, "INDEX CORRUPTED - ENTRY DOES NOT MATCH ITS RECORD!");
                    VRAISE(kErrCorrupted);
                }
                // An append writes its record and its index entry before the
                // header that advances DataNext. Stopped in between, it leaves
                // a committed record at DataNext, and every later append would
                // refuse to overwrite it. The header in memory takes it in; the
                // next header write brings it to the file.
                for (;;) {
                    uint8_t rh[kRecordHeaderSize];
                    if (Header.DataNext + kRecordHeaderSize > Header.IndexOfs ||
                        ReadFull(Header.DataNext, rh, kRecordHeaderSize) < kRecordHeaderSize)
                        break;
                    SRecordHeader h;
                    h.Decode(rh);
                    const auto it = RecordIndex.find(SSelector(h.Class, h.Oid));
                    const uint64_t end = Header.DataNext + kRecordHeaderSize + h.Alloc;
                    if (h.Magic != kRecordMagic || h.Used == 0 || it == RecordIndex.end() ||
                        it->second.Offset != Header.DataNext || end > Header.IndexOfs)
                        break;
                    VWARN(1, "Record of an interrupted append taken into the data area");
                    Header.DataNext = end;
                }
            } catch (const CZUException& e) {
                if (Log)
                    Log->AddError(e, __LINE__, kEngineSrc);
                r = e.GetCode();
                repair = true;
            }
        }
        if (repair)
            SelfRepair(name);
        return r;
    });
    if (result != kOk)
        VERRCODE(result, "");
    return result;
}

bool CVEKBlobDB::StraddlingEntriesMatch()
{
    for (const SIndexEntry& e : StraddlingEntries) {
        uint8_t rh[kRecordHeaderSize];
        if (e.Offset + kRecordHeaderSize > Header.IndexOfs || ReadFull(e.Offset, rh, kRecordHeaderSize) < kRecordHeaderSize)
            return false;
        SRecordHeader h;
        h.Decode(rh);
        if (h.Magic != kRecordMagic || h.Used == 0 || h.Class != e.Class || h.Oid != e.Oid || h.Alloc != e.Alloc ||
            h.Size != e.Size || h.CmprSize != e.CmprSize)
            return false;
    }
    StraddlingEntries.clear();
    StraddlingEntries.shrink_to_fit();
    return true;
}

} // namespace vlx

namespace vlx {

void CVEKBlobDB::SelfRepair(const std::string& name)
{
    // A reader repairs only when no one else has the database open: the
    // rebuild needs the exclusive lock.
    if (TakeLock(name, kLockExclusive) != kOk) {
        VWARN(1, "Self-repair not run: the database is in use by another program");
        TakeLock(name, kLockShared);
        return;
    }
    // The report is created before the run and written after it; a report
    // that cannot be written does not stop the repair.
    CZUFile report(*Env);
    try {
        report.Create(name + ".log");
    } catch (const CZUException&) {
    }
    std::string temp;
    std::unique_ptr<CTempFileGuard> tempGuard;
    {
        CStopSignalsHeld held;
        temp = CZUFileSystem::GetTempFileName(*Env, "ZUT");
        tempGuard = std::make_unique<CTempFileGuard>(temp);
    }
    RequestRepair();
    RebuildResult = kErrOther;
    const uint32_t r = temp.empty() ? kErrOther : Optimize(temp, nullptr, 0);
    // A rebuild that failed or was refused leaves no temporary file behind.
    if (!temp.empty() && RebuildResult != kOk)
        CZUFile::DeleteFile(*Env, temp, false);
    RepairRequested = false;
    if (temp.empty() && Log)
        Log->AddError(kErrOther, "No temporary file for the self-repair", __LINE__, kEngineSrc);
    if (report.IsOpen()) {
        const char* text = r == kOk ? "Self-repair completed with success!\n"
                                    : "ERROR: Self-repair run failed. The database is corrupted beyond repair!\n";
        try {
            report.Write(text, static_cast<uint32_t>(std::strlen(text)));
            if (r == kOk && !KeptOriginal.empty()) {
                const std::string kept = "The damaged original is kept as " + KeptOriginal + "\n";
                report.Write(kept.data(), static_cast<uint32_t>(kept.size()));
            }
            report.Close();
        } catch (const CZUException&) {
            report.Abort();
        }
    }
    LoadIndex();
}

} // namespace vlx
