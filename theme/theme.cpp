#include "theme/theme.h"

#include "theme/material_scheme.h"

#include <QApplication>
#include <QEvent>
#include <QPalette>
#include <QToolTip>

namespace theme {
namespace {

QColor argb(std::uint32_t value)
{
    return QColor::fromRgba(value);
}

Colors makeColors()
{
    const MaterialScheme& m = kMaterialDarkScheme;
    Colors c;
    c.primary = argb(m.primary);
    c.onPrimary = argb(m.onPrimary);
    c.primaryContainer = argb(m.primaryContainer);
    c.onPrimaryContainer = argb(m.onPrimaryContainer);
    c.secondaryContainer = argb(m.secondaryContainer);
    c.onSecondaryContainer = argb(m.onSecondaryContainer);
    c.surface = argb(m.surface);
    c.onSurface = argb(m.onSurface);
    c.onSurfaceVariant = argb(m.onSurfaceVariant);
    c.outline = argb(m.outline);
    c.outlineVariant = argb(m.outlineVariant);
    c.error = argb(m.error);
    c.onError = argb(m.onError);
    c.surfaceContainerHighest = argb(m.surfaceContainerHighest);
    c.inverseSurface = argb(m.inverseSurface);
    c.inverseOnSurface = argb(m.inverseOnSurface);

    c.pageBackground = argb(0xFF051C23);
    c.cardFill = argb(0xFF0B2C35);
    c.cardBorder = argb(0xFF1B4A55);
    c.fieldFill = argb(0xFF08242C);
    c.fieldBorder = argb(0xFF28606C);
    c.muted = argb(0xFFA8C7CD);
    c.accent = argb(0xFF4DE6F5);
    c.green = argb(0xFF52D795);
    c.orange = argb(0xFFFFA726);
    c.notice = argb(0xFF65DFA2);
    c.brandText = argb(0xFFB8D9DF);
    c.brandGradientStart = argb(0xFF052B35);
    c.brandGradientEnd = argb(0xFF0A6070);
    c.divider = argb(0xFF1B4A55);
    return c;
}

bool gReducedMotion = false;
bool gKeyboardNavigation = false;

// Watches what the user last did: a key press means keyboard navigation, a mouse press ends it.
class InputWatcher : public QObject {
protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::KeyPress) {
            gKeyboardNavigation = true;
        } else if (event->type() == QEvent::MouseButtonPress) {
            gKeyboardNavigation = false;
        }
        return QObject::eventFilter(watched, event);
    }
};

} // namespace

const Colors& colors()
{
    static const Colors value = makeColors();
    return value;
}

const Metrics& metrics()
{
    static const Metrics value;
    return value;
}

QFont font(qreal pixelSize, Weight weight, qreal letterSpacing)
{
    QFont font;
    // Noto Sans CJK JP where it is installed; the systems' own Japanese interface faces elsewhere.
    font.setFamilies({QStringLiteral("Noto Sans CJK JP"), QStringLiteral("Hiragino Sans"),
                      QStringLiteral("Hiragino Kaku Gothic ProN"), QStringLiteral("Yu Gothic UI"),
                      QStringLiteral("Meiryo UI"), QStringLiteral("sans-serif")});
    font.setPixelSize(qRound(pixelSize));
    font.setWeight(QFont::Weight(static_cast<int>(weight)));
    // Set even when zero: a painter resolves what a font leaves unset from the widget's font.
    font.setLetterSpacing(QFont::AbsoluteSpacing, letterSpacing);
    font.setItalic(false);
    font.setHintingPreference(QFont::PreferNoHinting);
    return font;
}

QFont monospaceFont(qreal pixelSize, Weight weight)
{
    QFont font;
    font.setFamilies({QStringLiteral("DejaVu Sans Mono"), QStringLiteral("Menlo"), QStringLiteral("Consolas"),
                      QStringLiteral("monospace")});
    font.setStyleHint(QFont::Monospace);
    font.setPixelSize(qRound(pixelSize));
    font.setWeight(QFont::Weight(static_cast<int>(weight)));
    return font;
}

void applyTo(QApplication& application)
{
    const Colors& c = colors();
    QPalette palette;
    palette.setColor(QPalette::Window, c.pageBackground);
    palette.setColor(QPalette::WindowText, c.onSurface);
    palette.setColor(QPalette::Base, c.fieldFill);
    palette.setColor(QPalette::AlternateBase, c.cardFill);
    palette.setColor(QPalette::Text, c.onSurface);
    palette.setColor(QPalette::PlaceholderText, c.onSurfaceVariant);
    palette.setColor(QPalette::Button, c.cardFill);
    palette.setColor(QPalette::ButtonText, c.onSurface);
    palette.setColor(QPalette::Highlight, c.primary);
    palette.setColor(QPalette::HighlightedText, c.onPrimary);
    palette.setColor(QPalette::Link, c.accent);
    palette.setColor(QPalette::ToolTipBase, c.inverseSurface);
    palette.setColor(QPalette::ToolTipText, c.inverseOnSurface);
    palette.setColor(QPalette::Disabled, QPalette::Text, c.onSurfaceVariant);
    palette.setColor(QPalette::Disabled, QPalette::WindowText, c.onSurfaceVariant);
    application.setPalette(palette);
    application.setFont(font(text::bodyMedium));
    // Tooltips: the inverse surface of the theme, as Material draws them.
    QToolTip::setPalette(palette);
    QToolTip::setFont(font(text::bodySmall, Weight::bold));
    static InputWatcher watcher;
    application.installEventFilter(&watcher);
}

bool keyboardNavigation()
{
    return gKeyboardNavigation;
}

bool reducedMotion()
{
    return gReducedMotion;
}

void setReducedMotion(bool reduced)
{
    gReducedMotion = reduced;
}

} // namespace theme
