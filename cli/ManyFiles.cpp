/*
 * Picks database files out of a path and runs a callback per file index in forked child processes,
 * printing the results in index order whatever order they finish in. One runner starts a fixed set
 * of workers that take every n-th file and send framed results back through pipes; the other forks
 * a process per file and collects its output from temporary files. Both hand finished results to
 * the same in-order writer and return the highest exit status it saw. Work runs in a child, so
 * what it changes in memory is lost to the caller: results travel as text, exit status or side
 * file.
 */
#include "ManyFiles.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <exception>
#include <memory>
#include <poll.h>
#include <cstring>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "Progress.h"

namespace vlx {

// Judged by the text after the last dot, in any letter case: "A.ZUD" passes, "a.zud.bak" does not.
bool HasDatabaseExtension(const std::string& name)
{
    const size_t dot = name.find_last_of('.');
    if (dot == std::string::npos)
        return false;
    std::string ext = name.substr(dot + 1);
    for (char& c : ext)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext == "zud" || ext == "zuc" || ext == "zut" || ext == "zup";
}

// A path that is no folder, or cannot be looked at, comes back as it is, so that the work on it
// reports the error. A folder is read one level deep and may yield an empty list.
std::vector<std::string> DatabaseFilesOf(const std::string& path)
{
    SFileStat st;
    if (DefaultEnv().Stat(path, st) < 0 || !st.IsFolder)
        return {path};
    std::vector<std::string> files;
    if (DIR* d = opendir(path.c_str())) {
        while (const dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            if (!HasDatabaseExtension(name))
                continue;
            const std::string full = path + (path.back() == '/' ? "" : "/") + name;
            // The entry's type, where the folder gives it, spares a stat
            // per file; a link or an unknown type is looked at through stat.
            // Only regular files count: a FIFO, device or socket named like
            // a database is no database, and opening one could wait forever.
            SFileStat fs;
            const bool file = e->d_type == DT_REG || ((e->d_type == DT_LNK || e->d_type == DT_UNKNOWN) &&
                                                      DefaultEnv().Stat(full, fs) == 0 && IsRegularMode(fs.Mode));
            if (file)
                files.push_back(full);
        }
        closedir(d);
    } else {
        files.push_back(path); // reported as an error by the work on it
    }
    // readdir gives no useful order; sorting fixes the indexes and with them the order of the
    // output.
    std::sort(files.begin(), files.end());
    return files;
}

unsigned JobsOf(const Args& a)
{
    const auto it = a.options.find("-j");
    // hardware_concurrency may return 0 when the number is unknown, hence the floor of 1.
    if (it == a.options.end())
        return std::max(1u, std::thread::hardware_concurrency());
    // More at once than this only waits for the disk and the cores.
    constexpr uint64_t kMaxJobs = 1024;
    const uint64_t n = ParseNumber(it->second, kMaxJobs, "N");
    if (n == 0)
        throw UsageError {"N out of range: " + it->second + " (1 or more files at once)"};
    return static_cast<unsigned>(n);
}

namespace {

// Writes the outputs in order and keeps the overall bar; the caller's
// thread alone uses it.
class CInOrder {
public:
    CInOrder(size_t count, bool progress) : m_count(count), m_bar(progress, "files") {}

