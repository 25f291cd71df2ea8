// The "fill" workload, drawn once from the C library's rand() (never seeded)
// so that every system in one run does exactly the same work.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <zlib.h>
#include <vector>

namespace bench {

struct Workload {
    uint32_t n = 0;
    std::vector<uint32_t> sizes;      // sizes[oid], oid 1..n
    std::vector<uint32_t> randomReads; // 10,000 OIDs
    std::vector<std::pair<uint32_t, uint32_t>> rewrites; // 5,000 (oid, new size)
    std::vector<uint32_t> removes;    // n / 50 OIDs

    explicit Workload(uint32_t count) : n(count), sizes(count + 1, 0)
    {
        for (uint32_t i = 1; i <= n; ++i)
            sizes[i] = static_cast<uint32_t>(std::rand()) % 4094 + 2;
        for (int i = 0; i < 10000; ++i)
            randomReads.push_back(static_cast<uint32_t>(std::rand()) % n + 1);
        for (int i = 0; i < 5000; ++i) {
            const uint32_t oid = static_cast<uint32_t>(std::rand()) % n + 1;
            rewrites.emplace_back(oid, static_cast<uint32_t>(std::rand()) % 4095 + 2);
        }
        for (uint32_t i = 0; i < n / 50; ++i)
            removes.push_back(static_cast<uint32_t>(std::rand()) % n + 1);
    }
};

// A test record: 'F', then 'M's, then 'X'.
inline void FillRecord(std::vector<uint8_t>& buf, uint32_t size)
{
    if (buf.size() < size)
        buf.resize(size);
    std::fill(buf.begin(), buf.begin() + size, 'M');
    buf[0] = 'F';
    buf[size - 1] = 'X';
}

// The CRC-32 each record of a size must have, for sizes up to maxSize.
inline std::vector<uint32_t> RecordCrcs(uint32_t maxSize)
{
    std::vector<uint32_t> crcs(maxSize + 1, 0);
    std::vector<uint8_t> buf;
    for (uint32_t size = 2; size <= maxSize; ++size) {
        FillRecord(buf, size);
        crcs[size] = static_cast<uint32_t>(::crc32(0, buf.data(), size));
    }
    return crcs;
}

// Every read of every system hands each byte of the record to this: a
// CRC-32 of the whole record, compared with the one its size must give. A
// system that hands out a pointer into its own memory does the same work as
// one that copies into the caller's buffer.
inline bool CheckRecord(const uint8_t* p, uint32_t size)
{
    static const std::vector<uint32_t> crcs = RecordCrcs(8192);
    return size >= 2 && size < crcs.size() && static_cast<uint32_t>(::crc32(0, p, size)) == crcs[size];
}

} // namespace bench
