// The C++ face over the engine: DB::Open, the DB calls, Batch and Iterator.
// Every public call catches what the engine's inner parts may throw (out of
// memory, mostly) at the boundary and answers with a Status.
#include <vellorix/db.h>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <map>
#include <new>

#include "ContentDigest.h"
#include "DbFormat.h"
#include "EnvBridge.h"
#include "Reclaim.h"
#include "TempRegistry.h"
#include "VEKBlobDB.h"
#include "VEKLogfile.h"
#include "Verify.h"
#include "ZUException.h"

namespace vellorix {

using Sel = vlx::CVEKBlobDB::SSelector;

namespace {

std::string Name(const Selector& s)
{
    return std::to_string(s.record_class) + "/" + std::to_string(s.oid);
}

Sel ToEngine(const Selector& s)
{
    return Sel(s.record_class, s.oid);
}

bool Reserved(const Selector& s)
{
    return s.record_class == 0 && s.oid == 0;
}

// A path as a message may show it: a NUL byte written as \0.
std::string Shown(const std::string& path)
{
    std::string out;
    for (char c : path)
        out += c == '\0' ? std::string("\\0") : std::string(1, c);
    return out;
}

// What an exception that reached a public call becomes.
Status Caught(const std::string& what)
{
    // Rethrows the exception being handled to sort it by type, so this may only be called from
    // inside a catch block; elsewhere the bare throw would end the program. bad_alloc stands
    // before std::exception because it derives from it. An engine exception keeps its own code,
    // the others become 10003 or 10002.
    try {
        throw;
    } catch (const std::bad_alloc&) {
        return Status(kErrFramework, what + ": out of memory");
    } catch (const vlx::CZUException& e) {
        return Status(e.GetCode(), what);
    } catch (const std::exception& e) {
        return Status(kErrFramework, what + ": " + e.what());
    } catch (...) {
        return Status(kErrOther, what);
    }
}

} // namespace

// ---- Batch

struct Batch::Rep {
    vlx::CVEKBlobDB::CBatch ops;
    // The first bad argument given (ok() when none): it fails the Write.
    Status bad;
};

// A batch starts with a Rep; moving from it leaves rep_ null, which is why the members below test
// rep_ before using it.
Batch::Batch() : rep_(new Rep) {}
Batch::~Batch() = default;
Batch::Batch(Batch&&) noexcept = default;
Batch& Batch::operator=(Batch&&) noexcept = default;

void Batch::Put(const Selector& sel, const void* data, size_t size, uint32_t slack_percent)
{
    // After the first bad argument the batch takes no more operations: the write will fail with
    // that error anyway, and a later error must not replace the first.
    if (!rep_ || !rep_->bad.ok())
        return;
    if (Reserved(sel))
        rep_->bad = Status(kErrInvalidArgument, "batch put " + Name(sel) + ": selector 0/0 is reserved");
    else if (data == nullptr && size > 0)
        rep_->bad = Status(kErrInvalidArgument, "batch put " + Name(sel) + ": no data");
    else if (size > kMaxRecordSize)
        rep_->bad = Status(kErrTooLarge, "batch put " + Name(sel) + ": " + std::to_string(size) + " bytes");
    else if (slack_percent > 1000)
        rep_->bad = Status(kErrInvalidArgument, "batch put " + Name(sel) + ": slack above 1000 %");
    if (!rep_->bad.ok())
        return;
    try {
        // The size check above makes the cast exact: kMaxRecordSize is 4294901759, which fits 32
        // bits.
        rep_->ops.Set(ToEngine(sel), data, static_cast<uint32_t>(size), slack_percent);
    } catch (...) {
        rep_->bad = Caught("batch put " + Name(sel));
    }
}

void Batch::Delete(const Selector& sel)
{
    if (!rep_ || !rep_->bad.ok())
        return;
    if (Reserved(sel)) {
        rep_->bad = Status(kErrInvalidArgument, "batch delete " + Name(sel) + ": selector 0/0 is reserved");
        return;
    }
    try {
        rep_->ops.Remove(ToEngine(sel));
    } catch (...) {
        rep_->bad = Caught("batch delete " + Name(sel));
    }
}

void Batch::Clear()
{
    // A moved-from batch becomes usable again here. The allocation does not throw; if it fails,
    // rep_ stays null and DBImpl::Write refuses the batch.
    if (!rep_)
        rep_.reset(new (std::nothrow) Rep);
    if (rep_) {
        rep_->ops.Clear();
        rep_->bad = Status();
    }
}

size_t Batch::Count() const
{
    return rep_ ? rep_->ops.Count() : 0;
}

uint64_t Batch::Bytes() const
{
    return rep_ ? rep_->ops.Bytes() : 0;
}

// ---- The database

Iterator::~Iterator() = default;
DB::~DB() = default;

class DBImpl final : public DB {
public:
    // Members are built in the order of their declaration, not of this list: bridge_ must exist
    // before EngineEnv is given it, and env_ must be bound before db_ takes it. The file is left
    // to Open(), which can answer with a Status as a constructor cannot.
    DBImpl(const Options& options, const std::string& path)
        : options_(options), path_(path), env_(EngineEnv(options.env, bridge_)), db_(env_)
    {
    }
    ~DBImpl() override
    {
        // A destructor must not throw, and the result of Close has nowhere to go; a caller who
        // needs to know calls Flush first. The log closes last because db_ may have been given its
        // address.
        try {
            (void)db_.Close();
        } catch (...) {
        }
        log_.Close();
    }

