// CZUFile: a binary file with a 64-bit position, running CRC-32 checksums and
// a change stamp. All I/O goes through the file's environment (IEnv, the
// POSIX one unless another is given); every failure raises CZUException with
// FileErrorCode(errno) (see ZUException.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "Env.h"

namespace vlx {

enum ESeekDir { SeekBegin = 0, SeekCurrent = 1, SeekEnd = 2 };

class CZUFile {
public:
    CZUFile() = default;
    // env is not owned and must outlive the file.
    explicit CZUFile(IEnv& env) : m_env(&env) {}
    ~CZUFile();
    CZUFile(const CZUFile&) = delete;
    CZUFile& operator=(const CZUFile&) = delete;

    // Creates an empty file for reading and writing, replacing an old one.
    void Create(const std::string& name, bool unused = false);
    // Creates a file that did not exist: an entry already at name (a file,
    // or a symbolic link planted there) makes it fail with EEXIST, untouched.
    void CreateNew(const std::string& name);
    // Opens an existing file; the position is 0. Anything but a regular file
    // (a FIFO, device, socket or folder) is refused at once, without waiting
    // on it, with FileErrorCode(kNotRegularFile).
    void Open(const std::string& name, bool readOnly, bool unused = false);
    // Closes; raises when the close reports an error.
    void Close();
    // Closes without ever raising.
    void Abort() noexcept;
    // Pushes the file's data to the device.
    void Flush();
    // Starts the device write of n bytes at pos without waiting for it, so
    // that a later Flush of a large file has less left to wait for. Makes
    // nothing durable and never raises.
    void StartWriteBack(uint64_t pos, uint64_t n)
    {
        if (m_fd >= 0 && !m_readOnly)
            (void)m_env->StartWriteBack(m_fd, pos, n);
    }

    // Reads up to n bytes at the position and advances it. Reading past the
    // end delivers what is there: callers that need all bytes check the count.
    uint32_t Read(void* buf, uint32_t n);
    // Writes all n bytes at the position and advances it (or raises).
    uint32_t Write(const void* buf, uint32_t n);
    // Positioned forms: do not move the position and do not checksum.
    uint32_t ReadAt(uint64_t pos, void* buf, uint32_t n);
    void WriteAt(uint64_t pos, const void* buf, uint32_t n);
    // Reads head bytes into one buffer and the body bytes that follow them
    // in the file into another, in one vectored read (more only when the
    // system moves fewer bytes). Returns the bytes read, both parts together.
    uint32_t ReadAtSplit(uint64_t pos, void* head, uint32_t headSize, void* body, uint32_t bodySize);

    // Returns the new position. A position before 0 raises (EINVAL).
    uint64_t Seek(int64_t offset, ESeekDir dir);
    uint64_t GetFilePosition() const { return m_pos; }
    uint64_t GetFileSize();
    // Makes the current position the end of the file.
    void Truncate();
    bool IsOpen() const { return m_fd >= 0; }
    // The inter-process lock of the open file (IEnv::Lock); 0 or -errno.
    int Lock(ELockKind kind, bool wait) { return m_fd < 0 ? -9 : m_env->Lock(m_fd, kind, wait); }
    // The descriptor of the open file (-1: none), for fstat(2) and the like.
    int Descriptor() const { return m_fd; }

    // CRC-32 (zlib) over exactly the bytes read or written from the mark on.
    void BeginCheckSum();
    uint32_t EndCheckSum();
    // Ends the checksum and writes it as 4 bytes little-endian; returns it.
    uint32_t WriteCheckSum();

    const std::string& GetFileName() const { return m_name; }
    bool IsReadOnly() const { return m_readOnly; }
    // Never 0 while open; differs after every Open or Create.
    uint32_t GetChangeStamp() const { return m_stamp; }

    // The environment of this file; it may only change while it is closed.
    IEnv& Env() const { return *m_env; }
    void SetEnv(IEnv& env);

    // The file-system helpers, each through the environment it is given.
    // True when name is there and is not a folder; a failure other than
    // "not there" raises.
    static bool FileExists(IEnv& env, const std::string& name);
    // Deletes the file; when raise is true a failure raises.
    static void DeleteFile(IEnv& env, const std::string& name, bool raise = true);
    // Moves a file, replacing the target; works across file systems (copy
    // into the target's folder, flush, atomic rename over the target).
    static void RenameFile(IEnv& env, const std::string& from, const std::string& to, bool raise = true);
    // Makes backup a second name of the file name (a hard link, or a
    // flushed copy where the file system has no links). Raises on failure.
    static void LinkOrCopyFile(IEnv& env, const std::string& name, const std::string& backup);
    // Gives path the access rights of model (when model can be read);
    // failures are ignored: the rights are a courtesy, not the content.
    static void CopyAccessRights(IEnv& env, const std::string& model, const std::string& path);
    // Makes the name of path (its creation, a rename to it or a deletion of
    // it) durable by syncing the folder that holds it. Raises on failure.
    static void SyncFolderOf(IEnv& env, const std::string& path);

private:
    void OpenWith(const std::string& name, int flags, bool readOnly);
    [[noreturn]] void Fail(int err, const char* what) const;

    IEnv* m_env = &DefaultEnv();
    // Atomic: a thread may ask IsOpen or IsReadOnly while another opens or
    // closes the file (an engine handle's threads, while a rebuild reopens it).
    std::atomic<int> m_fd {-1};
    std::string m_name;
    std::atomic<bool> m_readOnly {false};
    uint64_t m_pos = 0;
    uint32_t m_stamp = 0;
    bool m_crcOn = false;
    uint32_t m_crc = 0;
};

} // namespace vlx
