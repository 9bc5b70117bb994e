#pragma once

#include <QWidget>

// The left pane of the sign-in screen: the program's icon, name and promise on a diagonal gradient. It has
// no controls.
class BrandPanel : public QWidget {
    Q_OBJECT

public:
    explicit BrandPanel(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};
