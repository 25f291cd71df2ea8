// The maintenance commands of zutools-cli as scripts see them: check,
// salvage, copy, dump/load, digest, --json and the progress display.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <map>
#include <openssl/sha.h>
#include <random>
#include <string>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>
#include <zlib.h>

#include "TestUtil.h"

namespace vlx::test {
namespace {

using Records = std::map<std::pair<uint16_t, uint32_t>, std::vector<uint8_t>>;

// A payload that compresses well, so that it is stored compressed.
std::vector<uint8_t> Compressible(uint32_t size, uint32_t seed)
{
    std::vector<uint8_t> p(size);
    // Each run of 64 bytes repeats one letter, and the letters cycle through 'a' to 'g'. The seed
    // only shifts the first letter: with seed 1, bytes 0 to 63 are 'b' and bytes 64 to 127 are
    // 'c'. The result depends on size and seed alone, so an expected payload can be rebuilt at any
    // time.
    for (uint32_t i = 0; i < size; ++i)
        p[i] = static_cast<uint8_t>('a' + (i / 64 + seed) % 7);
    return p;
}

constexpr uint32_t kBuilt = 2100; // two index pages
constexpr uint16_t kPackedClass = 9;
constexpr uint32_t kPacked = 4;

// The fixture: records 0 .. kBuilt-1 of BuildDb, one record of each page
// removed (free space), and kPacked compressed records of class 9.
const std::string& Fixture()
{
    // Both statics are set up on the first call and live until the process ends, so the database
    // is built once and shared by the tests. The folder must be declared before the path, because
    // the lambda already writes into it. Tests work on byte copies; a write to this file would
    // spoil every test that runs later.
    static ScratchDir dir;
    static const std::string path = [] {
        const std::string p = dir / "fixture.zud";
        BuildDb(p, kBuilt, kCompressFlag);
        CVEKBlobDB db;
        EXPECT_EQ(db.Open(p, false), kOk);
        for (uint32_t i = 1; i <= kPacked; ++i) {
            // Size and letters both depend on i, so no two packed records are alike.
            // FixtureRecords() repeats this formula and has to change together with it.
            const std::vector<uint8_t> data = Compressible(5000 + i, i);
            EXPECT_EQ(db.Set(Sel(kPackedClass, i), data.data(), static_cast<uint32_t>(data.size()), 10), kOk);
        }
        // These two numbers are skipped again in FixtureRecords(). What remains is 2100 - 2 + 4 =
        // 2102 records, the count that the expected reports are built from.
        EXPECT_EQ(db.Remove(BuiltSel(7)), kOk);
        EXPECT_EQ(db.Remove(BuiltSel(2050)), kOk);
        (void)db.Close();
        return p;
    }();
    return path;
}

Records FixtureRecords()
{
    // This is the model of what Fixture() stores, rebuilt without opening the database. The map
    // sorts by (class, OID), which is the order ExpectedDigest() hashes in, so the order of
    // insertion here does not matter.
    Records r;
    for (uint32_t i = 0; i < kBuilt; ++i)
        if (i != 7 && i != 2050)
            r[{BuiltSel(i).Class, BuiltSel(i).Oid}] = BuiltPayload(i);
    for (uint32_t i = 1; i <= kPacked; ++i)
        r[{kPackedClass, i}] = Compressible(5000 + i, i);
    return r;
}

// The digest as the contract words it, computed with OpenSSL: over the
// records in ascending (CLASS, OID) order, class (2 bytes LE), OID (4 LE),
// size (4 LE), payload.
std::string ExpectedDigest(const Records& records)
{
    std::vector<uint8_t> all;
    for (const auto& kv : records) {
        // Each pair is a value and its width in bytes, and the loop below emits the low byte
        // first. Record 9.2 with 5002 payload bytes gives 09 00, then 02 00 00 00, then 8A 13 00
        // 00, followed by the payload. Shifting byte by byte keeps the result independent of the
        // host's byte order.
        const uint64_t fields[3][2] = {{kv.first.first, 2}, {kv.first.second, 4}, {kv.second.size(), 4}};
        for (const auto& f : fields)
            for (uint64_t b = 0; b < f[1]; ++b)
                all.push_back(static_cast<uint8_t>(f[0] >> (8 * b)));
        all.insert(all.end(), kv.second.begin(), kv.second.end());
    }
    unsigned char md[SHA256_DIGEST_LENGTH];
    SHA256(all.data(), all.size(), md);
    std::string hex;
    // Two hex digits and the terminating zero that snprintf writes.
    char two[3];
    for (unsigned char c : md) {
        std::snprintf(two, sizeof two, "%02x", c);
        hex += two;
    }
    // The result is the whole line the digest command prints, with two spaces after the 64 hex
    // digits. Callers compare it in full or cut the first 64 characters out of it.
    return hex + "  " + std::to_string(records.size()) + " records\n";
}

// Finds the index entry of sel in the file as it stands on disk. The optional index receives the
// entry's position counted across all pages, the form EntryFilePos() takes. When nothing matches,
// the test is marked failed but goes on, index stays untouched and a default entry comes back.
SIndexEntry EntryOf(const std::string& path, Sel sel, uint32_t* index = nullptr)
{
    const std::vector<SIndexEntry> entries = DiskEntries(path);
    for (uint32_t i = 0; i < entries.size(); ++i)
        if (entries[i].Class == sel.Class && entries[i].Oid == sel.Oid) {
            if (index)
                *index = i;
            return entries[i];
        }
    ADD_FAILURE() << "no entry for " << sel.Class << "." << sel.Oid;
    return {};
}

uint64_t EntryFilePos(const std::string& path, uint32_t index)
{
    // The position across pages is split into a page and a slot, and EntryPos() counts slots from
    // 1. Index 0 is page 0, slot 1; index kEntriesPerPage is page 1, slot 1. IndexOfs is read from
    // the file's header each time, so the header has to be readable when this is called.
    return EntryPos(DiskHeader(path).IndexOfs, index / kEntriesPerPage, index % kEntriesPerPage + 1);
}

// Reads the header, lets the caller change decoded fields and writes it back, so a damage case can
// name a field instead of a byte position. The header must still be readable, so this has to come
// before any damage that spoils it.
void SetHeader(const std::string& path, const std::function<void(SDbHeader&)>& change)
{
    SDbHeader h = DiskHeader(path);
    change(h);
    WriteDiskHeader(path, h);
}

// The terminating zero is left out, and text with a zero inside would be cut there.
std::vector<uint8_t> Bytes(const char* s) { return std::vector<uint8_t>(s, s + std::strlen(s)); }

void WriteJournal(const std::string& db, bool pending)
{
    // Writes a journal next to db that has a header and no records behind it. Byte 6 is the
    // pending flag. Since nothing follows, rolling it back changes no record, which is why the
    // tests expect the full set of records after recovery. Bytes appended to it by AppendBytes()
    // turn it into a damaged journal.
    std::vector<uint8_t> j(263, 0);
    j[0] = 0xFF, j[1] = 0xFE, j[2] = 0xFE, j[3] = 0x00, j[4] = 1, j[6] = pending ? 1 : 0;
    WriteBytes(db + ".jou", j);
}

void AppendBytes(const std::string& path, const std::vector<uint8_t>& more)
{
    std::vector<uint8_t> all = ReadBytes(path);
    all.insert(all.end(), more.begin(), more.end());
    WriteBytes(path, all);
}

// What a command that must only read has to leave unchanged. The timestamp is compared along with
// the bytes, because a rewrite with identical content would otherwise go unnoticed.
struct SFileState {
    std::vector<uint8_t> bytes;
    int64_t mtimeNs = 0;
    bool operator==(const SFileState& o) const { return bytes == o.bytes && mtimeNs == o.mtimeNs; }
};

SFileState StateOf(const std::string& path)
{
    struct stat st {};
    SFileState s;
    // A missing file yields no bytes and time 0. Two snapshots of a missing file are therefore
    // equal, and a file that appears in between shows up as a difference even when it is empty.
    // The callers use this for journals that may not exist.
    if (stat(path.c_str(), &st) == 0) {
        s.bytes = ReadBytes(path);
        s.mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    }
    return s;
}

// Common ground of the tests below. GoogleTest makes a new object for each test, so each has its
// own scratch folder and names such as src.zud can be reused freely. Commands run inside that
// folder, which is why their arguments and the expected messages carry bare file names.
class MaintenanceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_cli = CliProgram();
        // A fatal failure in SetUp() makes GoogleTest skip the test body, so no test goes on with
        // an empty program path.
        ASSERT_FALSE(m_cli.empty()) << "VLX_CLI is not set";
    }

