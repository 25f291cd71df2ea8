// The library's public face: status codes and messages, the options at
// open, safe reads, batches, iterators, verify/digest against the command
// line, and damaged files met without a throw.
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <vellorix/codes.h>
#include <vellorix/db.h>
#include <vellorix/vellorix.h>

#include "TestUtil.h"

namespace {

using vellorix::DB;
using vellorix::Options;
using vellorix::Selector;
using vellorix::Status;
using vlx::test::Payload;
using vlx::test::ReadBytes;
using vlx::test::ScratchDir;
using vlx::test::WriteBytes;

// Takes the bytes by iterator range, so NUL bytes inside a payload survive and the result can go
// to Put as a string or be compared with what a read hands back.
std::string Str(const std::vector<uint8_t>& v)
{
    return std::string(v.begin(), v.end());
}

// Text that compresses well: a record of a compressing database is stored
// compressed only when that makes it smaller.
std::string Compressible(size_t size)
{
    // Whole lines are added until the length is reached, and the surplus is then cut off. For size
    // 37 the first line gives 35 bytes, the second brings it to 70, and resize trims it to 37, so
    // the last line may end midway. Size 0 gives an empty string.
    std::string s;
    s.reserve(size);
    for (size_t i = 0; s.size() < size; ++i)
        s += "line " + std::to_string(i % 977) + " of a record that compresses\n";
    s.resize(size);
    return s;
}

// The framework builds a new fixture object for each test, so tests get their own scratch
// directory and can all use the name a.zud without meeting each other's files.
class FaceTest : public ::testing::Test {
protected:
    // Overrides the caller's create_if_missing: it is set unless read_only is, because Open
    // refuses the two together. A failed open is recorded as a non-fatal failure and yields a null
    // pointer, which is why callers assert on the result before using it.
    std::unique_ptr<DB> OpenDb(Options o = Options(), const std::string& name = "a.zud")
    {
        o.create_if_missing = !o.read_only;
        std::unique_ptr<DB> db;
        const Status s = DB::Open(o, dir / name, &db);
        EXPECT_TRUE(s.ok()) << s.ToString();
        return db;
    }
    // What `zutools-cli ARGS` prints on stdout, and its exit status.
    std::string Cli(const std::string& args, int* exit = nullptr)
    {
        // getenv gives null when the variable is unset, and a std::string must not be built from
        // null. The command then falls back to `false`, which exits nonzero, so the test goes on
        // to fail by its expectations instead of crashing.
        const char* cli = std::getenv("VLX_CLI");
        EXPECT_TRUE(cli && *cli) << "VLX_CLI is not set";
        // The shell first changes into the scratch directory, so args can name a.zud without a
        // path. args stands unquoted and is split into words by the shell. Both output streams go
        // to files in that directory, which means that .out and .err show up there once a command
        // has run.
        const std::string cmd = "cd '" + dir.path() + "' && XDG_CONFIG_HOME='" + dir.path() + "' '" +
                                std::string(cli ? cli : "false") + "' " + args + " >.out 2>.err";
        // std::system returns a wait status, not an exit code, so it has to be unpacked. An end
        // other than a normal exit is reported as -1, which no real exit code can equal.
        const int status = std::system(cmd.c_str());
        if (exit)
            *exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return vlx::test::ReadText(dir / ".out");
    }

