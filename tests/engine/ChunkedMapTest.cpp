// The chunked map against std::map under the patterns the index meets:
// ascending loads, random inserts and removals that split and merge
// chunks, and lookups between and beyond the keys.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <vector>

#include "ChunkedMap.h"
#include "EngineTestPeer.h"
#include "LargeAlloc.h"

using namespace vlx;

namespace {

using Sel = CVEKBlobDB::SSelector;
using Info = CVEKBlobDBTestPeer::RecordInfo;
using Map = CChunkedMap<Sel, Info>;

Info InfoFor(const Sel& s)
{
    Info i;
    i.Offset = static_cast<uint64_t>(s.Class) * 1000003u + s.Oid;
    i.Size = s.Oid * 3;
    return i;
}

void ExpectSame(const std::map<Sel, Info>& want, const Map& got)
{
    ASSERT_EQ(want.size(), got.size());
    auto w = want.begin();
    for (const auto& kv : got) {
        ASSERT_TRUE(w != want.end());
        ASSERT_EQ(w->first, kv.first);
        ASSERT_EQ(w->second.Offset, kv.second.Offset);
        ++w;
    }
}

struct SPattern {
    const char* name;
    uint32_t inserts;
    uint32_t keySpace; // 0: ascending keys
    uint32_t removes;
};

void PrintTo(const SPattern& p, std::ostream* os) { *os << p.name; }

class ChunkedMapPattern : public ::testing::TestWithParam<SPattern> {};

TEST_P(ChunkedMapPattern, BehavesAsAnOrderedMap)
{
    const SPattern& p = GetParam();
    std::mt19937 rng(7);
    std::map<Sel, Info> want;
    Map got;
    for (uint32_t i = 0; i < p.inserts; ++i) {
        const Sel s = p.keySpace == 0 ? Sel(static_cast<uint16_t>(1 + i / 5000), i % 5000 + 1)
                                      : Sel(static_cast<uint16_t>(rng() % 3), rng() % p.keySpace);
        const bool fresh = want.emplace(s, InfoFor(s)).second;
        const auto r = got.emplace(s, InfoFor(s));
        ASSERT_EQ(fresh, r.second);
        ASSERT_EQ(s, r.first->first);
    }
    ExpectSame(want, got);
    std::vector<Sel> order;
    for (const auto& kv : want)
        order.push_back(kv.first);
    std::shuffle(order.begin(), order.end(), rng);
    for (uint32_t i = 0; i < p.removes && i < order.size(); ++i) {
        want.erase(order[i]);
        ASSERT_EQ(1u, got.erase(order[i]));
        ASSERT_EQ(0u, got.erase(order[i]));
    }
    ExpectSame(want, got);
    // Removals join thin neighbours instead of keeping nearly empty chunks.
    EXPECT_LE(got.chunk_count() * Map::kCapacity / 8, got.size() + Map::kCapacity) << got.chunk_count();
    // Lookups in key order, present keys between absent ones.
    for (const auto& kv : want) {
        const Sel after(kv.first.Class, kv.first.Oid + 1);
        const auto g = got.find(kv.first);
        ASSERT_TRUE(g != got.end());
        ASSERT_EQ(kv.first, g->first);
        ASSERT_EQ(kv.second.Offset, g->second.Offset);
        ASSERT_EQ(want.count(after) != 0, got.find(after) != got.end());
    }
    // Lookups of present keys, absent keys and keys past the end.
    for (uint32_t i = 0; i < 2000; ++i) {
        const Sel s(static_cast<uint16_t>(rng() % 4), rng() % (p.keySpace ? p.keySpace + 10 : 6000));
        const auto w = want.lower_bound(s);
        const auto g = got.lower_bound(s);
        ASSERT_EQ(w == want.end(), g == got.end());
        if (w != want.end()) {
            ASSERT_EQ(w->first, g->first);
        }
        ASSERT_EQ(want.count(s), got.count(s));
        if (want.count(s)) {
            ASSERT_EQ(want.at(s).Offset, got.at(s).Offset);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(ChunkedMap, ChunkedMapPattern,
    ::testing::Values(SPattern {"Empty", 0, 0, 0}, SPattern {"AscendingLoad", 20000, 0, 0},
        SPattern {"RandomInserts", 20000, 50000, 0}, SPattern {"RandomInsertsAndRemovals", 20000, 50000, 15000},
        SPattern {"RemoveEverything", 3000, 0, 3000}, SPattern {"DenseRewrites", 20000, 300, 200},
        // Beyond one full slab of chunks; removals hand chunks back for reuse.
        SPattern {"ManySlabs", 150000, 0, 100000}, SPattern {"ManySlabsRandom", 150000, 400000, 100000}),
    [](const ::testing::TestParamInfo<SPattern>& i) { return std::string(i.param.name); });

TEST(ChunkedMap, AscendingLoadAndPackedBuildFillTheirChunks)
{
    // The memory per item is what the index is held for: a load in key
    // order, by inserts or in one go, must not leave chunks half empty.
    Map byInserts, packed;
    for (uint32_t i = 1; i <= 10 * Map::kCapacity; ++i) {
        byInserts.emplace(Sel(1, i), InfoFor(Sel(1, i)));
        packed.append(Sel(1, i), InfoFor(Sel(1, i)));
    }
    EXPECT_EQ(0u, packed.finish_load([](const Map::value_type& a, const Map::value_type& b) { return a.first < b.first; }));
    for (const Map* m : {&byInserts, &packed}) {
        EXPECT_EQ(10u, m->chunk_count());
        EXPECT_EQ(10u * Map::kCapacity, m->size());
        EXPECT_THROW(m->at(Sel(1, 0)), std::out_of_range);
    }
}

TEST(ChunkedMap, BulkLoadOrdersInPlaceAndKeepsTheFirstOfEachKey)
{
    // Loads of the index: entries in page order, which is key order after an
    // optimize and any order after reuse of free entries; a key met twice
    // keeps the item appended first. Sizes around the chunk boundary.
    struct SLoad {
        const char* name;
        uint32_t items;
        uint32_t keySpace; // 0: ascending keys, each once
    };
    const SLoad loads[] = {{"empty", 0, 0},
                           {"one chunk exactly, sorted", Map::kCapacity, 0},
                           {"one past a chunk, sorted", Map::kCapacity + 1, 0},
                           {"shuffled with repeats", 5 * Map::kCapacity + 17, 300},
                           {"every key many times", 3 * Map::kCapacity, 7}};
    for (const SLoad& load : loads) {
        SCOPED_TRACE(load.name);
        std::mt19937 rng(11);
        std::map<Sel, Info> want;
        Map got;
        got.emplace(Sel(9, 9), Info()); // dropped by the load's clear below
        got.clear();
        for (uint32_t i = 0; i < load.items; ++i) {
            const Sel s = load.keySpace == 0 ? Sel(1, i + 1) : Sel(static_cast<uint16_t>(rng() % 2), rng() % load.keySpace);
            Info info = InfoFor(s);
            info.Page = i; // the order of appending
            want.emplace(s, info);
            got.append(s, info);
        }
        const size_t dropped = got.finish_load([](const Map::value_type& a, const Map::value_type& b) {
            return a.first != b.first ? a.first < b.first : a.second.Page < b.second.Page;
        });
        EXPECT_EQ(load.items - want.size(), dropped);
        ExpectSame(want, got);
        for (const auto& kv : want)
            ASSERT_EQ(kv.second.Page, got.at(kv.first).Page) << "not the first appended";
        EXPECT_EQ((want.size() + Map::kCapacity - 1) / Map::kCapacity, got.chunk_count());
        // The map works on as an ordered map after the load.
        EXPECT_TRUE(got.emplace(Sel(5, 1), Info()).second);
        EXPECT_EQ(want.size() + 1, got.size());
        EXPECT_EQ(1u, got.erase(Sel(5, 1)));
        ExpectSame(want, got);
    }
}

TEST(LargeAlloc, PiecesHoldTheirBytesOnBothSidesOfTheHugePageSize)
{
    for (const size_t bytes : {size_t(1), kHugePage - 1, kHugePage, kHugePage + 1, 3 * kHugePage + 12345}) {
        SCOPED_TRACE(bytes);
        auto* p = static_cast<uint8_t*>(AllocLarge(bytes));
        ASSERT_NE(nullptr, p);
        if (LargeSpan(bytes) != 0) {
            EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(p) % kHugePage);
        }
        std::memset(p, 0xA5, bytes);
        EXPECT_EQ(0xA5, p[0]);
        EXPECT_EQ(0xA5, p[bytes - 1]);
        FreeLarge(p, bytes);
    }
    // A vector that grows across the size keeps its content.
    std::vector<uint64_t, CLargeAllocator<uint64_t>> v;
    for (uint64_t i = 0; i < 3 * kHugePage / sizeof(uint64_t); ++i)
        v.push_back(i * 7);
    for (uint64_t i = 0; i < v.size(); i += 4099)
        ASSERT_EQ(i * 7, v[i]);
}

} // namespace
