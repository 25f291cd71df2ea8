// File order for sequential access.
#include <algorithm>
#include <cstdlib>

#include "EngineLog.h"
#include "Turn.h"

namespace vlx {

void CVEKBlobDB::OrderByPosition(std::vector<SOidPos>& pairs)
{
    // The shuffle draws from the process's rand() sequence, as every random
    // choice of the system does; the sort alone decides the result, because
    // no two records share an offset.
    for (size_t i = pairs.size(); i > 1; --i) {
        const size_t j = static_cast<size_t>(std::rand()) % i;
        std::swap(pairs[i - 1], pairs[j]);
    }
    std::sort(pairs.begin(), pairs.end(), [](const SOidPos& a, const SOidPos& b) { return a.Offset < b.Offset; });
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
