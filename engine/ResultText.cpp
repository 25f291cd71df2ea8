#include "ResultText.h"

#include <cstring>

#include "ResultCodes.h"
#include "ZUException.h"

namespace vlx {

std::string ResultText(uint32_t code)
{
    switch (code) {
    case kOk: return "success";
    case kErrOther: return "unexpected failure";
    case kErrFramework: return "runtime library failure";
    case kErrNoRecord: return "no such record";
    case kErrJournalPos: return "journal position wrong";
    case kErrJournalDamaged: return "journal damaged";
    case kErrChecksum: return "header checksum wrong";
    case kErrReadOnly: return "database opened read-only";
    case kErrCorrupted: return "index or record corrupted";
    case kErrBadId: return "not a database (header identifier wrong)";
    case kErrNotOpen: return "no database open";
    case kErrRename: return "renaming a database file failed";
    case kErrUnusable: return "database unusable after a failed rollback (close and open it again)";
    case kErrCancelled: return "cancelled";
    case kErrInUse: return "the database is in use by another program";
    case kErrOtherProcess: return "this handle was opened by another process; open the database again in this one";
    case kErrInterrupted: return "database interrupted: a journal is pending";
    default: break;
    }
    if (code >= kFileErrorBase && code < kFileErrorBase + 1000)
        return std::string("file error: ") + std::strerror(static_cast<int>(code - kFileErrorBase));
    return "error";
}

} // namespace vlx
