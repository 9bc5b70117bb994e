/*
 * Builds the window around its view: the frame is worked out from the primary screen, and the view
 * then gets pointers to services that the caller keeps owning.
 */
#include "host/main_window.h"

#include "app/app_view.h"
#include "app/pelto_vududed_app.h"
#include "theme/icons.h"

#include <QGuiApplication>
#include <QScreen>

MainWindow::MainWindow(DeepLinkReceiver& deepLinks, PreferenceStore& preferences, UrlOpener& urlOpener, QWidget* parent)
    : QMainWindow(parent)
{
    setWindowTitle(PeltoVududedApp::kTitle);
    setWindowIcon(theme::programWindowIcon());
    setMinimumSize(kMinimumSize);
    // Centred on the screen, as laid out; installing the view below keeps this frame.
    const QRect available = QGuiApplication::primaryScreen() ? QGuiApplication::primaryScreen()->availableGeometry()
                                                             : QRect(QPoint(), kInitialSize);
    // The minimum is applied last and wins: 1024x600 available gives 1024x600, then 1024x640,
    // taller than the screen.
    const QSize size = kInitialSize.boundedTo(available.size()).expandedTo(kMinimumSize);
    const QRect frame(available.center() - QPoint(size.width() / 2, size.height() / 2), size);

    _view = new AppView(this);
    setCentralWidget(_view);
    setGeometry(frame);

    _view->registerDeepLinkReceiver(&deepLinks);
    _view->registerPreferenceStore(&preferences);
    _view->registerUrlOpener(&urlOpener);
}

void MainWindow::raiseToFront()
{
    // Raising and activating do not restore a minimized window, so that comes first; showNormal
    // also drops a maximized state.
    if (isMinimized()) {
        showNormal();
    }
    raise();
    activateWindow();
}
