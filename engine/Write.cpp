// Writing records. A new version never overwrites the live one: it goes to
// free space with a free index entry, and only then is the old copy freed.
// Every place about to be written is read first and must be free; what was
// read is kept so that a failure can put it back.
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "EngineLog.h"
#include "Turn.h"
#include "IndexPages.h"

namespace vlx {

namespace {

uint32_t Reservation(uint32_t stored, uint32_t slackPercent)
{
    // Evaluated in double precision in this order, truncated toward zero.
    double r = static_cast<double>(stored) + static_cast<double>(stored) * 0.01 * static_cast<double>(slackPercent);
    if (slackPercent == 0 && r > 4096.0)
        r = static_cast<double>(static_cast<uint64_t>(r)) * 1.2;
    if (r >= 4294967295.0)
        return UINT32_MAX;
    return static_cast<uint32_t>(r);
}

// What Set has read and may have to put back.
struct SRetained {
    bool has = false;
    uint64_t pos = 0;
    uint8_t bytes[kEntrySize] = {};
};

} // namespace

CResult CVEKBlobDB::Set(const SSelector& sel, const void* data, uint32_t size, uint32_t slackPercent)
{
    CTurn turn(*this, kTurnWrite);
    if (turn.Result != kOk)
        return turn.Result;
    if (Unusable)
        return RefuseUnusable();
    if (sel.Class == 0 && sel.Oid == 0) {
        // That selector marks free index entries; storing it would lose the record.
        VERRCODE(kErrCorrupted, "Selector 0.0 cannot be stored");
        return kErrCorrupted;
    }
    if (size > kMaxRecordSize) {
        // Refused before anything is allocated or written.
        VERRCODE(FileErrorCode(EFBIG), "Record too large");
        return FileErrorCode(EFBIG);
    }
    const SDbHeader headerCopy = Header;
    ++Header.Sets;

    bool overwrite = false;
    RecordInfo* info = nullptr;
    uint64_t infoOffset = 0;
    uint32_t infoPage = 0, infoSize = 0, infoCmpr = 0;
    uint16_t infoSlot = 0;
    SRetained oldEntry, oldRecord, newEntry, newRecord;
    uint32_t oldPage = 0, oldSlot = 0;
    bool inserted = false;
    bool headerWritten = false;
    bool oldRecordLost = false;
    bool pendingDropped = false;

    uint32_t result = Guarded(__LINE__, [&]() -> uint32_t {
        // Stored form, behind room for the record header so that header and
        // payload go to the file in one write.
        uint32_t stored = size;
        bool compressedForm = false;
        if ((Header.Flags & kCompressFlag) && size >= kCompressMinSize) {
            EnsureScratch(size + kRecordHeaderSize);
            uint32_t len = ScratchSize - kRecordHeaderSize;
            Compressor.CompressBuffer(data, size, Scratch.get() + kRecordHeaderSize, len, 0);
            if (len < size) {
                stored = len;
                compressedForm = true;
            }
        } else {
            EnsureScratch(size + kRecordHeaderSize);
        }
        if (!compressedForm && size > 0)
            std::memcpy(Scratch.get() + kRecordHeaderSize, data, size);
        const uint32_t reservation = Reservation(stored, slackPercent);

        auto it = RecordIndex.find(sel);
        if (it != RecordIndex.end()) {
            overwrite = true;
            info = &it->second;
            DropCachedRecord(sel);
            infoOffset = info->Offset;
            infoPage = info->Page;
            infoSize = info->Size;
            infoCmpr = info->CmprSize;
            infoSlot = info->Slot;
            uint8_t* raw = nullptr;
            uint32_t slot = 0;
            if (FindIndexEntry(info->Page, sel, raw, slot, info->Slot) != kOk) {
                VLOG(1, "INDEX CORRUPTED!");
                VRAISE(kErrCorrupted);
            }
            SIndexEntry e;
            e.Decode(raw);
            std::memcpy(oldEntry.bytes, raw, kEntrySize);
            oldEntry.pos = EntryPos(Header.IndexOfs, info->Page, slot);
            oldPage = info->Page;
            oldSlot = slot;
            if (e.Class != sel.Class || e.Oid != sel.Oid || e.Offset != info->Offset || e.Size != info->Size ||
                e.CmprSize != info->CmprSize || e.CmprSize > e.Size) {
                VERRCODE(kErrCorrupted, "");
                VRAISE(kErrCorrupted);
            }
            oldEntry.has = true;
            ReadFull(e.Offset, oldRecord.bytes, kRecordHeaderSize);
            oldRecord.pos = e.Offset;
            oldRecord.has = true;
            SRecordHeader rh;
            rh.Decode(oldRecord.bytes);
            if (rh.Alloc != e.Alloc || rh.Size != e.Size || rh.CmprSize != e.CmprSize || rh.CmprSize > rh.Size ||
                rh.Class != sel.Class || rh.Oid != sel.Oid || rh.Class != e.Class || rh.Oid != e.Oid) {
                // An old copy already freed on disk, with its entry still in
                // use, is what a power cut can leave of a removal or of a
                // place that was never written: the old version is gone, and
                // the new one takes the selector.
                if (!rh.IsFreedOf(e.Alloc)) {
                    VERRCODE(kErrCorrupted, "");
                    VRAISE(kErrCorrupted);
                }
                oldRecordLost = true;
            }
        }

        SIndexEntry entry;
        uint32_t page = 0, slot = 0;
        bool appended = false;
        uint8_t pickedRaw[kEntrySize];
        const uint32_t ar = AllocIndexEntry(sel, stored, entry, page, slot, pickedRaw);
        if (ar != kOk)
            return ar;
        // Entry positions are taken after any resize: the index may move.
        if (entry.Alloc == 0) {
            const uint64_t need = static_cast<uint64_t>(reservation) + kRecordHeaderSize;
            while (Header.DataNext + need >= Header.IndexOfs) {
                uint64_t grow = std::max<uint64_t>(GrowBy, 2ull * stored + kRecordHeaderSize);
                // A slack above 100 % reserves more than twice the stored size.
                grow = std::max<uint64_t>(grow, Header.DataNext + need + 1 - Header.IndexOfs);
                GrowBy = static_cast<uint32_t>(std::min<uint64_t>(grow, UINT32_MAX));
                const uint32_t rr = Resize();
                if (rr != kOk)
                    return rr;
            }
            entry.Offset = Header.DataNext;
            entry.Alloc = reservation;
            appended = true;
            Header.DataNext += need;
        }
        // A resize moved the index, and the old entry with it.
        oldEntry.pos = EntryPos(Header.IndexOfs, oldPage, oldSlot);
        entry.Size = size;
        entry.CmprSize = stored;
        if (entry.Class != sel.Class || entry.Oid != sel.Oid || entry.Alloc < entry.CmprSize) {
            VERRCODE(kErrCorrupted, "");
            VRAISE(kErrCorrupted);
        }

        // The record: its place must hold no record in use. An append to the
        // stretch known to be zeros knows what it would read.
        if (appended && entry.Offset >= ZeroFrom)
            std::memset(newRecord.bytes, 0, kRecordHeaderSize);
        else
            ReadFull(entry.Offset, newRecord.bytes, kRecordHeaderSize);
        newRecord.pos = entry.Offset;
        newRecord.has = true;
        // A removal of this handle may still owe the place its freed header.
        pendingDropped = DropPendingFree(entry.Offset);
        if (newRecord.bytes[2] != 0) {
            // A record header in use that the index does not point at is the
            // leftover of a write that never completed (stopped, or failed
            // with its undo): nothing refers to it, so its place is free.
            // Only a record the index knows is live data.
            SRecordHeader there;
            there.Decode(newRecord.bytes);
            const auto live = RecordIndex.find(SSelector(there.Class, there.Oid));
            if (live != RecordIndex.end() && live->second.Offset == entry.Offset) {
                VLOG(1, "Attempt to overwrite existing data record");
                VRAISE(kErrCorrupted);
            }
        }
        InUseHeaderOf(entry).Encode(Scratch.get());
        File.WriteAt(entry.Offset, Scratch.get(), kRecordHeaderSize + stored);
        // The record is on the device before an entry points at it: at full
        // always; at normal for an overwrite, whose new copy must never be
        // chosen torn over the old one, and for a place that held a freed
        // record, where an entry without its record could not be told from
        // a live one. An append's entry without its record lies at the end
        // of the data area, where the next Open finds and drops it.
        SyncAt(appended && !overwrite ? kSyncFull : kSyncNormal);

        // The index entry: it must be free on disk. The allocation has just
        // read it, and only index writes change it (a resize moves it as it
        // is).
        newEntry.pos = EntryPos(Header.IndexOfs, page, slot);
        std::memcpy(newEntry.bytes, pickedRaw, kEntrySize);
        newEntry.has = true;
        if (!EntryIsFree(newEntry.bytes)) {
            VLOG(1, "Attempt to overwrite existing index entry");
            VRAISE(kErrCorrupted);
        }
        uint8_t raw[kEntrySize];
        entry.Encode(raw);
        IndexPages->WriteEntry(page, slot, raw);
        IndexPages->NoteEntry(page, slot, true, EntryAlloc(newEntry.bytes), false, 0);

        if (overwrite) {
            info->Offset = entry.Offset;
            info->Page = page;
            info->Slot = static_cast<uint16_t>(slot);
            info->Size = size;
            info->CmprSize = stored;
        } else {
            RecordInfo fresh;
            fresh.Offset = entry.Offset;
            fresh.Page = page;
            fresh.Slot = static_cast<uint16_t>(slot);
            fresh.Size = size;
            fresh.CmprSize = stored;
            RecordIndex.emplace(sel, std::move(fresh));
            inserted = true;
        }

        if (overwrite) {
            // The new copy and its entry are on the device before the old
            // copy, which may have been synced, is freed: its entry first,
            // then its record, so that a stop in between leaves a record no
            // entry names, which the next Open frees.
            SyncAt(kSyncNormal);
            SIndexEntry oe;
            oe.Decode(oldEntry.bytes);
            oe.MakeFree();
            uint8_t oeRaw[kEntrySize];
            oe.Encode(oeRaw);
            IndexPages->WriteEntry(oldPage, oldSlot, oeRaw);
            IndexPages->NoteEntry(oldPage, oldSlot, false, 0, true, oe.Alloc);
            if (!oldRecordLost) {
                SRecordHeader old;
                old.Decode(oldRecord.bytes);
                old.MakeFree();
                uint8_t oldRaw[kRecordHeaderSize];
                old.Encode(oldRaw);
                File.WriteAt(oldRecord.pos, oldRaw, kRecordHeaderSize);
            }
        }

        headerWritten = true;
        WriteHeader(Header);
        SyncAt(kSyncFull);

        if (!overwrite)
            ++ClassCounts[sel.Class];
        return kOk;
    });
    if (result == kOk)
        return kOk;

    // Rollback.
    IndexPages->ClearPageSpace();
    MirrorStale = true;
    if (pendingDropped) {
        // The place goes back to a record waiting for its freed header.
        SRecordHeader there;
        there.Decode(newRecord.bytes);
        there.MakeFree();
        SPendingFree pf;
        pf.Pos = newRecord.pos;
        there.Encode(pf.Bytes);
        PendingFrees.push_back(pf);
    }
    // What a failed write left behind is not known.
    ZeroFrom = UINT64_MAX;
    if (overwrite && info) {
        info->Offset = infoOffset;
        info->Page = infoPage;
        info->Size = infoSize;
        info->CmprSize = infoCmpr;
        info->Slot = infoSlot;
    }
    if (inserted) {
        if (RecordIndex.erase(sel) == 0)
            VLOG(1, "Unable to erase index entry during rollback");
    }
    // The header in memory returns to its state before the call, except for
    // the index position and page count: a resize or a page append of this
    // call is already on disk and stays.
    SDbHeader restored = headerCopy;
    restored.IndexOfs = Header.IndexOfs;
    restored.Pages = Header.Pages;
    const bool layoutChanged = restored.IndexOfs != headerCopy.IndexOfs || restored.Pages != headerCopy.Pages;
    Header = restored;
    oldEntry.pos = EntryPos(Header.IndexOfs, oldPage, oldSlot); // the index may have moved
    try {
        if (oldEntry.has)
            File.WriteAt(oldEntry.pos, oldEntry.bytes, kEntrySize);
        if (oldRecord.has)
            File.WriteAt(oldRecord.pos, oldRecord.bytes, kRecordHeaderSize);
        if (newEntry.has)
            File.WriteAt(newEntry.pos, newEntry.bytes, kEntrySize);
        if (newRecord.has)
            File.WriteAt(newRecord.pos, newRecord.bytes, kRecordHeaderSize);
        if (headerWritten || layoutChanged)
            WriteHeader(Header);
    } catch (...) {
        RollbackFailed(__LINE__);
    }
    IndexPages->Invalidate();
    VERRCODE(result, "");
    return result;
}

} // namespace vlx
