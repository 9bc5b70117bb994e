#pragma once

#include "theme/animation.h"

#include <QAbstractButton>
#include <QColor>

#include <optional>

// A single letter as a logo: drawn at 20 points in the heaviest weight, centred in 24 × 24.
class LetterLogo : public QWidget {
    Q_OBJECT

public:
    LetterLogo(QChar letter, const QColor& color, QWidget* parent = nullptr);
    QSize sizeHint() const override { return {24, 24}; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QChar _letter;
    QColor _color;
};

// One full-width sign-in button of the method picker: 54 high, corners of radius 14, the mark at the left
// edge and the label centred across the whole button in a heavy weight. Disabled, its fill shows at 45 % and
// its text at 55 %.
class ProviderButton : public QAbstractButton {
    Q_OBJECT

public:
    // `icon`: the mark, shown at the left edge (the button takes it over).
    ProviderButton(const QString& label, const QColor& foreground, const QColor& background,
                   std::optional<QColor> borderColor, QWidget* icon, QWidget* parent = nullptr);

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void changeEvent(QEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    QColor _foreground;
    QColor _background;
    std::optional<QColor> _borderColor;
    QWidget* _icon;
    bool _keyboardFocus = false;
    theme::AnimatedValue _hover;
};
