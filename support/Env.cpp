/*
 * Turns POSIX file calls into the engine's convention of a value >= 0 or -errno, and builds path
 * helpers on top. CPosixEnv holds no fields: each call goes to the kernel, and its errno is read
 * straight after, before another call can overwrite it. OpenRegular and ResolveLinks use only the
 * IEnv they are given, so a wrapped environment sees their steps too. A descriptor from
 * OpenRegular belongs to the caller, who closes it through the same environment.
 */
#include "Env.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>
#include <vector>

namespace vlx {

namespace {

// Repeats f while a signal interrupts it. f must return a signed value that is negative on failure
// and leave errno set, since the loop tests both. Keeping f's own type preserves the full width of
// ssize_t counts.
template <class F>
auto Retry(F&& f)
{
    decltype(f()) r;
    do {
        r = f();
    } while (r < 0 && errno == EINTR);
    return r;
}

// Must run directly after the call that gave r. A -1 with errno ENOENT (2) becomes -2; 0 or a
// descriptor passes unchanged.
int Result(int r)
{
    return r < 0 ? -errno : r;
}

void Fill(const struct stat& st, SFileStat& out)
{
    out.Size = static_cast<uint64_t>(st.st_size);
    out.Mode = static_cast<uint32_t>(st.st_mode);
    out.Uid = static_cast<uint32_t>(st.st_uid);
    out.Gid = static_cast<uint32_t>(st.st_gid);
    out.IsFolder = S_ISDIR(st.st_mode);
    out.Dev = static_cast<uint64_t>(st.st_dev);
    out.Ino = static_cast<uint64_t>(st.st_ino);
}

class CPosixEnv : public IEnv {
public:
    int Open(const std::string& path, int flags, int mode) override
    {
        return Result(Retry([&] { return ::open(path.c_str(), flags | O_CLOEXEC, mode); }));
    }
    // Not retried on EINTR: Linux has already freed the descriptor by then, and a second close
    // could hit a number another thread was just given.
    int Close(int fd) override { return Result(::close(fd)); }
    int64_t PRead(int fd, void* buf, size_t n, uint64_t pos) override
    {
        // Result takes an int, so 64-bit counts and sizes are converted by hand here and in the
        // similar methods.
        const ssize_t r = Retry([&] { return ::pread(fd, buf, n, static_cast<off_t>(pos)); });
        return r < 0 ? -errno : r;
    }
    int64_t PReadV(int fd, const iovec* iov, int count, uint64_t pos) override
    {
        const ssize_t r = Retry([&] { return ::preadv(fd, iov, count, static_cast<off_t>(pos)); });
        return r < 0 ? -errno : r;
    }
    int64_t PWrite(int fd, const void* buf, size_t n, uint64_t pos) override
    {
        const ssize_t r = Retry([&] { return ::pwrite(fd, buf, n, static_cast<off_t>(pos)); });
        return r < 0 ? -errno : r;
    }
    int Truncate(int fd, uint64_t length) override
    {
        return Result(Retry([&] { return ::ftruncate(fd, static_cast<off_t>(length)); }));
    }
    int Sync(int fd) override { return Result(::fsync(fd)); }
    int StartWriteBack(int fd, uint64_t pos, uint64_t n) override
    {
#ifdef __linux__
        return Result(::sync_file_range(fd, static_cast<off_t>(pos), static_cast<off_t>(n), SYNC_FILE_RANGE_WRITE));
#else
        (void)fd;
        (void)pos;
        (void)n;
        return -ENOSYS;
#endif
    }
    int64_t Size(int fd) override
    {
        struct stat st {};
        if (::fstat(fd, &st) < 0)
            return -errno;
        return st.st_size;
    }
    int Stat(const std::string& path, SFileStat& out) override
    {
        struct stat st {};
        if (::stat(path.c_str(), &st) < 0)
            return -errno;
        Fill(st, out);
        return 0;
    }
    int SetBlocking(int fd) override
    {
        const int flags = ::fcntl(fd, F_GETFL);
        if (flags < 0)
            return -errno;
        // F_SETFL replaces the whole set of status flags, so the ones just read are written back
        // with only O_NONBLOCK removed.
        return (flags & O_NONBLOCK) == 0 ? 0 : Result(::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK));
    }
    int FStat(int fd, SFileStat& out) override
    {
        struct stat st {};
        if (::fstat(fd, &st) < 0)
            return -errno;
        Fill(st, out);
        return 0;
    }
    int ReadLink(const std::string& path, std::string& target) override
    {
        std::vector<char> buf(256);
        for (;;) {
            const ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
            if (n < 0) {
                target.clear();
                return -errno;
            }
            // readlink cuts a long target silently and adds no terminator, so only a count below
            // the buffer size proves the target is whole. A 256-byte target fills the first buffer
            // and is read again with 512.
            if (static_cast<size_t>(n) < buf.size()) {
                target.assign(buf.data(), static_cast<size_t>(n));
                return 0;
            }
            if (buf.size() >= 65536) {
                target.clear();
                return -ENAMETOOLONG;
            }
            buf.resize(buf.size() * 2);
        }
    }
    int ListFolder(const std::string& folder, std::vector<std::string>& names) override
    {
        names.clear();
        DIR* d = ::opendir(folder.empty() ? "." : folder.c_str());
        if (!d)
            return -errno;
        while (const dirent* e = ::readdir(d)) {
            const std::string n = e->d_name;
            if (n != "." && n != "..")
                names.push_back(n);
        }
        ::closedir(d);
        return 0;
    }
    int Rename(const std::string& from, const std::string& to) override
    {
        return Result(::rename(from.c_str(), to.c_str()));
    }
    int Link(const std::string& from, const std::string& to) override
    {
        return Result(::link(from.c_str(), to.c_str()));
    }
    int Unlink(const std::string& path) override { return Result(::unlink(path.c_str())); }
    int Chmod(const std::string& path, uint32_t mode) override
    {
        return Result(::chmod(path.c_str(), static_cast<mode_t>(mode)));
    }
    int FChmod(int fd, uint32_t mode) override { return Result(::fchmod(fd, static_cast<mode_t>(mode))); }
    int FChown(int fd, uint32_t uid, uint32_t gid) override
    {
        return Result(::fchown(fd, static_cast<uid_t>(uid), static_cast<gid_t>(gid)));
    }
    int MakeTemp(const std::string& folder, const std::string& prefix, std::string& path) override
    {
        std::string tmpl = folder;
        if (!tmpl.empty() && tmpl.back() != '/')
            tmpl += '/';
        tmpl += prefix + "XXXXXX";
        // mkostemp writes the chosen name over the six X's, so it needs a writable, terminated
        // copy.
        std::vector<char> name(tmpl.begin(), tmpl.end());
        name.push_back('\0');
        const int fd = Retry([&] { return ::mkostemp(name.data(), O_CLOEXEC); });
        if (fd < 0)
            return -errno;
        path.assign(name.data());
        return fd;
    }
    int SyncFolder(const std::string& folder) override
    {
        const int fd = Retry([&] { return ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
        if (fd < 0)
            return -errno;
        // The result is taken before close, which could change errno.
        const int r = Result(::fsync(fd));
        ::close(fd);
        return r;
    }
    int Lock(int fd, ELockKind kind, bool wait) override
    {
        // flock ties the lock to the open file description, so two separate opens of one file
        // conflict even within one process.
        const int op = (kind == kLockExclusive ? LOCK_EX : LOCK_SH) | (wait ? 0 : LOCK_NB);
        return Result(Retry([&] { return ::flock(fd, op); }));
    }
    int Unlock(int fd) override { return Result(::flock(fd, LOCK_UN)); }
};

} // namespace

IEnv& DefaultEnv()
{
    static CPosixEnv posix;
    return posix;
}

// Stops the build where ENODEV has another value than the number written in the header.
static_assert(kNotRegularFile == ENODEV, "the code OpenRegular gives");

bool IsRegularMode(uint32_t mode)
{
    // An environment that gives no file type (an application's own) is
    // taken at its word.
    return (mode & S_IFMT) == 0 || S_ISREG(static_cast<mode_t>(mode));
}

int OpenRegular(IEnv& env, const std::string& path, int flags)
{
    // With O_NONBLOCK, opening a FIFO for reading returns at once instead of waiting for a writer.
    const int fd = env.Open(path, flags | O_NONBLOCK, 0);
    if (fd < 0) {
        // A socket cannot be opened at all, nor a FIFO for writing with no
        // reader: what the name holds tells such a refusal apart.
        SFileStat st;
        if ((fd == -ENXIO || fd == -ENODEV || fd == -EISDIR) && env.Stat(path, st) == 0 && !IsRegularMode(st.Mode))
            return -kNotRegularFile;
        return fd;
    }
    SFileStat st;
    // Checks the descriptor, not the path, so the answer holds for the file opened even if the
    // name has since moved to another.
    const int r = env.FStat(fd, st);
    // An environment that cannot tell (no fstat) is taken at its word.
    if ((r < 0 && r != -ENOSYS) || (r == 0 && !IsRegularMode(st.Mode))) {
        env.Close(fd);
        return r < 0 ? r : -kNotRegularFile;
    }
    if ((flags & O_NONBLOCK) == 0) {
        if (const int b = env.SetBlocking(fd); b < 0) {
            env.Close(fd);
            return b;
        }
    }
    return fd;
}

std::string FolderOf(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    // Handled apart because substr(0, 0) would give an empty folder for "/x"; "/var/db/x" gives
    // "/var/db" below.
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

std::string ResolveLinks(IEnv& env, const std::string& path)
{
    std::string p = path;
    std::string target;
    // As many hops as the kernel allows before it reports a loop.
    for (int hop = 0; hop < 40; ++hop) {
        // Any failure ends the walk, including the -EINVAL of a name that is no link, and the path
        // reached so far is the answer.
        if (env.ReadLink(p, target) < 0 || target.empty())
            return p;
        // A relative target replaces only the last name: "/data/db" holding "real/db" becomes
        // "/data/real/db". An absolute target, or a link with no folder part, replaces the whole
        // path.
        const size_t slash = p.find_last_of('/');
        if (target[0] == '/' || slash == std::string::npos)
            p = target;
        else
            p = p.substr(0, slash + 1) + target;
    }
    return path;
}

} // namespace vlx
