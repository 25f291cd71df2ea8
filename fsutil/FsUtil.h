// Stateless helpers over path strings and the file system, used by the
// maintenance tool: temp folder, temporary file names, path splitting,
// trailing separators, file sizes and free disk space.
//
// None of these functions throws, and none keeps state between calls. Each
// one reports failure through its result (false, an empty string, or the
// input handed back unchanged) and leaves its outputs untouched on failure.
//
// Paths are the platform's ('/'), but the string functions also understand
// Windows-style names: drive letters ("C:"), '\' separators and UNC prefixes
// ("\\server\share\"), so a file name written down on one system can still be
// taken apart on the other.
#pragma once

#include <cstdint>
#include <string>

namespace vlx::fs {

// The folder for temporary files: $TMPDIR when it is set and not empty,
// otherwise "/tmp". The result always ends in exactly one '/'. The folder is
// named, not checked for existence. Empty only when no folder can be named.
std::string GetTempFolder();

// Creates a new, empty file with a unique name in `folder` and stores its full
// path in `out`. At most the first three characters of `prefix` start the
// name; the rest of the name is chosen by the system so that the file did not
// exist before (no race with other processes). The folder may or may not end
// in a separator. False, with `out` untouched, when the folder is empty or
// unusable, or the prefix contains a '/'.
bool CreateTempFileName(const std::string& folder, const std::string& prefix, std::string& out);

// Appends one separator unless the path is empty or already ends in '\' or
// '/'. The separator is '/' when the path already holds a '/' somewhere,
// otherwise '\', so Windows-style names stay Windows-style.
void AddTrailingSeparator(std::string& path);

// The absolute form of `path`. A relative POSIX path gets the current folder
// in front; "." and ".." components and doubled '/' are folded away lexically
// (symbolic links are not followed). A Windows-style path (drive letter or
// UNC prefix, after leading white space) cannot be resolved here and is
// returned unchanged, as is the input whenever the current folder cannot be
// read or the path is empty.
std::string GetFullPath(const std::string& path);

// Splits GetFullPath(path), trimmed of white space at both ends, into its
// parts. Each output pointer may be null when the caller does not want that
// part; the others are always assigned.
//
// A UNC path (see IsUncPath) gives a drive part reaching up to and including
// the fourth '\' ("\\server\share\"), and a folder part without leading or
// trailing separator ("db" for "\\server\share\db\main.zud", empty for a file
// directly in the share). When nothing after the drive part holds a '\', that
// rest is taken as the folder when drive part + rest is an existing folder,
// and as the file name otherwise. Only '\' separates the parts here.
//
// Any other path: drive "C:" when the second character is ':' (empty on
// POSIX), the folder with leading and trailing separator ("\data\",
// "/data/"), then the file name. Both '/' and '\' count as separators.
//
// In both cases the extension is the file name from its last '.' on (dot
// included), the base name what comes before; a name without a dot is all
// base name. A dot in a folder name never makes an extension.
//
// Callers rebuild the folder as drive + folder and call AddTrailingSeparator
// before appending a file name; that works for both kinds of path.
void SplitPath(const std::string& path, std::string* drive, std::string* folder, std::string* base,
               std::string* ext);

// True when the path, after leading white space, starts with two backslashes.
// An empty path is not a UNC path.
bool IsUncPath(const std::string& path);

// True when `path` names an existing folder (following symbolic links).
// Uses stat(); the process's current folder is never changed.
bool IsExistingFolder(const std::string& path);

// The size in bytes of the file at `path`, as a 64-bit number. An existing
// entry that is not a regular file (a folder, for one) reports 0. False, with
// `size` untouched, when nothing exists at the path.
bool GetFileSize64(const std::string& path, uint64_t& size);

// Bytes available to the calling user on the volume holding `path` (what a
// non-privileged write could use, so quotas and reserved blocks count
// against it). `path` may name a file, a folder or something not yet created:
// the nearest existing folder on the way up is asked. False, with `freeBytes`
// untouched, for a path this system cannot reach (a drive letter or UNC name)
// or when the volume cannot be queried.
bool GetFreeDiskSpace(const std::string& path, uint64_t& freeBytes);

} // namespace vlx::fs
