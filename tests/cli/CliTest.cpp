// zutools-cli as scripts see it: exit status, stdout, stderr and the files it
// leaves. The program's path comes from VLX_CLI.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>
#include <zlib.h>

#include "TestUtil.h"

namespace vlx::test {
namespace {

// Runs the command line program as a separate process in a scratch folder and compares its exit
// status, output and files with expected values. Most tests are tables of command lines: Cli puts
// the input bytes into .in, RunCli starts the program there, and the loop checks the result.
// Commands of one test share state through the files in the folder, so the order of rows often
// matters. Expected or damaged databases are made from raw bytes with EmptyDatabase, PutLE and
// PatchBytes, which keeps those checks independent of the program's own writer.
class CliTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_cli = CliProgram();
        // A fatal failure in SetUp keeps the test body from running, so an unset path gives this
        // one message instead of a failure for every command.
        ASSERT_FALSE(m_cli.empty()) << "VLX_CLI is not set";
    }

    // Runs the program in the scratch folder with args (shell words). Stdin
    // is the bytes given, or empty.
    CliResult Cli(const std::string& args, const std::vector<uint8_t>& input = {})
    {
        // The file is rewritten for every call, also with no bytes, so a command never reads the
        // input of the one before it.
        WriteBytes(dir / ".in", input);
        return RunCli(dir.path(), args, ".in");
    }

    ScratchDir dir;

private:
    std::string m_cli;
};

