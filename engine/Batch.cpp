// Atomic batches. The operations run as usual, but the database file's
// writes are captured (CCaptureEnv): those to places the committed database
// gives no meaning (its free space between data and index, and past the end
// of its index: most of a batch's records) go to the file at once in large
// runs; the others stay in memory and are written as one journal of new
// bytes, made pending only once complete (after the direct bytes are on the
// device), and then into the file. Recovery writes a pending journal's bytes
// back whatever they hold, so a stop before the commit point leaves nothing
// of the batch that means anything, and a stop after it lets the next Open
// finish the batch.
#include <algorithm>
#include <cstring>
#include <new>

#include "CaptureEnv.h"
#include "EngineLog.h"
#include "Turn.h"
#include "JournalFile.h"
#include "LargeAlloc.h"

namespace vlx {

namespace {
// Payloads are held in blocks of up to this many bytes (more for one larger
// payload).
constexpr size_t kBatchBlock = 8u << 20;
// Journal records of a batch carry at most this many bytes each.
constexpr uint32_t kBatchRecordMax = 64u << 20;

// Sets a flag for the life of the object and puts the old value back.
struct SFlagScope {
    bool& Flag;
    bool Before;
    explicit SFlagScope(bool& flag) : Flag(flag), Before(flag) { Flag = true; }
    ~SFlagScope() { Flag = Before; }
    SFlagScope(const SFlagScope&) = delete;
    SFlagScope& operator=(const SFlagScope&) = delete;
};
} // namespace

void CVEKBlobDB::CBatch::SFree::operator()(uint8_t* p) const
{
    FreeLarge(p, Bytes);
}

void CVEKBlobDB::CBatch::Set(const SSelector& sel, const void* data, uint32_t size, uint32_t slackPercent)
{
    SOp op;
    op.Sel = sel;
    op.Slack = slackPercent;
    op.Size = size;
    if (size > 0) {
        while (Current < Blocks.size() && Blocks[Current].Room - Blocks[Current].Used < size)
            ++Current;
        if (Current == Blocks.size()) {
            // Blocks grow with the batch, from 64 KiB to kBatchBlock. Large
            // ones come in whole huge pages where the system offers them: a
            // large batch then costs few page faults.
            size_t room = std::max<size_t>(size, std::min<size_t>(kBatchBlock, std::max<uint64_t>(64u << 10, DataBytes)));
            if (LargeSpan(room) != 0)
                room = LargeSpan(room); // the whole huge pages it takes anyway
            uint8_t* p = static_cast<uint8_t*>(AllocLarge(room));
            SBlock block;
            block.Data = std::unique_ptr<uint8_t, SFree>(p, SFree(room));
            block.Room = room;
            Blocks.push_back(std::move(block));
        }
        SBlock& block = Blocks[Current];
        op.Block = static_cast<uint32_t>(Current);
        op.Offset = block.Used;
        std::memcpy(block.Data.get() + block.Used, data, size);
        block.Used += size;
        DataBytes += size;
    }
    Ops.push_back(op);
}

void CVEKBlobDB::CBatch::Remove(const SSelector& sel)
{
    SOp op;
    op.Sel = sel;
    op.Remove = true;
    Ops.push_back(op);
}

void CVEKBlobDB::CBatch::Clear()
{
    Ops.clear();
    // The room stays for the next operations.
    for (SBlock& block : Blocks)
        block.Used = 0;
    Current = 0;
    DataBytes = 0;
}

namespace {
// Puts back what a dropped change wrote straight to the file: the old bytes
// below its old length, then that length. Those places mean nothing to the
// database, so a failure here loses nothing; it is only logged.
void UndoDirect(CZUFile& file, const SCapturedChange& change, CVEKLogfile* Log)
{
    if (!change.Direct)
        return;
    try {
        std::vector<uint8_t> zeros;
        for (const auto& [pos, before] : change.Before) {
            const uint32_t n = static_cast<uint32_t>(before.End - pos);
            if (before.Bytes.empty()) {
                zeros.assign(n, 0);
                file.WriteAt(pos, zeros.data(), n);
            } else {
                file.WriteAt(pos, before.Bytes.data(), n);
            }
        }
        file.Seek(static_cast<int64_t>(change.BaseSize), SeekBegin);
        file.Truncate();
    } catch (const CZUException& e) {
        if (Log)
            Log->AddError(e, __LINE__, kEngineSrc);
    }
}
} // namespace

CResult CVEKBlobDB::WriteBatch(const CBatch& batch)
{
    CTurn turn(*this, kTurnWrite);
    if (turn.Result != kOk)
        return turn.Result;
    TurnFull = true;
    if (const uint32_t refused = MayWrite(); refused != kOk)
        return refused;
    if (batch.Ops.empty())
        return kOk;
    VLOG(2, "+ Write batch");
    const std::string name = File.GetFileName();
    // Free space of the committed database, and anything past its index.
    if (!Capture->Begin(name, Header.DataNext, Header.IndexOfs, PagePos(Header.IndexOfs, Header.Pages),
                        std::max(ZeroFrom, Header.DataNext))) {
        VERRCODE(kErrOther, "");
        return kErrOther;
    }
    uint32_t result = kOk;
    for (const CBatch::SOp& op : batch.Ops) {
        result = op.Remove ? Remove(op.Sel)
                           : Set(op.Sel, batch.Payload(op), op.Size, op.Slack);
        if (result != kOk)
            break;
    }
    CCaptureEnv::SChange change = Capture->End(result == kOk);
    if (result == kOk && change.DirectError != 0) {
        result = FileErrorCode(-change.DirectError);
        VERRCODE(result, "Writing the batch's new records");
    }
    if (result == kOk) {
        result = CommitBatch(change);
    } else {
        // Nothing that counts reached the file; the maps did. Opening it
        // again brings them back to the file.
        VLOG(2, "Running rollback for WriteBatch()");
        UndoDirect(File, change, Log);
        // The lock stays held through the reopen: no other program may step
        // in between.
        SFlagScope keep(KeepLock);
        const uint32_t r = Open(name, false);
        if (r != kOk)
            VERRCODE(r, "");
    }
    if (result != kOk)
        VERRCODE(result, "");
    VLOG(2, "- Done");
    return result;
}

uint32_t CVEKBlobDB::CommitBatch(SCapturedChange& change)
{
    const std::string name = File.GetFileName();
    CJournalFile journal(Log, *Env);
    journal.SetSync(SyncLevel != kSyncNone, &File);
    const uint64_t cut = std::min(change.ZeroFrom, change.BaseSize);
    // The record frees put off before the batch wait until its stretches
    // are in the file: a stretch carries the bytes between the batch's
    // writes as they were gathered, headers of those removed records among
    // them, and written after a free it would put the record back in use.
    std::vector<SPendingFree> owed;
    owed.swap(PendingFrees);
    bool committed = false;
    const uint32_t result = Guarded(__LINE__, [&]() -> uint32_t {
        // The committed header will point at the bytes written straight to
        // the file: they are on the device before the journal counts.
        if (change.Direct)
            SyncAt(kSyncNormal);
        // MarkPending makes the journal and its name durable.
        journal.Create(JournalName(), false);
        if (cut < change.BaseSize)
            journal.AppendRecord(cut, nullptr, 0);
        if (change.Size != cut)
            journal.AppendRecord(change.Size, nullptr, 0);
        for (const auto& [pos, bytes] : change.Extents) {
            for (uint64_t done = 0; done < bytes.size();) {
                const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(bytes.size() - done, kBatchRecordMax));
                journal.AppendRecord(pos + done, bytes.data() + done, n);
                done += n;
            }
        }
        journal.MarkPending();
        committed = true;

        if (cut < change.BaseSize) {
            File.Seek(static_cast<int64_t>(cut), SeekBegin);
            File.Truncate();
        }
        if (change.Size != cut) {
            File.Seek(static_cast<int64_t>(change.Size), SeekBegin);
            File.Truncate();
        }
        for (const auto& [pos, bytes] : change.Extents) {
            for (uint64_t done = 0; done < bytes.size();) {
                const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(bytes.size() - done, kBatchRecordMax));
                File.WriteAt(pos + done, bytes.data() + done, n);
                done += n;
            }
        }
        // Syncs the file first (normal and full), then deletes the journal.
        journal.Close(true);
        JournalRemoved();
        return kOk;
    });
    if (result == kOk) {
        // A place the batch took again dropped its free; the others are now
        // owed as before, and the commit's sync lets them be written.
        PendingFrees.insert(PendingFrees.end(), owed.begin(), owed.end());
        // One that fails stays a record no entry names, which the next
        // Open frees: the batch itself is in.
        if (SyncLevel != kSyncNone)
            (void)Guarded(__LINE__, [&]() -> uint32_t {
                WritePendingFrees();
                return kOk;
            });
        return kOk;
    }
    if (!committed) {
        // Nothing that counts reached the file: the journal goes, the maps
        // come back.
        try {
            journal.Close(true);
        } catch (...) {
            Convert(__LINE__);
        }
        JournalRemoved();
        UndoDirect(File, change, Log);
        SFlagScope keep(KeepLock);
        const uint32_t r = Open(name, false);
        if (r != kOk)
            VERRCODE(r, "");
    } else {
        // The file holds a part of the batch; the complete journal stays and
        // the next Open finishes it. Until then the database is closed.
        try {
            journal.Close(false);
        } catch (...) {
            Convert(__LINE__);
        }
        (void)Close(); // the batch's own failure is the result
    }
    return result;
}

} // namespace vlx
