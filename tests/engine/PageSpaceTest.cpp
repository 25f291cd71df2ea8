// The per-page free-space summaries are updated by the writes themselves
// instead of by rescanning the page; after any mix of writes they must equal
// what a scan of the page finds.
#include <random>
#include <set>

#include "TestUtil.h"

namespace vlx::test {
namespace {

TEST(PageSpace, SummariesFollowEveryWriteAsAScanWouldFindThem)
{
    ScratchDir dir;
    const std::string path = dir / "space.zud";
    CVEKBlobDB db;
    ASSERT_EQ(kOk, db.Create(path, 0));
    std::mt19937 rng(7);
    std::vector<uint8_t> data(3000, 'q');
    for (int op = 1; op <= 9000; ++op) {
        const uint32_t oid = rng() % 2600 + 1;
        const uint32_t size = rng() % 1500;
        if (rng() % 4 == 0)
            (void)db.Remove(Sel(5, oid));
        else if (rng() % 50 == 0)
            (void)db.Set(Sel(0, 0), data.data(), size, 0); // refused: changes nothing
        else
            ASSERT_EQ(kOk, db.Set(Sel(5, oid), data.data(), size, rng() % 3 * 10));
        if (op % 500 != 0)
            continue;
        const auto kept = TestPeer::GetPageSpace(db);
        ASSERT_EQ(kept.size(), TestPeer::GetHeader(db).Pages);
        // The allocation looks only at the pages listed as having room.
        std::set<uint32_t> withRoom;
        for (const auto& kv : kept)
            if (kv.second.HasFree)
                withRoom.insert(kv.first);
        EXPECT_EQ(withRoom, TestPeer::GetFreePages(db)) << "after " << op << " writes";
        for (const auto& kv : kept) {
            TestPeer::UpdatePageSpace(db, kv.first, true);
            const auto& fresh = TestPeer::GetPageSpace(db).at(kv.first);
            EXPECT_TRUE(fresh == kv.second) << "page " << kv.first << " after " << op << " writes: kept MinFree "
                                            << kv.second.MinFree << " MaxFree " << kv.second.MaxFree << " first free "
                                            << kv.second.FirstFree << ", scan " << fresh.MinFree << " "
                                            << fresh.MaxFree << " " << fresh.FirstFree;
        }
    }
    EXPECT_GE(TestPeer::GetHeader(db).Pages, 1u);
}

} // namespace
} // namespace vlx::test
