// The captured view of a batch: whatever the order and overlap of the writes
// and cuts, reads through the capture see exactly what the same operations
// on a plain file would leave, the file itself stays untouched but for the
// places given to direct writes, and the change handed over at the end turns
// the file into that same content. Where direct writes changed the file
// below its old length, the change keeps the old bytes.
#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <random>
#include <unistd.h>

#include "CaptureEnv.h"
#include "TestUtil.h"

namespace vlx {
namespace {

struct SOp {
    enum { kWrite, kCut } Kind;
    uint64_t Pos;  // where a write starts; the length a cut leaves
    uint32_t Size; // bytes written
};

// Places whose writes go straight to the file: [SlackFrom, SlackTo) and
// from TailFrom on (inside the 5000 bytes of the file, like the bytes past
// an index that a recovery left); gathered up to SpillAt bytes.
struct SDirect {
    const char* Name;
    uint64_t SlackFrom, SlackTo, TailFrom;
    size_t SpillAt;
    bool At(uint64_t pos) const { return pos >= TailFrom || (pos >= SlackFrom && pos < SlackTo); }
};
const SDirect kNoDirect{"all held", 0, 0, UINT64_MAX, 8u << 20};
const SDirect kDirects[] = {
    kNoDirect,
    {"direct places, small runs", 1000, 3000, 4000, 256},
    {"direct places, one large run", 1000, 3000, 4000, 1u << 20},
};

class CaptureModel {
public:
    explicit CaptureModel(const std::string& path, const SDirect& direct = kNoDirect) : m_path(path), m_direct(direct)
    {
        m_base.resize(5000);
        for (size_t i = 0; i < m_base.size(); ++i)
            m_base[i] = static_cast<uint8_t>(i * 7 + 3);
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        EXPECT_EQ(::pwrite(fd, m_base.data(), m_base.size(), 0), static_cast<ssize_t>(m_base.size()));
        ::close(fd);
        m_model = m_base;
        m_fd = m_env.Open(path, O_RDWR, 0);
        EXPECT_GE(m_fd, 0);
        m_env.SetSpillAt(direct.SpillAt);
        EXPECT_TRUE(m_env.Begin(path, direct.SlackFrom, direct.SlackTo, direct.TailFrom));
    }
    ~CaptureModel() { (void)m_env.Close(m_fd); }

    void Apply(const SOp& op)
    {
        if (op.Kind == SOp::kCut) {
            ASSERT_EQ(m_env.Truncate(m_fd, op.Pos), 0);
            m_model.resize(static_cast<size_t>(op.Pos));
            return;
        }
        std::vector<uint8_t> bytes(op.Size);
        for (auto& b : bytes)
            b = static_cast<uint8_t>(++m_stamp);
        ASSERT_EQ(m_env.PWrite(m_fd, bytes.data(), bytes.size(), op.Pos), static_cast<int64_t>(bytes.size()));
        if (m_model.size() < op.Pos + op.Size)
            m_model.resize(static_cast<size_t>(op.Pos + op.Size));
        std::memcpy(m_model.data() + op.Pos, bytes.data(), bytes.size());
    }

    // The view through the capture, whole and from an odd place, against the model.
    void ExpectView(const std::string& after)
    {
        ASSERT_EQ(m_env.Size(m_fd), static_cast<int64_t>(m_model.size())) << after;
        std::vector<uint8_t> seen(m_model.size() + 16, 0xEE);
        ASSERT_EQ(m_env.PRead(m_fd, seen.data(), seen.size(), 0), static_cast<int64_t>(m_model.size())) << after;
        seen.resize(m_model.size());
        ASSERT_TRUE(seen == m_model) << after;
        // Small reads at odd places, as the engine reads a record header or
        // an entry: each may be answered from a different layer.
        for (size_t pos = 11; pos + 37 <= m_model.size(); pos += 97) {
            uint8_t part[37];
            ASSERT_EQ(m_env.PRead(m_fd, part, sizeof part, pos), static_cast<int64_t>(sizeof part));
            ASSERT_EQ(std::memcmp(part, m_model.data() + pos, sizeof part), 0) << after << ", at " << pos;
        }
    }

