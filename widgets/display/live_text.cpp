#include "widgets/display/live_text.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QEvent>
#include <QHash>
#include <QPainter>
#include <QRawFont>
#include <QStyle>
#include <QTextLayout>
#include <QtMath>

#include <algorithm>

#include <memory>
#include <vector>

namespace {

class AccessibleLiveText : public QAccessibleWidget {
public:
    explicit AccessibleLiveText(QWidget* widget)
        : QAccessibleWidget(widget, QAccessible::StaticText)
    {
    }

    QString text(QAccessible::Text kind) const override
    {
        if (kind == QAccessible::Name) {
            return static_cast<const LiveText*>(widget())->text();
        }
        return QAccessibleWidget::text(kind);
    }
};

QAccessibleInterface* accessibleLiveText(const QString& className, QObject* object)
{
    if (className == QLatin1String("LiveText") && object && object->isWidgetType()) {
        return new AccessibleLiveText(static_cast<QWidget*>(object));
    }
    return nullptr;
}

// What live texts are mostly made of: figures, signs and a few letters ("x 1.25  /  y -3.50", "42 packet").
constexpr QStringView kPlainCharacters = u"0123456789 .,:;-+/%()xyzXYZpacketsms";

// The glyphs of kPlainCharacters in one font and how far each pair of them stands apart, learnt once per font by
// shaping a line in which each character stands next to each other one. A text of only these characters is then
// laid out by adding advances, without HarfBuzz (about 70 µs a text saved, three texts a render at ten renders a
// second). A font that makes one of them a glyph of another font, joins two of them into one glyph or gives a
// character another glyph next to some neighbour has no table.
class PlainGlyphs {
public:
    // The table of `font`, or nothing.
    static const PlainGlyphs* of(const QFont& font)
    {
        static QHash<QString, std::shared_ptr<const PlainGlyphs>> tables;
        const QString key = font.key();
        auto found = tables.find(key);
        if (found == tables.end()) {
            found = tables.insert(key, learn(font));
        }
        return found->get();
    }

    // `text` laid out, or nothing when it holds another character or no letter. (Figures and signs take the
    // script of the letters around them, and the table was learnt among letters: alone, a font may give
    // figures other glyphs.)
    std::optional<QGlyphRun> layout(const QString& text, qreal* width) const
    {
        if (std::none_of(text.begin(), text.end(), [](QChar c) { return c.isLetter(); })) {
            return std::nullopt;
        }
        QList<quint32> glyphs;
        QList<QPointF> positions;
        glyphs.reserve(text.size());
        positions.reserve(text.size());
        qreal x = _left;
        int previous = -1;
        for (const QChar c : text) {
            const qsizetype slot = kPlainCharacters.indexOf(c);
            if (slot < 0) {
                return std::nullopt;
            }
            if (previous >= 0) {
                x += _pairAdvance[std::size_t(previous) * kPlainCharacters.size() + std::size_t(slot)];
            }
            glyphs.append(_glyph[std::size_t(slot)]);
            positions.append(QPointF(x, _baseline));
            previous = int(slot);
        }
        if (previous >= 0) {
            x += _ownAdvance[std::size_t(previous)];
        }
        QGlyphRun run;
        run.setRawFont(_font);
        run.setGlyphIndexes(glyphs);
        run.setPositions(positions);
        *width = x - _left;
        return run;
    }

private:
    // The one glyph run of `text` in `font` on one line, or nothing when it takes more than one run.
    static std::optional<QGlyphRun> shaped(const QString& text, const QFont& font)
    {
        QTextLayout layout(text, font);
        QTextOption option;
        option.setWrapMode(QTextOption::NoWrap);
        layout.setTextOption(option);
        layout.beginLayout();
        layout.createLine();
        layout.endLayout();
        const QList<QGlyphRun> runs = layout.glyphRuns();
        if (runs.size() != 1 || runs[0].glyphIndexes().size() != text.size()) {
            return std::nullopt; // another font stands in, or two characters became one glyph
        }
        return runs[0];
    }

