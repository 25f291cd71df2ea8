/*
 * Packs bits into 64-bit words, bit i at position i % 64 of word i / 64. Set grows the vector on
 * demand, while Clear, Test and the searches treat indexes past the size as clear.
 */
#include "BitVector.h"

#include "ZUException.h"

namespace vlx {

CBitVector::CBitVector(const std::vector<uint32_t>& values)
{
    for (uint32_t v : values)
        Set(v);
}

void CBitVector::Grow(uint64_t bits)
{
    if (bits <= m_size)
        return;
    m_size = bits;
    m_words.resize((bits + 63) / 64, 0);
}

void CBitVector::Set(uint64_t i)
{
    if (i >= m_size)
        Grow(i + 1);
    m_words[i / 64] |= uint64_t(1) << (i % 64);
}

void CBitVector::Clear(uint64_t i)
{
    if (i < m_size)
        m_words[i / 64] &= ~(uint64_t(1) << (i % 64));
}

bool CBitVector::Test(uint64_t i) const
{
    return i < m_size && (m_words[i / 64] >> (i % 64)) & 1;
}

void CBitVector::RangeCheck(uint64_t i) const
{
    if (i >= m_size)
        throw CZUException(10002, 0, "BitVector", __LINE__, true, "bit index out of range");
}

int64_t CBitVector::NextSet(uint64_t from) const
{
    for (uint64_t i = from; i < m_size; ++i) {
        const uint64_t w = m_words[i / 64] >> (i % 64);
        if (w == 0) {
            // No set bit is left in this word, so jump to its last bit and let ++i enter the next:
            // from 70, i becomes 127, then 128.
            i = (i / 64) * 64 + 63;
            continue;
        }
        if (w & 1)
            return static_cast<int64_t>(i);
    }
    return -1;
}

int64_t CBitVector::PrevSet(uint64_t from) const
{
    if (m_size == 0)
        return -1;
    // A start past the end is clamped to the last bit.
    uint64_t i = from < m_size ? from : m_size - 1;
    for (;;) {
        if (Test(i))
            return static_cast<int64_t>(i);
        if (i == 0)
            return -1;
        --i;
    }
}

} // namespace vlx
