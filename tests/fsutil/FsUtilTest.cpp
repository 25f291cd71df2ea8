/*
 * Checks the path, file size, disk space and temp file helpers against the real file system, with
 * Windows-style names treated as plain strings on a POSIX system. Small guard classes change
 * process-wide state, namely the environment and the current folder, and undo it at the end of a
 * scope, so tests do not affect one another. Guards are destroyed in reverse order, so a folder
 * must be created before the guard that enters it. Many checks preset an output to an odd value,
 * which shows whether a call wrote to it or left it alone.
 */
#include "FsUtil.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using vlx::fs::AddTrailingSeparator;
using vlx::fs::CreateTempFileName;
using vlx::fs::GetFileSize64;
using vlx::fs::GetFreeDiskSpace;
using vlx::fs::GetTempFolder;
using vlx::fs::IsUncPath;
using vlx::fs::SplitPath;

// The root folder already ends in a slash and gets no second one. If getcwd fails, the result is a
// lone slash.
std::string CurrentFolderWithSlash()
{
    char buf[4096];
    std::string cwd = ::getcwd(buf, sizeof buf) != nullptr ? buf : "";
    if (cwd.empty() || cwd.back() != '/')
        cwd += '/';
    return cwd;
}

// A scratch folder under the temp folder, removed with everything in it.
class ScratchFolder {
public:
    // mkdtemp overwrites the X characters in place, so it needs a writable buffer with its own
    // terminator. On failure the path stays empty, which tests assert against before they use it.
    ScratchFolder()
    {
        std::string pattern = GetTempFolder() + "fsutiltest.XXXXXX";
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back('\0');
        if (::mkdtemp(buf.data()) != nullptr)
            path_ = buf.data();
    }
    // The error code overload keeps file errors from being thrown out of the destructor, and an
    // empty path means there is nothing to remove.
    ~ScratchFolder()
    {
        std::error_code ec;
        if (!path_.empty())
            std::filesystem::remove_all(path_, ec);
    }
    const std::string& Path() const { return path_; }

private:
    std::string path_;
};

