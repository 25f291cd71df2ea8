// One database open in several handles at once: each follows what the
// others commit, a rebuild of one is followed by the others (which read on
// during it), and a writer killed within any write of its change costs the
// others nothing.
#include <atomic>
#include <chrono>
#include <csignal>
#include <functional>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "FaultEnv.h"
#include "TestUtil.h"
#include "Verify.h"

namespace vlx::test {
namespace {

using TListing = std::vector<std::pair<Sel, uint32_t>>;

TListing Listing(CVEKBlobDB& db)
{
    TListing out;
    CVEKBlobDB::CReadHold hold(db);
    EXPECT_EQ(hold.Result(), kOk);
    EXPECT_EQ(db.ForEachRecord([&](const Sel& sel, uint32_t size) {
        out.emplace_back(sel, size);
        return true;
    }),
              kOk);
    return out;
}

std::vector<uint8_t> Read(CVEKBlobDB& db, const Sel& sel, uint32_t& result)
{
    uint32_t size = 0;
    result = db.GetSize(sel, size);
    if (result != kOk)
        return {};
    std::vector<uint8_t> out(size);
    result = db.Get(sel, out.data());
    return out;
}

class LiveTest : public ::testing::Test {
protected:
    ScratchDir m_dir;
    std::string db = m_dir / "main.zud";
};

TEST_F(LiveTest, EveryHandleSeesWhatAnotherCommitsAndNothingElse)
{
    // Three index pages, so that a change touches one page of several.
    BuildDb(db, 4500);
    CVEKBlobDB a, b, reader;
    ASSERT_EQ(a.Open(db, false), kOk);
    ASSERT_EQ(b.Open(db, false), kOk);
    ASSERT_EQ(reader.Open(db, true), kOk);
    ASSERT_TRUE(a.IsShared());
    struct Step {
        const char* name;
        std::function<void(CVEKBlobDB& writer)> run;
    } steps[] = {
        {"overwrite on the first page",
         [](CVEKBlobDB& w) {
             const auto p = Payload(900, 1);
             ASSERT_EQ(w.Set(BuiltSel(10), p.data(), 900, 0), kOk);
         }},
        {"remove on the third page", [](CVEKBlobDB& w) { ASSERT_EQ(w.Remove(BuiltSel(4100)), kOk); }},
        {"new records that add a page and grow the file",
         [](CVEKBlobDB& w) {
             for (uint32_t i = 0; i < 1600; ++i) {
                 const auto p = Payload(1500, i);
                 ASSERT_EQ(w.Set(Sel(77, i + 1), p.data(), 1500, 0), kOk);
             }
         }},
        {"a batch",
         [](CVEKBlobDB& w) {
             CVEKBlobDB::CBatch batch;
             const auto p = Payload(300, 5);
             batch.Set(Sel(78, 1), p.data(), 300);
             batch.Remove(BuiltSel(11));
             batch.Set(BuiltSel(12), p.data(), 300);
             ASSERT_EQ(w.WriteBatch(batch), kOk);
         }},
        {"a record removed and its place taken",
         [](CVEKBlobDB& w) {
             ASSERT_EQ(w.Remove(Sel(77, 5)), kOk);
             const auto p = Payload(1000, 9);
             ASSERT_EQ(w.Set(Sel(79, 1), p.data(), 1000, 0), kOk);
         }},
    };
    for (const Step& s : steps) {
        for (CVEKBlobDB* w : {&a, &b}) {
            SCOPED_TRACE(std::string(s.name) + (w == &a ? " by a" : " by b"));
            s.run(*w);
            const TListing want = Listing(*w);
            for (CVEKBlobDB* other : {&a, &b, &reader}) {
                EXPECT_EQ(Listing(*other), want);
                uint32_t count = 0;
                EXPECT_EQ(other->GetNumberOfRecords(0, count), kOk);
                EXPECT_EQ(count, want.size());
            }
            // Every record reads back the same through every handle.
            for (size_t i = 0; i < want.size(); i += 97) {
                uint32_t r1 = 0, r2 = 0;
                EXPECT_EQ(Read(reader, want[i].first, r1), Read(*w, want[i].first, r2));
                EXPECT_EQ(r1, kOk);
            }
            if (w == &a)
                break; // the second writer repeats only the first steps
        }
    }
    (void)reader.Close();
    (void)b.Close();
    (void)a.Close();
    EXPECT_TRUE(ChecksOk(db));
    EXPECT_EQ(m_dir.List(), std::vector<std::string>{"main.zud"});
}

struct SDuringRebuild {
    CVEKBlobDB* Reader;
    uint32_t Reads = 0;
    uint32_t Failures = 0;
};

void ReadDuringRebuild(ECBMessage kind, uint32_t, uint32_t, std::uintptr_t value, const char*)
{
    // The last message comes after the swap, within the rebuild's turn:
    // another handle's read would wait for it.
    if (kind == kCbFinished)
        return;
    auto* d = reinterpret_cast<SDuringRebuild*>(value);
    uint32_t r = 0;
    if (Read(*d->Reader, BuiltSel(d->Reads % 3000), r) != BuiltPayload(d->Reads % 3000) || r != kOk)
        ++d->Failures;
    ++d->Reads;
}

// An environment that runs a step of the test inside the next read of the
// stretch [from, to) (a record), before the bytes are read, and counts the
// reads of that stretch.
class CReadHookEnv : public CEnvWrapper {
public:
    CReadHookEnv() : CEnvWrapper(DefaultEnv()) {}
    std::function<void()> hook;
    uint64_t from = 0, to = 0;
    int reads = 0;
    int64_t PRead(int fd, void* buf, size_t n, uint64_t pos) override
    {
        Reading(pos);
        return CEnvWrapper::PRead(fd, buf, n, pos);
    }
    int64_t PReadV(int fd, const iovec* iov, int count, uint64_t pos) override
    {
        Reading(pos);
        return CEnvWrapper::PReadV(fd, iov, count, pos);
    }

private:
    void Reading(uint64_t pos)
    {
        if (pos < from || pos >= to)
            return;
        ++reads;
        if (hook) {
            const auto step = std::move(hook);
            hook = nullptr;
            step();
        }
    }
};

// A shared handle that knows the last change reads without a turn, and a
// change of another handle that comes between its look at the area and its
// read (here: inside the read) makes it read again in a full turn. Were the
// read inside a turn, the other handle's change would wait for it.
TEST_F(LiveTest, AReadWithoutATurnThatAChangeOvertakesIsReadAgainInATurn)
{
    const Sel sel = BuiltSel(7);
    const std::vector<uint8_t> old = BuiltPayload(7);
    std::vector<uint8_t> other = old;
    for (uint8_t& b : other)
        b = static_cast<uint8_t>(b ^ 0x5a);
    struct Case {
        const char* what;
        std::function<void(CVEKBlobDB& writer)> change;
        uint32_t result;
        const std::vector<uint8_t>* bytes;
        int reads; // of the record by Get (GetRange reads its header and its bytes apart); 0: not counted
    };
    const Case cases[] = {
        {"nothing changes", nullptr, kOk, &old, 1},
        {"another record is written (the bytes read stand, the change does not let them)",
         [&](CVEKBlobDB& w) {
             const auto p = Payload(100, 3);
             ASSERT_EQ(w.Set(Sel(9, 9), p.data(), 100, 0), kOk);
         },
         kOk, &old, 2},
        {"the record is removed", [&](CVEKBlobDB& w) { ASSERT_EQ(w.Remove(sel), kOk); }, kErrNoRecord, nullptr, 0},
        {"the record is rewritten with as many other bytes",
         [&](CVEKBlobDB& w) { ASSERT_EQ(w.Set(sel, other.data(), static_cast<uint32_t>(other.size()), 0), kOk); }, kOk,
         &other, 0},
    };
    for (const bool range : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(range ? "GetRange: " : "Get: ") + c.what);
            BuildDb(db, 20);
            CReadHookEnv env;
            CVEKBlobDB reader(env), writer;
            ASSERT_EQ(reader.Open(db, false), kOk);
            ASSERT_EQ(writer.Open(db, false), kOk);
            ASSERT_TRUE(reader.IsShared());
            std::vector<uint8_t> got(old.size());
            ASSERT_EQ(reader.Get(sel, got.data()), kOk); // the reader knows the last change
            env.from = TestPeer::GetRecordIndex(reader).find(sel)->second.Offset;
            env.to = env.from + kRecordHeaderSize + old.size();
            if (c.change)
                env.hook = [&] { c.change(writer); };
            // GetRange: all but the first and last 3 bytes.
            const uint32_t n = static_cast<uint32_t>(old.size()) - 6;
            std::fill(got.begin(), got.end(), 0);
            EXPECT_EQ(range ? reader.GetRange(sel, 3, got.data(), n) : reader.Get(sel, got.data()), c.result);
            if (c.bytes) {
                const std::vector<uint8_t> want = range ? std::vector<uint8_t>(c.bytes->begin() + 3, c.bytes->end() - 3)
                                                        : *c.bytes;
                got.resize(range ? n : got.size());
                EXPECT_EQ(got, want);
            }
            if (c.reads) {
                EXPECT_EQ(env.reads, range ? 2 * c.reads : c.reads);
            }
            EXPECT_EQ(writer.Close(), kOk);
            EXPECT_EQ(reader.Close(), kOk);
        }
    }
}

