#include "Verify.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <thread>
#include <unordered_set>
#include <zlib.h>
#include <zstd.h>

#include "Format.h"
#include "JournalFile.h"
#include "LargeAlloc.h"
#include "TempRegistry.h"
#include "RecordJudge.h"
#include "Share.h"
#include "VEKBlobDB.h"

namespace vlx {
namespace {

// A badly damaged file could name millions of faults; past this many the
// rest are only counted.
constexpr size_t kMaxFindings = 100;

// One per record in use, held for the pass over the data area: packed to
// 28 bytes (instead of 32 with the padding an 8-byte alignment adds).
#pragma pack(push, 4)
struct SEntry {
    uint16_t Class;
    uint32_t Oid;
    uint64_t Offset;
    uint32_t Alloc, Size, CmprSize;
};
#pragma pack(pop)
static_assert(sizeof(SEntry) == 28, "one entry of the index, without padding");

// The index entry that e (either kind of record held here) stands for.
template <class T> SIndexEntry AsEntry(const T& e)
{
    SIndexEntry entry;
    entry.Class = e.Class;
    entry.Oid = e.Oid;
    entry.Offset = e.Offset;
    entry.Alloc = e.Alloc;
    entry.Size = e.Size;
    entry.CmprSize = e.CmprSize;
    return entry;
}

struct SReadError {
    int Err;
    uint64_t Pos;
};

class CVerifier {
public:
    CVerifier(IEnv& env, int fd, uint64_t size, const SVerifyOptions& opt, SVerifyResult& out)
        : m_env(env), m_fd(fd), m_size(size), m_opt(opt), m_out(out)
    {
    }

    void Run(const std::string& journal)
    {
        Checks(journal);
        if (m_found > kMaxFindings)
            m_out.Findings.push_back(Format("... and %llu more findings", static_cast<unsigned long long>(m_found - kMaxFindings)));
        if (m_out.Verdict == EVerdict::kOk)
            m_out.Verdict = m_pending ? EVerdict::kInterrupted : m_found > 0 ? EVerdict::kDamaged : EVerdict::kOk;
        if (m_pending)
            m_out.Findings.insert(m_out.Findings.begin(), "journal pending: a writable open would roll an interrupted change back");
        m_out.Findings.insert(m_out.Findings.end(), m_notes.begin(), m_notes.end());
    }

private:
    void Checks(const std::string& journal);
    void Find(const std::string& text)
    {
        if (++m_found <= kMaxFindings)
            m_out.Findings.push_back(text);
    }
    // What the write protocol left, which the next writable open settles:
    // said, but no damage.
    void Note(const std::string& text, const char* outcome = ": settled by the next writable open")
    {
        if (m_notes.size() < kMaxFindings)
            m_notes.push_back(text + outcome);
    }
    // Reads exactly n bytes at pos; false when the file ends before.
    bool Read(uint64_t pos, void* buf, size_t n);
    void Progress()
    {
        ++m_done;
        if (m_opt.Progress && (m_done & 255) == 0)
            m_opt.Progress(m_done, m_total);
    }
    bool InData(uint64_t ofs, uint32_t alloc) const { return SpaceInDataArea(ofs, alloc, m_dataNext); }
    void CheckJournal(const std::string& journal);
    void CheckIndex(const SDbHeader& h);
    // An append stopped before the header that advances DataNext leaves its
    // record and entry at DataNext: the data area takes them in.
    void TakeInAppends();
    // Two entries for one selector that an overwrite stopped before freeing
    // the old one leaves: the whole copy stays, the other is settled.
    void SettleRepeats();
    // An entry in use that crosses a page the open reads the crossing entries
    // of, raw at pos: true when the open finds it torn by a cut write and
    // settles it (forgets it, or frees it with its record).
    bool TornEntrySettled(const SIndexEntry& e, const uint8_t* raw, uint64_t pos);
    // The highest entries whose records never reached the device (an
    // append cut by a power failure): forgotten, DataNext in front of them.
    void DropUnwrittenTail();
    // The record header at ofs when the space of e lies before the index;
    // false otherwise.
    bool HeaderOf(const SIndexEntry& e, SRecordHeader& h);
    // Reads exactly n bytes at pos through the block, which is read anew
    // from pos on when fill is true and it does not hold them; false when
    // the file ends before. Anything else is read directly. An I/O error
    // names pos, where the block was to begin.
    bool ReadThrough(uint64_t pos, void* buf, size_t n, bool fill);
    // The record checks and the walk of the record chain in one pass over
    // the file: both go in ascending offset order.
    void CheckRecordsAndChain();
    void CheckRecord(const SEntry& e, const uint8_t* header);
    bool PayloadDecompresses(const SEntry& e);

