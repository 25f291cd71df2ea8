// The zutools dialog driven as a user drives it, on the offscreen platform:
// its controls, the commands behind the buttons with their message boxes,
// the busy guard on closing, the About box and the log pane.
#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QContextMenuEvent>
#include <QGroupBox>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollBar>
#include <QTextBlock>
#include <QTimer>
#include <QMimeData>
#include <QProcess>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QtTest>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <sys/file.h>

#include "DbFormat.h"
#include "TestUtil.h"
#include "ZUToolsDlg.h"

using vlx::CZUToolsDlg;

namespace {

// Control ids of the dialog.
constexpr int kOptimize = 1000;
constexpr int kOpenLog = 1004;
constexpr int kDiagnosis = 1005;
constexpr int kTestRead = 1006;
constexpr int kSequential = 1011;
constexpr int kExpert = 1014;
constexpr int kCreateDb = 1016;
constexpr int kTestDb = 1017;
constexpr int kXTest = 1018;
constexpr int kCheck = 1019;
constexpr int kClose = 2;

// The buttons that start a command. commandRunsWithBoxes expects them all disabled while a
// command's box is up and all enabled once it is idle. Open Logfile and Close are left out because
// they start no worker.
const int kCommandButtons[] = {kDiagnosis, kOptimize, kTestRead, kCheck, kCreateDb, kTestDb, kXTest};

// Compared word for word with the box's text in endRequestWhileBusy, so a changed wording in the
// dialog has to be changed here too.
const char* const kBusyText = "Application is busy. Wait!";
const char* const kToolFinished = "Vellorix Tools finished";

// The settings store kept in memory, so that no test touches the user's.
class CMemSettings : public vlx::ISettings {
public:
    // Values are kept as text, so a number goes through std::stoi: "-1" gives -1, while text
    // without a leading number would throw. A missing key gives def, which is how the tests reach
    // the dialog's own defaults.
    int ReadInt(const std::string& section, const std::string& name, int def) override
    {
        auto it = values.find(section + "/" + name);
        return it == values.end() ? def : std::stoi(it->second);
    }
    std::string ReadString(const std::string& section, const std::string& name, const std::string& def) override
    {
        auto it = values.find(section + "/" + name);
        return it == values.end() ? def : it->second;
    }
    void WriteString(const std::string& section, const std::string& name, const std::string& value) override
    {
        values[section + "/" + name] = value;
    }

    // Public so that a test can seed it before OpenDialog and read after close what the dialog has
    // stored. The key is section, slash and name, for example "Settings/InternalMode".
    std::map<std::string, std::string> values;
};

// Drops each '&', so "Open &Logfile..." becomes "Open Logfile...". The argument is a copy, which
// leaves the widget's own text as it is.
QString Plain(QString text)
{
    return text.remove('&');
}

// What a modal box showed.
struct SBox {
    // Describe fills this in two ways: detail and icon are set for message boxes, hasPixmap for
    // other dialogs. The fields that do not apply keep their defaults.
    QString title;
    QString text;
    QString detail; // a message box's informative text
    QStringList buttons; // without mnemonics
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    bool hasPixmap = false;
};

// Answers the modal boxes (and context menus) that open while it lives:
// records each box, runs OnBox while the box is still up, then clicks No
// (or Yes when asked to), else OK. It keeps polling while a hook or a box
// runs a nested event loop, so boxes opened from inside a box are answered
// as well.
class CBoxAnswerer : public QObject {
public:
    // Polling starts here, but a poll runs only when an event loop turns. The answerer therefore
    // has to exist before the action that opens a box: a modal box blocks the test's own code
    // until something closes it.
    explicit CBoxAnswerer(bool answerYes = false) : m_yes(answerYes) { Schedule(); }

    // Called once per box, after it is recorded and before it is answered, so the hook sees the
    // state of the dialog while the box is still up.
    std::function<void(const SBox&)> OnBox;
    // When set, the hook takes over the menu and must close it or pick an item, since Poll looks
    // at each menu once. Without a hook the menu is just closed.
    std::function<void(QMenu*)> OnMenu;
    QList<SBox> boxes;
    // A button to click, when a box has one of this text.
    QString prefer;

private:
    // Name of a dynamic property set on the widget itself. The mark goes away with the widget, so
    // a later box that happens to get the same address still counts as new.
    static constexpr const char* kSeen = "vlxAnswered";

    void Schedule()
    {
        // With this as the context object, a shot still pending when the answerer is destroyed is
        // dropped and does not call into a dead object.
        QTimer::singleShot(5, this, [this] { Poll(); });
    }

    void Poll()
    {
        // The next poll is booked before anything is handled. A hook or a click below may run a
        // nested event loop; if the booking came last, a box opened in that loop would find no
        // poll pending and would block the test for good.
        Schedule();
        // Popups come first: while a menu is open it takes the input, so modal dialogs wait until
        // a later poll finds no popup.
        if (auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget())) {
            if (!menu->property(kSeen).toBool()) {
                // Marked before the hook runs, because polls go on during the hook and would
                // otherwise hand it the same menu again.
                menu->setProperty(kSeen, true);
                if (OnMenu)
                    OnMenu(menu);
                else
                    menu->close();
            }
            return;
        }
        // A QPointer because OnBox may get the dialog closed and deleted; it then reads as null
        // and the second check leaves before anything touches the dead dialog.
        QPointer<QDialog> dlg = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        if (!dlg || dlg->property(kSeen).toBool())
            return;
        dlg->setProperty(kSeen, true);
        // Recorded before the hook and the answer, so the list keeps the order in which boxes
        // appeared and holds a box even when the hook itself makes it go away.
        boxes.append(Describe(dlg));
        if (OnBox)
            OnBox(boxes.last());
        if (!dlg)
            return;
        // A dialog without any button that Answer knows is rejected, so that an unexpected box
        // ends up in the boxes list for the test to compare and does not hang the run.
        if (QAbstractButton* answer = Answer(dlg))
            answer->click();
        else
            dlg->reject();
    }

    // A message box gives up its parts through its own interface. Any other dialog, such as the
    // About box, is read from its child widgets: the label texts are joined with line breaks and a
    // label with a picture sets hasPixmap.
    static SBox Describe(QDialog* dlg)
    {
        SBox box;
        box.title = dlg->windowTitle();
        if (auto* mb = qobject_cast<QMessageBox*>(dlg)) {
            box.text = mb->text();
            box.detail = mb->informativeText();
            box.icon = mb->icon();
            for (QAbstractButton* b : mb->buttons())
                box.buttons << Plain(b->text());
            return box;
        }
        QStringList texts;
        for (QLabel* label : dlg->findChildren<QLabel*>()) {
            // Labels without text are skipped, so a label that only holds a picture adds no blank
            // line to the joined text.
            if (!label->text().isEmpty())
                texts << label->text();
            if (!label->pixmap().isNull())
                box.hasPixmap = true;
        }
        box.text = texts.join('\n');
        for (QAbstractButton* b : dlg->findChildren<QAbstractButton*>())
            box.buttons << Plain(b->text());
        return box;
    }

    // Picks in this order: the button named by prefer, Yes if the answerer was made for it, No,
    // then a button reading "OK". With prefer set to "Wait and Retry", a closing "Finished!" box
    // has no such button and falls through to OK.
    QAbstractButton* Answer(QDialog* dlg) const
    {
        for (QAbstractButton* b : dlg->findChildren<QAbstractButton*>())
            if (!prefer.isEmpty() && Plain(b->text()) == prefer)
                return b;
        if (auto* mb = qobject_cast<QMessageBox*>(dlg)) {
            if (m_yes && mb->button(QMessageBox::Yes))
                return mb->button(QMessageBox::Yes);
            if (mb->button(QMessageBox::No))
                return mb->button(QMessageBox::No);
        }
        // Searched by text over the children, which also works for dialogs that are no QMessageBox
        // and so have no standard buttons to ask for.
        for (QAbstractButton* b : dlg->findChildren<QAbstractButton*>())
            if (Plain(b->text()) == "OK")
                return b;
        return nullptr;
    }

    bool m_yes;
};

// Holds a command's worker at its Nth pump of messages until Release, so
// that the test acts while the command is known to run.
class CWorkerPause {
public:
    // Must be made before the command is started, since pumps are counted from the moment the hook
    // is in place. The count starts at 1: with at = 3 the worker passes two pumps and is held in
    // the third.
    CWorkerPause(CZUToolsDlg& dlg, int at) : m_dlg(dlg)
    {
        dlg.WorkerPump = [this, at] {
            // Compared for equality, so pumps after the held one pass straight through and the
            // worker is held once per pause.
            if (++m_pumps != at)
                return;
            m_held = true;
            // 40000 naps of 1 ms bound the hold to a little over 40 s. If the test never releases
            // it, the worker goes on by itself and does not block the process forever.
            for (int i = 0; i < 40000 && !m_release; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        };
    }
    ~CWorkerPause()
    {
        // The order matters: let the worker go, wait until it has ended, then take the hook away.
        // The hook uses this object's members and runs on the worker's thread, so it may not be
        // cleared or outlived while a command can still call it.
        m_release = true;
        QTRY_VERIFY_WITH_TIMEOUT(!m_dlg.IsRunning(), 50000);
        m_dlg.WorkerPump = nullptr;
    }
    // Processes the window's events until the worker is held.
    bool WaitHeld() { return QTest::qWaitFor([this] { return m_held.load(); }, 50000); }
    // Separate from the destructor so that a test can first make its request while the worker is
    // held and then let it go on. Releasing twice does no harm.
    void Release() { m_release = true; }

private:
    CZUToolsDlg& m_dlg;
    // Atomic because the worker's thread and the test's thread share them: the worker counts and
    // reports the hold, the test sets the release.
    std::atomic<int> m_pumps {0};
    std::atomic<bool> m_held {false};
    std::atomic<bool> m_release {false};
};

// The ways a user asks the dialog to go away.
enum ERoute { kTitleBar, kCloseButton, kEscape };

// The three routes are kept apart because the dialog treats them differently: in these tests the
// title bar route logs the tool's end and the Close button does not, and Escape during a command
// cancels without a box.
void RequestEnd(CZUToolsDlg& dlg, int route)
{
    switch (route) {
    case kTitleBar: dlg.close(); break;
    case kCloseButton: dlg.Button(kClose)->click(); break;
    case kEscape: QTest::keyClick(&dlg, Qt::Key_Escape); break;
    }
}

QStringList PaneLines(const CZUToolsDlg& dlg)
{
    // The empty pane is a case of its own, since splitting an empty string gives a list with one
    // empty line and not an empty list.
    const QString text = dlg.Pane()->toPlainText();
    return text.isEmpty() ? QStringList() : text.split('\n');
}

// The messages of the tool log, without stamp and source.
QStringList LogMessages(const std::string& path)
{
    QStringList out;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        // The message begins after the first "): " of a line, three characters long, hence at + 3.
        // A line such as "x (y): started" gives "started"; a line without the mark is kept whole.
        const size_t at = line.find("): ");
        out << QString::fromStdString(at == std::string::npos ? line : line.substr(at + 3));
    }
    return out;
}

QString Q(const std::string& s)
{
    return QString::fromStdString(s);
}

// Clicks a command's button and waits until the command's worker has ended.
void RunCommand(CZUToolsDlg& dlg, int button)
{
    // The click has to start the worker before it returns, because the wait ends at once when
    // IsRunning is false. The wait processes events, so boxes are shown and answered meanwhile.
    // Tests that must act in the middle of a command use CWorkerPause.
    QTest::mouseClick(dlg.Button(button), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(!dlg.IsRunning(), 50000);
}

} // namespace