TEST_F(LiveTest, ARebuildOfOneHandleIsFollowedByTheOthersWhichReadOnDuringIt)
{
    BuildDb(db, 3000);
    CVEKBlobDB a, reader, writer;
    ASSERT_EQ(a.Open(db, false), kOk);
    ASSERT_EQ(reader.Open(db, true), kOk);
    ASSERT_EQ(writer.Open(db, false), kOk);
    const auto p = Payload(500, 3);
    ASSERT_EQ(writer.Set(Sel(5, 5), p.data(), 500, 0), kOk);
    SDuringRebuild during{&reader};
    const std::string temp = m_dir / "rebuild.tmp";
    ASSERT_EQ(a.Optimize(temp, ReadDuringRebuild, reinterpret_cast<std::uintptr_t>(&during)), kOk);
    EXPECT_EQ(a.GetRebuildResult(), kOk);
    EXPECT_GT(during.Reads, 0u);
    EXPECT_EQ(during.Failures, 0u) << "a reader reads on while the old file is rebuilt";
    // The others go on with the new file at their next operation.
    for (CVEKBlobDB* h : {&a, &reader, &writer}) {
        EXPECT_TRUE(RecordsReadBack(*h, 3000));
        uint32_t r = 0;
        EXPECT_EQ(Read(*h, Sel(5, 5), r), p);
    }
    const auto q = Payload(700, 4);
    ASSERT_EQ(writer.Set(Sel(6, 6), q.data(), 700, 0), kOk);
    uint32_t r = 0;
    EXPECT_EQ(Read(reader, Sel(6, 6), r), q);
    EXPECT_EQ(Read(a, Sel(6, 6), r), q);
    (void)a.Close();
    (void)writer.Close();
    (void)reader.Close();
    EXPECT_TRUE(ChecksOk(db));
    EXPECT_EQ(m_dir.List(), std::vector<std::string>{"main.zud"});
}

