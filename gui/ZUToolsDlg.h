// CZUToolsDlg: the "Vellorix Database Tools" dialog. It lays out the
// controls from dialog units, implements the tool's screen with widgets and
// runs the shared commands of CZUTools.
#pragma once

#include <QDialog>
#include <QSettings>
#include <functional>
#include <memory>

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

    // Test seams: the file dialog and the desktop "open" can be replaced.
    std::function<QString(const QString& filter, const QString& folder)> FileChooser;
    std::function<void(const QString& path)> Opener;

    // Controls, by their ids.
    QPushButton* Button(int id) const;
    QCheckBox* SequentialBox() const { return m_sequential; }
    QCheckBox* ExpertBox() const { return m_expert; }
    QPlainTextEdit* Pane() const { return m_pane; }
    QProgressBar* Progress() const { return m_progress; }
    QLabel* Status() const { return m_status; }

    // IToolUi
    void AppendToPane(const std::string& text) override;
    void PumpMessages() override;
    void SetProgressRange(uint32_t lo, uint32_t hi) override;
    void SetProgressPos(uint32_t pos) override;
    uint32_t GetProgressPos() const override;
    void SetProgressStep(uint32_t step) override;
    void ShowMessage(const std::string& text, EMsgIcon icon) override;
    bool AskYesNo(const std::string& text) override;
    std::string ChooseFile(const std::string& filter, const std::string& initialFolder) override;
    void OpenWithDesktop(const std::string& path) override;
    void Beep() override;
    int SequentialModeBox() const override;
    int ExpertModeBox() const override;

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

private:
    void Layout();
    // Runs a command with the command buttons disabled, so that a click
    // cannot start a second command on the same files.
    void Run(const std::function<void()>& command);

    CZUTools m_tool;
    QPlainTextEdit* m_pane = nullptr;
    QProgressBar* m_progress = nullptr;
    QLabel* m_status = nullptr;
    QCheckBox* m_sequential = nullptr;
    QCheckBox* m_expert = nullptr;
    std::map<int, QPushButton*> m_buttons;
    std::vector<QWidget*> m_statics;
    uint32_t m_lo = 0;
    bool m_running = false;
};

// The application icon, drawn so that no image file is needed.
QIcon AppIcon();

} // namespace vlx
