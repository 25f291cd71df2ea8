// The maintenance tool's commands: database selection, Optimize/Repair,
// Diagnosis, Test Read, the statistics printout, and the log pane helpers.
#include "ZUTools.h"

#include <chrono>
#include <fstream>
#include <memory>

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

// Clears the busy flag on every way out of a command.
class CBusyScope {
public:
    explicit CBusyScope(bool& busy) : m_busy(busy) { m_busy = true; }
    ~CBusyScope() { m_busy = false; }
    CBusyScope(const CBusyScope&) = delete;
    CBusyScope& operator=(const CBusyScope&) = delete;

private:
    bool& m_busy;
};

} // namespace

CZUTools::CZUTools(IToolUi& ui, ISettings& settings) : FreeSpace(fs::GetFreeDiskSpace), m_ui(ui), m_settings(settings)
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
    m_log.Open(m_strLogFile, 999999);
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
    case kCbProgress: self->m_ui.SetProgressPos(a); break;
    case kCbFinished:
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
    if (m_bExpertMode != 0)
        files.push_back(path);
    else
        GetDatabaseFiles(path, files);
    return files;
}

void CZUTools::PrintStats(CVEKBlobDB& db)
{
    CVEKBlobDB::SStats stats;
    db.GetStats(stats);
    for (const std::string& line : StatsLines(stats))
        AppendLog(line);
}

uint32_t CZUTools::OnOptimize()
{
    const std::string path = SelectDatabase(false);
    if (path.empty())
        return kOk;
    CBusyScope busy(m_bBusy);
    uint32_t failure = kOk;
    bool finishedBox = true;
    try {
        const std::list<std::string> files = FilesOf(path);
        // A set with a file that another program holds is refused before
        // any of its files changes.
        const std::string held = FileInUse(files);
        if (!held.empty()) {
            const std::string text = ErrorText(kErrInUse);
            AppendLog(text);
            LogCodeText(kErrInUse, held, __LINE__);
            m_ui.ShowMessage(text, EMsgIcon::Stop);
            LogInfo(kFinished, __LINE__);
            return kErrInUse;
        }
        for (const std::string& file : files) {
            std::string temp;
            std::unique_ptr<CTempFileGuard> tempGuard;
            {
                CStopSignalsHeld held;
                fs::CreateTempFileName(m_strTempFolder, "ZUT", temp);
                tempGuard = std::make_unique<CTempFileGuard>(temp);
            }
            // A file whose size cannot be read counts as empty, so that Open
            // reports it; unknown free space skips the check.
            uint64_t size = 0;
            fs::GetFileSize64(file, size);
            uint64_t free = 0;
            if (FreeSpace(temp.empty() ? m_strTempFolder : temp, free) && size + kSpaceMargin > free) {
                if (!temp.empty())
                    CZUFile::DeleteFile(Env(), temp, false);
                m_ui.ShowMessage(Format(kNoSpace, m_strTempFolder, size, free), EMsgIcon::None);
                return FileErrorCode(28); // ENOSPC
            }
            const std::string start = Format(kStartOptimize, file);
            LogInfo(start, __LINE__);
            AppendLog(start);
            m_ui.SetProgressRange(0, 100);
            m_ui.SetProgressPos(0);
            CVEKBlobDB db(Env());
            db.SetLogFile(&m_log);
            db.SetLockWait(m_lockWait);
            AppendLog(kOpening);
            std::string kept;
            uint32_t r = db.Open(file, false);
            NoteKeptOriginal(db, kept);
            if (r == kOk) {
                PrintStats(db);
                r = db.Optimize("#" + temp, ProgressCallback, reinterpret_cast<std::uintptr_t>(this));
                NoteKeptOriginal(db, kept);
                // The database reopened, but a rebuild that failed is a
                // failure of the command, never "Finished!".
                if (r == kOk && db.GetRebuildResult() != kOk) {
                    r = db.GetRebuildResult();
                    finishedBox = false;
                }
                db.Close();
            }
            if (r != kOk && !temp.empty())
                CZUFile::DeleteFile(Env(), temp, false);
            if (r == kErrInUse)
                finishedBox = false;
            if (r != kOk) {
                const std::string text = ErrorText(r);
                AppendLog(text);
                LogCode(r, __LINE__);
                m_ui.ShowMessage(text, EMsgIcon::Stop);
                failure = r;
                break;
            }
        }
    } catch (const std::exception& e) {
        m_ui.ShowMessage(e.what(), EMsgIcon::Exclamation);
        failure = kErrFramework;
    } catch (...) {
        m_ui.ShowMessage(kInternalError, EMsgIcon::None);
        failure = kErrOther;
    }
    if (finishedBox)
        m_ui.ShowMessage(kFinishedBox, EMsgIcon::None);
    LogInfo(kFinished, __LINE__);
    return failure;
}

