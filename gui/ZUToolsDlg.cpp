/*
 * Runs the database commands from a window and shows their output. Run starts a command on a
 * worker thread while the window's thread keeps handling events; CommandEnded, queued back to the
 * window's thread, joins the worker and restores the buttons. The tool calls back through the
 * dialog's own methods: those that need an answer hold the worker until the window's thread has it
 * (OnUi), those that only show something are queued (Post). Files dropped on the window wait in
 * m_handed, where ChooseFile takes them before it asks the user. Closing during a command first
 * cancels it and ends the dialog afterwards.
 */
#include "ZUToolsDlg.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QDateTime>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QMimeData>
#include <QScreen>
#include <QTextStream>
#include <QContextMenuEvent>
#include <QDesktopServices>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QProcess>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollBar>
#include <QShortcut>
#include <QStandardPaths>
#include <QThread>
#include <QUrl>
#include <QVBoxLayout>
#include <algorithm>
#include <climits>
#include <type_traits>

#include "Format.h"
#include "ToolTexts.h"

namespace vlx {

namespace {

// Control ids of the dialog.
enum : int {
    kIdOptimize = 1000,
    kIdPane = 1002,
    kIdOpenLog = 1004,
    kIdDiagnosis = 1005,
    kIdTestRead = 1006,
    kIdSequential = 1011,
    kIdExpert = 1014,
    kIdCreateDb = 1016,
    kIdTestDb = 1017,
    kIdXTest = 1018,
    kIdCheck = 1019,
    kIdClose = 2,
};

// x and w count quarters of the average letter width, y and h eighths of the font height; Layout
// turns them into pixels, so the dialog scales with its font.
struct SDlgRect {
    int x, y, w, h;
};

// Positions and sizes in dialog units.
constexpr SDlgRect kDialog {0, 0, 320, 257};
constexpr SDlgRect kGroup {8, 8, 164, 60};
constexpr SDlgRect kStep1 {16, 24, 9, 8};
constexpr SDlgRect kDiagnosisRect {28, 24, 132, 14};
constexpr SDlgRect kStep2 {16, 44, 8, 8};
constexpr SDlgRect kOptimizeRect {28, 44, 132, 14};
constexpr SDlgRect kCreateDbRect {192, 12, 80, 14};
constexpr SDlgRect kTestDbRect {192, 32, 80, 14};
constexpr SDlgRect kXTestRect {192, 52, 80, 16};
constexpr SDlgRect kTestReadRect {8, 84, 132, 14};
constexpr SDlgRect kSequentialRect {8, 100, 88, 10};
constexpr SDlgRect kPaneRect {8, 128, 304, 68};
constexpr SDlgRect kProgressRect {8, 200, 304, 6};
constexpr SDlgRect kOpenLogRect {8, 212, 68, 14};
constexpr SDlgRect kStatusRect {80, 212, 180, 8};
constexpr SDlgRect kCloseRect {264, 212, 50, 14};
constexpr SDlgRect kExpertRect {8, 240, 132, 10};
// Added: the Cancel button of a running command, under "Close".
constexpr SDlgRect kCancelRect {264, 238, 50, 14};
// Added: the read-only Check, in the row of the other command that only
// reads (the group's right side holds the test buttons in internal mode).
constexpr SDlgRect kCheckRect {148, 84, 132, 14};

// Texts the dialog adds to the system's.
constexpr const char* kCancelText = "&Cancel";
constexpr const char* kCancelCommand = "Cancel Command";
constexpr const char* kBusyDetail =
    "The command goes on while this box is open. Cancel Command stops it at its next safe point, leaves the "
    "database as it was, and then closes the window.";
constexpr const char* kNotOpened = "No program opened this file. Its full path is:";
constexpr const char* kWindowSize = "WindowSize";
constexpr const char* kWindowPos = "WindowPos";
constexpr const char* kWindowMaximized = "WindowMaximized";
constexpr const char* kWorkFolderKey = "RebuildFolder";
constexpr const char* kTitle = "Vellorix Database Tools";
constexpr const char* kCheckText = "Chec&k Database, read-only...";
constexpr const char* kDiscardTitle = "Close Vellorix Database Tools?";
constexpr const char* kDiscardDetail = "The log pane's transcript is lost when the window closes; Save Log... keeps it.";
constexpr const char* kRetryText = "Wait and Retry";
constexpr const char* kHandedLine = "Selected for the next command: %1";

// The name of a command for the separator of its run.
QString CommandName(const QString& buttonText)
{
    // "&Optimize/Repair Database..." becomes "Optimize/Repair Database": the shortcut mark and the
    // trailing dots belong to the button, not to the command's name.
    QString name = buttonText;
    name.remove('&');
    if (name.endsWith("..."))
        name.chop(3);
    return name;
}

// Looks at the last extension only and ignores case: "Main.ZUD" counts, "main.zud.bak" does not.
bool IsDatabaseName(const QString& name)
{
    static const QStringList exts {"zuc", "zud", "zut", "zup"};
    return exts.contains(QFileInfo(name).suffix().toLower());
}

QString Q(const std::string& s)
{
    return QString::fromStdString(s);
}

} // namespace

// Paints a cylinder with a diagonal stroke. The order of the shapes matters, as each one covers
// parts of those before it. A QPixmap needs the application object, so call this only once that
// exists.
QIcon AppIcon()
{
    QPixmap pm(64, 64);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(QColor(20, 60, 110), 3));
    p.setBrush(QColor(60, 130, 200));
    p.drawRect(QRectF(12, 16, 40, 34));
    p.drawEllipse(QRectF(12, 40, 40, 16));
    p.setPen(Qt::NoPen);
    // Without an outline, this covers the upper arc of the bottom ellipse. It is inset by 1.5,
    // half the pen width of 3, so the side lines drawn before stay visible.
    p.drawRect(QRectF(13.5, 16, 37, 32));
    p.setPen(QPen(QColor(20, 60, 110), 3));
    p.setBrush(QColor(120, 180, 235));
    p.drawEllipse(QRectF(12, 8, 40, 16));
    p.setPen(QPen(QColor(250, 200, 40), 5));
    p.drawLine(QPointF(36, 44), QPointF(56, 60));
    return QIcon(pm);
}

CQtSettings::CQtSettings() : m_settings(texts::kCompany, texts::kProfile) {}

