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

// Runs the check on a copy of the shared database through an environment that counts mutations,
// then compares both files and the folder listing with what was there before.
TEST(VerifyTest, ReadsOnlyAndReportsProgressUpToItsTotal)
{
    ScratchDir dir;
    const std::string path = dir / "v.zud";
    WriteBytes(path, ReadBytes(SharedDb(2100)));
    // A damaged header and a pending journal: what a writable open would
    // repair and replay.
    PatchBytes(path, 46, {0xEE});
    // A journal header alone, with its pending byte (offset 6) set and no record behind it. That
    // is enough for the verdict to be interrupted rather than ok.
    std::vector<uint8_t> journal(263, 0);
    journal[0] = 0xFF, journal[1] = 0xFE, journal[2] = 0xFE, journal[4] = 1, journal[6] = 1;
    WriteBytes(path + ".jou", journal);
    const std::vector<uint8_t> before = ReadBytes(path);

    SVerifyResult r;
    uint64_t last = 0, total = 0;
    SVerifyOptions opt;
    // Progress may repeat a value but must not go back. The last pair is kept for the comparisons
    // after the call.
    opt.Progress = [&](uint64_t done, uint64_t all) {
        EXPECT_GE(done, last);
        last = done, total = all;
    };
    // The result is assigned inside the lambda, because CountMutations itself returns the number
    // of mutating calls.
    EXPECT_EQ(CountMutations([&](IEnv& env) { r = VerifyDatabase(path, opt, env); }), 0u);
    EXPECT_EQ(r.Verdict, EVerdict::kInterrupted);
    EXPECT_EQ(r.Records, 2100u);
    ASSERT_EQ(r.Findings.size(), 2u);
    EXPECT_EQ(r.Findings[1], "header checksum wrong");
    // More than 2100 units for 2100 records, so progress covers more than one step per record.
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
    // Free entries are dropped so that the positions picked below are live records.
    entries.erase(std::remove_if(entries.begin(), entries.end(), [](const SIndexEntry& e) { return e.IsFree(); }),
                  entries.end());
    ASSERT_EQ(entries.size(), 2100u);
    // Entries are sorted by file offset, so that entry 100 lies before entry 1500 in the file,
    // whatever order the index holds them in.
    std::sort(entries.begin(), entries.end(),
              [](const SIndexEntry& a, const SIndexEntry& b) { return a.Offset < b.Offset; });
    const SIndexEntry& early = entries[100];
    const SIndexEntry& late = entries[1500];
    PatchBytes(path, late.Offset + 2, {0});  // marked free: the chain goes on
    PatchBytes(path, early.Offset, {0, 0});  // magic gone: the chain stops here
    const SVerifyResult r = VerifyDatabase(path, SVerifyOptions());
    EXPECT_EQ(r.Verdict, EVerdict::kDamaged);
    const auto name = [](const SIndexEntry& e) { return "record " + std::to_string(e.Class) + "." + std::to_string(e.Oid); };
    // The pass meets the break at entry 100 before it reaches entry 1500, yet the break is listed
    // last. Chain findings therefore have to be held back until the record findings are out.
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
    // The lock is released only by the thread started further down, so this call has to give up by
    // itself with the default wait.
    const SVerifyResult busy = VerifyDatabase(path, opt);
    EXPECT_EQ(busy.Verdict, EVerdict::kInUse);
    EXPECT_STREQ(VerdictName(busy.Verdict), "in-use");

    // Lets go after 200 ms, well inside the 10 seconds the second call may wait.
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        env.Unlock(fd);
    });
    opt.WaitSeconds = 10;
    const SVerifyResult waited = VerifyDatabase(path, opt);
    // Joined before the close, so that the thread does not unlock a descriptor that is already
    // closed.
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
        // A run without faults counts the reads; that count is then the number of the last read.
        CFaultEnv env;
        reads = CountOps(env, kOpRead, [&] { (void)VerifyDatabase(path, SVerifyOptions(), env); });
    }
    // With more than three reads, the positions 1, 3 and last are three different ones.
    ASSERT_GT(reads, 3u);
    for (uint64_t n : {uint64_t(1), uint64_t(3), reads}) {
        // A fresh environment for each round, so that reads are counted from the start again and n
        // means the same read as in the counting run.
        CFaultEnv env;
        env.FailAt(kOpRead, n, EIO);
        const SVerifyResult r = VerifyDatabase(path, SVerifyOptions(), env);
        EXPECT_EQ(r.Verdict, EVerdict::kError) << n;
        ASSERT_FALSE(r.Findings.empty());
        EXPECT_NE(r.Findings[0].find("read error"), std::string::npos) << r.Findings[0];
    }
}

