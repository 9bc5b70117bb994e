#pragma once

// The program's one dark theme: every colour, radius and text style a widget paints with comes from here.
// The Material roles are those generated from the seed colour (material_scheme.h); the rest are the
// program's own.

#include <QColor>
#include <QFont>
#include <QMargins>

class QApplication;

namespace theme {

struct Colors {
    // Material roles (seed 0xFF12C6DA, dark).
    QColor primary;
    QColor onPrimary;
    QColor primaryContainer;
    QColor onPrimaryContainer;
    QColor secondaryContainer;
    QColor onSecondaryContainer;
    QColor surface;
    QColor onSurface;
    QColor onSurfaceVariant;
    QColor outline;
    QColor outlineVariant;
    QColor error;
    QColor onError;
    QColor surfaceContainerHighest;
    QColor inverseSurface;
    QColor inverseOnSurface;

    // The program's own.
    QColor pageBackground;
    QColor cardFill;
    QColor cardBorder;
    QColor fieldFill;
    QColor fieldBorder;
    QColor muted;     // every muted text
    QColor accent;    // eyebrows, icons of the connect screen
    QColor green;     // good states
    QColor orange;    // waiting or stopped states
    QColor notice;    // the sign-in screen's notice line
    QColor brandText; // the brand panel's small print
    QColor brandGradientStart;
    QColor brandGradientEnd;
    QColor divider;
};

// Every size the screens lay out with, named by the place it takes: a screen writes no number of its own.
struct Metrics {
    // The spacing scale: every gap between things and every padding inside them is one of these.
    struct Space {
        int xxs = 4;  // a title and the line right under it
        int xs = 6;   // the lines of one message; a step's title and its text
        int sm = 8;   // a heading and what follows it
        int md = 12;  // the items of a list or a row; an icon and its text
        int lg = 16;  // the parts of a form or a box; an icon beside a paragraph
        int xl = 20;  // the cards of a page; a tile and its texts
        int xxl = 24; // inside a card, above and below; around the header's content
        int x3l = 28; // inside a card, left and right; the brand panel's icon and name
        int x4l = 32; // around a card with columns, and between them
        int x5l = 40; // around the sign-in pane and the notice card
        int x6l = 48; // around the brand panel
        int x7l = 64; // the brand panel's left edge
    } space;

    // Radii of corners.
    int cardRadius = 22;    // cards
    int boxRadius = 18;     // boxes inside cards, and the guide's steps
    int controlRadius = 14; // text fields and the sign-in method buttons
    int buttonRadius = 24;  // buttons, fully round at their height
    int iconRadius = 10;    // the program icon in the header

    // Heights of controls.
    int buttonHeight = 48;
    int iconButtonSize = 40;
    int methodButtonHeight = 54;
    int fieldHeight = 56;

    // Icons, badges and tiles.
    int iconSize = 24;       // icons beside texts and in buttons' badges
    int markSize = 22;       // the marks of the sign-in methods
    int buttonIconSize = 18; // icons inside buttons
    int numberBadge = 28;    // a numbered line's number
    int stepBadge = 44;      // a guide step's icon
    int smallTile = 48;      // the self-test's tile
    int smallTileIcon = 26;
    int largeTile = 64; // the game's tile
    int largeTileIcon = 34;
    int headerIcon = 40; // the program icon in the header
    int brandIcon = 72;  // the program icon on the brand panel
    int brandIconRadius = 18;
    int noticeIcon = 52; // the notice of a build without settings
    int pillHeight = 34; // the link status badge

    // The radar.
    int radarSize = 320;     // its square drawing
    int radarDot = 10;       // another player
    int radarLocalDot = 14;  // the local player, in the middle
    int radarHalo = 5;       // the ring around the local player
    int radarWedge = 44;     // the local player's facing; another player's is half as long
    int radarTrailWidth = 2; // the trail of the last seconds

    // Widths.
    int platformTipWidth = 500;
    int noticeCardWidth = 620;

    // Inside a card, and inside a box or a message card within one.
    QMargins cardPadding() const { return {space.x3l, space.xxl, space.x3l, space.xxl}; }
    QMargins boxPadding() const { return {space.lg, space.lg, space.lg, space.lg}; }
};

// Line heights, as multiples of the font's own line: one per kind of text that sets its own.
namespace lineHeight {
inline constexpr qreal brandHeadline = 1.28; // the brand panel's promise
inline constexpr qreal list = 1.4;           // a numbered line of the pairing guide
inline constexpr qreal message = 1.45;       // messages and notices
inline constexpr qreal body = 1.5;           // subtitles, card texts, errors
inline constexpr qreal step = 1.55;          // the guide's steps, the platform tips
inline constexpr qreal relaxed = 1.6;        // explanations and the privacy notice
inline constexpr qreal brandNote = 1.7;      // the brand panel's small print
} // namespace lineHeight

const Colors& colors();
const Metrics& metrics();

// The weights the screens use. Only these: each weight in between would load one more face of the CJK font, a
// few MiB of the program's memory.
enum class Weight {
    regular = 400,
    semiBold = 600, // the monospace face of addresses only
    bold = 700,
    heavy = 800,
    heaviest = 900,
};

// A font of the program's face at a pixel size and weight, with letter spacing in pixels.
QFont font(qreal pixelSize, Weight weight = Weight::regular, qreal letterSpacing = 0);
// A monospace font for addresses.
QFont monospaceFont(qreal pixelSize, Weight weight = Weight::regular);

// Text styles of the Material type scale that the screens name.
namespace text {
inline constexpr qreal displaySmall = 36;
inline constexpr qreal headlineLarge = 32;
inline constexpr qreal headlineSmall = 24;
inline constexpr qreal titleLarge = 22;
inline constexpr qreal titleMedium = 16;
inline constexpr qreal bodyLarge = 16;
inline constexpr qreal bodyMedium = 14;
inline constexpr qreal bodySmall = 12;
inline constexpr qreal labelLarge = 14;
inline constexpr qreal labelSmall = 11;
// The program's own sizes.
inline constexpr qreal brandHeadline = 28; // the brand panel's promise
inline constexpr qreal pairingCode = 25;   // the pairing code as typed
inline constexpr qreal letterMark = 20;    // a letter drawn as a logo
inline constexpr qreal address = 15;       // the adapter address
} // namespace text

// Palette, font and tooltip look for the whole application. Call once, before the first window shows.
void applyTo(QApplication& application);

// The user moves through the controls with the keyboard (since the last key press, until the next mouse
// press): focus rings show then, and only then.
bool keyboardNavigation();

// Animations jump to their end (tests, and users who ask for less motion).
bool reducedMotion();
void setReducedMotion(bool reduced);

} // namespace theme
