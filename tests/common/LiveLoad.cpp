/*
 * Runs writer and reader processes against one database, kills some of them at random moments with
 * SIGKILL, and checks that the records still agree with what the writers were told. RunLive
 * creates the database, maps counters the children share, forks them and restarts those it kills.
 * A writer logs its intent, calls the engine and then logs the outcome, in that order, so that
 * ReplayLog can tell after a kill which values a record may hold. Payloads follow from selector,
 * version and size, so readers can judge bytes without the logs. At the end FinalCheck holds the
 * database against the logs.
 */
#include "LiveLoad.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <sstream>

#include "Verify.h"

namespace vlx::live {
namespace {

using Sel = CVEKBlobDB::SSelector;
using TClock = std::chrono::steady_clock;

// The largest payload a writer makes. Readers size their buffers by it and report a longer listed
// record as a fault.
constexpr uint32_t kMaxSize = 8192;
// Class takes 2 bytes; Oid, version, size and body checksum take 4 each: 2 + 4 * 4 = 18. A payload
// below this length has no head, so its version cannot be read from it.
constexpr uint32_t kHeadSize = 18;

// ---- Randomness and payloads.

struct Rng {
    // The whole state of the generator: one seed gives one sequence, which is what lets a payload
    // be rebuilt for comparison instead of being stored.
    uint64_t S;
    uint64_t Next()
    {
        // The splitmix64 step. Only the copy z is mixed, so nearby seeds, such as those of two
        // successive versions, still give unlike sequences.
        uint64_t z = (S += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Gives 0 to n - 1. For n = 0 it gives 0 and draws nothing, which avoids a division by zero.
    uint32_t Below(uint32_t n) { return n ? static_cast<uint32_t>(Next() % n) : 0; }
    bool Chance(uint32_t percent) { return Below(100) < percent; }
};

// FNV-1a in 32 bits. An empty body gives the start value, so a payload of exactly 18 bytes has a
// checksum too.
uint32_t Fnv(const uint8_t* p, size_t n)
{
    uint32_t h = 2166136261u;
    for (size_t i = 0; i < n; ++i)
        h = (h ^ p[i]) * 16777619u;
    return h;
}

// Low byte first, whatever the processor's own order: 0x01020304 is stored as 04 03 02 01, and
// Get32 reads it back that way.
void Put32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t Get32(const uint8_t* p)
{
    // The top byte is made unsigned before the shift; as an int, a byte of 128 or more would be
    // shifted into the sign bit.
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// The payload of version of sel with size bytes. Short ones depend on
// selector and size only.
void MakePayload(const Sel& sel, uint32_t version, uint32_t size, std::vector<uint8_t>& out)
{
    out.resize(size);
    if (size < kHeadSize) {
        // The size is part of each byte, so the start of one short payload does not pass for a
        // shorter one: with Oid 1 and Class 1 the first byte is 31 + 7 + 0 + 5 = 43 at size 5, but
        // 44 at size 6.
        for (uint32_t i = 0; i < size; ++i)
            out[i] = static_cast<uint8_t>(sel.Oid * 31 + sel.Class * 7 + i * 13 + size);
        return;
    }
    // Selector and version alone seed the body. PayloadOk finds both in the head and can therefore
    // rebuild the body without a log.
    Rng r {(static_cast<uint64_t>(sel.Class) << 48) ^ (static_cast<uint64_t>(sel.Oid) << 20) ^
           (static_cast<uint64_t>(version) * 0xD1B54A32D192ED03ull)};
    uint8_t* body = out.data() + kHeadSize;
    const uint32_t n = size - kHeadSize;
    // The kind of body is the first draw from the same seed, so a rebuild picks the same kind. The
    // four kinds range from bytes that do not compress to bytes that compress well.
    switch (r.Below(4)) {
    case 0: // not compressible
        for (uint32_t i = 0; i < n; ++i)
            body[i] = static_cast<uint8_t>(r.Next());
        break;
    case 1: { // a phrase repeated
        uint8_t phrase[40];
        // 3 + (0 to 37) gives 3 to 40 bytes, the most that phrase holds.
        const uint32_t len = 3 + r.Below(38);
        for (uint32_t i = 0; i < len; ++i)
            phrase[i] = static_cast<uint8_t>(r.Next());
        for (uint32_t i = 0; i < n; ++i)
            body[i] = phrase[i % len];
        break;
    }
    case 2: // mostly zeros
        for (uint32_t i = 0; i < n; ++i)
            body[i] = (i % 61 == 0) ? static_cast<uint8_t>(r.Next()) : 0;
        break;
    default: // letters
        for (uint32_t i = 0; i < n; ++i)
            body[i] = static_cast<uint8_t>('a' + r.Below(6));
        break;
    }
    // The head is filled in last because its checksum needs the finished body. The checksum does
    // not cover the head itself; PayloadOk compares those fields separately.
    out[0] = static_cast<uint8_t>(sel.Class);
    out[1] = static_cast<uint8_t>(sel.Class >> 8);
    Put32(&out[2], sel.Oid);
    Put32(&out[6], version);
    Put32(&out[10], size);
    Put32(&out[14], Fnv(body, n));
}

// Whether data (len bytes) is a payload written for sel, whatever version.
bool PayloadOk(const Sel& sel, const uint8_t* data, uint32_t len)
{
    std::vector<uint8_t> want;
    // Short payloads do not depend on the version, so 0 serves for the rebuild. Length 0 is
    // accepted before memcmp, which must not be given a null pointer even for no bytes.
    if (len < kHeadSize) {
        MakePayload(sel, 0, len, want);
        return len == 0 || std::memcmp(data, want.data(), len) == 0;
    }
    // The head's fields and the checksum turn away foreign or cut bytes before the costlier
    // rebuild. The rebuild then decides: a head and a body that agree with each other still fail
    // if this version would have given another body.
    if ((data[0] | (data[1] << 8)) != sel.Class || Get32(data + 2) != sel.Oid || Get32(data + 10) != len ||
        Get32(data + 14) != Fnv(data + kHeadSize, len - kHeadSize))
        return false;
    MakePayload(sel, Get32(data + 6), len, want);
    return std::memcmp(data, want.data(), len) == 0;
}

// The length a payload of sel says it has (0: it says nothing).
uint32_t HeadSize(const Sel& sel, const uint8_t* data, uint32_t room)
{
    // The room is tested first, since the fields read after it lie within the first 18 bytes.
    if (room < kHeadSize || (data[0] | (data[1] << 8)) != sel.Class || Get32(data + 2) != sel.Oid)
        return 0;
    const uint32_t len = Get32(data + 10);
    return len >= kHeadSize && len <= room ? len : 0;
}

// Class goes in the upper half and Oid in the lower: selector 2.5 becomes 0x200000005. Maps with
// this key run by class first, and SelOf takes the key apart again.
uint64_t KeyOf(const Sel& s) { return (static_cast<uint64_t>(s.Class) << 32) | s.Oid; }
Sel SelOf(uint64_t k) { return Sel(static_cast<uint16_t>(k >> 32), static_cast<uint32_t>(k)); }
std::string SelText(const Sel& s) { return std::to_string(s.Class) + "." + std::to_string(s.Oid); }

// ---- What the children share with the parent (an anonymous shared map).

struct SShared {
    // Looked at by the children between two steps, so a step under way is finished and its outcome
    // logged before they leave.
    std::atomic<int> Stop;
    // Done counts an operation here by kind and once more in Progress, whose standing still is
    // what RunLive takes for a hang.
    std::atomic<uint64_t> Ops[kLiveOpKinds];
    std::atomic<uint64_t> Progress;
    // InDoubt counts groups whose outcome had to be read back, after a restart or after a failed
    // call; InDoubtApplied counts those of them found wholly applied.
    std::atomic<uint64_t> InDoubt, InDoubtApplied, TurnTimeouts, WriteFailures, Unverifiable, BadReads, Lost,
        Interrupted;
    std::atomic<uint64_t> ChecksInterrupted, ChecksInUse;
    // The longest times so far, in microseconds. They lie in the shared map, so what a killed
    // child measured is kept.
    std::atomic<uint64_t> MaxReaderUs, MaxWriterUs, MaxOptimizeUs;
    // When the last Optimize ended (steady clock, the same in every process),
    // so that a restarted first writer keeps the pace.
    std::atomic<int64_t> LastOptimizeNs;
};

// The steady clock does not jump when the system time is set, so differences between two
// processes' readings hold.
int64_t NowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(TClock::now().time_since_epoch()).count();
}

void RaiseMax(std::atomic<uint64_t>& m, uint64_t v)
{
    // A failed exchange loads the current value into cur, and the test is made again. With cur 5
    // and v 9, another process storing 12 first makes the exchange fail, and 9 > 12 ends the loop
    // with 12 kept.
    uint64_t cur = m.load();
    while (v > cur && !m.compare_exchange_weak(cur, v)) {
    }
}

uint64_t MicrosSince(TClock::time_point t0)
{
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(TClock::now() - t0).count());
}

// ---- The writers' logs.

struct SLogRec {
    uint8_t Type = 0; // 'B' group of Extra intents, 'S' set, 'R' remove, 'A' ack, 'F' failed, 'X' found
    uint8_t Pad = 0;
    uint16_t Class = 0;
    uint32_t Oid = 0;
    uint32_t Version = 0; // 'X': 0 = absent
    uint32_t Size = 0;
    // For 'B' the number of intents that follow it, for 'A' and 'F' the code the engine returned.
    uint32_t Extra = 0;
};
// Records go to the file as raw memory: 1 + 1 + 2 + 4 * 4 = 20 bytes leaves no padding, and
// ReplayLog counts the log's valid bytes in this unit.
static_assert(sizeof(SLogRec) == 20);

// A value a selector may have: absent, or (version, size).
struct SAlt {
    bool Present = false;
    uint32_t Version = 0;
    uint32_t Size = 0;
    bool operator==(const SAlt& o) const
    {
        // Two absent values are equal whatever their other fields hold, so a search for SAlt {}
        // finds an absent alternative.
        return Present == o.Present && (!Present || (Version == o.Version && Size == o.Size));
    }
};
using TAllowed = std::map<uint64_t, std::vector<SAlt>>; // no entry: absent only

SAlt AltOf(const SLogRec& r)
{
    // A removal, like any type but 'S', leaves the selector absent.
    return r.Type == 'S' ? SAlt {true, r.Version, r.Size} : SAlt {};
}

void AddAlt(std::vector<SAlt>& alts, const SAlt& a)
{
    // Duplicates are kept out because the number of alternatives has a meaning: one is certainty,
    // more is doubt. A removal in doubt of a record already absent leaves one entry and needs no
    // settling.
    if (std::find(alts.begin(), alts.end(), a) == alts.end())
        alts.push_back(a);
}

std::vector<SAlt>& AltsOf(TAllowed& allowed, uint64_t key)
{
    auto it = allowed.find(key);
    // A selector new to the log was absent before its first intent, so absent is its first
    // alternative.
    if (it == allowed.end())
        it = allowed.emplace(key, std::vector<SAlt> {SAlt {}}).first;
    return it->second;
}

// What a log proves about its writer's records. A selector with a single alternative in Allowed
// has a known value; one with several is in doubt until the database is read.
struct SReplay {
    TAllowed Allowed;
    // A restarted writer counts on from here, so a version that may have reached the database is
    // not given to a second payload.
    uint32_t MaxVersion = 0;
    uint64_t ValidBytes = 0;       // the log's whole groups; a torn tail goes
    std::vector<SLogRec> LastDoubt; // the last group in doubt, unless settled since
    uint64_t Failures = 0;
};

// Replays the log in order. A group of intents stays pending until its outcome: an ack makes its
// values the only ones allowed, while a failure, or the lack of an outcome, adds them to what was
// allowed before. A file that cannot be opened gives an empty result, as on a writer's first
// start.
SReplay ReplayLog(const std::string& path)
{
    SReplay out;
    std::vector<SLogRec> recs;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        SLogRec r;
        // A record cut short at the end of the file is not read and so does not count towards
        // ValidBytes.
        while (std::fread(&r, sizeof r, 1, f) == 1)
            recs.push_back(r);
        std::fclose(f);
    }
    std::vector<SLogRec> pending;
    // Adds what the pending group would have left beside the older values. A record acknowledged
    // at version 4 whose write of version 7 has no outcome may then hold either of them.
    auto doubt = [&] {
        for (const SLogRec& r : pending)
            AddAlt(AltsOf(out.Allowed, KeyOf(Sel(r.Class, r.Oid))), AltOf(r));
        if (!pending.empty())
            out.LastDoubt = pending;
        pending.clear();
    };
    size_t i = 0;
    while (i < recs.size()) {
        const SLogRec& r = recs[i];
        if (r.Type == 'B') {
            // A header with Extra = 2 followed by one intent needs three records and finds two.
            // ValidBytes still ends before the header, so RunWriter cuts the piece off.
            if (i + 1 + r.Extra > recs.size())
                break; // torn: the group never ran
            // A group that is still pending here got no outcome before the next one began, so it
            // must enter the alternatives before pending is overwritten.
            doubt();
            pending.assign(recs.begin() + static_cast<long>(i) + 1, recs.begin() + static_cast<long>(i + 1 + r.Extra));
            for (const SLogRec& p : pending)
                out.MaxVersion = std::max(out.MaxVersion, p.Version);
            i += 1 + r.Extra;
        } else if (r.Type == 'A') {
            // The engine confirmed the group, so each selector in it drops its older alternatives,
            // those from earlier doubts included.
            for (const SLogRec& p : pending)
                out.Allowed[KeyOf(Sel(p.Class, p.Oid))] = {AltOf(p)};
            pending.clear();
            // Only an ack clears this. 'X' records leave it in place, so a writer killed halfway
            // through settling a group still checks the whole group at its next start.
            out.LastDoubt.clear();
            ++i;
        } else if (r.Type == 'F') {
            // A reported failure does not prove that nothing was applied, so the group is treated
            // like one without an outcome.
            ++out.Failures;
            doubt();
            ++i;
        } else if (r.Type == 'X') {
            // The pending group is folded in first and then overruled for this one selector by
            // what was read; its other selectors stay in doubt until their own 'X' follows.
            doubt();
            out.Allowed[KeyOf(Sel(r.Class, r.Oid))] = {r.Version ? SAlt {true, r.Version, r.Size} : SAlt {}};
            ++i;
        } else {
            // An unknown type ends the replay. Nothing from here on counts as valid.
            break;
        }
        // Moved on only after a whole group or outcome, so a cut at this length does not part a
        // header from its intents.
        out.ValidBytes = i * sizeof(SLogRec);
    }
    // A log that ends after the intents is the mark of a kill during the engine's call or before
    // its ack was written.
    doubt();
    return out;
}

// ---- A child process.

class CChild {
public:
    // The incarnation is part of the seed, so a restarted child goes on with other operations
    // instead of repeating those before the kill.
    CChild(const SLiveConfig& cfg, SShared& shared, const std::string& db, uint32_t index, uint64_t incarnation)
        : Cfg(cfg), Shared(shared), Db(db), Index(index),
          R {cfg.Seed * 0x9E3779B97F4A7C15ull + index * 7919 + incarnation * 104729}
    {
    }
    int RunWriter();
    int RunReader();

private:
    // Notes a fault (stderr and the faults file) and returns the exit status.
    int Fault(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    void Done(ELiveOp kind)
    {
        Shared.Ops[kind]++;
        Shared.Progress++;
    }
    bool OpenDb(bool readOnly);

    // Writer steps.
    bool Log(const std::vector<SLogRec>& recs);
    int Settle(const std::vector<uint64_t>& keys, const std::vector<SLogRec>& group);
    int WriterStep();
    Sel PickSel() { return Sel(Class(), 1 + R.Below(Cfg.OidsPerWriter)); }
    // Each writer writes one class of its own. Own can therefore predict records exactly while
    // other writers run, and FinalCheck can join the logs without two of them naming one selector.
    uint16_t Class() const { return static_cast<uint16_t>(Index + 1); }
    uint32_t PickSize()
    {
        // Of 100 draws 4 give an empty payload, 8 give 1 to 17 bytes without a head, 58 give 18 to
        // 2017 bytes and 30 give 18 to 8192, so both sides of the head's length are met.
        const uint32_t p = R.Below(100);
        return p < 4 ? 0 : p < 12 ? 1 + R.Below(kHeadSize - 1) : p < 70 ? kHeadSize + R.Below(2000)
                                                                        : kHeadSize + R.Below(kMaxSize - kHeadSize + 1);
    }
    int CheckOwn(const Sel& sel, const char* when);

    // Reader steps.
    int ReaderStep();
    int LoneGet();
    int Listing();
    int ReadEach();
    int Check();

    const SLiveConfig& Cfg;
    SShared& Shared;
    std::string Db;
    uint32_t Index;
    Rng R;
    CVEKLogfile EngineLog; // before E, which writes to it until it is destroyed
    CVEKBlobDB E;
    // A writer's records, exactly.
    std::map<uint32_t, SAlt> Own;
    // Versions start at 1 because 0 in an 'X' record means absent.
    uint32_t NextVersion = 1;
    int LogFd = -1;
    std::vector<uint8_t> Buf;
    uint32_t OptimizeRuns = 0;
};

// The returned 2 is handed up through the step and the run function to become the exit status, by
// which the parent sees the child as failed. The text reaches the parent through the faults file,
// which it reads at the end.
int CChild::Fault(const char* fmt, ...)
{
    char text[1024];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    char line[1200];
    const int n = std::snprintf(line, sizeof line, "%s %u (pid %d): %s\n", Index >= Cfg.Writers ? "reader" : "writer",
                                Index, static_cast<int>(::getpid()), text);
    const std::string faults = Cfg.Dir + "/faults.txt";
    // Several children may report at once. O_APPEND puts each write at the current end of the
    // file, so one does not land on top of another.
    const int fd = ::open(faults.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    // snprintf returns the length the full line would have had, so the count is held to the 1199
    // characters that fit in front of the terminator.
    if (fd >= 0) {
        (void)!::write(fd, line, static_cast<size_t>(std::max(0, std::min(n, static_cast<int>(sizeof line) - 1))));
        ::close(fd);
    }
    std::fputs(line, stderr);
    return 2;
}

bool CChild::OpenDb(bool readOnly)
{
    if (Cfg.EngineLogs && EngineLog.Open(Cfg.Dir + "/engine-" + std::to_string(Index) + ".log", 64u << 20)) {
        EngineLog.SetVerbosity(1);
        E.SetLogFile(&EngineLog);
    }
    E.SetSyncLevel(Cfg.Sync);
    E.SetLockWait(30);
    // Two budgets: kErrInUse may come back 20 times, while a reader refused for a pending journal
    // waits up to 599 times 50 ms, about 30 s, without using up those tries. A writer that gets
    // kErrInterrupted has no such wait and reports a fault.
    for (int tries = 0, refused = 0; tries < 20;) {
        const uint32_t rc = E.Open(Db, readOnly);
        if (rc == kOk)
            return true;
        if (rc == kErrInterrupted && readOnly && ++refused < 600) {
            // A killed writer's journal waits for the next writer.
            Shared.Interrupted++;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            continue;
        }
        ++tries;
        if (rc != kErrInUse) {
            Fault("Open gave %u", rc);
            return false;
        }
    }
    Fault("Open kept answering kErrInUse");
    return false;
}

bool CChild::Log(const std::vector<SLogRec>& recs)
{
    const size_t n = recs.size() * sizeof(SLogRec);
    // One write carries the whole group, and a short write counts as failure. There is no sync: a
    // kill ends the process, but bytes the kernel has taken stay in the file, which is all that a
    // restart needs.
    return ::write(LogFd, recs.data(), n) == static_cast<ssize_t>(n);
}

// Reads each selector of keys, which the log left in doubt, keeps the value
// found when it is one of those allowed, and logs it; a group in doubt must
// be found all applied or not at all.
int CChild::Settle(const std::vector<uint64_t>& keys, const std::vector<SLogRec>& group)
{
    // The log is read anew because the records written since the start, the failed group among
    // them, decide what is allowed now.
    const SReplay replay = ReplayLog(Cfg.Dir + "/writer-" + std::to_string(Index) + ".log");
    for (uint64_t key : keys) {
        const Sel sel = SelOf(key);
        auto it = replay.Allowed.find(key);
        const std::vector<SAlt> alts = it == replay.Allowed.end() ? std::vector<SAlt> {SAlt {}} : it->second;
        uint32_t size = 0;
        SAlt found;
        uint32_t rc = E.GetSize(sel, size);
        if (rc == kOk) {
            // One byte more than needed, so the buffer is not empty for a record of length 0. The
            // length cannot change before the Get, since this process alone writes its class.
            Buf.assign(size + 1, 0);
            rc = E.Get(sel, Buf.data());
            if (rc != kOk)
                return Fault("reading %s in doubt gave %u", SelText(sel).c_str(), rc);
            bool matched = false;
            std::vector<uint8_t> want;
            for (const SAlt& a : alts)
                if (a.Present && a.Size == size) {
                    MakePayload(sel, a.Version, a.Size, want);
                    if (std::equal(want.begin(), want.end(), Buf.begin())) {
                        found = a;
                        matched = true;
                        break;
                    }
                }
            if (!matched) {
                Shared.Lost++;
                return Fault("%s in doubt holds %u bytes that are none of its %zu allowed values", SelText(sel).c_str(),
                             size, alts.size());
            }
        } else if (rc == kErrNoRecord) {
            // Absence is fine only where the log allows it. An acknowledged set without a later
            // removal in doubt leaves no absent alternative, so a missing record is a lost one.
            if (std::find(alts.begin(), alts.end(), SAlt {}) == alts.end()) {
                Shared.Lost++;
                return Fault("%s in doubt is missing, though it had to be present", SelText(sel).c_str());
            }
        } else {
            return Fault("GetSize of %s in doubt gave %u", SelText(sel).c_str(), rc);
        }
        SLogRec x;
        x.Type = 'X';
        x.Class = sel.Class;
        x.Oid = sel.Oid;
        x.Version = found.Present ? found.Version : 0;
        x.Size = found.Size;
        // The finding is logged before Own takes it over. A kill after this line leaves the
        // selector settled for the next start, and a kill before it leaves it in doubt to be read
        // again.
        if (!Log({x}))
            return Fault("cannot write the log");
        if (found.Present)
            Own[sel.Oid] = found;
        else
            Own.erase(sel.Oid);
    }
    if (!group.empty()) {
        // What each operation of the group would have left, against what
        // is there now (settled here or by an earlier start).
        size_t applied = 0;
        for (const SLogRec& g : group) {
            const auto it = Own.find(g.Oid);
            if ((it == Own.end() ? SAlt {} : it->second) == AltOf(g))
                ++applied;
        }
        Shared.InDoubt++;
        // For a group of 3, a count of 3 means it was applied and 0 that it was not; 1 or 2 would
        // mean that the engine split a group. The count relies on Own, so the loop over keys has
        // to run first.
        if (applied == group.size())
            Shared.InDoubtApplied++;
        else if (applied != 0)
            return Fault("a group of %zu operations in doubt is found %zu applied", group.size(), applied);
    }
    return 0;
}

// Compares a record with Own, the exact copy this writer keeps. Unlike Settle it allows one value
// only, which holds because WriterStep settles a failed group before it goes on.
int CChild::CheckOwn(const Sel& sel, const char* when)
{
    const auto it = Own.find(sel.Oid);
    const SAlt want = it == Own.end() ? SAlt {} : it->second;
    uint32_t size = 0;
    uint32_t rc = E.GetSize(sel, size);
    // Getting no turn says nothing about the record, so it is counted and not reported as a fault.
    if (rc == kErrInUse) {
        Shared.TurnTimeouts++;
        return 0;
    }
    if (rc == kErrNoRecord) {
        if (want.Present) {
            Shared.Lost++;
            return Fault("%s: %s (version %u) is missing", when, SelText(sel).c_str(), want.Version);
        }
        return 0;
    }
    if (rc != kOk)
        return Fault("%s: GetSize of %s gave %u", when, SelText(sel).c_str(), rc);
    if (!want.Present) {
        Shared.Lost++;
        return Fault("%s: removed %s is present (%u bytes)", when, SelText(sel).c_str(), size);
    }
    Buf.assign(size + 16, 0xA5);
    rc = E.Get(sel, Buf.data());
    if (rc != kOk)
        return Fault("%s: Get of %s gave %u", when, SelText(sel).c_str(), rc);
    std::vector<uint8_t> expect;
    MakePayload(sel, want.Version, want.Size, expect);
    // The sizes are compared first: std::equal reads as many bytes as expected, and a shorter
    // record's buffer might not have them.
    if (size != want.Size || !std::equal(expect.begin(), expect.end(), Buf.begin())) {
        Shared.Lost++;
        // The last word of the message tells two failures apart: "yes" means a whole payload of
        // this selector, such as an older version come back, and "no" means bytes that no write of
        // it gives.
        return Fault("%s: %s holds %u bytes, not version %u of %u bytes (read as its own: %s)", when,
                     SelText(sel).c_str(), size, want.Version, want.Size, PayloadOk(sel, Buf.data(), size) ? "yes" : "no");
    }
    return 0;
}

// The log is replayed and cut before the database is opened, and doubtful records are settled
// before the first step. WriterStep depends on this, since it judges reads and removals by Own.
int CChild::RunWriter()
{
    const std::string logPath = Cfg.Dir + "/writer-" + std::to_string(Index) + ".log";
    SReplay replay = ReplayLog(logPath);
    LogFd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    // New records must start on a whole group. Three records and 7 stray bytes make 67 bytes;
    // without the cut to 60, what is appended would be read 7 bytes out of step.
    if (LogFd < 0 || ::ftruncate(LogFd, static_cast<off_t>(replay.ValidBytes)) != 0 ||
        ::lseek(LogFd, 0, SEEK_END) < 0)
        return Fault("cannot open the log");
    NextVersion = replay.MaxVersion + 1;
    if (!OpenDb(false))
        return 2;
    std::vector<uint64_t> doubtful;
    for (const auto& [key, alts] : replay.Allowed) {
        // One alternative is certain and goes straight into Own, or stays out of it when absent.
        // The others have to be read from the database first.
        if (alts.size() == 1) {
            if (alts[0].Present)
                Own[SelOf(key).Oid] = alts[0];
        } else {
            doubtful.push_back(key);
        }
    }
    if (const int rc = Settle(doubtful, replay.LastDoubt))
        return rc;
    while (!Shared.Stop.load()) {
        if (const int rc = WriterStep())
            return rc;
        // The first writer alone optimizes, beside the load of the others. The time of the last
        // run is shared, so a writer killed in the middle of one leaves it unchanged and tries
        // again soon after its restart.
        if (Index == 0 && Cfg.OptimizeEverySeconds > 0 &&
            (NowNs() - Shared.LastOptimizeNs.load()) / 1e9 > Cfg.OptimizeEverySeconds) {
            const auto t0 = TClock::now();
            // Process id and run number keep the name apart from a file that a killed run may have
            // left.
            const std::string temp = Cfg.Dir + "/opt-" + std::to_string(::getpid()) + "-" + std::to_string(++OptimizeRuns);
            const uint32_t rc = E.Optimize(temp, nullptr, 0);
            RaiseMax(Shared.MaxOptimizeUs, MicrosSince(t0));
            if (rc == kErrInUse) {
                Shared.TurnTimeouts++;
            } else if (rc != kOk || E.GetRebuildResult() != kOk) {
                return Fault("Optimize gave %u (rebuild %u)", rc, E.GetRebuildResult());
            } else if (!E.GetLostRecords().empty()) {
                Shared.Lost += E.GetLostRecords().size();
                return Fault("Optimize lost %zu records", E.GetLostRecords().size());
            } else {
                Done(kLiveOptimize);
            }
            // Also set when the turn did not come, so that the next attempt waits a full interval.
            Shared.LastOptimizeNs = NowNs();
        }
    }
    const uint32_t rc = E.Close();
    if (rc != kOk)
        return Fault("Close gave %u", rc);
    return 0;
}

// One random step: of 100 draws 45 set, 17 remove (or set while Own is empty), 25 read back and 13
// write a batch. Each change keeps one order: begin logs the intents, the engine is called,
// outcome logs the result and brings Own up to date.
int CChild::WriterStep()
{
    const uint32_t p = R.Below(100);
    const auto t0 = TClock::now();
    auto timed = [&] { RaiseMax(Shared.MaxWriterUs, MicrosSince(t0)); };
    // Writes the ack before Own changes. It returns 0 for a failed call too, once Settle has found
    // an allowed state, so callers look at rc again before they count the operation as done.
    auto outcome = [&](uint32_t rc, const std::vector<SLogRec>& group) -> int {
        timed();
        SLogRec o;
        o.Type = rc == kOk ? 'A' : 'F';
        o.Extra = rc;
        if (!Log({o}))
            return Fault("cannot write the log");
        if (rc == kOk) {
            for (const SLogRec& g : group)
                if (g.Type == 'S')
                    Own[g.Oid] = AltOf(g);
                else
                    Own.erase(g.Oid);
            return 0;
        }
        if (rc == kErrInUse)
            Shared.TurnTimeouts++;
        else
            Shared.WriteFailures++;
        std::fprintf(stderr, "writer %u: a group of %zu operations failed with %u\n", Index, group.size(), rc);
        std::vector<uint64_t> keys;
        for (const SLogRec& g : group)
            keys.push_back(KeyOf(Sel(g.Class, g.Oid)));
        // After a failure the database may hold the old values or the new ones, so it is read at
        // once and the next step starts from known records.
        return Settle(keys, group);
    };
    auto intent = [&](char type, const Sel& sel, uint32_t size) {
        SLogRec r;
        r.Type = static_cast<uint8_t>(type);
        r.Class = sel.Class;
        r.Oid = sel.Oid;
        if (type == 'S') {
            // Each set takes a fresh version, even one that fails later, so the payloads of two
            // attempts can be told apart by their heads.
            r.Version = NextVersion++;
            r.Size = size;
        }
        return r;
    };
    // Takes a copy because the 'B' header goes in front, while the caller still needs the bare
    // intents for outcome. Extra is counted before the insertion, so the header does not count
    // itself.
    auto begin = [&](std::vector<SLogRec> group) {
        SLogRec b;
        b.Type = 'B';
        b.Extra = static_cast<uint32_t>(group.size());
        group.insert(group.begin(), b);
        return Log(group);
    };
    std::vector<uint8_t> payload;
    if (p < 45 || (p < 62 && Own.empty())) {
        const Sel sel = PickSel();
        // Asked before the write, since outcome puts the selector into Own and a new record would
        // then look like an overwrite.
        const bool overwrite = Own.count(sel.Oid) != 0;
        const SLogRec r = intent('S', sel, PickSize());
        if (!begin({r}))
            return Fault("cannot write the log");
        MakePayload(sel, r.Version, r.Size, payload);
        const uint32_t rc = E.Set(sel, payload.data(), r.Size, R.Below(4) * 10);
        if (const int f = outcome(rc, {r}))
            return f;
        if (rc == kOk)
            Done(overwrite ? kLiveOverwrite : kLiveSet);
    } else if (p < 62) {
        auto it = Own.begin();
        std::advance(it, R.Below(static_cast<uint32_t>(Own.size())));
        const Sel sel(Class(), it->first);
        const SLogRec r = intent('R', sel, 0);
        if (!begin({r}))
            return Fault("cannot write the log");
        const uint32_t rc = E.Remove(sel);
        // Handled before outcome, which would take it for an ordinary failed write. Own holds the
        // record as present, so its absence is a loss. The iterator is still good here because
        // outcome has not yet erased the entry.
        if (rc == kErrNoRecord) {
            Shared.Lost++;
            return Fault("Remove: %s (version %u) is missing", SelText(sel).c_str(), it->second.Version);
        }
        if (const int f = outcome(rc, {r}))
            return f;
        if (rc == kOk)
            Done(kLiveRemove);
    } else if (p < 87) {
        const Sel sel = PickSel();
        if (const int f = CheckOwn(sel, "Get"))
            return f;
        timed();
        Done(kLiveWriterGet);
    } else {
        CVEKBlobDB::CBatch batch;
        std::vector<SLogRec> group;
        const uint32_t n = 2 + R.Below(6);
        for (uint32_t i = 0; i < n; ++i) {
            const Sel sel = PickSel();
            // A selector appears once in a group. With a set and a removal of the same one, only
            // the later could be found afterwards and a fully applied group would look split. The
            // 2 to 7 draws can therefore give fewer operations, but at least one.
            if (std::any_of(group.begin(), group.end(), [&](const SLogRec& g) { return g.Oid == sel.Oid; }))
                continue;
            if (Own.count(sel.Oid) && R.Chance(35)) {
                group.push_back(intent('R', sel, 0));
                batch.Remove(sel);
            } else {
                group.push_back(intent('S', sel, PickSize()));
                MakePayload(sel, group.back().Version, group.back().Size, payload);
                batch.Set(sel, payload.data(), group.back().Size, R.Below(3) * 10);
            }
        }
        // The whole group is logged before the batch runs; a kill inside WriteBatch then leaves a
        // list of what to look for.
        if (!begin(group))
            return Fault("cannot write the log");
        const uint32_t rc = E.WriteBatch(batch);
        if (const int f = outcome(rc, group))
            return f;
        if (rc == kOk)
            Done(kLiveBatch);
    }
    return 0;
}

// A reader keeps no log and no copy of the records, so a restart needs nothing but a new open.
int CChild::RunReader()
{
    if (!OpenDb(true))
        return 2;
    while (!Shared.Stop.load())
        if (const int rc = ReaderStep())
            return rc;
    (void)E.Close();
    return 0;
}

int CChild::ReaderStep()
{
    const uint32_t p = R.Below(100);
    // Out of 100 draws 68 are single reads, 22 listings, 7 full reads and 3 checks, so the costly
    // steps are the rare ones.
    return p < 68 ? LoneGet() : p < 90 ? Listing() : p < 97 ? ReadEach() : Check();
}

// The check of the command line, in this reader's process beside writers
// that run and are killed: the run never damages the database, so anything
// but ok (or a pending journal of a killed writer, or no turn in time) is
// an untrue verdict.
int CChild::Check()
{
    const auto t0 = TClock::now();
    // Works from the path and not through this reader's handle E, as a separate check would.
    const SVerifyResult v = VerifyDatabase(Db, SVerifyOptions {});
    RaiseMax(Shared.MaxReaderUs, MicrosSince(t0));
    if (v.Verdict == EVerdict::kInterrupted) {
        Shared.ChecksInterrupted++;
        return 0;
    }
    if (v.Verdict == EVerdict::kInUse) {
        Shared.ChecksInUse++;
        return 0;
    }
    if (v.Verdict != EVerdict::kOk) {
        std::string f;
        for (const std::string& s : v.Findings)
            f += "; " + s;
        // Fault formats into 1024 bytes, so the findings are cut to leave room for the words in
        // front.
        return Fault("the check beside the load says %s%s", VerdictName(v.Verdict), f.substr(0, 900).c_str());
    }
    Done(kLiveCheck);
    return 0;
}

// A read in a turn of its own: its length is not known beforehand, so the
// buffer takes the largest, and the payload's head (or the length before and
// after) tells how much to check.
int CChild::LoneGet()
{
    // Picks from the selectors of all writers, so the record may change or vanish between the
    // three calls below.
    const Sel sel(static_cast<uint16_t>(1 + R.Below(Cfg.Writers)), 1 + R.Below(Cfg.OidsPerWriter));
    const auto t0 = TClock::now();
    uint32_t before = 0, after = 0;
    uint32_t rc = E.GetSize(sel, before);
    if (rc == kOk) {
        // The fill byte marks what Get did not write. The 64 bytes beyond the largest payload show
        // an overrun, and the fill behind a short payload shows where it ended.
        Buf.assign(kMaxSize + 64, 0xA5);
        rc = E.Get(sel, Buf.data());
        // A record removed right after the Get has no second length to compare with. It is filed
        // as absent, an ordinary result here.
        if (rc == kOk)
            rc = E.GetSize(sel, after) == kOk ? kOk : kErrNoRecord;
    }
    RaiseMax(Shared.MaxReaderUs, MicrosSince(t0));
    if (rc == kErrInUse) {
        Shared.TurnTimeouts++;
        return 0;
    }
    if (rc == kErrInterrupted) {
        Shared.Interrupted++;
        return 0;
    }
    if (rc == kErrNoRecord) {
        Done(kLiveReaderGet);
        return 0;
    }
    if (rc != kOk) {
        Shared.BadReads++;
        return Fault("Get of %s gave %u", SelText(sel).c_str(), rc);
    }
    for (size_t i = kMaxSize; i < Buf.size(); ++i)
        if (Buf[i] != 0xA5) {
            Shared.BadReads++;
            return Fault("Get of %s wrote past %u bytes", SelText(sel).c_str(), kMaxSize);
        }
    // A payload of 18 bytes or more says its length; a shorter one is the
    // length before and after, unless the record changed twice in between.
    uint32_t len = HeadSize(sel, Buf.data(), kMaxSize);
    // Equal lengths below 18 on both sides of the Get are taken as the length read. With a head
    // present, its own length was used already, even if the record changed around the Get.
    if (len == 0 && before == after && before < kHeadSize) {
        len = before;
    } else if (len == 0) {
        // Looks for a short length that fits the bytes. If the record went from 5 to 12 to 900
        // bytes around the Get, n = 12 matches its payload and is followed by 32 untouched fill
        // bytes. That is plausible but not proof, so it is counted apart from the verified reads.
        for (uint32_t n = 0; n < kHeadSize; ++n)
            if (PayloadOk(sel, Buf.data(), n) && std::all_of(Buf.begin() + n, Buf.begin() + n + 32, [](uint8_t b) { return b == 0xA5; })) {
                Shared.Unverifiable++;
                return 0;
            }
        // Nothing fitted, neither a head nor a short payload. The length before is used for the
        // test below and for its message.
        len = before;
    }
    if (!PayloadOk(sel, Buf.data(), len)) {
        Shared.BadReads++;
        return Fault("Get of %s gave %u bytes never written for it (length %u before, %u after)", SelText(sel).c_str(),
                     len, before, after);
    }
    Done(kLiveReaderGet);
    return 0;
}

// A listing and reads of what it listed, in one hold: every listed record
// reads back with its listed length.
int CChild::Listing()
{
    const auto t0 = TClock::now();
    CVEKBlobDB::CReadHold hold(E);
    // Measures the wait for the hold alone; the listing and the reads after it are left out.
    RaiseMax(Shared.MaxReaderUs, MicrosSince(t0));
    if (hold.Result() == kErrInUse) {
        Shared.TurnTimeouts++;
        return 0;
    }
    if (hold.Result() == kErrInterrupted) {
        Shared.Interrupted++;
        return 0;
    }
    if (hold.Result() != kOk)
        return Fault("read hold gave %u", hold.Result().Code());
    std::vector<std::pair<Sel, uint32_t>> listed;
    uint32_t rc = E.ForEachRecord([&](const Sel& sel, uint32_t size) {
        listed.emplace_back(sel, size);
        return true;
    });
    if (rc != kOk)
        return Fault("ForEachRecord gave %u", rc);
    // Tests the names before any read: classes 1 to Writers, Oids from 1 up and at most 8192 bytes
    // are all that writers make.
    for (const auto& [sel, size] : listed)
        if (sel.Class < 1 || sel.Class > Cfg.Writers || sel.Oid < 1 || sel.Oid > Cfg.OidsPerWriter || size > kMaxSize) {
            Shared.BadReads++;
            return Fault("the listing names %s of %u bytes, never written", SelText(sel).c_str(), size);
        }
    // A sample of them, so that the hold stays short.
    const size_t reads = std::min<size_t>(listed.size(), 48);
    // Draws at random, so a record may be read twice. An empty listing gives no rounds, and the
    // list is then not indexed.
    for (size_t i = 0; i < reads; ++i) {
        const auto& [sel, size] = listed[R.Below(static_cast<uint32_t>(listed.size()))];
        Buf.assign(size + 16, 0xA5);
        rc = E.Get(sel, Buf.data());
        // Inside the hold a listed record must still be there, so even kErrNoRecord, harmless in
        // LoneGet, is a fault here.
        if (rc != kOk) {
            Shared.BadReads++;
            return Fault("listed %s gave %u within the same hold", SelText(sel).c_str(), rc);
        }
        // The byte behind the record must still be fill, which catches a Get that wrote more than
        // the listed length.
        if (!PayloadOk(sel, Buf.data(), size) || Buf[size] != 0xA5) {
            Shared.BadReads++;
            return Fault("listed %s (%u bytes) read bytes never written for it", SelText(sel).c_str(), size);
        }
    }
    Done(kLiveListing);
    return 0;
}

int CChild::ReadEach()
{
    const auto t0 = TClock::now();
    std::string bad;
    // Returning false ends the walk at the first bad record, whose name is kept for the message.
    const uint32_t rc = E.ReadEachRecord([&](const Sel& sel, const uint8_t* data, uint32_t size) {
        if (sel.Class < 1 || sel.Class > Cfg.Writers || size > kMaxSize || !PayloadOk(sel, data, size)) {
            bad = SelText(sel) + " of " + std::to_string(size) + " bytes";
            return false;
        }
        return true;
    });
    RaiseMax(Shared.MaxReaderUs, MicrosSince(t0));
    if (rc == kErrInUse) {
        Shared.TurnTimeouts++;
        return 0;
    }
    if (rc == kErrInterrupted) {
        Shared.Interrupted++;
        return 0;
    }
    // Tested before rc, so that the report names the record and not the code that a walk stopped
    // early gives.
    if (!bad.empty()) {
        Shared.BadReads++;
        return Fault("ReadEachRecord gave %s never written", bad.c_str());
    }
    if (rc != kOk) {
        Shared.BadReads++;
        return Fault("ReadEachRecord gave %u", rc);
    }
    Done(kLiveReadEach);
    return 0;
}

// ---- The parent.

struct SProc {
    // Indexes below Writers are writers and the rest readers. The index stays the same over
    // restarts, and with it a writer's class and log.
    uint32_t Index = 0;
    pid_t Pid = -1;
    uint64_t Incarnation = 0;
    // Set when a child ended without being killed by the load. It is then left down, so its fault
    // is not hidden by a restart.
    bool Failed = false;
};

pid_t Start(const SLiveConfig& cfg, SShared& shared, const std::string& db, SProc& p)
{
    // Text still buffered would be copied into the child with the rest of the memory, so the
    // buffers are emptied before the fork.
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Stays 3 when an exception ends the run, apart from the 2 of a reported fault. The child
        // leaves by _exit, so it runs none of the exit handlers inherited from the parent.
        int status = 3;
        try {
            CChild child(cfg, shared, db, p.Index, p.Incarnation);
            status = p.Index < cfg.Writers ? child.RunWriter() : child.RunReader();
        } catch (...) {
            std::fputs("a child raised an exception\n", stderr);
        }
        ::_exit(status);
    }
    p.Pid = pid;
    return pid;
}

// A file that is not there reads as empty, which for the faults file means that no child reported
// one.
std::string ReadAll(const std::string& path)
{
    std::string s;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
            s.append(buf, n);
        std::fclose(f);
    }
    return s;
}

// The database against every writer's log, then its health.
void FinalCheck(const SLiveConfig& cfg, const std::string& db, SLiveReport& rep)
{
    TAllowed allowed;
    for (uint32_t w = 0; w < cfg.Writers; ++w) {
        SReplay r = ReplayLog(cfg.Dir + "/writer-" + std::to_string(w) + ".log");
        // insert keeps the first entry for a key, but the writers' classes differ, so no key comes
        // twice.
        allowed.insert(r.Allowed.begin(), r.Allowed.end());
    }
    CVEKBlobDB e;
    e.SetLockWait(30);
    // Opened for writing: a reader would be refused beside the journal of a writer killed last.
    uint32_t rc = e.Open(db, false);
    if (rc != kOk) {
        rep.Faults.push_back("the final Open gave " + std::to_string(rc));
        return;
    }
    std::map<uint64_t, uint32_t> listed;
    rc = e.ForEachRecord([&](const Sel& sel, uint32_t size) {
        listed[KeyOf(sel)] = size;
        return true;
    });
    if (rc != kOk)
        rep.Faults.push_back("the final listing gave " + std::to_string(rc));
    rep.FinalRecords = listed.size();
    std::vector<uint8_t> got, want;
    for (const auto& [key, alts] : allowed) {
        const Sel sel = SelOf(key);
        const auto it = listed.find(key);
        const bool mayBeAbsent = std::find(alts.begin(), alts.end(), SAlt {}) != alts.end();
        if (it == listed.end()) {
            if (!mayBeAbsent) {
                ++rep.LostRecords;
                rep.Faults.push_back(SelText(sel) + " is missing");
            }
            continue;
        }
        // Room for one byte more, so the pointer is good for an empty record. The resize after the
        // Get brings back the true length, which the comparison with want needs.
        got.assign(it->second + 1, 0);
        rc = e.Get(sel, got.data());
        got.resize(it->second);
        bool matched = false;
        for (const SAlt& a : alts)
            if (a.Present && a.Size == it->second) {
                MakePayload(sel, a.Version, a.Size, want);
                matched = matched || (rc == kOk && got == want);
            }
        if (!matched) {
            // If the log allows some present value, the right one is gone and the record counts as
            // lost. If it allows absence alone, a removed record has come back and counts as
            // unexpected.
            const bool any = std::any_of(alts.begin(), alts.end(), [](const SAlt& a) { return a.Present; });
            if (any)
                ++rep.LostRecords;
            else
                ++rep.UnexpectedRecords;
            rep.Faults.push_back(SelText(sel) + (any ? " holds none of its acknowledged values" : " is present though removed") +
                                 " (Get " + std::to_string(rc) + ", " + std::to_string(it->second) + " bytes)");
        }
    }
    // The other direction: records in the database that no writer's log mentions.
    for (const auto& [key, size] : listed)
        if (!allowed.count(key)) {
            ++rep.UnexpectedRecords;
            rep.Faults.push_back(SelText(SelOf(key)) + " is present though never written (" + std::to_string(size) + " bytes)");
        }
    rc = e.Close();
    if (rc != kOk)
        rep.Faults.push_back("the final Close gave " + std::to_string(rc));

    // A kill never costs a self-repair.
    struct stat st {};
    if (::stat((db + ".log").c_str(), &st) == 0)
        rep.Faults.push_back("a repair ran: " + ReadAll(db + ".log").substr(0, 2000));
    // What killed or live writers leave is no damage: no rebuild keeps the
    // file as it was for it.
    rep.KeptDamaged = ::stat((db + ".damaged").c_str(), &st) == 0;
    if (rep.KeptDamaged)
        rep.Faults.push_back("a rebuild kept the healthy database as damaged: " +
                             ReadAll(db + ".log").substr(0, 2000));

    // Runs after the Close, so it judges the file as it was left and not beside an open handle.
    const SVerifyResult v = VerifyDatabase(db, SVerifyOptions {});
    if (v.Verdict != EVerdict::kOk) {
        std::string f = std::string("the check says ") + VerdictName(v.Verdict);
        for (const std::string& s : v.Findings)
            f += "; " + s;
        rep.Faults.push_back(f);
    }
    if (e.Open(db, false) == kOk) {
        std::ostringstream out;
        uint32_t errors = 0;
        rc = e.SelfTest(out, errors, nullptr, 0);
        // The return code, the error count and the closing words must agree; any one of them out
        // of line is a fault.
        if (rc != kOk || errors != 0 || out.str().find("Database is healthy!") == std::string::npos)
            rep.Faults.push_back("SelfTest gave " + std::to_string(rc) + " with " + std::to_string(errors) +
                                 " errors: " + out.str().substr(0, 2000));
        (void)e.Close();
    }
}

} // namespace

const char* LiveOpName(int kind)
{
    // The position is the ELiveOp value, so a new kind needs its name at the same place.
    static const char* const names[kLiveOpKinds] = {"set (new)", "set (overwrite)", "remove", "get (writer)",
                                                     "batch", "optimize", "get (reader)", "listing + gets",
                                                     "read each", "check"};
    return kind >= 0 && kind < kLiveOpKinds ? names[kind] : "?";
}

std::string SLiveReport::Summary() const
{
    std::ostringstream s;
    char line[160];
    std::snprintf(line, sizeof line, "seconds: %.1f\n", Seconds);
    s << line;
    for (int k = 0; k < kLiveOpKinds; ++k)
        s << "ops " << LiveOpName(k) << ": " << Ops[k] << "\n";
    s << "kills: " << Kills << "\nrestarts: " << Restarts << "\nin doubt at a restart: " << InDoubt
      << " (applied: " << InDoubtApplied << ")\nturn timeouts: " << TurnTimeouts
      << "\nwrite failures: " << WriteFailures << "\nreads refused beside a pending journal: " << Interrupted
      << "\nunverifiable reads: " << Unverifiable
      << "\nchecks interrupted: " << ChecksInterrupted << "\nchecks in use: " << ChecksInUse
      << "\nrebuild kept a damaged original: " << (KeptDamaged ? "yes" : "no") << "\n";
    std::snprintf(line, sizeof line, "max wait readers: %.1f ms\nmax wait writers: %.1f ms\nmax optimize: %.1f ms\n",
                  MaxReaderWaitMs, MaxWriterWaitMs, MaxOptimizeMs);
    s << line;
    s << "records at the end: " << FinalRecords << "\nbad reads: " << BadReads << "\nlost acknowledged records: "
      << LostRecords << "\nunexpected records: " << UnexpectedRecords << "\nfaults: " << Faults.size() << "\n";
    // The count stands before the list, and each fault is indented under it.
    for (const std::string& f : Faults)
        s << "  " << f << "\n";
    return s.str();
}

// Sets up, forks, watches, stops and then checks. Problems end up in the report's Faults, so an
// empty list is the sign of a good run. A writer log or faults.txt already in cfg.Dir would be
// read as part of this run.
SLiveReport RunLive(const SLiveConfig& cfg)
{
    SLiveReport rep;
    const std::string db = cfg.Dir + "/live.zud";
    {
        // Closed again before the first fork, so that no child inherits an open handle on the
        // database.
        CVEKBlobDB e;
        if (e.Create(db, kCompressFlag) != kOk || e.Close() != kOk) {
            rep.Faults.push_back("cannot create the database");
            return rep;
        }
    }
    // Mapped before the forks: a shared anonymous map has no name by which a child could find it
    // later.
    void* map = ::mmap(nullptr, sizeof(SShared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED) {
        rep.Faults.push_back("cannot map the shared counters");
        return rep;
    }
    // Constructed once, here. A restarted child uses the map as it stands, so the counters run on
    // over kills.
    SShared& shared = *new (map) SShared();
    // Without this the first writer would measure from 0 and might optimize right away instead of
    // after one interval.
    shared.LastOptimizeNs = NowNs();
    Rng r {cfg.Seed ^ 0x5DEECE66Dull};
    std::vector<SProc> procs(cfg.Writers + cfg.Readers);
    for (uint32_t i = 0; i < procs.size(); ++i) {
        procs[i].Index = i;
        Start(cfg, shared, db, procs[i]);
    }
    const auto t0 = TClock::now();
    const auto end = t0 + std::chrono::duration_cast<TClock::duration>(std::chrono::duration<double>(cfg.Seconds));
    auto lastProgress = TClock::now();
    uint64_t progress = 0;
    auto nextKill = TClock::now() + std::chrono::milliseconds(cfg.KillMinMs + r.Below(cfg.KillMaxMs - cfg.KillMinMs + 1));
    auto lastNote = TClock::now();
    auto reapOne = [&](SProc& p, int status) {
        p.Pid = -1;
        const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        // Before Stop even an exit with status 0 is a fault, since children run until told to
        // stop. After it only a non-zero status or a signal is. Kills made by the load are reaped
        // elsewhere and do not come through here.
        if (code != 0 || !shared.Stop.load()) {
            p.Failed = true;
            rep.Faults.push_back("child " + std::to_string(p.Index) + " ended with " +
                                 (WIFEXITED(status) ? "status " + std::to_string(code)
                                                    : "signal " + std::to_string(WTERMSIG(status))));
        }
    };
    while (TClock::now() < end) {
        ::usleep(5000);
        for (SProc& p : procs) {
            int status = 0;
            if (p.Pid > 0 && ::waitpid(p.Pid, &status, WNOHANG) == p.Pid)
                reapOne(p, status);
        }
        // Completed operations of all children together. Timeouts and refusals do not move it, so
        // children that merely keep retrying count as hung after HangSeconds.
        const uint64_t now = shared.Progress.load();
        if (now != progress) {
            progress = now;
            lastProgress = TClock::now();
        } else if (std::chrono::duration<double>(TClock::now() - lastProgress).count() > cfg.HangSeconds) {
            rep.Faults.push_back("no operation completed for " + std::to_string(cfg.HangSeconds) + " s: a hang");
            break;
        }
        if (cfg.Verbose && TClock::now() - lastNote > std::chrono::seconds(30)) {
            lastNote = TClock::now();
            std::fprintf(stderr, "%.0f s: %llu operations, %llu kills\n",
                         std::chrono::duration<double>(lastNote - t0).count(),
                         static_cast<unsigned long long>(now), static_cast<unsigned long long>(rep.Kills));
        }
        if (cfg.KillMaxMs == 0 || TClock::now() < nextKill)
            continue;
        // The next time is drawn before the victim is looked at, so a pick that turns out to be
        // down costs one turn and is not repeated at once.
        nextKill = TClock::now() + std::chrono::milliseconds(cfg.KillMinMs + r.Below(cfg.KillMaxMs - cfg.KillMinMs + 1));
        SProc& victim = procs[r.Below(static_cast<uint32_t>(procs.size()))];
        if (victim.Pid <= 0 || victim.Failed)
            continue;
        ::kill(victim.Pid, SIGKILL);
        int status = 0;
        // Waits until the process is gone before its successor starts; two writers with one index
        // would write to the same log and the same class.
        if (::waitpid(victim.Pid, &status, 0) != victim.Pid)
            continue;
        if (WIFEXITED(status)) { // it ended on its own before the signal
            reapOne(victim, status);
            continue;
        }
        ++rep.Kills;
        // Raised before Start, which passes it on into the new child's seed.
        ++victim.Incarnation;
        ++rep.Restarts;
        Start(cfg, shared, db, victim);
    }
    shared.Stop = 1;
    // One deadline for all children together, not one for each, so several hung ones do not add up
    // their waits.
    const auto stopBy = TClock::now() + std::chrono::duration<double>(cfg.HangSeconds);
    for (SProc& p : procs) {
        while (p.Pid > 0) {
            int status = 0;
            const pid_t got = ::waitpid(p.Pid, &status, WNOHANG);
            if (got == p.Pid) {
                reapOne(p, status);
            } else if (TClock::now() > stopBy) {
                rep.Faults.push_back("child " + std::to_string(p.Index) + " did not stop: a hang");
                ::kill(p.Pid, SIGKILL);
                (void)::waitpid(p.Pid, &status, 0);
                p.Pid = -1;
            } else {
                ::usleep(5000);
            }
        }
    }
    rep.Seconds = std::chrono::duration<double>(TClock::now() - t0).count();
    // The counters are copied out while the map still exists; it is unmapped below.
    for (int k = 0; k < kLiveOpKinds; ++k)
        rep.Ops[k] = shared.Ops[k].load();
    rep.InDoubt = shared.InDoubt.load();
    rep.InDoubtApplied = shared.InDoubtApplied.load();
    rep.TurnTimeouts = shared.TurnTimeouts.load();
    rep.Interrupted = shared.Interrupted.load();
    rep.WriteFailures = shared.WriteFailures.load();
    rep.Unverifiable = shared.Unverifiable.load();
    rep.ChecksInterrupted = shared.ChecksInterrupted.load();
    rep.ChecksInUse = shared.ChecksInUse.load();
    rep.BadReads = shared.BadReads.load();
    rep.LostRecords = shared.Lost.load();
    rep.MaxReaderWaitMs = shared.MaxReaderUs.load() / 1000.0;
    rep.MaxWriterWaitMs = shared.MaxWriterUs.load() / 1000.0;
    rep.MaxOptimizeMs = shared.MaxOptimizeUs.load() / 1000.0;
    shared.~SShared();
    ::munmap(map, sizeof(SShared));
    const std::string childFaults = ReadAll(cfg.Dir + "/faults.txt");
    std::istringstream lines(childFaults);
    for (std::string line; std::getline(lines, line);)
        rep.Faults.push_back(line);
    // Runs after the children are gone and the counters copied, since it adds to LostRecords and
    // an assignment after it would wipe out what it found.
    FinalCheck(cfg, db, rep);
    return rep;
}

} // namespace vlx::live