    Status Open();

    const std::string& path() const override { return path_; }
    const OpenInfo& GetOpenInfo() const override { return info_; }

    Status Put(const WriteOptions& o, const Selector& sel, const void* data, size_t size) override;
    Status Delete(const WriteOptions& o, const Selector& sel) override;
    Status Write(const WriteOptions& o, const Batch& batch) override;
    Status Flush() override;
    Status Size(const Selector& sel, uint32_t* size) override;
    bool Contains(const Selector& sel) override;
    Status Count(uint64_t* count, uint16_t record_class) override;
    Status Get(const Selector& sel, void* buffer, size_t capacity, size_t* size) override;
    Status Get(const Selector& sel, std::string* value) override { return GetInto(sel, value, "get"); }
    Status Get(const Selector& sel, std::vector<uint8_t>* value) override { return GetInto(sel, value, "get"); }
    Status GetRange(const Selector& sel, uint64_t offset, void* buffer, size_t n, size_t* got) override;
    Status Stream(const Selector& sel, size_t piece,
                  const std::function<bool(const void* data, size_t size)>& fn) override;
    std::unique_ptr<Iterator> NewIterator(IterOrder order) override;
    Status Verify(const VerifyOptions& options, VerifyReport* report) override;
    Status Digest(std::string* hex, uint64_t* records) override;
    Status GetStats(Stats* stats) override;
    Status Optimize() override;

    // For the iterator: the engine and the message of a failure.
    vlx::CVEKBlobDB& engine() { return db_; }
    Status Fail(uint32_t code, const std::string& what) const
    {
        if (code == vlx::kOk)
            return Status();
        // A refusal for a share file that others lost or tore says so: no
        // wait helps there, only closing them.
        const std::string& why = db_.GetShareRefusal();
        if (code == vlx::kErrInUse && !why.empty())
            return Status(code, what + " in " + path_ + ": " + why);
        return Status(code, what + " in " + path_);
    }
    template <class Buffer>
    Status GetInto(const Selector& sel, Buffer* value, const char* what);

private:
    Status CreateNew(bool& lost_race);
    Status OpenExisting();
    // A write on a read-only database is refused here, before the engine
    // tries the file (whose descriptor refuses it mid-way); in a process
    // forked from the one that opened it, as the engine refuses every call.
    Status ReadOnly(const std::string& what) const
    {
        if (Status s = Inherited(what); !s)
            return s;
        return options_.read_only ? Status(kErrReadOnly, what + " in " + path_ + ": opened read-only") : Status();
    }
    // The calls that work beside the engine's handle (a check through a
    // handle of its own, a rebuild's temporary file) are refused in a
    // process forked from the one that opened the database.
    Status Inherited(const std::string& what) const
    {
        return db_.OpenedInOtherProcess() ? Fail(kErrOtherProcess, what) : Status();
    }
    // Refuses selector (0, 0) and a null pointer; ok() otherwise.
    Status CheckArgs(const Selector& sel, const void* out, const char* what) const
    {
        if (Reserved(sel))
            return Status(kErrInvalidArgument, std::string(what) + " " + Name(sel) + ": selector 0/0 is reserved");
        if (out == nullptr)
            return Status(kErrInvalidArgument, std::string(what) + " " + Name(sel) + ": no output given");
        return Status();
    }
    Status Synced(const WriteOptions& o, uint32_t r, const std::string& what)
    {
        if (r == vlx::kOk && o.sync)
            r = db_.Flush();
        return Fail(r, what);
    }