    // The command line for args run in the scratch folder (settings and temp
    // folder inside it).
    std::string Command(const std::string& args) const
    {
        return CliCommand(dir.path(), args);
    }
    // The file .in in the scratch folder serves as the command's standard input, so SetUpIn() or
    // another write of .in has to come first. A test that feeds data to a command fills this file
    // before the call.
    CliResult Cli(const std::string& args) { return RunCli(dir.path(), args, ".in"); }
    std::string Copy(const std::string& name)
    {
        // An earlier copy of the same name is overwritten, which undoes its damage. A journal
        // beside it is not touched; loops that reuse a name remove the .jou file themselves.
        WriteBytes(dir / name, ReadBytes(Fixture()));
        return dir / name;
    }
    std::string Digest(const std::string& name) { return Cli("digest " + name).out; }

    void SetUpIn() { WriteBytes(dir / ".in", {}); }
    const std::string& Program() const { return m_cli; }

    ScratchDir dir;

private:
    std::string m_cli;
};

// ---- check

struct DamageCase {
    const char* name;
    std::function<void(const std::string&)> damage;
    const char* verdict;      // full check
    // It differs from the full verdict for the damage that shows only when the record itself is
    // read: a wrong length, a missing magic, a free mark or a spoiled payload. Those are "ok"
    // under --quick, which still notices damage to the header, the index and the journal.
    const char* quickVerdict; // --quick
    // Null when no finding is expected. The text is searched for anywhere in the file's report, so
    // a part of the message is enough.
    const char* finding;      // a finding that must be listed (full check)
};

std::vector<DamageCase> DamageCases()
{
    // The lambdas below capture this by value, since they are called after this function has
    // returned.
    const Sel victim = BuiltSel(100);
    return {
        {"healthy", [](const std::string&) {}, "ok", "ok", nullptr},
        {"header_id", [](const std::string& p) { PatchBytes(p, 0, Bytes("X")); }, "damaged", "damaged",
         "header identifier wrong"},
        {"header_counter", [](const std::string& p) { PatchBytes(p, 46, {0xEE}); }, "damaged", "damaged",
         "header checksum wrong"},
        {"header_data_next", [](const std::string& p) { SetHeader(p, [](SDbHeader& h) { h.DataNext = h.IndexOfs + 1; }); },
         "damaged", "damaged", "data end"},
        {"header_index_ofs", [](const std::string& p) { SetHeader(p, [](SDbHeader& h) { h.IndexOfs += 1u << 30; }); },
         "damaged", "damaged", "too short for the index"},
        {"header_pages", [](const std::string& p) { SetHeader(p, [](SDbHeader& h) { h.Pages += 3; }); }, "damaged",
         "damaged", "too short for the index"},
        {"index_tag", [](const std::string& p) { PatchBytes(p, DiskHeader(p).IndexOfs, Bytes("XXXX")); }, "damaged",
         "damaged", "index tag missing"},
        {"page_tag", [](const std::string& p) { PatchBytes(p, PagePos(DiskHeader(p).IndexOfs, 1), Bytes("IPAX")); },
         "damaged", "damaged", "index page 1: page tag wrong"},
        {"page_number", [](const std::string& p) { PatchBytes(p, PagePos(DiskHeader(p).IndexOfs, 1) + 4, {7}); },
         "damaged", "damaged", "index page 1: page number 7"},
        {"entry_offset",
         [victim](const std::string& p) {
             // EntryOf() is called here only for the position it stores in i.
             uint32_t i = 0;
             EntryOf(p, victim, &i);
             // The offset field starts 8 bytes into the entry. Its low four bytes become
             // 0x7FFFFFFF, about 2 GB, far behind the end of this small file. The index alone
             // shows this, so --quick reports it too.
             PatchBytes(p, EntryFilePos(p, i) + 8, {0xFF, 0xFF, 0xFF, 0x7F});
         },
         "damaged", "damaged", "entry points outside the data area"},
        {"entry_size",
         [victim](const std::string& p) {
             uint32_t i = 0;
             const SIndexEntry e = EntryOf(p, victim, &i);
             // Size sits at byte 20 of the entry and CmprSize at byte 24. Both go down by one, so
             // the entry does not contradict itself and only a comparison with the record reveals
             // the change. That is why --quick still says "ok".
             PatchBytes(p, EntryFilePos(p, i) + 20, {static_cast<uint8_t>(e.Size - 1)});
             PatchBytes(p, EntryFilePos(p, i) + 24, {static_cast<uint8_t>(e.CmprSize - 1)});
         },
         "damaged", "ok", "length differs"},
        {"entry_repeated",
         [victim](const std::string& p) {
             uint32_t i = 0;
             EntryOf(p, victim, &i);
             std::vector<uint8_t> all = ReadBytes(p);
             const uint64_t from = EntryFilePos(p, i);
             // The copy names the next record's place, as no write leaves it
             // (two entries of one place are what an open settles).
             std::vector<uint8_t> copy(all.begin() + from, all.begin() + from + 28);
             // Entries are 28 bytes long with the 8-byte offset at byte 8. The copy keeps the
             // victim's class and OID but takes the offset of the entry behind it, and then
             // replaces that entry. The index now names one selector twice, at two places. This
             // needs entry i + 1 to be on the same page, where it follows directly.
             std::copy(all.begin() + from + 28 + 8, all.begin() + from + 28 + 16, copy.begin() + 8);
             PatchBytes(p, EntryFilePos(p, i + 1), copy);
         },
         "damaged", "damaged", "named twice in the index"},
        {"record_magic", [victim](const std::string& p) { PatchBytes(p, EntryOf(p, victim).Offset, {0, 0}); }, "damaged",
         "ok", "magic missing"},
        {"record_free", [victim](const std::string& p) { PatchBytes(p, EntryOf(p, victim).Offset + 2, {0}); },
         "damaged", "ok", "marked free"},
        {"compressed_payload",
         [](const std::string& p) { PatchBytes(p, EntryOf(p, Sel(kPackedClass, 2)).Offset + 23 + 20, {0xAB, 0xCD}); },
         "damaged", "ok", "compressed payload does not decompress"},
        {"journal_pending", [](const std::string& p) { WriteJournal(p, true); }, "interrupted", "interrupted",
         "journal pending"},
        {"journal_done", [](const std::string& p) { WriteJournal(p, false); }, "ok", "ok", nullptr},
        // A pending journal whose record is not whole: the open refuses it.
        {"journal_damaged",
         [](const std::string& p) {
             WriteJournal(p, true);
             AppendBytes(p + ".jou", Bytes("not a journal record"));
         },
         "damaged", "damaged", "journal damaged"},
        // A journal cut inside its header holds nothing to roll back: the
        // open deletes it, so it is no damage.
        {"journal_empty", [](const std::string& p) { WriteBytes(p + ".jou", {}); }, "ok", "ok", nullptr},
        {"journal_short", [](const std::string& p) { WriteBytes(p + ".jou", Bytes("not a journal")); }, "ok", "ok",
         nullptr},
        {"truncated",
         [](const std::string& p) {
             std::vector<uint8_t> b = ReadBytes(p);
             // The index lies at the end of the file, so the missing 1000 bytes are taken from it
             // and the records stay whole.
             b.resize(b.size() - 1000);
             WriteBytes(p, b);
         },
         "damaged", "damaged", "too short for the index"},
        {"foreign", [](const std::string& p) { WriteBytes(p, Bytes("# Notes\nsome text that is not a database\n")); },
         "not-a-database", "not-a-database", nullptr},
        {"empty_file", [](const std::string& p) { WriteBytes(p, {}); }, "not-a-database", "not-a-database", nullptr},
    };
}

