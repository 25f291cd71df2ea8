// Opening files at names someone else may control, and making outside names
// visible in one line.
#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "SafeFile.h"
#include "TestUtil.h"
#include "VEKLogfile.h"

namespace vlx::test {
namespace {

// Checks that hostile names and texts can neither redirect a file being opened nor break up a log.
// Control characters are turned into visible escapes, OpenOwnFile is taken through creation,
// appending and truncation, and CVEKLogfile is then tested for the same two properties: one line
// per entry, and refusal of a symbolic link. The file tests work in a ScratchDir and judge by the
// bytes left on disk.
TEST(EscapeControls, ControlCharactersBecomeVisibleAndNothingElseChanges)
{
    struct Case {
        std::string in, out;
    };
    // The explicit length 5 keeps the NUL and the x behind it, which a plain literal would lose.
    // Backslashes are not doubled and bytes from 0x80 up pass unchanged, so UTF-8 names stay
    // readable.
    const Case cases[] = {
        {"/tmp/plain name.zud", "/tmp/plain name.zud"},
        {"a\nb", "a\\nb"},
        {"a\r\nb", "a\\r\\nb"},
        {"tab\there", "tab\\there"},
        {std::string("nul\0x", 5), "nul\\x00x"},
        {"\x1b[31mred\x7f", "\\x1B[31mred\\x7F"},
        {"C:\\data\\main.zud", "C:\\data\\main.zud"},
        {"gr\xC3\xBC\xC3\x9F", "gr\xC3\xBC\xC3\x9F"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(EscapeControls(c.in), c.out);
}

TEST(OpenOwnFile, CreatesNewFilesAndReusesOwnOnesTruncatingOnlyWhenAsked)
{
    ScratchDir dir;
    const std::string path = dir / "f";
    // The mask is process-wide, so it is pinned for this one call and put back at once. With 027,
    // a creation mode of 0666 ends as 0640.
    const mode_t old = ::umask(027);
    int fd = OpenOwnFile(path, O_WRONLY, false, nullptr);
    ::umask(old);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "abc", 3), 3);
    ::close(fd);
    struct stat st {};
    ASSERT_EQ(0, ::stat(path.c_str(), &st));
    EXPECT_EQ(st.st_mode & 0777, 0640u) << "new files follow the umask";

    // Without O_APPEND the write would start at offset 0 and leave "dbc".
    fd = OpenOwnFile(path, O_WRONLY | O_APPEND, false, nullptr);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "d", 1), 1);
    ::close(fd);
    EXPECT_EQ(ReadText(path), "abcd");

    fd = OpenOwnFile(path, O_WRONLY, true, nullptr);
    ASSERT_GE(fd, 0);
    ::close(fd);
    EXPECT_EQ(ReadText(path), "");
}

TEST(LogfileTest, AnEntryIsOneLineWhateverItsText)
{
    ScratchDir dir;
    CVEKLogfile log;
    ASSERT_TRUE(log.Open(dir / "t.log"));
    // The text after the line break imitates a complete entry; if the break were written raw, a
    // reader could not tell it from a real one.
    log.AddInformal("Testing database /tmp/x\n2026-12-16 06:52:33 L1 E zutoolsDlg(1): forged", 2, 1, "zutoolsDlg");
    log.AddError(30002u, "open /tmp/a\rb", 2, "vekblobdb");
    log.Close();
    const std::string text = ReadText(dir / "t.log");
    size_t lines = 0;
    for (char c : text)
        lines += c == '\n';
    EXPECT_EQ(lines, 2u) << text;
    EXPECT_NE(text.find("/tmp/x\\n2026-12-16 06:52:33 L1 E zutoolsDlg(1): forged\n"), std::string::npos) << text;
    EXPECT_NE(text.find("open /tmp/a\\rb\n"), std::string::npos) << text;
}

TEST(LogfileTest, ARefusedLogLeavesItsNameAsItWas)
{
    ScratchDir dir;
    WriteBytes(dir / "victim", {'v'});
    ASSERT_EQ(0, ::symlink((dir / "victim").c_str(), (dir / "link.log").c_str()));
    CVEKLogfile log;
    EXPECT_FALSE(log.Open(dir / "link.log"));
    EXPECT_EQ(log.GetRefusal(), "it is a symbolic link");
    // A refused log stays closed, so the entry is dropped and the link's target keeps its single
    // byte.
    EXPECT_FALSE(log.AddInformal("x", 1, 1, "zutoolsDlg"));
    EXPECT_EQ(ReadText(dir / "victim"), "v");

    WriteBytes(dir / "own.log", std::vector<uint8_t>(2000, 'x'));
    // 2000 bytes exceed the limit of 1000, so Open itself empties the file; nothing is logged
    // before the check.
    ASSERT_TRUE(log.Open(dir / "own.log", 1000));
    EXPECT_EQ(log.GetRefusal(), "");
    log.Close();
    EXPECT_EQ(ReadText(dir / "own.log"), "") << "an oversized log of ours starts afresh";
}

} // namespace
} // namespace vlx::test
