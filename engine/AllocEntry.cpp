// Choosing an index entry (and with it the space) for a new record, and
// finding the entry of an existing selector in a page.
#include <cstring>

#include "EngineLog.h"

namespace vlx {

namespace {
constexpr uint32_t kEarlyStop = 200;
constexpr uint32_t kMaxWaste = 500;
} // namespace

// Slot choice inside the buffered page: the tightest fitting free record,
// the first among equals; a never-used entry only when no free record fits.
// Returns 0 when the page has no usable entry.
bool CVEKBlobDB::PickSlotFromSummary(uint32_t page, uint32_t n, int& slot) const
{
    const auto it = PageSpace.find(page);
    if (it == PageSpace.end())
        return false;
    const SPageSpace& s = it->second;
    if (!s.HasFree) {
        slot = 0;
        return true;
    }
    if (s.FreeRecords == 0 || s.MaxFree < n) {
        slot = s.HasNeverUsed ? s.FirstNeverUsed : 0;
        return true;
    }
    // The tightest fitting free record, the first among equals.
    const auto fit = s.Free.lower_bound({n, 0});
    if (fit == s.Free.end())
        return false;
    slot = fit->second;
    return true;
}

int CVEKBlobDB::PickSlot(uint32_t page, uint32_t n) const
{
    // The page's summary spares most of the scan: entries before the first
    // free one are in use, and when no free record fits, the pick is the
    // first never-used entry.
    int picked = 0;
    if (PickSlotFromSummary(page, n, picked))
        return picked;
    const auto it = PageSpace.find(page);
    const uint32_t start = it != PageSpace.end() ? it->second.FirstFree : 1;
    const uint8_t* e = PageBuffer.get() + static_cast<size_t>(start) * kEntrySize;
    int pick = 0;
    uint32_t pickAlloc = 0;
    for (uint32_t slot = start; slot <= kEntriesPerPage; ++slot, e += kEntrySize) {
        if (!EntryIsFree(e))
            continue;
        const uint32_t alloc = EntryAlloc(e);
        if (alloc > 0 && alloc < n)
            continue;
        if (pick == 0) {
            pick = static_cast<int>(slot);
            pickAlloc = alloc;
        } else if (alloc > 0 && (pickAlloc == 0 || alloc < pickAlloc)) {
            pick = static_cast<int>(slot);
            pickAlloc = alloc;
        }
    }
    return pick;
}

CResult CVEKBlobDB::AllocIndexEntry(const SSelector& sel, uint32_t n, SIndexEntry& entry, uint32_t& page,
                                     uint32_t& slot, uint8_t* pickedRaw)
{
    uint32_t result = Guarded(__LINE__, [&]() -> uint32_t {
        if (PageSpace.size() < Header.Pages)
            for (uint32_t p = 0; p < Header.Pages; ++p)
                UpdatePageSpace(p, true);

        // Page choice from the summaries alone.
        bool haveNever = false, haveMin = false, haveMax = false;
        uint32_t neverPage = 0, minPage = 0, maxPage = 0;
        uint32_t minBest = kNoFreeAlloc, maxBest = kNoFreeAlloc;
        // Only the pages with a free entry, in page order: with millions of
        // records nearly every page is full.
        for (const uint32_t pageNo : FreePages) {
            const auto found = PageSpace.find(pageNo);
            if (found == PageSpace.end() || !found->second.HasFree)
                continue;
            const std::pair<const uint32_t, SPageSpace>& kv = *found;
            const SPageSpace& s = kv.second;
            if (s.HasNeverUsed && !haveNever) {
                haveNever = true;
                neverPage = kv.first;
            }
            if (s.MinFree >= n && s.MinFree < minBest) {
                haveMin = true;
                minBest = s.MinFree;
                minPage = kv.first;
            }
            if (s.MaxFree >= n && s.MaxFree < maxBest) {
                haveMax = true;
                maxBest = s.MaxFree;
                maxPage = kv.first;
            }
            if (haveMin && static_cast<uint64_t>(minBest) <= static_cast<uint64_t>(n) + kEarlyStop)
                break;
        }
        bool haveA = false, haveB = false;
        uint32_t aPage = 0, aValue = 0;
        if (haveMin && (!haveMax || minBest <= maxBest)) {
            haveA = true;
            aPage = minPage;
            aValue = minBest;
            haveB = haveMax;
        } else if (haveMax) {
            haveA = true;
            aPage = maxPage;
            aValue = maxBest;
            haveB = haveMin;
        }
        uint32_t chosen;
        if (haveA && !(static_cast<uint64_t>(aValue) > static_cast<uint64_t>(n) + kMaxWaste && !haveB))
            chosen = aPage;
        else
            chosen = haveNever ? neverPage : 0;

        int pick = 0;
        uint32_t pickPage = 0;
        uint8_t chosenRaw[kEntrySize];
        bool haveRaw = false;
        if (chosen < Header.Pages) {
            // The page's summary names the slot; only that entry is read
            // when the page is not buffered.
            int s = 0;
            if (!PickSlotFromSummary(chosen, n, s)) {
                LoadPage(chosen);
                s = PickSlot(chosen, n);
            }
            if (s != 0) {
                ReadEntry(chosen, static_cast<uint32_t>(s), chosenRaw);
                const uint32_t alloc = EntryAlloc(chosenRaw);
                if (alloc == 0 || static_cast<uint64_t>(alloc) <= static_cast<uint64_t>(n) + kMaxWaste) {
                    pick = s;
                    pickPage = chosen;
                    haveRaw = true;
                }
            }
        }
        for (uint32_t p = 0; pick == 0 && p < Header.Pages; ++p) {
            // A page whose summary shows no usable entry (no never-used one,
            // no free record large enough) need not be read.
            auto known = PageSpace.find(p);
            if (known != PageSpace.end() && !known->second.HasNeverUsed &&
                (known->second.FreeRecords == 0 || known->second.MaxFree < n))
                continue;
            LoadPage(p);
            const int s = PickSlot(p, n);
            if (s != 0) {
                pick = s;
                pickPage = p;
            }
        }
        if (pick == 0) {
            const uint32_t r = AllocIndexPage();
            if (r != kOk) {
                VERRCODE(r, "Failed to allocate new index page");
                return r;
            }
            pick = 1;
            pickPage = PageNumber(PageBuffer.get());
        }
        SIndexEntry chosenEntry;
        if (!haveRaw)
            ReadEntry(pickPage, static_cast<uint32_t>(pick), chosenRaw);
        if (pickedRaw)
            std::memcpy(pickedRaw, chosenRaw, kEntrySize);
        chosenEntry.Decode(chosenRaw);
        if (chosenEntry.Alloc == 0)
            ++Header.Allocs;
        else
            ++Header.ReAllocs;
        chosenEntry.Class = sel.Class;
        chosenEntry.Oid = sel.Oid;
        chosenEntry.Size = 0;
        chosenEntry.CmprSize = 0;
        entry = chosenEntry;
        page = pickPage;
        slot = static_cast<uint32_t>(pick);
        return kOk;
    });
    if (result != kOk)
        VERRCODE(result, "Failed to allocate new index entry");
    return result;
}

CResult CVEKBlobDB::FindIndexEntry(uint32_t page, const SSelector& sel, uint8_t*& entry, uint32_t& slot,
                                    uint32_t hint)
{
    entry = nullptr;
    uint32_t found = 0;
    // A hint into a page that is not buffered is checked by reading its one
    // entry: loading the whole page for it would cost 2,000 entries.
    if (hint >= 1 && hint <= kEntriesPerPage && RepeatedEntries == 0 && page < Header.Pages && !PageIsCurrent(page) &&
        PageSpace.find(page) != PageSpace.end()) {
        const uint32_t r = Guarded(__LINE__, [&]() -> uint32_t {
            ReadFull(EntryPos(Header.IndexOfs, page, hint), HintEntry, kEntrySize);
            return EntryNames(HintEntry, sel.Class, sel.Oid) ? kOk : kErrNoRecord;
        });
        if (r == kOk) {
            entry = HintEntry;
            slot = hint;
            return kOk;
        }
    }
    uint32_t result = Guarded(__LINE__, [&]() -> uint32_t {
        LoadPage(page);
        UpdatePageSpace(page, false);
        if (hint >= 1 && hint <= kEntriesPerPage) {
            const uint8_t* h = PageBuffer.get() + static_cast<size_t>(hint) * kEntrySize;
            // The first entry of the selector is the one that counts: the
            // hint holds when no earlier slot carries the selector as well,
            // which the open makes sure of (a repeated selector is rebuilt).
            if (EntryNames(h, sel.Class, sel.Oid) && RepeatedEntries == 0) {
                found = hint;
                return kOk;
            }
        }
        const uint8_t* e = PageBuffer.get() + kEntrySize;
        for (uint32_t s = 1; s <= kEntriesPerPage; ++s, e += kEntrySize) {
            if (EntryNames(e, sel.Class, sel.Oid)) {
                found = s;
                return kOk;
            }
        }
        return kErrNoRecord;
    });
    if (result != kOk) {
        VERRCODE(result, "");
        return result;
    }
    entry = PageBuffer.get() + found * kEntrySize;
    slot = found;
    return result;
}

} // namespace vlx
