#include "tests/support/reference_images.h"
#include "tests/support/screenshots.h"
#include "tests/support/test_support.h"
#include "tests/support/widget_queries.h"
#include "theme/theme.h"
#include "widgets/controls/button.h"
#include "widgets/controls/cross_fade.h"
#include "widgets/controls/progress_spinner.h"
#include "widgets/controls/scroll_page.h"
#include "widgets/controls/text_field.h"
#include "widgets/display/card.h"
#include "widgets/display/live_text.h"

#include <QApplication>
#include <QPainter>
#include <QScrollBar>
#include <QSignalSpy>
#include <QStaticText>
#include <QTest>
#include <QVBoxLayout>
#include <QtMath>

namespace {
const QString kReferences = QStringLiteral(PELTO_SOURCE_DIR "/tests/widgets/reference");
} // namespace

// The shared widgets on their own, as the screens use them.
class TestWidgets : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void aFieldIsNamedByItsLabel();
    void inputProcessingRunsOnEditsOnly();
    void theLengthLimitCutsAfterProcessing();
    void aBusyButtonKeepsItsWidthAndName();
    void buttonsAreButtonsToScreenReaders();
    void crossFadeShowsTheNewPageAtTheEnd();
    void aTickingValueIsNotLaidOutAgain();
    void liveTextsLookAsShaped_data();
    void liveTextsLookAsShaped();
    void aScrollPageKeepsItsChildrenForReaders();
    void fieldStatesPicture();
    void buttonsPicture();
};

void TestWidgets::initTestCase()
{
    theme::applyTo(*qApp);
    theme::setReducedMotion(true);
}

// A field is named by its label for screen readers and is an editable text to them.
void TestWidgets::aFieldIsNamedByItsLabel()
{
    TextField field(QStringLiteral("メールアドレス"));
    QCOMPARE(testing::accessibleName(&field), "メールアドレス");
    QCOMPARE(QAccessible::queryAccessibleInterface(&field)->role(), QAccessible::EditableText);
    field.setLabel(QStringLiteral("パスワード"));
    QCOMPARE(testing::accessibleName(&field), "パスワード");
}

// The processor sees the user's edits (typing, pasting, text an assistive technology sets) and not the
// program's own quiet changes; userEdited reports what the field shows afterwards.
void TestWidgets::inputProcessingRunsOnEditsOnly()
{
    TextField field(QStringLiteral("code"));
    int runs = 0;
    field.setInputProcessor([&](const TextField::Edit&, const TextField::Edit& proposed) {
        ++runs;
        return TextField::Edit{proposed.text.toUpper(), int(proposed.text.size())};
    });
    QSignalSpy edited(&field, &TextField::userEdited);
    QTest::keyClicks(&field, QStringLiteral("ab"));
    QCOMPARE(field.text(), "AB");
    QCOMPARE(edited.count(), 2);
    QCOMPARE(edited.last().front().toString(), "AB");
    field.setText(QStringLiteral("cd")); // as the accessibility layer sets it
    QCOMPARE(field.text(), "CD");
    QCOMPARE(edited.count(), 3);
    const int before = runs;
    field.setTextQuietly(QStringLiteral("xy"));
    QCOMPARE(field.text(), "xy");
    QCOMPARE(runs, before);
    QCOMPARE(edited.count(), 3);
}

void TestWidgets::theLengthLimitCutsAfterProcessing()
{
    TextField field(QStringLiteral("code"));
    field.setInputProcessor([](const TextField::Edit&, const TextField::Edit& proposed) {
        QString digits;
        for (QChar c : proposed.text) {
            if (c.isDigit()) {
                digits += c;
            }
        }
        return TextField::Edit{digits, int(digits.size())};
    });
    field.setLengthLimit(6);
    field.setText(QStringLiteral("1 2 3 4 5 6 7"));
    QCOMPARE(field.text(), "123456");
    // Full: a digit typed in front is refused, not taken at the cost of the last one.
    field.setCursorPosition(0);
    QTest::keyClick(&field, Qt::Key_9);
    QCOMPARE(field.text(), "123456");
    QCOMPARE(field.cursorPosition(), 0);
    // With room for one (this processor puts the cursor at the end), one more is taken and the next refused.
    field.setCursorPosition(3);
    QTest::keyClick(&field, Qt::Key_Backspace);
    QTest::keyClicks(&field, QStringLiteral("98"));
    QCOMPARE(field.text(), "124569");
}