// Higher codes are worse verdicts, so the exit of a run over several files is the maximum over its
// files. Code 2 is absent because it reports a wrong command line and not the state of a file. The
// last line gives 3 for "in-use" and 4 for the rest, such as "not-a-database" and "error".
int ExitOf(const std::string& verdict)
{
    if (verdict == "ok")
        return 0;
    if (verdict == "damaged" || verdict == "interrupted")
        return 1;
    return verdict == "in-use" ? 3 : 4;
}

// Every damaged file is checked in one run (full, then --quick): each gets
// its verdict and finding, the run exits with the worst, and no file or
// timestamp changes.
TEST_F(MaintenanceTest, CheckGivesEachDamageItsVerdictAndWritesNothing)
{
    SetUpIn();
    const std::vector<DamageCase> cases = DamageCases();
    std::string names;
    std::map<std::string, SFileState> before;
    for (const DamageCase& c : cases) {
        const std::string name = std::string(c.name) + ".zud";
        c.damage(Copy(name));
        names += " " + name;
        // The snapshot is taken after the damage, so it holds what the check is given. The journal
        // is recorded even where there is none, so that one created by the check would be noticed.
        before[name] = StateOf(dir / name);
        before[name + ".jou"] = StateOf(dir / name + ".jou");
    }
    Cli("--version"); // the output files exist from here on
    const std::vector<std::string> listing = dir.List();
    for (const bool quick : {false, true}) {
        SCOPED_TRACE(quick ? "--quick" : "full");
        const CliResult r = Cli("check" + names + (quick ? " --quick" : ""));
        EXPECT_EQ(r.err, "");
        // The report of each file: its line and the indented findings below it.
        std::map<std::string, std::string> report;
        std::string current;
        // Splits the output into lines and groups them by file. A line that does not start with
        // two spaces opens a new report, named by the text before its first colon; indented lines
        // are findings and go to the report opened last.
        for (size_t at = 0, end; at < r.out.size(); at = end + 1) {
            end = r.out.find('\n', at);
            const std::string line = r.out.substr(at, end - at);
            if (line.compare(0, 2, "  ") != 0)
                current = line.substr(0, line.find(':'));
            report[current] += line + "\n";
        }
        int worst = 0;
        for (const DamageCase& c : cases) {
            SCOPED_TRACE(c.name);
            const std::string name = std::string(c.name) + ".zud";
            const std::string verdict = quick ? c.quickVerdict : c.verdict;
            const std::string& got = report[name];
            worst = std::max(worst, ExitOf(verdict));
            // The verdict is what stands before the first comma: "header_id.zud: damaged, ..." is
            // cut to "header_id.zud: damaged". A file that the output does not mention has an
            // empty report here and fails.
            EXPECT_EQ(got.substr(0, got.find(',')), name + ": " + verdict) << got;
            if (!quick && c.finding) {
                EXPECT_NE(got.find(c.finding), std::string::npos) << got;
            }
            if (verdict == "ok") {
                // A sound file gets exactly one line, so comparing the whole report also proves
                // that no finding follows it. The same line is expected from --quick for record
                // damage it does not see.
                EXPECT_EQ(got, name + ": ok, " + std::to_string(FixtureRecords().size()) + " records\n");
            }
        }
        // This is 4 in both rounds, because the foreign and the empty file are among the cases.
        EXPECT_EQ(r.exit, worst);
    }
    for (const auto& kv : before)
        EXPECT_TRUE(StateOf(dir / kv.first) == kv.second) << kv.first << ": bytes or timestamp changed";
    EXPECT_EQ(dir.List(), listing) << "check created or removed a file";
}

TEST_F(MaintenanceTest, CheckOfFoldersAndManyFilesExitsWithTheWorstVerdict)
{
    SetUpIn();
    ASSERT_EQ(mkdir((dir / "set").c_str(), 0755), 0);
    // The upper-case extension has to be accepted when the folder is searched, just like the
    // lower-case .zuc below.
    WriteBytes(dir / "set/A.ZUD", ReadBytes(Fixture()));
    WriteBytes(dir / "set/b.zuc", ReadBytes(Fixture()));
    PatchBytes(dir / "set/b.zuc", 46, {0xEE});
    WriteBytes(dir / "set/notes.txt", Bytes("not looked at"));
    WriteBytes(dir / "readme.zud", Bytes("plain text"));

    CliResult r = Cli("check set");
    EXPECT_EQ(r.exit, 1);
    EXPECT_EQ(r.out.find("set/A.ZUD: ok, "), 0u) << r.out;
    // The leading newline pins the match to the start of a line and also shows that another line
    // came before it.
    EXPECT_NE(r.out.find("\nset/b.zuc: damaged, "), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("notes"), std::string::npos) << "only database extensions are taken from a folder";

    // The damaged file in the folder alone would give 1. The text file and the missing file each
    // raise the exit to 4, yet every file still gets its line.
    r = Cli("check set readme.zud missing.zud");
    EXPECT_EQ(r.exit, 4);
    EXPECT_NE(r.out.find("\nreadme.zud: not-a-database, 0 records\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\nmissing.zud: error, 0 records\n"), std::string::npos) << r.out;

    r = Cli("check set/b.zuc set/A.ZUD --json");
    EXPECT_EQ(r.exit, 1);
    const std::string n = std::to_string(FixtureRecords().size());
    // One object per line, in the order of the arguments, which here is the reverse of the
    // folder's order. A healthy file has an empty findings list rather than none.
    EXPECT_EQ(r.out, "{\"file\": \"set/b.zuc\", \"verdict\": \"damaged\", \"records\": " + n +
                         ", \"findings\": [\"header checksum wrong\"]}\n{\"file\": \"set/A.ZUD\", \"verdict\": \"ok\", "
                         "\"records\": " + n + ", \"findings\": []}\n");
    EXPECT_EQ(Cli("check").exit, 2);

    // A folder without a database file: said on stderr, exit 4.
    ASSERT_EQ(mkdir((dir / "nothing").c_str(), 0755), 0);
    WriteBytes(dir / "nothing/notes.txt", Bytes("not a database"));
    r = Cli("check nothing");
    EXPECT_EQ(r.exit, 4);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "zutools-cli check: nothing holds no database file (.zud, .zuc, .zut or .zup)\n");
    // The folder without a database decides the exit, but the sound file named before it is still
    // checked and reported.
    r = Cli("check set/A.ZUD nothing");
    EXPECT_EQ(r.exit, 4);
    EXPECT_EQ(r.out.find("set/A.ZUD: ok, "), 0u) << r.out;
}

TEST_F(MaintenanceTest, CheckAndCopyMeetAnExclusiveHolder)
{
    SetUpIn();
    const std::string path = Copy("busy.zud");
    const int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    // flock() ties the lock to this open file, so the program, which opens the path anew, is kept
    // out even though it runs under the same user. A read-only descriptor is enough for an
    // exclusive lock.
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    CliResult r = Cli("check busy.zud");
    EXPECT_EQ(r.exit, 3);
    EXPECT_EQ(r.out.find("busy.zud: in-use, 0 records\n"), 0u) << r.out;
    r = Cli("copy busy.zud out.zud");
    // The same obstacle is a verdict of its own for check, with exit 3, and an ordinary error for
    // copy, with exit 1 and no destination made.
    EXPECT_EQ(r.exit, 1);
    EXPECT_EQ(r.err, "error 17022: the database is in use by another program\n");
    EXPECT_FALSE(Exists(dir / "out.zud"));

    // --wait outlasts a holder that lets go.
    std::thread release([fd] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        // Unlocking releases the lock at once, even if a child process inherited the descriptor.
        // Closing it would release the lock only after the last inherited copy was closed as well.
        flock(fd, LOCK_UN);
    });
    r = Cli("check busy.zud --wait 10");
    // The thread uses fd, so it has to end before the descriptor is closed.
    release.join();
    close(fd);
    EXPECT_EQ(r.exit, 0) << r.out;
}

// ---- digest, dump, load, copy, salvage of a healthy database

