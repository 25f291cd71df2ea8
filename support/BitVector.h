// CBitVector: a growable set of bits addressed by unsigned index.
#pragma once

#include <cstdint>
#include <vector>

namespace vlx {

class CBitVector {
public:
    CBitVector() = default;
    // Sets the bit of every value in values.
    explicit CBitVector(const std::vector<uint32_t>& values);

    uint64_t Size() const { return m_size; }
    // Grows the vector to at least bits bits (new bits clear).
    void Grow(uint64_t bits);
    // Sets bit i, growing as needed.
    void Set(uint64_t i);
    // Clears bit i; nothing happens beyond the size.
    void Clear(uint64_t i);
    // True when i is below the size and its bit is set.
    bool Test(uint64_t i) const;
    // Raises CZUException (std::out_of_range family is not used) when i is
    // not below the size.
    void RangeCheck(uint64_t i) const;
    // The first set bit at or after from, or -1.
    int64_t NextSet(uint64_t from) const;
    // The last set bit at or before from, or -1.
    int64_t PrevSet(uint64_t from) const;

private:
    std::vector<uint64_t> m_words;
    uint64_t m_size = 0;
};

} // namespace vlx
