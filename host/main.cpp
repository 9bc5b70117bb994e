// pelto_vududed: the program the user starts. It owns the process, the application and the one window, and
// provides the platform services to the program's library: the deep-link receiver, the preference store in
// the operating system's credential store, and the URL opener.

#include "app/app_view.h"
#include "app/log_file.h"
#include "backend/platform_services.h"
#include "host/app_delegate.h"
#include "host/credentials/system_preference_store.h"
#include "host/desktop_url_opener.h"
#include "host/instance/single_instance.h"
#include "host/instance/url_scheme.h"
#include "host/main_window.h"
#include "theme/theme.h"

#include <QApplication>
#include <QPointer>
#include <QTimer>

#include <QCoroTask>

#include <cstdio>
#include <memory>

namespace {

struct Program {
    DeepLinkReceiver deepLinks;
    std::unique_ptr<PreferenceStore> preferences = makeSystemPreferenceStore(QStringLiteral("jp.pelto.vududed"));
    DesktopUrlOpener urlOpener;
    SingleInstance instance;
    std::unique_ptr<MainWindow> window;
};

// Another running instance takes the address and this process ends; otherwise this one opens its window.
QCoro::Task<> launch(Program& program, std::optional<QUrl> launchUrl)
{
    // Nobody awaits this task; the entry routine lets nothing escape, and neither does the hand-over.
    auto forwarding = program.instance.forwardToRunning(launchUrl);
    if (co_await std::move(forwarding)) {
        QCoreApplication::exit(0);
        co_return;
    }
    if (!program.instance.listen()) {
        // Without the socket, a sign-in that comes back through the browser starts a second copy instead of
        // reaching this one.
        std::fprintf(stderr, "pelto_vududed: %s; a browser sign-in cannot come back to this window\n",
                     qUtf8Printable(SingleInstance::listenProblem()));
    }
    // The running copy owns the sign-in scheme where the system learns of it from the program (Windows).
    urlscheme::ensureRegistered(QCoreApplication::applicationFilePath());
    QObject::connect(&program.instance, &SingleInstance::urlReceived, &program.deepLinks, &DeepLinkReceiver::deliver);
    if (launchUrl) {
        // The address that started the program comes first, before any later one.
        program.deepLinks.deliver(*launchUrl);
    }
    program.window = std::make_unique<MainWindow>(program.deepLinks, *program.preferences, program.urlOpener);
    QObject::connect(&program.instance, &SingleInstance::raiseRequested, program.window.get(),
                     &MainWindow::raiseToFront);
    program.window->show();
    auto running = program.window->view()->run();
    co_await std::move(running);
}

} // namespace

int main(int argc, char** argv)
{
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("pelto_vududed"));
    QApplication::setOrganizationDomain(QStringLiteral("pelto.jp"));
    // The installed desktop entry is named by the AppStream id (host/linux); Wayland's app id and the window's
    // desktop-file hint name that entry. The application name above stays: the windows' class and the program's
    // folders go by it.
    QGuiApplication::setDesktopFileName(QStringLiteral("jp.pelto.vududed"));
    if (!logfile::install(logfile::defaultFolder())) {
        std::fprintf(stderr, "pelto_vududed: the log cannot be written in %s\n", qPrintable(logfile::defaultFolder()));
    }
    theme::applyTo(application);

    Program program;
    // Before the event loop: an address the system opens at launch is not lost.
    AppDelegate delegate(program.deepLinks);
    const auto launchUrl = SingleInstance::launchUrl(QCoreApplication::arguments());
    QTimer::singleShot(0, [&program, launchUrl] { launch(program, launchUrl); });
    const int status = QApplication::exec();
    // The window (and with it the program's screens and backend client) goes before the services it uses.
    program.window.reset();
    return status;
}