    Options options_;
    std::string path_;
    std::unique_ptr<EnvBridge> bridge_;
    vlx::IEnv& env_;
    // Declared before db_ and so destroyed after it, since Open() gives db_ a pointer to this
    // object.
    vlx::CVEKLogfile log_;
    vlx::CVEKBlobDB db_;
    OpenInfo info_;
};

Status DB::Open(const Options& options, const std::string& path, std::unique_ptr<DB>* db)
{
    if (db == nullptr)
        return Status(kErrInvalidArgument, "open " + path + ": no place for the database given");
    db->reset();
    if (path.empty())
        return Status(kErrInvalidArgument, "open: empty path");
    // The system reads a path only up to a NUL byte: the file named would
    // not be the one the files beside it (journal, share file) are named for.
    if (path.find('\0') != std::string::npos)
        return Status(kErrInvalidArgument, "open " + Shown(path) + ": the path holds a NUL byte");
    if (options.log_path.find('\0') != std::string::npos)
        return Status(kErrInvalidArgument, "open " + path + ": the log path " + Shown(options.log_path) +
                                               " holds a NUL byte");
    if (options.create_if_missing && options.read_only)
        return Status(kErrInvalidArgument, "open " + path + ": create_if_missing with read_only");
    try {
        auto impl = std::make_unique<DBImpl>(options, path);
        Status s = impl->Open();
        if (s.ok())
            *db = std::move(impl);
        return s;
    } catch (...) {
        return Caught("open " + path);
    }
}

Status DBImpl::Open()
{
    // Log, sync level, lock wait and the rest are set before the file is touched, so that they
    // already hold while it is created, waited for or rebuilt.
    if (!options_.log_path.empty()) {
        // Any failure to open the log is reported as EACCES, with the log's own reason added when
        // it gives one. The database is not opened without the log that was asked for.
        if (!log_.Open(options_.log_path))
            return Status(vlx::FileErrorCode(EACCES), "open the log " + options_.log_path +
                                                           (log_.GetRefusal().empty() ? "" : ": " + log_.GetRefusal()));
        log_.SetVerbosity(options_.log_level);
        db_.SetLogFile(&log_);
    }
    // A number above 2 is cut to 2, the strictest level, so 7 becomes 2. The casts rely on
    // SyncLevel and ESyncLevel numbering their values alike.
    db_.SetSyncLevel(static_cast<vlx::ESyncLevel>(std::min<uint32_t>(static_cast<uint32_t>(options_.sync), 2)));
    db_.SetLockWait(options_.lock_wait_seconds);
    db_.SetExclusive(options_.exclusive);
    if (options_.cache)
        db_.SetCacheOptions(true, 0, true);

    vlx::SFileStat st;
    // Stat gives 0 or a negative errno. Only -ENOENT counts as missing; any other error ends the
    // open, because it does not prove that the name is free for a new database.
    const int found = env_.Stat(path_, st);
    if (found < 0 && found != -ENOENT)
        return Status(vlx::FileErrorCode(-found), "open " + path_);
    if (found == 0 && options_.error_if_exists)
        return Status(kErrInvalidArgument, "open " + path_ + ": the file exists (error_if_exists)");
    if (found < 0) {
        if (!options_.create_if_missing)
            return Status(vlx::FileErrorCode(ENOENT), "open " + path_ + ": no such file (create_if_missing is off)");
        bool lost_race = false;
        Status s = CreateNew(lost_race);
        // Without a lost race s is the final answer, whether the file could be created or not.
        if (!lost_race)
            return s;
        // Another program made the file meanwhile: it is opened, not replaced.
        if (options_.error_if_exists)
            return Status(kErrInvalidArgument, "open " + path_ + ": the file exists (error_if_exists)");
    }
    return OpenExisting();
}

Status DBImpl::CreateNew(bool& lost_race)
{
    // The name is claimed with O_EXCL first, so that a file another program
    // makes at the same moment is never replaced by the new database.
    const int fd = env_.Open(path_, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd == -EEXIST) {
        lost_race = true;
        return Status();
    }
    if (fd < 0)
        return Status(vlx::FileErrorCode(-fd), "create " + path_);
    // The descriptor only served to claim the name; db_.Create is given the path and works on the
    // file itself.
    env_.Close(fd);
    const uint32_t r = db_.Create(path_, options_.compress ? vlx::kCompressFlag : 0);
    if (r != vlx::kOk) {
        (void)db_.Close();
        env_.Unlink(path_); // the name was ours: nothing else lived there
        return Fail(r, "create");
    }
    info_.created = true;
    return Status();
}

Status DBImpl::OpenExisting()
{
    // db_.Open rebuilds a damaged file by itself, so the way to leave the file alone is to look
    // before calling it. The check waits for another holder as long as the open would, so both
    // treat a busy file alike.
    if (options_.repair == RepairMode::kNoRepair) {
        // A look that writes nothing: damage found now is reported, not mended.
        vlx::SVerifyOptions vo;
        vo.Quick = true;
        vo.WaitSeconds = options_.lock_wait_seconds;
        const vlx::SVerifyResult v = vlx::VerifyDatabase(path_, vo, env_);
        const std::string first = v.Findings.empty() ? std::string() : ": " + v.Findings.front();
        switch (v.Verdict) {
        case vlx::EVerdict::kDamaged:
            return Status(kErrCorrupted, "open " + path_ + ": damaged, left as it is (RepairMode::kNoRepair)" + first);
        case vlx::EVerdict::kNotADatabase: return Status(kErrBadId, "open " + path_ + ": not a database" + first);
        case vlx::EVerdict::kInUse: return Status(kErrInUse, "open " + path_);
        default: break; // the open tells the rest
        }
    }
    // A code other than kOk need not mean failure: after a rebuild the engine still returns the
    // code of the damage, with the database open and the original kept. All three signs are needed
    // to call it a repair; 17002 without a kept original is a plain failure, as is 17022.
    const uint32_t r = db_.Open(path_, options_.read_only);
    if (r == vlx::kOk)
        return Status();
    // A repair keeps the file as it was beside it (NAME.damaged); a damaged
    // file that could not be rebuilt (another program holds it, say) is no
    // database to work on.
    const bool damage = r == vlx::kErrChecksum || r == vlx::kErrCorrupted || r == vlx::kErrBadId;
    if (!damage || !db_.IsOpen() || db_.GetKeptOriginal().empty()) {
        (void)db_.Close();
        return Fail(r, "open");
    }
    // Open rebuilt a damaged file and holds what could be saved.
    info_.repaired = true;
    info_.damage_code = r;
    for (const Sel& s : db_.GetLostRecords())
        info_.lost.push_back(Selector(s.Class, s.Oid));
    const std::string note = "open " + path_ + ": the file was damaged (" + CodeText(r) + ") and has been rebuilt, " +
                             std::to_string(info_.lost.size()) + " record(s) lost, the file as it was kept as " +
                             db_.GetKeptOriginal() + "; see " + path_ + ".log";
    // Success with the note as its message: Open is otherwise silent when it succeeds, and
    // vlx_db_open keeps this text for vlx_db_errmsg.
    if (options_.repair == RepairMode::kRepair)
        return Status(kOk, note);
    (void)db_.Close();
    return Status(r, note + "; open it again to use it");
}

Status DBImpl::Put(const WriteOptions& o, const Selector& sel, const void* data, size_t size)
{
    const std::string what = "put " + Name(sel);
    try {
        // Arguments are checked before the read-only state, so a bad selector gives 19006 even on
        // a database opened read-only. The size limit also makes the cast to 32 bits below exact.
        if (Reserved(sel))
            return Status(kErrInvalidArgument, what + ": selector 0/0 is reserved");
        if (data == nullptr && size > 0)
            return Status(kErrInvalidArgument, what + ": no data");
        if (size > kMaxRecordSize)
            return Status(kErrTooLarge, what + ": " + std::to_string(size) + " bytes");
        if (o.slack_percent > 1000)
            return Status(kErrInvalidArgument, what + ": slack above 1000 %");
        if (Status s = ReadOnly(what); !s)
            return s;
        return Synced(o, db_.Set(ToEngine(sel), data, static_cast<uint32_t>(size), o.slack_percent), what);
    } catch (...) {
        return Caught(what);
    }
}

Status DBImpl::Delete(const WriteOptions& o, const Selector& sel)
{
    const std::string what = "delete " + Name(sel);
    try {
        if (Reserved(sel))
            return Status(kErrInvalidArgument, what + ": selector 0/0 is reserved");
        if (Status s = ReadOnly(what); !s)
            return s;
        return Synced(o, db_.Remove(ToEngine(sel)), what);
    } catch (...) {
        return Caught(what);
    }
}

Status DBImpl::Write(const WriteOptions& o, const Batch& batch)
{
    try {
        // The order matters: a moved-from batch has no rep_ to look into, a recorded bad argument
        // fails the write before the engine sees any operation, and an empty batch succeeds
        // without touching the file, even on a read-only database.
        if (!batch.rep_)
            return Status(kErrInvalidArgument, "write: a batch that was moved from");
        if (!batch.rep_->bad.ok())
            return batch.rep_->bad;
        if (batch.Count() == 0)
            return Status();
        if (Status s = ReadOnly("write"); !s)
            return s;
        return Synced(o, db_.WriteBatch(batch.rep_->ops),
                      "write a batch of " + std::to_string(batch.Count()) + " operation(s)");
    } catch (...) {
        return Caught("write");
    }
}

Status DBImpl::Flush()
{
    try {
        return Fail(db_.Flush(), "flush");
    } catch (...) {
        return Caught("flush");
    }
}

Status DBImpl::Size(const Selector& sel, uint32_t* size)
{
    if (Status s = CheckArgs(sel, size, "size"); !s)
        return s;
    try {
        return Fail(db_.GetSize(ToEngine(sel), *size), "size " + Name(sel));
    } catch (...) {
        return Caught("size " + Name(sel));
    }
}

bool DBImpl::Contains(const Selector& sel)
{
    try {
        uint32_t size = 0;
        // An engine error also counts as not there; a caller who must tell the two apart uses
        // Size, which returns the code.
        return !Reserved(sel) && db_.GetSize(ToEngine(sel), size) == vlx::kOk;
    } catch (...) {
        return false;
    }
}

Status DBImpl::Count(uint64_t* count, uint16_t record_class)
{
    if (count == nullptr)
        return Status(kErrInvalidArgument, "count: no output given");
    try {
        // The engine counts in 32 bits, the interface in 64. The count is handed out even when r
        // is a failure, so callers must look at the Status first.
        uint32_t n = 0;
        const uint32_t r = db_.GetNumberOfRecords(record_class, n);
        *count = n;
        return Fail(r, "count");
    } catch (...) {
        return Caught("count");
    }
}

Status DBImpl::Get(const Selector& sel, void* buffer, size_t capacity, size_t* size)
{
    const std::string what = "get " + Name(sel);
    if (Reserved(sel))
        return Status(kErrInvalidArgument, what + ": selector 0/0 is reserved");
    if (buffer == nullptr && capacity > 0)
        return Status(kErrInvalidArgument, what + ": no buffer");
    try {
        // One state of the database for the size and the read: a record that
        // another handle enlarged in between must not overrun the buffer.
        vlx::CVEKBlobDB::CReadHold hold(db_);
        if (hold.Result() != vlx::kOk)
            return Fail(hold.Result(), what);
        uint32_t n = 0;
        if (const uint32_t r = db_.GetSize(ToEngine(sel), n); r != vlx::kOk)
            return Fail(r, what);
        // The size is given out before the capacity test, so a caller may ask with a null buffer
        // and capacity 0: a record of 10 bytes gives 19007 and *size 10. The hold ends with the
        // call, so the record may have grown by the next one.
        if (size)
            *size = n;
        if (n > capacity)
            return Status(kErrBufferTooSmall, what + ": the record holds " + std::to_string(n) +
                                                  " bytes, the buffer " + std::to_string(capacity));
        uint8_t none = 0;
        // An empty record passes the test above with a null buffer; the engine then gets the
        // address of a local byte instead of a null pointer.
        return Fail(db_.Get(ToEngine(sel), n ? buffer : &none), what);
    } catch (...) {
        return Caught(what);
    }
}

template <class Buffer>
Status DBImpl::GetInto(const Selector& sel, Buffer* value, const char* what)
{
    if (Status s = CheckArgs(sel, value, what); !s)
        return s;
    const std::string name = std::string(what) + " " + Name(sel);
    try {
        vlx::CVEKBlobDB::CReadHold hold(db_);
        if (hold.Result() != vlx::kOk)
            return Fail(hold.Result(), name);
        uint32_t n = 0;
        if (const uint32_t r = db_.GetSize(ToEngine(sel), n); r != vlx::kOk)
            return Fail(r, name);
        // The resize happens under the hold, so n is still the record's size when it is read.
        // Element 0 exists only for n above 0, hence the local byte; after a failed read the value
        // is emptied so that no partial content is left.
        value->resize(n);
        uint8_t none = 0;
        const uint32_t r = db_.Get(ToEngine(sel), n ? static_cast<void*>(&(*value)[0]) : &none);
        if (r != vlx::kOk)
            value->clear();
        return Fail(r, name);
    } catch (...) {
        return Caught(name);
    }
}

Status DBImpl::GetRange(const Selector& sel, uint64_t offset, void* buffer, size_t n, size_t* got)
{
    const std::string what = "read range of " + Name(sel);
    if (Reserved(sel))
        return Status(kErrInvalidArgument, what + ": selector 0/0 is reserved");
    if ((buffer == nullptr && n > 0) || got == nullptr)
        return Status(kErrInvalidArgument, what + ": no buffer or no count");
    *got = 0;
    try {
        vlx::CVEKBlobDB::CReadHold hold(db_);
        if (hold.Result() != vlx::kOk)
            return Fail(hold.Result(), what);
        uint32_t size = 0;
        if (const uint32_t r = db_.GetSize(ToEngine(sel), size); r != vlx::kOk)
            return Fail(r, what);
        // An offset equal to size is allowed and gives zero bytes, so a caller can read on until
        // *got is 0. Refusing a larger one also keeps size - offset below from wrapping around to
        // a huge number.
        if (offset > size)
            return Status(kErrInvalidArgument, what + ": offset " + std::to_string(offset) +
                                                   " past the record's end (" + std::to_string(size) + " bytes)");
        // Cuts the range at the record's end: with size 100, offset 90 and n 64, the smaller of 64
        // and 10 makes take 10. The result is at most size, so it fits 32 bits.
        const uint32_t take = static_cast<uint32_t>(std::min<uint64_t>(n, size - offset));
        if (const uint32_t r = db_.GetRange(ToEngine(sel), offset, buffer, take); r != vlx::kOk)
            return Fail(r, what);
        *got = take;
        return Status();
    } catch (...) {
        return Caught(what);
    }
}

Status DBImpl::Stream(const Selector& sel, size_t piece, const std::function<bool(const void*, size_t)>& fn)
{
    const std::string what = "stream " + Name(sel);
    if (Reserved(sel))
        return Status(kErrInvalidArgument, what + ": selector 0/0 is reserved");
    if (piece == 0 || !fn)
        return Status(kErrInvalidArgument, what + ": no piece size or no callback");
    try {
        uint32_t size = 0;
        if (const uint32_t r = db_.GetSize(ToEngine(sel), size); r != vlx::kOk)
            return Fail(r, what);
        if ((db_.GetFlags() & vlx::kCompressFlag) != 0 && size >= vlx::kCompressMinSize) {
            // Possibly compressed: uncompressed once, handed out from memory.
            std::vector<uint8_t> whole;
            if (Status s = GetInto(sel, &whole, "stream"); !s)
                return s;
            for (size_t at = 0; at < whole.size(); at += piece)
                if (!fn(whole.data() + at, std::min(piece, whole.size() - at)))
                    return Status(kErrCancelled, what + ": stopped by the caller");
            return Status();
        }
        if (size == 0) {
            // Nothing to hand out, but the file must confirm that the
            // record holds no bytes.
            size_t got = 0;
            return GetRange(sel, 0, nullptr, 0, &got);
        }
        std::vector<uint8_t> buf(std::min<size_t>(piece, size));
        for (uint64_t at = 0; at < size;) {
            size_t got = 0;
            if (Status s = GetRange(sel, at, buf.data(), buf.size(), &got); !s)
                return s;
            if (got == 0)
                return Status(kErrOther, what + ": the record changed while it was read");
            if (!fn(buf.data(), got))
                return Status(kErrCancelled, what + ": stopped by the caller");
            at += got;
        }
        return Status();
    } catch (...) {
        return Caught(what);
    }
}

// ---- Iterator

namespace {

// Lists the selectors and sizes up front and walks that list, so changes in the database cannot
// upset the position: records added later do not show up, and removed ones are stepped over by
// Land. Memory grows with the number of records, not with their content. It refers to the DBImpl,
// which must outlive it.
class IteratorImpl final : public Iterator {
public:
    IteratorImpl(DBImpl& db, IterOrder order) : db_(db), order_(order)
    {
        try {
            vlx::CVEKBlobDB& e = db_.engine();
            vlx::CVEKBlobDB::CReadHold hold(e);
            if (hold.Result() != vlx::kOk) {
                status_ = db_.Fail(hold.Result(), "list the records");
                return;
            }
            std::vector<std::pair<Selector, uint32_t>> all;
            uint32_t r = e.ForEachRecord([&](const Sel& s, uint32_t size) {
                all.emplace_back(Selector(s.Class, s.Oid), size);
                return true;
            });
            if (r == vlx::kOk && order == IterOrder::kFile) {
                // Builds the file order class by class: each run of entries with one class, from i
                // up to end, is replaced by the OIDs in the order GetOids gives them. Sizes are
                // looked up by OID because the order differs; a class listed as 1, 2, 3 may come
                // back as 3, 1, 2.
                std::vector<std::pair<Selector, uint32_t>> byFile;
                byFile.reserve(all.size());
                for (size_t i = 0; i < all.size() && r == vlx::kOk;) {
                    const uint16_t c = all[i].first.record_class;
                    size_t end = i;
                    while (end < all.size() && all[end].first.record_class == c)
                        ++end;
                    vlx::TVZUOID oids;
                    // When GetOids gives a different number of OIDs than the run holds, the run
                    // keeps its listed order, so no entry is lost. When it fails, r ends the outer
                    // loop and becomes the status below.
                    if (c != 0 && (r = e.GetOids(c, oids, true)) == vlx::kOk && oids.size() == end - i) {
                        std::map<uint32_t, uint32_t> sizes;
                        for (size_t k = i; k < end; ++k)
                            sizes[all[k].first.oid] = all[k].second;
                        for (uint32_t oid : oids)
                            byFile.emplace_back(Selector(c, oid), sizes[oid]);
                    } else {
                        // Class 0 is no class of its own to the engine's
                        // listing: its records keep their OID order.
                        byFile.insert(byFile.end(), all.begin() + static_cast<long>(i), all.begin() + static_cast<long>(end));
                    }
                    i = end;
                }
                all.swap(byFile);
            }
            // The list is handed over only when complete; after a failure list_ stays empty, so
            // the iterator is not valid and status() holds the reason.
            if (r != vlx::kOk) {
                status_ = db_.Fail(r, "list the records");
                return;
            }
            list_.swap(all);
        } catch (...) {
            status_ = Caught("list the records in " + db_.path());
            list_.clear();
        }
        // Past the end, so the iterator stands on no record until SeekToFirst, which NewIterator
        // calls.
        at_ = list_.size();
    }

