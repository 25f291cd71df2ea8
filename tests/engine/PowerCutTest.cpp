// Power cuts at every write of every kind of change, at each sync level:
// what was not synced is lost (all of it, none of it, or a random part, with
// writes torn at sectors), then the database is opened with its recovery and
// self-repair and every record is checked against the versions it had.
#include <csignal>
#include <map>
#include <memory>
#include <optional>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "KillEnv.h"
#include "TestUtil.h"

namespace vlx::test {
namespace {

using Value = std::optional<std::vector<uint8_t>>;

struct SAct {
    enum EKind { kOpen, kCreate, kSet, kRemove, kBatch, kFlush, kOptimize } Kind = kOpen;
    Sel S;
    Value V;
    std::vector<std::pair<Sel, Value>> Batch;
};

SAct Open() { return SAct{SAct::kOpen, {}, {}, {}}; }
SAct Create() { return SAct{SAct::kCreate, {}, {}, {}}; }
SAct Flush() { return SAct{SAct::kFlush, {}, {}, {}}; }
SAct Optimize() { return SAct{SAct::kOptimize, {}, {}, {}}; }
SAct Put(Sel s, uint32_t size, uint32_t seed) { return SAct{SAct::kSet, s, Payload(size, seed), {}}; }
SAct Del(Sel s) { return SAct{SAct::kRemove, s, std::nullopt, {}}; }
SAct Batch(std::vector<std::pair<Sel, Value>> ops) { return SAct{SAct::kBatch, {}, {}, std::move(ops)}; }

struct SScenario {
    const char* Name;
    uint32_t Base;       // records of BuildDb in the starting file; UINT32_MAX: no file
    bool PendingJournal; // the starting file has the journal of a stopped resize
    std::vector<SAct> Acts;
    bool Full = false;   // the data area nearly reaches the index: a record of
                         // 100 kB makes the file grow
};

// Fills the data area of the database at path up to about 50 kB below its
// index with one record (8, 1), so that a small record makes it grow.
std::vector<uint8_t> FillNearIndex(const std::string& path)
{
    CVEKBlobDB db;
    db.SetSyncLevel(kSyncNone);
    EXPECT_EQ(kOk, db.Open(path, false));
    const SDbHeader& h = TestPeer::GetHeader(db);
    const uint32_t size = static_cast<uint32_t>(static_cast<double>(h.IndexOfs - h.DataNext - 50000) / 1.2);
    const std::vector<uint8_t> filler(size, 0x5A);
    EXPECT_EQ(kOk, db.Set(Sel(8, 1), filler.data(), size, 0));
    EXPECT_EQ(kOk, db.Close());
    return filler;
}

const Sel kNew1(7, 1), kNew2(7, 2), kNew3(7, 3);

std::vector<SScenario> Scenarios()
{
    return {
        {"Create", UINT32_MAX, false, {Create(), Put(kNew1, 300, 1), Put(kNew2, 300, 2)}},
        {"NewRecord", 40, false, {Open(), Put(kNew1, 300, 1), Flush(), Put(kNew2, 5000, 2)}},
        {"Overwrite", 40, false, {Open(), Put(BuiltSel(3), 200, 3), Flush(), Put(BuiltSel(4), 900, 4),
                                  Put(BuiltSel(3), 100, 5)}},
        {"PageAppend", 2000, false, {Open(), Put(kNew1, 300, 1), Put(kNew2, 300, 2)}},
        {"Resize", 40, false, {Open(), Put(kNew1, 100000, 1), Put(kNew2, 300, 2)}, true},
        // A structural change whose journal is gone, then syncs: a journal
        // that came back would undo the change under what they kept.
        {"PageAppendFlush", 2000, false, {Open(), Put(kNew1, 300, 1), Flush(), Put(kNew2, 300, 2)}},
        {"ResizeOverwrite", 40, false, {Open(), Put(kNew1, 100000, 1), Put(BuiltSel(3), 200, 3), Flush(),
                                        Put(kNew2, 300, 2)}, true},
        {"Remove", 40, false, {Open(), Del(BuiltSel(1)), Flush(), Del(BuiltSel(2)), Put(BuiltSel(2), 300, 6)}},
        // Several appends since the last sync, then a mix that reuses the
        // space removals freed: a cut keeps any part of them.
        {"Appends", 40, false, {Open(), Put(kNew1, 300, 1), Put(kNew2, 700, 2), Put(kNew3, 50, 3),
                                Put(Sel(7, 4), 2000, 4), Put(Sel(7, 5), 10, 5)}},
        {"Mixed", 40, false, {Open(), Del(BuiltSel(1)), Put(kNew1, 100, 1), Put(BuiltSel(2), 900, 2),
                              Del(BuiltSel(3)), Put(kNew2, 150, 3), Put(BuiltSel(2), 50, 4), Put(kNew3, 3000, 5)}},
        {"Optimize", 40, false, {Open(), Del(BuiltSel(5)), Optimize(), Put(kNew1, 300, 1)}},
        {"JournalReplay", 40, true, {Open(), Put(kNew1, 300, 1)}},
        {"Batch", 40, false, {Open(), Batch({{kNew1, Payload(300, 1)}, {BuiltSel(3), Payload(200, 3)},
                                             {BuiltSel(4), std::nullopt}, {kNew2, Payload(100000, 2)}}),
                              Put(kNew3, 300, 7)}},
        // The file grows inside the first batch; the second follows it at once.
        {"BatchGrow", 40, false, {Open(), Batch({{kNew1, Payload(100000, 1)}, {BuiltSel(3), Payload(200, 3)},
                                                 {kNew2, Payload(300, 2)}}),
                                  Batch({{BuiltSel(5), Payload(50, 8)}, {BuiltSel(6), std::nullopt}}),
                                  Put(kNew3, 300, 7)}, true},
    };
}

uint32_t RunAct(CVEKBlobDB& db, const SAct& a, const std::string& path, const std::string& temp)
{
    switch (a.Kind) {
    case SAct::kOpen: return db.Open(path, false);
    case SAct::kCreate: return db.Create(path, 0);
    case SAct::kSet: return db.Set(a.S, a.V->data(), static_cast<uint32_t>(a.V->size()), 10);
    case SAct::kRemove: return db.Remove(a.S);
    case SAct::kFlush: return db.Flush();
    case SAct::kOptimize: return db.Optimize(temp, nullptr, 0);
    case SAct::kBatch: {
        CVEKBlobDB::CBatch b;
        for (const auto& [s, v] : a.Batch) {
            if (v)
                b.Set(s, v->data(), static_cast<uint32_t>(v->size()), 10);
            else
                b.Remove(s);
        }
        return db.WriteBatch(b);
    }
    }
    return kErrOther;
}

// What a record reads back as: its bytes, absent, or damaged (Get fails).
Value ReadValue(CVEKBlobDB& db, Sel s, bool& damaged)
{
    damaged = false;
    uint32_t size = 0;
    if (db.GetSize(s, size) != kOk)
        return std::nullopt;
    std::vector<uint8_t> v(size);
    if (db.Get(s, v.data()) != kOk)
        damaged = true;
    return v;
}

const char* LevelName(ESyncLevel l)
{
    return l == kSyncNone ? "none" : l == kSyncNormal ? "normal" : "full";
}

class PowerCut : public ::testing::TestWithParam<std::tuple<int, ESyncLevel>> {
protected:
    void SetUp() override
    {
        sc = Scenarios()[static_cast<size_t>(std::get<0>(GetParam()))];
        level = std::get<1>(GetParam());
        path = dir / "db";
        temp = dir / "opt.tmp";
        if (sc.Base != UINT32_MAX) {
            WriteBytes(path, ReadBytes(SharedDb(sc.Base)));
            if (sc.Full)
                filler = FillNearIndex(path);
            if (sc.PendingJournal)
                StopInResize();
            start = ReadBytes(path);
            if (sc.PendingJournal)
                startJournal = ReadBytes(path + ".jou");
        }
    }

