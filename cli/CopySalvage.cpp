// copy and salvage: new databases made from an existing one, which is only
// ever read (within a read turn, whoever else has it open) and never
// written.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <vector>
#include <zstd.h>

#include "CliCommon.h"
#include "Json.h"
#include "Progress.h"
#include "VEKBlobDB.h"
#include "Verify.h"
#include "ZUException.h"

namespace vlx {
namespace {

using Sel = CVEKBlobDB::SSelector;

void OnOptimizeProgress(ECBMessage kind, uint32_t a, uint32_t, std::uintptr_t value, const char*)
{
    if (kind == kCbProgress)
        reinterpret_cast<CProgressBar*>(value)->Update(a, 100);
}

// Rebuilds the open database densely in place (the optimizer's rebuild);
// 0 when the rebuilt file is open, else a code.
uint32_t Rebuild(CVEKBlobDB& db, const std::string& folder, CProgressBar& bar)
{
    CPrivateFile temp;
    uint32_t r = temp.Make(folder, NameOf(db.GetFileName()) + ".rebuild");
    if (r != 0)
        return r;
    temp.CloseFd();
    const uint32_t started = static_cast<uint32_t>(std::time(nullptr));
    r = db.Optimize(temp.Path(), OnOptimizeProgress, reinterpret_cast<std::uintptr_t>(&bar));
    bar.Finish();
    if (!db.IsOpen())
        return r != kOk ? r : kErrNotOpen;
    // The optimizer answers with its reopen's result, so a rebuild that failed
    // is told by the header: a rebuilt file's counters start again from 0.
    CVEKBlobDB::SStats h;
    r = db.GetStats(h);
    if (r != kOk)
        return r;
    if (h.LastOptimized + 1 < started || h.Sets != 0 || h.Allocs != 0 || h.Removes != 0 || h.ReAllocs != 0)
        return kErrCorrupted;
    return 0;
}

// Takes src for reading within a read turn (waiting as --wait says): no
// writer changes it until the turn is released.
uint32_t OpenShared(const std::string& src, const Args& a, CFileReadTurn& turn)
{
    const int r = turn.Take(src, WaitSeconds(a));
    if (r < 0) {
        turn.Release();
        if (r == -kNotRegularFile)
            return kErrBadId;
        return r == -EWOULDBLOCK ? kCliInUse : FileErrorCode(-r);
    }
    return 0;
}

// Copies the whole file behind fd into a new private file beside dst.
uint32_t PrivateCopy(int fd, const std::string& dst, const char* what, CPrivateFile& copy, CProgressBar& bar)
{
    uint32_t r = copy.Make(FolderOf(dst), NameOf(dst) + what);
    if (r != 0)
        return r;
    const int64_t size = DefaultEnv().Size(fd);
    r = size < 0 ? FileErrorCode(static_cast<int>(-size)) : CopyBytes(fd, copy.Fd(), static_cast<uint64_t>(size), &bar);
    bar.Finish();
    copy.CloseFd();
    return r;
}

bool SameFile(const std::string& a, const std::string& b)
{
    char ra[PATH_MAX], rb[PATH_MAX];
    return realpath(a.c_str(), ra) && realpath(b.c_str(), rb) && std::string(ra) == rb;
}

// Reads a record straight from src by its index entry; true when the record
// header agrees with the entry and the payload reads back at its size.
bool ReadByEntry(int fd, const SIndexedRecord& e, std::vector<uint8_t>& plain)
{
    IEnv& env = DefaultEnv();
    const int64_t fileSize = env.Size(fd);
    if (fileSize < 0 || e.Offset > static_cast<uint64_t>(fileSize) ||
        static_cast<uint64_t>(fileSize) - e.Offset < kRecordHeaderSize + uint64_t(e.CmprSize))
        return false; // a damaged entry: nothing is made room for before this
    uint8_t raw[kRecordHeaderSize];
    if (env.PRead(fd, raw, sizeof raw, e.Offset) != static_cast<int64_t>(sizeof raw))
        return false;
    if (!RecordHeaderAgrees(e, raw))
        return false;
    SRecordHeader h;
    h.Decode(raw);
    std::vector<uint8_t> stored(h.CmprSize);
    if (h.CmprSize > 0 &&
        env.PRead(fd, stored.data(), stored.size(), e.Offset + kRecordHeaderSize) != static_cast<int64_t>(stored.size()))
        return false;
    if (h.CmprSize == h.Size) {
        plain.swap(stored);
        return true;
    }
    // The frame names its content size: checked before making room for it.
    if (ZSTD_getFrameContentSize(stored.data(), stored.size()) != h.Size)
        return false;
    plain.resize(h.Size);
    const size_t n = ZSTD_decompress(plain.data(), plain.size(), stored.data(), stored.size());
    return !ZSTD_isError(n) && n == h.Size;
}

// Copies SRC's journal, when it has one, beside the private copy at work.
uint32_t CopyJournal(const std::string& src, const std::string& work)
{
    IEnv& env = DefaultEnv();
    // The journal lies beside the file SRC names, through a link too.
    const int jfd = OpenRegular(env, ResolveLinks(env, src) + ".jou", O_RDONLY);
    if (jfd < 0)
        return 0;
    const int out = env.Open(work + ".jou", O_RDWR | O_CREAT | O_EXCL, 0600);
    const int64_t size = env.Size(jfd);
    const uint32_t r =
        out < 0 ? FileErrorCode(-out) : CopyBytes(jfd, out, size < 0 ? 0 : static_cast<uint64_t>(size), nullptr);
    if (out >= 0)
        env.Close(out);
    env.Close(jfd);
    return r;
}

// Takes src within a read turn (held until it is released) and copies it
// into a private file beside dst, with src's journal when it has one.
// 0, or the code and in failedOn the file it was met on: none for the
// in-use answer, whose line scripts know as it is.
uint32_t Snapshot(const Args& a, const std::string& src, const std::string& dst, const char* what,
                  CFileReadTurn& turn, CPrivateFile& copy, CProgressBar& bar, std::string& failedOn)
{
    if (SameFile(src, dst))
        throw UsageError {"SRC and DST are the same file"};
    uint32_t r = OpenShared(src, a, turn);
    if (r != 0) {
        failedOn = r == kCliInUse ? std::string() : src;
        return r;
    }
    failedOn = dst;
    r = PrivateCopy(turn.Fd(), dst, what, copy, bar);
    if (r != 0)
        return r;
    failedOn = src;
    return CopyJournal(src, copy.Path());
}

// Completes a rebuilt db from SRC (open at srcFd) by SRC's index: takes in
// what the chain walk missed but an entry still finds, drops what cannot be
// read back, and names in lost (sorted) the selectors of indexed that db
// does not hold at their size. The records db holds.
uint64_t Rescue(CVEKBlobDB& db, int srcFd, const std::vector<SIndexedRecord>& indexed, std::vector<Sel>& lost)
{
    // What the chain walk missed but SRC's index still finds.
    std::vector<uint8_t> plain;
    for (const SIndexedRecord& e : indexed) {
        const Sel sel(e.Class, e.Oid);
        if (!db.HasRecord(sel) && ReadByEntry(srcFd, e, plain)) {
            // A record that cannot be stored is missing from DST, so it counts as lost.
            static const uint8_t kNothing = 0;
            (void)db.Set(sel, plain.empty() ? &kNothing : plain.data(), static_cast<uint32_t>(plain.size()), 0);
        }
    }
    // A record that cannot be read back is not recovered.
    std::vector<Sel> unreadable;
    (void)db.ForEachRecord([&](const Sel& sel, uint32_t size) {
        plain.resize(size > 0 ? size : 1);
        if (db.Get(sel, plain.data()) != kOk)
            unreadable.push_back(sel);
        return true;
    });
    for (const Sel& s : unreadable)
        (void)db.Remove(s); // what stays unreadable is counted as lost below
    lost.clear();
    for (const SIndexedRecord& e : indexed) {
        uint32_t size = 0;
        if (db.GetSize(Sel(e.Class, e.Oid), size) != kOk || size != e.Size)
            lost.push_back(Sel(e.Class, e.Oid));
    }
    std::sort(lost.begin(), lost.end());
    uint64_t recovered = 0;
    (void)db.ForEachRecord([&](const Sel&, uint32_t) { return ++recovered, true; });
    return recovered;
}

int Refused(uint32_t code, const std::string& src, const std::string& dst)
{
    Fail(code, src);
    std::fprintf(stderr, "hint: 'zutools-cli salvage %s -o %s' rescues what can be read\n", src.c_str(), dst.c_str());
    return 1;
}

} // namespace

int CmdCopy(const Args& a)
{
    NeedArgs(a, 2, 2);
    const std::string& src = a.positional[0];
    const std::string& dst = a.positional[1];
    // SRC stays within its read turn while it may still be read: the file
    // and its journal are copied in one state of the database, and records
    // that only its index still finds are read from that same state.
    // Through a symbolic link DST is made where the link points; the link
    // stays.
    const std::string dstFile = ResolveLinks(DefaultEnv(), dst);
    CFileReadTurn turn;
    CProgressBar bar(ProgressWanted(a), "copy");
    CPrivateFile copy;
    std::string failedOn;
    uint32_t r = Snapshot(a, src, dstFile, ".copy", turn, copy, bar, failedOn);
    if (r != 0)
        return Fail(r, failedOn);

    // An interrupted change is rolled back in the copy, as a writable open
    // of SRC would do; a journal the open would refuse makes SRC damaged.
    const std::string journal = copy.Path() + ".jou";
    switch (JudgeJournal(journal)) {
    case EJournalState::kPending: {
        Warn(src + ": interrupted (journal pending): " + dst +
             " holds it with the interrupted change rolled back, as a writable open would; " + src +
             " itself is left as it is until a writing command opens it");
        CVEKBlobDB replay;
        Configure(replay);
        r = replay.Open(copy.Path(), false);
        (void)replay.Close();
        if (r == kErrBadId)
            return Fail(r, src);
        if (r != kOk)
            return Refused(r, src, dst);
        break;
    }
    case EJournalState::kDamaged: return Refused(kErrJournalDamaged, src, dst);
    default: break;
    }

    SVerifyOptions opt;
    opt.JournalPath = journal;
    opt.ListRecords = true;
    const SVerifyResult v = VerifyDatabase(copy.Path(), opt);
    switch (v.Verdict) {
    case EVerdict::kOk:
    case EVerdict::kDamaged: break;
    case EVerdict::kNotADatabase: return Fail(kErrBadId, src);
    case EVerdict::kError: return Fail(FileErrorCode(EIO), src);
    default: return Refused(kErrCorrupted, src, dst);
    }
    // A healthy SRC is not read again: its writers may go on while the
    // copy is rebuilt.
    if (v.Verdict == EVerdict::kOk)
        turn.Release();
    CVEKBlobDB db;
    Configure(db);
    r = db.Open(copy.Path(), false);
    // A header or an index that the open had to repair is damage beyond a
    // record: that is salvage's work.
    if (r != kOk)
        return v.Verdict == EVerdict::kOk ? Fail(r, src) : Refused(r, src, dst);
    r = Rebuild(db, FolderOf(dstFile), bar);
    if (r != 0)
        return Fail(r, dst);
    // Records whose entry finds no readable record (what a crash can leave
    // unsettled) are left out of the copy and named; the rest is copied.
    std::vector<Sel> lost;
    if (v.Verdict == EVerdict::kDamaged)
        (void)Rescue(db, turn.Fd(), v.Indexed, lost);
    r = db.Close();
    if (r != kOk)
        return Fail(r, dst);
    r = copy.CommitAs(dstFile);
    if (r != 0)
        return Fail(r, dst);
    if (v.Verdict == EVerdict::kOk)
        return 0;
    if (lost.empty()) {
        // DST holds every record, but SRC is damaged: no success.
        Warn(src + " is damaged ('zutools-cli check " + src + "' names it); every record its index names is in " +
             dst);
        std::fprintf(stderr, "hint: 'zutools-cli salvage %s -o %s' rescues what can be read\n", src.c_str(),
                     dst.c_str());
        return 1;
    }
    for (const Sel& s : lost)
        WarnLeftOut(src, s, dst);
    return FailLeftOut(src, lost.size(), dst);
}

int CmdSalvage(const Args& a)
{
    NeedArgs(a, 1, 1);
    if (!a.Has("-o") || a.options.at("-o").empty())
        throw UsageError {"missing -o DST"};
    const std::string& src = a.positional[0];
    const std::string& dst = a.options.at("-o");
    const std::string dstFile = ResolveLinks(DefaultEnv(), dst);
    // SRC stays within its read turn to the end: records that only its
    // index still finds are read from the state the copy was made of.
    CFileReadTurn turn;
    CProgressBar bar(ProgressWanted(a), "salvage");
    CPrivateFile work;
    // A pending journal goes with the copy, so that opening the copy rolls
    // the interrupted change back there, not in SRC.
    std::string failedOn;
    uint32_t r = Snapshot(a, src, dstFile, ".salvage", turn, work, bar, failedOn);
    if (r == kErrBadId) {
        Fail(r, failedOn);
        return 4;
    }
    if (r != 0)
        return Fail(r, failedOn);
    const int fd = turn.Fd();
    IEnv& env = DefaultEnv();
    SVerifyOptions opt;
    opt.Quick = true;
    opt.JournalPath = work.Path() + ".jou";
    opt.ListRecords = true;
    SVerifyResult named = VerifyDatabase(work.Path(), opt);
    if (named.Verdict == EVerdict::kNotADatabase) {
        Fail(kErrBadId, src);
        return 4;
    }
    const EJournalState journal = JudgeJournal(work.Path() + ".jou");
    if (journal == EJournalState::kPending)
        Warn(src + ": interrupted (journal pending): " + dst +
             " holds it with the interrupted change rolled back, as a writable open would; " + src +
             " itself is left as it is");
    if (journal == EJournalState::kDamaged) {
        // The open would refuse the copy: the rescue goes on without it.
        Warn("the journal of " + src + " is damaged, so its interrupted change cannot be rolled back; " + dst +
             " holds what " + src + " holds as it is");
        env.Unlink(work.Path() + ".jou");
    }

    // The engine's own repair on the copy: journal rollback and self-repair
    // on open, then the optimizer's rebuild walking the record chain.
    CVEKBlobDB db;
    Configure(db);
    r = db.Open(work.Path(), false);
    if (journal == EJournalState::kPending && r == kOk) {
        // What the index names once the change is rolled back is what
        // could be lost; the entries of the unfinished change are not.
        (void)db.Close();
        named = VerifyDatabase(work.Path(), opt);
        r = db.Open(work.Path(), false);
    }
    if (!db.IsOpen())
        return Fail(r, src);
    r = Rebuild(db, FolderOf(dstFile), bar);
    if (!db.IsOpen())
        return Fail(r, dst);
    std::vector<Sel> lost;
    const uint64_t recovered = Rescue(db, fd, named.Indexed, lost);
    r = db.Close();
    if (r != kOk)
        return Fail(r, dst);
    r = work.CommitAs(dstFile);
    if (r != 0)
        return Fail(r, dst);
    // An index that could not be read whole names fewer records than SRC
    // held: the records lost cannot all be named, so none is promised.
    const bool counted = named.IndexWhole;
    if (a.Has("--json")) {
        std::string line = "{\"recovered\": " + std::to_string(recovered) + ", \"lost\": ";
        if (!counted) {
            line += "null";
        } else {
            line += "[";
            for (size_t i = 0; i < lost.size(); ++i)
                line += (i ? ", [" : "[") + std::to_string(lost[i].Class) + ", " + std::to_string(lost[i].Oid) + "]";
            line += "]";
        }
        std::printf("%s}\n", line.c_str());
    } else {
        std::printf("recovered %llu\n", static_cast<unsigned long long>(recovered));
        for (const Sel& s : lost)
            std::printf("lost %u %u\n", s.Class, s.Oid);
        if (!counted)
            std::printf("lost unknown: the index of %s is damaged or cut off, so the records lost cannot all be "
                        "named\n",
                        src.c_str());
    }
    if (!counted)
        return 1;
    return lost.empty() ? 0 : 1;
}

} // namespace vlx
