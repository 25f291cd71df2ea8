// The C API: thin wrappers over the C++ face that turn a Status into a code
// (0 for success) and keep its message with the handle.
#include <vellorix/vellorix.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include <vellorix/db.h>

using vellorix::Status;

namespace {

// The C API's number for a code: 0 for success, the code itself otherwise.
constexpr int CCode(uint32_t code)
{
    return code == vellorix::kOk ? 0 : static_cast<int>(code);
}

// vellorix.h spells each code as a macro, so that C may test it with #if;
// the build stops here when one of them strays from the list of codes.
#define VLX_C_CODE(value, name, c_macro, text)                                                              \
    static_assert(CCode(vellorix::name) == (c_macro), #c_macro " differs from vellorix::" #name);
VLX_ENGINE_CODES(VLX_C_CODE)
VLX_LIBRARY_CODES(VLX_C_CODE)
#undef VLX_C_CODE

} // namespace

struct vlx_options {
    vellorix::Options o;
};

// The C++ object does the work; message keeps the text for vlx_db_errmsg and is guarded by mutex,
// because several threads may use one handle at once.
struct vlx_db {
    std::unique_ptr<vellorix::DB> db;
    mutable std::mutex mutex;
    std::string message;

    // The code of s for C, its message kept for vlx_db_errmsg.
    int Keep(const Status& s)
    {
        // A success clears the message, so the text belongs to the latest call that went through
        // Keep. The note of a repair that vlx_db_open stores lasts only until then too.
        std::lock_guard<std::mutex> g(mutex);
        message = s.ok() ? std::string() : s.message();
        return s.ok() ? VLX_OK : static_cast<int>(s.code());
    }
};

struct vlx_batch {
    vellorix::Batch b;
};

// Carries the database handle along because vlx_iter_value reads through vlx_get and leaves its
// message there. The iterator does not own db, which must stay open while the iterator is in use.
struct vlx_iter {
    vlx_db* db = nullptr;
    std::unique_ptr<vellorix::Iterator> it;
};

namespace {

constexpr int kInvalid = VLX_ERR_INVALID_ARGUMENT;

// Maps the engine's success code 10001 to 0 and passes other codes through, so 10020 stays 10020.
// It serves the open and the close, where there is no handle that could keep a message for the
// caller.
int Code(const Status& s)
{
    return s.ok() ? VLX_OK : static_cast<int>(s.code());
}

// Runs body, turning anything that escapes into a code.
template <class F>
int Guard(F&& body) noexcept
{
    // An exception must not cross into a C caller. Guard is noexcept, so without the catch-all an
    // unknown exception would end the process.
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return VLX_ERR_FRAMEWORK;
    } catch (...) {
        return VLX_ERR_OTHER;
    }
}

char* CopyOut(const std::string& s)
{
    // The buffer comes from malloc because the caller releases it with vlx_free, which calls free.
    // The extra byte takes the terminating NUL; NULL means out of memory and is left to the
    // caller.
    char* p = static_cast<char*>(std::malloc(s.size() + 1));
    if (p)
        std::memcpy(p, s.c_str(), s.size() + 1);
    return p;
}

vellorix::WriteOptions Write(int sync)
{
    vellorix::WriteOptions w;
    w.sync = sync != 0;
    return w;
}

bool BadSelector(uint16_t cls, uint32_t oid)
{
    return cls == 0 && oid == 0;
}

} // namespace

