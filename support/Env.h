// IEnv: the environment through which a database reaches the file system.
//
// Every file access of the engine, its journal, the optimizer and the
// self-repair report goes through the IEnv the database was given (the
// POSIX one when none was given), so a test can give one database a faulty
// environment without touching any other.
//
// Every call returns a value >= 0 on success or -errno on failure. File
// descriptors come from Open or MakeTemp of the same environment and are
// handed back to it only. An environment outlives every object using it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct iovec;

namespace vlx {

struct SFileStat {
    uint64_t Size = 0;
    uint32_t Mode = 0; // the st_mode bits: file type and access rights
    uint32_t Uid = 0;
    uint32_t Gid = 0;
    bool IsFolder = false;
    // Which file this is: two names or descriptors with the same pair are
    // one file.
    uint64_t Dev = 0;
    uint64_t Ino = 0;
};

enum ELockKind : int {
    kLockShared = 0,
    kLockExclusive = 1,
};

class IEnv {
public:
    virtual ~IEnv() = default;

    // open(2): flags such as O_RDWR, O_CREAT, O_EXCL, O_TRUNC, O_NOFOLLOW;
    // the descriptor is always close-on-exec. Returns the descriptor.
    virtual int Open(const std::string& path, int flags, int mode) = 0;
    virtual int Close(int fd) = 0;
    // Positioned transfers; they may move fewer bytes than asked.
    virtual int64_t PRead(int fd, void* buf, size_t n, uint64_t pos) = 0;
    virtual int64_t PWrite(int fd, const void* buf, size_t n, uint64_t pos) = 0;
    // preadv(2): one positioned read that fills the buffers in turn; it may
    // move fewer bytes than asked. One read, as PRead is.
    virtual int64_t PReadV(int fd, const iovec* iov, int count, uint64_t pos) = 0;
    virtual int Truncate(int fd, uint64_t length) = 0;
    // Pushes the file's data and size to the device.
    virtual int Sync(int fd) = 0;
    virtual int64_t Size(int fd) = 0;
    // stat(2) of a path (links followed); -ENOENT when nothing is there.
    virtual int Stat(const std::string& path, SFileStat& st) = 0;
    virtual int Rename(const std::string& from, const std::string& to) = 0;
    // Gives an existing file a second name (a hard link).
    virtual int Link(const std::string& from, const std::string& to) = 0;
    virtual int Unlink(const std::string& path) = 0;
    virtual int Chmod(const std::string& path, uint32_t mode) = 0;
    virtual int FChmod(int fd, uint32_t mode) = 0;
    virtual int FChown(int fd, uint32_t uid, uint32_t gid) = 0;
    // Creates a new empty file folder/prefixXXXXXX with a name no one else
    // holds (mkstemp, mode 0600), returns its descriptor and its path.
    virtual int MakeTemp(const std::string& folder, const std::string& prefix, std::string& path) = 0;
    // Makes the names in a folder (creations, renames, deletions) durable.
    virtual int SyncFolder(const std::string& folder) = 0;
    // An advisory lock between processes on an open file (flock(2)).
    // Without wait a lock another process holds gives -EWOULDBLOCK.
    virtual int Lock(int fd, ELockKind kind, bool wait) = 0;
    virtual int Unlock(int fd) = 0;
    // Takes O_NONBLOCK off an open descriptor again (fcntl(2)). For a
    // regular file the flag changes nothing on this platform, so an
    // environment that cannot do this may leave it.
    virtual int SetBlocking(int fd)
    {
        (void)fd;
        return 0;
    }
    // fstat(2) of an open descriptor.
    virtual int FStat(int fd, SFileStat& st)
    {
        (void)fd;
        (void)st;
        return -38; // ENOSYS
    }
    // Starts writing the dirty pages of a stretch of the file to the device
    // and returns without waiting (sync_file_range(2)). A hint: it makes
    // nothing durable, a later Sync still must; an environment may ignore it.
    virtual int StartWriteBack(int fd, uint64_t pos, uint64_t n)
    {
        (void)fd;
        (void)pos;
        (void)n;
        return -38; // ENOSYS
    }
    // readlink(2): the path a symbolic link holds; -EINVAL (-22) when path
    // is no link. An environment without links has none.
    virtual int ReadLink(const std::string& path, std::string& target)
    {
        (void)path;
        target.clear();
        return -22; // EINVAL
    }
    // The names in a folder (without "." and ".."), in no particular order.
    virtual int ListFolder(const std::string& folder, std::vector<std::string>& names)
    {
        (void)folder;
        names.clear();
        return -38; // ENOSYS
    }
};

// An environment that passes every call on to another one (its base). A
// wrapper derives from it and states only the calls it changes.
class CEnvWrapper : public IEnv {
public:
    explicit CEnvWrapper(IEnv& base) : m_base(&base) {}

