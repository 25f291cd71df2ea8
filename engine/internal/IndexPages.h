// CIndexPages: the index pages of an open database as the engine works with
// them (an inner header of the engine, not installed).
//
// It owns
// - PageBuffer, the one page held in memory, and PageStamp: the buffer is
//   current (holds its page as the file has it) while PageStamp equals the
//   file's change stamp;
// - PageSpace, the free-space summary of every page visited, and FreePages,
//   the pages whose summary shows a free entry;
// and does the page-level work on them: reading a page, entry reads and
// writes that keep the buffer coherent, summaries kept in step with every
// entry write, the choice of an entry for a new record and the search of a
// selector's entry in its page.
//
// It works on the engine's file at the place the engine's header names
// (IndexOfs, Pages) as they are at each call, and logs to the engine's log.
// Everything else is the engine's: the header on disk, the journal around a
// page append, the in-memory index of records.
//
// Failures are raised as CZUException (file errors; kErrCorrupted for a page
// that is not where the header says), never returned.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "DbFormat.h"
#include "VEKLogfile.h"
#include "ZUFile.h"

namespace vlx {

class CIndexPages {
public:
    // The free-space summary of one page.
    struct SPageSpace {
        // Smallest Alloc among the page's free records; kNoFreeAlloc when its
        // free entries are all never used; 0 when it has no free entry.
        uint32_t MinFree = 0;
        // Largest Alloc among its free records (0: none).
        uint32_t MaxFree = 0;
        bool HasFree = false;
        bool HasNeverUsed = false;
        // Kept with the summary so that writes can update it without a scan
        // of the whole page: the first free and first never-used slot (0:
        // none) and how many entries of each kind the page has.
        uint16_t FirstFree = 0;
        uint16_t FirstNeverUsed = 0;
        uint16_t NeverUsed = 0;
        uint16_t FreeRecords = 0;
        // The free records of the page by (Alloc, slot): the tightest fit is
        // a lookup instead of a scan.
        std::set<std::pair<uint32_t, uint16_t>> Free;
        // Bit s: slot s is free (FreeSlots) or never used (NeverUsedSlots):
        // the next free slot after a taken one is found without the page.
        static constexpr uint32_t kSlotWords = (kEntriesPerPage + 1 + 63) / 64;
        std::array<uint64_t, kSlotWords> FreeSlots {};
        std::array<uint64_t, kSlotWords> NeverUsedSlots {};
        bool operator==(const SPageSpace& o) const
        {
            return MinFree == o.MinFree && MaxFree == o.MaxFree && HasFree == o.HasFree &&
                   HasNeverUsed == o.HasNeverUsed && FirstFree == o.FirstFree && FirstNeverUsed == o.FirstNeverUsed &&
                   NeverUsed == o.NeverUsed && FreeRecords == o.FreeRecords && Free == o.Free &&
                   FreeSlots == o.FreeSlots && NeverUsedSlots == o.NeverUsedSlots;
        }
    };
    static constexpr uint32_t kNoFreeAlloc = 999999999;

    // Kept by a handle that shares its database with others: the index
    // pages as this handle last saw them (so that a change of another
    // handle is found by comparing the pages it touched), and the pages the
    // running change of this handle wrote.
    struct SPageMirror {
        bool On = false;
        std::vector<std::unique_ptr<uint8_t[]>> Pages;
        std::vector<uint32_t> Touched;
        // An entry write of this handle.
        void Note(uint32_t page, uint32_t slot, const uint8_t* raw);
        // The whole page as the file has it.
        void Copy(uint32_t page, const uint8_t* buf);
        const uint8_t* Page(uint32_t page) const { return page < Pages.size() ? Pages[page].get() : nullptr; }
        void Clear()
        {
            Pages.clear();
            Touched.clear();
        }
    };
    SPageMirror Mirror;

    // file, header and log are the engine's and outlive this object.
    CIndexPages(CZUFile& file, const SDbHeader& header, CVEKLogfile* const& log);

    // ---- The page buffer.

