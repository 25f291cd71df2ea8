// Stores a greeting, reads it back, lists and checks the database, then
// removes the record. Usage: app <database file>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include <vellorix/ResultText.h>
#include <vellorix/VEKBlobDB.h>

using vlx::CVEKBlobDB;

static int Fail(const char* what, uint32_t code)
{
    std::fprintf(stderr, "%s: %u (%s)\n", what, code, vlx::ResultText(code).c_str());
    return 1;
}

int main(int argc, char** argv)
{
    if (argc != 2)
        return 2;
    const std::string path = argv[1];
    CVEKBlobDB db; // all file access through the POSIX environment

    // A new database, open for writing.
    if (const uint32_t r = db.Create(path, 0); r != vlx::kOk)
        return Fail("Create", r);

    // Store one record under class 1, OID 42, with 10 % room to grow.
    const std::string text = "hello, world";
    const CVEKBlobDB::SSelector sel(1, 42);
    if (const uint32_t r = db.Set(sel, text.data(), static_cast<uint32_t>(text.size()), 10); r != vlx::kOk)
        return Fail("Set", r);
    if (const uint32_t r = db.Close(); r != vlx::kOk)
        return Fail("Close", r);

    // Open it again read-only and read the record: the size first, then
    // a buffer of at least that size.
    if (const uint32_t r = db.Open(path, true); r != vlx::kOk)
        return Fail("Open", r);
    uint32_t size = 0;
    if (const uint32_t r = db.GetSize(sel, size); r != vlx::kOk)
        return Fail("GetSize", r);
    std::vector<char> buffer(size);
    if (const uint32_t r = db.Get(sel, buffer.data()); r != vlx::kOk)
        return Fail("Get", r);
    std::printf("%.*s\n", static_cast<int>(size), buffer.data());

    // List class 1 and check the whole file against its index.
    vlx::TVZUOID oids;
    if (const uint32_t r = db.GetOids(1, oids); r != vlx::kOk)
        return Fail("GetOids", r);
    std::ostringstream report;
    uint32_t errors = 0;
    if (const uint32_t r = db.SelfTest(report, errors, nullptr, 0); r != vlx::kOk || errors != 0)
        return Fail("SelfTest", r);
    std::printf("%zu record(s) in class 1, no damage found\n", oids.size());

    // Remove the record (needs a writable open) and close.
    if (const uint32_t r = db.Open(path, false); r != vlx::kOk)
        return Fail("Open", r);
    if (const uint32_t r = db.Remove(sel); r != vlx::kOk)
        return Fail("Remove", r);
    if (db.HasRecord(sel))
        return Fail("HasRecord", vlx::kErrOther);
    return db.Close() == vlx::kOk ? 0 : 1;
}