int CQtSettings::ReadInt(const std::string& section, const std::string& name, int def)
{
    bool ok = false;
    const int v = m_settings.value(Q(section + "/" + name), def).toInt(&ok);
    // A stored value that is no number gives the default, not the 0 that toInt() returns on
    // failure.
    return ok ? v : def;
}

std::string CQtSettings::ReadString(const std::string& section, const std::string& name, const std::string& def)
{
    return m_settings.value(Q(section + "/" + name), Q(def)).toString().toStdString();
}

void CQtSettings::WriteString(const std::string& section, const std::string& name, const std::string& value)
{
    m_settings.setValue(Q(section + "/" + name), Q(value));
    // Writes the change out at once instead of leaving it to a later turn of the event loop.
    m_settings.sync();
}

// The tool receives this dialog as its user interface while the dialog is still being built, so
// the tool is first called when all controls exist: Initialise comes after Layout. RestoreGeometry
// comes last because it compares the saved size with the minimum that Layout sets.
CZUToolsDlg::CZUToolsDlg(ISettings& settings, QWidget* parent)
    : QDialog(parent), m_tool(*this, settings), m_settings(settings)
{
    setWindowTitle(kTitle);
    setAcceptDrops(true);
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
    setWindowIcon(AppIcon());

    auto* group = new QGroupBox(" Database Diagnosis and Repair: ", this);
    auto* step1 = new QLabel("1. ", this);
    auto* step2 = new QLabel("2. ", this);
    // Layout reads these by position: 0 is the group box, 1 and 2 are the step labels.
    m_statics = {group, step1, step2};
    auto button = [&](int id, const char* text) {
        auto* b = new QPushButton(text, this);
        // A push button in a QDialog is auto-default unless told otherwise, and Enter could then
        // press it. Here keyPressEvent alone decides what Enter does.
        b->setAutoDefault(false);
        b->setDefault(false);
        m_buttons[id] = b;
        return b;
    };
    QPushButton* diagnosis = button(kIdDiagnosis, "Run Database &Diagnosis...");
    QPushButton* optimize = button(kIdOptimize, "&Optimize/Repair Database...");
    QPushButton* createDb = button(kIdCreateDb, "Create DB");
    QPushButton* testDb = button(kIdTestDb, "Test DB");
    QPushButton* xTest = button(kIdXTest, "X Test");
    QPushButton* testRead = button(kIdTestRead, "&Test Read Database File...");
    QPushButton* check = button(kIdCheck, kCheckText);
    check->setToolTip("Looks at every file of the database as zutools-cli check does and changes nothing.");
    diagnosis->setToolTip("Runs the self-test on every file of the database and repairs in place what it finds.");
    m_sequential = new QCheckBox("Seq&uential Mode", this);
    m_pane = new QPlainTextEdit(this);
    m_pane->setReadOnly(true);
    m_pane->setLineWrapMode(QPlainTextEdit::NoWrap);
    m_pane->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    m_progress = new QProgressBar(this);
    m_progress->setTextVisible(false);
    m_progress->setRange(0, 100);
    m_progress->setValue(0);
    QPushButton* openLog = button(kIdOpenLog, "Open &Logfile...");
    m_status = new QLabel(this);
    QPushButton* close = button(kIdClose, "Close");
    m_expert = new QCheckBox("&Expert Mode, don't touch this button!", this);
    // Made with the helper under the free id 0 and taken out of the map right after, so m_buttons
    // holds just the buttons that have an id of their own.
    m_cancel = button(0, kCancelText);
    m_buttons.erase(0);
    m_cancel->setEnabled(false);

    // The test buttons stay hidden and disabled unless Initialise reports internal mode further
    // down. Run saves and restores the enabled state, so a command does not switch them on by
    // accident.
    for (QPushButton* b : {createDb, testDb, xTest}) {
        b->setVisible(false);
        b->setEnabled(false);
    }

    connect(diagnosis, &QPushButton::clicked, this, [this] { Run(kIdDiagnosis, [this] { m_tool.OnDiagnosis(); }); });
    connect(optimize, &QPushButton::clicked, this, [this] { Run(kIdOptimize, [this] { m_tool.OnOptimize(); }); });
    connect(testRead, &QPushButton::clicked, this, [this] { Run(kIdTestRead, [this] { m_tool.OnTestRead(); }); });
    connect(check, &QPushButton::clicked, this, [this] { Run(kIdCheck, [this] { m_tool.OnCheck(); }); });
    connect(createDb, &QPushButton::clicked, this, [this] { Run(kIdCreateDb, [this] { m_tool.OnCreateDb(); }); });
    connect(testDb, &QPushButton::clicked, this, [this] { Run(kIdTestDb, [this] { m_tool.OnTestDb(); }); });
    connect(xTest, &QPushButton::clicked, this, [this] { Run(kIdXTest, [this] { m_tool.OnXTest(); }); });
    // Does not go through Run: it works on the window's thread and stays available while a command
    // is running.
    connect(openLog, &QPushButton::clicked, this, [this] { m_tool.OnOpenLogfile(); });
    connect(close, &QPushButton::clicked, this, &CZUToolsDlg::reject);
    connect(m_cancel, &QPushButton::clicked, this, &CZUToolsDlg::Cancel);
    auto* about = new QShortcut(QKeySequence(Qt::Key_F1), this);
    connect(about, &QShortcut::activated, this, &CZUToolsDlg::ShowAbout);
    auto* save = new QShortcut(QKeySequence::Save, this);
    connect(save, &QShortcut::activated, this, &CZUToolsDlg::SaveLogAs);
    m_pane->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(m_pane, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
        // The caller owns the menu that createStandardContextMenu() returns, hence the unique_ptr.
        std::unique_ptr<QMenu> menu(m_pane->createStandardContextMenu());
        menu->addSeparator();
        AddLogActions(*menu);
        menu->exec(m_pane->viewport()->mapToGlobal(at));
    });

    // The pane follows its end until the user scrolls away from it, and
    // again once the user scrolls back to it.
    QScrollBar* paneBar = m_pane->verticalScrollBar();
    // m_following marks moves of the bar made by this class. Without that check, adding a line
    // would look like the user scrolling and could switch following on or off.
    connect(paneBar, &QScrollBar::valueChanged, this, [this, paneBar](int v) {
        if (!m_following)
            m_followEnd = v >= paneBar->maximum();
    });
    // The range changes when text is added and also when the pane is resized; in both cases a view
    // that was at the end is brought back to the end.
    connect(paneBar, &QScrollBar::rangeChanged, this, [this, paneBar](int, int max) {
        if (m_followEnd) {
            m_following = true;
            paneBar->setValue(max);
            m_following = false;
        }
    });

    // Names for screen readers.
    m_pane->setAccessibleName("Log");
    m_progress->setAccessibleName("Progress");
    m_status->setAccessibleName("Status");
    step1->setAccessibleName("Step 1: look at the database");
    step2->setAccessibleName("Step 2: repair and compact the database");
    diagnosis->setAccessibleDescription(diagnosis->toolTip());
    check->setAccessibleDescription(check->toolTip());

    // Needs every control to exist, because it places them and records their rectangles for later
    // resizing.
    Layout();

    // Start-up of the tool: temp folder, tool log, internal mode.
    const bool internal = m_tool.Initialise();
    if (internal) {
        for (QPushButton* b : {createDb, testDb, xTest}) {
            b->setEnabled(true);
            b->setVisible(true);
        }
    }
    m_status->setText(QString(texts::kTempStatus) + Q(m_tool.TempFolder()));
    diagnosis->setFocus();
    // An empty setting leaves the tool's own choice of work folder in place.
    const std::string work = m_settings.ReadString(texts::kSection, kWorkFolderKey, std::string());
    if (!work.empty())
        m_tool.SetWorkFolder(work);
    RestoreGeometry();
}

