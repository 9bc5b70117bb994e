#include "host/desktop_url_opener.h"

#include <QDesktopServices>

bool DesktopUrlOpener::isOpenable(const QUrl& url)
{
    const QString scheme = url.scheme().toLower();
    return url.isValid() && (scheme == QLatin1String("https") || scheme == QLatin1String("http")) &&
           !url.host().isEmpty();
}

QCoro::Task<bool> DesktopUrlOpener::open(QUrl url)
{
    co_return isOpenable(url) && QDesktopServices::openUrl(url);
}
