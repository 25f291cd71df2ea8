// check: verifies database files without writing a byte.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <dirent.h>

#include "CliCommon.h"
#include "Json.h"
#include "Progress.h"
#include "Verify.h"
#include "ZUTools.h"

namespace vlx {
namespace {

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

// The files a PATH stands for: a folder's database files in name order, or
// the path itself.
std::vector<std::string> FilesOf(const std::string& path)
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
        files.push_back(path); // reported as an error by the check itself
    }
    std::sort(files.begin(), files.end());
    return files;
}

int ExitFor(EVerdict v)
{
    switch (v) {
    case EVerdict::kOk: return 0;
    case EVerdict::kDamaged:
    case EVerdict::kInterrupted: return 1;
    case EVerdict::kInUse: return 3;
    case EVerdict::kNotADatabase:
    case EVerdict::kError: return 4;
    }
    return 4;
}

} // namespace

int CmdCheck(const Args& a)
{
    if (a.positional.empty())
        throw UsageError {"missing PATH"};
    SVerifyOptions opt;
    opt.Quick = a.Has("--quick");
    opt.WaitSeconds = WaitSeconds(a);
    const bool json = a.Has("--json");
    int worst = 0;
    for (const std::string& path : a.positional) {
        const std::vector<std::string> files = FilesOf(path);
        // A folder without a database file is no success: nothing was checked.
        if (files.empty()) {
            std::fprintf(stderr, "zutools-cli check: %s holds no database file (.zud, .zuc, .zut or .zup)\n",
                         path.c_str());
            worst = std::max(worst, 4);
            continue;
        }
        for (const std::string& file : files) {
            SVerifyResult r;
            {
                CProgressBar bar(ProgressWanted(a), "check " + NameOf(file));
                opt.Progress = [&bar](uint64_t done, uint64_t total) { bar.Update(done, total); };
                r = VerifyDatabase(file, opt);
            }
            if (json) {
                std::string line = "{\"file\": " + JsonString(file) + ", \"verdict\": \"" + VerdictName(r.Verdict) +
                                   "\", \"records\": " + std::to_string(r.Records) + ", \"findings\": [";
                for (size_t i = 0; i < r.Findings.size(); ++i)
                    line += (i ? ", " : "") + JsonString(r.Findings[i]);
                std::printf("%s]}\n", line.c_str());
            } else {
                // The dialog's Check shows the same lines.
                for (const std::string& line : CZUTools::CheckLines(file, r))
                    std::printf("%s\n", line.c_str());
            }
            std::fflush(stdout);
            worst = std::max(worst, ExitFor(r.Verdict));
        }
    }
    return worst;
}

} // namespace vlx
