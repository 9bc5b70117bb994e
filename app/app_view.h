#pragma once

#include "app/config.h"
#include "backend/platform_services.h"

#include <QPointer>
#include <QWidget>

#include <QCoroTask>

#include <memory>

class BackendClient;
class PeltoVududedApp;

// The view that hosts the program in the host's window. The host registers its three platform services
// (deep-link receiver, preference store, URL opener, in this order), then runs the entry routine. The view
// paints the page background from the first frame; the root follows once the backend client has started.
class AppView : public QWidget {
    Q_OBJECT

public:
    // With the settings of this build.
    explicit AppView(QWidget* parent = nullptr);
    // With other settings: for tests only, which must run both kinds of build.
    AppView(VududedConfig config, QWidget* parent);
    ~AppView() override;

    void registerDeepLinkReceiver(DeepLinkReceiver* receiver);
    void registerPreferenceStore(PreferenceStore* store);
    void registerUrlOpener(UrlOpener* opener);

    // The entry routine: completes when the root has been handed to the view.
    QCoro::Task<> run();

    PeltoVududedApp* root() const;
    // The started client of a configured build, once the entry routine got that far; null otherwise.
    BackendClient* backendClient() const { return _client.get(); }

Q_SIGNALS:
    void rootShown();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    VududedConfig _config;
    DeepLinkReceiver* _deepLinks = nullptr;
    PreferenceStore* _preferences = nullptr;
    UrlOpener* _urlOpener = nullptr;
    std::unique_ptr<BackendClient> _client;
    QPointer<PeltoVududedApp> _root;
};
