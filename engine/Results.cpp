// The result convention: exceptions turned into codes, the refusals of an
// unusable, closed or read-only database, and progress notifications.
#include <cerrno>
#include <cstring>
#include <ctime>
#include <exception>
#include <zlib.h>

#include "CaptureEnv.h"
#include "EngineLog.h"
#include "IndexPages.h"
#include "JournalFile.h"
#include "Share.h"
#include "TempRegistry.h"
#include "TurnLock.h"
#include "Turn.h"

namespace vlx {

// Rethrows the exception being handled to sort it by type, so it may only be called from within a
// catch block; without a current exception the bare throw ends in std::terminate.
uint32_t CVEKBlobDB::Convert(int line)
{
    try {
        throw;
    } catch (const CZUException& e) {
        if (Log)
            Log->AddError(e, line, kEngineSrc);
        return e.GetCode();
    } catch (const std::exception& e) {
        if (Log)
            Log->AddError(e, line, kEngineSrc);
        return kErrFramework;
    } catch (...) {
        if (Log)
            Log->AddError(std::string(), line, kEngineSrc);
        return kErrOther;
    }
}

void CVEKBlobDB::RollbackFailed(int line)
{
    // Called for its log entry alone; the returned code is dropped because kErrUnusable takes
    // over.
    Convert(line);
    Unusable = true;
    VERRCODE(kErrUnusable, "Rollback failed: close and reopen the database");
}

uint32_t CVEKBlobDB::RefuseUnusable() const
{
    VERRCODE(kErrUnusable, "");
    return kErrUnusable;
}

uint32_t CVEKBlobDB::RefuseBadName(const std::string& name) const
{
    if (name.find('\0') == std::string::npos)
        return kOk;
    // The system reads a name only up to its first NUL byte: every file
    // call would reach another file than the one named (the database's own
    // file in the place of its share file or journal).
    VERRCODE(FileErrorCode(EINVAL), "The file name holds a NUL byte: no file is touched");
    return FileErrorCode(EINVAL);
}

uint32_t CVEKBlobDB::MayWrite() const
{
    // Tested first, so a database both unusable and closed reports kErrUnusable, not kErrNotOpen.
    if (Unusable)
        return RefuseUnusable();
    if (!File.IsOpen()) {
        VERRCODE(kErrNotOpen, "");
        return kErrNotOpen;
    }
    if (File.IsReadOnly()) {
        VERRCODE(kErrReadOnly, "");
        return kErrReadOnly;
    }
    return kOk;
}

// A failed condition neither throws nor stops anything; the caller has to act on the returned
// value.
bool CVEKBlobDB::Assert(bool cond, int line)
{
    if (!cond && Log && Log->GetVerbosity() > 3)
        Log->AddError(std::string("ASSERT failed"), line, kEngineSrc);
    return cond;
}

void CVEKBlobDB::Notify(ECBMessage kind, uint32_t a, uint32_t b, const char* text)
{
    if (!Callback)
        return;
    try {
        Callback(kind, a, b, CallbackValue, text);
    } catch (...) {
        // An exception from the callback ends here, so it cannot abort the operation that is
        // reporting progress.
        Convert(__LINE__);
    }
}

} // namespace vlx
