// Opening an address where the system reports whether a browser took it (Windows' shell, macOS' workspace):
// Qt's own way passes that answer on.

#include "host/desktop_url_opener.h"

#include <QDesktopServices>

QCoro::Task<bool> DesktopUrlOpener::_launch(QUrl url)
{
    co_return QDesktopServices::openUrl(url);
}
