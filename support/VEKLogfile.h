// CVEKLogfile: the text log that the tool owns and the engine writes to.
//
// Every line carries a time stamp, its level (1 main step, 2 sub-step,
// 4 detail), its kind, the source name and source line:
//   2026-12-16 06:52:33 L2 I vekblobdb(120): + Loading index from disk
// Kinds: I informal, W warning, E error. Lines whose level exceeds the
// verbosity are dropped; the default verbosity 4 keeps every line. Writing
// to a closed log does nothing and never fails. Control characters in a
// line's text (a file name with a newline, say) are written escaped, so one
// entry is always one line. Several threads may write to one log at once.
#pragma once

#include <cstdint>
#include <cstdio>
#include <exception>
#include <mutex>
#include <string>

#include "Format.h"
#include "ZUException.h"

namespace vlx {

class CVEKLogfile {
public:
    CVEKLogfile() = default;
    ~CVEKLogfile();
    CVEKLogfile(const CVEKLogfile&) = delete;
    CVEKLogfile& operator=(const CVEKLogfile&) = delete;

    // Opens (appends to) the log at path. A log already larger than maxBytes
    // is started afresh. The log usually sits in a shared folder, so an
    // existing entry at path is used only when it is a regular file of the
    // caller with a single name (SafeFile.h); anything else is refused and
    // left untouched. Returns false when the file cannot be opened.
    bool Open(const std::string& path, uint32_t maxBytes = 999999);
    void Close();
    bool IsOpen() const { return m_file != nullptr; }
    const std::string& GetPath() const { return m_path; }
    // Why the last Open refused the entry at its path (empty when it did not).
    const std::string& GetRefusal() const { return m_refusal; }

    int GetVerbosity() const { return m_verbosity; }
    void SetVerbosity(int v) { m_verbosity = v; }

    bool AddInformal(const std::string& text, int level, int line, const char* source);
    bool AddWarning(const std::string& text, int level, int line, const char* source);

    template <class... A>
    bool AddFormat(const char* fmt, int level, int line, const char* source, const A&... args)
    {
        return Write('I', level, line, source, FormatText(fmt, {FmtArg(args)...}));
    }

    bool AddError(const std::string& text, int line, const char* source);
    bool AddError(uint32_t code, int line, const char* source);
    bool AddError(uint32_t code, const std::string& text, int line, const char* source);
    bool AddError(const CZUException& e, int line, const char* source);
    bool AddError(const std::exception& e, int line, const char* source);

private:
    bool Write(char kind, int level, int line, const char* source, const std::string& text);
    void CloseLocked();

    // Guards the file against a line written while another thread opens or
    // closes it.
    std::mutex m_mutex;
    std::FILE* m_file = nullptr;
    std::string m_path;
    std::string m_refusal;
    int m_verbosity = 4;
};

} // namespace vlx
