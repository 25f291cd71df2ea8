// Crash soak: proves that whatever stops the process, no committed record is
// lost.
//
//   soak [--seconds S] [--dir DIR] [--seed X] [--sync none|normal|full]
//
// Each round forks a child that opens the database writable and runs a random
// sequence of Set, Remove and Get, reporting every completed operation through
// a pipe. The parent kills the child with SIGKILL at a random moment (or lets
// the round finish), reopens the database writable (journal recovery,
// self-repair) and checks it against its shadow of the committed state:
//   - every committed record reads back byte-identical;
//   - the one operation in flight left its selector old or new (absent for a
//     remove or a new record), and an operation that reported a failure left
//     it old;
//   - no other record exists.
// States that only the optimizer mends (a Set failing with "Attempt to
// overwrite existing data record", an Open that needed a self-repair, an
// unhealthy self-test) get the maintenance tool's repair, Optimize into a
// temporary file, and are checked again. Every mismatch is reported with the
// files that show it under DIR/mismatch-N.
#include <algorithm>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

#include "VEKBlobDB.h"
#include "ZUSupport.h"

using vlx::CVEKBlobDB;
using Sel = CVEKBlobDB::SSelector;

namespace {

// ---- Workload shape ------------------------------------------------------

constexpr uint16_t kClasses[] = {1, 2, 7, 65535};
// With four classes and OIDs 1 to 3000 there are at most 12000 selectors, so random draws keep
// coming back to the same records.
constexpr uint32_t kMaxOid = 3000;
constexpr uint32_t kMaxSize = 5000;
constexpr uint32_t kMaxOpsPerRound = 2000;
constexpr uint32_t kMaxKillDelayUs = 50000;
constexpr uint32_t kSelfTestEvery = 10;
constexpr int kMaxMismatchFolders = 10;
constexpr const char* kOverwriteText = "Attempt to overwrite existing data record";
constexpr const char* kHealthyText = "Database is healthy!";
constexpr const char* kSelfTestRepairText = "Running optimizer to repair the index";

// One 64-bit state that moves by a fixed step, with the output mixed from it, so equal seeds give
// equal sequences on both sides of the fork.
struct Rng {
    uint64_t s;
    uint64_t Next()
    {
        uint64_t z = (s += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Results lie in 0 to n - 1. A bound of 0 gives 0 and leaves the state unmoved, which avoids a
    // division by zero.
    uint32_t Below(uint32_t n) { return n ? static_cast<uint32_t>(Next() % n) : 0; }
};

using Key = uint64_t;
// The class sits above the 32 OID bits, so a map ordered by Key runs by class and then by OID.
// Class 2 with OID 5 becomes 0x200000005, which KeyText prints as 2.5.
Key MakeKey(uint16_t c, uint32_t o) { return (static_cast<uint64_t>(c) << 32) | o; }
Sel ToSel(Key k) { return Sel(static_cast<uint16_t>(k >> 32), static_cast<uint32_t>(k)); }
std::string KeyText(Key k)
{
    return std::to_string(k >> 32) + "." + std::to_string(static_cast<uint32_t>(k));
}

// A committed version of a record: its payload is rebuilt from these two.
struct Val {
    // Real versions start at 1 (see m_nextVersion), which leaves 0 free to mean "no version" in
    // TagVersion.
    uint32_t version = 0;
    uint32_t size = 0;
};

// Set once in main before the first fork. The child inherits it, so parent and child rebuild the
// same payload from the same version.
uint64_t g_seed = 0;
// The sync level the writing child runs at.
vlx::ESyncLevel g_sync = vlx::kSyncNormal;
const char* SyncName(vlx::ESyncLevel l)
{
    return l == vlx::kSyncNone ? "none" : l == vlx::kSyncNormal ? "normal" : "full";
}

// Payloads are derived from (selector, version, size) so that neither side
// has to ship bytes. The first ten bytes carry class, OID and version, which
// lets a mismatch tell where the bytes it found came from. The rest is one of
// four textures, from incompressible to very compressible.
void MakePayload(Key key, uint32_t version, uint32_t size, std::vector<uint8_t>& out)
{
    out.resize(size);
    // Seeded by run seed and version alone; the selector enters through the tag further down. The
    // texture is drawn before any size-dependent step, so one version at two sizes agrees over the
    // shorter length.
    Rng r {g_seed ^ (static_cast<uint64_t>(version) * 0xD1B54A32D192ED03ull)};
    switch (r.Below(4)) {
    case 0:
        for (uint32_t i = 0; i < size; ++i)
            out[i] = static_cast<uint8_t>(r.Next());
        break;
    case 1: {
        uint8_t phrase[40];
        // Gives 3 to 40 bytes (3 plus 0 to 37), which is as much as phrase holds.
        const uint32_t len = 3 + r.Below(38);
        for (uint32_t i = 0; i < len; ++i)
            phrase[i] = static_cast<uint8_t>(r.Next());
        for (uint32_t i = 0; i < size; ++i)
            out[i] = phrase[i % len];
        break;
    }
    case 2:
        // One random byte at offsets 0, 61, 122 and so on, with zeros between them.
        for (uint32_t i = 0; i < size; ++i)
            out[i] = (i % 61 == 0) ? static_cast<uint8_t>(r.Next()) : 0;
        break;
    default:
        for (uint32_t i = 0; i < size; ++i)
            out[i] = static_cast<uint8_t>('a' + r.Below(8));
        break;
    }
    // Layout: class at 0, OID at 2, version at 6. TagVersion and DescribeOnDisk read these same
    // offsets, so a change here must be made there too.
    uint8_t tag[10];
    vlx::Put16(tag, static_cast<uint16_t>(key >> 32));
    vlx::Put32(tag + 2, static_cast<uint32_t>(key));
    vlx::Put32(tag + 6, version);
    // Written last, over the texture. A payload shorter than ten bytes gets a cut tag, and an
    // empty one gets none.
    std::memcpy(out.data(), tag, std::min<uint32_t>(size, 10));
}

// The version a payload of this run claims in its first ten bytes, or 0.
// firstWrong: where the bytes part from that version's payload (size when
// they do not).
uint32_t TagVersion(Key key, const std::vector<uint8_t>& bytes, size_t* firstWrong = nullptr)
{
    // Under ten bytes the version is not fully there, and a tag with another selector is not a
    // payload of this key; both give 0.
    if (bytes.size() < 10 || vlx::Get16(bytes.data()) != static_cast<uint16_t>(key >> 32) ||
        vlx::Get32(bytes.data() + 2) != static_cast<uint32_t>(key))
        return 0;
    const uint32_t v = vlx::Get32(bytes.data() + 6);
    std::vector<uint8_t> check;
    MakePayload(key, v, static_cast<uint32_t>(bytes.size()), check);
    // The two modes differ: with firstWrong the claimed version is returned even when later bytes
    // are wrong, without it any difference gives 0. Both vectors have the same length, so the
    // comparison stays within bytes.
    if (firstWrong)
        *firstWrong = static_cast<size_t>(std::mismatch(check.begin(), check.end(), bytes.begin()).first -
                                          check.begin());
    else if (check != bytes)
        return 0;
    return v;
}

// ---- Operations ------------------------------------------------------------

enum EOp : uint8_t { kOpSet, kOpRemove, kOpGet };

// Version and size carry meaning for a Set; a Remove or Get leaves them at 0.
struct Op {
    EOp kind = kOpGet;
    Key key = 0;
    uint32_t version = 0;
    uint32_t size = 0;
    uint32_t slack = 10;
};

const char* OpName(EOp k) { return k == kOpSet ? "Set" : k == kOpRemove ? "Remove" : "Get"; }

Key RandomKey(Rng& r)
{
    return MakeKey(kClasses[r.Below(sizeof kClasses / sizeof kClasses[0])], 1 + r.Below(kMaxOid));
}

// Of 100 draws about 4 are empty records, 10 have 0 to 69 bytes and the rest are spread evenly
// over 0 to kMaxSize, both ends included.
uint32_t RandomSize(Rng& r)
{
    const uint32_t roll = r.Below(100);
    if (roll < 4)
        return 0;
    if (roll < 14)
        return r.Below(70); // around the compression threshold
    return r.Below(kMaxSize + 1);
}

uint32_t RandomSlack(Rng& r)
{
    const uint32_t roll = r.Below(100);
    return roll < 70 ? 10 : roll < 85 ? 0 : roll < 95 ? 50 : 150;
}

// Draws one round's operations, following the state they will create so that
// overwrites, removes and reads mostly hit records that exist.
std::vector<Op> Generate(Rng& r, const std::map<Key, Val>& shadow, uint32_t& nextVersion)
{
    // The keys vector allows a random pick by index, and pos maps a key back to its index so that
    // it can be removed without a search. The two must change together: pos[keys[i]] == i for each
    // i.
    std::vector<Key> keys;
    keys.reserve(shadow.size() + kMaxOpsPerRound);
    std::unordered_map<Key, size_t> pos;
    for (const auto& kv : shadow) {
        pos[kv.first] = keys.size();
        keys.push_back(kv.first);
    }
    // Needs a non-empty keys vector; the callers below test that first and otherwise fall back to
    // RandomKey.
    auto existing = [&]() { return keys[r.Below(static_cast<uint32_t>(keys.size()))]; };
    auto drop = [&](Key k) {
        auto it = pos.find(k);
        if (it == pos.end())
            return;
        const size_t i = it->second;
        // Fills the hole with the last key instead of shifting the rest. When k is itself the last
        // key, the next line writes its position again, so erasing k from pos has to come last.
        keys[i] = keys.back();
        pos[keys[i]] = i;
        keys.pop_back();
        pos.erase(k);
    };
    // About one round in ten is very short, 1 to 20 operations; the others have 1 to
    // kMaxOpsPerRound.
    const uint32_t count = r.Below(10) == 0 ? 1 + r.Below(20) : 1 + r.Below(kMaxOpsPerRound);
    std::vector<Op> ops(count);
    for (Op& op : ops) {
        // Shares are 55 percent Set, 15 percent Remove and 30 percent Get.
        const uint32_t roll = r.Below(100);
        if (roll < 55) {
            op.kind = kOpSet;
            op.key = (!keys.empty() && r.Below(2)) ? existing() : RandomKey(r);
            // The version is used up here, whether or not the child gets as far as this operation.
            // Versions are therefore unique over the run, but those that reach the database can
            // have gaps.
            op.version = nextVersion++;
            op.size = RandomSize(r);
            op.slack = RandomSlack(r);
            if (!pos.count(op.key)) {
                pos[op.key] = keys.size();
                keys.push_back(op.key);
            }
        } else if (roll < 70) {
            op.kind = kOpRemove;
            // One draw in ten ignores the known keys and mostly names an absent record, so that
            // Remove's answer for a missing record is exercised as well.
            op.key = (!keys.empty() && r.Below(10)) ? existing() : RandomKey(r);
            drop(op.key);
        } else {
            op.kind = kOpGet;
            op.key = (!keys.empty() && r.Below(5)) ? existing() : RandomKey(r);
        }
    }
    return ops;
}

// ---- Child -> parent reports ---------------------------------------------

enum EMsg : uint32_t { kMsgDone = 1, kMsgFail, kMsgReadMismatch, kMsgOpenFail, kMsgFinished };

// Five 32-bit fields, 20 bytes, sent as raw memory. That works because both ends are the same
// process image, split by fork.
struct Msg {
    uint32_t kind, index, code, size, tag;
};

void Send(int fd, const Msg& m)
{
    // Under PIPE_BUF: one write is atomic.
    while (::write(fd, &m, sizeof m) < 0 && errno == EINTR) {
    }
}

// The child: runs the round's operations and reports each one after it
// returned. Never returns.
[[noreturn]] void RunChild(const std::string& path, const std::string& logPath, const std::vector<Op>& ops,
                           std::map<Key, Val> shadow, int fd)
{
    // The shadow comes in by value and follows the child's own operations, so reads can be checked
    // here. The parent keeps its own copy and advances it from the reports alone.
    vlx::CVEKLogfile log;
    log.Open(logPath);
    log.SetVerbosity(1);
    CVEKBlobDB db;
    db.SetLogFile(&log);
    db.SetSyncLevel(g_sync);
    uint32_t r = db.Open(path, false);
    if (r != vlx::kOk) {
        // The child leaves through _exit at each of its ends, so neither static destructors nor
        // stdio buffers taken over from the parent run or flush a second time.
        Send(fd, Msg {kMsgOpenFail, 0, r, 0, 0});
        ::_exit(3);
    }
    std::vector<uint8_t> payload, got;
    for (uint32_t i = 0; i < ops.size(); ++i) {
        const Op& op = ops[i];
        const Sel sel = ToSel(op.key);
        if (op.kind == kOpSet) {
            MakePayload(op.key, op.version, op.size, payload);
            r = db.Set(sel, payload.data(), op.size, op.slack);
            if (r != vlx::kOk) {
                // The round stops at the first failure without a kMsgDone for i, so the parent
                // sees i operations completed and operation i as the failed one.
                Send(fd, Msg {kMsgFail, i, r, 0, 0});
                ::_exit(4);
            }
            shadow[op.key] = Val {op.version, op.size};
        } else if (op.kind == kOpRemove) {
            const bool had = shadow.count(op.key) != 0;
            r = db.Remove(sel);
            // The expected answer depends on the child's shadow: kOk for a known record,
            // kErrNoRecord for an absent one. Anything else is a failed operation, even kOk for a
            // record that should not exist.
            if (r != (had ? vlx::kOk : vlx::kErrNoRecord)) {
                Send(fd, Msg {kMsgFail, i, r, 0, 0});
                ::_exit(4);
            }
            shadow.erase(op.key);
        } else {
            auto it = shadow.find(op.key);
            uint32_t size = 0;
            r = db.GetSize(sel, size);
            bool ok;
            uint32_t tag = 0;
            if (it == shadow.end()) {
                ok = r == vlx::kErrNoRecord;
            } else {
                // The extra byte keeps got non-empty, so data() is a real pointer for a record of
                // size 0. The resize below takes it off again before the comparison.
                got.assign(size + 1, 0);
                if (r == vlx::kOk)
                    r = db.Get(sel, got.data());
                got.resize(size);
                MakePayload(op.key, it->second.version, it->second.size, payload);
                ok = r == vlx::kOk && got == payload;
                // Without firstWrong, the tag stays 0 unless the bytes are a complete payload of
                // some version, so a non-zero tag points to a whole but wrong version.
                if (!ok && r == vlx::kOk)
                    tag = TagVersion(op.key, got);
            }
            // A wrong read does not end the round. The kMsgDone below still follows, which keeps
            // the parent's count of completed operations unbroken.
            if (!ok)
                Send(fd, Msg {kMsgReadMismatch, i, r, size, tag});
        }
        // Sent after the engine call has returned. A kill between the two leaves a finished
        // operation unreported, which is one reason why the parent must accept the new state as
        // well as the old for the first unreported operation.
        Send(fd, Msg {kMsgDone, i, 0, 0, 0});
    }
    (void)db.Close();
    // Informative only: the parent goes by the end of the pipe and the exit status, and its switch
    // lets this kind fall into default.
    Send(fd, Msg {kMsgFinished, 0, 0, 0, 0});
    ::_exit(0);
}

// ---- Files -----------------------------------------------------------------

bool Exists(const std::string& p)
{
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0;
}

// The old target goes first, so a missing source leaves no target. Snapshot relies on this: a
// journal from an earlier round must not stay beside a newer database image.
void CopyFile(const std::string& from, const std::string& to)
{
    ::unlink(to.c_str());
    std::ifstream in(from, std::ios::binary);
    if (!in)
        return;
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    out << in.rdbuf();
}

// A file that cannot be opened gives an empty string, which callers treat as "no report" or as a
// file shorter than a header.
std::string ReadText(const std::string& p)
{
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Everything the file holds about one selector, read straight from the bytes:
// the record headers of the data area and the index entries.
std::string DescribeOnDisk(const std::string& path, Key key)
{
    const std::string bytes = ReadText(path);
    std::ostringstream out;
    const auto* b = reinterpret_cast<const uint8_t*>(bytes.data());
    const uint64_t n = bytes.size();
    // Decoding the header needs these bytes; a missing or truncated file ends here with a one-line
    // description.
    if (n < vlx::kFirstRecordOfs) {
        out << "    file shorter than a header (" << n << " bytes)\n";
        return out.str();
    }
    vlx::SDbHeader h;
    h.Decode(b);
    out << "    file " << n << " bytes, DataNext " << h.DataNext << ", IndexOfs " << h.IndexOfs << ", Pages " << h.Pages
        << "\n";
    const Sel sel = ToSel(key);
    std::vector<uint64_t> indexed;
    for (uint32_t p = 0; p < h.Pages; ++p) {
        // Pages start 4 bytes after IndexOfs. Slots are counted from 1, so the first kEntrySize
        // bytes of a page are not read as an entry.
        const uint64_t page = h.IndexOfs + 4 + static_cast<uint64_t>(p) * vlx::kPageSize;
        for (uint32_t s = 1; s <= vlx::kEntriesPerPage; ++s) {
            const uint64_t at = page + static_cast<uint64_t>(s) * vlx::kEntrySize;
            // For a truncated file: an entry reaching past the end of the bytes ends the scan of
            // this page.
            if (at + vlx::kEntrySize > n)
                break;
            vlx::SIndexEntry e;
            e.Decode(b + at);
            if (e.Class == sel.Class && e.Oid == sel.Oid) {
                out << "    index entry page " << p << " slot " << s << " -> offset " << e.Offset << ", Alloc "
                    << e.Alloc << ", Size " << e.Size << ", CmprSize " << e.CmprSize << "\n";
                indexed.push_back(e.Offset);
            }
        }
    }
    // Walks the data area from header to header, using Alloc as the distance. It goes on past
    // DataNext on purpose, since records left there can explain a mismatch, and stops at the index
    // tag or at the first header without the record magic.
    uint64_t pos = vlx::kFirstRecordOfs;
    while (pos + vlx::kRecordHeaderSize <= n) {
        vlx::SRecordHeader rh;
        rh.Decode(b + pos);
        if (std::memcmp(b + pos, vlx::kIndexTag, 4) == 0 || rh.Magic != vlx::kRecordMagic)
            break;
        if (rh.Class == sel.Class && rh.Oid == sel.Oid) {
            const bool isIndexed = std::find(indexed.begin(), indexed.end(), pos) != indexed.end();
            out << "    record at " << pos << ": used " << int(rh.Used) << ", Alloc " << rh.Alloc << ", Size "
                << rh.Size << ", CmprSize " << rh.CmprSize << (isIndexed ? ", indexed" : ", NOT indexed")
                << (pos >= h.DataNext ? ", at or past DataNext" : "");
            // The version is read from the stored bytes only when both sizes agree and the ten tag
            // bytes lie within the file. Otherwise bytes 6 to 9 could not be taken for the
            // version.
            if (rh.CmprSize == rh.Size && rh.Size >= 10 && pos + vlx::kRecordHeaderSize + 10 <= n)
                out << ", tagged v" << vlx::Get32(b + pos + vlx::kRecordHeaderSize + 6);
            out << "\n";
        }
        // The cast keeps the sum in 64 bits. The header size is added even when Alloc is 0, so the
        // walk moves forward.
        pos += vlx::kRecordHeaderSize + static_cast<uint64_t>(rh.Alloc);
    }
    return out.str();
}

// ---- The soak ---------------------------------------------------------------

struct Event {
    uint32_t round, index;
    EOp kind;
    uint32_t version, size;
    // Points to a string literal at each place an Event is made; nothing copies or frees it, so a
    // temporary string must not be passed.
    const char* outcome;
};

struct Counters {
    // A round enters kills only if its database could be opened or repaired afterwards, so the
    // number can be lower than the number of children killed.
    uint64_t ops = 0, kills = 0, rounds = 0, cleanRounds = 0, databases = 0;
    // Each call of Repair raises repairs and one of the four reason counters, so the reasons add
    // up to the total.
    uint64_t repairs = 0, repairsAfterSet = 0, repairsAfterOpen = 0, repairsAfterSelfTest = 0, repairsOther = 0;
    uint64_t openSelfRepairs = 0, selfTests = 0, selfTestRepairs = 0;
    uint64_t mismatches = 0, engineErrors = 0, unrecoverable = 0;
};

// Holds the parent's side. A round lets a child write, moves m_shadow forward by what the child
// reported, then reopens the file and compares. State that cannot be trusted to continue sets
// m_needNewDb, and the next round starts over with an empty database and shadow.
class CSoak {
public:
    // The body uses m_dir because the parameter has been moved from by then.
    CSoak(std::string dir, uint64_t seed) : m_dir(std::move(dir)), m_rng {seed}
    {
        m_path = m_dir + "/soak.zud";
        m_crashImage = m_dir + "/last-crash.zud";
        m_preRepairImage = m_dir + "/last-pre-repair.zud";
    }

    int Run(double seconds);

private:
    void NewDatabase();
    void Round();
    bool Reopen(CVEKBlobDB& db);
    bool Repair(CVEKBlobDB& db, uint64_t& reasonCounter, const char* reason);
    void Verify(CVEKBlobDB& db, const char* phase, const Op* inflight, bool strict);
    bool Matches(CVEKBlobDB& db, Key key, const Val* v, std::vector<uint8_t>& got, bool& present);
    void Mismatch(CVEKBlobDB& db, const char* phase, Key key, const std::string& expected, const std::string& found);
    std::string DescribeVal(Key key, const Val* v) const;
    std::string DescribeFound(Key key, bool present, const std::vector<uint8_t>& got) const;
    uint32_t RoundOfVersion(uint32_t v) const;
    void Note(Key key, const Event& e);
    void Snapshot(const std::string& image);

    std::string m_dir, m_path, m_crashImage, m_preRepairImage;
    Rng m_rng;
    Counters m_c;
    // The committed state as the parent knows it. It changes through reported operations, through
    // Verify settling the operation in flight, and through Mismatch dropping a record.
    std::map<Key, Val> m_shadow;
    std::map<Key, std::deque<Event>> m_history;
    std::vector<uint32_t> m_roundFirstVersion; // first version drawn in each round
    uint32_t m_nextVersion = 1;
    uint32_t m_round = 0;
    // The round number at which the current database is replaced, set by NewDatabase.
    uint32_t m_epochEnd = 0;
    bool m_needNewDb = true;
    bool m_repairedThisRound = false;
    vlx::CVEKLogfile m_log;
};

// Keeps the last eight events of a selector, which bounds the memory of a long run.
void CSoak::Note(Key key, const Event& e)
{
    auto& h = m_history[key];
    h.push_back(e);
    if (h.size() > 8)
        h.pop_front();
}

uint32_t CSoak::RoundOfVersion(uint32_t v) const
{
    // Finds the last round whose first version is not above v. With first versions 1, 40, 40, 90,
    // version 40 gives index 3 and so round 3; round 2 drew no Set and is rightly passed over.
    auto it = std::upper_bound(m_roundFirstVersion.begin(), m_roundFirstVersion.end(), v);
    return static_cast<uint32_t>(it - m_roundFirstVersion.begin());
}

std::string CSoak::DescribeVal(Key, const Val* v) const
{
    if (!v)
        return "absent";
    return "v" + std::to_string(v->version) + " (" + std::to_string(v->size) + " bytes, round " +
           std::to_string(RoundOfVersion(v->version)) + ")";
}

std::string CSoak::DescribeFound(Key key, bool present, const std::vector<uint8_t>& got) const
{
    if (!present)
        return "absent";
    // A record whose Get failed also ends up here, because Matches replaces its content by a
    // single byte.
    if (got.size() < 10)
        return std::to_string(got.size()) + " bytes (too short to tell the version)";
    size_t firstWrong = 0;
    const uint32_t tag = TagVersion(key, got, &firstWrong);
    if (tag == 0)
        return std::to_string(got.size()) + " bytes that no write of this run produced";
    std::string text = "v" + std::to_string(tag) + " (" + std::to_string(got.size()) + " bytes, round " +
                       std::to_string(RoundOfVersion(tag)) + ")";
    // The earliest possible difference is byte 10, because the first ten bytes of the comparison
    // payload were built from the tag that was found.
    if (firstWrong < got.size())
        text += " whose bytes differ from byte " + std::to_string(firstWrong) + " on: a write cut short";
    return text;
}

// Copies file and journal as a pair. The crash image has to be taken after the child is reaped and
// before the reopen, because opening runs the recovery that changes what the child left.
void CSoak::Snapshot(const std::string& image)
{
    CopyFile(m_path, image);
    CopyFile(m_path + ".jou", image + ".jou");
}

void CSoak::NewDatabase()
{
    // Clears everything the previous database left under this name, so its journal and reports
    // cannot be taken for those of the new one.
    for (const char* ext : {"", ".jou", ".log", ".old"})
        ::unlink((m_path + ext).c_str());
    const uint32_t flags = m_rng.Below(100) < 40 ? vlx::kCompressFlag : 0;
    CVEKBlobDB db;
    db.SetLogFile(&m_log);
    const uint32_t r = db.Create(m_path, flags);
    (void)db.Close();
    if (r != vlx::kOk) {
        std::fprintf(stderr, "soak: Create %s failed with %u\n", m_path.c_str(), r);
        std::exit(2);
    }
    // Versions and m_roundFirstVersion are deliberately not reset: a payload from an earlier
    // database would still name its own round.
    m_shadow.clear();
    m_history.clear();
    // The database lives for 40 to 199 rounds. Created in round 1 with a draw of 0, it is replaced
    // when round 41 begins.
    m_epochEnd = m_round + 40 + m_rng.Below(160);
    m_needNewDb = false;
    ++m_c.databases;
}

// Compares the database with v, where a null v means "must be absent". It also leaves the bytes
// read and the presence in got and present, and callers use a call with null just to fetch these
// for a report.
bool CSoak::Matches(CVEKBlobDB& db, Key key, const Val* v, std::vector<uint8_t>& got, bool& present)
{
    const Sel sel = ToSel(key);
    uint32_t size = 0;
    // Any result other than kOk counts as absent here, not just kErrNoRecord.
    present = db.GetSize(sel, size) == vlx::kOk;
    got.clear();
    if (present) {
        got.assign(size + 1, 0);
        if (db.Get(sel, got.data()) != vlx::kOk)
            got.assign(1, 0xEE); // unreadable: matches nothing
        else
            got.resize(size);
    }
    if (!v)
        return !present;
    if (!present || got.size() != v->size)
        return false;
    std::vector<uint8_t> want;
    MakePayload(key, v->version, v->size, want);
    return want == got;
}

void CSoak::Mismatch(CVEKBlobDB& db, const char* phase, Key key, const std::string& expected,
                     const std::string& found)
{
    ++m_c.mismatches;
    std::ostringstream s;
    s << "MISMATCH #" << m_c.mismatches << " round " << m_round << " (" << phase << ") selector " << KeyText(key)
      << ": expected " << expected << ", found " << found << "\n";
    s << "  history of the selector (round/op kind version size outcome):\n";
    // Looking up a selector without history inserts an empty list, which simply prints nothing.
    for (const Event& e : m_history[key])
        s << "    " << e.round << "/" << e.index << " " << OpName(e.kind) << " v" << e.version << " " << e.size
          << " " << e.outcome << "\n";
    s << "  in the database file now:\n" << DescribeOnDisk(m_path, key);
    if (m_repairedThisRound && Exists(m_preRepairImage))
        s << "  in the file before this round's repair:\n" << DescribeOnDisk(m_preRepairImage, key);
    s << "  in the file the killed child left:\n" << DescribeOnDisk(m_crashImage, key);
    std::fputs(s.str().c_str(), stderr);
    // Limits the disk space used: later mismatches are still counted and printed, but get no
    // folder.
    if (m_c.mismatches <= kMaxMismatchFolders) {
        const std::string folder = m_dir + "/mismatch-" + std::to_string(m_c.mismatches);
        ::mkdir(folder.c_str(), 0755);
        // The temporary stream closes at the end of the statement, so the report is on disk before
        // the files are copied.
        std::ofstream(folder + "/report.txt") << s.str();
        CopyFile(m_crashImage, folder + "/crash.zud");
        CopyFile(m_crashImage + ".jou", folder + "/crash.zud.jou");
        if (m_repairedThisRound)
            CopyFile(m_preRepairImage, folder + "/pre-repair.zud");
        CopyFile(m_path, folder + "/now.zud");
    }
    // Take the database's word for it from here on, so that one fault is
    // reported once: the record goes, in the file and in the shadow.
    const Sel sel = ToSel(key);
    // If the record cannot be removed, file and shadow would stay apart, so the next round begins
    // with a new database.
    if (db.HasRecord(sel) && db.Remove(sel) != vlx::kOk)
        m_needNewDb = true;
    // Changes m_shadow, and the removal above changes the database. Callers must therefore not be
    // iterating over either, and must have built their description strings beforehand.
    m_shadow.erase(key);
    Note(key, Event {m_round, 0, kOpRemove, 0, 0, "removed after mismatch"});
}

// Checks committed records first, then the operation in flight, then unknown records and the
// totals. The order matters: the later steps compare against a shadow that the earlier ones have
// already settled. With strict set, the operation reported a failure and only the old state
// passes.
void CSoak::Verify(CVEKBlobDB& db, const char* phase, const Op* inflight, bool strict)
{
    std::vector<uint8_t> got;
    bool present = false;
    // Collected first and reported afterwards, because Mismatch erases from the map this loop
    // walks.
    std::vector<Key> wrong;
    for (const auto& kv : m_shadow) {
        if (inflight && kv.first == inflight->key)
            continue;
        if (!Matches(db, kv.first, &kv.second, got, present))
            wrong.push_back(kv.first);
    }
    for (Key k : wrong) {
        // Reads the record again: got and present still hold the last key of the loop above.
        Matches(db, k, nullptr, got, present);
        Mismatch(db, phase, k, DescribeVal(k, &m_shadow[k]), DescribeFound(k, present, got));
    }

    if (inflight) {
        const Key k = inflight->key;
        auto it = m_shadow.find(k);
        const Val* old = it == m_shadow.end() ? nullptr : &it->second;
        const Val fresh {inflight->version, inflight->size};
        // Suppose v7 is committed and a Set of v9 was in flight. Finding v7 changes nothing,
        // finding v9 makes it the committed version, and anything else is reported as expected "v7
        // or v9". A Get in flight has only the old state to match.
        if (Matches(db, k, old, got, present)) {
            // Old state kept; nothing to change.
        } else if (!strict && inflight->kind == kOpSet && Matches(db, k, &fresh, got, present)) {
            // Must happen before the search for unknown records, which would otherwise report a
            // newly created record as extra.
            m_shadow[k] = fresh;
        } else if (!strict && inflight->kind == kOpRemove && !present) {
            // For a Remove the condition above stops before its Matches call, so present still
            // comes from the comparison with the old state.
            m_shadow.erase(k);
        } else {
            std::string expected = DescribeVal(k, old);
            if (!strict && inflight->kind == kOpSet)
                expected += " or " + DescribeVal(k, &fresh);
            if (!strict && inflight->kind == kOpRemove)
                expected += " or absent";
            Matches(db, k, nullptr, got, present);
            Mismatch(db, phase, k, expected, DescribeFound(k, present, got));
        }
    }

    // Nothing that the shadow does not know.
    std::vector<Key> extra;
    (void)db.ForEachRecord([&](const vlx::CVEKBlobDB::SSelector& sel, uint32_t) {
        // Only collects; the reports come after the iteration because Mismatch removes the record.
        const Key k = MakeKey(sel.Class, sel.Oid);
        if (!m_shadow.count(k))
            extra.push_back(k);
        return true;
    });
    for (Key k : extra) {
        Matches(db, k, nullptr, got, present);
        Mismatch(db, phase, k, "absent", DescribeFound(k, present, got));
    }

    // Built after the steps above have corrected the shadow. A class without records gets 0
    // through the lookup below.
    std::map<uint16_t, uint32_t> counts;
    for (const auto& kv : m_shadow)
        ++counts[static_cast<uint16_t>(kv.first >> 32)];
    for (uint16_t c : kClasses) {
        uint32_t n = 0;
        (void)db.GetNumberOfRecords(c, n);
        vlx::TVZUOID oids;
        (void)db.GetOids(c, oids);
        // Checks two further engine answers, the counter and the OID list, against the shadow. A
        // difference here is counted and printed, but nothing is removed or saved in a folder.
        if (n != counts[c] || oids.size() != counts[c]) {
            ++m_c.mismatches;
            std::fprintf(stderr, "MISMATCH #%llu round %u (%s): class %u holds %zu records (counted %u), expected %u\n",
                         static_cast<unsigned long long>(m_c.mismatches), m_round, phase, c, oids.size(), n,
                         counts[c]);
        }
    }
}

bool CSoak::Repair(CVEKBlobDB& db, uint64_t& reasonCounter, const char* reason)
{
    // Taken before Optimize runs, so a report can still show the state that needed the repair.
    Snapshot(m_preRepairImage);
    m_repairedThisRound = true;
    ++m_c.repairs;
    ++reasonCounter;
    const std::string temp = vlx::CZUFileSystem::GetTempFileName("ZUT");
    // Without a temporary name no repair is tried, and the case is handled like a failed one.
    const uint32_t r = temp.empty() ? vlx::kErrOther : db.Optimize("#" + temp, nullptr, 0);
    if (!temp.empty())
        ::unlink(temp.c_str());
    // Both are required because the caller goes on to verify through the same db object.
    if (r == vlx::kOk && db.IsOpen())
        return true;
    ++m_c.unrecoverable;
    std::fprintf(stderr, "soak: round %u: repair (%s) returned %u; the database is started afresh\n", m_round, reason,
                 r);
    // Returning false makes the caller skip its check; the next round replaces the database.
    m_needNewDb = true;
    return false;
}

// Returns true when db is open and ready for Verify, either directly or after a repair. The old
// report is deleted before the Open, so the text read below belongs to this attempt.
bool CSoak::Reopen(CVEKBlobDB& db)
{
    db.SetLogFile(&m_log);
    ::unlink((m_path + ".log").c_str());
    const uint32_t r = db.Open(m_path, false);
    if (r == vlx::kOk)
        return true;
    // Any failing Open is counted, and a count above zero makes the whole run end with status 1,
    // even if the repair below succeeds.
    ++m_c.openSelfRepairs;
    const std::string report = ReadText(m_path + ".log");
    if (report.find("Self-repair completed with success!") == std::string::npos)
        std::fprintf(stderr, "soak: round %u: Open returned %u, self-repair report: %s", m_round, r,
                     report.empty() ? "(none)\n" : report.c_str());
    return Repair(db, m_c.repairsAfterOpen, "after Open");
}

void CSoak::Round()
{
    ++m_round;
    m_repairedThisRound = false;
    // Has to precede Generate, which draws its operations from the shadow that a new database
    // empties.
    if (m_needNewDb || m_round >= m_epochEnd)
        NewDatabase();
    // Recorded before Generate advances m_nextVersion; entry i belongs to round i + 1, which
    // RoundOfVersion depends on.
    m_roundFirstVersion.push_back(m_nextVersion);
    const std::vector<Op> ops = Generate(m_rng, m_shadow, m_nextVersion);
    const bool letFinish = m_rng.Below(100) < 15;
    // Measured from just after the fork in real time, so the same seed repeats the draws but not
    // the exact point at which a child dies. A short round can also end by itself before the delay
    // is over.
    const uint32_t delayUs = m_rng.Below(kMaxKillDelayUs + 1);
    const std::string childLog = m_dir + "/child.log";
    ::unlink(childLog.c_str());

    int fds[2];
    if (::pipe(fds) != 0) {
        std::perror("soak: pipe");
        std::exit(2);
    }
    // Empties the stdio buffers so that the child does not inherit output still waiting to be
    // written.
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) {
        std::perror("soak: fork");
        std::exit(2);
    }
    if (pid == 0) {
        ::close(fds[0]);
        RunChild(m_path, childLog, ops, m_shadow, fds[1]);
    }
    ::close(fds[1]);

    std::vector<Msg> msgs;
    std::string pending;
    // Waits up to timeoutMs for reports and takes in one read. A timeout or an interrupted read
    // gives true, meaning the stream may hold more.
    auto drain = [&](int timeoutMs) -> bool { // false at end of stream
        pollfd p {fds[0], POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) <= 0)
            return true;
        char buf[4096];
        const ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n <= 0)
            return n < 0 && errno == EINTR;
        pending.append(buf, static_cast<size_t>(n));
        // A read need not end on a message boundary: 4096 bytes are 204 messages of 20 bytes plus
        // 16 bytes, and the rest waits in pending for the next read.
        while (pending.size() >= sizeof(Msg)) {
            Msg m;
            std::memcpy(&m, pending.data(), sizeof m);
            msgs.push_back(m);
            pending.erase(0, sizeof m);
        }
        return true;
    };
    const auto start = std::chrono::steady_clock::now();
    // A round allowed to finish still has a limit of 60 seconds, after which the child is killed
    // like the others.
    const auto deadline = start + (letFinish ? std::chrono::microseconds(60000000) : std::chrono::microseconds(delayUs));
    bool open = true;
    // Reading while waiting also keeps the pipe from filling up, which would block the child in
    // its write.
    while (open) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline)
            break;
        const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - now).count();
        // Rounds up to whole milliseconds: 250 microseconds become 1 ms, where plain division
        // would give 0 and make the loop spin. The kill can come slightly late for it.
        open = drain(static_cast<int>((left + 999) / 1000));
    }
    // The child may have exited just before this. Its pid stays reserved until waitpid below, so
    // the signal cannot reach another process.
    if (open)
        ::kill(pid, SIGKILL);
    // Reports written before the kill are still in the pipe and must be read, or finished
    // operations would be missing from the shadow. The loop ends because the parent closed its own
    // write end, so the stream ends with the child.
    while (drain(-1)) {
    }
    ::close(fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Taken from the wait status, not from having sent the signal, since the child may have
    // finished first.
    const bool killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;

    // What the child got done.
    uint32_t completed = 0;
    bool failed = false, openFailed = false;
    uint32_t failIndex = 0, failCode = 0;
    for (const Msg& m : msgs) {
        switch (m.kind) {
        case kMsgDone:
            // Counts the unbroken run of indexes from 0, so completed is also the index of the
            // first operation without a report.
            if (m.index == completed)
                ++completed;
            break;
        case kMsgFail:
            failed = true;
            failIndex = m.index;
            failCode = m.code;
            break;
        case kMsgOpenFail:
            openFailed = true;
            failCode = m.code;
            break;
        case kMsgReadMismatch: {
            ++m_c.mismatches;
            const Op& op = ops[m.index];
            std::fprintf(stderr,
                         "MISMATCH #%llu round %u: child Get %s (op %u) returned %u with %u bytes tagged v%u\n",
                         static_cast<unsigned long long>(m_c.mismatches), m_round, KeyText(op.key).c_str(), m.index,
                         m.code, m.size, m.tag);
            break;
        }
        default:
            break;
        }
    }
    // Brings the shadow up to the last reported operation. Gets change nothing, and a Remove of an
    // absent record leaves no history entry.
    for (uint32_t i = 0; i < completed; ++i) {
        const Op& op = ops[i];
        if (op.kind == kOpSet) {
            m_shadow[op.key] = Val {op.version, op.size};
            Note(op.key, Event {m_round, i, op.kind, op.version, op.size, "done"});
        } else if (op.kind == kOpRemove) {
            if (m_shadow.erase(op.key))
                Note(op.key, Event {m_round, i, op.kind, 0, 0, "done"});
        }
    }
    m_c.ops += completed;
    ++m_c.rounds;
    // Stays null when no operation needs special treatment. It points into ops, which lives until
    // the end of the round.
    const Op* inflight = nullptr;
    bool strict = false;
    if (failed) {
        inflight = &ops[failIndex];
        strict = true;
        Note(inflight->key, Event {m_round, failIndex, inflight->kind, inflight->version, inflight->size, "failed"});
    } else if (!openFailed && completed < ops.size() && killed) {
        // With 120 of 500 operations reported, ops[120] may or may not have taken effect. If the
        // kill came during Open this is ops[0], which never started and passes as the old state.
        inflight = &ops[completed];
        Note(inflight->key, Event {m_round, completed, inflight->kind, inflight->version, inflight->size, "in flight"});
    }
    if (!killed)
        ++m_c.cleanRounds;
    if (openFailed) {
        ++m_c.engineErrors;
        std::fprintf(stderr, "soak: round %u: the child's Open returned %u\n", m_round, failCode);
    }
    // Catches a child that ended without reporting a cause, such as one stopped by a signal other
    // than SIGKILL.
    if (!killed && !failed && !openFailed && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
        ++m_c.engineErrors;
        std::fprintf(stderr, "soak: round %u: the child ended with status %d\n", m_round, status);
    }

    // Reopen and check.
    Snapshot(m_crashImage);
    m_log.Open(m_dir + "/soak.log", 4000000);
    m_log.SetVerbosity(2);
    {
        // The inner scope destroys db before m_log is closed, because db was given a pointer to
        // that log.
        CVEKBlobDB db;
        if (Reopen(db)) {
            Verify(db, "reopen", inflight, strict);
            if (failed) {
                // The error code alone does not tell this case apart, so the child's log must
                // contain the text too. That log was deleted before the fork, so a match comes
                // from this round.
                const bool overwrite = failCode == vlx::kErrCorrupted &&
                                       ReadText(childLog).find(kOverwriteText) != std::string::npos;
                if (!overwrite) {
                    ++m_c.engineErrors;
                    std::fprintf(stderr, "soak: round %u: child %s %s (op %u) returned %u\n", m_round,
                                 OpName(ops[failIndex].kind), KeyText(ops[failIndex].key).c_str(), failIndex,
                                 failCode);
                }
                // Checked without an operation in flight: the Verify above has already settled the
                // failed one in the shadow.
                if (Repair(db, overwrite ? m_c.repairsAfterSet : m_c.repairsOther, "after a failed operation"))
                    Verify(db, "after repair", nullptr, false);
            }
            // A failed repair can leave db closed, so this asks again before the self-test.
            if (db.IsOpen() && m_round % kSelfTestEvery == 0) {
                ++m_c.selfTests;
                std::ostringstream report;
                uint32_t errors = 0;
                const uint32_t r = db.SelfTest(report, errors, nullptr, 0);
                const std::string text = report.str();
                // The self-test may run the optimizer on its own. This is counted separately from
                // Repair and also makes the run end with status 1.
                if (text.find(kSelfTestRepairText) != std::string::npos)
                    ++m_c.selfTestRepairs;
                // Starts from whether db is still open, since Verify reads through it; after a
                // repair, the result of Repair decides.
                bool fine = db.IsOpen();
                if (r != vlx::kOk || text.find(kHealthyText) == std::string::npos)
                    fine = Repair(db, m_c.repairsAfterSelfTest, "after self-test");
                if (fine)
                    Verify(db, "after self-test", nullptr, false);
            }
            if (killed)
                ++m_c.kills;
        }
        (void)db.Close();
    }
    m_log.Close();
}