    // Tests open their databases as local variables, which are destroyed before the fixture and
    // with it this directory.
    ScratchDir dir;
};

// Every listed code reads the same through the C++ face and the C API, no
// two share a number, and a command-line code that reuses a library number
// means the same failure.
TEST(FaceCodes, EveryListedCodeHasOneNumberAndItsText)
{
    // Both code lists expand into this one shape through VLX_TEST_CODE. The struct has a name
    // because the map below needs to spell out a pointer to it.
    struct SListed {
        uint32_t value;
        int c_value;
        const char* name;
        std::string text;
    };
    const std::vector<SListed> listed = {
#define VLX_TEST_CODE(value, name, c_macro, text) {value, c_macro, #name, text},
        VLX_ENGINE_CODES(VLX_TEST_CODE) VLX_LIBRARY_CODES(VLX_TEST_CODE)
#undef VLX_TEST_CODE
    };
    // Holds pointers into `listed`, which is const and therefore does not reallocate while the map
    // is in use.
    std::map<uint32_t, const SListed*> by_value;
    for (const auto& c : listed) {
        SCOPED_TRACE(c.name);
        // emplace leaves an existing key alone and returns false in `second`, which is how a
        // number listed twice shows up.
        EXPECT_TRUE(by_value.emplace(c.value, &c).second) << c.value << " is listed twice";
        EXPECT_NE(c.text, "error");
        EXPECT_EQ(vellorix::CodeText(c.value), c.text);
        EXPECT_STREQ(vlx_strerror(c.c_value), c.text.c_str());
    }
    // The command line's list has no C value, so its entries carry one field less than SListed.
    const struct {
        uint32_t value;
        const char* name;
        std::string text;
    } cli[] = {
#define VLX_TEST_CLI_CODE(value, name, text) {value, #name, text},
        VLX_CLI_CODES(VLX_TEST_CLI_CODE)
#undef VLX_TEST_CLI_CODE
    };
    for (const auto& c : cli) {
        SCOPED_TRACE(c.name);
        // A number that the library does not use belongs to the command line alone and has nothing
        // to be compared with. Only a shared number must carry the same text on both sides.
        const auto it = by_value.find(c.value);
        if (it != by_value.end()) {
            EXPECT_EQ(c.text, it->second->text) << c.value << " means two things";
        }
    }
    // rfind with position 0 can match only at the start, so this is a prefix test. The dot joined
    // to VLX_VERSION makes the match end at a whole component: 1.2 would accept 1.2.5 but not
    // 1.20.
    EXPECT_EQ(std::string(vlx_version()).rfind(VLX_VERSION ".", 0), 0u) << vlx_version();
}

TEST(StatusTest, TestsTrueOnSuccessAndCarriesTheEngineCodes)
{
    // A default-constructed Status means success, yet its code is 10001 and not zero, so callers
    // must test ok() or the bool conversion rather than compare the code with 0.
    const Status ok;
    EXPECT_TRUE(ok.ok());
    EXPECT_TRUE(static_cast<bool>(ok));
    EXPECT_EQ(ok.code(), 10001u);
    EXPECT_EQ(ok.ToString(), "OK");

    // The strings pin the exact layout: "error", the number, the text of the code, then the
    // caller's context in parentheses. File errors add the system's error number to
    // kFileErrorBase, so 2, the number for a missing file, becomes 30002 and brings the system's
    // own wording.
    const struct {
        uint32_t code;
        const char* text;
    } cases[] = {
        {vellorix::kErrInUse, "error 17022: the database is in use by another program (open x)"},
        {vellorix::kErrOtherProcess, "error 17023: this handle was opened by another process; open the database "
                                     "again in this one (open x)"},
        {vellorix::kErrInterrupted, "error 19004: database interrupted: a journal is pending (open x)"},
        {vellorix::kErrNoRecord, "error 10020: no such record (open x)"},
        {vellorix::kErrInvalidArgument, "error 19006: invalid argument (open x)"},
        {vellorix::kErrTooLarge, "error 19005: record too large: a record holds at most 4294901759 bytes (open x)"},
        {vellorix::kFileErrorBase + 2, "error 30002: file error: No such file or directory (open x)"},
    };
    for (const auto& c : cases) {
        const Status s(c.code, "open x");
        EXPECT_FALSE(s);
        EXPECT_EQ(s.code(), c.code);
        EXPECT_EQ(s.ToString(), c.text);
    }
    // The face repeats the engine's limit as a constant of its own. Both are widened to 64 bits so
    // that the comparison does not depend on their declared types.
    EXPECT_EQ(static_cast<uint64_t>(vellorix::kMaxRecordSize), static_cast<uint64_t>(vlx::CVEKBlobDB::kMaxRecordSize));
}

TEST_F(FaceTest, OpenFollowsItsOptionsAndNeverReplacesAFile)
{
    const std::string path = dir / "a.zud";
    {
        auto db = OpenDb();
        ASSERT_TRUE(db);
        EXPECT_TRUE(db->GetOpenInfo().created);
        ASSERT_TRUE(db->Put({}, {1, 1}, "kept"));
    }
    const std::vector<uint8_t> before = ReadBytes(path);
    WriteBytes(dir / "text.txt", {'n', 'o', 't', ' ', 'a', ' ', 'd', 'b', '\n'});

    // The order of the cases matters. The refusals come first, then the writable open adds and
    // removes {1, 2}, and the read-only open comes last and finds the file with its single record.
    // none.zud is used twice because neither refusal may create it.
    struct Case {
        const char* name;
        std::string file;
        bool create, error_if_exists, read_only;
        uint32_t code;
    } cases[] = {
        {"missing, no create", dir / "none.zud", false, false, false, vellorix::kFileErrorBase + 2},
        {"exists, error_if_exists", path, true, true, false, vellorix::kErrInvalidArgument},
        {"create with read_only", dir / "none.zud", true, false, true, vellorix::kErrInvalidArgument},
        {"not a database", dir / "text.txt", true, false, false, vellorix::kErrBadId},
        {"exists, create_if_missing", path, true, false, false, vellorix::kOk},
        {"exists, read_only", path, false, false, true, vellorix::kOk},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Options o;
        o.create_if_missing = c.create;
        o.error_if_exists = c.error_if_exists;
        o.read_only = c.read_only;
        std::unique_ptr<DB> db;
        const Status s = DB::Open(o, c.file, &db);
        EXPECT_EQ(s.code(), c.code) << s.ToString();
        // The output pointer and the status must agree: a handle is given exactly when the open
        // succeeded.
        EXPECT_EQ(db != nullptr, s.ok());
        // A refusal has to name the file it concerns, whichever of the options or contents caused
        // it.
        if (!s.ok()) {
            EXPECT_NE(s.message().find(c.file), std::string::npos) << s.message();
        }
        if (db) {
            EXPECT_FALSE(db->GetOpenInfo().created);
            std::string v;
            EXPECT_TRUE(db->Get({1, 1}, &v));
            EXPECT_EQ(v, "kept");
            // One call covers both kinds of open: the read-only handle must refuse the write with
            // its own code, while the writable one accepts it and the record is deleted again
            // below.
            EXPECT_EQ(db->Put({}, {1, 2}, "x").code(), c.read_only ? vellorix::kErrReadOnly : vellorix::kOk);
            // Reads as "if read-only, then Delete is refused". The short circuit keeps Delete from
            // running on the writable handle, where it would remove the record before the
            // assertion below does.
            EXPECT_TRUE(!c.read_only || db->Delete({}, {1, 2}).code() == vellorix::kErrReadOnly);
            if (!c.read_only) {
                ASSERT_TRUE(db->Delete({}, {1, 2}));
            }
        }
    }
    // Checked after the whole loop, so it covers both cases that named the missing file. The text
    // file must likewise still hold its nine bytes even though it was opened with
    // create_if_missing.
    EXPECT_FALSE(vlx::test::Exists(dir / "none.zud"));
    EXPECT_EQ(Str(ReadBytes(dir / "text.txt")), "not a db\n");
    std::unique_ptr<DB> none;
    // An empty path and a null output pointer are reported as bad arguments; the null pointer is
    // refused even though the path names a good database.
    EXPECT_EQ(DB::Open(Options(), "", &none).code(), vellorix::kErrInvalidArgument);
    EXPECT_EQ(DB::Open(Options(), path, nullptr).code(), vellorix::kErrInvalidArgument);
}

TEST_F(FaceTest, APathWithANulByteIsRefusedAndTouchesNoFile)
{
    const std::string path = dir / "a.zud";
    {
        auto db = OpenDb();
        ASSERT_TRUE(db);
        ASSERT_TRUE(db->Put({}, {1, 1}, "kept"));
    }
    // Taken after the block above has closed the database, so writes made at closing are already
    // part of the snapshot.
    const std::vector<uint8_t> before = ReadBytes(path);
    const std::vector<std::string> listing = dir.List();
    // Built by count, because a string made from the literal "\0" would stop at the NUL and come
    // out empty.
    const std::string nul(1, '\0');
    // A C function taking these paths would stop at the NUL and act on another name: the first two
    // would become the existing a.zud, the third the directory itself, and the fourth a file
    // called "a". That is why the file and the directory listing are both compared after each
    // attempt.
    const std::string paths[] = {path + nul + "x", path + nul, dir / (nul + "a.zud"), dir / ("a" + nul + ".zud")};
    const struct {
        const char* name;
        bool create, read_only, nul_in_log;
    } cases[] = {
        {"open", false, false, false},
        {"create_if_missing", true, false, false},
        {"read_only", false, true, false},
        {"log path", true, false, true},
    };
    for (const auto& c : cases) {
        for (const std::string& p : paths) {
            SCOPED_TRACE(std::string(c.name) + ", NUL at " + std::to_string(p.find('\0')));
            Options o;
            o.create_if_missing = c.create;
            o.read_only = c.read_only;
            // Here the database path is good and only the log path holds the NUL. With
            // create_if_missing set and a.zud present, nothing but the log path can cause the
            // refusal.
            if (c.nul_in_log)
                o.log_path = p + ".log";
            std::unique_ptr<DB> db;
            const Status s = DB::Open(o, c.nul_in_log ? path : p, &db);
            EXPECT_EQ(s.code(), vellorix::kErrInvalidArgument) << s.ToString();
            EXPECT_NE(s.message().find("NUL"), std::string::npos) << s.message();
            EXPECT_FALSE(db);
            EXPECT_EQ(ReadBytes(path), before);
            EXPECT_EQ(dir.List(), listing);
        }
    }
}

TEST_F(FaceTest, AnExclusiveHandleKeepsEveryOtherOut)
{
    Options ex;
    ex.exclusive = true;
    auto first = OpenDb(ex);
    ASSERT_TRUE(first);
    // The second handle comes from the same process, so exclusivity holds between handles and not
    // just between programs.
    std::unique_ptr<DB> second;
    const Status s = DB::Open(Options(), dir / "a.zud", &second);
    EXPECT_EQ(s.code(), vellorix::kErrInUse) << s.ToString();
    EXPECT_TRUE(s.IsInUse());
    EXPECT_FALSE(second);
    // Destroying the handle releases the file. The open that follows needs no create_if_missing,
    // since the file exists by now.
    first.reset();
    EXPECT_TRUE(DB::Open(Options(), dir / "a.zud", &second));
}

TEST_F(FaceTest, BadArgumentsHaveTheirOwnCodes)
{
    auto db = OpenDb();
    ASSERT_TRUE(db);
    // The selector 0/0 is reserved. Calls that return a Status refuse it as an invalid argument,
    // while Contains, which can say only yes or no, answers no.
    const Selector zero(0, 0);
    std::string v;
    uint32_t size = 0;
    EXPECT_EQ(db->Put({}, zero, "x").code(), vellorix::kErrInvalidArgument);
    EXPECT_EQ(db->Get(zero, &v).code(), vellorix::kErrInvalidArgument);
    EXPECT_EQ(db->Delete({}, zero).code(), vellorix::kErrInvalidArgument);
    EXPECT_EQ(db->Size(zero, &size).code(), vellorix::kErrInvalidArgument);
    EXPECT_FALSE(db->Contains(zero));
    EXPECT_EQ(db->Size({1, 1}, nullptr).code(), vellorix::kErrInvalidArgument);
    // Null data is refused because the length is 5; a null pointer with length 0 is a valid way to
    // store an empty record.
    EXPECT_EQ(db->Put({}, {1, 1}, nullptr, 5).code(), vellorix::kErrInvalidArgument);
    // The size is refused before a byte of data is looked at.
    const char one = 'x';
    const Status big = db->Put({}, {1, 1}, &one, vellorix::kMaxRecordSize + 1);
    EXPECT_EQ(big.code(), vellorix::kErrTooLarge);
    EXPECT_NE(big.message().find("1/1"), std::string::npos) << big.message();
    // The messages name the record as 7/9, in the form of the selector's two numbers, and also the
    // database file, so a log line is enough to find the place.
    const Status missing = db->Get({7, 9}, &v);
    EXPECT_TRUE(missing.IsNotFound());
    EXPECT_NE(missing.message().find("7/9"), std::string::npos) << missing.message();
    EXPECT_NE(missing.message().find(dir / "a.zud"), std::string::npos) << missing.message();
    EXPECT_EQ(db->Delete({}, {7, 9}).code(), vellorix::kErrNoRecord);
}

TEST_F(FaceTest, ABufferTooSmallTellsTheSizeNeededAndStaysUntouched)
{
    auto db = OpenDb();
    ASSERT_TRUE(db);
    const std::vector<uint8_t> payload = Payload(1000, 3);
    ASSERT_TRUE(db->Put({}, {2, 5}, payload.data(), payload.size()));
    ASSERT_TRUE(db->Put({}, {2, 6}, nullptr, 0));

    // One byte short of the record, and filled with a marker value so that even a partial copy
    // would be seen.
    std::vector<uint8_t> buf(999, 0xAB);
    size_t size = 0;
    const Status s = db->Get({2, 5}, buf.data(), buf.size(), &size);
    EXPECT_EQ(s.code(), vellorix::kErrBufferTooSmall);
    EXPECT_EQ(size, 1000u);
    EXPECT_NE(s.message().find("1000"), std::string::npos) << s.message();
    EXPECT_TRUE(std::all_of(buf.begin(), buf.end(), [](uint8_t b) { return b == 0xAB; }));
    // A size query with no buffer at all.
    EXPECT_EQ(db->Get({2, 5}, nullptr, 0, &size).code(), vellorix::kErrBufferTooSmall);

    // An exact fit must succeed: the 1000 bytes now equal the size that the failed call reported.
    buf.resize(1000);
    ASSERT_TRUE(db->Get({2, 5}, buf.data(), buf.size(), &size));
    EXPECT_EQ(buf, payload);
    std::vector<uint8_t> vec;
    ASSERT_TRUE(db->Get({2, 5}, &vec));
    EXPECT_EQ(vec, payload);
    // The same null buffer of length 0 that was too small for {2, 5} is large enough for an empty
    // record, so this read succeeds and sets size from 1000 to 0.
    EXPECT_TRUE(db->Get({2, 6}, nullptr, 0, &size));
    EXPECT_EQ(size, 0u);
    // Starts at 1 so that the expected 0 proves the call wrote it.
    uint32_t n = 1;
    ASSERT_TRUE(db->Size({2, 6}, &n));
    EXPECT_EQ(n, 0u);
    EXPECT_TRUE(db->Contains({2, 6}));
}

// Ranges and pieces of records stored as they are and of compressed ones.
class FaceRangeTest : public FaceTest, public ::testing::WithParamInterface<bool> {};

TEST_P(FaceRangeTest, RangesAndPiecesGiveTheRecordsBytes)
{
    Options o;
    // The parameter switches compression on or off, and the same expectations on contents run for
    // both, since storage must not show through in reads.
    o.compress = GetParam();
    auto db = OpenDb(o);
    ASSERT_TRUE(db);
    const std::string text = Compressible(300000);
    const std::vector<uint8_t> noise = Payload(70001, 9);
    ASSERT_TRUE(db->Put({}, {1, 1}, text));
    ASSERT_TRUE(db->Put({}, {1, 2}, noise.data(), noise.size()));
    vellorix::Stats st;
    // The totals cover both records, so under compression the sum shrinks as long as the text
    // saves more than the noise costs.
    ASSERT_TRUE(db->GetStats(&st));
    if (GetParam())
        EXPECT_LT(st.stored_bytes, st.payload_bytes); // the text went in compressed
    else
        EXPECT_EQ(st.stored_bytes, st.payload_bytes);

    const std::map<Selector, std::string> records = {{{1, 1}, text}, {{1, 2}, Str(noise)}};
    for (const auto& [sel, whole] : records) {
        SCOPED_TRACE(sel.oid);
        const uint64_t size = whole.size();
        // The ranges run from plain to borderline. With size 300000, offset 299995 and n 100 give
        // 5 bytes; offset 300000 gives 0 bytes and still succeeds; n 300001 from the start gives
        // the whole record. Asking past the end shortens the result and is no error.
        const struct {
            uint64_t offset;
            size_t n;
        } ranges[] = {{0, 10}, {12345, 4096}, {size - 5, 100}, {size, 10}, {0, size + 1}};
        for (const auto& r : ranges) {
            std::string buf(r.n, '\0');
            // The starting value 99 is none of the expected results, so a call that left it alone
            // would be noticed.
            size_t got = 99;
            ASSERT_TRUE(db->GetRange(sel, r.offset, buf.data(), r.n, &got));
            ASSERT_EQ(got, std::min<uint64_t>(r.n, size - r.offset));
            EXPECT_EQ(buf.substr(0, got), whole.substr(r.offset, got));
        }
        // An offset equal to the size is an empty read, but one byte further is an invalid
        // argument. The limit is thus on where a range starts, not on where it ends.
        size_t got = 0;
        char c;
        EXPECT_EQ(db->GetRange(sel, size + 1, &c, 1, &got).code(), vellorix::kErrInvalidArgument);

        std::string streamed;
        size_t pieces = 0;
        // The callback's return value decides whether streaming goes on; ++pieces > 0 counts the
        // piece and is true at the same time.
        ASSERT_TRUE(db->Stream(sel, 7000, [&](const void* p, size_t n) {
            EXPECT_LE(n, 7000u);
            streamed.append(static_cast<const char*>(p), n);
            return ++pieces > 0;
        }));
        EXPECT_EQ(streamed, whole);
        // This is division rounded up. The text needs (300000 + 6999) / 7000 = 43 pieces and the
        // noise (70001 + 6999) / 7000 = 11, the last of which is a single byte.
        EXPECT_EQ(pieces, (whole.size() + 6999) / 7000);
        // Returning false from the callback ends the stream with kErrCancelled, so a caller can
        // tell its own stop from a read failure.
        EXPECT_EQ(db->Stream(sel, 7000, [](const void*, size_t) { return false; }).code(), vellorix::kErrCancelled);
    }
}

INSTANTIATE_TEST_SUITE_P(StoredAsIsAndCompressed, FaceRangeTest, ::testing::Bool());

TEST_F(FaceTest, ABatchIsAppliedAllOrNothing)
{
    auto db = OpenDb();
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->Put({}, {1, 1}, "old"));

