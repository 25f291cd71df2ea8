// CChunkedMap: an ordered map of small, trivially copyable keys and values
// held in sorted chunks of fixed capacity. Each item costs its own size and
// nothing else (a node-based map adds some 40 bytes of links and allocator
// rounding per item), which is what an index of millions of records needs.
//
// The interface follows std::map where the engine uses it: find,
// lower_bound, emplace, erase, at, in-order iteration with it->first and
// it->second. Unlike std::map, an emplace or erase invalidates every
// iterator and every reference into the map. Chunks are taken from slabs
// that hold many of them (2 MiB, a huge page, once the map is large: see
// LargeAlloc.h); a chunk given up is kept for the next one the map needs, and
// the slabs go back at clear() and with the map.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

#include "LargeAlloc.h"

namespace vlx {

template <class K, class V> class CChunkedMap {
public:
    struct value_type {
        K first;
        V second;
    };
    static_assert(std::is_trivially_copyable<value_type>::value, "items are moved with memmove");

    // Items per chunk: a chunk is one 4 KiB allocation for 32-byte items.
    static constexpr uint32_t kCapacity = 128;

private:
    struct SChunk {
        value_type* Items = nullptr; // kCapacity items, the pool's
        uint32_t Count = 0;
        const K& Last() const { return Items[Count - 1].first; }
    };

    template <bool Const> class TIterator {
    public:
        using Map = typename std::conditional<Const, const CChunkedMap, CChunkedMap>::type;
        using reference = typename std::conditional<Const, const value_type&, value_type&>::type;
        using pointer = typename std::conditional<Const, const value_type*, value_type*>::type;
        using iterator_category = std::forward_iterator_tag;
        using difference_type = std::ptrdiff_t;

        TIterator() = default;
        TIterator(Map* m, size_t chunk, uint32_t pos)
            : m_map(m)
            , m_chunk(chunk)
            , m_pos(pos)
        {
        }
        // The const iterator is made from the other one.
        template <bool C = Const, class = typename std::enable_if<C>::type>
        TIterator(const TIterator<false>& o)
            : m_map(o.m_map)
            , m_chunk(o.m_chunk)
            , m_pos(o.m_pos)
        {
        }

        reference operator*() const { return m_map->m_chunks[m_chunk].Items[m_pos]; }
        pointer operator->() const { return &**this; }
        TIterator& operator++()
        {
            if (++m_pos == m_map->m_chunks[m_chunk].Count) {
                ++m_chunk;
                m_pos = 0;
            }
            return *this;
        }
        TIterator operator++(int)
        {
            TIterator t = *this;
            ++*this;
            return t;
        }
        bool operator==(const TIterator& o) const { return m_chunk == o.m_chunk && m_pos == o.m_pos; }
        bool operator!=(const TIterator& o) const { return !(*this == o); }

    private:
        friend class CChunkedMap;
        friend class TIterator<true>;
        Map* m_map = nullptr;
        size_t m_chunk = 0;
        uint32_t m_pos = 0;
    };

public:
    using iterator = TIterator<false>;
    using const_iterator = TIterator<true>;

    CChunkedMap() = default;
    CChunkedMap(const CChunkedMap&) = delete;
    CChunkedMap& operator=(const CChunkedMap&) = delete;

    size_t size() const { return m_size; }
    size_t chunk_count() const { return m_chunks.size(); }
    bool empty() const { return m_size == 0; }
    void clear()
    {
        m_chunks.clear();
        m_chunks.shrink_to_fit();
        m_pool.Release();
        m_size = 0;
    }

    iterator begin() { return iterator(this, 0, 0); }
    iterator end() { return iterator(this, m_chunks.size(), 0); }
    const_iterator begin() const { return const_iterator(this, 0, 0); }
    const_iterator end() const { return const_iterator(this, m_chunks.size(), 0); }

    iterator lower_bound(const K& k) { return Locate<iterator>(this, k); }
    const_iterator lower_bound(const K& k) const { return Locate<const_iterator>(this, k); }
    // Lookups in key order (reading or listing records one after the other)
    // find the key at or right behind the last one found without a search.
    iterator find(const K& k) { return Find<iterator>(this, k); }
    const_iterator find(const K& k) const { return Find<const_iterator>(this, k); }
    size_t count(const K& k) const { return find(k) != end() ? 1 : 0; }
    const V& at(const K& k) const
    {
        const_iterator it = find(k);
        if (it == end())
            throw std::out_of_range("CChunkedMap::at");
        return it->second;
    }
    V& at(const K& k)
    {
        iterator it = find(k);
        if (it == end())
            throw std::out_of_range("CChunkedMap::at");
        return it->second;
    }

    // Inserts (k, v) unless k is there; returns where k is and whether it
    // was inserted.
    std::pair<iterator, bool> emplace(const K& k, const V& v)
    {
        iterator it = lower_bound(k);
        if (it != end() && !(k < it->first))
            return { it, false };
        if (m_chunks.empty()) {
            m_chunks.push_back(NewChunk());
            it = begin();
        } else if (it == end()) {
            // Past the last item: at the end of the last chunk.
            it = iterator(this, m_chunks.size() - 1, m_chunks.back().Count);
        }
        size_t c = it.m_chunk;
        uint32_t p = it.m_pos;
        if (m_chunks[c].Count == kCapacity) {
            if (c + 1 == m_chunks.size() && p == kCapacity) {
                // Ascending inserts fill chunks completely instead of
                // leaving every one half empty behind a split.
                m_chunks.push_back(NewChunk());
                ++c;
                p = 0;
            } else {
                Split(c);
                if (p > m_chunks[c].Count) {
                    p -= m_chunks[c].Count;
                    ++c;
                }
            }
        }
        SChunk& ch = m_chunks[c];
        std::memmove(&ch.Items[p + 1], &ch.Items[p], (ch.Count - p) * sizeof(value_type));
        ch.Items[p].first = k;
        ch.Items[p].second = v;
        ++ch.Count;
        ++m_size;
        return { iterator(this, c, p), true };
    }

    void erase(iterator it)
    {
        size_t c = it.m_chunk;
        SChunk& ch = m_chunks[c];
        std::memmove(&ch.Items[it.m_pos], &ch.Items[it.m_pos + 1], (ch.Count - it.m_pos - 1) * sizeof(value_type));
        --ch.Count;
        --m_size;
        if (ch.Count == 0) {
            m_pool.Put(ch.Items);
            m_chunks.erase(m_chunks.begin() + static_cast<std::ptrdiff_t>(c));
            return;
        }
        // A thin chunk joins a neighbour when both fit in half a chunk, so
        // that removals do not keep the memory of full chunks.
        if (c > 0 && m_chunks[c - 1].Count + ch.Count <= kCapacity / 2)
            --c;
        if (c + 1 < m_chunks.size() && m_chunks[c].Count + m_chunks[c + 1].Count <= kCapacity / 2) {
            SChunk& into = m_chunks[c];
            const SChunk& next = m_chunks[c + 1];
            std::memcpy(&into.Items[into.Count], &next.Items[0], next.Count * sizeof(value_type));
            into.Count += next.Count;
            m_pool.Put(next.Items);
            m_chunks.erase(m_chunks.begin() + static_cast<std::ptrdiff_t>(c + 1));
        }
    }
    size_t erase(const K& k)
    {
        iterator it = find(k);
        if (it == end())
            return 0;
        erase(it);
        return 1;
    }

    // ---- Loading in bulk: append adds items in any order, finish_load
    // orders them. In between the map is not ordered: only size() may be
    // asked. No copy of the items is held on the way, so a load costs the
    // memory of the map alone.
    void append(const K& k, const V& v)
    {
        if (m_chunks.empty() || m_chunks.back().Count == kCapacity)
            m_chunks.push_back(NewChunk());
        SChunk& ch = m_chunks.back();
        ch.Items[ch.Count].first = k;
        ch.Items[ch.Count].second = v;
        ++ch.Count;
        ++m_size;
    }
    // Sorts the items in place by less (a strict weak order on whole items
    // that orders them by key first; the rest decides among equal keys),
    // then keeps the first item of each key. Returns how many items it
    // dropped.
    template <class Less> size_t finish_load(Less less)
    {
        const CFlat first(this, 0), last(this, static_cast<std::ptrdiff_t>(m_size));
        if (!std::is_sorted(first, last, less))
            std::sort(first, last, less);
        const CFlat kept = std::unique(
            first, last, [](const value_type& a, const value_type& b) { return !(a.first < b.first || b.first < a.first); });
        const size_t keep = static_cast<size_t>(kept - first), dropped = m_size - keep;
        for (size_t c = (keep + kCapacity - 1) / kCapacity; c < m_chunks.size(); ++c)
            m_pool.Put(m_chunks[c].Items);
        m_chunks.resize((keep + kCapacity - 1) / kCapacity);
        if (!m_chunks.empty())
            m_chunks.back().Count = static_cast<uint32_t>(keep - (m_chunks.size() - 1) * kCapacity);
        m_size = keep;
        m_lastChunk.store(0, std::memory_order_relaxed);
        m_lastPos.store(0, std::memory_order_relaxed);
        return dropped;
    }

private:
    // The items as one array, for the sort of a bulk load: every chunk but
    // the last is full then, so item i is in chunk i / kCapacity.
    class CFlat {
    public:
        using iterator_category = std::random_access_iterator_tag;
        using value_type = typename CChunkedMap::value_type;
        using difference_type = std::ptrdiff_t;
        using reference = value_type&;
        using pointer = value_type*;
        CFlat() = default;
        CFlat(CChunkedMap* m, difference_type i) : m_map(m), m_i(i) {}
        reference operator*() const { return (*this)[0]; }
        pointer operator->() const { return &**this; }
        reference operator[](difference_type d) const
        {
            const size_t i = static_cast<size_t>(m_i + d);
            return m_map->m_chunks[i / kCapacity].Items[i % kCapacity];
        }
        CFlat& operator++() { return *this += 1; }
        CFlat& operator--() { return *this -= 1; }
        CFlat operator++(int) { CFlat t = *this; ++*this; return t; }
        CFlat operator--(int) { CFlat t = *this; --*this; return t; }
        CFlat& operator+=(difference_type d) { m_i += d; return *this; }
        CFlat& operator-=(difference_type d) { m_i -= d; return *this; }
        CFlat operator+(difference_type d) const { return CFlat(m_map, m_i + d); }
        friend CFlat operator+(difference_type d, const CFlat& it) { return it + d; }
        CFlat operator-(difference_type d) const { return CFlat(m_map, m_i - d); }
        difference_type operator-(const CFlat& o) const { return m_i - o.m_i; }
        bool operator==(const CFlat& o) const { return m_i == o.m_i; }
        bool operator!=(const CFlat& o) const { return m_i != o.m_i; }
        bool operator<(const CFlat& o) const { return m_i < o.m_i; }
        bool operator>(const CFlat& o) const { return m_i > o.m_i; }
        bool operator<=(const CFlat& o) const { return m_i <= o.m_i; }
        bool operator>=(const CFlat& o) const { return m_i >= o.m_i; }

    private:
        CChunkedMap* m_map = nullptr;
        difference_type m_i = 0;
    };

    // Whether k is the item last found or the one behind it; the position
    // is only a guess (changes may have moved items), the key decides.
    bool Near(const K& k, size_t& c, uint32_t& p) const
    {
        size_t cc = m_lastChunk.load(std::memory_order_relaxed);
        uint32_t pp = m_lastPos.load(std::memory_order_relaxed);
        for (int step = 0; step < 2; ++step) {
            if (cc < m_chunks.size() && pp >= m_chunks[cc].Count) {
                ++cc;
                pp = 0;
            }
            if (cc >= m_chunks.size())
                return false;
            const K& at = m_chunks[cc].Items[pp].first;
            if (k < at)
                return false;
            if (!(at < k)) {
                c = cc;
                p = pp;
                m_lastChunk.store(cc, std::memory_order_relaxed);
                m_lastPos.store(pp, std::memory_order_relaxed);
                return true;
            }
            ++pp;
        }
        return false;
    }

    SChunk NewChunk()
    {
        SChunk ch;
        ch.Items = m_pool.Get();
        return ch;
    }

    // Moves the upper half of chunk c into a new chunk after it.
    void Split(size_t c)
    {
        SChunk fresh = NewChunk();
        const uint32_t keep = kCapacity / 2;
        fresh.Count = m_chunks[c].Count - keep;
        std::memcpy(fresh.Items, &m_chunks[c].Items[keep], fresh.Count * sizeof(value_type));
        m_chunks[c].Count = keep;
        m_chunks.insert(m_chunks.begin() + static_cast<std::ptrdiff_t>(c + 1), std::move(fresh));
    }

    template <class It, class Self>
    static It Find(Self* self, const K& k)
    {
        size_t c = 0;
        uint32_t p = 0;
        if (self->Near(k, c, p))
            return It(self, c, p);
        It it = Locate<It>(self, k);
        if (it == It(self, self->m_chunks.size(), 0) || k < it->first)
            return It(self, self->m_chunks.size(), 0);
        self->m_lastChunk.store(it.m_chunk, std::memory_order_relaxed);
        self->m_lastPos.store(it.m_pos, std::memory_order_relaxed);
        return it;
    }

    // The first item whose key is not less than k.
    template <class It, class Self> static It Locate(Self* self, const K& k)
    {
        const auto& chunks = self->m_chunks;
        // The first chunk whose last key is not less than k holds it.
        const auto c
            = std::partition_point(chunks.begin(), chunks.end(), [&](const SChunk& ch) { return ch.Last() < k; });
        if (c == chunks.end())
            return It(self, chunks.size(), 0);
        const value_type* items = c->Items;
        const value_type* p
            = std::partition_point(items, items + c->Count, [&](const value_type& x) { return x.first < k; });
        return It(self, static_cast<size_t>(c - chunks.begin()), static_cast<uint32_t>(p - items));
    }

    // The storage of the chunks.
    class CPool {
    public:
        // Chunks per slab at most: 2 MiB for 32-byte items.
        static constexpr size_t kSlabChunks = 512;
        CPool() = default;
        CPool(const CPool&) = delete;
        CPool& operator=(const CPool&) = delete;
        ~CPool() { Release(); }
        // Room for one chunk's items, default-constructed.
        value_type* Get()
        {
            if (m_free.empty())
                Grow();
            value_type* items = m_free.back();
            m_free.pop_back();
            for (uint32_t i = 0; i < kCapacity; ++i)
                new (items + i) value_type();
            return items;
        }
        void Put(value_type* items) { m_free.push_back(items); }
        // Gives every slab back; no chunk of the map may be in use.
        void Release()
        {
            for (const auto& slab : m_slabs)
                FreeLarge(slab.first, slab.second);
            m_slabs.clear();
            m_slabs.shrink_to_fit();
            m_free.clear();
            m_free.shrink_to_fit();
            m_chunks = 0;
        }

    private:
        // Slabs double up to the full size, so that a small map stays small.
        void Grow()
        {
            const size_t n = std::min(kSlabChunks, std::max<size_t>(4, m_chunks));
            const size_t bytes = n * kCapacity * sizeof(value_type);
            m_slabs.reserve(m_slabs.size() + 1);
            m_free.reserve(m_free.size() + n);
            value_type* slab = static_cast<value_type*>(AllocLarge(bytes));
            m_slabs.emplace_back(slab, bytes);
            // Handed out from the front of the slab on.
            for (size_t i = n; i-- > 0;)
                m_free.push_back(slab + i * kCapacity);
            m_chunks += n;
        }
        std::vector<std::pair<value_type*, size_t>> m_slabs;
        std::vector<value_type*> m_free;
        size_t m_chunks = 0; // in all slabs
    };

    CPool m_pool;
    std::vector<SChunk> m_chunks;
    size_t m_size = 0;
    // The place of the item last found: a hint that finds of several
    // readers at once may each set (a mixed pair is only a worse guess).
    mutable std::atomic<size_t> m_lastChunk {0};
    mutable std::atomic<uint32_t> m_lastPos {0};
};

} // namespace vlx
