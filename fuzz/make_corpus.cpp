// Writes the seed corpus: small real databases made by the engine (compacted
// by the optimizer so that they stay small), one of them with the journal
// that a process stop in the middle of an index-page append leaves.
//   make_corpus DIR
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "FaultEnv.h"
#include "VEKBlobDB.h"
#include "ZUSupport.h"

using vlx::CVEKBlobDB;

namespace {

// A file that cannot be opened gives an empty vector, not an error.
std::vector<uint8_t> Read(const std::string& p)
{
    std::ifstream in(p, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void Write(const std::string& p, const std::vector<uint8_t>& b)
{
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// Stores a record of `size` bytes filled with `fill`, where every seventh byte depends on its
// position and the oid: for oid 2, byte 7 is 7 * 31 + 2 = 219. Records of equal size thus still
// differ.
void Put(CVEKBlobDB& db, uint16_t cls, uint32_t oid, uint32_t size, char fill)
{
    std::vector<uint8_t> p(size, static_cast<uint8_t>(fill));
    for (uint32_t i = 0; i < size; i += 7)
        p[i] = static_cast<uint8_t>(i * 31 + oid);
    (void)db.Set(CVEKBlobDB::SSelector(cls, oid), p.data(), size, 10);
}

void Compact(CVEKBlobDB& db)
{
    (void)db.Optimize("#" + vlx::CZUFileSystem::GetTempFileName("ZUT"), nullptr, 0);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: make_corpus DIR\n");
        return 2;
    }
    const std::string dir = argv[1];
    ::mkdir(dir.c_str(), 0755);
    const std::string work = dir + "/work.zud";
    // Copies the work file under a seed's name. Each block closes its database before calling
    // this, so the copy is of a closed file.
    auto keep = [&](const std::string& name) { Write(dir + "/" + name, Read(work)); };
    {
        CVEKBlobDB db;
        (void)db.Create(work, 0);
        (void)db.Close();
        keep("empty.zud");
    }
    {
        CVEKBlobDB db;
        (void)db.Create(work, 0);
        Put(db, 1, 1, 10, 'a');
        Put(db, 1, 2, 300, 'b');
        Put(db, 7, 5, 0, 'c');
        Put(db, 2, 9, 1000, 'd');
        Compact(db);
        (void)db.Remove(CVEKBlobDB::SSelector(1, 2));
        Put(db, 2, 9, 200, 'e'); // overwrite into free space
        (void)db.Close();
        keep("few.zud");
    }
    {
        CVEKBlobDB db;
        (void)db.Create(work, 1);
        // Six records of 500, 1000 and so on up to 3000 bytes.
        for (uint32_t oid = 1; oid <= 6; ++oid)
            Put(db, 3, oid, 500 * oid, 'z');
        Compact(db);
        (void)db.Close();
        keep("compressed.zud");
    }
    {
        CVEKBlobDB db;
        (void)db.Create(work, 0);
        // Many tiny records: classes 1 to 3, sizes 0 to 4. The last one, oid 2003, goes to class 3
        // with 3 bytes.
        for (uint32_t oid = 1; oid <= 2003; ++oid)
            Put(db, static_cast<uint16_t>(oid % 3 + 1), oid, oid % 5, 'p');
        Compact(db);
        (void)db.Close();
        keep("twopages.zud");
    }
    {
        // A stop after the page was written but before the header: the
        // journal must cut the page off again.
        CVEKBlobDB db;
        (void)db.Create(work, 0);
        (void)db.Close();
        // Declared outside the inner block because the engine object works through it and must be
        // destroyed first.
        vlx::CFaultEnv fault;
        {
            CVEKBlobDB crash(fault);
            (void)crash.Open(work, false);
            // Set only after Open, so that the stop falls into the Put below and not into the
            // opening.
            fault.StopAfter(4);
            Put(crash, 1, 1, 20, 'j');
        }
        const std::vector<uint8_t> jou = Read(work + ".jou");
        // The layout that Lay in FuzzInput.h takes apart: the mark, then the journal length with
        // its lowest byte first. A journal of 300 bytes gives 44, 1, 0, 0.
        std::vector<uint8_t> in = {'J', 'R', 'N', 'L', static_cast<uint8_t>(jou.size()),
                                   static_cast<uint8_t>(jou.size() >> 8), static_cast<uint8_t>(jou.size() >> 16),
                                   static_cast<uint8_t>(jou.size() >> 24)};
        in.insert(in.end(), jou.begin(), jou.end());
        const std::vector<uint8_t> dbBytes = Read(work);
        in.insert(in.end(), dbBytes.begin(), dbBytes.end());
        Write(dir + "/journal.in", in);
        ::unlink((work + ".jou").c_str());
    }
    ::unlink(work.c_str());
    return 0;
}