TEST_F(MaintenanceTest, DigestIsTheContractsSha256AndEveryRewriteKeepsIt)
{
    SetUpIn();
    Copy("a.zud");
    const std::string want = ExpectedDigest(FixtureRecords());
    ASSERT_EQ(Digest("a.zud"), want);
    // 32 digest bytes are 64 hex digits; the record count behind them is cut off.
    const std::string hex = want.substr(0, 64);
    EXPECT_EQ(Cli("digest a.zud --json").out,
              "{\"sha256\": \"" + hex + "\", \"records\": " + std::to_string(FixtureRecords().size()) + "}\n");

    ASSERT_EQ(Cli("create empty.zud").exit, 0);
    // With no records, the digest is the SHA-256 of zero bytes followed by "0 records".
    EXPECT_EQ(Digest("empty.zud"), ExpectedDigest({}));

    struct Case {
        const char* what;
        const char* args;
        const char* result;
    };
    const Case cases[] = {
        {"copy", "copy a.zud copy.zud", "copy.zud"},
        {"dump -o, load FILE", "dump a.zud -o a.dump && ZU load file.zud a.dump", "file.zud"},
        {"salvage", "salvage a.zud -o saved.zud", "saved.zud"},
        {"optimize", "optimize opt.zud --expert", "opt.zud"},
    };
    // optimize rewrites the file it is given, so it gets a copy of its own. The other cases read
    // a.zud, which must stay unchanged to the end of the test.
    Copy("opt.zud");
    for (const Case& c : cases) {
        if (!c.result)
            continue;
        std::string args = c.args;
        // Command() puts the program only in front of the first command. "ZU " marks where a
        // second command after && needs it, and is replaced by the quoted path so that blanks in
        // it do no harm.
        const size_t zu = args.find("ZU ");
        if (zu != std::string::npos)
            args.replace(zu, 3, "'" + std::string(std::getenv("VLX_CLI")) + "' ");
        const CliResult r = Cli(args);
        EXPECT_EQ(r.exit, 0) << c.what << ": " << r.err;
        EXPECT_EQ(Digest(c.result), want) << c.what;
        EXPECT_EQ(Cli(std::string("check ") + c.result).exit, 0) << c.what;
    }
    // A pipe from dump into load.
    const std::string pipe = "(" + Command("dump a.zud") + ") | (" + Command("load piped.zud") + ")";
    ASSERT_EQ(std::system(pipe.c_str()), 0);
    EXPECT_EQ(Digest("piped.zud"), want);

    // copy and salvage are dense: what Optimize makes.
    EXPECT_EQ(ReadBytes(dir / "copy.zud").size(), ReadBytes(dir / "opt.zud").size());
    EXPECT_EQ(Cli("salvage a.zud -o s2.zud --json").out,
              "{\"recovered\": " + std::to_string(FixtureRecords().size()) + ", \"lost\": []}\n");
    EXPECT_EQ(ReadBytes(dir / "a.zud"), ReadBytes(Fixture())) << "SRC is only read";
}

TEST_F(MaintenanceTest, LoadRefusesABadStreamBeforeWritingAnything)
{
    SetUpIn();
    BuildDb(dir / "a.zud", 40, kCompressFlag);
    ASSERT_EQ(Cli("dump a.zud -o good.dump").exit, 0);
    const std::vector<uint8_t> good = ReadBytes(dir / "good.dump");
    ASSERT_EQ(Cli("create small.zud").exit, 0);
    // The dump file merely serves as payload here. It gives small.zud a record whose bytes can be
    // compared after each refused load.
    ASSERT_EQ(Cli("put small.zud 1 1 --file good.dump").exit, 0);
    const std::vector<uint8_t> smallBefore = ReadBytes(dir / "small.zud");

    struct Case {
        const char* what;
        std::function<void(std::vector<uint8_t>&)> spoil;
    };
    const size_t mid = good.size() / 2;
    // The spoiling counts on the stream's layout: a 16-byte head, the records, and a 13-byte
    // trailer made of 'E', an 8-byte count and a 4-byte CRC. Cutting 13 bytes removes the trailer
    // whole. Byte size - 12 is the lowest byte of the count, and flipping its last bit turns 40
    // into 41.
    const Case cases[] = {
        {"empty", [](std::vector<uint8_t>& b) { b.clear(); }},
        {"head only", [](std::vector<uint8_t>& b) { b.resize(16); }},
        {"cut in a record", [mid](std::vector<uint8_t>& b) { b.resize(mid); }},
        {"trailer cut", [](std::vector<uint8_t>& b) { b.pop_back(); }},
        {"trailer missing", [](std::vector<uint8_t>& b) { b.resize(b.size() - 13); }},
        {"payload byte", [mid](std::vector<uint8_t>& b) { b[mid] ^= 0x40; }},
        {"magic", [](std::vector<uint8_t>& b) { b[0] = 'X'; }},
        {"count", [](std::vector<uint8_t>& b) { b[b.size() - 12] ^= 1; }},
        {"bytes after the trailer", [](std::vector<uint8_t>& b) { b.push_back(0); }},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> bad = good;
        c.spoil(bad);
        // From a file and from stdin into a new database (read once, the
        // records written into a private file on the way), from stdin into
        // an existing one (checked whole first).
        WriteBytes(dir / "bad.dump", bad);
        WriteBytes(dir / ".in", bad);
        for (const char* args : {"load new.zud bad.dump", "load new.zud", "load small.zud"}) {
            const CliResult r = Cli(args);
            EXPECT_EQ(r.exit, 1) << c.what << ": " << args;
            EXPECT_EQ(r.err, "error 19002: dump stream damaged or truncated\n") << c.what << ": " << args;
        }
        // The file must still be missing also for the sake of the next case, which loads into
        // new.zud as a new database again.
        EXPECT_FALSE(Exists(dir / "new.zud")) << c.what;
        EXPECT_EQ(ReadBytes(dir / "small.zud"), smallBefore) << c.what;
        for (const std::string& n : dir.List())
            EXPECT_EQ(n.find(".load"), std::string::npos) << c.what << ": private file left: " << n;
    }
    // The loop left the last spoiled stream in .in. It is emptied so that the commands below do
    // not receive it.
    SetUpIn();

    // A selector the database holds: refused unless --replace.
    ASSERT_EQ(Cli("create two.zud").exit, 0);
    ASSERT_EQ(Cli("put two.zud 1 1000 --file good.dump").exit, 0); // BuiltSel(0)
    const std::vector<uint8_t> twoBefore = ReadBytes(dir / "two.zud");
    CliResult r = Cli("load two.zud good.dump");
    EXPECT_EQ(r.exit, 1);
    EXPECT_EQ(r.err, "error 19003: record already in the database (--replace overwrites it)\n");
    EXPECT_EQ(ReadBytes(dir / "two.zud"), twoBefore);
    r = Cli("load two.zud good.dump --replace");
    EXPECT_EQ(r.exit, 0) << r.err;
    // The record put above had the dump file as payload. Equal digests show that --replace put the
    // stream's payload in its place, and that the other records arrived too.
    EXPECT_EQ(Digest("two.zud"), Digest("a.zud"));
    std::vector<std::string> left = dir.List();
    for (const std::string& n : left)
        EXPECT_EQ(n.find(".load"), std::string::npos) << "private file left: " << n;
}