// Sets or clears an environment variable for one scope and puts the old value back.
class EnvOverride {
public:
    // The old value is copied before the change, because the pointer from getenv may no longer
    // hold after setenv. A null value clears the variable.
    EnvOverride(const char* name, const char* value) : name_(name)
    {
        if (const char* old = std::getenv(name))
            old_ = old;
        if (value != nullptr)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~EnvOverride()
    {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

private:
    // Only the pointer is kept, so the name must outlive the guard; string literals do.
    const char* name_;
    // Empty when the variable was not set, which differs from being set to an empty string; the
    // destructor restores either state.
    std::optional<std::string> old_;
};

// Makes a folder the current one for one scope and returns to the old one.
class WorkingFolder {
public:
    // The old folder is stored before chdir runs. If the change fails, the destructor leaves the
    // current folder alone.
    explicit WorkingFolder(const std::string& folder) : old_(CurrentFolderWithSlash())
    {
        entered_ = ::chdir(folder.c_str()) == 0;
    }
    ~WorkingFolder()
    {
        if (entered_ && ::chdir(old_.c_str()) != 0)
            std::abort(); // later tests would run in a folder about to be deleted
    }
    bool Entered() const { return entered_; }

private:
    std::string old_;
    bool entered_ = false;
};

struct SplitCase {
    std::string path;
    std::string drive, folder, base, ext;
};

TEST(FsUtilTest, PathStringsAreTakenApartForEveryKindOfName)
{
    // The separator added follows the kind the path already uses, a path that ends in one is
    // unchanged, and an empty path stays empty instead of turning into a root.
    const struct {
        std::string in, out;
    } separatorCases[] = {
        {"C:\\data", "C:\\data\\"},
        {"dir/sub", "dir/sub/"},
        {"C:\\data\\", "C:\\data\\"},
        {"dir/sub/", "dir/sub/"},
        {"", ""},
        {"\\\\server\\share", "\\\\server\\share\\"},
    };
    for (const auto& c : separatorCases) {
        std::string path = c.in;
        AddTrailingSeparator(path);
        EXPECT_EQ(path, c.out) << "AddTrailingSeparator(\"" << c.in << "\")";
    }

    const std::string cwd = CurrentFolderWithSlash();
    // With a drive letter, the folder keeps its outer separators. With a UNC name, server and
    // share form the drive part and the folder loses them. Only the last dot starts the extension,
    // a dot in a folder name does not count, and relative slash paths are completed with the
    // current folder.
    const SplitCase splitCases[] = {
        {"C:\\data\\main.zud", "C:", "\\data\\", "main", ".zud"},
        {"C:\\DATA\\MAIN.ZUD", "C:", "\\DATA\\", "MAIN", ".ZUD"},
        {"C:\\data/sub\\x.y", "C:", "\\data/sub\\", "x", ".y"},
        {"\\\\server\\share\\db\\main.zud", "\\\\server\\share\\", "db", "main", ".zud"},
        {"\\\\server\\share\\a\\b\\c.d.e", "\\\\server\\share\\", "a\\b", "c.d", ".e"},
        {"\\\\server\\share\\main.zud", "\\\\server\\share\\", "", "main", ".zud"},
        {"  \\\\server\\share\\main.zud  ", "\\\\server\\share\\", "", "main", ".zud"},
        {"\\\\server\\share", "\\\\server\\share", "", "", ""},
        {"/data/x/archive.old.zud", "", "/data/x/", "archive.old", ".zud"},
        {"/data/v1.2/readme", "", "/data/v1.2/", "readme", ""},
        {"/data/./x/../main.zud", "", "/data/", "main", ".zud"},
        {"archive.old.zud", "", cwd, "archive.old", ".zud"},
        {"sub/main.zud", "", cwd + "sub/", "main", ".zud"},
    };
    for (const SplitCase& c : splitCases) {
        // Parts expected to be empty must really be written, since the preset would otherwise
        // remain.
        std::string drive = "?", folder = "?", base = "?", ext = "?";
        SplitPath(c.path, &drive, &folder, &base, &ext);
        EXPECT_EQ(drive, c.drive) << c.path;
        EXPECT_EQ(folder, c.folder) << c.path;
        EXPECT_EQ(base, c.base) << c.path;
        EXPECT_EQ(ext, c.ext) << c.path;
    }
    // Outputs the caller does not want may be null.
    std::string ext;
    SplitPath("C:\\data\\main.zud", nullptr, nullptr, nullptr, &ext);
    EXPECT_EQ(ext, ".zud");

    // Two backslashes are needed, after optional blanks or tabs. Forward slashes do not count as
    // UNC.
    const struct {
        std::string path;
        bool unc;
    } uncCases[] = {
        {"\\\\server\\share", true}, {" \t\\\\server\\share", true}, {"\\server", false},
        {"C:\\data", false},         {"//server/share", false},      {"", false},
        {"   ", false},
    };
    for (const auto& c : uncCases)
        EXPECT_EQ(IsUncPath(c.path), c.unc) << "IsUncPath(\"" << c.path << "\")";
}

TEST(FsUtilTest, UncRestWithoutSeparatorIsFolderOnlyWhenItExists)
{
    // Here a UNC name is an ordinary relative file name, so a folder literally
    // named "\\srv\shr\db" in the current folder stands in for a share folder.
    ScratchFolder scratch;
    ASSERT_FALSE(scratch.Path().empty());
    // Declared after the scratch folder, so the process leaves that folder before it is deleted.
    WorkingFolder inScratch(scratch.Path());
    ASSERT_TRUE(inScratch.Entered());
    ASSERT_EQ(::mkdir("\\\\srv\\shr\\db", 0700), 0);

    std::string folder = "?", base = "?";
    // The rest after the share has no separator, so the string alone cannot tell a folder from a
    // file. The existing folder makes "db" the folder part; "nodb" below does not exist and
    // becomes the base name.
    SplitPath("\\\\srv\\shr\\db", nullptr, &folder, &base, nullptr);
    EXPECT_EQ(folder, "db");
    EXPECT_EQ(base, "");

    SplitPath("\\\\srv\\shr\\nodb", nullptr, &folder, &base, nullptr);
    EXPECT_EQ(folder, "");
    EXPECT_EQ(base, "nodb");
}

TEST(FsUtilTest, FileSizeIsSixtyFourBitAndMissingFileLeavesOutputAlone)
{
    ScratchFolder scratch;
    ASSERT_FALSE(scratch.Path().empty());

    uint64_t size = 12345;
    EXPECT_FALSE(GetFileSize64(scratch.Path() + "/missing.zud", size));
    EXPECT_EQ(size, 12345u);

    // Sparse, so it costs no disk space; 2^32 is the first size that needs the high part.
    const std::string big = scratch.Path() + "/big.zud";
    const int fd = ::open(big.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    // The low 32 bits of this size are all zero, so a result cut to 32 bits would be 0.
    ASSERT_EQ(::ftruncate(fd, 4294967296LL), 0);
    ::close(fd);
    ASSERT_TRUE(GetFileSize64(big, size));
    EXPECT_EQ(size, 4294967296ULL);
}

TEST(FsUtilTest, FreeDiskSpaceForReachableAndUnreachablePaths)
{
    uint64_t freeBytes = 0;
    ASSERT_TRUE(GetFreeDiskSpace(GetTempFolder(), freeBytes));
    EXPECT_GT(freeBytes, 0u);

    // A file not created yet is answered from the folder it would go into.
    uint64_t forMissing = 0;
    ASSERT_TRUE(GetFreeDiskSpace(GetTempFolder() + "no/such/folder/main.zud", forMissing));
    EXPECT_GT(forMissing, 0u);

    // A drive-letter name cannot be reached from this system.
    uint64_t untouched = 777;
    // A failed query must leave the output as it was.
    EXPECT_FALSE(GetFreeDiskSpace("Q:\\nowhere\\main.zud", untouched));
    EXPECT_EQ(untouched, 777u);
}

TEST(FsUtilTest, TempFileNamesAreFreshEmptyFilesWithTheShortPrefix)
{
    ScratchFolder scratch;
    ASSERT_FALSE(scratch.Path().empty());

    std::string first, second;
    // Only the first three letters of a longer prefix are used, so the X of "ZUTX" is dropped.
    ASSERT_TRUE(CreateTempFileName(scratch.Path() + "/", "ZUTX", first));
    ASSERT_TRUE(CreateTempFileName(scratch.Path(), "ZUT", second)); // no trailing separator
    EXPECT_NE(first, second);
    for (const std::string& name : {first, second}) {
        // A search limited to position 0, which makes it a test for the beginning of the name.
        EXPECT_EQ(name.rfind(scratch.Path() + "/ZUT", 0), 0u) << name;
        // Three letters of the prefix and mkstemp's six characters (which
        // may themselves begin with an X).
        EXPECT_EQ(name.size(), scratch.Path().size() + 1 + 3 + 6) << name;
        uint64_t size = 99;
        ASSERT_TRUE(GetFileSize64(name, size)) << name;
        EXPECT_EQ(size, 0u) << name;
    }

    std::string out = "unchanged";
    // A missing folder and an empty folder name both fail, and neither touches the output.
    EXPECT_FALSE(CreateTempFileName(scratch.Path() + "/missing", "ZUT", out));
    EXPECT_FALSE(CreateTempFileName("", "ZUT", out));
    EXPECT_EQ(out, "unchanged");
}

TEST(FsUtilTest, TempFolderHonoursTmpdirWithExactlyOneTrailingSlash)
{
    {
        // Each case has its own scope, so the old value is back before the next override saves it.
        EnvOverride env("TMPDIR", "/var/scratch");
        EXPECT_EQ(GetTempFolder(), "/var/scratch/");
    }
    {
        // Several trailing slashes are reduced to one.
        EnvOverride env("TMPDIR", "/var/scratch//");
        EXPECT_EQ(GetTempFolder(), "/var/scratch/");
    }
    {
        // An empty variable is treated like an unset one, so the result is not a bare slash.
        EnvOverride env("TMPDIR", "");
        EXPECT_EQ(GetTempFolder(), "/tmp/");
    }
    {
        EnvOverride env("TMPDIR", nullptr);
        EXPECT_EQ(GetTempFolder(), "/tmp/");
    }
}

} // namespace
