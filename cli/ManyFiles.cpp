#include "ManyFiles.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <exception>
#include <memory>
#include <mutex>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "Progress.h"

namespace vlx {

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

std::vector<std::string> DatabaseFilesOf(const std::string& path)
{
    SFileStat st;
    if (DefaultEnv().Stat(path, st) < 0 || !st.IsFolder)
        return {path};
    std::vector<std::string> files;
    if (DIR* d = opendir(path.c_str())) {
        while (const dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            SFileStat fs;
            const std::string full = path + (path.back() == '/' ? "" : "/") + name;
            if (HasDatabaseExtension(name) && DefaultEnv().Stat(full, fs) == 0 && !fs.IsFolder)
                files.push_back(full);
        }
        closedir(d);
    } else {
        files.push_back(path); // reported as an error by the work on it
    }
    std::sort(files.begin(), files.end());
    return files;
}

unsigned JobsOf(const Args& a)
{
    const auto it = a.options.find("-j");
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

std::string ReadAll(std::FILE* f)
{
    std::string s;
    if (!f)
        return s;
    std::rewind(f);
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        s.append(buf, n);
    std::fclose(f);
    return s;
}

} // namespace

int RunInThreads(size_t count, unsigned jobs, bool progress, const std::function<SFileOutput(size_t)>& work)
{
    std::vector<SFileOutput> results(count);
    std::vector<char> ready(count, 0);
    std::mutex mutex;
    std::condition_variable changed;
    std::atomic<size_t> next {0};
    size_t done = 0;
    auto worker = [&] {
        for (size_t i; (i = next.fetch_add(1)) < count;) {
            SFileOutput o;
            try {
                o = work(i);
            } catch (const std::exception& e) {
                o = Failed(kErrFramework, e.what());
            }
            {
                std::lock_guard<std::mutex> g(mutex);
                results[i] = std::move(o);
                ready[i] = 1;
                ++done;
            }
            changed.notify_one();
        }
    };
    std::vector<std::thread> threads;
    const size_t n = std::min<size_t>(std::max(1u, jobs), count);
    for (size_t t = 0; t < n; ++t)
        threads.emplace_back(worker);
    CInOrder order(count, progress);
    size_t written = 0;
    while (written < count) {
        std::vector<SFileOutput> now;
        size_t doneNow;
        {
            std::unique_lock<std::mutex> lock(mutex);
            const size_t seen = done;
            changed.wait(lock, [&] { return ready[written] || done != seen; });
            for (; written + now.size() < count && ready[written + now.size()];)
                now.push_back(std::move(results[written + now.size()]));
            doneNow = done;
        }
        for (const SFileOutput& o : now)
            order.Write(o);
        written += now.size();
        order.Done(doneNow);
    }
    for (std::thread& t : threads)
        t.join();
    return order.Worst();
}

CSideFile::CSideFile() : m_file(std::tmpfile()) {}

CSideFile::~CSideFile()
{
    if (m_file)
        std::fclose(m_file);
}

std::string CSideFile::Path() const
{
    return m_file ? "/proc/self/fd/" + std::to_string(fileno(m_file)) : std::string();
}

std::string CSideFile::Take()
{
    std::FILE* f = m_file;
    m_file = nullptr;
    return ReadAll(f);
}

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
    std::vector<SChild> children(count);
    CInOrder order(count, progress);
    size_t next = 0, written = 0, running = 0, done = 0;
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
        const pid_t pid = ::waitpid(-1, &status, 0);
        if (pid < 0) {
            if (errno == EINTR)
                continue;
            break; // no child left to wait for: cannot happen while one runs
        }
        for (SChild& c : children)
            if (c.pid == pid && !c.ready) {
                --running;
                finish(c, WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
                break;
            }
    }
    return order.Worst();
}

} // namespace vlx
