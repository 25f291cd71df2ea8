// The cache of record payloads: its settings, and the records it holds.
#include <cstring>
#include <ctime>
#include <exception>
#include <zlib.h>

#include "CaptureEnv.h"
#include "EngineLog.h"
#include "IndexPages.h"
#include "JournalFile.h"
#include "Share.h"
#include "TempRegistry.h"
#include "TurnLock.h"
#include "Turn.h"

namespace vlx {

void CVEKBlobDB::SetCacheOptions(bool on, uint32_t limit, bool all)
{
    CacheOn = on;
    CacheLimit = limit;
    CacheAll = all;
}

void CVEKBlobDB::SetCacheClass(uint16_t recordClass, bool on)
{
    if (on) {
        // Only switching on grows the set: for class 40 beyond its end, Grow receives 73.
        if (recordClass >= CacheClasses.Size())
            CacheClasses.Grow(static_cast<uint64_t>(recordClass) + 33);
        CacheClasses.Set(recordClass);
    } else {
        CacheClasses.RangeCheck(recordClass);
        CacheClasses.Clear(recordClass);
    }
}

namespace {
uint64_t CacheKey(const CVEKBlobDB::SSelector& sel)
{
    // The cast comes before the shift, so the class lands whole in the upper half: class 2, oid 5
    // gives 0x200000005.
    return static_cast<uint64_t>(sel.Class) << 32 | sel.Oid;
}
} // namespace

void CVEKBlobDB::FreeCachedRecords()
{
    std::lock_guard<std::mutex> g(CacheMutex);
    Cache.clear();
    CacheFilled = false;
}

void CVEKBlobDB::DropCachedRecord(const SSelector& sel)
{
    if (!Cache.empty())
        Cache.erase(CacheKey(sel));
}

// The pointer is borrowed from the cache and dies when its record is dropped, replaced or cleared.
// Null says only that no copy is held, not that the record is missing.
const uint8_t* CVEKBlobDB::GetCachedRecord(const SSelector& sel) const
{
    if (Cache.empty())
        return nullptr;
    const auto it = Cache.find(CacheKey(sel));
    return it == Cache.end() ? nullptr : it->second.get();
}

void CVEKBlobDB::CacheRecord(const SSelector& sel, const RecordInfo& info, const uint8_t* src)
{
    if (!CacheOn || info.Size == 0)
        return;
    if (!CacheAll && !CacheClasses.Test(sel.Class))
        return;
    // The copy is the stored form, CmprSize bytes and not Size, so src must supply that many. A
    // stored length of 0 still gets one byte.
    std::unique_ptr<uint8_t[]> copy(new uint8_t[info.CmprSize > 0 ? info.CmprSize : 1]);
    std::memcpy(copy.get(), src, info.CmprSize);
    // Caching a selector again frees its earlier copy.
    Cache[CacheKey(sel)] = std::move(copy);
    CacheFilled = true;
}

} // namespace vlx
