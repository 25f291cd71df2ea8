// zutools-cli on many database files: -j N keeps the output and exit status
// of one file after the other, optimize and diagnose take several databases,
// stats says what a rebuild would reclaim and optimize --if-reclaim
// rebuilds only where that pays.
#include <cstdlib>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <vector>

#include "TestUtil.h"

namespace vlx::test {
namespace {

class ManyFilesCli : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_cli = CliProgram();
        ASSERT_FALSE(m_cli.empty()) << "VLX_CLI is not set";
    }

    // Runs the program in the scratch folder (settings and temp folder
    // inside it) with args (shell words).
    CliResult Cli(const std::string& args)
    {
        return RunCli(dir.path(), args);
    }

    // The kinds of file a folder may hold.
    // A database of n built records with every second one removed: half
    // its data area is free space a rebuild gives back.
    void BuildHalfRemoved(const std::string& path, uint32_t n)
    {
        BuildDb(path, n);
        CVEKBlobDB db;
        ASSERT_EQ(db.Open(path, false), kOk);
        for (uint32_t i = 0; i < n; i += 2)
            ASSERT_EQ(db.Remove(BuiltSel(i)), kOk);
        ASSERT_EQ(db.Close(), kOk);
    }

    void Make(const std::string& name, const std::string& kind)
    {
        const std::string p = dir / name;
        if (kind == "ok" || kind == "big") {
            // A big file takes long to check: later files are done first.
            WriteBytes(p, ReadBytes(SharedDb(kind == "ok" ? 40 : 6000)));
        } else if (kind == "damaged") {
            WriteBytes(p, ReadBytes(SharedDb(40)));
            PatchBytes(p, 46, {0xEE}); // a header counter: the checksum no longer agrees
        } else if (kind == "junk") {
            WriteBytes(p, {'n', 'o', 't', ' ', 'a', ' ', 'd', 'b'});
        } else {
            ::mkdir(p.c_str(), 0755);
        }
    }

    // The reclaimable bytes stats reports for name, text and JSON agreeing.
    uint64_t Reclaimable(const std::string& name)
    {
        const CliResult text = Cli("stats " + name);
        EXPECT_EQ(text.exit, 0) << text.err;
        std::smatch m;
        EXPECT_TRUE(std::regex_search(text.out, m, std::regex("\nReclaimable\\.\\.\\.\\.\\.: (\\d+)\n$"))) << text.out;
        const CliResult json = Cli("stats " + name + " --json");
        std::smatch j;
        EXPECT_TRUE(std::regex_search(json.out, j, std::regex(", \"reclaimable_bytes\": (\\d+)\\}\n$"))) << json.out;
        EXPECT_EQ(m.str(1), j.str(1));
        return m.size() > 1 ? std::stoull(m.str(1)) : 0;
    }

    ScratchDir dir;
    std::string m_cli;
};

// The file names of lines that begin "NAME: " or {"file": "NAME", in order.
std::vector<std::string> Named(const std::string& out)
{
    std::vector<std::string> names;
    const std::regex line("(?:^|\n)(?:\\{\"file\": \")?([^ :\"\n][^:\"\n]*)(?:: |\",)");
    for (auto it = std::sregex_iterator(out.begin(), out.end(), line); it != std::sregex_iterator(); ++it)
        names.push_back((*it)[1].str());
    return names;
}

