// zutools-cli on a live database: the reading and copying commands run while
// another process keeps writing, each answering from one state of the
// database; optimize and the self-test's repairs run under the writer
// without its noticing; --wait bounds the wait for a program that holds the
// database exclusively.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <openssl/sha.h>
#include <set>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "TestUtil.h"

namespace vlx::test {
namespace {

// The states the writer goes through. State g holds class 1, OIDs 1..kGroup,
// and class 2, OIDs 1..g % 5, every record written by generation g with a
// size that changes from one generation to the next. Each generation is one
// batch: a reader that mixes two of them sees records of two generations.
constexpr uint32_t kGroup = 40;
constexpr size_t kHead = 18;

uint32_t SizeOf(uint32_t gen, uint16_t cls, uint32_t oid)
{
    return 600 + (gen * 7 + oid * 13 + cls * 101) % 2500;
}

// A payload that names what it is: "LIVE", class, OID, generation and size,
// then bytes that follow from them.
std::vector<uint8_t> LivePayload(uint32_t gen, uint16_t cls, uint32_t oid)
{
    const uint32_t size = SizeOf(gen, cls, oid);
    std::vector<uint8_t> p(size);
    p[0] = 'L', p[1] = 'I', p[2] = 'V', p[3] = 'E';
    Put16(p.data() + 4, cls);
    Put32(p.data() + 6, oid);
    Put32(p.data() + 10, gen);
    Put32(p.data() + 14, size);
    for (uint32_t i = kHead; i < size; ++i)
        p[i] = static_cast<uint8_t>(oid * 31 + gen * 17 + i);
    return p;
}

// The generation a payload of sel carries; -1 when the payload is not one
// the writer made for sel.
int64_t GenerationOf(const Sel& sel, const std::vector<uint8_t>& p)
{
    if (p.size() < kHead || p[0] != 'L' || p[1] != 'I' || p[2] != 'V' || p[3] != 'E' ||
        Get16(p.data() + 4) != sel.Class || Get32(p.data() + 6) != sel.Oid)
        return -1;
    const uint32_t gen = Get32(p.data() + 10);
    return LivePayload(gen, sel.Class, sel.Oid) == p ? gen : -1;
}

using State = std::map<Sel, std::vector<uint8_t>>;

State StateOf(uint32_t gen)
{
    State s;
    for (uint32_t oid = 1; oid <= kGroup; ++oid)
        s[Sel(1, oid)] = LivePayload(gen, 1, oid);
    for (uint32_t oid = 1; oid <= gen % 5; ++oid)
        s[Sel(2, oid)] = LivePayload(gen, 2, oid);
    return s;
}

// The batch that turns state gen - 1 into state gen.
void StepBatch(uint32_t gen, CVEKBlobDB::CBatch& batch)
{
    batch.Clear();
    for (const auto& kv : StateOf(gen))
        batch.Set(kv.first, kv.second.data(), static_cast<uint32_t>(kv.second.size()), 0);
    for (uint32_t oid = gen % 5 + 1; gen > 0 && oid <= (gen - 1) % 5; ++oid)
        batch.Remove(Sel(2, oid));
}

std::string DigestOf(const State& s)
{
    std::vector<uint8_t> all;
    for (const auto& kv : s) {
        uint8_t head[10];
        Put16(head, kv.first.Class);
        Put32(head + 2, kv.first.Oid);
        Put32(head + 6, static_cast<uint32_t>(kv.second.size()));
        all.insert(all.end(), head, head + sizeof head);
        all.insert(all.end(), kv.second.begin(), kv.second.end());
    }
    unsigned char md[SHA256_DIGEST_LENGTH];
    SHA256(all.data(), all.size(), md);
    std::string hex;
    char two[3];
    for (unsigned char c : md) {
        std::snprintf(two, sizeof two, "%02x", c);
        hex += two;
    }
    return hex;
}

// Every record of the database at path, read through a handle of its own.
State ReadAll(const std::string& path)
{
    State s;
    CVEKBlobDB db;
    EXPECT_EQ(db.Open(path, true), kOk) << path;
    CVEKBlobDB::CReadHold hold(db);
    (void)db.ForEachRecord([&](const Sel& sel, uint32_t size) {
        std::vector<uint8_t> p(size);
        EXPECT_EQ(db.Get(sel, p.data()), kOk);
        s[sel] = p;
        return true;
    });
    return s;
}

// The generation whose state s is; -1 when s is no state of the writer.
int64_t WhichState(const State& s)
{
    const auto first = s.find(Sel(1, 1));
    if (first == s.end())
        return -1;
    const int64_t gen = GenerationOf(first->first, first->second);
    return gen >= 0 && StateOf(static_cast<uint32_t>(gen)) == s ? gen : -1;
}

class LiveCli : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_cli = CliProgram();
        ASSERT_FALSE(m_cli.empty()) << "VLX_CLI is not set";
        db = dir / "live.zud";
        CVEKBlobDB e;
        ASSERT_EQ(e.Create(db, 0), kOk);
        CVEKBlobDB::CBatch batch;
        StepBatch(0, batch);
        ASSERT_EQ(e.WriteBatch(batch), kOk);
        ASSERT_EQ(e.Close(), kOk);
    }
    void TearDown() override { StopWriter(); }