// While busy the indicator takes the icon's place: the button keeps its width, its text and its name.
void TestWidgets::aBusyButtonKeepsItsWidthAndName()
{
    Button button(Button::Kind::Filled, QStringLiteral("ログイン"), QStringLiteral("login"));
    const QSize idle = button.sizeHint();
    button.setBusy(true);
    QVERIFY(button.isBusy());
    QCOMPARE(button.sizeHint(), idle);
    QCOMPARE(testing::accessibleName(&button), "ログイン");
    Button plain(Button::Kind::Filled, QStringLiteral("ログイン"));
    const QSize without = plain.sizeHint();
    plain.setBusy(true);
    QVERIFY(plain.sizeHint().width() > without.width()); // room for the indicator where no icon was
}

// A button is pressed with the keyboard and named by its text, an icon button by its tooltip.
void TestWidgets::buttonsAreButtonsToScreenReaders()
{
    Button text(Button::Kind::Text, QStringLiteral("使い方"), QStringLiteral("help"));
    Button icon(Button::Kind::Icon, QString(), QStringLiteral("close"));
    icon.setToolTip(QStringLiteral("閉じる"));
    QCOMPARE(QAccessible::queryAccessibleInterface(&text)->role(), QAccessible::Button);
    QCOMPARE(testing::accessibleName(&icon), "閉じる");
    QSignalSpy clicked(&text, &Button::clicked);
    text.show();
    text.setFocus();
    QTest::keyClick(&text, Qt::Key_Return);
    QTest::keyClick(&text, Qt::Key_Space);
    QVERIFY(testing::spinUntil([&] { return clicked.count() == 2; }));
    text.setEnabled(false);
    QTest::keyClick(&text, Qt::Key_Return);
    QCOMPARE(clicked.count(), 2);
}

// A fade paints pictures of both pages and ends on the new page's real widgets; without motion it jumps.
void TestWidgets::crossFadeShowsTheNewPageAtTheEnd()
{
    CrossFade fade;
    auto* first = new QWidget;
    auto* second = new QWidget;
    fade.addPage(first);
    fade.addPage(second);
    fade.resize(300, 200);
    fade.show();
    QVERIFY(QTest::qWaitForWindowExposed(&fade));
    QSignalSpy shown(&fade, &CrossFade::pageShown);
    theme::setReducedMotion(false);
    fade.setCurrentPage(second, true);
    QVERIFY(fade.isFading());
    QCOMPARE(fade.currentPage(), second);
    QVERIFY(!second->isVisible());
    QVERIFY(testing::spinUntil([&] { return shown.count() == 1; }));
    QVERIFY(second->isVisible() && !first->isVisible());
    theme::setReducedMotion(true);
    fade.setCurrentPage(first, true);
    QVERIFY(!fade.isFading());
    QVERIFY(first->isVisible());
}

namespace {
// Counts the layout requests that reach a widget.
class LayoutRequests : public QObject {
public:
    int count = 0;

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        count += event->type() == QEvent::LayoutRequest ? 1 : 0;
        return false;
    }
};
} // namespace

// A value that changes several times a second repaints its line only: the page around it is laid out again
// only when a text is wider than any before. Screen readers read it as a label named by its text.
void TestWidgets::aTickingValueIsNotLaidOutAgain()
{
    QWidget page;
    auto* column = new QVBoxLayout(&page);
    auto* value = new LiveText(theme::font(theme::text::bodyMedium, theme::Weight::bold), Qt::black, &page);
    column->addWidget(value);
    value->setText(QStringLiteral("12 packet"));
    page.show();
    QCoreApplication::sendPostedEvents();
    LayoutRequests requests;
    page.installEventFilter(&requests);

    value->setText(QStringLiteral("13 packet"));
    value->setText(QStringLiteral("10 packet"));
    QCoreApplication::sendPostedEvents();
    QCOMPARE(requests.count, 0);
    value->setText(QStringLiteral("1000 packet"));
    QCoreApplication::sendPostedEvents();
    QVERIFY(requests.count > 0);
    QVERIFY(value->height() > 0 && value->width() >= value->fontMetrics().horizontalAdvance(value->text()));

    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(value);
    QVERIFY(accessible);
    QCOMPARE(accessible->role(), QAccessible::StaticText);
    QCOMPARE(accessible->text(QAccessible::Name), QStringLiteral("1000 packet"));
}