// A look at the records and the change that depends on it, held as one
// step: another handle's write waits for the hold, whatever it writes.
TEST_F(LiveTest, AWriteHoldKeepsOtherWritersOutUntilItsStepIsDone)
{
    BuildDb(db, 10);
    CVEKBlobDB a, b;
    ASSERT_EQ(a.Open(db, false), kOk);
    ASSERT_EQ(b.Open(db, false), kOk);
    const auto p = Payload(200, 1);
    std::atomic<bool> written{false};
    std::thread other;
    {
        CVEKBlobDB::CWriteHold hold(a);
        ASSERT_EQ(hold.Result(), kOk);
        other = std::thread([&] {
            EXPECT_EQ(b.Set(Sel(9, 1), p.data(), 200, 0), kOk);
            written = true;
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        // Within the hold, the other write has not happened: what the
        // holder saw stays true until its own change is in.
        EXPECT_FALSE(written.load());
        EXPECT_FALSE(a.HasRecord(Sel(9, 1)));
        ASSERT_EQ(a.Set(Sel(9, 2), p.data(), 200, 0), kOk);
        EXPECT_TRUE(a.HasRecord(Sel(9, 2)));
    }
    other.join();
    EXPECT_TRUE(written.load());
    for (CVEKBlobDB* h : {&a, &b})
        for (const Sel& sel : {Sel(9, 1), Sel(9, 2)})
            EXPECT_TRUE(h->HasRecord(sel));
    (void)a.Close();
    (void)b.Close();
    EXPECT_TRUE(ChecksOk(db));
}

// An environment whose process stops for good at its nth write, after
// telling the test through a pipe (which then kills it).
class CPauseEnv : public CFaultEnv {
public:
    CPauseEnv(uint64_t n, int signal) : N(n), Signal(signal) {}
    int64_t PWrite(int fd, const void* buf, size_t n, uint64_t pos) override
    {
        if (++Count == N) {
            const char c = 'P';
            if (::write(Signal, &c, 1) == 1)
                for (;;)
                    ::pause();
        }
        return CFaultEnv::PWrite(fd, buf, n, pos);
    }

private:
    uint64_t N;
    uint64_t Count = 0;
    int Signal;
};

// Runs op on a handle of db in a forked writer that stops at its nth write
// and is killed there: 'D' when op finished first, 'P' when it was killed.
char RunWriterKilledAt(const std::string& db, uint64_t n, const std::function<uint32_t(CVEKBlobDB&)>& op)
{
    int pipeFds[2];
    if (::pipe(pipeFds) != 0)
        return 'F';
    const pid_t child = ::fork();
    if (child == 0) {
        CPauseEnv env(n, pipeFds[1]);
        CVEKBlobDB e(env);
        char done = e.Open(db, false) == kOk && op(e) == kOk ? 'D' : 'F';
        (void)e.Close();
        ::_exit(::write(pipeFds[1], &done, 1) == 1 ? 0 : 1);
    }
    char what = 0;
    if (::read(pipeFds[0], &what, 1) != 1)
        what = 'F';
    if (what == 'P')
        ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    return what;
}

TEST_F(LiveTest, AWriterKilledWithinAnyWriteOfItsChangeCostsTheOthersNothing)
{
    // 2000 records fill the first index page: a new record appends a page
    // (a structural change, under a journal).
    BuildDb(db, 2000);
    const auto before = ReadBytes(db);
    const auto newer = Payload(800, 77);
    struct Case {
        const char* name;
        Sel target;
        int built; // the target's place among the built records (-1: new)
        std::function<uint32_t(CVEKBlobDB&)> run;
        bool removes;
    } cases[] = {
        {"overwrite", BuiltSel(7), 7, [&](CVEKBlobDB& e) { return e.Set(BuiltSel(7), newer.data(), 800, 0); }, false},
        {"new record that appends a page", Sel(50, 1), -1,
         [&](CVEKBlobDB& e) { return e.Set(Sel(50, 1), newer.data(), 800, 0); }, false},
        {"remove", BuiltSel(9), 9, [&](CVEKBlobDB& e) { return e.Remove(BuiltSel(9)); }, true},
        {"batch", BuiltSel(8), 8,
         [&](CVEKBlobDB& e) {
             CVEKBlobDB::CBatch batch;
             batch.Set(BuiltSel(8), newer.data(), 800);
             batch.Remove(BuiltSel(9));
             return e.WriteBatch(batch);
         },
         false},
    };
    for (const Case& c : cases) {
        bool completed = false;
        for (uint64_t n = 1; !completed && n < 200; ++n) {
            SCOPED_TRACE(::testing::Message() << c.name << ", killed at write " << n);
            WriteBytes(db, before);
            // A reader that may not write, open before the writer starts.
            CVEKBlobDB reader;
            ScratchDir logDir;
            CapturedLog log(logDir / "reader.txt");
            reader.SetLogFile(log.get());
            ASSERT_EQ(reader.Open(db, true), kOk);
            const char what = RunWriterKilledAt(db, n, [&](CVEKBlobDB& e) -> uint32_t { return c.run(e); });
            ASSERT_NE(what, 'F');
            completed = what == 'D';

            // The next writer settles what the killed one left (a reader
            // that may not write refuses a pending journal until then).
            CVEKBlobDB next;
            ASSERT_EQ(next.Open(db, false), kOk);
            // The reader sees the old or the new version of the target,
            // never anything else, and every other record as it was.
            uint32_t r = 0;
            const auto got = Read(reader, c.target, r);
            if (r == kOk) {
                EXPECT_TRUE(got == newer || (c.built >= 0 && got == BuiltPayload(static_cast<uint32_t>(c.built))))
                    << "neither the old nor the new version";
            } else {
                EXPECT_TRUE(r == kErrNoRecord && (c.removes || c.built < 0)) << "result " << r << log.Text();
            }
            if (completed) {
                EXPECT_TRUE(c.removes ? r == kErrNoRecord : got == newer);
            }
            EXPECT_EQ(Read(reader, BuiltSel(100), r), BuiltPayload(100));
            // The writer goes on, and the reader sees what it writes.
            const auto p = Payload(60, 1);
            ASSERT_EQ(next.Set(Sel(60, 1), p.data(), 60, 0), kOk);
            EXPECT_EQ(Read(reader, Sel(60, 1), r), p);
            EXPECT_EQ(Listing(reader), Listing(next));
            (void)next.Close();
            (void)reader.Close();
            EXPECT_TRUE(ChecksOk(db));
            EXPECT_FALSE(Exists(db + ".log")) << "no self-repair";
        }
        EXPECT_TRUE(completed) << c.name;
    }
}

// A writer killed within its change with nobody else there leaves its share
// file (the change marked as running) and perhaps its journal. A check
// beside them takes the share file over and removes it, and the next
// writable open, which needs only the database and its journal, does
// exactly what it does without the check.
TEST_F(LiveTest, ACheckBesideAKilledWritersLeftoversErasesNothingTheNextWriterNeeds)
{
    BuildDb(db, 2000);
    const auto before = ReadBytes(db);
    const auto newer = Payload(800, 78);
    const std::string journal = db + ".jou";
    const std::string shm = db + ".zushm";
    ScratchDir twinDir;
    const std::string twin = twinDir / "main.zud";
    const auto bytes = [](const std::string& path) { return Exists(path) ? ReadBytes(path) : std::vector<uint8_t>(); };
    const auto copy = [&](const std::string& from, const std::string& to) {
        ::unlink(to.c_str());
        if (Exists(from))
            WriteBytes(to, ReadBytes(from));
    };
    struct Case {
        const char* name;
        std::function<uint32_t(CVEKBlobDB&)> run;
    } cases[] = {
        {"new record that appends a page", [&](CVEKBlobDB& e) { return e.Set(Sel(50, 1), newer.data(), 800, 0); }},
        {"overwrite", [&](CVEKBlobDB& e) { return e.Set(BuiltSel(7), newer.data(), 800, 0); }},
    };
    for (const Case& c : cases) {
        bool completed = false;
        for (uint64_t n = 1; !completed && n < 200; ++n) {
            SCOPED_TRACE(::testing::Message() << c.name << ", killed at write " << n);
            WriteBytes(db, before);
            ::unlink(journal.c_str());
            const char what = RunWriterKilledAt(db, n, c.run);
            ASSERT_NE(what, 'F');
            completed = what == 'D';
            if (completed)
                break;
            ASSERT_TRUE(Exists(shm)) << "the killed writer's share file";
            for (const char* ext : {"", ".jou", ".zushm"})
                copy(db + ext, twin + ext);
            const auto dbBytes = ReadBytes(db);
            const auto journalBytes = bytes(journal);
            const SVerifyResult check = VerifyDatabase(db, SVerifyOptions());
            EXPECT_NE(check.Verdict, EVerdict::kInUse);
            EXPECT_EQ(ReadBytes(db), dbBytes);
            EXPECT_EQ(bytes(journal), journalBytes);
            EXPECT_FALSE(Exists(shm)) << "the check was its last holder";
            CVEKBlobDB checked, unchecked;
            ASSERT_EQ(checked.Open(db, false), kOk);
            ASSERT_EQ(unchecked.Open(twin, false), kOk);
            EXPECT_EQ(Listing(checked), Listing(unchecked));
            (void)checked.Close();
            (void)unchecked.Close();
            EXPECT_TRUE(SameLiveBytes(LiveBytes(db), LiveBytes(twin)));
            EXPECT_TRUE(ChecksOk(db));
            EXPECT_FALSE(Exists(journal));
            EXPECT_FALSE(Exists(db + ".log")) << "no self-repair";
        }
        EXPECT_TRUE(completed) << c.name;
    }
}

TEST_F(LiveTest, AFreeAHandleStillOwesNeverLandsOnAPlaceAnotherTookWhenItSettlesAKilledWriter)
{
    // Handle a removes a record at sync normal: the record's freed header
    // waits for a's next sync. Handle b takes the freed place for a record
    // of its own. A third writer is killed within an overwrite; a's next
    // write settles what it left, which syncs the file: a's put-off free
    // must be gone by then, or it lands on b's record.
    BuildDb(db, 100);
    const auto before = ReadBytes(db);
    const auto mine = Payload(BuiltPayload(10).size(), 5); // fits the freed place exactly
    const auto newer = Payload(800, 77);
    bool completed = false;
    for (uint64_t n = 1; !completed && n < 50; ++n) {
        SCOPED_TRACE(::testing::Message() << "third writer killed at write " << n);
        WriteBytes(db, before);
        CVEKBlobDB a, b;
        ASSERT_EQ(a.Open(db, false), kOk);
        ASSERT_EQ(b.Open(db, false), kOk);
        ASSERT_EQ(a.Remove(BuiltSel(10)), kOk);
        ASSERT_EQ(b.Set(Sel(70, 1), mine.data(), static_cast<uint32_t>(mine.size()), 0), kOk);
        const char what = RunWriterKilledAt(
            db, n, [&](CVEKBlobDB& e) -> uint32_t { return e.Set(BuiltSel(20), newer.data(), 800, 0); });
        ASSERT_NE(what, 'F');
        completed = what == 'D';

        const auto p = Payload(60, 1);
        ASSERT_EQ(a.Set(Sel(60, 1), p.data(), 60, 0), kOk);
        uint32_t r = 0;
        for (CVEKBlobDB* h : {&a, &b}) {
            const auto got = Read(*h, Sel(70, 1), r);
            EXPECT_EQ(r, kOk);
            EXPECT_TRUE(got == mine);
        }
        const auto got = Read(a, BuiltSel(20), r);
        EXPECT_TRUE(got == newer || got == BuiltPayload(20)) << "result " << r;
        (void)a.Close();
        (void)b.Close();
        EXPECT_TRUE(ChecksOk(db));
    }
    EXPECT_TRUE(completed);
}

TEST_F(LiveTest, WhatAHandleSettlesOfAKilledWritersBatchReachesTheOthers)
{
    // A writer is killed within a batch of new records. Handle a's read
    // settles it through a write turn (the batch's journal goes back); b
    // then writes a record of the same size, and must see the batch's
    // entries as taken, whatever a's turn itself wrote (nothing).
    BuildDb(db, 100);
    const auto before = ReadBytes(db);
    const auto p1 = Payload(300, 11), p2 = Payload(300, 12), mine = Payload(300, 13);
    bool completed = false;
    for (uint64_t n = 1; !completed && n < 60; ++n) {
        SCOPED_TRACE(::testing::Message() << "batch writer killed at write " << n);
        WriteBytes(db, before);
        CVEKBlobDB a, b;
        ASSERT_EQ(a.Open(db, false), kOk);
        ASSERT_EQ(b.Open(db, false), kOk);
        const char what = RunWriterKilledAt(db, n, [&](CVEKBlobDB& e) -> uint32_t {
            CVEKBlobDB::CBatch batch;
            batch.Set(Sel(80, 1), p1.data(), 300, 0);
            batch.Set(Sel(80, 2), p2.data(), 300, 0);
            return e.WriteBatch(batch);
        });
        ASSERT_NE(what, 'F');
        completed = what == 'D';

        uint32_t r = 0;
        EXPECT_EQ(Read(a, BuiltSel(1), r), BuiltPayload(1));
        ASSERT_EQ(b.Set(Sel(81, 1), mine.data(), 300, 0), kOk);
        // The batch is there whole or not at all, and b's record beside it.
        const auto got1 = Read(a, Sel(80, 1), r);
        const bool applied = r == kOk;
        EXPECT_TRUE(applied ? got1 == p1 : r == kErrNoRecord) << "result " << r;
        const auto got2 = Read(a, Sel(80, 2), r);
        EXPECT_TRUE(applied ? got2 == p2 : r == kErrNoRecord) << "result " << r;
        if (completed) {
            EXPECT_TRUE(applied);
        }
        EXPECT_EQ(Read(a, Sel(81, 1), r), mine);
        EXPECT_EQ(Listing(a), Listing(b));
        (void)a.Close();
        (void)b.Close();
        EXPECT_TRUE(ChecksOk(db));
    }
    EXPECT_TRUE(completed);
}

} // namespace
} // namespace vlx::test