// check judges a journal as the writable open does: what the open refuses
// is damage, what it replays is pending, what it only deletes is nothing.
TEST(VerifyTest, AJournalIsJudgedAsTheWritableOpenTakesIt)
{
    ScratchDir dir;
    const std::vector<uint8_t> db = ReadBytes(SharedDb(10));
    // Builds the 263-byte header. Without the magic only the pending byte can differ from zero.
    const auto head = [](uint8_t pending, bool magic) {
        std::vector<uint8_t> j(263, 0);
        if (magic)
            j[0] = 0xFF, j[1] = 0xFE, j[2] = 0xFE, j[4] = 1;
        j[6] = pending;
        return j;
    };
    // A record that cuts the database at its own length: replaying it
    // changes nothing.
    const auto record = [&db](uint8_t complete, uint32_t length) {
        // A 49-byte record header: the database length at bytes 4 to 11, the data length at 12 to
        // 15, both low byte first, and the complete flag at 16. A length of 9 gives the bytes 9,
        // 0, 0, 0.
        std::vector<uint8_t> r(49, 0);
        r[0] = 0x11, r[1] = 0x22, r[2] = 0x33, r[3] = 0x44;
        for (int i = 0; i < 8; ++i)
            r[4 + i] = static_cast<uint8_t>(static_cast<uint64_t>(db.size()) >> (8 * i));
        for (int i = 0; i < 4; ++i)
            r[12 + i] = static_cast<uint8_t>(length >> (8 * i));
        r[16] = complete;
        return r;
    };
    // Takes its first part by value, so the append works on a copy.
    const auto join = [](std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // The pending byte decides first: without it foreign bytes are idle, with it even a wrong
    // magic is still pending. After that each record must be whole: 30 bytes are less than a
    // 49-byte record header, and a record that announces 9 bytes is damaged when 3 follow.
    const struct {
        const char* name;
        std::vector<uint8_t> journal;
        EJournalState state;
    } cases[] = {
        {"empty", {}, EJournalState::kIdle},
        {"cut inside the header", std::vector<uint8_t>(100, 0xAB), EJournalState::kIdle},
        {"not pending, foreign bytes", join(head(0, false), std::vector<uint8_t>(70, 0xCD)), EJournalState::kIdle},
        {"pending, no record", head(1, true), EJournalState::kPending},
        {"pending, one whole record", join(head(1, true), record(1, 0)), EJournalState::kPending},
        {"pending, header magic wrong", join(head(1, false), record(1, 0)), EJournalState::kPending},
        {"pending, record cut", join(head(1, true), std::vector<uint8_t>(30, 0)), EJournalState::kDamaged},
        {"pending, record not complete", join(head(1, true), record(0, 0)), EJournalState::kDamaged},
        {"pending, record longer than the rest", join(join(head(1, true), record(1, 9)), {1, 2, 3}),
         EJournalState::kDamaged},
        {"pending, a second record cut", join(join(head(1, true), record(1, 0)), {0x11, 0x22}),
         EJournalState::kDamaged},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir / "j.zud";
        // Both files are written anew each round, since the open at the end of a round deletes the
        // journal.
        WriteBytes(path, db);
        WriteBytes(path + ".jou", c.journal);
        // The two read-only judgements come before the open, which would take the journal away
        // from them.
        EXPECT_EQ(JudgeJournal(path + ".jou"), c.state);
        const SVerifyResult v = VerifyDatabase(path, SVerifyOptions());
        const EVerdict want = c.state == EJournalState::kPending   ? EVerdict::kInterrupted
                              : c.state == EJournalState::kDamaged ? EVerdict::kDamaged
                                                                   : EVerdict::kOk;
        EXPECT_EQ(v.Verdict, want);
        CVEKBlobDB open;
        const uint32_t r = open.Open(path, false);
        (void)open.Close();
        // A damaged journal fails this open, but it is deleted all the same.
        EXPECT_EQ(r, c.state == EJournalState::kDamaged ? static_cast<uint32_t>(kErrJournalDamaged)
                                                        : static_cast<uint32_t>(kOk));
        EXPECT_FALSE(Exists(path + ".jou")) << "the open deletes the journal in every case";
    }
    // No file at all is a state of its own, distinct from the empty file, which is idle.
    EXPECT_EQ(JudgeJournal(dir / "none.jou"), EJournalState::kNone);
}

} // namespace
} // namespace vlx::test
