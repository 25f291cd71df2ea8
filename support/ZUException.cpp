/*
 * Builds the readable text once, in the constructor, so that what() only returns a stored string.
 */
#include "ZUException.h"

#include <utility>

namespace vlx {

static std::string Describe(uint32_t code, const char* source, int line, const std::string& text)
{
    std::string s = "code " + std::to_string(code);
    if (source && *source)
        s += " in " + std::string(source) + "(" + std::to_string(line) + ")";
    if (!text.empty())
        s += ": " + text;
    return s;
}

// The source pointer is kept, not copied, so it must outlive the exception, as a string literal
// does.
CZUException::CZUException(uint32_t code, int, const char* source, int line, bool, std::string text)
    : m_code(code),
      m_source(source ? source : ""),
      m_line(line),
      m_text(std::move(text)),
      m_what(Describe(code, source, line, m_text))
{
}

} // namespace vlx