// The example of docs/dump-format.md, built from the document's words.
TEST_F(MaintenanceTest, AStreamWrittenFromTheFormatDocumentLoads)
{
    SetUpIn();
    std::vector<uint8_t> s = Bytes("VLXDUMP1");
    s.resize(16, 0);
    // One record block: 'R', class 1 in 2 bytes, OID 7 in 4, size 3 in 4, and the payload "abc".
    // These are 14 bytes, all numbers with the low byte first.
    const std::vector<uint8_t> block = {'R', 1, 0, 7, 0, 0, 0, 3, 0, 0, 0, 'a', 'b', 'c'};
    // The checksum is complete before the first push_back. That matters for the second call, which
    // passes s's own data: growing s may move its bytes and leave p pointing at freed memory.
    auto putCrc = [&s](const uint8_t* p, size_t n) {
        const uLong c = crc32(crc32(0L, Z_NULL, 0), p, static_cast<uInt>(n));
        for (int i = 0; i < 4; ++i)
            s.push_back(static_cast<uint8_t>(c >> (8 * i)));
    };
    s.insert(s.end(), block.begin(), block.end());
    putCrc(block.data(), block.size());
    const std::vector<uint8_t> trailer = {'E', 1, 0, 0, 0, 0, 0, 0, 0};
    s.insert(s.end(), trailer.begin(), trailer.end());
    // A record's CRC covers that record's block alone, while the trailer's CRC covers everything
    // before it, including the head and the record's CRC.
    putCrc(s.data(), s.size());
    // 16 bytes of head, 14 of record, 4 of CRC, 9 of trailer and 4 of CRC. The first CRC is
    // therefore at bytes 30 to 33 and the second at bytes 43 to 46, the ranges compared below.
    ASSERT_EQ(s.size(), 47u);
    // The fixed values tie the stream to something other than the helper above; a mistake in how
    // the CRC is computed here shows up before the program sees the stream.
    EXPECT_EQ(std::vector<uint8_t>(s.begin() + 30, s.begin() + 34), (std::vector<uint8_t> {0xbc, 0x38, 0xfe, 0x18}))
        << "the document's example bytes";
    EXPECT_EQ(std::vector<uint8_t>(s.begin() + 43, s.end()), (std::vector<uint8_t> {0x36, 0x8a, 0xe5, 0x99}));
    WriteBytes(dir / "ex.dump", s);
    ASSERT_EQ(Cli("load ex.zud ex.dump").exit, 0);
    EXPECT_EQ(Cli("get ex.zud 1 7").out, "abc");
    ASSERT_EQ(Cli("dump ex.zud -o back.dump").exit, 0);
    EXPECT_EQ(ReadBytes(dir / "back.dump"), s) << "dump writes the same bytes";
}

// The three ways a load writes: into an existing database as one engine
// batch (payloads no larger than the database), into a private copy of a
// smaller one, into a new private file for a missing one.
struct LoadTarget {
    const char* what;
    std::vector<uint8_t> bytes; // empty: the database is missing
};

// The databases of those three ways for a stream of payloadBytes: a record
// of twice that size makes the database large enough for the batch.
std::vector<LoadTarget> LoadTargets(const ScratchDir& dir, uint32_t payloadBytes)
{
    std::vector<LoadTarget> targets = {{"batch", {}}, {"private copy", {}}, {"new file", {}}};
    // Only the first two targets get a file; the third keeps its empty bytes and so stands for the
    // missing database. For 320,000 payload bytes the first database holds a record of 640,000
    // bytes, the second one of 1000. The order of the targets has to match these sizes.
    const uint32_t sizes[2] = {2 * payloadBytes, 1000};
    for (int i = 0; i < 2; ++i) {
        const std::string p = dir / "made.zud";
        CVEKBlobDB db;
        EXPECT_EQ(db.Create(p, 0), kOk);
        const std::vector<uint8_t> data = Payload(sizes[i], 1);
        // The streams loaded in the tests use classes 3 and 5, so this record never collides with
        // one of theirs and no --replace is needed.
        EXPECT_EQ(db.Set(Sel(1, 1), data.data(), sizes[i], 0), kOk);
        EXPECT_EQ(db.Close(), kOk);
        // Read only after Close(), so that the bytes are those of a finished database. The file is
        // then removed, which lets the next round create it anew and keeps it out of later folder
        // listings.
        targets[i].bytes = ReadBytes(p);
        unlink(p.c_str());
    }
    return targets;
}

// Starts zutools-cli load DB STREAM in the scratch folder, its file size
// limited to fileLimit bytes when not 0; returns its pid.
pid_t StartLoad(const ScratchDir& dir, const std::string& program, const char* db, const char* stream,
                rlim_t fileLimit = 0)
{
    // The program is started directly and not through a shell, so the returned pid is the
    // program's own and a kill reaches it. The caller has to check for -1 and must wait for the
    // pid.
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_RDWR);
        const rlimit lim {fileLimit, fileLimit};
        // The path of the program is used only after this change of folder, so a relative one
        // would be looked up from the scratch folder. _exit() ends the child without running the
        // test program's exit handlers or flushing buffers it inherited. Code 127 differs from the
        // program's own exit 1, so a failed start is not mistaken for a failed load.
        if (chdir(dir.path().c_str()) != 0 || null < 0 || (fileLimit && setrlimit(RLIMIT_FSIZE, &lim) != 0))
            _exit(127);
        // By default this signal ends the process. An ignored signal stays ignored across exec, so
        // the program gets a write error that it has to handle.
        signal(SIGXFSZ, SIG_IGN); // a write past the limit fails instead
        dup2(null, 0), dup2(null, 1), dup2(null, 2);
        setenv("TMPDIR", dir.path().c_str(), 1);
        setenv("XDG_CONFIG_HOME", dir.path().c_str(), 1);
        execl(program.c_str(), "zutools-cli", "load", db, stream, static_cast<char*>(nullptr));
        _exit(127);
    }
    return pid;
}