    // A zeroed buffer holding no page (allocated when there is none).
    void AllocateBuffer();
    // Frees the buffer and forgets every summary (the database is closed).
    void Release();
    bool HasBuffer() const { return PageBuffer != nullptr; }
    // The buffer no longer holds a known page: the next LoadPage reads.
    void Invalidate() { PageStamp = 0; }
    // The buffered page (slot 0 is the page header, entry s at s * 28).
    uint8_t* Buffer() { return PageBuffer.get(); }
    const uint8_t* Buffer() const { return PageBuffer.get(); }
    // Makes the buffer hold page (< Pages); no read when it is current.
    // Raises kErrCorrupted when the index tag is missing or the page is cut
    // short by the end of the file.
    void LoadPage(uint32_t page);
    // True when the buffer holds page as it is on disk.
    bool PageIsCurrent(uint32_t page) const;
    // Entry I/O that keeps the buffer coherent with the file, so that the
    // page need not be read again after every write.
    void WriteEntry(uint32_t page, uint32_t slot, const uint8_t* raw);
    void ReadEntry(uint32_t page, uint32_t slot, uint8_t* out);
    // Makes the buffer the empty page `page` (tag, number, 2000 never-used
    // entries) for the engine to write behind the last page; nothing is
    // current until NewPageWritten.
    const uint8_t* BeginNewPage(uint32_t page);
    // The page from BeginNewPage is on disk and counted in Pages: the buffer
    // is current, and the page gets a summary when it has none.
    void NewPageWritten(uint32_t page);

    // ---- Page summaries.

    const std::map<uint32_t, SPageSpace>& GetPageSpace() const { return PageSpace; }
    // The pages whose summary says they have a free entry.
    const std::set<uint32_t>& GetFreePages() const { return FreePages; }
    // Gives page a summary from its entries; a page that has one keeps it
    // unless force is set.
    void UpdatePageSpace(uint32_t page, bool force);
    // Brings the page's summary up to date after entry (page, slot) changed
    // from (wasFree, oldAlloc) to (nowFree, newAlloc).
    void NoteEntry(uint32_t page, uint32_t slot, bool wasFree, uint32_t oldAlloc, bool nowFree, uint32_t newAlloc);
    void DropPageSpace(uint32_t page);
    void ClearPageSpace();
    // The summary of the buffered page.
    SPageSpace ScanPage() const;

    // ---- Choosing and finding entries.

    // The free entry for a record of n stored bytes: the page from the
    // summaries, then the slot in it (the tightest fitting free record, the
    // first among equals; a never-used entry only when no free record fits).
    // False when no page has a usable entry (a page must be appended);
    // otherwise page and slot, and raw (28 bytes) holds the entry as on disk.
    bool ChooseEntry(uint32_t n, uint32_t& page, uint32_t& slot, uint8_t* raw);
    // The page ChooseEntry tries first, from the summaries alone; Pages or
    // more when none stands out.
    uint32_t ChoosePage(uint32_t n) const;
    // The slot of the buffered page (page) that a record of n bytes takes; 0
    // when the page has no usable entry.
    int PickSlot(uint32_t page, uint32_t n) const;
    // PickSlot's answer when the page's summary alone gives it (false: the
    // page itself must be looked at).
    bool PickSlotFromSummary(uint32_t page, uint32_t n, int& slot) const;
    // True when hint is worth checking by reading its one entry: a slot of a
    // page that has a summary but is not buffered.
    bool HintWorthReading(uint32_t page, uint32_t hint) const;
    // Reads entry (page, hint) alone; true when it names (cls, oid). The
    // entry is then at HintEntry() until the next call.
    bool ReadHint(uint32_t page, uint32_t hint, uint16_t cls, uint32_t oid);
    uint8_t* HintEntry() { return HintBytes; }
    // The slot of the page's entry for (cls, oid) after loading the page (0:
    // none); the entry is then in the buffer. A hint that names the selector
    // is taken without a search when hintsHold (no selector has two entries).
    uint32_t FindInPage(uint32_t page, uint16_t cls, uint32_t oid, uint32_t hint, bool hintsHold);

private:
    // Keeps FreePages in step with the summary of page.
    void TrackFree(uint32_t page);
    uint32_t ReadFull(uint64_t pos, void* buf, uint32_t n);
    bool Assert(bool cond, int line) const;

    CZUFile& File;
    const SDbHeader& Header;
    CVEKLogfile* const& Log;
    std::unique_ptr<uint8_t[]> PageBuffer;
    uint32_t PageStamp = 0;
    uint8_t HintBytes[kEntrySize] = {};
    std::map<uint32_t, SPageSpace> PageSpace;
    std::set<uint32_t> FreePages;
};

} // namespace vlx
