#include "TestUtil.h"

#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace vlx::test {

namespace {
void RemoveTree(const std::string& path)
{
    if (DIR* d = ::opendir(path.c_str())) {
        while (dirent* e = ::readdir(d)) {
            const std::string name = e->d_name;
            if (name == "." || name == "..")
                continue;
            const std::string full = path + "/" + name;
            struct stat st {};
            if (::lstat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
                RemoveTree(full);
            else
                ::unlink(full.c_str());
        }
        ::closedir(d);
    }
    ::rmdir(path.c_str());
}
} // namespace

ScratchDir::ScratchDir()
{
    const char* env = std::getenv("TMPDIR");
    std::string base = env && *env ? env : "/tmp";
    std::string tmpl = base + "/vlxtestXXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!::mkdtemp(buf.data()))
        throw std::runtime_error("mkdtemp failed");
    m_path = buf.data();
}

ScratchDir::~ScratchDir()
{
    RemoveTree(m_path);
}

std::vector<std::string> ScratchDir::List() const
{
    std::vector<std::string> names;
    if (DIR* d = ::opendir(m_path.c_str())) {
        while (dirent* e = ::readdir(d)) {
            const std::string name = e->d_name;
            if (name != "." && name != "..")
                names.push_back(name);
        }
        ::closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<uint8_t> ReadBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::string ReadText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool Exists(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

CapturedLog::CapturedLog(const std::string& path) : m_path(path)
{
    m_log.Open(path);
}

std::vector<std::string> CapturedLog::Messages() const
{
    std::vector<std::string> out;
    std::istringstream in(Text());
    std::string line;
    while (std::getline(in, line)) {
        // "YYYY-MM-DD HH:MM:SS Ln K " then either "source(line): text" or "text".
        std::string rest = line.size() > 25 ? line.substr(25) : std::string();
        const size_t paren = rest.find("): ");
        const size_t space = rest.find(' ');
        if (paren != std::string::npos && rest.find('(') != std::string::npos && rest.find('(') < space)
            rest = rest.substr(paren + 3);
        out.push_back(rest);
    }
    return out;
}

size_t CapturedLog::Count(const std::string& message) const
{
    size_t n = 0;
    for (const auto& m : Messages())
        n += m == message;
    return n;
}

std::vector<uint8_t> Payload(uint32_t size, uint32_t seed)
{
    std::vector<uint8_t> p(size);
    uint32_t x = seed * 2654435761u + 12345u;
    for (uint32_t i = 0; i < size; ++i) {
        x = x * 1103515245u + 12345u;
        p[i] = static_cast<uint8_t>(x >> 16);
    }
    return p;
}

SDbHeader DiskHeader(const std::string& path)
{
    SDbHeader h;
    std::vector<uint8_t> b = ReadBytes(path);
    b.resize(std::max<size_t>(b.size(), kHeaderSize));
    h.Decode(b.data());
    return h;
}

uint64_t CountMutations(const std::function<void()>& fn)
{
    CFaultBackend counter;
    {
        CBackendScope scope(counter);
        fn();
    }
    return counter.Count(kOpMutating);
}

} // namespace vlx::test