    // Leaves the journal of a resize stopped after its header switch.
    void StopInResize()
    {
        const std::vector<uint8_t> big = Payload(2500000, 99);
        uint64_t m = 0;
        const std::vector<uint8_t> before = ReadBytes(path);
        {
            CFaultEnv env;
            CVEKBlobDB db(env);
            ASSERT_EQ(kOk, db.Open(path, false));
            m = CountMutations(env, [&] { (void)db.Set(Sel(9, 9), big.data(), static_cast<uint32_t>(big.size()), 10); });
        }
        WriteBytes(path, before);
        CFaultEnv env;
        auto db = std::make_unique<CVEKBlobDB>(env);
        ASSERT_EQ(kOk, db->Open(path, false));
        env.StopAfter(m * 2 / 3);
        (void)db->Set(Sel(9, 9), big.data(), static_cast<uint32_t>(big.size()), 10); // the cut stops it
        db.reset();
        ASSERT_TRUE(Exists(path + ".jou"));
    }

    void Restart()
    {
        for (const std::string& f : dir.List())
            std::remove((dir / f).c_str());
        if (!start.empty())
            WriteBytes(path, start);
        if (!startJournal.empty())
            WriteBytes(path + ".jou", startJournal);
    }

    // Runs the acts with the power cut after n mutations (UINT64_MAX: never);
    // returns which acts completed before the cut, and the mutation count.
    std::vector<bool> RunUntilCut(uint64_t n, const SPowerCut* how, uint64_t* mutations = nullptr)
    {
        Restart();
        CFaultEnv fault;
        fault.TrackPowerCut();
        auto db = std::make_unique<CVEKBlobDB>(fault);
        db->SetSyncLevel(level);
        fault.StopAfter(n);
        std::vector<bool> done;
        for (const SAct& a : sc.Acts) {
            const uint32_t r = RunAct(*db, a, path, temp);
            if (n == UINT64_MAX) {
                EXPECT_EQ(kOk, r) << "act " << done.size();
            }
            done.push_back(!fault.Stopped());
        }
        if (mutations)
            *mutations = fault.Count(kOpMutating);
        db.reset();
        if (how)
            fault.CutPower(*how);
        return done;
    }

