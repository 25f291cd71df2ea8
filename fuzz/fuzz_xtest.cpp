// The X Test record scan over whatever the file holds.
#include "FuzzInput.h"
#include "ToolUi.h"
#include "ZUTools.h"

namespace {

// Stands in for the user: questions are answered with no, output is dropped, and a file choice
// yields the path in `file`.
class CQuietUi : public vlx::IToolUi {
public:
    // Set this before each command; ChooseFile returns it however often it is called.
    std::string file;
    void AppendToPane(const std::string&) override {}
    void PumpMessages() override {}
    void SetProgressRange(uint32_t, uint32_t) override {}
    void SetProgressPos(uint32_t) override {}
    uint32_t GetProgressPos() const override { return 0; }
    void SetProgressStep(uint32_t) override {}
    void ShowMessage(const std::string&, vlx::EMsgIcon) override {}
    bool AskYesNo(const std::string&) override { return false; }
    std::string ChooseFile(const std::string&, const std::string&) override { return file; }
    void OpenWithDesktop(const std::string&) override {}
    void Beep() override {}
    int SequentialModeBox() const override { return 0; }
    int ExpertModeBox() const override { return 0; }
};

// Hands back the caller's default for each read and drops writes, so a run does not depend on
// settings stored on the machine.
class CNoSettings : public vlx::ISettings {
public:
    int ReadInt(const std::string&, const std::string&, int def) override { return def; }
    std::string ReadString(const std::string&, const std::string&, const std::string& def) override { return def; }
    void WriteString(const std::string&, const std::string&, const std::string&) override {}
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Static, so one tool serves all inputs of the process; ui and settings come first because the
    // tool is built on them.
    static CQuietUi ui;
    static CNoSettings settings;
    static vlx::CZUTools tool(ui, settings);
    ui.file = fuzz::Lay(data, size);
    tool.OnXTest();
    return 0;
}
