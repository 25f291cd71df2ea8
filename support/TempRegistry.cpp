#include "TempRegistry.h"

#include <atomic>
#include <csignal>
#include <cstring>
#include <pthread.h>
#include <unistd.h>

namespace vlx {

namespace {

constexpr int kSlots = 32;
constexpr size_t kPathMax = 4096;

// State of a slot: 0 free, 1 being filled or emptied, 2 holds a path.
struct SSlot {
    std::atomic<int> State {0};
    char Path[kPathMax] = {};
};

SSlot g_slots[kSlots];

} // namespace

void RegisterTempFile(const std::string& path)
{
    if (path.empty() || path.size() >= kPathMax)
        return;
    for (SSlot& s : g_slots) {
        int expected = 0;
        if (!s.State.compare_exchange_strong(expected, 1))
            continue;
        std::memcpy(s.Path, path.c_str(), path.size() + 1);
        s.State.store(2);
        return;
    }
}

void UnregisterTempFile(const std::string& path)
{
    for (SSlot& s : g_slots) {
        if (s.State.load() != 2 || path != s.Path)
            continue;
        int expected = 2;
        if (s.State.compare_exchange_strong(expected, 1)) {
            s.Path[0] = '\0';
            s.State.store(0);
            return;
        }
    }
}

CStopSignalsHeld::CStopSignalsHeld()
{
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, &m_old);
}

CStopSignalsHeld::~CStopSignalsHeld()
{
    pthread_sigmask(SIG_SETMASK, &m_old, nullptr);
}

void RemoveRegisteredTempFiles()
{
    for (SSlot& s : g_slots)
        if (s.State.load() == 2)
            ::unlink(s.Path);
}

} // namespace vlx
