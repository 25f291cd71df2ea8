// What the command files of zutools-cli share: parsed arguments, the usage
// error, the error line and the codes the command line adds to the engine's.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "Env.h"
#include "ErrorText.h"
#include "ResultCodes.h"
#include "VEKBlobDB.h"

namespace vlx {

struct UsageError {
    std::string text;
};

struct Args {
    std::vector<std::string> positional;
    std::map<std::string, std::string> options; // --name -> value ("" for flags)

    bool Has(const char* name) const { return options.count(name) > 0; }
};

// Codes of failures that only the command line meets (the engine's codes
// and 30000 + errno stay as they are).
// Their numbers and texts are listed in ResultCodeList.h.
enum ECliResult : uint32_t {
#define VLX_CLI_CODE(value, name, text) name = value,
    VLX_CLI_CODES(VLX_CLI_CODE)
#undef VLX_CLI_CODE
    kCliInUse = kErrInUse,             // another program holds the database (the engine's code)
    kCliInterrupted = kErrInterrupted, // a journal is pending (the engine's code)
};

// Text of an engine or command-line code.
std::string CliResultText(uint32_t code);

// The one failure line of every command: writes "error CODE: TEXT" to
// stderr and returns exit status 1. TEXT is the code's short description,
// then, for an engine or file code met on a known file, the sentence that
// names the file and says what to do. The command line's own codes keep
// their short text alone.
int Fail(const SErrorContext& ctx);
int Fail(uint32_t code, const std::string& file);
// The failure of db's Open or Create with code: with the share file's
// sentence when the share file kept the handle out.
int FailOpen(const CVEKBlobDB& db, uint32_t code, const std::string& file);
// The failure line with a sentence of the command's own after the code's
// short description ("error CODE: DESCRIPTION. SENTENCE").
int FailSaying(uint32_t code, const std::string& sentence);
// The end of a command that left records of db out of what it wrote
// (into: a file, or a description such as "the dump"): the one error line.
int FailLeftOut(const std::string& db, size_t count, const std::string& into);

// A line "warning: TEXT" on stderr: something the command met and went on.
void Warn(const std::string& text);
// The warning for a record of db that cannot be read and is left out of
// what the command writes (into: DST, or "" for the output).
void WarnLeftOut(const std::string& db, const CVEKBlobDB::SSelector& sel, const std::string& into);

// Opens path for reading (a reading command's open). On failure writes the
// error line, naming a damaged file that cannot be repaired without write
// access as such, and returns the code reported; kOk when open.
uint32_t OpenForReading(CVEKBlobDB& db, const std::string& path);

// The arguments after the command name: options the command does not know
// (besides the ones every command takes) are a usage error.
Args ParseArgs(int argc, char** argv, int first, const std::vector<std::string>& allowed);
// A decimal or 0x hex number up to max; what names it in the usage error.
uint64_t ParseNumber(const std::string& s, uint64_t max, const char* what);
// The selector given as CLASS OID at positional argument at.
CVEKBlobDB::SSelector SelectorAt(const Args& a, size_t at);
// A usage error unless min..max positional arguments were given.
void NeedArgs(const Args& a, size_t min, size_t max);
// The value of --wait in decimal seconds (0 when absent); a usage error
// when malformed. The one parser of --wait for every command.
double WaitSeconds(const Args& a);
// --sync none|normal|full (default normal); a usage error when malformed.
ESyncLevel SyncLevelOf(const Args& a);
// What every engine of the command gets: the --wait and --sync given on
// the command line (set once the arguments are parsed).
extern uint32_t g_lockWait;
extern ESyncLevel g_syncLevel;
void Configure(CVEKBlobDB& db);
// True when a progress display may be shown: no --quiet and stderr a terminal.
bool ProgressWanted(const Args& a);

// Stops the command cleanly on SIGINT and SIGTERM: the run's temporary
// files are removed and the process ends with 128 + the signal.
void InstallStopHandlers();

// The commands (one function per command).
int CmdDiagnose(const Args& a);
int CmdOptimize(const Args& a);
int CmdTestRead(const Args& a);
int CmdCreateDb(const Args& a);
int CmdTestDb(const Args& a);
int CmdXTest(const Args& a);
int CmdCreate(const Args& a);
int CmdStats(const Args& a);
int CmdPut(const Args& a);
int CmdGet(const Args& a);
int CmdRm(const Args& a);
int CmdLs(const Args& a);
int CmdCheck(const Args& a);
int CmdSalvage(const Args& a);
int CmdCopy(const Args& a);
int CmdDump(const Args& a);
int CmdLoad(const Args& a);
int CmdDigest(const Args& a);

class CProgressBar;

// The name part of a path (FolderOf, in Env.h, gives the folder part).
std::string NameOf(const std::string& path);

// A private file made with mkstemp beside its final place, held locked
// (HoldFile) so that no other run takes it for a leftover. Removed (with
// the files the engine may have put beside it) when the object goes, or by
// the stop-signal handler when SIGINT/SIGTERM ends the command, unless
// CommitAs gave it its final name. Make first removes what killed runs left
// under the same prefix.
class CPrivateFile {
public:
    CPrivateFile() = default;
    ~CPrivateFile();
    CPrivateFile(const CPrivateFile&) = delete;
    CPrivateFile& operator=(const CPrivateFile&) = delete;
    // 0 or a file error code.
    uint32_t Make(const std::string& folder, const std::string& prefix);
    const std::string& Path() const { return m_path; }
    int Fd() const { return m_fd; }
    void CloseFd();
    // Flushes the file to the device and renames it to target; 0 or a code.
    uint32_t CommitAs(const std::string& target);

private:
    // Drops the names from the ones a stop signal removes, and the path.
    void Forget();
    // Removes what runs that were killed left in m_folder under m_prefix.
    void RemoveDeadOnes() const;

    std::string m_folder, m_prefix;
    std::string m_path;
    int m_fd = -1;
};

// Copies size bytes of from to to (both descriptors of DefaultEnv()).
// 0 or a file error code.
uint32_t CopyBytes(int from, int to, uint64_t size, CProgressBar* bar);

} // namespace vlx

namespace vlx {

// What COMMAND --help prints below the usage line (ends with a line break,
// or is empty).
const char* CommandHelp(const std::string& command);

} // namespace vlx
