// vellorix::Env: the environment through which a database reaches the file
// system, for programs that bring their own (an in-memory file system, fault
// injection, accounting). Without one (Options::env null) the POSIX file
// system serves.
//
// Every file access of a database goes through its Env: the database file,
// its journal (NAME.jou), the sharing file (NAME.zushm), the optimizer's
// temporary files and the repair report (NAME.log).
//
// Contract for every call: a value >= 0 on success, -errno on failure (e.g.
// -2 ENOENT, -28 ENOSPC). File descriptors come from Open or MakeTemp of the
// same Env and are only handed back to it. The calls may come from several
// threads at once. The Env is not owned by the database and must outlive
// every database that uses it. An Env must not throw.
#ifndef VELLORIX_ENV_H
#define VELLORIX_ENV_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "vellorix/export.h"

struct iovec;

namespace vellorix {

struct FileStat {
    uint64_t size = 0;
    uint32_t mode = 0; // the st_mode bits: file type and access rights
    uint32_t uid = 0;
    uint32_t gid = 0;
    bool is_folder = false;
    // Which file this is: two names with the same pair are one file.
    uint64_t dev = 0;
    uint64_t ino = 0;
};

enum class LockKind : int { kShared = 0, kExclusive = 1 };

class VELLORIX_EXPORT Env {
public:
    virtual ~Env();

    // The POSIX file system (never null, never destroyed).
    static Env* Default();

    // open(2) with flags such as O_RDWR, O_CREAT, O_EXCL, O_TRUNC, O_NOFOLLOW;
    // the descriptor must be close-on-exec. Returns the descriptor.
    virtual int Open(const std::string& path, int flags, int mode) = 0;
    virtual int Close(int fd) = 0;
    // Positioned transfers; they may move fewer bytes than asked.
    virtual int64_t PRead(int fd, void* buf, size_t n, uint64_t pos) = 0;
    virtual int64_t PWrite(int fd, const void* buf, size_t n, uint64_t pos) = 0;
    // preadv(2): one positioned read that fills the buffers in turn.
    virtual int64_t PReadV(int fd, const iovec* iov, int count, uint64_t pos) = 0;
    virtual int Truncate(int fd, uint64_t length) = 0;
    // Pushes the file's data and size to the device (fsync).
    virtual int Sync(int fd) = 0;
    virtual int64_t Size(int fd) = 0;
    // stat(2) of a path (links followed); -ENOENT when nothing is there.
    virtual int Stat(const std::string& path, FileStat& st) = 0;
    virtual int Rename(const std::string& from, const std::string& to) = 0;
    // A second name for an existing file (a hard link).
    virtual int Link(const std::string& from, const std::string& to) = 0;
    virtual int Unlink(const std::string& path) = 0;
    virtual int Chmod(const std::string& path, uint32_t mode) = 0;
    virtual int FChmod(int fd, uint32_t mode) = 0;
    virtual int FChown(int fd, uint32_t uid, uint32_t gid) = 0;
    // Creates a new empty file folder/prefixXXXXXX no one else holds (as
    // mkstemp, mode 0600); returns its descriptor and sets path.
    virtual int MakeTemp(const std::string& folder, const std::string& prefix, std::string& path) = 0;
    // Makes the names in a folder (creations, renames, removals) durable.
    virtual int SyncFolder(const std::string& folder) = 0;
    // An advisory lock between processes (flock(2)); without wait a lock
    // another holder has gives -EWOULDBLOCK.
    virtual int Lock(int fd, LockKind kind, bool wait) = 0;
    virtual int Unlock(int fd) = 0;
    // fstat(2). The default answers -ENOSYS: the database then cannot tell
    // whether another handle's rebuild replaced the file it holds.
    virtual int FStat(int fd, FileStat& st);
    // A hint to start writing back a stretch of the file; default: none.
    virtual int StartWriteBack(int fd, uint64_t pos, uint64_t n);
    // readlink(2); the default knows no links (-EINVAL).
    virtual int ReadLink(const std::string& path, std::string& target);
    // The names in a folder (without "." and ".."); default -ENOSYS.
    virtual int ListFolder(const std::string& folder, std::vector<std::string>& names);
};

} // namespace vellorix

#endif