    IEnv& m_env;
    int m_fd;
    uint64_t m_size;
    const SVerifyOptions& m_opt;
    SVerifyResult& m_out;
    size_t m_found = 0;
    std::vector<std::string> m_notes;
    bool m_pending = false;
    uint64_t m_dataNext = 0;
    uint64_t m_indexOfs = 0;
    // Freed entries' places in the data area with their capacity, by offset.
    std::vector<std::pair<uint64_t, uint32_t>> m_freed;
    // In-use entries past the data area's end, perhaps a stopped append's.
    std::vector<SIndexEntry> m_past;
    // Second entries of a selector, and the places the settling of two
    // entries frees.
    std::vector<SIndexEntry> m_repeats;
    std::vector<std::pair<uint64_t, uint32_t>> m_settledAt; // place, capacity
    uint64_t m_done = 0, m_total = 0;
    std::vector<SEntry, CLargeAllocator<SEntry>> m_entries;
    std::vector<uint8_t> m_block;
    uint64_t m_blockStart = 0;
    size_t m_blockHave = 0;
};

constexpr size_t kVerifyBlock = 1u << 20;

bool CVerifier::ReadThrough(uint64_t pos, void* buf, size_t n, bool fill)
{
    const bool held = m_blockHave != 0 && pos >= m_blockStart && pos - m_blockStart <= m_blockHave &&
                      n <= m_blockHave - (pos - m_blockStart);
    if (!held) {
        if (!fill || n > kVerifyBlock / 2 || pos >= m_size)
            return Read(pos, buf, n);
        // The walk of the record chain reads no further than the data
        // area's end: a block stops there (the file's free room beyond it,
        // often most of a small database, is never read), and the buffer
        // grows only to what a block needs.
        const uint64_t end = std::min<uint64_t>(m_size, std::max<uint64_t>(m_dataNext, pos + n));
        const size_t want = static_cast<size_t>(std::min<uint64_t>(kVerifyBlock, end - pos));
        if (m_block.size() < want)
            m_block.resize(want);
        m_blockStart = pos;
        m_blockHave = 0;
        while (m_blockHave < want) {
            const int64_t got = m_env.PRead(m_fd, m_block.data() + m_blockHave, want - m_blockHave, pos + m_blockHave);
            if (got < 0) {
                m_blockHave = 0;
                throw SReadError {static_cast<int>(-got), pos};
            }
            if (got == 0)
                break;
            m_blockHave += static_cast<size_t>(got);
        }
        if (n > m_blockHave) {
            m_blockHave = 0;
            return Read(pos, buf, n);
        }
    }
    std::memcpy(buf, m_block.data() + (pos - m_blockStart), n);
    return true;
}

bool CVerifier::Read(uint64_t pos, void* buf, size_t n)
{
    if (pos > kMaxFileOffset || n > kMaxFileOffset - pos)
        return false; // no file reaches there
    uint8_t* p = static_cast<uint8_t*>(buf);
    while (n > 0) {
        const int64_t got = m_env.PRead(m_fd, p, n, pos);
        if (got < 0)
            throw SReadError {static_cast<int>(-got), pos};
        if (got == 0)
            return false;
        p += got, pos += static_cast<uint64_t>(got), n -= static_cast<size_t>(got);
    }
    return true;
}

void CVerifier::CheckJournal(const std::string& journal)
{
    switch (JudgeJournal(journal, m_env)) {
    case EJournalState::kNone:
    case EJournalState::kIdle: break;
    case EJournalState::kPending: m_pending = true; break;
    case EJournalState::kDamaged: Find("journal damaged: a writable open would refuse it"); break;
    case EJournalState::kUnreadable: Find(Format("journal %s cannot be read", journal.c_str())); break;
    }
}

void CVerifier::CheckIndex(const SDbHeader& h)
{
    uint8_t tag[4] = {};
    if (!Read(h.IndexOfs, tag, 4) || std::memcmp(tag, kIndexTag, 4) != 0) {
        Find(Format("index tag missing at offset %llu", static_cast<unsigned long long>(h.IndexOfs)));
        m_out.IndexWhole = false;
    }
    std::vector<uint8_t> page(kPageSize);
    // The selectors that more than one entry names, found by sorting all
    // of them: a set of every selector would cost far more.
    std::vector<uint64_t> twice;
    uint64_t named = 0;
    bool sorted = true;
    try {
        std::vector<uint64_t, CLargeAllocator<uint64_t>> keys;
        keys.reserve(static_cast<size_t>(h.Pages) * kEntriesPerPage);
        for (uint32_t p = 0; p < h.Pages; ++p) {
            if (!Read(PagePos(h.IndexOfs, p), page.data(), kPageSize))
                break;
            if (std::memcmp(page.data(), kPageTag, 4) != 0 || PageNumber(page.data()) != p)
                continue;
            for (uint32_t slot = 1; slot <= kEntriesPerPage; ++slot) {
                const uint8_t* raw = page.data() + slot * kEntrySize;
                const uint64_t key = static_cast<uint64_t>(Get16(raw)) << 32 | Get32(raw + 4);
                if (key != 0)
                    keys.push_back(key);
            }
        }
        if (!std::is_sorted(keys.begin(), keys.end())) // an optimized file's are
            std::sort(keys.begin(), keys.end());
        for (size_t i = 1; i < keys.size(); ++i)
            if (keys[i] == keys[i - 1] && (twice.empty() || twice.back() != keys[i]))
                twice.push_back(keys[i]);
        named = keys.size();
    } catch (const SReadError&) {
        sorted = false; // the pass below meets the error and reports it
    } catch (const std::bad_alloc&) {
        sorted = false;
    }
    if (sorted) {
        m_entries.reserve(static_cast<size_t>(named));
        if (m_opt.ListRecords)
            m_out.Indexed.reserve(static_cast<size_t>(named));
    }
    struct SSeen {
        size_t operator()(uint64_t k) const { return std::hash<uint64_t>()(k); }
    };
    std::unordered_set<uint64_t, SSeen> seen;
    uint32_t records = 0;
    for (uint32_t p = 0; p < h.Pages; ++p) {
        Progress();
        if (!Read(PagePos(h.IndexOfs, p), page.data(), kPageSize)) {
            Find(Format("index page %u: cut short by the end of the file", p));
            m_out.IndexWhole = false;
            break;
        }
        if (std::memcmp(page.data(), kPageTag, 4) != 0) {
            Find(Format("index page %u: page tag wrong", p));
            m_out.IndexWhole = false;
            continue;
        }
        if (PageNumber(page.data()) != p) {
            Find(Format("index page %u: page number %u", p, PageNumber(page.data())));
            m_out.IndexWhole = false;
            continue;
        }
        for (uint32_t slot = 1; slot <= kEntriesPerPage; ++slot) {
            SIndexEntry e;
            e.Decode(page.data() + slot * kEntrySize);
            if (e.IsFree()) {
                if (e.Alloc > 0 && !InData(e.Offset, e.Alloc))
                    Find(Format("index page %u slot %u: free space outside the data area", p, slot));
                else if (IsFreedEntryAt(e, EntryPos(h.IndexOfs, p, slot)) && InData(e.Offset, e.Alloc))
                    m_freed.emplace_back(e.Offset, e.Alloc);
                continue;
            }
            const auto name = [&e] { return Format("record %u.%lu", e.Class, e.Oid); };
            const uint64_t key = static_cast<uint64_t>(e.Class) << 32 | e.Oid;
            if ((!sorted || std::binary_search(twice.begin(), twice.end(), key)) && !seen.insert(key).second) {
                m_repeats.push_back(e);
                continue;
            }
            const uint64_t pos = EntryPos(h.IndexOfs, p, slot);
            if (CrossesCheckPage(pos) &&
                TornEntrySettled(e, page.data() + slot * kEntrySize, pos))
                continue;
            ++records;
            if (m_opt.ListRecords)
                m_out.Indexed.push_back({e.Class, e.Oid, e.Size, e.Offset, e.CmprSize, e.Alloc});
            const SRecordJudgement j = JudgeRecord(e, SRecordHeader(), m_dataNext);
            if (j.Outside && !j.EntryCmprOverSize && !j.EntryCmprOverAlloc && e.Offset >= m_dataNext &&
                SpaceInDataArea(e.Offset, e.Alloc, m_indexOfs)) {
                m_past.push_back(e); // taken in or reported once the pages are read
                continue;
            }
            if (j.Outside) {
                Find(Format("%s: entry points outside the data area (offset %llu, %lu bytes)", name().c_str(),
                            static_cast<unsigned long long>(e.Offset), e.Alloc));
                continue;
            }
            if (j.EntryCmprOverSize || j.EntryCmprOverAlloc) {
                Find(name() + ": entry's stored length exceeds its size or space");
                continue;
            }
            m_entries.push_back({e.Class, e.Oid, e.Offset, e.Alloc, e.Size, e.CmprSize});
        }
    }
    m_out.Records = records;
    std::sort(m_freed.begin(), m_freed.end());
    TakeInAppends();
    SettleRepeats();
    DropUnwrittenTail();
}

bool CVerifier::HeaderOf(const SIndexEntry& e, SRecordHeader& h)
{
    uint8_t raw[kRecordHeaderSize];
    if (!SpaceInDataArea(e.Offset, e.Alloc, m_indexOfs) || !Read(e.Offset, raw, sizeof raw))
        return false;
    h.Decode(raw);
    return true;
}

bool CVerifier::TornEntrySettled(const SIndexEntry& e, const uint8_t* raw, uint64_t pos)
{
    uint8_t rh[kRecordHeaderSize] = {};
    const bool read = e.Offset >= kFirstRecordOfs && e.Offset < m_indexOfs &&
                      m_indexOfs - e.Offset >= kRecordHeaderSize && Read(e.Offset, rh, sizeof rh);
    SRecordHeader h;
    h.Decode(rh);
    if (read && JudgeRecord(e, h, UINT64_MAX).HeaderAgrees())
        return false;
    const uint32_t b = EntrySectorSplit(pos);
    bool zeroBefore = true, zeroAfter = true;
    for (uint32_t i = 0; i < kEntrySize; ++i)
        if (raw[i] != 0)
            (i < b ? zeroBefore : zeroAfter) = false;
    const bool tornFree = read && e.Size == 0 && e.CmprSize == 0 &&
                          ((h.Magic == kRecordMagic && h.Alloc == e.Alloc && h.Used == 1 && h.Class == e.Class &&
                            h.Oid == e.Oid) ||
                           h.IsFreedOf(e.Alloc));
    if (b == 0 || (!zeroBefore && !zeroAfter && !tornFree))
        return false; // what else explains it is seen to later
    if (!zeroBefore && !zeroAfter) {
        Note(Format("record %u.%lu: its removal's entry torn by an interrupted write", e.Class, e.Oid));
        // Its record is freed with it: in use, nothing names it then.
        if (h.Used == 1)
            m_settledAt.emplace_back(e.Offset, e.Alloc);
    } else {
        Note(Format("record %u.%lu: its entry torn by an interrupted write, forgotten", e.Class, e.Oid));
    }
    return true;
}

void CVerifier::TakeInAppends()
{
    const auto byOffset = [](const SIndexEntry& a, const SIndexEntry& b) { return a.Offset < b.Offset; };
    std::sort(m_past.begin(), m_past.end(), byOffset);
    size_t next = 0;
    while (next < m_past.size() && m_past[next].Offset == m_dataNext) {
        const SIndexEntry& e = m_past[next];
        SRecordHeader h;
        if (!HeaderOf(e, h) || !JudgeRecord(e, h, m_indexOfs).Sound())
            break;
        Note(Format("record %u.%lu appended at the data area's end by a write that did not finish", e.Class, e.Oid));
        m_dataNext += kRecordHeaderSize + uint64_t(e.Alloc);
        m_entries.push_back({e.Class, e.Oid, e.Offset, e.Alloc, e.Size, e.CmprSize});
        ++next;
    }
    m_past.erase(m_past.begin(), m_past.begin() + static_cast<std::ptrdiff_t>(next));
}

void CVerifier::DropUnwrittenTail()
{
    const uint64_t freedTop = m_freed.empty() ? 0 : m_freed.back().first;
    for (int round = 0; round < kMaxSettledAppends; ++round) {
        // The highest place an entry in use names, past the data area or in it.
        const bool inPast = !m_past.empty();
        auto top = m_entries.end();
        for (auto it = m_entries.begin(); it != m_entries.end(); ++it)
            if (top == m_entries.end() || it->Offset > top->Offset)
                top = it;
        if (!inPast && top == m_entries.end())
            break;
        const SIndexEntry e = inPast ? m_past.back() : AsEntry(*top);
        uint8_t raw[kRecordHeaderSize];
        if (e.Offset <= freedTop || e.Offset > m_indexOfs || m_indexOfs - e.Offset < kRecordHeaderSize ||
            !Read(e.Offset, raw, sizeof raw))
            break;
        SRecordHeader h;
        h.Decode(raw);
        const bool past = e.Offset >= m_dataNext;
        const bool endsAtEnd = !past && e.Offset + kRecordHeaderSize + uint64_t(e.Alloc) == m_dataNext;
        const bool never = HeaderNeverWritten(e, e.Offset, raw);
        if (!(past && (never || JudgeRecord(e, h, m_indexOfs).Sound())) && !(endsAtEnd && never))
            break;
        Note(Format("record %u.%lu: written by a write that did not reach the device", e.Class, e.Oid));
        if (inPast)
            m_past.pop_back();
        else
            m_entries.erase(top);
        if (!past)
            m_dataNext = e.Offset;
        --m_out.Records;
    }
    for (const SIndexEntry& e : m_past)
        Find(Format("record %u.%lu: entry points outside the data area (offset %llu, %lu bytes)", e.Class, e.Oid,
                    static_cast<unsigned long long>(e.Offset), e.Alloc));
    m_past.clear();
}

void CVerifier::SettleRepeats()
{
    for (const SIndexEntry& d : m_repeats) {
        const auto name = Format("record %u.%lu", d.Class, d.Oid);
        const auto first = std::find_if(m_entries.begin(), m_entries.end(),
                                        [&d](const SEntry& k) { return k.Class == d.Class && k.Oid == d.Oid; });
        bool settled = false;
        if (first != m_entries.end()) {
            const SIndexEntry k = AsEntry(*first);
            SRecordHeader kh, dh;
            const bool kRead = HeaderOf(k, kh), dRead = HeaderOf(d, dh);
            const bool kGood = kRead && JudgeRecord(k, kh, m_dataNext).Sound();
            const bool dGood = dRead && JudgeRecord(d, dh, m_dataNext).Sound();
            const SIndexEntry& winner = kGood ? k : d;
            const SIndexEntry& loser = kGood ? d : k;
            const bool loserRead = kGood ? dRead : kRead;
            const SRecordHeader& lh = kGood ? dh : kh;
            // The loser's place holds the other copy of the record, or a
            // new copy that never reached the device whole.
            uint8_t lraw[kRecordHeaderSize] = {};
            const bool loserNever = !(loserRead && IsOtherCopy(lh, loser)) && loser.Offset >= kFirstRecordOfs &&
                                    loser.Offset <= m_indexOfs && m_indexOfs - loser.Offset >= kRecordHeaderSize &&
                                    Read(loser.Offset, lraw, sizeof lraw) &&
                                    HeaderNeverWritten(loser, loser.Offset, lraw) &&
                                    (loser.Offset >= m_dataNext ||
                                     m_dataNext - loser.Offset - kRecordHeaderSize >= loser.Alloc);
            // Two entries of one place name one record: the open forgets
            // the one that does not match it and leaves the record alone.
            const bool onePlace = loser.Offset == winner.Offset;
            settled = (kGood || dGood) && (onePlace || (loserRead && IsOtherCopy(lh, loser)) || loserNever);
            if (settled) {
                if (!kGood)
                    *first = {d.Class, d.Oid, d.Offset, d.Alloc, d.Size, d.CmprSize};
                if (!onePlace)
                    m_settledAt.emplace_back(loser.Offset, loser.Alloc);
            }
        }
        if (settled)
            Note(name + ": named twice by an overwrite that did not finish");
        else
            Find(name + ": named twice in the index");
    }
    std::sort(m_settledAt.begin(), m_settledAt.end());
    m_repeats.clear();
}

bool CVerifier::PayloadDecompresses(const SEntry& e)
{
    std::vector<uint8_t> in(e.CmprSize);
    if (!ReadThrough(e.Offset + kRecordHeaderSize, in.data(), in.size(), false))
        return false;
    // Streamed through a small window, so that a damaged size never makes
    // the check allocate gigabytes.
    std::unique_ptr<ZSTD_DCtx, size_t (*)(ZSTD_DCtx*)> ctx(ZSTD_createDCtx(), ZSTD_freeDCtx);
    if (!ctx)
        return false;
    std::vector<uint8_t> window(65536);
    ZSTD_inBuffer src {in.data(), in.size(), 0};
    uint64_t produced = 0;
    for (;;) {
        ZSTD_outBuffer dst {window.data(), window.size(), 0};
        const size_t r = ZSTD_decompressStream(ctx.get(), &dst, &src);
        if (ZSTD_isError(r))
            return false;
        produced += dst.pos;
        if (produced > e.Size)
            return false;
        if (r == 0)
            return src.pos == src.size && produced == e.Size;
        if (src.pos == src.size && dst.pos < dst.size)
            return false; // the frame ends before its content does
    }
}

void CVerifier::CheckRecord(const SEntry& e, const uint8_t* header)
{
    Progress();
    const auto name = [&e] { return Format("record %u.%lu", e.Class, e.Oid); };
    uint8_t raw[kRecordHeaderSize];
    if (header != nullptr) {
        std::memcpy(raw, header, sizeof raw);
    } else if (!Read(e.Offset, raw, sizeof raw)) {
        Find(name() + ": header beyond the end of the file");
        return;
    }
    SRecordHeader r;
    r.Decode(raw);
    const SRecordJudgement j = JudgeRecord(AsEntry(e), r, m_dataNext);
    std::string what;
    if (j.MissingMagic)
        what += ", magic missing";
    if (j.MarkedFree)
        what += ", marked free";
    if (j.SelectorDiffers)
        what += Format(", holds %u.%lu", r.Class, r.Oid);
    if (j.AllocDiffers)
        what += ", space differs";
    if (j.SizeDiffers || j.CmprSizeDiffers || j.HeaderCmprOverSize || j.HeaderCmprOverAlloc)
        what += ", length differs";
    if (!what.empty()) {
        Find(name() + ": record header does not match its entry (" + what.substr(2) + ")");
        return;
    }
    if (e.CmprSize < e.Size && !PayloadDecompresses(e))
        Find(name() + ": compressed payload does not decompress to its size");
}

void CVerifier::CheckRecordsAndChain()
{
    const auto byOffset = [](const SEntry& a, const SEntry& b) { return a.Offset < b.Offset; };
    if (!std::is_sorted(m_entries.begin(), m_entries.end(), byOffset))
        std::sort(m_entries.begin(), m_entries.end(), byOffset);
    // The findings of the records come first, those of the chain after.
    std::vector<std::string> chain;
    size_t next = 0; // the next entry by offset
    const auto checkUpTo = [&](uint64_t end) {
        for (; next < m_entries.size() && m_entries[next].Offset < end; ++next)
            CheckRecord(m_entries[next], nullptr);
    };
    // The last place that an entry, in use or freed, names: records in use
    // behind it are a Set's that stopped before its entry.
    uint64_t namedTop = 0;
    if (!m_entries.empty())
        namedTop = m_entries.back().Offset;
    if (!m_freed.empty())
        namedTop = std::max(namedTop, m_freed.back().first);
    // Where the records behind the last named place begin (0: not yet
    // known): a chain that ends there before DataNext is a DataNext that
    // ran ahead of a record that never reached the device.
    uint64_t tailStart = namedTop == 0 ? kFirstRecordOfs : 0;
    const auto behindTail = [&](uint64_t at) { return tailStart != 0 && at >= tailStart; };
    const auto settledAt = [&](uint64_t at) {
        const auto it = std::lower_bound(m_settledAt.begin(), m_settledAt.end(), std::make_pair(at, uint32_t(0)));
        return it != m_settledAt.end() && it->first == at ? &*it : nullptr;
    };
    uint64_t pos = kFirstRecordOfs;
    uint64_t chainEnd = m_dataNext;
    uint32_t used = 0;
    uint32_t settled = 0, orphans = 0, unnamedEmpty = 0; // in use, no entry names them
    bool broken = false;
    uint8_t raw[kRecordHeaderSize];
    while (pos < m_dataNext) {
        // Entries that name places the chain stepped over.
        checkUpTo(pos);
        if (m_dataNext - pos < kRecordHeaderSize || !ReadThrough(pos, raw, sizeof raw, true)) {
            if (behindTail(pos)) {
                chainEnd = pos;
                break;
            }
            chain.push_back(Format("record chain ends inside a record header at offset %llu",
                                   static_cast<unsigned long long>(pos)));
            broken = true;
            break;
        }
        SRecordHeader r;
        r.Decode(raw);
        bool named = false;
        for (; next < m_entries.size() && m_entries[next].Offset == pos; ++next) {
            named = named || (m_entries[next].Class == r.Class && m_entries[next].Oid == r.Oid);
            CheckRecord(m_entries[next], raw);
        }
        const auto* repeat = settledAt(pos);
        if (r.Magic != kRecordMagic && repeat != nullptr) {
            // The place of a new copy that never got its header: the open
            // gives it a freed one.
            pos += kRecordHeaderSize + uint64_t(repeat->second);
            continue;
        }
        // Behind the last named place, what is no record of the data area
        // (no header, or one that runs past it) is where the chain ends.
        const bool noRecord = r.Used > 1 || m_dataNext - pos - kRecordHeaderSize < uint64_t(r.Alloc);
        if (r.Magic != kRecordMagic || (noRecord && behindTail(pos))) {
            if (behindTail(pos)) {
                chainEnd = pos;
                break;
            }
            chain.push_back(Format("record chain broken at offset %llu (no record header)",
                                   static_cast<unsigned long long>(pos)));
            broken = true;
            break;
        }
        if (pos == namedTop)
            tailStart = pos + kRecordHeaderSize + uint64_t(r.Alloc);
        if (r.Used != 0) {
            ++used;
            if (!named) {
                SUnnamedPlace place;
                const auto f = std::lower_bound(m_freed.begin(), m_freed.end(), std::make_pair(pos, uint32_t(0)));
                if (f != m_freed.end() && f->first == pos) {
                    place.FreedEntryHere = true;
                    place.FreedAlloc = f->second;
                }
                if (repeat != nullptr || LeftByWriteProtocol(r, place)) {
                    ++settled;
                } else if (r.Alloc == 0 && r.Size == 0 && r.CmprSize == 0) {
                    // A removal of a record of 0 bytes whose freed header
                    // never came, its never-used entry since taken over:
                    // nothing names it and nothing is read of it. No open
                    // looks for it; a rebuild drops it.
                    ++unnamedEmpty;
                } else {
                    place.BehindNamed = pos > namedTop;
                    if (LeftByWriteProtocol(r, place))
                        ++orphans;
                }
            }
        }
        pos += kRecordHeaderSize + uint64_t(r.Alloc);
        Progress();
    }
    checkUpTo(UINT64_MAX);
    if (!broken && chainEnd == m_dataNext && pos != m_dataNext)
        chain.push_back(Format("last record runs past the data area's end (offset %llu)",
                               static_cast<unsigned long long>(m_dataNext)));
    if (!broken && chainEnd != m_dataNext)
        Note(Format("data area's end set back from %llu to %llu, where its records end",
                    static_cast<unsigned long long>(m_dataNext), static_cast<unsigned long long>(chainEnd)));
    // More orphans than one open frees are an index that lost entries.
    if (orphans <= kMaxSettledOrphans)
        settled += orphans;
    if (!broken && (pos == m_dataNext || chainEnd != m_dataNext) && used - settled - unnamedEmpty != m_out.Records) {
        chain.push_back(Format("%lu records in use in the data area, %lu named by the index", used, m_out.Records));
    } else {
        if (settled > 0)
            Note(Format("%lu records in use that no entry names (a removal's or a write's not yet settled)", settled));
        if (unnamedEmpty > 0)
            Note(Format("%lu records of 0 bytes in use that no entry names", unnamedEmpty),
                 ": left by a removal, harmless; the next rebuild drops them");
    }
    for (const std::string& f : chain)
        Find(f);
}

void CVerifier::Checks(const std::string& journal)
{
    uint8_t block[kFirstRecordOfs] = {};
    const bool whole = m_size >= kFirstRecordOfs && Read(0, block, sizeof block);
    SDbHeader h;
    h.Decode(block);
    uint8_t tag[4] = {};
    const bool tagThere = whole && h.IndexOfs <= m_size && m_size - h.IndexOfs >= 4 && Read(h.IndexOfs, tag, 4) &&
                          std::memcmp(tag, kIndexTag, 4) == 0;
    uint8_t first[3] = {};
    const bool recordThere = whole && m_size >= kFirstRecordOfs + 3 && Read(kFirstRecordOfs, first, 3) &&
                             HasRecordMagic(first) && RecordUsed(first) <= 1;
    if (!h.HasValidId() && !tagThere && !recordThere) {
        m_out.Verdict = EVerdict::kNotADatabase;
        return;
    }
    // Until the index has been read, it is not known whole.
    m_out.IndexWhole = false;
    if (!whole) {
        Find("file too short for a header");
        return;
    }
    CheckJournal(journal);
    // A damaged header may name the wrong index: what it lists is then no
    // measure of what the file held.
    bool headerSound = true;
    if (!h.HasValidId()) {
        Find("header identifier wrong");
        headerSound = false;
    }
    if (crc32(crc32(0L, Z_NULL, 0), block, kHeaderSize) != StoredHeaderChecksum(block)) {
        Find("header checksum wrong");
        headerSound = false;
    }
    if (h.DataNext < kFirstRecordOfs || h.DataNext > h.IndexOfs) {
        Find(Format("header's data end %llu does not lie between 102 and the index at %llu",
                    static_cast<unsigned long long>(h.DataNext), static_cast<unsigned long long>(h.IndexOfs)));
        return;
    }
    if (h.Pages > kMaxIndexPages || h.IndexOfs > m_size || m_size - h.IndexOfs < 4 ||
        (m_size - h.IndexOfs - 4) / kPageSize < h.Pages) {
        Find(Format("file of %llu bytes too short for the index the header names (%lu pages at %llu)",
                    static_cast<unsigned long long>(m_size), h.Pages, static_cast<unsigned long long>(h.IndexOfs)));
        return;
    }
    m_dataNext = h.DataNext;
    m_indexOfs = h.IndexOfs;
    m_total = h.Pages + (m_opt.Quick ? 0 : 2ull * h.Pages * kEntriesPerPage);
    if (m_opt.Progress)
        m_opt.Progress(0, m_total);
    // With a damaged header, the index it names is trusted whole only when
    // it ends the file exactly, as the engine writes it.
    m_out.IndexWhole = headerSound || m_size == PagePos(h.IndexOfs, h.Pages);
    CheckIndex(h);
    if (!m_opt.Quick) {
        CheckRecordsAndChain();
    }
}

} // namespace

bool RecordHeaderAgrees(const SIndexedRecord& e, const uint8_t* raw)
{
    const SIndexEntry entry = AsEntry(e);
    SRecordHeader h;
    h.Decode(raw);
    // Where the data area ends is the caller's to check.
    const SRecordJudgement j = JudgeRecord(entry, h, UINT64_MAX);
    return j.HeaderAgrees() && !j.EntryCmprOverSize && !j.EntryCmprOverAlloc;
}

const char* VerdictName(EVerdict v)
{
    switch (v) {
    case EVerdict::kOk: return "ok";
    case EVerdict::kDamaged: return "damaged";
    case EVerdict::kInterrupted: return "interrupted";
    case EVerdict::kInUse: return "in-use";
    case EVerdict::kNotADatabase: return "not-a-database";
    case EVerdict::kError: return "error";
    }
    return "error";
}

int LockSharedWaiting(IEnv& env, int fd, double waitSeconds)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(waitSeconds);
    for (;;) {
        const int r = env.Lock(fd, kLockShared, false);
        if (r != -EWOULDBLOCK && r != -EAGAIN && r != -EINTR)
            return r;
        if (std::chrono::steady_clock::now() >= deadline)
            return -EWOULDBLOCK;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

CFileReadTurn::CFileReadTurn(IEnv& env) : m_env(env) {}

CFileReadTurn::~CFileReadTurn() { Release(); }

void CFileReadTurn::Release()
{
    if (m_turnFd >= 0)
        m_share->EndTurn(m_turnFd);
    m_turnFd = -1;
    if (m_fd >= 0) {
        m_env.Unlock(m_fd);
        m_env.Close(m_fd);
    }
    m_fd = -1;
    m_share.reset(); // the last one to leave removes the meeting file it made
}

int CFileReadTurn::Take(const std::string& path, double waitSeconds)
{
    Release();
    m_refusal.clear();
    // The handles meet beside the real file when path is a link.
    const std::string name = ResolveLinks(m_env, path);
    // A private file of this process is locked already and never shared.
    const bool held = IsHeld(path) || IsHeld(name);
    // The meeting file first, as an engine handle joins it: whoever holds
    // the database has it, so that its first holder tells those that share
    // its turns from those that hold another one.
    if (!held) {
        m_share = std::make_unique<CShare>();
        // A meeting file found, not made, stays for the next one.
        m_share->SetRemoveOnlyIfMade(true);
        const int joined = m_share->Attach(m_env, name, false);
        if (joined > 0) {
            m_refusal = m_share->RefusalText(joined);
            m_share.reset();
            return -EWOULDBLOCK;
        }
        // Where no meeting file can be had, no handle shares the file:
        // a writer holds it exclusively, and the shared lock keeps it out.
        if (joined < 0)
            m_share.reset();
    }
    for (int tries = 0;; ++tries) {
        m_fd = OpenRegular(m_env, path, O_RDONLY);
        if (m_fd < 0) {
            const int err = m_fd;
            m_fd = -1;
            Release();
            return err;
        }
        if (held)
            return 0;
        // On a failure the descriptor stays open (unlocked) until Release:
        // the caller tells a file it could open from one it could not.
        const int locked = LockSharedWaiting(m_env, m_fd, waitSeconds);
        if (locked < 0)
            return locked;
        if (m_share) {
            // Marked while the meeting file is still under its name.
            const int mark = m_share->Mark(name);
            if (!m_share->StillNamed()) {
                m_refusal = m_share->RefusalText(CShare::kRefusedReplaced);
                return -EWOULDBLOCK;
            }
            if (mark >= 0)
                m_share->DropMarksBut(mark);
        }
        if (m_share && m_turnFd < 0) {
            const auto turnWait = std::max(std::chrono::duration<double>(waitSeconds),
                                           std::chrono::duration<double>(CVEKBlobDB::kTurnWait));
            const auto deadline =
                CShare::TClock::now() + std::chrono::duration_cast<CShare::TClock::duration>(turnWait);
            const int turn = m_share->BeginRead(deadline, m_turnFd);
            if (turn < 0) {
                m_turnFd = -1;
                m_share.reset();
                return turn;
            }
        }
        // Within the turn no rebuild can put a new file in the database's
        // place; one that did so before the turn began leaves the
        // descriptor on the old file: the name is opened again.
        SFileStat mine, named;
        if (m_env.FStat(m_fd, mine) < 0 || m_env.Stat(name, named) < 0 ||
            (mine.Dev == named.Dev && mine.Ino == named.Ino) || tries >= 3)
            return 0;
        m_env.Unlock(m_fd);
        m_env.Close(m_fd);
        m_fd = -1;
    }
}

EJournalState JudgeJournal(const std::string& path, IEnv& env)
{
    SFileStat st;
    if (env.Stat(path, st) < 0)
        return EJournalState::kNone;
    const int fd = OpenRegular(env, path, O_RDONLY);
    if (fd < 0)
        return EJournalState::kUnreadable;
    // Reads exactly n bytes at pos; false when the journal ends before.
    const auto read = [&](uint64_t pos, uint8_t* buf, size_t n) {
        size_t have = 0;
        while (have < n) {
            const int64_t got = env.PRead(fd, buf + have, n - have, pos + have);
            if (got <= 0)
                return false;
            have += static_cast<size_t>(got);
        }
        return true;
    };
    // The replay's own rules: a header cut short, or one whose pending flag
    // is 0, holds nothing to write back (its magic is not looked at); a
    // pending one must consist of whole, complete records.
    EJournalState state = EJournalState::kIdle;
    uint8_t head[CJournalFile::kHeaderSize];
    const int64_t total = env.Size(fd);
    if (total >= 0 && read(0, head, sizeof head) && head[6] != 0) {
        state = EJournalState::kPending;
        uint64_t pos = CJournalFile::kHeaderSize;
        uint64_t remaining = static_cast<uint64_t>(total) - pos;
        while (remaining > 0) {
            uint8_t rh[CJournalFile::kRecordHeaderSize];
            const bool got = remaining >= sizeof rh && read(pos, rh, sizeof rh);
            if (!got || Get32(rh) != CJournalFile::kRecordMagic || rh[16] == 0) {
                state = EJournalState::kDamaged;
                break;
            }
            pos += sizeof rh;
            remaining -= sizeof rh;
            const uint64_t at = Get64(rh + 4);
            const uint32_t length = Get32(rh + 12);
            if (at > kMaxFileOffset || length > kMaxFileOffset - at || length > remaining) {
                state = EJournalState::kDamaged;
                break;
            }
            pos += length;
            remaining -= length;
        }
    }
    env.Close(fd);
    return state;
}

SVerifyResult VerifyDatabase(const std::string& path, const SVerifyOptions& options, IEnv& env)
{
    SVerifyResult out;
    // The whole check reads within one read turn: one state of the file,
    // whoever else has the database open.
    CFileReadTurn turn(env);
    const int locked = turn.Take(path, options.WaitSeconds);
    if (locked == -EWOULDBLOCK) {
        out.Verdict = EVerdict::kInUse;
        out.Findings.push_back(turn.Refusal().empty() ? "another program is writing it" : turn.Refusal());
        return out;
    }
    if (locked == -kNotRegularFile) {
        out.Verdict = EVerdict::kNotADatabase;
        out.Findings.push_back("not a regular file");
        return out;
    }
    if (turn.Fd() < 0) {
        out.Verdict = EVerdict::kError;
        out.Findings.push_back(std::string("cannot open: ") + std::strerror(-locked));
        return out;
    }
    const int fd = turn.Fd();
    const int64_t size = env.Size(fd);
    if (locked < 0 || size < 0) {
        out.Verdict = EVerdict::kError;
        out.Findings.push_back(std::string("cannot lock or measure: ") + std::strerror(locked < 0 ? -locked : static_cast<int>(-size)));
        return out;
    }
    CVerifier v(env, fd, static_cast<uint64_t>(size), options, out);
    try {
        // The journal lies beside the real file when path is a link.
        v.Run(options.JournalPath.empty() ? CJournalFile::JournalName(ResolveLinks(env, path)) : options.JournalPath);
    } catch (const SReadError& e) {
        out.Verdict = EVerdict::kError;
        out.Findings.push_back(Format("read error at offset %llu: %s", static_cast<unsigned long long>(e.Pos),
                                      std::strerror(e.Err)));
    } catch (const std::bad_alloc&) {
        out.Verdict = EVerdict::kError;
        out.Findings.push_back("out of memory");
    }
    return out;
}

} // namespace vlx
