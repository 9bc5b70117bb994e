#include "app/app_view.h"

#include "base/log.h"

#include "app/pelto_vududed_app.h"
#include "backend/backend_client.h"
#include "theme/theme.h"

#include <QPaintEvent>
#include <QPainter>
#include <QVBoxLayout>

AppView::AppView(QWidget* parent)
    : AppView(VududedConfig::fromBuild(), parent)
{
}

AppView::AppView(VududedConfig config, QWidget* parent)
    : QWidget(parent)
    , _config(std::move(config))
{
    setAttribute(Qt::WA_OpaquePaintEvent);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
}

AppView::~AppView()
{
    // The screens go before the client they use.
    delete _root;
}

PeltoVududedApp* AppView::root() const
{
    return _root;
}

void AppView::registerDeepLinkReceiver(DeepLinkReceiver* receiver)
{
    _deepLinks = receiver;
}

void AppView::registerPreferenceStore(PreferenceStore* store)
{
    _preferences = store;
}

void AppView::registerUrlOpener(UrlOpener* opener)
{
    _urlOpener = opener;
}

QCoro::Task<> AppView::run()
{
    const QPointer<AppView> self(this);
    // The host has registered its services before this runs: the preference store can be read now.
    if (_config.isConfigured()) {
        BackendClient::Options options;
        options.projectUrl = QUrl(_config.backendUrl.trimmed());
        options.publishableKey = _config.publishableKey.trimmed();
        options.preferences = _preferences;
        options.urlOpener = _urlOpener;
        options.deepLinks = _deepLinks;
        _client = std::make_unique<BackendClient>(options);
        try {
            auto starting = _client->start();
            co_await std::move(starting);
        } catch (const std::exception& error) {
            // A start that fails leaves the program signed out; the credential store already falls back to
            // memory on its own.
            qCWarning(appLog).noquote() << "the backend client did not start:" << error.what();
        } catch (...) {
            qCWarning(appLog) << "the backend client did not start for an unknown reason";
        }
        if (!self) {
            co_return;
        }
    }
    _root = new PeltoVududedApp(_client.get(), this);
    layout()->addWidget(_root);
    _root->show();
    Q_EMIT rootShown();
}

void AppView::paintEvent(QPaintEvent* event)
{
    QPainter painter(this);
    painter.fillRect(event->rect(), theme::colors().pageBackground);
}