void CZUToolsDlg::RestoreGeometry()
{
    // The size the user left the window in, never below the layout's own.
    const QStringList saved = Q(m_settings.ReadString(texts::kSection, kWindowSize, std::string())).split('x');
    // The form is "640x480". With nothing saved, the split gives a single empty part and the size
    // from Layout stays.
    if (saved.size() == 2) {
        // Text that is no number becomes 0, which expandedTo() raises to the minimum: "abcx900"
        // gives the minimum width and a height of at least 900.
        const QSize size(saved[0].toInt(), saved[1].toInt());
        if (size.isValid())
            resize(size.expandedTo(minimumSize()));
    }
    // The place, when it still lies on a screen.
    const QStringList pos = Q(m_settings.ReadString(texts::kSection, kWindowPos, std::string())).split(',');
    if (pos.size() == 2) {
        // Unlike the size, a failed conversion has to be noticed here, since 0 is a valid
        // coordinate.
        bool okX = false, okY = false;
        const QPoint at(pos[0].toInt(&okX), pos[1].toInt(&okY));
        // Tests a point 20 pixels in from the top left corner, so a window last used on a screen
        // that is now gone is not restored out of reach.
        if (okX && okY && QGuiApplication::screenAt(at + QPoint(20, 20)))
            move(at);
    }
    // Done after resize and move, so that leaving the maximized state brings back the normal size
    // and place.
    if (m_settings.ReadString(texts::kSection, kWindowMaximized, "0") == "1")
        setWindowState(windowState() | Qt::WindowMaximized);
}

CZUToolsDlg::~CZUToolsDlg()
{
    // A command still running stops at its next safe point; its questions
    // get their default answers from here on, and the window's thread keeps
    // serving it until it has ended.
    if (m_worker.joinable()) {
        // Set before the cancel request: from now on ShowBox and the question methods return at
        // once instead of opening a box on a window that is going away.
        m_closing = true;
        m_tool.RequestCancel();
        // A plain join here could wait forever, because the worker may itself be waiting in OnUi
        // for this thread. Handling events lets those calls finish and lets CommandEnded run,
        // which clears m_running and normally joins the worker already.
        while (m_running)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        if (m_worker.joinable())
            m_worker.join();
    }
    // A viewer that is still starting outlives the window.
    for (QProcess* p : findChildren<QProcess*>())
        if (p->state() != QProcess::NotRunning)
            p->setParent(nullptr);
}

// Runs f on the window's thread and returns its result, holding the calling worker until it is
// done. Since the caller waits, f may capture local variables by reference.
template <class F>
auto CZUToolsDlg::OnUi(F&& f) const -> decltype(f())
{
    using R = decltype(f());
    // invokeMethod needs a non-const object, while const methods such as SequentialModeBox also
    // come through here.
    auto* self = const_cast<CZUToolsDlg*>(this);
    // On the window's own thread f must be called directly: a blocking queued call to the same
    // thread would wait for itself.
    if (QThread::currentThread() == thread())
        return f();
    if constexpr (std::is_void_v<R>) {
        QMetaObject::invokeMethod(self, [&] { f(); }, Qt::BlockingQueuedConnection);
    } else {
        // The value is made first and assigned from the other thread, so a result type needs a
        // default constructor and assignment.
        R result {};
        QMetaObject::invokeMethod(self, [&] { result = f(); }, Qt::BlockingQueuedConnection);
        return result;
    }
}

// Like OnUi but without waiting: called from the worker, f runs later on the window's thread, in
// the order of posting. It must therefore capture by value whatever may be gone by then.
template <class F>
void CZUToolsDlg::Post(F&& f)
{
    if (QThread::currentThread() == thread())
        f();
    else
        QMetaObject::invokeMethod(this, std::forward<F>(f), Qt::QueuedConnection);
}

