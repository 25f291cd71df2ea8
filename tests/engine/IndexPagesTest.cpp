// The index pages on their own: hand-built pages in a file, worked on by a
// page set the way the engine works on them (entry choice, summaries kept
// by the writes, the page buffer, the search of an entry, damaged pages).
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <vector>

#include "DbFormat.h"
#include "IndexPages.h"
#include "ResultCodes.h"
#include "TestUtil.h"
#include "ZUException.h"

namespace vlx::test {
namespace {

// Slot contents of a hand-built page, by slot; unlisted slots are never
// used, or in use when the page is full.
constexpr int64_t kInUse = -1; // any other value: a free record of that Alloc
struct SPageSpec {
    bool Full = false;
    std::map<uint32_t, int64_t> Slots;
};

SIndexEntry InUseEntry(uint32_t page, uint32_t slot)
{
    SIndexEntry e;
    e.Class = 3;
    e.Oid = page * 10000 + slot;
    e.Offset = kFirstRecordOfs;
    e.Alloc = e.Size = e.CmprSize = 10;
    return e;
}

// An index of hand-built pages at IndexOfs in a file of its own.
class PageFile {
public:
    explicit PageFile(const std::vector<SPageSpec>& pages, uint64_t indexOfs = 200)
    {
        Header.IndexOfs = indexOfs;
        Header.Pages = static_cast<uint32_t>(pages.size());
        std::vector<uint8_t> bytes(indexOfs + 4 + pages.size() * kPageSize);
        std::memcpy(&bytes[indexOfs], kIndexTag, 4);
        for (uint32_t p = 0; p < pages.size(); ++p) {
            uint8_t* page = &bytes[PagePos(indexOfs, p)];
            std::memcpy(page, kPageTag, 4);
            PutPageNumber(page, p);
            for (uint32_t s = 1; s <= kEntriesPerPage; ++s) {
                const auto it = pages[p].Slots.find(s);
                SIndexEntry e;
                if (it == pages[p].Slots.end() ? pages[p].Full : it->second == kInUse) {
                    e = InUseEntry(p, s);
                } else if (it != pages[p].Slots.end() && it->second > 0) {
                    e.Offset = kFirstRecordOfs;
                    e.Alloc = static_cast<uint32_t>(it->second);
                }
                e.Encode(page + s * kEntrySize);
            }
        }
        WriteBytes(Path(), bytes);
        File.Open(Path(), false);
        Pages.AllocateBuffer();
    }
    std::string Path() const { return Dir / "index.bin"; }
    std::vector<uint8_t> DiskEntry(uint32_t page, uint32_t slot)
    {
        std::vector<uint8_t> raw(kEntrySize);
        File.ReadAt(EntryPos(Header.IndexOfs, page, slot), raw.data(), kEntrySize);
        return raw;
    }

