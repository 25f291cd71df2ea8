// CZUException: the one exception type of the support layer and the engine.
// It carries a result code, the name of the source that raised it and the line.
// Thrown by value, caught by reference.
#pragma once

#include <cstdint>
#include <string>

namespace vlx {

// It is deliberately not part of the std::exception family: that family
// stands for framework exceptions, which the result convention maps to a
// different code.
class CZUException {
public:
    // The two unnamed arguments of the classic constructor (0, true) carry no
    // meaning here and are kept only so call sites read the same everywhere.
    CZUException(uint32_t code, int /*unused*/, const char* source, int line, bool /*unused*/ = true,
                 std::string text = std::string());

    uint32_t GetCode() const noexcept { return m_code; }
    const char* GetSource() const noexcept { return m_source; }
    int GetLine() const noexcept { return m_line; }
    // Optional detail (for file errors the OS text and the path).
    const std::string& GetText() const noexcept { return m_text; }
    // A readable one-line description for logs and messages.
    const std::string& what() const noexcept { return m_what; }

private:
    uint32_t m_code;
    const char* m_source;
    int m_line;
    std::string m_text;
    std::string m_what;
};

// File errors raised by CZUFile and the file system helpers carry
// kFileErrorBase + errno (for example ENOENT -> 30002, EIO -> 30005,
// ENOSPC -> 30028, EACCES -> 30013). A short write that reports no errno
// is treated as ENOSPC. Every such code lies in [30000, 31000).
constexpr uint32_t kFileErrorBase = 30000;
inline uint32_t FileErrorCode(int err) { return kFileErrorBase + static_cast<uint32_t>(err > 0 ? err : 5); }

} // namespace vlx