void CZUToolsDlg::Layout()
{
    const QFontMetrics fm(font());
    // Dialog units: the average width of the Latin letters and the font height.
    const QString letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    const double cw = fm.horizontalAdvance(letters) / 52.0;
    const double ch = fm.height();
    // With an average letter 7 pixels wide and a font 16 pixels high, kDiagnosisRect {28, 24, 132,
    // 14} becomes x 49, y 48, width 231 and height 28.
    auto px = [&](const SDlgRect& r) {
        return QRect(qRound(r.x * cw / 4), qRound(r.y * ch / 8), qRound(r.w * cw / 4), qRound(r.h * ch / 8));
    };
    // Each id listed here needs its button made beforehand, since m_buttons[id] yields a null
    // pointer for an id it does not know.
    const std::pair<QWidget*, SDlgRect> placed[] = {
        {m_statics[0], kGroup},         {m_statics[1], kStep1},          {m_buttons[kIdDiagnosis], kDiagnosisRect},
        {m_statics[2], kStep2},         {m_buttons[kIdOptimize], kOptimizeRect},
        {m_buttons[kIdCreateDb], kCreateDbRect}, {m_buttons[kIdTestDb], kTestDbRect},
        {m_buttons[kIdXTest], kXTestRect}, {m_buttons[kIdTestRead], kTestReadRect},
        {m_buttons[kIdCheck], kCheckRect},
        {m_sequential, kSequentialRect}, {m_pane, kPaneRect},            {m_progress, kProgressRect},
        {m_buttons[kIdOpenLog], kOpenLogRect}, {m_status, kStatusRect}, {m_buttons[kIdClose], kCloseRect},
        {m_expert, kExpertRect},
    };
    for (const auto& pr : placed)
        pr.first->setGeometry(px(pr.second));
    m_cancel->setGeometry(px(kCancelRect));
    // The group box is behind the controls it frames.
    m_statics[0]->lower();
    const QSize dialogSize = px(kDialog).size();
    // A check box needs room for its box as well as its text; nothing lies to
    // the right of either one but the Cancel button, so it may grow up to
    // that (or the dialog's margin).
    const int margin = qRound(8 * cw / 4);
    for (QCheckBox* box : {m_sequential, m_expert}) {
        // In dialog units the Expert box may reach to 264 - 8 = 256, just before Cancel, and the
        // Sequential box to 320 - 8 = 312. A box is only ever widened, never narrowed.
        const int limit = box == m_expert ? m_cancel->x() - margin : dialogSize.width() - margin;
        const int want = std::min(box->sizeHint().width(), limit - box->x());
        if (want > box->width())
            box->resize(want, box->height());
    }
    // The rectangles at the base size, from which PlaceControls works out every later layout. They
    // are recorded after the check boxes were widened and before the resize below, whose event
    // leads to PlaceControls. Child windows such as message boxes are left out.
    m_baseRects.clear();
    for (QObject* o : children())
        if (auto* w = qobject_cast<QWidget*>(o); w && !w->isWindow())
            m_baseRects[w] = w->geometry();
    m_baseSize = dialogSize;
    setMinimumSize(dialogSize);
    resize(dialogSize);
}

// Starts from the base rectangles each time instead of the current ones, so repeated resizing adds
// up no errors. For a window 100 pixels wider and 50 higher than the base, the pane grows by both,
// progress bar and status move down 50 and widen by 100, the bottom left controls move down 50,
// and Close and Cancel move 100 right and 50 down. The rest stays in place.
void CZUToolsDlg::PlaceControls()
{
    // A resize event that arrives before Layout has nothing to work from.
    if (m_baseRects.empty())
        return;
    const int dw = std::max(0, width() - m_baseSize.width());
    const int dh = std::max(0, height() - m_baseSize.height());
    QWidget* const bottomLeft[] = {m_buttons[kIdOpenLog], m_expert};
    QWidget* const bottomRight[] = {m_buttons[kIdClose], m_cancel};
    for (const auto& [w, r] : m_baseRects) {
        QRect g = r;
        if (w == m_pane) {
            g.setSize(r.size() + QSize(dw, dh));
        } else if (w == m_progress || w == m_status) {
            g.translate(0, dh);
            g.setWidth(r.width() + dw);
        } else if (std::find(std::begin(bottomLeft), std::end(bottomLeft), w) != std::end(bottomLeft)) {
            g.translate(0, dh);
        } else if (std::find(std::begin(bottomRight), std::end(bottomRight), w) != std::end(bottomRight)) {
            g.translate(dw, dh);
        }
        w->setGeometry(g);
    }
}

void CZUToolsDlg::resizeEvent(QResizeEvent* event)
{
    QDialog::resizeEvent(event);
    PlaceControls();
}

// Saves size and place when the window is hidden, which covers the different ways the dialog can
// end. RestoreGeometry reads the same three settings, so the formats in both must agree.
void CZUToolsDlg::hideEvent(QHideEvent* event)
{
    QDialog::hideEvent(event);
    const bool maximized = isMaximized();
    m_settings.WriteString(texts::kSection, kWindowMaximized, maximized ? "1" : "0");
    if (maximized)
        return; // the normal size and place stay what they were
    m_settings.WriteString(texts::kSection, kWindowSize,
                           std::to_string(width()) + "x" + std::to_string(height()));
    m_settings.WriteString(texts::kSection, kWindowPos, std::to_string(x()) + "," + std::to_string(y()));
}

// Uses find() because operator[] would add an empty entry for an unknown id, and loops over the
// map would then meet a null button.
QPushButton* CZUToolsDlg::Button(int id) const
{
    auto it = m_buttons.find(id);
    return it == m_buttons.end() ? nullptr : it->second;
}

// Starts `command` on the worker thread and returns at once. The steps before the thread starts
// matter: the buttons are locked, the run count is fixed and an old cancel request is cleared
// while no worker exists yet. CommandEnded undoes the locking.
void CZUToolsDlg::Run(int id, const std::function<void()>& command)
{
    if (m_running)
        return;
    m_running = true;
    m_lastCommand = id;
    // Each run starts under a line with its name and time.
    m_pane->appendPlainText(Format(texts::kRunSeparator, CommandName(m_buttons[id]->text()).toStdString(),
                                   QTime::currentTime().toString("HH:mm:ss").toStdString())
                                .c_str());
    // Databases handed over: the command runs once for each.
    const int runs = std::max<int>(1, static_cast<int>(m_handed.size()));
    // Close and Open Logfile are not in this list and stay usable during a run.
    const int commandIds[] = {kIdDiagnosis, kIdOptimize, kIdTestRead, kIdCheck, kIdCreateDb, kIdTestDb, kIdXTest};
    m_enabledBefore.clear();
    for (int id : commandIds) {
        // The state is remembered rather than assumed to be enabled, because the test buttons are
        // disabled outside internal mode.
        m_enabledBefore[id] = m_buttons[id]->isEnabled();
        m_buttons[id]->setEnabled(false);
    }
    m_cancel->setEnabled(true);
    // A request left over from the previous run would otherwise stop this one before its first
    // command.
    m_tool.ClearCancel();
    // `command` is captured by copy, as the caller's object is gone once Run returns. `runs` was
    // counted beforehand because ChooseFile shortens m_handed as it goes: with three files handed
    // over the command runs three times, and a cancel ends the series between two of them.
    m_worker = std::thread([this, command, runs] {
        try {
            for (int i = 0; i < runs && !m_tool.CancelRequested(); ++i)
                command();
        } catch (const std::exception& e) {
            // An exception that left the thread function would end the whole process, so it is
            // shown as a message instead.
            ShowMessage(e.what(), EMsgIcon::Exclamation);
        } catch (...) {
            ShowMessage(texts::kInternalError, EMsgIcon::None);
        }
        // A thread cannot join itself, so the clean-up is queued to the window's thread as the
        // worker's last act.
        QMetaObject::invokeMethod(this, [this] { CommandEnded(); }, Qt::QueuedConnection);
    });
}

