// The statistics block the commands print after opening a database.
#include <ctime>
#include <string>
#include <vector>

#include "RecordingUi.h"
#include "StatsPrintout.h"

namespace vlx::test {
namespace {

// Local time is UTC here, so "%c" gives fixed texts.
class StatsPrintout : public ToolTest {
protected:
    // The member sets TZ before the body runs; tzset must come second, because it takes the zone
    // from the variable.
    StatsPrintout() : tz("TZ", "UTC") { ::tzset(); }
    ~StatsPrintout() override { ::tzset(); }
    ScopedEnv tz;
};

// Compares whole lists, so the order and padding of the lines count as well as the values. The
// numbers in the full case differ from field to field, which exposes two swapped fields.
TEST_F(StatsPrintout, EveryFieldInItsLine)
{
    struct Case {
        CVEKBlobDB::SStats stats;
        std::vector<std::string> lines;
    };
    CVEKBlobDB::SStats full;
    // 0x1234 prints as 18.52: the high byte 0x12 is 18 and the low byte 0x34 is 52, both in
    // decimal.
    full.Version = 0x1234;
    // Needs more than 32 bits, so a narrower format would cut it.
    full.FileSize = 5000000000LL;
    full.Flags = 1;
    // The largest 32-bit unsigned value; printed as signed it would come out as -1.
    full.Allocs = 4294967295u;
    full.Removes = 2;
    full.ReAllocs = 3;
    full.Sets = 4;
    full.Gets = 5;
    full.ChangesAtOptimize = 6;
    // 1970 had 365 days, so this many seconds after the epoch is midnight on 1 January 1971.
    full.LastOptimized = 365 * 86400;
    // Default statistics print as zeros, and a time of 0 appears as the epoch date with no special
    // text for "never optimized".
    const Case cases[] = {
        {CVEKBlobDB::SStats(),
         {"  Version.........: 0.0", "  File Size.......: 0", "  Flags...........: 0", "  Allocations.....: 0",
          "  Removes.........: 0", "  ReAllocs........: 0", "  Set Operations..: 0", "  Get Operations..: 0",
          "  Last Optimized..: Thu Jan  1 00:00:00 1970", "  OC..............: 0"}},
        {full,
         {"  Version.........: 18.52", "  File Size.......: 5000000000", "  Flags...........: 1",
          "  Allocations.....: 4294967295", "  Removes.........: 2", "  ReAllocs........: 3",
          "  Set Operations..: 4", "  Get Operations..: 5", "  Last Optimized..: Fri Jan  1 00:00:00 1971",
          "  OC..............: 6"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(StatsLines(c.stats), c.lines);
}

TEST_F(StatsPrintout, NewDatabaseInThePane)
{
    CVEKBlobDB db;
    ASSERT_EQ(db.Create(dir / "db.zud", 0), kOk);
    tool.PrintStats(db);
    // Zero operations show that creating and opening a database does not count as use of it.
    EXPECT_EQ(ui.Lines(),
              (std::vector<std::string> {"  Version.........: 3.0", "  File Size.......: 106", "  Flags...........: 0",
                                         "  Allocations.....: 0", "  Removes.........: 0", "  ReAllocs........: 0",
                                         "  Set Operations..: 0", "  Get Operations..: 0",
                                         "  Last Optimized..: Thu Jan  1 00:00:00 1970", "  OC..............: 0"}));
    EXPECT_EQ(ui.pumps, 10) << "one pump per line";
}

} // namespace
} // namespace vlx::test
