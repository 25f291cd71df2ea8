// Choosing an index entry (and with it the space) for a new record, and
// finding the entry of an existing selector in a page: the engine's side
// (counters, page append, result codes) of CIndexPages' choice and search.
#include <cstring>

#include "EngineLog.h"
#include "IndexPages.h"

namespace vlx {

CResult CVEKBlobDB::AllocIndexEntry(const SSelector& sel, uint32_t n, SIndexEntry& entry, uint32_t& page,
                                     uint32_t& slot, uint8_t* pickedRaw)
{
    uint32_t result = Guarded(__LINE__, [&]() -> uint32_t {
        uint32_t pickPage = 0, pick = 0;
        uint8_t chosenRaw[kEntrySize];
        if (!IndexPages->ChooseEntry(n, pickPage, pick, chosenRaw)) {
            const uint32_t r = AllocIndexPage();
            if (r != kOk) {
                VERRCODE(r, "Failed to allocate new index page");
                return r;
            }
            pick = 1;
            pickPage = PageNumber(IndexPages->Buffer());
            IndexPages->ReadEntry(pickPage, pick, chosenRaw);
        }
        SIndexEntry chosenEntry;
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
        slot = pick;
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
    // A hint holds when no earlier slot carries the selector as well, which
    // the open makes sure of (a repeated selector is rebuilt).
    const bool hintsHold = RepeatedEntries == 0;
    if (hintsHold && IndexPages->HintWorthReading(page, hint)) {
        const uint32_t r = Guarded(__LINE__, [&]() -> uint32_t {
            return IndexPages->ReadHint(page, hint, sel.Class, sel.Oid) ? kOk : kErrNoRecord;
        });
        if (r == kOk) {
            entry = IndexPages->HintEntry();
            slot = hint;
            return kOk;
        }
    }
    uint32_t found = 0;
    uint32_t result = Guarded(__LINE__, [&]() -> uint32_t {
        found = IndexPages->FindInPage(page, sel.Class, sel.Oid, hint, hintsHold);
        return found != 0 ? kOk : kErrNoRecord;
    });
    if (result != kOk) {
        VERRCODE(result, "");
        return result;
    }
    entry = IndexPages->Buffer() + static_cast<size_t>(found) * kEntrySize;
    slot = found;
    return result;
}

} // namespace vlx