// A load killed at random moments, each way: once the next writable open
// has recovered the database, it holds all of the stream's records or none.
TEST_F(MaintenanceTest, LoadKilledAtAnyMomentLeavesAllOrNoneOfItsRecords)
{
    SetUpIn();
    // 8000 small records add up to 320,000 payload bytes, the figure LoadTargets() sizes its
    // databases by.
    const uint32_t kRecords = 8000, kSize = 40;
    {
        // The block ends the life of this handle before the program opens the same file.
        CVEKBlobDB db;
        ASSERT_EQ(db.Create(dir / "big.zud", 0), kOk);
        const std::vector<uint8_t> p = Payload(kSize, 1);
        for (uint32_t i = 1; i <= kRecords; ++i)
            ASSERT_EQ(db.Set(Sel(3, i), p.data(), kSize, 0), kOk);
    }
    ASSERT_EQ(Cli("dump big.zud -o big.dump").exit, 0);
    const std::vector<LoadTarget> targets = LoadTargets(dir, kRecords * kSize);

    // The seed comes from the clock, so the moments of the kills differ from run to run. A failure
    // message names its delay, because the sequence itself cannot be repeated.
    std::mt19937 rng(static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
    int cut = 0;
    for (const LoadTarget& t : targets) {
        // An uncut load: what it leaves and how long it takes.
        auto reset = [&] {
            // A journal left by a killed round belongs to the old file and would be applied to the
            // fresh one, so it goes as well. For a missing database nothing is written afterwards.
            unlink((dir / "target.zud.jou").c_str());
            unlink((dir / "target.zud").c_str());
            if (!t.bytes.empty())
                WriteBytes(dir / "target.zud", t.bytes);
        };
        reset();
        // An empty text stands for "no database". It is also what now keeps below when a killed
        // load leaves no file, so one comparison serves all three ways.
        const std::string none = t.bytes.empty() ? "" : Digest("target.zud");
        const auto start = std::chrono::steady_clock::now();
        ASSERT_EQ(Cli("load target.zud big.dump").exit, 0) << t.what;
        const auto took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
        const std::string all = Digest("target.zud");
        ASSERT_NE(all, none);

        for (int round = 0; round < 3; ++round) {
            reset();
            // Any moment from 0 up to the full time of the uncut load. Adding 1 includes that
            // upper end and keeps the divisor from being zero.
            const auto delay = std::chrono::microseconds(rng() % static_cast<uint64_t>(took.count() + 1));
            const pid_t pid = StartLoad(dir, Program(), "target.zud", "big.dump");
            ASSERT_GE(pid, 0);
            std::this_thread::sleep_for(delay);
            // A load that has already finished stays a zombie until waitpid(), so the pid cannot
            // have passed to another process and the kill does nothing.
            kill(pid, SIGKILL);
            int status = 0;
            waitpid(pid, &status, 0);
            // Only rounds that the signal really ended are counted. Some loads may finish first,
            // so one cut among the nine rounds is enough for the check at the end.
            cut += WIFSIGNALED(status);
            const std::string what = std::string(t.what) + ", killed after " + std::to_string(delay.count()) + " us";
            std::string now;
            if (Exists(dir / "target.zud")) {
                CVEKBlobDB db; // finishes or undoes what the kill interrupted
                // The writable open has to come before the digest, because digest refuses a
                // database whose journal is pending. Recovery is part of what is examined: only
                // after it must the records be all there or all absent.
                ASSERT_EQ(db.Open(dir / "target.zud", false), kOk) << what;
                ASSERT_EQ(db.Close(), kOk);
                now = Digest("target.zud");
                EXPECT_EQ(Cli("check target.zud").exit, 0) << what;
            }
            EXPECT_TRUE(now == none || now == all) << what;
        }
    }
    EXPECT_GT(cut, 0) << "no load was killed before it finished";
}

// A load that fails while writing (the file size limit stops its writes
// long before the stream's 2 MB are in) leaves the database byte for byte
// as it was, a missing one missing, and nothing beside them; each way.
TEST_F(MaintenanceTest, ALoadThatFailsWhileWritingLeavesTheDatabaseAsItWas)
{
    SetUpIn();
    const uint32_t kRecords = 100, kSize = 20000;
    {
        CVEKBlobDB db;
        ASSERT_EQ(db.Create(dir / "src.zud", 0), kOk);
        for (uint32_t i = 1; i <= kRecords; ++i) {
            const std::vector<uint8_t> p = Payload(kSize, i);
            ASSERT_EQ(db.Set(Sel(5, i), p.data(), kSize, 0), kOk);
        }
    }
    ASSERT_EQ(Cli("dump src.zud -o src.dump").exit, 0);
    for (const LoadTarget& t : LoadTargets(dir, kRecords * kSize)) {
        if (!t.bytes.empty())
            WriteBytes(dir / "target.zud", t.bytes);
        std::vector<std::string> filesBefore = dir.List();
        // Both listings are sorted before they are compared, so the order in which the folder is
        // read plays no part.
        std::sort(filesBefore.begin(), filesBefore.end());

        // The limit is 1,048,576 bytes and the payloads alone are 100 * 20,000 = 2,000,000. The
        // database for the batch already holds a record of 4,000,000 bytes, so there a write at
        // the end of the file fails at once.
        const pid_t pid = StartLoad(dir, Program(), "target.zud", "src.dump", 1 << 20);
        ASSERT_GE(pid, 0);
        int status = 0;
        waitpid(pid, &status, 0);
        // The load must end by itself with its own error code. An end by signal would mean that it
        // never got to clean up.
        ASSERT_TRUE(WIFEXITED(status)) << t.what;
        EXPECT_EQ(WEXITSTATUS(status), 1) << t.what;
        if (t.bytes.empty())
            EXPECT_FALSE(Exists(dir / "target.zud")) << t.what;
        else
            EXPECT_EQ(ReadBytes(dir / "target.zud"), t.bytes) << t.what;
        std::vector<std::string> files = dir.List();
        std::sort(files.begin(), files.end());
        EXPECT_EQ(files, filesBefore) << t.what << ": nothing left beside it";
        // Makes room for the next target. The last one has to find no file at all.
        unlink((dir / "target.zud").c_str());
    }
}

// ---- salvage and copy of damaged files

TEST_F(MaintenanceTest, SalvageLosesWhatTheDamageDestroysAndNothingElse)
{
    SetUpIn();
    const Sel broken = BuiltSel(100);
    struct Case {
        const char* name;
        std::function<void(const std::string&)> damage;
        std::vector<Sel> lost;
        // When false, salvage cannot list what was lost. It then prints the "lost unknown" line,
        // gives null for lost in JSON and exits with 1 even though all 2102 records came back.
        bool counted = true; // false: the index cannot be read whole
    };
    const Case cases[] = {
        {"healthy", [](const std::string&) {}, {}},
        {"compressed payload",
         [](const std::string& p) { PatchBytes(p, EntryOf(p, Sel(kPackedClass, 3)).Offset + 23 + 20, {0xAB, 0xCD}); },
         {Sel(kPackedClass, 3)}},
        // Its index entry still describes the record: the damaged Magic
        // costs nothing.
        {"record header in the chain", [broken](const std::string& p) { PatchBytes(p, EntryOf(p, broken).Offset, {0, 0}); },
         {}},
        // What the unreadable page named is unknown: nothing is promised.
        {"index page tag", [](const std::string& p) { PatchBytes(p, PagePos(DiskHeader(p).IndexOfs, 1), Bytes("IPAX")); },
         {}, false},
        {"index cut off",
         [](const std::string& p) {
             std::vector<uint8_t> b = ReadBytes(p);
             b.resize(b.size() - 1000);
             WriteBytes(p, b);
         },
         {}, false},
        {"header checksum", [](const std::string& p) { PatchBytes(p, 46, {0xEE}); }, {}},
        {"index entry beyond the file",
         [broken](const std::string& p) {
             uint32_t i = 0;
             EntryOf(p, broken, &i);
             // The offset becomes 0x7FFFFFFFFFFFFFFF, the largest signed 64-bit value, and
             // CmprSize gets a huge value too. Adding a length to such an offset overflows, so the
             // bounds have to hold without relying on that sum. The record itself is untouched and
             // salvage is expected to find it.
             PatchBytes(p, EntryFilePos(p, i) + 8, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F});
             PatchBytes(p, EntryFilePos(p, i) + 24, {0xFF, 0xFF, 0xFF, 0xF0});
         },
         {}},
        {"pending journal", [](const std::string& p) { WriteJournal(p, true); }, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string src = Copy("src.zud");
        // Copy() does not remove the journal of an earlier case. This has to happen before the
        // damage is applied, since the damage may be a new journal.
        std::remove((src + ".jou").c_str());
        std::remove((dir / "dst.zud").c_str());
        c.damage(src);
        const SFileState before = StateOf(src);
        const CliResult r = Cli("salvage src.zud -o dst.zud");
        // For the spoiled payload of record 9.3 the text is "recovered 2101" and then "lost 9 3",
        // one line for each lost record.
        std::string want = "recovered " + std::to_string(FixtureRecords().size() - c.lost.size()) + "\n";
        for (const Sel& s : c.lost)
            want += "lost " + std::to_string(s.Class) + " " + std::to_string(s.Oid) + "\n";
        if (!c.counted)
            want += "lost unknown: the index of src.zud is damaged or cut off, so the records lost cannot all be "
                    "named\n";
        EXPECT_EQ(r.out, want);
        EXPECT_EQ(r.exit, c.lost.empty() && c.counted ? 0 : 1) << r.err;
        if (!c.counted) {
            std::remove((dir / "dst2.zud").c_str());
            const CliResult json = Cli("salvage src.zud -o dst2.zud --json");
            EXPECT_EQ(json.out, "{\"recovered\": " + std::to_string(FixtureRecords().size()) + ", \"lost\": null}\n");
            EXPECT_EQ(json.exit, 1);
            // Removed again so that the listing of leftovers below does not stumble over it.
            std::remove((dir / "dst2.zud").c_str());
        }
        EXPECT_TRUE(StateOf(src) == before) << "SRC was written";
        EXPECT_EQ(Cli("check dst.zud").exit, 0);
        Records kept = FixtureRecords();
        for (const Sel& s : c.lost)
            kept.erase({s.Class, s.Oid});
        EXPECT_EQ(Digest("dst.zud"), ExpectedDigest(kept));
        std::vector<std::string> left = dir.List();
        // Hidden files such as .in, the source with its journal, the destination and the log may
        // remain. Anything else would be a working file that salvage left behind.
        for (const std::string& n : left)
            EXPECT_TRUE(n[0] == '.' || n.find("src.zud") == 0 || n == "dst.zud" || n == "ZUTOOLS.LOG") << n;
    }
    WriteBytes(dir / "text.zud", Bytes("just some text, no database here"));
    const CliResult r = Cli("salvage text.zud -o out.zud --json");
    EXPECT_EQ(r.exit, 4);
    EXPECT_FALSE(Exists(dir / "out.zud"));
}

// copy of a database that is not plainly healthy: a record that cannot be
// read is left out and named, an interrupted change is rolled back in the
// copy, damage that needs the open's repair is refused with the hint.
TEST_F(MaintenanceTest, CopyLeavesOutWhatCannotBeReadAndRefusesWhatNeedsARepair)
{
    SetUpIn();
    const Sel torn(kPackedClass, 2);
    const std::string hint = "hint: 'zutools-cli salvage src.zud -o dst.zud' rescues what can be read\n";
    struct Case {
        const char* name;
        std::function<void(const std::string&)> damage;
        int exit;
        const char* err;            // the start of stderr
        // Each of them must be named on stderr and be absent from the digest of DST. When there
        // are any, stderr must also carry error 17002.
        std::vector<Sel> leftOut;   // records DST lacks
        bool made;                  // DST exists afterwards
    };
    const Case cases[] = {
        // An entry whose record is gone: its header zeroed (as a crash can
        // leave it) and its compressed payload no longer whole, so that no
        // reading of the entry can bring it back.
        {"record gone",
         [torn](const std::string& p) {
             const uint64_t at = EntryOf(p, torn).Offset;
             // The record's header is 23 bytes long and the payload follows it. The second patch
             // hits the compressed data 20 bytes in, so neither the header nor the index entry
             // leads to a readable record.
             PatchBytes(p, at, std::vector<uint8_t>(23, 0));
             PatchBytes(p, at + 23 + 20, {0xAB, 0xCD});
         },
         1, "warning: record 9 2 of src.zud cannot be read", {torn}, true},
        // Damage that costs no record: DST holds them all, and the exit
        // still says that SRC is not sound.
        {"record magic", [](const std::string& p) { PatchBytes(p, EntryOf(p, BuiltSel(100)).Offset, {0, 0}); }, 1,
         "warning: src.zud is damaged ('zutools-cli check src.zud' names it); every record its index names is in "
         "dst.zud\nhint: 'zutools-cli salvage src.zud -o dst.zud'",
         {}, true},
        {"pending journal", [](const std::string& p) { WriteJournal(p, true); }, 0,
         "warning: src.zud: interrupted (journal pending): dst.zud holds it with the interrupted change rolled back",
         {}, true},
        {"damaged journal",
         [](const std::string& p) {
             WriteJournal(p, true);
             AppendBytes(p + ".jou", Bytes("cut"));
         },
         1, "error 10503: ", {}, false},
        {"header checksum", [](const std::string& p) { PatchBytes(p, 46, {0xEE}); }, 1, "error 17000: ", {}, false},
        {"index page tag", [](const std::string& p) { PatchBytes(p, PagePos(DiskHeader(p).IndexOfs, 1), Bytes("IPAX")); },
         1, "error 17002: ", {}, false},
    };
    // The expected message above spells out "9 2"; this keeps it in step with kPackedClass.
    ASSERT_TRUE(torn == Sel(9, 2));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string src = Copy("src.zud");
        std::remove((src + ".jou").c_str());
        std::remove((dir / "dst.zud").c_str());
        c.damage(src);
        const SFileState before = StateOf(src);
        const CliResult r = Cli("copy src.zud dst.zud");
        EXPECT_EQ(r.exit, c.exit) << r.err;
        // rfind() with position 0 matches only at the start of the text, so the warning or error
        // has to come first on stderr.
        EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
        EXPECT_TRUE(StateOf(src) == before) << "SRC was written";
        EXPECT_EQ(Exists(dir / "dst.zud"), c.made);
        if (!c.made) {
            // The hint is asked for only where no destination was made, and there is then nothing
            // further to compare.
            EXPECT_NE(r.err.find(hint), std::string::npos) << r.err;
            continue;
        }
        Records kept = FixtureRecords();
        for (const Sel& s : c.leftOut) {
            kept.erase({s.Class, s.Oid});
            EXPECT_NE(r.err.find("record " + std::to_string(s.Class) + " " + std::to_string(s.Oid)), std::string::npos);
        }
        if (!c.leftOut.empty()) {
            EXPECT_NE(r.err.find("\nerror 17002: "), std::string::npos) << r.err;
        }
        EXPECT_EQ(Digest("dst.zud"), ExpectedDigest(kept));
        EXPECT_EQ(Cli("check dst.zud").exit, 0);
    }
    // The last case left src.zud in place, so the refusal is about source and destination being
    // the same file. It counts as a wrong command line, hence 2.
    EXPECT_EQ(Cli("copy src.zud src.zud").exit, 2);
}

