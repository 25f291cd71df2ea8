// Atomic batches. The operations run as usual, but the database file's
// writes are captured in memory (CCaptureEnv); the result is written as one
// journal of new bytes, made pending only once complete, and then into the
// file. Recovery writes a pending journal's bytes back whatever they hold, so
// a stop before the commit point leaves nothing of the batch and a stop after
// it lets the next Open finish the batch.
#include <algorithm>
#include <cstring>

#include "CaptureEnv.h"
#include "EngineLog.h"
#include "JournalFile.h"

namespace vlx {

namespace {
// Payloads are held in blocks of at least this many bytes.
constexpr size_t kBatchBlock = 4u << 20;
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

void CVEKBlobDB::CBatch::Set(const SSelector& sel, const void* data, uint32_t size, uint32_t slackPercent)
{
    SOp op;
    op.Sel = sel;
    op.Slack = slackPercent;
    op.Size = size;
    if (size > 0) {
        if (Blocks.empty() || Blocks.back().capacity() - Blocks.back().size() < size) {
            Blocks.emplace_back();
            // Blocks grow with the batch, from 64 KiB to kBatchBlock.
            const size_t room = std::min<size_t>(kBatchBlock, std::max<uint64_t>(64u << 10, DataBytes));
            Blocks.back().reserve(std::max<size_t>(size, room));
        }
        std::vector<uint8_t>& block = Blocks.back();
        op.Block = static_cast<uint32_t>(Blocks.size() - 1);
        op.Offset = block.size();
        block.insert(block.end(), static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size);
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
    // The first block's room serves the next operations.
    if (Blocks.size() > 1)
        Blocks.resize(1);
    if (!Blocks.empty())
        Blocks.front().clear();
    DataBytes = 0;
}

CResult CVEKBlobDB::WriteBatch(const CBatch& batch)
{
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
    if (batch.Ops.empty())
        return kOk;
    VLOG(2, "+ Write batch");
    const std::string name = File.GetFileName();
    if (!Capture->Begin(name)) {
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
    CCaptureEnv::SChange change = Capture->End();
    if (result == kOk) {
        result = CommitBatch(change);
    } else {
        // The file never saw the batch; the maps did. Opening it again
        // brings them back to the file.
        VLOG(2, "Running rollback for WriteBatch()");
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
    bool committed = false;
    const uint32_t result = Guarded(__LINE__, [&]() -> uint32_t {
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
        return kOk;
    });
    if (result == kOk)
        return kOk;
    if (!committed) {
        // Nothing reached the file: the journal goes, the maps come back.
        try {
            journal.Close(true);
        } catch (...) {
            Convert(__LINE__);
        }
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
