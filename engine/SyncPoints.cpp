// When the engine syncs: the sync levels' points, the record frees put off
// until a sync, the folder syncs owed, and a journal discarded.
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

void CVEKBlobDB::SyncAt(ESyncLevel level)
{
    if (SyncLevel >= level)
        SyncFile();
}

void CVEKBlobDB::SyncFile()
{
    if (File.IsOpen() && !File.IsReadOnly()) {
        // At normal and full the change whose journal went was on the device
        // before the journal went: its removal may become durable first. At
        // none the change itself reaches the device only with this sync, so
        // the removal follows it: a cut in between leaves the journal, which
        // takes the file back to the state before the change, never a
        // changed file without the journal that explains it.
        if (SyncLevel != kSyncNone)
            SyncOwedFolder();
        File.Flush();
        SyncOwedFolder();
        WritePendingFrees();
    }
}

void CVEKBlobDB::WritePendingFrees()
{
    // Called after a sync of the file: the entries that freed these records
    // are on the device, so the records may now look free there too.
    if (PendingFrees.empty() || !File.IsOpen() || File.IsReadOnly() || Capture->Capturing())
        return;
    std::vector<SPendingFree> todo;
    todo.swap(PendingFrees);
    // One that is not written stays a record no entry names, which the next
    // Open frees.
    for (const SPendingFree& pf : todo)
        File.WriteAt(pf.Pos, pf.Bytes, kRecordHeaderSize);
}

bool CVEKBlobDB::DropPendingFree(uint64_t pos)
{
    for (size_t i = 0; i < PendingFrees.size(); ++i) {
        if (PendingFrees[i].Pos == pos) {
            PendingFrees[i] = PendingFrees.back();
            PendingFrees.pop_back();
            return true;
        }
    }
    return false;
}

void CVEKBlobDB::SyncOwedFolder()
{
    // While a batch is captured the sync would not reach the device: the
    // debt stays for a sync that does.
    if (!FolderSyncOwed || !File.IsOpen() || Capture->Capturing())
        return;
    CZUFile::SyncFolderOf(*Capture, File.GetFileName());
    FolderSyncOwed = false;
}

void CVEKBlobDB::FolderSyncedByJournal()
{
    // A pending journal's name was made durable with a folder sync (at
    // normal and full, outside a batch), and with it an owed deletion.
    if (SyncLevel != kSyncNone && !Capture->Capturing())
        FolderSyncOwed = false;
}

void CVEKBlobDB::JournalRemoved()
{
    // At none a journal goes without a folder sync: after a power cut its
    // name could come back, and its replay would undo what Flush and Close
    // synced after it. They make the removal durable too.
    if (SyncLevel == kSyncNone && !Capture->Capturing())
        FolderSyncOwed = true;
}

void CVEKBlobDB::DiscardJournal(CJournalFile& journal)
{
    // The journal's own close would sync the file, delete the journal and
    // sync the folder. The folder sync waits for the next sync of the file:
    // until then nothing written after the change was promised to survive,
    // and a journal that comes back only undoes the change as a whole, to
    // the state the file had before it, which was synced.
    if (SyncLevel != kSyncNone && !Capture->Capturing()) {
        File.Flush();
        journal.SetSync(false, &File);
        FolderSyncOwed = true;
    }
    journal.Close(true);
    JournalRemoved();
    if (SyncLevel != kSyncNone)
        WritePendingFrees();
}

} // namespace vlx
