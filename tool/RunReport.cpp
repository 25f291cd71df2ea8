// What a command over a set of files checks before it changes any of them,
// what it says at the end of a run, its progress over the whole run, and
// the read-only Check.
#include "ZUTools.h"

#include <algorithm>
#include <cerrno>
#include <map>
#include <unistd.h>

#include "BusyScope.h"
#include "Format.h"
#include "FsUtil.h"
#include "ToolTexts.h"
#include "ZUSupport.h"

namespace vlx {

using namespace texts;

namespace {

// Added to the largest file's size in CheckSet: a file of 100,000,000 bytes needs 152,428,800
// free.
constexpr uint64_t kSpaceMargin = 52428800; // as the rebuild's own check
// A floor for the wait the user agrees to in CheckInUse; a longer m_lockWait stays in force.
constexpr uint32_t kRetryWaitSeconds = 60;
constexpr size_t kLostShown = 50;

// Joins the selectors as "class.oid". With 52 of them and a limit of 50, the text ends in " and 2
// more (listed in the tool log)"; a limit equal to the list's size gives them all without that
// tail.
std::string Selectors(const std::vector<CVEKBlobDB::SSelector>& sels, size_t limit)
{
    std::string out;
    for (size_t i = 0; i < sels.size() && i < limit; ++i)
        out += (i ? ", " : "") + Format("%u.%lu", sels[i].Class, sels[i].Oid);
    if (sels.size() > limit)
        out += Format(" and %lu more (listed in the tool log)", static_cast<uint64_t>(sels.size() - limit));
    return out;
}

} // namespace

// Picks the largest unit that the size reaches, in steps of 1024: 1536 gives "1.5 KB", 1023 stays
// "1023 bytes".
std::string SizeText(uint64_t bytes)
{
    // Doubles, so that the divisions below keep their fraction.
    const double kb = 1024.0, mb = kb * 1024, gb = mb * 1024;
    if (bytes >= gb)
        return Format("%.2f GB", bytes / gb);
    if (bytes >= mb)
        return Format("%.1f MB", bytes / mb);
    if (bytes >= kb)
        return Format("%.1f KB", bytes / kb);
    return Format("%I64u bytes", bytes);
}

// The verdict comes first and the findings follow, indented by two spaces so that they read as
// belonging to it.
std::vector<std::string> CZUTools::CheckLines(const std::string& file, const SVerifyResult& result)
{
    std::vector<std::string> lines {Format(kCheckLine, file, VerdictName(result.Verdict), result.Records)};
    for (const std::string& f : result.Findings)
        lines.push_back("  " + f);
    return lines;
}

// False means that the user declined to work on a lone file, and the caller must stop. In the
// other cases files holds what the command works on.
bool CZUTools::ResolveFiles(const std::string& path, std::list<std::string>& files)
{
    files = FilesOf(path);
    if (m_bExpertMode != 0 || !m_ui.WantsDetails())
        return true;
    // One database file without any of its set: say what a set is and
    // offer to work on the file alone.
    SFileStat st;
    // Without the chosen file there is nothing to ask about: the list goes on unchanged.
    if (Env().Stat(path, st) != 0)
        return true;
    // One other member of the set on disk is enough to go on without the question.
    for (const std::string& f : files)
        if (f != path && Env().Stat(f, st) == 0)
            return true;
    if (!m_ui.AskYesNoDetailed(Format(kSingleFile, path), kSingleFileDetail))
        return false;
    files = {path};
    return true;
}

// Asks FileInUse again until no file is held, the user gives up or the run is cancelled. Anything
// but kOk means that the command must not start.
uint32_t CZUTools::CheckInUse(const std::list<std::string>& files, const std::string& chosen)
{
    std::string held = FileInUse(files);
    while (!held.empty() && !m_cancel) {
        const std::string text = ErrorText(kErrInUse);
        LogCodeText(kErrInUse, held, __LINE__);
        AppendLog(text);
        // A screen without details gets one message and no offer to wait.
        if (!m_ui.WantsDetails()) {
            m_ui.ShowMessage(text, EMsgIcon::Stop);
            return kErrInUse;
        }
        m_failure.code = kErrInUse;
        m_failure.file = held;
        m_failure.chosen = chosen;
        const std::string why = Format("Another program has %s open. Wait and Retry waits up to %lu s for it to "
                                       "let go and then goes on; or close that program and run the command again. "
                                       "Nothing was changed.",
                                       held, kRetryWaitSeconds);
        AppendLog("  " + why);
        if (!m_ui.AskWaitAndRetry(text, why))
            return kErrInUse;
        AppendLog(Format(kWaited, kRetryWaitSeconds, held));
        // FileInUse takes its deadline from m_lockWait, so the longer wait is lent to it for one
        // call and taken back: 5 becomes 60, 120 stays 120. Without the restore, later lock waits
        // would be longer too.
        const uint32_t wait = m_lockWait;
        m_lockWait = std::max(wait, kRetryWaitSeconds);
        held = FileInUse(files);
        m_lockWait = wait;
    }
    // Tested after the loop, because a cancel also cuts the wait in FileInUse short, whatever that
    // then returns.
    if (m_cancel)
        return Cancelled();
    // Drops what an earlier round noted about a file that has since been let go.
    m_failure = SErrorContext();
    return kOk;
}

// Goes through the whole set before the caller changes anything, and returns the code of the first
// obstacle: a missing file or a folder, then (write) missing permission, then (rebuild) too little
// room in the work folder.
uint32_t CZUTools::CheckSet(const std::list<std::string>& files, const std::string& chosen, bool write, bool rebuild)
{
    // The room is measured by the largest file, not by the sum: files of 100 MB and 300 MB ask for
    // 300 MB plus the reserve.
    uint64_t largest = 0;
    for (const std::string& file : files) {
        SFileStat st;
        // A failed Stat counts as a missing file whatever its cause; a folder in a file's place is
        // reported as EISDIR.
        const int err = Env().Stat(file, st) == 0 ? 0 : ENOENT;
        if (err != 0 || st.IsFolder) {
            const uint32_t code = FileErrorCode(err != 0 ? err : EISDIR);
            const std::string text = ErrorText(code);
            AppendLog(text);
            LogCodeText(code, file, __LINE__);
            ShowFailure(text, code, file, chosen);
            if (m_ui.WantsDetails())
                AppendLog("  " + ExplainError(m_failure, EFrontEnd::Dialog));
            return code;
        }
        uint64_t size = 0;
        fs::GetFileSize64(file, size);
        largest = std::max(largest, size);
        if (!write)
            continue;
        // A repair or rebuild writes the file and makes and renames files
        // beside it: both must be allowed before anything starts.
        const std::string folder = FolderOf(file);
        // The file is tested before its folder, so blocked names the file when both are closed to
        // writing.
        const std::string blocked = !CanWrite(file) ? file : !CanWrite(folder) ? folder : std::string();
        if (!blocked.empty()) {
            const uint32_t code = FileErrorCode(EACCES);
            const std::string text = ErrorText(code);
            const std::string why = Format(kNotWritable, file, blocked == file ? std::string("the file") : folder);
            AppendLog(text);
            AppendLog("  " + why);
            LogCodeText(code, why, __LINE__);
            m_failure.code = code;
            m_failure.file = file;
            m_failure.chosen = chosen;
            m_ui.ShowError(text, why);
            return code;
        }
    }
    if (!rebuild)
        return kOk;
    uint64_t free = 0;
    const std::string work = WorkFolder();
    // When the free space cannot be found out, the command is not refused for it.
    if (!FreeSpace(work, free))
        return kOk;
    if (m_ui.WantsDetails())
        AppendLog(Format(kRoomLine, work, SizeText(largest + kSpaceMargin), SizeText(free)));
    // An exact fit is enough.
    if (largest + kSpaceMargin <= free)
        return kOk;
    m_failure.code = FileErrorCode(ENOSPC);
    m_failure.file = work;
    m_failure.detail = Format(kSpaceRule, largest + kSpaceMargin, free);
    const std::string text = Format(kNoSpace, work, largest, free);
    if (m_ui.WantsDetails()) {
        const std::string detail = Format("%s needed (the largest file and a reserve of 50 MB), %s free in %s. %s",
                                          SizeText(largest + kSpaceMargin), SizeText(free), work, kNoSpaceRemedy);
        AppendLog(text);
        m_ui.ShowMessageDetailed(text, detail, EMsgIcon::None);
    } else {
        m_ui.ShowMessage(text, EMsgIcon::None);
    }
    return m_failure.code;
}

// Fills m_outcomes in the order of files, so that a file's position in the list is its index for
// BeginFile and Outcome.
void CZUTools::BeginRun(const std::list<std::string>& files)
{
    m_outcomes.clear();
    m_runTotal = 0;
    m_runDone = 0;
    for (const std::string& f : files) {
        SOutcome o;
        o.file = f;
        o.sized = fs::GetFileSize64(f, o.before);
        // Every file weighs something, so that empty ones count as steps.
        m_runTotal += std::max<uint64_t>(o.before, 1);
        m_outcomes.push_back(o);
    }
    m_current = 0;
    m_runStart = std::chrono::steady_clock::now();
}

// Sums the weights of the files before index afresh instead of adding to m_runDone, so calling it
// twice for one file counts nothing twice. With sizes 300, 100 and 600, index 2 starts at 400.
void CZUTools::BeginFile(size_t index)
{
    m_runDone = 0;
    for (size_t i = 0; i < index && i < m_outcomes.size(); ++i)
        m_runDone += std::max<uint64_t>(m_outcomes[i].before, 1);
    m_current = index;
    FileProgress(0);
}

// Turns the current file's permille into that of the run. With sizes 300 and 700, the second file
// at 500 gives 300 + 350 = 650 of 1000; after 13 s the estimate is 13 * 350 / 650 = 7 s left.
void CZUTools::FileProgress(uint32_t permille)
{
    // Outside a run the list is empty, so commands that have no run may call this too.
    if (m_outcomes.empty() || m_current >= m_outcomes.size() || !m_ui.WantsDetails())
        return;
    // Keeps a file from counting for more than its own weight.
    permille = std::min<uint32_t>(permille, 1000);
    const uint64_t weight = std::max<uint64_t>(m_outcomes[m_current].before, 1);
    const uint64_t done = m_runDone + weight * permille / 1000;
    const uint32_t overall = m_runTotal ? static_cast<uint32_t>(done * 1000 / m_runTotal) : 0;
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - m_runStart).count();
    // An estimate once a little of the run lies behind.
    int64_t left = -1;
    // The lower bound also keeps the division away from zero; the 0.5 rounds to whole seconds.
    if (overall >= 10 && elapsed >= 1.0)
        left = static_cast<int64_t>(elapsed * (1000 - overall) / overall + 0.5);
    m_ui.ShowOverallProgress(static_cast<uint32_t>(m_current + 1), static_cast<uint32_t>(m_outcomes.size()), overall,
                             left);
}

