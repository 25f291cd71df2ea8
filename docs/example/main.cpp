// Stores a greeting, reads it back whole and in pieces, lists and checks the
// database, then removes the record. Usage: app <database file>
#include <cstdio>
#include <memory>
#include <string>

#include <vellorix/db.h>

static int Fail(const char* what, const vellorix::Status& s)
{
    std::fprintf(stderr, "%s: %s\n", what, s.ToString().c_str());
    return 1;
}

int main(int argc, char** argv)
{
    if (argc != 2)
        return 2;
    const std::string path = argv[1];

    // Open the database, making it when it is not there yet.
    vellorix::Options options;
    options.create_if_missing = true;
    std::unique_ptr<vellorix::DB> db;
    if (vellorix::Status s = vellorix::DB::Open(options, path, &db); !s)
        return Fail("open", s);

    // Store one record under class 1, OID 42, and make it durable.
    const vellorix::Selector sel(1, 42);
    vellorix::WriteOptions durable;
    durable.sync = true;
    if (vellorix::Status s = db->Put(durable, sel, "hello, world"); !s)
        return Fail("put", s);

    // Read it back whole, then its first five bytes alone.
    std::string value;
    if (vellorix::Status s = db->Get(sel, &value); !s)
        return Fail("get", s);
    std::printf("%s\n", value.c_str());
    char head[5];
    size_t got = 0;
    if (vellorix::Status s = db->GetRange(sel, 0, head, sizeof head, &got); !s)
        return Fail("get range", s);
    std::printf("first %zu bytes: %.*s\n", got, static_cast<int>(got), head);

    // Two more records, all or nothing.
    vellorix::Batch batch;
    batch.Put({1, 43}, "second");
    batch.Put({2, 1}, "third");
    if (vellorix::Status s = db->Write({}, batch); !s)
        return Fail("write", s);

    // Every record in selector order.
    std::unique_ptr<vellorix::Iterator> it = db->NewIterator();
    for (; it->Valid(); it->Next())
        std::printf("record %u/%u: %u bytes\n", it->selector().record_class, it->selector().oid, it->size());
    if (!it->status())
        return Fail("list", it->status());

    // Check the file without writing, as `zutools-cli check` does.
    vellorix::VerifyReport report;
    if (vellorix::Status s = db->Verify({}, &report); !s)
        return Fail("verify", s);
    std::printf("check: %s, %u records\n", report.verdict_name.c_str(), report.records);
    if (report.verdict != vellorix::Verdict::kOk)
        return 1;

    // Remove the record; a second removal finds nothing.
    if (vellorix::Status s = db->Delete({}, sel); !s)
        return Fail("delete", s);
    if (db->Delete({}, sel).code() != vellorix::kErrNoRecord)
        return 1;
    return db->Flush() ? 0 : 1;
}
