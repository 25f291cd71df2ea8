#include "ZUToolsDlg.h"

#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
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
#include <QPushButton>
#include <QScrollBar>
#include <QShortcut>
#include <QUrl>
#include <QVBoxLayout>
#include <algorithm>
#include <climits>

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
    kIdClose = 2,
};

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

QString Q(const std::string& s)
{
    return QString::fromStdString(s);
}

} // namespace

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
    return ok ? v : def;
}

std::string CQtSettings::ReadString(const std::string& section, const std::string& name, const std::string& def)
{
    return m_settings.value(Q(section + "/" + name), Q(def)).toString().toStdString();
}

void CQtSettings::WriteString(const std::string& section, const std::string& name, const std::string& value)
{
    m_settings.setValue(Q(section + "/" + name), Q(value));
    m_settings.sync();
}

CZUToolsDlg::CZUToolsDlg(ISettings& settings, QWidget* parent) : QDialog(parent), m_tool(*this, settings)
{
    setWindowTitle("Vellorix Database Tools");
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint |
                   Qt::MSWindowsFixedSizeDialogHint);
    setWindowIcon(AppIcon());

    auto* group = new QGroupBox(" Database Diagnosis and Repair: ", this);
    auto* step1 = new QLabel("1. ", this);
    auto* step2 = new QLabel("2. ", this);
    m_statics = {group, step1, step2};
    auto button = [&](int id, const char* text) {
        auto* b = new QPushButton(text, this);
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

    for (QPushButton* b : {createDb, testDb, xTest}) {
        b->setVisible(false);
        b->setEnabled(false);
    }

    connect(diagnosis, &QPushButton::clicked, this, [this] { Run([this] { m_tool.OnDiagnosis(); }); });
    connect(optimize, &QPushButton::clicked, this, [this] { Run([this] { m_tool.OnOptimize(); }); });
    connect(testRead, &QPushButton::clicked, this, [this] { Run([this] { m_tool.OnTestRead(); }); });
    connect(createDb, &QPushButton::clicked, this, [this] { Run([this] { m_tool.OnCreateDb(); }); });
    connect(testDb, &QPushButton::clicked, this, [this] { Run([this] { m_tool.OnTestDb(); }); });
    connect(xTest, &QPushButton::clicked, this, [this] { Run([this] { m_tool.OnXTest(); }); });
    connect(openLog, &QPushButton::clicked, this, [this] { m_tool.OnOpenLogfile(); });
    connect(close, &QPushButton::clicked, this, &CZUToolsDlg::reject);
    auto* about = new QShortcut(QKeySequence(Qt::Key_F1), this);
    connect(about, &QShortcut::activated, this, &CZUToolsDlg::ShowAbout);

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
}

CZUToolsDlg::~CZUToolsDlg() = default;

void CZUToolsDlg::Layout()
{
    const QFontMetrics fm(font());
    // Dialog units: the average width of the Latin letters and the font height.
    const QString letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    const double cw = fm.horizontalAdvance(letters) / 52.0;
    const double ch = fm.height();
    auto px = [&](const SDlgRect& r) {
        return QRect(qRound(r.x * cw / 4), qRound(r.y * ch / 8), qRound(r.w * cw / 4), qRound(r.h * ch / 8));
    };
    const std::pair<QWidget*, SDlgRect> placed[] = {
        {m_statics[0], kGroup},         {m_statics[1], kStep1},          {m_buttons[kIdDiagnosis], kDiagnosisRect},
        {m_statics[2], kStep2},         {m_buttons[kIdOptimize], kOptimizeRect},
        {m_buttons[kIdCreateDb], kCreateDbRect}, {m_buttons[kIdTestDb], kTestDbRect},
        {m_buttons[kIdXTest], kXTestRect}, {m_buttons[kIdTestRead], kTestReadRect},
        {m_sequential, kSequentialRect}, {m_pane, kPaneRect},            {m_progress, kProgressRect},
        {m_buttons[kIdOpenLog], kOpenLogRect}, {m_status, kStatusRect}, {m_buttons[kIdClose], kCloseRect},
        {m_expert, kExpertRect},
    };
    for (const auto& pr : placed)
        pr.first->setGeometry(px(pr.second));
    // The group box is behind the controls it frames.
    m_statics[0]->lower();
    const QSize dialogSize = px(kDialog).size();
    // A check box needs room for its box as well as its text; nothing lies to
    // the right of either one, so it may grow up to the dialog's margin.
    const int margin = qRound(8 * cw / 4);
    for (QCheckBox* box : {m_sequential, m_expert}) {
        const int want = std::min(box->sizeHint().width(), dialogSize.width() - margin - box->x());
        if (want > box->width())
            box->resize(want, box->height());
    }
    setFixedSize(dialogSize);
}

QPushButton* CZUToolsDlg::Button(int id) const
{
    auto it = m_buttons.find(id);
    return it == m_buttons.end() ? nullptr : it->second;
}