void TestWidgets::liveTextsLookAsShaped_data()
{
    QTest::addColumn<QFont>("font");
    QTest::addColumn<QString>("text");

    const QFont coordinates = theme::font(theme::text::titleLarge, theme::Weight::heavy);
    const QFont counts = theme::font(theme::text::bodyMedium, theme::Weight::bold);
    QTest::newRow("coordinates") << coordinates << QStringLiteral("x 50.00  /  y -0.25  /  z 0.00");
    QTest::newRow("far coordinates") << coordinates << QStringLiteral("x -1234.56  /  y 7.89  /  z +10.01");
    QTest::newRow("count") << counts << QStringLiteral("1861 packet");
    QTest::newRow("kerned pairs") << coordinates << QStringLiteral("x.5  y.25  z.0");
    QTest::newRow("figures alone") << counts << QStringLiteral("1861");
    QTest::newRow("Japanese") << coordinates << QStringLiteral("待機中");
    QTest::newRow("a Japanese count") << counts << QStringLiteral("3人");
    QTest::newRow("a letter outside the table") << counts << QStringLiteral("42 packets!");
}

// A live text paints its line itself, from where drawText would put it: on screen it must look exactly as the
// shaped text does, pixel for pixel, and be as wide, at any pixel ratio.
void TestWidgets::liveTextsLookAsShaped()
{
    QFETCH(QFont, font);
    QFETCH(QString, text);
    LiveText live(font, Qt::black);
    live.setBackground(Qt::white);
    live.setText(text);
    live.resize(live.sizeHint());

    QStaticText shaped(text);
    shaped.setTextFormat(Qt::PlainText);
    shaped.prepare(QTransform(), font);
    QCOMPARE(live.sizeHint().width(), qCeil(shaped.size().width()));
    for (const qreal ratio : {1.0, 2.0}) {
        QImage expected(live.size() * ratio, QImage::Format_ARGB32_Premultiplied);
        expected.setDevicePixelRatio(ratio);
        expected.fill(Qt::white);
        QImage drawn = expected;
        {
            QPainter painter(&expected);
            painter.setFont(font);
            painter.setPen(Qt::black);
            painter.drawStaticText(0, (live.height() - QFontMetrics(font).height()) / 2, shaped);
        }
        live.render(&drawn);
        QVERIFY2(drawn == expected, qPrintable(QStringLiteral("at a pixel ratio of %1").arg(ratio)));
    }
}

// A screen reader counts a scrolling page's children, then asks for each: also after the content stopped
// overflowing and the scroll bar went away in between. The page keeps the same three children all along.
void TestWidgets::aScrollPageKeepsItsChildrenForReaders()
{
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    auto* tall = new QWidget(content);
    tall->setMinimumHeight(2000);
    column->addWidget(tall);
    ScrollPage page(content);
    page.resize(400, 300);
    page.show();
    QVERIFY(QTest::qWaitForWindowExposed(&page));
    QVERIFY(testing::spinUntil([&] { return page.verticalScrollBar()->isVisible(); }));

    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(&page);
    const int counted = accessible->childCount();
    QVERIFY(counted >= 2);
    tall->hide();
    QVERIFY(testing::spinUntil([&] { return !page.verticalScrollBar()->isVisible(); }));
    QCoreApplication::sendPostedEvents();

    // The reader asks for what it counted first (Qt's own interface reads past its list here).
    for (int i = 0; i < counted; ++i) {
        QAccessibleInterface* child = accessible->child(i);
        QVERIFY(child && child->isValid());
        QCOMPARE(accessible->indexOfChild(child), i);
        QVERIFY(child->object() && child->object()->isWidgetType());
        QCOMPARE(child->parent()->object(), &page);
        Q_UNUSED(child->rect());
    }
    QCOMPARE(accessible->childCount(), counted);
    QVERIFY(!accessible->child(counted));
    QVERIFY(!accessible->child(-1));
}