int CSoak::Run(double seconds)
{
    const auto start = std::chrono::steady_clock::now();
    auto elapsed = [&]() {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    double nextReport = 30;
    // The time is looked at between rounds, so a run can last longer than asked by up to one
    // round.
    while (elapsed() < seconds) {
        Round();
        if (elapsed() >= nextReport) {
            std::printf("  %5.0f s: %llu rounds, %llu operations, %llu kills, %llu repairs, %llu mismatches\n",
                        elapsed(), static_cast<unsigned long long>(m_c.rounds),
                        static_cast<unsigned long long>(m_c.ops), static_cast<unsigned long long>(m_c.kills),
                        static_cast<unsigned long long>(m_c.repairs), static_cast<unsigned long long>(m_c.mismatches));
            std::fflush(stdout);
            nextReport += 30;
        }
    }
    // The %llu format needs unsigned long long, which uint64_t is not on every platform.
    auto u = [](uint64_t v) { return static_cast<unsigned long long>(v); };
    std::printf("soak finished after %.0f s at sync %s in %s\n", elapsed(), SyncName(g_sync), m_dir.c_str());
    std::printf("  rounds:              %llu (%llu ran to the end, %llu databases)\n", u(m_c.rounds),
                u(m_c.cleanRounds), u(m_c.databases));
    std::printf("  operations done:     %llu\n", u(m_c.ops));
    std::printf("  kills survived:      %llu\n", u(m_c.kills));
    std::printf("  repairs run:         %llu (after Set 17002: %llu, after Open: %llu, after self-test: %llu, "
                "other: %llu)\n",
                u(m_c.repairs), u(m_c.repairsAfterSet), u(m_c.repairsAfterOpen), u(m_c.repairsAfterSelfTest),
                u(m_c.repairsOther));
    std::printf("  self-repairs in Open: %llu\n", u(m_c.openSelfRepairs));
    std::printf("  self-tests:          %llu (%llu repaired the index themselves)\n", u(m_c.selfTests),
                u(m_c.selfTestRepairs));
    // Engine errors are printed but do not set the exit status by themselves; unrecoverable
    // databases do.
    std::printf("  engine errors:       %llu (unrecoverable: %llu)\n", u(m_c.engineErrors), u(m_c.unrecoverable));
    std::printf("  mismatches found:    %llu\n", u(m_c.mismatches));
    // A kill never costs a rebuild: the open settles what it left in place.
    return (m_c.mismatches > 0 || m_c.unrecoverable > 0 || m_c.openSelfRepairs > 0 || m_c.selfTestRepairs > 0) ? 1
                                                                                                               : 0;
}

} // namespace

