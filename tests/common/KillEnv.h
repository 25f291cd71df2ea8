// A process that dies in the middle of a change, as SIGKILL leaves it.
#pragma once

#include <csignal>
#include <cstdint>
#include <fcntl.h>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "FaultEnv.h"
#include "TestUtil.h"

namespace vlx::test {

// A process that dies at its nth change of a file or a name (a write, a
// truncate, a rename, a link, a removal, a creation), with every earlier one
// in the file system's hands, as SIGKILL leaves them. n = UINT64_MAX: it
// only counts them. With torn, a write it dies at reaches the device for
// the whole sectors in front of its first 512-byte boundary and not beyond,
// as a power cut in the middle of it can leave it.
class CKillEnv : public CFaultEnv {
public:
    explicit CKillEnv(uint64_t n, bool torn = false) : m_left(n), m_torn(torn) {}
    uint64_t Counted() const { return m_counted; }
    // For each change counted, whether a tear can cut it: a write across a
    // sector boundary.
    const std::vector<bool>& Tearable() const { return m_tearable; }

    int Open(const std::string& path, int flags, int mode) override
    {
        if (flags & (O_CREAT | O_TRUNC))
            Tick();
        return CFaultEnv::Open(path, flags, mode);
    }
    int64_t PWrite(int fd, const void* buf, size_t n, uint64_t pos) override
    {
        const uint64_t boundary = (pos / 512 + 1) * 512;
        if (m_torn && Due() && boundary < pos + n)
            (void)CFaultEnv::PWrite(fd, buf, static_cast<size_t>(boundary - pos), pos);
        Tick(boundary < pos + n);
        return CFaultEnv::PWrite(fd, buf, n, pos);
    }
    int Truncate(int fd, uint64_t length) override
    {
        Tick();
        return CFaultEnv::Truncate(fd, length);
    }
    int Rename(const std::string& from, const std::string& to) override
    {
        Tick();
        return CFaultEnv::Rename(from, to);
    }
    int Link(const std::string& from, const std::string& to) override
    {
        Tick();
        return CFaultEnv::Link(from, to);
    }
    int Unlink(const std::string& path) override
    {
        Tick();
        return CFaultEnv::Unlink(path);
    }

private:
    bool Due() const { return m_left == 0; }
    void Tick(bool tearable = false)
    {
        m_tearable.push_back(tearable);
        ++m_counted;
        if (m_left != UINT64_MAX && m_left-- == 0)
            ::raise(SIGKILL);
    }
    uint64_t m_left;
    bool m_torn;
    uint64_t m_counted = 0;
    std::vector<bool> m_tearable;
};

// The records a handle reads: selector and payload.
using TState = std::map<Sel, std::vector<uint8_t>>;

// Every record of db (a handle that reads), or nullopt when a read fails.
inline std::optional<TState> ReadAll(CVEKBlobDB& db)
{
    std::vector<Sel> sels;
    if (db.ForEachRecord([&](const Sel& s, uint32_t) { return sels.push_back(s), true; }) != kOk)
        return std::nullopt;
    TState state;
    for (const Sel& s : sels) {
        uint32_t size = 0;
        if (db.GetSize(s, size) != kOk)
            return std::nullopt;
        std::vector<uint8_t> v(size);
        if (db.Get(s, v.data()) != kOk)
            return std::nullopt;
        state[s] = std::move(v);
    }
    return state;
}

} // namespace vlx::test
