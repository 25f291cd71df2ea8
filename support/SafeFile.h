// Files at names that someone else may control: the tool's fixed names in
// the shared temp folder and the files created beside a database.
//
// A name is used only for a regular file of the calling user that has no
// other name, or for a file this call creates anew (O_EXCL). A symbolic link
// is never followed, a FIFO or device is never opened (no hang, no side
// effect), and a file is truncated only after it has passed these checks:
// root would otherwise be able to empty any file before looking at it.
//
// After such a claim, a sticky temp folder keeps the name ours: nobody else
// may remove or rename a file we own there.
#pragma once

#include <string>

namespace vlx {

// Why an existing entry at a name is not used; the texts fit after a colon.
struct SFileRefusal {
    int err = 0;      // the errno that stands for the refusal (0: not refused)
    std::string why;  // "it is a symbolic link", ...
};

// Checks what lies at path without following a link. 0 when it is a regular
// file of ours with a single name; -ENOENT when nothing is there; otherwise
// -errno, with *refusal describing a refusal (ELOOP link, EISDIR folder,
// EINVAL other kinds, EPERM another owner, EMLINK more names).
int CheckOwnFile(const std::string& path, SFileRefusal* refusal);

// Opens path for writing: creates it (mode 0666, so the umask decides) when
// nothing is there, else opens it only when CheckOwnFile accepts it, and
// truncates it when truncate is set. access is O_WRONLY or O_RDWR, optionally
// with O_APPEND. Returns the descriptor (close-on-exec, blocking), or -errno
// with *refusal filled for a refusal.
int OpenOwnFile(const std::string& path, int access, bool truncate, SFileRefusal* refusal);

// The text with every control character made visible (\n, \r, \t, or \xHH),
// so that an outside name never breaks or forges a line of a log or report.
std::string EscapeControls(const std::string& text);

} // namespace vlx
