#pragma once

#include <QWidget>

class BackendClient;

// The root of the program's view: its title, its one locale and, as first screen, the auth gate (a
// configured build, with its started backend client) or the notice of a build without settings.
class PeltoVududedApp : public QWidget {
    Q_OBJECT

public:
    static inline const QString kTitle = QStringLiteral("PELTO VARAREV");

    // `client` null: the build has no backend settings.
    explicit PeltoVududedApp(BackendClient* client, QWidget* parent = nullptr);

    QWidget* firstScreen() const { return _firstScreen; }

private:
    QWidget* _firstScreen;
};
