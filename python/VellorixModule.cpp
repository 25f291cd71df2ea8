// The Python module vellorix: a database file as a mapping from (class, oid)
// tuples to bytes, on the library's public face (vellorix/db.h).
//
//     import vellorix
//     with vellorix.open("a.zud", create=True) as db:
//         db[(1, 42)] = b"hello"
//         with db.batch() as b:
//             b[(1, 43)] = b"world"
//             del b[(1, 42)]
//
// A missing key raises KeyError; every other failure vellorix.Error with the
// engine's result code and a message. Records come out as bytes, read
// straight into the bytes object; they go in from any object with the buffer
// protocol without a copy. The GIL is released around every call that may
// touch the file, so that other Python threads run meanwhile (the DB takes
// calls from many threads at once).
#include <pybind11/eval.h>
#include <pybind11/pybind11.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include <vellorix/db.h>

namespace py = pybind11;

namespace {

// vellorix.Error; one reference is kept for the life of the process, so that
// nothing is released after the interpreter is gone.
py::handle g_error;

[[noreturn]] void RaiseError(uint32_t code, const std::string& message)
{
    py::object exc = g_error(code, message);
    PyErr_SetObject(g_error.ptr(), exc.ptr());
    throw py::error_already_set();
}

// "TEXT (WHAT FAILED)", the part of Status::ToString after "error CODE: ".
std::string MessageOf(const vellorix::Status& s)
{
    std::string text = vellorix::CodeText(s.code());
    if (!s.message().empty())
        text += " (" + s.message() + ")";
    return text;
}

[[noreturn]] void Raise(const vellorix::Status& s)
{
    RaiseError(s.code(), MessageOf(s));
}

void Check(const vellorix::Status& s)
{
    if (!s.ok())
        Raise(s);
}

py::tuple ToKey(const vellorix::Selector& sel)
{
    return py::make_tuple(sel.record_class, sel.oid);
}

[[noreturn]] void RaiseKeyError(const vellorix::Selector& sel)
{
    // As a dict does: the key is the exception's one argument.
    PyErr_SetObject(PyExc_KeyError, py::make_tuple(ToKey(sel)).ptr());
    throw py::error_already_set();
}

// A key is a tuple (class, oid) of two ints: class 0..65535, oid
// 0..4294967295. Another shape or type is a TypeError, as for any mapping;
// numbers out of range are an invalid argument, as is (0, 0), which marks
// free index entries.
vellorix::Selector ToSelector(const py::handle& key)
{
    if (!py::isinstance<py::tuple>(key) || py::len(key) != 2)
        throw py::type_error("a vellorix key is a tuple (class, oid), not " +
                             std::string(py::str(py::type::handle_of(key).attr("__name__"))));
    const py::tuple t = py::reinterpret_borrow<py::tuple>(key);
    long long parts[2];
    for (size_t i = 0; i < 2; ++i) {
        // Whatever is an integer (int, numpy's integers: what __index__
        // takes), never a float.
        PyObject* number = PyNumber_Index(t[i].ptr());
        if (number == nullptr) {
            PyErr_Clear();
            throw py::type_error("the class and oid of a vellorix key are integers");
        }
        const py::object held = py::reinterpret_steal<py::object>(number);
        int overflow = 0;
        parts[i] = PyLong_AsLongLongAndOverflow(number, &overflow);
        if (overflow != 0)
            parts[i] = -1;
    }
    if (parts[0] < 0 || parts[0] > 0xFFFF || parts[1] < 0 || parts[1] > 0xFFFFFFFFLL)
        RaiseError(vellorix::kErrInvalidArgument,
                   "invalid argument (key out of range: class 0..65535, oid 0..4294967295)");
    if (parts[0] == 0 && parts[1] == 0)
        RaiseError(vellorix::kErrInvalidArgument, "invalid argument (key (0, 0) is never a record's)");
    return vellorix::Selector(static_cast<uint16_t>(parts[0]), static_cast<uint32_t>(parts[1]));
}

// The bytes of any object with the buffer protocol, held (and the exporter
// kept from resizing) for as long as this lives; no copy is made.
class BufferView {
public:
    explicit BufferView(const py::handle& obj)
    {
        if (PyObject_GetBuffer(obj.ptr(), &view_, PyBUF_SIMPLE) != 0) {
            if (PyErr_ExceptionMatches(PyExc_TypeError) || PyErr_ExceptionMatches(PyExc_BufferError)) {
                PyErr_Clear();
                throw py::type_error("a vellorix record is a bytes-like, C-contiguous object, not " +
                                     std::string(py::str(py::type::handle_of(obj).attr("__name__"))));
            }
            throw py::error_already_set();
        }
    }
    ~BufferView() { PyBuffer_Release(&view_); }
    BufferView(const BufferView&) = delete;
    BufferView& operator=(const BufferView&) = delete;

