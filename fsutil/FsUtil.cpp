/*
 * Path and file-system helpers over POSIX calls that also recognise Windows-style names and pass
 * them through unresolved. GetFullPath is the centre: it makes a name absolute and folds it as
 * text, without looking at the disk, and SplitPath and GetFreeDiskSpace start from its result. It
 * hands back its input when it cannot resolve it, so a caller that needs an absolute path must
 * check for the leading '/', as GetFreeDiskSpace does. The helpers keep no state of their own, but
 * results depend on the process's current folder and TMPDIR. Failures come back as false, with the
 * output argument left untouched.
 */
#include "FsUtil.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace vlx::fs {
namespace {

// The cast matters: isspace is undefined for a negative char, which bytes above 127 are where char
// is signed.
bool IsBlank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

size_t SkipLeadingBlanks(const std::string& s)
{
    size_t i = 0;
    while (i < s.size() && IsBlank(s[i]))
        ++i;
    return i;
}

std::string Trim(const std::string& s)
{
    const size_t first = SkipLeadingBlanks(s);
    size_t last = s.size();
    // Stopping at first makes an all-blank string come out empty instead of underflowing the
    // length.
    while (last > first && IsBlank(s[last - 1]))
        --last;
    return s.substr(first, last - first);
}

// A drive-letter or UNC name. Such a name means nothing to this file system,
// so it is never resolved against the current folder.
bool LooksLikeWindowsPath(const std::string& path)
{
    const size_t i = SkipLeadingBlanks(path);
    if (path.size() - i >= 2 && path[i] == '\\' && path[i + 1] == '\\')
        return true;
    return path.size() - i >= 2 && std::isalpha(static_cast<unsigned char>(path[i])) && path[i + 1] == ':';
}

// getcwd reports a short buffer with ERANGE, so the buffer doubles from 256 bytes and the last try
// is made with 2 MiB. Any other error ends the search at once.
bool ReadCurrentFolder(std::string& out)
{
    std::vector<char> buf(256);
    for (;;) {
        if (::getcwd(buf.data(), buf.size()) != nullptr) {
            out = buf.data();
            return true;
        }
        if (errno != ERANGE || buf.size() > (1u << 20))
            return false;
        buf.resize(buf.size() * 2);
    }
}

// Folds "." and ".." and repeated '/' of an absolute POSIX path. A ".." above
// the root stays at the root, as the kernel treats it.
std::string FoldAbsolute(const std::string& abs, bool keepTrailingSlash)
{
    std::vector<std::string> parts;
    size_t pos = 0;
    // The <= lets pos reach the end once more, which yields one empty last part that is skipped
    // like those from "//". "/a/../../b/" pushes a, pops it, ignores the second "..", and leaves
    // "/b".
    while (pos <= abs.size()) {
        size_t next = abs.find('/', pos);
        if (next == std::string::npos)
            next = abs.size();
        const std::string part = abs.substr(pos, next - pos);
        if (part == "..") {
            if (!parts.empty())
                parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        pos = next + 1;
    }
    std::string out;
    for (const std::string& part : parts)
        out += '/' + part;
    // Root returns before the trailing slash is added, otherwise it would become "//".
    if (out.empty())
        return "/";
    if (keepTrailingSlash)
        out += '/';
    return out;
}

// Splits at the last dot, which stays with ext, so base + ext is always the name again: "a.tar.gz"
// gives "a.tar" and ".gz", while ".profile" gives an empty base.
void SplitName(const std::string& name, std::string& base, std::string& ext)
{
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos) {
        base = name;
        ext.clear();
    } else {
        base = name.substr(0, dot);
        ext = name.substr(dot);
    }
}

void Assign(std::string* target, const std::string& value)
{
    if (target != nullptr)
        *target = value;
}

// One level up in a folded absolute path: "/a/b" -> "/a", "/a" -> "/".
std::string ParentOf(const std::string& abs)
{
    // Trailing slashes are passed over first, so "/a/b/" also yields "/a" and not "/a/b".
    size_t end = abs.size();
    while (end > 1 && abs[end - 1] == '/')
        --end;
    const size_t slash = abs.rfind('/', end - 1);
    if (slash == std::string::npos || slash == 0)
        return "/";
    return abs.substr(0, slash);
}

} // namespace

std::string GetTempFolder()
{
    const char* env = std::getenv("TMPDIR");
    std::string folder = (env != nullptr && *env != '\0') ? env : "/tmp";
    // One character is always kept, so a TMPDIR of "/" stays the root and the result ends in
    // exactly one '/'.
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    if (folder.back() != '/')
        folder += '/';
    return folder;
}

