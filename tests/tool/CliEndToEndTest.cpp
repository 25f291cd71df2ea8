// zutools-cli running the internal test commands and a diagnosis one after
// the other on the scratch database, as a support engineer would.
#include <cstdlib>
#include <string>
#include <sys/wait.h>

#include "RecordingUi.h"

namespace vlx::test {
namespace {

TEST(CliEndToEnd, CreateDbTestDbThenDiagnoseLeavesAHealthyDatabase)
{
    const char* cli = std::getenv("VLX_CLI");
    if (!cli || !*cli)
        GTEST_SKIP() << "VLX_CLI is not set (ctest sets it)";
    ScratchDir dir;
    const std::string env = "TMPDIR='" + dir.path() + "' XDG_CONFIG_HOME='" + dir.path() + "/config' ";
    const auto run = [&](const std::string& args) {
        const std::string cmd = env + "'" + cli + "' " + args + " >>'" + dir.path() + "/out.txt' 2>&1";
        const int status = std::system(cmd.c_str());
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    EXPECT_EQ(run("createdb --records 20000"), 0) << ReadText(dir / "out.txt");
    EXPECT_EQ(run("testdb"), 0) << ReadText(dir / "out.txt");
    EXPECT_EQ(run("diagnose '" + dir.path() + "/zutools.dat' --expert"), 0) << ReadText(dir / "out.txt");

    std::string report = ReadText(dir / "zutoolsdiag.txt");
    while (!report.empty() && (report.back() == '\n' || report.back() == '\r'))
        report.pop_back();
    const std::string healthy = "Database is healthy!";
    ASSERT_GE(report.size(), healthy.size());
    EXPECT_EQ(report.substr(report.size() - healthy.size()), healthy) << report;
    const std::string log = ReadText(dir / "ZUTOOLS.LOG");
    EXPECT_EQ(log.find("Buffer invalid"), std::string::npos);
    EXPECT_NE(log.find("Vellorix Tools finished"), std::string::npos);
}

} // namespace
} // namespace vlx::test
