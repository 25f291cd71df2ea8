// zutools-cli: the command-line front end of the maintenance tool.
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <csignal>
#include <sys/stat.h>
#include <unistd.h>
#include <functional>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "ErrorText.h"
#include "CliCommon.h"
#include "IniSettings.h"
#include "Json.h"
#include "Progress.h"
#include "ResultText.h"
#include "StatsPrintout.h"
#include "TempRegistry.h"
#include "ToolUi.h"
#include "VEKBlobDB.h"
#include "ZUTools.h"

using namespace vlx;

namespace {

constexpr const char* kVersion = "Vellorix Tools version 1.0";

constexpr const char* kUsage =
    "usage: zutools-cli COMMAND [ARGS] [OPTIONS]\n"
    "\n"
    "Dialog commands:\n"
    "  diagnose DB [--expert] [--report FILE] [--yes]  self-test the database's files\n"
    "  optimize DB [--expert]                    rebuild the database's files\n"
    "  testread DB [--sequential]                read every record of DB\n"
    "  createdb [--records N] [--db FILE] [--force]  fill the scratch database\n"
    "  testdb [--db FILE]                        exercise the scratch database\n"
    "  xtest DB                                  count record headers of DB\n"
    "\n"
    "Record-level commands:\n"
    "  create DB [--compress]                    new empty database (replaces DB)\n"
    "  stats DB [--json]                         print the statistics block\n"
    "  put DB CLASS OID [--file F] [--slack PCT] store F (or stdin) under CLASS.OID\n"
    "  get DB CLASS OID [--file F]               write the record to F (or stdout)\n"
    "  rm DB CLASS OID                           remove the record\n"
    "  ls DB [CLASS] [--sequential] [--json]     list records: CLASS OID SIZE\n"
    "\n"
    "Maintenance commands:\n"
    "  check PATH... [--quick] [--json]          verify files without writing anything\n"
    "  salvage SRC -o DST [--json]               rescue what can be read into DST\n"
    "  copy SRC DST                              dense consistent copy of a healthy database\n"
    "  dump DB [-o FILE]                         write every record as a portable stream\n"
    "  load DB [FILE] [--replace]                read a dump stream in one atomic batch\n"
    "  digest DB [--json]                        SHA-256 of the database's content\n"
    "\n"
    "Options: --help, --version; every command: --wait SECONDS, --quiet,\n"
    "--sync none|normal|full (what the writes of a writing command survive; default normal).\n"
    "CLASS and OID are decimal or 0x hex. COMMAND --help describes a command.\n"
    "Exit status: 0 success, 1 failure (stderr: error CODE: TEXT), 2 usage error.\n";

// Options that take a value.
const char* const kValued[] = {"--file", "--slack", "--report", "--records", "--db", "--wait", "-o", "--sync"};
// Options that every command accepts.
const char* const kEveryCommand[] = {"--help", "--quiet", "--wait", "--sync"};

bool TakesValue(const std::string& name)
{
    for (const char* v : kValued)
        if (name == v)
            return true;
    return false;
}

Args Parse(int argc, char** argv, int first, const std::vector<std::string>& allowed)
{
    Args a;
    for (int i = first; i < argc; ++i) {
        std::string s = argv[i];
        if ((s.size() > 2 && s.compare(0, 2, "--") == 0) || s == "-o") {
            std::string name = s, value;
            const size_t eq = s.find('=');
            if (eq != std::string::npos) {
                name = s.substr(0, eq);
                value = s.substr(eq + 1);
            } else if (TakesValue(name)) {
                if (i + 1 >= argc)
                    throw UsageError {"option " + name + " needs a value"};
                value = argv[++i];
            }
            bool ok = false;
            for (const char* every : kEveryCommand)
                ok = ok || name == every;
            for (const auto& al : allowed)
                ok = ok || al == name;
            if (!ok)
                throw UsageError {"unknown option " + name};
            a.options[name] = value;
        } else {
            a.positional.push_back(s);
        }
    }
    return a;
}

uint64_t ParseNumber(const std::string& s, uint64_t max, const char* what)
{
    if (s.empty())
        throw UsageError {std::string("missing ") + what};
    int base = 10;
    std::string digits = s;
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        digits = s.substr(2);
    }
    for (char c : digits)
        if (!(base == 10 ? std::isdigit(static_cast<unsigned char>(c)) : std::isxdigit(static_cast<unsigned char>(c))))
            throw UsageError {std::string("malformed ") + what + ": " + s};
    errno = 0;
    const unsigned long long v = std::strtoull(digits.c_str(), nullptr, base);
    if (errno == ERANGE || v > max)
        throw UsageError {std::string(what) + " out of range: " + s};
    return v;
}

