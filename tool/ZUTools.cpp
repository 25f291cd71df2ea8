// The maintenance tool's commands: database selection, Optimize/Repair,
// Diagnosis, Test Read, the statistics printout, and the log pane helpers.
#include "ZUTools.h"

#include <cerrno>
#include <chrono>
#include <algorithm>
#include <cstring>
#include <strings.h>
#include <vector>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <ostream>
#include <streambuf>
#include <sys/stat.h>
#include <unistd.h>

#include "BusyScope.h"
#include "Format.h"
#include "FsUtil.h"
#include "StatsPrintout.h"
#include "TempRegistry.h"
#include "ToolTexts.h"
#include "ZUSupport.h"

namespace vlx {

using namespace texts;

namespace {

constexpr uint64_t kSpaceMargin = 52428800; // 50 MiB on top of the file's size

// An output stream buffer over a file descriptor, which it owns: the report
// is opened by descriptor so that the checks made on it hold for what is
// written. A descriptor below 0 makes every write fail.
class CFdOutBuf : public std::streambuf {
public:
    explicit CFdOutBuf(int fd) : m_fd(fd) { setp(m_buf, m_buf + sizeof m_buf); }
    ~CFdOutBuf() override { Close(); }
    CFdOutBuf(const CFdOutBuf&) = delete;
    CFdOutBuf& operator=(const CFdOutBuf&) = delete;

    void Close()
    {
        if (m_fd >= 0) {
            Drain();
            ::close(m_fd);
            m_fd = -1;
        }
    }

protected:
    int_type overflow(int_type c) override
    {
        if (Drain() != 0)
            return traits_type::eof();
        if (!traits_type::eq_int_type(c, traits_type::eof())) {
            *pptr() = traits_type::to_char_type(c);
            pbump(1);
        }
        return traits_type::not_eof(c);
    }
    int sync() override { return Drain(); }

private:
    int Drain()
    {
        if (m_fd < 0)
            return -1;
        const char* p = pbase();
        while (p < pptr()) {
            const ssize_t n = ::write(m_fd, p, static_cast<size_t>(pptr() - p));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return -1;
            p += n;
        }
        setp(m_buf, m_buf + sizeof m_buf);
        return 0;
    }

