#include "tests/theme/icon_reference.h"
#include "theme/icons.h"
#include "theme/svg_path.h"

#include <QDir>
#include <QPainter>
#include <QTest>

#include <cmath>
#include <set>

// The icons as the program draws them on Windows (theme/svg_path: their path data read by the program itself) held
// against Qt Svg, which draws them on Linux: every icon at the sizes and pixel ratios the screens use. The reader's
// grammar is checked case by case first.
class TestIcons : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void pathData_data();
    void pathData();
    void refusedPathData_data();
    void refusedPathData();
    void refusedFiles_data();
    void refusedFiles();
    void theFillRuleIsSvgs();
    void everyIconIsRead();
    void theReaderDrawsAsQtSvg_data();
    void theReaderDrawsAsQtSvg();
    void theProgramsIconsMatch_data();
    void theProgramsIconsMatch();

private:
    QStringList _icons;
};

namespace {

// The pixel sizes the screens ask for: icons of 16 to 48 logical pixels on screens of ratio 1 to 2.
std::set<int> pixelSizes()
{
    std::set<int> sizes;
    for (const int size : {16, 18, 20, 24, 32, 48}) {
        for (const double ratio : {1.0, 1.25, 1.5, 2.0}) {
            sizes.insert(int(std::ceil(size * ratio)));
        }
    }
    return sizes;
}

QImage drawnByTheReader(const QString& name, int pixels)
{
    QFile file(QStringLiteral(":/icons/%1.svg").arg(name));
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    const auto icon = svgpath::readIcon(file.readAll());
    if (!icon) {
        return {};
    }
    QImage image(pixels, pixels, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    svgpath::draw(painter, *icon, QRectF(0, 0, pixels, pixels));
    return image;
}

// How far two pictures' coverage lies apart: the largest difference of one pixel's alpha (0 to 255) and the mean
// over all pixels (0 to 1).
struct Difference {
    int largest = 0;
    double mean = 0;
};

Difference compare(const QImage& a, const QImage& b)
{
    Difference difference;
    double sum = 0;
    for (int y = 0; y < a.height(); ++y) {
        for (int x = 0; x < a.width(); ++x) {
            const int d = std::abs(qAlpha(a.pixel(x, y)) - qAlpha(b.pixel(x, y)));
            difference.largest = std::max(difference.largest, d);
            sum += d;
        }
    }
    difference.mean = sum / (255.0 * a.width() * a.height());
    return difference;
}

// What the two ways may differ by: the edge pixels of an antialiased fill, where the renderers' rounding of curve
// segments differs by a sliver of a pixel. A shape that is wrong (a curve's control point, a fill rule, a missed
// close) differs by whole pixels.
constexpr int kLargestDifference = 48;
constexpr double kMeanDifference = 0.004;

} // namespace

void TestIcons::initTestCase()
{
    // The icons are resources of the theme's library, registered when it first draws one.
    QVERIFY(!theme::icon(QStringLiteral("close"), 16, Qt::black, 1).isNull());
    _icons = QDir(QStringLiteral(":/icons")).entryList({QStringLiteral("*.svg")}, QDir::Files, QDir::Name);
    for (QString& name : _icons) {
        name.chop(4);
    }
    QVERIFY(_icons.size() >= 30);
    // A Linux run may write Qt Svg's pictures for a run where Qt Svg is not built (scripts/windows/test).
    const QString out = qEnvironmentVariable("PELTO_WRITE_ICON_REFERENCES");
    if (!out.isEmpty()) {
        QVERIFY(QDir().mkpath(out));
        for (const QString& name : _icons) {
            for (const int pixels : pixelSizes()) {
                const QImage reference = referenceIcon(name, pixels);
                QVERIFY2(!reference.isNull(), qPrintable(name));
                QVERIFY(reference.save(QDir(out).filePath(QStringLiteral("%1-%2.png").arg(name).arg(pixels))));
            }
        }
    }
}

void TestIcons::pathData_data()
{
    QTest::addColumn<QString>("data");
    QTest::addColumn<QRectF>("bounds");
    QTest::addColumn<QPointF>("inside");
    QTest::addColumn<QPointF>("outside");

    QTest::newRow("lines, absolute") << "M0 0L10 0L10 10Z" << QRectF(0, 0, 10, 10) << QPointF(8, 2) << QPointF(2, 8);
    QTest::newRow("a move's further pairs are lines")
        << "M0 0 10 0 10 10z" << QRectF(0, 0, 10, 10) << QPointF(8, 2) << QPointF(2, 8);
    QTest::newRow("relative move and lines") << "m1 1 9 0 0 9z" << QRectF(1, 1, 9, 9) << QPointF(9, 2) << QPointF(2, 9);
    QTest::newRow("horizontal and vertical")
        << "M0 0H10V10H0Z" << QRectF(0, 0, 10, 10) << QPointF(5, 5) << QPointF(11, 5);
    QTest::newRow("horizontal and vertical, relative, with commas")
        << "M2,2h8v8h-8z" << QRectF(2, 2, 8, 8) << QPointF(5, 5) << QPointF(1, 5);
    // (0, 0), (1.5, 0.5), (10, 10): a sliver under the diagonal.
    QTest::newRow("numbers run together")
        << "M0 0L1.5.5 10 10Z" << QRectF(0, 0, 10, 10) << QPointF(8, 7.9) << QPointF(2, 8);
    QTest::newRow("signs separate numbers")
        << "M-1-1L9-1L9 9Z" << QRectF(-1, -1, 10, 10) << QPointF(7, 0) << QPointF(0, 7);
    QTest::newRow("exponents") << "M0 0L1e1 0L1E+1 10Z" << QRectF(0, 0, 10, 10) << QPointF(8, 2) << QPointF(2, 8);
    // Q peaks at y 5; T mirrors Q's control point (5, 10) through (10, 0) to (15, -10): a trough at y -5.
    QTest::newRow("smooth quadratic mirrors the control point")
        << "M0 0Q5 10 10 0T20 0Z" << QRectF(0, -5, 20, 10) << QPointF(15, -4) << QPointF(15, 4);
    QTest::newRow("relative quadratic") << "M0 0q5 10 10 0t10 0z" << QRectF(0, -5, 20, 10) << QPointF(5, 4)
                                        << QPointF(5, -4);
    // A T after no quadratic has the current point as its control point: a straight line.
    QTest::newRow("smooth quadratic after a line")
        << "M0 0L0 10T10 10Z" << QRectF(0, 0, 10, 10) << QPointF(2, 8) << QPointF(8, 2);
    QTest::newRow("cubic") << "M0 0C0 10 10 10 10 0Z" << QRectF(0, 0, 10, 7.5) << QPointF(5, 7) << QPointF(5, 8);
    QTest::newRow("relative cubic") << "M1 1c0 10 10 10 10 0z" << QRectF(1, 1, 10, 7.5) << QPointF(6, 8)
                                    << QPointF(6, 9);
    // After a close the next command draws from where the closed subpath began.
    QTest::newRow("drawing on after a close")
        << "M0 0L10 0L10 10ZL-10 0L-10 10Z" << QRectF(-10, 0, 20, 10) << QPointF(-2, 1) << QPointF(-2, 6);
    QTest::newRow("white space around") << "  \n M0 0L10 0L10 10Z \t" << QRectF(0, 0, 10, 10) << QPointF(8, 2)
                                        << QPointF(2, 8);
}

void TestIcons::pathData()
{
    QFETCH(QString, data);
    QFETCH(QRectF, bounds);
    QFETCH(QPointF, inside);
    QFETCH(QPointF, outside);
    const auto path = svgpath::parsePathData(data);
    QVERIFY(path);
    const QRectF found = path->boundingRect();
    QVERIFY2(std::abs(found.left() - bounds.left()) < 1e-6 && std::abs(found.top() - bounds.top()) < 1e-6 &&
                 std::abs(found.width() - bounds.width()) < 1e-6 && std::abs(found.height() - bounds.height()) < 1e-6,
             qPrintable(QStringLiteral("bounds %1,%2 %3x%4")
                            .arg(found.left())
                            .arg(found.top())
                            .arg(found.width())
                            .arg(found.height())));
    QVERIFY(path->contains(inside));
    QVERIFY(!path->contains(outside));
}

void TestIcons::refusedPathData_data()
{
    QTest::addColumn<QString>("data");
    QTest::newRow("empty") << "";
    QTest::newRow("white space only") << " \n";
    QTest::newRow("numbers before any command") << "10 10";
    QTest::newRow("an arc") << "M0 0A5 5 0 0 1 10 0Z";
    QTest::newRow("a smooth cubic") << "M0 0S5 5 10 0Z";
    QTest::newRow("a move without its second number") << "M0";
    QTest::newRow("a line without its second number") << "M0 0L1";
    QTest::newRow("numbers after a close") << "M0 0L1 1Z 2 2";
    QTest::newRow("a letter for a number") << "M0 0Lx 1";
    QTest::newRow("a close before anything") << "Z";
    QTest::newRow("a lone sign") << "M- 0";
}

void TestIcons::refusedPathData()
{
    QFETCH(QString, data);
    QVERIFY(!svgpath::parsePathData(data));
}

void TestIcons::refusedFiles_data()
{
    QTest::addColumn<QByteArray>("svg");
    const QByteArray head = R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 10 10">)";
    QTest::newRow("two paths") << head + R"(<path d="M0 0H1V1Z"/><path d="M2 2H3V3Z"/></svg>)";
    QTest::newRow("a group") << head + R"(<g><path d="M0 0H1V1Z"/></g></svg>)";
    QTest::newRow("a transform") << head + R"svg(<path transform="scale(2)" d="M0 0H1V1Z"/></svg>)svg";
    QTest::newRow("a style") << head + R"(<path style="fill:red" d="M0 0H1V1Z"/></svg>)";
    QTest::newRow("a circle") << head + R"(<circle r="5"/></svg>)";
    QTest::newRow("no path") << head + "</svg>";
    QTest::newRow("an arc in the path") << head + R"(<path d="M0 0A1 1 0 0 1 2 2Z"/></svg>)";
    QTest::newRow("no view box and no size") << QByteArray(R"(<svg><path d="M0 0H1V1Z"/></svg>)");
    QTest::newRow("an empty view box") << QByteArray(R"(<svg viewBox="0 0 0 10"><path d="M0 0H1V1Z"/></svg>)");
    QTest::newRow("not svg") << QByteArray(R"(<html><path d="M0 0H1V1Z"/></html>)");
    QTest::newRow("broken XML") << head + R"(<path d="M0 0H1V1Z">)";
}

void TestIcons::refusedFiles()
{
    QFETCH(QByteArray, svg);
    QString problem;
    QVERIFY(!svgpath::readIcon(svg, &problem));
    QVERIFY(!problem.isEmpty());
}

// Two squares drawn the same way round: the non-zero rule, SVG's default, fills the inner one too; "evenodd" makes it a
// hole, as SVG does when the file asks for it.
void TestIcons::theFillRuleIsSvgs()
{
    const QByteArray open = R"(<svg viewBox="0 0 10 10"><path )";
    const QByteArray squares = R"(d="M0 0H10V10H0Z M2 2H8V8H2Z"/></svg>)";
    const auto plain = svgpath::readIcon(open + squares);
    QVERIFY(plain);
    QCOMPARE(plain->viewBox, QRectF(0, 0, 10, 10));
    QVERIFY(plain->path.contains(QPointF(5, 5)));
    const auto holed = svgpath::readIcon(open + R"(fill-rule="evenodd" )" + squares);
    QVERIFY(holed);
    QVERIFY(!holed->path.contains(QPointF(5, 5)));
    QVERIFY(holed->path.contains(QPointF(1, 1)));
}

void TestIcons::everyIconIsRead()
{
    for (const QString& name : _icons) {
        QFile file(QStringLiteral(":/icons/%1.svg").arg(name));
        QVERIFY(file.open(QIODevice::ReadOnly));
        QString problem;
        QVERIFY2(svgpath::readIcon(file.readAll(), &problem), qPrintable(name + QStringLiteral(": ") + problem));
    }
}

void TestIcons::theReaderDrawsAsQtSvg_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("pixels");
    for (const QString& name : _icons) {
        for (const int pixels : pixelSizes()) {
            QTest::addRow("%s@%d", qPrintable(name), pixels) << name << pixels;
        }
    }
}