CVEKBlobDB::SSelector Selector(const Args& a, size_t at)
{
    if (a.positional.size() < at + 2)
        throw UsageError {"missing CLASS or OID"};
    return CVEKBlobDB::SSelector(static_cast<uint16_t>(ParseNumber(a.positional[at], 65535, "CLASS")),
                                 static_cast<uint32_t>(ParseNumber(a.positional[at + 1], 4294967295ull, "OID")));
}

// The failure line: the code, what it means, and for a file what to do.
int Fail(const SErrorContext& ctx)
{
    std::fprintf(stderr, "error %u: %s\n", ctx.code, CliErrorText(ctx).c_str());
    return 1;
}

int Fail(uint32_t code, const std::string& file)
{
    SErrorContext ctx;
    ctx.code = code;
    ctx.file = file;
    return Fail(ctx);
}

constexpr const char* kStdin = "the standard input";
constexpr const char* kStdout = "the standard output";

void NeedPositional(const Args& a, size_t min, size_t max)
{
    if (a.positional.size() < min)
        throw UsageError {"missing argument"};
    if (a.positional.size() > max)
        throw UsageError {"too many arguments"};
}

int CmdCreate(const Args& a)
{
    NeedPositional(a, 1, 1);
    CVEKBlobDB db;
    Configure(db);
    const uint32_t r = db.Create(a.positional[0], a.options.count("--compress") ? kCompressFlag : 0);
    if (r != kOk)
        return Fail(r, a.positional[0]);
    const uint32_t c = db.Close();
    return c == kOk ? 0 : Fail(c, a.positional[0]);
}

int CmdStats(const Args& a)
{
    NeedPositional(a, 1, 1);
    CVEKBlobDB db;
    Configure(db);
    const uint32_t r = db.Open(a.positional[0], true);
    if (r != kOk)
        return Fail(r, a.positional[0]);
    CVEKBlobDB::SStats s;
    const uint32_t g = db.GetStats(s);
    if (g != kOk)
        return Fail(g, a.positional[0]);
    if (a.options.count("--json")) {
        std::printf("%s\n", StatsJson(s).c_str());
        return 0;
    }
    for (const std::string& line : StatsLines(s))
        std::printf("%s\n", line.c_str());
    return 0;
}

// Reads f whole, but never more than the largest record: tooBig is set and
// the reading stops as soon as that is passed. 0, or the errno of the read
// that failed.
int ReadAll(std::FILE* f, std::vector<uint8_t>& out, bool& tooBig)
{
    uint8_t buf[65536];
    size_t n;
    tooBig = false;
    errno = 0;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
        if (out.size() + n > CVEKBlobDB::kMaxRecordSize) {
            tooBig = true;
            return 0;
        }
        out.insert(out.end(), buf, buf + n);
    }
    return std::ferror(f) ? (errno != 0 ? errno : EIO) : 0;
}

int CmdPut(const Args& a)
{
    NeedPositional(a, 3, 3);
    const CVEKBlobDB::SSelector sel = Selector(a, 1);
    uint32_t slack = 10;
    if (a.options.count("--slack"))
        slack = static_cast<uint32_t>(ParseNumber(a.options.at("--slack"), 100000, "PCT"));
    std::vector<uint8_t> data;
    const std::string input = a.options.count("--file") ? a.options.at("--file") : std::string(kStdin);
    bool tooBig = false;
    if (a.options.count("--file")) {
        std::FILE* f = std::fopen(input.c_str(), "rb");
        if (!f)
            return Fail(FileErrorCode(errno), input);
        // The size is checked before anything is read or allocated.
        struct stat st {};
        if (::fstat(::fileno(f), &st) == 0 && S_ISREG(st.st_mode) &&
            static_cast<uint64_t>(st.st_size) > CVEKBlobDB::kMaxRecordSize) {
            std::fclose(f);
            return Fail(FileErrorCode(EFBIG), input);
        }
        const int err = ReadAll(f, data, tooBig);
        std::fclose(f);
        if (err != 0)
            return Fail(FileErrorCode(err), input);
    } else if (const int err = ReadAll(stdin, data, tooBig)) {
        return Fail(FileErrorCode(err), input);
    }
    if (tooBig)
        return Fail(FileErrorCode(EFBIG), input);
    const std::string& name = a.positional[0];
    CVEKBlobDB db;
    Configure(db);
    uint32_t r = db.Open(name, false);
    if (r != kOk)
        return Fail(r, name);
    r = db.Set(sel, data.data(), static_cast<uint32_t>(data.size()), slack);
    if (r != kOk)
        return Fail(r, name);
    r = db.Close();
    return r == kOk ? 0 : Fail(r, name);
}

