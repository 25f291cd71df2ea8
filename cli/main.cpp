// zutools-cli: the command-line front end of the maintenance tool.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <csignal>
#include <fcntl.h>
#include <sys/mman.h>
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
    if (OpenForReading(db, a.positional[0]) != kOk)
        return 1;
    CVEKBlobDB::CReadHold hold(db);
    if (hold.Result() != kOk)
        return Fail(hold.Result(), a.positional[0]);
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

// The payload of put, read from a descriptor straight into one place that
// never moves: room for the largest record is reserved as address space
// only, and memory is taken as the bytes arrive. No second copy is made
// while the input grows, and input longer than a record can be is refused
// as soon as it passes that size.
class CPayload {
public:
    CPayload() = default;
    ~CPayload()
    {
        if (m_base != MAP_FAILED)
            ::munmap(m_base, m_room);
    }
    CPayload(const CPayload&) = delete;
    CPayload& operator=(const CPayload&) = delete;

    const uint8_t* Data() const { return m_base != MAP_FAILED ? static_cast<const uint8_t*>(m_base) : &m_nothing; }
    uint64_t Size() const { return m_size; }

    // Reads fd to its end. 0, kCliRecordTooLarge, or a file error code.
    uint32_t ReadFrom(int fd)
    {
        // One byte more than a record may hold tells an input that is too long.
        const size_t limit = static_cast<size_t>(CVEKBlobDB::kMaxRecordSize) + 1;
        const int flags = MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE;
        m_room = limit;
        m_base = ::mmap(nullptr, m_room, PROT_READ | PROT_WRITE, flags, -1, 0);
        if (m_base == MAP_FAILED) {
            // Address space is limited: start small and grow the mapping,
            // which moves its pages without copying them.
            m_room = 64u << 20;
            m_base = ::mmap(nullptr, m_room, PROT_READ | PROT_WRITE, flags, -1, 0);
            if (m_base == MAP_FAILED)
                return FileErrorCode(ENOMEM);
        }
        for (;;) {
            if (m_size == m_room) {
                if (m_room == limit)
                    return kCliRecordTooLarge;
                const size_t grown = std::min(limit, m_room * 2);
                void* moved = ::mremap(m_base, m_room, grown, MREMAP_MAYMOVE);
                if (moved == MAP_FAILED)
                    return FileErrorCode(ENOMEM);
                m_base = moved;
                m_room = grown;
            }
            const size_t want = static_cast<size_t>(std::min<uint64_t>(m_room - m_size, 1u << 20));
            const ssize_t n = ::read(fd, static_cast<uint8_t*>(m_base) + m_size, want);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                return FileErrorCode(errno);
            if (n == 0)
                return 0;
            m_size += static_cast<uint64_t>(n);
        }
    }

private:
    void* m_base = MAP_FAILED;
    size_t m_room = 0;
    uint64_t m_size = 0;
    uint8_t m_nothing = 0; // what an empty record points at
};

int CmdPut(const Args& a)
{
    NeedPositional(a, 3, 3);
    const CVEKBlobDB::SSelector sel = Selector(a, 1);
    // Class 0 with OID 0 marks a free index entry: no record can have it.
    if (sel.Class == 0 && sel.Oid == 0)
        throw UsageError {"selector 0 0 is reserved (class 0 with OID 0 marks a free index entry)"};
    uint32_t slack = 10;
    if (a.options.count("--slack")) {
        const std::string& pct = a.options.at("--slack");
        slack = static_cast<uint32_t>(ParseNumber(pct, UINT32_MAX, "PCT"));
        if (slack > 100)
            throw UsageError {"PCT out of range: " + pct + " (the room kept for growth is 0 to 100 percent)"};
    }
    const std::string input = a.options.count("--file") ? a.options.at("--file") : std::string(kStdin);
    CPayload data;
    uint32_t read = 0;
    if (a.options.count("--file")) {
        const int fd = ::open(input.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return Fail(FileErrorCode(errno), input);
        // A regular file too long is refused before anything is read.
        struct stat st {};
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
            static_cast<uint64_t>(st.st_size) > CVEKBlobDB::kMaxRecordSize)
            read = kCliRecordTooLarge;
        else
            read = data.ReadFrom(fd);
        ::close(fd);
    } else {
        read = data.ReadFrom(STDIN_FILENO);
    }
    if (read == kCliRecordTooLarge)
        return FailWith(kCliRecordTooLarge);
    if (read != 0)
        return Fail(read, input);
    const std::string& name = a.positional[0];
    CVEKBlobDB db;
    Configure(db);
    uint32_t r = db.Open(name, false);
    if (r != kOk)
        return Fail(r, name);
    r = db.Set(sel, data.Data(), static_cast<uint32_t>(data.Size()), slack);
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
    if (OpenForReading(db, a.positional[0]) != kOk)
        return 1;
    // The size and the bytes of one version of the record.
    std::vector<uint8_t> buf;
    {
        CVEKBlobDB::CReadHold hold(db);
        if (hold.Result() != kOk)
            return Fail(hold.Result(), a.positional[0]);
        uint32_t size = 0;
        uint32_t r = db.GetSize(sel, size);
        if (r != kOk)
            return Fail(r, a.positional[0]);
        buf.resize(size > 0 ? size : 1);
        r = db.Get(sel, buf.data());
        if (r != kOk)
            return Fail(r, a.positional[0]);
        buf.resize(size);
    }
    (void)db.Close();
    const size_t size = buf.size();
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
    if (OpenForReading(db, a.positional[0]) != kOk)
        return 1;
    // The listing shows one state of the database, sizes included; it is
    // printed once the turn is over, so that a slow reader of the output
    // keeps no writer waiting.
    struct SLine {
        uint16_t Class;
        uint32_t Oid, Size;
    };
    std::vector<SLine> lines;
    {
        CVEKBlobDB::CReadHold hold(db);
        if (hold.Result() != kOk)
            return Fail(hold.Result(), a.positional[0]);
        if (oneClass) {
            TVZUOID oids;
            const uint32_t g = db.GetOids(cls, oids, sequential);
            if (g != kOk)
                return Fail(g, a.positional[0]);
            lines.reserve(oids.size());
            for (uint32_t oid : oids) {
                uint32_t size = 0;
                (void)db.GetSize(CVEKBlobDB::SSelector(cls, oid), size); // listed, so it is there
                lines.push_back({cls, oid, size});
            }
        } else {
            (void)db.ForEachRecord([&](const CVEKBlobDB::SSelector& sel, uint32_t size) {
                lines.push_back({sel.Class, sel.Oid, size});
                return true;
            });
        }
    }
    (void)db.Close();
    for (const SLine& l : lines)
        std::printf(line, l.Class, l.Oid, l.Size);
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
    tool.SetStopAtOpenFailure(true);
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
            // Decimal seconds; the engine waits whole ones, so a part of one
            // counts as one.
            if (a.options.count("--wait"))
                g_lockWait = static_cast<uint32_t>(std::ceil(WaitSeconds(a)));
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