extern "C" {

const char* vlx_strerror(int code)
{
    // One text per code, made once and kept: the pointer stays valid.
    static std::mutex mutex;
    // The map is not destroyed at exit, so a text handed out earlier stays readable while static
    // objects are torn down. Adding an entry to a std::map does not move the others, which keeps
    // older pointers valid.
    static std::map<int, std::string>* texts = new std::map<int, std::string>;
    try {
        std::lock_guard<std::mutex> g(mutex);
        auto it = texts->find(code);
        // CodeText knows success as 10001, not 0, so VLX_OK is translated before the lookup of its
        // text.
        if (it == texts->end())
            it = texts->emplace(code, vellorix::CodeText(code == VLX_OK ? vellorix::kOk : static_cast<uint32_t>(code)))
                     .first;
        return it->second.c_str();
    } catch (...) {
        return "error";
    }
}

const char* vlx_version(void)
{
    return VLX_LIBRARY_VERSION;
}

int vlx_options_new(vlx_options** out)
{
    if (!out)
        return kInvalid;
    *out = new (std::nothrow) vlx_options;
    return *out ? VLX_OK : VLX_ERR_FRAMEWORK;
}

void vlx_options_free(vlx_options* o)
{
    delete o;
}

int vlx_options_set_read_only(vlx_options* o, int on)
{
    return o ? (o->o.read_only = on != 0, VLX_OK) : kInvalid;
}

int vlx_options_set_create_if_missing(vlx_options* o, int on)
{
    return o ? (o->o.create_if_missing = on != 0, VLX_OK) : kInvalid;
}

int vlx_options_set_error_if_exists(vlx_options* o, int on)
{
    return o ? (o->o.error_if_exists = on != 0, VLX_OK) : kInvalid;
}

int vlx_options_set_compress(vlx_options* o, int on)
{
    return o ? (o->o.compress = on != 0, VLX_OK) : kInvalid;
}

int vlx_options_set_repair(vlx_options* o, int mode)
{
    if (!o || mode < VLX_REPAIR || mode > VLX_NO_REPAIR)
        return kInvalid;
    // The cast needs RepairMode to number its values as VLX_REPAIR to VLX_NO_REPAIR do, 0 to 2;
    // the range check above keeps other numbers out of the enum. The sync level below follows the
    // same rule.
    o->o.repair = static_cast<vellorix::RepairMode>(mode);
    return VLX_OK;
}

int vlx_options_set_sync(vlx_options* o, int level)
{
    if (!o || level < VLX_SYNC_NONE || level > VLX_SYNC_FULL)
        return kInvalid;
    o->o.sync = static_cast<vellorix::SyncLevel>(level);
    return VLX_OK;
}

int vlx_options_set_lock_wait(vlx_options* o, uint32_t seconds)
{
    return o ? (o->o.lock_wait_seconds = seconds, VLX_OK) : kInvalid;
}

int vlx_options_set_exclusive(vlx_options* o, int on)
{
    return o ? (o->o.exclusive = on != 0, VLX_OK) : kInvalid;
}

int vlx_options_set_log(vlx_options* o, const char* path, int level)
{
    if (!o)
        return kInvalid;
    // Copying the path may allocate, hence the Guard that the setters of plain values do without.
    return Guard([&] {
        o->o.log_path = path ? path : "";
        o->o.log_level = level;
        return VLX_OK;
    });
}

int vlx_options_set_cache(vlx_options* o, int on)
{
    return o ? (o->o.cache = on != 0, VLX_OK) : kInvalid;
}

int vlx_db_open(const char* path, const vlx_options* options, vlx_db** out, char** errmsg)
{
    // Both outputs are cleared before any check, so the caller finds no stale handle or message
    // there, whichever way the call ends.
    if (errmsg)
        *errmsg = nullptr;
    if (out)
        *out = nullptr;
    if (!path || !out) {
        if (errmsg)
            *errmsg = CopyOut("vlx_db_open: no path or no place for the handle given");
        return kInvalid;
    }
    return Guard([&] {
        // The unique_ptr owns the new vlx_db until release() below, so a failed open or an
        // exception frees it and *out stays NULL.
        auto handle = std::make_unique<vlx_db>();
        const Status s = vellorix::DB::Open(options ? options->o : vellorix::Options(), path, &handle->db);
        if (!s.ok()) {
            if (errmsg)
                *errmsg = CopyOut(s.message());
            return Code(s);
        }
        handle->message = s.message(); // the note of a repair
        *out = handle.release();
        return VLX_OK;
    });
}

int vlx_db_close(vlx_db* db)
{
    if (!db)
        return VLX_OK;
    // The flush comes first because its result is the one the caller gets: the destructor that
    // delete runs discards the outcome of closing. The handle is freed whatever the flush
    // returned, so it must not be used or closed again.
    const int r = Guard([&] { return db->db ? Code(db->db->Flush()) : VLX_OK; });
    delete db;
    return r;
}

const char* vlx_db_errmsg(const vlx_db* db)
{
    if (!db)
        return "";
    std::lock_guard<std::mutex> g(db->mutex);
    return db->message.c_str();
}

int vlx_db_was_repaired(const vlx_db* db)
{
    return db && db->db && db->db->GetOpenInfo().repaired ? 1 : 0;
}

int vlx_db_was_created(const vlx_db* db)
{
    return db && db->db && db->db->GetOpenInfo().created ? 1 : 0;
}

int vlx_put(vlx_db* db, uint16_t cls, uint32_t oid, const void* data, size_t size, int sync)
{
    if (!db)
        return kInvalid;
    // Checks beyond the handle are left to DB::Put, so that a bad argument also gets a message for
    // vlx_db_errmsg; a null handle has nowhere to keep one.
    return Guard([&] { return db->Keep(db->db->Put(Write(sync), {cls, oid}, data, size)); });
}

int vlx_delete(vlx_db* db, uint16_t cls, uint32_t oid, int sync)
{
    if (!db)
        return kInvalid;
    return Guard([&] { return db->Keep(db->db->Delete(Write(sync), {cls, oid})); });
}

int vlx_flush(vlx_db* db)
{
    if (!db)
        return kInvalid;
    return Guard([&] { return db->Keep(db->db->Flush()); });
}

int vlx_size(vlx_db* db, uint16_t cls, uint32_t oid, uint32_t* size)
{
    if (!db)
        return kInvalid;
    return Guard([&] { return db->Keep(db->db->Size({cls, oid}, size)); });
}

int vlx_contains(vlx_db* db, uint16_t cls, uint32_t oid)
{
    if (!db || BadSelector(cls, oid))
        return 0;
    return Guard([&] { return db->db->Contains({cls, oid}) ? 1 : 0; });
}

int vlx_count(vlx_db* db, uint16_t cls, uint64_t* count)
{
    if (!db)
        return kInvalid;
    return Guard([&] { return db->Keep(db->db->Count(count, cls)); });
}

int vlx_get(vlx_db* db, uint16_t cls, uint32_t oid, void* buf, size_t cap, size_t* size)
{
    if (!db)
        return kInvalid;
    return Guard([&] { return db->Keep(db->db->Get({cls, oid}, buf, cap, size)); });
}

int vlx_get_alloc(vlx_db* db, uint16_t cls, uint32_t oid, void** data, size_t* size)
{
    if (!db || !data || !size)
        return kInvalid;
    *data = nullptr;
    *size = 0;
    return Guard([&] {
        std::vector<uint8_t> v;
        const Status s = db->db->Get({cls, oid}, &v);
        if (!s.ok())
            return db->Keep(s);
        // malloc(0) may return NULL, which would look like a failure, so an empty record gets a
        // buffer of one byte while *size stays 0.
        void* p = std::malloc(v.empty() ? 1 : v.size());
        if (!p)
            return db->Keep(Status(vellorix::kErrFramework, "get: out of memory"));
        if (!v.empty())
            std::memcpy(p, v.data(), v.size());
        *data = p;
        *size = v.size();
        return db->Keep(s);
    });
}

int vlx_get_range(vlx_db* db, uint16_t cls, uint32_t oid, uint64_t offset, void* buf, size_t n, size_t* got)
{
    if (!db)
        return kInvalid;
    return Guard([&] { return db->Keep(db->db->GetRange({cls, oid}, offset, buf, n, got)); });
}

void vlx_free(void* p)
{
    std::free(p);
}

int vlx_batch_new(vlx_batch** out)
{
    if (!out)
        return kInvalid;
    *out = nullptr;
    return Guard([&] {
        *out = new vlx_batch;
        return VLX_OK;
    });
}

void vlx_batch_free(vlx_batch* b)
{
    delete b;
}

int vlx_batch_put(vlx_batch* b, uint16_t cls, uint32_t oid, const void* data, size_t size)
{
    // Bad arguments are still passed to Batch::Put: it adds no operation but records the error,
    // which makes a later vlx_batch_write fail too. In a fresh batch, selector 0/0 gives 19006
    // here and again from the write.
    if (!b || BadSelector(cls, oid) || (!data && size > 0))
        return b ? (b->b.Put({cls, oid}, data, size), kInvalid) : kInvalid;
    if (size > vellorix::kMaxRecordSize)
        return b->b.Put({cls, oid}, data, size), VLX_ERR_TOO_LARGE;
    return Guard([&] {
        b->b.Put({cls, oid}, data, size);
        return VLX_OK;
    });
}

int vlx_batch_delete(vlx_batch* b, uint16_t cls, uint32_t oid)
{
    if (!b)
        return kInvalid;
    // Delete runs even for selector 0/0, because that is how the batch remembers the error for
    // vlx_batch_write.
    b->b.Delete({cls, oid});
    return BadSelector(cls, oid) ? kInvalid : VLX_OK;
}

int vlx_batch_clear(vlx_batch* b)
{
    if (!b)
        return kInvalid;
    b->b.Clear();
    return VLX_OK;
}

int vlx_batch_write(vlx_db* db, const vlx_batch* b, int sync)
{
    if (!db || !b)
        return kInvalid;
    return Guard([&] { return db->Keep(db->db->Write(Write(sync), b->b)); });
}

int vlx_iter_new(vlx_db* db, int order, vlx_iter** out)
{
    if (!db || !out || (order != VLX_ORDER_SELECTOR && order != VLX_ORDER_FILE))
        return kInvalid;
    *out = nullptr;
    return Guard([&] {
        auto it = std::make_unique<vlx_iter>();
        it->db = db;
        it->it = db->db->NewIterator(order == VLX_ORDER_FILE ? vellorix::IterOrder::kFile
                                                              : vellorix::IterOrder::kSelector);
        if (!it->it)
            return VLX_ERR_FRAMEWORK;
        // An iterator whose listing failed still exists, but is empty. Its status is checked here
        // so that the caller gets the code instead of what looks like a database without records.
        if (const Status s = it->it->status(); !s.ok())
            return db->Keep(s);
        *out = it.release();
        return VLX_OK;
    });
}

void vlx_iter_free(vlx_iter* it)
{
    delete it;
}

int vlx_iter_valid(const vlx_iter* it)
{
    return it && it->it->Valid() ? 1 : 0;
}

int vlx_iter_next(vlx_iter* it)
{
    if (!it)
        return kInvalid;
    return Guard([&] {
        it->it->Next();
        return VLX_OK;
    });
}

int vlx_iter_seek(vlx_iter* it, uint16_t cls, uint32_t oid)
{
    if (!it)
        return kInvalid;
    return Guard([&] {
        it->it->Seek({cls, oid});
        return VLX_OK;
    });
}

int vlx_iter_key(const vlx_iter* it, uint16_t* cls, uint32_t* oid, uint32_t* size)
{
    if (!it || !it->it->Valid())
        return kInvalid;
    const vellorix::Selector s = it->it->selector();
    if (cls)
        *cls = s.record_class;
    if (oid)
        *oid = s.oid;
    if (size)
        *size = it->it->size();
    return VLX_OK;
}

int vlx_iter_value(vlx_iter* it, void* buf, size_t cap, size_t* size)
{
    if (!it || !it->it->Valid())
        return kInvalid;
    // Going through vlx_get gives the same buffer rules and keeps a failure's message in the
    // database handle. The record is looked up anew, so one deleted since the iterator moved gives
    // VLX_ERR_NO_RECORD.
    return vlx_get(it->db, it->it->selector().record_class, it->it->selector().oid, buf, cap, size);
}

int vlx_db_verify(vlx_db* db, int quick, int* verdict, uint32_t* records, char** findings)
{
    if (findings)
        *findings = nullptr;
    if (!db || !verdict)
        return kInvalid;
    return Guard([&] {
        vellorix::VerifyOptions o;
        o.quick = quick != 0;
        vellorix::VerifyReport r;
        const Status s = db->db->Verify(o, &r);
        if (!s.ok())
            return db->Keep(s);
        *verdict = static_cast<int>(r.verdict);
        if (records)
            *records = r.records;
        // Each finding is followed by a newline; no findings give an empty string, not NULL. When
        // the copy cannot be made, *verdict and *records are already set although the result is
        // VLX_ERR_FRAMEWORK.
        if (findings) {
            std::string text;
            for (const std::string& f : r.findings)
                text += f + "\n";
            *findings = CopyOut(text);
            if (!*findings)
                return VLX_ERR_FRAMEWORK;
        }
        return db->Keep(s);
    });
}

int vlx_db_digest(vlx_db* db, char* hex, size_t hex_size, uint64_t* records)
{
    if (!db || !hex || hex_size < 65)
        return kInvalid;
    return Guard([&] {
        std::string h;
        const Status s = db->db->Digest(&h, records);
        // DB::Digest fills h on success and also when it had to leave out unreadable records, so
        // hex can be complete beside VLX_ERR_CORRUPTED. The 65 bytes are 64 digits and the NUL.
        // After other failures h is empty, and so is hex.
        if (h.size() == 64)
            std::memcpy(hex, h.c_str(), 65);
        else
            hex[0] = '\0';
        return db->Keep(s);
    });
}

int vlx_db_stats(vlx_db* db, vlx_stats* stats)
{
    if (!db || !stats)
        return kInvalid;
    return Guard([&] {
        vellorix::Stats s;
        const Status st = db->db->GetStats(&s);
        // On failure *stats stays as the caller had it. Copying field by field keeps the C layout
        // independent of the C++ Stats, whose changes_at_optimize has no field here and is not
        // passed on.
        if (st.ok()) {
            *stats = vlx_stats {};
            stats->file_size = s.file_size;
            stats->records = s.records;
            stats->payload_bytes = s.payload_bytes;
            stats->stored_bytes = s.stored_bytes;
            stats->reclaimable_bytes = s.reclaimable_bytes;
            stats->version = s.version;
            stats->flags = s.flags;
            stats->sets = s.sets;
            stats->gets = s.gets;
            stats->allocs = s.allocs;
            stats->reallocs = s.reallocs;
            stats->removes = s.removes;
            stats->last_optimized = s.last_optimized;
        }
        return db->Keep(st);
    });
}

int vlx_db_optimize(vlx_db* db)
{
    if (!db)
        return kInvalid;
    return Guard([&] { return db->Keep(db->db->Optimize()); });
}

} // extern "C"
