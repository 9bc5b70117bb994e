#pragma once

#include <QMainWindow>

class AppView;
class DeepLinkReceiver;
class PreferenceStore;
class UrlOpener;

// The one window: it hosts the program's view, keeps its size and place, and registers the platform
// services with the view before the program's entry routine starts.
class MainWindow : public QMainWindow {
    Q_OBJECT

public:
    static constexpr QSize kInitialSize{1240, 820};
    static constexpr QSize kMinimumSize{900, 640};

    MainWindow(DeepLinkReceiver& deepLinks, PreferenceStore& preferences, UrlOpener& urlOpener,
               QWidget* parent = nullptr);

    AppView* view() const { return _view; }
    // Brings the window to the front (a second start of the program asked for it).
    void raiseToFront();

private:
    AppView* _view;
};
