// The index pages: the page buffer, the page summaries, entry choice and
// entry search (see IndexPages.h).
#include "IndexPages.h"

#include <array>
#include <cstring>

#include "EngineLog.h"

namespace vlx {

namespace {
// The page search stops at a free record this close to the size asked for.
constexpr uint32_t kEarlyStop = 200;
// A free record that exceeds the size asked for by more than this is not
// taken on the summaries' word: the choice falls back to a never-used entry
// or to the pages in order.
constexpr uint32_t kMaxWaste = 500;

using TSlotBits = std::array<uint64_t, CIndexPages::SPageSpace::kSlotWords>;

void PutSlotBit(TSlotBits& bits, uint32_t slot, bool on)
{
    const uint64_t mask = uint64_t {1} << (slot % 64);
    if (on)
        bits[slot / 64] |= mask;
    else
        bits[slot / 64] &= ~mask;
}

// The first slot from `from` on whose bit is set (0: none).
uint16_t NextSlotBit(const TSlotBits& bits, uint32_t from)
{
    for (uint32_t w = from / 64; w < bits.size(); ++w) {
        uint64_t word = bits[w];
        if (w == from / 64)
            word &= ~uint64_t {0} << (from % 64);
        if (word != 0) {
            const uint32_t slot = w * 64 + static_cast<uint32_t>(__builtin_ctzll(word));
            return slot <= kEntriesPerPage ? static_cast<uint16_t>(slot) : 0;
        }
    }
    return 0;
}
} // namespace

CIndexPages::CIndexPages(CZUFile& file, const SDbHeader& header, CVEKLogfile* const& log)
    : File(file), Header(header), Log(log)
{
}

bool CIndexPages::Assert(bool cond, int line) const
{
    if (!cond && Log && Log->GetVerbosity() > 3)
        Log->AddError(std::string("ASSERT failed"), line, kEngineSrc);
    return cond;
}

uint32_t CIndexPages::ReadFull(uint64_t pos, void* buf, uint32_t n)
{
    const uint32_t got = File.ReadAt(pos, buf, n);
    if (got < n)
        std::memset(static_cast<uint8_t*>(buf) + got, 0, n - got);
    return got;
}

void CIndexPages::AllocateBuffer()
{
    if (!PageBuffer)
        PageBuffer.reset(new uint8_t[kPageSize]);
    std::memset(PageBuffer.get(), 0, kPageSize);
    PageStamp = 0;
}

void CIndexPages::Release()
{
    PageBuffer.reset();
    PageStamp = 0;
    ClearPageSpace();
    Mirror.Clear();
}

void CIndexPages::LoadPage(uint32_t page)
{
    VASSERT(page < Header.Pages);
    uint8_t* buf = PageBuffer.get();
    if (!buf) {
        PageBuffer.reset(new uint8_t[kPageSize]());
        buf = PageBuffer.get();
    }
    if (PageIsCurrent(page))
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

bool CIndexPages::PageIsCurrent(uint32_t page) const
{
    const uint8_t* buf = PageBuffer.get();
    return buf && PageStamp != 0 && PageStamp == File.GetChangeStamp() && std::memcmp(buf, kPageTag, 4) == 0 &&
           PageNumber(buf) == page;
}

void CIndexPages::WriteEntry(uint32_t page, uint32_t slot, const uint8_t* raw)
{
    if (!PageIsCurrent(page)) {
        // The buffer holds another page (or none): the write leaves it as
        // current as it was.
        File.WriteAt(EntryPos(Header.IndexOfs, page, slot), raw, kEntrySize);
        if (Mirror.On)
            Mirror.Note(page, slot, raw);
        return;
    }
    // Whatever happens to the write, the buffer must not claim to be current
    // with bytes the file may not have.
    PageStamp = 0;
    File.WriteAt(EntryPos(Header.IndexOfs, page, slot), raw, kEntrySize);
    std::memcpy(PageBuffer.get() + static_cast<size_t>(slot) * kEntrySize, raw, kEntrySize);
    PageStamp = File.GetChangeStamp();
    if (Mirror.On)
        Mirror.Note(page, slot, raw);
}

void CIndexPages::SPageMirror::Note(uint32_t page, uint32_t slot, const uint8_t* raw)
{
    if (page >= Pages.size())
        Pages.resize(page + 1);
    if (!Pages[page])
        Pages[page].reset(new uint8_t[kPageSize]());
    std::memcpy(Pages[page].get() + static_cast<size_t>(slot) * kEntrySize, raw, kEntrySize);
    Touched.push_back(page);
}

void CIndexPages::SPageMirror::Copy(uint32_t page, const uint8_t* buf)
{
    if (page >= Pages.size())
        Pages.resize(page + 1);
    if (!Pages[page])
        Pages[page].reset(new uint8_t[kPageSize]);
    std::memcpy(Pages[page].get(), buf, kPageSize);
}

void CIndexPages::ReadEntry(uint32_t page, uint32_t slot, uint8_t* out)
{
    if (PageIsCurrent(page))
        std::memcpy(out, PageBuffer.get() + static_cast<size_t>(slot) * kEntrySize, kEntrySize);
    else
        ReadFull(EntryPos(Header.IndexOfs, page, slot), out, kEntrySize);
}

const uint8_t* CIndexPages::BeginNewPage(uint32_t page)
{
    PageStamp = 0;
    if (!PageBuffer)
        PageBuffer.reset(new uint8_t[kPageSize]);
    uint8_t* buf = PageBuffer.get();
    std::memset(buf, 0, kPageSize);
    std::memcpy(buf, kPageTag, 4);
    PutPageNumber(buf, page);
    return buf;
}

void CIndexPages::NewPageWritten(uint32_t page)
{
    PageStamp = File.GetChangeStamp();
    if (Mirror.On) {
        Mirror.Copy(page, PageBuffer.get());
        Mirror.Touched.push_back(page);
    }
    if (PageSpace.find(page) != PageSpace.end())
        return;
    SPageSpace s;
    s.HasFree = true;
    s.HasNeverUsed = true;
    s.FirstFree = 1;
    s.FirstNeverUsed = 1;
    s.NeverUsed = kEntriesPerPage;
    for (uint32_t slot = 1; slot <= kEntriesPerPage; ++slot) {
        PutSlotBit(s.FreeSlots, slot, true);
        PutSlotBit(s.NeverUsedSlots, slot, true);
    }
    PageSpace[page] = s;
    TrackFree(page);
}

CIndexPages::SPageSpace CIndexPages::ScanPage() const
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
        PutSlotBit(s.FreeSlots, slot, true);
        if (alloc == 0) {
            PutSlotBit(s.NeverUsedSlots, slot, true);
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

void CIndexPages::UpdatePageSpace(uint32_t page, bool force)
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

void CIndexPages::TrackFree(uint32_t page)
{
    const auto it = PageSpace.find(page);
    if (it != PageSpace.end() && it->second.HasFree)
        FreePages.insert(page);
    else
        FreePages.erase(page);
}

void CIndexPages::ClearPageSpace()
{
    PageSpace.clear();
    FreePages.clear();
}

void CIndexPages::DropPageSpace(uint32_t page)
{
    PageSpace.erase(page);
    FreePages.erase(page);
}

void CIndexPages::NoteEntry(uint32_t page, uint32_t slot, bool wasFree, uint32_t oldAlloc, bool nowFree,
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
    // The next slot of a kind from `from` on, from the summary's slot bits.
    auto nextFrom = [&](uint32_t from, bool neverUsedOnly) -> uint16_t {
        return NextSlotBit(neverUsedOnly ? s.NeverUsedSlots : s.FreeSlots, from);
    };
    if (wasFree) {
        PutSlotBit(s.FreeSlots, slot, false);
        PutSlotBit(s.NeverUsedSlots, slot, false);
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
        PutSlotBit(s.FreeSlots, slot, true);
        if (newAlloc == 0) {
            PutSlotBit(s.NeverUsedSlots, slot, true);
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

bool CIndexPages::PickSlotFromSummary(uint32_t page, uint32_t n, int& slot) const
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

int CIndexPages::PickSlot(uint32_t page, uint32_t n) const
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

uint32_t CIndexPages::ChoosePage(uint32_t n) const
{
    bool haveNever = false, haveMin = false, haveMax = false;
    uint32_t neverPage = 0, minPage = 0, maxPage = 0;
    uint32_t minBest = kNoFreeAlloc, maxBest = kNoFreeAlloc;
    // Only the pages with a free entry, in page order: with millions of
    // records nearly every page is full.
    for (const uint32_t pageNo : FreePages) {
        const auto found = PageSpace.find(pageNo);
        if (found == PageSpace.end() || !found->second.HasFree)
            continue;
        const SPageSpace& s = found->second;
        if (s.HasNeverUsed && !haveNever) {
            haveNever = true;
            neverPage = pageNo;
        }
        if (s.MinFree >= n && s.MinFree < minBest) {
            haveMin = true;
            minBest = s.MinFree;
            minPage = pageNo;
        }
        if (s.MaxFree >= n && s.MaxFree < maxBest) {
            haveMax = true;
            maxBest = s.MaxFree;
            maxPage = pageNo;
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
    if (haveA && !(static_cast<uint64_t>(aValue) > static_cast<uint64_t>(n) + kMaxWaste && !haveB))
        return aPage;
    return haveNever ? neverPage : 0;
}

bool CIndexPages::ChooseEntry(uint32_t n, uint32_t& page, uint32_t& slot, uint8_t* raw)
{
    if (PageSpace.size() < Header.Pages)
        for (uint32_t p = 0; p < Header.Pages; ++p)
            UpdatePageSpace(p, true);

    const uint32_t chosen = ChoosePage(n);
    int pick = 0;
    uint32_t pickPage = 0;
    bool haveRaw = false;
    uint32_t rejectedPage = UINT32_MAX;
    int rejectedSlot = 0;
    if (chosen < Header.Pages) {
        // The page's summary names the slot; only that entry is read when
        // the page is not buffered.
        int s = 0;
        if (!PickSlotFromSummary(chosen, n, s)) {
            LoadPage(chosen);
            s = PickSlot(chosen, n);
        }
        if (s != 0) {
            // Never-used entries are taken one after the other: their page is
            // worth holding, so that the next ones are read from memory.
            const auto known = PageSpace.find(chosen);
            if (known != PageSpace.end() && s == known->second.FirstNeverUsed)
                LoadPage(chosen);
            ReadEntry(chosen, static_cast<uint32_t>(s), raw);
            const uint32_t alloc = EntryAlloc(raw);
            if (alloc == 0 || static_cast<uint64_t>(alloc) <= static_cast<uint64_t>(n) + kMaxWaste) {
                pick = s;
                pickPage = chosen;
                haveRaw = true;
            } else {
                rejectedPage = chosen;
                rejectedSlot = s;
            }
        }
    }
    for (uint32_t p = 0; pick == 0 && p < Header.Pages; ++p) {
        // A page whose summary shows no usable entry (no never-used one, no
        // free record large enough) need not be read.
        auto known = PageSpace.find(p);
        if (known != PageSpace.end() && !known->second.HasNeverUsed &&
            (known->second.FreeRecords == 0 || known->second.MaxFree < n))
            continue;
        // As in PickSlot, the summary answers first; the page is read only
        // when it cannot.
        int s = 0;
        if (!PickSlotFromSummary(p, n, s)) {
            LoadPage(p);
            s = PickSlot(p, n);
        }
        if (s != 0) {
            pick = s;
            pickPage = p;
        }
    }
    if (pick == 0)
        return false;
    // The rejected entry of the chosen page may be the pick after all; raw
    // holds it already.
    if (!haveRaw && !(pickPage == rejectedPage && pick == rejectedSlot))
        ReadEntry(pickPage, static_cast<uint32_t>(pick), raw);
    page = pickPage;
    slot = static_cast<uint32_t>(pick);
    return true;
}

bool CIndexPages::HintWorthReading(uint32_t page, uint32_t hint) const
{
    // Loading a whole page that is not buffered to check one hint would cost
    // 2,000 entries; a page without a summary is read in full anyway.
    return hint >= 1 && hint <= kEntriesPerPage && page < Header.Pages && !PageIsCurrent(page) &&
           PageSpace.find(page) != PageSpace.end();
}

bool CIndexPages::ReadHint(uint32_t page, uint32_t hint, uint16_t cls, uint32_t oid)
{
    ReadFull(EntryPos(Header.IndexOfs, page, hint), HintBytes, kEntrySize);
    return EntryNames(HintBytes, cls, oid);
}

uint32_t CIndexPages::FindInPage(uint32_t page, uint16_t cls, uint32_t oid, uint32_t hint, bool hintsHold)
{
    LoadPage(page);
    UpdatePageSpace(page, false);
    if (hint >= 1 && hint <= kEntriesPerPage) {
        const uint8_t* h = PageBuffer.get() + static_cast<size_t>(hint) * kEntrySize;
        // The first entry of the selector is the one that counts: the hint
        // holds when no earlier slot carries the selector as well.
        if (EntryNames(h, cls, oid) && hintsHold)
            return hint;
    }
    const uint8_t* e = PageBuffer.get() + kEntrySize;
    for (uint32_t s = 1; s <= kEntriesPerPage; ++s, e += kEntrySize)
        if (EntryNames(e, cls, oid))
            return s;
    return 0;
}

} // namespace vlx
