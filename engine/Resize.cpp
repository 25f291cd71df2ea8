// Growing the file: the index moves to the new end under journal protection,
// and the old index region becomes free space below it.
#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "CaptureEnv.h"
#include "EngineLog.h"
#include "IndexPages.h"
#include "JournalFile.h"

namespace vlx {

namespace {
constexpr uint32_t kMinGrowth = 2097152;
constexpr uint32_t kEraseChunk = 262144;
} // namespace

CResult CVEKBlobDB::Resize()
{
    if (const uint32_t refused = MayWrite(); refused != kOk)
        return refused;
    VLOG(2, "+ Resize");
    const SDbHeader copy = Header;
    bool headerWritten = false;
    bool eraseStarted = false;
    const uint64_t l0 = File.GetFileSize();
    const uint64_t indexBytes = static_cast<uint64_t>(Header.Pages) * kPageSize;
    uint64_t growth = std::max<uint64_t>(GrowBy, kMinGrowth);
    growth = std::max<uint64_t>(growth, static_cast<uint32_t>(l0 / 20));
    growth = std::max<uint64_t>(growth, indexBytes + kMinGrowth + 4);
    GrowBy = static_cast<uint32_t>(growth);
    const uint64_t oldIndexOfs = Header.IndexOfs;
    const uint64_t newIndexOfs = oldIndexOfs + growth;
    const uint64_t newSize = newIndexOfs + 4 + indexBytes;
    VFMTL(4, "  File Name.............: %s", File.GetFileName());
    VFMTL(4, "  Old Size..............: %I64u", l0);
    VFMTL(4, "  Old IndexOfs..........: %I64u", oldIndexOfs);
    VFMTL(4, "  New Size..............: %I64u", newSize);
    VFMTL(4, "  Grown by..............: %lu", GrowBy);
    VFMTL(4, "  Header.DataNext.......: %I64u", Header.DataNext);
    VFMTL(4, "  New IndexOfs..........: %I64u", newIndexOfs);
    VFMTL(4, "  File Space............: %I64u", newIndexOfs - Header.DataNext);
    // Through Capture: inside a batch the structural change is part of it.
    // The journal and its name become durable when it turns pending.
    CJournalFile journal(Log, *Capture);
    journal.SetSync(SyncLevel != kSyncNone, &File);
    journal.Create(JournalName(), false);

    SDbHeader next = Header;
    uint32_t result = Guarded(__LINE__, [&]() -> uint32_t {
        // The index moves: the buffered page must be read again from its new
        // place. The page summaries stay true, since no entry changes.
        IndexPages->Invalidate();
        // Every stretch the resize changes is saved first, in the order of
        // the writes; the journal turns pending once, with one sync of its
        // records at normal and full, before the first of them. The longer
        // file alone changes nothing: bytes behind the index have no meaning.
        File.Seek(static_cast<int64_t>(l0), SeekBegin);
        journal.StageAtCurrent(0, File);
        File.Seek(static_cast<int64_t>(newSize), SeekBegin);
        File.Truncate();

        File.Seek(static_cast<int64_t>(newIndexOfs), SeekBegin);
        journal.StageAtCurrent(4, File);
        const uint64_t afterTag = newIndexOfs + 4;

        // The old index region, up to the old end of the file, goes to the
        // journal (before the erase) and the index to its new place, both in
        // chunks through one buffer: a buffer the size of the whole index
        // would be touched fresh at every resize and would weigh 28 bytes
        // per record at the peak.
        const uint64_t eraseEnd = std::min(newIndexOfs, std::max(l0, oldIndexOfs));
        const uint64_t eraseBytes = eraseEnd - oldIndexOfs;
        std::vector<uint8_t> chunk(static_cast<size_t>(
            std::min<uint64_t>(std::max<uint64_t>(eraseBytes, 4 + indexBytes), kEraseChunk)));
        // A stretch of the old index region must be there in full (the file
        // was just lengthened, so a short read means it changed under us).
        const auto readOld = [&](uint64_t pos, uint32_t n) {
            if (File.ReadAt(pos, chunk.data(), n) != n)
                VRAISE(kErrCorrupted);
        };
        if (indexBytes > 0) {
            File.Seek(static_cast<int64_t>(afterTag), SeekBegin);
            // Past the old end of the file the new place holds the zeros of
            // the extension.
            journal.StageAtCurrent(static_cast<uint32_t>(indexBytes), File, nullptr, afterTag >= l0);
        }
        File.Seek(0, SeekBegin);
        journal.StageAtCurrent(kHeaderSize + kChecksumSize, File);
        // Only what lay below the old end of the file can hold anything: the
        // stretch the file was extended by reads as zeros already, and writing
        // zeros there would write the whole growth a second time.
        for (uint64_t done = 0; done < eraseBytes;) {
            const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(eraseBytes - done, kEraseChunk));
            readOld(oldIndexOfs + done, n);
            File.Seek(static_cast<int64_t>(oldIndexOfs + done), SeekBegin);
            journal.StageAtCurrent(n, File, chunk.data());
            done += n;
        }
        journal.MarkPending();
        FolderSyncedByJournal();

        File.Seek(static_cast<int64_t>(newIndexOfs), SeekBegin);
        File.Write(kIndexTag, 4);
        VFMTL(4, "  Index tag written to..: %I64u", afterTag);
        VFMTL(2, "  DB index has %lu pages x %lu bytes = %lu bytes", Header.Pages, kPageSize,
              static_cast<uint32_t>(indexBytes));
        // The old index is read in chunks around the move; the lines of its
        // read keep their place in the log.
        VLOG(2, " Bytes for Page buffer allocated");
        VLOG(2, "  Old index read");
        if (indexBytes > 0) {
            VLOG(2, "  Position updated");
            for (uint64_t done = 0; done < indexBytes;) {
                const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(indexBytes - done, chunk.size()));
                readOld(oldIndexOfs + 4 + done, n);
                File.WriteAt(afterTag + done, chunk.data(), n);
                done += n;
            }
            VLOG(2, "  Moved old index to new location in file");
        }

        next.IndexOfs = newIndexOfs;
        uint8_t raw[kHeaderSize + kChecksumSize];
        EncodeHeaderBlock(next, raw);
        File.Seek(0, SeekBegin);
        headerWritten = true;
        File.Write(raw, sizeof raw);

        std::fill(chunk.begin(), chunk.end(), 0);
        File.Seek(static_cast<int64_t>(oldIndexOfs), SeekBegin);
        VFMTL(4, "  Erasing old index from %I64u, %I64u bytes", oldIndexOfs, eraseBytes);
        uint64_t remaining = eraseBytes;
        while (remaining > 0) {
            eraseStarted = true;
            const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(remaining, chunk.size()));
            remaining -= File.Write(chunk.data(), n);
        }
        VLOG(2, "  Index cleared");

