/*
 * Joins two matching file-system interfaces. Calls on the public Env go down to the engine's
 * default vlx::IEnv, and EngineEnv picks the vlx::IEnv that serves a given Env: null and the
 * default one lead straight to the engine's own environment, while any other Env is wrapped in an
 * EnvBridge. Return values pass through unchanged; only file stats and lock kinds are translated.
 * Env's own fallback methods answer with negative errno values when an implementation doesn't
 * override them.
 */
#include <memory>

#include "EnvBridge.h"

namespace vellorix {
namespace {

void Copy(const vlx::SFileStat& st, FileStat& s)
{
    s.size = st.Size;
    s.mode = st.Mode;
    s.uid = st.Uid;
    s.gid = st.Gid;
    s.is_folder = st.IsFolder;
    s.dev = st.Dev;
    s.ino = st.Ino;
}

// The POSIX environment of the engine, seen through the public interface.
class PosixEnv final : public Env {
public:
    int Open(const std::string& path, int flags, int mode) override { return e().Open(path, flags, mode); }
    int Close(int fd) override { return e().Close(fd); }
    int64_t PRead(int fd, void* buf, size_t n, uint64_t pos) override { return e().PRead(fd, buf, n, pos); }
    int64_t PWrite(int fd, const void* buf, size_t n, uint64_t pos) override { return e().PWrite(fd, buf, n, pos); }
    int64_t PReadV(int fd, const iovec* iov, int count, uint64_t pos) override
    {
        return e().PReadV(fd, iov, count, pos);
    }
    int Truncate(int fd, uint64_t length) override { return e().Truncate(fd, length); }
    int Sync(int fd) override { return e().Sync(fd); }
    int64_t Size(int fd) override { return e().Size(fd); }
    int Stat(const std::string& path, FileStat& s) override
    {
        vlx::SFileStat st;
        const int r = e().Stat(path, st);
        // Runs whatever r is, so a failed call overwrites s too and r alone tells the outcome.
        Copy(st, s);
        return r;
    }
    int Rename(const std::string& from, const std::string& to) override { return e().Rename(from, to); }
    int Link(const std::string& from, const std::string& to) override { return e().Link(from, to); }
    int Unlink(const std::string& path) override { return e().Unlink(path); }
    int Chmod(const std::string& path, uint32_t mode) override { return e().Chmod(path, mode); }
    int FChmod(int fd, uint32_t mode) override { return e().FChmod(fd, mode); }
    int FChown(int fd, uint32_t uid, uint32_t gid) override { return e().FChown(fd, uid, gid); }
    int MakeTemp(const std::string& folder, const std::string& prefix, std::string& path) override
    {
        return e().MakeTemp(folder, prefix, path);
    }
    int SyncFolder(const std::string& folder) override { return e().SyncFolder(folder); }
    int Lock(int fd, LockKind kind, bool wait) override
    {
        return e().Lock(fd, kind == LockKind::kExclusive ? vlx::kLockExclusive : vlx::kLockShared, wait);
    }
    int Unlock(int fd) override { return e().Unlock(fd); }
    int FStat(int fd, FileStat& s) override
    {
        vlx::SFileStat st;
        const int r = e().FStat(fd, st);
        Copy(st, s);
        return r;
    }
    int StartWriteBack(int fd, uint64_t pos, uint64_t n) override { return e().StartWriteBack(fd, pos, n); }
    int ReadLink(const std::string& path, std::string& target) override { return e().ReadLink(path, target); }
    int ListFolder(const std::string& folder, std::vector<std::string>& names) override
    {
        return e().ListFolder(folder, names);
    }

private:
    // Looked up on each call, so the class holds no state of its own.
    static vlx::IEnv& e() { return vlx::DefaultEnv(); }
};

} // namespace

Env::~Env() = default;

Env* Env::Default()
{
    static PosixEnv* env = new PosixEnv; // never destroyed: databases may outlive static destruction
    return env;
}

int Env::FStat(int, FileStat&)
{
    return -38; // ENOSYS
}

int Env::StartWriteBack(int, uint64_t, uint64_t)
{
    return -38; // ENOSYS
}

int Env::ReadLink(const std::string&, std::string& target)
{
    // Emptied so that a reused string can't keep an earlier target. POSIX readlink gives EINVAL
    // for a path that isn't a symbolic link, so without an override every path looks like a
    // non-link.
    target.clear();
    return -22; // EINVAL
}

int Env::ListFolder(const std::string&, std::vector<std::string>& names)
{
    names.clear();
    return -38; // ENOSYS
}

vlx::IEnv& EngineEnv(Env* env, std::unique_ptr<EnvBridge>& bridge)
{
    // Default() returns the same pointer each time, so comparing addresses is enough. A bridge
    // here would only translate each call to Env and back again. This path leaves bridge
    // untouched.
    if (env == nullptr || env == Env::Default())
        return vlx::DefaultEnv();
    // The returned reference points into bridge, so the caller must keep bridge alive while using
    // it. Passing a bridge that is already filled destroys the old one and ends references to it.
    bridge = std::make_unique<EnvBridge>(*env);
    return *bridge;
}

} // namespace vellorix
