// CZUTools: the maintenance tool's commands, written once for the dialog and
// the command line. Everything the user sees goes through IToolUi; the
// settings through ISettings.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <string>
#include <vector>

#include "SafeFile.h"
#include "ErrorText.h"
#include "ToolUi.h"
#include "VEKBlobDB.h"
#include "VEKLogfile.h"
#include "Verify.h"

namespace vlx {

// A byte count in bytes, KB, MB or GB, as a person reads it.
std::string SizeText(uint64_t bytes);

class CZUTools {
public:
    CZUTools(IToolUi& ui, ISettings& settings);
    ~CZUTools();
    CZUTools(const CZUTools&) = delete;
    CZUTools& operator=(const CZUTools&) = delete;

    // Start-up: finds the temp folder, opens the tool log, writes the start
    // line. Returns true when the test commands are to be shown.
    bool Initialise();
    // The title-bar close: refused with the busy box (false) while a command
    // runs, the log going on; otherwise writes the finished line and closes
    // the tool log (true).
    bool CloseRequest();
    // The cancel action: false (after the busy box) while a command runs.
    bool CancelAction();

    const std::string& TempFolder() const { return m_strTempFolder; }
    const std::string& LogFile() const { return m_strLogFile; }
    bool IsBusy() const { return m_bBusy.load(); }

    // Cancellation. A front end that runs the commands on another thread
    // asks for it from its own; the commands look at the request at every
    // progress step and stop at the next safe point, say "Cancelled" in the
    // pane and return kErrCancelled. A request stays until ClearCancel,
    // which the front end calls before it starts a command.
    void RequestCancel() { m_cancel.store(true); }
    void ClearCancel() { m_cancel.store(false); }
    bool CancelRequested() const { return m_cancel.load(); }
    // The code, file and chosen path of the last failure a command reported.
    const SErrorContext& LastFailure() const { return m_failure; }
    CVEKLogfile& Log() { return m_log; }
    // The environment handed to every engine and database file the commands
    // open (not owned, must outlive the tool; the POSIX one by default).
    void SetEnv(IEnv& env) { m_env = &env; }
    IEnv& Env() const { return *m_env; }
    // The sync level of every database the commands open (normal by default).
    void SetSyncLevel(ESyncLevel level) { m_syncLevel = level; }
    ESyncLevel SyncLevel() const { return m_syncLevel; }
    // How long every command waits for a database another program holds.
    void SetLockWait(uint32_t seconds) { m_lockWait = seconds; }
    // Create DB and Test DB end at a failed Create or Open instead of
    // reporting every later call on the database that is not open (the
    // command line's choice; the dialog reports them all).
    void SetStopAtOpenFailure(bool stop) { m_stopAtOpenFailure = stop; }
    // Removes the tool's temporary files ("ZUT...") that a stopped run left
    // in the temp folder: those no live process holds locked. Initialise
    // calls it.
    void RemoveLeftoverTempFiles();

    // Where the diagnosis report goes (default: the temp folder's report).
    void SetReportPath(const std::string& path) { m_reportPath = path; }
    std::string ReportPath() const;
    // Where Diagnosis writes its report instead (an existing file of the
    // caller's, truncated), while its texts still name ReportPath: a run
    // over several databases writes each one's report apart and joins them
    // at ReportPath afterwards. Empty (the default): at ReportPath.
    void SetReportWritePath(const std::string& path) { m_reportWritePath = path; }
    std::string ScratchPath() const;
    // How the free space of the temp volume is read (tests replace it).
    std::function<bool(const std::string&, uint64_t&)> FreeSpace;
    // Whether a file or folder may be written (tests replace it).
    std::function<bool(const std::string&)> CanWrite;
    // Where rebuilds make their temporary files (default: the temp folder).
    void SetWorkFolder(const std::string& folder) { m_workFolder = folder; }
    std::string WorkFolder() const { return m_workFolder.empty() ? m_strTempFolder : m_workFolder; }

    std::string SelectDatabase(bool allTypes);
    static void GetDatabaseFiles(const std::string& path, std::list<std::string>& list);
    // The four files of the set path belongs to, each spelled as it exists
    // (x.zuc for x.ZUC on a file system that tells case apart).
    static std::list<std::string> SetFilesOf(IEnv& env, const std::string& path);
    void PrintStats(CVEKBlobDB& db);

    // The commands. Each returns kOk, or the code of the first failure it
    // reports (a cancelled file choice returns kOk and does nothing).
    uint32_t OnOptimize();
    uint32_t OnDiagnosis();
    uint32_t OnTestRead();
    // Create DB and Test DB work on the scratch database unless dbPath names
    // another file; records is how many test records Create DB writes.
    uint32_t OnCreateDb(uint32_t records = 2000000, const std::string& dbPath = std::string());
    uint32_t OnTestDb(const std::string& dbPath = std::string());
    uint32_t OnXTest();
    // Checks the chosen database's files without writing anything, with the
    // verdicts and words of the command line's check.
    uint32_t OnCheck();
    void OnOpenLogfile();