    const void* data() const { return view_.buf; }
    size_t size() const { return static_cast<size_t>(view_.len); }

private:
    Py_buffer view_{};
};

// Reads a record into a new bytes object, sized by a first guess (or the
// record's size) and read to again if the record grew meanwhile. The GIL is
// held only to make and resize the bytes object. A missing record gives
// None with *status kErrNoRecord.
py::object ReadRecord(vellorix::DB& db, const vellorix::Selector& sel, vellorix::Status* status,
                      int64_t size_hint = -1)
{
    size_t capacity = 0;
    if (size_hint >= 0) {
        capacity = static_cast<size_t>(size_hint);
    } else {
        uint32_t size = 0;
        {
            py::gil_scoped_release release;
            *status = db.Size(sel, &size);
        }
        if (!status->ok())
            return py::none();
        capacity = size;
    }
    for (;;) {
        PyObject* raw = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(capacity));
        if (raw == nullptr)
            throw py::error_already_set();
        py::object bytes = py::reinterpret_steal<py::object>(raw);
        char* buffer = PyBytes_AS_STRING(raw);
        size_t size = 0;
        {
            // No other code holds a reference to the new object yet, so
            // filling it without the GIL is safe.
            py::gil_scoped_release release;
            *status = db.Get(sel, buffer, capacity, &size);
        }
        if (status->code() == vellorix::kErrBufferTooSmall && size > capacity) {
            capacity = size;
            continue;
        }
        if (!status->ok())
            return py::none();
        if (size != capacity) {
            PyObject* shrunk = bytes.release().ptr();
            if (_PyBytes_Resize(&shrunk, static_cast<Py_ssize_t>(size)) != 0)
                throw py::error_already_set();
            bytes = py::reinterpret_steal<py::object>(shrunk);
        }
        return bytes;
    }
}

vellorix::SyncLevel ToSyncLevel(const std::string& name)
{
    if (name == "none")
        return vellorix::SyncLevel::kNone;
    if (name == "normal")
        return vellorix::SyncLevel::kNormal;
    if (name == "full")
        return vellorix::SyncLevel::kFull;
    RaiseError(vellorix::kErrInvalidArgument,
               "invalid argument (sync is \"none\", \"normal\" or \"full\", not \"" + name + "\")");
}

vellorix::IterOrder ToOrder(const std::string& name)
{
    if (name == "selector")
        return vellorix::IterOrder::kSelector;
    if (name == "file")
        return vellorix::IterOrder::kFile;
    RaiseError(vellorix::kErrInvalidArgument,
               "invalid argument (order is \"selector\" or \"file\", not \"" + name + "\")");
}

// An open database as a Database and everything made from it (its batches
// and iterations) hold it: the DB until close() drops it. Read and changed
// with the GIL held only. A call that runs holds a reference of its own, so
// that a close() of another thread meanwhile closes the file when that
// call is through.
class DbLink {
public:
    DbLink(std::shared_ptr<vellorix::DB> db, std::string path) : db_(std::move(db)), path_(std::move(path)) {}

