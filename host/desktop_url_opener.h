#pragma once

#include "backend/platform_services.h"

#include <QUrl>

#include <chrono>

// Opens http and https addresses in the system's default browser, as an application of its own. Any other
// address is refused: nothing the backend sends can start another program. The answer is the system's: a
// browser that could not be started (none installed, the opener failed) is reported as not opened, so that the
// screen does not tell the user to finish a sign-in in a browser that never came.
class DesktopUrlOpener : public UrlOpener {
public:
    // How long the opener is waited for. Some openers run the browser in the foreground until it closes: one still
    // running after this has found a browser.
    static constexpr auto kOpenerWait = std::chrono::seconds(2);

    QCoro::Task<bool> open(QUrl url) override;

    static bool isOpenable(const QUrl& url);

private:
    // The system's own way of opening an address (one file per kind of system).
    static QCoro::Task<bool> _launch(QUrl url);
};