// Rejecting the box ends its exec() in EndWhileRunning as if Cancel Command had not been pressed.
// Called before another box opens and when the command has ended, so that two boxes do not
// compete.
void CZUToolsDlg::CloseBusyBox()
{
    if (m_busyBox)
        m_busyBox->reject();
}

// Runs on the window's thread after each command, whether it finished, failed or was cancelled.
// m_running is cleared only when the worker has been joined and the buttons are back, so a new run
// cannot overlap the old one.
void CZUToolsDlg::CommandEnded()
{
    if (m_worker.joinable())
        m_worker.join();
    CloseBusyBox();
    for (const auto& kv : m_enabledBefore)
        m_buttons[kv.first]->setEnabled(kv.second);
    m_cancel->setEnabled(false);
    m_running = false;
    // What a run did not use of the databases handed over is forgotten.
    m_handed.clear();
    // The keyboard goes back where it was.
    if (QPushButton* last = Button(m_lastCommand); last && last->isEnabled())
        last->setFocus();
    // The user asked to close while the command ran. The base class's reject() is called directly,
    // past this class's own and its CancelAction. During destruction m_closing skips this, because
    // the dialog is already ending.
    if (m_endWhenStopped && !m_closing) {
        m_endWhenStopped = false;
        if (m_titleBarEnd)
            m_tool.CloseRequest();
        QDialog::reject();
    }
}

void CZUToolsDlg::Cancel()
{
    if (!m_running)
        return;
    // This is only a request: the command goes on until it next looks at it, and the buttons come
    // back in CommandEnded.
    m_tool.RequestCancel();
    // Seen: the pane says "Cancelled" once the command has stopped.
    m_cancel->setEnabled(false);
}

// Decides what a close attempt does during a run. `titleBar` is true when it came from the
// window's close event; the tool's CloseRequest is then called as well before the dialog ends.
void CZUToolsDlg::EndWhileRunning(bool titleBar)
{
    if (!m_tool.IsBusy()) {
        // The test commands never block closing: they stop, then the
        // dialog ends.
        Cancel();
        // CommandEnded picks up both flags once the worker has stopped.
        m_endWhenStopped = true;
        m_titleBarEnd = titleBar;
        return;
    }
    QMessageBox box(this);
    box.setWindowTitle("zutools");
    box.setIcon(QMessageBox::Warning);
    box.setText(texts::kBusy);
    box.setInformativeText(kBusyDetail);
    box.setStandardButtons(QMessageBox::Ok);
    QPushButton* stop = box.addButton(kCancelCommand, QMessageBox::DestructiveRole);
    box.setDefaultButton(QMessageBox::Ok);
    m_busyBox = &box;
    // exec() handles events while the box is open, so the command can end or ask a question in the
    // meantime. That is why m_running is looked at again below.
    box.exec();
    // OK, Escape and a rejection by CloseBusyBox all end up here and leave the window open.
    if (box.clickedButton() != stop)
        return;
    m_titleBarEnd = titleBar;
    if (!m_running) {
        // The command ended while the box was open.
        if (titleBar)
            m_tool.CloseRequest();
        QDialog::reject();
        return;
    }
    Cancel();
    m_endWhenStopped = true;
}

void CZUToolsDlg::AppendToPane(const std::string& text)
{
    // The text is copied into the call because the worker goes on without waiting.
    Post([this, text] {
        // The pane holds the whole transcript; the last line stays in view.
        std::string line = text;
        // appendPlainText starts a new line by itself, so a line break at the end would leave an
        // empty line: "Done\r\n" is added as "Done".
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
            line.pop_back();
        // The pane follows the new lines only while the user has not
        // scrolled away from its end.
        QScrollBar* bar = m_pane->verticalScrollBar();
        QScrollBar* across = m_pane->horizontalScrollBar();
        const int kept = bar->value();
        const int keptAcross = across->value();
        // Tells the valueChanged handler that the moves up to the reset below are not the user's.
        m_following = true;
        m_pane->appendPlainText(Q(line));
        bar->setValue(m_followEnd ? bar->maximum() : kept);
        // A long new line does not pull the view sideways.
        across->setValue(keptAcross);
        m_following = false;
    });
}

// On the worker there are no window events to handle, as the window's own thread does that all
// along; just the optional WorkerPump hook is called.
void CZUToolsDlg::PumpMessages()
{
    if (QThread::currentThread() == thread())
        QCoreApplication::processEvents();
    else if (WorkerPump)
        WorkerPump();
}

void CZUToolsDlg::SetProgressRange(uint32_t lo, uint32_t hi)
{
    Post([this, lo, hi] {
        // Kept even while the overall display owns the bar, so that ShowOverallProgress can put
        // the command's range back afterwards.
        m_rangeLo = lo;
        m_rangeHi = hi;
        if (m_overall)
            return; // the bar shows the whole run
        // The bar counts in int, so larger values are cut to INT_MAX. setRange also keeps the
        // minimum from exceeding the maximum, which std::clamp below requires.
        m_progress->setRange(static_cast<int>(std::min<uint32_t>(lo, INT_MAX)),
                             static_cast<int>(std::min<uint32_t>(hi, INT_MAX)));
        // A new range resets the bar; the last position stays what it was.
        const int v = static_cast<int>(std::min<uint32_t>(m_position.load(), INT_MAX));
        m_progress->setValue(std::clamp(v, m_progress->minimum(), m_progress->maximum()));
    });
}

// Stores the position at once, so GetProgressPos is right on any thread without waiting, and draws
// it later. While a redraw is still queued no second one is added: a thousand calls during a busy
// moment can end in a single redraw with the newest position.
void CZUToolsDlg::SetProgressPos(uint32_t pos)
{
    m_position = pos;
    const auto show = [this] {
        // Cleared before the position is read. A position stored after that read then queues a
        // redraw of its own and is not lost.
        m_positionPosted = false;
        if (m_overall)
            return; // the bar shows the whole run
        // Positions beyond the range show a full bar.
        const int v = static_cast<int>(std::min<uint32_t>(m_position.load(), INT_MAX));
        m_progress->setValue(std::clamp(v, m_progress->minimum(), m_progress->maximum()));
    };
    if (QThread::currentThread() == thread())
        show();
    else if (!m_positionPosted.exchange(true))
        QMetaObject::invokeMethod(this, show, Qt::QueuedConnection);
}