    // The failing step stands last on purpose: two good writes come before it, and both must have
    // left no trace once Write returns.
    vellorix::Batch failing;
    failing.Put({1, 1}, "new");
    failing.Put({1, 2}, "added");
    failing.Delete({9, 9}); // absent: fails the batch
    EXPECT_EQ(db->Write({}, failing).code(), vellorix::kErrNoRecord);

    // A Put with the reserved selector is not counted, but the batch remembers it: Write refuses
    // the whole batch, and the good record {1, 3} is not stored either.
    vellorix::Batch bad;
    bad.Put({1, 3}, "fine");
    bad.Put({0, 0}, "reserved");
    EXPECT_EQ(bad.Count(), 1u);
    EXPECT_EQ(db->Write({}, bad).code(), vellorix::kErrInvalidArgument);

    std::string v;
    ASSERT_TRUE(db->Get({1, 1}, &v));
    EXPECT_EQ(v, "old");
    EXPECT_FALSE(db->Contains({1, 2}));
    EXPECT_FALSE(db->Contains({1, 3}));

    // The steps take effect in the order they were queued. {1, 1} is overwritten, deleted and
    // stored anew, so it ends as "again", and with {1, 2} the count is 2.
    vellorix::Batch good;
    good.Put({1, 1}, "new");
    good.Put({1, 2}, "added");
    good.Delete({1, 1});
    good.Put({1, 1}, "again");
    vellorix::WriteOptions sync;
    sync.sync = true;
    ASSERT_TRUE(db->Write(sync, good));
    ASSERT_TRUE(db->Get({1, 1}, &v));
    EXPECT_EQ(v, "again");
    uint64_t count = 0;
    ASSERT_TRUE(db->Count(&count));
    EXPECT_EQ(count, 2u);
    EXPECT_TRUE(db->Write({}, vellorix::Batch()));
}

