// Several processes write and read one database at once while some of them
// are killed at random moments and started again: nothing acknowledged is
// lost, no read gives bytes that were not written for its selector, and the
// database stays healthy. bench/live_soak runs the same load for minutes.
#include <cstdlib>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <thread>
#include <unistd.h>

#include "LiveLoad.h"
#include "TestUtil.h"

namespace vlx::test {
namespace {

// What a handle reads after another handle removed a record, when the
// removal is the first change it catches up with after it last loaded the
// whole index (its Open, a batch of the other handle, a rebuild swapped in).
struct SCatchUpCase {
    const char* Name;
    std::function<void(CVEKBlobDB& writer, const std::string& dir)> Before;
};

void PrintTo(const SCatchUpCase& c, std::ostream* os) { *os << c.Name; }

class LiveCatchUpTest : public ::testing::TestWithParam<SCatchUpCase> {};

TEST_P(LiveCatchUpTest, ARemoveOfAnotherHandleIsSeenAfterAWholeLoad)
{
    ScratchDir dir;
    const std::string db = dir / "catch.zud";
    BuildDb(db, 3);
    CVEKBlobDB writer, reader;
    ASSERT_EQ(writer.Open(db, false), kOk);
    ASSERT_EQ(reader.Open(db, true), kOk);
    GetParam().Before(writer, dir.path());
    uint32_t count = 0;
    ASSERT_EQ(reader.GetNumberOfRecords(0, count), kOk); // catches up with Before
    ASSERT_EQ(count, 3u);
    ASSERT_EQ(writer.Remove(BuiltSel(0)), kOk);
    EXPECT_FALSE(reader.HasRecord(BuiltSel(0)));
    ASSERT_EQ(reader.GetNumberOfRecords(0, count), kOk);
    EXPECT_EQ(count, 2u);
    std::vector<uint8_t> buf(BuiltPayload(0).size() + 1);
    EXPECT_EQ(reader.Get(BuiltSel(0), buf.data()), kErrNoRecord);
    for (uint32_t i = 1; i < 3; ++i) {
        buf.assign(BuiltPayload(i).size(), 0);
        ASSERT_EQ(reader.Get(BuiltSel(i), buf.data()), kOk);
        EXPECT_EQ(buf, BuiltPayload(i));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Live, LiveCatchUpTest,
    ::testing::Values(SCatchUpCase {"AfterOpen", [](CVEKBlobDB&, const std::string&) {}},
                      SCatchUpCase {"AfterABatch",
                                    [](CVEKBlobDB& w, const std::string&) {
                                        CVEKBlobDB::CBatch b;
                                        const auto p = Payload(40, 1);
                                        b.Set(Sel(9, 1), p.data(), 40);
                                        b.Remove(Sel(9, 1));
                                        ASSERT_EQ(w.WriteBatch(b), kOk);
                                    }},
                      SCatchUpCase {"AfterARebuild",
                                    [](CVEKBlobDB& w, const std::string& d) {
                                        ASSERT_EQ(w.Optimize(d + "/rebuild", nullptr, 0), kOk);
                                    }}),
    [](const ::testing::TestParamInfo<SCatchUpCase>& info) { return info.param.Name; });

// A handle that opens the database while another rebuilds it opens the file
// the name stands for then, and gets its turn only once the rebuild has put
// a new file in its place: what it writes must go to the new file.
TEST(LiveOpenTest, AnOpenDuringARebuildWritesTheFileSwappedIn)
{
    ScratchDir dir;
    const std::string db = dir / "swap.zud";
    BuildDb(db, 20);
    CVEKBlobDB rebuilder;
    ASSERT_EQ(rebuilder.Open(db, false), kOk);
    struct SLate {
        std::string Db;
        CVEKBlobDB Handle;
        std::unique_ptr<std::thread> Opener;
        std::atomic<uint32_t> Opened {0};
    } late;
    late.Db = db;
    // At the rebuild's copy the late handle opens; its turn waits.
    const auto onProgress = [](ECBMessage kind, uint32_t, uint32_t, std::uintptr_t value, const char*) {
        auto& l = *reinterpret_cast<SLate*>(value);
        if (kind != kCbOptimizeCopy || l.Opener)
            return;
        l.Opener = std::make_unique<std::thread>([&l] { l.Opened = l.Handle.Open(l.Db, false); });
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    };
    ASSERT_EQ(rebuilder.Optimize(dir / "rebuild", onProgress, reinterpret_cast<std::uintptr_t>(&late)), kOk);
    ASSERT_TRUE(late.Opener);
    late.Opener->join();
    ASSERT_EQ(late.Opened.load(), kOk);
    const auto p = Payload(300, 5);
    ASSERT_EQ(late.Handle.Set(Sel(9, 9), p.data(), 300, 0), kOk);
    CVEKBlobDB fresh;
    ASSERT_EQ(fresh.Open(db, true), kOk);
    EXPECT_TRUE(fresh.HasRecord(Sel(9, 9)));
    EXPECT_TRUE(rebuilder.HasRecord(Sel(9, 9)));
    EXPECT_TRUE(RecordsReadBack(fresh, 20));
}

struct SStressCase {
    const char* Name;
    uint32_t Writers;
    uint32_t Readers;
    double Seconds;
    ESyncLevel Sync;
};

void PrintTo(const SStressCase& c, std::ostream* os) { *os << c.Name; }

class LiveStressTest : public ::testing::TestWithParam<SStressCase> {};

TEST_P(LiveStressTest, KilledWritersAndReadersLoseNothingAndReadOnlyWhatWasWritten)
{
    const SStressCase& c = GetParam();
    ScratchDir dir;
    live::SLiveConfig cfg;
    cfg.Dir = dir.path();
    cfg.Writers = c.Writers;
    cfg.Readers = c.Readers;
    cfg.Seconds = c.Seconds;
    cfg.Sync = c.Sync;
    // Another seed per run; the report names it so that a failure can be replayed.
    const char* seed = std::getenv("VLX_LIVE_SEED");
    cfg.Seed = seed ? std::strtoull(seed, nullptr, 10) : static_cast<uint64_t>(::testing::UnitTest::GetInstance()->random_seed()) * 7919 + ::getpid();
    cfg.OptimizeEverySeconds = 1.5;
    const live::SLiveReport rep = live::RunLive(cfg);
    const std::string summary = "seed " + std::to_string(cfg.Seed) + "\n" + rep.Summary();
    EXPECT_TRUE(rep.Ok()) << summary;
    EXPECT_EQ(rep.BadReads, 0u) << summary;
    EXPECT_EQ(rep.LostRecords, 0u) << summary;
    EXPECT_EQ(rep.UnexpectedRecords, 0u) << summary;
    EXPECT_EQ(rep.WriteFailures, 0u) << summary;
    // The load did happen: children were killed, restarted writers found
    // operations in doubt, and every kind of operation ran.
    EXPECT_GT(rep.Kills, 0u) << summary;
    for (int k = 0; k < live::kLiveOpKinds; ++k)
        EXPECT_GT(rep.Ops[k], 0u) << live::LiveOpName(k) << "\n" << summary;
    RecordProperty("summary", summary);
}

INSTANTIATE_TEST_SUITE_P(Live, LiveStressTest,
                         ::testing::Values(SStressCase {"ThreeWritersTwoReadersSyncNormal", 3, 2, 7, kSyncNormal},
                                           SStressCase {"TwoWritersThreeReadersSyncNone", 2, 3, 5, kSyncNone}),
                         [](const ::testing::TestParamInfo<SStressCase>& info) { return info.param.Name; });

} // namespace
} // namespace vlx::test
