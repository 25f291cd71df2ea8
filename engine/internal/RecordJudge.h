// One judgement of a record against the index entry that names it: the
// self-test, the read-only check, the optimizer and salvage all ask this one
// place whether an entry and the record header at its offset describe the
// same record, so that they never give two verdicts on one file.
#pragma once

#include <cstdint>
#include <limits>

#include "DbFormat.h"

namespace vlx {

// The largest offset a file can have: offsets read from a damaged file may
// be anything, and a read or seek beyond this one is refused by the system.
constexpr uint64_t kMaxFileOffset = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());

// The most index pages a file can address: a page's offset from the index
// tag is computed in 32 bits.
constexpr uint32_t kMaxIndexPages = 76658;

// True when the space [ofs, ofs + 23 + alloc) lies inside the data area
// that ends at dataEnd (DataNext). Overflow-safe for any field values.
inline bool SpaceInDataArea(uint64_t ofs, uint32_t alloc, uint64_t dataEnd)
{
    return ofs >= kFirstRecordOfs && ofs <= dataEnd && dataEnd - ofs >= kRecordHeaderSize + uint64_t(alloc);
}

// An entry of a record without payload bytes: nothing of it is ever read
// behind its header, so its selector and its emptiness are all it carries.
inline bool IsEmptyRecordEntry(const SIndexEntry& e)
{
    return !e.IsFree() && e.Size == 0 && e.CmprSize == 0;
}

struct SRecordJudgement {
    // The entry on its own.
    bool Outside = false;            // its space does not lie inside the data area
    bool EntryCmprOverSize = false;  // it stores more bytes than the payload has
    bool EntryCmprOverAlloc = false; // or more than its space holds
    // The record header at the entry's offset, against the entry.
    bool MissingMagic = false;
    bool MarkedFree = false;          // used flag 0
    bool SelectorDiffers = false;
    bool AllocDiffers = false;
    bool SizeDiffers = false;
    bool CmprSizeDiffers = false;
    bool HeaderCmprOverSize = false;
    bool HeaderCmprOverAlloc = false;

    bool EntrySound() const { return !Outside && !EntryCmprOverSize && !EntryCmprOverAlloc; }
    // The header says what the entry says, apart from the selector.
    bool SizesAgree() const
    {
        return !MissingMagic && !MarkedFree && !AllocDiffers && !SizeDiffers && !CmprSizeDiffers &&
               !HeaderCmprOverSize && !HeaderCmprOverAlloc;
    }
    bool HeaderAgrees() const { return SizesAgree() && !SelectorDiffers; }
    bool Sound() const { return EntrySound() && HeaderAgrees(); }
};

// Judges the in-use entry e against the header h read at e.Offset (zeros
// where the file had no bytes there); dataEnd is the end of the data area.
inline SRecordJudgement JudgeRecord(const SIndexEntry& e, const SRecordHeader& h, uint64_t dataEnd)
{
    SRecordJudgement j;
    j.Outside = !SpaceInDataArea(e.Offset, e.Alloc, dataEnd);
    j.EntryCmprOverSize = e.CmprSize > e.Size;
    j.EntryCmprOverAlloc = e.CmprSize > e.Alloc;
    j.MissingMagic = h.Magic != kRecordMagic;
    j.MarkedFree = h.Used == 0;
    j.SelectorDiffers = h.Class != e.Class || h.Oid != e.Oid;
    j.AllocDiffers = h.Alloc != e.Alloc;
    j.SizeDiffers = h.Size != e.Size;
    j.CmprSizeDiffers = h.CmprSize != e.CmprSize;
    j.HeaderCmprOverSize = h.CmprSize > h.Size;
    j.HeaderCmprOverAlloc = h.CmprSize > h.Alloc;
    return j;
}

} // namespace vlx