// Qt Test runs the private slots in the order they are declared and feeds each test the rows of
// its _data slot. init runs before every row, so each row starts with a fresh folder and empty
// settings.
class DialogTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();

    void testButtonsFollowInternalMode_data();
    void testButtonsFollowInternalMode();
    void controlsCarryTheirTexts_data();
    void controlsCarryTheirTexts();
    void windowPaneAndStatus();
    void controlsDoNotOverlap();
    void logPathHasOneSeparator_data();
    void logPathHasOneSeparator();

    void commandRunsWithBoxes_data();
    void commandRunsWithBoxes();
    void endRequestWhileBusy_data();
    void endRequestWhileBusy();
    void endRequestWhileIdle_data();
    void endRequestWhileIdle();
    void enterDoesNothing_data();
    void enterDoesNothing();
    void aboutBox_data();
    void aboutBox();

    void appendError_data();
    void appendError();
    void progressCallbackShows_data();
    void progressCallbackShows();
    void lastLineStaysInView();

    void cancelStopsLongCommand_data();
    void cancelStopsLongCommand();
    void windowAnswersWhileWorkerIsBusy();
    void errorBoxesExplain_data();
    void errorBoxesExplain();
    void diagnosisSaysWhatItFound();
    void unopenedFileShowsItsPath_data();
    void unopenedFileShowsItsPath();
    void windowResizesAndRemembersItsSize();

    void setIsCheckedWholeBeforeAnyChange_data();
    void setIsCheckedWholeBeforeAnyChange();
    void summaryTellsWhatTheRunDid();
    void overallProgressWeighsBySize();
    void checkLooksWithoutWriting();
    void chooserFindsDatabasesInAnyCase();
    void handedOverDatabasesNeedNoChooser();
    void singleFileOutsideExpertModeIsOffered_data();
    void singleFileOutsideExpertModeIsOffered();
    void waitAndRetryWaitsForTheHolder();
    void rebuildFolderCanBeChosen();
    void keyboardAndFocus();
    void paneSavesClearsAndSeparatesRuns();
    void windowPlaceIsRemembered();

private:
    // A shown dialog whose temp folder is this test's folder.
    std::unique_ptr<CZUToolsDlg> OpenDialog();
    // Makes a folder under m_base and returns its path. The name may hold slashes.
    std::string NewFolder(const std::string& name);

    // TMPDIR as it was before the tests. m_hadTmp tells an unset variable from an empty one, so
    // that cleanupTestCase can put back exactly what it found.
    std::string m_oldTmp;
    bool m_hadTmp = false;
    std::string m_base;
    std::string m_dir;
    // Number of rows started so far. It names the row's folder, so "t" + m_count is the last part
    // of m_dir, and tests build subfolders from it.
    int m_count = 0;
    // Shared by all dialogs of a row, which is how a second dialog finds what the first one
    // stored. It belongs to the test object and outlives the dialogs that work on it.
    CMemSettings m_settings;
};

void DialogTest::initTestCase()
{
    // Copied into m_oldTmp right away, because the pointer from getenv need not stay good once
    // init calls setenv.
    const char* tmp = std::getenv("TMPDIR");
    m_hadTmp = tmp != nullptr;
    m_oldTmp = tmp ? tmp : "";
    // An unset and an empty TMPDIR both fall back to /tmp. The six X at the end are what mkdtemp
    // demands.
    std::string tmpl = (tmp && *tmp ? std::string(tmp) : std::string("/tmp")) + "/vlxguiXXXXXX";
    // mkdtemp writes the chosen name over the X in place, so it needs the string's writable
    // buffer, and m_base must be taken after the call.
    QVERIFY(::mkdtemp(tmpl.data()) != nullptr);
    m_base = tmpl;
}

void DialogTest::cleanupTestCase()
{
    if (m_hadTmp)
        ::setenv("TMPDIR", m_oldTmp.c_str(), 1);
    else
        ::unsetenv("TMPDIR");
    // With the error_code form a file that cannot be removed does not throw out of the clean-up.
    std::error_code ec;
    std::filesystem::remove_all(m_base, ec);
}

std::string DialogTest::NewFolder(const std::string& name)
{
    const std::string dir = m_base + "/" + name;
    // Makes missing parents as well and accepts a folder that is already there, so "t4/x" works
    // whether or not "t4" exists.
    std::filesystem::create_directories(dir);
    return dir;
}

void DialogTest::init()
{
    // TMPDIR is changed before the test makes its dialog, because the dialog's temp folder follows
    // from it. A folder per row keeps the log and the databases of one row away from the next.
    m_dir = NewFolder("t" + std::to_string(++m_count));
    ::setenv("TMPDIR", m_dir.c_str(), 1);
    // Without this a window size or an InternalMode stored in one row would change how the next
    // row's dialog starts.
    m_settings.values.clear();
}

std::unique_ptr<CZUToolsDlg> DialogTest::OpenDialog()
{
    // Settings and files the dialog reads when it starts have to be in place before this call. The
    // hooks, such as FileChooser, are set by the tests on the returned dialog.
    auto dlg = std::make_unique<CZUToolsDlg>(m_settings);
    // Never hand a file to the desktop from a test.
    dlg->Opener = [](const QString&) { return true; };
    // Shown and exposed before it is handed out, because the tests read visibility, geometry and
    // paint events, which a hidden window does not give.
    dlg->show();
    if (!QTest::qWaitForWindowExposed(dlg.get()))
        qWarning("dialog not exposed");
    return dlg;
}

// ---- Controls and start-up

void DialogTest::testButtonsFollowInternalMode_data()
{
    // The rows cover the default and the rule that 0 hides the test buttons while the other values
    // tried, -1 and 1, show them.
    QTest::addColumn<QString>("value"); // empty: not in the settings
    QTest::addColumn<bool>("shown");
    QTest::newRow("absent") << QString() << false;
    QTest::newRow("0") << "0" << false;
    QTest::newRow("-1") << "-1" << true;
    QTest::newRow("1") << "1" << true;
}

void DialogTest::testButtonsFollowInternalMode()
{
    QFETCH(QString, value);
    QFETCH(bool, shown);
    // For the empty value the key is not written at all, so the row tests the default the dialog
    // passes to ReadInt and not an empty setting.
    if (!value.isEmpty())
        m_settings.values["Settings/InternalMode"] = value.toStdString();
    auto dlg = OpenDialog();
    // A hidden test button must be disabled as well, so both states are compared with the same
    // expected value.
    const std::pair<int, const char*> testButtons[] = {{kCreateDb, "Create DB"}, {kTestDb, "Test DB"}, {kXTest, "X Test"}};
    for (const auto& [id, text] : testButtons) {
        QPushButton* b = dlg->Button(id);
        QVERIFY2(b, text);
        QCOMPARE(b->text(), QString(text));
        QCOMPARE(b->isVisible(), shown);
        QCOMPARE(b->isEnabled(), shown);
    }
    // The user's buttons are there either way.
    for (int id : {kDiagnosis, kOptimize, kTestRead, kOpenLog, kClose}) {
        QVERIFY(dlg->Button(id)->isVisible());
        QVERIFY(dlg->Button(id)->isEnabled());
    }
}

void DialogTest::controlsCarryTheirTexts_data()
{
    // kind chooses the widget class that is searched. The texts are compared exactly, including
    // the mnemonic '&' and the blanks at the ends of the group title and the step numbers.
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("id"); // 0: a control without id
    QTest::newRow("group") << "group" << " Database Diagnosis and Repair: " << 0;
    QTest::newRow("step 1") << "label" << "1. " << 0;
    QTest::newRow("step 2") << "label" << "2. " << 0;
    QTest::newRow("diagnosis") << "button" << "Run Database &Diagnosis..." << kDiagnosis;
    QTest::newRow("optimize") << "button" << "&Optimize/Repair Database..." << kOptimize;
    QTest::newRow("create db") << "button" << "Create DB" << kCreateDb;
    QTest::newRow("test db") << "button" << "Test DB" << kTestDb;
    QTest::newRow("x test") << "button" << "X Test" << kXTest;
    QTest::newRow("test read") << "button" << "&Test Read Database File..." << kTestRead;
    QTest::newRow("open logfile") << "button" << "Open &Logfile..." << kOpenLog;
    QTest::newRow("close") << "button" << "Close" << kClose;
    QTest::newRow("sequential") << "check" << "Seq&uential Mode" << kSequential;
    QTest::newRow("expert") << "check" << "&Expert Mode, don't touch this button!" << kExpert;
}

void DialogTest::controlsCarryTheirTexts()
{
    QFETCH(QString, kind);
    QFETCH(QString, text);
    QFETCH(int, id);
    auto dlg = OpenDialog();
    // The control is looked up by its text and only then compared with the one its id gives. This
    // catches both a wrong text and a right text on the wrong control.
    QList<QWidget*> found;
    if (kind == "group") {
        for (QGroupBox* g : dlg->findChildren<QGroupBox*>())
            if (g->title() == text)
                found << g;
    } else if (kind == "label") {
        for (QLabel* l : dlg->findChildren<QLabel*>())
            if (l->text() == text)
                found << l;
    } else if (kind == "button") {
        for (QPushButton* b : dlg->findChildren<QPushButton*>())
            if (b->text() == text)
                found << b;
    } else {
        for (QCheckBox* c : dlg->findChildren<QCheckBox*>())
            if (c->text() == text)
                found << c;
    }
    // Exactly one, so a text that appears on two controls fails just like a missing one.
    QCOMPARE(found.size(), 1);
    if (kind == "button") {
        QCOMPARE(found[0], static_cast<QWidget*>(dlg->Button(id)));
        // Only Enter's own handling may end the dialog; no button is a default.
        auto* b = static_cast<QPushButton*>(found[0]);
        QVERIFY(!b->isDefault());
        QVERIFY(!b->autoDefault());
    }
    if (kind == "check") {
        auto* box = static_cast<QCheckBox*>(found[0]);
        QCOMPARE(box, id == kSequential ? dlg->SequentialBox() : dlg->ExpertBox());
        QVERIFY(!box->isChecked());
        // The box's state is read back as 0 or 1 through the functions that stand for the old
        // dialog data; ticking the box must change the value at once.
        QCOMPARE(id == kSequential ? dlg->SequentialModeBox() : dlg->ExpertModeBox(), 0);
        box->setChecked(true);
        QCOMPARE(id == kSequential ? dlg->SequentialModeBox() : dlg->ExpertModeBox(), 1);
    }
}

void DialogTest::windowPaneAndStatus()
{
    auto dlg = OpenDialog();
    QCOMPARE(dlg->windowTitle(), QString("Vellorix Database Tools"));
    QVERIFY(!(dlg->windowFlags() & Qt::WindowMinimizeButtonHint));
    QVERIFY(!(dlg->windowFlags() & Qt::WindowMaximizeButtonHint));
    QVERIFY(!dlg->windowIcon().isNull());

    QPlainTextEdit* pane = dlg->Pane();
    QVERIFY(pane->isReadOnly());
    // The pane is still empty here, so a visible scroll bar shows that it does not depend on the
    // amount of text.
    QVERIFY(pane->verticalScrollBar()->isVisible());
    QCOMPARE(pane->toPlainText(), QString());
    // Long lines scroll sideways instead of wrapping.
    QCOMPARE(pane->lineWrapMode(), QPlainTextEdit::NoWrap);

    const std::string temp = dlg->Tool().TempFolder();
    // The temp folder may come with or without its closing slash. The status line is then compared
    // with the very string the tool gives, so the two must agree either way.
    QVERIFY2(temp == m_dir || temp == m_dir + "/", temp.c_str());
    QCOMPARE(dlg->Status()->text(), "Temp: " + Q(temp));
}

