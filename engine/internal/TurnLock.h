// CTurnLock: the lock that lets the threads of one process share an engine
// object: readers together, writers one at a time, and neither kind waiting
// for long. It is phase-fair: a writer that arrives stops new readers from
// entering, waits for the readers inside, and when it leaves, every reader
// that waited meanwhile enters before the next writer. So a reader waits for
// at most the one write that is running or next (and the reads already inside
// before that write), and a writer for the readers inside plus one such
// phase of readers per writer ahead of it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace vlx {

class CTurnLock {
public:
    // Enters at once, as lock_shared would, or not at all.
    bool try_lock_shared()
    {
        std::lock_guard<std::mutex> g(M);
        if (Writer || WritersWaiting > 0)
            return false;
        ++Readers;
        return true;
    }
    void lock_shared()
    {
        std::unique_lock<std::mutex> g(M);
        if (!Writer && WritersWaiting == 0) {
            ++Readers;
            return;
        }
        // Counted in Readers by the writer that lets this phase in.
        ++ReadersWaiting;
        const uint64_t phase = Phase;
        ReadersCv.wait(g, [&] { return Phase != phase; });
    }
    void unlock_shared()
    {
        std::lock_guard<std::mutex> g(M);
        if (--Readers == 0 && WritersWaiting > 0)
            WritersCv.notify_one();
    }
    void lock()
    {
        std::unique_lock<std::mutex> g(M);
        ++WritersWaiting;
        WritersCv.wait(g, [&] { return !Writer && Readers == 0; });
        --WritersWaiting;
        Writer = true;
    }
    void unlock()
    {
        std::lock_guard<std::mutex> g(M);
        Writer = false;
        if (ReadersWaiting > 0) {
            // The waiting readers enter together, before any other writer.
            Readers += ReadersWaiting;
            ReadersWaiting = 0;
            ++Phase;
            ReadersCv.notify_all();
        } else if (WritersWaiting > 0) {
            WritersCv.notify_one();
        }
    }

    // How many threads wait to enter as readers, and as writers (for the
    // tests and for diagnostics: the answer may be stale at once).
    uint32_t WaitingReaders()
    {
        std::lock_guard<std::mutex> g(M);
        return ReadersWaiting;
    }
    uint32_t WaitingWriters()
    {
        std::lock_guard<std::mutex> g(M);
        return WritersWaiting;
    }

private:
    std::mutex M;
    std::condition_variable ReadersCv;
    std::condition_variable WritersCv;
    uint32_t Readers = 0;
    uint32_t ReadersWaiting = 0;
    uint32_t WritersWaiting = 0;
    uint64_t Phase = 0;
    bool Writer = false;
};

} // namespace vlx
