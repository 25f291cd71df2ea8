// A writer killed at each write of a change, then the readers first: every
// reading path (a read-only open and its reads, a reader that was open
// before the kill, the check) leaves every file beside the database as the
// kill left it; then a writable open finds exactly the old or the new state,
// as the check's verdict before it said.
#include <cctype>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sys/wait.h>
#include <unistd.h>

#include "JournalFile.h"
#include "KillEnv.h"
#include "TestUtil.h"
#include "Verify.h"

namespace vlx::test {
namespace {

using TFiles = std::map<std::string, std::vector<uint8_t>>;

struct SCrashCase {
    const char* Name;
    uint32_t Base; // records of the starting file
    std::function<uint32_t(CVEKBlobDB&, const std::string& temp)> Run;
};

void PrintTo(const SCrashCase& c, std::ostream* os) { *os << c.Name; }

std::vector<SCrashCase> CrashCases()
{
    return {
        // What `load --replace` writes: one batch that replaces records and
        // adds new ones.
        {"load --replace", 40,
         [](CVEKBlobDB& db, const std::string&) -> uint32_t {
             CVEKBlobDB::CBatch batch;
             for (uint32_t i = 0; i < 10; ++i)
                 batch.Set(BuiltSel(i * 3), Payload(150 + 40 * i, 500 + i).data(), 150 + 40 * i, 10);
             for (uint32_t i = 0; i < 5; ++i)
                 batch.Set(Sel(7, i), Payload(700, 600 + i).data(), 700, 10);
             return db.WriteBatch(batch);
         }},
        {"overwrite", 40,
         [](CVEKBlobDB& db, const std::string&) -> uint32_t {
             return db.Set(BuiltSel(5), Payload(900, 77).data(), 900, 10);
         }},
        {"remove", 40, [](CVEKBlobDB& db, const std::string&) -> uint32_t { return db.Remove(BuiltSel(6)); }},
        // The record is larger than the free room: the file grows and the
        // index moves.
        {"resize", 40,
         [](CVEKBlobDB& db, const std::string&) -> uint32_t {
             return db.Set(Sel(7, 1), Payload(2500000, 78).data(), 2500000, 10);
         }},
        // The first index page is full: a new record appends a page.
        {"page append", 2000,
         [](CVEKBlobDB& db, const std::string&) -> uint32_t {
             return db.Set(Sel(7, 1), Payload(300, 79).data(), 300, 10);
         }},
        {"optimize", 40,
         [](CVEKBlobDB& db, const std::string& temp) -> uint32_t {
             const uint32_t r = db.Remove(BuiltSel(4));
             return r != kOk ? r : db.Optimize(temp, nullptr, 0).Code();
         }},
    };
}

// Every file of the folder with its bytes, but the share file: a cache that
// any handle may make, and the last one remove.
TFiles FolderBytes(const ScratchDir& dir)
{
    TFiles files;
    for (const std::string& f : dir.List())
        if (f.size() < 6 || f.compare(f.size() - 6, 6, ".zushm") != 0)
            files[f] = ReadBytes(dir / f);
    return files;
}

class CrashOrder : public ::testing::TestWithParam<SCrashCase> {
protected:
    void SetUp() override
    {
        path = dir / "db.zud";
        temp = tempDir / "opt.tmp";
        start = ReadBytes(SharedDb(GetParam().Base));
        WriteBytes(path, start);
        {
            CVEKBlobDB db;
            EXPECT_EQ(kOk, db.Open(path, true));
            oldState = *ReadAll(db);
        }
        // Counted as the test runs it: beside a reader.
        CKillEnv counter(UINT64_MAX);
        {
            CVEKBlobDB reader;
            EXPECT_EQ(kOk, reader.Open(path, true));
            CVEKBlobDB db(counter);
            db.SetSyncLevel(kSyncNone);
            EXPECT_EQ(kOk, db.Open(path, false));
            EXPECT_EQ(kOk, GetParam().Run(db, temp));
        }
        writes = counter.Counted();
        CVEKBlobDB db;
        EXPECT_EQ(kOk, db.Open(path, true));
        newState = *ReadAll(db);
    }

    // Runs the case in a child killed at its nth write; false when it ran
    // to its end.
    bool RunKilledAt(uint64_t n)
    {
        const pid_t pid = ::fork();
        if (pid == 0) {
            CKillEnv env(n);
            CVEKBlobDB db(env);
            db.SetSyncLevel(kSyncNone); // a kill needs no sync
            if (db.Open(path, false) == kOk)
                (void)GetParam().Run(db, temp);
            (void)db.Close();
            ::_exit(0);
        }
        int status = 0;
        EXPECT_EQ(pid, ::waitpid(pid, &status, 0));
        return WIFSIGNALED(status);
    }