// The field's looks side by side (resting, focused with its hint, a password with its toggle, a counter,
// disabled), held against the reference picture.
void TestWidgets::fieldStatesPicture()
{
    QWidget board;
    board.resize(460, 520);
    board.setAutoFillBackground(true);
    auto* layout = new QVBoxLayout(&board);
    layout->setContentsMargins(24, 24, 24, 24);
    layout->setSpacing(14);
    auto* resting = new TextField(QStringLiteral("メールアドレス"));
    resting->setLeadingIcon(QStringLiteral("alternate_email"));
    auto* focused = new TextField(QStringLiteral("8桁の接続コード"));
    focused->setLeadingIcon(QStringLiteral("key"));
    focused->setHint(QStringLiteral("AB12-CD34"));
    auto* filled = new TextField(QStringLiteral("パスワード"));
    filled->setLeadingIcon(QStringLiteral("lock"));
    filled->setEchoMode(QLineEdit::Password);
    filled->setTrailingWidget(new Button(Button::Kind::Icon, QString(), QStringLiteral("visibility")));
    filled->setTextQuietly(QStringLiteral("correct horse"));
    auto* counted = new TextField(QStringLiteral("6桁の確認コード"));
    counted->setLeadingIcon(QStringLiteral("password"));
    counted->setCounterMaximum(6);
    counted->setTextQuietly(QStringLiteral("1234"));
    auto* disabled = new TextField(QStringLiteral("メールアドレス"));
    disabled->setTextQuietly(QStringLiteral("ann@pelto.test"));
    disabled->setEnabled(false);
    for (TextField* field : {resting, focused, filled, counted, disabled}) {
        layout->addWidget(field);
    }
    layout->addStretch();
    board.show();
    QVERIFY(QTest::qWaitForWindowExposed(&board));
    focused->setFocus();
    QVERIFY(testing::spinUntil([&] { return focused->hasFocus(); }));
    QVERIFY(testing::saveScreenshot(&board, "text-field-states"));
    const auto compared = testing::compareWithReference(board.grab().toImage(), kReferences, "text-field-states");
    QVERIFY2(compared.matches, qPrintable(compared.report));
}

// The buttons' looks (busy and disabled, filled, outlined, text, disabled outlined) and the progress indicator on
// a card, held against the reference picture.
void TestWidgets::buttonsPicture()
{
    QWidget board;
    board.resize(460, 420);
    board.setAutoFillBackground(true);
    auto* layout = new QVBoxLayout(&board);
    layout->setContentsMargins(24, 24, 24, 24);
    layout->setSpacing(14);
    auto* busy = new Button(Button::Kind::Filled, QStringLiteral("このPCを接続"), QStringLiteral("link"));
    busy->setBusy(true);
    busy->setEnabled(false);
    auto* filled = new Button(Button::Kind::Filled, QStringLiteral("ログイン"), QStringLiteral("login"));
    auto* outlined = new Button(Button::Kind::Outlined, QStringLiteral("接続を終了"), QStringLiteral("link_off"));
    auto* text = new Button(Button::Kind::Text, QStringLiteral("使い方"), QStringLiteral("help"));
    auto* disabled = new Button(Button::Kind::Outlined, QStringLiteral("URLをコピー"), QStringLiteral("content_copy"));
    disabled->setEnabled(false);
    auto* card = new Card;
    auto* cardLayout = new QVBoxLayout(card);
    cardLayout->addWidget(new ProgressSpinner);
    for (QWidget* widget : std::initializer_list<QWidget*>{busy, filled, outlined, text, disabled, card}) {
        layout->addWidget(widget);
    }
    layout->addStretch();
    board.show();
    QVERIFY(QTest::qWaitForWindowExposed(&board));
    QVERIFY(testing::saveScreenshot(&board, "buttons"));
    const auto compared = testing::compareWithReference(board.grab().toImage(), kReferences, "buttons");
    QVERIFY2(compared.matches, qPrintable(compared.report));
}

QTEST_MAIN(TestWidgets)
#include "test_widgets.moc"