void DialogTest::controlsDoNotOverlap()
{
    // The three test buttons are hidden without this; the layout has to hold with them visible,
    // when the dialog is fullest.
    m_settings.values["Settings/InternalMode"] = "1";
    auto dlg = OpenDialog();
    QList<QWidget*> controls;
    // Direct children only, because inner parts such as the pane's viewport and scroll bars lie
    // inside their parent and would count as overlaps.
    for (QWidget* w : dlg->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly))
        if (w->isVisible())
            controls << w;
    // Group, two step numbers, ten buttons, two check boxes, pane, bar, status.
    QCOMPARE(controls.size(), 18);

    auto* group = dlg->findChild<QGroupBox*>();
    QVERIFY(group);
    // The framed widgets are children of the dialog and not of the group box, so the frame is
    // around them by position alone. That is why their geometry can be compared directly with the
    // group's.
    QList<QWidget*> framed {dlg->Button(kDiagnosis), dlg->Button(kOptimize)};
    for (QLabel* l : dlg->findChildren<QLabel*>())
        if (l->text() == "1. " || l->text() == "2. ")
            framed << l;
    QCOMPARE(framed.size(), 4);

    auto name = [](QWidget* w) {
        if (auto* b = qobject_cast<QAbstractButton*>(w))
            return b->text();
        if (auto* l = qobject_cast<QLabel*>(w))
            return "label '" + l->text() + "'";
        return QString(w->metaObject()->className());
    };
    for (QWidget* w : controls) {
        QVERIFY2(dlg->rect().contains(w->geometry()), qPrintable(name(w) + " lies outside the dialog"));
        QVERIFY2(!w->geometry().isEmpty(), qPrintable(name(w) + " has no size"));
    }
    for (QWidget* w : framed)
        QVERIFY2(group->geometry().contains(w->geometry()), qPrintable(name(w) + " is not inside the group box"));
    for (int i = 0; i < controls.size(); ++i) {
        // j starts behind i, so each pair is looked at once; 18 controls make 18 * 17 / 2 = 153
        // pairs.
        for (int j = i + 1; j < controls.size(); ++j) {
            QWidget* a = controls[i];
            QWidget* b = controls[j];
            // A framed widget may lie on the group box, whichever of the two comes first in the
            // list. Two framed widgets still may not overlap each other.
            if ((a == group && framed.contains(b)) || (b == group && framed.contains(a)))
                continue;
            QVERIFY2(!a->geometry().intersects(b->geometry()), qPrintable(name(a) + " overlaps " + name(b)));
        }
    }
    // The texts of buttons and check boxes are not cut off.
    for (QWidget* w : controls) {
        if (auto* b = qobject_cast<QAbstractButton*>(w)) {
            // A check box needs room for its indicator too, so its size hint is used. For a push
            // button the bare text width without '&' is enough, as the frame around it may be
            // narrower than the style would like.
            const int need = qobject_cast<QCheckBox*>(w) ? b->sizeHint().width()
                                                         : b->fontMetrics().horizontalAdvance(Plain(b->text()));
            QVERIFY2(need <= b->width(), qPrintable(name(w) + " is too narrow for its text: " + QString::number(need) + " > " + QString::number(b->width())));
        }
    }
}

void DialogTest::logPathHasOneSeparator_data()
{
    QTest::addColumn<QString>("trailing");
    QTest::newRow("no separator") << "";
    QTest::newRow("one separator") << "/";
    QTest::newRow("two separators") << "//";
}

void DialogTest::logPathHasOneSeparator()
{
    QFETCH(QString, trailing);
    // A subfolder of the row's own folder, so that a file written beside it by mistake lands in
    // m_dir and can be looked for.
    const std::string folder = NewFolder("t" + std::to_string(m_count) + "/x");
    const std::string tmpdir = folder + trailing.toStdString();
    ::setenv("TMPDIR", tmpdir.c_str(), 1);
    auto dlg = OpenDialog();

    const std::string log = folder + "/ZUTOOLS.LOG";
    // All three spellings must give the same path: "x", "x/" and "x//" all lead to
    // "x/ZUTOOLS.LOG".
    QCOMPARE(Q(dlg->Tool().LogFile()), Q(log));
    QVERIFY(std::filesystem::exists(log));
    // What a missing separator would produce: folder and file name run together into
    // "xZUTOOLS.LOG" one level up.
    QVERIFY(!std::filesystem::exists(folder + "ZUTOOLS.LOG"));
    const QStringList messages = LogMessages(log);
    QCOMPARE(messages, QStringList {"Vellorix Tools started"});
    QCOMPARE(dlg->Status()->text(), "Temp: " + Q(dlg->Tool().TempFolder()));
    QVERIFY(Q(dlg->Tool().TempFolder()).startsWith(Q(folder)));
}

// ---- Commands

void DialogTest::commandRunsWithBoxes_data()
{
    QTest::addColumn<int>("button");
    QTest::addColumn<bool>("expert");
    QTest::addColumn<bool>("answerYes");
    QTest::addColumn<QStringList>("paneLines"); // %DB% stands for the database path
    // A regular expression that must match the whole text of the box. Fixed texts are escaped,
    // since characters such as '?' and '.' would otherwise act as operators.
    QTest::addColumn<QString>("boxPattern");
    QTest::addColumn<bool>("busy"); // while the box is up
    QTest::addColumn<bool>("opensReport");

    const QString anyNumber = "\\d+";
    // The single file is worked on in Expert Mode, where no question about a lone file comes
    // first. The listed lines must be in the pane, but other lines may stand between them.
    QTest::newRow("optimize") << kOptimize << true << false
                              << QStringList {"Starting optimize for %DB%", "Opening database...",
                                              "Optimize: Start of phase 1", "Finished"}
                              << QRegularExpression::escape("Finished!") << true << false;
    QTest::newRow("diagnosis, report not wanted")
        << kDiagnosis << true << false
        << QStringList {"Starting diagnosis for %DB%", "Opening database...", "Diagnosis: Start of phase 1"}
        << QRegularExpression::escape("Diagnosis completed.\nDo you want to see the log file?") << true << false;
    QTest::newRow("diagnosis, report wanted")
        << kDiagnosis << true << true << QStringList {"Starting diagnosis for %DB%", "Diagnosis: Start of phase 1"}
        << QRegularExpression::escape("Diagnosis completed.\nDo you want to see the log file?") << true << true;
    // The 30 records spread over three selectors, hence 10 records in each of the three lines.
    QTest::newRow("test read") << kTestRead << false << false
                               << QStringList {"Opening database...", "Reading 10 records for selector 1",
                                               "Reading 10 records for selector 2",
                                               "Reading 10 records for selector 3"}
                               << QRegularExpression::escape("Diagnosis completed without errors") << true << false;
    // The time in the box varies, so any number is accepted. This row alone expects IsBusy to be
    // false while the box is up, yet the command buttons must still be disabled then.
    QTest::newRow("x test") << kXTest << false << false << QStringList {}
                            << QRegularExpression::escape("30 records found. 0 free entries in file\nTime: ") +
                                   anyNumber
                            << false << false;
}

void DialogTest::commandRunsWithBoxes()
{
    QFETCH(int, button);
    QFETCH(bool, expert);
    QFETCH(bool, answerYes);
    QFETCH(QStringList, paneLines);
    QFETCH(QString, boxPattern);
    QFETCH(bool, busy);
    QFETCH(bool, opensReport);

    const std::string db = m_dir + "/small.zud";
    vlx::test::BuildDb(db, 30);
    m_settings.values["Settings/InternalMode"] = "1";
    auto dlg = OpenDialog();
    dlg->ExpertBox()->setChecked(expert);
    int choices = 0;
    // The chooser is replaced by one that counts and answers at once, so that no file dialog opens
    // and the test can tell the command asked once.
    dlg->FileChooser = [&](const QString&, const QString&) {
        ++choices;
        return Q(db);
    };
    QStringList opened;
    dlg->Opener = [&](const QString& path) {
        opened << path;
        return true;
    };

    CBoxAnswerer answerer(answerYes);
    QList<bool> busyDuring;
    QStringList enabledDuring;
    // Runs while the box is still open. The answers are collected here and compared after the
    // command, because a failed QVERIFY would only leave this lambda.
    answerer.OnBox = [&](const SBox&) {
        busyDuring << dlg->Tool().IsBusy();
        for (int id : kCommandButtons)
            if (dlg->Button(id)->isEnabled())
                enabledDuring << dlg->Button(id)->text();
    };
    RunCommand(*dlg, button);

    QCOMPARE(choices, 1);
    QCOMPARE(answerer.boxes.size(), 1);
    const SBox& box = answerer.boxes[0];
    QVERIFY2(QRegularExpression(QRegularExpression::anchoredPattern(boxPattern)).match(box.text).hasMatch(),
             qPrintable(box.text));
    // Compares whole lists, so it checks the busy state and at the same time that the hook ran for
    // one box.
    QCOMPARE(busyDuring, QList<bool> {busy});
    QCOMPARE(enabledDuring, QStringList());

    const QStringList lines = PaneLines(*dlg);
    for (QString want : paneLines) {
        want.replace("%DB%", Q(db));
        QVERIFY2(lines.contains(want), qPrintable("pane lacks: " + want + "\npane:\n" + lines.join('\n')));
    }
    // The report goes to the opener once when the user said Yes, and nothing is opened otherwise.
    QCOMPARE(opened, opensReport ? QStringList {Q(dlg->Tool().ReportPath())} : QStringList());

    // Back to idle: the buttons work again and the dialog may be closed.
    QVERIFY(!dlg->Tool().IsBusy());
    for (int id : kCommandButtons)
        QVERIFY2(dlg->Button(id)->isEnabled(), qPrintable(dlg->Button(id)->text()));
    QVERIFY(dlg->isVisible());
}

void DialogTest::endRequestWhileBusy_data()
{
    QTest::addColumn<int>("route");
    // The button to press on the busy box: "OK" lets the command go on, "Cancel Command" stops it
    // and ends the dialog. Escape cancels without a box and leaves the dialog open.
    QTest::addColumn<QString>("answer"); // of the busy box; empty: no box
    QTest::addColumn<bool>("ends");
    // Whether the log holds the tool's closing message. Of the rows that end the dialog, the title
    // bar one logs it and the Close button one does not.
    QTest::addColumn<bool>("finishedLogged");
    QTest::newRow("title bar, wait") << int(kTitleBar) << "OK" << false << false;
    QTest::newRow("close button, wait") << int(kCloseButton) << "OK" << false << false;
    QTest::newRow("title bar, cancel") << int(kTitleBar) << "Cancel Command" << true << true;
    QTest::newRow("close button, cancel") << int(kCloseButton) << "Cancel Command" << true << false;
    QTest::newRow("escape cancels") << int(kEscape) << QString() << false << false;
}

void DialogTest::endRequestWhileBusy()
{
    QFETCH(int, route);
    QFETCH(QString, answer);
    QFETCH(bool, ends);
    QFETCH(bool, finishedLogged);
    const std::string db = m_dir + "/small.zud";
    vlx::test::BuildDb(db, 30);
    auto dlg = OpenDialog();
    dlg->FileChooser = [&](const QString&, const QString&) { return Q(db); };
    CBoxAnswerer answerer;
    answerer.prefer = answer;
    {
        // Held at "Opening database...": the command runs, no box is up.
        CWorkerPause pause(*dlg, 1);
        QTest::mouseClick(dlg->Button(kTestRead), Qt::LeftButton);
        QVERIFY(pause.WaitHeld());
        QVERIFY(dlg->Tool().IsBusy());
        // The worker is still held here, so the request surely meets a running command. The busy
        // box opens and is answered inside this call; only afterwards may the worker go on.
        RequestEnd(*dlg, route);
        pause.Release();
    }
    QVERIFY(!dlg->IsRunning());
    // The empty answer of the Escape row also counts as cancelled, since that row stops the
    // command without any box.
    const bool cancelled = answer != "OK";
    QCOMPARE(PaneLines(*dlg).contains("Cancelled"), cancelled);
    QStringList texts;
    for (const SBox& b : answerer.boxes)
        texts << b.text;
    // Built from the row: waiting gives the busy text and then the command's own box, "Cancel
    // Command" gives the busy text alone, and Escape gives an empty list.
    QStringList want;
    if (!answer.isEmpty())
        want << kBusyText;
    // A command that goes on ends with its own box; a cancelled one says
    // so in the pane only.
    if (!cancelled)
        want << "Diagnosis completed without errors";
    QCOMPARE(texts, want);
    if (!answer.isEmpty()) {
        QCOMPARE(answerer.boxes[0].icon, QMessageBox::Warning);
        QCOMPARE(answerer.boxes[0].buttons, (QStringList {"OK", "Cancel Command"}));
        QVERIFY(!answerer.boxes[0].detail.isEmpty());
    }
    QCOMPARE(dlg->isVisible(), !ends);
    QCOMPARE(LogMessages(dlg->Tool().LogFile()).contains(kToolFinished), finishedLogged);
    // In the cancelling rows the dialog is already gone, so there is nothing left to close with
    // Escape.
    if (ends)
        return;
    // Once idle, Escape asks before the transcript goes, and ends the
    // dialog on Yes.
    answerer.prefer = "Yes";
    QTest::keyClick(dlg.get(), Qt::Key_Escape);
    QVERIFY(!dlg->isVisible());
    // The question adds one box to those already seen: three in all after waiting, one after
    // Escape.
    QCOMPARE(answerer.boxes.size(), want.size() + 1);
    QCOMPARE(answerer.boxes.last().text, QString("Close Vellorix Database Tools?"));
}

