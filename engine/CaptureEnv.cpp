#include "CaptureEnv.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <iterator>

namespace vlx {

namespace {
// Gathered runs from this many on are written out, however few bytes they hold.
constexpr size_t kMaxRuns = 64;
// Room of written-out runs kept for new ones while the capture lasts.
constexpr size_t kPoolMax = 2;

// Orders kept runs by their room.
bool LessRoom(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b)
{
    return a.capacity() < b.capacity();
}

bool AllZero(const std::vector<uint8_t>& v)
{
    return v.empty() || (v[0] == 0 && std::memcmp(v.data(), v.data() + 1, v.size() - 1) == 0);
}
} // namespace

bool CCaptureEnv::Begin(const std::string& path, uint64_t slackFrom, uint64_t slackTo, uint64_t tailFrom,
                        uint64_t zerosFrom)
{
    for (const auto& [fd, name] : m_paths) {
        if (name == path && m_sinks.count(fd) == 0) {
            const int64_t size = Base().Size(fd);
            if (size < 0)
                return false;
            m_change = SChange();
            m_change.BaseSize = static_cast<uint64_t>(size);
            m_change.Size = m_change.BaseSize;
            m_fd = fd;
            m_slackFrom = slackFrom;
            m_slackTo = slackTo;
            m_tailFrom = tailFrom;
            m_zerosFrom = zerosFrom;
            m_direct = slackFrom < slackTo || tailFrom != UINT64_MAX;
            m_pending.clear();
            m_pendingBytes = 0;
            m_written.clear();
            m_fileEnd = m_change.BaseSize;
            return true;
        }
    }
    return false;
}

CCaptureEnv::SChange CCaptureEnv::End(bool keep)
{
    if (keep) {
        const int r = Spill();
        if (r < 0)
            m_change.DirectError = r;
        Join();
    }
    m_fd = -1;
    m_direct = false;
    m_pending.clear();
    m_pendingBytes = 0;
    m_written.clear();
    // The roomiest run stays for the next batch; the rest goes.
    if (m_pool.size() > 1) {
        std::vector<uint8_t> keepRoom = std::move(*std::max_element(m_pool.begin(), m_pool.end(), LessRoom));
        m_pool.clear();
        m_pool.push_back(std::move(keepRoom));
    }
    SChange out = std::move(m_change);
    m_change = SChange();
    return out;
}

int CCaptureEnv::Open(const std::string& path, int flags, int mode)
{
    int fd;
    bool sink = false;
    if (Capturing() && (flags & (O_CREAT | O_TRUNC))) {
        fd = Base().Open("/dev/null", O_RDWR, 0);
        sink = true;
    } else {
        fd = Base().Open(path, flags, mode);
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
    return Base().Close(fd);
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

std::vector<uint8_t> CCaptureEnv::Fresh(size_t n, bool pooled)
{
    std::vector<uint8_t> v;
    if (pooled && !m_pool.empty()) {
        const auto roomiest = std::max_element(m_pool.begin(), m_pool.end(), LessRoom);
        v = std::move(*roomiest);
        m_pool.erase(roomiest);
        v.clear();
    }
    v.resize(n);
    return v;
}

void CCaptureEnv::Put(TRuns& ext, uint64_t pos, const uint8_t* p, size_t n, bool pooled)
{
    const uint64_t end = pos + n;
    auto it = ext.upper_bound(pos);
    if (it != ext.begin()) {
        auto prev = std::prev(it);
        if (prev->first + prev->second.size() >= pos)
            it = prev;
    }
    if (it != ext.end() && it->first <= pos) {
        // Inside one run, or growing it at its end (the common cases: a
        // header rewritten, records appended one after another).
        auto& v = it->second;
        const uint64_t s = it->first;
        const auto next = std::next(it);
        if (end <= s + v.size() || next == ext.end() || next->first > end) {
            if (pos == s + v.size()) {
                v.insert(v.end(), p, p + n);
                return;
            }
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
        // The write joins the run it starts in to the ones after it: that
        // run grows where it is (a record's header written just before its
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
    std::vector<uint8_t> merged = Fresh(static_cast<size_t>(ne - ns), pooled);
    for (auto k = it; k != last; ++k)
        std::memcpy(merged.data() + (k->first - ns), k->second.data(), k->second.size());
    std::memcpy(merged.data() + (pos - ns), p, n);
    ext.erase(it, last);
    ext.emplace(ns, std::move(merged));
}

uint64_t CCaptureEnv::StretchEnd(uint64_t pos, bool& direct) const
{
    direct = false;
    if (!m_direct)
        return UINT64_MAX;
    if (pos >= m_tailFrom) {
        direct = true;
        return UINT64_MAX;
    }
    if (pos >= m_slackFrom && pos < m_slackTo) {
        direct = true;
        return std::min(m_slackTo, m_tailFrom);
    }
    if (pos < m_slackFrom && m_slackFrom < m_slackTo)
        return std::min(m_slackFrom, m_tailFrom);
    return m_tailFrom;
}

int CCaptureEnv::KeepBefore(uint64_t pos, uint64_t end)
{
    // The stretch pos lies in: the old bytes are kept in pieces of it.
    const bool tail = pos >= m_tailFrom;
    const uint64_t from = tail ? m_tailFrom : m_slackFrom;
    const uint64_t to = std::min(tail ? UINT64_MAX : m_slackTo, m_change.BaseSize);
    auto& before = m_change.Before;
    for (uint64_t x = pos; x < end;) {
        auto it = before.upper_bound(x);
        if (it != before.begin() && x < std::prev(it)->second.End) {
            x = std::prev(it)->second.End;
            continue;
        }
        const uint64_t piece = x / m_piece * m_piece;
        const uint64_t ps = std::max(piece, from);
        const uint64_t pe = std::min(piece + m_piece, to);
        SChange::SBefore b;
        b.End = pe;
        // A piece known to hold zeros is not read.
        if (tail || ps < m_zerosFrom)
            b.Bytes.resize(static_cast<size_t>(pe - ps));
        for (size_t done = 0; done < b.Bytes.size();) {
            const int64_t r = Base().PRead(m_fd, b.Bytes.data() + done, b.Bytes.size() - done, ps + done);
            if (r < 0)
                return static_cast<int>(r);
            if (r == 0)
                break; // zeros stand for what the file does not hold
            done += static_cast<size_t>(r);
        }
        if (AllZero(b.Bytes))
            std::vector<uint8_t>().swap(b.Bytes);
        before.emplace_hint(it, ps, std::move(b));
        x = pe;
    }
    return 0;
}

int CCaptureEnv::WriteOut(uint64_t pos, const uint8_t* p, size_t n)
{
    // Whatever happens below, the file may hold these bytes now.
    m_fileEnd = std::max<uint64_t>(m_fileEnd, pos + n);
    const uint64_t low = std::min<uint64_t>(pos + n, m_change.BaseSize);
    if (pos < low) {
        uint64_t s = pos, e = low;
        auto it = m_written.upper_bound(s);
        if (it != m_written.begin() && std::prev(it)->second >= s)
            --it;
        while (it != m_written.end() && it->first <= e) {
            s = std::min(s, it->first);
            e = std::max(e, it->second);
            it = m_written.erase(it);
        }
        m_written.emplace(s, e);
    }
    for (size_t done = 0; done < n;) {
        const int64_t r = Base().PWrite(m_fd, p + done, n - done, pos + done);
        if (r < 0)
            return static_cast<int>(r);
        if (r == 0)
            return -EIO;
        done += static_cast<size_t>(r);
    }
    return 0;
}

int CCaptureEnv::Spill()
{
    int result = 0;
    for (auto& [pos, bytes] : m_pending) {
        if (result == 0)
            result = WriteOut(pos, bytes.data(), bytes.size());
        m_pool.push_back(std::move(bytes));
        if (m_pool.size() > kPoolMax)
            m_pool.erase(std::min_element(m_pool.begin(), m_pool.end(), LessRoom));
    }
    m_pending.clear();
    m_pendingBytes = 0;
    return result;
}

int CCaptureEnv::PutDirect(uint64_t pos, const uint8_t* p, size_t n)
{
    if (pos < m_change.BaseSize) {
        const int r = KeepBefore(pos, std::min<uint64_t>(pos + n, m_change.BaseSize));
        if (r < 0)
            return r;
    }
    m_change.Direct = true;
    if (n >= m_piece) {
        // Large enough to go out as it is; what is gathered goes first, so
        // that the file sees the writes in their order.
        const int r = Spill();
        return r < 0 ? r : WriteOut(pos, p, n);
    }
    Put(m_pending, pos, p, n, true);
    m_pendingBytes += n;
    if (m_pendingBytes >= m_spillAt || m_pending.size() > kMaxRuns)
        return Spill();
    return 0;
}

bool CCaptureEnv::Covered(const TRuns& runs, uint8_t* out, uint64_t pos, uint64_t end)
{
    auto it = runs.upper_bound(pos);
    if (it == runs.begin())
        return false;
    --it;
    if (it->first + it->second.size() < end)
        return false;
    std::memcpy(out, it->second.data() + (pos - it->first), static_cast<size_t>(end - pos));
    return true;
}

void CCaptureEnv::Overlay(const TRuns& runs, uint8_t* out, uint64_t pos, uint64_t end)
{
    auto it = runs.upper_bound(pos);
    if (it != runs.begin())
        --it;
    for (; it != runs.end() && it->first < end; ++it) {
        const uint64_t s = std::max(pos, it->first);
        const uint64_t e = std::min<uint64_t>(end, it->first + it->second.size());
        if (s < e)
            std::memcpy(out + (s - pos), it->second.data() + (s - it->first), static_cast<size_t>(e - s));
    }
}

bool CCaptureEnv::FromBefore(uint8_t* out, uint64_t pos, uint64_t end) const
{
    if (end > m_change.BaseSize)
        return false;
    auto w = m_written.upper_bound(pos);
    if ((w != m_written.begin() && std::prev(w)->second > pos) || (w != m_written.end() && w->first < end))
        return false;
    const auto& before = m_change.Before;
    auto it = before.upper_bound(pos);
    if (it == before.begin())
        return false;
    --it;
    for (uint64_t x = pos; x < end; ++it) {
        if (it == before.end() || it->first > x || it->second.End <= x)
            return false;
        const uint64_t e = std::min(end, it->second.End);
        if (it->second.Bytes.empty())
            std::memset(out + (x - pos), 0, static_cast<size_t>(e - x));
        else
            std::memcpy(out + (x - pos), it->second.Bytes.data() + (x - it->first), static_cast<size_t>(e - x));
        x = e;
    }
    return true;
}

int64_t CCaptureEnv::PReadV(int fd, const iovec* iov, int count, uint64_t pos)
{
    if (fd != m_fd && !m_sinks.count(fd))
        return Base().PReadV(fd, iov, count, pos);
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
        return Base().PRead(fd, buf, n, pos);
    if (pos >= m_change.Size)
        return 0;
    n = static_cast<size_t>(std::min<uint64_t>(n, m_change.Size - pos));
    uint8_t* out = static_cast<uint8_t*>(buf);
    const uint64_t end = pos + n;
    // Held in one piece: no need to look further. (While bytes go straight
    // to the file, the gathered ones and the held ones never meet.)
    if (Covered(m_change.Extents, out, pos, end) || (m_direct && Covered(m_pending, out, pos, end)))
        return static_cast<int64_t>(n);
    // The file's own bytes below any cut below its old length, zeros above;
    // without such a cut the file holds what was written to it, and zeros
    // past its end.
    const uint64_t limit = m_change.ZeroFrom < m_change.BaseSize ? m_change.ZeroFrom : m_fileEnd;
    const uint64_t fileTo = std::min(end, limit);
    uint64_t done = 0;
    if (pos < fileTo && m_direct && FromBefore(out, pos, fileTo))
        done = fileTo - pos;
    while (pos + done < fileTo) {
        const int64_t r = Base().PRead(fd, out + done, static_cast<size_t>(fileTo - pos - done), pos + done);
        if (r < 0)
            return r;
        if (r == 0)
            break;
        done += static_cast<uint64_t>(r);
    }
    std::memset(out + done, 0, static_cast<size_t>(n - done));
    // The held bytes are the newer where both lie (after a cut ended the
    // writes straight to the file).
    Overlay(m_pending, out, pos, end);
    Overlay(m_change.Extents, out, pos, end);
    return static_cast<int64_t>(n);
}

int64_t CCaptureEnv::PWrite(int fd, const void* buf, size_t n, uint64_t pos)
{
    if (m_sinks.count(fd))
        return static_cast<int64_t>(n);
    if (fd != m_fd)
        return Base().PWrite(fd, buf, n, pos);
    const uint8_t* p = static_cast<const uint8_t*>(buf);
    uint64_t at = pos;
    for (size_t left = n; left > 0;) {
        bool direct = false;
        const size_t k = static_cast<size_t>(std::min<uint64_t>(left, StretchEnd(at, direct) - at));
        if (direct) {
            const int r = PutDirect(at, p, k);
            if (r < 0) {
                m_change.Size = std::max(m_change.Size, at);
                return r;
            }
        } else {
            Put(m_change.Extents, at, p, k, false);
        }
        at += k;
        p += k;
        left -= k;
    }
    m_change.Size = std::max<uint64_t>(m_change.Size, pos + n);
    return static_cast<int64_t>(n);
}

void CCaptureEnv::Trim(TRuns& ext, uint64_t length)
{
    for (auto it = ext.lower_bound(length); it != ext.end();)
        it = ext.erase(it);
    if (!ext.empty()) {
        auto last = std::prev(ext.end());
        if (last->first + last->second.size() > length)
            last->second.resize(static_cast<size_t>(length - last->first));
    }
}

int CCaptureEnv::Truncate(int fd, uint64_t length)
{
    if (m_sinks.count(fd))
        return 0;
    if (fd != m_fd)
        return Base().Truncate(fd, length);
    m_change.Size = length;
    m_change.ZeroFrom = std::min(m_change.ZeroFrom, length);
    Trim(m_change.Extents, length);
    Trim(m_pending, length);
    // Past the old length the file follows the cut at once (nothing there
    // means anything yet); below it only the commit cuts it. Once it is cut
    // below its old length, the file no longer stands for the captured view
    // there, and every later write is held.
    const uint64_t keep = std::max(length, m_change.BaseSize);
    if (m_fileEnd > keep) {
        const int r = Base().Truncate(fd, keep);
        if (r < 0)
            return r;
        m_fileEnd = keep;
    }
    if (m_change.ZeroFrom < m_change.BaseSize)
        m_direct = false;
    return 0;
}

int CCaptureEnv::Sync(int fd)
{
    if (m_sinks.count(fd) || fd == m_fd)
        return 0;
    return Base().Sync(fd);
}

int64_t CCaptureEnv::Size(int fd)
{
    if (m_sinks.count(fd))
        return 0;
    if (fd == m_fd)
        return static_cast<int64_t>(m_change.Size);
    return Base().Size(fd);
}

int CCaptureEnv::Rename(const std::string& from, const std::string& to)
{
    return Capturing() ? 0 : Base().Rename(from, to);
}

int CCaptureEnv::Link(const std::string& from, const std::string& to)
{
    return Capturing() ? 0 : Base().Link(from, to);
}

int CCaptureEnv::Unlink(const std::string& path)
{
    return Capturing() ? 0 : Base().Unlink(path);
}

int CCaptureEnv::Chmod(const std::string& path, uint32_t mode)
{
    return Capturing() ? 0 : Base().Chmod(path, mode);
}

int CCaptureEnv::FChmod(int fd, uint32_t mode)
{
    return Capturing() ? 0 : Base().FChmod(fd, mode);
}

int CCaptureEnv::FChown(int fd, uint32_t uid, uint32_t gid)
{
    return Capturing() ? 0 : Base().FChown(fd, uid, gid);
}

int CCaptureEnv::MakeTemp(const std::string& folder, const std::string& prefix, std::string& path)
{
    if (!Capturing())
        return Base().MakeTemp(folder, prefix, path);
    path = "/dev/null";
    const int fd = Base().Open(path, O_RDWR, 0);
    if (fd >= 0) {
        m_paths[fd] = path;
        m_sinks.insert(fd);
    }
    return fd;
}

int CCaptureEnv::SyncFolder(const std::string& folder)
{
    return Capturing() ? 0 : Base().SyncFolder(folder);
}

} // namespace vlx
