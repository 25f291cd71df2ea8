// Settling what an interrupted Set or Remove left in the file.
//
// Set and Remove order their writes so that a process killed, or a power cut,
// at any moment leaves one of a few states, each local to the operation's own
// records and each findable without reading every record:
//
// - two in-use entries for one selector (an overwrite stopped between its new
//   entry and the freeing of the old one): the entry whose record is whole
//   stays, the other is freed with its record;
// - an entry whose record never reached the device (an append whose entry,
//   and perhaps the header that advanced DataNext, got there first): the
//   highest entry in the data area, at DataNext or ending exactly there, over
//   bytes that are still zero or only part of the record header it names;
//   the entry is forgotten and DataNext goes back in front of it;
// - a record header in use that no entry names (a Set stopped before its
//   entry, a Remove or an overwrite stopped after freeing the entry): at a
//   place a free entry names, or behind the last named record; it is freed;
// - a DataNext that ran ahead of the record it was advanced for: it goes back
//   to where the record chain ends.
//
// Anything else is damage, which the self-repair of Open and the self-test
// keep handling.
#include <algorithm>
#include <cstring>

#include "EngineLog.h"
#include "IndexPages.h"
#include "RecordJudge.h"

namespace vlx {

namespace {

// The most unwritten bytes between them that an Open reads to be sure.
constexpr uint64_t kMaxZeroGap = 16u << 20;

// The header of a freed record of capacity alloc.
void FreedHeader(uint32_t alloc, uint8_t* out)
{
    SRecordHeader h;
    h.Magic = kRecordMagic;
    h.Alloc = alloc;
    h.MakeFree();
    h.Encode(out);
}

std::string Sel(uint16_t c, uint32_t o)
{
    return std::to_string(c) + "." + std::to_string(o);
}

} // namespace

bool CVEKBlobDB::RecordMatches(const SIndexEntry& e, const uint8_t* rh) const
{
    SRecordHeader h;
    h.Decode(rh);
    return h.Magic == kRecordMagic && h.Used != 0 && h.Class == e.Class && h.Oid == e.Oid && h.Alloc == e.Alloc &&
           h.Size == e.Size && h.CmprSize == e.CmprSize && h.CmprSize <= h.Size && h.CmprSize <= h.Alloc;
}

void CVEKBlobDB::SettleInterrupted(bool write)
{
    uint32_t fixes = 0;
    const uint64_t dataNext = Header.DataNext;
    // A torn entry names a record that is not there, or a selector nobody
    // wrote; what a torn write explains is settled first.
    (void)StraddlingEntriesMatch(write, fixes, false);
    std::vector<SNamedPlace> repeats;
    if (RepeatedEntries > 0)
        GatherRepeats(repeats);
    TakeInAppends(repeats);
    // Two in-use entries for one selector that are not what a stopped
    // overwrite leaves need the rebuild: left alone, the next overwrite would
    // free only one of them and the stale copy would come back.
    if (RepeatedEntries > 0 && !SettleRepeated(repeats, write, fixes)) {
        VLOG(1, "INDEX CORRUPTED - SELECTOR IN TWO ENTRIES!");
        VRAISE(kErrCorrupted);
    }
    SettleTail(write, fixes);
    if (write)
        SettleFreedRecords(fixes);
    // A straddling entry that nothing above explains needs the rebuild,
    // which takes the records as their headers say.
    const bool whole = StraddlingEntriesMatch(write, fixes, true);
    StraddlingEntries.clear();
    StraddlingEntries.shrink_to_fit();
    FreedPlaces.clear();
    FreedPlaces.shrink_to_fit();
    if (write && (fixes > 0 || Header.DataNext != dataNext)) {
        WriteHeader(Header);
        SyncAt(kSyncNormal);
        IndexPages->Invalidate();
    }
    if (!whole) {
        VLOG(1, "INDEX CORRUPTED - ENTRY DOES NOT MATCH ITS RECORD!");
        VRAISE(kErrCorrupted);
    }
}

bool CVEKBlobDB::StraddlingEntriesMatch(bool write, uint32_t& fixes, bool final)
{
    // The ones still to look at again after the other steps.
    std::vector<SNamedPlace> open;
    for (const SNamedPlace& s : StraddlingEntries) {
        const SIndexEntry& e = s.Entry;
        const SSelector sel(e.Class, e.Oid);
        const auto it = RecordIndex.find(sel);
        // The second entry of a selector is settled with the first.
        if (it == RecordIndex.end() || it->second.Page != s.Page || it->second.Slot != s.Slot)
            continue;
        uint8_t rh[kRecordHeaderSize] = {};
        const bool read = e.Offset >= kFirstRecordOfs && e.Offset < Header.IndexOfs &&
                          Header.IndexOfs - e.Offset >= kRecordHeaderSize &&
                          ReadFull(e.Offset, rh, kRecordHeaderSize) == kRecordHeaderSize;
        if (read && RecordMatches(e, rh))
            continue;
        const uint64_t pos = EntryPos(Header.IndexOfs, s.Page, s.Slot);
        // Written in part over a never-used entry: one side of the sector
        // boundary still all zeros.
        uint8_t raw[kEntrySize];
        e.Encode(raw);
        const uint32_t b = EntrySectorSplit(pos);
        bool zeroBefore = true, zeroAfter = true;
        for (uint32_t i = 0; i < kEntrySize; ++i) {
            if (raw[i] != 0)
                (i < b ? zeroBefore : zeroAfter) = false;
        }
        // Or a free of this record written in part: the selector still
        // there, the sizes already zero.
        SRecordHeader h;
        h.Decode(rh);
        const bool tornFree = read && e.Size == 0 && e.CmprSize == 0 &&
                              ((h.Magic == kRecordMagic && h.Alloc == e.Alloc && h.Used == 1 && h.Class == e.Class &&
                                h.Oid == e.Oid) ||
                               h.IsFreedOf(e.Alloc));
        if (!zeroBefore && !zeroAfter && !tornFree) {
            if (final)
                return false;
            open.push_back(s); // perhaps an append's entry without its record, settled below
            continue;
        }
        const bool asFree = !zeroBefore && !zeroAfter;
        VWARN(1, "Index entry torn by an interrupted write settled: " + Sel(sel.Class, sel.Oid));
        RecordIndex.erase(it);
        auto cc = ClassCounts.find(sel.Class);
        if (cc != ClassCounts.end() && --cc->second == 0)
            ClassCounts.erase(cc);
        ++fixes;
        if (!write)
            continue;
        uint8_t out[kEntrySize] = {};
        if (asFree) {
            SIndexEntry f = e;
            f.MakeFree();
            f.Encode(out);
            if (h.Used == 1) {
                uint8_t fh[kRecordHeaderSize];
                FreedHeader(e.Alloc, fh);
                File.WriteAt(e.Offset, fh, kRecordHeaderSize);
            }
        }
        IndexPages->WriteEntry(s.Page, s.Slot, out);
        UpdatePageSpace(s.Page, true);
    }
    StraddlingEntries.swap(open);
    return true;
}

void CVEKBlobDB::GatherRepeats(std::vector<SNamedPlace>& repeats)
{
    // The entries LoadIndex met for a selector it already had.
    for (uint32_t p = 0; p < Header.Pages && repeats.size() < RepeatedEntries; ++p) {
        LoadPage(p);
        const uint8_t* buf = IndexPages->Buffer();
        for (uint32_t slot = 1; slot <= kEntriesPerPage; ++slot) {
            SIndexEntry e;
            e.Decode(buf + slot * kEntrySize);
            if (e.IsFree())
                continue;
            const auto it = RecordIndex.find(SSelector(e.Class, e.Oid));
            if (it != RecordIndex.end() && (it->second.Page != p || it->second.Slot != slot))
                repeats.push_back({e, p, slot});
        }
    }
}

void CVEKBlobDB::TakeInAppends(const std::vector<SNamedPlace>& repeats)
{
    // An append writes its record and its index entry before the header that
    // advances DataNext. Stopped in between, it leaves a committed record at
    // DataNext, and every later append would refuse to overwrite it: DataNext
    // takes it in. The entry may be the second one of an overwrite.
    for (;;) {
        uint8_t rh[kRecordHeaderSize];
        if (Header.DataNext + kRecordHeaderSize > Header.IndexOfs ||
            ReadFull(Header.DataNext, rh, kRecordHeaderSize) < kRecordHeaderSize)
            break;
        SRecordHeader h;
        h.Decode(rh);
        const uint64_t end = Header.DataNext + kRecordHeaderSize + h.Alloc;
        if (h.Magic != kRecordMagic || h.Used == 0 || end > Header.IndexOfs)
            break;
        const auto it = RecordIndex.find(SSelector(h.Class, h.Oid));
        bool named = it != RecordIndex.end() && it->second.Offset == Header.DataNext;
        for (const SNamedPlace& r : repeats)
            named = named || (r.Entry.Offset == Header.DataNext && RecordMatches(r.Entry, rh));
        if (!named)
            break;
        VWARN(1, "Record of an interrupted append taken into the data area");
        Header.DataNext = end;
    }
}

bool CVEKBlobDB::SettleRepeated(const std::vector<SNamedPlace>& repeats, bool write, uint32_t& fixes)
{
    // Only a stopped overwrite names a selector twice, and only once.
    for (size_t i = 1; i < repeats.size(); ++i)
        for (size_t j = 0; j < i; ++j)
            if (repeats[i].Entry.Class == repeats[j].Entry.Class && repeats[i].Entry.Oid == repeats[j].Entry.Oid)
                return false;
    const auto headerAt = [&](const SIndexEntry& e, uint8_t* rh) {
        return e.Offset >= kFirstRecordOfs && e.Offset < Header.DataNext &&
               Header.DataNext - e.Offset >= kRecordHeaderSize + uint64_t(e.Alloc) &&
               ReadFull(e.Offset, rh, kRecordHeaderSize) == kRecordHeaderSize;
    };
    for (const SNamedPlace& d : repeats) {
        const SSelector sel(d.Entry.Class, d.Entry.Oid);
        RecordInfo& info = RecordIndex.find(sel)->second;
        uint8_t* raw = nullptr;
        uint32_t kslot = 0;
        if (FindIndexEntry(info.Page, sel, raw, kslot, info.Slot) != kOk)
            return false;
        SNamedPlace k {SIndexEntry(), info.Page, kslot};
        k.Entry.Decode(raw);
        uint8_t rhk[kRecordHeaderSize], rhd[kRecordHeaderSize];
        const bool kRead = headerAt(k.Entry, rhk), dRead = headerAt(d.Entry, rhd);
        const bool kGood = kRead && RecordMatches(k.Entry, rhk);
        const bool dGood = dRead && RecordMatches(d.Entry, rhd);
        if (!kGood && !dGood)
            return false;
        const SNamedPlace& winner = kGood ? k : d;
        const SNamedPlace& loser = kGood ? d : k;
        const uint8_t* loserHeader = kGood ? rhd : rhk;
        const bool loserRead = kGood ? dRead : kRead;
        // What a stopped overwrite leaves at the other entry's place: the
        // other copy of this record, in use or already freed. Anything else
        // there (another record, no record) is damage, not a stopped write.
        SRecordHeader lh;
        lh.Decode(loserHeader);
        const bool loserCopy = loserRead && IsOtherCopy(lh, loser.Entry);
        // Or a new copy that never reached the device whole (nothing orders
        // it before its entry at none): its place holds zeros or a part of
        // its header.
        uint8_t raw2[kRecordHeaderSize] = {};
        const bool loserPast = loser.Entry.Offset >= Header.DataNext;
        const bool loserNever =
            !loserCopy && loser.Entry.Offset >= kFirstRecordOfs &&
            loser.Entry.Offset + kRecordHeaderSize <= Header.IndexOfs &&
            ReadFull(loser.Entry.Offset, raw2, kRecordHeaderSize) == kRecordHeaderSize &&
            HeaderNeverWritten(loser.Entry, loser.Entry.Offset, raw2) &&
            (loserPast || Header.DataNext - loser.Entry.Offset - kRecordHeaderSize >= loser.Entry.Alloc);
        if (!loserCopy && !loserNever && loser.Entry.Offset != winner.Entry.Offset)
            return false;
        info.Offset = winner.Entry.Offset;
        info.Page = winner.Page;
        info.Slot = static_cast<uint16_t>(winner.Slot);
        info.Size = winner.Entry.Size;
        info.CmprSize = winner.Entry.CmprSize;
        VWARN(1, "Interrupted overwrite settled: record " + Sel(sel.Class, sel.Oid) + " keeps one of its two entries");
        // The index load counted both entries.
        auto cc = ClassCounts.find(sel.Class);
        if (cc != ClassCounts.end() && cc->second > 0)
            --cc->second;
        ++fixes;
        if (!write)
            continue;
        SIndexEntry freed = loser.Entry;
        freed.MakeFree();
        uint8_t out[kEntrySize] = {};
        // A place past the data area is no free record, and the place of
        // the record kept is not free: the entry is cleared as never used.
        if (!(loserNever && loserPast) && loser.Entry.Offset != winner.Entry.Offset)
            freed.Encode(out);
        IndexPages->WriteEntry(loser.Page, loser.Slot, out);
        // The loser's record, when it is recognisably the one its entry
        // named (the same place, capacity and record magic), is freed too;
        // a place inside the data area that never got its header gets a
        // freed one, so that the record chain runs on over it.
        if (loser.Entry.Offset != winner.Entry.Offset && (loserCopy || (loserNever && !loserPast))) {
            uint8_t fh[kRecordHeaderSize];
            FreedHeader(loser.Entry.Alloc, fh);
            File.WriteAt(loser.Entry.Offset, fh, kRecordHeaderSize);
        }
        UpdatePageSpace(loser.Page, true);
    }
    RepeatedEntries = 0;
    return true;
}

void CVEKBlobDB::SettleTail(bool write, uint32_t& fixes)
{
    // One pass over the index finds the highest place an in-use entry names
    // and the entries past DataNext. Appends since the last sync lie there:
    // a few, one after another from DataNext on. Many, or one elsewhere,
    // mean a damaged DataNext or entry, which only the checks and the repair
    // may judge.
    bool haveLive = false;
    SSelector top;
    uint64_t topOfs = 0;
    const auto scan = [&](std::vector<SSelector>* past) {
        haveLive = false;
        for (auto it = RecordIndex.begin(); it != RecordIndex.end(); ++it) {
            const uint64_t ofs = it->second.Offset;
            if (past && ofs >= Header.DataNext) {
                if (past->size() >= static_cast<size_t>(kMaxSettledAppends))
                    return false;
                past->push_back(it->first);
            }
            if (ofs < Header.IndexOfs && (!haveLive || ofs > topOfs)) {
                haveLive = true;
                topOfs = ofs;
                top = it->first;
            }
        }
        return true;
    };
    {
        std::vector<SSelector> past;
        if (!scan(&past))
            return;
        struct SPlace {
            uint64_t Offset, End;
            bool Empty;
            bool operator<(const SPlace& o) const { return Offset < o.Offset; }
        };
        std::vector<SPlace> places;
        for (const SSelector& sel : past) {
            const RecordInfo& info = RecordIndex.find(sel)->second;
            uint8_t* raw = nullptr;
            uint32_t slot = 0;
            if (FindIndexEntry(info.Page, sel, raw, slot, info.Slot) != kOk)
                return;
            SIndexEntry e;
            e.Decode(raw);
            places.push_back({e.Offset, e.Offset + kRecordHeaderSize + uint64_t(e.Alloc), e.Size == 0});
        }
        std::sort(places.begin(), places.end());
        uint64_t at = Header.DataNext;
        for (const SPlace& pl : places) {
            const uint64_t ofs = pl.Offset, end = pl.End;
            // Between them, appends whose entries did not reach the device:
            // their records, or the zeros of records never written (not in
            // front of a record of 0 bytes, whose place is never read and
            // so tells nothing).
            while (at < ofs) {
                uint8_t rh[kRecordHeaderSize];
                SRecordHeader h;
                if (ofs - at < kRecordHeaderSize || ReadFull(at, rh, kRecordHeaderSize) < kRecordHeaderSize)
                    return;
                h.Decode(rh);
                if (h.Magic == kRecordMagic && h.Used == 1 && ofs - at - kRecordHeaderSize >= uint64_t(h.Alloc)) {
                    at += kRecordHeaderSize + uint64_t(h.Alloc);
                    continue;
                }
                if (pl.Empty || ofs - at > kMaxZeroGap)
                    return;
                std::vector<uint8_t> gap(static_cast<size_t>(ofs - at));
                if (ReadFull(at, gap.data(), static_cast<uint32_t>(gap.size())) < gap.size() ||
                    std::any_of(gap.begin(), gap.end(), [](uint8_t c) { return c != 0; }))
                    return;
                at = ofs;
            }
            if (ofs != at || end > Header.IndexOfs)
                return;
            at = end;
        }
    }
    // Each round forgets at most one entry whose record never reached the
    // device; at normal every append since the last sync can have left one.
    for (int round = 0; round < kMaxSettledAppends; ++round) {
        if (round > 0)
            scan(nullptr);
        const SNamedPlace* freedTop = nullptr;
        for (const SNamedPlace& f : FreedPlaces)
            if (f.Entry.Offset < Header.DataNext &&
                (!freedTop || f.Entry.Offset > freedTop->Entry.Offset))
                freedTop = &f;

        uint64_t pos = kFirstRecordOfs;
        if (haveLive && (!freedTop || topOfs > freedTop->Entry.Offset)) {
            RecordInfo& info = RecordIndex.find(top)->second;
            uint8_t* raw = nullptr;
            uint32_t slot = 0;
            if (FindIndexEntry(info.Page, top, raw, slot, info.Slot) != kOk)
                return; // not a state a stopped write leaves: left to the checks
            SIndexEntry e;
            e.Decode(raw);
            const uint32_t page = info.Page;
            uint8_t rh[kRecordHeaderSize] = {};
            if (e.Offset + kRecordHeaderSize > Header.IndexOfs ||
                ReadFull(e.Offset, rh, kRecordHeaderSize) < kRecordHeaderSize)
                return;
            // Past the data area: a record whose header never advanced
            // DataNext over it (the take-in above could not reach it).
            // Ending at DataNext: an append whose header got there first.
            const bool past = e.Offset >= Header.DataNext;
            const bool endsAtEnd = e.Offset < Header.DataNext &&
                                   e.Offset + kRecordHeaderSize + uint64_t(e.Alloc) == Header.DataNext;
            if ((past && (HeaderNeverWritten(e, e.Offset, rh) || RecordMatches(e, rh))) ||
                (endsAtEnd && HeaderNeverWritten(e, e.Offset, rh))) {
                // The entry of an append whose record never reached the
                // device: the record was not yet promised to survive.
                VWARN(1, "Entry of a record that never reached the device dropped: " + Sel(top.Class, top.Oid));
                RecordIndex.erase(top);
                auto cc = ClassCounts.find(top.Class);
                if (cc != ClassCounts.end() && --cc->second == 0)
                    ClassCounts.erase(cc);
                if (!past)
                    Header.DataNext = e.Offset;
                ++fixes;
                if (write) {
                    const uint8_t zeros[kEntrySize] = {};
                    IndexPages->WriteEntry(page, slot, zeros);
                    UpdatePageSpace(page, true);
                }
                continue;
            }
            if (e.Offset >= Header.DataNext || !RecordMatches(e, rh))
                return;
            pos = e.Offset + kRecordHeaderSize + e.Alloc;
        } else if (freedTop) {
            uint8_t rh[kRecordHeaderSize];
            if (ReadFull(freedTop->Entry.Offset, rh, kRecordHeaderSize) < kRecordHeaderSize)
                return;
            SRecordHeader h;
            h.Decode(rh);
            if (h.Magic != kRecordMagic || h.Alloc != freedTop->Entry.Alloc)
                return;
            pos = freedTop->Entry.Offset + kRecordHeaderSize + h.Alloc;
        }

        // Behind the last named record only records no entry names: freed
        // ones of capacity 0, and what Sets wrote before their entries
        // (one when killed, the appends since the last sync after a power
        // cut at normal). Many records in use there are the sign of an index
        // that lost entries: the checks and the repair see to that.
        std::vector<SRecordHeader> orphans;
        std::vector<uint64_t> orphanAt;
        uint64_t chainEnd = Header.DataNext;
        while (pos < Header.DataNext) {
            uint8_t rh[kRecordHeaderSize];
            SRecordHeader h;
            const bool there = Header.DataNext - pos >= kRecordHeaderSize &&
                               ReadFull(pos, rh, kRecordHeaderSize) == kRecordHeaderSize;
            if (there)
                h.Decode(rh);
            if (!there || h.Magic != kRecordMagic || h.Used > 1 ||
                Header.DataNext - pos - kRecordHeaderSize < uint64_t(h.Alloc)) {
                // DataNext ran ahead of a record that never reached the
                // device: the chain ends here.
                chainEnd = pos;
                break;
            }
            if (h.Used != 0) {
                const auto it = RecordIndex.find(SSelector(h.Class, h.Oid));
                SUnnamedPlace place;
                place.BehindNamed = true;
                if ((it == RecordIndex.end() || it->second.Offset != pos) && LeftByWriteProtocol(h, place)) {
                    orphans.push_back(h);
                    orphanAt.push_back(pos);
                }
            }
            pos += kRecordHeaderSize + uint64_t(h.Alloc);
        }
        if (orphans.size() > kMaxSettledOrphans)
            return;
        if (chainEnd != Header.DataNext) {
            VWARN(1, "Data area end set back to the end of the record chain");
            Header.DataNext = chainEnd;
            ++fixes;
        }
        for (size_t i = 0; i < orphans.size(); ++i) {
            VWARN(1, "Record no entry names freed: " + Sel(orphans[i].Class, orphans[i].Oid));
            ++fixes;
            if (write) {
                uint8_t fh[kRecordHeaderSize];
                FreedHeader(orphans[i].Alloc, fh);
                File.WriteAt(orphanAt[i], fh, kRecordHeaderSize);
            }
        }
        return;
    }
}

void CVEKBlobDB::SettleFreedRecords(uint32_t& fixes)
{
    // A record whose entry was freed but whose header still says in use: the
    // header is freed too, when it is recognisably the record the entry
    // named (the record magic and the same capacity).
    for (const SNamedPlace& f : FreedPlaces) {
        const SIndexEntry& e = f.Entry;
        // A free entry written in part (its selector zero, its sizes not yet)
        // across a sector boundary is a free all the same.
        if (!IsFreedEntryAt(e, EntryPos(Header.IndexOfs, f.Page, f.Slot)) ||
            e.Offset + kRecordHeaderSize > Header.DataNext || Header.DataNext - e.Offset - kRecordHeaderSize < e.Alloc)
            continue;
        uint8_t rh[kRecordHeaderSize];
        if (ReadFull(e.Offset, rh, kRecordHeaderSize) < kRecordHeaderSize)
            continue;
        SRecordHeader h;
        h.Decode(rh);
        SUnnamedPlace place;
        place.FreedEntryHere = true;
        place.FreedAlloc = e.Alloc;
        if (!LeftByWriteProtocol(h, place))
            continue;
        const auto it = RecordIndex.find(SSelector(h.Class, h.Oid));
        if (it != RecordIndex.end() && it->second.Offset == e.Offset)
            continue;
        VWARN(1, "Record no entry names freed: " + Sel(h.Class, h.Oid));
        uint8_t fh[kRecordHeaderSize];
        FreedHeader(e.Alloc, fh);
        File.WriteAt(e.Offset, fh, kRecordHeaderSize);
        if (!IsFreedEntry(e)) {
            SIndexEntry canonical = e;
            canonical.MakeFree();
            canonical.Reserved = 0;
            uint8_t out[kEntrySize];
            canonical.Encode(out);
            IndexPages->WriteEntry(f.Page, f.Slot, out);
        }
        ++fixes;
    }
}

} // namespace vlx
