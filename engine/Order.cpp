// File order for sequential access.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "EngineLog.h"
#include "Turn.h"

namespace vlx {

namespace {

// Orders by offset, least significant byte first, one counting pass per
// byte that the offsets use: millions of records in a few passes where a
// comparison sort takes twenty-odd. Offsets are never negative.
template <class T>
void SortByOffset(std::vector<T>& v)
{
    const auto byOffset = [](const T& a, const T& b) { return a.Offset < b.Offset; };
    if (v.size() < 256) {
        std::sort(v.begin(), v.end(), byOffset);
        return;
    }
    uint64_t all = 0;
    for (const T& p : v) {
        if (p.Offset < 0) {
            std::sort(v.begin(), v.end(), byOffset);
            return;
        }
        all |= static_cast<uint64_t>(p.Offset);
    }
    std::vector<T> out(v.size());
    for (unsigned shift = 0; shift < 64 && (all >> shift) != 0; shift += 8) {
        size_t at[257] = {};
        for (const T& p : v)
            ++at[((static_cast<uint64_t>(p.Offset) >> shift) & 0xff) + 1];
        if (at[((static_cast<uint64_t>(v[0].Offset) >> shift) & 0xff) + 1] == v.size())
            continue; // every offset has the same byte here
        for (size_t d = 1; d < 257; ++d)
            at[d] += at[d - 1];
        for (const T& p : v)
            out[at[(static_cast<uint64_t>(p.Offset) >> shift) & 0xff]++] = p;
        v.swap(out);
    }
}

} // namespace

void CVEKBlobDB::OrderByPosition(std::vector<SOidPos>& pairs)
{
    // The order is shuffled before it is sorted, drawing from the process's
    // rand() sequence as every random choice of the system does. The sort
    // alone decides the result (no two records share an offset), so the
    // shuffle's swaps never show: only its draws are made, one per pair
    // after the first, which spares millions of scattered swaps.
    for (size_t i = pairs.size(); i > 1; --i)
        (void)std::rand();
    SortByOffset(pairs);
}

CResult CVEKBlobDB::OptimizeOids(uint16_t recordClass, TVZUOID& oids)
{
    CTurn turn(*this, kTurnRead);
    if (turn.Result != kOk)
        return turn.Result;
    if (Unusable)
        return RefuseUnusable();
    VLOG(3, "+ Optimizing TVZUOID for sequential access");
    if (oids.empty())
        return kOk;
    if (!File.IsOpen()) {
        VERR("Database not open!");
        return kOk;
    }
    bool invalid = false;
    uint32_t result = Guarded(__LINE__, [&]() -> uint32_t {
        const CBitVector members(oids);
        std::vector<SOidPos> pairs;
        pairs.reserve(oids.size());
        auto first = RecordIndex.lower_bound(SSelector(recordClass, 0));
        for (auto it = first; it != RecordIndex.end() && it->first.Class == recordClass; ++it)
            if (members.Test(it->first.Oid))
                pairs.push_back(SOidPos {it->first.Oid, static_cast<int64_t>(it->second.Offset)});
        if (pairs.size() != oids.size()) {
            VERR("Attempt to optimize invalid oid vector!");
            invalid = true;
            return kOk;
        }
        OrderByPosition(pairs);
        for (size_t i = 0; i < pairs.size(); ++i)
            oids[i] = pairs[i].Oid;
        return kOk;
    });
    if (invalid)
        return kOk;
    if (result != kOk)
        VERRCODE(result, "");
    VLOG(3, "- Done");
    return result;
}

} // namespace vlx