    // The open DB, or Error 17004 once the database is closed.
    std::shared_ptr<vellorix::DB> Get() const
    {
        if (!db_)
            RaiseError(vellorix::kErrNotOpen, vellorix::CodeText(vellorix::kErrNotOpen) + " (" + path_ + " is closed)");
        return db_;
    }
    // Drops the DB: what the caller gets is the last reference but for the
    // calls that run.
    std::shared_ptr<vellorix::DB> Take() { return std::move(db_); }
    bool closed() const { return !db_; }
    const std::string& path() const { return path_; }

private:
    std::shared_ptr<vellorix::DB> db_;
    std::string path_;
};

// What an iteration yields.
enum class Yield { kKeys, kValues, kItems };

// An iteration over the records as they were when it began (the DB's
// Iterator). Records removed since it began are skipped. Once the database
// is closed, the next step fails with 17004: the iteration does not keep
// the file open.
class RecordIterator {
public:
    RecordIterator(std::shared_ptr<DbLink> link, vellorix::IterOrder order, Yield what)
        : link_(std::move(link)), what_(what)
    {
        const std::shared_ptr<vellorix::DB> db = link_->Get();
        py::gil_scoped_release release;
        it_ = db->NewIterator(order);
        it_->SeekToFirst();
    }

    py::object Next()
    {
        for (;;) {
            if (link_->closed()) {
                // The DB's iterator goes without a look at the DB, which
                // may be gone.
                Finish();
                (void)link_->Get(); // raises 17004
            }
            // Held for the step: the DB outlives its iterator's use.
            const std::shared_ptr<vellorix::DB> db = link_->Get();
            vellorix::Selector sel;
            uint32_t size = 0;
            bool valid = false;
            vellorix::Status status;
            {
                py::gil_scoped_release release;
                // One Python thread at a time moves the DB's iterator.
                std::lock_guard<std::mutex> lock(mutex_);
                if (it_ && !started_)
                    started_ = true;
                else if (it_)
                    it_->Next();
                valid = it_ && it_->Valid();
                if (valid) {
                    sel = it_->selector();
                    size = it_->size();
                } else if (it_) {
                    status = it_->status();
                }
            }
            if (!valid) {
                Finish();
                if (!status.ok())
                    Raise(status);
                throw py::stop_iteration();
            }
            if (what_ == Yield::kKeys)
                return ToKey(sel);
            vellorix::Status read;
            py::object value = ReadRecord(*db, sel, &read, size);
            if (read.code() == vellorix::kErrNoRecord)
                continue; // removed since the iteration began
            Check(read);
            if (what_ == Yield::kValues)
                return value;
            return py::make_tuple(ToKey(sel), value);
        }
    }

private:
    void Finish()
    {
        std::unique_ptr<vellorix::Iterator> it;
        py::gil_scoped_release release;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            it = std::move(it_);
        }
        it.reset();
    }

    std::shared_ptr<DbLink> link_;
    std::unique_ptr<vellorix::Iterator> it_;
    Yield what_;
    bool started_ = false;
    std::mutex mutex_;
};

// Puts and deletes applied all or nothing when the with-block ends without
// an exception (and dropped when it raises). Once the database is closed,
// every call fails with 17004 and nothing is written.
class WriteBatch {
public:
    explicit WriteBatch(std::shared_ptr<DbLink> link) : link_(std::move(link)) {}

    void Set(const py::handle& key, const py::handle& value)
    {
        const vellorix::Selector sel = ToSelector(key);
        BufferView view(value);
        Usable();
        // The batch keeps its own copy; a record too large is kept as
        // such and fails the whole batch when it is applied.
        batch_.Put(sel, view.data(), view.size());
    }

    void Delete(const py::handle& key)
    {
        const vellorix::Selector sel = ToSelector(key);
        Usable();
        batch_.Delete(sel);
    }

    size_t Count() const { return batch_.Count(); }

    void Apply()
    {
        Usable();
        done_ = true;
        const std::shared_ptr<vellorix::DB> db = link_->Get();
        vellorix::Status s;
        {
            py::gil_scoped_release release;
            s = db->Write(vellorix::WriteOptions(), batch_);
            batch_.Clear();
        }
        Check(s);
    }

    void Discard()
    {
        done_ = true;
        batch_.Clear();
    }