int CmdGet(const Args& a)
{
    NeedPositional(a, 3, 3);
    const CVEKBlobDB::SSelector sel = Selector(a, 1);
    CVEKBlobDB db;
    Configure(db);
    uint32_t r = db.Open(a.positional[0], true);
    if (r != kOk)
        return Fail(r, a.positional[0]);
    uint32_t size = 0;
    r = db.GetSize(sel, size);
    if (r != kOk)
        return Fail(r, a.positional[0]);
    std::vector<uint8_t> buf(size > 0 ? size : 1);
    r = db.Get(sel, buf.data());
    if (r != kOk)
        return Fail(r, a.positional[0]);
    std::FILE* f = stdout;
    const std::string output = a.options.count("--file") ? a.options.at("--file") : std::string(kStdout);
    if (a.options.count("--file")) {
        f = std::fopen(output.c_str(), "wb");
        if (!f)
            return Fail(FileErrorCode(errno), output);
    }
    // The first error is the one to tell: a full disk, a closed pipe ...
    errno = 0;
    int err = std::fwrite(buf.data(), 1, size, f) == size ? 0 : (errno != 0 ? errno : EIO);
    errno = 0;
    const bool closed = f == stdout ? std::fflush(f) == 0 : std::fclose(f) == 0;
    if (!closed && err == 0)
        err = errno != 0 ? errno : EIO;
    return err == 0 ? 0 : Fail(FileErrorCode(err), output);
}

int CmdRm(const Args& a)
{
    NeedPositional(a, 3, 3);
    const CVEKBlobDB::SSelector sel = Selector(a, 1);
    CVEKBlobDB db;
    Configure(db);
    uint32_t r = db.Open(a.positional[0], false);
    if (r != kOk)
        return Fail(r, a.positional[0]);
    r = db.Remove(sel);
    if (r != kOk)
        return Fail(r, a.positional[0]);
    r = db.Close();
    return r == kOk ? 0 : Fail(r, a.positional[0]);
}

int CmdLs(const Args& a)
{
    NeedPositional(a, 1, 2);
    const bool sequential = a.options.count("--sequential") > 0;
    const bool oneClass = a.positional.size() == 2;
    if (sequential && !oneClass)
        throw UsageError {"--sequential needs CLASS"};
    const uint16_t cls = oneClass ? static_cast<uint16_t>(ParseNumber(a.positional[1], 65535, "CLASS")) : 0;
    const char* const line = a.options.count("--json") ? "{\"class\": %u, \"oid\": %u, \"size\": %u}\n" : "%u %u %u\n";
    CVEKBlobDB db;
    Configure(db);
    const uint32_t r = db.Open(a.positional[0], true);
    if (r != kOk)
        return Fail(r, a.positional[0]);
    if (oneClass) {
        TVZUOID oids;
        const uint32_t g = db.GetOids(cls, oids, sequential);
        if (g != kOk)
            return Fail(g, a.positional[0]);
        for (uint32_t oid : oids) {
            uint32_t size = 0;
            (void)db.GetSize(CVEKBlobDB::SSelector(cls, oid), size); // listed, so it is there
            std::printf(line, cls, oid, size);
        }
    } else {
        (void)db.ForEachRecord([&](const CVEKBlobDB::SSelector& sel, uint32_t size) {
            std::printf(line, sel.Class, sel.Oid, size);
            return true;
        });
    }
    return 0;
}

