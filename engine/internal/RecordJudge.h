// One judgement of a record against the index entry that names it: the
// self-test, the read-only check, the optimizer and salvage all ask this one
// place whether an entry and the record header at its offset describe the
// same record, so that they never give two verdicts on one file.
#pragma once

#include <cstdint>
#include <cstring>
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

// A free entry as a removal and an overwrite leave it: no selector, no
// sizes, the place and capacity of the record it freed.
inline bool IsFreedEntry(const SIndexEntry& e)
{
    return e.IsFree() && e.Reserved == 0 && e.Size == 0 && e.CmprSize == 0;
}

// The device writes whole sectors of this size: a write cut by a power
// failure reached it for some of them and not for others.
constexpr uint64_t kDeviceSector = 512;

// A free entry at pos in the file as a removal leaves it, or such a free
// written in part across a sector boundary: its selector already zero, its
// sizes not yet. Either names the place of the record it freed.
inline bool IsFreedEntryAt(const SIndexEntry& e, uint64_t pos)
{
    const bool torn = pos / kDeviceSector != (pos + kEntrySize - 1) / kDeviceSector;
    return IsFreedEntry(e) || (torn && e.IsFree() && e.Offset != 0);
}

// What the write protocol leaves of a record, judged once for the open's
// settling, the check, the self-test and the rebuild. A removal frees the
// entry before the record header (and defers that header until the next
// sync), an overwrite frees the old entry before the old header, and a Set
// writes its record before its entry and the database header last. So a
// live or stopped writer leaves record headers in use that no entry names
// at their place, and these are no damage when one of these holds:
struct SUnnamedPlace {
    // a freed entry names the place (IsFreedEntry) with this capacity;
    bool FreedEntryHere = false;
    uint32_t FreedAlloc = 0;
    // the place lies at or past the data area's end in the header;
    bool PastDataEnd = false;
    // or behind every place that an entry, free or in use, names.
    bool BehindNamed = false;
};

// True when h, a header met where no entry names it, is such a leftover:
// the next writable open frees it, and nothing the index promised is in it.
inline bool LeftByWriteProtocol(const SRecordHeader& h, const SUnnamedPlace& p)
{
    if (h.Magic != kRecordMagic || h.Used == 0)
        return false;
    return (p.FreedEntryHere && h.Alloc == p.FreedAlloc) || p.PastDataEnd || p.BehindNamed;
}

// How many records behind the last named place one open frees: more are
// the sign of an index that lost entries, which only a rebuild mends.
constexpr size_t kMaxSettledOrphans = 8;

// Of two entries for one selector, the one that lost (the other's record
// is whole) is what an overwrite stopped before freeing its old entry
// leaves when the header at its place is the other copy of the record, in
// use or already freed.
inline bool IsOtherCopy(const SRecordHeader& lh, const SIndexEntry& loser)
{
    return (lh.Magic == kRecordMagic && lh.Alloc == loser.Alloc && lh.Used == 1 && lh.Class == loser.Class &&
            lh.Oid == loser.Oid) ||
           lh.IsFreedOf(loser.Alloc);
}

// The open reads every in-use entry that crosses a boundary of this size
// (a page of the system's cache) against its record, as one a cut write may
// have torn. (Reading every one that crosses a sector would cost a read for
// one entry in 18 at every open.)
constexpr uint64_t kEntryCheckPage = 4096;

// Where the entry at pos in the file crosses a sector boundary, the number
// of its bytes in front of it; 0 when it crosses none.
inline uint32_t EntrySectorSplit(uint64_t pos)
{
    const uint64_t boundary = (pos / kDeviceSector + 1) * kDeviceSector;
    return boundary < pos + kEntrySize ? static_cast<uint32_t>(boundary - pos) : 0;
}

// True when the entry at pos crosses a page that the open reads every
// crossing entry of (kEntryCheckPage).
inline bool CrossesCheckPage(uint64_t pos)
{
    return pos / kEntryCheckPage != (pos + kEntrySize - 1) / kEntryCheckPage;
}

// A record header at ofs that was never written, or reached the device only
// in part (a device writes whole sectors: a write cut by a power failure
// reached it for some and not for others): still all zeros, or the header
// of e on one side of a sector boundary and zeros on the other.
inline bool HeaderNeverWritten(const SIndexEntry& e, uint64_t ofs, const uint8_t* rh)
{
    constexpr uint64_t kSector = kDeviceSector;
    const auto zero = [&](uint32_t from, uint32_t to) {
        for (uint32_t i = from; i < to; ++i)
            if (rh[i] != 0)
                return false;
        return true;
    };
    if (zero(0, kRecordHeaderSize))
        return true;
    const uint64_t boundary = (ofs / kSector + 1) * kSector;
    if (boundary >= ofs + kRecordHeaderSize)
        return false;
    const uint32_t b = static_cast<uint32_t>(boundary - ofs);
    uint8_t want[kRecordHeaderSize];
    InUseHeaderOf(e).Encode(want);
    if (std::memcmp(rh, want, kRecordHeaderSize) == 0)
        return false; // whole (its last bytes may well be zeros)
    return (zero(0, b) && std::memcmp(rh + b, want + b, kRecordHeaderSize - b) == 0) ||
           (std::memcmp(rh, want, b) == 0 && zero(b, kRecordHeaderSize));
}

// The interrupted appends one open settles at the end of the data area.
constexpr int kMaxSettledAppends = 64;

} // namespace vlx
