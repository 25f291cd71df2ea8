// Reads small pieces of a file through a large aligned block, so that a walk
// over many record headers costs one read per block instead of one per
// header. Reads only: whoever writes to the file calls Reset afterwards.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "ZUFile.h"

namespace vlx {

class CBlockReader {
public:
    explicit CBlockReader(CZUFile& file, uint32_t blockSize = 1u << 20) : m_file(file), m_size(blockSize) {}

    // Copies n bytes at pos into out; bytes past the end of the file read
    // as zeros. Returns how many bytes the file had there.
    uint32_t Read(uint64_t pos, void* out, uint32_t n)
    {
        if (n > m_size / 2)
            return Direct(pos, out, n);
        uint8_t* dst = static_cast<uint8_t*>(out);
        uint32_t got = 0;
        while (got < n) {
            const uint64_t at = pos + got;
            if (!m_valid || at < m_start || at >= m_start + m_block.size()) {
                if (!Fill(at))
                    break;
            }
            const uint64_t offset = at - m_start;
            if (offset >= m_have)
                break;
            const uint32_t take = static_cast<uint32_t>(std::min<uint64_t>(n - got, m_have - offset));
            std::memcpy(dst + got, m_block.data() + offset, take);
            got += take;
        }
        if (got < n)
            std::memset(dst + got, 0, n - got);
        return got;
    }

    // For reads in a mostly but not strictly ascending order: a read that
    // neither falls in the current block nor just behind it goes straight to
    // the file, so that jumping around never costs a whole block per read.
    uint32_t ReadForward(uint64_t pos, void* out, uint32_t n)
    {
        const bool inBlock = m_valid && pos >= m_start && pos + n <= m_start + m_have;
        const bool justAhead = m_valid && pos >= m_start + m_have && pos < m_start + m_have + m_size;
        if (n <= m_size / 2 && (inBlock || justAhead || !m_valid))
            return Read(pos, out, n);
        return Direct(pos, out, n);
    }

    void Reset() { m_valid = false; }

private:
    uint32_t Direct(uint64_t pos, void* out, uint32_t n)
    {
        const uint32_t got = m_file.ReadAt(pos, out, n);
        if (got < n)
            std::memset(static_cast<uint8_t*>(out) + got, 0, n - got);
        return got;
    }

    bool Fill(uint64_t at)
    {
        m_block.resize(m_size);
        m_start = at - at % m_size;
        m_have = m_file.ReadAt(m_start, m_block.data(), m_size);
        m_valid = true;
        return m_have > at - m_start;
    }

    CZUFile& m_file;
    uint32_t m_size;
    std::vector<uint8_t> m_block;
    uint64_t m_start = 0;
    uint64_t m_have = 0;
    bool m_valid = false;
};

} // namespace vlx