void DialogTest::endRequestWhileIdle_data()
{
    QTest::addColumn<int>("route");
    QTest::addColumn<bool>("finishedLogged");
    QTest::newRow("title bar") << int(kTitleBar) << true;
    QTest::newRow("close button") << int(kCloseButton) << false;
    QTest::newRow("escape") << int(kEscape) << false;
}

void DialogTest::endRequestWhileIdle()
{
    QFETCH(int, route);
    QFETCH(bool, finishedLogged);
    auto dlg = OpenDialog();
    CBoxAnswerer answerer;
    // Whatever the route, the dialog ends as rejected and without a question. The pane is still
    // empty, so there is no transcript to lose; keyboardAndFocus covers the case where there is
    // one.
    RequestEnd(*dlg, route);

    QVERIFY(!dlg->isVisible());
    QCOMPARE(dlg->result(), int(QDialog::Rejected));
    QVERIFY(answerer.boxes.isEmpty());
    // The log is read from disk while the dialog object still exists, so the closing message must
    // have reached the file by the time the dialog has closed.
    const QStringList messages = LogMessages(dlg->Tool().LogFile());
    QVERIFY(!messages.isEmpty());
    QCOMPARE(messages.first(), QString("Vellorix Tools started"));
    if (finishedLogged)
        QCOMPARE(messages.last(), QString(kToolFinished));
    else
        QVERIFY(!messages.contains(kToolFinished));
}

void DialogTest::enterDoesNothing_data()
{
    // 1002 stands for the log pane in this test; the other values are the ids of the check boxes.
    QTest::addColumn<int>("focus"); // a control id, or 0 for the dialog itself
    QTest::newRow("log pane") << 1002;
    QTest::newRow("sequential box") << kSequential;
    QTest::newRow("expert box") << kExpert;
    QTest::newRow("dialog") << 0;
}

void DialogTest::enterDoesNothing()
{
    QFETCH(int, focus);
    auto dlg = OpenDialog();
    // Set if any command gets as far as asking for a file. Returning an empty path means no
    // choice, so even a wrongly started command would do no work.
    bool chose = false;
    dlg->FileChooser = [&](const QString&, const QString&) {
        chose = true;
        return QString();
    };
    // The casts give the branches one common type, which the conditional operator needs for
    // pointers to different widget classes.
    QWidget* target = focus == 1002          ? static_cast<QWidget*>(dlg->Pane())
                      : focus == kSequential ? static_cast<QWidget*>(dlg->SequentialBox())
                      : focus == kExpert     ? static_cast<QWidget*>(dlg->ExpertBox())
                                             : static_cast<QWidget*>(dlg.get());
    target->setFocus();
    CBoxAnswerer answerer;
    // Return is the main key and Enter the one on the number pad; Qt reports them as different
    // keys.
    for (Qt::Key key : {Qt::Key_Return, Qt::Key_Enter})
        QTest::keyClick(target, key);

    QVERIFY(dlg->isVisible());
    QVERIFY(!chose);
    QVERIFY(answerer.boxes.isEmpty());
    QCOMPARE(dlg->Pane()->toPlainText(), QString());
    QVERIFY(!dlg->SequentialBox()->isChecked());
    QVERIFY(!dlg->ExpertBox()->isChecked());
    // The log shows the start and nothing more, so neither a command nor the end of the dialog was
    // set off.
    QCOMPARE(LogMessages(dlg->Tool().LogFile()), QStringList {"Vellorix Tools started"});
}

void DialogTest::aboutBox_data()
{
    QTest::addColumn<bool>("fromMenu"); // else F1
    QTest::newRow("context menu") << true;
    QTest::newRow("F1") << false;
}

void DialogTest::aboutBox()
{
    QFETCH(bool, fromMenu);
    auto dlg = OpenDialog();
    CBoxAnswerer answerer;
    QStringList menuItems;
    // Notes all the items first, then picks the About item by making it active and pressing
    // Return, as a user at the keyboard would. The return skips the close that ends a menu without
    // such an item.
    answerer.OnMenu = [&](QMenu* menu) {
        for (QAction* a : menu->actions())
            menuItems << a->text();
        for (QAction* a : menu->actions()) {
            if (a->text() == "&About zutools...") {
                menu->setActiveAction(a);
                QTest::keyClick(menu, Qt::Key_Return);
                return;
            }
        }
        menu->close();
    };
    if (fromMenu) {
        const QPoint at(dlg->width() - 4, 4);
        QContextMenuEvent event(QContextMenuEvent::Mouse, at, dlg->mapToGlobal(at));
        // The call comes back after the menu and the About box are both gone, since each runs its
        // own event loop in which the answerer polls. menuItems is therefore complete on the next
        // line.
        QApplication::sendEvent(dlg.get(), &event);
        QVERIFY2(menuItems.contains("&About zutools..."), qPrintable(menuItems.join(", ")));
    } else {
        // The window is made active and waited for first, so that the F1 key press meets a window
        // that takes keyboard input.
        dlg->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(dlg.get()));
        QTest::keyClick(dlg.get(), Qt::Key_F1);
    }

    QCOMPARE(answerer.boxes.size(), 1);
    const SBox& box = answerer.boxes[0];
    QCOMPARE(box.title, QString("About zutools"));
    QVERIFY2(box.text.split('\n').contains("Vellorix Tools version 1.0"), qPrintable(box.text));
    QCOMPARE(box.buttons, QStringList {"OK"});
    QVERIFY(box.hasPixmap);
    QVERIFY(dlg->isVisible());
}

// ---- Log pane and progress

void DialogTest::appendError_data()
{
    QTest::addColumn<uint>("code");
    QTest::addColumn<QStringList>("added");
    QTest::addColumn<bool>("pumps");
    // 10001 must add no line and must not process events either; the two other codes do both.
    QTest::newRow("10001 is no error") << 10001u << QStringList() << false;
    QTest::newRow("17004") << 17004u << QStringList {"Error 17004"} << true;
    // The highest 32-bit value must be printed unsigned; as a signed number it would read -1.
    QTest::newRow("largest code") << 4294967295u << QStringList {"Error 4294967295"} << true;
}

void DialogTest::appendError()
{
    QFETCH(uint, code);
    QFETCH(QStringList, added);
    QFETCH(bool, pumps);
    auto dlg = OpenDialog();
    dlg->Tool().AppendLog("first line");
    const QStringList before = PaneLines(*dlg);
    QCOMPARE(before, QStringList {"first line"});

    // A queued call is delivered only when events are processed. Whether it arrived by the time
    // AppendError returns tells if that function pumped messages.
    QObject receiver;
    bool delivered = false;
    QMetaObject::invokeMethod(&receiver, [&] { delivered = true; }, Qt::QueuedConnection);
    dlg->Tool().AppendError(code);
    QCOMPARE(PaneLines(*dlg), before + added);
    QCOMPARE(delivered, pumps);
}

void DialogTest::progressCallbackShows_data()
{
    QTest::addColumn<uint>("kind");
    QTest::addColumn<uint>("a");
    QTest::addColumn<QString>("line"); // empty: no line
    // The bar is put at 37 before the call, so 37 here means it was not touched. Progress moves it
    // to the given 64, while Finished sets 100 and ignores its 12.
    QTest::addColumn<int>("position");
    QTest::newRow("optimize phase 1") << 0u << 0u << "Optimize: Start of phase 1" << 37;
    QTest::newRow("optimize phase 2") << 1u << 0u << "Optimize: Start of phase 2" << 37;
    QTest::newRow("copy / move") << 2u << 0u << "Optimize: Start of copy / move" << 37;
    QTest::newRow("diagnosis phase 1") << 3u << 0u << "Diagnosis: Start of phase 1" << 37;
    QTest::newRow("progress") << 4u << 64u << "" << 64;
    QTest::newRow("finished") << 5u << 12u << "Finished" << 100;
    // Unknown kinds are ignored altogether: neither a line nor the 80 they carry may show.
    QTest::newRow("kind 6") << 6u << 80u << "" << 37;
    QTest::newRow("kind 1000") << 1000u << 80u << "" << 37;
}

void DialogTest::progressCallbackShows()
{
    QFETCH(uint, kind);
    QFETCH(uint, a);
    QFETCH(QString, line);
    QFETCH(int, position);
    auto dlg = OpenDialog();
    dlg->SetProgressRange(0, 100);
    dlg->SetProgressPos(37);
    // The callback is static and finds its tool through the integer argument, so the tool's
    // address is passed as a number.
    vlx::CZUTools::ProgressCallback(static_cast<vlx::ECBMessage>(kind), a, 0,
                                    reinterpret_cast<std::uintptr_t>(&dlg->Tool()), nullptr);
    QCOMPARE(PaneLines(*dlg), line.isEmpty() ? QStringList() : QStringList {line});
    QCOMPARE(dlg->Progress()->value(), position);
}

void DialogTest::lastLineStaysInView()
{
    auto dlg = OpenDialog();
    QPlainTextEdit* pane = dlg->Pane();
    QScrollBar* bar = pane->verticalScrollBar();
    // True when the start of the last line lies in the visible part. cursorRect is in viewport
    // coordinates, so it can be compared with the viewport's rectangle.
    auto lastLineVisible = [&] {
        const QTextCursor end(pane->document()->lastBlock());
        return pane->viewport()->rect().contains(pane->cursorRect(end));
    };
    for (int i = 0; i < 400; ++i)
        dlg->Tool().AppendLog("line " + std::to_string(i));
    // Makes sure the 400 lines really overflow the pane; with nothing to scroll, the comparisons
    // after it would hold without proving anything.
    QVERIFY(bar->maximum() > 0);
    QCOMPARE(bar->value(), bar->maximum());
    QVERIFY(lastLineVisible());
    const QStringList lines = PaneLines(*dlg);
    QCOMPARE(lines.size(), 400);
    QCOMPARE(lines.last(), QString("line 399"));

    // The user scrolled up to read: new lines leave the view where it is.
    bar->setValue(10);
    // Confirms that the view has left the end, so that the unchanged scroll position after the
    // next line means something.
    QVERIFY(!lastLineVisible());
    dlg->Tool().AppendLog("one more");
    QCOMPARE(bar->value(), 10);
    QVERIFY(!lastLineVisible());
    QCOMPARE(PaneLines(*dlg).last(), QString("one more"));
    // Back at the end, the pane follows the new lines again.
    bar->setValue(bar->maximum());
    dlg->Tool().AppendLog("and another");
    QCOMPARE(bar->value(), bar->maximum());
    QVERIFY(lastLineVisible());
}

// ---- Work off the window's thread, Cancel, errors in words

namespace {

// The four files of a database named main in dir, each with records.
std::string BuildFourFiles(const std::string& dir, uint32_t records)
{
    // The files differ by extension alone, in the order in which the tool works through a set. The
    // .ZUD path is returned because that is the file a user chooses; the tool finds its siblings
    // itself.
    for (const char* ext : {".ZUC", ".ZUD", ".ZUT", ".ZUP"})
        vlx::test::BuildDb(dir + "/main" + ext, records);
    return dir + "/main.ZUD";
}

// Every file in dir with its bytes.
std::map<std::string, std::vector<uint8_t>> Snapshot(const std::string& dir)
{
    // Names and full contents, so comparing two snapshots shows new, missing and changed files
    // alike. Subfolders are not entered, and the tool log is left out because every run writes to
    // it.
    std::map<std::string, std::vector<uint8_t>> files;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        if (e.is_regular_file() && e.path().filename() != "ZUTOOLS.LOG")
            files[e.path().filename().string()] = vlx::test::ReadBytes(e.path().string());
    return files;
}

// Counts the paint events a widget gets.
class CPaintCounter : public QObject {
public:
    int paints = 0;
    bool eventFilter(QObject*, QEvent* e) override
    {
        if (e->type() == QEvent::Paint)
            ++paints;
        // False lets the event go on to the widget, so counting does not keep it from being
        // painted.
        return false;
    }
};

} // namespace

