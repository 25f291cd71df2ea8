// Byte layouts of the database file. Every structure is encoded and decoded
// field by field in little-endian order; nothing is cast over raw bytes.
#pragma once

#include <cstdint>
#include <cstring>

namespace vlx {

constexpr uint32_t kHeaderSize = 98;
constexpr uint32_t kChecksumSize = 4;
constexpr uint32_t kFirstRecordOfs = 102;
constexpr uint32_t kRecordHeaderSize = 23;
constexpr uint32_t kEntrySize = 28;
constexpr uint32_t kEntriesPerPage = 2000;
constexpr uint32_t kPageSize = 56028; // 2001 slots of 28 bytes; slot 0 is the page header
constexpr uint16_t kRecordMagic = 0x6E21;
constexpr uint16_t kNewVersion = 0x0300;
constexpr uint32_t kCompressFlag = 1;
constexpr uint32_t kCompressMinSize = 64;
constexpr char kDbId[8] = {'V', 'E', 'K', 'B', 'D', 'B', 0, 0};
constexpr char kIndexTag[4] = {'I', 'N', 'D', 'X'};
constexpr char kPageTag[4] = {'I', 'P', 'A', 'G'};

inline uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t Get32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}
inline uint64_t Get64(const uint8_t* p) { return Get32(p) | (static_cast<uint64_t>(Get32(p + 4)) << 32); }
inline void Put16(uint8_t* p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
inline void Put32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void Put64(uint8_t* p, uint64_t v)
{
    Put32(p, static_cast<uint32_t>(v));
    Put32(p + 4, static_cast<uint32_t>(v >> 32));
}

// Single fields of encoded structures, read or written in place where the
// hot paths need one field and not the whole structure (see SIndexEntry and
// SRecordHeader below for the full layouts).
//
// An index entry (28 bytes at e).
inline uint16_t EntryClass(const uint8_t* e) { return Get16(e); }
inline uint32_t EntryOid(const uint8_t* e) { return Get32(e + 4); }
inline uint32_t EntryAlloc(const uint8_t* e) { return Get32(e + 16); }
inline uint32_t EntryCmprSize(const uint8_t* e) { return Get32(e + 24); }
inline void PutEntryCmprSize(uint8_t* e, uint32_t v) { Put32(e + 24, v); }
inline bool EntryIsFree(const uint8_t* e) { return EntryClass(e) == 0 && EntryOid(e) == 0; }
// True when the entry names the record (cls, oid); the OID is compared first.
inline bool EntryNames(const uint8_t* e, uint16_t cls, uint32_t oid)
{
    return EntryOid(e) == oid && EntryClass(e) == cls;
}
// An index page: slot 0 holds the page tag and the page's number.
inline uint32_t PageNumber(const uint8_t* page) { return Get32(page + 4); }
inline void PutPageNumber(uint8_t* page, uint32_t n) { Put32(page + 4, n); }
// A record header (23 bytes at rh).
inline bool HasRecordMagic(const uint8_t* rh) { return Get16(rh) == kRecordMagic; }
inline uint8_t RecordUsed(const uint8_t* rh) { return rh[2]; }
// The checksum stored behind the 98 header bytes (see EncodeHeaderBlock).
inline uint32_t StoredHeaderChecksum(const uint8_t* block) { return Get32(block + kHeaderSize); }

// The 98-byte file header.
struct SDbHeader {
    uint8_t Id[8] = {};
    uint16_t Version = 0;
    uint64_t DataNext = 0;
    uint64_t IndexOfs = 0;
    uint32_t Pages = 0;
    uint32_t Flags = 0;
    uint32_t Allocs = 0;
    uint32_t Removes = 0;
    uint32_t ReAllocs = 0;
    uint32_t Sets = 0;
    uint32_t Gets = 0;
    uint32_t ChangesAtOptimize = 0;
    uint32_t LastOptimized = 0;
    uint8_t Reserved[36] = {};

    bool HasValidId() const { return std::memcmp(Id, kDbId, 6) == 0; }

    void Encode(uint8_t* out) const
    {
        std::memcpy(out, Id, 8);
        Put16(out + 8, Version);
        Put64(out + 10, DataNext);
        Put64(out + 18, IndexOfs);
        Put32(out + 26, Pages);
        Put32(out + 30, Flags);
        Put32(out + 34, Allocs);
        Put32(out + 38, Removes);
        Put32(out + 42, ReAllocs);
        Put32(out + 46, Sets);
        Put32(out + 50, Gets);
        Put32(out + 54, ChangesAtOptimize);
        Put32(out + 58, LastOptimized);
        std::memcpy(out + 62, Reserved, 36);
    }
    void Decode(const uint8_t* in)
    {
        std::memcpy(Id, in, 8);
        Version = Get16(in + 8);
        DataNext = Get64(in + 10);
        IndexOfs = Get64(in + 18);
        Pages = Get32(in + 26);
        Flags = Get32(in + 30);
        Allocs = Get32(in + 34);
        Removes = Get32(in + 38);
        ReAllocs = Get32(in + 42);
        Sets = Get32(in + 46);
        Gets = Get32(in + 50);
        ChangesAtOptimize = Get32(in + 54);
        LastOptimized = Get32(in + 58);
        std::memcpy(Reserved, in + 62, 36);
    }
};

// The 23-byte header in front of every record of the data area.
struct SRecordHeader {
    uint16_t Magic = 0;
    uint8_t Used = 0;
    uint16_t Class = 0;
    uint16_t Reserved = 0;
    uint32_t Oid = 0;
    uint32_t Alloc = 0;
    uint32_t Size = 0;
    uint32_t CmprSize = 0;

    void Encode(uint8_t* out) const
    {
        Put16(out, Magic);
        out[2] = Used;
        Put16(out + 3, Class);
        Put16(out + 5, Reserved);
        Put32(out + 7, Oid);
        Put32(out + 11, Alloc);
        Put32(out + 15, Size);
        Put32(out + 19, CmprSize);
    }
    void Decode(const uint8_t* in)
    {
        Magic = Get16(in);
        Used = in[2];
        Class = Get16(in + 3);
        Reserved = Get16(in + 5);
        Oid = Get32(in + 7);
        Alloc = Get32(in + 11);
        Size = Get32(in + 15);
        CmprSize = Get32(in + 19);
    }
    // Marks the record free: Magic, Alloc and the reserved bytes stay.
    void MakeFree() { Used = 0, Class = 0, Oid = 0, Size = 0, CmprSize = 0; }
    // A record of capacity alloc as a removal leaves it.
    bool IsFreedOf(uint32_t alloc) const
    {
        return Magic == kRecordMagic && Used == 0 && Class == 0 && Oid == 0 && Size == 0 && CmprSize == 0 &&
               Alloc == alloc;
    }
};

// The 28-byte index entry (slots 1..2000 of an index page).
struct SIndexEntry {
    uint16_t Class = 0;
    uint16_t Reserved = 0;
    uint32_t Oid = 0;
    uint64_t Offset = 0;
    uint32_t Alloc = 0;
    uint32_t Size = 0;
    uint32_t CmprSize = 0;

    bool IsFree() const { return Class == 0 && Oid == 0; }
    bool IsNeverUsed() const { return IsFree() && Alloc == 0; }

    void Encode(uint8_t* out) const
    {
        Put16(out, Class);
        Put16(out + 2, Reserved);
        Put32(out + 4, Oid);
        Put64(out + 8, Offset);
        Put32(out + 16, Alloc);
        Put32(out + 20, Size);
        Put32(out + 24, CmprSize);
    }
    void Decode(const uint8_t* in)
    {
        Class = Get16(in);
        Reserved = Get16(in + 2);
        Oid = Get32(in + 4);
        Offset = Get64(in + 8);
        Alloc = Get32(in + 16);
        Size = Get32(in + 20);
        CmprSize = Get32(in + 24);
    }
    // Marks the entry free: Offset and Alloc stay.
    void MakeFree() { Class = 0, Oid = 0, Size = 0, CmprSize = 0; }
};

// The header of a record in use, as Set writes it.
inline SRecordHeader InUseHeader(uint16_t cls, uint32_t oid, uint32_t alloc, uint32_t size, uint32_t cmprSize)
{
    SRecordHeader h;
    h.Magic = kRecordMagic;
    h.Used = 1;
    h.Class = cls;
    h.Oid = oid;
    h.Alloc = alloc;
    h.Size = size;
    h.CmprSize = cmprSize;
    return h;
}

// The header of the record in use that entry e names.
inline SRecordHeader InUseHeaderOf(const SIndexEntry& e)
{
    return InUseHeader(e.Class, e.Oid, e.Alloc, e.Size, e.CmprSize);
}

// The header followed by its checksum (zlib CRC-32 over the 98 header bytes,
// little-endian): the 102 bytes that go to offset 0 in one write, so that a
// stopped process never leaves a header without its checksum.
void EncodeHeaderBlock(const SDbHeader& h, uint8_t* out);

// Byte position of page p (64-bit: no wrap however many pages there are).
inline uint64_t PagePos(uint64_t indexOfs, uint32_t page)
{
    return indexOfs + 4 + static_cast<uint64_t>(page) * kPageSize;
}
inline uint64_t EntryPos(uint64_t indexOfs, uint32_t page, uint32_t slot)
{
    return PagePos(indexOfs, page) + static_cast<uint64_t>(slot) * kEntrySize;
}

} // namespace vlx
