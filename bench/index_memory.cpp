// Bytes per record of the in-memory index: the resident-memory difference of
// opening a database of N records, divided by N.
//   index_memory [N] [--dir DIR]
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "VEKBlobDB.h"
#include "ZUSupport.h"

namespace {
long RssKb()
{
    std::ifstream in("/proc/self/statm");
    long pages = 0, resident = 0;
    in >> pages >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}
} // namespace

int main(int argc, char** argv)
{
    uint32_t n = 2000000;
    std::string dir = vlx::CZUFileSystem::GetTempFileName("ZUM");
    ::unlink(dir.c_str());
    if (argc == 4 && std::string(argv[1]) == "--open") {
        const long before = RssKb();
        vlx::CVEKBlobDB db;
        if (db.Open(argv[2], true) != vlx::kOk)
            return 1;
        const long after = RssKb();
        const double count = std::strtod(argv[3], nullptr);
        std::printf("%.0f records: the in-memory index holds %.1f bytes per record (RSS %ld -> %ld KiB)\n", count,
                    (after - before) * 1024.0 / count, before, after);
        return 0;
    }
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--dir" && i + 1 < argc)
            dir = argv[++i];
        else
            n = static_cast<uint32_t>(std::strtoul(a.c_str(), nullptr, 10));
    }
    ::mkdir(dir.c_str(), 0755);
    const std::string path = dir + "/memory.zud";
    {
        vlx::CVEKBlobDB db;
        (void)db.Create(path, 0);
        std::vector<uint8_t> rec(16, 'M');
        for (uint32_t oid = 1; oid <= n; ++oid)
            (void)db.Set(vlx::CVEKBlobDB::SSelector(1, oid), rec.data(), 16, 0);
    }
    // Measured in a fresh process: the one that wrote the records keeps
    // their heap for reuse.
    const std::string cmd = std::string("'") + argv[0] + "' --open '" + path + "' " + std::to_string(n);
    if (std::system(cmd.c_str()) != 0)
        return 1;
    ::unlink(path.c_str());
    ::rmdir(dir.c_str());
    return 0;
}