void DialogTest::cancelStopsLongCommand_data()
{
    QTest::addColumn<int>("button");
    QTest::addColumn<bool>("fourFiles"); // else one file, in Expert Mode
    // The numbers fit how often each command pumps messages before the wanted point. A pump added
    // earlier in a command shifts the hold, and lastLineHeld then shows that the worker stopped
    // somewhere else.
    QTest::addColumn<int>("holdAt");     // the pump of messages the worker is held at
    QTest::addColumn<QString>("lastLineHeld");
    QTest::addColumn<QStringList>("present"); // lines of the pane after the stop
    QTest::addColumn<QStringList>("absent");
    QTest::addColumn<bool>("unchanged"); // every file of the temp folder as it was

    // Held at the optimizer's phase 1: its next safe point lies in its walk
    // or before phase 2, so the rebuild never gets to its new file's index.
    QTest::newRow("optimize, in the rebuild")
        << kOptimize << false << 5 << "Optimize: Start of phase 1" << QStringList {"Cancelled"}
        << QStringList {"Optimize: Start of phase 2", "Optimize: Start of copy / move", "Finished"} << true;
    // Held after the first file is announced and before its rebuild begins, so none of the four
    // files may change.
    QTest::newRow("optimize, four files")
        << kOptimize << true << 2 << "Starting optimize for %DIR%/main.ZUC" << QStringList {"Cancelled"}
        << QStringList {"Optimize: Start of phase 1", "Starting optimize for %DIR%/main.ZUD", "Finished"} << true;
    // The self-test of the current file runs to its end, no later file starts.
    QTest::newRow("diagnosis")
        << kDiagnosis << true << 2 << "Starting diagnosis for %DIR%/main.ZUC"
        << QStringList {"%DIR%/main.ZUC: healthy", "Cancelled"}
        << QStringList {"Starting diagnosis for %DIR%/main.ZUD"} << false;
    // The check of the current file ends, no later file is looked at.
    QTest::newRow("check")
        << kCheck << true << 1 << "Starting check for %DIR%/main.ZUC"
        << QStringList {"%DIR%/main.ZUC: ok, 30 records", "Cancelled"}
        << QStringList {"Starting check for %DIR%/main.ZUD"} << true;
    // 9000 records over three selectors make 3000 for each, and the stop comes in the first of
    // them.
    QTest::newRow("test read")
        << kTestRead << false << 3 << "Reading 3000 records for selector 1" << QStringList {"Cancelled"}
        << QStringList {"Finished in 0 s"} << true;
    // This command writes its own database, so the folder does change. A cancelled run still
    // finishes the step in hand and closes the database.
    QTest::newRow("create db")
        << kCreateDb << false << 3 << "Adding initial records"
        << QStringList {"Cancelled", "Initial records added", "Database closed"} << QStringList {} << false;
    QTest::newRow("test db")
        << kTestDb << false << 2 << "Physical read for 10 records" << QStringList {"Cancelled", "Database closed"}
        << QStringList {"Random read for 10000 records"} << false;
}

void DialogTest::cancelStopsLongCommand()
{
    QFETCH(int, button);
    QFETCH(bool, fourFiles);
    QFETCH(int, holdAt);
    QFETCH(QString, lastLineHeld);
    QFETCH(QStringList, present);
    QFETCH(QStringList, absent);
    QFETCH(bool, unchanged);
    const QString dir = Q(m_dir);
    std::string db = m_dir + "/one.zud";
    if (fourFiles)
        db = BuildFourFiles(m_dir, 30);
    else
        vlx::test::BuildDb(db, 9000);
    m_settings.values["Settings/InternalMode"] = "1";
    auto dlg = OpenDialog();
    // Test DB works on the scratch database and not on a chosen file, so that file is made first.
    // Its path comes from the dialog's tool, hence after OpenDialog.
    if (button == kTestDb)
        vlx::test::BuildDb(dlg->Tool().ScratchPath(), 30);
    dlg->ExpertBox()->setChecked(!fourFiles);
    dlg->FileChooser = [&](const QString&, const QString&) { return Q(db); };
    // Taken after all input files are in place, so that what differs later comes from the command.
    const auto before = Snapshot(m_dir);
    CBoxAnswerer answerer;
    CPaintCounter painted;
    // The filter sits on the viewport because that is the widget on which a scroll area draws its
    // contents.
    dlg->Pane()->viewport()->installEventFilter(&painted);
    {
        CWorkerPause pause(*dlg, holdAt);
        QTest::mouseClick(dlg->Button(button), Qt::LeftButton);
        QVERIFY(pause.WaitHeld());
        // Retried because the worker may be held before its line has reached the pane. On an empty
        // pane the index is -1, for which value() gives an empty string.
        QTRY_COMPARE(PaneLines(*dlg).value(PaneLines(*dlg).size() - 1), QString(lastLineHeld).replace("%DIR%", dir));

        // The command is in the middle of its work; the window answers.
        QVERIFY(dlg->IsRunning());
        // A zero timer fires when the window's event loop turns, so it proves the loop is not
        // blocked by the command.
        bool ticked = false;
        QTimer::singleShot(0, this, [&] { ticked = true; });
        QTRY_VERIFY(ticked);
        // update() merely asks for a repaint, which comes with a later turn of the event loop; the
        // count is taken first so that an increase shows that repaint.
        const int paintsBefore = painted.paints;
        dlg->Pane()->viewport()->update();
        QTRY_VERIFY(painted.paints > paintsBefore);
        QTest::mouseClick(dlg->SequentialBox(), Qt::LeftButton);
        QVERIFY(dlg->SequentialBox()->isChecked());
        QVERIFY(!dlg->Button(button)->isEnabled());

        QVERIFY(dlg->CancelButton()->isEnabled());
        // Cancel is pressed while the worker is still held, so the request is already there when
        // it goes on and the next safe point has to honour it.
        QTest::mouseClick(dlg->CancelButton(), Qt::LeftButton);
        pause.Release();
    }
    QVERIFY(!dlg->IsRunning());
    const QStringList lines = PaneLines(*dlg);
    for (QString want : present)
        QVERIFY2(lines.contains(want.replace("%DIR%", dir)), qPrintable(want + " missing:\n" + lines.join('\n')));
    for (QString not_ : absent)
        QVERIFY2(!lines.contains(not_.replace("%DIR%", dir)), qPrintable(not_ + " present:\n" + lines.join('\n')));
    // A cancelled command says so in the pane and opens no box.
    QVERIFY2(answerer.boxes.isEmpty(), qPrintable(answerer.boxes.value(0).text));
    // A stopped run never shows itself as done.
    QVERIFY2(dlg->Progress()->value() < dlg->Progress()->maximum(), qPrintable(QString::number(dlg->Progress()->value())));

    // Nothing left behind: no temporary or backup file anywhere.
    const auto after = Snapshot(m_dir);
    for (const auto& [name, bytes] : after) {
        Q_UNUSED(bytes);
        // Catches temporary files by prefix and leftover index or backup files by ending. main.ZUT
        // passes because it only ends in those letters, and ZUTOOLS.LOG is not in the snapshot.
        QVERIFY2(!Q(name).startsWith("ZUT") && !Q(name).endsWith(".idx") && !Q(name).endsWith(".old"),
                 name.c_str());
    }
    if (unchanged)
        QVERIFY(after == before);
    // Back to idle.
    QVERIFY(!dlg->CancelButton()->isEnabled());
    QVERIFY(dlg->Button(button)->isEnabled());
    QVERIFY(dlg->isVisible());
}

void DialogTest::windowAnswersWhileWorkerIsBusy()
{
    // Create DB's two million records keep the worker busy; the window's
    // timers, bar and Cancel button work all the while.
    m_settings.values["Settings/InternalMode"] = "1";
    auto dlg = OpenDialog();
    CBoxAnswerer answerer;
    int ticks = 0;
    QTimer timer;
    // Counts a tick only while the command runs, so ticks before the start or after the end prove
    // nothing by accident.
    connect(&timer, &QTimer::timeout, this, [&] { ticks += dlg->IsRunning() ? 1 : 0; });
    timer.start(5);
    QTest::mouseClick(dlg->Button(kCreateDb), Qt::LeftButton);
    // Waits for real progress first, so that Escape meets a worker well into its loop and not one
    // that is still starting.
    QTRY_VERIFY_WITH_TIMEOUT(dlg->Progress()->value() >= 2000, 50000);
    QTRY_VERIFY(ticks >= 3);
    QVERIFY(dlg->IsRunning());
    QTest::keyClick(dlg.get(), Qt::Key_Escape);
    QTRY_VERIFY_WITH_TIMEOUT(!dlg->IsRunning(), 50000);
    QVERIFY(PaneLines(*dlg).contains("Cancelled"));
    QVERIFY(dlg->isVisible());
    QVERIFY(answerer.boxes.isEmpty());
}

void DialogTest::errorBoxesExplain_data()
{
    QTest::addColumn<int>("button");
    QTest::addColumn<QString>("damage");
    QTest::addColumn<QString>("text");
    // Every part must be found in the box's informative text. Parts are checked one by one, so the
    // sentences around them may be reworded freely.
    QTest::addColumn<QStringList>("detail"); // parts of the sentence; %DIR% the folder

    QTest::newRow("missing sibling")
        << kOptimize << "siblings missing" << "An error ocurred: 30002"
        << QStringList {"%DIR%/main.ZUC does not exist", "a database is four files", "Expert Mode"};
    QTest::newRow("not a database")
        << kTestRead << "not a database" << "An error ocurred: 17003"
        << QStringList {"%DIR%/main.ZUD is not a Vellorix database", "left untouched"};
    QTest::newRow("header checksum")
        << kDiagnosis << "header checksum" << "An error ocurred: 17000"
        << QStringList {"header of %DIR%/main.ZUD is damaged", "run Optimize/Repair"};
}

void DialogTest::errorBoxesExplain()
{
    QFETCH(int, button);
    QFETCH(QString, damage);
    QFETCH(QString, text);
    QFETCH(QStringList, detail);
    const std::string db = m_dir + "/main.ZUD";
    if (damage == "not a database") {
        // 500 bytes of the letter j: the file exists and can be read, but has no database header.
        vlx::test::WriteBytes(db, std::vector<uint8_t>(500, 'j'));
    } else if (damage == "siblings missing") {
        // A part of the set: one of its siblings is there, the others not.
        vlx::test::BuildDb(db, 30);
        vlx::test::BuildDb(m_dir + "/main.ZUT", 30);
    } else {
        vlx::test::BuildDb(db, 30);
        if (damage == "header checksum")
            vlx::test::PatchBytes(db, 40, {0xEE});
    }
    auto dlg = OpenDialog();
    // Expert Mode lets a single file through, which the two damage rows need. The missing siblings
    // are noticed only when the file is treated as part of a set.
    dlg->ExpertBox()->setChecked(damage != "siblings missing");
    dlg->FileChooser = [&](const QString&, const QString&) { return Q(db); };
    CBoxAnswerer answerer;
    RunCommand(*dlg, button);

    QVERIFY(!answerer.boxes.isEmpty());
    // The first box is the error itself; the test leaves open whether others follow.
    const SBox& box = answerer.boxes[0];
    QCOMPARE(box.text, text);
    QCOMPARE(box.icon, QMessageBox::Critical);
    for (QString part : detail)
        QVERIFY2(box.detail.contains(part.replace("%DIR%", Q(m_dir))), qPrintable(part + " not in: " + box.detail));
}

