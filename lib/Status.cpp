/*
 * Renders result codes and Status values as text: codes in VLX_LIBRARY_CODES become switch cases,
 * any other code goes to vlx::ResultText.
 */
#include <vellorix/status.h>

#include "ResultText.h"

namespace vellorix {

std::string CodeText(uint32_t code)
{
    switch (code) {
#define VLX_LIBRARY_CODE(value, name, c_macro, text)                                                        \
    case name: return text;
    VLX_LIBRARY_CODES(VLX_LIBRARY_CODE)
#undef VLX_LIBRARY_CODE
    default: return vlx::ResultText(code);
    }
}

std::string Status::ToString() const
{
    // A success may carry a message too: "x" gives "OK (x)", an empty one plain "OK".
    if (ok())
        return message_.empty() ? "OK" : "OK (" + message_ + ")";
    std::string s = "error " + std::to_string(code_) + ": " + CodeText(code_);
    if (!message_.empty())
        s += " (" + message_ + ")";
    return s;
}

} // namespace vellorix
