// CZUCompressor: lossless buffer compression (one zstd frame, default level).
#pragma once

#include <cstdint>

namespace vlx {

class CZUCompressor {
public:
    // Compresses srcLen bytes into dst. dstLen: capacity on entry, produced
    // length on return. When the data cannot be made smaller within the
    // capacity, dstLen is set to a value not smaller than srcLen, so callers
    // store the data plainly. Returns true when dstLen < srcLen.
    bool CompressBuffer(const void* src, uint32_t srcLen, void* dst, uint32_t& dstLen, int level = 0);
    // Decompresses into dst. dstLen: capacity on entry, produced length on
    // return (0 when the input is not a valid frame). Returns true on success.
    bool UnCompressBuffer(const void* src, uint32_t srcLen, void* dst, uint32_t& dstLen);
};

} // namespace vlx
