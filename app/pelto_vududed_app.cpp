#include "app/pelto_vududed_app.h"

#include "app/auth_gate.h"
#include "app/missing_configuration_screen.h"

#include <QGuiApplication>
#include <QLocale>
#include <QVBoxLayout>

PeltoVududedApp::PeltoVududedApp(BackendClient* client, QWidget* parent)
    : QWidget(parent)
{
    // The program's own texts are fixed Japanese texts; the one locale formats nothing differently.
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    QGuiApplication::setApplicationDisplayName(kTitle);
    if (client) {
        _firstScreen = new AuthGate(*client, this);
    } else {
        _firstScreen = new MissingConfigurationScreen(this);
    }
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(_firstScreen);
}