    bool done() const { return done_; }

private:
    void Usable()
    {
        if (link_->closed()) {
            // What it holds can never be applied.
            done_ = true;
            batch_.Clear();
            (void)link_->Get(); // raises 17004
        }
        if (done_)
            RaiseError(vellorix::kErrInvalidArgument, "invalid argument (the batch was applied or dropped)");
    }

    std::shared_ptr<DbLink> link_;
    vellorix::Batch batch_;
    bool done_ = false;
};

class Database {
public:
    Database(std::shared_ptr<vellorix::DB> db, std::string path)
        : link_(std::make_shared<DbLink>(std::move(db), std::move(path)))
    {
    }

    // The open DB, or Error 17004 once the database is closed.
    std::shared_ptr<vellorix::DB> Get() const { return link_->Get(); }

    void Close()
    {
        std::shared_ptr<vellorix::DB> db = link_->Take();
        py::gil_scoped_release release;
        db.reset(); // flushes and closes, or the last call that runs does
    }

    bool closed() const { return link_->closed(); }
    const std::string& path() const { return link_->path(); }

    py::object GetItem(const py::handle& key)
    {
        const vellorix::Selector sel = ToSelector(key);
        auto db = Get();
        vellorix::Status s;
        py::object value = ReadRecord(*db, sel, &s);
        if (s.code() == vellorix::kErrNoRecord)
            RaiseKeyError(sel);
        Check(s);
        return value;
    }

    py::object GetOr(const py::handle& key, const py::object& fallback)
    {
        const vellorix::Selector sel = ToSelector(key);
        auto db = Get();
        vellorix::Status s;
        py::object value = ReadRecord(*db, sel, &s);
        if (s.code() == vellorix::kErrNoRecord)
            return fallback;
        Check(s);
        return value;
    }

    void SetItem(const py::handle& key, const py::handle& value)
    {
        const vellorix::Selector sel = ToSelector(key);
        BufferView view(value);
        auto db = Get();
        vellorix::Status s;
        {
            py::gil_scoped_release release;
            s = db->Put(vellorix::WriteOptions(), sel, view.data(), view.size());
        }
        Check(s);
    }

    void DelItem(const py::handle& key)
    {
        const vellorix::Selector sel = ToSelector(key);
        auto db = Get();
        vellorix::Status s;
        {
            py::gil_scoped_release release;
            s = db->Delete(vellorix::WriteOptions(), sel);
        }
        if (s.code() == vellorix::kErrNoRecord)
            RaiseKeyError(sel);
        Check(s);
    }

    bool Contains(const py::handle& key)
    {
        const vellorix::Selector sel = ToSelector(key);
        auto db = Get();
        uint32_t size = 0;
        vellorix::Status s;
        {
            py::gil_scoped_release release;
            s = db->Size(sel, &size);
        }
        if (s.code() == vellorix::kErrNoRecord)
            return false;
        Check(s);
        return true;
    }

    size_t Len()
    {
        auto db = Get();
        uint64_t count = 0;
        vellorix::Status s;
        {
            py::gil_scoped_release release;
            s = db->Count(&count);
        }
        Check(s);
        return static_cast<size_t>(count);
    }

    std::unique_ptr<RecordIterator> Iterate(const std::string& order, Yield what)
    {
        const vellorix::IterOrder o = ToOrder(order);
        return std::make_unique<RecordIterator>(link_, o, what);
    }

    std::unique_ptr<WriteBatch> NewBatch()
    {
        (void)Get();
        return std::make_unique<WriteBatch>(link_);
    }

    py::dict CheckFile(bool quick, double wait)
    {
        auto db = Get();
        vellorix::VerifyOptions options;
        options.quick = quick;
        options.wait_seconds = wait;
        vellorix::VerifyReport report;
        vellorix::Status s;
        {
            py::gil_scoped_release release;
            s = db->Verify(options, &report);
        }
        Check(s);
        py::list findings;
        for (const std::string& f : report.findings)
            findings.append(py::str(f));
        py::dict out;
        out["file"] = path();
        out["verdict"] = report.verdict_name;
        out["records"] = report.records;
        out["findings"] = findings;
        return out;
    }

