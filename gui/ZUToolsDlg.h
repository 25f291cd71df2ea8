// CZUToolsDlg: the "Vellorix Database Tools" dialog. It lays out the
// controls from dialog units, implements the tool's screen with widgets and
// runs the shared commands of CZUTools on a worker thread: every call of
// the screen interface from there is carried out on the window's thread
// (questions wait for their answer), so the window repaints and answers
// while a command runs, and Cancel (or Escape) stops it.
#pragma once

#include <QDialog>
#include <QMessageBox>
#include <QPointer>
#include <QRect>
#include <QSettings>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "ToolUi.h"
#include "ZUTools.h"

class QCheckBox;
class QLabel;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;

namespace vlx {

// The settings store through QSettings: organisation "Quintafy",
// application "Vellorix/3/ZUTools".
class CQtSettings : public ISettings {
public:
    CQtSettings();
    int ReadInt(const std::string& section, const std::string& name, int def) override;
    std::string ReadString(const std::string& section, const std::string& name, const std::string& def) override;
    void WriteString(const std::string& section, const std::string& name, const std::string& value) override;

private:
    QSettings m_settings;
};

class CZUToolsDlg : public QDialog, public IToolUi {
    Q_OBJECT
public:
    explicit CZUToolsDlg(ISettings& settings, QWidget* parent = nullptr);
    ~CZUToolsDlg() override;

    CZUTools& Tool() { return m_tool; }
    // True from a command's start until its worker has ended.
    bool IsRunning() const { return m_running; }

    // Test seams: the file dialog and the desktop "open" can be replaced
    // (Opener returns false when no program took the file).
    std::function<QString(const QString& filter, const QString& folder)> FileChooser;
    std::function<bool(const QString& path)> Opener;
    // Runs on the worker thread whenever a command pumps messages.
    std::function<void()> WorkerPump;
    // Where "Save Log..." writes ("" cancels).
    std::function<QString()> SaveChooser;
    // The folder chosen for rebuilds' temporary files ("" cancels).
    std::function<QString(const QString& current)> FolderChooser;

    // Databases handed over (command line, drop): files or folders. The next
    // command works on them instead of asking for a file.
    void HandOver(const QStringList& paths);
    QStringList HandedOver() const { return m_handed; }
    // The pane's transcript into path; false when it could not be written.
    bool SaveLog(const QString& path);
    void SaveLogAs();
    void ClearLog();
    void ChooseWorkFolder();
    void SetFullStats(bool full) { m_fullStats = full; }
    // The text beside the bar while a run is under way ("" otherwise).
    QString OverallText() const { return m_overallText; }

    // Controls, by their ids.
    QPushButton* Button(int id) const;
    QCheckBox* SequentialBox() const { return m_sequential; }
    QCheckBox* ExpertBox() const { return m_expert; }
    QPlainTextEdit* Pane() const { return m_pane; }
    QProgressBar* Progress() const { return m_progress; }
    QLabel* Status() const { return m_status; }
    QPushButton* CancelButton() const { return m_cancel; }

    // IToolUi
    void AppendToPane(const std::string& text) override;
    void PumpMessages() override;
    void SetProgressRange(uint32_t lo, uint32_t hi) override;
    void SetProgressPos(uint32_t pos) override;
    uint32_t GetProgressPos() const override;
    void SetProgressStep(uint32_t step) override;
    void ShowMessage(const std::string& text, EMsgIcon icon) override;
    bool AskYesNo(const std::string& text) override;
    bool AskYesNoDetailed(const std::string& text, const std::string& detail) override;
    void ShowError(const std::string& text, const std::string& explanation) override;
    std::string ChooseFile(const std::string& filter, const std::string& initialFolder) override;
    void OpenWithDesktop(const std::string& path) override;
    void Beep() override;
    int SequentialModeBox() const override;
    int ExpertModeBox() const override;
    bool WantsDetails() const override { return true; }
    bool WantsFullStats() const override { return m_fullStats; }
    void ShowOverallProgress(uint32_t file, uint32_t files, uint32_t permille, int64_t secondsLeft) override;
    void ShowMessageDetailed(const std::string& text, const std::string& detail, EMsgIcon icon) override;
    bool AskWaitAndRetry(const std::string& text, const std::string& explanation) override;

    // Converts a "Description|patterns|...||" filter to Qt's notation.
    static QString QtFilter(const std::string& filter);

public slots:
    void ShowAbout();
    void reject() override;
    void accept() override;

protected:
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    void Layout();
    // Places the controls for the current size: the pane and the progress
    // bar take what the window has beyond its smallest size.
    void PlaceControls();
    // Runs a command on the worker thread with the command buttons disabled,
    // so that a click cannot start a second command on the same files.
    void Run(int id, const std::function<void()>& command);
    // The pane's own menu and the window's: the log's actions.
    void AddLogActions(QMenu& menu);
    // Escape while idle: true when the window may end (nothing to lose, or
    // the user agreed to lose the transcript).
    bool MayDiscardTranscript();
    void RestoreGeometry();
    // On the window's thread, once the worker has ended.
    void CommandEnded();
    void Cancel();
    // A request to end the dialog while a command runs.
    void EndWhileRunning(bool titleBar);
    // Runs f on the window's thread and waits for it there.
    template <class F>
    auto OnUi(F&& f) const -> decltype(f());
    // Carries out f on the window's thread without waiting.
    template <class F>
    void Post(F&& f);
    bool OpenFile(const QString& path);
    void ShowNotOpened(const QString& path);

    CZUTools m_tool;
    ISettings& m_settings;
    std::thread m_worker;
    bool m_running = false;
    // Set while the dialog is being destroyed: questions then get their
    // default answer without a box.
    std::atomic<bool> m_closing {false};
    // The dialog ends once the running command has stopped.
    bool m_endWhenStopped = false;
    bool m_titleBarEnd = false;
    // The last position set, as the commands see it, and whether an update
    // of the bar is on its way to the window's thread.
    std::atomic<uint32_t> m_position {0};
    std::atomic<bool> m_positionPosted {false};
    // The close-while-busy box while it is open: a box of the command
    // itself, or its end, takes its place.
    QPointer<QMessageBox> m_busyBox;
    void CloseBusyBox();
    // One OK box on the window's thread; explanation (may be empty) goes under the text.
    void ShowBox(const std::string& text, const std::string& explanation, QMessageBox::Icon icon);
    std::map<QWidget*, QRect> m_baseRects;
    QSize m_baseSize;
    QPushButton* m_cancel = nullptr;
    QPlainTextEdit* m_pane = nullptr;
    QProgressBar* m_progress = nullptr;
    QLabel* m_status = nullptr;
    QCheckBox* m_sequential = nullptr;
    QCheckBox* m_expert = nullptr;
    std::map<int, QPushButton*> m_buttons;
    std::vector<QWidget*> m_statics;
    std::map<int, bool> m_enabledBefore;
    int m_lastCommand = 0;
    // Whether the pane follows its end, and whether the dialog itself moves it.
    bool m_followEnd = true;
    bool m_following = false;
    bool m_fullStats = false;
    QStringList m_handed;
    // The overall progress of a run, while one is shown on the bar.
    bool m_overall = false;
    QString m_overallText;
    uint32_t m_rangeLo = 0;
    uint32_t m_rangeHi = 100;
};

// The application icon, drawn so that no image file is needed.
QIcon AppIcon();

} // namespace vlx
