/*
 * Maps a result code to English text: the engine's own list first, then errno texts for file
 * errors, then a fixed fallback.
 */
#include "ResultText.h"

#include <cstring>

#include "ResultCodes.h"
#include "ZUException.h"

namespace vlx {

std::string ResultText(uint32_t code)
{
    switch (code) {
#define VLX_ENGINE_CODE(value, name, c_macro, text)                                                         \
    case name: return text;
    VLX_ENGINE_CODES(VLX_ENGINE_CODE)
#undef VLX_ENGINE_CODE
    default: break;
    }
    // With the base at 30000, code 30002 gives strerror(2), while 31000 falls through to the
    // fallback.
    if (code >= kFileErrorBase && code < kFileErrorBase + 1000)
        return std::string("file error: ") + std::strerror(static_cast<int>(code - kFileErrorBase));
    return "error";
}

} // namespace vlx
