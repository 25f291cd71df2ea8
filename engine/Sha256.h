// SHA-256 (FIPS 180-4), for the content digest of a database.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace vlx {

class CSha256 {
public:
    // With cpu true, the processor's SHA instructions serve where it has
    // them; false keeps to the portable rounds (same digests).
    explicit CSha256(bool cpu = true);
    void Update(const void* data, size_t n);
    // The digest of everything given; the object is then spent.
    std::array<uint8_t, 32> Final();
    static std::string Hex(const std::array<uint8_t, 32>& digest);

private:
    // Compresses count 64-byte blocks at p into the state.
    void Blocks(const uint8_t* p, size_t count);
    bool m_cpu;
    uint32_t m_h[8];
    uint8_t m_buf[64];
    size_t m_fill = 0;
    uint64_t m_bytes = 0;
};

} // namespace vlx
