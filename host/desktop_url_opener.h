#pragma once

#include "backend/platform_services.h"

// Opens http and https addresses in the system's default browser, as an application of its own. Any other
// address is refused: nothing the backend sends can start another program.
class DesktopUrlOpener : public UrlOpener {
public:
    QCoro::Task<bool> open(QUrl url) override;

    static bool isOpenable(const QUrl& url);
};