    int m_fd;
    char m_buf[8192];
};

// Passes the self-test's report through to the report file and notes
// whether it said that a repair failed, so that the pane can tell.
class CReportWatch : public std::streambuf {
public:
    explicit CReportWatch(std::streambuf* target) : m_target(target) {}
    bool SawFailedRepair() const { return m_failed; }
    void Reset()
    {
        m_failed = false;
        m_line.clear();
    }

protected:
    int_type overflow(int_type c) override
    {
        if (traits_type::eq_int_type(c, traits_type::eof()))
            return traits_type::not_eof(c);
        Note(traits_type::to_char_type(c));
        if (m_target)
            m_target->sputc(traits_type::to_char_type(c));
        return c;
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override
    {
        for (std::streamsize i = 0; i < n; ++i)
            Note(s[i]);
        if (m_target)
            m_target->sputn(s, n);
        return n;
    }
    int sync() override { return m_target ? m_target->pubsync() : 0; }

private:
    void Note(char c)
    {
        if (c != '\n') {
            if (m_line.size() < 200)
                m_line += c;
            return;
        }
        // The self-test's own words when its rebuild did not succeed.
        if (m_line.find("corrupted beyond repair") != std::string::npos)
            m_failed = true;
        m_line.clear();
    }

    std::streambuf* m_target;
    std::string m_line;
    bool m_failed = false;
};

// The modification time of path, or -1 when it does not exist.
int64_t ModifiedAt(const std::string& path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return -1;
    return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// path itself when it exists; otherwise the one entry of its folder whose
// name differs from path's only in case (the first in name order), or path
// when there is none.
std::string ExistingSpelling(IEnv& env, const std::string& path)
{
    SFileStat st;
    if (env.Stat(path, st) == 0)
        return path;
    const size_t slash = path.find_last_of('/');
    const std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    std::vector<std::string> names;
    if (env.ListFolder(folder.empty() ? std::string(".") : folder, names) < 0)
        return path;
    std::sort(names.begin(), names.end());
    for (const std::string& n : names)
        if (n.size() == name.size() && ::strcasecmp(n.c_str(), name.c_str()) == 0)
            return folder + n;
    return path;
}

} // namespace

CZUTools::CZUTools(IToolUi& ui, ISettings& settings)
    : FreeSpace(fs::GetFreeDiskSpace),
      CanWrite([](const std::string& p) { return ::access(p.c_str(), W_OK) == 0; }),
      m_ui(ui),
      m_settings(settings)
{
}

CZUTools::~CZUTools()
{
    // The tool ends: the finished line closes the log unless a close did.
    if (m_log.IsOpen()) {
        LogInfo(kFinishedTool, __LINE__);
        m_log.Close();
    }
}

void CZUTools::LogInfo(const std::string& text, int line)
{
    m_log.AddInformal(text, 2, line, kSource);
}

void CZUTools::LogCode(uint32_t code, int line)
{
    m_log.AddError(code, line, kSource);
}

void CZUTools::LogCodeText(uint32_t code, const std::string& text, int line)
{
    m_log.AddError(code, text, line, kSource);
}

bool CZUTools::Initialise()
{
    m_strTempFolder = fs::GetTempFolder();
    const int internal = m_settings.ReadInt(kSection, kInternalMode, 0);
    m_strLogFile = m_strTempFolder;
    fs::AddTrailingSeparator(m_strLogFile);
    m_strLogFile += kLogName;
    // A refused log leaves the tool without one, as a log that cannot be
    // opened does; the pane says why.
    if (!m_log.Open(m_strLogFile, 999999) && !m_log.GetRefusal().empty())
        AppendLog(Format(kRefused, EscapeControls(m_strLogFile), m_log.GetRefusal()));
    LogInfo(kStarted, __LINE__);
    RemoveLeftoverTempFiles();
    return internal != 0;
}

bool CZUTools::CloseRequest()
{
    // A refused close leaves the log open: the command goes on logging.
    if (!CancelAction())
        return false;
    LogInfo(kFinishedTool, __LINE__);
    m_log.Close();
    return true;
}

void CZUTools::BeginCommand()
{
    m_failure = SErrorContext();
}

void CZUTools::ShowFailure(const std::string& text, uint32_t code, const std::string& file, const std::string& chosen)
{
    m_failure.code = code;
    m_failure.file = file;
    m_failure.chosen = chosen;
    m_ui.ShowError(text, ExplainError(m_failure, EFrontEnd::Dialog));
}

uint32_t CZUTools::Cancelled()
{
    // The work was not done: the bar does not show it as done.
    m_ui.SetProgressPos(0);
    AppendLog(kCancelled);
    LogInfo(kCancelled, __LINE__);
    m_failure = SErrorContext();
    m_failure.code = kErrCancelled;
    return kErrCancelled;
}

void CZUTools::ReportDiagnosis(const std::string& file, uint32_t errors, bool beyondRepair, bool hadDamagedCopy)
{
    if (errors == 0)
        AppendLog(Format(kDiagHealthy, file));
    else if (beyondRepair)
        AppendLog(Format(kDiagErrors, file, ReportPath()));
    else if (hadDamagedCopy)
        AppendLog(Format(kDiagRepairedKept, file, file + kDamagedSuffix));
    else
        AppendLog(Format(kDiagRepaired, file));
}

bool CZUTools::CancelAction()
{
    if (m_bBusy) {
        m_ui.ShowMessage(kBusy, EMsgIcon::Exclamation);
        return false;
    }
    return true;
}

std::string CZUTools::ReportPath() const
{
    if (!m_reportPath.empty())
        return m_reportPath;
    std::string p = m_strTempFolder;
    fs::AddTrailingSeparator(p);
    return p + kReportName;
}

std::string CZUTools::ScratchPath() const
{
    std::string p = m_strTempFolder;
    fs::AddTrailingSeparator(p);
    return p + kScratchName;
}

void CZUTools::AppendLog(const std::string& text)
{
    m_ui.AppendToPane(text + "\r\n");
    m_ui.PumpMessages();
}

void CZUTools::AppendError(uint32_t code)
{
    if (code == kOk)
        return;
    m_ui.AppendToPane(Format(kErrorFmt, code) + "\r\n");
    m_ui.PumpMessages();
}

void CZUTools::ProgressCallback(ECBMessage kind, uint32_t a, uint32_t, std::uintptr_t user, const char*)
{
    auto* self = reinterpret_cast<CZUTools*>(user);
    if (!self)
        return;
    switch (kind) {
    case kCbOptimizePhase1: self->AppendLog(kPhase1); break;
    case kCbOptimizePhase2: self->AppendLog(kPhase2); break;
    case kCbOptimizeCopy: self->AppendLog(kCopyMove); break;
    case kCbDiagnosisPhase1: self->AppendLog(kDiagPhase1); break;
    case kCbProgress:
        self->m_ui.SetProgressPos(a);
        self->FileProgress(a * 10);
        break;
    case kCbFinished:
        // A rebuild says "Finished" whether or not it succeeded: Optimize
        // shows it once the rebuild's result is known to be a success.
        if (self->m_deferFinished) {
            self->m_sawFinished = true;
            break;
        }
        self->AppendLog(kFinished);
        self->m_ui.SetProgressPos(100);
        break;
    default: return;
    }
    self->m_ui.PumpMessages();
}

std::string CZUTools::SelectDatabase(bool allTypes)
{
    m_bSequentialMode = m_ui.SequentialModeBox();
    m_bExpertMode = m_ui.ExpertModeBox();
    const char* filter = (m_bExpertMode != 0 || allTypes) ? kFilterAll : kFilterDefault;
    const std::string lastFolder = m_settings.ReadString(kSection, kLastFolder, std::string());
    const std::string path = m_ui.ChooseFile(filter, lastFolder);
    if (path.empty())
        return std::string();
    std::string drive, folder;
    fs::SplitPath(path, &drive, &folder, nullptr, nullptr);
    m_settings.WriteString(kSection, kLastFolder, drive + folder);
    return path;
}

void CZUTools::GetDatabaseFiles(const std::string& path, std::list<std::string>& list)
{
    list.clear();
    std::string drive, folder, base;
    fs::SplitPath(path, &drive, &folder, &base, nullptr);
    std::string stem = drive + folder;
    fs::AddTrailingSeparator(stem);
    stem += base;
    for (const char* ext : {".ZUC", ".ZUD", ".ZUT", ".ZUP"})
        list.push_back(stem + ext);
}

std::list<std::string> CZUTools::FilesOf(const std::string& path) const
{
    std::list<std::string> files;
    if (m_bExpertMode != 0) {
        files.push_back(path);
        return files;
    }
    return SetFilesOf(Env(), path);
}

std::list<std::string> CZUTools::SetFilesOf(IEnv& env, const std::string& path)
{
    std::list<std::string> files;
    GetDatabaseFiles(path, files);
    // The names carry the extensions in upper case; on a file system that
    // tells case apart, a set written as x.zuc ... is found all the same.
    for (std::string& file : files)
        file = ExistingSpelling(env, file);
    return files;
}

void CZUTools::PrintStats(CVEKBlobDB& db)
{
    CVEKBlobDB::SStats stats;
    (void)db.GetStats(stats);
    if (m_ui.WantsFullStats()) {
        for (const std::string& line : StatsLines(stats))
            AppendLog(line);
        return;
    }
    // Folded: "  Label.....: value" lines become "Label value" on one line.
    std::string folded;
    for (const std::string& line : StatsLines(stats)) {
        const size_t begin = line.find_first_not_of(' ');
        const size_t dots = line.find('.', begin);
        const size_t colon = line.find(": ", begin);
        if (begin == std::string::npos || dots == std::string::npos || colon == std::string::npos)
            continue;
        folded += (folded.empty() ? "  " : ", ") + line.substr(begin, dots - begin) + " " + line.substr(colon + 2);
    }
    AppendLog(folded);
}

uint32_t CZUTools::OnOptimize()
{
    const std::string path = SelectDatabase(false);
    if (path.empty())
        return kOk;
    CBusyScope busy(m_bBusy);
    BeginCommand();
    uint32_t failure = kOk;
    uint32_t lossCode = kOk; // records lost by a rebuild that otherwise succeeded
    bool finishedBox = true;
    bool ran = false;
    const bool details = m_ui.WantsDetails();
    try {
        std::list<std::string> files;
        if (!ResolveFiles(path, files))
            return kOk;
        // A set is checked whole before any of its files changes: another
        // program holding one, and in the dialog a missing or unwritable
        // file or too little room. The command line keeps the file-by-file
        // road that its scripts know.
        uint32_t refused = CheckInUse(files, path);
        if (refused == kOk && details)
            refused = CheckSet(files, path, true, true);
        if (refused != kOk) {
            LogInfo(kFinished, __LINE__);
            return refused;
        }
        BeginRun(files);
        ran = true;
        size_t index = 0;
        for (const std::string& file : files) {
            if (m_cancel) {
                failure = Cancelled();
                break;
            }
            BeginFile(index);
            SOutcome& outcome = Outcome(index++);
            // Held from its creation until the rebuild has renamed it into
            // the database's place or it is removed, so that another run's
            // cleanup of the temp folder never takes it for a leftover.
            const CHeldTempFile held(Env(), WorkFolder(), "ZUT");
            const std::string temp = held.Path();
            // A file whose size cannot be read counts as empty, so that Open
            // reports it; unknown free space skips the check.
            uint64_t size = 0;
            fs::GetFileSize64(file, size);
            uint64_t free = 0;
            if (FreeSpace(temp.empty() ? WorkFolder() : temp, free) && size + kSpaceMargin > free) {
                if (!temp.empty())
                    CZUFile::DeleteFile(Env(), temp, false);
                m_ui.ShowMessage(Format(kNoSpace, WorkFolder(), size, free), EMsgIcon::None);
                m_failure.code = FileErrorCode(ENOSPC);
                m_failure.file = WorkFolder();
                m_failure.detail = Format(kSpaceRule, size + kSpaceMargin, free);
                EndRun();
                return m_failure.code;
            }
            const std::string start = Format(kStartOptimize, file);
            LogInfo(start, __LINE__);
            AppendLog(start);
            m_ui.SetProgressRange(0, 100);
            m_ui.SetProgressPos(0);
            CVEKBlobDB db(Env());
            db.SetSyncLevel(SyncLevel());
            db.SetLogFile(&m_log);
            db.SetLockWait(m_lockWait);
            AppendLog(kOpening);
            std::string kept;
            uint32_t r = db.Open(file, false);
            NoteKeptOriginal(db, kept);
            if (r == kOk) {
                PrintStats(db);
                // The rebuild stops at its next safe point when asked to,
                // before the new file takes the old one's place.
                db.SetCancelCheck([this] { return m_cancel.load(); });
                m_deferFinished = details;
                m_sawFinished = false;
                r = m_cancel ? kErrCancelled
                             : db.Optimize("#" + temp, ProgressCallback, reinterpret_cast<std::uintptr_t>(this));
                m_deferFinished = false;
                NoteKeptOriginal(db, kept);
                // The database reopened, but a rebuild that failed is a
                // failure of the command, never "Finished!".
                if (r == kOk && db.GetRebuildResult() != kOk) {
                    r = db.GetRebuildResult();
                    finishedBox = false;
                }
                if (r == kOk && m_sawFinished) {
                    AppendLog(kFinished);
                    m_ui.SetProgressPos(100);
                }
                if (r == kOk)
                    NoteAfter(outcome, db);
                (void)db.Close(); // the rebuild's result is the one reported
            }
            if (r != kOk && !temp.empty())
                CZUFile::DeleteFile(Env(), temp, false);
            if (r == kErrInUse)
                finishedBox = false;
            if (r == kErrCancelled) {
                outcome.verdict = "cancelled";
                failure = Cancelled();
                break;
            }
            outcome.lost = db.GetLostRecords();
            // A rebuild that lost records is no plain success, whether the
            // open's self-repair or Optimize ran it.
            if (ReportLost(db) && lossCode == kOk)
                lossCode = kErrCorrupted;
            if (r != kOk) {
                outcome.verdict = "failed";
                const std::string text = ErrorText(r);
                AppendLog(text);
                LogCode(r, __LINE__);
                ShowFailure(text, r, file, path);
                if (details) {
                    AppendLog("  " + ExplainError(m_failure, EFrontEnd::Dialog));
                    finishedBox = false;
                }
                failure = r;
                break;
            }
            outcome.verdict = outcome.lost.empty() ? "rebuilt" : "rebuilt with losses";
            FileProgress(1000);
        }
    } catch (const std::exception& e) {
        m_ui.ShowMessage(e.what(), EMsgIcon::Exclamation);
        failure = kErrFramework;
        finishedBox = !details;
    } catch (...) {
        m_ui.ShowMessage(kInternalError, EMsgIcon::None);
        failure = kErrOther;
        finishedBox = !details;
    }
    const std::string summary = ran ? Summary(true) : std::string();
    EndRun();
    // A cancelled run said so in the pane; it has nothing to finish. The
    // dialog calls only a run that did what it set out to do "Finished!".
    if (failure != kErrCancelled && finishedBox)
        m_ui.ShowMessageDetailed(kFinishedBox, summary,
                                 lossCode != kOk && m_ui.WantsDetails() ? EMsgIcon::Exclamation : EMsgIcon::None);
    LogInfo(kFinished, __LINE__);
    return failure != kOk ? failure : lossCode;
}

uint32_t CZUTools::OnDiagnosis()
{
    const std::string path = SelectDatabase(false);
    if (path.empty())
        return kOk;
    CBusyScope busy(m_bBusy);
    BeginCommand();
    std::list<std::string> files;
    if (!ResolveFiles(path, files))
        return kOk;
    // In the dialog a set is checked whole before the first self-test may
    // repair a file (the command line keeps its file-by-file road).
    const bool details = m_ui.WantsDetails();
    if (details) {
        uint32_t refused = CheckInUse(files, path);
        if (refused == kOk)
            refused = CheckSet(files, path, true, false);
        if (refused != kOk) {
            LogInfo(kFinished, __LINE__);
            return refused;
        }
    }
    const std::string reportPath = ReportPath();
    // The report at its fixed name in the shared temp folder is written only
    // into a file of ours; a report file the user named is theirs to choose.
    const std::string writePath = m_reportWritePath.empty() ? reportPath : m_reportWritePath;
    int fd = -1;
    if (!m_reportWritePath.empty()) {
        fd = ::open(writePath.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    } else if (m_reportPath.empty()) {
        SFileRefusal refusal;
        fd = OpenOwnFile(reportPath, O_WRONLY, true, &refusal);
        if (fd < 0 && !refusal.why.empty())
            return Refuse(reportPath, refusal);
    } else {
        fd = ::open(reportPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    }
    CFdOutBuf reportBuf(fd);
    CReportWatch watch(fd >= 0 ? &reportBuf : nullptr);
    std::ostream report(&watch);
    if (fd < 0)
        report.setstate(std::ios::badbit);
    if (m_ui.WantsDetails())
        AppendLog(kDiagSays);
    uint32_t errors = 0;
    uint32_t failure = kOk;
    uint32_t lossCode = kOk;
    BeginRun(files);
    try {
        if (!details) {
            const std::string held = FileInUse(files);
            if (!held.empty()) {
                const std::string text = ErrorText(kErrInUse);
                LogCodeText(kErrInUse, held, __LINE__);
                AppendLog(text);
                m_ui.ShowMessage(text, EMsgIcon::Stop);
                failure = kErrInUse;
            }
        }
        size_t index = 0;
        for (const std::string& file : failure == kOk ? files : std::list<std::string>()) {
            // The self-test of a file runs to its end; a cancel request
            // stops the command before the next file.
            if (m_cancel) {
                failure = Cancelled();
                break;
            }
            BeginFile(index);
            SOutcome& outcome = Outcome(index++);
            m_ui.SetProgressRange(0, 100);
            m_ui.SetProgressPos(0);
            const std::string start = Format(kStartDiagnosis, file);
            LogInfo(start, __LINE__);
            AppendLog(start);
            CVEKBlobDB db(Env());
            db.SetSyncLevel(SyncLevel());
            db.SetLogFile(&m_log);
            db.SetLockWait(m_lockWait);
            AppendLog(kOpening);
            std::string kept;
            const int64_t fileBefore = ModifiedAt(file);
            uint32_t r = db.Open(file, false);
            NoteKeptOriginal(db, kept);
            if (r == kOk) {
                PrintStats(db);
                const uint32_t before = errors;
                const std::string damagedCopy = file + kDamagedSuffix;
                const int64_t copyBefore = ModifiedAt(damagedCopy);
                watch.Reset();
                r = db.SelfTest(report, errors, ProgressCallback, reinterpret_cast<std::uintptr_t>(this));
                NoteKeptOriginal(db, kept);
                if (r == kOk)
                    NoteAfter(outcome, db);
                (void)db.Close(); // the self-test's result is the one reported
                report.flush();
                if (r == kOk) {
                    const int64_t copyAfter = ModifiedAt(damagedCopy);
                    // A repair that left the file as it was did not happen.
                    const bool changed = ModifiedAt(file) != fileBefore;
                    const uint32_t found = errors - before;
                    const bool failed = watch.SawFailedRepair() || (found != 0 && !changed);
                    ReportDiagnosis(file, found, failed, copyAfter >= 0 && copyAfter != copyBefore);
                    outcome.verdict = found == 0 ? "healthy" : failed ? "damaged" : "repaired";
                }
            }
            outcome.lost = db.GetLostRecords();
            if (ReportLost(db) && lossCode == kOk)
                lossCode = kErrCorrupted;
            if (r != kOk) {
                outcome.verdict = "failed";
                const std::string text = ErrorText(r);
                LogCode(r, __LINE__);
                AppendLog(text);
                ShowFailure(text, r, file, path);
                if (m_ui.WantsDetails())
                    AppendLog("  " + ExplainError(m_failure, EFrontEnd::Dialog));
                failure = r;
                break;
            }
            FileProgress(1000);
        }
    } catch (const std::exception& e) {
        m_ui.ShowMessage(e.what(), EMsgIcon::Exclamation);
        failure = kErrFramework;
    } catch (...) {
        m_ui.ShowMessage(kInternalError, EMsgIcon::None);
        failure = kErrOther;
    }
    report.flush();
    reportBuf.Close();
    const std::string summary = Summary(false);
    EndRun();
    // A cancelled run said so in the pane and asks nothing.
    std::string detail = Format(kDiagOpensReport, reportPath);
    if (!summary.empty())
        detail = summary + "\n\n" + detail;
    if (failure != kErrCancelled && m_ui.AskYesNoDetailed(kDiagDone, detail))
        m_ui.OpenWithDesktop(writePath);
    LogInfo(kFinished, __LINE__);
    return failure != kOk ? failure : lossCode;
}

uint32_t CZUTools::OnTestRead()
{
    m_bSequentialMode = m_ui.SequentialModeBox();
    m_bExpertMode = m_ui.ExpertModeBox();
    const std::string path = SelectDatabase(true);
    if (path.empty())
        return kOk;
    CBusyScope busy(m_bBusy);
    BeginCommand();
    m_ui.SetProgressRange(0, 100);
    m_ui.SetProgressPos(0);
    LogInfo(Format(kTesting, path), __LINE__);
    uint32_t failure = kOk;
    try {
        CVEKBlobDB db(Env());
        db.SetSyncLevel(SyncLevel());
        db.SetLogFile(&m_log);
        db.SetLockWait(m_lockWait);
        AppendLog(kOpening);
        const uint32_t r = db.Open(path, true);
        ReportLost(db);
        std::string kept;
        NoteKeptOriginal(db, kept);
        if (r == kOk)
            PrintStats(db);
        if (r != kOk) {
            // A damaged file the user may only read: its repair failed for
            // want of write access, which says more than the write's error.
            (void)db.Close(); // let go of the file and its lock for the look at the damage
            const bool cannotRepair = RepairNeedsWriteAccess(r, path);
            const uint32_t code =
                cannotRepair && (r >= kFileErrorBase || r == kErrRename) ? static_cast<uint32_t>(kErrCorrupted) : r;
            LogCode(r, __LINE__);
            m_failure.cannotRepair = cannotRepair;
            ShowFailure(ErrorText(code), code, path, std::string());
            failure = code;
        } else {
            CZUMemFile buffer;
            TVZUOID oids;
            // Every failing call of the scan counts, not only the last one.
            uint32_t lastFailure = kOk;
            bool cancelled = false;
            // The whole scan reads one state of the database: the other
            // programs' writes wait until it is over.
            auto hold = std::make_unique<CVEKBlobDB::CReadHold>(db);
            const uint32_t noTurn = hold->Result();
            for (uint32_t c = 1; c < 10000 && !cancelled && noTurn == kOk; ++c) {
                const uint16_t cls = static_cast<uint16_t>(c);
                uint32_t count = 0;
                (void)db.GetNumberOfRecords(cls, count);
                if (count == 0)
                    continue;
                uint32_t g = db.GetOids(cls, oids, m_bSequentialMode == 1);
                if (g != kOk) {
                    LogCode(g, __LINE__);
                    lastFailure = g;
                    continue;
                }
                const auto t0 = std::chrono::steady_clock::now();
                const std::string reading = Format(kReading, oids.size(), c);
                AppendLog(reading);
                LogInfo(reading, __LINE__);
                m_ui.SetProgressRange(0, static_cast<uint32_t>(oids.size()));
                m_ui.SetProgressPos(0);
                m_ui.SetProgressStep(1);
                for (size_t k = 0; k < oids.size(); ++k) {
                    // The current record is the step that is finished first.
                    if (m_cancel) {
                        cancelled = true;
                        break;
                    }
                    const CVEKBlobDB::SSelector sel(cls, oids[k]);
                    uint32_t size = 0;
                    uint32_t s = db.GetSize(sel, size);
                    if (s != kOk) {
                        LogCodeText(s, "", __LINE__);
                        lastFailure = s;
                    } else {
                        s = db.Get(sel, buffer.GetBuffer(size > 0 ? size : 1));
                        if (s != kOk) {
                            LogCodeText(s, "", __LINE__);
                            lastFailure = s;
                        }
                    }
                    if (k % 500 == 0)
                        m_ui.SetProgressPos(m_ui.GetProgressPos() + 500);
                }
                if (cancelled)
                    break;
                m_ui.SetProgressPos(static_cast<uint32_t>(oids.size()));
                const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::steady_clock::now() - t0)
                                    .count();
                const std::string done = Format(kFinishedIn, static_cast<uint64_t>(ms) / 1000);
                LogInfo(done, __LINE__);
                AppendLog(done);
            }
            hold.reset();
            (void)db.Close(); // a read-only file: the reads' results are the ones reported
            if (noTurn != kOk) {
                LogCode(noTurn, __LINE__);
                ShowFailure(ErrorText(noTurn), noTurn, path, std::string());
                failure = noTurn;
            } else if (cancelled) {
                failure = Cancelled();
            } else if (lastFailure == kOk) {
                m_ui.ShowMessage(kNoErrors, EMsgIcon::None);
            } else {
                LogCode(lastFailure, __LINE__);
                ShowFailure(Format(kErrorOccurred, lastFailure), lastFailure, path, std::string());
                failure = lastFailure;
            }
        }
    } catch (const std::exception& e) {
        m_ui.ShowMessage(e.what(), EMsgIcon::Exclamation);
        failure = kErrFramework;
    } catch (...) {
        m_ui.ShowMessage(kInternalError, EMsgIcon::None);
        failure = kErrOther;
    }
    LogInfo(kFinished, __LINE__);
    return failure;
}

bool CZUTools::ReportLost(CVEKBlobDB& db)
{
    const std::vector<CVEKBlobDB::SSelector>& lost = db.GetLostRecords();
    if (lost.empty())
        return false;
    const std::string text = Format(kLostRecords, lost.size());
    m_log.AddError(text, __LINE__, kSource);
    AppendLog(text);
    m_ui.ShowMessage(text, EMsgIcon::Exclamation);
    return true;
}

void CZUTools::OnOpenLogfile()
{
    // What lies at a refused log's name is not ours to show.
    if (!m_log.GetRefusal().empty()) {
        m_ui.ShowMessage(Format(kRefused, EscapeControls(m_strLogFile), m_log.GetRefusal()), EMsgIcon::Exclamation);
        return;
    }
    m_ui.OpenWithDesktop(m_strLogFile);
}

uint32_t CZUTools::Refuse(const std::string& path, const SFileRefusal& refusal)
{
    const std::string text = Format(kRefused, EscapeControls(path), refusal.why);
    const uint32_t code = FileErrorCode(refusal.err);
    LogCodeText(code, text, __LINE__);
    m_ui.ShowMessage(text, EMsgIcon::Stop);
    return code;
}

} // namespace vlx
