/*
 * Carries out file operations as POSIX calls that turn errno into a negative return value, and
 * offers a second backend that puts faults in front of them. Callers ask FileBackend() for the
 * backend in use, which is the shared POSIX object while g_backend is null. CFaultBackend passes
 * its counted operations through Admit, whose answer decides between an error, a pretended success
 * and the real call. It forwards to PosixBackend() directly, since going through FileBackend()
 * would lead back to itself once it is installed.
 */
#include "FileBackend.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vlx {

namespace {

class CPosixBackend : public IFileBackend {
public:
    int Open(const std::string& path, int flags, int mode) override
    {
        int fd;
        do {
            fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
        } while (fd < 0 && errno == EINTR);
        return fd < 0 ? -errno : fd;
    }
    // Not repeated on EINTR, unlike open: Linux has already released the descriptor by then, and a
    // second close could hit one that another thread just received.
    int Close(int fd) override { return ::close(fd) < 0 ? -errno : 0; }
    int64_t PRead(int fd, void* buf, size_t n, uint64_t pos) override
    {
        ssize_t r;
        do {
            r = ::pread(fd, buf, n, static_cast<off_t>(pos));
        } while (r < 0 && errno == EINTR);
        return r < 0 ? -errno : r;
    }
    int64_t PWrite(int fd, const void* buf, size_t n, uint64_t pos) override
    {
        ssize_t r;
        do {
            r = ::pwrite(fd, buf, n, static_cast<off_t>(pos));
        } while (r < 0 && errno == EINTR);
        return r < 0 ? -errno : r;
    }
    int Truncate(int fd, uint64_t length) override
    {
        return ::ftruncate(fd, static_cast<off_t>(length)) < 0 ? -errno : 0;
    }
    int Sync(int fd) override { return ::fsync(fd) < 0 ? -errno : 0; }
    int64_t Size(int fd) override
    {
        struct stat st {};
        if (::fstat(fd, &st) < 0)
            return -errno;
        return st.st_size;
    }
    int Rename(const std::string& from, const std::string& to) override
    {
        return ::rename(from.c_str(), to.c_str()) < 0 ? -errno : 0;
    }
    int Unlink(const std::string& path) override { return ::unlink(path.c_str()) < 0 ? -errno : 0; }
    int Link(const std::string& from, const std::string& to) override
    {
        return ::link(from.c_str(), to.c_str()) < 0 ? -errno : 0;
    }
};

// Not owned, so an installed backend must stay alive until it is replaced. No lock guards it:
// switch only while no other thread does file work.
IFileBackend* g_backend = nullptr;

// op must be a single bit: kOpRename is 8, shifted down to 1 in three steps, so its slot is 3.
int OpIndex(EFileOp op)
{
    int i = 0;
    for (unsigned v = op; v > 1; v >>= 1)
        ++i;
    return i;
}

} // namespace

IFileBackend& PosixBackend()
{
    static CPosixBackend posix;
    return posix;
}

IFileBackend& FileBackend()
{
    return g_backend ? *g_backend : PosixBackend();
}

IFileBackend* SetFileBackend(IFileBackend* b)
{
    // May be null; handing that null back later selects POSIX again, which lets nested scopes
    // unwind in reverse order.
    IFileBackend* prev = g_backend;
    g_backend = b;
    return prev;
}

// Matching operations count from zero again, but m_failedCount stays, so Failed() still reports
// failures from an earlier plan.
void CFaultBackend::FailAt(unsigned mask, uint64_t n, int err, bool sticky)
{
    m_failMask = mask;
    m_failAt = n;
    m_failErr = err;
    m_sticky = sticky;
    m_failCounter = 0;
}

void CFaultBackend::StopAfter(uint64_t n)
{
    m_stopAfter = n;
    m_mutations = 0;
    m_stopped = false;
}

void CFaultBackend::Reset()
{
    *this = CFaultBackend();
}

// Failed and dropped operations are included, because Admit counts before it decides.
uint64_t CFaultBackend::Count(unsigned mask) const
{
    uint64_t total = 0;
    for (int i = 0; i < 7; ++i)
        if (mask & (1u << i))
            total += m_counts[i];
    return total;
}

int CFaultBackend::Admit(EFileOp op)
{
    ++m_counts[OpIndex(op)];
    // Only kinds in the mask advance the counter: with write and sync chosen and n = 2, the
    // sequence write, read, sync fails at the sync. An operation failed here returns early and
    // uses up none of the StopAfter allowance.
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
        // After StopAfter(2) two changes pass; the third sets m_stopped, so Stopped() is still
        // false until that one arrives.
        if (m_mutations >= m_stopAfter) {
            m_stopped = true;
            return 1;
        }
        ++m_mutations;
    }
    return 0;
}

int CFaultBackend::Open(const std::string& path, int flags, int mode)
{
    const bool creates = (flags & (O_CREAT | O_TRUNC)) != 0;
    if (creates) {
        int r = Admit(kOpCreate);
        if (r < 0)
            return r;
        if (r == 1) {
            // The process has stopped: the file must not be created or cut.
            // Open it as it is, or a sink when it does not exist.
            int fd = PosixBackend().Open(path, flags & ~(O_CREAT | O_TRUNC | O_EXCL), mode);
            if (fd >= 0)
                return fd;
            return PosixBackend().Open("/dev/null", O_RDWR, 0);
        }
    }
    return PosixBackend().Open(path, flags, mode);
}

int CFaultBackend::Close(int fd)
{
    return PosixBackend().Close(fd);
}

int64_t CFaultBackend::PRead(int fd, void* buf, size_t n, uint64_t pos)
{
    int r = Admit(kOpRead);
    if (r < 0)
        return r;
    return PosixBackend().PRead(fd, buf, n, pos);
}

int64_t CFaultBackend::PWrite(int fd, const void* buf, size_t n, uint64_t pos)
{
    int r = Admit(kOpWrite);
    if (r < 0)
        return r;
    // Claims the full length, so a caller that loops over short writes finishes normally.
    if (r == 1)
        return static_cast<int64_t>(n);
    return PosixBackend().PWrite(fd, buf, n, pos);
}

int CFaultBackend::Truncate(int fd, uint64_t length)
{
    int r = Admit(kOpTruncate);
    if (r != 0)
        return r < 0 ? r : 0;
    return PosixBackend().Truncate(fd, length);
}

int CFaultBackend::Sync(int fd)
{
    int r = Admit(kOpSync);
    // Sync is not a mutating kind, so Admit never answers 1 here and syncs still reach the file
    // after the stop.
    if (r < 0)
        return r;
    return PosixBackend().Sync(fd);
}

int64_t CFaultBackend::Size(int fd)
{
    return PosixBackend().Size(fd);
}

int CFaultBackend::Rename(const std::string& from, const std::string& to)
{
    int r = Admit(kOpRename);
    if (r != 0)
        return r < 0 ? r : 0;
    return PosixBackend().Rename(from, to);
}

int CFaultBackend::Unlink(const std::string& path)
{
    int r = Admit(kOpDelete);
    if (r != 0)
        return r < 0 ? r : 0;
    return PosixBackend().Unlink(path);
}

int CFaultBackend::Link(const std::string& from, const std::string& to)
{
    // Shares the rename bit, so links and renames advance the same counters.
    int r = Admit(kOpRename);
    if (r != 0)
        return r < 0 ? r : 0;
    return PosixBackend().Link(from, to);
}

} // namespace vlx