void TestIcons::theReaderDrawsAsQtSvg()
{
    QFETCH(QString, name);
    QFETCH(int, pixels);
    const QImage reference = referenceIcon(name, pixels);
    if (reference.isNull()) {
        QSKIP(qPrintable(QStringLiteral("no reference picture: %1").arg(referenceSource())));
    }
    const QImage drawn = drawnByTheReader(name, pixels);
    QVERIFY(!drawn.isNull());
    QCOMPARE(drawn.size(), reference.size());
    const Difference difference = compare(drawn, reference);
    QVERIFY2(difference.largest <= kLargestDifference && difference.mean <= kMeanDifference,
             qPrintable(QStringLiteral("against %1: a pixel differs by %2 of 255, the mean by %3")
                            .arg(referenceSource())
                            .arg(difference.largest)
                            .arg(difference.mean)));
}

void TestIcons::theProgramsIconsMatch_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("size");
    QTest::addColumn<qreal>("ratio");
    for (const QString& name : _icons) {
        for (const int size : {18, 24}) {
            for (const qreal ratio : {1.0, 1.5, 2.0}) {
                QTest::addRow("%s %d@%g", qPrintable(name), size, ratio) << name << size << ratio;
            }
        }
    }
}

// What the screens get from theme::icon (drawn by this system's way) covers what Qt Svg covers, in the colour asked
// for, at the pixel ratio asked for.
void TestIcons::theProgramsIconsMatch()
{
    QFETCH(QString, name);
    QFETCH(int, size);
    QFETCH(qreal, ratio);
    const int pixels = int(std::ceil(size * ratio));
    const QImage reference = referenceIcon(name, pixels);
    if (reference.isNull()) {
        QSKIP(qPrintable(QStringLiteral("no reference picture: %1").arg(referenceSource())));
    }
    const QColor colour(0x82, 0xd3, 0xe0);
    const QPixmap pixmap = theme::icon(name, size, colour, ratio);
    QCOMPARE(pixmap.devicePixelRatio(), ratio);
    const QImage drawn = pixmap.toImage().convertToFormat(QImage::Format_ARGB32);
    QCOMPARE(drawn.size(), reference.size());
    const Difference difference = compare(drawn, reference.convertToFormat(QImage::Format_ARGB32));
    QVERIFY2(difference.largest <= kLargestDifference && difference.mean <= kMeanDifference,
             qPrintable(QStringLiteral("a pixel differs by %1 of 255, the mean by %2")
                            .arg(difference.largest)
                            .arg(difference.mean)));
    // Where the shape covers most, the colour is the one asked for. At 18 pixels thin strokes cover no pixel fully,
    // and a pixel that is partly covered carries its colour with the rounding of its coverage.
    QRgb strongest = 0;
    for (int y = 0; y < drawn.height(); ++y) {
        for (int x = 0; x < drawn.width(); ++x) {
            if (qAlpha(drawn.pixel(x, y)) > qAlpha(strongest)) {
                strongest = drawn.pixel(x, y);
            }
        }
    }
    QVERIFY2(qAlpha(strongest) >= 128,
             qPrintable(QStringLiteral("the most covered pixel has alpha %1").arg(qAlpha(strongest))));
    const int tolerance = qAlpha(strongest) == 255 ? 0 : 3;
    QVERIFY2(std::abs(qRed(strongest) - colour.red()) <= tolerance &&
                 std::abs(qGreen(strongest) - colour.green()) <= tolerance &&
                 std::abs(qBlue(strongest) - colour.blue()) <= tolerance,
             qPrintable(QStringLiteral("the most covered pixel is %1, not %2")
                            .arg(QColor::fromRgba(strongest).name(QColor::HexArgb), colour.name())));
}

QTEST_MAIN(TestIcons)
#include "test_icons.moc"