uint32_t CZUTools::OnDiagnosis()
{
    const std::string path = SelectDatabase(false);
    if (path.empty())
        return kOk;
    CBusyScope busy(m_bBusy);
    const std::string reportPath = ReportPath();
    std::ofstream report(reportPath, std::ios::out | std::ios::trunc);
    uint32_t errors = 0;
    uint32_t failure = kOk;
    try {
        const std::list<std::string> files = FilesOf(path);
        const std::string held = FileInUse(files);
        if (!held.empty()) {
            const std::string text = ErrorText(kErrInUse);
            LogCodeText(kErrInUse, held, __LINE__);
            AppendLog(text);
            m_ui.ShowMessage(text, EMsgIcon::Stop);
            failure = kErrInUse;
        }
        for (const std::string& file : failure == kOk ? files : std::list<std::string>()) {
            m_ui.SetProgressRange(0, 100);
            m_ui.SetProgressPos(0);
            const std::string start = Format(kStartDiagnosis, file);
            LogInfo(start, __LINE__);
            AppendLog(start);
            CVEKBlobDB db(Env());
            db.SetLogFile(&m_log);
            db.SetLockWait(m_lockWait);
            AppendLog(kOpening);
            std::string kept;
            uint32_t r = db.Open(file, false);
            NoteKeptOriginal(db, kept);
            if (r == kOk) {
                PrintStats(db);
                r = db.SelfTest(report, errors, ProgressCallback, reinterpret_cast<std::uintptr_t>(this));
                NoteKeptOriginal(db, kept);
                db.Close();
            }
            if (r != kOk) {
                const std::string text = ErrorText(r);
                LogCode(r, __LINE__);
                AppendLog(text);
                m_ui.ShowMessage(text, EMsgIcon::Stop);
                failure = r;
                break;
            }
        }
    } catch (const std::exception& e) {
        m_ui.ShowMessage(e.what(), EMsgIcon::Exclamation);
        failure = kErrFramework;
    } catch (...) {
        m_ui.ShowMessage(kInternalError, EMsgIcon::None);
        failure = kErrOther;
    }
    report.close();
    if (m_ui.AskYesNo(kDiagDone))
        m_ui.OpenWithDesktop(reportPath);
    LogInfo(kFinished, __LINE__);
    return failure;
}

uint32_t CZUTools::OnTestRead()
{
    m_bSequentialMode = m_ui.SequentialModeBox();
    m_bExpertMode = m_ui.ExpertModeBox();
    const std::string path = SelectDatabase(true);
    if (path.empty())
        return kOk;
    CBusyScope busy(m_bBusy);
    m_ui.SetProgressRange(0, 100);
    m_ui.SetProgressPos(0);
    LogInfo(Format(kTesting, path), __LINE__);
    uint32_t failure = kOk;
    try {
        CVEKBlobDB db(Env());
        db.SetLogFile(&m_log);
        db.SetLockWait(m_lockWait);
        AppendLog(kOpening);
        const uint32_t r = db.Open(path, true);
        std::string kept;
        NoteKeptOriginal(db, kept);
        if (r == kOk)
            PrintStats(db);
        if (r != kOk) {
            const std::string text = ErrorText(r);
            LogCode(r, __LINE__);
            m_ui.ShowMessage(text, EMsgIcon::Stop);
            failure = r;
        } else {
            CZUMemFile buffer;
            TVZUOID oids;
            // Every failing call of the scan counts, not only the last one.
            uint32_t lastFailure = kOk;
            for (uint32_t c = 1; c < 10000; ++c) {
                const uint16_t cls = static_cast<uint16_t>(c);
                uint32_t count = 0;
                db.GetNumberOfRecords(cls, count);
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
                m_ui.SetProgressPos(static_cast<uint32_t>(oids.size()));
                const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::steady_clock::now() - t0)
                                    .count();
                const std::string done = Format(kFinishedIn, static_cast<uint64_t>(ms) / 1000);
                LogInfo(done, __LINE__);
                AppendLog(done);
            }
            db.Close();
            if (lastFailure == kOk) {
                m_ui.ShowMessage(kNoErrors, EMsgIcon::None);
            } else {
                LogCode(lastFailure, __LINE__);
                m_ui.ShowMessage(Format(kErrorOccurred, lastFailure), EMsgIcon::Stop);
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

void CZUTools::OnOpenLogfile()
{
    m_ui.OpenWithDesktop(m_strLogFile);
}

} // namespace vlx