    std::string Digest()
    {
        auto db = Get();
        std::string hex;
        vellorix::Status s;
        {
            py::gil_scoped_release release;
            s = db->Digest(&hex, nullptr);
        }
        Check(s);
        return hex;
    }

    py::dict GetStats()
    {
        auto db = Get();
        vellorix::Stats st;
        vellorix::Status s;
        {
            py::gil_scoped_release release;
            s = db->GetStats(&st);
        }
        Check(s);
        py::dict out;
        out["file_size"] = st.file_size;
        out["records"] = st.records;
        out["payload_bytes"] = st.payload_bytes;
        out["stored_bytes"] = st.stored_bytes;
        out["reclaimable_bytes"] = st.reclaimable_bytes;
        out["version"] = st.version;
        out["flags"] = st.flags;
        out["compressed"] = (st.flags & 1u) != 0;
        out["allocs"] = st.allocs;
        out["removes"] = st.removes;
        out["reallocs"] = st.reallocs;
        out["sets"] = st.sets;
        out["gets"] = st.gets;
        out["changes_at_optimize"] = st.changes_at_optimize;
        out["last_optimized"] = st.last_optimized;
        return out;
    }

    void Flush()
    {
        auto db = Get();
        vellorix::Status s;
        {
            py::gil_scoped_release release;
            s = db->Flush();
        }
        Check(s);
    }

    void Optimize()
    {
        auto db = Get();
        vellorix::Status s;
        {
            py::gil_scoped_release release;
            s = db->Optimize();
        }
        Check(s);
    }

    py::dict OpenInfo()
    {
        auto db = Get();
        const vellorix::OpenInfo& info = db->GetOpenInfo();
        py::list lost;
        for (const vellorix::Selector& sel : info.lost)
            lost.append(ToKey(sel));
        py::dict out;
        out["created"] = info.created;
        out["repaired"] = info.repaired;
        out["damage_code"] = info.repaired ? py::object(py::int_(info.damage_code)) : py::object(py::none());
        out["lost"] = lost;
        return out;
    }

private:
    std::shared_ptr<DbLink> link_;
};

std::unique_ptr<Database> Open(const py::object& path, bool create, bool readonly, const std::string& sync,
                               double wait)
{
    // Any path os.fspath accepts, as the bytes the file system sees.
    const py::object os = py::module_::import("os");
    const std::string name = py::bytes(os.attr("fsencode")(path)).cast<std::string>();
    const std::string shown = py::str(os.attr("fsdecode")(path)).cast<std::string>();
    if (!(wait >= 0) || wait > std::numeric_limits<uint32_t>::max())
        RaiseError(vellorix::kErrInvalidArgument, "invalid argument (wait is a number of seconds >= 0)");

    vellorix::Options options;
    options.create_if_missing = create;
    options.read_only = readonly;
    options.sync = ToSyncLevel(sync);
    // The DB waits whole seconds: a part of one counts as one.
    options.lock_wait_seconds = static_cast<uint32_t>(std::ceil(wait));

    std::unique_ptr<vellorix::DB> db;
    vellorix::Status s;
    {
        py::gil_scoped_release release;
        s = vellorix::DB::Open(options, name, &db);
    }
    Check(s);
    return std::make_unique<Database>(std::shared_ptr<vellorix::DB>(std::move(db)), shown);
}

const char* const kErrorClass = R"(
class Error(Exception):
    """A failure of the vellorix engine: .code is its result code (the number
    zutools-cli prints, e.g. 17002 for a damaged index or record), .message
    what failed."""

    def __init__(self, code, message):
        super().__init__(code, message)
        self.code = code
        self.message = message

    def __str__(self):
        return f"error {self.code}: {self.message}"
)";

} // namespace

