#include "SafeFile.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vlx {

namespace {

int Refuse(SFileRefusal* refusal, int err, const char* why)
{
    if (refusal) {
        refusal->err = err;
        refusal->why = why;
    }
    return -err;
}

// The verdict on what stat says about an entry at a fixed name.
int Judge(const struct stat& st, SFileRefusal* refusal)
{
    if (S_ISLNK(st.st_mode))
        return Refuse(refusal, ELOOP, "it is a symbolic link");
    if (S_ISDIR(st.st_mode))
        return Refuse(refusal, EISDIR, "it is a directory");
    if (!S_ISREG(st.st_mode))
        return Refuse(refusal, EINVAL, "it is not a regular file");
    if (st.st_uid != ::geteuid())
        return Refuse(refusal, EPERM, "it belongs to another user");
    // A second name may be a hard link someone made to a file of ours
    // elsewhere; writing here would change that file.
    if (st.st_nlink > 1)
        return Refuse(refusal, EMLINK, "it has more than one name");
    return 0;
}

int OpenFlags(int access)
{
    // O_NONBLOCK: should a FIFO slip in after all, opening it must not hang.
    return access | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
}

int Blocking(int fd)
{
    const int fl = ::fcntl(fd, F_GETFL);
    if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) < 0) {
        const int err = errno;
        ::close(fd);
        return -err;
    }
    return fd;
}

} // namespace

int CheckOwnFile(const std::string& path, SFileRefusal* refusal)
{
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return -errno;
    return Judge(st, refusal);
}

int OpenOwnFile(const std::string& path, int access, bool truncate, SFileRefusal* refusal)
{
    // Two rounds: the entry may vanish between the exclusive create and the
    // look at it.
    for (int round = 0; round < 2; ++round) {
        int fd = ::open(path.c_str(), OpenFlags(access) | O_CREAT | O_EXCL, 0666);
        if (fd >= 0)
            return Blocking(fd);
        if (errno != EEXIST)
            return -errno;
        struct stat before {};
        if (::lstat(path.c_str(), &before) != 0) {
            if (errno == ENOENT)
                continue;
            return -errno;
        }
        if (const int r = Judge(before, refusal); r < 0)
            return r;
        fd = ::open(path.c_str(), OpenFlags(access));
        if (fd < 0) {
            if (errno == ELOOP)
                return Refuse(refusal, ELOOP, "it is a symbolic link");
            return -errno;
        }
        struct stat st {};
        int r = ::fstat(fd, &st) != 0 ? -errno : Judge(st, refusal);
        if (r == 0 && (st.st_dev != before.st_dev || st.st_ino != before.st_ino))
            r = Refuse(refusal, EAGAIN, "it was replaced while being opened");
        if (r == 0 && truncate && ::ftruncate(fd, 0) != 0)
            r = -errno;
        if (r < 0) {
            ::close(fd);
            return r;
        }
        return Blocking(fd);
    }
    return -ENOENT;
}

std::string EscapeControls(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c >= 0x20 && c != 0x7F) {
            out += ch;
            continue;
        }
        switch (c) {
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        }
        }
    }
    return out;
}

} // namespace vlx
