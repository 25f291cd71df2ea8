// zutools: the maintenance tool's dialog.
#include <QApplication>
#include <cstdio>
#include <cstdlib>

#include "ToolTexts.h"
#include "ZUToolsDlg.h"

int main(int argc, char** argv)
{
    const auto set = [](const char* name) {
        // A variable that is set but empty counts as unset.
        const char* v = std::getenv(name);
        return v && *v;
    };
    // QApplication aborts the process when it cannot reach a display, so this test must precede
    // it; QT_QPA_PLATFORM counts because a platform such as offscreen needs none.
    if (!set("DISPLAY") && !set("WAYLAND_DISPLAY") && !set("QT_QPA_PLATFORM")) {
        std::fprintf(stderr, "zutools: no display is available. The same commands run on the command line: "
                             "zutools-cli --help\n");
        return 0;
    }
    QApplication app(argc, argv);
    QCoreApplication::setOrganizationName(vlx::texts::kCompany);
    QCoreApplication::setApplicationName(vlx::texts::kProfile);
    QApplication::setWindowIcon(vlx::AppIcon());
    vlx::CQtSettings settings;
    // The dialog keeps a reference to settings, which must therefore be declared first and outlive
    // it.
    vlx::CZUToolsDlg dlg(settings);
    // zutools PATH...: the databases the first command works on.
    QStringList paths = QCoreApplication::arguments();
    // Drops the program's name; Qt has already removed its own options.
    paths.removeFirst();
    if (!paths.isEmpty())
        dlg.HandOver(paths);
    dlg.exec();
    return 0;
}