void DialogTest::diagnosisSaysWhatItFound()
{
    const std::string db = BuildFourFiles(m_dir, 30);
    auto dlg = OpenDialog();
    dlg->FileChooser = [&](const QString&, const QString&) { return Q(db); };
    CBoxAnswerer answerer;
    RunCommand(*dlg, kDiagnosis);

    const QStringList lines = PaneLines(*dlg);
    for (const char* ext : {".ZUC", ".ZUD", ".ZUT", ".ZUP"}) {
        const QString want = Q(m_dir) + "/main" + ext + ": healthy";
        QVERIFY2(lines.contains(want), qPrintable(want + "\n" + lines.join('\n')));
    }
    // One question for the whole run, not one for each of the four files. The answerer says No
    // here, so the report is not opened.
    QCOMPARE(answerer.boxes.size(), 1);
    // The question keeps its words and says what Yes opens.
    QCOMPARE(answerer.boxes[0].text, QString("Diagnosis completed.\nDo you want to see the log file?"));
    // Under it the end-of-run summary, then what Yes opens.
    QVERIFY2(answerer.boxes[0].detail.startsWith("4 files: 4 healthy, 0 records lost\n"),
             qPrintable(answerer.boxes[0].detail));
    QVERIFY(answerer.boxes[0].detail.endsWith("\n\nYes opens the diagnosis report " + Q(dlg->Tool().ReportPath())));
}

void DialogTest::unopenedFileShowsItsPath_data()
{
    QTest::addColumn<int>("button");
    QTest::newRow("open logfile") << kOpenLog;
    QTest::newRow("diagnosis report") << kDiagnosis;
}

void DialogTest::unopenedFileShowsItsPath()
{
    QFETCH(int, button);
    const std::string db = m_dir + "/one.zud";
    vlx::test::BuildDb(db, 3);
    auto dlg = OpenDialog();
    dlg->ExpertBox()->setChecked(true);
    dlg->FileChooser = [&](const QString&, const QString&) { return Q(db); };
    QStringList tried;
    // Returning false tells the dialog that no program took the file, which must lead to the box
    // that shows the path.
    dlg->Opener = [&](const QString& path) {
        tried << path;
        return false;
    };
    // Answers Yes, because the diagnosis opens its report only when the user wants to see it.
    CBoxAnswerer answerer(true);
    // Open Logfile runs no worker, so the click is enough: its box is answered in a nested event
    // loop before the call returns.
    if (button == kOpenLog)
        QTest::mouseClick(dlg->Button(kOpenLog), Qt::LeftButton);
    else
        RunCommand(*dlg, kDiagnosis);

    const QString path = Q(button == kOpenLog ? dlg->Tool().LogFile() : dlg->Tool().ReportPath());
    QCOMPARE(tried, QStringList {path});
    QVERIFY(!answerer.boxes.isEmpty());
    // The last box, since after a diagnosis the question about the report comes before it.
    const SBox& box = answerer.boxes.last();
    QCOMPARE(box.text, QString("No program opened this file. Its full path is:"));
    QCOMPARE(box.detail, path);
}

void DialogTest::windowResizesAndRemembersItsSize()
{
    QSize grown;
    {
        auto dlg = OpenDialog();
        const QSize smallest = dlg->minimumSize();
        // Without a stored size the dialog starts at its smallest, so any resize below is growth
        // that the layout has to share out.
        QCOMPARE(dlg->size(), smallest);
        QVERIFY(!(dlg->windowFlags() & Qt::MSWindowsFixedSizeDialogHint));
        const QRect pane = dlg->Pane()->geometry();
        const QRect bar = dlg->Progress()->geometry();
        const QRect close = dlg->Button(kClose)->geometry();
        const QRect diagnosis = dlg->Button(kDiagnosis)->geometry();

        dlg->resize(smallest + QSize(200, 150));
        QCOMPARE(dlg->Pane()->size(), pane.size() + QSize(200, 150));
        // With 200 more in width and 150 more in height, the pane takes both, the bar moves down
        // 150 and widens by 200, Close moves with the corner and Diagnosis stays put.
        QCOMPARE(dlg->Progress()->geometry(), bar.translated(0, 150).adjusted(0, 0, 200, 0));
        QCOMPARE(dlg->Button(kClose)->geometry(), close.translated(200, 150));
        QCOMPARE(dlg->Button(kDiagnosis)->geometry(), diagnosis);
        grown = dlg->size();
        dlg->close();
    }
    // Stored by close as width, "x" and height in one string, for example "900x700".
    QCOMPARE(Q(m_settings.values["Settings/WindowSize"]), QString("%1x%2").arg(grown.width()).arg(grown.height()));
    auto again = OpenDialog();
    QCOMPARE(again->size(), grown);

    // A remembered size below the smallest one gives the smallest.
    again->close();
    // Set after the close above, because closing stores the dialog's own size and would replace
    // this value.
    m_settings.values["Settings/WindowSize"] = "10x10";
    auto small = OpenDialog();
    QCOMPARE(small->size(), small->minimumSize());
}

// ---- Only true reports, the end of a run, progress over the whole run

namespace {

QStringList BoxTexts(const CBoxAnswerer& answerer)
{
    QStringList texts;
    for (const SBox& b : answerer.boxes)
        texts << b.text;
    return texts;
}

// Record (2, 1001) of file loses both of its descriptions, its header's
// Magic and its index entry's place: a rebuild cannot recover it.
void LoseRecord(const std::string& file)
{
    // Header and entries are read before the first patch, so the positions used below come from
    // the intact file.
    const vlx::SDbHeader h = vlx::test::DiskHeader(file);
    const auto entries = vlx::test::DiskEntries(file);
    for (size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].Class != 2 || entries[i].Oid != 1001)
            continue;
        vlx::test::PatchBytes(file, entries[i].Offset, {0, 0});
        // i counts from 0 while EntryPos is given i + 1, so the fifth entry is asked for as 5. The
        // patch starts 8 bytes into that index entry, where its place is kept.
        vlx::test::PatchBytes(file, vlx::EntryPos(h.IndexOfs, 0, static_cast<uint32_t>(i + 1)) + 8, {0, 0, 0, 0x40});
    }
}

} // namespace

void DialogTest::setIsCheckedWholeBeforeAnyChange_data()
{
    QTest::addColumn<int>("button");
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("text");   // of the one box
    QTest::addColumn<QString>("detail"); // a part of its detail; %DIR% the folder
    const QString inUse = "An error ocurred: 17022. The database is in use by another program.";
    // The four faults apply to both commands that write to a set. Lack of room is tested for the
    // rebuild alone, which needs space for a new file.
    for (int button : {kOptimize, kDiagnosis}) {
        const QString name = button == kOptimize ? "optimize, " : "diagnosis, ";
        QTest::newRow(qPrintable(name + "partial set"))
            << button << "partial" << "An error ocurred: 30002" << "%DIR%/main.ZUT does not exist";
        QTest::newRow(qPrintable(name + "read-only folder"))
            << button << "read-only" << "An error ocurred: 30013" << "%DIR% is not writable. Nothing was changed";
        QTest::newRow(qPrintable(name + "damaged file in a read-only folder"))
            << button << "read-only damaged" << "An error ocurred: 30013" << "Check looks at it without writing";
        QTest::newRow(qPrintable(name + "locked database")) << button << "locked" << inUse << "Another program has %DIR%/main.ZUT open";
    }
    QTest::newRow("optimize, no room") << kOptimize << "no room"
                                       << "Not enough disk space available on %WORK%. %SIZE% Bytes needed, 1048576 Bytes are free."
                                       << "MB needed (the largest file and a reserve of 50 MB), 1.0 MB free in %WORK%. Free "
                                          "space there, or choose another temp folder";
}

void DialogTest::setIsCheckedWholeBeforeAnyChange()
{
    QFETCH(int, button);
    QFETCH(QString, fault);
    QFETCH(QString, text);
    QFETCH(QString, detail);
    const QString dir = Q(m_dir);
    const std::string db = BuildFourFiles(m_dir, 30);
    if (fault == "partial")
        std::filesystem::remove(m_dir + "/main.ZUT");
    if (fault == "read-only damaged")
        vlx::test::PatchBytes(db, 40, {0xEE});
    // Held until the end of the test, so the file stays locked during the whole command.
    std::unique_ptr<vlx::test::HeldLock> lock;
    if (fault == "locked")
        lock = std::make_unique<vlx::test::HeldLock>(m_dir + "/main.ZUT", LOCK_EX);
    auto dlg = OpenDialog();
    dlg->FileChooser = [&](const QString&, const QString&) { return Q(db); };
    // A folder only root could write: what a user meets in a read-only one.
    if (fault.startsWith("read-only"))
        dlg->Tool().CanWrite = [this](const std::string& path) { return path != m_dir; };
    if (fault == "no room")
        dlg->Tool().FreeSpace = [](const std::string&, uint64_t& free) {
            // 1048576 bytes are the 1.0 MB of the expected text. As the reserve alone is 50 MB,
            // this is too little for a database of any size.
            free = 1048576;
            return true;
        };
    const auto before = Snapshot(m_dir);
    CBoxAnswerer answerer;
    RunCommand(*dlg, button);

    // One box that names the fault; no file of the set has changed, none
    // was started on, and nothing claims success.
    auto fill = [&](QString t) {
        // Fills in what is known only at run time. The text comes in by value, so the row's own
        // strings stay unchanged.
        return t.replace("%DIR%", dir)
            .replace("%WORK%", Q(dlg->Tool().WorkFolder()))
            .replace("%SIZE%", QString::number(std::filesystem::file_size(db)));
    };
    // Compares the whole list, so a second box, such as one claiming success, would fail here too.
    QCOMPARE(BoxTexts(answerer), QStringList {fill(text)});
    const QString want = fill(detail);
    QVERIFY2(answerer.boxes[0].detail.contains(want), qPrintable(answerer.boxes[0].detail));
    QVERIFY(Snapshot(m_dir) == before);
    const QStringList lines = PaneLines(*dlg);
    for (const QString& line : lines) {
        // A "Starting" line would mean that one file was begun before the set had been checked as
        // a whole.
        QVERIFY2(!line.startsWith("Starting "), qPrintable(line));
        QVERIFY2(!line.endsWith(": repaired") && line != "Finished", qPrintable(line));
    }
    // The pane says it in words too.
    QVERIFY2(lines.join('\n').contains(fault == "no room" ? QString("Not enough disk space") : want),
             qPrintable(lines.join('\n')));
    QVERIFY(dlg->Progress()->value() < dlg->Progress()->maximum());
}