    CliResult Cli(const std::string& args)
    {
        return RunCli(dir.path(), args);
    }

    // A child process that writes generation after generation into the
    // database through a shared handle until the file "stop" appears. It
    // leaves the last generation it committed in "gen", and ends with 1 at
    // the first operation that fails (its code in "failed").
    void StartWriter()
    {
        const std::string path = db, folder = dir.path();
        m_writer = ::fork();
        ASSERT_GE(m_writer, 0);
        if (m_writer != 0) {
            // Under way once its first generation is in.
            for (int i = 0; i < 20000 && !Exists(dir / "started"); ++i)
                ::usleep(500);
            ASSERT_TRUE(Exists(dir / "started"));
            return;
        }
        int code = 0;
        uint32_t gen = 0;
        {
            CVEKBlobDB w;
            uint32_t r = w.Open(path, false);
            CVEKBlobDB::CBatch batch;
            while (r == kOk && !Exists(folder + "/stop")) {
                StepBatch(gen + 1, batch);
                r = w.WriteBatch(batch);
                if (r == kOk && ++gen == 1)
                    WriteBytes(folder + "/started", {});
            }
            if (r == kOk)
                r = w.Close();
            if (r != kOk) {
                const std::string text = std::to_string(r) + " after generation " + std::to_string(gen);
                WriteBytes(folder + "/failed", std::vector<uint8_t>(text.begin(), text.end()));
                code = 1;
            }
        }
        const std::string last = std::to_string(gen);
        WriteBytes(folder + "/gen", std::vector<uint8_t>(last.begin(), last.end()));
        ::_exit(code);
    }
    // Stops the writer; its exit status (0: it never met a failure).
    int StopWriter()
    {
        if (m_writer <= 0)
            return -1;
        WriteBytes(dir / "stop", {});
        int status = 0;
        const bool reaped = ::waitpid(m_writer, &status, 0) == m_writer;
        m_writer = -1;
        return reaped && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    uint32_t LastGeneration() const { return static_cast<uint32_t>(std::stoul(ReadText(dir / "gen"))); }

    ScratchDir dir;
    std::string db;

private:
    std::string m_cli;
    pid_t m_writer = -1;
};

// Each reading or copying command, run again and again while the writer
// commits generation after generation: it succeeds, and what it says is the
// whole of one generation's state, never a mix.
TEST_F(LiveCli, ReadingCommandsAnswerFromOneStateWhileAWriterWrites)
{
    const struct {
        const char* Name;
        std::string Args;
        // Checks the run's output: empty when it shows one state.
        std::function<std::string(const CliResult&)> OneState;
    } cases[] = {
        {"check", "check live.zud",
         [](const CliResult& r) -> std::string {
             // Its record count is that of a state: 40 to 44 records.
             for (uint32_t n = kGroup; n < kGroup + 5; ++n)
                 if (r.out == "live.zud: ok, " + std::to_string(n) + " records\n")
                     return "";
             return "not healthy: " + r.out;
         }},
        {"digest", "digest live.zud",
         [this](const CliResult& r) -> std::string {
             // The state digested is at most the one the database is in now.
             const std::string hex = r.out.substr(0, r.out.find(' '));
             const int64_t now = WhichState(ReadAll(db));
             for (int64_t g = now; g >= 0; --g) {
                 const State s = StateOf(static_cast<uint32_t>(g));
                 if (DigestOf(s) == hex)
                     return r.out == hex + "  " + std::to_string(s.size()) + " records\n" ? "" : "count: " + r.out;
             }
             return "the digest of no state: " + r.out;
         }},
        {"copy", "copy live.zud copied.zud",
         [this](const CliResult&) -> std::string {
             const State s = ReadAll(dir / "copied.zud");
             std::remove((dir / "copied.zud").c_str());
             return WhichState(s) >= 0 ? "" : "the copy holds no state of the writer";
         }},
        {"dump", "dump live.zud -o live.dump",
         [this](const CliResult&) -> std::string {
             std::remove((dir / "loaded.zud").c_str());
             const CliResult load = Cli("load loaded.zud live.dump");
             if (load.exit != 0)
                 return "load: " + load.err;
             return WhichState(ReadAll(dir / "loaded.zud")) >= 0 ? "" : "the dump holds no state of the writer";
         }},
        {"ls of a class", "ls live.zud 1",
         [](const CliResult& r) -> std::string {
             // The sizes of one generation.
             const size_t sp = r.out.find(' ', 2);
             const uint32_t size1 = static_cast<uint32_t>(std::stoul(r.out.substr(sp + 1)));
             for (uint32_t g = 0; g < 2500; ++g) {
                 if (SizeOf(g, 1, 1) != size1)
                     continue;
                 std::string want;
                 for (uint32_t oid = 1; oid <= kGroup; ++oid)
                     want += "1 " + std::to_string(oid) + " " + std::to_string(SizeOf(g, 1, oid)) + "\n";
                 if (want == r.out)
                     return "";
             }
             return "the sizes of no generation:\n" + r.out;
         }},
        {"ls", "ls live.zud --json",
         [](const CliResult& r) -> std::string {
             const size_t lines = static_cast<size_t>(std::count(r.out.begin(), r.out.end(), '\n'));
             return lines >= kGroup && lines < kGroup + 5 ? "" : "a listing of no state:\n" + r.out;
         }},
        {"get", "get live.zud 1 7 --file got",
         [this](const CliResult&) -> std::string {
             return GenerationOf(Sel(1, 7), ReadBytes(dir / "got")) >= 0 ? "" : "not one version of 1.7";
         }},
        {"stats", "stats live.zud",
         [](const CliResult& r) -> std::string {
             return r.out.find("  Set Operations..: ") != std::string::npos ? "" : "no statistics block: " + r.out;
         }},
        {"testread", "testread live.zud",
         [](const CliResult& r) -> std::string {
             return r.out.find("Diagnosis completed without errors") != std::string::npos ? "" : "errors: " + r.out;
         }},
    };
    StartWriter();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        for (int run = 0; run < 4; ++run) {
            const CliResult r = Cli(c.Args);
            EXPECT_EQ(r.exit, 0) << r.err << r.out;
            EXPECT_EQ(c.OneState(r), "") << "run " << run;
        }
    }
    const uint32_t before = static_cast<uint32_t>(GenerationOf(Sel(1, 1), ReadAll(db)[Sel(1, 1)]));
    EXPECT_EQ(StopWriter(), 0) << ReadText(dir / "failed");
    EXPECT_GT(before, 0u) << "the writer wrote while the commands ran";
    EXPECT_EQ(WhichState(ReadAll(db)), static_cast<int64_t>(LastGeneration()));
    EXPECT_FALSE(Exists(db + ".zushm")) << "the last one to leave removes the meeting file";
}

