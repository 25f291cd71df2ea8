// The tool's commands among other programs: a database set with a file in
// use, foreign files, a failed rebuild, the damaged original in the pane,
// leftover temporary files, and a refused close that keeps the log going.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "RecordingUi.h"

namespace vlx::test {
namespace {

using SharingCommand = ToolTest;

// The extensions of one set in the order in which they are built and compared; the index ties each
// file to its saved bytes.
const char* const kExts[] = {".ZUC", ".ZUD", ".ZUT", ".ZUP"};

// Checks that locking covers the whole set up front. Choosing main.zud brings in its three
// siblings, so one busy sibling must stop both writing commands with the in-use error.
TEST_F(SharingCommand, AFourFileSetWithAFileInUseIsRefusedBeforeAnyFileChanges)
{
    std::vector<std::vector<uint8_t>> before;
    for (const char* ext : kExts) {
        BuildDb(dir / (std::string("main") + ext), 4);
        before.push_back(ReadBytes(dir / (std::string("main") + ext)));
    }
    const std::string inUse = "An error ocurred: 17022. The database is in use by another program.";
    // The lock is on the last file of the list. A command that checked each file just before
    // working on it could already have rewritten the first three.
    HeldLock other(dir / "main.ZUP", LOCK_EX);
    ui.choices = {dir / "main.zud"};
    EXPECT_EQ(tool.OnOptimize(), kErrInUse);
    ui.choices = {dir / "main.zud"};
    EXPECT_EQ(tool.OnDiagnosis(), kErrInUse);
    for (size_t i = 0; i < 4; ++i)
        EXPECT_EQ(ReadBytes(dir / (std::string("main") + kExts[i])), before[i]) << kExts[i];
    ASSERT_GE(ui.boxes.size(), 2u);
    EXPECT_EQ(ui.boxes[0], (RecordingUi::Box {inUse, EMsgIcon::Stop}));
    EXPECT_EQ(ui.boxes[1], (RecordingUi::Box {inUse, EMsgIcon::Stop}));
    for (const auto& b : ui.boxes)
        EXPECT_NE(b.text, "Finished!");
    // The pane never reaches the opening line, so the refusal comes before any database is opened.
    EXPECT_EQ(CountPaneLines("Opening database..."), 0u);

    // Test Read is read-only: beside a reader it runs.
    other.Release();
    // The exclusive lock had to go first, as it excludes a shared one. Test Read gets along with a
    // shared lock on the very file it reads.
    HeldLock reader(dir / "main.ZUP", LOCK_SH);
    ui.choices = {dir / "main.ZUP"};
    EXPECT_EQ(tool.OnTestRead(), kOk);
}

TEST_F(SharingCommand, AForeignFileIsLeftAsItIsByEveryCommand)
{
    std::string text;
    // Gives 1590 bytes, well above the 106 of a newly created database, so the file is not simply
    // too short.
    for (int i = 0; i < 30; ++i)
        text += "A text file that happens to carry a database's name.\n";
    const std::string notes = dir / "Notes.zud";
    WriteBytes(notes, std::vector<uint8_t>(text.begin(), text.end()));
    ui.expertBox = 1;
    // The three commands have the same signature, so a member pointer can run them in turn. Each
    // has to fail on the file's identity and leave neither a log nor a .damaged copy beside it.
    for (auto command : {&CZUTools::OnOptimize, &CZUTools::OnDiagnosis, &CZUTools::OnTestRead}) {
        ui.choices = {notes};
        EXPECT_EQ((tool.*command)(), kErrBadId);
        EXPECT_EQ(ReadText(notes), text);
        EXPECT_FALSE(Exists(notes + ".log"));
        EXPECT_FALSE(Exists(notes + ".damaged"));
    }
    // Temporary files share the prefix ZUT with the tool's own log, which is therefore the one
    // name exempted.
    for (const std::string& name : dir.List())
        EXPECT_FALSE(name.compare(0, 3, "ZUT") == 0 && name != "ZUTOOLS.LOG") << name;
}

TEST_F(SharingCommand, AFailedRebuildEndsWithItsErrorAndNeverFinished)
{
    const std::string db = dir / "main.zud";
    BuildDb(db, 10);
    const auto before = ReadBytes(db);
    CFaultEnv env;
    env.FailAt(kOpRename, 1, ENOSPC, true); // the backup link, and any rename
    tool.SetEnv(env);
    ui.expertBox = 1;
    ui.choices = {db};
    // The rebuild is done but cannot be put in place, so the command reports the rename error and
    // the database keeps its old bytes.
    EXPECT_EQ(tool.OnOptimize(), kErrRename);
    // Exactly one box: the error takes the place of the closing message and is not followed by it.
    ASSERT_EQ(ui.boxes.size(), 1u);
    EXPECT_EQ(ui.boxes[0], (RecordingUi::Box {"An error ocurred: 17011", EMsgIcon::Stop}));
    EXPECT_EQ(ReadBytes(db), before);
    for (const std::string& name : dir.List())
        EXPECT_FALSE(name.compare(0, 3, "ZUT") == 0 && name != "ZUTOOLS.LOG") << name;
}

TEST_F(SharingCommand, TheDamagedOriginalIsNamedInThePaneAndTheToolLog)
{
    const std::string db = dir / "main.zud";
    BuildDb(db, 10);
    PatchBytes(db, 40, {0x77});
    // Read after the patch, because the kept copy must equal the damaged state and not the healthy
    // one.
    const auto damaged = ReadBytes(db);
    ui.choices = {db};
    EXPECT_EQ(tool.OnTestRead(), kErrChecksum);
    const std::string line = "The damaged original is kept as " + db + ".damaged";
    // Once only: the path must not be repeated for every error found.
    EXPECT_EQ(CountPaneLines(line), 1u);
    EXPECT_EQ(ReadBytes(db + ".damaged"), damaged);
    bool logged = false;
    // Log texts carry their kind in front, here "I" for information. The loop searches all entries
    // because the position of the line is not fixed.
    for (const std::string& t : ToolTexts())
        logged = logged || t == "I " + line;
    EXPECT_TRUE(logged);
}

TEST_F(SharingCommand, StartRemovesLeftoverTempFilesThatNoLiveRunHolds)
{
    // Starting with ZUT is not enough to be removed: ZUTOTHER.txt has to survive, as does the
    // tool's log.
    for (const char* name : {"ZUTab12cd", "ZUTab12cd.idx", "ZUTlive01", "ZUTlive01.idx", "ZUTOTHER.txt", "other"})
        WriteBytes(dir / name, {1, 2, 3});
    // Both files of the pair are locked, as a live run would hold them, and stay so until the test
    // ends.
    HeldLock run(dir / "ZUTlive01", LOCK_EX), runIdx(dir / "ZUTlive01.idx", LOCK_EX);
    RecordingUi ui2;
    MemorySettings settings2;
    // A second tool is needed because the clean-up belongs to Initialise, and the files were
    // created after the fixture's tool had started.
    CZUTools second(ui2, settings2);
    second.Initialise();
    EXPECT_FALSE(Exists(dir / "ZUTab12cd"));
    EXPECT_FALSE(Exists(dir / "ZUTab12cd.idx"));
    for (const char* name : {"ZUTlive01", "ZUTlive01.idx", "ZUTOTHER.txt", "other", "ZUTOOLS.LOG"})
        EXPECT_TRUE(Exists(dir / name)) << name;
}

TEST_F(SharingCommand, ARefusedCloseKeepsTheLogGoingAndTheEndFinishesIt)
{
    const std::string db = dir / "main.zud";
    BuildDb(db, 3);
    ui.expertBox = 1;
    ui.choices = {db};
    bool refused = false;
    // Runs inside the command whenever it pumps messages. The flag ends the requests after the
    // first refusal, so the busy box is not shown again at each pump.
    ui.onPump = [&] {
        if (!refused)
            refused = !tool.CloseRequest();
    };
    EXPECT_EQ(tool.OnTestRead(), kOk);
    EXPECT_TRUE(refused);
    // The busy box is in front because it appears while the command runs, ahead of the command's
    // closing box.
    EXPECT_EQ(ui.boxes.front().text, "Application is busy. Wait!");
    auto texts = ToolTexts();
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts.back(), "I Finished") << "the command went on logging";
    for (const std::string& t : texts)
        EXPECT_NE(t, "I Vellorix Tools finished");
    // The same request succeeds once no command is running, and only then is the finishing line
    // written.
    EXPECT_TRUE(tool.CloseRequest());
    texts = ToolTexts();
    EXPECT_EQ(texts.back(), "I Vellorix Tools finished");
}

} // namespace
} // namespace vlx::test