    // Must be called in index order, since it prints at once. Each stream is flushed before the
    // other is written, so a file's stdout text comes before its stderr text on a shared terminal.
    void Write(const SFileOutput& o)
    {
        m_bar.Finish(); // the bar's line is cleared before output reaches the terminal
        if (!o.out.empty()) {
            std::fwrite(o.out.data(), 1, o.out.size(), stdout);
            std::fflush(stdout);
        }
        if (!o.err.empty()) {
            std::fwrite(o.err.data(), 1, o.err.size(), stderr);
            std::fflush(stderr);
        }
        m_worst = std::max(m_worst, o.exit);
    }
    void Done(size_t done) { m_bar.Update(done, m_count); }
    int Worst() const { return m_worst; }

private:
    size_t m_count;
    CProgressBar m_bar;
    int m_worst = 0;
};

// The failure line of a file whose work could not run at all.
SFileOutput Failed(uint32_t code, const std::string& text)
{
    SFileOutput o;
    o.err = "error " + std::to_string(code) + ": " + text + "\n";
    o.exit = 1;
    return o;
}

// Takes f over and closes it; a null f gives an empty string.
std::string ReadAll(std::FILE* f)
{
    std::string s;
    if (!f)
        return s;
    // A child writing through the inherited descriptor moved the shared file offset, so reading
    // has to start over from the beginning.
    std::rewind(f);
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        s.append(buf, n);
    std::fclose(f);
    return s;
}

} // namespace

namespace {

// One file's output as a worker sends it: index, exit status, the lengths
// of stdout's and stderr's text (8 bytes each, this machine's order), then
// the texts.
void PutFrame(std::string& frame, size_t index, const SFileOutput& o)
{
    // The status goes through uint32_t so that a negative one is not widened to 64 bits of sign;
    // the reader casts it back the same way. With 5 bytes of stdout and no stderr the frame is 32
    // + 5 + 0 = 37 bytes.
    const uint64_t head[4] = {index, static_cast<uint64_t>(static_cast<uint32_t>(o.exit)), o.out.size(), o.err.size()};
    frame.assign(reinterpret_cast<const char*>(head), sizeof head);
    frame += o.out;
    frame += o.err;
}

// write may take only part of the bytes or be interrupted by a signal, so it goes on from what was
// put until nothing is left.
bool WriteAll(int fd, const std::string& bytes)
{
    for (size_t put = 0; put < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.data() + put, bytes.size() - put);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        put += static_cast<size_t>(n);
    }
    return true;
}

} // namespace