bool CreateTempFileName(const std::string& folder, const std::string& prefix, std::string& out)
{
    // A Windows-style folder would silently become a relative file name here.
    if (folder.empty() || LooksLikeWindowsPath(folder))
        return false;
    // At most three bytes of the prefix are used; a '/' among them would move the file into
    // another folder.
    const std::string shortPrefix = prefix.substr(0, 3);
    if (shortPrefix.find('/') != std::string::npos)
        return false;

    std::string path = folder;
    if (path.back() != '/')
        path += '/';
    path += shortPrefix + "XXXXXX";

    // mkstemp overwrites the six X in place, so it needs a writable, null-terminated copy.
    std::vector<char> name(path.begin(), path.end());
    name.push_back('\0');
    // mkstemp creates the file with O_EXCL, so the name is ours alone.
    const int fd = ::mkstemp(name.data());
    if (fd < 0)
        return false;
    ::close(fd);
    // The empty file stays on disk, and removing it is up to the caller.
    out = name.data();
    return true;
}

void AddTrailingSeparator(std::string& path)
{
    if (path.empty())
        return;
    const char last = path.back();
    if (last == '\\' || last == '/')
        return;
    // A '/' anywhere in the path selects '/', otherwise a backslash is added: "C:\tmp" becomes
    // "C:\tmp\".
    path += path.find('/') != std::string::npos ? '/' : '\\';
}

std::string GetFullPath(const std::string& path)
{
    if (path.empty() || LooksLikeWindowsPath(path))
        return path;
    std::string abs;
    if (path.front() == '/') {
        abs = path;
    } else {
        if (!ReadCurrentFolder(abs))
            return path;
        // A current folder of "/" gives "//name" here, which the folding below reduces to "/name".
        abs += '/' + path;
    }
    return FoldAbsolute(abs, path.back() == '/');
}

void SplitPath(const std::string& path, std::string* drive, std::string* folder, std::string* base,
               std::string* ext)
{
    const std::string p = Trim(GetFullPath(path));
    std::string drivePart, folderPart, name;

    if (IsUncPath(p)) {
        // p starts with "\\" (Trim removed any blanks), so the drive part runs
        // through the separator behind the share name.
        size_t cut = p.size();
        // The fourth backslash ends the share: "\\srv\share\dir\f.txt" splits into drive
        // "\\srv\share\", folder "dir" and name "f.txt". With fewer than four, the whole path is
        // the drive part.
        int seen = 0;
        for (size_t i = 0; i < p.size(); ++i) {
            if (p[i] == '\\' && ++seen == 4) {
                cut = i + 1;
                break;
            }
        }
        drivePart = p.substr(0, cut);
        const std::string rest = p.substr(cut);
        const size_t lastSep = rest.rfind('\\');
        if (lastSep != std::string::npos) {
            folderPart = rest.substr(0, lastSep);
            name = rest.substr(lastSep + 1);
        } else if (IsExistingFolder(drivePart + rest)) {
            folderPart = rest;
        } else {
            name = rest;
        }
    } else {
        size_t start = 0;
        if (p.size() >= 2 && p[1] == ':') {
            drivePart = p.substr(0, 2);
            start = 2;
        }
        const size_t lastSep = p.find_last_of("/\\");
        if (lastSep != std::string::npos && lastSep >= start) {
            // Unlike the UNC branch, the folder keeps its trailing separator: "C:\x\y.txt" gives
            // "C:", "\x\" and "y.txt".
            folderPart = p.substr(start, lastSep + 1 - start);
            name = p.substr(lastSep + 1);
        } else {
            name = p.substr(start);
        }
    }

    std::string baseName, extension;
    SplitName(name, baseName, extension);
    Assign(drive, drivePart);
    Assign(folder, folderPart);
    Assign(base, baseName);
    Assign(ext, extension);
}

bool IsUncPath(const std::string& path)
{
    const size_t i = SkipLeadingBlanks(path);
    return path.size() - i >= 2 && path[i] == '\\' && path[i + 1] == '\\';
}

bool IsExistingFolder(const std::string& path)
{
    struct stat st {};
    // stat follows symbolic links, so a link to a folder counts; a folder that cannot be examined
    // counts as absent.
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool GetFileSize64(const std::string& path, uint64_t& size)
{
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0)
        return false;
    // Folders, devices and other non-regular files succeed with size 0, so true does not mean a
    // regular file.
    size = S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
    return true;
}

bool GetFreeDiskSpace(const std::string& path, uint64_t& freeBytes)
{
    std::string folder = Trim(GetFullPath(path));
    // Turns away Windows names and relative paths whose current folder could not be read; ParentOf
    // below needs an absolute path.
    if (folder.empty() || folder.front() != '/')
        return false;
    // The path may name a file or something not created yet; the volume is
    // the one of the nearest existing folder above it.
    while (!IsExistingFolder(folder)) {
        // ParentOf returns "/" for "/", so without this exit the loop would not end if the root
        // could not be examined.
        if (folder == "/")
            return false;
        folder = ParentOf(folder);
    }
    struct statvfs vfs {};
    if (::statvfs(folder.c_str(), &vfs) != 0)
        return false;
    // f_bavail, not f_bfree: blocks reserved for root are not ours to use.
    const uint64_t unit = vfs.f_frsize != 0 ? vfs.f_frsize : vfs.f_bsize;
    // Widening before the multiplication keeps the product from overflowing where the block count
    // type is 32 bits.
    freeBytes = static_cast<uint64_t>(vfs.f_bavail) * unit;
    return true;
}

} // namespace vlx::fs