// The screen of the dialog, on a terminal: pane lines and message boxes go to
// stdout, a Yes/No question takes its default "No" unless --yes was given.
class CCliUi : public IToolUi {
public:
    CCliUi(std::string file, bool expert, bool sequential, bool yes, bool progress)
        : m_file(std::move(file)), m_expert(expert), m_sequential(sequential), m_yes(yes), m_bar(progress, "progress")
    {
    }
    void AppendToPane(const std::string& text) override
    {
        m_bar.Finish(); // a terminal line of its own; the bar comes back with the next step
        std::string line = text;
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
            line.pop_back();
        std::printf("%s\n", line.c_str());
        std::fflush(stdout);
    }
    void PumpMessages() override {}
    void SetProgressRange(uint32_t low, uint32_t high) override
    {
        m_low = low;
        m_high = high;
    }
    void SetProgressPos(uint32_t pos) override
    {
        m_pos = pos;
        if (m_high > m_low)
            m_bar.Update(pos > m_low ? pos - m_low : 0, m_high - m_low);
    }
    uint32_t GetProgressPos() const override { return m_pos; }
    void SetProgressStep(uint32_t) override {}
    void ShowMessage(const std::string& text, EMsgIcon) override { AppendToPane(text); }
    bool AskYesNo(const std::string& text) override
    {
        m_bar.Finish();
        std::string q = text;
        for (size_t p; (p = q.find("\r\n")) != std::string::npos;)
            q.replace(p, 2, "\n");
        std::printf("%s %s\n", q.c_str(), m_yes ? "Yes" : "No");
        return m_yes;
    }
    std::string ChooseFile(const std::string&, const std::string&) override { return m_file; }
    void OpenWithDesktop(const std::string& path) override
    {
        // A terminal shows the file itself.
        if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
            char buf[65536];
            size_t n;
            while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
                std::fwrite(buf, 1, n, stdout);
            std::fclose(f);
        }
    }
    void Beep() override {}
    int SequentialModeBox() const override { return m_sequential ? 1 : 0; }
    int ExpertModeBox() const override { return m_expert ? 1 : 0; }

private:
    std::string m_file;
    bool m_expert, m_sequential, m_yes;
    uint32_t m_pos = 0, m_low = 0, m_high = 0;
    CProgressBar m_bar;
};

// Runs one dialog command the way the dialog runs it, with the tool log
// opened and closed around it.
int RunTool(const Args& a, const std::string& file, const std::function<uint32_t(CZUTools&)>& command)
{
    CCliUi ui(file, a.options.count("--expert") > 0, a.options.count("--sequential") > 0, a.options.count("--yes") > 0,
              ProgressWanted(a));
    CIniSettings settings;
    CZUTools tool(ui, settings);
    tool.SetLockWait(g_lockWait);
    tool.SetSyncLevel(g_syncLevel);
    tool.Initialise();
    if (a.options.count("--report"))
        tool.SetReportPath(a.options.at("--report"));
    const uint32_t r = command(tool);
    tool.CloseRequest();
    if (r == kOk)
        return 0;
    if (tool.LastFailure().code == r)
        return Fail(tool.LastFailure());
    return Fail(r, std::string());
}

int CmdDiagnose(const Args& a)
{
    NeedPositional(a, 1, 1);
    return RunTool(a, a.positional[0], [](CZUTools& t) { return t.OnDiagnosis(); });
}

int CmdOptimize(const Args& a)
{
    NeedPositional(a, 1, 1);
    return RunTool(a, a.positional[0], [](CZUTools& t) { return t.OnOptimize(); });
}

int CmdTestRead(const Args& a)
{
    NeedPositional(a, 1, 1);
    return RunTool(a, a.positional[0], [](CZUTools& t) { return t.OnTestRead(); });
}

int CmdXTest(const Args& a)
{
    NeedPositional(a, 1, 1);
    return RunTool(a, a.positional[0], [](CZUTools& t) { return t.OnXTest(); });
}

int CmdCreateDb(const Args& a)
{
    NeedPositional(a, 0, 0);
    uint32_t records = 2000000;
    if (a.options.count("--records"))
        records = static_cast<uint32_t>(ParseNumber(a.options.at("--records"), 4294967294ull, "N"));
    const std::string db = a.options.count("--db") ? a.options.at("--db") : std::string();
    // Create DB starts its database afresh: an existing file other than the
    // scratch database is somebody's data and is replaced only on request.
    if (!db.empty() && !a.options.count("--force")) {
        struct stat st {}, scratch {};
        const std::string scratchPath = CZUFileSystem::GetTempFolder() + "/zutools.dat";
        if (::stat(db.c_str(), &st) == 0 &&
            !(::stat(scratchPath.c_str(), &scratch) == 0 && st.st_dev == scratch.st_dev && st.st_ino == scratch.st_ino)) {
            std::fprintf(stderr, "error %u: %s exists and is not the scratch database; --force replaces it\n",
                         FileErrorCode(EEXIST), db.c_str());
            return 1;
        }
    }
    return RunTool(a, std::string(), [&](CZUTools& t) { return t.OnCreateDb(records, db); });
}