    // Ends the capture: the file is as it was but where direct writes went,
    // the change kept what they replaced, and it makes the model of the file.
    void ExpectChange()
    {
        const SCapturedChange change = m_env.End();
        ASSERT_EQ(change.DirectError, 0);
        std::vector<uint8_t> disk(m_model.size() + m_base.size() + 1);
        const ssize_t got = ::pread(m_fd, disk.data(), disk.size(), 0);
        ASSERT_GE(got, static_cast<ssize_t>(m_base.size()));
        disk.resize(static_cast<size_t>(got));
        for (size_t i = 0; i < m_base.size(); ++i) {
            if (disk[i] == m_base[i])
                continue;
            ASSERT_TRUE(m_direct.At(i)) << "the capture wrote to the file at " << i;
            auto b = change.Before.upper_bound(i);
            ASSERT_TRUE(b != change.Before.begin()) << "old byte not kept at " << i;
            --b;
            ASSERT_LT(i, b->second.End) << "old byte not kept at " << i;
            const uint8_t kept = b->second.Bytes.empty() ? 0 : b->second.Bytes[i - b->first];
            ASSERT_EQ(kept, m_base[i]) << "old byte kept wrong at " << i;
        }
        ASSERT_LE(disk.size(), std::max<size_t>(m_base.size(), change.Size)) << "the file grew past the view";

        // As the commit applies it: cut below the old length, set the length,
        // write the extents.
        std::vector<uint8_t> applied = disk;
        if (change.ZeroFrom < change.BaseSize)
            applied.resize(static_cast<size_t>(change.ZeroFrom));
        applied.resize(static_cast<size_t>(change.Size), 0);
        uint64_t end = 0;
        for (const auto& [pos, bytes] : change.Extents) {
            ASSERT_GE(pos, end) << "extents overlap";
            ASSERT_LE(pos + bytes.size(), applied.size());
            std::memcpy(applied.data() + pos, bytes.data(), bytes.size());
            end = pos + bytes.size();
        }
        ASSERT_TRUE(applied == m_model);
    }

private:
    std::string m_path;
    SDirect m_direct;
    CCaptureEnv m_env{DefaultEnv()};
    int m_fd = -1;
    std::vector<uint8_t> m_base, m_model;
    uint32_t m_stamp = 0;
};

TEST(CaptureEnv, ReadsSeeEveryWriteAndTheChangeRebuildsThem)
{
    const auto W = [](uint64_t pos, uint32_t n) { return SOp{SOp::kWrite, pos, n}; };
    const auto Cut = [](uint64_t length) { return SOp{SOp::kCut, length, 0}; };
    const struct {
        const char* name;
        std::vector<SOp> ops;
    } cases[] = {
        // Records appended past the end, each payload first and its header
        // just before it: the header joins the run so far to the new payload.
        {"header after payload", {W(5023, 100), W(5000, 23), W(5146, 60), W(5123, 23), W(5229, 9), W(5206, 23)}},
        {"one write bridging two extents", {W(100, 50), W(300, 50), W(120, 200)}},
        {"write ending where an extent starts", {W(400, 40), W(360, 40)}},
        {"write starting before and ending inside", {W(400, 40), W(390, 20)}},
        {"write covering several extents", {W(10, 5), W(30, 5), W(50, 5), W(0, 100)}},
        {"write inside an extent", {W(10, 100), W(40, 7)}},
        {"extent grown at its end, then overwritten", {W(10, 10), W(20, 10), W(15, 10)}},
        {"cut through an extent, then write past the cut", {W(4000, 500), Cut(4200), W(4300, 10)}},
        {"cut below the old end, the rest reads as zeros", {Cut(1000), W(2000, 3)}},
        {"cut to nothing and grow again", {W(10, 10), Cut(0), W(5, 5)}},
        // Where direct places are given: writes across their borders, runs
        // past the end, reads of runs written out, cuts past and below the
        // old length.
        {"write across held and direct places", {W(900, 2200), W(3900, 200), W(2990, 20)}},
        {"records past the end, then read back", {W(5000, 300), W(5300, 700), W(5000, 23), W(6000, 2000), W(5100, 5)}},
        {"a run past the end cut back, then grown", {W(5000, 3000), Cut(6000), W(7000, 10), Cut(5500), W(5600, 4)}},
        {"cut below the old length after direct writes", {W(1500, 800), W(4100, 300), W(6000, 50), Cut(2000),
                                                         W(1800, 400), W(2500, 10)}},
        {"the free space rewritten many times", {W(1000, 2000), W(1200, 100), W(1000, 2000), W(2999, 1002)}},
    };
    for (const SDirect& direct : kDirects) {
        for (const auto& c : cases) {
            const std::string name = std::string(direct.Name) + ": " + c.name;
            test::ScratchDir dir;
            CaptureModel model(dir / "db", direct);
            for (const auto& op : c.ops) {
                model.Apply(op);
                model.ExpectView(name);
            }
            model.ExpectChange();
        }
    }
}

TEST(CaptureEnv, ManyRandomWritesAndCutsKeepTheView)
{
    for (const SDirect& direct : kDirects) {
        SCOPED_TRACE(direct.Name);
        std::mt19937 rng(20261216);
        test::ScratchDir dir;
        CaptureModel model(dir / "db", direct);
        for (int i = 0; i < 3000; ++i) {
            const uint32_t kind = rng() % 40;
            // With direct places, a cut below the old length ends the direct
            // writes: it comes rarely.
            const bool low = direct.TailFrom == UINT64_MAX || rng() % 10 == 0;
            if (kind == 0)
                model.Apply(SOp{SOp::kCut, low ? 2000 + rng() % 8000 : 5000 + rng() % 5000, 0});
            else
                model.Apply(SOp{SOp::kWrite, rng() % 9000, 1 + static_cast<uint32_t>(rng() % (kind < 4 ? 600 : 40))});
            if (i % 50 == 0)
                model.ExpectView("random write " + std::to_string(i));
        }
        model.ExpectView("the end");
        model.ExpectChange();
    }
}

} // namespace
} // namespace vlx
