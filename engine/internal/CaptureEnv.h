// CCaptureEnv: the environment a database's own file goes through. It passes
// everything on to the database's environment, except while a batch is
// captured: then the writes, cuts and syncs of the database file stay in
// memory (reads see them), files created meanwhile (a structural change's
// journal) are sinks, and renames and deletions are dropped. The captured
// change is then committed through one journal, or discarded, leaving the
// file as it was.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "Env.h"

namespace vlx {

// What a captured batch does to the file: cut it at ZeroFrom (when below
// BaseSize), give it the length Size, then write each extent.
struct SCapturedChange {
    uint64_t BaseSize = 0;
    uint64_t ZeroFrom = UINT64_MAX;
    uint64_t Size = 0;
    std::map<uint64_t, std::vector<uint8_t>> Extents;
};

class CCaptureEnv : public IEnv {
public:
    explicit CCaptureEnv(IEnv& base) : m_base(&base) {}

    void SetBase(IEnv& base) { m_base = &base; }
    IEnv& Base() const { return *m_base; }

    using SChange = SCapturedChange;

    // Starts capturing the file open under path; false when none is.
    bool Begin(const std::string& path);
    bool Capturing() const { return m_fd >= 0; }
    // Ends the capture and hands over what it collected.
    SChange End();

    int Open(const std::string& path, int flags, int mode) override;
    int Close(int fd) override;
    int64_t PRead(int fd, void* buf, size_t n, uint64_t pos) override;
    int64_t PReadV(int fd, const iovec* iov, int count, uint64_t pos) override;
    int64_t PWrite(int fd, const void* buf, size_t n, uint64_t pos) override;
    int Truncate(int fd, uint64_t length) override;
    int Sync(int fd) override;
    int64_t Size(int fd) override;
    int Stat(const std::string& path, SFileStat& st) override { return m_base->Stat(path, st); }
    int Rename(const std::string& from, const std::string& to) override;
    int Link(const std::string& from, const std::string& to) override;
    int Unlink(const std::string& path) override;
    int Chmod(const std::string& path, uint32_t mode) override;
    int FChmod(int fd, uint32_t mode) override;
    int FChown(int fd, uint32_t uid, uint32_t gid) override;
    int MakeTemp(const std::string& folder, const std::string& prefix, std::string& path) override;
    int SyncFolder(const std::string& folder) override;
    int Lock(int fd, ELockKind kind, bool wait) override { return m_base->Lock(fd, kind, wait); }
    int Unlock(int fd) override { return m_base->Unlock(fd); }

private:
    // Joins stretches that lie close together.
    void Join();
    void Put(uint64_t pos, const uint8_t* p, size_t n);

    IEnv* m_base;
    std::map<int, std::string> m_paths; // the files opened through this environment
    std::set<int> m_sinks;
    int m_fd = -1;
    SChange m_change;
};

} // namespace vlx
