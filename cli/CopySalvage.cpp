// copy and salvage: new databases made from an existing one, which is only
// ever read (under a shared lock) and never written.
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

// Opens src for reading under a shared lock (waiting as --wait says).
uint32_t OpenShared(const std::string& src, const Args& a, int& fd)
{
    IEnv& env = DefaultEnv();
    fd = env.Open(src, O_RDONLY, 0);
    if (fd < 0)
        return FileErrorCode(-fd);
    const int r = LockSharedWaiting(env, fd, WaitSeconds(a));
    if (r < 0) {
        env.Close(fd);
        fd = -1;
        return r == -EWOULDBLOCK ? kCliInUse : FileErrorCode(-r);
    }
    return 0;
}

struct SFdCloser {
    int fd;
    ~SFdCloser()
    {
        if (fd >= 0)
            DefaultEnv().Close(fd); // the lock goes with it
    }
};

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

// Opens src under a shared lock (fd, held until it is closed) and copies it
// into a private file beside dst.
uint32_t Snapshot(const Args& a, const std::string& src, const std::string& dst, const char* what, int& fd,
                  CPrivateFile& copy, CProgressBar& bar)
{
    if (SameFile(src, dst))
        throw UsageError {"SRC and DST are the same file"};
    const uint32_t r = OpenShared(src, a, fd);
    return r != 0 ? r : PrivateCopy(fd, dst, what, copy, bar);
}

int Refused(uint32_t code, const std::string& src, const std::string& dst)
{
    FailWith(code);
    std::fprintf(stderr, "hint: 'zutools-cli salvage %s -o %s' rescues what can be read\n", src.c_str(), dst.c_str());
    return 1;
}

} // namespace

int CmdCopy(const Args& a)
{
    NeedArgs(a, 2, 2);
    const std::string& src = a.positional[0];
    const std::string& dst = a.positional[1];
    SFdCloser closer {-1};
    CProgressBar bar(ProgressWanted(a), "copy");
    CPrivateFile copy;
    uint32_t r = Snapshot(a, src, dst, ".copy", closer.fd, copy, bar);
    if (r != 0)
        return FailWith(r);
    DefaultEnv().Close(closer.fd);
    closer.fd = -1;

    SVerifyOptions opt;
    opt.JournalPath = src + ".jou";
    const SVerifyResult v = VerifyDatabase(copy.Path(), opt);
    switch (v.Verdict) {
    case EVerdict::kOk: break;
    case EVerdict::kNotADatabase: return FailWith(kErrBadId);
    case EVerdict::kError: return FailWith(FileErrorCode(EIO));
    default: return Refused(kErrCorrupted, src, dst);
    }
    CVEKBlobDB db;
    Configure(db);
    r = db.Open(copy.Path(), false);
    if (r != kOk)
        return FailWith(r);
    r = Rebuild(db, FolderOf(dst), bar);
    if (r != 0)
        return FailWith(r);
    r = db.Close();
    if (r != kOk)
        return FailWith(r);
    r = copy.CommitAs(dst);
    return r == 0 ? 0 : FailWith(r);
}

int CmdSalvage(const Args& a)
{
    NeedArgs(a, 1, 1);
    if (!a.Has("-o") || a.options.at("-o").empty())
        throw UsageError {"missing -o DST"};
    const std::string& src = a.positional[0];
    const std::string& dst = a.options.at("-o");
    SFdCloser closer {-1};
    CProgressBar bar(ProgressWanted(a), "salvage");
    CPrivateFile work;
    uint32_t r = Snapshot(a, src, dst, ".salvage", closer.fd, work, bar);
    if (r != 0)
        return FailWith(r);
    const int fd = closer.fd;
    // A pending journal goes with the copy, so that opening the copy rolls
    // the interrupted change back there, not in SRC.
    IEnv& env = DefaultEnv();
    const int jfd = env.Open(src + ".jou", O_RDONLY, 0);
    if (jfd >= 0) {
        const int out = env.Open(work.Path() + ".jou", O_RDWR | O_CREAT | O_EXCL, 0600);
        const int64_t size = env.Size(jfd);
        r = out < 0 ? FileErrorCode(-out) : CopyBytes(jfd, out, size < 0 ? 0 : static_cast<uint64_t>(size), nullptr);
        if (out >= 0)
            env.Close(out);
        env.Close(jfd);
        if (r != 0)
            return FailWith(r);
    }
    SVerifyOptions opt;
    opt.Quick = true;
    opt.JournalPath = work.Path() + ".jou";
    opt.ListRecords = true;
    const SVerifyResult named = VerifyDatabase(work.Path(), opt);
    if (named.Verdict == EVerdict::kNotADatabase) {
        FailWith(kErrBadId);
        return 4;
    }

    // The engine's own repair on the copy: journal rollback and self-repair
    // on open, then the optimizer's rebuild walking the record chain.
    CVEKBlobDB db;
    Configure(db);
    r = db.Open(work.Path(), false);
    if (!db.IsOpen())
        return FailWith(r);
    r = Rebuild(db, FolderOf(dst), bar);
    if (!db.IsOpen())
        return FailWith(r);
    // What the chain walk missed but SRC's index still finds.
    std::vector<uint8_t> plain;
    for (const SIndexedRecord& e : named.Indexed) {
        const Sel sel(e.Class, e.Oid);
        if (!db.HasRecord(sel) && ReadByEntry(fd, e, plain)) {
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
    std::vector<Sel> lost;
    for (const SIndexedRecord& e : named.Indexed) {
        uint32_t size = 0;
        if (db.GetSize(Sel(e.Class, e.Oid), size) != kOk || size != e.Size)
            lost.push_back(Sel(e.Class, e.Oid));
    }
    std::sort(lost.begin(), lost.end());
    uint64_t recovered = 0;
    (void)db.ForEachRecord([&](const Sel&, uint32_t) { return ++recovered, true; });
    r = db.Close();
    if (r != kOk)
        return FailWith(r);
    r = work.CommitAs(dst);
    if (r != 0)
        return FailWith(r);
    if (a.Has("--json")) {
        std::string line = "{\"recovered\": " + std::to_string(recovered) + ", \"lost\": [";
        for (size_t i = 0; i < lost.size(); ++i)
            line += (i ? ", [" : "[") + std::to_string(lost[i].Class) + ", " + std::to_string(lost[i].Oid) + "]";
        std::printf("%s]}\n", line.c_str());
    } else {
        std::printf("recovered %llu\n", static_cast<unsigned long long>(recovered));
        for (const Sel& s : lost)
            std::printf("lost %u %u\n", s.Class, s.Oid);
    }
    return lost.empty() ? 0 : 1;
}

} // namespace vlx
