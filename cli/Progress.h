// The progress bar of long commands: percentage and time left on stderr,
// drawn only when it is wanted (a terminal, no --quiet). Nothing of it ever
// reaches stdout, so piped output is the same with or without it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace vlx {

class CProgressBar {
public:
    CProgressBar(bool enabled, std::string label);
    ~CProgressBar();
    CProgressBar(const CProgressBar&) = delete;
    CProgressBar& operator=(const CProgressBar&) = delete;

    // done of total units; redraws at most a few times a second.
    void Update(uint64_t done, uint64_t total);
    // Clears the bar's line (also done by the destructor).
    void Finish();

private:
    bool m_enabled;
    bool m_drawn = false;
    std::string m_label;
    std::chrono::steady_clock::time_point m_start, m_last;
};

} // namespace vlx
