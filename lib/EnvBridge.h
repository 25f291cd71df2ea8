// The engine's file-system interface (IEnv) served by an application's
// vellorix::Env, and the public face of the POSIX one.
#pragma once

#include <memory>

#include <vellorix/env.h>

#include "Env.h"

namespace vellorix {

// Works in the opposite direction to PosixEnv: the engine calls vlx::IEnv methods and the
// application's Env answers them. Descriptors, positions and return codes are handed over as they
// come, so an Env must follow the engine's conventions itself, such as reporting errors as
// negative errno values.
class EnvBridge final : public vlx::IEnv {
public:
    // Only a reference is kept: env is not owned and must outlive the bridge.
    explicit EnvBridge(Env& env) : env_(env) {}
    int Open(const std::string& path, int flags, int mode) override { return env_.Open(path, flags, mode); }
    int Close(int fd) override { return env_.Close(fd); }
    int64_t PRead(int fd, void* buf, size_t n, uint64_t pos) override { return env_.PRead(fd, buf, n, pos); }
    int64_t PWrite(int fd, const void* buf, size_t n, uint64_t pos) override { return env_.PWrite(fd, buf, n, pos); }
    int64_t PReadV(int fd, const iovec* iov, int count, uint64_t pos) override
    {
        return env_.PReadV(fd, iov, count, pos);
    }
    int Truncate(int fd, uint64_t length) override { return env_.Truncate(fd, length); }
    int Sync(int fd) override { return env_.Sync(fd); }
    int64_t Size(int fd) override { return env_.Size(fd); }
    int Stat(const std::string& path, vlx::SFileStat& st) override
    {
        FileStat s;
        const int r = env_.Stat(path, s);
        // Done on failure as well, so st is always overwritten and the engine has to go by r.
        Copy(s, st);
        return r;
    }
    int Rename(const std::string& from, const std::string& to) override { return env_.Rename(from, to); }
    int Link(const std::string& from, const std::string& to) override { return env_.Link(from, to); }
    int Unlink(const std::string& path) override { return env_.Unlink(path); }
    int Chmod(const std::string& path, uint32_t mode) override { return env_.Chmod(path, mode); }
    int FChmod(int fd, uint32_t mode) override { return env_.FChmod(fd, mode); }
    int FChown(int fd, uint32_t uid, uint32_t gid) override { return env_.FChown(fd, uid, gid); }
    int MakeTemp(const std::string& folder, const std::string& prefix, std::string& path) override
    {
        return env_.MakeTemp(folder, prefix, path);
    }
    int SyncFolder(const std::string& folder) override { return env_.SyncFolder(folder); }
    int Lock(int fd, vlx::ELockKind kind, bool wait) override
    {
        // Two-way choice: kLockExclusive maps to kExclusive, and any other value is passed on as
        // kShared. A new lock kind would need its own case here and in PosixEnv::Lock.
        return env_.Lock(fd, kind == vlx::kLockExclusive ? LockKind::kExclusive : LockKind::kShared, wait);
    }
    int Unlock(int fd) override { return env_.Unlock(fd); }
    int FStat(int fd, vlx::SFileStat& st) override
    {
        FileStat s;
        // If the application's Env doesn't override FStat, Env::FStat returns -38 without touching
        // s, and the engine receives that -38.
        const int r = env_.FStat(fd, s);
        Copy(s, st);
        return r;
    }
    int StartWriteBack(int fd, uint64_t pos, uint64_t n) override { return env_.StartWriteBack(fd, pos, n); }
    int ReadLink(const std::string& path, std::string& target) override { return env_.ReadLink(path, target); }
    int ListFolder(const std::string& folder, std::vector<std::string>& names) override
    {
        return env_.ListFolder(folder, names);
    }

private:
    // The reverse of the Copy in Env.cpp. The two structs are matched field by field, so a field
    // added to them must be added to both functions, or it is lost in one direction.
    static void Copy(const FileStat& s, vlx::SFileStat& st)
    {
        st.Size = s.size;
        st.Mode = s.mode;
        st.Uid = s.uid;
        st.Gid = s.gid;
        st.IsFolder = s.is_folder;
        st.Dev = s.dev;
        st.Ino = s.ino;
    }
    Env& env_;
};

// The engine's environment for options.env: the POSIX one itself for null
// or Env::Default(), else a bridge kept in bridge.
vlx::IEnv& EngineEnv(Env* env, std::unique_ptr<EnvBridge>& bridge);

} // namespace vellorix
