#pragma once

#include <QColor>
#include <QStaticText>
#include <QWidget>

#include <optional>

// One line of text that changes often: a counter, a coordinate. A label lays out its whole window again on
// every new text; this widget repaints its own line only and asks for a new layout only when a text is wider
// than any it has held, so values that tick several times a second cost a small repaint each. A text wider
// than the room it gets ends in "…". Screen readers read it as a label whose name is the text.
//
// Each text is shaped once, when it is set (QStaticText keeps the glyphs for every paint). On a solid
// surface, setBackground() lets it paint its own rectangle, so that nothing behind it (the card, the page)
// paints again when its text changes.
class LiveText : public QWidget {
    Q_OBJECT

public:
    LiveText(const QFont& font, const QColor& color, QWidget* parent = nullptr);

    void setText(const QString& text);
    QString text() const { return _text; }
    void setAlignment(Qt::Alignment alignment);
    // The colour of the surface it sits on; it then paints opaquely.
    void setBackground(const QColor& background);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void _shape();

    QString _text;
    QStaticText _shaped;
    int _width = 0;
    QColor _color;
    std::optional<QColor> _background;
    Qt::Alignment _alignment = Qt::AlignLeft | Qt::AlignVCenter;
    int _widest = 0;
};
