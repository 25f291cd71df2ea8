/*
 * Wraps one environment descriptor at a time in sequential and positioned I/O, and adds path
 * helpers that need no open file. The opening calls meet in OpenWith, which closes what was open
 * and then resets position, checksum and stamp. Read and Write go through ReadAt and WriteAt at
 * m_pos, feed the running CRC-32 and then advance. The environment reports failure as a negative
 * errno, which Raise and Fail turn into a CZUException.
 */
#include "ZUFile.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>
#include <vector>
#include <zlib.h>

#include "ZUException.h"

namespace vlx {

namespace {

constexpr const char* kSource = "ZUFile";

// One counter serves all files of the process. After 4294967295 it wraps to 0, which the loop
// skips because a stamp of 0 marks a closed file.
uint32_t NextStamp()
{
    static std::atomic<uint32_t> counter {0};
    uint32_t s;
    do {
        s = ++counter;
    } while (s == 0);
    return s;
}

// err is a positive errno, so callers negate what the environment returned.
[[noreturn]] void Raise(int err, const std::string& text)
{
    throw CZUException(FileErrorCode(err), 0, kSource, 0, true, text + ": " + std::strerror(err));
}

// Copies from into a fresh file beside to, flushes it and renames it over to.
void CopyAcross(IEnv& io, const std::string& from, const std::string& to)
{
    int in = io.Open(from, O_RDONLY, 0);
    if (in < 0)
        Raise(-in, "open " + from);
    std::string tmp;
    // Creating the copy in the target's own folder keeps the final rename inside one file system,
    // where it can replace the target in one step.
    int out = io.MakeTemp(FolderOf(to), ".zumove", tmp);
    if (out < 0) {
        io.Close(in);
        Raise(-out, "create beside " + to);
    }
    // Exit for failures up to the flush: it closes both descriptors, removes the partial copy and
    // raises, so the target keeps its old content.
    auto fail = [&](int err, const std::string& what) {
        io.Close(in);
        if (out >= 0)
            io.Close(out);
        io.Unlink(tmp);
        Raise(err, what);
    };
    std::vector<char> buf(1 << 20);
    uint64_t pos = 0;
    for (;;) {
        int64_t r = io.PRead(in, buf.data(), buf.size(), pos);
        if (r < 0)
            fail(static_cast<int>(-r), "read " + from);
        if (r == 0)
            break;
        int64_t done = 0;
        // A write may take fewer bytes than asked. If r is 1000 and the first write takes 600, the
        // next sends 400 from buffer offset 600 to file offset pos + 600.
        while (done < r) {
            int64_t w = io.PWrite(out, buf.data() + done, static_cast<size_t>(r - done), pos + done);
            // A write that moves nothing would repeat forever, so 0 is reported as a full device.
            if (w <= 0)
                fail(w < 0 ? static_cast<int>(-w) : ENOSPC, "write " + tmp);
            done += w;
        }
        pos += static_cast<uint64_t>(r);
    }
    SFileStat st;
    if (io.Stat(from, st) == 0)
        io.FChmod(out, st.Mode & 07777);
    // The bytes must be on the device before the rename; otherwise a crash could leave the
    // target's name on an incomplete file.
    if (int r = io.Sync(out); r < 0)
        fail(-r, "flush " + tmp);
    io.Close(out);
    out = -1;
    io.Close(in);
    in = -1;
    if (int r = io.Rename(tmp, to); r < 0) {
        io.Unlink(tmp);
        Raise(-r, "rename " + tmp + " to " + to);
    }
    // The source goes last, once the target's name holds the whole copy.
    io.Unlink(from);
}

} // namespace

CZUFile::~CZUFile()
{
    Abort();
}

void CZUFile::Fail(int err, const char* what) const
{
    Raise(err, std::string(what) + " " + m_name);
}

void CZUFile::SetEnv(IEnv& env)
{
    // A descriptor means something only to the environment that opened it. Setting the same
    // environment again is accepted even while the file is open.
    if (m_fd >= 0 && &env != m_env)
        Fail(EBUSY, "change the environment of");
    m_env = &env;
}

void CZUFile::OpenWith(const std::string& name, int flags, bool readOnly)
{
    // The old file is released first, so a failed open leaves the object closed, not on its former
    // file.
    Abort();
    // A file that exists already is opened only when it is a regular one.
    int fd = (flags & O_CREAT) != 0 ? m_env->Open(name, flags, 0666) : OpenRegular(*m_env, name, flags);
    if (fd == -kNotRegularFile)
        throw CZUException(FileErrorCode(kNotRegularFile), 0, kSource, 0, true,
                           "open " + name + ": not a regular file");
    if (fd < 0)
        Raise(-fd, "open " + name);
    m_fd = fd;
    m_name = name;
    m_readOnly = readOnly;
    m_pos = 0;
    m_crcOn = false;
    m_stamp = NextStamp();
}

void CZUFile::Create(const std::string& name, bool)
{
    OpenWith(name, O_RDWR | O_CREAT | O_TRUNC, false);
}

void CZUFile::CreateNew(const std::string& name)
{
    // O_EXCL makes the test for an existing entry and the creation one step, so no other process
    // can slip a file in between.
    OpenWith(name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, false);
}

void CZUFile::Open(const std::string& name, bool readOnly, bool)
{
    OpenWith(name, readOnly ? O_RDONLY : O_RDWR, readOnly);
}

void CZUFile::Close()
{
    if (m_fd < 0)
        return;
    // The descriptor is forgotten before the result is checked: its number may be reused after a
    // close, and the destructor's Abort must not close it again.
    int fd = m_fd;
    m_fd = -1;
    m_stamp = 0;
    if (int r = m_env->Close(fd); r < 0)
        Fail(-r, "close");
}

void CZUFile::Abort() noexcept
{
    if (m_fd >= 0) {
        m_env->Close(m_fd);
        m_fd = -1;
        m_stamp = 0;
    }
}

void CZUFile::Flush()
{
    if (m_fd < 0)
        Fail(EBADF, "flush");
    if (m_readOnly)
        return;
    if (int r = m_env->Sync(m_fd); r < 0)
        Fail(-r, "flush");
}

namespace {

// Offsets come from files that may be damaged. No file reaches past the
// largest signed 64-bit offset, so a read from there finds no bytes, like a
// read at the end of the file; the system would refuse it instead.
constexpr uint64_t kLastOffset = static_cast<uint64_t>(INT64_MAX);

// Cuts n so that pos + n does not pass kLastOffset: 10 bytes before that limit, a request for 100
// becomes 10. The test on pos comes first because the unsigned subtraction would wrap for a larger
// pos.
uint64_t ReadableFrom(uint64_t pos, uint64_t n)
{
    return pos >= kLastOffset ? 0 : std::min<uint64_t>(n, kLastOffset - pos);
}

} // namespace

uint32_t CZUFile::ReadAt(uint64_t pos, void* buf, uint32_t n)
{
    if (m_fd < 0)
        Fail(EBADF, "read");
    n = static_cast<uint32_t>(ReadableFrom(pos, n));
    uint32_t done = 0;
    // A short read does not mean the end of the file; only 0 does. With n = 100 and reads of 60
    // and then 0, the result is 60.
    while (done < n) {
        int64_t r = m_env->PRead(m_fd, static_cast<char*>(buf) + done, n - done, pos + done);
        if (r < 0)
            Fail(static_cast<int>(-r), "read");
        if (r == 0)
            break;
        done += static_cast<uint32_t>(r);
    }
    return done;
}

uint32_t CZUFile::ReadAtSplit(uint64_t pos, void* head, uint32_t headSize, void* body, uint32_t bodySize)
{
    if (m_fd < 0)
        Fail(EBADF, "read");
    // Added in 64 bits, since two 32-bit sizes can sum to more than 32 bits hold.
    const uint64_t total = static_cast<uint64_t>(headSize) + bodySize;
    if (ReadableFrom(pos, total) < total)
        return 0; // no file reaches there
    uint64_t done = 0;
    while (done < total) {
        // The parts are rebuilt from done in each round. With a head of 16 and a body of 100, a
        // first read of 50 fills the head and 34 body bytes, so the next round passes one entry:
        // body + 34, 66 bytes.
        iovec iov[2];
        int count = 0;
        if (done < headSize)
            iov[count++] = iovec {static_cast<char*>(head) + done, headSize - done};
        const uint64_t inBody = done < headSize ? 0 : done - headSize;
        if (inBody < bodySize)
            iov[count++] = iovec {static_cast<char*>(body) + inBody, bodySize - inBody};
        const int64_t r = m_env->PReadV(m_fd, iov, count, pos + done);
        if (r < 0)
            Fail(static_cast<int>(-r), "read");
        if (r == 0)
            break;
        done += static_cast<uint64_t>(r);
    }
    return static_cast<uint32_t>(std::min<uint64_t>(done, UINT32_MAX));
}

void CZUFile::WriteAt(uint64_t pos, const void* buf, uint32_t n)
{
    if (m_fd < 0)
        Fail(EBADF, "write");
    if (m_readOnly)
        Fail(EBADF, "write");
    // There is no short result as in ReadAt: the loop ends with all n bytes written or raises, and
    // bytes written before a failure stay in the file.
    uint32_t done = 0;
    while (done < n) {
        int64_t r = m_env->PWrite(m_fd, static_cast<const char*>(buf) + done, n - done, pos + done);
        if (r < 0)
            Fail(static_cast<int>(-r), "write");
        if (r == 0)
            Fail(ENOSPC, "write");
        done += static_cast<uint32_t>(r);
    }
}

uint32_t CZUFile::Read(void* buf, uint32_t n)
{
    uint32_t got = ReadAt(m_pos, buf, n);
    // Sums the bytes delivered, not those asked for. crc32 answers a null buffer with its start
    // value, so without the test on got an empty read into one would wipe the running sum.
    if (m_crcOn && got > 0)
        m_crc = static_cast<uint32_t>(crc32(m_crc, static_cast<const Bytef*>(buf), got));
    m_pos += got;
    return got;
}

uint32_t CZUFile::Write(const void* buf, uint32_t n)
{
    // Raises before the checksum and position change, so a failed write leaves both as they were.
    WriteAt(m_pos, buf, n);
    if (m_crcOn && n > 0)
        m_crc = static_cast<uint32_t>(crc32(m_crc, static_cast<const Bytef*>(buf), n));
    m_pos += n;
    return n;
}

uint64_t CZUFile::Seek(int64_t offset, ESeekDir dir)
{
    if (m_fd < 0)
        Fail(EBADF, "seek");
    int64_t base = 0;
    if (dir == SeekCurrent)
        base = static_cast<int64_t>(m_pos);
    else if (dir == SeekEnd)
        base = static_cast<int64_t>(GetFileSize());
    // Signed, so that a target before the start shows as negative. In a 100-byte file SeekEnd with
    // -4 gives 96, and with -101 it raises; a target past the end is accepted.
    const int64_t target = base + offset;
    if (target < 0)
        Fail(EINVAL, "seek");
    m_pos = static_cast<uint64_t>(target);
    return m_pos;
}

uint64_t CZUFile::GetFileSize()
{
    if (m_fd < 0)
        Fail(EBADF, "size");
    int64_t s = m_env->Size(m_fd);
    if (s < 0)
        Fail(static_cast<int>(-s), "size");
    return static_cast<uint64_t>(s);
}

void CZUFile::Truncate()
{
    if (m_fd < 0 || m_readOnly)
        Fail(EBADF, "truncate");
    if (int r = m_env->Truncate(m_fd, m_pos); r < 0)
        Fail(-r, "truncate");
}

void CZUFile::BeginCheckSum()
{
    m_crcOn = true;
    m_crc = static_cast<uint32_t>(crc32(0L, Z_NULL, 0));
}

uint32_t CZUFile::EndCheckSum()
{
    m_crcOn = false;
    return m_crc;
}

uint32_t CZUFile::WriteCheckSum()
{
    // Ended before the write, so the four bytes do not enter their own sum. A value of 0x11223344
    // is stored as 44 33 22 11.
    const uint32_t crc = EndCheckSum();
    const unsigned char le[4] = {static_cast<unsigned char>(crc), static_cast<unsigned char>(crc >> 8),
                                 static_cast<unsigned char>(crc >> 16), static_cast<unsigned char>(crc >> 24)};
    Write(le, 4);
    return crc;
}

bool CZUFile::FileExists(IEnv& env, const std::string& name)
{
    SFileStat st;
    const int r = env.Stat(name, st);
    // ENOTDIR means that a leading part of the path is not a folder, so nothing can exist at name
    // either.
    if (r == -ENOENT || r == -ENOTDIR)
        return false;
    if (r < 0)
        Raise(-r, "look for " + name);
    return !st.IsFolder;
}

void CZUFile::DeleteFile(IEnv& env, const std::string& name, bool raise)
{
    if (int r = env.Unlink(name); r < 0 && raise)
        Raise(-r, "delete " + name);
}

void CZUFile::SyncFolderOf(IEnv& env, const std::string& path)
{
    const std::string folder = FolderOf(path);
    if (int r = env.SyncFolder(folder); r < 0)
        Raise(-r, "sync folder " + folder);
}

void CZUFile::CopyAccessRights(IEnv& env, const std::string& model, const std::string& path)
{
    SFileStat st;
    if (env.Stat(model, st) != 0)
        return;
    // Owner first: a change of owner clears set-id bits, which the mode then
    // puts back. Only root may give a file away.
    if (::geteuid() == 0) {
        // O_NOFOLLOW refuses a symbolic link at path, so the owner of a link's target is not
        // changed by mistake.
        const int fd = env.Open(path, O_RDONLY | O_NOFOLLOW, 0);
        if (fd >= 0) {
            env.FChown(fd, st.Uid, st.Gid);
            env.Close(fd);
        }
    }
    env.Chmod(path, st.Mode & 07777);
}

void CZUFile::LinkOrCopyFile(IEnv& io, const std::string& name, const std::string& backup)
{
    io.Unlink(backup); // a stale backup of an earlier run
    int r = io.Link(name, backup);
    if (r == 0)
        return;
    // These errors say that a link cannot be made here: not permitted or supported, across file
    // systems, or too many links already. Others, such as a missing source, would not be cured by
    // copying.
    if (r != -EPERM && r != -EOPNOTSUPP && r != -EXDEV && r != -EMLINK)
        Raise(-r, "link " + name + " to " + backup);
    CZUFile in(io), out(io);
    in.Open(name, true);
    // Fails if an entry has appeared at backup since the Unlink above, instead of writing into it.
    out.CreateNew(backup);
    std::vector<char> buf(1 << 20);
    for (;;) {
        const uint32_t n = in.Read(buf.data(), static_cast<uint32_t>(buf.size()));
        if (n == 0)
            break;
        out.Write(buf.data(), n);
    }
    out.Flush();
    // Closed explicitly because the destructor would drop an error reported by the close.
    out.Close();
    in.Close();
    CopyAccessRights(io, name, backup);
}

void CZUFile::RenameFile(IEnv& env, const std::string& from, const std::string& to, bool raise)
{
    int r = env.Rename(from, to);
    if (r == 0)
        return;
    // EXDEV is the refusal to rename between two file systems, the one failure that copying can
    // get around.
    if (r == -EXDEV) {
        try {
            CopyAcross(env, from, to);
            return;
        } catch (const CZUException&) {
            if (raise)
                throw;
            return;
        }
    }
    if (raise)
        Raise(-r, "rename " + from + " to " + to);
}

} // namespace vlx
