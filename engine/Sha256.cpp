/*
 * Input bytes run from Update through a 64-byte buffer into Blocks, which folds whole blocks into
 * the eight-word state m_h, either with the x86 SHA instructions or in plain C++. Both routes load
 * and leave the state in the same order, so the rest of the class need not know which one ran.
 * Final sends its padding through Update as well, which changes the state and the byte count, so
 * it comes once, after the last Update.
 */
#include "Sha256.h"

#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#define VLX_SHA_X86 1
#endif

namespace vlx {
namespace {

constexpr uint32_t kK[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// n must stay within 1..31: at 0 the left shift would be by 32, which is undefined for a 32-bit
// value.
inline uint32_t Rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

void PortableBlock(uint32_t* st, const uint8_t* p)
{
    uint32_t w[64];
    // Big-endian, byte by byte, so neither the host's byte order nor the alignment of p matters:
    // 61 62 63 80 becomes 0x61626380.
    for (int i = 0; i < 16; ++i)
        w[i] = static_cast<uint32_t>(p[4 * i]) << 24 | static_cast<uint32_t>(p[4 * i + 1]) << 16 |
               static_cast<uint32_t>(p[4 * i + 2]) << 8 | p[4 * i + 3];
    for (int i = 16; i < 64; ++i) {
        const uint32_t s0 = Rotr(w[i - 15], 7) ^ Rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
        const uint32_t s1 = Rotr(w[i - 2], 17) ^ Rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a = st[0], b = st[1], c = st[2], d = st[3], e = st[4], f = st[5], g = st[6], h = st[7];
    for (int i = 0; i < 64; ++i) {
        const uint32_t t1 = h + (Rotr(e, 6) ^ Rotr(e, 11) ^ Rotr(e, 25)) + ((e & f) ^ (~e & g)) + kK[i] + w[i];
        const uint32_t t2 = (Rotr(a, 2) ^ Rotr(a, 13) ^ Rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
        // The order matters: each variable takes its neighbour's old value before that is
        // overwritten, and e needs d before d becomes c.
        h = g, g = f, f = e, e = d + t1, d = c, c = b, b = a, a = t1 + t2;
    }
    st[0] += a, st[1] += b, st[2] += c, st[3] += d, st[4] += e, st[5] += f, st[6] += g, st[7] += h;
}

#ifdef VLX_SHA_X86
// The processor's SHA extensions: the state lives in two registers as
// (A, B, E, F) and (C, D, G, H); each SHA256RNDS2 does two rounds, and the
// message schedule is built four words at a time.
__attribute__((target("sha,sse4.1,ssse3"))) void CpuBlocks(uint32_t* h, const uint8_t* p, size_t count)
{
    // Reverses the bytes inside each 32-bit lane, since the message words are big-endian and the
    // lanes little-endian.
    const __m128i swap = _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);
    __m128i t = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h));      // D C B A
    __m128i s1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h + 4)); // H G F E
    t = _mm_shuffle_epi32(t, 0xB1);                                         // C D A B
    s1 = _mm_shuffle_epi32(s1, 0x1B);                                       // E F G H
    __m128i s0 = _mm_alignr_epi8(t, s1, 8);                                 // A B E F
    s1 = _mm_blend_epi16(s1, t, 0xF0);                                      // C D G H
    for (; count > 0; --count, p += 64) {
        const __m128i abef = s0, cdgh = s1;
        __m128i w[4];
        for (int g = 0; g < 16; ++g) {
            __m128i& x = w[g & 3]; // words 4g-16..4g-13 until replaced by 4g..4g+3
            if (g < 4) {
                x = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * g)), swap);
            } else {
                // At g = 4, x holds words 0..3 and the next slot 4..7; the alignr below picks
                // words 9..12 (the w[i - 7] terms), and msg2 finishes 16..19 from 14 and 15.
                __m128i m = _mm_sha256msg1_epu32(x, w[(g - 3) & 3]);
                m = _mm_add_epi32(m, _mm_alignr_epi8(w[(g - 1) & 3], w[(g - 2) & 3], 4));
                x = _mm_sha256msg2_epu32(m, w[(g - 1) & 3]);
            }
            __m128i k = _mm_add_epi32(x, _mm_loadu_si128(reinterpret_cast<const __m128i*>(kK + 4 * g)));
            // The result is the new ABEF, while the old ABEF serves as the next CDGH. The two
            // registers thus trade roles, and the second call trades them back without a move.
            s1 = _mm_sha256rnds2_epu32(s1, s0, k);
            // The instruction reads only the low two words of k, so the upper two move down for
            // the next two rounds.
            k = _mm_shuffle_epi32(k, 0x0E);
            s0 = _mm_sha256rnds2_epu32(s0, s1, k);
        }
        s0 = _mm_add_epi32(s0, abef);
        s1 = _mm_add_epi32(s1, cdgh);
    }
    t = _mm_shuffle_epi32(s0, 0x1B);    // F E B A
    s1 = _mm_shuffle_epi32(s1, 0xB1);   // D C H G
    s0 = _mm_blend_epi16(t, s1, 0xF0);  // D C B A
    s1 = _mm_alignr_epi8(s1, t, 8);     // H G F E
    _mm_storeu_si128(reinterpret_cast<__m128i*>(h), s0);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(h + 4), s1);
}

