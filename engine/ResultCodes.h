// The engine's result codes. Any other value returned by an operation is the
// code carried by a support-layer exception (file errors: 30000 + errno).
#pragma once

#include <cstdint>

#include "ResultCodeList.h"

namespace vlx {

// The numbers, their meaning and their texts are listed in ResultCodeList.h.
enum EResult : uint32_t {
#define VLX_ENGINE_CODE(value, name, c_macro, text) name = value,
    VLX_ENGINE_CODES(VLX_ENGINE_CODE)
#undef VLX_ENGINE_CODE
};

// What an engine operation returns: one of the codes above or a support-layer
// code, as a number. The compiler warns when a caller drops it.
class [[nodiscard]] CResult {
public:
    constexpr CResult(uint32_t code) : m_code(code) {} // NOLINT: codes convert both ways
    constexpr operator uint32_t() const { return m_code; }
    constexpr uint32_t Code() const { return m_code; }
    constexpr bool Ok() const { return m_code == kOk; }

private:
    uint32_t m_code;
};

} // namespace vlx
