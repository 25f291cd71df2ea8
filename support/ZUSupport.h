// Small support services: the object base, a reusable memory buffer and
// unique temporary files.
#pragma once

#include <string>
#include <vector>

#include "Env.h"

namespace vlx {

// Base of the engine and journal classes.
class CZUBase {
public:
    virtual ~CZUBase() = default;
};

class CZUMemFile {
public:
    // A buffer of at least n bytes; contents are kept when it grows.
    unsigned char* GetBuffer(size_t n)
    {
        if (m_buf.size() < n)
            m_buf.resize(n);
        return m_buf.data();
    }

private:
    std::vector<unsigned char> m_buf;
};

class CZUFileSystem {
public:
    // Creates a new empty file with a unique name that starts with prefix in
    // the temp folder ($TMPDIR or /tmp) and returns its path; empty on failure.
    static std::string GetTempFileName(const std::string& prefix);
    // The same, created through env.
    static std::string GetTempFileName(IEnv& env, const std::string& prefix);
    // $TMPDIR, or /tmp when it is not set.
    static std::string GetTempFolder();
};

} // namespace vlx