    ScratchDir Dir;
    CZUFile File;
    SDbHeader Header;
    CVEKLogfile* Log = nullptr;
    CIndexPages Pages{File, Header, Log};
};

// ---- Entry choice: the page from the summaries, the slot in the page.

struct SChoiceCase {
    const char* name;
    std::vector<SPageSpec> pages;
    uint32_t n;
    bool found;
    uint32_t page;
    uint32_t slot;
};

class IndexPagesChoice : public ::testing::TestWithParam<SChoiceCase> {};

TEST_P(IndexPagesChoice, TakesTheEntryTheSummariesPointAt)
{
    const SChoiceCase& c = GetParam();
    PageFile f(c.pages);
    uint32_t page = 99, slot = 99;
    uint8_t raw[kEntrySize];
    ASSERT_EQ(c.found, f.Pages.ChooseEntry(c.n, page, slot, raw));
    // Every page was summarised on the way.
    EXPECT_EQ(c.pages.size(), f.Pages.GetPageSpace().size());
    if (!c.found)
        return;
    EXPECT_EQ(c.page, page);
    EXPECT_EQ(c.slot, slot);
    // raw is the chosen entry as the file has it, and it is free.
    EXPECT_EQ(f.DiskEntry(page, slot), std::vector<uint8_t>(raw, raw + kEntrySize));
    EXPECT_TRUE(EntryIsFree(raw));
}

const SPageSpec kFull{true, {}};

INSTANTIATE_TEST_SUITE_P(
    Engine, IndexPagesChoice,
    ::testing::Values(
        SChoiceCase{"EmptyPageFirstSlot", {SPageSpec{}}, 100, true, 0, 1},
        SChoiceCase{"TightestFitFirstAmongEquals",
                    {SPageSpec{false, {{1, kInUse}, {5, 300}, {7, 150}, {9, 150}, {11, 130}}}},
                    140,
                    true,
                    0,
                    7},
        SChoiceCase{"ExactFitBeatsNeverUsed", {SPageSpec{false, {{1, kInUse}, {4, 80}}}}, 80, true, 0, 4},
        SChoiceCase{"TooSmallRecordLeavesNeverUsed",
                    {SPageSpec{false, {{1, kInUse}, {2, kInUse}, {3, 99}}}},
                    100,
                    true,
                    0,
                    4},
        SChoiceCase{"TightestPageOfAll",
                    {kFull, SPageSpec{true, {{8, 900}}}, SPageSpec{true, {{3, 620}}}, SPageSpec{true, {{6, 700}}}},
                    120,
                    true,
                    2,
                    3},
        // The best page's record wastes more than 500 bytes: the first page
        // with a usable entry is taken instead.
        SChoiceCase{"WastefulFitFallsBackToPageOrder",
                    {kFull, SPageSpec{true, {{8, 900}}}, SPageSpec{true, {{3, 621}}}},
                    120,
                    true,
                    1,
                    8},
        // A record within 200 bytes of the size ends the page search.
        SChoiceCase{"CloseFitStopsTheSearch",
                    {SPageSpec{true, {{8, 310}}}, SPageSpec{true, {{3, 120}}}},
                    120,
                    true,
                    0,
                    8},
        SChoiceCase{"NeverUsedOnALaterPage",
                    {SPageSpec{true, {{9, 50}}}, kFull, SPageSpec{true, {{1700, 0}, {1900, 0}}}},
                    60,
                    true,
                    2,
                    1700},
        SChoiceCase{"NothingFreeAnywhere", {kFull, kFull}, 10, false, 0, 0},
        SChoiceCase{"NoPages", {}, 10, false, 0, 0},
        SChoiceCase{"OnlyTooSmallRecords", {SPageSpec{true, {{4, 9}, {5, 8}}}}, 10, false, 0, 0}),
    [](const ::testing::TestParamInfo<SChoiceCase>& info) { return std::string(info.param.name); });

// ---- Summaries kept by the writes.

TEST(IndexPages, SummariesKeptByEntryWritesEqualAScan)
{
    PageFile f({SPageSpec{false, {{2, kInUse}, {3, 40}}}, SPageSpec{true, {{10, 70}}}});
    std::mt19937 rng(11);
    for (int op = 0; op < 3000; ++op) {
        const uint32_t page = rng() % 2;
        // A narrow band of slots, so that entries change kind many times.
        const uint32_t slot = rng() % 40 + 1;
        uint8_t before[kEntrySize];
        f.Pages.ReadEntry(page, slot, before);
        SIndexEntry e;
        e.Decode(before);
        const bool wasFree = e.IsFree();
        const uint32_t oldAlloc = e.Alloc;
        if (wasFree) {
            e = InUseEntry(page, slot);
            e.Alloc = oldAlloc ? oldAlloc : rng() % 500 + 1;
        } else {
            e.MakeFree();
        }
        uint8_t after[kEntrySize];
        e.Encode(after);
        f.Pages.WriteEntry(page, slot, after);
        f.Pages.NoteEntry(page, slot, wasFree, wasFree ? oldAlloc : 0, !wasFree, wasFree ? 0 : e.Alloc);
        ASSERT_EQ(f.DiskEntry(page, slot), std::vector<uint8_t>(after, after + kEntrySize));
    }
    const auto kept = f.Pages.GetPageSpace();
    ASSERT_EQ(2u, kept.size());
    for (const auto& kv : kept) {
        f.Pages.UpdatePageSpace(kv.first, true);
        EXPECT_TRUE(kv.second == f.Pages.GetPageSpace().at(kv.first)) << "page " << kv.first;
        EXPECT_EQ(kv.second.HasFree, f.Pages.GetFreePages().count(kv.first) == 1) << "page " << kv.first;
    }
}

TEST(IndexPages, AnAppendedPageIsBufferedWithTheSummaryOfAnEmptyPage)
{
    PageFile f({kFull});
    const uint8_t* page = f.Pages.BeginNewPage(1);
    f.File.WriteAt(PagePos(f.Header.IndexOfs, 1), page, kPageSize);
    f.Header.Pages = 2;
    f.Pages.NewPageWritten(1);
    EXPECT_TRUE(f.Pages.PageIsCurrent(1));
    // The summary of a new page says MinFree 0 where a scan says
    // kNoFreeAlloc: both mean that the page has no free record.
    const CIndexPages::SPageSpace kept = f.Pages.GetPageSpace().at(1);
    EXPECT_EQ(0u, kept.MinFree);
    CIndexPages::SPageSpace scan = f.Pages.ScanPage();
    EXPECT_EQ(CIndexPages::kNoFreeAlloc, scan.MinFree);
    scan.MinFree = 0;
    EXPECT_TRUE(kept == scan);
    EXPECT_EQ(kEntriesPerPage, kept.NeverUsed);
    EXPECT_EQ(std::set<uint32_t>{1}, f.Pages.GetFreePages());
    uint32_t p = 0, s = 0;
    uint8_t raw[kEntrySize];
    ASSERT_TRUE(f.Pages.ChooseEntry(500, p, s, raw));
    EXPECT_EQ(1u, p);
    EXPECT_EQ(1u, s);
}

// ---- The page buffer.

TEST(IndexPages, TheBufferedPageIsReadOnceAndFollowsItsOwnWrites)
{
    PageFile f({SPageSpec{}, SPageSpec{}});
    f.Pages.LoadPage(1);
    ASSERT_TRUE(f.Pages.PageIsCurrent(1));
    EXPECT_FALSE(f.Pages.PageIsCurrent(0));

    // Bytes changed behind the file's back are not seen: the page is not
    // read again while it is current.
    const SIndexEntry outside = InUseEntry(1, 5);
    {
        CZUFile other;
        other.Open(f.Path(), false);
        uint8_t raw[kEntrySize];
        outside.Encode(raw);
        other.WriteAt(EntryPos(f.Header.IndexOfs, 1, 5), raw, kEntrySize);
    }
    f.Pages.LoadPage(1);
    EXPECT_TRUE(EntryIsFree(f.Pages.Buffer() + 5 * kEntrySize));

    // An entry written through the page set keeps the buffer current.
    uint8_t mine[kEntrySize];
    InUseEntry(1, 6).Encode(mine);
    f.Pages.WriteEntry(1, 6, mine);
    EXPECT_TRUE(f.Pages.PageIsCurrent(1));
    EXPECT_EQ(0, std::memcmp(f.Pages.Buffer() + 6 * kEntrySize, mine, kEntrySize));

    // Invalidate, or a reopen of the file, makes the next load read.
    f.Pages.Invalidate();
    EXPECT_FALSE(f.Pages.PageIsCurrent(1));
    f.Pages.LoadPage(1);
    EXPECT_EQ(outside.Oid, EntryOid(f.Pages.Buffer() + 5 * kEntrySize));
    EXPECT_EQ(0, std::memcmp(f.Pages.Buffer() + 6 * kEntrySize, mine, kEntrySize));
    f.File.Open(f.Path(), true);
    EXPECT_FALSE(f.Pages.PageIsCurrent(1));
}

struct SDamageCase {
    const char* name;
    uint64_t pos; // where the file is cut or a byte of the tag changed
    bool cut;
};

class IndexPagesDamage : public ::testing::TestWithParam<SDamageCase> {};

TEST_P(IndexPagesDamage, APageNotWhereTheHeaderSaysIsCorrupted)
{
    const SDamageCase& c = GetParam();
    PageFile f({SPageSpec{}, SPageSpec{}});
    const uint64_t pos = c.pos == UINT64_MAX ? f.File.GetFileSize() - 1 : c.pos;
    if (c.cut) {
        f.File.Seek(static_cast<int64_t>(pos), SeekBegin);
        f.File.Truncate();
    } else {
        f.File.WriteAt(pos, "?", 1);
    }
    CapturedLog log(f.Dir / "pages.log");
    f.Log = log.get();
    try {
        f.Pages.LoadPage(1);
        FAIL() << "no exception";
    } catch (const CZUException& e) {
        EXPECT_EQ(kErrCorrupted, e.GetCode());
    }
    EXPECT_FALSE(f.Pages.PageIsCurrent(1));
    EXPECT_EQ(1u, log.Count("INDEX CORRUPTED - WRONG PAGE HEADER!"));
}

INSTANTIATE_TEST_SUITE_P(Engine, IndexPagesDamage,
                         ::testing::Values(SDamageCase{"IndexTag", 201, false},
                                           SDamageCase{"CutInTheLastEntry", UINT64_MAX, true},
                                           SDamageCase{"CutAtThePageHeader", PagePos(200, 1) + 2, true}),
                         [](const ::testing::TestParamInfo<SDamageCase>& info) { return std::string(info.param.name); });

// ---- Finding an entry.

TEST(IndexPages, FindTakesAHintOnlyWhereItHolds)
{
    PageFile f({kFull, kFull});
    // The selector of slot 5 also sits in slot 9 (a repeat).
    uint8_t twin[kEntrySize];
    InUseEntry(1, 5).Encode(twin);
    f.File.WriteAt(EntryPos(f.Header.IndexOfs, 1, 9), twin, kEntrySize);
    const SIndexEntry sel = InUseEntry(1, 5);

    struct {
        uint32_t hint;
        bool hintsHold;
        uint32_t slot;
    } const cases[] = {
        {9, true, 9},     // a hint that names the selector is taken
        {9, false, 5},    // with repeats, the first entry counts
        {7, true, 5},     // a wrong hint: the page is searched
        {0, true, 5},     // no hint
        {2001, true, 5},  // a hint beyond the page
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.slot, f.Pages.FindInPage(1, sel.Class, sel.Oid, c.hint, c.hintsHold)) << "hint " << c.hint;
        EXPECT_EQ(0, std::memcmp(f.Pages.Buffer() + c.slot * kEntrySize, twin, kEntrySize));
    }
    EXPECT_EQ(0u, f.Pages.FindInPage(1, 3, 123456, 0, true));
    EXPECT_EQ(0u, f.Pages.FindInPage(0, sel.Class, sel.Oid, 5, true)) << "another page";

    // A hint into a page that has a summary but is not buffered is checked
    // by reading its one entry.
    f.Pages.LoadPage(0);
    EXPECT_TRUE(f.Pages.HintWorthReading(1, 5));
    EXPECT_FALSE(f.Pages.HintWorthReading(0, 5)) << "buffered";
    EXPECT_FALSE(f.Pages.HintWorthReading(1, 0));
    EXPECT_FALSE(f.Pages.HintWorthReading(2, 5)) << "beyond the index";
    EXPECT_TRUE(f.Pages.ReadHint(1, 5, sel.Class, sel.Oid));
    EXPECT_EQ(0, std::memcmp(f.Pages.HintEntry(), twin, kEntrySize));
    EXPECT_FALSE(f.Pages.ReadHint(1, 6, sel.Class, sel.Oid));
    EXPECT_TRUE(f.Pages.PageIsCurrent(0)) << "a hint read leaves the buffer alone";
    f.Pages.ClearPageSpace();
    EXPECT_FALSE(f.Pages.HintWorthReading(1, 5)) << "no summary";
}

} // namespace
} // namespace vlx::test
