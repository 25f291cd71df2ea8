// CPowerModel: what CFaultEnv's power-cut simulation knows about the files
// it saw: each file's synced bytes and the writes and truncates since, the
// synced names of each folder and the name changes since. A cut keeps a
// chosen part of the unsynced changes and rewrites the real files to match.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "Env.h"
#include "FaultEnv.h"

namespace vlx {

class CPowerModel {
public:
    explicit CPowerModel(IEnv& base) : m_base(base) {}

    // Takes an existing file the model has not seen yet as synced.
    void Learn(const std::string& path);
    void Opened(int fd, const std::string& path, int flags);
    void Closed(int fd) { m_fds.erase(fd); }
    void Wrote(int fd, const void* buf, size_t n, uint64_t pos);
    void Truncated(int fd, uint64_t length);
    void Synced(int fd);
    void Renamed(const std::string& from, const std::string& to);
    void Linked(const std::string& from, const std::string& to);
    void Unlinked(const std::string& path);
    void SyncedFolder(const std::string& folder);
    void Cut(const SPowerCut& how);

private:
    struct SOp {
        bool Truncate = false;
        uint64_t Pos = 0; // the length for a truncate
        std::vector<uint8_t> Data;
    };
    struct SFile {
        std::vector<uint8_t> Synced;
        std::vector<SOp> Pending;
    };
    enum ENameKind { kBind, kUnbind, kRename };
    struct SNameOp {
        ENameKind Kind = kBind;
        std::string Path; // bound, unbound or the new name
        std::string From; // kRename
        int File = -1;    // kBind
    };

    static void Apply(std::vector<uint8_t>& bytes, const SOp& op);
    static void ApplyName(std::map<std::string, int>& names, const SNameOp& op);
    int NewFile();

    IEnv& m_base;
    std::vector<SFile> m_files;
    std::map<int, int> m_fds;              // descriptor -> file
    std::map<std::string, int> m_names;    // the names as they are
    std::map<std::string, int> m_synced;   // the names as synced
    std::map<std::string, bool> m_known;   // every path the model saw
    std::map<std::string, std::vector<SNameOp>> m_pendingNames; // by folder
};

} // namespace vlx
