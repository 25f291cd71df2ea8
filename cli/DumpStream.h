// The dump stream (docs/dump-format.md): writing it, and reading it
// defensively from any source, a pipe included. No Qt, no OpenSSL: the
// fuzz build links it as it is.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <vector>

#include "VEKBlobDB.h"

namespace vlx {

namespace dumpstream {
constexpr char kMagic[8] = {'V', 'L', 'X', 'D', 'U', 'M', 'P', '1'};
constexpr size_t kHeadSize = 16;
constexpr uint8_t kRecordKind = 'R';
constexpr uint8_t kTrailerKind = 'E';
constexpr size_t kRecordHeadSize = 11; // kind, class, OID, size
constexpr size_t kTrailerSize = 13;    // kind, count, CRC
// A payload is read into memory in steps of this many bytes, so that a
// claimed size the source does not hold never allocates more than the
// bytes that really came plus one step.
constexpr uint32_t kReadStep = 1u << 20;
} // namespace dumpstream

// zlib's CRC-32 continued over n more bytes.
uint32_t DumpCrc(uint32_t crc, const void* p, size_t n);

// Writes a stream: Head, one Record per record in ascending selector
// order, Trailer. Ok() is false once a write failed.
class CDumpWriter {
public:
    explicit CDumpWriter(std::FILE* out) : m_out(out) {}
    void Head(uint32_t flags);
    void Record(const CVEKBlobDB::SSelector& sel, const uint8_t* data, uint32_t size);
    void Trailer();
    bool Ok() const { return m_ok; }

private:
    void Put(const void* p, size_t n);

    std::FILE* m_out;
    uint32_t m_crc = DumpCrc(0, nullptr, 0);
    uint64_t m_count = 0;
    bool m_ok = true;
};

// Reads a stream block by block and checks everything the format defines.
class CDumpReader {
public:
    // known: the bytes in (a regular file) holds from here on, or UINT64_MAX
    // when not known (a pipe). spool: where every byte read is copied as
    // well (may be null).
    CDumpReader(std::FILE* in, std::FILE* spool, uint64_t known) : m_in(in), m_spool(spool), m_left(known) {}

    // False when the head is missing or wrong.
    bool Head(uint32_t& flags);
    // 1: a record was read (payload filled when asked); 0: a valid trailer
    // ended the stream; -1: the stream is damaged or truncated.
    int Next(CVEKBlobDB::SSelector& sel, uint32_t& size, std::vector<uint8_t>* payload);
    // What is left of known (UINT64_MAX stays so while nothing is known).
    uint64_t Left() const { return m_left; }

private:
    int Trailer();
    bool ReadExact(void* buf, size_t n);

    std::FILE* m_in;
    std::FILE* m_spool;
    uint64_t m_left;
    uint32_t m_crc = DumpCrc(0, nullptr, 0);
    uint64_t m_count = 0;
    CVEKBlobDB::SSelector m_last;
};

// What a whole stream holds.
struct SDumpSummary {
    uint32_t Flags = 0;
    uint64_t Records = 0;
    uint64_t PayloadBytes = 0;
};

// Reads a whole stream (see CDumpReader for in, spool and known). sels
// receives its selectors when not null; apply, when set, gets every record
// with its payload and stops the reading by returning false. True when the
// stream is complete and undamaged and apply never refused.
bool ReadDumpStream(std::FILE* in, std::FILE* spool, uint64_t known, SDumpSummary& summary,
                    std::vector<CVEKBlobDB::SSelector>* sels,
                    const std::function<bool(const CVEKBlobDB::SSelector&, const std::vector<uint8_t>&)>& apply);

} // namespace vlx
