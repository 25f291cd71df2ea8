/*
 * Turns a result code and its context into one sentence of advice. ExplainError takes the
 * ready-made sentence in the context if there is one, otherwise asks Explain, which answers engine
 * codes itself and passes codes in the file error range to FileSentence as plain errno values. The
 * advice is phrased with the word set of the front end, so both share most sentences. CliErrorText
 * puts the engine's short description in front. Some answers depend on the disk as well as the
 * code: they look at the file or its journal at the moment of explaining, so call them before
 * anything there changes.
 */
#include "ErrorText.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "Format.h"
#include "ResultCodes.h"
#include "ResultText.h"
#include "Verify.h"
#include "ZUException.h"

namespace vlx {

namespace {

// The words that differ between the two front ends.
struct SWords {
    const char* repair;    // how to rebuild a database
    const char* diagnose;  // how to check one
    const char* toolLog;   // where the details are
    const char* oneFile;   // how to work on the chosen file alone
};

// These are fragments set into the middle of sentences: they start in lower case and carry no full
// stop. The last one begins with "or" because it follows a comma in the ENOENT sentence.
const SWords kDialogWords {"run Optimize/Repair", "run Diagnosis", "the tool log (Open Logfile)",
                           "or tick Expert Mode to work on the chosen file alone"};
const SWords kCliWords {"run zutools-cli optimize", "run zutools-cli diagnose",
                        "the tool log ZUTOOLS.LOG in the temp folder", "or add --expert to work on DB alone"};

std::string FileSentence(int err, const std::string& f, const SErrorContext& ctx, const SWords& w)
{
    switch (err) {
    case ENOENT:
        // The user chose one file but another one is missing: with main.zud chosen and main.zut
        // absent, "check its name" would puzzle someone who never typed main.zut, so the sentence
        // explains the set of four files instead.
        if (!ctx.chosen.empty() && ctx.chosen != f)
            return Format("%s does not exist: a database is four files with one name and the extensions .ZUC, "
                          ".ZUD, .ZUT and .ZUP in one folder; put the missing file there, %s.",
                          f, w.oneFile);
        return Format("%s does not exist; check its name and folder.", f);
    case EACCES:
    case EPERM:
        return Format("You may not use %s (permission denied); check the rights of the file and its folder.", f);
    case EROFS:
        return Format("%s lies on read-only media and cannot be changed; copy the database to a writable folder "
                      "and work on the copy.",
                      f);
    case ENOSPC:
    // A used-up quota is treated like a full disk, since freeing space helps in both cases.
    case EDQUOT:
        return Format("The disk is full while writing %s; free some space (also in the temp folder) and try again; "
                      "the database was left as it was.",
                      f);
    case EISDIR:
        return Format("%s is a folder, not a file; name a file.", f);
    case ENOTDIR:
        return Format("A part of the path %s is not a folder; check the path.", f);
    case EIO:
        return Format("The disk reported a read or write error on %s; copy the database to a sound disk and %s "
                      "there.",
                      f, w.diagnose);
    // EBADF is also what a write to a descriptor opened for reading gives, hence the advice about
    // read-only media; RepairNeedsWriteAccess counts it as a refused write for the same reason.
    case EBADF:
        return Format("%s could not be used this way: it is closed, or open for reading only (a damaged database "
                      "on read-only media cannot be repaired there; copy it to a writable folder first).",
                      f);
    case EPIPE:
        return Format("The program reading the output for %s closed it before everything was written.", f);
    case EAGAIN:
    case EBUSY:
    case ETXTBSY:
        return Format("%s is in use by another program; close that program or wait, then try again.", f);
    case EMFILE:
    case ENFILE:
        return Format("Too many files are open to open %s; close other programs and try again.", f);
    case ENOMEM:
        return Format("There was not enough memory to work on %s; close other programs and try again.", f);
    case EFBIG:
    case EOVERFLOW:
        return Format("%s is too large for this system or file system.", f);
    case ENAMETOOLONG:
        return Format("The path %s is too long; move the database to a shorter path.", f);
    default: break;
    }
    // Any errno without a sentence of its own, such as ELOOP, ends here with the system's own
    // text, so the reader still learns the cause.
    return Format("The system refused an operation on %s (%s); see %s for the step that failed.", f,
                  std::strerror(err), w.toolLog);
}

} // namespace

namespace {

// The sentence for ctx without its detail.
std::string Explain(const SErrorContext& ctx, EFrontEnd frontEnd)
{
    const SWords& w = frontEnd == EFrontEnd::Dialog ? kDialogWords : kCliWords;
    const std::string f = ctx.file.empty() ? std::string("the file") : ctx.file;
    // Must come before the switch: the code is then the damage's own, for example kErrCorrupted,
    // and its sentence would send the user to a repair that cannot succeed without write access.
    if (ctx.cannotRepair)
        return Format("%s is damaged and cannot be repaired without write access to it and its folder; copy it to a "
                      "writable folder and %s on the copy, or ask someone who may write it to; the file was left as "
                      "it was.",
                      f, w.repair);
    switch (ctx.code) {
    case kOk: return std::string();
    case kErrOther:
        return Format("An unexpected failure stopped the work on %s (or another rebuild was running); see %s, "
                      "then try again.",
                      f, w.toolLog);
    case kErrFramework:
        return Format("The runtime library failed while working on %s, most often for lack of memory; see %s.", f,
                      w.toolLog);
    case kErrNoRecord: return Format("%s holds no record with this class and OID.", f);
    case kErrJournalPos:
        return Format("The journal of %s (%s.jou) could not be written in order, so the change was not made; copy "
                      "both files somewhere safe, then %s.",
                      f, ctx.file, w.repair);
    // Whether the journal still exists decides between two sentences: present means nothing was
    // changed, gone means the change stays half done. Without the test for an empty name, the
    // probe would look for ".jou" in the current folder.
    case kErrJournalDamaged:
        // A reader leaves the journal as it found it; the writable open that
        // met the damage has removed it already, and the next open goes on
        // without it.
        if (!ctx.file.empty() && ::access((ctx.file + ".jou").c_str(), F_OK) == 0) {
            // The command line offers salvage into a new file here, while the dialog points to its
            // repair command.
            if (frontEnd == EFrontEnd::CommandLine)
                return Format("%s.jou holds an interrupted change that cannot be rolled back; copy both files "
                              "somewhere safe, then 'zutools-cli salvage %s -o NEW' rescues what can be read",
                              f, f);
            return Format("The journal of %s (%s.jou) holds an interrupted change that cannot be rolled back; "
                          "nothing was changed. Copy both files somewhere safe, then %s.",
                          f, f, w.repair);
        }
        return Format("The journal of %s (%s.jou) was damaged, so the interrupted change it held could not be "
                      "undone; the journal has been removed and the database is as that change left it. Open it "
                      "again (run the command again), then %s to check it.",
                      f, ctx.file, w.diagnose);
    case kErrChecksum:
        return Format("The header of %s is damaged (its checksum is wrong); %s to rebuild it.", f, w.repair);
    case kErrReadOnly:
        return Format("%s was opened read-only, so it was not changed; use a command that opens it for writing.",
                      f);
    case kErrCorrupted:
        return Format("The index or a record of %s is damaged; %s to rebuild it.", f, w.repair);
    case kErrBadId: {
        // A FIFO, device, socket or folder under the name is refused before
        // anything of it is read: no header identifier was looked at.
        struct stat st {};
        // stat follows symbolic links, so a link is judged by its target. If stat fails, the
        // header sentence below is used.
        if (!ctx.file.empty() && ::stat(ctx.file.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
            return Format("%s is not a regular file (a FIFO, device, socket or folder), so it is not a Vellorix "
                          "database; it was left untouched.",
                          f);
        return Format("%s is not a Vellorix database (its header identifier is wrong); the file was left "
                      "untouched.",
                      f);
    }
    case kErrNotOpen: return Format("%s is not open; open it first.", f);
    case kErrRename:
        return Format("The rebuilt copy of %s could not take its place; the database was left as it was; check "
                      "the rights of its folder, then %s again.",
                      f, w.repair);
    case kErrUnusable:
        return Format("A failed undo left %s in a state the engine no longer trusts; close it, then open it again "
                      "(the journal puts it right).",
                      f);
    case kErrInUse:
        return Format("Another program has %s open; close that program or wait for it (zutools-cli --wait "
                      "SECONDS), then try again.",
                      f);
    case kErrInterrupted:
        // A reader never takes on what a pending journal holds: only a writer
        // may roll the interrupted change back.
        if (frontEnd == EFrontEnd::CommandLine)
            return Format("%s.jou holds an interrupted change that a writable open rolls back; run a writing "
                          "command on %s first (for example 'zutools-cli optimize %s --expert'), or 'zutools-cli "
                          "copy %s NEW' copies it with the change rolled back",
                          f, f, f, f);
        return Format("The journal of %s (%s.jou) holds an interrupted change that a writable open rolls back; "
                      "nothing was changed. Open it for writing first: %s (tick Expert Mode to work on this file "
                      "alone).",
                      f, f, w.repair);
    case kErrCancelled: return Format("The command was cancelled; %s was left as it was.", f);
    case kErrOtherProcess:
        return Format("%s was opened by another process (this one was forked from it); open it again here.", f);
    default: break;
    }
    // Covers base to base + 999. Testing the lower bound first keeps the unsigned subtraction from
    // wrapping: 30013 becomes 13, which is EACCES on Linux and gives the permission sentence.
    if (ctx.code >= kFileErrorBase && ctx.code < kFileErrorBase + 1000)
        return FileSentence(static_cast<int>(ctx.code - kFileErrorBase), f, ctx, w);
    return Format("The operation on %s failed with an unknown code; see %s.", f, w.toolLog);
}

} // namespace

// The detail is added only to a sentence that exists, so success stays an empty string even when a
// detail is set.
std::string ExplainError(const SErrorContext& ctx, EFrontEnd frontEnd)
{
    std::string text = ctx.instead.empty() ? Explain(ctx, frontEnd) : ctx.instead;
    if (!ctx.detail.empty() && !text.empty())
        text += " " + ctx.detail;
    return text;
}

// Narrows down step by step, from the code through the access rights to the content, so the
// costlier check of the database runs only when the rights already fit the picture.
bool RepairNeedsWriteAccess(uint32_t code, const std::string& path)
{
    // The repair either failed at a write, or was not run at all and the
    // open answers with the damage it found.
    const bool refusedWrite = code == kErrRename || code == FileErrorCode(EBADF) || code == FileErrorCode(EROFS) ||
                              code == FileErrorCode(EACCES) || code == FileErrorCode(EPERM);
    const bool damage = code == kErrChecksum || code == kErrCorrupted || code == kErrBadId;
    // A file that cannot even be read is turned away here: its damage could not be confirmed, and
    // its trouble is not just missing write access.
    if (!(refusedWrite || damage) || path.empty() || ::access(path.c_str(), R_OK) != 0)
        return false;
    // The slash is kept so that a file in the root folder works: "/main.zud" gives "/",
    // "/data/main.zud" gives "/data/", and a bare "main.zud" gives ".".
    const size_t slash = path.find_last_of('/');
    const std::string folder = slash == std::string::npos ? std::string(".") : path.substr(0, slash + 1);
    // The folder counts as well as the file, because a repair puts a rebuilt copy in the file's
    // place. With both writable, the failure has another cause.
    if (::access(path.c_str(), W_OK) == 0 && ::access(folder.c_str(), W_OK) == 0)
        return false;
    SVerifyOptions quick;
    quick.Quick = true;
    // The code alone is no proof: kErrBadId, for instance, also arises for a file that is no
    // database. Any verdict other than kDamaged gives false, and the code keeps its usual
    // sentence.
    return VerifyDatabase(path, quick).Verdict == EVerdict::kDamaged;
}

// Without a file name the sentence could say no more than "the file", so the short description
// stands alone.
std::string CliErrorText(const SErrorContext& ctx)
{
    std::string text = ResultText(ctx.code);
    // "no such record" is the contract's own example of this line: it stays
    // exactly as scripts know it.
    if (ctx.code == kErrNoRecord || ctx.file.empty())
        return text;
    return text + ". " + ExplainError(ctx, EFrontEnd::CommandLine);
}

} // namespace vlx
