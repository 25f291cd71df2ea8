#include "CliCommon.h"

#include <cerrno>
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <iterator>
#include <sys/stat.h>
#include <vector>

#include "ErrorText.h"
#include "Progress.h"
#include "ResultCodes.h"
#include "TempRegistry.h"
#include "ResultText.h"
#include "ZUException.h"

namespace vlx {

std::string CliResultText(uint32_t code)
{
    switch (code) {
#define VLX_CLI_CODE(value, name, text)                                                                     \
    case name: return text;
    VLX_CLI_CODES(VLX_CLI_CODE)
#undef VLX_CLI_CODE
    default: return ResultText(code);
    }
}

namespace {

// The codes only the command line meets: their short text says it all.
bool IsCliOwnCode(uint32_t code)
{
    switch (code) {
#define VLX_CLI_CODE(value, name, text)                                                                     \
    case name: return true;
    VLX_CLI_CODES(VLX_CLI_CODE)
#undef VLX_CLI_CODE
    default: return false;
    }
}

} // namespace

int Fail(const SErrorContext& ctx)
{
    const std::string text = IsCliOwnCode(ctx.code) ? CliResultText(ctx.code) : CliErrorText(ctx);
    std::fprintf(stderr, "error %u: %s\n", ctx.code, text.c_str());
    return 1;
}

int Fail(uint32_t code, const std::string& file)
{
    SErrorContext ctx;
    ctx.code = code;
    ctx.file = file;
    return Fail(ctx);
}

int FailSaying(uint32_t code, const std::string& sentence)
{
    std::fprintf(stderr, "error %u: %s. %s\n", code, CliResultText(code).c_str(), sentence.c_str());
    return 1;
}

int FailLeftOut(const std::string& db, size_t count, const std::string& into)
{
    return FailSaying(kErrCorrupted, std::to_string(count) + " record(s) of " + db +
                                         " could not be read and are not in " + into + "; 'zutools-cli check " + db +
                                         "' names the damage");
}

void Warn(const std::string& text)
{
    std::fprintf(stderr, "warning: %s\n", text.c_str());
}

void WarnLeftOut(const std::string& db, const CVEKBlobDB::SSelector& sel, const std::string& into)
{
    Warn("record " + std::to_string(sel.Class) + " " + std::to_string(sel.Oid) + " of " + db +
         " cannot be read (" + CliResultText(kErrCorrupted) + "): left out" + (into.empty() ? "" : " of " + into));
}

int FailOpen(const CVEKBlobDB& db, uint32_t code, const std::string& file)
{
    SErrorContext ctx;
    ctx.code = code;
    ctx.file = file;
    if (!db.GetShareRefusal().empty())
        ctx.instead = db.GetShareRefusal() + ".";
    return Fail(ctx);
}

uint32_t OpenForReading(CVEKBlobDB& db, const std::string& path)
{
    const uint32_t r = db.Open(path, true);
    if (r == kOk)
        return r;
    SErrorContext ctx;
    ctx.code = r;
    ctx.file = path;
    if (!db.GetShareRefusal().empty())
        ctx.instead = db.GetShareRefusal() + ".";
    // The failed open may still hold the file (and a lock on it): the look
    // at the damage needs it let go.
    (void)db.Close();
    if (RepairNeedsWriteAccess(r, path)) {
        // A write's error would only hide the damage behind it.
        if (r >= kFileErrorBase || r == kErrRename)
            ctx.code = kErrCorrupted;
        ctx.cannotRepair = true;
    }
    Fail(ctx);
    return ctx.code;
}

uint32_t g_lockWait = 0;
ESyncLevel g_syncLevel = kSyncNormal;

void Configure(CVEKBlobDB& db)
{
    db.SetLockWait(g_lockWait);
    db.SetSyncLevel(g_syncLevel);
}

std::string NameOf(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

namespace {
// The file itself and what the engine may make beside it: a journal, a
// repair report, a rebuild's backup and index, the original a repair keeps.
const char* const kBeside[] = {"", ".jou", ".log", ".old", ".idx", ".damaged"};
} // namespace

CPrivateFile::~CPrivateFile()
{
    CloseFd();
    if (!m_path.empty()) {
        IEnv& env = DefaultEnv();
        for (const char* extra : kBeside)
            env.Unlink(m_path + extra);
        Forget();
    }
    // Once more at the end: a run killed just before this one began may
    // still have been going down then, its files still locked.
    if (!m_prefix.empty())
        RemoveDeadOnes();
}

void CPrivateFile::RemoveDeadOnes() const
{
    std::vector<std::string> suffixes(std::begin(kBeside) + 1, std::end(kBeside));
    suffixes.push_back(".rebuild*"); // a rebuild of the private file, and its index
    suffixes.push_back(".zumove*");  // a rebuild's copy staged beside it
    RemoveDeadTempFiles(DefaultEnv(), m_folder, {m_prefix}, suffixes);
}

uint32_t CPrivateFile::Make(const std::string& folder, const std::string& prefix)
{
    IEnv& env = DefaultEnv();
    // What runs of this command that were killed left beside the same
    // target goes first; files of live runs are held and stay.
    m_folder = folder;
    m_prefix = prefix;
    RemoveDeadOnes();
    // A stop signal between the creation and the registration would leave
    // the file behind: the signals wait until both are done.
    CStopSignalsHeld held;
    const int hold = MakeLockedTemp(env, folder, prefix, m_path);
    if (hold < 0) {
        m_path.clear();
        return FileErrorCode(-hold);
    }
    // The file stays locked through a descriptor of its own until it is
    // renamed into place or removed: the writes go through another one.
    const int fd = env.Open(m_path, O_RDWR, 0);
    if (fd < 0) {
        env.Unlink(m_path);
        env.Close(hold);
        m_path.clear();
        return FileErrorCode(-fd);
    }
    HoldFile(m_path, env, hold);
    for (const char* extra : kBeside)
        RegisterTempFile(m_path + extra);
    m_fd = fd;
    return 0;
}

void CPrivateFile::Forget()
{
    ReleaseHeld(m_path);
    for (const char* extra : kBeside)
        UnregisterTempFile(m_path + extra);
    m_path.clear();
}

void CPrivateFile::CloseFd()
{
    if (m_fd >= 0)
        DefaultEnv().Close(m_fd);
    m_fd = -1;
}

uint32_t CPrivateFile::CommitAs(const std::string& target)
{
    IEnv& env = DefaultEnv();
    CloseFd();
    const int fd = env.Open(m_path, O_RDWR, 0);
    if (fd < 0)
        return FileErrorCode(-fd);
    // A file that replaces another keeps that file's access rights; a new
    // one gets the rights a newly created file would get.
    SFileStat st;
    int r;
    if (env.Stat(target, st) == 0) {
        r = env.FChmod(fd, st.Mode & 07777);
    } else {
        const mode_t mask = umask(0);
        umask(mask);
        r = env.FChmod(fd, 0666 & ~mask);
    }
    if (r >= 0)
        r = env.Sync(fd);
    env.Close(fd);
    if (r >= 0)
        r = env.Rename(m_path, target);
    if (r < 0)
        return FileErrorCode(-r);
    for (const char* extra : kBeside)
        if (*extra)
            env.Unlink(m_path + extra);
    Forget();
    env.SyncFolder(FolderOf(target));
    return 0;
}

uint32_t CopyBytes(int from, int to, uint64_t size, CProgressBar* bar)
{
    IEnv& env = DefaultEnv();
    std::vector<uint8_t> buf(1 << 20);
    for (uint64_t pos = 0; pos < size;) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), size - pos));
        const int64_t got = env.PRead(from, buf.data(), want, pos);
        if (got <= 0)
            return FileErrorCode(got < 0 ? static_cast<int>(-got) : EIO);
        for (int64_t put = 0; put < got;) {
            const int64_t w = env.PWrite(to, buf.data() + put, static_cast<size_t>(got - put), pos + static_cast<uint64_t>(put));
            if (w <= 0)
                return FileErrorCode(w < 0 ? static_cast<int>(-w) : EIO);
            put += w;
        }
        pos += static_cast<uint64_t>(got);
        if (bar)
            bar->Update(pos, size);
    }
    return 0;
}

} // namespace vlx
