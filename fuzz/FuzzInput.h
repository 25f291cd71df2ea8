// Turns fuzzer bytes into a database file (and optionally a journal beside
// it) in a private folder that also serves as the temp folder, so that the
// optimizer's scratch files stay inside it.
//
// Input: either the database bytes alone, or "JRNL", a 4-byte little-endian
// journal length J, J journal bytes, then the database bytes.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace fuzz {

inline const std::string& Folder()
{
    static const std::string dir = [] {
        char tmpl[] = "/tmp/vlxfuzzXXXXXX";
        const char* d = ::mkdtemp(tmpl);
        std::string s = d ? d : "/tmp";
        ::setenv("TMPDIR", s.c_str(), 1);
        return s;
    }();
    return dir;
}

inline void WriteFile(const std::string& path, const uint8_t* p, size_t n)
{
    if (std::FILE* f = std::fopen(path.c_str(), "wb")) {
        if (n)
            std::fwrite(p, 1, n, f);
        std::fclose(f);
    }
}

inline void Clean()
{
    const std::string& dir = Folder();
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d)) {
            const std::string n = e->d_name;
            if (n != "." && n != "..")
                ::unlink((dir + "/" + n).c_str());
        }
        ::closedir(d);
    }
}

// Lays the input out on disk; returns the database path.
inline std::string Lay(const uint8_t* data, size_t size)
{
    Clean();
    const std::string db = Folder() + "/fuzz.zud";
    if (size >= 8 && std::memcmp(data, "JRNL", 4) == 0) {
        uint32_t j = static_cast<uint32_t>(data[4]) | static_cast<uint32_t>(data[5]) << 8 |
                     static_cast<uint32_t>(data[6]) << 16 | static_cast<uint32_t>(data[7]) << 24;
        if (j > size - 8)
            j = static_cast<uint32_t>(size - 8);
        WriteFile(db + ".jou", data + 8, j);
        WriteFile(db, data + 8 + j, size - 8 - j);
    } else {
        WriteFile(db, data, size);
    }
    return db;
}

} // namespace fuzz
