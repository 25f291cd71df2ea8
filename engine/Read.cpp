// Reading records: lookups answer from the in-memory index; only Get reads
// payload bytes and only GetAllocSize reads an index entry from disk.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "EngineLog.h"
#include "Turn.h"
#include "TurnLock.h"

namespace vlx {

namespace {

// What a reading thread needs of its own: the decompressor's context and
// room for a stored record, kept from one read to the next.
struct SReadRoom {
    CZUCompressor Compressor;
    std::vector<uint8_t> Stored;
};
thread_local SReadRoom t_room;

// The record header read with a payload must be the record the entry names,
// with the sizes the entry gives: an entry that names another record's
// place, or sizes the record does not have, must not hand out bytes.
bool HeaderAgrees(const uint8_t* raw, const CVEKBlobDB::SSelector& sel, uint32_t size, uint32_t cmprSize)
{
    SRecordHeader h;
    h.Decode(raw);
    return h.Magic == kRecordMagic && h.Used != 0 && h.Class == sel.Class && h.Oid == sel.Oid && h.Size == size &&
           h.CmprSize == cmprSize;
}

// A record of no bytes is whole in its entry, and a damaged offset does not
// make it unreadable: only when the header at its place names this very
// record with bytes do entry and file disagree about its size, and then
// the entry's emptiness is not believed.
bool EmptyEntryDisowned(CZUFile& file, const CVEKBlobDB::SSelector& sel, uint64_t offset)
{
    uint8_t raw[kRecordHeaderSize];
    if (offset < kFirstRecordOfs || file.ReadAt(offset, raw, kRecordHeaderSize) != kRecordHeaderSize)
        return false;
    SRecordHeader h;
    h.Decode(raw);
    return h.Magic == kRecordMagic && h.Used != 0 && h.Class == sel.Class && h.Oid == sel.Oid &&
           (h.Size != 0 || h.CmprSize != 0);
}

} // namespace

CResult CVEKBlobDB::Get(const SSelector& sel, void* buffer)
{
    // A shared handle reads without a file turn while nothing changes (no
    // lock calls at all); the cache, filled and emptied as records are
    // read, keeps the full turn.
    if (!CacheOn && !CacheFilled.load(std::memory_order_relaxed)) {
        CTurn peek(*this, CTurn::kPeek);
        if (peek.Result != kOk)
            return peek.Result;
        if (!peek.Peeking())
            return GetInTurn(sel, buffer);
        uint32_t r = kOk;
        if (PeekRecord(sel, buffer, r) && peek.PeekHeld()) {
            PendingGets->Add();
            return r;
        }
    }
    CTurn turn(*this, kTurnRead);
    if (turn.Result != kOk)
        return turn.Result;
    return GetInTurn(sel, buffer);
}

bool CVEKBlobDB::PeekRecord(const SSelector& sel, void* buffer, uint32_t& r)
{
    if (Unusable)
        return false;
    const auto it = RecordIndex.find(sel);
    if (it == RecordIndex.end()) {
        r = kErrNoRecord;
        return true;
    }
    const RecordInfo& info = it->second;
    r = kOk;
    try {
        return ReadStored(sel, info, static_cast<uint8_t*>(buffer), true) == kOk;
    } catch (...) {
        return false;
    }
}

uint32_t CVEKBlobDB::ReadStored(const SSelector& sel, const RecordInfo& info, uint8_t* out, bool peek)
{
    if (info.Size == 0 && info.CmprSize == 0)
        return EmptyEntryDisowned(File, sel, info.Offset) ? kErrCorrupted : kOk;
    // The record header comes with the payload, in one read.
    if (info.CmprSize == info.Size) {
        // Stored as is: the payload goes straight into the caller's buffer,
        // the header beside it, in the same read. The caller's buffer holds
        // info.Size bytes, so nothing is allocated for a damaged entry's
        // claim; a refused record leaves zeros there.
        uint8_t head[kRecordHeaderSize];
        const uint64_t want = kRecordHeaderSize + static_cast<uint64_t>(info.Size);
        if (File.ReadAtSplit(info.Offset, head, kRecordHeaderSize, out, info.Size) != want ||
            !HeaderAgrees(head, sel, info.Size, info.CmprSize)) {
            if (info.Size > 0)
                std::memset(out, 0, info.Size);
            return kErrCorrupted;
        }
        return kOk;
    }
    const uint64_t total = kRecordHeaderSize + static_cast<uint64_t>(info.CmprSize);
    // A damaged entry can claim gigabytes: the stored bytes must lie in the
    // file before room is made for them.
    std::vector<uint8_t>& room = t_room.Stored;
    if (total > room.size() && info.Offset + total > File.GetFileSize())
        return kErrCorrupted; // the record runs past the end of the file
    if (total > UINT32_MAX)
        return kErrCorrupted;
    if (room.size() < total)
        room.resize(static_cast<size_t>(total));
    if (File.ReadAt(info.Offset, room.data(), static_cast<uint32_t>(total)) != total ||
        !HeaderAgrees(room.data(), sel, info.Size, info.CmprSize))
        return kErrCorrupted;
    uint32_t len = info.Size;
    if (!t_room.Compressor.UnCompressBuffer(room.data() + kRecordHeaderSize, info.CmprSize, out, len) ||
        len != info.Size) {
        // Without a turn, a change may have overtaken the read: only a
        // full turn's failure is a fault.
        if (!peek)
            VASSERT(false);
        return kErrCorrupted;
    }
    return kOk;
}

uint32_t CVEKBlobDB::GetInTurn(const SSelector& sel, void* buffer)
{
    if (Unusable)
        return RefuseUnusable();
    PendingGets->Add();
    auto it = RecordIndex.find(sel);
    if (it == RecordIndex.end())
        return kErrNoRecord;
    const RecordInfo& info = it->second;
    const uint32_t result = Guarded(__LINE__, [&]() -> uint32_t {
        uint8_t* out = static_cast<uint8_t*>(buffer);
        const bool compressed = info.CmprSize != info.Size;
        if (CacheOn || CacheFilled.load(std::memory_order_relaxed)) {
            std::lock_guard<std::mutex> g(CacheMutex);
            if (const uint8_t* cached = GetCachedRecord(sel)) {
                if (info.Size > 0 && compressed) {
                    uint32_t len = info.Size;
                    if (!t_room.Compressor.UnCompressBuffer(cached, info.CmprSize, out, len) || len != info.Size) {
                        VASSERT(false);
                        return kErrCorrupted;
                    }
                } else if (info.Size > 0) { // a record of no bytes may come with no buffer
                    std::memcpy(out, cached, info.Size);
                }
                return kOk;
            }
        }
        const uint32_t r = ReadStored(sel, info, out, false);
        if (r == kOk && CacheOn) {
            // The cache keeps the record as stored: a compressed one as
            // ReadStored left it in this thread's room.
            std::lock_guard<std::mutex> g(CacheMutex);
            CacheRecord(sel, info, compressed ? t_room.Stored.data() + kRecordHeaderSize : out);
        }
        return r;
    });
    if (result != kOk)
        VERRCODE(result, "");
    return result;
}

CResult CVEKBlobDB::GetRange(const SSelector& sel, uint64_t offset, void* buffer, uint32_t n)
{
    // As Get: without a file turn while nothing changes, and again in a
    // full turn, which judges and reports, when anything did not look right.
    {
        CTurn peek(*this, CTurn::kPeek);
        if (peek.Result != kOk)
            return peek.Result;
        if (!peek.Peeking())
            return GetRangeInTurn(sel, offset, buffer, n, false);
        uint32_t r = kOk;
        try {
            r = GetRangeInTurn(sel, offset, buffer, n, true);
        } catch (...) {
            r = kErrOther;
        }
        if (r != kErrOther && peek.PeekHeld()) {
            if (r == kOk && n > 0) // a read, counted as in a full turn
                PendingGets->Add();
            return r;
        }
    }
    CTurn turn(*this, kTurnRead);
    if (turn.Result != kOk)
        return turn.Result;
    return GetRangeInTurn(sel, offset, buffer, n, false);
}

uint32_t CVEKBlobDB::GetRangeInTurn(const SSelector& sel, uint64_t offset, void* buffer, uint32_t n, bool peek)
{
    if (Unusable)
        return peek ? static_cast<uint32_t>(kErrOther) : RefuseUnusable();
    auto it = RecordIndex.find(sel);
    if (it == RecordIndex.end())
        return kErrNoRecord;
    const RecordInfo info = it->second;
    if (offset > info.Size || n > info.Size - offset)
        return kErrFramework;
    const auto read = [&]() -> uint32_t {
        if (info.Size == 0 && info.CmprSize == 0)
            return EmptyEntryDisowned(File, sel, info.Offset) ? kErrCorrupted : kOk;
        if (n == 0)
            return kOk;
        const auto headerAgrees = [&](const uint8_t* raw) { return HeaderAgrees(raw, sel, info.Size, info.CmprSize); };
        if (info.CmprSize == info.Size) {
            uint8_t head[kRecordHeaderSize];
            if (File.ReadAt(info.Offset, head, kRecordHeaderSize) != kRecordHeaderSize || !headerAgrees(head))
                return kErrCorrupted;
            if (File.ReadAt(info.Offset + kRecordHeaderSize + offset, buffer, n) != n)
                return kErrCorrupted;
            return kOk;
        }
        const uint64_t total = kRecordHeaderSize + static_cast<uint64_t>(info.CmprSize);
        if (total > UINT32_MAX || info.Offset + total > File.GetFileSize())
            return kErrCorrupted;
        std::vector<uint8_t>& room = t_room.Stored;
        if (room.size() < total)
            room.resize(static_cast<size_t>(total));
        if (File.ReadAt(info.Offset, room.data(), static_cast<uint32_t>(total)) != total || !headerAgrees(room.data()))
            return kErrCorrupted;
        std::vector<uint8_t> plain(info.Size);
        uint32_t len = info.Size;
        if (!t_room.Compressor.UnCompressBuffer(room.data() + kRecordHeaderSize, info.CmprSize, plain.data(), len) ||
            len != info.Size)
            return kErrCorrupted;
        std::memcpy(buffer, plain.data() + offset, n);
        return kOk;
    };
    if (peek) {
        // Nothing is reported from here: what went wrong is read again in
        // a full turn (kErrOther asks for it).
        return read() == kOk ? static_cast<uint32_t>(kOk) : static_cast<uint32_t>(kErrOther);
    }
    if (n > 0)
        PendingGets->Add();
    const uint32_t result = Guarded(__LINE__, read);
    if (result != kOk)
        VERRCODE(result, "");
    return result;
}

CResult CVEKBlobDB::Get(const std::vector<SSelector>& sels, void* buffer)
{
    CTurn turn(*this, kTurnRead);
    if (turn.Result != kOk)
        return turn.Result;
    if (Unusable)
        return RefuseUnusable();
    uint8_t* out = static_cast<uint8_t*>(buffer);
    for (const SSelector& sel : sels) {
        auto it = RecordIndex.find(sel);
        if (it == RecordIndex.end()) {
            VERRCODE(kErrNoRecord, "");
            return kErrNoRecord;
        }
        const uint32_t size = it->second.Size;
        const uint32_t r = Get(sel, out);
        if (r != kOk)
            return r;
        out += size;
    }
    return kOk;
}

CResult CVEKBlobDB::GetSize(const SSelector& sel, uint32_t& size) const
{
    CTurn turn(const_cast<CVEKBlobDB&>(*this), CTurn::kPeek);
    if (turn.Result != kOk)
        return turn.Result;
    if (Unusable)
        return RefuseUnusable();
    auto it = RecordIndex.find(sel);
    if (it == RecordIndex.end())
        return kErrNoRecord;
    size = it->second.Size;
    return kOk;
}

CResult CVEKBlobDB::GetSize(const std::vector<SSelector>& sels, uint32_t& total) const
{
    CTurn turn(const_cast<CVEKBlobDB&>(*this), CTurn::kPeek);
    if (turn.Result != kOk)
        return turn.Result;
    if (Unusable)
        return RefuseUnusable();
    total = 0;
    uint32_t result = kOk;
    for (const SSelector& sel : sels) {
        auto it = RecordIndex.find(sel);
        if (it == RecordIndex.end())
            result = kErrNoRecord;
        else
            total += it->second.Size;
    }
    if (result != kOk && Log)
        Log->AddError(result, std::string(), __LINE__, kEngineSrc);
    return result;
}

bool CVEKBlobDB::HasRecord(const SSelector& sel) const
{
    CTurn turn(const_cast<CVEKBlobDB&>(*this), CTurn::kPeek);
    if (turn.Result != kOk)
        return false;
    if (Unusable)
        return false;
    if (sel.Class == 0 || sel.Oid == 0)
        return false;
    return RecordIndex.find(sel) != RecordIndex.end();
}

CResult CVEKBlobDB::GetNumberOfRecords(const uint16_t& recordClass, uint32_t& count) const
{
    CTurn turn(const_cast<CVEKBlobDB&>(*this), CTurn::kPeek);
    if (turn.Result != kOk)
        return turn.Result;
    if (Unusable)
        return RefuseUnusable();
    count = 0;
    if (recordClass == 0) {
        for (const auto& kv : ClassCounts)
            count += kv.second;
    } else {
        auto it = ClassCounts.find(recordClass);
        if (it != ClassCounts.end())
            count = it->second;
    }
    return kOk;
}

CResult CVEKBlobDB::ForEachRecord(const std::function<bool(const SSelector& sel, uint32_t size)>& fn) const
{
    CTurn turn(const_cast<CVEKBlobDB&>(*this), kTurnRead);
    if (turn.Result != kOk)
        return turn.Result;
    if (Unusable)
        return RefuseUnusable();
    for (const auto& kv : RecordIndex)
        if (!fn(kv.first, kv.second.Size))
            break;
    return kOk;
}

CResult CVEKBlobDB::GetStoredTotals(uint64_t& records, uint64_t& payloadBytes, uint64_t& storedBytes) const
{
    records = payloadBytes = storedBytes = 0;
    CTurn turn(const_cast<CVEKBlobDB&>(*this), kTurnRead);
    if (turn.Result != kOk)
        return turn.Result;
    if (Unusable)
        return RefuseUnusable();
    for (const auto& kv : RecordIndex) {
        ++records;
        payloadBytes += kv.second.Size;
        storedBytes += kv.second.CmprSize;
    }
    return kOk;
}

CResult CVEKBlobDB::ReadEachRecord(
    const std::function<bool(const SSelector& sel, const uint8_t* data, uint32_t size)>& fn)
{
    CTurn turn(*this, kTurnRead);
    if (turn.Result != kOk)
        return turn.Result;
    if (Unusable)
        return RefuseUnusable();
    constexpr uint64_t kBlock = 1u << 20;
    const uint32_t result = Guarded(__LINE__, [&]() -> uint32_t {
        const uint64_t fileSize = File.GetFileSize();
        std::vector<uint8_t> block; // a stretch of the file from start on
        uint64_t start = 0, have = 0;
        std::vector<uint8_t> single; // a record read on its own
        std::vector<uint8_t> plain;  // a compressed record's payload
        for (auto it = RecordIndex.begin(); it != RecordIndex.end(); ++it) {
            const SSelector& sel = it->first;
            const RecordInfo& info = it->second;
            PendingGets->Add();
            if (info.Size == 0 && info.CmprSize == 0) { // whole in its entry, as in Get
                if (EmptyEntryDisowned(File, sel, info.Offset))
                    return kErrCorrupted;
                static const uint8_t kNone = 0;
                if (!fn(sel, &kNone, 0))
                    break;
                continue;
            }
            const uint64_t total = kRecordHeaderSize + static_cast<uint64_t>(info.CmprSize);
            // A damaged entry can claim more than the file holds.
            if (info.Offset > fileSize || total > fileSize - info.Offset || total > UINT32_MAX)
                return kErrCorrupted;
            const uint8_t* raw = nullptr;
            if (have != 0 && info.Offset >= start && info.Offset + total <= start + have) {
                raw = block.data() + (info.Offset - start);
            } else {
                // Read a whole block when the next record follows closely.
                auto next = it;
                ++next;
                const bool ahead = total <= kBlock / 2 && next != RecordIndex.end() &&
                                   next->second.Offset > info.Offset && next->second.Offset - info.Offset < kBlock;
                if (ahead) {
                    block.resize(kBlock);
                    start = info.Offset;
                    have = File.ReadAt(start, block.data(),
                                       static_cast<uint32_t>(std::min<uint64_t>(kBlock, fileSize - start)));
                    if (have < total)
                        return kErrCorrupted;
                    raw = block.data();
                } else {
                    single.resize(static_cast<size_t>(total));
                    if (File.ReadAt(info.Offset, single.data(), static_cast<uint32_t>(total)) != total)
                        return kErrCorrupted;
                    raw = single.data();
                }
            }
            SRecordHeader h;
            h.Decode(raw);
            if (h.Magic != kRecordMagic || h.Used == 0 || h.Class != sel.Class || h.Oid != sel.Oid ||
                h.Size != info.Size || h.CmprSize != info.CmprSize)
                return kErrCorrupted;
            const uint8_t* data = raw + kRecordHeaderSize;
            if (info.CmprSize != info.Size && info.Size > 0) {
                plain.resize(info.Size);
                uint32_t len = info.Size;
                if (!t_room.Compressor.UnCompressBuffer(data, info.CmprSize, plain.data(), len) || len != info.Size)
                    return kErrCorrupted;
                data = plain.data();
            }
            if (!fn(sel, data, info.Size))
                break;
        }
        return kOk;
    });
    if (result != kOk)
        VERRCODE(result, "");
    return result;
}

CResult CVEKBlobDB::GetOids(uint16_t recordClass, TVZUOID& oids, bool sequential) const
{
    CTurn turn(const_cast<CVEKBlobDB&>(*this), CTurn::kPeek);
    if (turn.Result != kOk)
        return turn.Result;
    if (Unusable)
        return RefuseUnusable();
    oids.clear();
    if (RecordIndex.empty())
        return kOk;
    try {
        auto first = RecordIndex.lower_bound(SSelector(recordClass, 0));
        // Room for the class's records at once: millions of them would
        // otherwise be copied over and over as the vectors grow.
        const auto counted = ClassCounts.find(recordClass);
        const size_t expected = counted != ClassCounts.end() ? counted->second : 0;
        if (!sequential) {
            oids.reserve(expected);
            for (auto it = first; it != RecordIndex.end() && it->first.Class == recordClass; ++it)
                oids.push_back(it->first.Oid);
            return kOk;
        }
        std::vector<SOidPos> pairs;
        pairs.reserve(expected);
        for (auto it = first; it != RecordIndex.end() && it->first.Class == recordClass; ++it)
            pairs.push_back(SOidPos {it->first.Oid, static_cast<int64_t>(it->second.Offset)});
        OrderByPosition(pairs);
        oids.resize(pairs.size());
        for (size_t i = 0; i < pairs.size(); ++i)
            oids[i] = pairs[i].Oid;
        return kOk;
    } catch (const std::exception& e) {
        if (Log)
            Log->AddError(e, __LINE__, kEngineSrc);
        oids.clear();
        return kErrFramework;
    }
}

CResult CVEKBlobDB::GetAllocSize(const SSelector& sel, uint32_t& alloc)
{
    CTurn turn(*this, kTurnRead);
    if (turn.Result != kOk)
        return turn.Result;
    if (Unusable)
        return RefuseUnusable();
    alloc = 0;
    auto it = RecordIndex.find(sel);
    if (it == RecordIndex.end()) {
        VERRCODE(kErrNoRecord, "");
        return kErrNoRecord;
    }
    uint8_t* entry = nullptr;
    uint32_t slot = 0;
    // Readers side by side share the one page buffer.
    std::lock_guard<std::mutex> g(PageMutex);
    if (FindIndexEntry(it->second.Page, sel, entry, slot, it->second.Slot) != kOk) {
        VERRCODE(kErrCorrupted, "");
        return kErrCorrupted;
    }
    alloc = EntryAlloc(entry);
    return kOk;
}

} // namespace vlx
