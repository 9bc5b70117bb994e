/*
 * Turns the text of a small SVG file into one filled path and paints it. readIcon() walks the XML,
 * takes the coordinate box from the root element through viewBoxOf() and hands the d text to
 * parsePathData(), which runs a fresh PathReader over it. The reader goes through the text once,
 * building a QPainterPath as it goes, and gives up at the first thing it does not know. Nothing
 * partial leaves the parser: a result is a whole icon or nullopt. draw() later maps the stored box
 * onto the target, relying on the positive width and height that viewBoxOf() demands.
 */
#include "theme/svg_path.h"

#include <QPainter>
#include <QXmlStreamReader>

#include <cmath>

namespace svgpath {
namespace {

// A reader of path data (SVG 1.1, "Path data" grammar): commands, numbers with optional separators between them.
class PathReader {
public:
    // Keeps only a view, so the text must outlive the reader. Position and path are not reset
    // either, hence one reader per text.
    explicit PathReader(QStringView data)
        : _data(data)
    {
    }

    // Each turn takes a new command letter or, if a number comes next, repeats the last command.
    // "M1 2 3 4" moves to (1, 2), and the command then becomes L, so 3 4 is read as a line to (3,
    // 4). The loop ends because each step() either consumes input, fails, or is a close, after
    // which a letter must follow.
    std::optional<QPainterPath> read()
    {
        skipSeparators();
        if (atEnd()) {
            return std::nullopt; // an empty path draws nothing: not an icon
        }
        QChar command;
        while (!atEnd()) {
            if (peek().isLetter()) {
                command = _data[_at++];
            } else if (command.isNull()) {
                return std::nullopt; // numbers before the first command, or after a close
            }
            // A moveto's further coordinate pairs are linetos of the same kind.
            if (!step(command)) {
                return std::nullopt;
            }
            if (command == QLatin1Char('M')) {
                command = QLatin1Char('L');
            } else if (command == QLatin1Char('m')) {
                command = QLatin1Char('l');
            } else if (command.toUpper() == QLatin1Char('Z')) {
                command = QChar(); // a close takes no numbers: numbers after it are an error
            }
            // Trailing white space must go before the end is tested, or it would be taken for
            // another set of arguments and refuse the path.
            skipSeparators();
        }
        return _path;
    }

private:
    bool atEnd() const { return _at >= _data.size(); }
    // Does not check the range: callers test atEnd() first.
    QChar peek() const { return _data[_at]; }

    void skipSeparators()
    {
        while (!atEnd() && (peek().isSpace() || peek() == QLatin1Char(','))) {
            ++_at;
        }
    }

    // One number: [sign] digits [. digits] [e [sign] digits], or [sign] . digits [exponent]. Separators before
    // it are skipped; a sign or a second point ends the number before it ("1-2", "1.5.5").
    std::optional<double> number()
    {
        skipSeparators();
        const qsizetype start = _at;
        if (!atEnd() && (peek() == QLatin1Char('+') || peek() == QLatin1Char('-'))) {
            ++_at;
        }
        qsizetype digits = 0;
        while (!atEnd() && peek().isDigit()) {
            ++_at;
            ++digits;
        }
        if (!atEnd() && peek() == QLatin1Char('.')) {
            ++_at;
            while (!atEnd() && peek().isDigit()) {
                ++_at;
                ++digits;
            }
        }
        // A lone sign or point is no number. The position goes back to where the number would have
        // begun.
        if (digits == 0) {
            _at = start;
            return std::nullopt;
        }
        if (!atEnd() && (peek() == QLatin1Char('e') || peek() == QLatin1Char('E'))) {
            // Looks ahead without moving, so the "e" is consumed only when digits follow. In "1e"
            // the number is 1 and the "e" stays behind, where it is then refused as an unknown
            // command.
            qsizetype exponent = _at + 1;
            if (exponent < _data.size() &&
                (_data[exponent] == QLatin1Char('+') || _data[exponent] == QLatin1Char('-'))) {
                ++exponent;
            }
            if (exponent < _data.size() && _data[exponent].isDigit()) {
                _at = exponent;
                while (!atEnd() && peek().isDigit()) {
                    ++_at;
                }
            }
        }
        bool ok = false;
        const double value = _data.mid(start, _at - start).toDouble(&ok);
        // A value too large for a double, such as 1e999, refuses the path instead of putting an
        // infinite coordinate into it.
        if (!ok || !std::isfinite(value)) {
            return std::nullopt;
        }
        return value;
    }

    // `count` numbers, all or nothing.
    bool numbers(double* values, int count)
    {
        // On failure the earlier values are already written and their text consumed, so the caller
        // has to give up, as step() does.
        for (int i = 0; i < count; ++i) {
            const auto value = number();
            if (!value) {
                return false;
            }
            values[i] = *value;
        }
        return true;
    }

