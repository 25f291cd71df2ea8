/*
 * Forwards file calls to a base environment, with a gate that counts operations and lets them
 * pass, fails them with a chosen errno or silently drops them. A dropped call still reports
 * success, so the caller runs on while the disk stays as it was at the stop. While power tracking
 * is on, changes that went through are also reported to the power model, which must learn an
 * existing path before the base changes it. CutPower then lets that model rewrite the disk.
 */
#include "FaultEnv.h"

#include <fcntl.h>

#include "PowerModel.h"

namespace vlx {

namespace {

// Turns a single-bit kind into its bit number, the index into m_counts: kOpRename is 8, halved
// three times to reach 1, so the result is 3.
int OpIndex(EFileOp op)
{
    int i = 0;
    for (unsigned v = op; v > 1; v >>= 1)
        ++i;
    return i;
}

} // namespace

void CFaultEnv::FailAt(unsigned mask, uint64_t n, int err, bool sticky)
{
    m_failMask = mask;
    m_failAt = n;
    m_failErr = err;
    m_sticky = sticky;
    m_failCounter = 0;
}

void CFaultEnv::StopAfter(uint64_t n)
{
    m_stopAfter = n;
    m_mutations = 0;
    m_stopped = false;
}

void CFaultEnv::Reset()
{
    // The fresh object replaces all state, including the model pointer, so tracking ends without
    // the files being rewritten.
    IEnv& base = Base();
    *this = CFaultEnv(base);
}

uint64_t CFaultEnv::Count(unsigned mask) const
{
    uint64_t total = 0;
    for (int i = 0; i < kKinds; ++i)
        if (mask & (1u << i))
            total += m_counts[i];
    return total;
}

int CFaultEnv::Admit(EFileOp op)
{
    ++m_counts[OpIndex(op)];
    // The fault test comes before the stop test, so an injected failure is still reported after
    // the stop and uses up none of the StopAfter budget.
    if (m_failAt != 0 && (m_failMask & op)) {
        ++m_failCounter;
        if (m_failCounter == m_failAt || (m_sticky && m_failCounter > m_failAt)) {
            ++m_failedCount;
            return -m_failErr;
        }
    }
    if (op & kOpMutating) {
        if (m_stopped)
            return 1;
        // With StopAfter(2) the first two mutations find 0 and 1 here and pass; the third finds 2,
        // sets the stop and is dropped.
        if (m_mutations >= m_stopAfter) {
            m_stopped = true;
            return 1;
        }
        ++m_mutations;
    }
    return 0;
}

// The model is told inside call, so a failed or dropped operation never reaches it.
template <class F>
int CFaultEnv::Mutate(EFileOp op, F&& call)
{
    const int r = Admit(op);
    if (r != 0)
        return r < 0 ? r : 0;
    return call();
}

int CFaultEnv::Open(const std::string& path, int flags, int mode)
{
    const bool creates = (flags & (O_CREAT | O_TRUNC)) != 0;
    const bool tracked = m_power && !m_stopped;
    // O_TRUNC would destroy the bytes that count as synced, so the model reads them before the
    // open.
    if (tracked)
        m_power->Learn(path);
    if (creates) {
        const int r = Admit(kOpCreate);
        if (r < 0)
            return r;
        if (r == 1) {
            // The process has stopped: the file must not be created or cut.
            // Open it as it is, or a sink when it does not exist.
            const int fd = Base().Open(path, flags & ~(O_CREAT | O_TRUNC | O_EXCL), mode);
            if (fd >= 0)
                return fd;
            return Base().Open("/dev/null", O_RDWR, 0);
        }
    }
    const int fd = Base().Open(path, flags, mode);
    if (fd >= 0 && m_power && !m_stopped)
        m_power->Opened(fd, path, flags);
    return fd;
}

int CFaultEnv::Close(int fd)
{
    // The descriptor number can be reused by a later open, so its link to the file is cut before
    // the base releases it.
    if (m_power)
        m_power->Closed(fd);
    return Base().Close(fd);
}

// A read can fail but is not dropped: after a stop it returns what is on disk, without the dropped
// writes.
int64_t CFaultEnv::PRead(int fd, void* buf, size_t n, uint64_t pos)
{
    const int r = Admit(kOpRead);
    if (r < 0)
        return r;
    return Base().PRead(fd, buf, n, pos);
}

int64_t CFaultEnv::PReadV(int fd, const iovec* iov, int count, uint64_t pos)
{
    const int r = Admit(kOpRead);
    if (r < 0)
        return r;
    return Base().PReadV(fd, iov, count, pos);
}

int64_t CFaultEnv::PWrite(int fd, const void* buf, size_t n, uint64_t pos)
{
    const int r = Admit(kOpWrite);
    if (r < 0)
        return r;
    // The full length is reported, as for a complete write, so the caller sees no sign of the
    // stop.
    if (r == 1)
        return static_cast<int64_t>(n);
    const int64_t w = Base().PWrite(fd, buf, n, pos);
    if (w > 0 && m_power)
        m_power->Wrote(fd, buf, static_cast<size_t>(w), pos);
    return w;
}

int CFaultEnv::Truncate(int fd, uint64_t length)
{
    return Mutate(kOpTruncate, [&] {
        const int r = Base().Truncate(fd, length);
        if (r >= 0 && m_power)
            m_power->Truncated(fd, length);
        return r;
    });
}

int CFaultEnv::Sync(int fd)
{
    const int r = Admit(kOpSync);
    if (r < 0)
        return r;
    // Under the simulation the model is the device: a real sync adds nothing.
    if (m_power) {
        // After the stop, pending writes stay pending, so a cut can still lose them.
        if (!m_stopped)
            m_power->Synced(fd);
        return 0;
    }
    return Base().Sync(fd);
}

int CFaultEnv::Stat(const std::string& path, SFileStat& st)
{
    const int r = Admit(kOpStat);
    if (r < 0)
        return r;
    return Base().Stat(path, st);
}

int CFaultEnv::Rename(const std::string& from, const std::string& to)
{
    // Both contents are needed if the cut undoes the rename: the target's old bytes are no longer
    // under that name once it succeeds.
    if (m_power && !m_stopped) {
        m_power->Learn(from);
        m_power->Learn(to);
    }
    return Mutate(kOpRename, [&] {
        const int r = Base().Rename(from, to);
        if (r >= 0 && m_power)
            m_power->Renamed(from, to);
        return r;
    });
}

int CFaultEnv::Link(const std::string& from, const std::string& to)
{
    if (m_power && !m_stopped)
        m_power->Learn(from);
    return Mutate(kOpRename, [&] {
        const int r = Base().Link(from, to);
        if (r >= 0 && m_power)
            m_power->Linked(from, to);
        return r;
    });
}

int CFaultEnv::Unlink(const std::string& path)
{
    if (m_power && !m_stopped)
        m_power->Learn(path);
    return Mutate(kOpDelete, [&] {
        const int r = Base().Unlink(path);
        if (r >= 0 && m_power)
            m_power->Unlinked(path);
        return r;
    });
}

// Rights changes are not reported to the model, so a power cut does not undo them.
int CFaultEnv::Chmod(const std::string& path, uint32_t mode)
{
    return Mutate(kOpMeta, [&] { return Base().Chmod(path, mode); });
}

int CFaultEnv::FChmod(int fd, uint32_t mode)
{
    return Mutate(kOpMeta, [&] { return Base().FChmod(fd, mode); });
}

int CFaultEnv::FChown(int fd, uint32_t uid, uint32_t gid)
{
    return Mutate(kOpMeta, [&] { return Base().FChown(fd, uid, gid); });
}

int CFaultEnv::MakeTemp(const std::string& folder, const std::string& prefix, std::string& path)
{
    const int r = Admit(kOpCreate);
    if (r < 0)
        return r;
    if (r == 1) {
        // Stopped: no file comes into being; later calls on the name are
        // mutations too and are dropped.
        path = "/dev/null";
        return Base().Open(path, O_RDWR, 0);
    }
    const int fd = Base().MakeTemp(folder, prefix, path);
    if (fd >= 0 && m_power)
        m_power->Opened(fd, path, O_CREAT | O_EXCL);
    return fd;
}

int CFaultEnv::SyncFolder(const std::string& folder)
{
    const int r = Admit(kOpSync);
    if (r < 0)
        return r;
    if (m_power) {
        if (!m_stopped)
            m_power->SyncedFolder(folder);
        return 0;
    }
    return Base().SyncFolder(folder);
}

// Lock and Unlock share one kind: FailAt(kOpLock, 2, err) lets a first Lock pass and fails the
// Unlock after it.
int CFaultEnv::Lock(int fd, ELockKind kind, bool wait)
{
    const int r = Admit(kOpLock);
    if (r < 0)
        return r;
    return Base().Lock(fd, kind, wait);
}

int CFaultEnv::Unlock(int fd)
{
    const int r = Admit(kOpLock);
    if (r < 0)
        return r;
    return Base().Unlock(fd);
}

void CFaultEnv::TrackPowerCut()
{
    // Descriptors opened before this call are unknown to the new model, so a file must be opened
    // afterwards for its writes to be tracked.
    m_power = std::make_shared<CPowerModel>(Base());
}

void CFaultEnv::CutPower(const SPowerCut& how)
{
    if (!m_power)
        return;
    // Moving the pointer out ends tracking. The model works on the base directly, so neither
    // faults nor a stop affect its rewriting.
    std::shared_ptr<CPowerModel> model = std::move(m_power);
    model->Cut(how);
}

} // namespace vlx

namespace vlx {

int CFaultEnv::FStat(int fd, SFileStat& st)
{
    const int r = Admit(kOpStat);
    if (r < 0)
        return r;
    return Base().FStat(fd, st);
}

int CFaultEnv::ReadLink(const std::string& path, std::string& target)
{
    // Not counted among the faults' operations: it only says where a file is.
    return Base().ReadLink(path, target);
}

int CFaultEnv::ListFolder(const std::string& folder, std::vector<std::string>& names)
{
    const int r = Admit(kOpStat);
    if (r < 0)
        return r;
    return Base().ListFolder(folder, names);
}

} // namespace vlx