void DialogTest::summaryTellsWhatTheRunDid()
{
    const std::string db = BuildFourFiles(m_dir, 30);
    // One of the four files gets a record that cannot be recovered, so the summary must tell it
    // apart from the three good ones.
    LoseRecord(m_dir + "/main.ZUP");
    auto dlg = OpenDialog();
    dlg->FileChooser = [&](const QString&, const QString&) { return Q(db); };
    CBoxAnswerer answerer;
    RunCommand(*dlg, kOptimize);

    const QString dir = Q(m_dir);
    const QStringList lines = PaneLines(*dlg);
    const int head = lines.indexOf("Summary:");
    QVERIFY2(head >= 0, qPrintable(lines.join('\n')));
    // Per file: verdict, records kept and lost, size before and after, space reclaimed.
    const QRegularExpression perFile(
        "^  " + QRegularExpression::escape(dir) +
        "/main\\.(ZUC|ZUD|ZUT|ZUP): (rebuilt|rebuilt with losses), (\\d+) records kept, (\\d) lost, "
        "[\\d.]+ (MB|KB) -> [\\d.]+ (KB|MB|bytes)(, [\\d.]+ (MB|KB|bytes) reclaimed)?$");
    QStringList exts;
    // The four lines right after the heading are the files. value() gives an empty string past the
    // end, so a short summary fails the match and does not crash.
    for (int i = head + 1; i <= head + 4; ++i) {
        const auto m = perFile.match(lines.value(i));
        QVERIFY2(m.hasMatch(), qPrintable(lines.value(i)));
        exts << m.captured(1);
        const bool losing = m.captured(1) == "ZUP";
        QCOMPARE(m.captured(2), QString(losing ? "rebuilt with losses" : "rebuilt"));
        // The lost record is missing from the kept ones: 29 kept and 1 lost make up the 30 that
        // were built.
        QCOMPARE(m.captured(3).toInt(), losing ? 29 : 30);
        QCOMPARE(m.captured(4).toInt(), losing ? 1 : 0);
    }
    QCOMPARE(exts, (QStringList {"ZUC", "ZUD", "ZUT", "ZUP"}));
    // The lost selectors are named, and one line speaks for the whole run.
    QVERIFY2(lines.contains("  lost in " + dir + "/main.ZUP: 2.1001"), qPrintable(lines.join('\n')));
    const QRegularExpression whole("^4 files: 3 rebuilt, 1 rebuilt with losses, 1 records lost, [\\d.]+ (MB|KB|bytes) reclaimed$");
    QVERIFY2(whole.match(lines.last()).hasMatch(), qPrintable(lines.last()));
    QVERIFY(LogMessages(dlg->Tool().LogFile()).contains("  lost in " + dir + "/main.ZUP: 2.1001"));

    // The final box carries the summary, and warns.
    QCOMPARE(BoxTexts(answerer), (QStringList {"1 records could not be recovered", "Finished!"}));
    QVERIFY(answerer.boxes[1].detail.startsWith(lines.last() + "\n"));
    QCOMPARE(answerer.boxes[1].icon, QMessageBox::Warning);

    // Each file's statistics take one line unless the full block is asked for.
    auto count = [&](const QString& prefix) {
        // Reads the pane anew at each call and counts over everything in it, so the numbers after
        // the second run include the first.
        int n = 0;
        for (const QString& l : PaneLines(*dlg))
            n += l.startsWith(prefix) ? 1 : 0;
        return n;
    };
    QCOMPARE(count("  Version 3.0, File Size "), 4);
    // The full block must be absent after the first run, which makes the single line found after
    // the second run belong to that run.
    QCOMPARE(count("  File Size.......: "), 0);
    dlg->SetFullStats(true);
    // Expert Mode limits the second run to the chosen file, so the full block is expected once and
    // not four times.
    dlg->ExpertBox()->setChecked(true);
    // Two answerers poll from here on. The mark that the first one leaves on a box keeps the other
    // from answering it again.
    CBoxAnswerer again;
    RunCommand(*dlg, kOptimize);
    QCOMPARE(count("  File Size.......: "), 1);
    QCOMPARE(count("  OC..............: "), 1);
}

void DialogTest::overallProgressWeighsBySize()
{
    // The first file weighs more than the others.
    vlx::test::BuildDb(m_dir + "/main.ZUC", 100000);
    for (const char* ext : {".ZUD", ".ZUT", ".ZUP"})
        vlx::test::BuildDb(m_dir + "/main" + ext, 30);
    const std::string db = m_dir + "/main.ZUD";
    uint64_t total = 0;
    for (const char* ext : {".ZUC", ".ZUD", ".ZUT", ".ZUP"})
        total += std::filesystem::file_size(m_dir + "/main" + ext);
    // The share in whole percent, cut off: a file of 4 MB in a set of 5 MB gives 80. The total is
    // added up in 64 bits so that the multiplication has room.
    const int firstShare = static_cast<int>(std::filesystem::file_size(m_dir + "/main.ZUC") * 100 / total);
    // An equal weight per file would give 25 percent. Only a share well above that can show that
    // sizes and not file counts drive the display.
    QVERIFY2(firstShare >= 40, qPrintable(QString::number(firstShare)));
    auto dlg = OpenDialog();
    dlg->FileChooser = [&](const QString&, const QString&) { return Q(db); };
    // What the window shows, looked at whenever the command pumps messages.
    QStringList texts, titles;
    QList<int> bars;
    dlg->WorkerPump = [&] {
        // The hook runs on the worker's thread, but widgets may be read only on the window's. The
        // blocking call does the reading there while the worker waits, so text, title and bar
        // belong to the same moment. It would deadlock if called from the window's own thread.
        QMetaObject::invokeMethod(
            dlg.get(),
            [&] {
                if (!dlg->OverallText().isEmpty() && (texts.isEmpty() || texts.last() != dlg->OverallText())) {
                    texts << dlg->OverallText();
                    titles << dlg->windowTitle();
                    // The bar in thousandths of its range, so that it can be compared whatever its
                    // maximum is; the max with 1 avoids a division by zero.
                    bars << dlg->Progress()->value() * 1000 / std::max(1, dlg->Progress()->maximum());
                }
            },
            Qt::BlockingQueuedConnection);
    };
    CBoxAnswerer answerer;
    RunCommand(*dlg, kOptimize);
    // The hook refers to local variables of this test, so it is taken away as soon as the command
    // has ended.
    dlg->WorkerPump = nullptr;

    QVERIFY(texts.size() >= 4);
    const QRegularExpression form("^file ([1-4]) of 4, (\\d+)%(, about \\d+ (s|min) left)?$");
    int lastFile = 0, lastPercent = -1;
    int percentAtFile2 = -1;
    for (int i = 0; i < texts.size(); ++i) {
        const auto m = form.match(texts[i]);
        QVERIFY2(m.hasMatch(), qPrintable(texts[i]));
        const int file = m.captured(1).toInt();
        const int percent = m.captured(2).toInt();
        // It only goes forward, over the whole run.
        QVERIFY2(file >= lastFile && percent >= lastPercent, qPrintable(texts.join(" | ")));
        // The first percentage shown for file 2 is what file 1 has contributed. It is compared
        // below with that file's share of the bytes.
        if (file == 2 && percentAtFile2 < 0)
            percentAtFile2 = percent;
        lastFile = file;
        lastPercent = percent;
        QCOMPARE(titles[i], QString("%1% - Vellorix Database Tools").arg(percent));
        // Thousandths are cut down to percent, so 437 counts as 43. One point of difference is
        // allowed because text and bar may round differently.
        QVERIFY(std::abs(bars[i] / 10 - percent) <= 1);
    }
    QCOMPARE(lastFile, 4);
    // The first file done counts as much of the run as its share of the bytes.
    QVERIFY2(std::abs(percentAtFile2 - firstShare) <= 1,
             qPrintable(QString::number(firstShare) + ": " + texts.join(" | ")));
    // The run over, window and status are as before it.
    QCOMPARE(dlg->windowTitle(), QString("Vellorix Database Tools"));
    QCOMPARE(dlg->Status()->text(), "Temp: " + Q(dlg->Tool().TempFolder()));
    QCOMPARE(dlg->Progress()->value(), dlg->Progress()->maximum());
}

// ---- The read-only Check

