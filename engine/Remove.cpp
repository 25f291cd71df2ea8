// Removing records: the record and its index entry become free in place and
// keep offset and capacity for reuse.
#include <cstring>

#include "CaptureEnv.h"
#include "EngineLog.h"
#include "Turn.h"
#include "IndexPages.h"

namespace vlx {

CResult CVEKBlobDB::Remove(const SSelector& sel)
{
    CTurn turn(*this, kTurnWrite);
    if (turn.Result != kOk)
        return turn.Result;
    if (Unusable)
        return RefuseUnusable();
    VLOG(2, "+ Remove record");
    ++Header.Removes;
    auto it = RecordIndex.find(sel);
    if (it == RecordIndex.end())
        return kErrNoRecord;

    uint8_t entryBytes[kEntrySize] = {};
    uint8_t recordBytes[kRecordHeaderSize] = {};
    uint64_t entryPos = 0, recordPos = 0;
    bool entryWritten = false, recordWritten = false;
    bool erased = false;
    RecordInfo held;

    uint32_t result = Guarded(__LINE__, [&]() -> uint32_t {
        RecordInfo& info = it->second;
        DropCachedRecord(sel);
        uint8_t* raw = nullptr;
        uint32_t slot = 0;
        if (FindIndexEntry(info.Page, sel, raw, slot, info.Slot) != kOk) {
            VLOG(1, "Found in-memory index not in disk index!");
            VRAISE(kErrNoRecord);
        }
        std::memcpy(entryBytes, raw, kEntrySize);
        entryPos = EntryPos(Header.IndexOfs, info.Page, slot);
        SIndexEntry e;
        e.Decode(entryBytes);
        if (e.Class != sel.Class || e.Oid != sel.Oid || e.Offset != info.Offset || e.Size != info.Size ||
            e.CmprSize != info.CmprSize || e.CmprSize > e.Size) {
            VERRCODE(kErrCorrupted, "");
            VRAISE(kErrCorrupted);
        }
        ReadFull(e.Offset, recordBytes, kRecordHeaderSize);
        recordPos = e.Offset;
        SRecordHeader rh;
        rh.Decode(recordBytes);
        // A record that is already freed on disk while its entry is still in
        // use is a removal whose entry did not reach the device: removing it
        // again frees the entry and leaves the record as it is.
        SRecordHeader freedForm = rh;
        freedForm.MakeFree();
        const bool alreadyFreed = rh.IsFreedOf(e.Alloc);
        if (!alreadyFreed && (rh.Class != e.Class || rh.Oid != e.Oid || rh.Magic != kRecordMagic || rh.Used == 0 ||
                              rh.Alloc != e.Alloc || rh.Size != e.Size || rh.CmprSize != e.CmprSize)) {
            VERRCODE(kErrCorrupted, "");
            VRAISE(kErrCorrupted);
        }

        SIndexEntry freed = e;
        freed.MakeFree();
        uint8_t out[kEntrySize];
        freed.Encode(out);
        entryWritten = true;
        IndexPages->WriteEntry(info.Page, slot, out);
        IndexPages->NoteEntry(info.Page, slot, false, 0, true, freed.Alloc);

        // The record header is freed only once the freed entry is on the
        // device: a record that looks free on disk while its entry could
        // still come back after a power cut would be listed and unreadable.
        // Until then the record is in use with no entry naming it, which the
        // next Open settles if the process stops. Inside a batch the journal
        // makes both writes one.
        uint8_t recOut[kRecordHeaderSize];
        freedForm.Encode(recOut);
        if (alreadyFreed) {
            // Nothing to write.
        } else if (Capture->Capturing()) {
            recordWritten = true;
            File.WriteAt(recordPos, recOut, kRecordHeaderSize);
        } else if (SyncLevel == kSyncFull || e.Alloc == 0) {
            // A record of 0 bytes leaves a never-used entry, which the next
            // new record may take over with its own place: nothing would
            // name this one when its freed header comes due. Its header is
            // freed now, after the sync (at normal and full).
            SyncAt(kSyncNormal);
            recordWritten = true;
            File.WriteAt(recordPos, recOut, kRecordHeaderSize);
        } else {
            SPendingFree pf;
            pf.Pos = recordPos;
            std::memcpy(pf.Bytes, recOut, kRecordHeaderSize);
            PendingFrees.push_back(pf);
            // A long run of removals without a sync does not hold an
            // unbounded list: one sync writes them all.
            if (PendingFrees.size() >= kMaxPendingFrees) {
                recordWritten = true; // written below, put back by a rollback
                SyncFile();
            }
        }

        held = std::move(info);
        RecordIndex.erase(it);
        erased = true;
        auto cc = ClassCounts.find(sel.Class);
        if (cc != ClassCounts.end() && cc->second > 0)
            --cc->second;
        return kOk;
    });
    if (result == kOk) {
        VLOG(2, "- Done");
        return kOk;
    }

    IndexPages->ClearPageSpace();
    MirrorStale = true;
    VERR("Running Rollback for Remove()");
    (void)DropPendingFree(recordPos);
    try {
        if (entryWritten)
            File.WriteAt(entryPos, entryBytes, kEntrySize);
        if (recordWritten)
            File.WriteAt(recordPos, recordBytes, kRecordHeaderSize);
    } catch (...) {
        RollbackFailed(__LINE__);
    }
    IndexPages->Invalidate();
    if (erased)
        RecordIndex.emplace(sel, std::move(held));
    VERRCODE(result, "");
    VLOG(2, "- Done");
    return result;
}

CResult CVEKBlobDB::RemoveSelector(const uint16_t& recordClass)
{
    // One turn for the class: no other writer adds to it meanwhile.
    CTurn turn(*this, kTurnWrite);
    if (turn.Result != kOk)
        return turn.Result;
    VLOG(2, "+ RemoveSelector");
    uint32_t result = Guarded(__LINE__, [&]() -> uint32_t {
        TVZUOID oids;
        uint32_t r = GetOids(recordClass, oids, false);
        if (r != kOk)
            return r;
        for (uint32_t oid : oids) {
            r = Remove(SSelector(recordClass, oid));
            if (r != kOk) {
                VERRCODE(r, "");
                return r;
            }
        }
        return kOk;
    });
    VLOG(2, "- Done");
    return result;
}

} // namespace vlx