// A DB closes when it goes (the face has no Close). What was made from it
// stays harmless: a batch holds only its own copies and writes nothing
// until a DB's Write applies it, and an iterator may be destroyed after its
// DB.
TEST_F(FaceTest, ABatchOrIteratorMadeFromAClosedDbWritesNothing)
{
    const std::string path = dir / "a.zud";
    vellorix::Batch batch;
    // Declared outside the block so that it outlives the database it comes from.
    std::unique_ptr<vellorix::Iterator> it;
    {
        auto db = OpenDb();
        ASSERT_TRUE(db);
        ASSERT_TRUE(db->Put({}, {1, 1}, "kept"));
        batch.Put({1, 2}, "queued while open");
        batch.Delete({1, 1});
        it = db->NewIterator();
        ASSERT_TRUE(it->Valid());
    }
    const std::vector<uint8_t> before = ReadBytes(path);
    const std::vector<std::string> listing = dir.List();
    // Queuing needs no open database, so the batch can still grow here; the count of 3 includes
    // the two steps from before the close.
    batch.Put({1, 3}, "queued after");
    EXPECT_EQ(batch.Count(), 3u);
    it.reset();
    EXPECT_EQ(ReadBytes(path), before);
    EXPECT_EQ(dir.List(), listing);
    // Given to a DB opened read-only, it is refused there as any write.
    Options ro;
    // The batch would be valid on a writable handle, so the refusal comes from the mode of this
    // one alone. The file is compared again after the reader has closed, which covers opening and
    // closing too.
    ro.read_only = true;
    auto reader = OpenDb(ro);
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->Write({}, batch).code(), vellorix::kErrReadOnly);
    reader.reset();
    EXPECT_EQ(ReadBytes(path), before);
}