    // Before drawing from a closed subpath's end: the next one starts where that one started.
    void reopen()
    {
        // QPainterPath does not continue from the closed subpath's start by itself: Qt puts the
        // current point at (0, 0) after closeSubpath(). In "M5 5 h2 v2 z l1 1" the last line must
        // begin at (5, 5).
        if (_closed) {
            _path.moveTo(_current);
            _closed = false;
        }
    }

    // One command with its arguments (once: a repeated command comes back here for each set).
    bool step(QChar command)
    {
        const bool relative = command.isLower();
        // Taken before _current changes, so all points of one command are relative to the point
        // where it began. At (10, 10), "c1 0 2 1 2 2" gives (11, 10), (12, 11) and (12, 12).
        const QPointF origin = relative ? _current : QPointF();
        // Six is the most a command takes, for the cubic curve.
        double v[6];
        // Stays false for all commands but Q and T, so a line, move or close in between ends the
        // chain of mirrored control points.
        bool quadratic = false;
        switch (command.toUpper().unicode()) {
        case 'M':
            if (!numbers(v, 2)) {
                return false;
            }
            _current = origin + QPointF(v[0], v[1]);
            // Remembered for the close, which returns here. No reopen() is needed, as the move
            // itself begins a subpath.
            _start = _current;
            _path.moveTo(_current);
            _closed = false;
            break;
        case 'L':
            if (!numbers(v, 2)) {
                return false;
            }
            reopen();
            _current = origin + QPointF(v[0], v[1]);
            _path.lineTo(_current);
            break;
        case 'H':
            if (!numbers(v, 1)) {
                return false;
            }
            reopen();
            // Only x changes: from (5, 7), "h3" leads to (8, 7) and "H3" to (3, 7).
            _current.setX((relative ? _current.x() : 0) + v[0]);
            _path.lineTo(_current);
            break;
        case 'V':
            if (!numbers(v, 1)) {
                return false;
            }
            reopen();
            _current.setY((relative ? _current.y() : 0) + v[0]);
            _path.lineTo(_current);
            break;
        case 'C':
            if (!numbers(v, 6)) {
                return false;
            }
            reopen();
            _path.cubicTo(origin + QPointF(v[0], v[1]), origin + QPointF(v[2], v[3]), origin + QPointF(v[4], v[5]));
            _current = origin + QPointF(v[4], v[5]);
            break;
        case 'Q':
            if (!numbers(v, 4)) {
                return false;
            }
            reopen();
            _control = origin + QPointF(v[0], v[1]);
            _current = origin + QPointF(v[2], v[3]);
            _path.quadTo(_control, _current);
            quadratic = true;
            break;
        case 'T':
            if (!numbers(v, 2)) {
                return false;
            }
            reopen();
            // The control point mirrors the previous quadratic one through the current point; after anything
            // else it is the current point itself.
            _control = _lastWasQuadratic ? 2 * _current - _control : _current;
            // Replaced only now, because the mirroring needs the old point. With the control at
            // (5, 5) and the current point at (10, 0), the new control is (15, -5).
            _current = origin + QPointF(v[0], v[1]);
            _path.quadTo(_control, _current);
            quadratic = true;
            break;
        case 'Z':
            if (_path.elementCount() == 0) {
                return false;
            }
            _path.closeSubpath();
            // A relative command after the close counts from the subpath's start, not from the
            // last point drawn.
            _current = _start;
            _closed = true;
            break;
        default:
            return false; // arcs, smooth cubics and anything unknown
        }
        _lastWasQuadratic = quadratic;
        return true;
    }

