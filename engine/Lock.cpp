// Sharing a database with other programs: the inter-process lock on the
// database file, the test that a file is one of ours before anything
// rewrites it, and the swap that puts a rebuilt file in the database's place
// without ever letting go of the lock or of the last copy of the data.
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <thread>
#include <vector>
#include <zlib.h>

#include "EngineLog.h"
#include "Format.h"
#include "RecordJudge.h"
#include "Share.h"
#include "TempRegistry.h"

namespace vlx {

namespace {

std::string NameOf(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The prefix of the staging copies a swap across volumes makes beside name.
std::string StagingPrefix(const std::string& name)
{
    return NameOf(name) + ".zumove";
}

// False only when name is known to name another file than fd (a rebuild
// swapped a new file in while this one waited for the lock) or nothing.
bool SameFile(IEnv& env, int fd, const std::string& name)
{
    SFileStat a, b;
    if (env.FStat(fd, a) < 0)
        return true;
    const int r = env.Stat(name, b);
    if (r == -ENOENT)
        return false;
    return r < 0 || (a.Dev == b.Dev && a.Ino == b.Ino);
}

} // namespace

uint32_t CVEKBlobDB::TakeLock(const std::string& name, ELockKind kind)
{
    if (LockFd >= 0 && LockName != name)
        ReleaseLock();
    if (LockFd >= 0 && (LockKind == kind || LockKind == kLockExclusive))
        return kOk;
    // A private file this process holds (a rebuild's target, a command's
    // copy) is locked already; a second lock would only conflict with that.
    if (LockFd < 0 && IsHeld(name)) {
        LockName = name;
        LockKind = kind;
        return kOk;
    }
    const bool converting = LockFd >= 0;
    const ELockKind before = LockKind;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(LockWaitSeconds);
    for (;;) {
        if (LockFd < 0) {
            const int fd = Env->Open(name, O_RDONLY | O_NONBLOCK, 0);
            if (fd < 0)
                return kOk; // the file's own open reports why
            LockFd = fd;
            LockName = name;
        }
        const int r = Env->Lock(LockFd, kind, false);
        if (r == 0) {
            if (!SameFile(*Env, LockFd, name)) {
                ReleaseLock();
                continue;
            }
            LockKind = kind;
            // A shared handle marks the file it holds now.
            if (IsShared() && MarkShared(name) != kOk) {
                ReleaseLock();
                return kErrInUse;
            }
            return kOk;
        }
        if (r == -ENOLCK || r == -EOPNOTSUPP || r == -ENOSYS) {
            // A file system without locks: the database works as before.
            LockKind = kind;
            return kOk;
        }
        if (r != -EWOULDBLOCK && r != -EAGAIN) {
            ReleaseLock();
            return FileErrorCode(-r);
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            // A failed conversion has given up the lock held before it.
            if (!converting || Env->Lock(LockFd, before, false) != 0)
                ReleaseLock();
            VERRCODE(kErrInUse, "The database is in use by another program");
            return kErrInUse;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

void CVEKBlobDB::ReleaseLock()
{
    if (LockFd >= 0)
        Env->Close(LockFd);
    LockFd = -1;
    LockName.clear();
    LockKind = kLockShared;
}

bool CVEKBlobDB::LooksLikeDatabase()
{
    // The identifier alone is eight bytes any file may begin with. With its
    // checksum right, the header is ours; with it wrong, more of it must be
    // a database's: fields of this format's version, or the index tag at
    // the IndexOfs it names, or (below) the data area beginning with the
    // index tag or a record header.
    uint8_t block[kFirstRecordOfs] = {};
    const uint64_t fileSize = File.GetFileSize();
    const uint32_t have = File.ReadAt(0, block, kFirstRecordOfs);
    if (have >= 6 && std::memcmp(block, kDbId, 6) == 0) {
        if (have == kFirstRecordOfs && crc32(crc32(0L, Z_NULL, 0), block, kHeaderSize) == StoredHeaderChecksum(block))
            return true;
        SDbHeader h;
        h.Decode(block);
        // Fields of a database of this format (perhaps in a header cut
        // short with its file): version, data end before the index, a
        // number of pages the file can address.
        if (have >= 30 && h.Version >> 8 == kNewVersion >> 8 && h.DataNext >= kFirstRecordOfs &&
            h.DataNext <= h.IndexOfs && h.Pages <= kMaxIndexPages)
            return true;
        uint8_t tag[4] = {};
        if (h.IndexOfs >= kFirstRecordOfs && h.IndexOfs <= fileSize && fileSize - h.IndexOfs >= 4 &&
            h.DataNext >= kFirstRecordOfs && h.DataNext <= h.IndexOfs && File.ReadAt(h.IndexOfs, tag, 4) == 4 &&
            std::memcmp(tag, kIndexTag, 4) == 0)
            return true;
    }
    uint8_t rh[kRecordHeaderSize] = {};
    const uint32_t got = File.ReadAt(kFirstRecordOfs, rh, kRecordHeaderSize);
    if (got >= 4 && std::memcmp(rh, kIndexTag, 4) == 0)
        return true;
    if (got < kRecordHeaderSize)
        return false;
    SRecordHeader h;
    h.Decode(rh);
    return h.Magic == kRecordMagic && h.Used <= 1 &&
           kFirstRecordOfs + kRecordHeaderSize + static_cast<uint64_t>(h.Alloc) <= fileSize;
}

void CVEKBlobDB::ClearSwapLeftovers(const std::string& name)
{
    const std::string backup = name + ".old";
    if (!CZUFile::FileExists(*Env, name)) {
        // Stopped between the two renames of a swap that moved the database
        // away first: the backup is its only copy and gets the name back.
        if (CZUFile::FileExists(*Env, backup) && Env->Link(backup, name) == 0) {
            Env->Unlink(backup);
            VWARN(1, "Database restored from the backup of an interrupted optimize");
        }
        return;
    }
    // With the database under its name, a backup is a second name of the old
    // file or a copy of it: the swap got past the point where it is needed.
    if (CZUFile::FileExists(*Env, backup) && Env->Unlink(backup) == 0)
        VWARN(1, "Backup of an interrupted optimize removed");
    // What runs that were killed left beside the database, unless a live run
    // holds it: a copy of a rebuilt file staged by a swap across volumes,
    // and the private files the maintenance commands make (a load's, copy's
    // or salvage's new file, a rebuild of one), with their journals. One
    // listing of the folder serves them all.
    const std::string base = NameOf(name);
    const std::vector<std::string> prefixes = {StagingPrefix(name), base + ".load", base + ".copy",
                                               base + ".salvage", base + ".rebuild"};
    const std::vector<std::string> beside = {".jou", ".log", ".old", ".idx", ".damaged", ".rebuild*", ".zumove*"};
    if (RemoveDeadTempFiles(*Env, FolderOf(name), prefixes, beside) > 0)
        VWARN(1, "Files of an interrupted optimize or maintenance run removed");
}

void CVEKBlobDB::SwapIn(const std::string& temp, const std::string& dbName, bool keep)
{
    // The new file is locked before it takes the database's name, so that
    // the database stays locked through the swap. A program that waited for
    // the old file's lock finds the name on another file and tries again.
    std::string source = temp;
    std::string staging;
    int fd = -1;
    auto fail = [&](int err, const std::string& text) {
        if (fd >= 0)
            Env->Close(fd);
        if (!staging.empty()) {
            Env->Unlink(staging);
            UnregisterTempFile(staging);
        }
        if (err != 0 && Log)
            Log->AddError(FileErrorCode(err), text, __LINE__, kEngineSrc);
    };
    SFileStat a, b;
    const bool sameVolume =
        Env->Stat(FolderOf(temp), a) < 0 || Env->Stat(FolderOf(dbName), b) < 0 || a.Dev == b.Dev;
    if (sameVolume) {
        // The hold of the new file, locked since it was made, becomes the
        // database's lock: there is no moment without one.
        fd = TakeHeld(temp);
        if (fd < 0) {
            fd = Env->Open(temp, O_RDONLY, 0);
            if (fd < 0) {
                fail(-fd, "Open " + temp);
                VERRCODE(kErrRename, "Failed to rename temporary database");
                VRAISE(kErrRename);
            }
            Env->Lock(fd, kLockExclusive, false);
        }
    } else {
        // Across volumes the new file is copied beside the database first,
        // so that the last step is one rename in its folder.
        {
            CStopSignalsHeld held;
            fd = MakeLockedTemp(*Env, FolderOf(dbName), StagingPrefix(dbName), staging);
            if (fd >= 0)
                RegisterTempFile(staging);
        }
        if (fd < 0) {
            staging.clear();
            fail(-fd, "Create beside " + dbName);
            VERRCODE(kErrRename, "Failed to rename temporary database");
            VRAISE(kErrRename);
        }
        CZUFile in(*Env);
        int err = 0;
        try {
            in.Open(temp, true);
            std::vector<uint8_t> buf(1 << 20);
            uint64_t pos = 0;
            for (uint32_t n; err == 0 && (n = in.Read(buf.data(), static_cast<uint32_t>(buf.size()))) > 0;) {
                for (uint32_t done = 0; done < n;) {
                    const int64_t w = Env->PWrite(fd, buf.data() + done, n - done, pos + done);
                    if (w <= 0) {
                        err = w < 0 ? static_cast<int>(-w) : ENOSPC;
                        break;
                    }
                    done += static_cast<uint32_t>(w);
                }
                pos += n;
            }
            if (err == 0 && Env->Sync(fd) < 0)
                err = EIO;
        } catch (const CZUException& e) {
            if (Log)
                Log->AddError(e, __LINE__, kEngineSrc);
            err = EIO;
        }
        if (err != 0) {
            fail(err, err == ENOSPC ? "Not enough disk space beside the database for the rebuilt file"
                                    : "Copy of the rebuilt file failed");
            VERRCODE(kErrRename, "Failed to rename temporary database");
            VRAISE(kErrRename);
        }
        CZUFile::CopyAccessRights(*Env, dbName, staging);
        source = staging;
    }

    const std::string kept = dbName + (keep ? ".damaged" : ".old");
    // The backup is a second name of the old file while the database keeps
    // its name throughout: a stop signal may remove it at any point of the
    // swap. A damaged original is kept.
    std::unique_ptr<CTempFileGuard> backupGuard;
    if (!keep)
        backupGuard = std::make_unique<CTempFileGuard>(kept);
    try {
        CZUFile::LinkOrCopyFile(*Env, dbName, kept);
    } catch (const CZUException& e) {
        if (Log)
            Log->AddError(e, __LINE__, kEngineSrc);
        Env->Unlink(kept);
        fail(0, "");
        const bool noRoom = e.GetCode() == FileErrorCode(ENOSPC) || e.GetCode() == FileErrorCode(EDQUOT);
        if (keep && noRoom) {
            VERRCODE(kErrRename, "Not enough disk space to keep the damaged original beside the database; the "
                                 "database was left as it was");
        } else {
            VERRCODE(kErrRename, "Failed to rename old database");
        }
        VRAISE(kErrRename);
    }
    // Shared, the new file is held shared like the old one, and marked,
    // before anyone can meet it under the database's name: a first holder
    // of another share file finds a mark on whichever file it meets there.
    int mark = -1;
    if (IsShared()) {
        (void)Env->Lock(fd, kLockShared, false);
        mark = Share->Mark(source);
    }
    const int r = Env->Rename(source, dbName);
    if (r < 0) {
        if (mark >= 0)
            Share->DropMark(mark);
        if (Log)
            Log->AddError(FileErrorCode(-r), "Rename " + source, __LINE__, kEngineSrc);
        if (!keep)
            Env->Unlink(kept);
        fail(0, "");
        VERRCODE(kErrRename, "Failed to rename temporary database");
        VRAISE(kErrRename);
    }
    if (!staging.empty()) {
        UnregisterTempFile(staging);
        Env->Unlink(temp);
        ReleaseHeld(temp);
    }
    // The new name must be durable before the backup goes; the folder the
    // rebuilt file came from changed too.
    if (SyncLevel != kSyncNone) {
        Env->SyncFolder(FolderOf(dbName));
        if (staging.empty() && FolderOf(temp) != FolderOf(dbName))
            Env->SyncFolder(FolderOf(temp));
    }
    if (keep) {
        KeptOriginal = kept;
        VWARN(1, "The damaged original is kept as " + kept);
    } else {
        Env->Unlink(kept);
        if (SyncLevel != kSyncNone)
            Env->SyncFolder(FolderOf(dbName));
    }
    // The lock of the old file goes; the new one is held already. A private
    // file of this process keeps its hold, now on the new file.
    ReleaseLock();
    if (mark >= 0)
        Share->DropMarksBut(mark);
    if (IsHeld(dbName)) {
        ReplaceHeld(dbName, fd);
    } else {
        LockFd = fd;
    }
    LockName = dbName;
    LockKind = IsShared() ? kLockShared : kLockExclusive;
}

} // namespace vlx
