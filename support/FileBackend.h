// The one I/O seam: every byte CZUFile moves goes through an IFileBackend.
//
// The POSIX backend is the real one. CFaultBackend wraps it for tests: it can
// fail the Nth operation of chosen kinds with a chosen errno, and it can
// "stop the process" after the Nth mutating operation, silently dropping
// every later write, truncate, rename, delete and file creation, so that the
// bytes on disk are exactly what a crash at that point would leave.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vlx {

// All calls return a value >= 0 on success or -errno on failure.
class IFileBackend {
public:
    virtual ~IFileBackend() = default;
    virtual int Open(const std::string& path, int flags, int mode) = 0;
    virtual int Close(int fd) = 0;
    virtual int64_t PRead(int fd, void* buf, size_t n, uint64_t pos) = 0;
    virtual int64_t PWrite(int fd, const void* buf, size_t n, uint64_t pos) = 0;
    virtual int Truncate(int fd, uint64_t length) = 0;
    virtual int Sync(int fd) = 0;
    virtual int64_t Size(int fd) = 0;
    virtual int Rename(const std::string& from, const std::string& to) = 0;
    virtual int Unlink(const std::string& path) = 0;
    // Gives an existing file a second name (a hard link).
    virtual int Link(const std::string& from, const std::string& to) = 0;
};

IFileBackend& PosixBackend();

// The backend in use; the POSIX one unless a test installed another.
IFileBackend& FileBackend();
// Installs b (nullptr: back to POSIX). Returns the previous one.
IFileBackend* SetFileBackend(IFileBackend* b);

enum EFileOp : unsigned {
    kOpRead = 1u << 0,
    kOpWrite = 1u << 1,
    kOpTruncate = 1u << 2,
    kOpRename = 1u << 3, // renames and links
    kOpDelete = 1u << 4,
    kOpCreate = 1u << 5, // an Open that creates or truncates a file
    kOpSync = 1u << 6,
    kOpMutating = kOpWrite | kOpTruncate | kOpRename | kOpDelete | kOpCreate,
    kOpAll = 0x7Fu,
};

class CFaultBackend : public IFileBackend {
public:
    // Fail the nth (1-based) operation whose kind is in mask with errno err;
    // with sticky, every later one of those kinds fails too. n = 0: never.
    void FailAt(unsigned mask, uint64_t n, int err, bool sticky = false);
    // Let n mutating operations through, then drop all later ones (the
    // "process" has stopped). n = UINT64_MAX: never stop.
    void StopAfter(uint64_t n);
    void Reset();

    bool Stopped() const { return m_stopped; }
    bool Failed() const { return m_failedCount > 0; }
    uint64_t Count(unsigned mask) const;

    int Open(const std::string& path, int flags, int mode) override;
    int Close(int fd) override;
    int64_t PRead(int fd, void* buf, size_t n, uint64_t pos) override;
    int64_t PWrite(int fd, const void* buf, size_t n, uint64_t pos) override;
    int Truncate(int fd, uint64_t length) override;
    int Sync(int fd) override;
    int64_t Size(int fd) override;
    int Rename(const std::string& from, const std::string& to) override;
    int Unlink(const std::string& path) override;
    int Link(const std::string& from, const std::string& to) override;

private:
    // Counts the operation; returns -errno when it must fail, 1 when it must
    // be dropped (process stopped), 0 when it goes through.
    int Admit(EFileOp op);

    unsigned m_failMask = 0;
    uint64_t m_failAt = 0;
    int m_failErr = 5;
    bool m_sticky = false;
    uint64_t m_failCounter = 0;
    uint64_t m_failedCount = 0;

    uint64_t m_stopAfter = UINT64_MAX;
    uint64_t m_mutations = 0;
    bool m_stopped = false;

    uint64_t m_counts[7] = {};
};

// Installs a backend for the lifetime of the object (tests).
class CBackendScope {
public:
    explicit CBackendScope(IFileBackend& b) : m_prev(SetFileBackend(&b)) {}
    ~CBackendScope() { SetFileBackend(m_prev); }
    CBackendScope(const CBackendScope&) = delete;
    CBackendScope& operator=(const CBackendScope&) = delete;

private:
    IFileBackend* m_prev;
};

} // namespace vlx