    QStringView _data;
    qsizetype _at = 0;
    QPainterPath _path;
    QPointF _current;
    QPointF _start;
    // Kept here because QPainterPath stores a quadratic curve as a cubic one, from which T could
    // not read the control point directly.
    QPointF _control;
    bool _lastWasQuadratic = false;
    bool _closed = false;
};

// Prefers the viewBox attribute and falls back to width and height only when it is absent or
// empty. A malformed viewBox is refused, not replaced by the fallback.
std::optional<QRectF> viewBoxOf(const QXmlStreamAttributes& attributes)
{
    const QString box = attributes.value(QLatin1String("viewBox")).toString();
    if (!box.isEmpty()) {
        const QStringList parts = box.simplified().replace(QLatin1Char(','), QLatin1Char(' ')).split(QLatin1Char(' '));
        if (parts.size() != 4) {
            return std::nullopt;
        }
        double v[4];
        for (int i = 0; i < 4; ++i) {
            bool ok = false;
            v[i] = parts[i].toDouble(&ok);
            if (!ok) {
                return std::nullopt;
            }
        }
        // draw() divides by both sizes, so zero must not get through.
        if (v[2] <= 0 || v[3] <= 0) {
            return std::nullopt;
        }
        return QRectF(v[0], v[1], v[2], v[3]);
    }
    // Without a view box, the user units are the width and height in pixels.
    bool wide = false;
    bool high = false;
    const double width = attributes.value(QLatin1String("width")).toDouble(&wide);
    const double height = attributes.value(QLatin1String("height")).toDouble(&high);
    // A missing attribute or one with a unit, such as "24px", does not parse as a number and is
    // refused too.
    if (!wide || !high || width <= 0 || height <= 0) {
        return std::nullopt;
    }
    return QRectF(0, 0, width, height);
}

} // namespace

std::optional<QPainterPath> parsePathData(QStringView data)
{
    return PathReader(data).read();
}

std::optional<Icon> readIcon(const QByteArray& svg, QString* problem)
{
    const auto refuse = [problem](const QString& why) -> std::optional<Icon> {
        if (problem) {
            *problem = why;
        }
        return std::nullopt;
    };
    QXmlStreamReader xml(svg);
    std::optional<QRectF> viewBox;
    std::optional<Icon> icon;
    // Counts the open elements: 1 is the root, 2 its children. Anything deeper, such as a child of
    // the path, falls into the refusing branch.
    int depth = 0;
    while (!xml.atEnd()) {
        switch (xml.readNext()) {
        case QXmlStreamReader::StartElement: {
            ++depth;
            const QStringView name = xml.name();
            if (depth == 1) {
                if (name != QLatin1String("svg")) {
                    return refuse(QStringLiteral("the root element is not svg"));
                }
                viewBox = viewBoxOf(xml.attributes());
                if (!viewBox) {
                    return refuse(QStringLiteral("no usable view box"));
                }
            } else if (depth == 2 && name == QLatin1String("title")) {
                xml.skipCurrentElement();
                // skipCurrentElement() has already consumed the title's end tag, so the EndElement
                // case will not see it. Without this the following path would count as depth 3 and
                // be refused.
                --depth;
            } else if (depth == 2 && name == QLatin1String("path")) {
                if (icon) {
                    return refuse(QStringLiteral("more than one path"));
                }
                // An attribute such as transform or fill would change how the path looks, so
                // ignoring it would draw a wrong icon.
                for (const QXmlStreamAttribute& attribute : xml.attributes()) {
                    const QStringView key = attribute.name();
                    if (key != QLatin1String("d") && key != QLatin1String("fill-rule")) {
                        return refuse(QStringLiteral("the path has an attribute that is not read: %1").arg(key));
                    }
                }
                // A missing d gives an empty view, which the parser refuses like an empty path.
                auto path = parsePathData(xml.attributes().value(QLatin1String("d")));
                if (!path) {
                    return refuse(QStringLiteral("the path data is not of the commands read"));
                }
                const QStringView rule = xml.attributes().value(QLatin1String("fill-rule"));
                if (!rule.isEmpty() && rule != QLatin1String("nonzero") && rule != QLatin1String("evenodd")) {
                    return refuse(QStringLiteral("unknown fill rule"));
                }
                // Set explicitly, since QPainterPath starts with the odd-even rule while SVG
                // defaults to non-zero.
                path->setFillRule(rule == QLatin1String("evenodd") ? Qt::OddEvenFill : Qt::WindingFill);
                icon = Icon{*viewBox, std::move(*path)};
            } else {
                return refuse(QStringLiteral("an element that is not read: %1").arg(name));
            }
            break;
        }
        case QXmlStreamReader::EndElement:
            --depth;
            break;
        default:
            break;
        }
    }
    // Checked before the icon is returned: the loop also ends on an error, possibly after a good
    // path was read, as in a truncated file.
    if (xml.hasError()) {
        return refuse(QStringLiteral("not well-formed XML: %1").arg(xml.errorString()));
    }
    if (!icon) {
        return refuse(QStringLiteral("no path"));
    }
    return icon;
}

void draw(QPainter& painter, const Icon& icon, const QRectF& target)
{
    const QRectF& box = icon.viewBox;
    const double scale = std::min(target.width() / box.width(), target.height() / box.height());
    // A point passes through these calls in reverse order: moved so that the box centre is the
    // origin, scaled, then moved to the target's centre. A box of 0 0 24 24 in a target of 48 by
    // 36 at the origin scales by min(2, 1.5) = 1.5, so its corner (0, 0) lands on (6, 0).
    QTransform transform;
    transform.translate(target.center().x(), target.center().y());
    transform.scale(scale, scale);
    transform.translate(-box.center().x(), -box.center().y());
    painter.save();
    // Combined with the painter's own transform rather than replacing it, so the target stays in
    // the caller's coordinates. restore() then undoes it.
    painter.setTransform(transform, true);
    painter.fillPath(icon.path, Qt::black);
    painter.restore();
}

} // namespace svgpath