TEST_F(ManyFilesCli, CheckKeepsTheOrderAndTheExitStatusOfOneFileAfterTheOther)
{
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> files; // name, kind
        const char* args;
        std::vector<std::string> order;
        int exit;
    };
    const Case cases[] = {
        {"all ok", {{"f/a.zud", "ok"}, {"f/b.zud", "ok"}, {"f/c.ZUC", "ok"}}, "f", {"f/a.zud", "f/b.zud", "f/c.ZUC"}, 0},
        {"damaged among them",
         {{"f/a.zud", "ok"}, {"f/b.zud", "damaged"}, {"f/c.zud", "ok"}},
         "f",
         {"f/a.zud", "f/b.zud", "f/c.zud"},
         1},
        {"not a database wins",
         {{"f/a.zud", "junk"}, {"f/b.zud", "damaged"}, {"f/c.zud", "ok"}, {"f/d.txt", "junk"}},
         "f",
         {"f/a.zud", "f/b.zud", "f/c.zud"},
         4},
        {"paths as listed, a folder's files in name order",
         {{"f/b.zud", "ok"}, {"f/a.zud", "big"}, {"z.zud", "damaged"}},
         "z.zud f z.zud",
         {"z.zud", "f/a.zud", "f/b.zud", "z.zud"},
         1},
        {"a folder without a database file", {{"f/a.zud", "ok"}, {"e", "folder"}}, "f e", {"f/a.zud"}, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ::mkdir((dir / "f").c_str(), 0755);
        for (const auto& f : c.files)
            Make(f.first, f.second);
        for (const char* form : {"", " --json", " --quick"}) {
            const CliResult one = Cli(std::string("check ") + c.args + form + " -j 1");
            const CliResult many = Cli(std::string("check ") + c.args + form + " -j 3");
            const CliResult dflt = Cli(std::string("check ") + c.args + form);
            EXPECT_EQ(one.exit, c.exit) << one.out << one.err;
            EXPECT_EQ(Named(one.out), c.order) << one.out;
            for (const CliResult* r : {&many, &dflt}) {
                EXPECT_EQ(r->exit, one.exit);
                EXPECT_EQ(r->out, one.out);
                EXPECT_EQ(r->err, one.err);
            }
        }
        EXPECT_EQ(std::system(("rm -rf '" + dir.path() + "'/* ").c_str()), 0);
    }
}

TEST_F(ManyFilesCli, SeveralFilesAtOnceShowOneBarOnATerminalAndNeverOnStdout)
{
    ::mkdir((dir / "f").c_str(), 0755);
    for (const char* name : {"f/a.zud", "f/b.zud", "f/c.zud", "f/d.zud"})
        Make(name, "ok");
    const CliResult piped = Cli("check f -j 2");
    EXPECT_EQ(piped.err, "");
    // script gives the program a terminal; stdout goes to a file of its own.
    for (const char* cmd : {"check f -j 2", "optimize f --expert -j 2"}) {
        SCOPED_TRACE(cmd);
        const std::string run = "cd '" + dir.path() + "' && script -qec \"XDG_CONFIG_HOME=. TMPDIR=. '" + m_cli +
                                "' " + cmd + " 2>&1 >.stdout\" /dev/null </dev/null >.tty";
        ASSERT_EQ(std::system(run.c_str()), 0);
        const std::string shown = ReadText(dir / ".tty");
        EXPECT_NE(shown.find("files ["), std::string::npos) << shown;
        EXPECT_NE(shown.find("%"), std::string::npos) << shown;
        const std::string out = ReadText(dir / ".stdout");
        EXPECT_EQ(out.find('\033'), std::string::npos) << out;
        EXPECT_EQ(out.find('\r'), std::string::npos) << out;
        if (cmd[0] == 'c') {
            EXPECT_EQ(out, piped.out);
        }
    }
}