TEST_F(FaceTest, IteratorsGoBySelectorOrByPlaceInTheFile)
{
    auto db = OpenDb();
    ASSERT_TRUE(db);
    // Written in this order into a new file, so each lies behind the one before.
    const std::vector<Selector> written = {{2, 7}, {1, 30}, {2, 3}, {1, 10}, {1, 20}, {3, 1}};
    // The lengths run from 1 to 6, so the size check in walk would show an iterator whose size and
    // contents came from different records.
    for (size_t i = 0; i < written.size(); ++i)
        ASSERT_TRUE(db->Put({}, written[i], std::string(i + 1, 'a')));

    // Uses EXPECT throughout, because a fatal ASSERT returns without a value and cannot be used in
    // a function that returns one.
    const auto walk = [&](vellorix::IterOrder order) {
        std::vector<Selector> seen;
        auto it = db->NewIterator(order);
        // Checked before the loop, since an iterator that is not valid simply ends the walk and a
        // failure would look like an empty database.
        EXPECT_TRUE(it->status());
        for (; it->Valid(); it->Next()) {
            std::string v;
            EXPECT_TRUE(it->Read(&v));
            EXPECT_EQ(v.size(), it->size());
            seen.push_back(it->selector());
        }
        return seen;
    };
    std::vector<Selector> sorted = written;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(walk(vellorix::IterOrder::kSelector), sorted);
    // kFile order groups by the selector's first number and follows the place in the file within a
    // group. Group 1 thus reads 30, 10, 20 as written, where selector order gives 10, 20, 30.
    const std::vector<Selector> byFile = {{1, 30}, {1, 10}, {1, 20}, {2, 7}, {2, 3}, {3, 1}};
    EXPECT_EQ(walk(vellorix::IterOrder::kFile), byFile);

    // A record removed after the listing is passed over; Seek lands on the
    // next selector.
    auto it = db->NewIterator();
    // The iterator is made before the delete on purpose. {1, 20} is the next selector after {1,
    // 11} in its listing, but since it is gone Seek has to move on to {1, 30}.
    ASSERT_TRUE(db->Delete({}, {1, 20}));
    it->Seek({1, 11});
    ASSERT_TRUE(it->Valid());
    EXPECT_EQ(it->selector(), Selector(1, 30));
    // Seeking beyond the last selector leaves the iterator invalid, which is an ordinary end and
    // not an error.
    it->Seek({9, 0});
    EXPECT_FALSE(it->Valid());
}

