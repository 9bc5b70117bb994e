#pragma once

#include "backend/auth_session.h"
#include "backend/vududed_repository.h"

#include <QWidget>

class VududedScreen : public QWidget {
    Q_OBJECT

public:
    VududedScreen(VududedRepository repository, AuthUser user, QWidget* parent = nullptr);
    void setRepository(VududedRepository repository);
    void setUser(AuthUser user);
    void dispose();

private:
    VududedRepository _repository;
    AuthUser _user;
};