TEST_F(ManyFilesCli, OptimizeAndDiagnoseOfSeveralDatabasesPrintInOrderWithTheLargestExit)
{
    // Three databases, the middle one not a database at all: the others
    // still run, and the outputs of -j 1 and -j 3 are the same.
    auto fixture = [&] {
        EXPECT_EQ(std::system(("rm -rf '" + dir.path() + "'/* ").c_str()), 0);
        ::mkdir((dir / "f").c_str(), 0755);
        Make("f/a.zud", "ok");
        Make("f/b.zud", "junk");
        Make("f/c.zud", "ok");
    };
    for (const char* cmd : {"optimize f --expert", "diagnose f --expert", "diagnose f --expert --yes"}) {
        SCOPED_TRACE(cmd);
        fixture();
        const CliResult one = Cli(std::string(cmd) + " -j 1");
        const std::string report1 = ReadText(dir / "zutoolsdiag.txt");
        fixture();
        const CliResult many = Cli(std::string(cmd) + " -j 3");
        const std::string report3 = ReadText(dir / "zutoolsdiag.txt");
        EXPECT_EQ(one.exit, 1) << one.err;
        EXPECT_EQ(many.exit, one.exit);
        EXPECT_EQ(many.out, one.out);
        EXPECT_EQ(many.err, one.err);
        EXPECT_EQ(report3, report1);
        const std::string verb = cmd[0] == 'o' ? "optimize" : "diagnosis";
        const size_t a = one.out.find("Starting " + verb + " for f/a.zud");
        const size_t b = one.out.find("Starting " + verb + " for f/b.zud");
        const size_t c = one.out.find("Starting " + verb + " for f/c.zud");
        EXPECT_TRUE(a < b && b < c && c != std::string::npos) << one.out;
        EXPECT_NE(one.err.find("f/b.zud is not a Vellorix database"), std::string::npos) << one.err;
        for (const char* db : {"f/a.zud", "f/c.zud"})
            EXPECT_TRUE(ChecksOk(dir / db));
    }
    // The joined report holds both healthy databases' self-tests, the
    // first one's first; --yes shows each one's own part after its run.
    fixture();
    const CliResult shown = Cli("diagnose f/c.zud f/a.zud --expert --yes -j 2");
    const std::string report = ReadText(dir / "zutoolsdiag.txt");
    ASSERT_FALSE(report.empty());
    EXPECT_NE(shown.out.find(report.substr(0, report.size() / 2)), std::string::npos) << shown.out;
    const CliResult single = Cli("diagnose f/a.zud --expert");
    EXPECT_EQ(single.exit, 0) << single.err;
    const std::string aloneA = ReadText(dir / "zutoolsdiag.txt");
    Cli("diagnose f/c.zud --expert");
    const std::string aloneC = ReadText(dir / "zutoolsdiag.txt");
    EXPECT_EQ(report.size(), aloneA.size() + aloneC.size());
}

TEST_F(ManyFilesCli, WithoutExpertAFolderRunsEachSetOnce)
{
    ::mkdir((dir / "s").c_str(), 0755);
    for (const char* ext : {"ZUC", "ZUD", "ZUT", "ZUP"})
        Make(std::string("s/x.") + ext, "ok");
    const CliResult r = Cli("optimize s -j 2");
    EXPECT_EQ(r.exit, 0) << r.err;
    size_t runs = 0;
    for (size_t at = 0; (at = r.out.find("Finished!", at)) != std::string::npos; ++at)
        ++runs;
    EXPECT_EQ(runs, 1u) << r.out;
}

TEST_F(ManyFilesCli, StatsSaysWhatARebuildReclaims)
{
    ASSERT_NO_FATAL_FAILURE(BuildHalfRemoved(dir / "r.zud", 300));
    const uint64_t before = Reclaimable("r.zud");
    uint64_t freed = 0;
    for (uint32_t i = 0; i < 300; i += 2)
        freed += BuiltPayload(i).size();
    EXPECT_GE(before, freed);
    // The rebuild gives back exactly that, and leaves nothing to reclaim.
    const uint64_t sizeBefore = ReadBytes(dir / "r.zud").size();
    ASSERT_EQ(Cli("optimize r.zud --expert").exit, 0);
    EXPECT_EQ(ReadBytes(dir / "r.zud").size(), sizeBefore - before);
    EXPECT_EQ(Reclaimable("r.zud"), 0u);
}

