#include "CaptureEnv.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <iterator>

namespace vlx {

bool CCaptureEnv::Begin(const std::string& path)
{
    for (const auto& [fd, name] : m_paths) {
        if (name == path && m_sinks.count(fd) == 0) {
            const int64_t size = m_base->Size(fd);
            if (size < 0)
                return false;
            m_change = SChange();
            m_change.BaseSize = static_cast<uint64_t>(size);
            m_change.Size = m_change.BaseSize;
            m_fd = fd;
            return true;
        }
    }
    return false;
}

CCaptureEnv::SChange CCaptureEnv::End()
{
    Join();
    m_fd = -1;
    SChange out = std::move(m_change);
    m_change = SChange();
    return out;
}

int CCaptureEnv::Open(const std::string& path, int flags, int mode)
{
    int fd;
    bool sink = false;
    if (Capturing() && (flags & (O_CREAT | O_TRUNC))) {
        fd = m_base->Open("/dev/null", O_RDWR, 0);
        sink = true;
    } else {
        fd = m_base->Open(path, flags, mode);
    }
    if (fd >= 0) {
        m_paths[fd] = path;
        if (sink)
            m_sinks.insert(fd);
    }
    return fd;
}

int CCaptureEnv::Close(int fd)
{
    m_paths.erase(fd);
    m_sinks.erase(fd);
    if (fd == m_fd)
        m_fd = -1;
    return m_base->Close(fd);
}

void CCaptureEnv::Join()
{
    // Stretches this close are written as one, with the bytes between them as
    // the captured view holds them (which the file holds already, or zeros):
    // a batch of records leaves one stretch per record (their slack lies
    // between them), and every stretch costs the journal and the file a
    // write of its own.
    constexpr uint64_t kJoinGap = 16u << 10;
    auto& ext = m_change.Extents;
    for (auto it = ext.begin(); it != ext.end();) {
        const uint64_t start = it->first;
        uint64_t end = start + it->second.size();
        auto last = std::next(it);
        while (last != ext.end() && last->first - end <= kJoinGap) {
            end = last->first + last->second.size();
            ++last;
        }
        if (last != std::next(it)) {
            std::vector<uint8_t> joined(static_cast<size_t>(end - start));
            if (PRead(m_fd, joined.data(), joined.size(), start) != static_cast<int64_t>(joined.size())) {
                // Unreadable: the stretches stay apart.
                it = last;
                continue;
            }
            ext.erase(it, last);
            it = ext.emplace_hint(last, start, std::move(joined));
        }
        it = std::next(it);
    }
}

void CCaptureEnv::Put(uint64_t pos, const uint8_t* p, size_t n)
{
    auto& ext = m_change.Extents;
    const uint64_t end = pos + n;
    auto it = ext.upper_bound(pos);
    if (it != ext.begin()) {
        auto prev = std::prev(it);
        if (prev->first + prev->second.size() >= pos)
            it = prev;
    }
    if (it != ext.end() && it->first <= pos) {
        // Inside one extent, or growing it at its end (the common cases: a
        // header rewritten, records appended one after another).
        auto& v = it->second;
        const uint64_t s = it->first;
        const auto next = std::next(it);
        if (end <= s + v.size() || next == ext.end() || next->first > end) {
            if (end > s + v.size())
                v.resize(static_cast<size_t>(end - s));
            std::memcpy(v.data() + (pos - s), p, n);
            return;
        }
    }
    uint64_t ns = pos, ne = end;
    auto last = it;
    while (last != ext.end() && last->first <= ne) {
        ns = std::min(ns, last->first);
        ne = std::max<uint64_t>(ne, last->first + last->second.size());
        ++last;
    }
    if (it != ext.end() && it->first == ns) {
        // The write joins the extent it starts in to the ones after it: that
        // extent grows where it is (a record's header written just before its
        // payload joins the batch's long run of records to the new one), so
        // a batch never copies its whole run again for each record.
        auto& v = it->second;
        v.resize(static_cast<size_t>(ne - ns));
        for (auto k = std::next(it); k != last; ++k)
            std::memcpy(v.data() + (k->first - ns), k->second.data(), k->second.size());
        std::memcpy(v.data() + (pos - ns), p, n);
        ext.erase(std::next(it), last);
        return;
    }
    std::vector<uint8_t> merged(static_cast<size_t>(ne - ns));
    for (auto k = it; k != last; ++k)
        std::memcpy(merged.data() + (k->first - ns), k->second.data(), k->second.size());
    std::memcpy(merged.data() + (pos - ns), p, n);
    ext.erase(it, last);
    ext.emplace(ns, std::move(merged));
}

int64_t CCaptureEnv::PReadV(int fd, const iovec* iov, int count, uint64_t pos)
{
    if (fd != m_fd && !m_sinks.count(fd))
        return m_base->PReadV(fd, iov, count, pos);
    // The captured file: each buffer in turn, through the captured view.
    int64_t done = 0;
    for (int i = 0; i < count; ++i) {
        const int64_t r = PRead(fd, iov[i].iov_base, iov[i].iov_len, pos + static_cast<uint64_t>(done));
        if (r < 0)
            return done > 0 ? done : r;
        done += r;
        if (static_cast<size_t>(r) < iov[i].iov_len)
            break;
    }
    return done;
}

int64_t CCaptureEnv::PRead(int fd, void* buf, size_t n, uint64_t pos)
{
    if (m_sinks.count(fd))
        return 0;
    if (fd != m_fd)
        return m_base->PRead(fd, buf, n, pos);
    if (pos >= m_change.Size)
        return 0;
    n = static_cast<size_t>(std::min<uint64_t>(n, m_change.Size - pos));
    uint8_t* out = static_cast<uint8_t*>(buf);
    const uint64_t end = pos + n;
    // The file's own bytes below any cut, zeros above.
    const uint64_t limit = std::min(m_change.ZeroFrom, m_change.BaseSize);
    uint64_t done = 0;
    while (pos + done < std::min(end, limit)) {
        const int64_t r = m_base->PRead(fd, out + done, static_cast<size_t>(std::min(end, limit) - pos - done), pos + done);
        if (r < 0)
            return r;
        if (r == 0)
            break;
        done += static_cast<uint64_t>(r);
    }
    std::memset(out + done, 0, static_cast<size_t>(n - done));
    auto it = m_change.Extents.upper_bound(pos);
    if (it != m_change.Extents.begin())
        --it;
    for (; it != m_change.Extents.end() && it->first < end; ++it) {
        const uint64_t s = std::max(pos, it->first);
        const uint64_t e = std::min<uint64_t>(end, it->first + it->second.size());
        if (s < e)
            std::memcpy(out + (s - pos), it->second.data() + (s - it->first), static_cast<size_t>(e - s));
    }
    return static_cast<int64_t>(n);
}

int64_t CCaptureEnv::PWrite(int fd, const void* buf, size_t n, uint64_t pos)
{
    if (m_sinks.count(fd))
        return static_cast<int64_t>(n);
    if (fd != m_fd)
        return m_base->PWrite(fd, buf, n, pos);
    Put(pos, static_cast<const uint8_t*>(buf), n);
    m_change.Size = std::max<uint64_t>(m_change.Size, pos + n);
    return static_cast<int64_t>(n);
}

int CCaptureEnv::Truncate(int fd, uint64_t length)
{
    if (m_sinks.count(fd))
        return 0;
    if (fd != m_fd)
        return m_base->Truncate(fd, length);
    m_change.Size = length;
    m_change.ZeroFrom = std::min(m_change.ZeroFrom, length);
    auto& ext = m_change.Extents;
    for (auto it = ext.lower_bound(length); it != ext.end();)
        it = ext.erase(it);
    if (!ext.empty()) {
        auto last = std::prev(ext.end());
        if (last->first + last->second.size() > length)
            last->second.resize(static_cast<size_t>(length - last->first));
    }
    return 0;
}

int CCaptureEnv::Sync(int fd)
{
    if (m_sinks.count(fd) || fd == m_fd)
        return 0;
    return m_base->Sync(fd);
}

int64_t CCaptureEnv::Size(int fd)
{
    if (m_sinks.count(fd))
        return 0;
    if (fd == m_fd)
        return static_cast<int64_t>(m_change.Size);
    return m_base->Size(fd);
}

int CCaptureEnv::Rename(const std::string& from, const std::string& to)
{
    return Capturing() ? 0 : m_base->Rename(from, to);
}

int CCaptureEnv::Link(const std::string& from, const std::string& to)
{
    return Capturing() ? 0 : m_base->Link(from, to);
}

int CCaptureEnv::Unlink(const std::string& path)
{
    return Capturing() ? 0 : m_base->Unlink(path);
}

int CCaptureEnv::Chmod(const std::string& path, uint32_t mode)
{
    return Capturing() ? 0 : m_base->Chmod(path, mode);
}

int CCaptureEnv::FChmod(int fd, uint32_t mode)
{
    return Capturing() ? 0 : m_base->FChmod(fd, mode);
}

int CCaptureEnv::FChown(int fd, uint32_t uid, uint32_t gid)
{
    return Capturing() ? 0 : m_base->FChown(fd, uid, gid);
}

int CCaptureEnv::MakeTemp(const std::string& folder, const std::string& prefix, std::string& path)
{
    if (!Capturing())
        return m_base->MakeTemp(folder, prefix, path);
    path = "/dev/null";
    const int fd = m_base->Open(path, O_RDWR, 0);
    if (fd >= 0) {
        m_paths[fd] = path;
        m_sinks.insert(fd);
    }
    return fd;
}

int CCaptureEnv::SyncFolder(const std::string& folder)
{
    return Capturing() ? 0 : m_base->SyncFolder(folder);
}

} // namespace vlx
