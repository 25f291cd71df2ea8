/*
 * Wraps zstd for whole buffers, with contexts that are created by the first call needing them and
 * reused until the destructor frees them. CompressBuffer and UnCompressBuffer work in one step
 * between the caller's buffers, while CheckBuffer streams a frame through a window and only counts
 * the output. The calls share the contexts and the window, so two threads must not use one object
 * at once.
 */
#include "ZUCompressor.h"

#include <zstd.h>

namespace vlx {

namespace {

// When creation fails p stays null, so the caller must test the result, and the next call tries
// again.
ZSTD_CCtx* CCtx(void*& p)
{
    if (!p)
        p = ZSTD_createCCtx();
    return static_cast<ZSTD_CCtx*>(p);
}

ZSTD_DCtx* DCtx(void*& p)
{
    if (!p)
        p = ZSTD_createDCtx();
    return static_cast<ZSTD_DCtx*>(p);
}

} // namespace

CZUCompressor::~CZUCompressor()
{
    ZSTD_freeCCtx(static_cast<ZSTD_CCtx*>(m_cctx));
    ZSTD_freeDCtx(static_cast<ZSTD_DCtx*>(m_dctx));
}

bool CZUCompressor::CompressBuffer(const void* src, uint32_t srcLen, void* dst, uint32_t& dstLen, int level)
{
    ZSTD_CCtx* c = CCtx(m_cctx);
    size_t r = c ? 0 : static_cast<size_t>(-1);
    if (c) {
        ZSTD_CCtx_reset(c, ZSTD_reset_session_and_parameters);
        ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, level == 0 ? ZSTD_CLEVEL_DEFAULT : level);
        ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, 1);
        r = ZSTD_compress2(c, dst, dstLen, src, srcLen);
    }
    // A dst that is too small arrives here as a zstd error. A result of the same length as the
    // input counts as no gain: 100 bytes that become 100 are refused.
    if (!c || ZSTD_isError(r) || r >= srcLen) {
        dstLen = srcLen;
        return false;
    }
    dstLen = static_cast<uint32_t>(r);
    return true;
}

bool CZUCompressor::UnCompressBuffer(const void* src, uint32_t srcLen, void* dst, uint32_t& dstLen)
{
    ZSTD_DCtx* d = DCtx(m_dctx);
    const size_t r = d ? ZSTD_decompressDCtx(d, dst, dstLen, src, srcLen) : static_cast<size_t>(-1);
    if (!d || ZSTD_isError(r)) {
        dstLen = 0;
        return false;
    }
    dstLen = static_cast<uint32_t>(r);
    return true;
}

bool CZUCompressor::CheckBuffer(const void* src, uint32_t srcLen, uint32_t size)
{
    // One frame, spanning the input exactly, that states its length: a
    // stated length other than size is known to be wrong without decoding.
    if (ZSTD_findFrameCompressedSize(src, srcLen) != srcLen)
        return false;
    const unsigned long long stated = ZSTD_getFrameContentSize(src, srcLen);
    if (stated == ZSTD_CONTENTSIZE_ERROR || (stated != ZSTD_CONTENTSIZE_UNKNOWN && stated != size))
        return false;
    ZSTD_DCtx* d = DCtx(m_dctx);
    if (!d)
        return false;
    ZSTD_DCtx_reset(d, ZSTD_reset_session_only);
    // Decoded through a small window whose bytes are dropped.
    if (m_window.empty())
        m_window.resize(ZSTD_DStreamOutSize());
    std::vector<uint8_t>& window = m_window;
    ZSTD_inBuffer in {src, srcLen, 0};
    uint64_t produced = 0;
    size_t r = 1;
    while (r != 0) {
        ZSTD_outBuffer out {window.data(), window.size(), 0};
        r = ZSTD_decompressStream(d, &out, &in);
        if (ZSTD_isError(r))
            return false;
        produced += out.pos;
        // Stops at the first excess, so a frame that states no length cannot decode on far beyond
        // size.
        if (produced > size)
            return false;
        // Room left in the window after all input is read means the decoder wants more bytes; a
        // full window may only need another round.
        if (r != 0 && in.pos == in.size && out.pos < out.size)
            return false; // the frame is cut short
    }
    ZSTD_DCtx_reset(d, ZSTD_reset_session_only);
    return in.pos == in.size && produced == size;
}

} // namespace vlx