    // Must act i survive the cut?
    bool MustKeep(size_t i, const std::vector<bool>& done, bool killed) const
    {
        if (!done[i])
            return false;
        if (killed || level == kSyncFull)
            return true;
        if (level == kSyncNone)
            return false;
        const SAct::EKind k = sc.Acts[i].Kind;
        if (k == SAct::kBatch || k == SAct::kOptimize || k == SAct::kCreate || k == SAct::kOpen)
            return true;
        for (size_t j = i + 1; j < sc.Acts.size(); ++j)
            if (sc.Acts[j].Kind == SAct::kFlush && done[j])
                return true;
        return false;
    }

    void Check(const std::vector<bool>& done, const SPowerCut& how)
    {
        const bool killed = how.Mode == SPowerCut::kKeepAll;
        const bool strict = killed || level != kSyncNone;
        CapturedLog log(temp + ".log");
        CVEKBlobDB db;
        db.SetLogFile(log.get());
        db.SetSyncLevel(kSyncNone); // the check needs no device
        const uint32_t r = db.Open(path, false);
        const bool created = sc.Base != UINT32_MAX || MustKeep(0, done, killed);
        if (!strict)
            return; // at none a power cut may need a repair: only no crash
        if (!created) {
            if (!db.IsOpen())
                return;
        }
        ASSERT_TRUE(db.IsOpen()) << "open result " << r;
        EXPECT_FALSE(Exists(path + ".jou"));
        // What the cut left is settled in place, never by a rebuild; except
        // where the cut tore writes at sectors: an index entry across a
        // 512-byte sector boundary torn that way can name a record that is
        // not there or a selector nobody wrote, which the open does not look
        // for (see docs/durability.md).
        const bool tornEntry = how.Tear;
        if (!tornEntry) {
            EXPECT_EQ(kOk, r) << "the open needed a self-repair:\n" << log.Text();
            EXPECT_FALSE(Exists(path + ".damaged")) << "the open rebuilt the file";
        }

        // Every selector's versions, from the start on, with the index of the
        // first one that may still be read.
        std::map<Sel, std::vector<Value>> states;
        std::map<Sel, size_t> firstAllowed;
        if (sc.Base != UINT32_MAX)
            for (uint32_t i = 0; i < sc.Base; ++i)
                states[BuiltSel(i)].push_back(BuiltPayload(i));
        if (sc.Full)
            states[Sel(8, 1)].push_back(filler);
        auto note = [&](Sel s, const Value& v, bool keep) {
            auto& st = states[s];
            if (st.empty())
                st.push_back(std::nullopt);
            st.push_back(v);
            if (keep)
                firstAllowed[s] = st.size() - 1;
        };
        for (size_t i = 0; i < sc.Acts.size(); ++i) {
            const SAct& a = sc.Acts[i];
            const bool keep = MustKeep(i, done, killed);
            if (a.Kind == SAct::kSet || a.Kind == SAct::kRemove)
                note(a.S, a.V, keep);
            for (const auto& [s, v] : a.Batch)
                note(s, v, keep);
        }
        for (const auto& [s, st] : states) {
            bool damaged = false;
            const Value got = ReadValue(db, s, damaged);
            const size_t from = firstAllowed.count(s) ? firstAllowed[s] : 0;
            bool ok = !damaged;
            if (ok) {
                ok = false;
                for (size_t k = from; k < st.size(); ++k)
                    ok = ok || st[k] == got;
            }
            // At normal, a record inserted since the last sync can have its
            // entry on disk without its bytes (see docs/durability.md).
            bool unsyncedInsert = false;
            for (size_t k = from; k < st.size(); ++k)
                unsyncedInsert = unsyncedInsert || (level == kSyncNormal && how.Mode == SPowerCut::kRandom && !st[k]);
            if (!unsyncedInsert) {
                EXPECT_TRUE(ok) << "open result " << r << ", record " << s.Class << "." << s.Oid
                                << (damaged ? " reads as damaged" : got ? " reads as a version it never had" : " is lost");
            }
        }
        for (const auto& [s, info] : TestPeer::GetRecordIndex(db)) {
            (void)info;
            if (!states.count(s) && !(level == kSyncNormal && how.Mode == SPowerCut::kRandom) && !tornEntry)
                ADD_FAILURE() << "record " << s.Class << "." << s.Oid << " was never written";
        }
        // A batch shows all of its records or none.
        for (size_t i = 0; i < sc.Acts.size(); ++i) {
            const SAct& a = sc.Acts[i];
            if (a.Kind != SAct::kBatch)
                continue;
            size_t applied = 0;
            for (const auto& [s, v] : a.Batch) {
                bool damaged = false;
                applied += ReadValue(db, s, damaged) == v;
            }
            EXPECT_TRUE(applied == 0 || applied == a.Batch.size())
                << applied << " of " << a.Batch.size() << " batch records applied";
        }
        ASSERT_EQ(kOk, db.Close());
        if (!tornEntry) {
            EXPECT_TRUE(ChecksOk(path));
        }
    }

