// A database among other programs: the lock between processes (writers
// exclusive, readers shared, waiting), foreign files that are never
// rewritten, the damaged original kept by every repair, and what an
// interrupted swap leaves beside a database.
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "TempRegistry.h"
#include "Verify.h"
#include "TestUtil.h"
#include "Verify.h"
#include "ZUSupport.h"

namespace vlx::test {
namespace {

class SharingTest : public ::testing::Test {
protected:
    ScratchDir m_dir;
    ScopedTempFolder m_tmp; // the temp folder while the test runs
    std::string db = m_dir / "main.zud";
};

// Runs body in a child process; its return value is the exit status.
pid_t Spawn(const std::function<int()>& body)
{
    const pid_t pid = ::fork();
    if (pid == 0) {
        int status = 1;
        try {
            status = body();
        } catch (...) {
        }
        ::_exit(status);
    }
    return pid;
}

int Reap(pid_t pid)
{
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

uint32_t CountRecords(const std::string& path)
{
    CVEKBlobDB e;
    if (e.Open(path, true) != kOk)
        return UINT32_MAX;
    return static_cast<uint32_t>(TestPeer::GetRecordIndex(e).size());
}

TEST_F(SharingTest, HandlesShareByDefaultAndAnExclusiveOneKeepsEveryOtherOut)
{
    BuildDb(db, 3);
    struct Case {
        const char* name;
        bool firstExclusive, firstReadOnly;
        bool secondExclusive, secondReadOnly;
        uint32_t second;
    } cases[] = {
        {"writer then writer", false, false, false, false, kOk},
        {"writer then reader", false, false, false, true, kOk},
        {"reader then writer", false, true, false, false, kOk},
        {"reader then reader", false, true, false, true, kOk},
        {"exclusive writer then reader", true, false, false, true, kErrInUse},
        {"exclusive reader then writer", true, true, false, false, kErrInUse},
        {"writer then exclusive reader", false, false, true, true, kErrInUse},
        {"reader then exclusive writer", false, true, true, false, kErrInUse},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = ReadBytes(db);
        CVEKBlobDB first, second;
        first.SetExclusive(c.firstExclusive);
        second.SetExclusive(c.secondExclusive);
        ASSERT_EQ(first.Open(db, c.firstReadOnly), kOk);
        EXPECT_EQ(second.Open(db, c.secondReadOnly), c.second);
        if (c.second == kOk) {
            // Both see the records, and a write of either is seen by the other.
            EXPECT_TRUE(RecordsReadBack(second, 3));
            CVEKBlobDB& writer = c.firstReadOnly ? second : first;
            CVEKBlobDB& reader = c.firstReadOnly ? first : second;
            if (!c.firstReadOnly || !c.secondReadOnly) {
                const uint8_t b[3] = {1, 2, 3};
                ASSERT_EQ(writer.Set(Sel(9, 9), b, 3, 0), kOk);
                EXPECT_TRUE(reader.HasRecord(Sel(9, 9)));
                ASSERT_EQ(writer.Remove(Sel(9, 9)), kOk);
                EXPECT_FALSE(reader.HasRecord(Sel(9, 9)));
            }
        }
        (void)second.Close();
        (void)first.Close();
        EXPECT_EQ(m_dir.List(), std::vector<std::string> {"main.zud"}) << "the last handle removes the share file";
        ASSERT_EQ(second.Open(db, c.secondReadOnly), kOk);
        (void)second.Close();
    }
    // A script's flock(1) takes part: a shared hold keeps exclusive handles
    // (and Create) out, an exclusive one everybody.
    {
        HeldLock script(db, LOCK_SH);
        CVEKBlobDB e;
        EXPECT_EQ(e.Open(db, true), kOk);
        (void)e.Close();
        EXPECT_EQ(e.Open(db, false), kOk);
        (void)e.Close();
        e.SetExclusive(true);
        EXPECT_EQ(e.Open(db, false), kErrInUse);
        CVEKBlobDB fresh;
        EXPECT_EQ(fresh.Create(db, 0), kErrInUse);
    }
    {
        HeldLock script(db, LOCK_EX);
        CVEKBlobDB e;
        EXPECT_EQ(e.Open(db, true), kErrInUse);
        EXPECT_EQ(e.Open(db, false), kErrInUse);
    }
    EXPECT_EQ(CountRecords(db), 3u);
}

TEST_F(SharingTest, WaitingOpenGetsTheDatabaseWhenTheOtherProgramEnds)
{
    BuildDb(db, 3);
    int ready[2], go[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(go), 0);
    const pid_t holder = Spawn([&] {
        CVEKBlobDB e;
        e.SetExclusive(true);
        if (e.Open(db, false) != kOk)
            return 1;
        char c = 1;
        if (::write(ready[1], &c, 1) != 1 || ::read(go[0], &c, 1) != 1)
            return 1;
        ::usleep(200000);
        return 0; // the lock goes with the process
    });
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    CVEKBlobDB e;
    EXPECT_EQ(e.Open(db, true), kErrInUse);
    e.SetLockWait(30);
    ASSERT_EQ(::write(go[1], &c, 1), 1);
    EXPECT_EQ(e.Open(db, true), kOk);
    EXPECT_TRUE(RecordsReadBack(e, 3));
    EXPECT_EQ(Reap(holder), 0);
    for (int fd : {ready[0], ready[1], go[0], go[1]})
        ::close(fd);
}

// Two writers and a reader, each its own process, each opening and closing
// the database for every record as a script of CLI calls would.
TEST_F(SharingTest, TwoWritersAndAReaderLoseNothingAndTheReaderNeverRepairs)
{
    { CVEKBlobDB e; ASSERT_EQ(e.Create(db, kCompressFlag), kOk); }
    constexpr uint32_t kPerWriter = 150;
    auto writer = [&](uint16_t cls) {
        return Spawn([&, cls] {
            for (uint32_t oid = 1; oid <= kPerWriter; ++oid) {
                CVEKBlobDB e;
                e.SetLockWait(60);
                const auto p = Payload(100 + oid * 7, oid + cls);
                if (e.Open(db, false) != kOk || e.Set(Sel(cls, oid), p.data(), static_cast<uint32_t>(p.size()), 10) != kOk ||
                    e.Close() != kOk)
                    return 1;
            }
            return 0;
        });
    };
    const pid_t a = writer(1), b = writer(2);
    const pid_t reader = Spawn([&] {
        for (int i = 0; i < 100; ++i) {
            CVEKBlobDB e;
            e.SetLockWait(60);
            if (e.Open(db, true) != kOk)
                return 1;
            // The listing and the reads in one turn: one state throughout.
            CVEKBlobDB::CReadHold hold(e);
            if (hold.Result() != kOk)
                return 1;
            std::vector<std::pair<CVEKBlobDB::SSelector, uint32_t>> listed;
            (void)e.ForEachRecord([&](const CVEKBlobDB::SSelector& sel, uint32_t size) {
                listed.emplace_back(sel, size);
                return true;
            });
            for (const auto& [sel, size] : listed) {
                std::vector<uint8_t> got(size + 1);
                if (e.Get(sel, got.data()) != kOk)
                    return 1;
            }
        }
        return 0;
    });
    EXPECT_EQ(Reap(a), 0);
    EXPECT_EQ(Reap(b), 0);
    EXPECT_EQ(Reap(reader), 0);
    EXPECT_FALSE(Exists(db + ".log"));
    CVEKBlobDB e;
    ASSERT_EQ(e.Open(db, true), kOk);
    ASSERT_EQ(TestPeer::GetRecordIndex(e).size(), 2 * kPerWriter);
    for (uint16_t cls : {1, 2})
        for (uint32_t oid = 1; oid <= kPerWriter; ++oid) {
            std::vector<uint8_t> got(100 + oid * 7);
            ASSERT_EQ(e.Get(Sel(cls, oid), got.data()), kOk);
            ASSERT_EQ(got, Payload(100 + oid * 7, oid + cls));
        }
}

// A handle that has changed nothing yet follows another handle's removals
// and moves, not only its new records: what it holds of the index pages
// since its Open is what it compares the changed pages with.
TEST_F(SharingTest, AHandleSeesRemovalsAndMovesOfAnotherMadeAfterItsOpen)
{
    CVEKBlobDB a, b;
    ASSERT_EQ(a.Create(db, 0), kOk);
    for (uint32_t oid = 1; oid <= 10; ++oid) {
        const auto p = Payload(200, oid);
        ASSERT_EQ(a.Set(Sel(7, oid), p.data(), 200, 0), kOk);
    }
    ASSERT_EQ(b.Open(db, false), kOk);
    ASSERT_EQ(a.Remove(Sel(7, 3)), kOk);
    const auto larger = Payload(5000, 99); // does not fit its old place
    ASSERT_EQ(a.Set(Sel(7, 5), larger.data(), 5000, 0), kOk);
    EXPECT_FALSE(b.HasRecord(Sel(7, 3)));
    TVZUOID oids;
    ASSERT_EQ(b.GetOids(7, oids), kOk);
    EXPECT_EQ(oids, (TVZUOID {1, 2, 4, 5, 6, 7, 8, 9, 10}));
    std::vector<uint8_t> got(5000);
    ASSERT_EQ(b.Get(Sel(7, 5), got.data()), kOk);
    EXPECT_EQ(got, larger);
    // b's writes take the places a freed, not the ones in use.
    for (uint32_t oid = 11; oid <= 14; ++oid) {
        const auto p = Payload(200, oid);
        ASSERT_EQ(b.Set(Sel(7, oid), p.data(), 200, 0), kOk);
    }
    ASSERT_EQ(b.Close(), kOk);
    ASSERT_EQ(a.Close(), kOk);
    EXPECT_TRUE(ChecksOk(db));
}

// A removal frees its record header only at the handle's next sync: until
// then the record is in use in the data area with no entry naming it. That
// is the write protocol's own state, not damage: the check says ok with a
// note, another handle's self-test and rebuild keep no copy of the file
// and lose nothing, and the remover's later sync leaves a sound file.
TEST_F(SharingTest, ARemovalWaitingForItsSyncIsNoDamageToAnyOtherHandle)
{
    CVEKBlobDB a, b;
    ASSERT_EQ(a.Create(db, 0), kOk);
    for (uint32_t oid = 1; oid <= 8; ++oid) {
        const auto p = Payload(300, oid);
        ASSERT_EQ(a.Set(Sel(7, oid), p.data(), 300, 0), kOk);
    }
    const uint8_t none = 0;
    ASSERT_EQ(a.Set(Sel(8, 1), &none, 0, 0), kOk); // a record of no bytes, whole in its entry and header
    ASSERT_EQ(a.Flush(), kOk);
    ASSERT_EQ(b.Open(db, false), kOk);
    ASSERT_EQ(a.Remove(Sel(7, 3)), kOk);
    ASSERT_EQ(a.Remove(Sel(7, 6)), kOk);

    const std::vector<uint8_t> before = ReadBytes(db);
    SVerifyResult v;
    EXPECT_EQ(CountMutations([&](IEnv& env) { v = VerifyDatabase(db, SVerifyOptions(), env); }), 0u);
    EXPECT_EQ(v.Verdict, EVerdict::kOk);
    EXPECT_EQ(v.Records, 7u);
    ASSERT_EQ(v.Findings.size(), 1u);
    EXPECT_NE(v.Findings[0].find("settled by the next writable open"), std::string::npos) << v.Findings[0];
    EXPECT_EQ(ReadBytes(db), before) << "the check wrote";

    std::ostringstream report;
    uint32_t errors = 0;
    ASSERT_EQ(b.SelfTest(report, errors, nullptr, 0), kOk);
    EXPECT_EQ(errors, 0u) << report.str();
    EXPECT_NE(report.str().find("\n7 allocated records and 2 free records found\n"), std::string::npos)
        << report.str();
    EXPECT_EQ(report.str().find("Running optimizer"), std::string::npos) << report.str();
    EXPECT_NE(report.str().find("Database is healthy!"), std::string::npos);

    ASSERT_EQ(a.Remove(Sel(7, 1)), kOk);
    ASSERT_EQ(b.Optimize(m_tmp / "ZUTlive01", nullptr, 0), kOk);
    EXPECT_FALSE(Exists(db + ".damaged")) << "a rebuild kept a healthy database as damaged";
    EXPECT_TRUE(b.GetLostRecords().empty());
    ASSERT_EQ(a.Flush(), kOk);
    ASSERT_EQ(a.Close(), kOk);
    ASSERT_EQ(b.Close(), kOk);
    EXPECT_TRUE(ChecksOk(db));
    EXPECT_EQ(CountRecords(db), 6u);
    CVEKBlobDB c;
    ASSERT_EQ(c.Open(db, true), kOk);
    for (uint32_t oid : {2u, 4u, 5u, 7u, 8u}) {
        std::vector<uint8_t> got(300);
        ASSERT_EQ(c.Get(Sel(7, oid), got.data()), kOk);
        EXPECT_EQ(got, Payload(300, oid));
    }
}

// A program waiting for the lock while Optimize swaps a new file in gets the
// new file, not the old one that lost its name.
TEST_F(SharingTest, OptimizeHoldsTheLockThroughTheSwapAndAWaiterGetsTheNewFile)
{
    BuildDb(db, 50);
    // Forked before the database is opened, so that the waiter shares no
    // descriptor (and no lock) with this process.
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    const pid_t waiter = Spawn([&] {
        char c = 0;
        if (::read(go[0], &c, 1) != 1)
            return 1;
        CVEKBlobDB w;
        w.SetLockWait(60);
        const auto p = Payload(77, 9);
        if (w.Open(db, false) != kOk || w.Set(Sel(9, 9), p.data(), 77, 0) != kOk || w.Close() != kOk)
            return 2;
        return 0;
    });
    CVEKBlobDB e;
    ASSERT_EQ(e.Open(db, false), kOk);
    char c = 1;
    ASSERT_EQ(::write(go[1], &c, 1), 1);
    ::usleep(100000); // the waiter is (most likely) waiting now; either way it must wait
    ASSERT_EQ(e.Optimize(m_tmp / "ZUTswap01", nullptr, 0), kOk);
    EXPECT_EQ(e.GetRebuildResult(), kOk);
    EXPECT_TRUE(RecordsReadBack(e, 50));
    // Still the only writer: a waiter that took the old file's lock would
    // be writing the new file now, behind this object's back.
    ::usleep(200000);
    const auto mine = Payload(88, 10);
    ASSERT_EQ(e.Set(Sel(9, 10), mine.data(), 88, 0), kOk);
    (void)e.Close();
    EXPECT_EQ(Reap(waiter), 0);
    ASSERT_EQ(e.Open(db, true), kOk);
    EXPECT_TRUE(RecordsReadBack(e, 50));
    EXPECT_TRUE(e.HasRecord(Sel(9, 9)));
    EXPECT_TRUE(e.HasRecord(Sel(9, 10)));
    EXPECT_FALSE(Exists(db + ".old"));
    EXPECT_FALSE(Exists(db + ".damaged")) << "a healthy database is not a repair";
    ::close(go[0]);
    ::close(go[1]);
}

std::vector<uint8_t> RandomBytes(size_t n, uint32_t seed)
{
    std::mt19937 gen(seed);
    std::vector<uint8_t> b(n);
    for (auto& x : b)
        x = static_cast<uint8_t>(gen());
    return b;
}

std::vector<uint8_t> Text(const std::string& s)
{
    return std::vector<uint8_t>(s.begin(), s.end());
}

TEST_F(SharingTest, AForeignFileIsRefusedUntouchedWithoutALog)
{
    std::string readme;
    for (int i = 0; i < 40; ++i)
        readme += "# Notes\nThis is not a database; it only carries a database's name.\n";
    std::vector<uint8_t> sqlite = Text(std::string("SQLite format 3") + '\0');
    const auto tail = RandomBytes(4080, 3);
    sqlite.insert(sqlite.end(), tail.begin(), tail.end());
    const struct {
        const char* name;
        std::vector<uint8_t> bytes;
    } files[] = {
        {"text", Text(readme)},
        {"zeros", std::vector<uint8_t>(8192, 0)},
        {"random", RandomBytes(5000, 1)},
        {"another format", sqlite},
        {"empty", {}},
        {"shorter than a header", Text("VEKB")},
    };
    for (const auto& f : files) {
        SCOPED_TRACE(f.name);
        WriteBytes(db, f.bytes);
        for (bool readOnly : {true, false}) {
            CVEKBlobDB e;
            EXPECT_EQ(e.Open(db, readOnly), kErrBadId);
            (void)e.Close();
            EXPECT_EQ(ReadBytes(db), f.bytes);
            EXPECT_FALSE(Exists(db + ".log"));
            EXPECT_FALSE(Exists(db + ".damaged"));
        }
    }
    EXPECT_TRUE(m_tmp.List().empty());
}

// Damage of our own files is still repaired, and the file as it was stays
// beside the database, named in the report and the log.
TEST_F(SharingTest, EveryRepairKeepsTheDamagedOriginal)
{
    CapturedLog log(m_dir / "engine.log");
    // Self-repair on open: a header byte changed without its checksum.
    BuildDb(db, 20);
    PatchBytes(db, 40, {0x5A});
    const auto damaged = ReadBytes(db);
    {
        CVEKBlobDB e;
        e.SetLogFile(log.get());
        EXPECT_EQ(e.Open(db, true), kErrChecksum);
        EXPECT_EQ(e.GetKeptOriginal(), db + ".damaged");
        EXPECT_TRUE(RecordsReadBack(e, 20));
    }
    EXPECT_EQ(ReadBytes(db + ".damaged"), damaged);
    EXPECT_EQ(ReadText(db + ".log"),
              "Self-repair completed with success!\nThe damaged original is kept as " + db + ".damaged\n");
    EXPECT_EQ(log.Count("The damaged original is kept as " + db + ".damaged"), 1u);

    // Optimize of a database whose index lost a record (an entry zeroed).
    BuildDb(db, 20);
    const uint64_t slot = DiskHeader(db).IndexOfs + 4 + kEntrySize * 3;
    PatchBytes(db, slot, std::vector<uint8_t>(kEntrySize, 0));
    const auto lost = ReadBytes(db);
    {
        CVEKBlobDB e;
        ASSERT_EQ(e.Open(db, false), kOk);
        EXPECT_EQ(TestPeer::GetRecordIndex(e).size(), 19u);
        ASSERT_EQ(e.Optimize(m_tmp / "ZUTrepair1", nullptr, 0), kOk);
        EXPECT_TRUE(RecordsReadBack(e, 20));
    }
    EXPECT_EQ(ReadBytes(db + ".damaged"), lost) << "a newer original replaces an older one";

    // The self-test's rebuild of a damaged index.
    { CVEKBlobDB e; ASSERT_EQ(e.Create(db, 0), kOk);
      for (uint32_t oid = 1; oid <= 3; ++oid) {
          const auto p = Payload(200, oid);
          ASSERT_EQ(e.Set(Sel(2, oid), p.data(), 200, 0), kOk);
      }
      const uint64_t offset = TestPeer::GetRecordIndex(e).at(Sel(2, 2)).Offset;
      (void)e.Close();
      auto bytes = ReadBytes(db);
      Put32(bytes.data() + offset + 15, 999);
      WriteBytes(db, bytes); }
    ::unlink((db + ".damaged").c_str());
    {
        CVEKBlobDB e;
        ASSERT_EQ(e.Open(db, false), kOk);
        std::ostringstream out;
        uint32_t errors = 0;
        ASSERT_EQ(e.SelfTest(out, errors, nullptr, 0), kOk);
        EXPECT_EQ(e.GetKeptOriginal(), db + ".damaged");
    }
    EXPECT_TRUE(Exists(db + ".damaged"));
    EXPECT_TRUE(m_tmp.List().empty());
}

// A file system without hard links, and no room for a copy of the original.
class CNoRoomForACopyEnv : public CFaultEnv {
public:
    int Link(const std::string&, const std::string&) override { return -EPERM; }
    int Open(const std::string& path, int flags, int mode) override
    {
        const int fd = CFaultEnv::Open(path, flags, mode);
        if (path.size() > 8 && path.compare(path.size() - 8, 8, ".damaged") == 0)
            m_copy = fd;
        return fd;
    }
    int64_t PWrite(int fd, const void* buf, size_t n, uint64_t pos) override
    {
        return fd == m_copy ? -ENOSPC : CFaultEnv::PWrite(fd, buf, n, pos);
    }

private:
    int m_copy = -1;
};

TEST_F(SharingTest, ARepairWithoutRoomToKeepTheOriginalIsRefusedAndChangesNothing)
{
    BuildDb(db, 20);
    PatchBytes(db, DiskHeader(db).IndexOfs + 4 + kEntrySize * 3, std::vector<uint8_t>(kEntrySize, 0));
    const auto before = ReadBytes(db);
    CapturedLog log(m_dir / "engine.log");
    CNoRoomForACopyEnv env;
    CVEKBlobDB e(env);
    e.SetLogFile(log.get());
    ASSERT_EQ(e.Open(db, false), kOk);
    EXPECT_EQ(e.Optimize(m_tmp / "ZUTnoroom1", nullptr, 0), kOk) << "the database opens again";
    EXPECT_EQ(e.GetRebuildResult(), kErrRename);
    (void)e.Close();
    EXPECT_EQ(ReadBytes(db), before);
    EXPECT_FALSE(Exists(db + ".damaged"));
    EXPECT_NE(log.Text().find("Not enough disk space to keep the damaged original beside the database"),
              std::string::npos);
    EXPECT_TRUE(m_tmp.List().empty());
}

// With the temp folder on another volume, the new file is staged beside the
// database and renamed from there; nothing is left behind.
TEST_F(SharingTest, ARebuildFromAnotherVolumeIsStagedBesideTheDatabase)
{
    struct stat here {}, shm {};
    if (::stat(m_dir.path().c_str(), &here) != 0 || ::stat("/dev/shm", &shm) != 0 || here.st_dev == shm.st_dev)
        GTEST_SKIP() << "no second volume";
    char name[] = "/dev/shm/ZUTvlxXXXXXX";
    const int fd = ::mkstemp(name);
    ASSERT_GE(fd, 0);
    ::close(fd);
    BuildDb(db, 30);
    CVEKBlobDB e;
    ASSERT_EQ(e.Open(db, false), kOk);
    ASSERT_EQ(e.Optimize(name, nullptr, 0), kOk);
    EXPECT_EQ(e.GetRebuildResult(), kOk);
    EXPECT_TRUE(RecordsReadBack(e, 30));
    // The new file is held under its name like the old one: another handle
    // joins in and finds every record.
    CVEKBlobDB other;
    EXPECT_EQ(other.Open(db, true), kOk);
    EXPECT_TRUE(RecordsReadBack(other, 30));
    (void)other.Close();
    (void)e.Close();
    EXPECT_FALSE(Exists(name));
    EXPECT_EQ(m_dir.List(), std::vector<std::string> {"main.zud"});
}

TEST_F(SharingTest, WhatAnInterruptedSwapLeftIsFinishedOrRemovedAtTheNextWritableOpen)
{
    BuildDb(db, 5);
    const auto bytes = ReadBytes(db);
    // Stopped after the new file took the name: the backup is not needed.
    WriteBytes(db + ".old", RandomBytes(300, 5));
    // A staging copy of a stopped run, and one that a live run holds.
    WriteBytes(db + ".zumoveAbC123", RandomBytes(300, 6));
    WriteBytes(db + ".zumoveLive99", RandomBytes(300, 7));
    {
        HeldLock live(db + ".zumoveLive99", LOCK_EX);
        CVEKBlobDB reader;
        ASSERT_EQ(reader.Open(db, true), kOk);
        (void)reader.Close();
        EXPECT_TRUE(Exists(db + ".old")) << "a reader changes nothing";
        CVEKBlobDB e;
        ASSERT_EQ(e.Open(db, false), kOk);
        EXPECT_TRUE(RecordsReadBack(e, 5));
    }
    EXPECT_FALSE(Exists(db + ".old"));
    EXPECT_FALSE(Exists(db + ".zumoveAbC123"));
    EXPECT_TRUE(Exists(db + ".zumoveLive99"));
    EXPECT_EQ(ReadBytes(db), bytes);

    // Stopped between the renames of a swap that moved the database away
    // first: the backup is the only copy and gets the name back.
    ASSERT_EQ(::rename(db.c_str(), (db + ".old").c_str()), 0);
    CVEKBlobDB e;
    ASSERT_EQ(e.Open(db, false), kOk);
    EXPECT_TRUE(RecordsReadBack(e, 5));
    EXPECT_FALSE(Exists(db + ".old"));
}

// A command stopped by SIGINT or SIGTERM ends at once, without the Close of
// its handles: what its stop handler runs removes the meeting file
// NAME.zushm that its read turn made, unless another program still holds the
// database shared.
TEST_F(SharingTest, AStoppedReaderLeavesNoMeetingFileThatNobodyHolds)
{
    BuildDb(db, 5);
    for (const bool otherHolds : {false, true}) {
        SCOPED_TRACE(otherHolds);
        CVEKBlobDB other;
        if (otherHolds) {
            ASSERT_EQ(other.Open(db, true), kOk);
        }
        const pid_t pid = Spawn([&] {
            CFileReadTurn turn;
            if (turn.Take(db, 0) != 0 || !Exists(db + ".zushm"))
                return 2;
            RemoveRegisteredTempFiles(); // the stop handler, within the turn
            return 0;
        });
        EXPECT_EQ(Reap(pid), 0);
        EXPECT_EQ(Exists(db + ".zushm"), otherHolds);
        (void)other.Close();
        EXPECT_FALSE(Exists(db + ".zushm")) << "the last handle's close removes it";
    }
}

// Every way the engine puts a rebuilt file in a database's place, with the
// database reached through a link or a chain of links: the link stays a
// link, the real file gets the new data, and whatever the rebuild keeps
// (the damaged original, the report) lies beside the real file.
TEST_F(SharingTest, ARebuildThroughALinkReplacesTheFileTheLinkNames)
{
    enum EWay { kOptimize, kSelfRepair, kSelfTestRepair };
    const struct {
        const char* Name;
        EWay Way;
        const char* Via;
    } cases[] = {
        {"optimize through a link", kOptimize, "L.zud"},
        {"optimize through a chain", kOptimize, "L2.zud"},
        {"self-repair on open", kSelfRepair, "L.zud"},
        {"the self-test's repair", kSelfTestRepair, "L2.zud"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        ScratchDir dir;
        const std::string real = dir / "real.zud";
        BuildDb(real, 20);
        ASSERT_EQ(::symlink("real.zud", (dir / "L.zud").c_str()), 0);
        ASSERT_EQ(::symlink(dir.path().c_str(), (dir / "sub").c_str()), 0);
        ASSERT_EQ(::symlink("sub/L.zud", (dir / "L2.zud").c_str()), 0);
        const std::string via = dir / c.Via;
        bool keeps = c.Way != kOptimize;
        if (c.Way == kSelfRepair)
            PatchBytes(real, 40, {0x5A}); // a header byte without its checksum
        if (c.Way == kSelfTestRepair) {
            // The index misses a record that the data area holds.
            const uint64_t slot = DiskHeader(real).IndexOfs + 4 + kEntrySize * 3;
            PatchBytes(real, slot, std::vector<uint8_t>(kEntrySize, 0));
        }
        {
            CVEKBlobDB e;
            const uint32_t r = e.Open(via, false);
            ASSERT_TRUE(r == kOk || c.Way == kSelfRepair) << r;
            if (c.Way == kOptimize) {
                ASSERT_EQ(e.Optimize(m_tmp / "ZUTlinked", nullptr, 0), kOk);
            }
            if (c.Way == kSelfTestRepair) {
                std::ostringstream out;
                uint32_t errors = 0;
                ASSERT_EQ(e.SelfTest(out, errors, nullptr, 0), kOk);
            }
            // The real file (by way of the folder link for the chain).
            const std::string& name = e.GetFileName();
            EXPECT_EQ(name.substr(name.size() - 9), "/real.zud") << name;
            EXPECT_TRUE(RecordsReadBack(e, 20));
            // A write through the link after the swap lands in the real file.
            const auto p = Payload(10, 99);
            ASSERT_EQ(e.Set(Sel(7, 7), p.data(), 10, 0), kOk);
        }
        struct stat st {};
        ASSERT_EQ(::lstat((dir / "L.zud").c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link was replaced";
        ASSERT_EQ(::lstat((dir / "L2.zud").c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode));
        CVEKBlobDB check;
        ASSERT_EQ(check.Open(real, true), kOk);
        EXPECT_TRUE(RecordsReadBack(check, 20));
        EXPECT_TRUE(check.HasRecord(Sel(7, 7)));
        (void)check.Close();
        std::vector<std::string> expected = {"L.zud", "L2.zud", "real.zud", "sub"};
        if (c.Way == kSelfRepair)
            expected = {"L.zud", "L2.zud", "real.zud", "real.zud.damaged", "real.zud.log", "sub"};
        else if (keeps)
            expected = {"L.zud", "L2.zud", "real.zud", "real.zud.damaged", "sub"};
        EXPECT_EQ(dir.List(), expected);
    }
}

namespace {
// What another program's cleanup of the temp folder and of the database's
// folder does, run at every step the rebuild reports.
struct SCleaner {
    std::string TempFolder, DbFolder;
    size_t Removed = 0;
};
void CleanAtEveryStep(ECBMessage, uint32_t, uint32_t, std::uintptr_t value, const char*)
{
    auto* c = reinterpret_cast<SCleaner*>(value);
    c->Removed += RemoveDeadTempFiles(DefaultEnv(), c->TempFolder, {"ZUT"}, {".idx"});
    c->Removed += RemoveDeadTempFiles(DefaultEnv(), c->DbFolder, {"main.zud.zumove", "main.zud.load"}, {".idx"});
}
} // namespace

// Two runs share the temp folder: one rebuilds while the other cleans at
// every step of that rebuild. The cleanup never takes a live file away; a
// temporary file that a caller made held is not even touched.
TEST_F(SharingTest, ACleanupDuringARebuildNeverRemovesItsLiveFiles)
{
    for (const bool held : {true, false}) {
        SCOPED_TRACE(held ? "held by its maker" : "a bare name");
        BuildDb(db, 300);
        std::unique_ptr<CHeldTempFile> hold;
        std::string temp;
        if (held) {
            hold = std::make_unique<CHeldTempFile>(DefaultEnv(), m_tmp.path(), "ZUT");
            temp = hold->Path();
        } else {
            temp = CZUFileSystem::GetTempFileName("ZUT");
        }
        ASSERT_FALSE(temp.empty());
        SCleaner cleaner {m_tmp.path(), m_dir.path()};
        CVEKBlobDB e;
        ASSERT_EQ(e.Open(db, false), kOk);
        ASSERT_EQ(e.Optimize("#" + temp, CleanAtEveryStep, reinterpret_cast<std::uintptr_t>(&cleaner)), kOk);
        EXPECT_EQ(e.GetRebuildResult(), kOk);
        EXPECT_TRUE(RecordsReadBack(e, 300));
        if (held) {
            EXPECT_EQ(cleaner.Removed, 0u);
        }
        // The new file is the database, held under its name: another handle
        // joins in.
        CVEKBlobDB other;
        EXPECT_EQ(other.Open(db, true), kOk);
        EXPECT_TRUE(RecordsReadBack(other, 300));
        (void)other.Close();
        (void)e.Close();
        hold.reset();
        EXPECT_EQ(m_tmp.List(), std::vector<std::string> {});
        EXPECT_EQ(m_dir.List(), std::vector<std::string> {"main.zud"});
    }
}

TEST_F(SharingTest, ARecordOverTheLargestSizeIsRefusedBeforeAnythingIsWritten)
{
    BuildDb(db, 2);
    const auto before = ReadBytes(db);
    CVEKBlobDB e;
    ASSERT_EQ(e.Open(db, false), kOk);
    const uint8_t byte = 1;
    // The payload pointer is never read: the size alone refuses it.
    for (uint32_t size : {CVEKBlobDB::kMaxRecordSize + 1, UINT32_MAX})
        EXPECT_EQ(e.Set(Sel(1, 99), &byte, size, 10), FileErrorCode(EFBIG));
    (void)e.Close();
    EXPECT_EQ(ReadBytes(db), before);
}

// What a child made by fork() tries on the handles it inherited: every call
// must fail with kErrOtherProcess (the index of the first that does not is
// the child's exit status, from 10 on).
int UseInheritedHandle(CVEKBlobDB& e, const std::string& folder)
{
    using Sel = CVEKBlobDB::SSelector;
    const Sel sel = BuiltSel(0);
    const std::vector<uint8_t> p = BuiltPayload(0);
    std::vector<uint8_t> buf(1 << 16);
    CVEKBlobDB::CBatch batch;
    batch.Set(Sel(7, 1), p.data(), static_cast<uint32_t>(p.size()));
    batch.Remove(sel);
    const std::vector<std::pair<const char*, std::function<uint32_t()>>> calls = {
        {"Get", [&] { return e.Get(sel, buf.data()); }},
        {"Get many", [&] { return e.Get(std::vector<Sel>{sel}, buf.data()); }},
        {"GetRange", [&] { return e.GetRange(sel, 0, buf.data(), 4); }},
        {"GetSize", [&] { uint32_t n = 0; return e.GetSize(sel, n); }},
        {"HasRecord", [&] { return e.HasRecord(sel) ? kOk : kErrOtherProcess; }},
        {"GetOids", [&] { TVZUOID oids; return e.GetOids(sel.Class, oids, true); }},
        {"GetNumberOfRecords", [&] { uint32_t n = 0; return e.GetNumberOfRecords(0, n); }},
        {"ForEachRecord", [&] { return e.ForEachRecord([](const Sel&, uint32_t) { return true; }); }},
        {"GetStoredTotals", [&] { uint64_t a, b, c; return e.GetStoredTotals(a, b, c); }},
        {"ReadEachRecord", [&] { return e.ReadEachRecord([](const Sel&, const uint8_t*, uint32_t) { return true; }); }},
        {"GetAllocSize", [&] { uint32_t n = 0; return e.GetAllocSize(sel, n); }},
        {"Set", [&] { return e.Set(Sel(7, 2), p.data(), static_cast<uint32_t>(p.size()), 0); }},
        {"Remove", [&] { return e.Remove(sel); }},
        {"RemoveSelector", [&] { return e.RemoveSelector(sel.Class); }},
        {"WriteBatch", [&] { return e.WriteBatch(batch); }},
        {"OptimizeOids", [&] { TVZUOID oids{sel.Oid}; return e.OptimizeOids(sel.Class, oids); }},
        {"Flush", [&] { return e.Flush(); }},
        {"GetStats", [&] { CVEKBlobDB::SStats st; return e.GetStats(st); }},
        {"SelfTest", [&] { std::ostringstream out; uint32_t errors = 0; return e.SelfTest(out, errors, nullptr, 0); }},
        {"Optimize", [&] { return e.Optimize(folder + "/rebuilt.zud", nullptr, 0); }},
        {"read hold", [&] { CVEKBlobDB::CReadHold h(e); return h.Result(); }},
        {"write hold", [&] { CVEKBlobDB::CWriteHold h(e); return h.Result(); }},
        {"GetFileSize", [&] {
             try {
                 (void)e.GetFileSize();
                 return kOk;
             } catch (const CZUException& x) {
                 return static_cast<EResult>(x.GetCode());
             }
         }},
        {"MarkOptimized", [&] {
             try {
                 e.MarkOptimized();
                 return kOk;
             } catch (const CZUException& x) {
                 return static_cast<EResult>(x.GetCode());
             }
         }},
        {"Close", [&] { return e.Close(); }},
    };
    for (size_t i = 0; i < calls.size(); ++i)
        if (calls[i].second() != kErrOtherProcess)
            return static_cast<int>(10 + i);
    // Closed now: a closed handle, no more another process's.
    CVEKBlobDB::SStats st;
    if (e.Close() != kOk || e.GetStats(st) != kErrNotOpen)
        return 9;
    return 0;
}

// A handle is the opening process's. A child made by fork() shares its open
// file descriptions: the flock on the database, the share file with its
// turn locks and its mapping, and the record cache in memory. Before, a
// child that wrote through it (Python's multiprocessing forks) lost writes
// of both, and its Close, converting the shared flock of the share file,
// removed the file under the parent. Now the child touches nothing and
// its Close only closes what it inherited.
TEST_F(SharingTest, AHandleUsedInAForkedChildTouchesNothingAndTheParentGoesOn)
{
    const struct {
        const char* name;
        bool exclusive, readOnly;
    } cases[] = {{"shared writer", false, false}, {"shared reader", false, true}, {"exclusive writer", true, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BuildDb(db, 40);
        CVEKBlobDB parent;
        parent.SetExclusive(c.exclusive);
        parent.SetCacheOptions(true, 0, true);
        ASSERT_EQ(kOk, parent.Open(db, c.readOnly));
        std::vector<uint8_t> buf(64);
        ASSERT_EQ(kOk, parent.Get(BuiltSel(0), buf.data())); // cached now
        // A second handle that the child only destroys.
        auto other = std::make_unique<CVEKBlobDB>();
        ASSERT_EQ(c.exclusive ? kErrInUse : kOk, other->Open(db, true));
        const std::vector<std::string> listing = m_dir.List();
        struct stat shareBefore {};
        const bool shared = !c.exclusive;
        ASSERT_EQ(shared, ::stat((db + ".zushm").c_str(), &shareBefore) == 0);
        const std::vector<uint8_t> before = ReadBytes(db);

        const pid_t child = Spawn([&] {
            other.reset(); // its destructor: only closes what it inherited
            if (const int r = UseInheritedHandle(parent, m_dir.path()); r != 0)
                return r;
            // The object itself may open the database again, as this
            // process's own handle.
            const uint32_t again = parent.Open(db, false);
            if (again != (c.exclusive ? kErrInUse : kOk))
                return 2;
            if (again == kOk) {
                const std::vector<uint8_t> p = BuiltPayload(99);
                if (parent.Set(CVEKBlobDB::SSelector(9, 9), p.data(), static_cast<uint32_t>(p.size()), 0) != kOk ||
                    parent.Close() != kOk)
                    return 3;
            }
            return 0;
        });
        ASSERT_EQ(0, Reap(child));

        // The child took no lock of the parent's away and removed nothing.
        EXPECT_EQ(listing, m_dir.List());
        struct stat shareAfter {};
        if (shared) {
            ASSERT_EQ(0, ::stat((db + ".zushm").c_str(), &shareAfter));
            EXPECT_EQ(shareBefore.st_ino, shareAfter.st_ino);
        }
        {
            const int fd = ::open(db.c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            EXPECT_NE(0, ::flock(fd, LOCK_EX | LOCK_NB)) << "the parent's lock on the database went";
            ::close(fd);
        }
        if (c.exclusive) {
            EXPECT_EQ(before, ReadBytes(db));
        }
        // The parent's handle goes on: it reads what it had and what the
        // child wrote with a handle of its own, and writes on.
        const uint32_t childRecords = c.exclusive ? 0 : 1;
        uint32_t count = 0;
        ASSERT_EQ(kOk, parent.GetNumberOfRecords(0, count));
        EXPECT_EQ(40u + childRecords, count);
        for (uint32_t i = 0; i < 40; ++i) {
            const std::vector<uint8_t> want = BuiltPayload(i);
            ASSERT_EQ(kOk, parent.Get(BuiltSel(i), buf.data())) << i;
            EXPECT_EQ(want, std::vector<uint8_t>(buf.begin(), buf.begin() + static_cast<long>(want.size()))) << i;
        }
        if (!c.readOnly) {
            for (uint32_t i = 40; i < 80; ++i) {
                const std::vector<uint8_t> p = BuiltPayload(i);
                ASSERT_EQ(kOk, parent.Set(BuiltSel(i), p.data(), static_cast<uint32_t>(p.size()), 0)) << i;
            }
        }
        ASSERT_EQ(kOk, parent.Close());
        other.reset();
        const SVerifyResult v = VerifyDatabase(db, SVerifyOptions());
        EXPECT_EQ(EVerdict::kOk, v.Verdict);
        EXPECT_EQ(CountRecords(db), (c.readOnly ? 40u : 80u) + childRecords);
        EXPECT_FALSE(Exists(db + ".zushm")) << "the last handle removes the share file";
    }
}

} // namespace
} // namespace vlx::test