// Stores the low bytes of v from offset at, lowest first: 0x0300 in 2 bytes becomes 00 03. The
// vector is not grown, so at + bytes must not exceed its size.
void PutLE(std::vector<uint8_t>& b, size_t at, uint64_t v, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        b[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
}

// The 106 bytes of an empty database, built field by field.
std::vector<uint8_t> EmptyDatabase(uint32_t flags)
{
    // A header of 102 bytes and a 4-byte index mark make 106. Whatever is not set below stays
    // zero.
    std::vector<uint8_t> b(106, 0);
    // An array rather than a string, so that the two closing zero bytes are copied as well.
    const char id[8] = {'V', 'E', 'K', 'B', 'D', 'B', 0, 0};
    std::copy(id, id + 8, b.begin());
    PutLE(b, 8, 0x0300, 2);
    // With no records, the place for the next record and the start of the index are the same: byte
    // 102, right after the header.
    PutLE(b, 10, 102, 8); // DataNext
    PutLE(b, 18, 102, 8); // IndexOfs
    PutLE(b, 26, 0, 4);   // Pages
    PutLE(b, 30, flags, 4);
    // The checksum covers bytes 0 to 97 and is stored right behind them, so it has to be computed
    // after every other header field is in place. A field added later in this function would leave
    // it stale.
    PutLE(b, 98, crc32(crc32(0L, Z_NULL, 0), b.data(), 98), 4);
    std::copy_n("INDX", 4, b.begin() + 102);
    return b;
}

std::vector<uint8_t> Bytes(const std::string& s)
{
    return std::vector<uint8_t>(s.begin(), s.end());
}

// Built from the whole range, so zero bytes survive and binary records can be compared with
// captured output.
std::string Text(const std::vector<uint8_t>& b)
{
    return std::string(b.begin(), b.end());
}

TEST_F(CliTest, UsageHelpAndVersion)
{
    // The database exists before the table runs, so a bad selector cannot be mistaken for an
    // absent file, which would exit with 1.
    ASSERT_EQ(Cli("create db.zud").exit, 0);
    struct Case {
        const char* args;
        int exit;
    };
    // The numbers sit just past the limits: 65536 and 0x10000 are one above the largest 16-bit
    // class, 4294967296 is one above the largest 32-bit object number. The others are malformed,
    // such as 0x without digits, or have too few or too many arguments.
    const Case cases[] = {
        {"--help", 0},
        {"create --help", 0},
        {"ls --help", 0},
        {"", 2},
        {"frobnicate", 2},
        {"create", 2},
        {"create other.zud --bogus", 2},
        {"get db.zud 1", 2},
        {"get db.zud 65536 1", 2},
        {"get db.zud 1 4294967296", 2},
        {"get db.zud 12x 1", 2},
        {"get db.zud 1 -1", 2},
        {"get db.zud 0x 1", 2},
        {"get db.zud 0x10000 1", 2},
        {"get db.zud 1 99999999999999999999999", 2},
        {"rm db.zud 1 2 3", 2},
        {"put db.zud 1 2 --file", 2},
        {"ls db.zud 70000", 2},
        {"ls db.zud --sequential", 2},
    };
    for (const auto& c : cases) {
        const CliResult r = Cli(c.args);
        EXPECT_EQ(r.exit, c.exit) << c.args;
        // Help is wanted output and goes to stdout. An error leaves stdout empty, so a script that
        // captures it does not take the message for data.
        if (c.exit == 0) {
            EXPECT_NE(r.out.find("usage"), std::string::npos) << c.args;
        } else {
            EXPECT_EQ(r.out, "") << c.args;
            EXPECT_NE(r.err, "") << c.args;
        }
    }
    // The three dot files belong to the test's own redirections. other.zud from the row with the
    // unknown option must not appear.
    EXPECT_EQ(dir.List(), (std::vector<std::string> {".err", ".in", ".out", "db.zud"}))
        << "a usage error creates nothing";
    EXPECT_EQ(ReadBytes(dir / "db.zud"), EmptyDatabase(0)) << "a usage error changes nothing";

    const CliResult v = Cli("--version");
    EXPECT_EQ(v.exit, 0);
    EXPECT_EQ(v.out, "Vellorix Tools version 1.0\n");
}

TEST_F(CliTest, CreateWritesTheEmptyDatabaseByteForByte)
{
    const std::vector<uint8_t> plain = EmptyDatabase(0), packed = EmptyDatabase(1);
    ASSERT_EQ(plain.size(), 106u);
    ASSERT_NE(Text(plain).substr(98, 4), Text(packed).substr(98, 4)) << "flags are under the checksum";

    // want refers to plain or packed instead of copying them, so both must outlive the table.
    struct Case {
        const char* what;
        const char* args;
        std::vector<uint8_t> before; // empty: no file yet
        const std::vector<uint8_t>& want;
    };
    // The last two rows start from an existing file. The 5000 bytes of the third one are no
    // database, yet create replaces them, and the result must shrink to 106 bytes.
    const Case cases[] = {
        {"new file", "create a.zud", {}, plain},
        {"compressed", "create b.zud --compress", {}, packed},
        {"replaces a larger file", "create c.zud", Payload(5000, 1), plain},
        {"replaces a database", "create d.zud", packed, plain},
    };
    for (const auto& c : cases) {
        // Cuts the file name out of the command: "create " has 7 characters and each name has 5,
        // as in a.zud. A row with a longer name needs another way to find it.
        const std::string name = std::string(c.args).substr(7, 5);
        if (!c.before.empty())
            WriteBytes(dir / name, c.before);
        const CliResult r = Cli(c.args);
        EXPECT_EQ(r.exit, 0) << c.what << ": " << r.err;
        EXPECT_EQ(r.out, "") << c.what;
        EXPECT_EQ(ReadBytes(dir / name), c.want) << c.what;
    }
}

TEST_F(CliTest, PutAndGetRoundTrip)
{
    ASSERT_EQ(Cli("create db.zud --compress").exit, 0);
    struct Case {
        const char* what;
        const char* put;
        const char* get;
        std::vector<uint8_t> data;
        // Must agree with the --file options in put and get, since it decides whether the bytes
        // travel through in.bin and got.bin or through stdin and stdout.
        bool viaFile;
    };
    // 20000 repeats of a ten-character pattern, which compresses well. The index i % 10 stays
    // within 0 to 9 and so never takes the literal's closing zero.
    std::vector<uint8_t> text(200000);
    for (size_t i = 0; i < text.size(); ++i)
        text[i] = static_cast<uint8_t>("abcabcabd\n"[i % 10]);
    // The rows share one database and run in order: the fifth replaces the 100000 bytes that the
    // first stored under 1 1 with 300000. The last writes with hex numbers and reads with decimal
    // ones, which must name the same record; both are the largest values that fit.
    const Case cases[] = {
        {"from a file", "put db.zud 1 1 --file in.bin", "get db.zud 1 1 --file got.bin", Payload(100000, 2), true},
        {"from stdin", "put db.zud 2 7", "get db.zud 2 7", Payload(3000, 3), false},
        {"compressible, from stdin", "put db.zud 2 8 --slack 0", "get db.zud 2 8", text, false},
        {"empty", "put db.zud 3 0", "get db.zud 3 0", {}, false},
        {"overwrite with a larger one", "put db.zud 1 1 --file in.bin", "get db.zud 1 1 --file got.bin",
         Payload(300000, 4), true},
        {"hex selector", "put db.zud 0xFFFF 0xffffffff", "get db.zud 65535 4294967295", Payload(10, 5), false},
    };
    for (const auto& c : cases) {
        CliResult p;
        if (c.viaFile) {
            WriteBytes(dir / "in.bin", c.data);
            p = Cli(c.put);
        } else {
            p = Cli(c.put, c.data);
        }
        // Without a stored record the get below would prove nothing, so a failed put ends the
        // test.
        ASSERT_EQ(p.exit, 0) << c.what << ": " << p.err;
        const CliResult g = Cli(c.get);
        ASSERT_EQ(g.exit, 0) << c.what << ": " << g.err;
        EXPECT_EQ(g.err, "") << c.what;
        if (c.viaFile) {
            EXPECT_EQ(g.out, "") << c.what;
            EXPECT_EQ(ReadBytes(dir / "got.bin"), c.data) << c.what;
        } else {
            EXPECT_EQ(g.out, Text(c.data)) << c.what;
        }
    }
}

TEST_F(CliTest, SyncLevelOnWritingCommands)
{
    // Each level works on every writing record command (a reading command
    // accepts it and has nothing to sync); anything else is a usage error.
    struct Case {
        const char* args;
        int exit;
    };
    // The first row makes the database that the others use, and the rm needs the record put just
    // before it. --sync=normal covers the spelling with an equals sign.
    const Case cases[] = {
        {"create db.zud --sync none", 0},
        {"put db.zud 1 1 --sync full", 0},
        {"put db.zud 1 2 --sync=normal", 0},
        {"rm db.zud 1 2 --sync none", 0},
        {"put db.zud 1 3 --sync fast", 2},
        {"put db.zud 1 3 --sync", 2},
        {"get db.zud 1 1 --sync full", 0},
        {"stats db.zud --sync none", 0},
        {"stats db.zud --sync all", 2},
    };
    for (const Case& c : cases) {
        // Each command is offered the same 100 bytes as stdin. The put of 1 1 stores them, and the
        // get after the loop expects them back.
        const CliResult r = Cli(c.args, Payload(100, 1));
        EXPECT_EQ(c.exit, r.exit) << c.args << ": " << r.err;
        if (c.exit == 2) {
            EXPECT_NE(std::string::npos, r.err.find("usage:")) << c.args;
        }
    }
    const CliResult g = Cli("get db.zud 1 1");
    ASSERT_EQ(0, g.exit) << g.err;
    EXPECT_EQ(Text(Payload(100, 1)), g.out);
}

TEST_F(CliTest, AbsentRecordsAndFilesExitOne)
{
    ASSERT_EQ(Cli("create db.zud").exit, 0);
    ASSERT_EQ(Cli("put db.zud 4 4", {'x'}).exit, 0);
    // Taken after the put, to show that a failed get writes nothing to the file.
    const std::vector<uint8_t> before = ReadBytes(dir / "db.zud");

    const CliResult get = Cli("get db.zud 4 5");
    EXPECT_EQ(get.exit, 1);
    EXPECT_EQ(get.out, "");
    EXPECT_EQ(get.err, "error 10020: no such record\n");
    EXPECT_EQ(ReadBytes(dir / "db.zud"), before);

    const CliResult rm1 = Cli("rm db.zud 4 4");
    EXPECT_EQ(rm1.exit, 0) << rm1.err;
    // The same command again: the first removal succeeded, so now there is nothing to remove, and
    // that is an error rather than a silent success.
    const CliResult rm2 = Cli("rm db.zud 4 4");
    EXPECT_EQ(rm2.exit, 1);
    EXPECT_EQ(rm2.err, "error 10020: no such record\n");
    EXPECT_EQ(Cli("get db.zud 4 4").exit, 1);

    const CliResult missing = Cli("stats nothing.zud");
    EXPECT_EQ(missing.exit, 1);
    // rfind with position 0 can match at the very start only, so a result of 0 means that the text
    // begins with this prefix. The other tests use the same idiom.
    EXPECT_EQ(missing.err.rfind("error 30002: ", 0), 0u) << missing.err;
    EXPECT_FALSE(Exists(dir / "nothing.zud"));

    const CliResult noInput = Cli("put db.zud 1 1 --file absent.bin");
    EXPECT_EQ(noInput.exit, 1);
    EXPECT_EQ(noInput.err.rfind("error 30002: ", 0), 0u) << noInput.err;
}

// A failing command's line names the code, what it means for which file,
// and what to do; the cause the system gave is kept.
TEST_F(CliTest, ErrorLinesExplainTheirCodeAndNameTheFile)
{
    ASSERT_EQ(Cli("create db.zud").exit, 0);
    ASSERT_EQ(Cli("put db.zud 4 4", {'x'}).exit, 0);
    // Of the four files that belong to such a database this is the only one present, so optimize
    // has to stop at main.ZUC.
    WriteBytes(dir / "main.ZUD", ReadBytes(dir / "db.zud"));
    // At 300 bytes it is longer than the 106 of an empty database; it is the content that does not
    // fit.
    WriteBytes(dir / "junk.zud", std::vector<uint8_t>(300, 'j'));
    // The 30000 codes carry the system's errno: 2, 21 and 28 give 30002, 30021 and 30028.
    // /dev/full is a Linux device on which every write fails for lack of space, so a full disk can
    // be tested without filling one.
    const struct {
        const char* args;
        const char* start; // the line's beginning
        std::vector<std::string> words; // further parts of the line
    } cases[] = {
        {"optimize main.ZUD", "error 30002: file error: No such file or directory. ",
         {dir / "main.ZUC", "does not exist: a database is four files", "--expert"}},
        {"stats junk.zud", "error 17003: ", {"junk.zud is not a Vellorix database", "left untouched"}},
        {"put db.zud 1 1 --file .", "error 30021: file error: Is a directory. ", {". is a folder"}},
        {"get db.zud 4 4 --file /dev/full", "error 30028: file error: No space left on device. ",
         {"/dev/full", "disk is full"}},
    };
    for (const auto& c : cases) {
        const CliResult r = Cli(c.args);
        EXPECT_EQ(r.exit, 1) << c.args;
        EXPECT_EQ(r.err.rfind(c.start, 0), 0u) << c.args << ": " << r.err;
        // Exactly one newline: the explanation is part of the error line and does not spread over
        // several.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        for (const std::string& w : c.words)
            EXPECT_NE(r.err.find(w), std::string::npos) << c.args << ": lacks " << w << ": " << r.err;
    }
}

// Every command names the file its failure was met on, whichever command
// it is: the maintenance commands as the record commands do.
TEST_F(CliTest, EveryCommandNamesTheFileItFailedOn)
{
    // Two rows need a good database, so that their failure lies with the other file: the dump that
    // cannot be written and the dump that cannot be read.
    ASSERT_EQ(Cli("create db.zud").exit, 0);
    const struct {
        const char* args;
        const char* file; // what the line names
    } cases[] = {
        {"copy missing.zud b.zud", "missing.zud does not exist"},
        {"salvage missing.zud -o b.zud", "missing.zud does not exist"},
        {"dump missing.zud", "missing.zud does not exist"},
        {"digest missing.zud", "missing.zud does not exist"},
        {"dump db.zud -o nofolder/out.dump", "nofolder/out.dump does not exist"},
        {"load db.zud missing.dump", "missing.dump does not exist"},
        {"get missing.zud 1 2", "missing.zud does not exist"},
    };
    for (const auto& c : cases) {
        const CliResult r = Cli(c.args);
        EXPECT_EQ(r.exit, 1) << c.args;
        EXPECT_EQ(r.err.rfind("error 30002: file error: No such file or directory. ", 0), 0u) << c.args << ": " << r.err;
        EXPECT_NE(r.err.find(c.file), std::string::npos) << c.args << ": " << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << c.args << ": " << r.err;
    }
    // Copy and salvage were given b.zud as their target, and a source that cannot be opened must
    // not leave one behind.
    EXPECT_FALSE(Exists(dir / "b.zud"));
}

// --wait takes decimal seconds on every command, and only those.
TEST_F(CliTest, EveryCommandTakesDecimalSecondsForWait)
{
    ASSERT_EQ(Cli("create db.zud").exit, 0);
    ASSERT_EQ(Cli("put db.zud 4 4", {'x'}).exit, 0);
    // The get needs record 4 4, and copy makes c.zud in its one successful run. The bad values
    // that follow are refused as usage errors.
    const char* const commands[] = {"check db.zud", "stats db.zud", "get db.zud 4 4", "ls db.zud",
                                    "digest db.zud", "copy db.zud c.zud", "testread db.zud"};
    for (const char* c : commands) {
        const std::string cmd = c;
        const CliResult ok = Cli(cmd + " --wait 0.5");
        EXPECT_EQ(ok.exit, 0) << cmd << ": " << ok.err;
        // The arguments pass through a shell, so '' arrives as an empty argument. -1 must be read
        // as a bad value for --wait and not as an option.
        for (const char* bad : {"x", "-1", "0.5s", "''"}) {
            const CliResult r = Cli(cmd + " --wait " + bad);
            EXPECT_EQ(r.exit, 2) << cmd << " --wait " << bad;
            EXPECT_NE(r.err.find("malformed SECONDS"), std::string::npos) << cmd << ": " << r.err;
        }
    }
}

// The usage text lists every command the program runs, each with the usage
// line its own --help shows.
TEST_F(CliTest, UsageListsEveryCommandAsItsHelpShowsIt)
{
    const std::string usage = Cli("--help").out;
    // The names are written out here, so a new command is covered only once it is added to this
    // list.
    for (const char* c : {"diagnose", "optimize", "testread", "createdb", "testdb", "xtest", "create", "stats", "put",
                          "get", "rm", "ls", "check", "salvage", "copy", "dump", "load", "digest"}) {
        const std::string help = Cli(std::string(c) + " --help").out;
        ASSERT_EQ(help.rfind("usage: zutools-cli ", 0), 0u) << c;
        // 19 is the length of "usage: zutools-cli ", so what remains is the command with its
        // arguments up to the end of the first line.
        const std::string line = help.substr(19, help.find('\n') - 19);
        // The newline and two spaces tie the match to the start of an entry, so a mention of the
        // command inside other text does not count.
        EXPECT_NE(usage.find("\n  " + line), std::string::npos) << c << ": " << line;
    }
}

// After each file's self-test the pane (here stdout) says what it found:
// a wrong size in an index entry is mended, and the next run finds it healthy.
TEST_F(CliTest, DiagnosisSaysPerFileWhatItFound)
{
    ASSERT_EQ(Cli("create d.zud").exit, 0);
    for (int oid = 1; oid <= 5; ++oid)
        ASSERT_EQ(Cli("put d.zud 1 " + std::to_string(oid), std::vector<uint8_t>(100, 'v')).exit, 0);
    std::vector<uint8_t> b = ReadBytes(dir / "d.zud");
    uint64_t indexOfs = 0;
    // Reads the 8-byte index offset at byte 18 from its highest byte down. Each turn shifts the
    // value by 8 bits and adds the next lower byte.
    for (int i = 7; i >= 0; --i)
        indexOfs = indexOfs << 8 | b[18 + static_cast<size_t>(i)];
    // Size of the first entry of page 0: 99 instead of 100.
    PutLE(b, static_cast<size_t>(indexOfs) + 4 + 28 + 20, 99, 4);
    // The first 4 of the added bytes skip the INDX mark. The record itself still has 100 bytes, so
    // index and data now disagree.
    WriteBytes(dir / "d.zud", b);

    const CliResult first = Cli("diagnose d.zud --expert");
    EXPECT_EQ(first.exit, 0) << first.err;
    // The newlines on both sides make this a match of a whole line. A successful repair counts as
    // success, so the exit status above is 0.
    EXPECT_NE(first.out.find("\nd.zud: repaired, original kept as d.zud.damaged\n"), std::string::npos) << first.out;
    // The first run has rewritten the file, so the same command must now find nothing to mend.
    const CliResult second = Cli("diagnose d.zud --expert");
    EXPECT_NE(second.out.find("\nd.zud: healthy\n"), std::string::npos) << second.out;
}

TEST_F(CliTest, ListsInSelectorOrderOrInFileOrder)
{
    ASSERT_EQ(Cli("create db.zud").exit, 0);
    // Stored out of order on purpose, so the two listings differ. Each size is also the seed of
    // its payload, and 0x1 0x28 is the record listed as 1 40.
    const struct {
        const char* sel;
        uint32_t size;
    } puts[] = {{"2 5", 1}, {"1 30", 300}, {"1 10", 100}, {"1 20", 0}, {"0x1 0x28", 40}};
    for (const auto& p : puts)
        ASSERT_EQ(Cli(std::string("put db.zud ") + p.sel, Payload(p.size, p.size)).exit, 0) << p.sel;
    const std::vector<uint8_t> before = ReadBytes(dir / "db.zud");

    struct Case {
        const char* args;
        const char* want;
    };
    // By default the lines are sorted by class and then object number. With --sequential they come
    // as they were put: 30, 10, 20, 40. The empty record 1 20 is listed with size 0, and a class
    // without records gives no output and no error.
    const Case cases[] = {
        {"ls db.zud", "1 10 100\n1 20 0\n1 30 300\n1 40 40\n2 5 1\n"},
        {"ls db.zud 1", "1 10 100\n1 20 0\n1 30 300\n1 40 40\n"},
        {"ls db.zud 0x2", "2 5 1\n"},
        {"ls db.zud 9", ""},
        {"ls db.zud 1 --sequential", "1 30 300\n1 10 100\n1 20 0\n1 40 40\n"},
    };
    for (const auto& c : cases) {
        const CliResult r = Cli(c.args);
        EXPECT_EQ(r.exit, 0) << c.args << ": " << r.err;
        EXPECT_EQ(r.out, c.want) << c.args;
    }
    // Reading commands leave a healthy database as it was.
    Cli("get db.zud 1 10");
    Cli("stats db.zud");
    EXPECT_EQ(ReadBytes(dir / "db.zud"), before);
}

TEST_F(CliTest, StatsPrintsTheTenLinesAndWhatARebuildReclaims)
{
    struct Case {
        const char* create;
        const char* flags;
    };
    // Both rows create db.zud anew, so the second also starts from an empty database and its
    // counters must be zero again.
    const Case cases[] = {{"create db.zud", "0"}, {"create db.zud --compress", "1"}};
    for (const auto& c : cases) {
        ASSERT_EQ(Cli(c.create).exit, 0);
        const CliResult r = Cli("stats db.zud");
        ASSERT_EQ(r.exit, 0) << r.err;
        std::vector<std::string> lines;
        size_t start = 0;
        // start moves past each newline found. Text after the last newline would not become a
        // line, and start would then stay short of the output's size, which the check below the
        // count detects.
        for (size_t nl; (nl = r.out.find('\n', start)) != std::string::npos; start = nl + 1)
            lines.push_back(r.out.substr(start, nl - start));
        // Fatal, because the checks below index lines up to 10.
        ASSERT_EQ(lines.size(), 11u) << r.out;
        EXPECT_EQ(start, r.out.size()) << "the output ends with a full line";
        EXPECT_EQ(lines[0], "  Version.........: 3.0");
        EXPECT_EQ(lines[1], "  File Size.......: 106");
        EXPECT_EQ(lines[2], std::string("  Flags...........: ") + c.flags);
        EXPECT_EQ(lines[3], "  Allocations.....: 0");
        EXPECT_EQ(lines[4], "  Removes.........: 0");
        EXPECT_EQ(lines[5], "  ReAllocs........: 0");
        EXPECT_EQ(lines[6], "  Set Operations..: 0");
        EXPECT_EQ(lines[7], "  Get Operations..: 0");
        // The date differs from run to run, so only its label and the presence of something after
        // it are checked.
        EXPECT_EQ(lines[8].rfind("  Last Optimized..: ", 0), 0u) << lines[8];
        EXPECT_GT(lines[8].size(), std::string("  Last Optimized..: ").size()) << "a date is printed";
        EXPECT_EQ(lines[9], "  OC..............: 0");
        // An empty database is as dense as a rebuild would make it.
        EXPECT_EQ(lines[10], "Reclaimable.....: 0");
    }
}

// put refuses what no record can be as a usage error, before it opens the
// database: the reserved selector and a room for growth beyond 0..100 %.
TEST_F(CliTest, PutRefusesTheReservedSelectorAndAnOutOfRangeSlack)
{
    ASSERT_EQ(Cli("create db.zud").exit, 0);
    const std::vector<uint8_t> before = ReadBytes(dir / "db.zud");
    // Rows that must be refused come first. They are compared with bytes taken once before the
    // loop, so a successful put placed above them would make them fail.
    const struct {
        const char* args;
        int exit;
        const char* err; // a part of stderr
    } cases[] = {
        {"put db.zud 0 0", 2, "selector 0 0 is reserved"},
        {"put db.zud 0x0 0x0", 2, "selector 0 0 is reserved"},
        {"put db.zud 1 1 --slack 101", 2, "PCT out of range: 101"},
        {"put db.zud 1 1 --slack 10000", 2, "PCT out of range: 10000"},
        {"put db.zud 1 1 --slack 99999999999", 2, "PCT out of range"},
        {"put db.zud 1 1 --slack -1", 2, "malformed PCT"},
        {"put db.zud 0 1 --slack 0", 0, ""},
        {"put db.zud 1 0 --slack 100", 0, ""},
    };
    for (const auto& c : cases) {
        const CliResult r = Cli(c.args, {'v'});
        EXPECT_EQ(r.exit, c.exit) << c.args << ": " << r.err;
        // An empty err is found in any text, so the successful rows pass here without a branch of
        // their own.
        EXPECT_NE(r.err.find(c.err), std::string::npos) << c.args << ": " << r.err;
        if (c.exit == 2) {
            EXPECT_EQ(ReadBytes(dir / "db.zud"), before) << c.args;
        }
    }
    EXPECT_EQ(Cli("get db.zud 0 1").out, "v");
    EXPECT_EQ(Cli("get db.zud 1 0").out, "v");
}

// X Test prints its counts whatever the walk met, and fails when they cannot
// be trusted: no database, a damaged header, a chain that breaks early or
// that goes on from a record header whose Alloc cannot be true.
TEST_F(CliTest, XTestKeepsItsCountsAndFailsWhenTheyAreShort)
{
    ASSERT_EQ(Cli("create db.zud").exit, 0);
    for (int oid = 1; oid <= 10; ++oid)
        ASSERT_EQ(Cli("put db.zud 1 " + std::to_string(oid) + " --slack 0", std::vector<uint8_t>(100, 'r')).exit, 0);
    const std::vector<uint8_t> good = ReadBytes(dir / "db.zud");
    // The fifth record's header: each record takes 23 + 100 bytes.
    const size_t fifth = 102 + 4 * 123;
    const struct {
        const char* name;
        std::function<void(std::vector<uint8_t>&)> damage;
        const char* counts;
        const char* err; // the start of stderr, "" for none
    } cases[] = {
        {"healthy", [](std::vector<uint8_t>&) {}, "10 records found. 0 free entries in file", ""},
        {"Alloc too large", [fifth](std::vector<uint8_t>& b) { PutLE(b, fifth + 11, 100000, 4); },
         "5 records found. 0 free entries in file", "error 17002: "},
        {"Alloc too small", [fifth](std::vector<uint8_t>& b) { PutLE(b, fifth + 11, 50, 4); },
         "5 records found. 0 free entries in file", "error 17002: "},
        // A chain that jumps from one record header exactly onto a later one
        // looks whole; the index names the records it jumped over.
        {"Alloc jumps over the next record", [fifth](std::vector<uint8_t>& b) { PutLE(b, fifth + 11, 100 + 123, 4); },
         "5 records found. 0 free entries in file", "error 17002: "},
        {"Alloc jumps over four records", [fifth](std::vector<uint8_t>& b) { PutLE(b, fifth + 11, 100 + 4 * 123, 4); },
         "5 records found. 0 free entries in file", "error 17002: "},
        {"header checksum", [](std::vector<uint8_t>& b) { b[46] ^= 0xFF; }, "10 records found. 0 free entries in file",
         "error 17000: "},
        {"text file", [](std::vector<uint8_t>& b) { b.assign(300, 't'); }, "0 records found. 0 free entries in file",
         "error 17003: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> b = good;
        c.damage(b);
        WriteBytes(dir / "x.zud", b);
        const CliResult r = Cli("xtest x.zud");
        EXPECT_EQ(r.out.rfind(std::string(c.counts) + "\nTime: ", 0), 0u) << r.out;
        EXPECT_EQ(r.exit, *c.err ? 1 : 0) << r.err;
        EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
        EXPECT_EQ(ReadBytes(dir / "x.zud"), b) << "X Test only reads";
    }
}

// createdb and testdb stop at a failed create or open: one pane line with
// the code, then the error line, not a line for every later call.
TEST_F(CliTest, CreateDbAndTestDbStopWhenTheDatabaseCannotBeMade)
{
    // A path below a regular file fails with errno 20, a path below an absent folder with errno 2,
    // which gives the two codes in the table.
    WriteBytes(dir / "plain", Bytes("a file, not a folder"));
    const struct {
        const char* args;
        const char* out;
        const char* err;
    } cases[] = {
        {"createdb --records 10 --db plain/t.zud", "Error 30020\n", "error 30020: "},
        {"testdb --db missing/t.zud", "Error 30002\n", "error 30002: "},
    };
    for (const auto& c : cases) {
        const CliResult r = Cli(c.args);
        EXPECT_EQ(r.exit, 1) << c.args;
        // Compared in full rather than by its start, so a second line from a later call would fail
        // the test.
        EXPECT_EQ(r.out, c.out) << c.args;
        EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << c.args << ": " << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
}

// A journal the open cannot replay is removed by that open: its error line
// says so, and the next open goes on without it.
TEST_F(CliTest, ADamagedJournalIsReportedOnceAndTheNextOpenGoesOn)
{
    ASSERT_EQ(Cli("create db.zud").exit, 0);
    ASSERT_EQ(Cli("put db.zud 1 1", {'a'}).exit, 0);
    // A journal made by hand: bytes that mark it as pending, followed by text that is no saved
    // data. The open therefore sees work to replay and fails at it.
    std::vector<uint8_t> journal(263, 0);
    journal[0] = 0xFF, journal[1] = 0xFE, journal[2] = 0xFE, journal[4] = 1, journal[6] = 1; // pending
    const std::vector<uint8_t> garbage = Bytes("garbage where a saved stretch should be");
    journal.insert(journal.end(), garbage.begin(), garbage.end());
    WriteBytes(dir / "db.zud.jou", journal);

    // check reports the journal and leaves it in place: the put that follows still meets it.
    const CliResult check = Cli("check db.zud");
    EXPECT_EQ(check.exit, 1);
    EXPECT_NE(check.out.find("journal damaged: a writable open would refuse it"), std::string::npos) << check.out;

    CliResult r = Cli("put db.zud 1 2", {'b'});
    EXPECT_EQ(r.exit, 1);
    EXPECT_EQ(r.err.rfind("error 10503: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("the journal has been removed"), std::string::npos) << r.err;
    EXPECT_FALSE(Exists(dir / "db.zud.jou"));
    // The very command that was refused now succeeds, since the refusal removed its own cause.
    r = Cli("put db.zud 1 2", {'b'});
    EXPECT_EQ(r.exit, 0) << r.err;
    // The record stored before the journal appeared has survived both opens.
    EXPECT_EQ(Cli("get db.zud 1 1").out, "a");
}

// A damaged database that a reading command would have to repair, opened by
// a user who may not write it or its folder: the error says that, not the
// write that failed, and nothing changes.
TEST_F(CliTest, ADamagedDatabaseTheUserMayOnlyReadIsNamedAsSuch)
{
    // The reader: this user when it is not the superuser (whom file modes do
    // not stop), else an unprivileged one.
    std::string as;
    // The user and group number 65534 own nothing here, and --clear-groups drops the extra groups
    // that could still give access.
    if (::geteuid() == 0) {
        if (std::system("command -v setpriv >/dev/null 2>&1") != 0)
            GTEST_SKIP() << "no setpriv to run as an unprivileged user";
        as = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
    }
    ASSERT_EQ(Cli("create r.zud").exit, 0);
    ASSERT_EQ(Cli("put r.zud 1 1", {'a'}).exit, 0);
    PatchBytes(dir / "r.zud", 46, {0xEE}); // the header checksum no longer fits
    const std::vector<uint8_t> before = ReadBytes(dir / "r.zud");
    // Done after the patch, because the write bits are needed for it when the test does not run as
    // the superuser.
    ASSERT_EQ(::chmod((dir / "r.zud").c_str(), 0444), 0);
    // The repair fails at a write, or cannot start: either way the line
    // gives the damage's code (17000 here, or 17002 in place of the write's
    // error) and says why it stays.
    const struct {
        const char* name;
        bool folderWritable;
    } cases[] = {{"file read-only", true}, {"file and folder read-only", false}};
    const char* const commands[] = {"stats r.zud", "ls r.zud", "get r.zud 1 1", "digest r.zud", "dump r.zud",
                                    "testread r.zud"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An ordinary user owns the folder, so its mode bits decide whether files can be made in
        // it. For the superuser the folder is handed to 65534 or back to 0 instead, and under mode
        // 0755 only the owner may write.
        if (as.empty()) {
            ASSERT_EQ(::chmod(dir.path().c_str(), c.folderWritable ? 0755 : 0555), 0);
        } else {
            ASSERT_EQ(::chown(dir.path().c_str(), c.folderWritable ? 65534 : 0, c.folderWritable ? 65534 : 0), 0);
            ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
        }
        for (const char* args : commands) {
            // Output goes beside the folder, which the reader may not write.
            const std::string out = dir.path() + ".out", err = dir.path() + ".err";
            // Built by hand instead of through Cli, which writes .in into the folder and has no
            // place for the setpriv prefix. The shell opens the redirections as the current user
            // before the program runs with fewer rights, so the output can be written in both
            // cases.
            const std::string cmd = "cd '" + dir.path() + "' && XDG_CONFIG_HOME=/nonexistent TMPDIR='" +
                                    dir.path() + "' " + as + "'" + std::string(std::getenv("VLX_CLI")) + "' " + args +
                                    " </dev/null >'" + out + "' 2>'" + err + "'";
            // std::system returns a wait status, not an exit code, so WIFEXITED has to hold before
            // WEXITSTATUS means anything.
            const int status = std::system(cmd.c_str());
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << args;
            const std::string text = ReadText(err);
            EXPECT_TRUE(text.rfind("error 17000: ", 0) == 0 || text.rfind("error 17002: ", 0) == 0) << args << ": "
                                                                                                     << text;
            EXPECT_NE(text.find(". r.zud is damaged and cannot be repaired without write access"), std::string::npos)
                << args << ": " << text;
            EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
            ::unlink(out.c_str());
            ::unlink(err.c_str());
        }
        // None of the six commands may have changed the file, not even by a repair that began and
        // then failed.
        EXPECT_EQ(ReadBytes(dir / "r.zud"), before);
    }
    // Owner and modes are restored at the end, since the files in the folder can be deleted only
    // with write access to it.
    if (!as.empty()) {
        ASSERT_EQ(::chown(dir.path().c_str(), 0, 0), 0);
    }
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod((dir / "r.zud").c_str(), 0644), 0);
    EXPECT_EQ(ReadBytes(dir / "r.zud"), before);
}

// A name that holds no regular file (a FIFO, a socket, a link to a device)
// is refused at once by every command that opens it, and left as it is; a
// folder walk passes over it. Opening a FIFO waits for a writer: a command
// that opened one as a database would never end.
TEST_F(CliTest, NamesThatHoldNoRegularFileAreRefusedWithoutAWait)
{
    ASSERT_EQ(Cli("create good.zud").exit, 0);
    ASSERT_EQ(::mkfifo((dir / "fifo.zud").c_str(), 0644), 0);
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    const std::string sockPath = dir / "sock.zud";
    ASSERT_LT(sockPath.size(), sizeof addr.sun_path);
    std::copy(sockPath.begin(), sockPath.end(), addr.sun_path);
    ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::symlink("/dev/null", (dir / "device.zud").c_str()), 0);

    const struct {
        const char* args; // NAME stands for the refused file
        int exit;
        const char* err; // the start of stderr
    } commands[] = {
        {"check NAME", 4, ""},
        {"check NAME --quick", 4, ""},
        {"ls NAME", 1, "error 17003: "},
        {"get NAME 1 1", 1, "error 17003: "},
        {"stats NAME", 1, "error 17003: "},
        {"dump NAME -o d.out", 1, "error 17003: "},
        {"digest NAME", 1, "error 17003: "},
        {"salvage NAME -o s.zud", 4, "error 17003: "},
        {"copy NAME c.zud", 1, "error 17003: "},
        {"xtest NAME", 1, "error 17003: "},
        {"testread NAME", 1, "error 17003: "},
        {"put NAME 1 1", 1, "error 17003: "},
        {"rm NAME 1 1", 1, "error 17003: "},
        {"optimize NAME --expert", 1, "error 17003: "},
        {"diagnose NAME --expert", 1, "error 17003: "},
    };
    for (const char* name : {"fifo.zud", "sock.zud", "device.zud"}) {
        for (const auto& c : commands) {
            std::string args = c.args;
            args.replace(args.find("NAME"), 4, name);
            SCOPED_TRACE(args);
            const CliResult r = RunCli(dir.path(), args, "/dev/null", 20);
            EXPECT_EQ(r.exit, c.exit) << r.out << r.err;
            EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
            // The sentence says what the name holds, not a wrong header.
            if (*c.err) {
                EXPECT_NE(r.err.find("is not a regular file"), std::string::npos) << r.err;
            }
            if (args.rfind("check", 0) == 0) {
                EXPECT_EQ(r.out, std::string(name) + ": not-a-database, 0 records\n  not a regular file\n");
            }
        }
        struct stat st {};
        ASSERT_EQ(::lstat((dir / name).c_str(), &st), 0);
        EXPECT_FALSE(S_ISREG(st.st_mode)) << name << " left as it is";
    }
    for (const char* made : {"d.out", "s.zud", "c.zud"})
        EXPECT_FALSE(Exists(dir / made)) << made;

    // A folder walk checks the database beside them and passes over the rest.
    for (const char* args : {"check .", "check . -j 3", "check . --json"}) {
        SCOPED_TRACE(args);
        const CliResult r = RunCli(dir.path(), args, "/dev/null", 20);
        EXPECT_EQ(r.exit, 0) << r.err;
        EXPECT_NE(r.out.find("good.zud"), std::string::npos) << r.out;
        for (const char* name : {"fifo.zud", "sock.zud"})
            EXPECT_EQ(r.out.find(name), std::string::npos) << r.out;
    }
    ::close(sock);
}

} // namespace
} // namespace vlx::test
