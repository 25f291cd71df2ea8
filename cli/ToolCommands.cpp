// The dialog's commands on the command line: each runs the way the dialog
// runs it, on a terminal screen.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <list>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "CliCommon.h"
#include "Format.h"
#include "IniSettings.h"
#include "ManyFiles.h"
#include "Reclaim.h"
#include "SafeFile.h"
#include "ToolTexts.h"
#include "Progress.h"
#include "ToolUi.h"
#include "ZUTools.h"

namespace vlx {
namespace {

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
// opened and closed around it. reportWritePath: where Diagnosis writes its
// report instead of the report's path ("" there).
int RunTool(const Args& a, const std::string& file, const std::function<uint32_t(CZUTools&)>& command,
            const std::string& reportWritePath = std::string())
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
    tool.SetReportWritePath(reportWritePath);
    const uint32_t r = command(tool);
    tool.CloseRequest();
    if (r == kOk)
        return 0;
    if (tool.LastFailure().code == r)
        return Fail(tool.LastFailure());
    return Fail(r, std::string());
}

// A dialog command on the database DB, the command's one argument.
int OnDatabase(const Args& a, uint32_t (CZUTools::*command)())
{
    NeedArgs(a, 1, 1);
    return RunTool(a, a.positional[0], [command](CZUTools& t) { return (t.*command)(); });
}

// The databases the PATHs stand for, in order: a folder stands for its
// database files. Without --expert a database is its set of four files, so
// a second name of a set already listed adds nothing. A PATH that holds no
// database file is said on stderr (false then).
bool DatabasesOf(const Args& a, const char* command, std::vector<std::string>& dbs)
{
    const bool expert = a.Has("--expert");
    std::set<std::string> seen;
    bool all = true;
    for (const std::string& path : a.positional) {
        const std::vector<std::string> files = DatabaseFilesOf(path);
        if (files.empty()) {
            std::fprintf(stderr, "zutools-cli %s: %s holds no database file (.zud, .zuc, .zut or .zup)\n", command,
                         path.c_str());
            all = false;
        }
        for (const std::string& file : files) {
            // The set's key: the name without a database extension.
            const size_t dot = file.find_last_of('.');
            const size_t slash = file.find_last_of('/');
            const bool ext = dot != std::string::npos && (slash == std::string::npos || dot > slash) &&
                             HasDatabaseExtension(file);
            const std::string key = expert || !ext ? file : file.substr(0, dot);
            if (seen.insert(key).second)
                dbs.push_back(file);
        }
    }
    return all;
}

// --if-reclaim PERCENT: a decimal number from 0 to 100; -1 when absent.
double ReclaimPercentOf(const Args& a)
{
    const auto it = a.options.find("--if-reclaim");
    if (it == a.options.end())
        return -1;
    const std::string& s = it->second;
    size_t digits = 0, dots = 0;
    for (char c : s) {
        if (std::isdigit(static_cast<unsigned char>(c)))
            ++digits;
        else if (c == '.')
            ++dots;
        else
            digits = 0, dots = 2; // no sign, exponent or other letter
        if (dots > 1)
            break;
    }
    const double v = digits > 0 && dots <= 1 ? std::strtod(s.c_str(), nullptr) : -1;
    if (!(v >= 0 && v <= 100))
        throw UsageError {"malformed PERCENT: " + s + " (a number from 0 to 100)"};
    return v;
}

// "N% reclaimable (M bytes)", the share cut to one decimal.
std::string ReclaimText(uint64_t reclaimable, uint64_t size)
{
    const double pct = size == 0 ? 0 : std::floor(static_cast<double>(reclaimable) * 1000.0 / static_cast<double>(size)) / 10.0;
    char buf[96];
    std::snprintf(buf, sizeof buf, "%.1f%% reclaimable (%llu bytes)", pct, static_cast<unsigned long long>(reclaimable));
    return buf;
}

// Optimize of one database with --if-reclaim: each of its files (with
// --expert the file alone) is measured without writing anything and rebuilt
// alone when at least percent of it would be reclaimed; one line per file
// says which. A file that cannot be measured (damaged, in use, missing) is
// handed to the rebuild, which repairs or reports it.
int OptimizeIfReclaim(const Args& a, const std::string& db, double percent)
{
    std::list<std::string> files;
    if (a.Has("--expert"))
        files.push_back(db);
    else
        files = CZUTools::SetFilesOf(DefaultEnv(), db);
    Args alone = a;
    alone.options["--expert"] = "";
    int worst = 0;
    for (const std::string& file : files) {
        SFileStat st;
        uint64_t entries = 0, stored = 0;
        const bool measured = DefaultEnv().Stat(file, st) == 0 && !st.IsFolder &&
                              IndexedStoredSizes(file, DefaultEnv(), WaitSeconds(a), entries, stored);
        const uint64_t size = measured ? st.Size : 0;
        const uint64_t reclaimable = measured ? ReclaimableBytes(size, entries, stored) : 0;
        const std::string how = measured ? ReclaimText(reclaimable, size) : "reclaimable space not measurable";
        if (measured && static_cast<double>(reclaimable) * 100.0 < percent * static_cast<double>(size)) {
            std::printf("%s: skipped, %s\n", file.c_str(), how.c_str());
            std::fflush(stdout);
            continue;
        }
        const int r = RunTool(alone, file, [](CZUTools& t) { return t.OnOptimize(); });
        std::printf("%s: %s, %s\n", file.c_str(), r == 0 ? "rebuilt" : "not rebuilt", how.c_str());
        std::fflush(stdout);
        worst = std::max(worst, r);
    }
    return worst;
}

// Optimize or Diagnosis on the databases of every PATH, -j N at once. One
// database is the dialog's command as it always was; several run each in a
// process of its own (a process rebuilds one file at a time), their output
// in the order of the databases, the exit status the largest of theirs.
// Diagnosis writes each database's report apart and joins them in that
// order at the report's path.
int OnDatabases(const Args& a, uint32_t (CZUTools::*command)())
{
    if (a.positional.empty())
        throw UsageError {"missing argument"};
    const bool diagnose = command == &CZUTools::OnDiagnosis;
    const double percent = diagnose ? -1 : ReclaimPercentOf(a);
    const unsigned jobs = JobsOf(a);
    SFileStat st;
    if (a.positional.size() == 1 && percent < 0 &&
        !(DefaultEnv().Stat(a.positional[0], st) == 0 && st.IsFolder))
        return OnDatabase(a, command);
    std::vector<std::string> dbs;
    const int none = DatabasesOf(a, diagnose ? "diagnose" : "optimize", dbs) ? 0 : 1;
    auto one = [&](size_t i, const std::string& side) {
        if (percent >= 0)
            return OptimizeIfReclaim(a, dbs[i], percent);
        return RunTool(a, dbs[i], [command](CZUTools& t) { return (t.*command)(); }, side);
    };
    if (!diagnose || dbs.size() <= 1) {
        if (jobs == 1 || dbs.size() <= 1) {
            int worst = none;
            for (size_t i = 0; i < dbs.size(); ++i)
                worst = std::max(worst, one(i, std::string()));
            return worst;
        }
        return std::max(none, RunInProcesses(dbs.size(), jobs, ProgressWanted(a), one));
    }
    // The joined report: at its fixed name in the temp folder only into a
    // file of ours, as the command itself writes it; a file the user named
    // is theirs to choose.
    std::string reportPath = a.options.count("--report") ? a.options.at("--report") : std::string();
    int fd;
    if (reportPath.empty()) {
        reportPath = CZUFileSystem::GetTempFolder();
        if (reportPath.empty() || reportPath.back() != '/')
            reportPath += '/';
        reportPath += texts::kReportName;
        SFileRefusal refusal;
        fd = OpenOwnFile(reportPath, O_WRONLY, true, &refusal);
        if (fd < 0 && !refusal.why.empty()) {
            std::printf("%s\n", Format(texts::kRefused, EscapeControls(reportPath), refusal.why).c_str());
            return Fail(FileErrorCode(refusal.err), reportPath);
        }
    } else {
        fd = ::open(reportPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    }
    if (fd < 0)
        return Fail(FileErrorCode(errno), reportPath);
    std::vector<std::string> reports(dbs.size());
    int worst = none;
    if (jobs == 1) {
        for (size_t i = 0; i < dbs.size(); ++i) {
            CSideFile side;
            worst = std::max(worst, side.Ok() ? one(i, side.Path()) : Fail(FileErrorCode(EMFILE), reportPath));
            reports[i] = side.Take();
        }
    } else {
        worst = std::max(worst, RunInProcesses(dbs.size(), jobs, ProgressWanted(a), one, &reports));
    }
    bool written = true;
    for (const std::string& r : reports)
        for (size_t put = 0; written && put < r.size();) {
            const ssize_t n = ::write(fd, r.data() + put, r.size() - put);
            if (n < 0 && errno == EINTR)
                continue;
            written = n > 0;
            put += n > 0 ? static_cast<size_t>(n) : 0;
        }
    const int e = written ? 0 : errno;
    if (::close(fd) != 0 && written)
        written = false;
    if (!written)
        return std::max(worst, Fail(FileErrorCode(e != 0 ? e : EIO), reportPath));
    return worst;
}

} // namespace

int CmdDiagnose(const Args& a)
{
    return OnDatabases(a, &CZUTools::OnDiagnosis);
}

int CmdOptimize(const Args& a)
{
    return OnDatabases(a, &CZUTools::OnOptimize);
}

int CmdTestRead(const Args& a)
{
    return OnDatabase(a, &CZUTools::OnTestRead);
}

int CmdXTest(const Args& a)
{
    return OnDatabase(a, &CZUTools::OnXTest);
}

int CmdCreateDb(const Args& a)
{
    NeedArgs(a, 0, 0);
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
    NeedArgs(a, 0, 0);
    const std::string db = a.options.count("--db") ? a.options.at("--db") : std::string();
    return RunTool(a, std::string(), [&](CZUTools& t) { return t.OnTestDb(db); });
}

} // namespace vlx
