// The screen and the settings store as the maintenance tool's commands see
// them. The dialog implements these with widgets and QSettings; the command
// line with stdout; tests with a recorder.
#pragma once

#include <cstdint>
#include <string>

namespace vlx {

enum class EMsgIcon { None, Stop, Exclamation };

class IToolUi {
public:
    virtual ~IToolUi() = default;
    // Appends text (which already ends in CR LF) to the log pane and brings
    // its last line into view.
    virtual void AppendToPane(const std::string& text) = 0;
    // Processes the events that are waiting, then returns.
    virtual void PumpMessages() = 0;
    virtual void SetProgressRange(uint32_t lo, uint32_t hi) = 0;
    virtual void SetProgressPos(uint32_t pos) = 0;
    virtual uint32_t GetProgressPos() const = 0;
    virtual void SetProgressStep(uint32_t step) = 0;
    // A message box with an OK button.
    virtual void ShowMessage(const std::string& text, EMsgIcon icon) = 0;
    // A Yes/No question without icon; true for Yes.
    virtual bool AskYesNo(const std::string& text) = 0;
    // The same question with a line of detail under it (what Yes does). A
    // screen without room for it asks the plain question.
    virtual bool AskYesNoDetailed(const std::string& text, const std::string& detail)
    {
        (void)detail;
        return AskYesNo(text);
    }
    // An error box: the system's line (stop icon) with the sentence that
    // explains it under it. A screen without room for it shows the line.
    virtual void ShowError(const std::string& text, const std::string& explanation)
    {
        (void)explanation;
        ShowMessage(text, EMsgIcon::Stop);
    }
    // A screen with room for more than the system's lines (the dialog)
    // gets end-of-run summaries, statistics folded to one line unless it
    // asks for them whole, progress over the whole run and questions before
    // a set is worked on. The command line keeps its lines as they are.
    virtual bool WantsDetails() const { return false; }
    virtual bool WantsFullStats() const { return true; }
    // Progress over the whole run: file (from 1) of files, permille done
    // weighted by the files' sizes, seconds left (-1 while not known yet).
    // files 0: the run is over.
    virtual void ShowOverallProgress(uint32_t file, uint32_t files, uint32_t permille, int64_t secondsLeft)
    {
        (void)file, (void)files, (void)permille, (void)secondsLeft;
    }
    // An OK box with a detail text under its line.
    virtual void ShowMessageDetailed(const std::string& text, const std::string& detail, EMsgIcon icon)
    {
        (void)detail;
        ShowMessage(text, icon);
    }
    // An error that waiting may cure (a file in use): the error box with a
    // "Wait and retry" choice; true when the user wants to wait.
    virtual bool AskWaitAndRetry(const std::string& text, const std::string& explanation)
    {
        ShowError(text, explanation);
        return false;
    }
    // An open-file dialog; returns the chosen full path or "" on cancel.
    // filter uses the "Description|pattern;pattern|...||" notation.
    virtual std::string ChooseFile(const std::string& filter, const std::string& initialFolder) = 0;
    // Opens a file with the desktop's associated program; a screen that
    // finds no program for it says so and shows the file's full path.
    virtual void OpenWithDesktop(const std::string& path) = 0;
    virtual void Beep() = 0;
    // The states of the "Seq&uential Mode" and "&Expert Mode..." check boxes.
    virtual int SequentialModeBox() const = 0;
    virtual int ExpertModeBox() const = 0;
};

class ISettings {
public:
    virtual ~ISettings() = default;
    virtual int ReadInt(const std::string& section, const std::string& name, int def) = 0;
    virtual std::string ReadString(const std::string& section, const std::string& name, const std::string& def) = 0;
    virtual void WriteString(const std::string& section, const std::string& name, const std::string& value) = 0;
};

} // namespace vlx