TEST_F(ManyFilesCli, IfReclaimRebuildsOnlyWhereItPays)
{
    // sparse.zud has half its records removed; dense.zud was just rebuilt.
    ASSERT_NO_FATAL_FAILURE(BuildHalfRemoved(dir / "sparse.zud", 200));
    BuildDb(dir / "dense.zud", 200);
    ASSERT_EQ(Cli("optimize dense.zud --expert").exit, 0);
    const std::vector<uint8_t> denseBytes = ReadBytes(dir / "dense.zud");
    const uint64_t sparse = Reclaimable("sparse.zud");
    ASSERT_GT(sparse, 0u);
    ASSERT_EQ(Reclaimable("dense.zud"), 0u);

    const CliResult r = Cli("optimize dense.zud sparse.zud --expert --if-reclaim 5 -j 2");
    EXPECT_EQ(r.exit, 0) << r.err;
    const std::regex skipped("(^|\n)dense\\.zud: skipped, 0\\.0% reclaimable \\(0 bytes\\)\n");
    const std::regex rebuilt("\nsparse\\.zud: rebuilt, [0-9]+\\.[0-9]% reclaimable \\(" + std::to_string(sparse) +
                             " bytes\\)\n$");
    EXPECT_TRUE(std::regex_search(r.out, skipped)) << r.out;
    EXPECT_TRUE(std::regex_search(r.out, rebuilt)) << r.out;
    EXPECT_LT(r.out.find("dense.zud: skipped"), r.out.find("Starting optimize for sparse.zud"));
    EXPECT_EQ(ReadBytes(dir / "dense.zud"), denseBytes) << "a skipped file is not touched";
    EXPECT_EQ(Reclaimable("sparse.zud"), 0u);
    EXPECT_TRUE(ChecksOk(dir / "sparse.zud"));

    // 0 rebuilds everything; 100 only a file that is all free space.
    const CliResult all = Cli("optimize dense.zud --expert --if-reclaim 0");
    EXPECT_EQ(all.exit, 0) << all.err;
    EXPECT_NE(all.out.find("\ndense.zud: rebuilt, 0.0% reclaimable (0 bytes)\n"), std::string::npos) << all.out;
    // A file that cannot be measured goes to the rebuild, which reports it.
    Make("junk.zud", "junk");
    const CliResult junk = Cli("optimize junk.zud --expert --if-reclaim 100");
    EXPECT_EQ(junk.exit, 1);
    EXPECT_NE(junk.out.find("junk.zud: not rebuilt, reclaimable space not measurable\n"), std::string::npos)
        << junk.out;
    EXPECT_NE(junk.err.find("error 17003: "), std::string::npos) << junk.err;
}

TEST_F(ManyFilesCli, MalformedPercentOrJobsAreUsageErrors)
{
    BuildDb(dir / "u.zud", 5);
    const std::vector<uint8_t> bytes = ReadBytes(dir / "u.zud");
    for (const char* args :
         {"optimize u.zud --if-reclaim 101", "optimize u.zud --if-reclaim -1", "optimize u.zud --if-reclaim abc",
          "optimize u.zud --if-reclaim 1e1", "optimize u.zud --if-reclaim ''", "optimize u.zud --if-reclaim 5.5.5",
          "optimize u.zud --if-reclaim 0x10", "optimize u.zud --if-reclaim", "check u.zud -j 0", "check u.zud -j x",
          "check u.zud -j", "optimize u.zud -j -3", "diagnose u.zud --if-reclaim 5", "stats u.zud -j 2"}) {
        SCOPED_TRACE(args);
        const CliResult r = Cli(args);
        EXPECT_EQ(r.exit, 2) << r.out << r.err;
        EXPECT_NE(r.err.find("usage: zutools-cli "), std::string::npos) << r.err;
    }
    EXPECT_EQ(ReadBytes(dir / "u.zud"), bytes);
    for (const char* args : {"optimize u.zud --expert --if-reclaim 100", "optimize u.zud --expert --if-reclaim 12.5",
                             "check u.zud -j4", "check u.zud -j 1024"})
        EXPECT_EQ(Cli(args).exit, 0) << args;
}

} // namespace
} // namespace vlx::test