// optimize, and diagnose with its self-test, rebuild or check a database
// that a writer keeps writing: they wait for the writer's batch in flight,
// the writer waits for them and goes on with the new file, never seeing a
// failure, and every generation it committed is there afterwards.
TEST_F(LiveCli, OptimizeAndTheSelfTestRunUnderAWriterThatCarriesOn)
{
    const struct {
        const char* Name;
        const char* Args;
    } cases[] = {
        {"optimize", "optimize live.zud --expert"},
        {"diagnose", "diagnose live.zud --expert --yes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        std::remove((dir / "stop").c_str());
        std::remove((dir / "started").c_str());
        StartWriter();
        for (int run = 0; run < 3; ++run) {
            const CliResult r = Cli(c.Args);
            EXPECT_EQ(r.exit, 0) << r.err << r.out;
        }
        ASSERT_EQ(StopWriter(), 0) << ReadText(dir / "failed");
        EXPECT_EQ(WhichState(ReadAll(db)), static_cast<int64_t>(LastGeneration()));
        EXPECT_EQ(Cli("check live.zud").exit, 0);
        EXPECT_FALSE(Exists(db + ".old"));
        EXPECT_FALSE(Exists(db + ".log")) << "no self-repair was needed";
    }
}

// A handle that removed records and has not synced since leaves their
// headers in use with no entry naming them, as a killed remover does. Every
// command calls that database healthy: check says ok with its note, copy
// succeeds, the self-test counts no error and no rebuild keeps it as
// damaged; once the handle syncs, the note is gone.
TEST_F(LiveCli, RemovalsWaitingForTheRemoversSyncAreHealthyToEveryCommand)
{
    CVEKBlobDB h;
    ASSERT_EQ(h.Open(db, false), kOk);
    const size_t before = ReadAll(db).size();
    const auto removeOne = [&](uint32_t oid) { ASSERT_EQ(h.Remove(Sel(1, oid)), kOk); };
    removeOne(3);
    const std::string records = std::to_string(before - 1) + " records";
    CliResult r = Cli("check live.zud");
    EXPECT_EQ(r.exit, 0) << r.out;
    EXPECT_EQ(r.out, "live.zud: ok, " + records +
                         "\n  1 records in use that no entry names (a removal's or a write's not yet settled): "
                         "settled by the next writable open\n");
    r = Cli("copy live.zud copy.zud");
    EXPECT_EQ(r.exit, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(ReadAll(dir / "copy.zud"), ReadAll(db));
    for (const char* args : {"diagnose live.zud --expert --yes", "optimize live.zud --expert"}) {
        SCOPED_TRACE(args);
        removeOne(args[0] == 'd' ? 5 : 7);
        r = Cli(args);
        EXPECT_EQ(r.exit, 0) << r.out << r.err;
        EXPECT_FALSE(Exists(db + ".damaged"));
        EXPECT_FALSE(Exists(db + ".log"));
    }
    if (::testing::Test::HasFailure())
        return;
    ASSERT_EQ(h.Flush(), kOk);
    r = Cli("check live.zud");
    EXPECT_EQ(r.out, "live.zud: ok, " + std::to_string(before - 3) + " records\n");
    ASSERT_EQ(h.Close(), kOk);
}

// --wait bounds how long a command waits for a program that holds the
// database exclusively: past it, the "in use" answer.
TEST_F(LiveCli, WaitBoundsTheWaitForAnExclusiveHolder)
{
    const struct {
        const char* Args;
        int Exit;
        const char* Says; // on stdout for check, stderr otherwise
        double AtLeast;   // seconds waited
    } cases[] = {
        {"check live.zud --wait 1", 3, "live.zud: in-use, 0 records\n", 1.0},
        {"check live.zud --wait 0.5", 3, "live.zud: in-use, 0 records\n", 0.5},
        {"ls live.zud --wait 1", 1, "error 17022: the database is in use by another program", 1.0},
        {"copy live.zud c.zud --wait 1", 1, "error 17022: the database is in use by another program\n", 1.0},
    };
    CVEKBlobDB holder;
    holder.SetExclusive(true);
    ASSERT_EQ(holder.Open(db, false), kOk);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Args);
        const auto t0 = std::chrono::steady_clock::now();
        const CliResult r = Cli(c.Args);
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        EXPECT_EQ(r.exit, c.Exit) << r.err;
        EXPECT_NE((c.Exit == 3 ? r.out : r.err).find(c.Says), std::string::npos) << r.out << r.err;
        // It waited for the holder, and no longer than it was told to
        // (a turn among sharing handles would have waited 10 s).
        EXPECT_GE(took, c.AtLeast);
        EXPECT_LT(took, 8.0);
    }
    EXPECT_FALSE(Exists(dir / "c.zud"));
}

} // namespace
} // namespace vlx::test
