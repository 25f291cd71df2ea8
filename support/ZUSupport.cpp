/*
 * Picks the temp folder and has the given environment create a uniquely named file in it, handing
 * back only the path.
 */
#include "ZUSupport.h"

#include <cstdlib>

namespace vlx {

std::string CZUFileSystem::GetTempFolder()
{
    const char* env = std::getenv("TMPDIR");
    return env && *env ? env : "/tmp";
}

std::string CZUFileSystem::GetTempFileName(const std::string& prefix)
{
    return GetTempFileName(DefaultEnv(), prefix);
}

std::string CZUFileSystem::GetTempFileName(IEnv& env, const std::string& prefix)
{
    std::string path;
    const int fd = env.MakeTemp(GetTempFolder(), prefix, path);
    if (fd < 0)
        return std::string();
    // The closed file stays on disk, which keeps the name taken.
    env.Close(fd);
    return path;
}

} // namespace vlx
