/*
 * Draws one line on stderr over and over, each time returning to its start. Update works out
 * percentage, bar and time left from the counts it is given; Finish wipes the line, and Update may
 * draw again afterwards. CInOrder relies on that to print output between two drawings.
 */
#include "Progress.h"

#include <cstdio>
#include <unistd.h>

#include "CliCommon.h"

namespace vlx {

bool ProgressWanted(const Args& a)
{
    return !a.Has("--quiet") && isatty(STDERR_FILENO) == 1;
}

CProgressBar::CProgressBar(bool enabled, std::string label)
    : m_enabled(enabled), m_label(std::move(label)), m_start(std::chrono::steady_clock::now()), m_last(m_start)
{
}

CProgressBar::~CProgressBar() { Finish(); }

void CProgressBar::Update(uint64_t done, uint64_t total)
{
    if (!m_enabled)
        return;
    const auto now = std::chrono::steady_clock::now();
    // The first drawing and the one at done >= total are not held back.
    if (m_drawn && now - m_last < std::chrono::milliseconds(200) && done < total)
        return;
    m_last = now;
    const uint64_t pct = total == 0 ? 100 : (done >= total ? 100 : done * 100 / total);
    constexpr int kWidth = 30;
    char bar[kWidth + 1];
    for (int i = 0; i < kWidth; ++i)
        bar[i] = static_cast<uint64_t>(i) < pct * kWidth / 100 ? '#' : '-';
    bar[kWidth] = 0;
    const double elapsed = std::chrono::duration<double>(now - m_start).count();
    char left[32] = "--:--";
    if (done > 0 && total >= done) {
        // 1 of 4 units after 10 seconds leaves 10 * 3 / 1 = 30, shown as 0:30.
        const uint64_t secs = static_cast<uint64_t>(elapsed * static_cast<double>(total - done) / static_cast<double>(done));
        std::snprintf(left, sizeof left, "%llu:%02llu", static_cast<unsigned long long>(secs / 60),
                      static_cast<unsigned long long>(secs % 60));
    }
    // \033[K wipes what a longer earlier line left behind.
    std::fprintf(stderr, "\r%s [%s] %3llu%%  %s left\033[K", m_label.c_str(), bar, static_cast<unsigned long long>(pct),
                 left);
    std::fflush(stderr);
    m_drawn = true;
}

void CProgressBar::Finish()
{
    if (m_drawn) {
        std::fputs("\r\033[K", stderr);
        std::fflush(stderr);
        m_drawn = false;
    }
}

} // namespace vlx