    IEnv& Base() const { return *m_base; }
    void SetBase(IEnv& base) { m_base = &base; }

    int Open(const std::string& path, int flags, int mode) override { return m_base->Open(path, flags, mode); }
    int Close(int fd) override { return m_base->Close(fd); }
    int64_t PRead(int fd, void* buf, size_t n, uint64_t pos) override { return m_base->PRead(fd, buf, n, pos); }
    int64_t PWrite(int fd, const void* buf, size_t n, uint64_t pos) override { return m_base->PWrite(fd, buf, n, pos); }
    int64_t PReadV(int fd, const iovec* iov, int count, uint64_t pos) override
    {
        return m_base->PReadV(fd, iov, count, pos);
    }
    int Truncate(int fd, uint64_t length) override { return m_base->Truncate(fd, length); }
    int Sync(int fd) override { return m_base->Sync(fd); }
    int64_t Size(int fd) override { return m_base->Size(fd); }
    int Stat(const std::string& path, SFileStat& st) override { return m_base->Stat(path, st); }
    int Rename(const std::string& from, const std::string& to) override { return m_base->Rename(from, to); }
    int Link(const std::string& from, const std::string& to) override { return m_base->Link(from, to); }
    int Unlink(const std::string& path) override { return m_base->Unlink(path); }
    int Chmod(const std::string& path, uint32_t mode) override { return m_base->Chmod(path, mode); }
    int FChmod(int fd, uint32_t mode) override { return m_base->FChmod(fd, mode); }
    int FChown(int fd, uint32_t uid, uint32_t gid) override { return m_base->FChown(fd, uid, gid); }
    int MakeTemp(const std::string& folder, const std::string& prefix, std::string& path) override
    {
        return m_base->MakeTemp(folder, prefix, path);
    }
    int SyncFolder(const std::string& folder) override { return m_base->SyncFolder(folder); }
    int Lock(int fd, ELockKind kind, bool wait) override { return m_base->Lock(fd, kind, wait); }
    int Unlock(int fd) override { return m_base->Unlock(fd); }
    int FStat(int fd, SFileStat& st) override { return m_base->FStat(fd, st); }
    int SetBlocking(int fd) override { return m_base->SetBlocking(fd); }
    int StartWriteBack(int fd, uint64_t pos, uint64_t n) override { return m_base->StartWriteBack(fd, pos, n); }
    int ReadLink(const std::string& path, std::string& target) override { return m_base->ReadLink(path, target); }
    int ListFolder(const std::string& folder, std::vector<std::string>& names) override
    {
        return m_base->ListFolder(folder, names);
    }

private:
    IEnv* m_base;
};

// What OpenRegular gives for a name that holds no regular file (a FIFO, a
// device, a socket or a folder): -kNotRegularFile.
constexpr int kNotRegularFile = 19; // ENODEV

// Opens an existing file that must be a regular one (flags without O_CREAT).
// The open never waits: a FIFO, device or socket under the name is closed
// again at once and gives -kNotRegularFile, as a folder does, so that no
// command hangs on a name that only looks like a file. A regular file is
// handed back with O_NONBLOCK taken off. Otherwise as IEnv::Open.
int OpenRegular(IEnv& env, const std::string& path, int flags);

// True when the st_mode bits are those of a regular file, or name no type.
bool IsRegularMode(uint32_t mode);

// The real file system, shared by every object that was given no other.
IEnv& DefaultEnv();

// The folder that holds path ("." for a bare name, "/" for a name in the
// root): what IEnv::SyncFolder is given to make the name durable.
std::string FolderOf(const std::string& path);

// The file path names once the symbolic links at its end (a chain of them)
// are followed: a database reached through a link is worked on where it is,
// so that its journal, backups and the rebuilt file that replaces it lie
// beside the real file and the link keeps naming it. A relative link is
// taken from the link's folder. A path that is no link comes back as it is;
// a dangling link gives the name it points to; a loop gives path.
std::string ResolveLinks(IEnv& env, const std::string& path);

} // namespace vlx