uint32_t CZUToolsDlg::GetProgressPos() const
{
    return m_position.load();
}

// The bar moves by absolute positions from SetProgressPos, so a step width has no effect.
void CZUToolsDlg::SetProgressStep(uint32_t) {}

void CZUToolsDlg::ShowMessage(const std::string& text, EMsgIcon icon)
{
    ShowBox(text, std::string(), icon == EMsgIcon::Stop          ? QMessageBox::Critical
                                 : icon == EMsgIcon::Exclamation ? QMessageBox::Warning
                                                                 : QMessageBox::NoIcon);
}

// Shows the progress of a whole run over several files in the bar, the status line and the window
// title. `files` equal to 0 ends this display and gives all three back. A negative `secondsLeft`
// means there is no estimate, and the text then leaves it out.
void CZUToolsDlg::ShowOverallProgress(uint32_t file, uint32_t files, uint32_t permille, int64_t secondsLeft)
{
    Post([this, file, files, permille, secondsLeft] {
        if (files == 0) {
            // The run is over: the bar and the texts are the command's again.
            m_overall = false;
            m_overallText.clear();
            setWindowTitle(kTitle);
            m_status->setText(QString(texts::kTempStatus) + Q(m_tool.TempFolder()));
            m_progress->setRange(static_cast<int>(std::min<uint32_t>(m_rangeLo, INT_MAX)),
                                 static_cast<int>(std::min<uint32_t>(m_rangeHi, INT_MAX)));
            const int v = static_cast<int>(std::min<uint32_t>(m_position.load(), INT_MAX));
            m_progress->setValue(std::clamp(v, m_progress->minimum(), m_progress->maximum()));
            return;
        }
        // From here on SetProgressRange and SetProgressPos only store their values and leave the
        // bar alone.
        m_overall = true;
        // Whole percent, rounded down: 456 permille shows as 45%, while the bar itself moves in
        // steps of a thousandth.
        QString text = QString("file %1 of %2, %3%").arg(file).arg(files).arg(permille / 10);
        // Minutes are rounded to the nearest: 89 seconds give (89 + 30) / 60 = 1, 90 seconds give
        // 2. Below 60 the seconds themselves are shown.
        if (secondsLeft >= 60)
            text += QString(", about %1 min left").arg((secondsLeft + 30) / 60);
        else if (secondsLeft >= 0)
            text += QString(", about %1 s left").arg(secondsLeft);
        m_overallText = text;
        m_status->setText(text);
        setWindowTitle(QString("%1% - %2").arg(permille / 10).arg(kTitle));
        m_progress->setRange(0, 1000);
        m_progress->setValue(static_cast<int>(permille));
        m_progress->setAccessibleDescription(text);
    });
}

void CZUToolsDlg::ShowMessageDetailed(const std::string& text, const std::string& detail, EMsgIcon icon)
{
    ShowBox(text, detail, icon == EMsgIcon::Stop          ? QMessageBox::Critical
                          : icon == EMsgIcon::Exclamation ? QMessageBox::Warning
                                                          : QMessageBox::NoIcon);
}

bool CZUToolsDlg::AskWaitAndRetry(const std::string& text, const std::string& explanation)
{
    return OnUi([&] {
        // While the window is being destroyed the answer is not to retry, so the command can come
        // to its end.
        if (m_closing)
            return false;
        CloseBusyBox();
        QMessageBox box(this);
        box.setWindowTitle("zutools");
        box.setIcon(QMessageBox::Critical);
        box.setText(Q(text));
        box.setInformativeText(Q(explanation));
        QPushButton* retry = box.addButton(kRetryText, QMessageBox::AcceptRole);
        box.addButton(QMessageBox::Cancel);
        box.setDefaultButton(retry);
        box.exec();
        // Escape or closing the box counts as Cancel, since only the retry button gives true.
        return box.clickedButton() == retry;
    });
}

void CZUToolsDlg::ShowError(const std::string& text, const std::string& explanation)
{
    ShowBox(text, explanation, QMessageBox::Critical);
}

// The common path of the message methods. It returns when the user has closed the box, so a worker
// that shows a message stands still until then.
void CZUToolsDlg::ShowBox(const std::string& text, const std::string& explanation, QMessageBox::Icon icon)
{
    OnUi([&] {
        if (m_closing)
            return;
        CloseBusyBox();
        QMessageBox box(this);
        box.setWindowTitle("zutools");
        box.setIcon(icon);
        box.setText(Q(text));
        if (!explanation.empty())
            box.setInformativeText(Q(explanation));
        box.setStandardButtons(QMessageBox::Ok);
        box.exec();
    });
}

bool CZUToolsDlg::AskYesNo(const std::string& text)
{
    return AskYesNoDetailed(text, std::string());
}

bool CZUToolsDlg::AskYesNoDetailed(const std::string& text, const std::string& detail)
{
    return OnUi([&] {
        // No is the answer given for the user while the window is being destroyed.
        if (m_closing)
            return false;
        CloseBusyBox();
        QMessageBox box(this);
        box.setWindowTitle("zutools");
        QString t = Q(text);
        t.replace("\r\n", "\n");
        box.setText(t);
        if (!detail.empty())
            box.setInformativeText(Q(detail));
        box.setIcon(QMessageBox::NoIcon);
        box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
        box.setDefaultButton(QMessageBox::Yes);
        return box.exec() == QMessageBox::Yes;
    });
}