TEST_F(FaceTest, VerifyAndDigestSayWhatTheCommandLineSays)
{
    const std::string path = dir / "a.zud";
    Options o;
    o.compress = true;
    auto db = OpenDb(o);
    ASSERT_TRUE(db);
    // i % 3 + 1 spreads the records over first numbers 1 to 3, while i alone keeps the selectors
    // distinct. Odd i store text and even i store Payload bytes, so the digest and the check meet
    // both kinds.
    for (uint32_t i = 1; i <= 300; ++i)
        ASSERT_TRUE(db->Put({}, {static_cast<uint16_t>(i % 3 + 1), i}, i % 2 ? Compressible(i * 37) : Str(Payload(i, i))));

    std::string hex;
    uint64_t records = 0;
    ASSERT_TRUE(db->Digest(&hex, &records));
    EXPECT_EQ(records, 300u);
    // The command runs while this process still has the database open, which works because the
    // handle is not exclusive.
    EXPECT_EQ(Cli("digest a.zud"), hex + "  300 records\n");

    vellorix::VerifyReport report;
    ASSERT_TRUE(db->Verify({}, &report));
    EXPECT_EQ(report.verdict, vellorix::Verdict::kOk);
    EXPECT_EQ(Cli("check a.zud"), "a.zud: " + report.verdict_name + ", " + std::to_string(report.records) + " records\n");
    EXPECT_EQ(report.records, 300u);

    // One record's bytes damaged: both name it the same way.
    db.reset();
    std::vector<uint8_t> bytes = ReadBytes(path);
    // An XOR with a nonzero value changes the byte whatever it held before.
    bytes[vlx::kFirstRecordOfs + 3] ^= 0xFF; // the first record header's class
    WriteBytes(path, bytes);
    Options ro;
    ro.read_only = true;
    db = OpenDb(ro);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->Verify({}, &report));
    EXPECT_EQ(report.verdict, vellorix::Verdict::kDamaged);
    EXPECT_FALSE(report.findings.empty());
    int exit = 0;
    const std::string check = Cli("check a.zud", &exit);
    EXPECT_EQ(exit, 1);
    // Only the first line is compared, because the lines after it may list findings.
    EXPECT_EQ(check.substr(0, check.find('\n')), "a.zud: damaged, " + std::to_string(report.records) + " records");
    // Digest reports the damage but still fills in its results for the 299 readable records. The
    // command line prints the same hash and count, and signals the damage through exit status 1.
    const Status d = db->Digest(&hex, &records);
    EXPECT_EQ(d.code(), vellorix::kErrCorrupted);
    EXPECT_EQ(records, 299u);
    EXPECT_EQ(Cli("digest a.zud", &exit), hex + "  299 records\n");
    EXPECT_EQ(exit, 1);
}

