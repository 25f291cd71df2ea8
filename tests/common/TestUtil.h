// Helpers shared by the tests: scratch folders, file bytes, captured logs
// and the loops that run an operation once per fault position.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "FileBackend.h"
#include "VEKBlobDB.h"

namespace vlx::test {

// A fresh folder below the temp folder, removed with everything in it.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::string& path() const { return m_path; }
    std::string operator/(const std::string& name) const { return m_path + "/" + name; }
    std::vector<std::string> List() const;

private:
    std::string m_path;
};

std::vector<uint8_t> ReadBytes(const std::string& path);
void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes);
std::string ReadText(const std::string& path);
bool Exists(const std::string& path);

// A log written to a scratch file, with the text read back for assertions.
class CapturedLog {
public:
    explicit CapturedLog(const std::string& path);
    CVEKLogfile* get() { return &m_log; }
    std::string Text() const { return ReadText(m_path); }
    // Messages only (the part after "source(line): " or the stamp), in order.
    std::vector<std::string> Messages() const;
    size_t Count(const std::string& message) const;

private:
    std::string m_path;
    CVEKLogfile m_log;
};

// Payload of a given size whose bytes depend on seed (not compressible).
std::vector<uint8_t> Payload(uint32_t size, uint32_t seed);

using Sel = CVEKBlobDB::SSelector;

// The decoded header of a database file on disk.
SDbHeader DiskHeader(const std::string& path);

// Counts the mutating I/O operations fn performs (writes, truncates,
// renames, deletes, creations) on a fault backend that lets all through.
uint64_t CountMutations(const std::function<void()>& fn);

} // namespace vlx::test
