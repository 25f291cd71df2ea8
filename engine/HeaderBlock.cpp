// The file header block (with its checksum), whole reads, the scratch
// buffer and the journal's name.
#include <cstring>
#include <ctime>
#include <exception>
#include <zlib.h>

#include "CaptureEnv.h"
#include "EngineLog.h"
#include "IndexPages.h"
#include "JournalFile.h"
#include "Share.h"
#include "TempRegistry.h"
#include "TurnLock.h"
#include "Turn.h"

namespace vlx {

std::string CVEKBlobDB::JournalName() const
{
    return CJournalFile::JournalName(File.GetFileName());
}

void EncodeHeaderBlock(const SDbHeader& h, uint8_t* out)
{
    h.Encode(out);
    // The CRC of bytes 0 to 97 goes to bytes 98 to 101, so out needs room for 102.
    Put32(out + kHeaderSize, static_cast<uint32_t>(crc32(crc32(0L, Z_NULL, 0), out, kHeaderSize)));
}

void CVEKBlobDB::WriteHeader(const SDbHeader& h)
{
    uint8_t raw[kHeaderSize + kChecksumSize];
    EncodeHeaderBlock(h, raw);
    File.Seek(0, SeekBegin);
    File.Write(raw, sizeof raw);
}

bool CVEKBlobDB::ReadHeader()
{
    ZeroFrom = UINT64_MAX;
    uint8_t raw[kHeaderSize + kChecksumSize] = {};
    File.Seek(0, SeekBegin);
    File.BeginCheckSum();
    const uint32_t got = File.Read(raw, kHeaderSize);
    // Ends before the stored checksum is read, which must not count into the computed one.
    const uint32_t computed = File.EndCheckSum();
    File.Read(raw + kHeaderSize, kChecksumSize);
    // Header is overwritten even when the result is false.
    Header.Decode(raw);
    return got == kHeaderSize && StoredHeaderChecksum(raw) == computed;
}

// Asked for 100 bytes with 60 left, it zeroes the last 40 and returns 60, so callers can tell a
// short read.
uint32_t CVEKBlobDB::ReadFull(uint64_t pos, void* buf, uint32_t n)
{
    const uint32_t got = File.ReadAt(pos, buf, n);
    if (got < n)
        std::memset(static_cast<uint8_t*>(buf) + got, 0, n - got);
    return got;
}

void CVEKBlobDB::EnsureScratch(uint32_t n)
{
    // Growing drops the old contents. If the allocation throws, Scratch stays null and the next
    // call tries again, whatever ScratchSize says.
    if (!Scratch || ScratchSize < n) {
        Scratch.reset();
        ScratchSize = n > 65536 ? n : 65536;
        Scratch.reset(new uint8_t[ScratchSize]);
    }
}

} // namespace vlx
