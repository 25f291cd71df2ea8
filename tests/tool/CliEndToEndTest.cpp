// zutools-cli running the internal test commands and a diagnosis one after
// the other on the scratch database, as a support engineer would.
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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

// The way the fault was found: in a world-writable, sticky temp folder,
// links at the tool log's and the scratch database's names point at two
// victims; createdb must touch neither and say why it stopped.
TEST(CliEndToEnd, CreateDbRefusesLinksPlantedAtTheFixedNames)
{
    const char* cli = std::getenv("VLX_CLI");
    if (!cli || !*cli)
        GTEST_SKIP() << "VLX_CLI is not set (ctest sets it)";
    ScratchDir dir;
    ASSERT_EQ(0, ::chmod(dir.path().c_str(), 01777));
    WriteBytes(dir / "victim.txt", {'o', 'n', 'e'});
    WriteBytes(dir / "victim2.txt", {'t', 'w', 'o'});
    ASSERT_EQ(0, ::symlink((dir / "victim.txt").c_str(), (dir / "ZUTOOLS.LOG").c_str()));
    ASSERT_EQ(0, ::symlink((dir / "victim2.txt").c_str(), (dir / "zutools.dat").c_str()));
    const std::string cmd = "TMPDIR='" + dir.path() + "' XDG_CONFIG_HOME='" + dir.path() + "/config' '" + cli +
                            "' createdb --records 10 >'" + dir.path() + "/out.txt' 2>'" + dir.path() + "/err.txt'";
    const int status = std::system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(ReadText(dir / "victim.txt"), "one");
    EXPECT_EQ(ReadText(dir / "victim2.txt"), "two");
    EXPECT_EQ(ReadText(dir / "out.txt"), "Refused to write " + dir.path() + "/ZUTOOLS.LOG: it is a symbolic link\n"
                                         "Refused to write " + dir.path() + "/zutools.dat: it is a symbolic link\n");
    EXPECT_EQ(ReadText(dir / "err.txt"), "error 30040: file error: Too many levels of symbolic links\n");
}

} // namespace
} // namespace vlx::test
