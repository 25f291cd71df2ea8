// The index: building the in-memory index from the pages and appending a
// page under journal protection. The page buffer and the page summaries are
// CIndexPages' (IndexPages.cpp).
#include <algorithm>
#include <cstring>
#include <memory>

#include "CaptureEnv.h"
#include "EngineLog.h"
#include "IndexPages.h"
#include "JournalFile.h"
#include "RecordJudge.h"

namespace vlx {

// The steps by their names; the work is the page set's.
void CVEKBlobDB::LoadPage(uint32_t page)
{
    IndexPages->LoadPage(page);
}

void CVEKBlobDB::UpdatePageSpace(uint32_t page, bool force)
{
    IndexPages->UpdatePageSpace(page, force);
}

void CVEKBlobDB::DropPageSpace(uint32_t page)
{
    IndexPages->DropPageSpace(page);
}

void CVEKBlobDB::LoadIndex()
{
    VLOG(2, "+ Loading index from disk");
    try {
        ClassCounts.clear();
        ClearIndex();
        RepeatedEntries = 0;
        StraddlingEntries.clear();
        FreedPlaces.clear();
        // The entries are appended to the index as the pages give them and
        // ordered in place at the end, so that no second copy of them is
        // held. A selector met again keeps the entry met first in page and
        // slot order: page and slot decide among equal selectors.
        const auto publish = [&] {
            RepeatedEntries = static_cast<uint32_t>(
                RecordIndex.finish_load([](const TRecordIndex::value_type& a, const TRecordIndex::value_type& b) {
                    if (a.first != b.first)
                        return a.first < b.first;
                    return a.second.Page != b.second.Page ? a.second.Page < b.second.Page
                                                          : a.second.Slot < b.second.Slot;
                }));
        };
        // Every page is read from the file once. A damaged page ends the
        // load; the entries of the pages in front of it stay loaded.
        IndexPages->Invalidate();
        try {
            for (uint32_t p = 0; p < Header.Pages; ++p) {
                UpdatePageSpace(p, true);
                uint8_t* buf = IndexPages->Buffer();
                if (std::memcmp(buf, kPageTag, 4) != 0) {
                    VLOG(1, "INDEX CORRUPTED - WRONG PAGE HEADER!");
                    VRAISE(kErrCorrupted);
                }
                if (PageNumber(buf) != p) {
                    VLOG(1, "INDEX CORRUPTED - WRONG PAGE NO#!");
                    VRAISE(kErrCorrupted);
                }
                // A shared handle keeps the page as loaded: the next change
                // of another handle to it is found by comparing with this
                // copy (a removal included, which a missing copy would hide).
                if (IndexPages->Mirror.On)
                    IndexPages->Mirror.Copy(p, buf);
                uint8_t* e = buf + kEntrySize;
                for (uint32_t slot = 1; slot <= kEntriesPerPage; ++slot, e += kEntrySize) {
                    SIndexEntry entry;
                    entry.Decode(e);
                    const uint64_t pos = EntryPos(Header.IndexOfs, p, slot);
                    const bool straddles = CrossesCheckPage(pos);
                    if (entry.IsFree()) {
                        // A free entry keeps the place of the record it freed.
                        if (entry.Offset >= kFirstRecordOfs && entry.Offset < Header.IndexOfs)
                            FreedPlaces.push_back({entry, p, slot});
                        continue;
                    }
                    if (straddles)
                        StraddlingEntries.push_back({entry, p, slot});
                    if (entry.CmprSize > entry.Alloc) {
                        VASSERT(false);
                        entry.CmprSize = entry.Alloc;
                        PutEntryCmprSize(e, entry.CmprSize);
                        // The buffer no longer holds the page as the file
                        // has it: whoever loads the page next (the self-test
                        // judging the entries) reads it again.
                        IndexPages->Invalidate();
                    }
                    RecordInfo info;
                    info.Offset = entry.Offset;
                    info.Page = p;
                    info.Size = entry.Size;
                    info.CmprSize = entry.CmprSize;
                    info.Slot = static_cast<uint16_t>(slot);
                    RecordIndex.append(SSelector(entry.Class, entry.Oid), info);
                    ++ClassCounts[entry.Class];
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
    if (const uint32_t refused = MayWrite(); refused != kOk)
        return refused;
    VLOG(2, "+ Alloc new index page");
    const uint64_t l0 = File.GetFileSize();
    const SDbHeader copy = Header;
    bool headerWritten = false;
    // Through Capture: inside a batch the structural change is part of it.
    // The journal and its name become durable when it turns pending.
    CJournalFile journal(Log, *Capture);
    journal.SetSync(SyncLevel != kSyncNone, &File);
    journal.Create(JournalName(), false);

    uint32_t result = Guarded(__LINE__, [&]() -> uint32_t {
        const uint8_t* buf = IndexPages->BeginNewPage(Header.Pages);
        SDbHeader next = Header;
        ++next.Pages;
        uint8_t raw[kHeaderSize + kChecksumSize];
        EncodeHeaderBlock(next, raw);
        // Both stretches are saved before the first write, and the journal
        // turns pending once (one sync of its records at normal and full).
        const uint64_t pagePos = PagePos(Header.IndexOfs, Header.Pages);
        File.Seek(static_cast<int64_t>(pagePos), SeekBegin);
        journal.StageAtCurrent(kPageSize, File);
        File.Seek(0, SeekBegin);
        journal.StageAtCurrent(kHeaderSize + kChecksumSize, File);
        journal.MarkPending();
        FolderSyncedByJournal();

        File.Seek(static_cast<int64_t>(pagePos), SeekBegin);
        File.Write(buf, kPageSize);
        File.Truncate();

        File.Seek(0, SeekBegin);
        // Set before the write: a write that fails part-way leaves a mixed
        // header that the rollback must overwrite.
        headerWritten = true;
        File.Write(raw, sizeof raw);
        Header = next;
        IndexPages->NewPageWritten(copy.Pages);
        // Deleting the journal is part of the change: when it fails, the
        // journal may still be on disk and would undo the page at the next
        // Open, after records went into it. Roll back instead.
        DiscardJournal(journal);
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
        // stays for the next Open. A rollback is synced before its journal
        // goes, as a change is.
        journal.SetSync(SyncLevel != kSyncNone, &File);
        journal.Close(!Unusable);
    } catch (...) {
        Convert(__LINE__);
    }
    JournalRemoved();
    return result;
}

void CVEKBlobDB::RollbackIndexPage(const SDbHeader& copy, bool headerWritten, uint64_t l0)
{
    Header = copy;
    IndexPages->Invalidate();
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