    ScratchDir dir;
    SScenario sc;
    ESyncLevel level = kSyncNormal;
    std::string path, temp;
    std::vector<uint8_t> start, startJournal, filler;
};

TEST_P(PowerCut, EveryCutPointKeepsTheGuarantees)
{
    uint64_t mutations = 0;
    RunUntilCut(UINT64_MAX, nullptr, &mutations);
    ASSERT_FALSE(HasFailure());
    ASSERT_GT(mutations, 0u);
    // Every point when there are few, else an even sample and the last ones.
    std::vector<uint64_t> points;
    const uint64_t kMax = 14;
    for (uint64_t n = 0; n <= mutations; ++n)
        if (mutations <= kMax || n % (mutations / kMax + 1) == 0 || n + 4 >= mutations)
            points.push_back(n);
    for (uint64_t n : points) {
        // A random part of what was not synced, torn at sectors at every
        // other point.
        const SPowerCut cuts[] = {
            {SPowerCut::kLoseAll, 0, false},
            {SPowerCut::kKeepAll, 0, false},
            {SPowerCut::kRandom, static_cast<uint32_t>(n), n % 2 == 0},
        };
        for (const SPowerCut& how : cuts) {
            SCOPED_TRACE(::testing::Message() << sc.Name << " at " << LevelName(level) << ", cut after " << n << " of "
                                              << mutations << " writes, mode " << how.Mode << " seed " << how.Seed
                                              << (how.Tear ? " torn" : ""));
            const std::vector<bool> done = RunUntilCut(n, &how);
            Check(done, how);
            if (HasFailure())
                return;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Matrix, PowerCut,
                         ::testing::Combine(::testing::Range(0, static_cast<int>(Scenarios().size())),
                                            ::testing::Values(kSyncNone, kSyncNormal, kSyncFull)),
                         [](const ::testing::TestParamInfo<std::tuple<int, ESyncLevel>>& i) {
                             return std::string(Scenarios()[static_cast<size_t>(std::get<0>(i.param))].Name) + "_" +
                                    LevelName(std::get<1>(i.param));
                         });

// A structural change, then records written and synced by Flush or Close:
// at every level the cut after the sync keeps them all. Its journal went
// without a folder sync at none; the sync made that removal durable too,
// else the journal would come back and its replay would undo the change
// under the records (cutting the file back, at a resize). A cut before the
// sync at none may lose the records: that the simulation finds such a
// journal shows that it tells an unsynced one from a synced one.
TEST(PowerCutSimulation, AJournalRemovedBeforeAFlushOrCloseNeverComesBack)
{
    enum ECut { kBeforeSync, kAfterFlush, kAfterClose };
    struct SCase {
        const char* Name;
        uint32_t Base;  // records of the starting file
        bool NearIndex; // its data area filled up to near the index
        uint32_t First; // size of the first new record: it makes the change
        bool Probe;     // also cut before the sync at none
    };
    const SCase cases[] = {
        {"resize", 40, true, 100000, true},
        {"page append", 2000, false, 300, false},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.Name);
        ScratchDir dir;
        const std::string path = dir / "db";
        WriteBytes(path, ReadBytes(SharedDb(c.Base)));
        std::vector<uint8_t> filler;
        if (c.NearIndex)
            filler = FillNearIndex(path);
        const std::vector<uint8_t> start = ReadBytes(path);
        std::vector<std::pair<Sel, std::vector<uint8_t>>> written {{Sel(7, 0), Payload(c.First, 1)}};
        for (uint32_t i = 1; i <= 11; ++i)
            written.emplace_back(Sel(7, i), Payload(100 + 37 * i, 1 + i));
        // True when a record written is not there after the cut.
        auto lost = [&](ESyncLevel level, ECut cut, uint32_t seed) {
            for (const std::string& f : dir.List())
                std::remove((dir / f).c_str());
            WriteBytes(path, start);
            {
                CFaultEnv fault;
                fault.TrackPowerCut();
                CVEKBlobDB db(fault);
                db.SetSyncLevel(level);
                EXPECT_EQ(kOk, db.Open(path, false));
                const uint64_t pages = TestPeer::GetHeader(db).Pages, indexAt = TestPeer::GetHeader(db).IndexOfs;
                for (const auto& [sel, v] : written)
                    EXPECT_EQ(kOk, db.Set(sel, v.data(), static_cast<uint32_t>(v.size()), 10));
                EXPECT_TRUE(TestPeer::GetHeader(db).Pages != pages || TestPeer::GetHeader(db).IndexOfs != indexAt)
                    << "no structural change";
                if (cut != kBeforeSync) {
                    EXPECT_EQ(kOk, cut == kAfterFlush ? db.Flush() : db.Close());
                }
                // The power goes here: no later write or sync reaches the device.
                fault.FailAt(kOpMutating | kOpSync, 1, EIO, true);
                (void)db.Close();
                fault.CutPower({SPowerCut::kRandom, seed, false});
            }
            CVEKBlobDB db;
            db.SetSyncLevel(kSyncNone);
            (void)db.Open(path, false); // unsynced, the cut may have spoiled it: the checks below tell
            if (!db.IsOpen() || !RecordsReadBack(db, c.Base))
                return true;
            for (const auto& [sel, v] : written) {
                std::vector<uint8_t> got(v.size());
                uint32_t size = 0;
                if (db.GetSize(sel, size) != kOk || size != v.size() || db.Get(sel, got.data()) != kOk || got != v)
                    return true;
            }
            return false;
        };
        int lostBeforeSync = 0;
        for (uint32_t seed = 0; seed < 12; ++seed) {
            lostBeforeSync += c.Probe && lost(kSyncNone, kBeforeSync, seed);
            for (const ESyncLevel level : {kSyncNone, kSyncNormal, kSyncFull}) {
                for (const ECut cut : {kAfterFlush, kAfterClose}) {
                    EXPECT_FALSE(lost(level, cut, seed))
                        << LevelName(level) << (cut == kAfterFlush ? ", cut after Flush" : ", cut after Close")
                        << ", seed " << seed;
                }
            }
        }
        EXPECT_TRUE(!c.Probe || lostBeforeSync > 0) << "the simulation never found the unsynced journal";
    }
}

// The batches the tests below run on the 40 records of the starting file:
// a small one, which stays in memory until it ends, and a large one, whose
// records go straight to the file (the free space of the file, then past its
// end, where the index moves as the file grows: its data area is filled up
// to near its index first) in runs written out while it runs: a record of
// 1.05 MB goes out at once, after those gathered before it.
struct SBatchCase {
    const char* Name;
    std::vector<std::pair<Sel, Value>> Ops;
    uint32_t Seeds; // random power cuts at each point (torn at every other)
    bool NearIndex = false;
};

void PrintTo(const SBatchCase& c, std::ostream* os)
{
    *os << c.Name;
}

std::vector<SBatchCase> BatchCases()
{
    std::vector<std::pair<Sel, Value>> large;
    for (uint32_t i = 0; i < 8; ++i)
        large.emplace_back(Sel(7, 100 + i), Payload(20000 + 731 * i, 100 + i));
    large.emplace_back(kNew1, Payload(1050000, 1));
    large.emplace_back(BuiltSel(3), Payload(200, 3));
    large.emplace_back(BuiltSel(4), std::nullopt);
    for (uint32_t i = 8; i < 12; ++i)
        large.emplace_back(Sel(7, 100 + i), Payload(5000 + 97 * i, 100 + i));
    large.emplace_back(kNew2, Payload(60000, 2));
    large.emplace_back(Sel(7, 101), Payload(300, 9)); // one of the batch's records again
    return {
        {"Small", {{kNew1, Payload(300, 1)}, {BuiltSel(3), Payload(200, 3)}, {BuiltSel(4), std::nullopt},
                   {kNew2, Payload(100000, 2)}},
         4},
        {"Large", large, 1, true},
    };
}

class BatchTest : public ::testing::TestWithParam<SBatchCase> {
protected:
    void SetUp() override
    {
        path = dir / "db";
        WriteBytes(path, ReadBytes(SharedDb(40)));
        if (GetParam().NearIndex)
            (void)FillNearIndex(path); // record (8, 1), which the batch leaves alone
        for (const auto& [sel, v] : GetParam().Ops) {
            if (v)
                batch.Set(sel, v->data(), static_cast<uint32_t>(v->size()), 10);
            else
                batch.Remove(sel);
            after[sel] = v;
        }
        start = ReadBytes(path);
    }

    // 0: the database shows none of the batch, 1: all of it, -1: a mix or
    // other damage.
    int Applied()
    {
        CVEKBlobDB db;
        if (db.Open(path, false) != kOk || Exists(path + ".jou"))
            return -1;
        bool damaged = false;
        for (uint32_t i = 0; i < 40; ++i) {
            if (after.count(BuiltSel(i)) == 0 &&
                (ReadValue(db, BuiltSel(i), damaged) != Value(BuiltPayload(i)) || damaged))
                return -1;
        }
        bool all = true, none = true;
        for (const auto& [sel, v] : after) {
            const Value got = ReadValue(db, sel, damaged);
            if (damaged)
                return -1;
            all = all && got == v;
            Value before;
            for (uint32_t i = 0; i < 40; ++i)
                if (BuiltSel(i) == sel)
                    before = BuiltPayload(i);
            none = none && got == before;
        }
        return all ? 1 : none ? 0 : -1;
    }

    ScratchDir dir;
    std::string path;
    CVEKBlobDB::CBatch batch;
    std::map<Sel, Value> after; // each selector the batch touches, as it leaves it
    std::vector<uint8_t> start;
};

INSTANTIATE_TEST_SUITE_P(Batches, BatchTest, ::testing::ValuesIn(BatchCases()),
                         [](const ::testing::TestParamInfo<SBatchCase>& i) { return std::string(i.param.Name); });

TEST_P(BatchTest, AProcessKilledAtAnyWriteLeavesAllOrNone)
{
    uint64_t mutations = 0;
    {
        // The changes of the open and the batch, as the killed process below
        // counts them.
        CKillEnv env(UINT64_MAX);
        CVEKBlobDB db(env);
        db.SetSyncLevel(kSyncNone);
        ASSERT_EQ(kOk, db.Open(path, false));
        ASSERT_EQ(kOk, db.WriteBatch(batch));
        mutations = env.Counted();
    }
    ASSERT_EQ(1, Applied());
    int none = 0, all = 0;
    for (uint64_t n = 0; n <= mutations; ++n) {
        SCOPED_TRACE(::testing::Message() << "killed at write " << n << " of " << mutations);
        std::remove((path + ".jou").c_str());
        WriteBytes(path, start);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            CKillEnv env(n);
            CVEKBlobDB db(env);
            db.SetSyncLevel(kSyncNone);
            if (db.Open(path, false) == kOk)
                (void)db.WriteBatch(batch); // the cut stops it
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
        EXPECT_EQ(n < mutations, WIFSIGNALED(status));
        const int applied = Applied();
        ASSERT_NE(-1, applied);
        (applied ? all : none)++;
    }
    // Both outcomes occur: the commit point lies inside the batch.
    EXPECT_GT(none, 0);
    EXPECT_GT(all, 0);
}

TEST_P(BatchTest, APowerCutAtAnyWriteOrSyncLeavesAllOrNone)
{
    // The device stops at each write and each sync of the batch in turn (it
    // and everything after fail), then the power goes, keeping several
    // random parts of the unsynced writes (torn at sectors at every other
    // seed). Every point, not a sample: the journal is synced only once
    // before its commit point, and a cut just before a sync must never let
    // a torn journal count.
    constexpr unsigned kDevice = kOpMutating | kOpSync;
    for (const ESyncLevel level : {kSyncNormal, kSyncFull}) {
        SCOPED_TRACE(LevelName(level));
        uint64_t points = 0;
        for (uint64_t k = 0; k == 0 || k <= points; ++k) {
            for (uint32_t seed = 0; seed < GetParam().Seeds; ++seed) {
                SCOPED_TRACE(::testing::Message() << "device stops at operation " << k << " of " << points << ", seed "
                                                  << seed);
                std::remove((path + ".jou").c_str());
                WriteBytes(path, start);
                CFaultEnv env;
                env.TrackPowerCut();
                auto db = std::make_unique<CVEKBlobDB>(env);
                db->SetSyncLevel(level);
                ASSERT_EQ(kOk, db->Open(path, false));
                const uint64_t before = env.Count(kDevice);
                env.FailAt(kDevice, k, EIO, true);
                const uint32_t r = db->WriteBatch(batch);
                if (k == 0) {
                    // Counts the points.
                    ASSERT_EQ(kOk, r);
                    points = env.Count(kDevice) - before;
                    break;
                }
                db.reset();
                env.CutPower({SPowerCut::kRandom, seed * 7919 + static_cast<uint32_t>(k), seed % 2 == 1});
                const int applied = Applied();
                ASSERT_NE(-1, applied);
                if (r == kOk) {
                    ASSERT_EQ(1, applied);
                }
            }
        }
    }
}

TEST_P(BatchTest, AFailingOperationLeavesTheDatabaseAsItWas)
{
    CVEKBlobDB db;
    ASSERT_EQ(kOk, db.Open(path, false));
    batch.Remove(Sel(9, 999)); // absent
    EXPECT_EQ(kErrNoRecord, db.WriteBatch(batch));
    EXPECT_TRUE(db.IsOpen());
    EXPECT_FALSE(db.HasRecord(kNew1));
    EXPECT_TRUE(RecordsReadBack(db, 40));
    EXPECT_EQ(kOk, db.Close());
    EXPECT_EQ(start, ReadBytes(path));
    EXPECT_EQ(0, Applied());
}

TEST(BatchBytes, ABatchWritesTheBytesOfItsOperationsDoneOneByOne)
{
    // Each case: the records of the starting file, then the operations
    // (a value: Set with 10 % slack, none: Remove). Records with slack lie
    // apart with their slack between them (the batch joins them into one
    // stretch); the header, the index entries and an old record lie far
    // from the new records; a large record makes the file grow; a full
    // index page makes the batch append a page.
    struct SCase {
        const char* Name;
        uint32_t Base;
        std::vector<std::pair<Sel, Value>> Ops;
    };
    std::vector<std::pair<Sel, Value>> many;
    for (uint32_t i = 0; i < 60; ++i)
        many.emplace_back(Sel(7, 100 + i), Payload(100 + 97 * i, i));
    many.emplace_back(BuiltSel(2), Payload(50, 99));
    many.emplace_back(BuiltSel(5), std::nullopt);
    const SCase cases[] = {
        {"records side by side", 40, many},
        {"far apart", 40, {{BuiltSel(0), Payload(30, 1)}, {kNew1, Payload(20000, 2)}, {BuiltSel(39), std::nullopt}}},
        {"grow", 40, {{kNew1, Payload(300, 1)}, {kNew2, Payload(3000000, 2)}, {kNew3, Payload(10, 3)}}},
        {"page append", 2000, {{kNew1, Payload(300, 1)}, {BuiltSel(7), std::nullopt}, {kNew2, Payload(400, 2)}}},
        {"set twice, then remove", 40, {{kNew1, Payload(300, 1)}, {kNew1, Payload(900, 2)}, {kNew1, std::nullopt}}},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.Name);
        ScratchDir dir;
        const std::string one = dir / "one", all = dir / "all";
        WriteBytes(one, ReadBytes(SharedDb(c.Base)));
        WriteBytes(all, ReadBytes(SharedDb(c.Base)));
        {
            CVEKBlobDB db;
            ASSERT_EQ(kOk, db.Open(one, false));
            for (const auto& [sel, v] : c.Ops)
                ASSERT_EQ(kOk, v ? db.Set(sel, v->data(), static_cast<uint32_t>(v->size()), 10) : db.Remove(sel));
            ASSERT_EQ(kOk, db.Close());
        }
        {
            CVEKBlobDB db;
            ASSERT_EQ(kOk, db.Open(all, false));
            CVEKBlobDB::CBatch b;
            for (const auto& [sel, v] : c.Ops) {
                if (v)
                    b.Set(sel, v->data(), static_cast<uint32_t>(v->size()), 10);
                else
                    b.Remove(sel);
            }
            ASSERT_EQ(kOk, db.WriteBatch(b));
            ASSERT_EQ(kOk, db.Close());
        }
        EXPECT_FALSE(Exists(all + ".jou"));
        EXPECT_TRUE(ReadBytes(one) == ReadBytes(all));
    }
}

TEST(BatchBytes, AFreeOwedBeforeABatchIsNotUndoneByTheBatchsStretches)
{
    // A removal outside the batch owes its record's freed header until the
    // next sync, and the batch's commit syncs. The batch's writes on either
    // side of that record join into one stretch that carries the bytes
    // between them as they were: written after the free, it would put the
    // removed record's header back in use, with no entry naming it.
    ScratchDir dir;
    const std::string path = dir / "db";
    CVEKBlobDB db;
    ASSERT_EQ(kOk, db.Create(path, 0));
    for (uint32_t i = 1; i <= 3; ++i)
        ASSERT_EQ(kOk, db.Set(Sel(3, i), Payload(200, i).data(), 200, 10));
    ASSERT_EQ(kOk, db.Remove(Sel(3, 2)));
    CVEKBlobDB::CBatch b;
    b.Remove(Sel(3, 1));
    b.Remove(Sel(3, 3));
    b.Set(Sel(3, 4), Payload(300, 4).data(), 300, 10); // appended: written straight to the file
    ASSERT_EQ(kOk, db.WriteBatch(b));
    ASSERT_EQ(kOk, db.Close());
    EXPECT_TRUE(ChecksOk(path));
    CVEKBlobDB again;
    ASSERT_EQ(kOk, again.Open(path, true));
    uint32_t count = 0;
    EXPECT_EQ(kOk, again.GetNumberOfRecords(0, count));
    EXPECT_EQ(1u, count);
}

TEST(BatchBytes, AFailedBatchOnANewDatabasePutsTheFileBack)
{
    // A database created here knows its free space to hold zeros: the batch
    // keeps no copy of it, and must still leave the file as it was.
    ScratchDir dir;
    const std::string path = dir / "db";
    CVEKBlobDB db;
    ASSERT_EQ(kOk, db.Create(path, 0));
    for (uint32_t i = 1; i <= 5; ++i)
        ASSERT_EQ(kOk, db.Set(Sel(3, i), Payload(1000 * i, i).data(), 1000 * i, 10));
    const std::vector<uint8_t> before = ReadBytes(path);
    CVEKBlobDB::CBatch b;
    // More than the batch gathers before it writes out: the free space and
    // the space past the end receive bytes before the batch fails.
    for (uint32_t i = 10; i < 40; ++i)
        b.Set(Sel(3, i), Payload(300000, i).data(), 300000, 10);
    b.Remove(Sel(3, 999)); // absent
    EXPECT_EQ(kErrNoRecord, db.WriteBatch(b));
    ASSERT_EQ(kOk, db.Close());
    EXPECT_TRUE(before == ReadBytes(path));
}

TEST(BatchBytes, AClearedBatchHoldsOnlyWhatIsAddedAfterwards)
{
    // Payloads fill several blocks (one larger than any block); after Clear
    // the batch reuses its room, and each record must read back as its own
    // payload, never as bytes of the batch before.
    ScratchDir dir;
    const std::string path = dir / "db";
    CVEKBlobDB db;
    ASSERT_EQ(kOk, db.Create(path, 0));
    CVEKBlobDB::CBatch b;
    const uint32_t first[] = {70000, 3, 0, 5000000, 40000, 1};
    const uint32_t second[] = {9, 65536, 0, 300000, 17};
    uint32_t oid = 1;
    for (const auto& sizes : {std::vector<uint32_t>(std::begin(first), std::end(first)),
                              std::vector<uint32_t>(std::begin(second), std::end(second))}) {
        b.Clear();
        uint64_t bytes = 0;
        const uint32_t from = oid;
        for (const uint32_t size : sizes) {
            const std::vector<uint8_t> p = Payload(size, oid);
            b.Set(Sel(3, oid++), p.data(), size, 0);
            bytes += size;
        }
        EXPECT_EQ(sizes.size(), b.Count());
        EXPECT_EQ(bytes, b.Bytes());
        ASSERT_EQ(kOk, db.WriteBatch(b));
        for (uint32_t k = from; k < oid; ++k) {
            const uint32_t size = sizes[k - from];
            std::vector<uint8_t> got(size + 1);
            ASSERT_EQ(kOk, db.Get(Sel(3, k), got.data()));
            got.resize(size);
            EXPECT_TRUE(got == Payload(size, k)) << "record " << k;
        }
    }
    ASSERT_EQ(kOk, db.Close());
}

TEST_P(BatchTest, AWriteErrorAfterTheCommitPointIsFinishedByTheNextOpen)
{
    // Fail each write of the batch in turn: before the journal is complete
    // nothing changes; after, the database closes and the next Open
    // completes the batch from the journal.
    uint64_t writes = 0;
    {
        CFaultEnv env;
        CVEKBlobDB db(env);
        ASSERT_EQ(kOk, db.Open(path, false));
        writes = CountOps(env, kOpWrite | kOpTruncate, [&] { ASSERT_EQ(kOk, db.WriteBatch(batch)); });
    }
    for (uint64_t n = 1; n <= writes; ++n) {
        SCOPED_TRACE(::testing::Message() << "failing write " << n << " of " << writes);
        std::remove((path + ".jou").c_str());
        WriteBytes(path, start);
        CFaultEnv env;
        CVEKBlobDB db(env);
        ASSERT_EQ(kOk, db.Open(path, false));
        env.FailAt(kOpWrite | kOpTruncate, n, EIO);
        EXPECT_EQ(30005u, db.WriteBatch(batch));
        const bool open = db.IsOpen();
        (void)db.Close(); // closed already after a failure past the commit point
        // Before the commit point the file is put back as it was, also where
        // the batch wrote into its free space and past its end.
        if (open) {
            EXPECT_TRUE(start == ReadBytes(path)) << "the file was not put back";
        }
        ASSERT_EQ(open ? 0 : 1, Applied()) << (open ? "reopened as it was" : "closed with the journal");
    }
}

} // namespace
} // namespace vlx::test
