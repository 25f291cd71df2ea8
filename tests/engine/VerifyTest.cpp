// VerifyDatabase: the engine's read-only verification entry point.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <thread>

#include "TestUtil.h"
#include "Verify.h"

namespace vlx::test {
namespace {

TEST(VerifyTest, ReadsOnlyAndReportsProgressUpToItsTotal)
{
    ScratchDir dir;
    const std::string path = dir / "v.zud";
    WriteBytes(path, ReadBytes(SharedDb(2100)));
    // A damaged header and a pending journal: what a writable open would
    // repair and replay.
    PatchBytes(path, 46, {0xEE});
    std::vector<uint8_t> journal(263, 0);
    journal[0] = 0xFF, journal[1] = 0xFE, journal[2] = 0xFE, journal[4] = 1, journal[6] = 1;
    WriteBytes(path + ".jou", journal);
    const std::vector<uint8_t> before = ReadBytes(path);

    SVerifyResult r;
    uint64_t last = 0, total = 0;
    SVerifyOptions opt;
    opt.Progress = [&](uint64_t done, uint64_t all) {
        EXPECT_GE(done, last);
        last = done, total = all;
    };
    EXPECT_EQ(CountMutations([&](IEnv& env) { r = VerifyDatabase(path, opt, env); }), 0u);
    EXPECT_EQ(r.Verdict, EVerdict::kInterrupted);
    EXPECT_EQ(r.Records, 2100u);
    ASSERT_EQ(r.Findings.size(), 2u);
    EXPECT_EQ(r.Findings[1], "header checksum wrong");
    EXPECT_GT(last, 2100u);
    EXPECT_LE(last, total);
    EXPECT_EQ(ReadBytes(path), before);
    EXPECT_EQ(ReadBytes(path + ".jou"), journal);
    EXPECT_EQ(dir.List(), (std::vector<std::string> {"v.zud", "v.zud.jou"}));
}

// The record checks and the chain walk share one pass over the file; the
// findings still list every record's before the chain's.
TEST(VerifyTest, RecordFindingsComeBeforeTheChainsInOffsetOrder)
{
    ScratchDir dir;
    const std::string path = dir / "v.zud";
    WriteBytes(path, ReadBytes(SharedDb(2100)));
    std::vector<SIndexEntry> entries = DiskEntries(path);
    entries.erase(std::remove_if(entries.begin(), entries.end(), [](const SIndexEntry& e) { return e.IsFree(); }),
                  entries.end());
    ASSERT_EQ(entries.size(), 2100u);
    std::sort(entries.begin(), entries.end(),
              [](const SIndexEntry& a, const SIndexEntry& b) { return a.Offset < b.Offset; });
    const SIndexEntry& early = entries[100];
    const SIndexEntry& late = entries[1500];
    PatchBytes(path, late.Offset + 2, {0});  // marked free: the chain goes on
    PatchBytes(path, early.Offset, {0, 0});  // magic gone: the chain stops here
    const SVerifyResult r = VerifyDatabase(path, SVerifyOptions());
    EXPECT_EQ(r.Verdict, EVerdict::kDamaged);
    const auto name = [](const SIndexEntry& e) { return "record " + std::to_string(e.Class) + "." + std::to_string(e.Oid); };
    EXPECT_EQ(r.Findings, (std::vector<std::string> {
                              name(early) + ": record header does not match its entry (magic missing)",
                              name(late) + ": record header does not match its entry (marked free)",
                              "record chain broken at offset " + std::to_string(early.Offset) + " (no record header)",
                          }));
}

TEST(VerifyTest, AnExclusiveHolderMakesItInUseUntilItLetsGo)
{
    ScratchDir dir;
    const std::string path = dir / "v.zud";
    WriteBytes(path, ReadBytes(SharedDb(10)));
    IEnv& env = DefaultEnv();
    const int fd = env.Open(path, O_RDONLY, 0);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(env.Lock(fd, kLockExclusive, false), 0);
    SVerifyOptions opt;
    const SVerifyResult busy = VerifyDatabase(path, opt);
    EXPECT_EQ(busy.Verdict, EVerdict::kInUse);
    EXPECT_STREQ(VerdictName(busy.Verdict), "in-use");

    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        env.Unlock(fd);
    });
    opt.WaitSeconds = 10;
    const SVerifyResult waited = VerifyDatabase(path, opt);
    release.join();
    env.Close(fd);
    EXPECT_EQ(waited.Verdict, EVerdict::kOk);
    EXPECT_EQ(waited.Records, 10u);
}

TEST(VerifyTest, AReadErrorIsAnErrorVerdictNotDamage)
{
    ScratchDir dir;
    const std::string path = dir / "v.zud";
    WriteBytes(path, ReadBytes(SharedDb(2100)));
    // The first reads (header, index), and the last one, in the pass over
    // the records.
    uint64_t reads = 0;
    {
        CFaultEnv env;
        reads = CountOps(env, kOpRead, [&] { (void)VerifyDatabase(path, SVerifyOptions(), env); });
    }
    ASSERT_GT(reads, 3u);
    for (uint64_t n : {uint64_t(1), uint64_t(3), reads}) {
        CFaultEnv env;
        env.FailAt(kOpRead, n, EIO);
        const SVerifyResult r = VerifyDatabase(path, SVerifyOptions(), env);
        EXPECT_EQ(r.Verdict, EVerdict::kError) << n;
        ASSERT_FALSE(r.Findings.empty());
        EXPECT_NE(r.Findings[0].find("read error"), std::string::npos) << r.Findings[0];
    }
}

} // namespace
} // namespace vlx::test
