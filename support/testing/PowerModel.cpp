/*
 * Replays file and name changes in memory to work out what a disk would hold after a power cut.
 * Names map to indexes into m_files, with one map for the current state and one for the synced
 * state; changes wait in pending lists until a sync applies them in order. An existing path must
 * be learned before it is changed on disk, and the change reported afterwards. The cut starts from
 * the synced state, adds the pending changes that survive and writes the result to the real files.
 */
#include "PowerModel.h"

#include <cstring>
#include <fcntl.h>
#include <random>

namespace vlx {

int CPowerModel::NewFile()
{
    m_files.emplace_back();
    // Entries are never removed, so an index stays valid, while a reference into m_files may not
    // outlive the next call.
    return static_cast<int>(m_files.size() - 1);
}

void CPowerModel::Learn(const std::string& path)
{
    if (m_known.count(path))
        return;
    // Marked even when no file is there, which lets Cut delete a file created later if its name is
    // lost.
    m_known[path] = true;
    SFileStat st;
    if (m_base.Stat(path, st) != 0 || st.IsFolder)
        return;
    const int fd = m_base.Open(path, O_RDONLY, 0);
    if (fd < 0)
        return;
    const int f = NewFile();
    std::vector<uint8_t>& bytes = m_files[f].Synced;
    bytes.resize(st.Size);
    uint64_t done = 0;
    while (done < bytes.size()) {
        const int64_t r = m_base.PRead(fd, bytes.data() + done, bytes.size() - done, done);
        if (r <= 0)
            break;
        done += static_cast<uint64_t>(r);
    }
    bytes.resize(done);
    m_base.Close(fd);
    m_names[path] = f;
    m_synced[path] = f;
}

void CPowerModel::Opened(int fd, const std::string& path, int flags)
{
    m_known[path] = true;
    auto it = m_names.find(path);
    int f;
    if (it == m_names.end()) {
        f = NewFile();
        m_names[path] = f;
        SNameOp op;
        op.Kind = kBind;
        op.Path = path;
        op.File = f;
        m_pendingNames[FolderOf(path)].push_back(op);
    } else {
        f = it->second;
        if (flags & O_TRUNC) {
            SOp op;
            // The default Pos of 0 makes this a truncate to length 0; it waits for the next Sync
            // like a write.
            op.Truncate = true;
            m_files[f].Pending.push_back(op);
        }
    }
    m_fds[fd] = f;
}

void CPowerModel::Wrote(int fd, const void* buf, size_t n, uint64_t pos)
{
    const auto it = m_fds.find(fd);
    if (it == m_fds.end())
        return;
    SOp op;
    op.Pos = pos;
    op.Data.assign(static_cast<const uint8_t*>(buf), static_cast<const uint8_t*>(buf) + n);
    m_files[it->second].Pending.push_back(std::move(op));
}

void CPowerModel::Truncated(int fd, uint64_t length)
{
    const auto it = m_fds.find(fd);
    if (it == m_fds.end())
        return;
    SOp op;
    op.Truncate = true;
    op.Pos = length;
    m_files[it->second].Pending.push_back(std::move(op));
}

void CPowerModel::Apply(std::vector<uint8_t>& bytes, const SOp& op)
{
    if (op.Truncate) {
        bytes.resize(op.Pos);
        return;
    }
    // A write past the end grows the file with zeros: 4 bytes at 10 in a 6-byte file give 14
    // bytes, with 6 to 9 zero.
    if (bytes.size() < op.Pos + op.Data.size())
        bytes.resize(op.Pos + op.Data.size());
    if (!op.Data.empty())
        std::memcpy(bytes.data() + op.Pos, op.Data.data(), op.Data.size());
}

// Pending changes belong to the file, not the descriptor, so a sync through one descriptor also
// covers writes made through another.
void CPowerModel::Synced(int fd)
{
    const auto it = m_fds.find(fd);
    if (it == m_fds.end())
        return;
    SFile& f = m_files[it->second];
    for (const SOp& op : f.Pending)
        Apply(f.Synced, op);
    f.Pending.clear();
}

void CPowerModel::Renamed(const std::string& from, const std::string& to)
{
    const auto it = m_names.find(from);
    if (it == m_names.end())
        return;
    SNameOp op;
    op.Kind = kRename;
    op.From = from;
    op.Path = to;
    ApplyName(m_names, op);
    // The change waits under the new name's folder; until that folder is synced, the synced view
    // does not show the rename.
    m_pendingNames[FolderOf(to)].push_back(op);
}

void CPowerModel::Linked(const std::string& from, const std::string& to)
{
    m_known[to] = true;
    const auto it = m_names.find(from);
    if (it == m_names.end())
        return;
    SNameOp op;
    op.Kind = kBind;
    op.Path = to;
    op.File = it->second;
    ApplyName(m_names, op);
    m_pendingNames[FolderOf(to)].push_back(op);
}

// The file's entry stays in m_files, because its bytes are needed again if the cut loses the
// deletion.
void CPowerModel::Unlinked(const std::string& path)
{
    SNameOp op;
    op.Kind = kUnbind;
    op.Path = path;
    ApplyName(m_names, op);
    m_pendingNames[FolderOf(path)].push_back(op);
}

void CPowerModel::ApplyName(std::map<std::string, int>& names, const SNameOp& op)
{
    switch (op.Kind) {
    case kBind:
        names[op.Path] = op.File;
        break;
    case kUnbind:
        names.erase(op.Path);
        break;
    case kRename: {
        const auto it = names.find(op.From);
        // During a cut the creation of From may have been lost; the rename then does nothing and
        // Path keeps its older file, if it had one.
        if (it == names.end())
            break;
        const int f = it->second;
        names.erase(it);
        names[op.Path] = f;
        break;
    }
    }
}

void CPowerModel::SyncedFolder(const std::string& folder)
{
    auto it = m_pendingNames.find(folder);
    if (it == m_pendingNames.end())
        return;
    for (const SNameOp& op : it->second)
        ApplyName(m_synced, op);
    m_pendingNames.erase(it);
}

void CPowerModel::Cut(const SPowerCut& how)
{
    // The same seed over the same recorded changes gives the same outcome, so a random cut can be
    // repeated.
    std::mt19937 rng(how.Seed);
    auto keep = [&]() {
        if (how.Mode == SPowerCut::kKeepAll)
            return true;
        if (how.Mode == SPowerCut::kLoseAll)
            return false;
        return (rng() & 1u) != 0;
    };
    std::map<std::string, int> names = m_synced;
    for (const auto& [folder, ops] : m_pendingNames)
        for (const SNameOp& op : ops)
            if (keep())
                ApplyName(names, op);
    std::vector<std::vector<uint8_t>> contents(m_files.size());
    for (size_t i = 0; i < m_files.size(); ++i) {
        contents[i] = m_files[i].Synced;
        for (const SOp& op : m_files[i].Pending) {
            if (!keep())
                continue;
            // A kept truncate is applied whole; with Tear, a kept write draws a further coin for
            // each sector.
            if (!how.Tear || op.Truncate || how.Mode != SPowerCut::kRandom) {
                Apply(contents[i], op);
                continue;
            }
            // Sector by sector: a sector of the write reaches the disk or not.
            for (uint64_t p = op.Pos; p < op.Pos + op.Data.size();) {
                // Pieces end at multiples of 512 in the file: 600 bytes at 500 split into 500-512,
                // 512-1024 and 1024-1100.
                const uint64_t end = std::min<uint64_t>((p / 512 + 1) * 512, op.Pos + op.Data.size());
                if (keep()) {
                    SOp part;
                    part.Pos = p;
                    part.Data.assign(op.Data.begin() + static_cast<std::ptrdiff_t>(p - op.Pos),
                                     op.Data.begin() + static_cast<std::ptrdiff_t>(end - op.Pos));
                    Apply(contents[i], part);
                }
                p = end;
            }
        }
    }
    for (const auto& [path, seen] : m_known) {
        (void)seen;
        const auto it = names.find(path);
        if (it == names.end()) {
            m_base.Unlink(path);
            continue;
        }
        // This also brings back a file whose deletion was lost; 0644 applies only when the file
        // has to be created.
        const int fd = m_base.Open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0)
            continue;
        const std::vector<uint8_t>& bytes = contents[it->second];
        uint64_t done = 0;
        while (done < bytes.size()) {
            const int64_t r = m_base.PWrite(fd, bytes.data() + done, bytes.size() - done, done);
            if (r <= 0)
                break;
            done += static_cast<uint64_t>(r);
        }
        m_base.Close(fd);
    }
}

} // namespace vlx
