// Work on many database files: the files a PATH stands for, the number of
// files worked on at once (-j N), and the runners that work on them side by
// side while the output keeps the order of the files.
#pragma once

#include <cstddef>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "CliCommon.h"

namespace vlx {

// True when name ends in .zud, .zuc, .zut or .zup (any case).
bool HasDatabaseExtension(const std::string& name);
// The files a PATH stands for: a folder's database files in name order, or
// the path itself.
std::vector<std::string> DatabaseFilesOf(const std::string& path);

// -j N: how many files at once (1 or more); without it the number of
// processors (at least 1). A usage error when malformed.
unsigned JobsOf(const Args& a);

// What one file's work printed, held until every earlier file's is out.
struct SFileOutput {
    std::string out; // for stdout
    std::string err; // for stderr
    int exit = 0;
};

// Runs work(0) ... work(count - 1) on up to jobs worker processes forked
// from this one, worker k taking the files k, k + jobs, k + 2 jobs, ...:
// each file's output comes back through a pipe and is written as soon as
// every earlier file's is written, so the output is that of running them
// one after the other. Each worker has memory of its own, so that the work
// of one file (mapping and unmapping the meeting file of its database, say)
// never waits for another's, as threads of one process would. With
// progress, one bar (files done of count) on stderr. Returns the largest
// exit status. This process must have no other threads when it is called.
int RunInWorkers(size_t count, unsigned jobs, bool progress, const std::function<SFileOutput(size_t)>& work);

// The same with each work(i) in a process of its own, forked from this one:
// what it writes to stdout and stderr is kept apart and passed on in order;
// work returns its exit status. For work that must not share a process
// (one rebuild at a time per process). This process must have no other
// threads when it is called. With sides, each work(i) also gets the name of
// an empty private file of its own (else ""), whose content ends up in
// (*sides)[i].
int RunInProcesses(size_t count, unsigned jobs, bool progress,
                   const std::function<int(size_t, const std::string& side)>& work,
                   std::vector<std::string>* sides = nullptr);

// A private, nameless file (tmpfile) and a name by which this process and
// its children may open it again; the file goes when the object does.
class CSideFile {
public:
    CSideFile();
    ~CSideFile();
    CSideFile(const CSideFile&) = delete;
    CSideFile& operator=(const CSideFile&) = delete;
    bool Ok() const { return m_file != nullptr; }
    std::string Path() const;
    // What the file holds now; closes it.
    std::string Take();

private:
    std::FILE* m_file;
};

} // namespace vlx