void CZUToolsDlg::Run(const std::function<void()>& command)
{
    if (m_running)
        return;
    m_running = true;
    const int commandIds[] = {kIdDiagnosis, kIdOptimize, kIdTestRead, kIdCreateDb, kIdTestDb, kIdXTest};
    std::map<int, bool> enabled;
    for (int id : commandIds) {
        enabled[id] = m_buttons[id]->isEnabled();
        m_buttons[id]->setEnabled(false);
    }
    struct SRestore {
        CZUToolsDlg* dlg;
        std::map<int, bool>& enabled;
        ~SRestore()
        {
            for (const auto& kv : enabled)
                dlg->m_buttons[kv.first]->setEnabled(kv.second);
            dlg->m_running = false;
        }
    } restore {this, enabled};
    try {
        command();
    } catch (const std::exception& e) {
        ShowMessage(e.what(), EMsgIcon::Exclamation);
    } catch (...) {
        ShowMessage(texts::kInternalError, EMsgIcon::None);
    }
}

void CZUToolsDlg::AppendToPane(const std::string& text)
{
    // The pane holds the whole transcript; the last line stays in view.
    std::string line = text;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
    m_pane->appendPlainText(Q(line));
    m_pane->verticalScrollBar()->setValue(m_pane->verticalScrollBar()->maximum());
}

void CZUToolsDlg::PumpMessages()
{
    QCoreApplication::processEvents();
}

void CZUToolsDlg::SetProgressRange(uint32_t lo, uint32_t hi)
{
    m_lo = lo;
    m_progress->setRange(static_cast<int>(std::min<uint32_t>(lo, INT_MAX)),
                         static_cast<int>(std::min<uint32_t>(hi, INT_MAX)));
}

void CZUToolsDlg::SetProgressPos(uint32_t pos)
{
    // Positions beyond the range show a full bar.
    const int v = static_cast<int>(std::min<uint32_t>(pos, INT_MAX));
    m_progress->setValue(std::min(v, m_progress->maximum()));
    m_progress->setProperty("position", static_cast<qulonglong>(pos));
}

uint32_t CZUToolsDlg::GetProgressPos() const
{
    const QVariant v = m_progress->property("position");
    return v.isValid() ? static_cast<uint32_t>(v.toULongLong()) : static_cast<uint32_t>(m_progress->value());
}

void CZUToolsDlg::SetProgressStep(uint32_t) {}

void CZUToolsDlg::ShowMessage(const std::string& text, EMsgIcon icon)
{
    QMessageBox box(this);
    box.setWindowTitle("zutools");
    box.setText(Q(text));
    box.setIcon(icon == EMsgIcon::Stop          ? QMessageBox::Critical
                : icon == EMsgIcon::Exclamation ? QMessageBox::Warning
                                                : QMessageBox::NoIcon);
    box.setStandardButtons(QMessageBox::Ok);
    box.exec();
}

bool CZUToolsDlg::AskYesNo(const std::string& text)
{
    QMessageBox box(this);
    box.setWindowTitle("zutools");
    QString t = Q(text);
    t.replace("\r\n", "\n");
    box.setText(t);
    box.setIcon(QMessageBox::NoIcon);
    box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
    box.setDefaultButton(QMessageBox::Yes);
    return box.exec() == QMessageBox::Yes;
}

QString CZUToolsDlg::QtFilter(const std::string& filter)
{
    // "Description (patterns)|pat;pat|..." -> "Description (pat pat);;..."
    const QStringList parts = Q(filter).split('|', Qt::SkipEmptyParts);
    QStringList out;
    for (int i = 0; i + 1 < parts.size(); i += 2) {
        QString name = parts[i];
        const int paren = name.indexOf(" (");
        if (paren >= 0)
            name = name.left(paren);
        QString patterns = parts[i + 1];
        patterns.replace(';', ' ');
        if (patterns == "*.*")
            patterns = "*";
        out << name + " (" + patterns + ")";
    }
    return out.join(";;");
}

std::string CZUToolsDlg::ChooseFile(const std::string& filter, const std::string& initialFolder)
{
    const QString f = QtFilter(filter);
    const QString folder = Q(initialFolder);
    const QString chosen = FileChooser ? FileChooser(f, folder) : QFileDialog::getOpenFileName(this, QString(), folder, f);
    return chosen.toStdString();
}

void CZUToolsDlg::OpenWithDesktop(const std::string& path)
{
    if (Opener)
        Opener(Q(path));
    else
        QDesktopServices::openUrl(QUrl::fromLocalFile(Q(path)));
}

void CZUToolsDlg::Beep()
{
    QApplication::beep();
}

int CZUToolsDlg::SequentialModeBox() const
{
    return m_sequential->isChecked() ? 1 : 0;
}

int CZUToolsDlg::ExpertModeBox() const
{
    return m_expert->isChecked() ? 1 : 0;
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

void CZUToolsDlg::reject()
{
    // The cancel action: "Close", Escape, and a close request.
    if (m_tool.CancelAction())
        QDialog::reject();
}

void CZUToolsDlg::accept()
{
    // The dialog has no OK button: Enter does nothing.
}

void CZUToolsDlg::closeEvent(QCloseEvent* event)
{
    if (m_tool.CloseRequest()) {
        event->accept();
        QDialog::reject();
    } else {
        event->ignore();
    }
}

void CZUToolsDlg::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

void CZUToolsDlg::contextMenuEvent(QContextMenuEvent* event)
{
    QMenu menu(this);
    menu.addAction("&About zutools...", this, &CZUToolsDlg::ShowAbout);
    menu.exec(event->globalPos());
}

} // namespace vlx