    static std::shared_ptr<const PlainGlyphs> learn(const QFont& font)
    {
        const auto n = std::size_t(kPlainCharacters.size());
        QString pairs;
        for (const QChar a : kPlainCharacters) {
            for (const QChar b : kPlainCharacters) {
                pairs += a;
                pairs += b;
            }
        }
        const auto run = shaped(pairs, font);
        if (!run) {
            return nullptr;
        }
        auto table = std::make_shared<PlainGlyphs>();
        table->_font = run->rawFont();
        const QList<quint32> glyphs = run->glyphIndexes();
        const QList<QPointF> positions = run->positions();
        table->_left = positions[0].x();
        table->_baseline = positions[0].y();
        table->_glyph.assign(n, 0);
        table->_pairAdvance.assign(n * n, 0);
        std::vector<bool> seen(n, false);
        for (qsizetype i = 0; i < pairs.size(); ++i) {
            const auto slot = std::size_t(kPlainCharacters.indexOf(pairs[i]));
            if (!seen[slot]) {
                seen[slot] = true;
                table->_glyph[slot] = glyphs[i];
            } else if (glyphs[i] != table->_glyph[slot]) {
                return nullptr; // another glyph next to some neighbour
            }
            if (positions[i].y() != table->_baseline) {
                return nullptr;
            }
            if (i + 1 < pairs.size()) {
                const auto next = std::size_t(kPlainCharacters.indexOf(pairs[i + 1]));
                table->_pairAdvance[slot * n + next] = positions[i + 1].x() - positions[i].x();
            }
        }
        // A character's own advance, as it stands last: the one it has before most others (kerning is the
        // exception among pairs).
        table->_ownAdvance.assign(n, 0);
        for (std::size_t a = 0; a < n; ++a) {
            QHash<qreal, int> votes;
            for (std::size_t b = 0; b < n; ++b) {
                ++votes[table->_pairAdvance[a * n + b]];
            }
            int most = 0;
            for (auto vote = votes.cbegin(); vote != votes.cend(); ++vote) {
                if (vote.value() > most) {
                    most = vote.value();
                    table->_ownAdvance[a] = vote.key();
                }
            }
        }
        return table;
    }

    QRawFont _font;
    qreal _left = 0;
    qreal _baseline = 0;
    std::vector<quint32> _glyph;
    std::vector<qreal> _ownAdvance;
    // From one character to the next: its advance as it stands before that one (a kerned pair differs).
    std::vector<qreal> _pairAdvance;
};

} // namespace

LiveText::LiveText(const QFont& font, const QColor& color, QWidget* parent)
    : QWidget(parent)
    , _color(color)
{
    static const bool factoryInstalled = (QAccessible::installFactory(accessibleLiveText), true);
    Q_UNUSED(factoryInstalled);
    setFont(font);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    _shaped.setTextFormat(Qt::PlainText);
    _shaped.setPerformanceHint(QStaticText::AggressiveCaching);
}

void LiveText::_shape()
{
    _plain.reset();
    if (const PlainGlyphs* table = PlainGlyphs::of(font())) {
        qreal width = 0;
        _plain = table->layout(_text, &width);
        _width = qCeil(width);
    }
    if (!_plain) {
        _shaped.setText(_text);
        _shaped.prepare(QTransform(), font());
        _width = qCeil(_shaped.size().width());
    }
}

void LiveText::setText(const QString& text)
{
    if (text == _text) {
        return;
    }
    _text = text;
    _shape();
    if (_width > _widest) {
        _widest = _width;
        updateGeometry();
    }
    update();
    QAccessibleEvent event(this, QAccessible::NameChanged);
    QAccessible::updateAccessibility(&event);
}

void LiveText::setAlignment(Qt::Alignment alignment)
{
    _alignment = alignment;
    update();
}

void LiveText::setBackground(const QColor& background)
{
    _background = background;
    setAttribute(Qt::WA_OpaquePaintEvent, background.alpha() == 255);
    update();
}

QSize LiveText::sizeHint() const
{
    return {_widest, fontMetrics().height()};
}

QSize LiveText::minimumSizeHint() const
{
    return sizeHint();
}

void LiveText::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    if (_background) {
        painter.fillRect(rect(), *_background);
    }
    painter.setPen(_color);
    if (_width > width()) {
        // Too narrow for the whole text (rare): shaped again, with the end cut.
        painter.drawText(rect(), static_cast<int>(_alignment),
                         fontMetrics().elidedText(_text, Qt::ElideRight, width()));
        return;
    }
    // Where drawText would put the line: the same horizontal alignment, centred on the font's height.
    const QFontMetrics metrics = fontMetrics();
    const int x = QStyle::visualAlignment(layoutDirection(), _alignment) & Qt::AlignRight ? width() - _width
                  : _alignment & Qt::AlignHCenter                                         ? (width() - _width) / 2
                                                                                          : 0;
    const int y = (height() - metrics.height()) / 2;
    if (_plain) {
        painter.drawGlyphRun(QPointF(x, y), *_plain);
    } else {
        painter.drawStaticText(x, y, _shaped);
    }
}

void LiveText::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::FontChange) {
        _shape();
        _widest = _width;
        updateGeometry();
    }
    QWidget::changeEvent(event);
}
