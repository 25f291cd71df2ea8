// Writing and reading the dump stream.
#include "DumpStream.h"

#include <algorithm>
#include <cstring>
#include <zlib.h>

#include "DbFormat.h"

namespace vlx {

using Sel = CVEKBlobDB::SSelector;
using namespace dumpstream;

uint32_t DumpCrc(uint32_t crc, const void* p, size_t n)
{
    return static_cast<uint32_t>(crc32(crc, static_cast<const Bytef*>(p), static_cast<uInt>(n)));
}

// The stream CRC advances even when nothing is written, and m_ok stays false after the first
// failed write, so later calls skip fwrite and one Ok() check at the end is enough.
void CDumpWriter::Put(const void* p, size_t n)
{
    m_crc = DumpCrc(m_crc, p, n);
    m_ok = m_ok && (n == 0 || std::fwrite(p, 1, n, m_out) == n);
}

void CDumpWriter::Head(uint32_t flags)
{
    uint8_t head[kHeadSize] = {};
    std::memcpy(head, kMagic, sizeof kMagic);
    Put32(head + 8, flags);
    Put(head, sizeof head);
}

void CDumpWriter::Record(const Sel& sel, const uint8_t* data, uint32_t size)
{
    // Kind at byte 0, class at 1, Oid at 3, size at 7. The record's own CRC starts from 0 over
    // head and payload; m_crc runs on separately and takes in that CRC's four bytes too.
    uint8_t rh[kRecordHeadSize];
    rh[0] = kRecordKind;
    Put16(rh + 1, sel.Class);
    Put32(rh + 3, sel.Oid);
    Put32(rh + 7, size);
    uint8_t tail[4];
    Put32(tail, DumpCrc(DumpCrc(0, rh, sizeof rh), data, size));
    Put(rh, sizeof rh);
    Put(data, size);
    Put(tail, sizeof tail);
    ++m_count;
}

void CDumpWriter::Trailer()
{
    uint8_t trailer[kTrailerSize - 4];
    trailer[0] = kTrailerKind;
    Put64(trailer + 1, m_count);
    Put(trailer, sizeof trailer);
    uint8_t tail[4];
    // Stored before Put folds these four bytes into m_crc, so the value covers everything up to
    // and including the count.
    Put32(tail, m_crc);
    Put(tail, sizeof tail);
}

bool CDumpReader::Head(uint32_t& flags)
{
    uint8_t head[kHeadSize];
    if (!ReadExact(head, sizeof head) || std::memcmp(head, kMagic, sizeof kMagic) != 0)
        return false;
    flags = Get32(head + 8);
    return true;
}

// Gives 1 for a checked record, 0 for a sound end of stream and -1 for anything else. With a null
// payload the bytes are still read and checked, but not kept.
int CDumpReader::Next(Sel& sel, uint32_t& size, std::vector<uint8_t>* payload)
{
    uint8_t head[kRecordHeadSize];
    if (!ReadExact(head, 1))
        return -1;
    if (head[0] == kTrailerKind)
        return Trailer();
    if (head[0] != kRecordKind || !ReadExact(head + 1, kRecordHeadSize - 1))
        return -1;
    sel = Sel(Get16(head + 1), Get32(head + 3));
    size = Get32(head + 7);
    if ((sel.Class == 0 && sel.Oid == 0) || (m_count > 0 && !(m_last < sel)))
        return -1; // out of order, repeated, or the selector no record can have
    // The first test keeps the subtraction from wrapping; the 4 is the record's CRC. With 10 bytes
    // left, a size of 8 is refused because only 2 would remain.
    if (size > m_left || m_left - size < 4)
        return -1; // claims more bytes than the stream holds
    uint32_t crc = DumpCrc(0, head, kRecordHeadSize);
    uint8_t chunk[65536];
    if (payload)
        payload->clear();
    // The payload comes in steps; memory grows only with bytes that came.
    for (uint32_t done = 0; done < size;) {
        // Taken again after each resize, which may move the buffer.
        uint8_t* to = chunk;
        uint32_t n = std::min<uint32_t>(size - done, payload ? kReadStep : static_cast<uint32_t>(sizeof chunk));
        if (payload) {
            payload->resize(done + static_cast<size_t>(n));
            to = payload->data() + done;
        }
        if (!ReadExact(to, n))
            return -1;
        crc = DumpCrc(crc, to, n);
        done += n;
    }
    uint8_t stored[4];
    if (!ReadExact(stored, 4) || Get32(stored) != crc)
        return -1;
    m_last = sel;
    ++m_count;
    return 1;
}

int CDumpReader::Trailer()
{
    uint8_t count[8];
    if (!ReadExact(count, 8))
        return -1;
    // Copied first, because reading the stored value through ReadExact changes m_crc.
    const uint32_t crc = m_crc;
    uint8_t stored[4];
    if (!ReadExact(stored, 4) || Get32(stored) != crc || Get64(count) != m_count)
        return -1;
    // Bytes after the trailer make the stream bad. fgetc gives EOF on a read error too, hence
    // ferror.
    return std::fgetc(m_in) == EOF && !std::ferror(m_in) ? 0 : -1;
}

bool CDumpReader::ReadExact(void* buf, size_t n)
{
    if (n > m_left || std::fread(buf, 1, n, m_in) != n)
        return false;
    m_left -= n;
    m_crc = DumpCrc(m_crc, buf, n);
    // The spool receives the same bytes in the same order, so it can be read again as a stream.
    return !m_spool || std::fwrite(buf, 1, n, m_spool) == n;
}

bool ReadDumpStream(std::FILE* in, std::FILE* spool, uint64_t known, SDumpSummary& summary, std::vector<Sel>* sels,
                    const std::function<bool(const Sel&, const std::vector<uint8_t>&)>& apply)
{
    summary = SDumpSummary();
    CDumpReader reader(in, spool, known);
    if (!reader.Head(summary.Flags))
        return false;
    std::vector<uint8_t> payload;
    for (;;) {
        Sel sel;
        uint32_t size = 0;
        const int r = reader.Next(sel, size, apply ? &payload : nullptr);
        if (r <= 0)
            return r == 0;
        ++summary.Records;
        summary.PayloadBytes += size;
        if (sels)
            sels->push_back(sel);
        // A refusal by apply looks like a bad stream here; a caller that must tell them apart
        // keeps its own code, as LoadPass does.
        if (apply && !apply(sel, payload))
            return false;
    }
}

} // namespace vlx