// dump and digest skip a record they cannot read, name it, and still write
// a whole stream and digest of the rest; a pending journal is refused.
TEST_F(MaintenanceTest, DumpAndDigestSkipWhatTheyCannotReadAndRefuseAnInterruptedDatabase)
{
    SetUpIn();
    const std::string src = Copy("src.zud");
    const Sel torn = BuiltSel(1500);
    PatchBytes(src, EntryOf(src, torn).Offset + 2, {0}); // marked free, the entry still live
    // Confirms that the record really is unreadable by the ordinary way before dump and digest are
    // expected to skip it.
    ASSERT_NE(Cli("get src.zud " + std::to_string(torn.Class) + " " + std::to_string(torn.Oid)).exit, 0);
    Records kept = FixtureRecords();
    kept.erase({torn.Class, torn.Oid});
    const std::string named = "warning: record " + std::to_string(torn.Class) + " " + std::to_string(torn.Oid) +
                              " of src.zud cannot be read";

    CliResult r = Cli("dump src.zud -o src.dump");
    EXPECT_EQ(r.exit, 1);
    EXPECT_EQ(r.err.rfind(named, 0), 0u) << r.err;
    EXPECT_NE(r.err.find("\nerror 17002: index or record corrupted. 1 record(s) of src.zud"), std::string::npos)
        << r.err;
    // The trailer has to count only the records written. A count that included the skipped one
    // would make load refuse the stream.
    EXPECT_EQ(Cli("load copy.zud src.dump").exit, 0) << "the stream of the rest is whole";
    EXPECT_EQ(Digest("copy.zud"), ExpectedDigest(kept));

    r = Cli("digest src.zud");
    EXPECT_EQ(r.exit, 1);
    EXPECT_EQ(r.out, ExpectedDigest(kept));
    EXPECT_EQ(r.err.rfind(named, 0), 0u) << r.err;

    // A pending journal, whole or damaged: neither reads the half-done
    // change, and neither touches the journal.
    Copy("mid.zud");
    WriteJournal(dir / "mid.zud", true);
    Copy("bad.zud");
    WriteJournal(dir / "bad.zud", true);
    AppendBytes(dir / "bad.zud.jou", Bytes("cut"));
    // Compared after each command, since a damaged journal is the only trace of the interrupted
    // change and must not be removed by a reader.
    const std::vector<uint8_t> badJournal = ReadBytes(dir / "bad.zud.jou");
    for (const char* command : {"dump", "digest"}) {
        SCOPED_TRACE(command);
        r = Cli(std::string(command) + " mid.zud");
        EXPECT_EQ(r.exit, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.rfind("error 19004: database interrupted: a journal is pending. mid.zud.jou", 0), 0u) << r.err;
        EXPECT_TRUE(Exists(dir / "mid.zud.jou"));
        r = Cli(std::string(command) + " bad.zud");
        EXPECT_EQ(r.exit, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.rfind("error 10503: journal damaged. bad.zud.jou holds an interrupted change", 0), 0u) << r.err;
        EXPECT_EQ(ReadBytes(dir / "bad.zud.jou"), badJournal);
    }
}