// A damaged header met by each repair mode: nothing throws, no mode leaves a
// half-open database, and kNoRepair writes nothing.
TEST_F(FaceTest, ADamagedFileIsRepairedOrRefusedAsAsked)
{
    const std::string path = dir / "a.zud";
    {
        auto db = OpenDb();
        ASSERT_TRUE(db);
        for (uint32_t i = 1; i <= 20; ++i)
            ASSERT_TRUE(db->Put({}, {1, i}, Str(Payload(100, i))));
    }
    // Kept in memory as the common starting point: the repairing modes rewrite the file, so each
    // case has to put the damaged bytes back first.
    std::vector<uint8_t> damaged = ReadBytes(path);
    damaged[20] ^= 0x5A; // inside the header: its checksum no longer agrees

    // kRepairAndFail is the mode to notice: it rewrites the file and still reports corruption
    // without giving a handle, so the caller learns of the damage and a later open can succeed.
    const struct {
        vellorix::RepairMode mode;
        bool opens;
        bool rewrites;
    } cases[] = {
        {vellorix::RepairMode::kNoRepair, false, false},
        {vellorix::RepairMode::kRepairAndFail, false, true},
        {vellorix::RepairMode::kRepair, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.mode));
        WriteBytes(path, damaged);
        Options o;
        o.repair = c.mode;
        std::unique_ptr<DB> db;
        Status s;
        EXPECT_NO_THROW(s = DB::Open(o, path, &db));
        EXPECT_EQ(s.ok(), c.opens) << s.ToString();
        EXPECT_EQ(db != nullptr, c.opens);
        // The message names the file even when kRepair succeeds, so an open that returned ok can
        // still carry a note worth logging.
        EXPECT_NE(s.message().find(path), std::string::npos) << s.message();
        if (!c.opens) {
            EXPECT_TRUE(s.IsCorrupted()) << s.ToString();
        }
        EXPECT_EQ(ReadBytes(path) != damaged, c.rewrites);
        if (db) {
            EXPECT_TRUE(db->GetOpenInfo().repaired);
            EXPECT_EQ(db->GetOpenInfo().damage_code, vellorix::kErrChecksum);
            uint64_t count = 0;
            ASSERT_TRUE(db->Count(&count));
            EXPECT_EQ(count, 20u);
        }
    }
    // Garbage in the index: reads that fail, never a throw.
    std::vector<uint8_t> bytes = ReadBytes(path);
    // Changes every seventh byte of the last 3000. The subtraction is unsigned, so the file must
    // be at least that long.
    for (size_t i = bytes.size() - 3000; i < bytes.size(); i += 7)
        bytes[i] ^= 0x33;
    WriteBytes(path, bytes);
    std::unique_ptr<DB> db;
    EXPECT_NO_THROW((void)DB::Open(Options(), path, &db));
    // Either outcome of the open is accepted. If it gives a handle, reads and iterators on it may
    // fail, but only through their return values.
    if (db) {
        std::string v;
        EXPECT_NO_THROW((void)db->Get({1, 1}, &v));
        EXPECT_NO_THROW((void)db->NewIterator());
    }
}

