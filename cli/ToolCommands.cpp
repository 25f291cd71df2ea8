// The dialog's commands on the command line: each runs the way the dialog
// runs it, on a terminal screen.
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <sys/stat.h>

#include "CliCommon.h"
#include "IniSettings.h"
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

// A dialog command on the database DB, the command's one argument.
int OnDatabase(const Args& a, uint32_t (CZUTools::*command)())
{
    NeedArgs(a, 1, 1);
    return RunTool(a, a.positional[0], [command](CZUTools& t) { return (t.*command)(); });
}

} // namespace

int CmdDiagnose(const Args& a)
{
    return OnDatabase(a, &CZUTools::OnDiagnosis);
}

int CmdOptimize(const Args& a)
{
    return OnDatabase(a, &CZUTools::OnOptimize);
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