// While a journal is pending, whole or damaged, every reading command
// leaves the database and its journal exactly as they are, and says at once
// what a writer must do (xtest walks the file as it stands and writes
// nothing either); check reports it. The first writing command then takes
// the journal on.
TEST_F(MaintenanceTest, ReadingCommandsLeaveAPendingJournalAndItsDatabaseAlone)
{
    const std::string pending = "error 19004: database interrupted: a journal is pending. db.zud.jou holds an "
                                "interrupted change that a writable open rolls back; run a writing command on db.zud "
                                "first (for example 'zutools-cli optimize db.zud --expert')";
    const std::string damaged = "error 10503: journal damaged. db.zud.jou holds an interrupted change that cannot be "
                                "rolled back; copy both files somewhere safe, then 'zutools-cli salvage db.zud -o NEW'";
    // Runs args with bytes as standard input and then empties .in again, so that the reading
    // commands that follow do not get the payload of an earlier put.
    const auto put = [&](const char* args, const char* bytes) {
        WriteBytes(dir / ".in", Bytes(bytes));
        const CliResult r = Cli(args);
        SetUpIn();
        return r;
    };
    SetUpIn();
    for (const bool whole : {true, false}) {
        SCOPED_TRACE(whole ? "pending journal" : "damaged journal");
        // The second pass meets the db.zud left by the first. Its journal is gone by then, as the
        // end of the loop checks.
        ASSERT_EQ(Cli("create db.zud").exit, 0);
        ASSERT_EQ(put("put db.zud 1 1", "one").exit, 0);
        ASSERT_EQ(put("put db.zud 1 2", "two").exit, 0);
        WriteJournal(dir / "db.zud", true);
        if (!whole)
            AppendBytes(dir / "db.zud.jou", Bytes("cut"));
        // Taken with the journal in place, after the last writing command, so that any later
        // difference comes from a reading command.
        const SFileState db = StateOf(dir / "db.zud"), journal = StateOf(dir / "db.zud.jou");
        const struct {
            const char* args;
            int exit;
            std::string out; // the start of stdout
            std::string err; // the start of stderr's last line ("" for none)
        } cases[] = {
            {"ls db.zud", 1, "", whole ? pending : damaged},
            {"get db.zud 1 1", 1, "", whole ? pending : damaged},
            {"stats db.zud", 1, "", whole ? pending : damaged},
            {"dump db.zud", 1, "", whole ? pending : damaged},
            {"digest db.zud", 1, "", whole ? pending : damaged},
            {"testread db.zud", 1, whole ? "Opening database...\nAn error ocurred: 19004\n"
                                         : "Opening database...\nAn error ocurred: 10503\n",
             whole ? pending : damaged},
            {"xtest db.zud", 0, "2 records found. 0 free entries in file\n", ""},
            {"check db.zud", 1, whole ? "db.zud: interrupted, 2 records\n" : "db.zud: damaged, 2 records\n", ""},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.args);
            const CliResult r = Cli(c.args);
            EXPECT_EQ(r.exit, c.exit) << r.err;
            EXPECT_EQ(r.out.rfind(c.out, 0), 0u) << r.out;
            // Finds the start of the last line. The search begins before the final newline, which
            // would otherwise be found itself: in "a\nb\n" it starts at position 2, finds the
            // newline at 1 and leaves "b\n". Earlier lines of stderr are not compared.
            const size_t last = r.err.rfind('\n', r.err.size() > 1 ? r.err.size() - 2 : 0);
            const std::string lastLine = last == std::string::npos ? r.err : r.err.substr(last + 1);
            // Where no error is expected the whole of stderr must be empty, not just its last
            // line.
            EXPECT_EQ(c.err.empty() ? r.err : lastLine.substr(0, c.err.size()), c.err) << r.err;
            EXPECT_TRUE(StateOf(dir / "db.zud") == db) << "a reading command changed the database";
            EXPECT_TRUE(StateOf(dir / "db.zud.jou") == journal) << "a reading command changed the journal";
            // Of the names that begin with db.zud, only the database, its journal and the .zushm
            // file may exist. Other files in the folder are not looked at.
            for (const std::string& f : dir.List())
                EXPECT_TRUE(f.rfind("db.zud", 0) != 0 || f == "db.zud" || f == "db.zud.jou" || f == "db.zud.zushm")
                    << f << " was made beside the database";
        }
        // The writer takes the journal on: a whole one goes back, a damaged
        // one is refused once and removed.
        CliResult r = put("put db.zud 1 3", "three");
        if (!whole) {
            EXPECT_EQ(r.exit, 1);
            r = put("put db.zud 1 3", "three");
        }
        EXPECT_EQ(r.exit, 0) << r.err;
        EXPECT_FALSE(Exists(dir / "db.zud.jou"));
        // Class, OID and size of each record. The sizes 3, 3 and 5 are those of "one", "two" and
        // "three", so the earlier records survived the recovery and the new one was stored.
        EXPECT_EQ(Cli("ls db.zud").out, "1 1 3\n1 2 3\n1 3 5\n");
    }
}

// ---- output forms

TEST_F(MaintenanceTest, JsonFormsOfStatsAndLs)
{
    SetUpIn();
    ASSERT_EQ(Cli("create j.zud --compress").exit, 0);
    WriteBytes(dir / "p", Bytes("hello"));
    ASSERT_EQ(Cli("put j.zud 2 7 --file p").exit, 0);
    // The OID may be given in hexadecimal; ls shows it as 16. This record is put second but listed
    // first, since the list goes by class and then OID.
    ASSERT_EQ(Cli("put j.zud 1 0x10 --file p").exit, 0);
    EXPECT_EQ(Cli("ls j.zud --json").out, "{\"class\": 1, \"oid\": 16, \"size\": 5}\n{\"class\": 2, \"oid\": 7, \"size\": 5}\n");
    EXPECT_EQ(Cli("ls j.zud 2 --json").out, "{\"class\": 2, \"oid\": 7, \"size\": 5}\n");
    const std::string stats = Cli("stats j.zud --json").out;
    EXPECT_EQ(stats.find("{\"version\": \"3.0\", \"file_size\": "), 0u) << stats;
    // Two puts give two allocations and two set operations, and the flags show the --compress
    // given to create.
    EXPECT_NE(stats.find(", \"flags\": 1, \"allocations\": 2, \"removes\": 0, \"re_allocs\": 0, \"set_operations\": 2, "),
              std::string::npos)
        << stats;
    EXPECT_EQ(stats.back(), '\n');
    // The object stands on a single line with its newline at the end, so a script can read it line
    // by line.
    EXPECT_EQ(std::count(stats.begin(), stats.end(), '\n'), 1);
}

TEST_F(MaintenanceTest, ProgressOnlyOnATerminalAndNeverOnStdout)
{
    SetUpIn();
    Copy("a.zud");
    for (const char* cmd : {"check a.zud", "digest a.zud", "copy a.zud c.zud", "dump a.zud -o d.dump"}) {
        const CliResult piped = Cli(cmd);
        const CliResult quiet = Cli(std::string(cmd) + " --quiet");
        // --quiet may not change what stdout carries. Since stderr is no terminal here, it has to
        // stay empty even without the option.
        EXPECT_EQ(piped.out, quiet.out) << cmd;
        EXPECT_EQ(piped.err, "") << cmd;
    }
    // On a terminal (script gives the program one), stderr carries the bar.
    const std::string onTty = "script -qec \"" + Command("check a.zud 2>&1 >/dev/null") + "\" /dev/null </dev/null > '" + dir / ".tty" + "'";
    ASSERT_EQ(std::system(onTty.c_str()), 0);
    const std::string shown = ReadText(dir / ".tty");
    EXPECT_NE(shown.find("%"), std::string::npos) << shown;
    EXPECT_NE(shown.find(" left"), std::string::npos) << shown;
    const std::string quietTty = "script -qec \"" + Command("check a.zud --quiet 2>&1 >/dev/null") + "\" /dev/null </dev/null > '" + dir / ".tty" + "'";
    ASSERT_EQ(std::system(quietTty.c_str()), 0);
    EXPECT_EQ(ReadText(dir / ".tty"), "");
}

TEST_F(MaintenanceTest, EveryCommandHasItsHelp)
{
    SetUpIn();
    for (const char* c : {"check", "salvage", "copy", "dump", "load", "digest", "stats", "ls", "put", "optimize"}) {
        const CliResult r = Cli(std::string(c) + " --help");
        EXPECT_EQ(r.exit, 0) << c;
        EXPECT_EQ(r.out.find(std::string("usage: zutools-cli ") + c), 0u) << r.out;
        // More than one newline means that something follows the usage line.
        EXPECT_GT(std::count(r.out.begin(), r.out.end(), '\n'), 1) << c << " has a description";
    }
    // There is no a.zud in this folder. Exit 2 therefore shows that the command line is judged
    // before the file is opened; the same goes for the next line, where the wait time is not a
    // number.
    EXPECT_EQ(Cli("salvage a.zud").exit, 2) << "-o DST is required";
    EXPECT_EQ(Cli("check a.zud --wait soon").exit, 2);
}

} // namespace
} // namespace vlx::test