// Worker k handles files k, k + n, k + 2n and so on: with 10 files and 4 workers, worker 0 gets 0,
// 4 and 8. The split is fixed before the forks, so workers need no word from the parent.
int RunInWorkers(size_t count, unsigned jobs, bool progress, const std::function<SFileOutput(size_t)>& work)
{
    struct SWorker {
        pid_t pid = -1;
        int fd = -1;
        std::string buffer;
    };
    // No more workers than files, and 0 jobs counts as 1. With no files there are no workers and
    // the loop below ends at once.
    const size_t n = std::min<size_t>(std::max(1u, jobs), count);
    std::vector<SWorker> workers(n);
    std::vector<SFileOutput> results(count);
    std::vector<char> ready(count, 0);
    size_t done = 0;
    // Fills only results that have not arrived, so it can be run over every index without
    // replacing a real one or counting a file twice in done.
    auto failAt = [&](size_t i, uint32_t code) {
        if (!ready[i]) {
            results[i] = Failed(code, CliResultText(code));
            ready[i] = 1;
            ++done;
        }
    };
    // Text still in stdio's buffers would be copied into each child and could come out twice.
    std::fflush(stdout);
    std::fflush(stderr);
    for (size_t k = 0; k < n; ++k) {
        int fds[2];
        if (::pipe(fds) != 0) {
            const uint32_t code = FileErrorCode(errno);
            for (size_t i = k; i < count; i += n)
                failAt(i, code);
            continue;
        }
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(fds[0]);
            // Read ends of earlier workers' pipes were inherited by the fork. Kept open here, they
            // would hide from those workers that the parent has gone.
            for (const SWorker& w : workers)
                if (w.fd >= 0)
                    ::close(w.fd);
            std::string frame;
            for (size_t i = k; i < count; i += n) {
                SFileOutput o;
                // An exception must not leave this block: it would unwind into the child's copy of
                // the caller's code.
                try {
                    o = work(i);
                } catch (const std::exception& e) {
                    o = Failed(kErrFramework, e.what());
                }
                PutFrame(frame, i, o);
                if (!WriteAll(fds[1], frame))
                    ::_exit(1);
            }
            ::_exit(0);
        }
        ::close(fds[1]);
        // The parent's write end is closed by now, before the next fork can inherit it. Otherwise
        // the pipe would not reach its end when the worker exits, and poll would wait on.
        if (pid < 0) {
            const uint32_t code = FileErrorCode(errno);
            ::close(fds[0]);
            for (size_t i = k; i < count; i += n)
                failAt(i, code);
            continue;
        }
        workers[k].pid = pid;
        workers[k].fd = fds[0];
    }
    CInOrder order(count, progress);
    size_t written = 0;
    std::vector<char> buf(1 << 16);
    for (;;) {
        // A result waits here until those before it are out: file 2 finished first is held until 0
        // and 1 are written.
        while (written < count && ready[written])
            order.Write(results[written++]);
        order.Done(done);
        std::vector<pollfd> polls;
        std::vector<size_t> of;
        for (size_t k = 0; k < n; ++k)
            if (workers[k].fd >= 0) {
                polls.push_back({workers[k].fd, POLLIN, 0});
                of.push_back(k);
            }
        if (polls.empty())
            break;
        if (::poll(polls.data(), polls.size(), -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        for (size_t p = 0; p < polls.size(); ++p) {
            // A closed pipe also sets revents (POLLHUP); the read below then returns 0 and retires
            // the worker.
            if (polls[p].revents == 0)
                continue;
            SWorker& w = workers[of[p]];
            const ssize_t got = ::read(w.fd, buf.data(), buf.size());
            if (got < 0 && errno == EINTR)
                continue;
            // Bytes of an unfinished frame stay unused in the buffer; the file they belong to is
            // marked failed after the loop.
            if (got <= 0) {
                ::close(w.fd);
                w.fd = -1;
                continue;
            }
            w.buffer.append(buf.data(), static_cast<size_t>(got));
            // Every whole frame that arrived.
            uint64_t head[4];
            // One read may bring several frames or a part of one, so what is incomplete stays in
            // the buffer for the next round.
            while (w.buffer.size() >= sizeof head) {
                // Copied out because the buffer's bytes need not be aligned for uint64_t.
                std::memcpy(head, w.buffer.data(), sizeof head);
                const size_t need = sizeof head + static_cast<size_t>(head[2]) + static_cast<size_t>(head[3]);
                if (w.buffer.size() < need)
                    break;
                const size_t i = static_cast<size_t>(head[0]);
                if (i < count && !ready[i]) {
                    SFileOutput& o = results[i];
                    o.out.assign(w.buffer, sizeof head, static_cast<size_t>(head[2]));
                    o.err.assign(w.buffer, sizeof head + static_cast<size_t>(head[2]), static_cast<size_t>(head[3]));
                    o.exit = static_cast<int>(static_cast<uint32_t>(head[1]));
                    ready[i] = 1;
                    ++done;
                }
                w.buffer.erase(0, need);
            }
        }
    }
    // Waiting before the pipes are drained could hang, as a worker blocked on a full pipe cannot
    // exit. The status is not used: a file counts as failed when its frame did not arrive.
    for (SWorker& w : workers) {
        if (w.pid <= 0)
            continue;
        int status = 0;
        while (::waitpid(w.pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    // A worker that ended before its last file (killed, say): those files
    // failed.
    for (size_t i = 0; i < count; ++i)
        failAt(i, kErrOther);
    while (written < count)
        order.Write(results[written++]);
    return order.Worst();
}

CSideFile::CSideFile() : m_file(std::tmpfile()) {}

CSideFile::~CSideFile()
{
    if (m_file)
        std::fclose(m_file);
}

// The path names this process's own descriptor. A forked child inherits it under the same number,
// so the path opens the same file there.
std::string CSideFile::Path() const
{
    return m_file ? "/proc/self/fd/" + std::to_string(fileno(m_file)) : std::string();
}

// Ownership passes to ReadAll, which closes the file; clearing m_file first keeps the destructor
// from closing it again. A second call gives an empty string.
std::string CSideFile::Take()
{
    std::FILE* f = m_file;
    m_file = nullptr;
    return ReadAll(f);
}

// Files are started in index order, the next one as soon as a child ends, so a slow file holds up
// one slot. When sides is given, each work gets a path to write to and the bytes land at its
// index. Only the low eight bits of work's result reach the parent.
int RunInProcesses(size_t count, unsigned jobs, bool progress,
                   const std::function<int(size_t, const std::string& side)>& work, std::vector<std::string>* sides)
{
    struct SChild {
        pid_t pid = -1;
        std::FILE* out = nullptr;
        std::FILE* err = nullptr;
        std::unique_ptr<CSideFile> side;
        bool ready = false;
        SFileOutput output;
    };
    if (sides)
        sides->assign(count, std::string());
    // Sized once and never grown: finish works out the index from the element's address, and
    // references into it must stay valid.
    std::vector<SChild> children(count);
    CInOrder order(count, progress);
    size_t next = 0, written = 0, running = 0, done = 0;
    // Called after the child was reaped, so its files are complete when they are read.
    auto finish = [&](SChild& c, int exit) {
        c.output.out = ReadAll(c.out);
        c.output.err = ReadAll(c.err);
        c.out = c.err = nullptr;
        if (c.side)
            (*sides)[static_cast<size_t>(&c - children.data())] = c.side->Take();
        c.side.reset();
        c.output.exit = exit;
        c.ready = true;
        ++done;
    };
    while (written < count) {
        while (running < std::max(1u, jobs) && next < count) {
            SChild& c = children[next];
            const size_t index = next++;
            // Each child's stdout and stderr go to files of their own, made
            // by tmpfile (no name anybody could guess or take).
            c.out = std::tmpfile();
            c.err = c.out ? std::tmpfile() : nullptr;
            if (sides)
                c.side = std::make_unique<CSideFile>();
            const std::string side = c.side ? c.side->Path() : std::string();
            std::fflush(stdout);
            std::fflush(stderr);
            // Without its temporary files a child is not started; -1 sends that case down the same
            // path as a failed fork.
            const pid_t pid = c.err && (!sides || c.side->Ok()) ? ::fork() : -1;
            if (pid == 0) {
                ::dup2(fileno(c.out), STDOUT_FILENO);
                ::dup2(fileno(c.err), STDERR_FILENO);
                int exit = 1;
                try {
                    exit = work(index, side);
                } catch (const std::exception& e) {
                    std::fprintf(stderr, "error %u: %s\n", static_cast<unsigned>(kErrFramework), e.what());
                }
                std::fflush(stdout);
                std::fflush(stderr);
                ::_exit(exit);
            }
            if (pid < 0) {
                const int e = errno != 0 ? errno : EMFILE;
                c.side.reset();
                if (c.out)
                    std::fclose(c.out);
                if (c.err)
                    std::fclose(c.err);
                c.out = c.err = nullptr;
                c.output = Failed(FileErrorCode(e), CliResultText(FileErrorCode(e)));
                // Ready without ever having run: the failure is printed in its turn and takes no
                // slot.
                c.ready = true;
                ++done;
                continue;
            }
            c.pid = pid;
            ++running;
        }
        while (written < count && children[written].ready)
            order.Write(children[written++].output);
        order.Done(done);
        if (written == count || running == 0)
            continue;
        int status = 0;
        // Reaps any child of this process, so the caller must have none of its own running that it
        // means to wait for.
        const pid_t pid = ::waitpid(-1, &status, 0);
        if (pid < 0) {
            if (errno == EINTR)
                continue;
            break; // no child left to wait for: cannot happen while one runs
        }
        // The ready check matters because the system may give a finished child's pid to a later
        // one.
        for (SChild& c : children)
            if (c.pid == pid && !c.ready) {
                --running;
                // A child ended by a signal gets 128 plus its number, as in a shell: SIGKILL (9)
                // gives 137.
                finish(c, WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
                break;
            }
    }
    return order.Worst();
}

} // namespace vlx
