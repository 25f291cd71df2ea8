// The tool among other programs: databases in use, leftover temporary files
// of stopped runs, and the damaged originals that repairs keep.
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "Format.h"
#include "ResultText.h"
#include "ToolTexts.h"
#include "ZUTools.h"

namespace vlx {

using namespace texts;

void CZUTools::RemoveLeftoverTempFiles()
{
    if (m_strTempFolder.empty())
        return;
    std::vector<std::string> names;
    if (Env().ListFolder(m_strTempFolder, names) < 0)
        return;
    std::string folder = m_strTempFolder;
    if (folder.back() != '/')
        folder += '/';
    for (const std::string& n : names) {
        // "ZUT" and the six characters of mkstemp, or that and ".idx" (the
        // optimizer's index scratch file); the tool log is not one of them.
        const bool temp = n.size() == 9 || (n.size() == 13 && n.compare(9, 4, ".idx") == 0);
        if (n.compare(0, 3, "ZUT") != 0 || !temp)
            continue;
        const std::string path = folder + n;
        SFileStat st;
        if (Env().Stat(path, st) < 0 || st.IsFolder || st.Uid != static_cast<uint32_t>(::geteuid()))
            continue;
        const int fd = Env().Open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK, 0);
        if (fd < 0)
            continue;
        // A run in progress holds its temporary files locked.
        if (Env().Lock(fd, kLockExclusive, false) == 0)
            Env().Unlink(path);
        Env().Close(fd);
    }
}

std::string CZUTools::FileInUse(const std::list<std::string>& files) const
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(m_lockWait);
    for (const std::string& file : files) {
        const int fd = Env().Open(file, O_RDONLY | O_NONBLOCK, 0);
        if (fd < 0)
            continue; // a missing file is reported by the command itself
        int r;
        while ((r = Env().Lock(fd, kLockExclusive, false)) == -EWOULDBLOCK &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        Env().Close(fd);
        if (r == -EWOULDBLOCK)
            return file;
    }
    return std::string();
}

std::string CZUTools::ErrorText(uint32_t code)
{
    std::string text = Format(kErrorOccurred, code);
    if (code == kErrInUse)
        text += std::string(". ") + kInUse;
    return text;
}

void CZUTools::NoteKeptOriginal(const CVEKBlobDB& db, std::string& shown)
{
    const std::string& kept = db.GetKeptOriginal();
    if (kept.empty() || kept == shown)
        return;
    shown = kept;
    const std::string line = Format(kKeptOriginal, kept);
    LogInfo(line, __LINE__);
    AppendLog(line);
}

} // namespace vlx