// Must come after Summary, which reads the outcomes cleared here.
void CZUTools::EndRun()
{
    m_ui.ShowOverallProgress(0, 0, 0, -1);
    m_deferFinished = false;
    // Progress outside a run (Test Read, the test commands) is the file's alone.
    m_outcomes.clear();
}

// Called with the file's database still at hand. If the count fails, counted keeps its value and
// Summary leaves the record figures out, while the lost records and the new size are still taken.
void CZUTools::NoteAfter(SOutcome& outcome, CVEKBlobDB& db)
{
    uint32_t count = 0;
    if (db.GetNumberOfRecords(0, count) == kOk) {
        outcome.kept = count;
        outcome.counted = true;
    }
    outcome.lost = db.GetLostRecords();
    fs::GetFileSize64(outcome.file, outcome.after);
}

// Writes the summary to the pane and the log and returns a shorter text for the closing box; empty
// when the screen wants no details or there was no run.
std::string CZUTools::Summary(bool rebuild)
{
    if (!m_ui.WantsDetails() || m_outcomes.empty())
        return std::string();
    std::vector<std::string> lines;
    // The map sorts by name; order keeps the verdicts as they first turned up.
    std::vector<std::string> order;
    std::map<std::string, uint32_t> verdicts;
    uint64_t lost = 0;
    int64_t reclaimed = 0;
    for (const SOutcome& o : m_outcomes) {
        // A file that the run did not reach, as after a cancel, still has an empty verdict.
        const std::string verdict = o.verdict.empty() ? std::string("not done") : o.verdict;
        if (verdicts[verdict]++ == 0)
            order.push_back(verdict);
        std::string line = "  " + o.file + ": " + verdict;
        if (o.counted)
            line += Format(", %lu records kept, %lu lost", o.kept, static_cast<uint64_t>(o.lost.size()));
        if (o.sized && !o.verdict.empty() && o.after > 0) {
            line += ", " + SizeText(o.before) + " -> " + SizeText(o.after);
            // Guards the unsigned subtraction: a file that grew reclaims nothing and takes nothing
            // off the total.
            if (rebuild && o.before > o.after) {
                line += ", " + SizeText(o.before - o.after) + " reclaimed";
                reclaimed += static_cast<int64_t>(o.before - o.after);
            }
        }
        lost += o.lost.size();
        lines.push_back(line);
    }
    std::string whole = Format(m_outcomes.size() == 1 ? "%lu file: " : "%lu files: ",
                               static_cast<uint64_t>(m_outcomes.size()));
    for (size_t i = 0; i < order.size(); ++i)
        whole += (i ? ", " : "") + Format("%lu %s", verdicts[order[i]], order[i]);
    whole += Format(", %I64u records lost", lost);
    if (rebuild)
        whole += ", " + SizeText(static_cast<uint64_t>(reclaimed)) + " reclaimed";
    AppendLog(kSummaryHead);
    for (const std::string& l : lines)
        AppendLog(l);
    // The pane gets a shortened list of lost records, the log the full one.
    for (const SOutcome& o : m_outcomes) {
        if (o.lost.empty())
            continue;
        AppendLog(Format(kLostLine, o.file, Selectors(o.lost, kLostShown)));
        LogInfo(Format(kLostLine, o.file, Selectors(o.lost, o.lost.size())), __LINE__);
    }
    AppendLog(whole);
    LogInfo(whole, __LINE__);
    // The box names the files without their folder, which the pane shows.
    std::string box = whole;
    for (const std::string& l : lines) {
        // The search for the slash stops at the colon, so a slash later in the line does not
        // count: "  /data/a.zud: not done" becomes "a.zud: not done". A line without a folder
        // loses just its indentation.
        const size_t colon = l.find(": ");
        const size_t slash = l.find_last_of('/', colon);
        box += "\n" + (slash == std::string::npos || colon == std::string::npos ? l.substr(2) : l.substr(slash + 1));
    }
    return box;
}