int main(int argc, char** argv)
{
    double seconds = 60;
    std::string dir;
    // Mixes the clock with the process id, so that runs started at the same moment still get
    // different seeds.
    uint64_t seed = static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()) ^
                    (static_cast<uint64_t>(::getpid()) << 32);
    // An option without its value, or with an unknown sync level, matches none of the cases and
    // ends in the usage text with status 2. Status 1 is kept for what the soak finds.
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--seconds" && i + 1 < argc)
            seconds = std::strtod(argv[++i], nullptr);
        else if (a == "--dir" && i + 1 < argc)
            dir = argv[++i];
        else if (a == "--seed" && i + 1 < argc)
            seed = std::strtoull(argv[++i], nullptr, 0);
        else if (a == "--sync" && i + 1 < argc && std::string(argv[i + 1]) == "none")
            g_sync = vlx::kSyncNone, ++i;
        else if (a == "--sync" && i + 1 < argc && std::string(argv[i + 1]) == "normal")
            g_sync = vlx::kSyncNormal, ++i;
        else if (a == "--sync" && i + 1 < argc && std::string(argv[i + 1]) == "full")
            g_sync = vlx::kSyncFull, ++i;
        else {
            std::fprintf(stderr, "usage: soak [--seconds S] [--dir DIR] [--seed X] [--sync none|normal|full]\n");
            return 2;
        }
    }
    if (dir.empty()) {
        // Used for its unique name; the unlink clears a file of that name so that mkdir can create
        // a folder there.
        dir = vlx::CZUFileSystem::GetTempFileName("ZUS");
        ::unlink(dir.c_str());
    }
    ::mkdir(dir.c_str(), 0755);
    // Must be set before Run, because payloads on both sides are derived from it.
    g_seed = seed;
    // Printed at the start so that the seed is known even if the run is cut off; passing it to
    // --seed gives the same payload for the same version.
    std::printf("soak: seed %llu, %.0f s, folder %s\n", static_cast<unsigned long long>(seed), seconds, dir.c_str());
    std::fflush(stdout);
    CSoak soak(dir, seed);
    return soak.Run(seconds);
}