    ScratchDir dir, tempDir;
    std::string path, temp;
    std::vector<uint8_t> start;
    TState oldState, newState;
    uint64_t writes = 0;
};

INSTANTIATE_TEST_SUITE_P(Kill, CrashOrder, ::testing::ValuesIn(CrashCases()),
                         [](const ::testing::TestParamInfo<SCrashCase>& i) {
                             std::string name = i.param.Name;
                             for (char& ch : name)
                                 if (!std::isalnum(static_cast<unsigned char>(ch)))
                                     ch = '_';
                             return name;
                         });

TEST_P(CrashOrder, ReadersFirstChangeNothingAndTheWriterFindsTheOldOrTheNewState)
{
    ASSERT_GT(writes, 0u);
    ASSERT_NE(oldState, newState);
    // Every point when there are few, else an even sample and the last ones.
    const uint64_t kMax = 40;
    int interrupted = 0;
    for (uint64_t n = 0; n < writes; ++n) {
        if (writes > kMax && n % (writes / kMax + 1) != 0 && n + 4 < writes)
            continue;
        SCOPED_TRACE(::testing::Message() << GetParam().Name << " killed at write " << n << " of " << writes);
        for (const ScratchDir* d : {&dir, &tempDir})
            for (const std::string& f : d->List())
                std::remove((*d / f).c_str());
        WriteBytes(path, start);
        // A reader open before the kill reads on beside the killed writer.
        auto before = std::make_unique<CVEKBlobDB>();
        ASSERT_EQ(kOk, before->Open(path, true));
        ASSERT_TRUE(RunKilledAt(n)) << "the writer was not killed";
        const TFiles left = FolderBytes(dir);
        const bool pending = JudgeJournal(path + ".jou") == EJournalState::kPending;
        interrupted += pending;

        // The readers, in this order.
        const std::optional<TState> seen = ReadAll(*before);
        uint32_t size = 0;
        const uint32_t got = before->GetSize(BuiltSel(1), size);
        EXPECT_EQ(pending ? kErrInterrupted : kOk, got) << "the reader open before the kill";
        if (!pending) {
            EXPECT_TRUE(seen && (*seen == oldState || *seen == newState)) << "neither the old nor the new state";
        }
        before.reset();
        for (const bool exclusive : {false, true}) {
            CVEKBlobDB reader;
            reader.SetExclusive(exclusive);
            const uint32_t r = reader.Open(path, true);
            EXPECT_EQ(pending ? kErrInterrupted : kOk, r) << (exclusive ? "exclusive " : "") << "read-only open";
            if (r == kOk) {
                const std::optional<TState> read = ReadAll(reader);
                EXPECT_TRUE(read && (*read == oldState || *read == newState)) << "neither the old nor the new state";
                CVEKBlobDB::SStats stats;
                EXPECT_EQ(kOk, reader.GetStats(stats));
            }
        }
        // The check says interrupted exactly when a journal is pending, and
        // ok otherwise: what a stopped write leaves, the writable open below
        // settles in place, without a rebuild.
        const SVerifyResult verdict = VerifyDatabase(path, SVerifyOptions());
        EXPECT_EQ(pending ? EVerdict::kInterrupted : EVerdict::kOk, verdict.Verdict)
            << VerdictName(verdict.Verdict) << ": " << (verdict.Findings.empty() ? "" : verdict.Findings.front());
        EXPECT_TRUE(left == FolderBytes(dir)) << "a reader changed a file beside the database";

        // Then the writer.
        ScratchDir logDir;
        CapturedLog log(logDir / "log.txt");
        CVEKBlobDB writer;
        writer.SetLogFile(log.get());
        ASSERT_EQ(kOk, writer.Open(path, false)) << log.Text();
        const bool wroteBack =
            log.Count("Recovering database file from journal file") == 1 && log.Count("Nothing to restore") == 0;
        EXPECT_EQ(pending, wroteBack) << "the check's verdict did not say what the open did";
        EXPECT_FALSE(Exists(path + ".jou"));
        EXPECT_FALSE(Exists(path + ".log")) << "the open rebuilt the file";
        EXPECT_FALSE(Exists(path + ".damaged")) << "the open rebuilt the file";
        const std::optional<TState> now = ReadAll(writer);
        EXPECT_TRUE(now && (*now == oldState || *now == newState)) << "neither the old nor the new state";
        ASSERT_EQ(kOk, writer.Close());
        EXPECT_TRUE(ChecksOk(path));
        if (HasFailure())
            return;
    }
    // The structural changes and the batch leave a pending journal at some
    // point; an overwrite, a removal and the rebuild need none.
    const std::string name = GetParam().Name;
    EXPECT_EQ(name != "overwrite" && name != "remove" && name != "optimize", interrupted > 0);
}

} // namespace
} // namespace vlx::test
