/*
 * Turns log calls into single time-stamped lines of one append-mode file. The Add functions settle
 * the kind and the message and pass them to Write, which filters by level, formats the line and
 * flushes it under the mutex that Open and Close also take. Open closes the former file before
 * trying the new one, so after a failed Open the log is closed and Write returns false.
 */
#include "VEKLogfile.h"

#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "SafeFile.h"

namespace vlx {

CVEKLogfile::~CVEKLogfile()
{
    Close();
}

bool CVEKLogfile::Open(const std::string& path, uint32_t maxBytes)
{
    std::lock_guard<std::mutex> g(m_mutex);
    CloseLocked();
    m_refusal.clear();
    SFileRefusal refusal;
    const int fd = OpenOwnFile(path, O_WRONLY | O_APPEND, false, &refusal);
    if (fd < 0) {
        m_refusal = refusal.why;
        return false;
    }
    struct stat st {};
    // A file of exactly maxBytes is kept; with the default of 999999, one of 1000000 bytes is
    // emptied.
    if (::fstat(fd, &st) == 0 && static_cast<uint64_t>(st.st_size) > maxBytes && ::ftruncate(fd, 0) != 0) {
        ::close(fd);
        return false;
    }
    // On success the stream owns fd and fclose closes both; only a failed fdopen leaves fd to be
    // closed here.
    m_file = ::fdopen(fd, "a");
    if (!m_file) {
        ::close(fd);
        return false;
    }
    m_path = path;
    return true;
}

void CVEKLogfile::Close()
{
    std::lock_guard<std::mutex> g(m_mutex);
    CloseLocked();
}

// Expects m_mutex to be held. The mutex is not recursive, so Open calls this and not Close, which
// would lock it a second time.
void CVEKLogfile::CloseLocked()
{
    if (m_file) {
        std::fclose(m_file);
        m_file = nullptr;
    }
}

bool CVEKLogfile::Write(char kind, int level, int line, const char* source, const std::string& text)
{
    if (level > m_verbosity)
        return false;
    char stamp[32];
    std::time_t now = std::time(nullptr);
    std::tm tmv {};
    localtime_r(&now, &tmv);
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tmv);
    const std::string shown = EscapeControls(text);
    std::lock_guard<std::mutex> g(m_mutex);
    if (!m_file)
        return false;
    if (source && *source)
        std::fprintf(m_file, "%s L%d %c %s(%d): %s\n", stamp, level, kind, source, line, shown.c_str());
    else
        std::fprintf(m_file, "%s L%d %c %s\n", stamp, level, kind, shown.c_str());
    // Hands the line to the system at once, so a later crash of the process does not lose it.
    std::fflush(m_file);
    return true;
}

bool CVEKLogfile::AddInformal(const std::string& text, int level, int line, const char* source)
{
    return Write('I', level, line, source, text);
}

bool CVEKLogfile::AddWarning(const std::string& text, int level, int line, const char* source)
{
    return Write('W', level, line, source, text);
}

bool CVEKLogfile::AddError(const std::string& text, int line, const char* source)
{
    // Level 1 keeps errors in the log at every verbosity from 1 up.
    return Write('E', 1, line, source, text);
}

bool CVEKLogfile::AddError(uint32_t code, int line, const char* source)
{
    return Write('E', 1, line, source, "Error " + std::to_string(code));
}

bool CVEKLogfile::AddError(uint32_t code, const std::string& text, int line, const char* source)
{
    std::string s = "Error " + std::to_string(code);
    if (!text.empty())
        s += ": " + text;
    return Write('E', 1, line, source, s);
}

bool CVEKLogfile::AddError(const CZUException& e, int line, const char* source)
{
    return Write('E', 1, line, source, "Exception: " + e.what());
}

bool CVEKLogfile::AddError(const std::exception& e, int line, const char* source)
{
    return Write('E', 1, line, source, std::string("Framework exception: ") + e.what());
}

} // namespace vlx
