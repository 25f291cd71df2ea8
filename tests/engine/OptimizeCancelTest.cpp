// Cancelling a rebuild: at every safe point the optimizer asks about, a stop
// leaves the database as it was, open, and no file of the rebuild behind.
#include <cstdio>
#include <string>
#include <vector>

#include "TestUtil.h"

namespace vlx::test {
namespace {

TEST(OptimizeCancel, EverySafePointLeavesTheDatabaseAsItWas)
{
    ScratchDir dir;
    const std::string db = dir / "db.zud";
    // More records than one walk step and one index page, so that the walk,
    // the copy and the moment before the swap each have a safe point.
    BuildDb(db, 9000);
    const std::vector<uint8_t> before = ReadBytes(db);
    const std::string temp = dir / "ZUTtemp";

    int stoppedAt = 0;
    for (int n = 1; n < 100; ++n) {
        WriteBytes(temp, {});
        CVEKBlobDB engine;
        ASSERT_EQ(engine.Open(db, false), kOk);
        int asked = 0;
        engine.SetCancelCheck([&] { return ++asked == n; });
        const uint32_t r = engine.Optimize("#" + temp, nullptr, 0);
        if (asked < n) {
            // Past the last safe point: the rebuild ran to its end.
            EXPECT_EQ(r, kOk);
            break;
        }
        stoppedAt = n;
        EXPECT_EQ(r, kErrCancelled) << "safe point " << n;
        EXPECT_TRUE(engine.IsOpen()) << "safe point " << n;
        uint32_t count = 0;
        EXPECT_EQ(engine.GetNumberOfRecords(0, count), kOk);
        EXPECT_EQ(count, 9000u);
        EXPECT_EQ(engine.Close(), kOk);
        EXPECT_EQ(ReadBytes(db), before) << "safe point " << n;
        for (const std::string& left : {temp, temp + ".idx", db + ".old"})
            EXPECT_FALSE(Exists(left)) << left << " after safe point " << n;
    }
    // Two in the walk, one before the copy, five in it, one before the swap.
    EXPECT_GE(stoppedAt, 5);
    EXPECT_FALSE(Exists(temp + ".idx"));
}

} // namespace
} // namespace vlx::test