// An index entry that says a record holds no bytes while the record at its
// place holds some: every read of the face fails as corrupted and hands
// out nothing; a record that really holds no bytes still reads as empty.
TEST_F(FaceTest, ARecordWhoseEntryDeniesItsBytesIsCorruptedOnEveryRead)
{
    const std::string path = dir / "a.zud";
    {
        auto db = OpenDb();
        ASSERT_TRUE(db);
        ASSERT_TRUE(db->Put({}, {1, 1}, Str(Payload(500, 1))));
        ASSERT_TRUE(db->Put({}, {1, 2}, std::string()));
    }
    // Finds the index through the offset stored in the file's header, then the entry of {1, 1}.
    // This is done with the database closed, and zeroing eight bytes clears both sizes, so the
    // entry claims 0 bytes while the record still holds 500.
    const uint64_t entry = vlx::EntryPos(vlx::test::DiskHeader(path).IndexOfs, 0, 1);
    vlx::test::PatchBytes(path, entry + 20, std::vector<uint8_t>(8, 0)); // Size and CmprSize
    Options ro;
    ro.read_only = true;
    auto db = OpenDb(ro);
    ASSERT_TRUE(db);
    // On failure the string form of Get empties the caller's value, whereas the buffer form below
    // leaves the 0xEE bytes as they were. Both start from a marker so that the difference can be
    // seen.
    std::string value = "untouched";
    EXPECT_TRUE(db->Get({1, 1}, &value).IsCorrupted());
    EXPECT_TRUE(value.empty());
    std::vector<uint8_t> bytes(600, 0xEE);
    size_t size = 0;
    EXPECT_TRUE(db->Get({1, 1}, bytes.data(), bytes.size(), &size).IsCorrupted());
    EXPECT_EQ(bytes, std::vector<uint8_t>(600, 0xEE));
    // GetRange must reset this from 7 to 0, so that a caller who looks at the count alone takes
    // nothing from the buffer.
    size_t got = 7;
    EXPECT_TRUE(db->GetRange({1, 1}, 0, bytes.data(), bytes.size(), &got).IsCorrupted());
    EXPECT_EQ(got, 0u);
    // The callback sets this when it is entered, so it shows that the corruption is found before
    // the first piece is handed out.
    bool called = false;
    EXPECT_TRUE(db->Stream({1, 1}, 64, [&](const void*, size_t) { return called = true; }).IsCorrupted());
    EXPECT_FALSE(called);
    // The damaged record still appears in the listing, and the iterator stands on it; the
    // contradiction surfaces when it is read.
    auto it = db->NewIterator();
    ASSERT_TRUE(it && it->Valid());
    EXPECT_TRUE(it->Read(&value).IsCorrupted());
    EXPECT_TRUE(db->Get({1, 2}, &value).ok());
    EXPECT_TRUE(value.empty());
    EXPECT_TRUE(db->Stream({1, 2}, 64, [&](const void*, size_t) { return called = true; }).ok());
}

TEST_F(FaceTest, StatsCountWhatARebuildGivesBack)
{
    auto db = OpenDb();
    ASSERT_TRUE(db);
    // Sizes run from 1001 to 1400. The odd ones deleted next hold 240000 payload bytes together,
    // so the bound of 200 * 1000 below leaves room for differences in how space is counted.
    for (uint32_t i = 1; i <= 400; ++i)
        ASSERT_TRUE(db->Put({}, {1, i}, Str(Payload(1000 + i, i))));
    for (uint32_t i = 1; i <= 400; i += 2)
        ASSERT_TRUE(db->Delete({}, {1, i}));
    vellorix::Stats before;
    ASSERT_TRUE(db->GetStats(&before));
    EXPECT_EQ(before.records, 200u);
    EXPECT_GT(before.reclaimable_bytes, 200u * 1000u);

    ASSERT_TRUE(db->Optimize());
    vellorix::Stats after;
    ASSERT_TRUE(db->GetStats(&after));
    EXPECT_EQ(after.records, 200u);
    EXPECT_EQ(after.reclaimable_bytes, 0u);
    // Ties the two figures together: the file must shrink by exactly the number of bytes that
    // GetStats had promised before the rebuild.
    EXPECT_EQ(after.file_size, before.file_size - before.reclaimable_bytes);
    // Optimize may not leave a working file with .rebuild in its name beside the database.
    for (const std::string& name : dir.List())
        EXPECT_EQ(name.find(".rebuild"), std::string::npos) << name;
}

} // namespace
