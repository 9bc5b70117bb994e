#include "host/desktop_url_opener.h"

#include "base/log.h"

bool DesktopUrlOpener::isOpenable(const QUrl& url)
{
    const QString scheme = url.scheme().toLower();
    return url.isValid() && (scheme == QLatin1String("https") || scheme == QLatin1String("http")) &&
           !url.host().isEmpty();
}

QCoro::Task<bool> DesktopUrlOpener::open(QUrl url)
{
    if (!isOpenable(url)) {
        qCWarning(hostLog) << "not opened in the browser: only web addresses are";
        co_return false;
    }
    auto launching = _launch(std::move(url));
    const bool opened = co_await std::move(launching);
    if (!opened) {
        qCWarning(hostLog) << "the browser could not be opened";
    }
    co_return opened;
}