    bool Valid() const override { return at_ < list_.size(); }
    void SeekToFirst() override
    {
        at_ = 0;
        Land();
    }
    void Seek(const Selector& sel) override
    {
        if (order_ == IterOrder::kSelector) {
            // The binary search needs list_ sorted by Selector's own order, which rests on the
            // order in which ForEachRecord lists the records. With 1/5 and 2/1 listed, seeking 1/9
            // lands on 2/1.
            at_ = static_cast<size_t>(
                std::lower_bound(list_.begin(), list_.end(), sel,
                                 [](const std::pair<Selector, uint32_t>& a, const Selector& b) { return a.first < b; }) -
                list_.begin());
        } else {
            // File order has no "at or after", so the exact selector is searched one by one; if it
            // is not listed, the iterator ends up past the last record.
            at_ = 0;
            while (at_ < list_.size() && list_[at_].first != sel)
                ++at_;
        }
        Land();
    }
    void Next() override
    {
        if (at_ < list_.size()) {
            ++at_;
            Land();
        }
    }
    Selector selector() const override { return Valid() ? list_[at_].first : Selector(); }
    uint32_t size() const override { return Valid() ? list_[at_].second : 0; }
    Status Read(std::string* value) override
    {
        if (!Valid())
            return Status(kErrInvalidArgument, "iterator read: the iterator stands on no record");
        // The value is read now, not kept from the listing, so a record deleted since gives
        // kErrNoRecord although Valid() is true.
        return db_.Get(list_[at_].first, value);
    }
    Status status() const override { return status_; }

private:
    // Moves past records removed since the listing and takes the size of
    // the one it lands on as it is now.
    void Land()
    {
        // GetSize shows that the record is still there and refreshes its size in one step. Running
        // to the end makes the iterator invalid. If the engine throws, the iterator stays on the
        // entry with the size noted before.
        for (; at_ < list_.size(); ++at_) {
            uint32_t size = 0;
            try {
                const Selector& s = list_[at_].first;
                if (db_.engine().GetSize(Sel(s.record_class, s.oid), size) == vlx::kOk) {
                    list_[at_].second = size;
                    return;
                }
            } catch (...) {
                return;
            }
        }
    }