// Verifies the files one after another and returns the gravest result: kErrInUse outranks
// kErrCorrupted, whichever came first. Backing out of the file choice or the single-file question
// gives kOk.
uint32_t CZUTools::OnCheck()
{
    const std::string path = SelectDatabase(false);
    if (path.empty())
        return kOk;
    CBusyScope busy(m_bBusy);
    BeginCommand();
    std::list<std::string> files;
    if (!ResolveFiles(path, files))
        return kOk;
    BeginRun(files);
    uint32_t worst = kOk;
    bool cancelled = false;
    size_t index = 0;
    for (const std::string& file : files) {
        // The files left over keep their empty verdict.
        if (m_cancel) {
            cancelled = true;
            break;
        }
        BeginFile(index);
        const std::string start = Format(kStartCheck, file);
        LogInfo(start, __LINE__);
        AppendLog(start);
        SVerifyOptions options;
        options.WaitSeconds = m_lockWait;
        // A total of 0 would divide by zero, so it shows as no progress.
        options.Progress = [this](uint64_t done, uint64_t total) {
            FileProgress(total ? static_cast<uint32_t>(done * 1000 / total) : 0);
        };
        const SVerifyResult r = VerifyDatabase(file, options, Env());
        for (const std::string& line : CheckLines(file, r)) {
            AppendLog(line);
            LogInfo(line, __LINE__);
        }
        SOutcome& o = Outcome(index);
        o.verdict = VerdictName(r.Verdict);
        // A check leaves the size as it was, so Summary shows the same figure on both sides of the
        // arrow.
        o.after = o.before;
        if (r.Verdict == EVerdict::kInUse)
            worst = kErrInUse;
        else if (r.Verdict != EVerdict::kOk && worst == kOk)
            worst = kErrCorrupted;
        ++index;
        // Works on m_current, which BeginFile set, so the increment above does not shift it to the
        // next file.
        FileProgress(1000);
    }
    // A cancelled run gets its summary in the pane and the log too, but no closing box.
    const std::string summary = Summary(false);
    EndRun();
    if (cancelled)
        return Cancelled();
    m_ui.ShowMessageDetailed(kCheckDone, summary, EMsgIcon::None);
    LogInfo(kFinished, __LINE__);
    return worst;
}

} // namespace vlx
