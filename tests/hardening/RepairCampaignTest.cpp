// Repair campaign. A database of a few hundred records (compressed and plain,
// 1 byte to 9 KB, with free records between them) is damaged in many seeded
// ways, then repaired the way the tool repairs: Optimize/Repair (an open,
// which may already rebuild, then the rebuild) and Diagnosis (an open, then
// the self-test). Afterwards:
// - every record whose payload and at least one of its two descriptions (its
//   record header, its index entry) survived reads back byte for byte (an
//   entry only when the header at its place still names its selector);
// - no record reads back wrong where the format can tell (anything but a
//   plain payload whose own bytes were hit);
// - the rebuild's count of lost records is exact: the selectors that the
//   damaged index named and the repaired database no longer holds.
//
// Each kind prints one line with its figures.
#include <algorithm>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include "RecordingUi.h"
#include "TestUtil.h"

namespace vlx::test {
namespace {

// Durability is not what the campaign looks at: waiting for the disk on
// every rebuild would only make it slow.
class CNoSyncEnv : public CFaultEnv {
public:
    int Sync(int) override { return 0; }
    int SyncFolder(const std::string&) override { return 0; }
};

IEnv& NoSyncEnv()
{
    static CNoSyncEnv env;
    return env;
}

struct SLive {
    std::vector<uint8_t> payload;
    uint64_t offset = 0; // record header
    uint64_t entry = 0;  // file position of the index entry
    uint32_t cmprSize = 0;
    bool compressed = false;
};

struct SCampaignDb {
    std::vector<uint8_t> bytes;
    SDbHeader header;
    std::map<Sel, SLive> live;
    std::vector<Sel> compressed; // the live records stored compressed
};

// Text that zstd shrinks, of a given size.
std::vector<uint8_t> Compressible(uint32_t size, uint32_t seed)
{
    static const char kWords[] = "record blob index page header journal vellorix ";
    std::vector<uint8_t> p(size);
    for (uint32_t i = 0; i < size; ++i)
        p[i] = static_cast<uint8_t>(kWords[(i + seed * 7) % (sizeof kWords - 1)] ^ ((i / 97 + seed) % 3));
    return p;
}

SCampaignDb BuildCampaignDb()
{
    ScratchDir dir;
    const std::string path = dir / "c.zud";
    std::mt19937 rng(4711);
    std::map<Sel, std::vector<uint8_t>> want;
    {
        CVEKBlobDB db(NoSyncEnv());
        if (db.Create(path, kCompressFlag) != kOk)
            throw std::runtime_error("create failed");
        for (uint32_t i = 1; i <= 330; ++i) {
            const Sel s(static_cast<uint16_t>(1 + i % 3), 100 + i);
            // Sizes from 1 byte to 9 KB, most of them small.
            const uint32_t size = 1 + rng() % (i % 8 == 0 ? 9216 : 600);
            const auto p = i % 2 ? Compressible(size, i) : Payload(size, i);
            if (db.Set(s, p.data(), size, i % 5 * 10) != kOk)
                throw std::runtime_error("set failed");
            want[s] = p;
        }
        // Free records between the live ones: removes and moves.
        for (uint32_t i = 1; i <= 330; i += 11) {
            const Sel s(static_cast<uint16_t>(1 + i % 3), 100 + i);
            (void)db.Remove(s);
            want.erase(s);
        }
        for (uint32_t i = 4; i <= 330; i += 13) {
            const Sel s(static_cast<uint16_t>(1 + i % 3), 100 + i);
            if (!want.count(s))
                continue;
            const auto p = Compressible(want[s].size() * 2 + 50, i + 1000);
            (void)db.Set(s, p.data(), static_cast<uint32_t>(p.size()), 0);
            want[s] = p;
        }
    }
    SCampaignDb c;
    c.bytes = ReadBytes(path);
    c.header = DiskHeader(path);
    const auto entries = DiskEntries(path);
    for (size_t i = 0; i < entries.size(); ++i) {
        const SIndexEntry& e = entries[i];
        if (e.IsFree())
            continue;
        SLive& l = c.live[Sel(e.Class, e.Oid)];
        l.payload = want.at(Sel(e.Class, e.Oid));
        l.offset = e.Offset;
        l.entry = EntryPos(c.header.IndexOfs, static_cast<uint32_t>(i / kEntriesPerPage),
                           static_cast<uint32_t>(i % kEntriesPerPage + 1));
        l.cmprSize = e.CmprSize;
        l.compressed = e.CmprSize != e.Size;
        if (l.compressed)
            c.compressed.push_back(Sel(e.Class, e.Oid));
    }
    if (c.live.size() != want.size() || c.compressed.size() < 50)
        throw std::runtime_error("unexpected fixture");
    return c;
}

const SCampaignDb& CampaignDb()
{
    static const SCampaignDb db = BuildCampaignDb();
    return db;
}

enum class EKind {
    Headers,  // fields of 1..n record headers
    Entries,  // fields of 1..n index entries
    Mixed,    // headers of some records, entries of others
    Payloads, // bytes of 1..n compressed payloads
    Flips,    // 1..n random byte flips anywhere in the file
};

struct SKind {
    const char* name;
    EKind kind;
    uint32_t most; // damage 1 .. most places per case
    uint32_t seeds;
};

void PrintTo(const SKind& k, std::ostream* os)
{
    *os << k.name;
}

// The damaged file and what the test knows about the damage.
struct SDamage {
    std::vector<uint8_t> bytes;
    std::set<uint64_t> hit; // every byte position changed
    std::string what;       // the damage, for failure messages
};

void Change(SDamage& d, uint64_t pos, uint32_t width, uint64_t value)
{
    for (uint32_t i = 0; i < width; ++i) {
        const uint8_t b = static_cast<uint8_t>(value >> (8 * i));
        if (d.bytes[pos + i] != b)
            d.hit.insert(pos + i);
        d.bytes[pos + i] = b;
    }
}

uint64_t Read(const SDamage& d, uint64_t pos, uint32_t width)
{
    uint64_t v = 0;
    for (uint32_t i = 0; i < width; ++i)
        v |= static_cast<uint64_t>(d.bytes[pos + i]) << (8 * i);
    return v;
}

// A new value for a field that differs from the old one.
uint64_t Damaged(std::mt19937& rng, uint64_t old, uint32_t width, const SCampaignDb& c)
{
    const uint64_t mask = width == 8 ? ~uint64_t(0) : (uint64_t(1) << (8 * width)) - 1;
    uint64_t v = old;
    while (v == old) {
        switch (rng() % 6) {
        case 0: v = old ^ (uint64_t(1) << (rng() % (8 * width))); break;
        case 1: v = old + 1; break;
        case 2: v = old - 1; break;
        case 3: v = 0; break;
        case 4: v = rng(); break;
        default: {
            // Another record's offset, or size.
            auto it = c.live.begin();
            std::advance(it, static_cast<long>(rng() % c.live.size()));
            v = width == 8 ? it->second.offset : it->second.payload.size();
        }
        }
        v &= mask;
    }
    return v;
}

std::vector<Sel> Pick(std::mt19937& rng, const std::vector<Sel>& from, uint32_t n)
{
    std::vector<Sel> all = from;
    std::shuffle(all.begin(), all.end(), rng);
    all.resize(std::min<size_t>(n, all.size()));
    return all;
}

// Damages one field of the record header or of the index entry of s.
void DamageField(std::mt19937& rng, SDamage& d, const SCampaignDb& c, const Sel& s, bool header)
{
    static const uint32_t kHeaderField[][2] = {{0, 2}, {11, 4}, {15, 4}, {19, 4}}; // Magic, Alloc, Size, CmprSize
    static const uint32_t kEntryField[][2] = {{8, 8}, {16, 4}, {20, 4}, {24, 4}};  // offset, Alloc, Size, CmprSize
    const size_t k = rng() % 4;
    const uint32_t* f = header ? kHeaderField[k] : kEntryField[k];
    const uint64_t pos = (header ? c.live.at(s).offset : c.live.at(s).entry) + f[0];
    const uint64_t v = Damaged(rng, Read(d, pos, f[1]), f[1], c);
    d.what += std::string(header ? " header " : " entry ") + std::to_string(s.Class) + "." + std::to_string(s.Oid) +
              "+" + std::to_string(f[0]) + "=" + std::to_string(v);
    Change(d, pos, f[1], v);
}

SDamage Damage(const SKind& k, uint32_t seed, const SCampaignDb& c)
{
    std::mt19937 rng(seed * 7919 + static_cast<uint32_t>(k.kind));
    SDamage d {c.bytes, {}, {}};
    const uint32_t n = 1 + seed % k.most;
    std::vector<Sel> sels;
    for (const auto& kv : c.live)
        sels.push_back(kv.first);
    switch (k.kind) {
    case EKind::Headers:
        for (const Sel& s : Pick(rng, sels, n))
            DamageField(rng, d, c, s, true);
        break;
    case EKind::Entries:
        for (const Sel& s : Pick(rng, sels, n))
            DamageField(rng, d, c, s, false);
        break;
    case EKind::Mixed: {
        const auto picked = Pick(rng, sels, 2 * n);
        for (size_t i = 0; i < picked.size(); ++i)
            DamageField(rng, d, c, picked[i], i % 2 == 0);
        break;
    }
    case EKind::Payloads:
        for (const Sel& s : Pick(rng, c.compressed, n)) {
            const SLive& l = c.live.at(s);
            const uint64_t pos = l.offset + kRecordHeaderSize + rng() % l.cmprSize;
            Change(d, pos, 1, d.bytes[pos] ^ (1u + rng() % 255));
        }
        break;
    case EKind::Flips:
        for (uint32_t i = 0; i < n; ++i) {
            const uint64_t pos = rng() % d.bytes.size();
            Change(d, pos, 1, d.bytes[pos] ^ (1u + rng() % 255));
            d.what += " " + std::to_string(pos);
        }
        break;
    }
    return d;
}

bool Hit(const SDamage& d, uint64_t from, uint64_t length)
{
    const auto it = d.hit.lower_bound(from);
    return it != d.hit.end() && *it < from + length;
}

// The in-use selectors that the damaged index names, as the rebuild can read
// them: only from pages whose header survived, and only when the header's
// index place and page count and the index tag survived.
std::set<Sel> NamedByIndex(const SDamage& d, const SCampaignDb& c)
{
    std::set<Sel> named;
    const SDbHeader& h = c.header;
    if (Hit(d, 18, 12) || Hit(d, h.IndexOfs, 4))
        return named;
    for (uint32_t p = 0; p < h.Pages; ++p) {
        if (Hit(d, PagePos(h.IndexOfs, p), 8))
            continue;
        for (uint32_t s = 1; s <= kEntriesPerPage; ++s) {
            SIndexEntry e;
            e.Decode(d.bytes.data() + EntryPos(h.IndexOfs, p, s));
            if (!e.IsFree())
                named.insert(Sel(e.Class, e.Oid));
        }
    }
    return named;
}

struct STally {
    uint32_t cases = 0;
    uint32_t lossyRepairs = 0;   // repairs that lost a recoverable record
    uint32_t lostRecoverable = 0; // such records, summed
    uint32_t wrong = 0;          // records that read back wrong where the format can tell
    uint32_t lostTotal = 0;      // records not back, summed
    uint32_t countWrong = 0;     // repairs whose loss count was not exact
};

// Repairs path as the tool does; returns the count of records the last
// rebuild reported lost.
uint32_t Repair(const std::string& path, bool diagnosis)
{
    CVEKBlobDB db(NoSyncEnv());
    uint32_t r = db.Open(path, false);
    if (r == kOk) {
        if (diagnosis) {
            std::ostringstream report;
            uint32_t errors = 0;
            (void)db.SelfTest(report, errors, nullptr, 0);
        } else {
            (void)db.Optimize("#" + CZUFileSystem::GetTempFileName("ZUT"), nullptr, 0);
        }
    }
    return static_cast<uint32_t>(db.GetLostRecords().size());
}

void RunCase(const SKind& k, uint32_t seed, bool diagnosis, STally& t)
{
    const SCampaignDb& c = CampaignDb();
    const SDamage d = Damage(k, seed, c);
    ScratchDir dir;
    ScopedEnv tmp("TMPDIR", dir.path());
    const std::string path = dir / "main.zud";
    WriteBytes(path, d.bytes);
    const uint32_t reported = Repair(path, diagnosis);

    CVEKBlobDB db(NoSyncEnv());
    const uint32_t reopen = db.Open(path, false);
    ++t.cases;
    ASSERT_EQ(kOk, reopen) << k.name << " seed " << seed;
    uint32_t lostRecoverable = 0;
    std::string lostNames;
    std::set<Sel> present;
    for (const auto& kv : c.live) {
        const SLive& l = kv.second;
        const bool payloadOk = !Hit(d, l.offset + kRecordHeaderSize, l.cmprSize);
        const bool headerOk = !Hit(d, l.offset, kRecordHeaderSize);
        // Where the header at the entry's place names another selector,
        // nothing tells which of the two was damaged: the header wins.
        const bool entryOk = !Hit(d, l.entry, kEntrySize) && !Hit(d, 18, 12) && !Hit(d, l.offset + 3, 2) &&
                             !Hit(d, l.offset + 7, 4) &&
                             !Hit(d, c.header.IndexOfs, 4) &&
                             !Hit(d, l.entry - (l.entry - c.header.IndexOfs - 4) % kPageSize, 8);
        uint32_t size = 0;
        std::vector<uint8_t> got(l.payload.size() + 1, 0xCC);
        bool back = db.GetSize(kv.first, size) == kOk;
        if (back)
            present.insert(kv.first);
        if (back && size == l.payload.size() && db.Get(kv.first, got.data()) == kOk) {
            got.resize(size);
            back = got == l.payload;
            if (!back && (l.compressed || payloadOk)) {
                ++t.wrong;
                ADD_FAILURE() << k.name << " seed " << seed << ": " << kv.first.Class << "." << kv.first.Oid
                              << " reads back wrong";
            }
        } else if (back && size != l.payload.size()) {
            ++t.wrong;
            ADD_FAILURE() << k.name << " seed " << seed << ": " << kv.first.Class << "." << kv.first.Oid
                          << " has a wrong size";
            back = false;
        } else {
            back = false;
        }
        if (!back) {
            ++t.lostTotal;
            if (payloadOk && (headerOk || entryOk)) {
                ++lostRecoverable;
                lostNames += " " + std::to_string(kv.first.Class) + "." + std::to_string(kv.first.Oid) + "@" +
                             std::to_string(l.offset) + "/" + std::to_string(l.entry) + (headerOk ? "h" : "") +
                             (entryOk ? "e" : "");
            }
        }
    }
    if (lostRecoverable > 0) {
        ++t.lossyRepairs;
        t.lostRecoverable += lostRecoverable;
        ADD_FAILURE() << k.name << " seed " << seed << (diagnosis ? " (diagnosis)" : " (optimize)") << ": "
                      << lostRecoverable << " recoverable records lost:" << lostNames << "; damage:" << d.what;
    }
    uint32_t expected = 0;
    std::string expectedNames;
    for (const Sel& s : NamedByIndex(d, c))
        if (uint32_t size = 0; db.GetSize(s, size) != kOk) {
            ++expected;
            expectedNames += " " + std::to_string(s.Class) + "." + std::to_string(s.Oid);
        }
    if (reported != expected) {
        ++t.countWrong;
        ADD_FAILURE() << k.name << " seed " << seed << (diagnosis ? " (diagnosis)" : " (optimize)")
                      << ": reported " << reported << " lost, " << expected << " are:" << expectedNames
                      << "; damage:" << d.what;
    }
}

class RepairCampaign : public ::testing::TestWithParam<SKind> {};

TEST_P(RepairCampaign, RecoversEveryRecoverableRecordAndCountsTheLost)
{
    const SKind& k = GetParam();
    for (const bool diagnosis : {false, true}) {
        STally t;
        for (uint32_t seed = 0; seed < k.seeds; ++seed)
            RunCase(k, seed, diagnosis, t);
        std::cout << "[ campaign ] " << k.name << (diagnosis ? " diagnosis: " : " optimize: ") << t.cases
                  << " cases, " << t.lossyRepairs << " lost recoverable records (" << t.lostRecoverable
                  << " records), " << t.wrong << " read back wrong, " << t.lostTotal << " not back, "
                  << t.countWrong << " loss counts wrong" << std::endl;
    }
}

const SKind kKinds[] = {
    {"Headers", EKind::Headers, 4, 24},
    {"Entries", EKind::Entries, 6, 24},
    {"Mixed", EKind::Mixed, 3, 24},
    {"Payloads", EKind::Payloads, 3, 20},
    {"Flips", EKind::Flips, 40, 40},
};

INSTANTIATE_TEST_SUITE_P(Damage, RepairCampaign, ::testing::ValuesIn(kKinds),
                         [](const ::testing::TestParamInfo<SKind>& i) { return std::string(i.param.name); });

} // namespace
} // namespace vlx::test