bool CpuHasSha()
{
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d))
        return false;
    // Worked out before the leaf 7 query overwrites c. CpuBlocks needs all three features, or it
    // would hit an illegal instruction.
    const bool sse = (c & (1u << 9)) != 0 && (c & (1u << 19)) != 0; // SSSE3, SSE4.1
    if (!sse || !__get_cpuid_count(7, 0, &a, &b, &c, &d))
        return false;
    return (b & (1u << 29)) != 0; // SHA
}
#endif

} // namespace

CSha256::CSha256(bool cpu)
    : m_h {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19}
{
#ifdef VLX_SHA_X86
    // Asked once per process; the initialization of a local static is thread-safe.
    static const bool has = CpuHasSha();
    m_cpu = cpu && has;
#else
    (void)cpu;
    m_cpu = false;
#endif
}

void CSha256::Blocks(const uint8_t* p, size_t count)
{
#ifdef VLX_SHA_X86
    if (m_cpu) {
        CpuBlocks(m_h, p, count);
        return;
    }
#endif
    for (; count > 0; --count, p += 64)
        PortableBlock(m_h, p);
}

void CSha256::Update(const void* data, size_t n)
{
    const uint8_t* p = static_cast<const uint8_t*>(data);
    m_bytes += n;
    if (m_fill > 0) {
        // With 60 bytes held and 200 given, 4 complete the buffer, 192 go straight from the
        // caller's memory as three blocks, and 4 remain.
        const size_t take = n < 64 - m_fill ? n : 64 - m_fill;
        std::memcpy(m_buf + m_fill, p, take);
        m_fill += take, p += take, n -= take;
        if (m_fill < 64)
            return;
        Blocks(m_buf, 1);
        m_fill = 0;
    }
    Blocks(p, n / 64);
    p += n / 64 * 64;
    n %= 64;
    std::memcpy(m_buf, p, n);
    m_fill = n;
}

std::array<uint8_t, 32> CSha256::Final()
{
    // Taken before the padding, because Update counts those bytes too.
    const uint64_t bits = m_bytes * 8;
    const uint8_t pad = 0x80;
    Update(&pad, 1);
    const uint8_t zero[64] = {};
    // Zeros up to byte 56 leave room for the length. Past 56 they run into another block: a fill
    // of 60 takes 60 zeros, and the most, at 57, is 63.
    Update(zero, (m_fill <= 56 ? 56 : 120) - m_fill);
    uint8_t len[8];
    for (int i = 0; i < 8; ++i)
        len[i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
    // These eight bytes fill the buffer exactly, so Update compresses the last block here.
    Update(len, 8);
    std::array<uint8_t, 32> out {};
    for (int i = 0; i < 8; ++i)
        for (int j = 0; j < 4; ++j)
            out[static_cast<size_t>(4 * i + j)] = static_cast<uint8_t>(m_h[i] >> (24 - 8 * j));
    return out;
}

std::string CSha256::Hex(const std::array<uint8_t, 32>& digest)
{
    static const char* const kDigits = "0123456789abcdef";
    std::string s;
    for (uint8_t b : digest) {
        s += kDigits[b >> 4];
        s += kDigits[b & 15];
    }
    return s;
}

} // namespace vlx
