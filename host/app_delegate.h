#pragma once

#include <QObject>

class DeepLinkReceiver;

// The application's delegate: the program ends when its last window closes, and an address opened with
// the program's scheme by the system (macOS hands them over as file-open events, from launch on) goes to the
// deep-link receiver. Install it right after the application object, before the event loop starts.
class AppDelegate : public QObject {
    Q_OBJECT

public:
    AppDelegate(DeepLinkReceiver& deepLinks, QObject* parent = nullptr);

    // The program restores no window state of its own; what the system keeps is kept securely.
    static constexpr bool kSupportsSecureRestorableState = true;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    DeepLinkReceiver& _deepLinks;
};
