// The index: reading pages into the single page buffer, building the
// in-memory index, per-page free-space summaries and appending a page under
// journal protection.
#include <algorithm>
#include <cstring>
#include <memory>

#include "CaptureEnv.h"
#include "EngineLog.h"
#include "JournalFile.h"

namespace vlx {

void CVEKBlobDB::LoadPage(uint32_t page)
{
    VASSERT(page < Header.Pages);
    uint8_t* buf = PageBuffer.get();
    if (!buf) {
        PageBuffer.reset(new uint8_t[kPageSize]());
        buf = PageBuffer.get();
    }
    if (PageStamp != 0 && PageStamp == File.GetChangeStamp() && std::memcmp(buf, kPageTag, 4) == 0 &&
        PageNumber(buf) == page)
        return;
    // Whatever happens below, the buffer no longer holds a known page.
    PageStamp = 0;
    uint8_t tag[4] = {};
    ReadFull(Header.IndexOfs, tag, 4);
    if (std::memcmp(tag, kIndexTag, 4) != 0) {
        VLOG(1, "INDEX CORRUPTED - WRONG PAGE HEADER!");
        VRAISE(kErrCorrupted);
    }
    if (ReadFull(PagePos(Header.IndexOfs, page), buf, kPageSize) < kPageSize) {
        // A page cut short by the end of the file: its missing entries would
        // read as free, and their records would drop out of the index unseen.
        VLOG(1, "INDEX CORRUPTED - WRONG PAGE HEADER!");
        VRAISE(kErrCorrupted);
    }
    VASSERT(std::memcmp(buf, kPageTag, 4) == 0);
    PageStamp = File.GetChangeStamp();
}

bool CVEKBlobDB::PageIsCurrent(uint32_t page) const
{
    const uint8_t* buf = PageBuffer.get();
    return buf && PageStamp != 0 && PageStamp == File.GetChangeStamp() && std::memcmp(buf, kPageTag, 4) == 0 &&
           PageNumber(buf) == page;
}

void CVEKBlobDB::WriteEntry(uint32_t page, uint32_t slot, const uint8_t* raw)
{
    const bool current = PageIsCurrent(page);
    // Whatever happens to the write, the buffer must not claim to be current
    // with bytes the file may not have.
    PageStamp = 0;
    File.WriteAt(EntryPos(Header.IndexOfs, page, slot), raw, kEntrySize);
    if (current) {
        std::memcpy(PageBuffer.get() + static_cast<size_t>(slot) * kEntrySize, raw, kEntrySize);
        PageStamp = File.GetChangeStamp();
    }
}

void CVEKBlobDB::ReadEntry(uint32_t page, uint32_t slot, uint8_t* out)
{
    if (PageIsCurrent(page))
        std::memcpy(out, PageBuffer.get() + static_cast<size_t>(slot) * kEntrySize, kEntrySize);
    else
        ReadFull(EntryPos(Header.IndexOfs, page, slot), out, kEntrySize);
}

CVEKBlobDB::SPageSpace CVEKBlobDB::ScanPage() const
{
    SPageSpace s;
    uint32_t minFree = kNoFreeAlloc;
    const uint8_t* e = PageBuffer.get() + kEntrySize;
    for (uint32_t slot = 1; slot <= kEntriesPerPage; ++slot, e += kEntrySize) {
        if (!EntryIsFree(e))
            continue;
        const uint32_t alloc = EntryAlloc(e);
        if (!s.HasFree)
            s.FirstFree = static_cast<uint16_t>(slot);
        s.HasFree = true;
        if (alloc == 0) {
            if (!s.HasNeverUsed)
                s.FirstNeverUsed = static_cast<uint16_t>(slot);
            s.HasNeverUsed = true;
            ++s.NeverUsed;
        } else {
            ++s.FreeRecords;
            s.Free.emplace(alloc, static_cast<uint16_t>(slot));
            if (alloc < minFree)
                minFree = alloc;
            if (alloc > s.MaxFree)
                s.MaxFree = alloc;
        }
    }
    s.MinFree = s.HasFree ? minFree : 0;
    return s;
}

void CVEKBlobDB::UpdatePageSpace(uint32_t page, bool force)
{
    auto it = PageSpace.find(page);
    if (it != PageSpace.end()) {
        if (!force)
            return;
        PageSpace.erase(it);
    }
    // The buffer is kept coherent with the file by every entry write, so a
    // current buffer is as good as a fresh read.
    LoadPage(page);
    PageSpace[page] = ScanPage();
    TrackFree(page);
}

void CVEKBlobDB::TrackFree(uint32_t page)
{
    const auto it = PageSpace.find(page);
    if (it != PageSpace.end() && it->second.HasFree)
        FreePages.insert(page);
    else
        FreePages.erase(page);
}

void CVEKBlobDB::ClearPageSpace()
{
    PageSpace.clear();
    FreePages.clear();
}

void CVEKBlobDB::NoteEntry(uint32_t page, uint32_t slot, bool wasFree, uint32_t oldAlloc, bool nowFree,
                           uint32_t newAlloc)
{
    auto it = PageSpace.find(page);
    if (it == PageSpace.end()) {
        UpdatePageSpace(page, false); // a page just written gets its summary
        return;
    }
    SPageSpace& s = it->second;
    auto rescan = [&] {
        LoadPage(page);
        s = ScanPage();
        TrackFree(page);
    };
    // The next slot of a kind after slot, found in the (current) buffer.
    auto nextFrom = [&](uint32_t from, bool neverUsedOnly) -> uint16_t {
        LoadPage(page);
        const uint8_t* e = PageBuffer.get() + static_cast<size_t>(from) * kEntrySize;
        for (uint32_t k = from; k <= kEntriesPerPage; ++k, e += kEntrySize)
            if (EntryIsFree(e) && (!neverUsedOnly || EntryAlloc(e) == 0))
                return static_cast<uint16_t>(k);
        return 0;
    };
    if (wasFree) {
        if (oldAlloc == 0) {
            if (s.NeverUsed == 0)
                return rescan();
            --s.NeverUsed;
            if (slot == s.FirstNeverUsed)
                s.FirstNeverUsed = s.NeverUsed ? nextFrom(slot + 1, true) : 0;
        } else {
            if (s.Free.erase({oldAlloc, static_cast<uint16_t>(slot)}) == 0)
                return rescan();
            --s.FreeRecords;
        }
        if (slot == s.FirstFree)
            s.FirstFree = (s.NeverUsed + s.FreeRecords) ? nextFrom(slot + 1, false) : 0;
    }
    if (nowFree) {
        const bool hadFree = s.NeverUsed + s.FreeRecords > 0;
        if (!hadFree || slot < s.FirstFree)
            s.FirstFree = static_cast<uint16_t>(slot);
        if (newAlloc == 0) {
            if (s.NeverUsed == 0 || slot < s.FirstNeverUsed)
                s.FirstNeverUsed = static_cast<uint16_t>(slot);
            ++s.NeverUsed;
        } else {
            s.Free.emplace(newAlloc, static_cast<uint16_t>(slot));
            ++s.FreeRecords;
        }
    }
    s.HasFree = s.NeverUsed + s.FreeRecords > 0;
    s.HasNeverUsed = s.NeverUsed > 0;
    if (s.Free.empty()) {
        s.MinFree = s.HasFree ? kNoFreeAlloc : 0;
        s.MaxFree = 0;
    } else {
        s.MinFree = s.Free.begin()->first;
        s.MaxFree = s.Free.rbegin()->first;
    }
    TrackFree(page);
}

void CVEKBlobDB::DropPageSpace(uint32_t page)
{
    PageSpace.erase(page);
    FreePages.erase(page);
}

void CVEKBlobDB::LoadIndex()
{
    VLOG(2, "+ Loading index from disk");
    try {
        ClassCounts.clear();
        ClearIndex();
        RepeatedEntries = 0;
        StraddlingEntries.clear();
        // The entries are gathered and sorted, so that the index is built
        // packed in one go. A selector met again keeps the entry met first in
        // page and slot order, which the stable sort keeps among equals.
        std::vector<TRecordIndex::value_type> items;
        const auto publish = [&] {
            const auto byKey = [](const TRecordIndex::value_type& a, const TRecordIndex::value_type& b) {
                return a.first < b.first;
            };
            if (!std::is_sorted(items.begin(), items.end(), byKey))
                std::stable_sort(items.begin(), items.end(), byKey);
            const auto last = std::unique(items.begin(), items.end(),
                                          [](const TRecordIndex::value_type& a, const TRecordIndex::value_type& b) {
                                              return a.first == b.first;
                                          });
            RepeatedEntries = static_cast<uint32_t>(items.end() - last);
            items.erase(last, items.end());
            RecordIndex.assign_sorted(items);
        };
        // Every page is read from the file once. A damaged page ends the
        // load; the entries of the pages in front of it stay loaded.
        PageStamp = 0;
        try {
            for (uint32_t p = 0; p < Header.Pages; ++p) {
                UpdatePageSpace(p, true);
                uint8_t* buf = PageBuffer.get();
                if (std::memcmp(buf, kPageTag, 4) != 0) {
                    VLOG(1, "INDEX CORRUPTED - WRONG PAGE HEADER!");
                    VRAISE(kErrCorrupted);
                }
                if (PageNumber(buf) != p) {
                    VLOG(1, "INDEX CORRUPTED - WRONG PAGE NO#!");
                    VRAISE(kErrCorrupted);
                }
                uint8_t* e = buf + kEntrySize;
                for (uint32_t slot = 1; slot <= kEntriesPerPage; ++slot, e += kEntrySize) {
                    SIndexEntry entry;
                    entry.Decode(e);
                    if (entry.IsFree())
                        continue;
                    if (entry.CmprSize > entry.Alloc) {
                        VASSERT(false);
                        entry.CmprSize = entry.Alloc;
                        PutEntryCmprSize(e, entry.CmprSize);
                    }
                    TRecordIndex::value_type item;
                    item.first = SSelector(entry.Class, entry.Oid);
                    item.second.Offset = entry.Offset;
                    item.second.Page = p;
                    item.second.Size = entry.Size;
                    item.second.CmprSize = entry.CmprSize;
                    item.second.Slot = static_cast<uint16_t>(slot);
                    items.push_back(item);
                    ++ClassCounts[entry.Class];
                    const uint64_t pos = EntryPos(Header.IndexOfs, p, slot);
                    if (pos / kCachePage != (pos + kEntrySize - 1) / kCachePage)
                        StraddlingEntries.push_back(entry);
                }
            }
        } catch (...) {
            publish();
            throw;
        }
        publish();
    } catch (...) {
        VERRCODE(kErrOther, "");
        throw;
    }
    VFMT(2, "  %lu index entries loaded", 2, 0, nullptr, RecordIndex.size());
    VLOG(2, "- Loading index from disk");
}

CResult CVEKBlobDB::AllocIndexPage()
{
    if (Unusable)
        return RefuseUnusable();
    if (!File.IsOpen()) {
        VERRCODE(kErrNotOpen, "");
        return kErrNotOpen;
    }
    if (File.IsReadOnly()) {
        VERRCODE(kErrReadOnly, "");
        return kErrReadOnly;
    }
    VLOG(2, "+ Alloc new index page");
    const uint64_t l0 = File.GetFileSize();
    const SDbHeader copy = Header;
    bool headerWritten = false;
    // Through Capture: inside a batch the structural change is part of it.
    CJournalFile journal(Log, *Capture);
    journal.SetSync(SyncLevel != kSyncNone, &File);
    journal.Create(JournalName());

    uint32_t result = Guarded(__LINE__, [&]() -> uint32_t {
        PageStamp = 0;
        uint8_t* buf = PageBuffer.get();
        std::memset(buf, 0, kPageSize);
        std::memcpy(buf, kPageTag, 4);
        PutPageNumber(buf, Header.Pages);
        File.Seek(static_cast<int64_t>(PagePos(Header.IndexOfs, Header.Pages)), SeekBegin);
        journal.SaveAtCurrent(kPageSize, File);
        File.Write(buf, kPageSize);
        File.Truncate();

        SDbHeader next = Header;
        ++next.Pages;
        uint8_t raw[kHeaderSize + kChecksumSize];
        EncodeHeaderBlock(next, raw);
        File.Seek(0, SeekBegin);
        journal.SaveAtCurrent(kHeaderSize + kChecksumSize, File);
        // Set before the write: a write that fails part-way leaves a mixed
        // header that the rollback must overwrite.
        headerWritten = true;
        File.Write(raw, sizeof raw);
        Header = next;
        PageStamp = File.GetChangeStamp();
        if (PageSpace.find(copy.Pages) == PageSpace.end()) {
            SPageSpace s;
            s.HasFree = true;
            s.HasNeverUsed = true;
            s.FirstFree = 1;
            s.FirstNeverUsed = 1;
            s.NeverUsed = kEntriesPerPage;
            PageSpace[copy.Pages] = s;
            TrackFree(copy.Pages);
        }
        // Deleting the journal is part of the change: when it fails, the
        // journal may still be on disk and would undo the page at the next
        // Open, after records went into it. Roll back instead.
        journal.Close(true);
        return kOk;
    });
    if (result != kOk) {
        VLOG(2, "Running rollback for AllocIndexPage()");
        RollbackIndexPage(copy, headerWritten, l0);
        VERRCODE(result, "");
    }
    VLOG(2, "- Done");
    try {
        // After a failed rollback only the journal knows the old bytes: it
        // stays for the next Open.
        journal.Close(!Unusable);
    } catch (...) {
        Convert(__LINE__);
    }
    return result;
}

void CVEKBlobDB::RollbackIndexPage(const SDbHeader& copy, bool headerWritten, uint64_t l0)
{
    Header = copy;
    PageStamp = 0;
    DropPageSpace(copy.Pages);
    try {
        if (headerWritten)
            WriteHeader(copy);
        File.Seek(static_cast<int64_t>(l0), SeekBegin);
        File.Truncate();
    } catch (...) {
        RollbackFailed(__LINE__);
    }
}

} // namespace vlx