int CmdTestDb(const Args& a)
{
    NeedPositional(a, 0, 0);
    const std::string db = a.options.count("--db") ? a.options.at("--db") : std::string();
    return RunTool(a, std::string(), [&](CZUTools& t) { return t.OnTestDb(db); });
}

// SIGINT and SIGTERM end a command cleanly: the temporary files of the run
// are removed and the process ends at once. Every database change up to then
// is committed or is rolled back by the next open (journal, repair), and the
// locks go with the process. Exit status 128 + the signal (130, 143).
extern "C" void OnStopSignal(int sig)
{
    RemoveRegisteredTempFiles();
    ::_exit(128 + sig);
}

void InstallStopHandlers()
{
    struct sigaction sa {};
    sa.sa_handler = OnStopSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

struct Command {
    const char* name;
    std::vector<std::string> options;
    std::function<int(const Args&)> run;
    const char* usage;
};

const std::vector<Command>& Commands()
{
    static const std::vector<Command> list = {
        {"diagnose", {"--expert", "--report", "--yes", "--sync"}, CmdDiagnose,
         "diagnose DB [--expert] [--report FILE] [--yes] [--sync LEVEL]"},
        {"optimize", {"--expert", "--sync"}, CmdOptimize, "optimize DB [--expert] [--sync LEVEL]"},
        {"testread", {"--sequential"}, CmdTestRead, "testread DB [--sequential]"},
        {"createdb", {"--records", "--db", "--force"}, CmdCreateDb,
         "createdb [--records N] [--db FILE] [--force] [--sync LEVEL]"},
        {"testdb", {"--db"}, CmdTestDb, "testdb [--db FILE] [--sync LEVEL]"},
        {"xtest", {}, CmdXTest, "xtest DB"},
        {"create", {"--compress"}, CmdCreate, "create DB [--compress] [--sync LEVEL]"},
        {"stats", {"--json"}, CmdStats, "stats DB [--json]"},
        {"put", {"--file", "--slack"}, CmdPut, "put DB CLASS OID [--file F] [--slack PCT] [--sync LEVEL]"},
        {"get", {"--file"}, CmdGet, "get DB CLASS OID [--file F]"},
        {"rm", {}, CmdRm, "rm DB CLASS OID [--sync LEVEL]"},
        {"ls", {"--sequential", "--json"}, CmdLs, "ls DB [CLASS] [--sequential] [--json]"},
        {"check", {"--quick", "--json"}, CmdCheck, "check PATH... [--quick] [--json]"},
        {"salvage", {"-o", "--json"}, CmdSalvage, "salvage SRC -o DST [--json]"},
        {"copy", {}, CmdCopy, "copy SRC DST"},
        {"dump", {"-o"}, CmdDump, "dump DB [-o FILE]"},
        {"load", {"--replace"}, CmdLoad, "load DB [FILE] [--replace] [--sync LEVEL]"},
        {"digest", {"--json"}, CmdDigest, "digest DB [--json]"},
    };
    return list;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    const std::string cmd = argv[1];
    if (cmd == "--help" || cmd == "-h" || cmd == "help") {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (cmd == "--version") {
        std::printf("%s\n", kVersion);
        return 0;
    }
    for (const Command& c : Commands()) {
        if (cmd != c.name)
            continue;
        try {
            const Args a = Parse(argc, argv, 2, c.options);
            if (a.options.count("--help")) {
                std::printf("usage: zutools-cli %s\n%s", c.usage, CommandHelp(c.name));
                return 0;
            }
            if (a.options.count("--wait"))
                g_lockWait = static_cast<uint32_t>(ParseNumber(a.options.at("--wait"), 31536000, "SECONDS"));
            g_syncLevel = SyncLevelOf(a);
            InstallStopHandlers();
            return c.run(a);
        } catch (const UsageError& e) {
            std::fprintf(stderr, "zutools-cli %s: %s\nusage: zutools-cli %s\n", c.name, e.text.c_str(), c.usage);
            return 2;
        } catch (const std::exception& e) {
            std::fprintf(stderr, "error %u: %s\n", static_cast<unsigned>(kErrFramework), e.what());
            return 1;
        }
    }
    std::fprintf(stderr, "zutools-cli: unknown command '%s'\n%s", cmd.c_str(), kUsage);
    return 2;
}
