// CTurnLock: the lock that lets the threads of one process share an engine
// object: readers together, writers one at a time, and neither kind waiting
// for long. It is phase-fair: a writer that arrives stops new readers from
// entering, waits for the readers inside, and when it leaves, every reader
// that waited meanwhile enters before the next writer. So a reader waits for
// at most the one write that is running or next (and the reads already inside
// before that write), and a writer for the readers inside plus one such
// phase of readers per writer ahead of it.
//
// Readers count themselves in slots of their own (a thread keeps its slot),
// each on a cache line of its own: two threads reading side by side touch
// no memory the other writes, where one shared count or mutex would bounce
// between the cores on every read. The mutex serves writers and the readers
// that have to wait. A reader counts itself in, then looks whether a writer
// is there; a writer says it is there, then sums the slots. Both steps are
// sequentially consistent, so at least one of them sees the other.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace vlx {

// Counts spread over per-thread slots, each on a cache line of its own:
// adding touches only the caller's slot; reading the total visits them all.
constexpr uint32_t kSpreadSlots = 16;
struct alignas(64) SSpreadSlot {
    std::atomic<uint32_t> N{0};
};
// The calling thread's slot, the same for the thread's life.
inline uint32_t MySpreadSlot()
{
    static std::atomic<uint32_t> next{0};
    thread_local const uint32_t mine = next.fetch_add(1, std::memory_order_relaxed) % kSpreadSlots;
    return mine;
}

// A counter that threads add to side by side (the reads counted for the
// statistics) without sharing a cache line.
class CSpreadCounter {
public:
    void Add(uint32_t n = 1) { m_slots[MySpreadSlot()].N.fetch_add(n, std::memory_order_relaxed); }
    uint32_t Total() const
    {
        uint32_t sum = 0;
        for (const SSpreadSlot& s : m_slots)
            sum += s.N.load(std::memory_order_relaxed);
        return sum;
    }
    // The total, leaving every slot at zero.
    uint32_t Take()
    {
        uint32_t sum = 0;
        for (SSpreadSlot& s : m_slots)
            sum += s.N.exchange(0, std::memory_order_relaxed);
        return sum;
    }

private:
    SSpreadSlot m_slots[kSpreadSlots];
};

class CTurnLock {
public:
    // Enters at once, as lock_shared would, or not at all.
    bool try_lock_shared()
    {
        SSpreadSlot& s = m_slots[MySpreadSlot()];
        s.N.fetch_add(1, std::memory_order_seq_cst);
        if (!Blocked.load(std::memory_order_seq_cst))
            return true;
        Leave(s);
        return false;
    }
    void lock_shared()
    {
        const uint32_t i = MySpreadSlot();
        SSpreadSlot& s = m_slots[i];
        s.N.fetch_add(1, std::memory_order_seq_cst);
        if (!Blocked.load(std::memory_order_seq_cst))
            return;
        std::unique_lock<std::mutex> g(M);
        s.N.fetch_sub(1, std::memory_order_seq_cst);
        if (!Writer && WritersWaiting == 0) {
            // The writer left meanwhile (Blocked changes under M only).
            s.N.fetch_add(1, std::memory_order_seq_cst);
            return;
        }
        // This reader's count may have been the last a waiting writer saw.
        if (!Writer && SlotsEmpty())
            WritersCv.notify_one();
        // Counted in its slot by the writer that lets this phase in.
        ++ReadersWaiting;
        ++m_waiting[i];
        const uint64_t phase = Phase;
        ReadersCv.wait(g, [&] { return Phase != phase; });
    }
    void unlock_shared() { Leave(m_slots[MySpreadSlot()]); }
    void lock()
    {
        std::unique_lock<std::mutex> g(M);
        ++WritersWaiting;
        Blocked.store(true, std::memory_order_seq_cst);
        WritersCv.wait(g, [&] { return !Writer && SlotsEmpty(); });
        --WritersWaiting;
        Writer = true;
    }
    void unlock()
    {
        std::lock_guard<std::mutex> g(M);
        Writer = false;
        if (ReadersWaiting > 0) {
            // The waiting readers enter together, before any other writer.
            for (uint32_t i = 0; i < kSpreadSlots; ++i) {
                if (m_waiting[i]) {
                    m_slots[i].N.fetch_add(m_waiting[i], std::memory_order_seq_cst);
                    m_waiting[i] = 0;
                }
            }
            ReadersWaiting = 0;
            ++Phase;
            ReadersCv.notify_all();
        } else if (WritersWaiting > 0) {
            WritersCv.notify_one();
        }
        Blocked.store(WritersWaiting > 0, std::memory_order_seq_cst);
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
    // A reader leaves its slot; a writer that waits for the readers to
    // leave hears of it.
    void Leave(SSpreadSlot& s)
    {
        s.N.fetch_sub(1, std::memory_order_seq_cst);
        if (!Blocked.load(std::memory_order_seq_cst))
            return;
        std::lock_guard<std::mutex> g(M);
        if (WritersWaiting > 0 && !Writer && SlotsEmpty())
            WritersCv.notify_one();
    }
    bool SlotsEmpty() const
    {
        for (const SSpreadSlot& s : m_slots)
            if (s.N.load(std::memory_order_seq_cst) != 0)
                return false;
        return true;
    }

    SSpreadSlot m_slots[kSpreadSlots];
    // A writer is inside or waits: readers take the mutex's way.
    std::atomic<bool> Blocked{false};
    std::mutex M;
    std::condition_variable ReadersCv;
    std::condition_variable WritersCv;
    uint32_t m_waiting[kSpreadSlots] = {}; // waiting readers per slot
    uint32_t ReadersWaiting = 0;
    uint32_t WritersWaiting = 0;
    uint64_t Phase = 0;
    bool Writer = false;
};

} // namespace vlx
