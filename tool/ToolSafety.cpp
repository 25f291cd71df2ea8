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
#include "TempRegistry.h"
#include "ToolTexts.h"
#include "ZUTools.h"

namespace vlx {

using namespace texts;

void CZUTools::RemoveLeftoverTempFiles()
{
    if (m_strTempFolder.empty())
        return;
    // "ZUT" and the six characters of mkstemp, and that with ".idx" (the
    // optimizer's index scratch file); the tool log is not one of them. A
    // run in progress holds its temporary files locked: only those of runs
    // that ended without removing them go.
    RemoveDeadTempFiles(Env(), m_strTempFolder, {"ZUT"}, {".idx"});
}

std::string CZUTools::FileInUse(const std::list<std::string>& files) const
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(m_lockWait);
    for (const std::string& file : files) {
        const int fd = Env().Open(file, O_RDONLY | O_NONBLOCK, 0);
        if (fd < 0)
            continue; // a missing file is reported by the command itself
        // The handles that share a database hold it shared and take turns:
        // the command's own handle waits for theirs. Only a program that
        // holds a file exclusively keeps the command out.
        int r;
        while ((r = Env().Lock(fd, kLockShared, false)) == -EWOULDBLOCK &&
               std::chrono::steady_clock::now() < deadline && !m_cancel)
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
