#include "host/app_delegate.h"

#include "backend/platform_services.h"
#include "host/instance/single_instance.h"

#include <QApplication>
#include <QFileOpenEvent>

AppDelegate::AppDelegate(DeepLinkReceiver& deepLinks, QObject* parent)
    : QObject(parent)
    , _deepLinks(deepLinks)
{
    QApplication::setQuitOnLastWindowClosed(true);
    qApp->installEventFilter(this);
}

bool AppDelegate::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::FileOpen && watched == qApp) {
        const auto* open = static_cast<QFileOpenEvent*>(event);
        if (const auto url = SingleInstance::acceptedUrl(open->url().toString(QUrl::FullyEncoded))) {
            _deepLinks.deliver(*url);
        }
        return true;
    }
    return QObject::eventFilter(watched, event);
}
