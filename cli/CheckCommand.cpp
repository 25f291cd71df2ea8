// check: verifies database files without writing a byte.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <dirent.h>

#include "CliCommon.h"
#include "Json.h"
#include "ManyFiles.h"
#include "Progress.h"
#include "Verify.h"
#include "ZUTools.h"

namespace vlx {
namespace {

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

// One file's check, as its lines.
SFileOutput CheckOne(const std::string& file, const SVerifyOptions& opt, bool json)
{
    const SVerifyResult r = VerifyDatabase(file, opt);
    SFileOutput o;
    if (json) {
        std::string line = "{\"file\": " + JsonString(file) + ", \"verdict\": \"" + VerdictName(r.Verdict) +
                           "\", \"records\": " + std::to_string(r.Records) + ", \"findings\": [";
        for (size_t i = 0; i < r.Findings.size(); ++i)
            line += (i ? ", " : "") + JsonString(r.Findings[i]);
        o.out = line + "]}\n";
    } else {
        // The dialog's Check shows the same lines.
        for (const std::string& line : CZUTools::CheckLines(file, r))
            o.out += line + "\n";
    }
    o.exit = ExitFor(r.Verdict);
    return o;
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
    const unsigned jobs = JobsOf(a);
    // The files in the order they are reported, and in place of a PATH that
    // holds no database file that PATH, which is said on stderr there.
    struct SItem {
        std::string file;
        std::string emptyPath;
    };
    std::vector<SItem> items;
    for (const std::string& path : a.positional) {
        const std::vector<std::string> of = DatabaseFilesOf(path);
        if (of.empty())
            items.push_back({std::string(), path});
        for (const std::string& file : of)
            items.push_back({file, std::string()});
    }
    // A folder without a database file is no success: nothing was checked.
    auto nothingIn = [](const std::string& path) {
        SFileOutput o;
        o.err = "zutools-cli check: " + path + " holds no database file (.zud, .zuc, .zut or .zup)\n";
        o.exit = 4;
        return o;
    };
    if (jobs > 1 && items.size() > 1)
        return RunInWorkers(items.size(), jobs, ProgressWanted(a), [&](size_t i) {
            return items[i].file.empty() ? nothingIn(items[i].emptyPath) : CheckOne(items[i].file, opt, json);
        });
    // One at a time: each file with a bar of its own.
    int worst = 0;
    for (const SItem& item : items) {
        SFileOutput o;
        if (item.file.empty()) {
            o = nothingIn(item.emptyPath);
        } else {
            SVerifyOptions one = opt;
            CProgressBar bar(ProgressWanted(a), "check " + NameOf(item.file));
            one.Progress = [&bar](uint64_t done, uint64_t total) { bar.Update(done, total); };
            o = CheckOne(item.file, one, json);
        }
        std::fputs(o.out.c_str(), stdout);
        std::fflush(stdout);
        std::fputs(o.err.c_str(), stderr);
        worst = std::max(worst, o.exit);
    }
    return worst;
}

} // namespace vlx