// "Databases (*.zud)|*.zud" becomes "Databases (*.zud *.ZUD *.[zZ][uU][dD]);;All files (*)". The
// patterns in the description are dropped and written anew from the second part of each pair.
QString CZUToolsDlg::QtFilter(const std::string& filter)
{
    // "Description (patterns)|pat;pat|..." -> "Description (pat pat);;..."
    const QStringList parts = Q(filter).split('|', Qt::SkipEmptyParts);
    QStringList out;
    // Takes description and patterns two at a time; a description left without patterns at the end
    // is ignored.
    for (int i = 0; i + 1 < parts.size(); i += 2) {
        QString name = parts[i];
        const int paren = name.indexOf(" (");
        if (paren >= 0)
            name = name.left(paren);
        // A file chooser may match patterns case-sensitively: each "*.ext"
        // is offered in lower case, upper case and any mix of the two.
        QStringList patterns;
        for (const QString& pat : parts[i + 1].split(';', Qt::SkipEmptyParts)) {
            if (pat == "*.*" || pat == "*") {
                patterns << "*";
                continue;
            }
            patterns << pat.toLower() << pat.toUpper();
            // mid(2) skips the leading "*.", so patterns are expected to have that form.
            // Characters that are not letters are taken as they are.
            QString mixed = "*.";
            for (QChar c : pat.mid(2))
                mixed += c.isLetter() ? QString("[%1%2]").arg(c.toLower()).arg(c.toUpper()) : QString(c);
            patterns << mixed;
        }
        // An extension without letters gives the same pattern three times.
        patterns.removeDuplicates();
        out << name + " (" + patterns.join(' ') + ")";
    }
    // Whatever the filter, any file may be chosen.
    if (!out.isEmpty() && !out.last().endsWith("(*)"))
        out << "All files (*)";
    return out.join(";;");
}

// Returns the next file for the command, or an empty string when the user cancels or the window is
// being destroyed.
std::string CZUToolsDlg::ChooseFile(const std::string& filter, const std::string& initialFolder)
{
    return OnUi([&] {
        if (m_closing)
            return std::string();
        // A file handed over is used up by one call. A command that asks twice in one run
        // therefore takes two of them.
        if (!m_handed.isEmpty())
            return m_handed.takeFirst().toStdString();
        const QString f = QtFilter(filter);
        const QString folder = Q(initialFolder);
        const QString chosen =
            FileChooser ? FileChooser(f, folder) : QFileDialog::getOpenFileName(this, QString(), folder, f);
        return chosen.toStdString();
    });
}

void CZUToolsDlg::OpenWithDesktop(const std::string& path)
{
    OnUi([&] {
        if (m_closing)
            return;
        const QString p = Q(path);
        // Opener, when set, takes the place of OpenFile.
        if (!(Opener ? Opener(p) : OpenFile(p)))
            ShowNotOpened(p);
    });
}

// True means only that the attempt was started. With xdg-open the outcome comes later through the
// process's signals, and a failure is then reported from the handlers below; false is left to the
// caller to report.
bool CZUToolsDlg::OpenFile(const QString& path)
{
    // xdg-open says by its exit status whether a program took the file;
    // the desktop service only whether it could hand the request on.
    const QString xdgOpen = QStandardPaths::findExecutable("xdg-open");
    if (xdgOpen.isEmpty())
        return QDesktopServices::openUrl(QUrl::fromLocalFile(path));
    auto* process = new QProcess(this);
    connect(process, &QProcess::finished, this, [this, process, path](int code, QProcess::ExitStatus status) {
        // The process is sending this very signal, so it must not be deleted directly.
        process->deleteLater();
        if (status != QProcess::NormalExit || code != 0)
            ShowNotOpened(path);
    });
    connect(process, &QProcess::errorOccurred, this, [this, process, path](QProcess::ProcessError error) {
        // Other errors, such as a crash, are followed by finished(), which reports them. A process
        // that failed to start never sends finished(), so it is handled here; otherwise one
        // failure could show two boxes.
        if (error != QProcess::FailedToStart)
            return;
        process->deleteLater();
        ShowNotOpened(path);
    });
    process->start(xdgOpen, {path});
    return true;
}

void CZUToolsDlg::ShowNotOpened(const QString& path)
{
    QMessageBox box(this);
    box.setWindowTitle("zutools");
    box.setIcon(QMessageBox::Information);
    box.setText(kNotOpened);
    box.setInformativeText(path);
    // Lets the user select and copy the path.
    box.setTextInteractionFlags(Qt::TextSelectableByMouse);
    box.setStandardButtons(QMessageBox::Ok);
    box.exec();
}

void CZUToolsDlg::Beep()
{
    QApplication::beep();
}

int CZUToolsDlg::SequentialModeBox() const
{
    // Commands ask for this from the worker, but a widget may only be used on the window's thread.
    return OnUi([this] { return m_sequential->isChecked() ? 1 : 0; });
}

int CZUToolsDlg::ExpertModeBox() const
{
    return OnUi([this] { return m_expert->isChecked() ? 1 : 0; });
}

void CZUToolsDlg::ShowAbout()
{
    QDialog about(this);
    about.setWindowTitle("About zutools");
    auto* layout = new QVBoxLayout(&about);
    auto* icon = new QLabel(&about);
    icon->setPixmap(AppIcon().pixmap(32, 32));
    auto* text = new QLabel(texts::kVersionLine, &about);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok, &about);
    layout->addWidget(icon);
    layout->addWidget(text);
    layout->addWidget(buttons);
    connect(buttons, &QDialogButtonBox::accepted, &about, &QDialog::accept);
    about.exec();
}

// Overrides QDialog's reject(), so the Close button and Escape both pass through here. During a
// run the close is only noted or refused; when idle the tool's CancelAction decides whether the
// dialog may end.
void CZUToolsDlg::reject()
{
    // The cancel action: "Close", and a close request.
    if (m_running) {
        EndWhileRunning(false);
        return;
    }
    if (m_tool.CancelAction())
        QDialog::reject();
}

void CZUToolsDlg::accept()
{
    // The dialog has no OK button: Enter does nothing.
}

void CZUToolsDlg::closeEvent(QCloseEvent* event)
{
    // The window stays open unless the event is accepted further down.
    event->ignore();
    if (m_running) {
        // The tool log is the worker's while it runs; the finished line is
        // written when the dialog really ends.
        EndWhileRunning(true);
        return;
    }
    m_tool.CloseRequest();
    if (m_tool.CancelAction()) {
        event->accept();
        // Calls the base class directly, so CancelAction is not asked a second time.
        QDialog::reject();
    }
}

