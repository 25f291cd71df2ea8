// CFaultEnv: an environment for tests that passes every call on to another
// one (the real file system by default) and can fail the Nth operation of
// chosen kinds with a chosen errno, or "stop the process" after the Nth
// mutating operation, silently dropping every later write, truncate, rename,
// delete, access-rights change and file creation, so that the bytes on disk
// are exactly what a crash at that point would leave.
//
// It is given to one database (or file) only; every other object goes on
// using its own environment.
#pragma once

#include <cstdint>
#include <memory>

#include "Env.h"

namespace vlx {

enum EFileOp : unsigned {
    kOpRead = 1u << 0,
    kOpWrite = 1u << 1,
    kOpTruncate = 1u << 2,
    kOpRename = 1u << 3, // renames and links
    kOpDelete = 1u << 4,
    kOpCreate = 1u << 5, // an Open that creates or truncates a file; MakeTemp
    kOpSync = 1u << 6,   // of a file or a folder
    kOpStat = 1u << 7,
    kOpMeta = 1u << 8, // Chmod, FChmod, FChown
    kOpLock = 1u << 9, // Lock and Unlock
    kOpMutating = kOpWrite | kOpTruncate | kOpRename | kOpDelete | kOpCreate | kOpMeta,
    kOpAll = 0x3FFu,
};

// How a simulated power cut treats what was not yet synced.
struct SPowerCut {
    enum EMode {
        kLoseAll, // every unsynced write, truncate and name change is lost
        kKeepAll, // nothing is lost (what a killed process leaves)
        kRandom,  // each of them is kept or lost by a coin (seeded)
    };
    EMode Mode = kLoseAll;
    uint32_t Seed = 0;
    // kRandom: each 512-byte sector of a kept write is kept or lost on its own.
    bool Tear = false;
};

class CPowerModel;

class CFaultEnv : public CEnvWrapper {
public:
    explicit CFaultEnv(IEnv& base = DefaultEnv()) : CEnvWrapper(base) {}

    // Fail the nth (1-based) operation whose kind is in mask with errno err,
    // counting from this call on; with sticky, every later one of those
    // kinds fails too. n = 0: never.
    void FailAt(unsigned mask, uint64_t n, int err, bool sticky = false);
    // Let n more mutating operations through, then drop all later ones (the
    // "process" has stopped). n = UINT64_MAX: never stop.
    void StopAfter(uint64_t n);
    // Back to passing everything through, with every count at 0.
    void Reset();

    // Power-cut simulation. From this call on, what is on disk counts as
    // synced; the writes and truncates of a file count from its next Sync,
    // the creations, renames, links and deletions of names from the next
    // SyncFolder of the folder that holds the (new) name. Operations dropped
    // after StopAfter never happened; syncs after the stop do nothing.
    void TrackPowerCut();
    // Cuts the power: rewrites, through the base environment, every file and
    // name the simulation saw to what survives by how, then ends tracking.
    // The objects that used this environment must be gone (or never write
    // again) before.
    void CutPower(const SPowerCut& how);

    bool Stopped() const { return m_stopped; }
    bool Failed() const { return m_failedCount > 0; }
    // The operations of the kinds in mask seen so far, failed and dropped
    // ones included.
    uint64_t Count(unsigned mask) const;

    int Open(const std::string& path, int flags, int mode) override;
    int Close(int fd) override;
    int64_t PRead(int fd, void* buf, size_t n, uint64_t pos) override;
    int64_t PReadV(int fd, const iovec* iov, int count, uint64_t pos) override;
    int64_t PWrite(int fd, const void* buf, size_t n, uint64_t pos) override;
    int Truncate(int fd, uint64_t length) override;
    int Sync(int fd) override;
    int Stat(const std::string& path, SFileStat& st) override;
    int Rename(const std::string& from, const std::string& to) override;
    int Link(const std::string& from, const std::string& to) override;
    int Unlink(const std::string& path) override;
    int Chmod(const std::string& path, uint32_t mode) override;
    int FChmod(int fd, uint32_t mode) override;
    int FChown(int fd, uint32_t uid, uint32_t gid) override;
    int MakeTemp(const std::string& folder, const std::string& prefix, std::string& path) override;
    int SyncFolder(const std::string& folder) override;
    int Lock(int fd, ELockKind kind, bool wait) override;
    int Unlock(int fd) override;
    int FStat(int fd, SFileStat& st) override;
    int ReadLink(const std::string& path, std::string& target) override;
    int ListFolder(const std::string& folder, std::vector<std::string>& names) override;

private:
    static constexpr int kKinds = 10;
    // Counts the operation; returns -errno when it must fail, 1 when it must
    // be dropped (process stopped), 0 when it goes through.
    int Admit(EFileOp op);
    // A mutating call that reports nothing when dropped.
    template <class F>
    int Mutate(EFileOp op, F&& call);

    unsigned m_failMask = 0;
    uint64_t m_failAt = 0;
    int m_failErr = 5;
    bool m_sticky = false;
    uint64_t m_failCounter = 0;
    uint64_t m_failedCount = 0;

    uint64_t m_stopAfter = UINT64_MAX;
    uint64_t m_mutations = 0;
    bool m_stopped = false;

    uint64_t m_counts[kKinds] = {};
    // Shared so that the environment stays copyable (Reset).
    std::shared_ptr<CPowerModel> m_power;
};

} // namespace vlx
