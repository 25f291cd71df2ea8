// Sets a command's busy flag and clears it on every way out of the command.
#pragma once

#include <atomic>

namespace vlx {

class CBusyScope {
public:
    explicit CBusyScope(std::atomic<bool>& busy) : m_busy(busy) { m_busy = true; }
    ~CBusyScope() { m_busy = false; }
    CBusyScope(const CBusyScope&) = delete;
    CBusyScope& operator=(const CBusyScope&) = delete;

private:
    std::atomic<bool>& m_busy;
};

} // namespace vlx
