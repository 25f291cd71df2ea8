// CZUCompressor: lossless buffer compression (one zstd frame, default level).
// Frames carry zstd's content checksum, so that damage to stored bytes is
// found when they are decompressed; frames without one stay readable.
#pragma once

#include <cstdint>
#include <vector>

namespace vlx {

class CZUCompressor {
public:
    CZUCompressor() = default;
    ~CZUCompressor();
    CZUCompressor(const CZUCompressor&) = delete;
    CZUCompressor& operator=(const CZUCompressor&) = delete;

    // Compresses srcLen bytes into dst. dstLen: capacity on entry, produced
    // length on return. When the data cannot be made smaller within the
    // capacity, dstLen is set to a value not smaller than srcLen, so callers
    // store the data plainly. Returns true when dstLen < srcLen.
    bool CompressBuffer(const void* src, uint32_t srcLen, void* dst, uint32_t& dstLen, int level = 0);
    // Decompresses into dst. dstLen: capacity on entry, produced length on
    // return (0 when the input is not a valid frame or its checksum does not
    // match). Returns true on success.
    bool UnCompressBuffer(const void* src, uint32_t srcLen, void* dst, uint32_t& dstLen);
    // True when the srcLen bytes are exactly one frame that decompresses to
    // exactly size bytes (checksum verified where the frame has one). Needs
    // no room for the output, whatever size claims.
    bool CheckBuffer(const void* src, uint32_t srcLen, uint32_t size);

private:
    void* m_cctx = nullptr; // reused contexts: creating one per call costs more
    void* m_dctx = nullptr; // than compressing a small record
    std::vector<uint8_t> m_window; // CheckBuffer's output, dropped
};

} // namespace vlx
