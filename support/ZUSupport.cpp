#include "ZUSupport.h"

#include <cstdlib>
#include <unistd.h>

namespace vlx {

std::string CZUFileSystem::GetTempFileName(const std::string& prefix)
{
    const char* env = std::getenv("TMPDIR");
    std::string dir = env && *env ? env : "/tmp";
    if (dir.back() != '/')
        dir += '/';
    std::string tmpl = dir + prefix + "XXXXXX";
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    const int fd = ::mkstemp(name.data());
    if (fd < 0)
        return std::string();
    ::close(fd);
    return std::string(name.data());
}

} // namespace vlx