void DialogTest::checkLooksWithoutWriting()
{
    const std::string db = BuildFourFiles(m_dir, 30);
    vlx::test::PatchBytes(db, 40, {0xEE}); // main.ZUD's header checksum
    auto dlg = OpenDialog();
    dlg->FileChooser = [&](const QString&, const QString&) { return Q(db); };
    // Taken after the damage is done and the dialog is open, so any difference afterwards is the
    // Check's own doing.
    const auto before = Snapshot(m_dir);
    CBoxAnswerer answerer(true);
    RunCommand(*dlg, kCheck);

    // Nothing written but the tool log.
    QVERIFY(Snapshot(m_dir) == before);
    QCOMPARE(BoxTexts(answerer), QStringList {"Check completed. Nothing was changed."});
    QVERIFY2(answerer.boxes[0].detail.startsWith("4 files: 3 ok, 1 damaged, 0 records lost"),
             qPrintable(answerer.boxes[0].detail));

    // The same verdicts and words as zutools-cli check.
    const QStringList lines = PaneLines(*dlg);
    QStringList shown;
    // Gathers what the Check says about the files: the lines after each "Starting check for" up to
    // the next "Starting" line or the summary. Headings are left out because the command line
    // tool's output is compared with the result.
    for (int i = 0; i < lines.size(); ++i) {
        if (!lines[i].startsWith("Starting check for "))
            continue;
        for (int j = i + 1; j < lines.size() && !lines[j].startsWith("Starting ") && lines[j] != "Summary:"; ++j)
            shown << lines[j];
    }
    QVERIFY2(shown.contains(Q(db) + ": damaged, 0 records") || shown.join('\n').contains(Q(db) + ": damaged"),
             qPrintable(shown.join('\n')));
    // The path of the command line tool comes from the environment. Without it the test is
    // reported as skipped, after everything above has been checked.
    const char* cli = std::getenv("VLX_CLI");
    if (!cli || !*cli)
        QSKIP("VLX_CLI not set: the comparison with zutools-cli check needs it");
    QProcess process;
    QStringList args {"check"};
    // Passed in the order in which the dialog goes through a set, since the two outputs are
    // compared line by line.
    for (const char* ext : {".ZUC", ".ZUD", ".ZUT", ".ZUP"})
        args << Q(m_dir + "/main" + ext);
    process.start(cli, args);
    QVERIFY(process.waitForFinished(30000));
    QStringList cliLines = QString::fromUtf8(process.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
    QCOMPARE(shown, cliLines);
    // The tool ends with 1 here because one of the four files is damaged.
    QCOMPARE(process.exitCode(), 1);
}

// ---- Handing databases over

void DialogTest::chooserFindsDatabasesInAnyCase()
{
    // Turns filter strings of the form "name|patterns||" into Qt's. Patterns are repeated in lower
    // case, upper case and as letter classes, and an entry for all files is added.
    const QString user = CZUToolsDlg::QtFilter("Vellorix Databases (*.zud)|*.zud||");
    QCOMPARE(user, QString("Vellorix Databases (*.zud *.ZUD *.[zZ][uU][dD]);;All files (*)"));
    const QString all = CZUToolsDlg::QtFilter(
        "Vellorix Databases (*.zuc;*.zud;*.zup;*.zut)|*.zuc;*.zud;*.zup;*.zut|All files (*.*)|*.*||");
    // When the input already has an entry for all files, written "*.*", it becomes Qt's "*" and no
    // second one is added.
    QCOMPARE(all.count("All files (*)"), 1);
    QVERIFY(all.endsWith(";;All files (*)"));
    // Every spelling of the extension passes the first filter, another does not.
    const QString patterns = user.section(";;", 0, 0).section('(', 1).chopped(1);
    // Each pattern must match the whole name, which is why "zud" without a dot and "a.zud.txt" are
    // refused.
    auto passes = [&](const QString& name) {
        for (const QString& p : patterns.split(' '))
            if (QRegularExpression(QRegularExpression::wildcardToRegularExpression(p)).match(name).hasMatch())
                return true;
        return false;
    };
    for (const char* name : {"a.zud", "B.ZUD", "c.Zud", "d.zUd"})
        QVERIFY2(passes(name), name);
    for (const char* name : {"a.zuc", "zud", "a.zud.txt"})
        QVERIFY2(!passes(name), name);
}

void DialogTest::handedOverDatabasesNeedNoChooser()
{
    const std::string set = NewFolder("t" + std::to_string(m_count) + "/set");
    BuildFourFiles(set, 10);
    // A file that is no database: handing over the folder must pass it by.
    vlx::test::WriteBytes(set + "/notes.txt", {'x'});
    const std::string lone = m_dir + "/lone.zud";
    vlx::test::BuildDb(lone, 5);
    auto dlg = OpenDialog();
    int choices = 0;
    dlg->FileChooser = [&](const QString&, const QString&) {
        ++choices;
        return QString();
    };

    // Dropped on the window: a folder and a file.
    QMimeData mime;
    mime.setUrls({QUrl::fromLocalFile(Q(set)), QUrl::fromLocalFile(Q(lone))});
    // The enter event comes first, as in a real drag; only an accepted enter would let a user drop
    // here.
    QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(dlg.get(), &enter);
    QVERIFY(enter.isAccepted());
    QDropEvent drop(QPointF(5, 5), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(dlg.get(), &drop);
    // The folder is reduced to its set, named by the .ZUD file, and the lone file stands for
    // itself, in the order of the drop.
    QCOMPARE(dlg->HandedOver(), (QStringList {Q(set + "/main.ZUD"), Q(lone)}));

    // The next command works on them, the lone file after its question.
    CBoxAnswerer answerer(true);
    RunCommand(*dlg, kCheck);
    QCOMPARE(choices, 0);
    const QStringList lines = PaneLines(*dlg);
    for (const char* ext : {".ZUC", ".ZUD", ".ZUT", ".ZUP"})
        QVERIFY2(lines.contains(Q("Starting check for " + set + "/main" + ext)), qPrintable(lines.join('\n')));
    QVERIFY(lines.contains(Q("Starting check for " + lone)));
    QVERIFY(BoxTexts(answerer).contains(Q(lone + " is a single database file. Work on it alone?")));
    // Used up: the command after asks again.
    QVERIFY(dlg->HandedOver().isEmpty());
    // The chooser gives no path, so this run ends without work; it only has to show that the
    // chooser was asked, which takes the count from 0 to 1.
    RunCommand(*dlg, kCheck);
    QCOMPARE(choices, 1);

    // zutools PATH: the paths given when the program starts.
    dlg->HandOver({Q(lone)});
    QCOMPARE(dlg->HandedOver(), QStringList {Q(lone)});
    QVERIFY(PaneLines(*dlg).contains(Q("Selected for the next command: " + lone)));
}

void DialogTest::singleFileOutsideExpertModeIsOffered_data()
{
    QTest::addColumn<bool>("alone");
    QTest::newRow("work on it alone") << true;
    QTest::newRow("leave it") << false;
}

void DialogTest::singleFileOutsideExpertModeIsOffered()
{
    QFETCH(bool, alone);
    const std::string db = m_dir + "/big.zud";
    vlx::test::BuildDb(db, 30);
    auto dlg = OpenDialog();
    dlg->FileChooser = [&](const QString&, const QString&) { return Q(db); };
    const auto before = Snapshot(m_dir);
    // The row's answer: Yes to work on the file alone, No to leave it. The closing "Finished!" box
    // has neither button and gets OK.
    CBoxAnswerer answerer(alone);
    RunCommand(*dlg, kOptimize);

    QVERIFY(!answerer.boxes.isEmpty());
    const SBox& question = answerer.boxes[0];
    QCOMPARE(question.text, Q(db + " is a single database file. Work on it alone?"));
    // What a set is and how to work on one file, without "don't touch".
    QVERIFY(question.detail.contains("set of four files"));
    QVERIFY(question.detail.contains("this file alone"));
    QVERIFY(!question.detail.contains("don't touch"));
    if (alone) {
        QCOMPARE(BoxTexts(answerer).last(), QString("Finished!"));
        QVERIFY(PaneLines(*dlg).contains(Q("Starting optimize for " + db)));
    } else {
        // After No the question stays the only box, and the file is byte for byte as before.
        QCOMPARE(answerer.boxes.size(), 1);
        QVERIFY(Snapshot(m_dir) == before);
    }
}

// ---- Errors in words

void DialogTest::waitAndRetryWaitsForTheHolder()
{
    const std::string db = BuildFourFiles(m_dir, 30);
    auto lock = std::make_unique<vlx::test::HeldLock>(m_dir + "/main.ZUT", LOCK_EX);
    auto dlg = OpenDialog();
    dlg->FileChooser = [&](const QString&, const QString&) { return Q(db); };
    CBoxAnswerer answerer;
    answerer.prefer = "Wait and Retry";
    // The other program lets go a little after the user chose to wait.
    answerer.OnBox = [&](const SBox& box) {
        // The release is tied to the box with the retry button, so it does not run again for the
        // final box. The timer fires in the window's event loop while the command is already
        // waiting.
        if (box.buttons.contains("Wait and Retry"))
            QTimer::singleShot(300, [&] { lock->Release(); });
    };
    RunCommand(*dlg, kOptimize);

    // One box about the lock and one at the end: the wait lasted long enough for the lock to go,
    // so the user was not asked again.
    QCOMPARE(BoxTexts(answerer), (QStringList {"An error ocurred: 17022. The database is in use by another program.",
                                               "Finished!"}));
    QCOMPARE(answerer.boxes[0].buttons, (QStringList {"Wait and Retry", "Cancel"}));
    QVERIFY(answerer.boxes[0].detail.contains(Q(m_dir + "/main.ZUT")));
    const QStringList lines = PaneLines(*dlg);
    QVERIFY2(lines.contains(Q("Waiting up to 60 s for " + m_dir + "/main.ZUT...")), qPrintable(lines.join('\n')));
    // The last file of the set was reached, so after the wait the whole run took place.
    QVERIFY(lines.contains(Q("Starting optimize for " + m_dir + "/main.ZUP")));
}

void DialogTest::rebuildFolderCanBeChosen()
{
    const std::string work = NewFolder("t" + std::to_string(m_count) + "/work");
    const std::string db = m_dir + "/one.zud";
    vlx::test::BuildDb(db, 30);
    auto dlg = OpenDialog();
    dlg->ExpertBox()->setChecked(true);
    dlg->FileChooser = [&](const QString&, const QString&) { return Q(db); };
    dlg->FolderChooser = [&](const QString&) { return Q(work); };
    std::vector<std::string> asked;
    dlg->Tool().FreeSpace = [&](const std::string& path, uint64_t& free) {
        asked.push_back(path);
        // 3 * 2^30 bytes, shown as 3.00 GB. The 3 is widened first, because the shift would
        // overflow a 32-bit int.
        free = uint64_t(3) << 30;
        return true;
    };
    dlg->ChooseWorkFolder();
    // The folder is stored with a closing slash although the chooser gave none.
    QCOMPARE(Q(m_settings.values["Settings/RebuildFolder"]), Q(work + "/"));
    CBoxAnswerer answerer;
    RunCommand(*dlg, kOptimize);

    QCOMPARE(BoxTexts(answerer), QStringList {"Finished!"});
    // Needed and free, in MB and GB, before the rebuild starts.
    const QStringList lines = PaneLines(*dlg);
    const int room = lines.indexOf(Q("Room for the rebuild in " + work + "/: 52.1 MB needed, 3.00 GB free"));
    QVERIFY2(room >= 0, qPrintable(lines.join('\n')));
    // The room is announced before the file is started. If the "Starting" line were missing,
    // indexOf would give -1 and this comparison would fail too.
    QVERIFY(room < lines.indexOf(Q("Starting optimize for " + db)));
    QVERIFY(!asked.empty());
    // Free space must be asked for in the chosen folder alone, not in the temp folder the dialog
    // began with.
    for (const std::string& p : asked)
        QVERIFY2(Q(p).startsWith(Q(work)), p.c_str());
    // The choice outlives the window.
    auto again = OpenDialog();
    QCOMPARE(Q(again->Tool().WorkFolder()), Q(work + "/"));
}

// ---- Keyboard and pane

void DialogTest::keyboardAndFocus()
{
    auto dlg = OpenDialog();
    // The focus widget is known only for an active window, so activation is waited for before any
    // focus is compared.
    dlg->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(dlg.get()));
    int choices = 0;
    dlg->FileChooser = [&](const QString&, const QString&) {
        ++choices;
        return QString();
    };
    // Enter presses the focused button, and the focus comes back to it.
    dlg->Button(kCheck)->setFocus();
    QTest::keyClick(dlg->Button(kCheck), Qt::Key_Return);
    QTRY_COMPARE(choices, 1);
    QTRY_VERIFY(!dlg->IsRunning());
    // The buttons are disabled while a command runs, which takes the focus away from the pressed
    // one; the dialog has to give it back afterwards.
    QTRY_COMPARE(QApplication::focusWidget(), static_cast<QWidget*>(dlg->Button(kCheck)));

    // Escape with a transcript asks first; No keeps window and transcript.
    const QString transcript = dlg->Pane()->toPlainText();
    // The question depends on there being a transcript. With an empty pane Escape would close the
    // dialog at once, as endRequestWhileIdle shows.
    QVERIFY(!transcript.isEmpty());
    CBoxAnswerer answerer;
    // The answerer has neither prefer nor Yes set, so it clicks No and the window must stay.
    QTest::keyClick(dlg.get(), Qt::Key_Escape);
    QCOMPARE(BoxTexts(answerer), QStringList {"Close Vellorix Database Tools?"});
    QVERIFY(dlg->isVisible());
    QCOMPARE(dlg->Pane()->toPlainText(), transcript);

    // Names for screen readers.
    QCOMPARE(dlg->Pane()->accessibleName(), QString("Log"));
    QCOMPARE(dlg->Progress()->accessibleName(), QString("Progress"));
    for (QLabel* l : dlg->findChildren<QLabel*>())
        if (l->text() == "1. " || l->text() == "2. ")
            QVERIFY2(!l->accessibleName().isEmpty(), qPrintable(l->text()));
}

void DialogTest::paneSavesClearsAndSeparatesRuns()
{
    auto dlg = OpenDialog();
    // Giving no file makes each command end right after its heading, so two runs leave two lines
    // in the pane.
    dlg->FileChooser = [&](const QString&, const QString&) { return QString(); };
    RunCommand(*dlg, kCheck);
    RunCommand(*dlg, kTestRead);
    const QStringList lines = PaneLines(*dlg);
    QCOMPARE(lines.size(), 2);
    QVERIFY2(QRegularExpression("^----- Check Database, read-only, \\d\\d:\\d\\d:\\d\\d -----$").match(lines[0]).hasMatch(),
             qPrintable(lines[0]));
    QVERIFY(lines[1].startsWith("----- Test Read Database File, "));

    const std::string saved = m_dir + "/saved.txt";
    dlg->SaveChooser = [&] { return Q(saved); };
    dlg->SaveLogAs();
    // The file holds the lines of the pane, with a line break after the last one as well.
    QCOMPARE(Q(vlx::test::ReadText(saved)), lines.join('\n') + "\n");
    // A place that cannot be written says so.
    dlg->SaveChooser = [&] { return Q(m_dir + "/no/such/folder/log.txt"); };
    CBoxAnswerer answerer;
    dlg->SaveLogAs();
    QCOMPARE(BoxTexts(answerer), QStringList {"The log could not be saved."});

    dlg->ClearLog();
    QCOMPARE(dlg->Pane()->toPlainText(), QString());
}

void DialogTest::windowPlaceIsRemembered()
{
    QPoint place;
    {
        auto dlg = OpenDialog();
        // Moved by an offset from where it opened, so the remembered place differs from the one a
        // new dialog would get by itself.
        dlg->move(dlg->pos() + QPoint(37, 23));
        place = dlg->pos();
        dlg->close();
    }
    QCOMPARE(Q(m_settings.values["Settings/WindowPos"]), QString("%1,%2").arg(place.x()).arg(place.y()));
    // Written as "0" on a normal close, so a maximized state from an earlier session does not stay
    // behind.
    QCOMPARE(Q(m_settings.values["Settings/WindowMaximized"]), QString("0"));
    {
        auto dlg = OpenDialog();
        QCOMPARE(dlg->pos(), place);
        // The second dialog opens at the remembered place and is closed while maximized. The place
        // stored then must be the normal one, so that leaving the maximized state later leads back
        // to it.
        dlg->setWindowState(Qt::WindowMaximized);
        QTRY_VERIFY(dlg->isMaximized());
        dlg->close();
    }
    QCOMPARE(Q(m_settings.values["Settings/WindowMaximized"]), QString("1"));
    // The normal place stays what it was.
    QCOMPARE(Q(m_settings.values["Settings/WindowPos"]), QString("%1,%2").arg(place.x()).arg(place.y()));
    auto again = OpenDialog();
    QVERIFY(again->windowState() & Qt::WindowMaximized);
}

// Supplies main with a QApplication and runs the slots of the class. The moc file has to be
// included below because the class with Q_OBJECT is declared in a source file and not in a header.
QTEST_MAIN(DialogTest)
#include "DialogTest.moc"