    void AppendLog(const std::string& text);
    void AppendError(uint32_t code);
    // The lines of the check's text form for one file's result.
    static std::vector<std::string> CheckLines(const std::string& file, const SVerifyResult& result);

    static void ProgressCallback(ECBMessage kind, uint32_t a, uint32_t b, std::uintptr_t user, const char* text);

private:
    // The chosen file alone in Expert Mode, else the four database files.
    std::list<std::string> FilesOf(const std::string& path) const;
    void LogInfo(const std::string& text, int line);
    void LogCode(uint32_t code, int line);
    void LogCodeText(uint32_t code, const std::string& text, int line);
    void Report(uint32_t code, int line, uint32_t& first);
    // Shows how many records the last rebuild of db could not recover (in
    // the pane, the tool log and a box); true when it lost any.
    bool ReportLost(CVEKBlobDB& db);
    void ReadAndCheck(CVEKBlobDB& db, uint32_t oid, uint8_t* buffer, uint32_t& first);
    // Says which file at a fixed name was refused and why (message box and
    // tool log); returns the file error code that stands for it.
    uint32_t Refuse(const std::string& path, const SFileRefusal& refusal);
    // Makes sure the scratch database's name holds a regular file of ours
    // (creating it empty when nothing is there); kOk, or the refusal's code.
    uint32_t ClaimScratch(const std::string& path, bool create);
    // Starts a command: no failure yet.
    void BeginCommand();
    // Shows a command's "An error ocurred" box with the sentence that
    // explains it, and keeps the failure for LastFailure.
    void ShowFailure(const std::string& text, uint32_t code, const std::string& file, const std::string& chosen);
    // Says "Cancelled" in the pane and the tool log; returns kErrCancelled.
    uint32_t Cancelled();
    // One line in the pane for what the self-test found in file.
    void ReportDiagnosis(const std::string& file, uint32_t errors, bool beyondRepair, bool hadDamagedCopy);
    // The first file of the list that another program holds exclusively
    // (waiting up to the lock wait for each), or "" when none is.
    std::string FileInUse(const std::list<std::string>& files) const;
    // "An error ocurred: %lu", with the words for a code the Parts do not know.
    static std::string ErrorText(uint32_t code);
    // Shows in the pane the damaged original db kept, once per file.
    void NoteKeptOriginal(const CVEKBlobDB& db, std::string& shown);

    // What one file of a run came to, for the end-of-run summary.
    struct SOutcome {
        std::string file;
        std::string verdict; // "" while not reached
        bool counted = false; // kept holds the records after the step
        uint32_t kept = 0;
        std::vector<CVEKBlobDB::SSelector> lost;
        uint64_t before = 0;
        uint64_t after = 0;
        bool sized = false;
    };
    // The files a command works on: the chosen file alone in Expert Mode
    // (or when the user chose to work on a single file), else the four.
    // false when the user declined.
    bool ResolveFiles(const std::string& path, std::list<std::string>& files);
    // Every file of the set present and, when write, writable in a writable
    // folder, and room in the work folder for the largest rebuild; the first
    // fault is shown and its code returned. Nothing has changed by then.
    uint32_t CheckSet(const std::list<std::string>& files, const std::string& chosen, bool write, bool rebuild);
    // The in-use check of a set, with a wait-and-retry choice where the
    // screen offers one; the code to end with, or kOk.
    uint32_t CheckInUse(const std::list<std::string>& files, const std::string& chosen);
    void BeginRun(const std::list<std::string>& files);
    void BeginFile(size_t index);
    // permille of the current file done.
    void FileProgress(uint32_t permille);
    void EndRun();
    SOutcome& Outcome(size_t index) { return m_outcomes[index]; }
    // Fills the outcome's count and size after size from the open db.
    void NoteAfter(SOutcome& outcome, CVEKBlobDB& db);
    // The summary in the pane and the tool log; returns the text for the
    // final box (whole-run line first).
    std::string Summary(bool rebuild);

    std::vector<SOutcome> m_outcomes;
    size_t m_current = 0;
    uint64_t m_runTotal = 0;
    uint64_t m_runDone = 0;
    std::chrono::steady_clock::time_point m_runStart;
    bool m_deferFinished = false; // Optimize: the engine's "Finished" waits for the rebuild's result
    bool m_sawFinished = false;
    std::string m_workFolder;

    IToolUi& m_ui;
    ISettings& m_settings;
    IEnv* m_env = &DefaultEnv();
    ESyncLevel m_syncLevel = kSyncNormal;
    uint32_t m_lockWait = 0;
    bool m_stopAtOpenFailure = false;
    std::string m_strTempFolder;
    std::string m_strLogFile;
    std::string m_reportPath;
    std::string m_reportWritePath;
    CVEKLogfile m_log;
    std::atomic<bool> m_bBusy {false};
    std::atomic<bool> m_cancel {false};
    SErrorContext m_failure;
    int m_bSequentialMode = 0;
    int m_bExpertMode = 0;
};

} // namespace vlx
