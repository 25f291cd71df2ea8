#include "ZUCompressor.h"

#include <zstd.h>

namespace vlx {

bool CZUCompressor::CompressBuffer(const void* src, uint32_t srcLen, void* dst, uint32_t& dstLen, int level)
{
    const size_t r = ZSTD_compress(dst, dstLen, src, srcLen, level == 0 ? ZSTD_CLEVEL_DEFAULT : level);
    if (ZSTD_isError(r) || r >= srcLen) {
        dstLen = srcLen;
        return false;
    }
    dstLen = static_cast<uint32_t>(r);
    return true;
}

bool CZUCompressor::UnCompressBuffer(const void* src, uint32_t srcLen, void* dst, uint32_t& dstLen)
{
    const size_t r = ZSTD_decompress(dst, dstLen, src, srcLen);
    if (ZSTD_isError(r)) {
        dstLen = 0;
        return false;
    }
    dstLen = static_cast<uint32_t>(r);
    return true;
}

} // namespace vlx