        uint8_t tag[4] = {};
        File.Seek(static_cast<int64_t>(newIndexOfs), SeekBegin);
        File.Read(tag, 4);
        if (std::memcmp(tag, kIndexTag, 4) != 0) {
            VERRCODE(kErrCorrupted, "To many bytes written during Resize()");
            VRAISE(kErrCorrupted);
        }
        Header = next;
        DiscardJournal(journal);
        VLOG(2, "- Done");
        return kOk;
    });
    if (result == kOk)
        return kOk;

    VLOG(2, "Running rollback for Resize()");
    RollbackResize(copy, headerWritten, eraseStarted, l0, oldIndexOfs, newIndexOfs);
    VERRCODE(result, "");
    VLOG(2, "- Error");
    try {
        // After a failed rollback only the journal knows the old bytes: it
        // stays for the next Open. A rollback is synced before its journal
        // goes, as a change is.
        journal.SetSync(SyncLevel != kSyncNone, &File);
        journal.Close(!Unusable);
    } catch (...) {
        Convert(__LINE__);
    }
    JournalRemoved();
    return result;
}

void CVEKBlobDB::RollbackResize(const SDbHeader& copy, bool headerWritten, bool eraseStarted, uint64_t l0,
                                uint64_t oldIndexOfs, uint64_t newIndexOfs)
{
    IndexPages->Invalidate();
    IndexPages->ClearPageSpace();
    ZeroFrom = UINT64_MAX;
    try {
        const uint64_t indexBytes = static_cast<uint64_t>(copy.Pages) * kPageSize;
        if (eraseStarted) {
            VLOG(2, "Restoring old index");
            std::vector<uint8_t> pages(indexBytes);
            if (indexBytes > 0)
                ReadFull(newIndexOfs + 4, pages.data(), static_cast<uint32_t>(indexBytes));
            File.Seek(static_cast<int64_t>(oldIndexOfs), SeekBegin);
            File.Write(kIndexTag, 4);
            if (indexBytes > 0)
                File.Write(pages.data(), static_cast<uint32_t>(indexBytes));
            VLOG(2, "Done!");
        }
        Header = copy;
        if (headerWritten)
            WriteHeader(copy);
        File.Seek(static_cast<int64_t>(oldIndexOfs), SeekBegin);
        File.Write(kIndexTag, 4);
        File.Seek(static_cast<int64_t>(l0), SeekBegin);
        File.Truncate();
    } catch (...) {
        Header = copy;
        RollbackFailed(__LINE__);
    }
}

} // namespace vlx
