// The check's verdict against what a writable open does, for many states of
// a file: those that a writer killed at each write of one operation leaves
// (whole writes, and a last write that reached the device only in part), a
// few that the write protocol leaves which no single kill makes, and some
// damage. For each, the check (full and quick) runs, then a writable open on
// a copy: ok or interrupted exactly when the open neither rebuilt, nor
// refused the file, nor lost a record; damaged exactly when it did. (An
// entry in use torn across a sector that the open does not read, the open
// keeps: its record is lost, and the check says damaged.)
#include <fcntl.h>
#include <functional>
#include <random>
#include <set>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

#include "KillEnv.h"
#include "TestUtil.h"
#include "Verify.h"

namespace vlx::test {
namespace {

constexpr uint16_t kClass = 3;

// A small file of a seed's own: records of varied lengths, one of them
// empty, and a removed one whose space a freed entry remembers.
struct SBase {
    std::vector<Sel> Present; // in OID order
    std::vector<uint32_t> Sizes;
    uint32_t NextOid = 0;
};

SBase BuildBase(const std::string& path, std::mt19937& rng)
{
    SBase b;
    CVEKBlobDB db;
    db.SetSyncLevel(kSyncNone);
    EXPECT_EQ(kOk, db.Create(path, 0));
    const uint32_t n = 4 + rng() % 10;
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t size = i == 1 ? 0 : 1 + rng() % 600;
        EXPECT_EQ(kOk, db.Set(Sel(kClass, i), Payload(size, i).data(), size, rng() % 2 ? 10 : 0));
        b.Present.push_back(Sel(kClass, i));
        b.Sizes.push_back(size);
    }
    // Record 2 removed: its entry stays, freed.
    EXPECT_EQ(kOk, db.Remove(Sel(kClass, 2)));
    b.Present.erase(b.Present.begin() + 2);
    b.Sizes.erase(b.Sizes.begin() + 2);
    b.NextOid = n;
    EXPECT_EQ(kOk, db.Close());
    return b;
}

using TOp = std::function<uint32_t(CVEKBlobDB&)>;

struct SOp {
    std::string Name;
    TOp Run;
};

// The operation of kind k on base b, its parameters drawn from rng.
SOp MakeOp(int k, const SBase& b, std::mt19937& rng)
{
    const size_t pick = 2 + rng() % (b.Present.size() - 2); // a record with bytes
    const Sel some = b.Present[pick];
    const uint32_t someSize = b.Sizes[pick];
    const Sel empty = b.Present[1];
    const Sel fresh(kClass, b.NextOid);
    const uint32_t size = 1 + rng() % 500;
    const uint32_t seed = 1000 + rng() % 1000;
    switch (k) {
    case 0:
        return {"append", [=](CVEKBlobDB& db) { return db.Set(fresh, Payload(size, seed).data(), size, 10).Code(); }};
    case 1: return {"append empty", [=](CVEKBlobDB& db) { return db.Set(fresh, nullptr, 0, 0).Code(); }};
    case 2:
        return {"overwrite larger", [=](CVEKBlobDB& db) {
                    return db.Set(some, Payload(someSize + 300, seed).data(), someSize + 300, 10).Code();
                }};
    case 3: {
        const uint32_t smaller = 1 + rng() % someSize;
        return {"overwrite smaller",
                [=](CVEKBlobDB& db) { return db.Set(some, Payload(smaller, seed).data(), smaller, 0).Code(); }};
    }
    case 4: return {"remove", [=](CVEKBlobDB& db) { return db.Remove(some).Code(); }};
    case 5: return {"remove empty", [=](CVEKBlobDB& db) { return db.Remove(empty).Code(); }};
    case 6:
        // Small enough for the freed space of record 2 when that was larger.
        return {"set into freed space",
                [=](CVEKBlobDB& db) { return db.Set(fresh, Payload(1, seed).data(), 1, 0).Code(); }};
    case 7:
        return {"overwrite empty with bytes",
                [=](CVEKBlobDB& db) { return db.Set(empty, Payload(size, seed).data(), size, 0).Code(); }};
    case 8: return {"overwrite with empty", [=](CVEKBlobDB& db) { return db.Set(some, nullptr, 0, 0).Code(); }};
    case 9:
        return {"batch", [=](CVEKBlobDB& db) {
                    CVEKBlobDB::CBatch batch;
                    batch.Set(fresh, Payload(size, seed).data(), size);
                    batch.Set(some, Payload(someSize + 50, seed + 1).data(), someSize + 50);
                    batch.Remove(empty);
                    return db.WriteBatch(batch).Code();
                }};
    default:
        // Larger than the free room: the file grows and the index moves.
        return {"resize",
                [=](CVEKBlobDB& db) { return db.Set(fresh, Payload(2500000, seed).data(), 2500000, 0).Code(); }};
    }
}
constexpr int kOpKinds = 11;
constexpr int kResize = 10;

struct SOutcome {
    bool Rebuilt = false, Refused = false, Lost = false;
    std::string Log;
};

std::string Describe(const SVerifyResult& v)
{
    std::string s = VerdictName(v.Verdict);
    for (const std::string& f : v.Findings)
        s += "\n    " + f;
    return s;
}

// The check's verdicts (full and quick) on the database at path, then what
// a writable open of a copy does: the records it then holds must be one of
// the states in want.
void ExpectVerdictSaysWhatTheOpenDoes(const std::string& path, const std::vector<TState>& want, const std::string& what)
{
    ScratchDir copy;
    const std::string db = copy / "db.zud";
    WriteBytes(db, ReadBytes(path));
    if (Exists(path + ".jou"))
        WriteBytes(db + ".jou", ReadBytes(path + ".jou"));
    SVerifyOptions quick;
    quick.Quick = true;
    const SVerifyResult full = VerifyDatabase(db, SVerifyOptions());
    const SVerifyResult fast = VerifyDatabase(db, quick);

    SOutcome o;
    {
        ScratchDir logDir;
        CapturedLog log(logDir / "log.txt");
        CVEKBlobDB writer;
        writer.SetLogFile(log.get());
        const uint32_t r = writer.Open(db, false);
        o.Log = log.Text();
        o.Rebuilt = Exists(db + ".damaged") || Exists(db + ".log") || o.Log.find("Self-repair") != std::string::npos;
        o.Refused = !o.Rebuilt && r != kOk;
        if (r == kOk) {
            const std::optional<TState> now = ReadAll(writer);
            o.Lost = !now || std::find(want.begin(), want.end(), *now) == want.end();
            // The self-test of what the open kept finds nothing either.
            std::ostringstream report;
            uint32_t errors = 0;
            EXPECT_EQ(kOk, writer.SelfTest(report, errors, nullptr, 0).Code()) << what;
            EXPECT_TRUE(o.Lost || (errors == 0 && report.str().find("ERROR") == std::string::npos))
                << what << ": the self-test after the open found damage\n"
                << report.str();
        }
        (void)writer.Close();
    }
    const bool broke = o.Rebuilt || o.Refused || o.Lost;
    const std::string opened = o.Rebuilt ? "rebuilt" : o.Refused ? "refused" : o.Lost ? "lost a record" : "kept all";
    for (const SVerifyResult* v : {&full, &fast}) {
        const bool okish = v->Verdict == EVerdict::kOk || v->Verdict == EVerdict::kInterrupted;
        const bool damaged = v->Verdict == EVerdict::kDamaged;
        EXPECT_TRUE(okish == !broke && damaged == broke)
            << what << ": " << (v == &fast ? "quick " : "") << "check said " << Describe(*v) << "\n  the open "
            << opened << "; its log:\n"
            << o.Log;
    }
    // What the open kept is sound, and no free entry offers the space of a
    // record it kept to the next write.
    if (!broke) {
        EXPECT_TRUE(ChecksOk(db)) << what << " after the writable open";
        std::set<uint64_t> inUse;
        const std::vector<SIndexEntry> entries = DiskEntries(db);
        for (const SIndexEntry& e : entries)
            if (!e.IsFree())
                inUse.insert(e.Offset);
        for (const SIndexEntry& e : entries)
            EXPECT_FALSE(e.IsFree() && e.Alloc > 0 && inUse.count(e.Offset) > 0)
                << what << ": after the writable open a free entry names the record at " << e.Offset;
    }
}

// Runs op in a child killed at its nth write (torn: the write reaches the
// device in part); false when it ran to its end.
bool RunKilledAt(const std::string& path, ESyncLevel level, const TOp& op, uint64_t n, bool torn)
{
    const pid_t pid = ::fork();
    if (pid == 0) {
        CKillEnv env(n, torn);
        CVEKBlobDB db(env);
        db.SetSyncLevel(level);
        if (db.Open(path, false) == kOk)
            (void)op(db);
        (void)db.Close();
        ::_exit(0);
    }
    int status = 0;
    EXPECT_EQ(pid, ::waitpid(pid, &status, 0));
    return WIFSIGNALED(status);
}

TState StateOf(const std::string& path)
{
    CVEKBlobDB db;
    EXPECT_EQ(kOk, db.Open(path, true));
    const std::optional<TState> s = ReadAll(db);
    EXPECT_TRUE(s.has_value());
    return s.value_or(TState());
}

TEST(VerdictDiff, EveryStateAKilledWriterLeavesIsJudgedAsTheOpenSettlesIt)
{
    const ESyncLevel levels[] = {kSyncNone, kSyncNormal, kSyncFull};
    for (uint32_t seed = 0; seed < 3 * kOpKinds; ++seed) {
        // A resize moves megabytes at each of its many writes: once is enough.
        if (seed % kOpKinds == kResize && seed >= kOpKinds)
            continue;
        std::mt19937 rng(seed);
        ScratchDir dir;
        const std::string path = dir / "db.zud";
        const SBase base = BuildBase(path, rng);
        const SOp op = MakeOp(static_cast<int>(seed % kOpKinds), base, rng);
        const ESyncLevel level = levels[seed % 3];
        const std::vector<uint8_t> start = ReadBytes(path);
        const TState oldState = StateOf(path);
        CKillEnv counter(UINT64_MAX);
        {
            CVEKBlobDB db(counter);
            db.SetSyncLevel(level);
            ASSERT_EQ(kOk, db.Open(path, false));
            ASSERT_EQ(kOk, op.Run(db)) << op.Name;
            ASSERT_EQ(kOk, db.Close());
        }
        const uint64_t writes = counter.Counted();
        const TState newState = StateOf(path);
        for (uint64_t n = 0; n < writes; ++n) {
            for (const bool torn : {false, true}) {
                if (torn && !counter.Tearable()[n])
                    continue; // the same state as the whole write's
                for (const std::string& f : dir.List())
                    std::remove((dir / f).c_str());
                WriteBytes(path, start);
                ASSERT_TRUE(RunKilledAt(path, level, op.Run, n, torn));
                ExpectVerdictSaysWhatTheOpenDoes(path, {oldState, newState},
                                                 "seed " + std::to_string(seed) + " " + op.Name + " at sync " +
                                                     std::to_string(level) + ", killed at write " + std::to_string(n) +
                                                     " of " + std::to_string(writes) + (torn ? " (torn)" : ""));
                if (HasFailure())
                    return;
            }
        }
    }
}

// The place of the in-use entry of sel on disk, and the entry.
std::pair<uint64_t, SIndexEntry> EntryOf(const std::string& path, const Sel& sel)
{
    const SDbHeader h = DiskHeader(path);
    const std::vector<SIndexEntry> entries = DiskEntries(path);
    for (size_t i = 0; i < entries.size(); ++i)
        if (!entries[i].IsFree() && entries[i].Class == sel.Class && entries[i].Oid == sel.Oid)
            return {EntryPos(h.IndexOfs, static_cast<uint32_t>(i / kEntriesPerPage),
                             static_cast<uint32_t>(i % kEntriesPerPage + 1)),
                    entries[i]};
    ADD_FAILURE() << "no entry";
    return {};
}

// The place of the first never-used entry on disk.
uint64_t NeverUsedEntry(const std::string& path)
{
    const SDbHeader h = DiskHeader(path);
    const std::vector<SIndexEntry> entries = DiskEntries(path);
    for (size_t i = 0; i < entries.size(); ++i)
        if (entries[i].IsFree() && entries[i].Alloc == 0 && entries[i].Offset == 0)
            return EntryPos(h.IndexOfs, static_cast<uint32_t>(i / kEntriesPerPage),
                            static_cast<uint32_t>(i % kEntriesPerPage + 1));
    ADD_FAILURE() << "no never-used entry";
    return 0;
}

// A never-used entry's place that crosses a 4 KiB page of the file with 8
// to 20 of its bytes in front: a write cut there keeps the selector on one
// side and the sizes on the other.
uint64_t PageCrossingEntry(const std::string& path)
{
    const SDbHeader h = DiskHeader(path);
    const std::vector<SIndexEntry> entries = DiskEntries(path);
    for (uint32_t slot = 1; slot <= kEntriesPerPage; ++slot) {
        const uint64_t pos = EntryPos(h.IndexOfs, 0, slot);
        const uint64_t front = 4096 - pos % 4096;
        if (front >= 8 && front <= 20 && entries[slot - 1].IsFree() && entries[slot - 1].Offset == 0)
            return pos;
    }
    ADD_FAILURE() << "no entry across a page";
    return 0;
}

std::vector<uint8_t> Encoded(const SIndexEntry& e)
{
    std::vector<uint8_t> raw(kEntrySize);
    e.Encode(raw.data());
    return raw;
}

TEST(VerdictDiff, StatesNoSingleKillLeavesAndDamageAreJudgedAsTheOpenTreatsThem)
{
    std::mt19937 rng(7);
    ScratchDir dir;
    const std::string fixture = dir / "base.zud";
    (void)BuildBase(fixture, rng);
    const TState all = StateOf(fixture);
    const Sel empty(kClass, 1), some(kClass, 3);
    TState withoutEmpty = all, withoutSome = all;
    withoutEmpty.erase(empty);
    withoutSome.erase(some);

    struct SCase {
        const char* Name;
        std::function<void(const std::string&)> Make;
        std::vector<TState> Want;
    };
    const std::vector<SCase> cases = {
        // The state of an overwrite in place whose old entry was not yet
        // freed: one selector, two entries, one record.
        {"two entries for one selector at one place",
         [&](const std::string& p) { PatchBytes(p, NeverUsedEntry(p), Encoded(EntryOf(p, some).second)); },
         {all}},
        // A removal of an empty record whose freed header never came, its
        // never-used entry since taken over: an in-use header of capacity 0
        // that nothing names.
        {"in-use empty record no entry names",
         [&](const std::string& p) { PatchBytes(p, EntryOf(p, empty).first, std::vector<uint8_t>(kEntrySize, 0)); },
         {withoutEmpty}},
        // An append cut in its entry's write across a page: the record at
        // DataNext, the front of its entry over a never-used one.
        {"append's entry torn across a page",
         [&](const std::string& p) {
             const SDbHeader h = DiskHeader(p);
             SRecordHeader r;
             r.Magic = kRecordMagic;
             r.Used = 1;
             r.Class = kClass, r.Oid = 90;
             r.Alloc = r.Size = r.CmprSize = 40;
             std::vector<uint8_t> raw(kRecordHeaderSize);
             r.Encode(raw.data());
             const std::vector<uint8_t> payload = Payload(40, 90);
             raw.insert(raw.end(), payload.begin(), payload.end());
             PatchBytes(p, h.DataNext, raw);
             SIndexEntry e;
             e.Class = kClass, e.Oid = 90, e.Offset = h.DataNext, e.Alloc = e.Size = e.CmprSize = 40;
             const uint64_t at = PageCrossingEntry(p);
             std::vector<uint8_t> entry = Encoded(e);
             entry.resize(static_cast<size_t>(4096 - at % 4096));
             PatchBytes(p, at, entry);
         },
         {all}},
        // A removal cut in its entry's write across a page: the selector
        // still there, the sizes already zero.
        {"removal's entry torn across a page",
         [&](const std::string& p) {
             const auto [from, e] = EntryOf(p, some);
             const uint64_t at = PageCrossingEntry(p);
             PatchBytes(p, from, std::vector<uint8_t>(kEntrySize, 0));
             SIndexEntry torn = e;
             torn.Size = torn.CmprSize = 0;
             PatchBytes(p, at, Encoded(torn));
         },
         {all, withoutSome}},
        {"header checksum wrong", [](const std::string& p) { PatchBytes(p, 40, {0xEE}); }, {all}},
        {"index tag overwritten", [](const std::string& p) { PatchBytes(p, DiskHeader(p).IndexOfs, {'X'}); }, {all}},
        {"page number wrong", [](const std::string& p) { PatchBytes(p, DiskHeader(p).IndexOfs + 8, {9}); }, {all}},
        // A second entry for a selector over another record: no write
        // leaves that.
        {"two entries for one selector, one over another record",
         [&](const std::string& p) {
             SIndexEntry e = EntryOf(p, Sel(kClass, 4)).second;
             e.Oid = 5;
             PatchBytes(p, EntryOf(p, Sel(kClass, 4)).first, Encoded(e));
         },
         {}},
    };
    for (const SCase& c : cases) {
        const std::string path = dir / "db.zud";
        for (const std::string& f : dir.List())
            if (f != "base.zud")
                std::remove((dir / f).c_str());
        WriteBytes(path, ReadBytes(fixture));
        c.Make(path);
        ExpectVerdictSaysWhatTheOpenDoes(path, c.Want, c.Name);
    }
}

} // namespace
} // namespace vlx::test
