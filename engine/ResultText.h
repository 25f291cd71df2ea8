// Short English descriptions of result codes, for command-line messages.
#pragma once

#include <cstdint>
#include <string>

namespace vlx {

std::string ResultText(uint32_t code);

} // namespace vlx