    DBImpl& db_;
    IterOrder order_;
    std::vector<std::pair<Selector, uint32_t>> list_;
    size_t at_ = 0;
    Status status_;
};

const char* VerdictWord(Verdict v)
{
    return vlx::VerdictName(static_cast<vlx::EVerdict>(static_cast<int>(v)));
}

} // namespace

std::unique_ptr<Iterator> DBImpl::NewIterator(IterOrder order)
{
    try {
        auto it = std::make_unique<IteratorImpl>(*this, order);
        // After a failed listing this still returns an iterator, an empty one, so callers must
        // look at status() to tell that from an empty database.
        it->SeekToFirst();
        return it;
    } catch (...) {
        return nullptr; // only when not even the iterator's memory was there
    }
}

Status DBImpl::Verify(const VerifyOptions& options, VerifyReport* report)
{
    if (report == nullptr)
        return Status(kErrInvalidArgument, "verify: no report given");
    if (Status s = Inherited("verify"); !s)
        return s;
    try {
        vlx::SVerifyOptions vo;
        vo.Quick = options.quick;
        vo.WaitSeconds = options.wait_seconds;
        vlx::SVerifyResult r = vlx::VerifyDatabase(path_, vo, env_);
        report->verdict = static_cast<Verdict>(static_cast<int>(r.Verdict));
        report->verdict_name = VerdictWord(report->verdict);
        report->records = r.Records;
        report->findings = std::move(r.Findings);
        return Status();
    } catch (...) {
        return Caught("verify " + path_);
    }
}

Status DBImpl::Digest(std::string* hex, uint64_t* records)
{
    if (hex == nullptr)
        return Status(kErrInvalidArgument, "digest: no output given");
    try {
        // The whole walk reads one state of the database.
        vlx::CVEKBlobDB::CReadHold hold(db_);
        if (hold.Result() != vlx::kOk)
            return Fail(hold.Result(), "digest");
        vlx::SContentDigest d;
        const uint32_t r = vlx::DigestContent(db_, d);
        if (r != vlx::kOk)
            return Fail(r, "digest");
        *hex = d.Hex;
        if (records)
            *records = d.Records;
        // The digest and the count are already handed out at this point, so the caller gets the
        // digest of the readable records together with kErrCorrupted.
        if (!d.Skipped.empty()) {
            const Sel& s = d.Skipped.front();
            return Status(kErrCorrupted, "digest of " + path_ + ": " + std::to_string(d.Skipped.size()) +
                                             " record(s) cannot be read and are left out, the first " +
                                             std::to_string(s.Class) + "/" + std::to_string(s.Oid));
        }
        return Status();
    } catch (...) {
        return Caught("digest of " + path_);
    }
}

Status DBImpl::GetStats(Stats* stats)
{
    if (stats == nullptr)
        return Status(kErrInvalidArgument, "stats: no output given");
    try {
        vlx::CVEKBlobDB::SStats h;
        if (const uint32_t r = db_.GetStats(h); r != vlx::kOk)
            return Fail(r, "stats");
        // Filled as a local copy, so that *stats changes only when both steps succeed: GetStats
        // for the file's size and counters, EstimateSpace for the records and their bytes.
        Stats s;
        s.file_size = static_cast<uint64_t>(h.FileSize);
        s.version = h.Version;
        s.flags = h.Flags;
        s.allocs = h.Allocs;
        s.removes = h.Removes;
        s.reallocs = h.ReAllocs;
        s.sets = h.Sets;
        s.gets = h.Gets;
        s.changes_at_optimize = h.ChangesAtOptimize;
        s.last_optimized = h.LastOptimized;
        vlx::SSpaceEstimate est;
        if (const uint32_t r = vlx::EstimateSpace(db_, est); r != vlx::kOk)
            return Fail(r, "stats");
        s.records = est.Records;
        s.payload_bytes = est.PayloadBytes;
        s.stored_bytes = est.StoredBytes;
        s.reclaimable_bytes = est.Reclaimable;
        *stats = s;
        return Status();
    } catch (...) {
        return Caught("stats of " + path_);
    }
}

Status DBImpl::Optimize()
{
    if (Status s = ReadOnly("optimize"); !s)
        return s;
    try {
        // The rebuild's file beside the database, held (locked) while it is
        // ours, so that no other program's cleanup takes it for a leftover.
        const std::string folder = vlx::FolderOf(path_);
        // For /data/a.zud the slash is at 5, so base is a.zud and the temporary name is made from
        // a.zud.rebuild. A path without a slash is its own base.
        const size_t slash = path_.find_last_of('/');
        const std::string base = slash == std::string::npos ? path_ : path_.substr(slash + 1);
        vlx::CHeldTempFile temp(env_, folder, base + ".rebuild");
        if (temp.Path().empty())
            return Status(vlx::FileErrorCode(EACCES), "optimize " + path_ + ": no temporary file in " + folder);
        const uint32_t r = db_.Optimize(temp.Path(), nullptr, 0);
        const uint32_t rebuilt = db_.GetRebuildResult();
        vlx::SFileStat st;
        // When the temporary name still exists after the call, it is removed together with its
        // .idx companion, so that a rebuild that did not finish leaves neither behind.
        if (env_.Stat(temp.Path(), st) == 0) {
            env_.Unlink(temp.Path());
            env_.Unlink(temp.Path() + ".idx");
        }
        // A database that is no longer open cannot serve later calls, so this is a failure even
        // when Optimize returned kOk; the code is then kErrNotOpen. If it is still open, a failed
        // rebuild's own code goes before r.
        if (!db_.IsOpen())
            return Fail(r != vlx::kOk ? r : vlx::kErrNotOpen, "optimize (the database is closed now)");
        return Fail(rebuilt != vlx::kOk ? rebuilt : r, "optimize");
    } catch (...) {
        return Caught("optimize " + path_);
    }
}

} // namespace vellorix