void CZUToolsDlg::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        event->accept();
        // Enter presses the button that has the focus; elsewhere it does
        // nothing (the dialog has no OK button).
        if (auto* b = qobject_cast<QPushButton*>(focusWidget()); b && b->isEnabled() && b->isVisible())
            b->animateClick();
        return;
    }
    // Escape stops a running command; when idle it ends the dialog, asking
    // first when that would lose a transcript.
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
        event->accept();
        if (m_running)
            Cancel();
        else if (MayDiscardTranscript())
            reject();
        return;
    }
    QDialog::keyPressEvent(event);
}

// True when the pane is empty or the user agrees to lose its text. Only Escape asks this; the
// Close button and the title bar do not.
bool CZUToolsDlg::MayDiscardTranscript()
{
    if (m_pane->document()->isEmpty())
        return true;
    QMessageBox box(this);
    box.setWindowTitle("zutools");
    box.setIcon(QMessageBox::Question);
    box.setText(kDiscardTitle);
    box.setInformativeText(kDiscardDetail);
    box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
    // Enter pressed in haste keeps the log.
    box.setDefaultButton(QMessageBox::No);
    return box.exec() == QMessageBox::Yes;
}

void CZUToolsDlg::contextMenuEvent(QContextMenuEvent* event)
{
    QMenu menu(this);
    menu.addAction("&About zutools...", this, &CZUToolsDlg::ShowAbout);
    menu.addSeparator();
    AddLogActions(menu);
    menu.exec(event->globalPos());
}

void CZUToolsDlg::AddLogActions(QMenu& menu)
{
    menu.addAction("&Save Log...", this, &CZUToolsDlg::SaveLogAs);
    // Clearing the log and changing the work folder are off during a run; both methods check
    // m_running themselves as well.
    menu.addAction("C&lear Log", this, &CZUToolsDlg::ClearLog)->setEnabled(!m_running);
    QAction* full = menu.addAction("Show Full &Statistics");
    full->setCheckable(true);
    full->setChecked(m_fullStats);
    connect(full, &QAction::toggled, this, [this](bool on) { m_fullStats = on; });
    menu.addAction("Temp Folder for &Rebuilds...", this, &CZUToolsDlg::ChooseWorkFolder)->setEnabled(!m_running);
}

bool CZUToolsDlg::SaveLog(const QString& path)
{
    // An existing file is replaced.
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text))
        return false;
    QTextStream out(&file);
    out << m_pane->toPlainText() << '\n';
    // The stream holds text back in its own buffer. Without the flush, a write that fails on a
    // full disk would not yet show in file.error().
    out.flush();
    return file.error() == QFile::NoError;
}

void CZUToolsDlg::SaveLogAs()
{
    const QString path = SaveChooser ? SaveChooser()
                                     : QFileDialog::getSaveFileName(this, "Save Log", QDir::homePath() + "/zutools-log.txt",
                                                                    "Text files (*.txt);;All files (*)");
    // An empty path means that the user cancelled, which is not an error.
    if (path.isEmpty())
        return;
    if (!SaveLog(path)) {
        QMessageBox box(this);
        box.setWindowTitle("zutools");
        box.setIcon(QMessageBox::Critical);
        box.setText("The log could not be saved.");
        box.setInformativeText(QString("%1 could not be written; choose a folder you may write.").arg(path));
        box.setStandardButtons(QMessageBox::Ok);
        box.exec();
    }
}

void CZUToolsDlg::ClearLog()
{
    if (m_running)
        return;
    m_pane->clear();
    // The lines that named the selected files vanish with the log, so the selection goes with
    // them.
    m_handed.clear();
}

void CZUToolsDlg::ChooseWorkFolder()
{
    if (m_running)
        return;
    const QString current = Q(m_tool.WorkFolder());
    const QString folder = FolderChooser ? FolderChooser(current)
                                         : QFileDialog::getExistingDirectory(this, "Temp Folder for Rebuilds", current);
    if (folder.isEmpty())
        return;
    // The folder is used and stored with a trailing '/'; the constructor passes the stored text on
    // to the tool as it is.
    QString f = folder;
    if (!f.endsWith('/'))
        f += '/';
    m_tool.SetWorkFolder(f.toStdString());
    m_settings.WriteString(texts::kSection, kWorkFolderKey, f.toStdString());
    m_pane->appendPlainText("Rebuilds make their temporary files in " + f);
}

// Replaces the selection for the next command. Dropped files are taken as they are, whatever their
// extension; just a folder's content is filtered by IsDatabaseName. A folder without databases
// adds nothing, and with an empty selection the next command asks for a file as usual.
void CZUToolsDlg::HandOver(const QStringList& paths)
{
    m_handed.clear();
    for (const QString& p : paths) {
        const QFileInfo info(p);
        if (!info.isDir()) {
            m_handed << info.absoluteFilePath();
            continue;
        }
        // A folder stands for its databases: one file per set (the .zud one
        // where there is one), every file of it in Expert Mode.
        QMap<QString, QString> sets;
        // Looks at the folder itself only, not at the folders inside it.
        const QFileInfoList entries = QDir(p).entryInfoList(QDir::Files, QDir::Name);
        for (const QFileInfo& e : entries) {
            if (!IsDatabaseName(e.fileName()))
                continue;
            // "Main.zuc" and "main.zud" share the key "main" and count as one set, for which the
            // .zud file is kept. In Expert Mode each file name is its own key, so both are taken.
            const QString key = m_expert->isChecked() ? e.fileName() : e.completeBaseName().toLower();
            if (!sets.contains(key) || e.suffix().toLower() == "zud")
                sets[key] = e.absoluteFilePath();
        }
        // A QMap is walked in key order, so the databases of a folder are processed sorted by
        // name.
        for (const QString& f : sets)
            m_handed << f;
    }
    for (const QString& f : m_handed)
        m_pane->appendPlainText(QString(kHandedLine).arg(f));
}

void CZUToolsDlg::dragEnterEvent(QDragEnterEvent* event)
{
    // Nothing can be dropped during a run, whose number of rounds was fixed at its start.
    if (m_running || !event->mimeData()->hasUrls())
        return;
    // A single item that is not a local file turns the whole drag away.
    for (const QUrl& url : event->mimeData()->urls())
        if (!url.isLocalFile())
            return;
    event->acceptProposedAction();
}

// Only selects the files; a command starts when its button is pressed.
void CZUToolsDlg::dropEvent(QDropEvent* event)
{
    QStringList paths;
    for (const QUrl& url : event->mimeData()->urls())
        paths << url.toLocalFile();
    HandOver(paths);
    event->acceptProposedAction();
}

} // namespace vlx
