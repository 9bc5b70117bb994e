#include "screens/vududed/vududed_screen.h"

#include <QLabel>
#include <QVBoxLayout>

VududedScreen::VududedScreen(VududedRepository repository, AuthUser user, QWidget* parent)
    : QWidget(parent)
    , _repository(repository)
    , _user(std::move(user))
{
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(new QLabel(QStringLiteral("signed in"), this));
}

void VududedScreen::setRepository(VududedRepository repository)
{
    _repository = repository;
}

void VududedScreen::setUser(AuthUser user)
{
    _user = std::move(user);
}

void VududedScreen::dispose() {}
