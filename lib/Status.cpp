/*
 * Words result codes for people: a few get text of their own here, and the rest fall through to
 * vlx::ResultText.
 */
#include <vellorix/status.h>

#include "ResultText.h"

namespace vellorix {

std::string CodeText(uint32_t code)
{
    switch (code) {
    case kErrTooLarge: return "record too large: a record holds at most 4294901759 bytes";
    case kErrInvalidArgument: return "invalid argument";
    case kErrBufferTooSmall: return "buffer too small for the record";
    default: return vlx::ResultText(code);
    }
}

// A failure reads "error CODE: TEXT (MESSAGE)", without the parentheses when the message is empty.
std::string Status::ToString() const
{
    if (ok())
        return message_.empty() ? "OK" : "OK (" + message_ + ")";
    std::string s = "error " + std::to_string(code_) + ": " + CodeText(code_);
    if (!message_.empty())
        s += " (" + message_ + ")";
    return s;
}

} // namespace vellorix