PYBIND11_MODULE(vellorix, m)
{
    m.doc() = "Vellorix blob databases: records of bytes under (class, oid) keys in one file.";

    py::exec(kErrorClass, m.attr("__dict__"));
    g_error = m.attr("Error");
    g_error.inc_ref();

    py::class_<RecordIterator>(m, "_Iterator")
        .def("__iter__", [](py::object self) { return self; })
        .def("__next__", &RecordIterator::Next);

    py::class_<WriteBatch>(m, "Batch", "Puts and deletes applied all or nothing at the end of a with-block.")
        .def("__enter__", [](py::object self) { return self; })
        .def(
            "__exit__",
            [](WriteBatch& b, const py::object& type, const py::object&, const py::object&) {
                if (type.is_none())
                    b.Apply();
                else
                    b.Discard();
                return false;
            },
            py::arg("type"), py::arg("value"), py::arg("traceback"))
        .def("__setitem__", &WriteBatch::Set, py::arg("key"), py::arg("value"))
        .def("__delitem__", &WriteBatch::Delete, py::arg("key"))
        .def("__len__", &WriteBatch::Count);

    py::class_<Database>(m, "Database", "An open database file: a mapping from (class, oid) to bytes.")
        .def("__enter__", [](py::object self) { return self; })
        .def(
            "__exit__",
            [](Database& db, const py::object&, const py::object&, const py::object&) {
                db.Close();
                return false;
            },
            py::arg("type"), py::arg("value"), py::arg("traceback"))
        .def("close", &Database::Close, "Closes the database (what was written is flushed). Closing twice is fine.")
        .def("__repr__",
             [](const Database& db) {
                 return "<vellorix.Database " + std::string(py::repr(py::str(db.path()))) +
                        (db.closed() ? " closed>" : ">");
             })
        .def_property_readonly("closed", &Database::closed)
        .def_property_readonly("path", &Database::path)
        .def_property_readonly("open_info", &Database::OpenInfo,
                               "What open did besides opening: created, repaired, damage_code, lost.")
        .def("__getitem__", &Database::GetItem, py::arg("key"))
        .def("__setitem__", &Database::SetItem, py::arg("key"), py::arg("value"))
        .def("__delitem__", &Database::DelItem, py::arg("key"))
        .def("__contains__", &Database::Contains, py::arg("key"))
        .def("__len__", &Database::Len)
        .def("get", &Database::GetOr, py::arg("key"), py::arg("default") = py::none())
        .def(
            "__iter__", [](Database& db) { return db.Iterate("selector", Yield::kKeys); })
        .def(
            "keys", [](Database& db, const std::string& order) { return db.Iterate(order, Yield::kKeys); },
            py::arg("order") = "selector", "The keys in selector order (or \"file\" order).")
        .def(
            "values", [](Database& db, const std::string& order) { return db.Iterate(order, Yield::kValues); },
            py::arg("order") = "selector")
        .def(
            "items", [](Database& db, const std::string& order) { return db.Iterate(order, Yield::kItems); },
            py::arg("order") = "selector", "(key, bytes) pairs in selector order (or \"file\" order).")
        .def("batch", &Database::NewBatch, "A batch: `with db.batch() as b: b[key] = ...` applies all or nothing.")
        .def("check", &Database::CheckFile, py::arg("quick") = false, py::arg("wait") = 0.0,
             "The file checked without writing, as `zutools-cli check --json` reports it: "
             "a dict with file, verdict, records, findings.")
        .def("digest", &Database::Digest, "The SHA-256 of the content in hex, as `zutools-cli digest` prints it.")
        .def("stats", &Database::GetStats, "The statistics as a dict.")
        .def("flush", &Database::Flush, "Pushes everything written to the device.")
        .def("optimize", &Database::Optimize, "Rebuilds the file densely in its place.");

    m.def("open", &Open, py::arg("path"), py::arg("create") = false, py::arg("readonly") = false,
          py::arg("sync") = "normal", py::arg("wait") = 0.0,
          "Opens the database file at path: create it when missing, open it read-only, sync level "
          "\"none\", \"normal\" or \"full\", and wait up to that many seconds for a program that "
          "holds it.");

    m.attr("__version__") = VLX_VERSION;
}
