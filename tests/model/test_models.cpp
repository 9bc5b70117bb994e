/*
 * Feeds JSON texts through the field readers, position packets, room snapshots, pairing claims,
 * the JSON decoder and the UTC formatter, and checks the resulting values or the exact refusal
 * messages. Rows in the _data slots start from a complete document, and merged() puts the row's
 * overrides into it, so a row names just what differs. errorOf() turns a refusal into a text,
 * which makes accepted and refused rows comparable in one line. Times are offsets from the fixed
 * kNow, passed in as the current time, so the clock of the machine plays no part in the limits.
 * Its own main sets the time zone before the tests run, because date-times without a zone are read
 * as local time.
 */
#include "model/models.h"

#include <QTest>

#include <cstdlib>
#include <ctime>

using namespace models;
using namespace std::chrono_literals;

namespace {

// Parses with the JSON library directly, not with decodeJson, so the reader tests do not depend on
// the decoder tested further down. A malformed text throws the library's exception, which errorOf
// does not catch: a typing error in a row ends the run instead of passing for an expected refusal.
Json json(const QByteArray& text)
{
    // The begin and end pointers hand over the length of the byte array, so the input ends there
    // and not at a terminating zero.
    return Json::parse(text.constData(), text.constData() + text.size());
}

// Throws through value() when the text is no date-time. kNow is initialised with it before main
// sets TZ, so its text must carry a zone; with "Z" the result is the same in whatever zone the
// process starts.
Instant at(std::string_view utc)
{
    return parseDateTime(utc).value();
}

// The instant every packet test treats as now.
const Instant kNow = at("2025-05-01T12:00:00Z");

// Writes a time relative to kNow as packets carry it; a negative offset lies in the past.
// stamp(-1s) gives "2025-05-01T11:59:59.000Z" and stamp(-20s - 1us) gives
// "2025-05-01T11:59:39.999999Z". The limit tests need those microseconds, so they rely on
// formatUtc keeping them.
QByteArray stamp(std::chrono::microseconds fromNow)
{
    return QByteArray::fromStdString(formatUtc(kNow + fromNow));
}

// The claim a packet or snapshot is held against. Its adapter id also decides which game slug the
// packet must name, and its expiry lies an hour after kNow.
PairingClaim claimFor(std::string adapterId)
{
    return PairingClaim("session-1", "secret-1", std::move(adapterId), kNow + 1h);
}

// Applies overrides to a base object; an override of the string "<remove>" deletes the key.
Json merged(Json base, const Json& overrides)
{
    // The merge is shallow: an override takes the place of a whole value and nested objects are
    // not combined. The override {"position":{"y":1}} therefore leaves a position without x, which
    // the rows for missing coordinates make use of.
    for (const auto& [key, value] : overrides.items()) {
        // Compares as JSON, so a number, an object or null is unequal to the marker and goes to
        // the other branch. A null override thus stores null, which is a different case from a
        // missing key in several readers.
        if (value == "<remove>") {
            base.erase(key);
        } else {
            // Replaces the value of a key the base has and adds one it lacks, which is how rows
            // bring in fields of their own.
            base[key] = value;
        }
    }
    // The base came in by value, so the caller's object is unchanged and can serve the next merge.
    return base;
}

// A packet that passes each test of LocalPositionPacket::fromMap for the claim of among_us_pc_v1.
// Its capture time, one second before kNow, is well inside the accepted window, so a row that
// breaks another field is not refused as stale first.
Json validPacket()
{
    return json(R"({"protocol_version":1,"adapter_id":"among_us_pc_v1","game_slug":"among-us",
        "captured_at":")" +
                stamp(-1s) + R"(","position":{"x":1.5,"y":-2.0,"z":3},"facing_radians":0.5,
        "sequence":7,"life_state":"alive","link_state":"connected"})");
}

// Runs the action and returns the message of the FormatError it throws, or a null string when it
// returns normally. Other exception types pass through, so a library exception that was not
// converted to a FormatError ends the test run and cannot be mistaken for a refusal.
QString errorOf(const std::function<void()>& action)
{
    try {
        action();
    } catch (const FormatError& error) {
        return QString::fromStdString(error.message);
    }
    // A null QString compares equal to an empty one, so tables can write "accepted" as a default
    // QString and compare it with this result directly.
    return {};
}

} // namespace

// Qt Test finds the private slots through the meta-object and, for a slot x with a partner x_data,
// runs x once for each row that x_data adds. Two slots share their names with functions in models,
// and inside the members the slot name wins: calls to those functions must be written
// models::formatUtc and models::decodeJson.
class TestModels : public QObject {
    Q_OBJECT

private slots:
    void requiredString_data();
    void requiredString();
    void requiredInt_data();
    void requiredInt();
    void finiteDouble_data();
    void finiteDouble();
    void requiredDateTime_data();
    void requiredDateTime();
    void states_data();
    void states();
    void adapterTable_data();
    void adapterTable();

    // Packets: which ones are refused with which message, what an accepted one holds, and how its
    // freshness is judged later on.
    void positionPacket_data();
    void positionPacket();
    void positionPacketValues();
    void isFresh_data();
    void isFresh();

    // Snapshots build on the packet rules for each player and add rules for the player list, the
    // identities and the lobby.
    void roomSnapshot_data();
    void roomSnapshot();
    void primaryPosition_data();
    void primaryPosition();
    void roomSnapshotNeedsAmongUs();
    void backendMaps();

    void pairingClaim_data();
    void pairingClaim();

    void decodeJson_data();
    void decodeJson();
    void repeatedKeys_data();
    void repeatedKeys();
    void formatUtc_data();
    void formatUtc();
};

// The reader trims, turns values that are no strings into text, and limits the length. Where rows
// are refused, the message is the same whatever the cause.
void TestModels::requiredString_data()
{
    QTest::addColumn<QByteArray>("object");
    QTest::addColumn<QString>("expected"); // a null string: the field message

    // Null, not merely empty: the test slot tells a refusal from an expected text by isNull().
    const QString refused;
    const QByteArray letters199(199, 'a');
    QTest::newRow("spaces around a text are removed") << QByteArray(R"({"k":"  abc  "})") << "abc";
    QTest::newRow("ideographic spaces and a byte order mark are removed")
        << QByteArray("{\"k\":\"\\u3000\\ufeffabc\\u00a0\"}") << "abc";
    QTest::newRow("a text of only spaces is refused") << QByteArray(R"({"k":"   "})") << refused;
    QTest::newRow("an empty text is refused") << QByteArray(R"({"k":""})") << refused;
    QTest::newRow("null is refused") << QByteArray(R"({"k":null})") << refused;
    QTest::newRow("a missing key is refused") << QByteArray(R"({"other":"x"})") << refused;
    // The limit is 200 UTF-16 code units, inclusive. This row and the next stand on both sides of
    // it.
    QTest::newRow("200 code units are accepted")
        << QByteArray(R"({"k":")" + QByteArray(200, 'a') + "\"}") << QString(200, 'a');
    QTest::newRow("201 code units are refused") << QByteArray(R"({"k":")" + QByteArray(201, 'a') + "\"}") << refused;
    // An emoji outside the basic plane is four bytes in UTF-8 but two code units in UTF-16. 198 +
    // 2 = 200 is just allowed, though the text has 202 bytes and 199 code points; counting either
    // of those would give another answer in one of the two emoji rows.
    QTest::newRow("an emoji counts two units: 198 letters and one emoji pass")
        << QByteArray(R"({"k":")" + QByteArray(198, 'a') + "\xF0\x9F\x98\x80\"}")
        << QString(198, 'a') + QString::fromUtf8("\xF0\x9F\x98\x80");
    // 199 + 2 = 201 units is one too many, while a count of code points would give 200 and let it
    // pass.
    QTest::newRow("an emoji counts two units: 199 letters and one emoji are refused")
        << QByteArray(R"({"k":")" + letters199 + "\xF0\x9F\x98\x80\"}") << refused;
    QTest::newRow("the number 7 is the text 7") << QByteArray(R"({"k":7})") << "7";
    QTest::newRow("true is the text true") << QByteArray(R"({"k":true})") << "true";
    // A floating-point number keeps a fraction in its text, so 1.0 does not become "1", the text
    // of the integer 1. Whole values are written out below 1e21: 1e2 gives "100.0" and 1e16 gives
    // "10000000000000000.0", where common number printing would already use an exponent.
    QTest::newRow("the number 1.0 keeps its fraction") << QByteArray(R"({"k":1.0})") << "1.0";
    QTest::newRow("the number 1e2 is written out") << QByteArray(R"({"k":1e2})") << "100.0";
    QTest::newRow("the number 0.1 is its shortest text") << QByteArray(R"({"k":0.1})") << "0.1";
    QTest::newRow("a small number is a plain decimal") << QByteArray(R"({"k":0.0001})") << "0.0001";
    QTest::newRow("a tiny number takes an exponent") << QByteArray(R"({"k":-1.5e-7})") << "-1.5e-7";
    QTest::newRow("a large whole number is written out") << QByteArray(R"({"k":1e16})") << "10000000000000000.0";
    QTest::newRow("from 1e21 on numbers take an exponent") << QByteArray(R"({"k":1e21})") << "1e+21";
    // An object becomes compact JSON: the spaces of the input are gone and the letter ü stays as
    // UTF-8 instead of turning into an escape.
    QTest::newRow("an object is its compact JSON")
        << QByteArray(R"({"k":{ "a" : [1, "ü"] }})") << QString::fromUtf8(R"({"a":[1,"ü"]})");
}

void TestModels::requiredString()
{
    QFETCH(QByteArray, object);
    QFETCH(QString, expected);
    const Json map = json(object);
    // A refusal has to name the key that was asked for, so the same message pattern serves all the
    // field readers here.
    if (expected.isNull()) {
        QCOMPARE(errorOf([&] { _requiredString(map, "k"); }), "k is invalid.");
    } else {
        QCOMPARE(QString::fromStdString(_requiredString(map, "k")), expected);
    }
}

// Negative numbers are refused by the reader, which leaves -1 free to mark the rows that must
// fail.
void TestModels::requiredInt_data()
{
    QTest::addColumn<QByteArray>("object");
    QTest::addColumn<qint64>("expected"); // -1: the field message

    QTest::newRow("zero is accepted") << QByteArray(R"({"k":0})") << qint64(0);
    QTest::newRow("a negative number is refused") << QByteArray(R"({"k":-1})") << qint64(-1);
    // The JSON type decides, not the value: 1.0 and 1e2 are floating-point numbers to the parser
    // and are refused although they are whole.
    QTest::newRow("1.0 is not a whole number") << QByteArray(R"({"k":1.0})") << qint64(-1);
    QTest::newRow("1e2 is not a whole number") << QByteArray(R"({"k":1e2})") << qint64(-1);
    QTest::newRow("the text 4.2 is refused") << QByteArray(R"({"k":"4.2"})") << qint64(-1);
    QTest::newRow("true is refused") << QByteArray(R"({"k":true})") << qint64(-1);
    QTest::newRow("null is refused") << QByteArray(R"({"k":null})") << qint64(-1);
    QTest::newRow("a missing key is refused") << QByteArray(R"({})") << qint64(-1);
    QTest::newRow("the text 42 is accepted") << QByteArray(R"({"k":"42"})") << qint64(42);
    QTest::newRow("the text 42 with spaces around is accepted") << QByteArray(R"({"k":"  42 "})") << qint64(42);
    QTest::newRow("a plus sign is accepted") << QByteArray(R"({"k":"+7"})") << qint64(7);
    // The sign is allowed in texts and the range test looks at the value, so "-0" is zero and
    // passes, while -1 does not.
    QTest::newRow("minus zero is zero") << QByteArray(R"({"k":"-0"})") << qint64(0);
    QTest::newRow("hexadecimal is refused") << QByteArray(R"({"k":"0x10"})") << qint64(-1);
    QTest::newRow("an empty text is refused") << QByteArray(R"({"k":""})") << qint64(-1);
    // 9223372036854775807 is 2^63 - 1, the top of a signed 64-bit integer.
    QTest::newRow("the largest 64-bit number is accepted")
        << QByteArray(R"({"k":9223372036854775807})") << qint64(9223372036854775807);
    // 2^63 still fits an unsigned 64-bit number, and the JSON library parses it as one without an
    // error. The reader must do the range test itself; a plain conversion to a signed integer
    // would yield a negative number.
    QTest::newRow("one above the 64-bit range is refused") << QByteArray(R"({"k":9223372036854775808})") << qint64(-1);
    QTest::newRow("a text above the 64-bit range is refused")
        << QByteArray(R"({"k":"99999999999999999999"})") << qint64(-1);
}

void TestModels::requiredInt()
{
    QFETCH(QByteArray, object);
    QFETCH(qint64, expected);
    const Json map = json(object);
    if (expected < 0) {
        QCOMPARE(errorOf([&] { _requiredInt(map, "k"); }), "k is invalid.");
    } else {
        QCOMPARE(_requiredInt(map, "k"), expected);
    }
}

// Three outcomes instead of two, because the optional reader gives nothing for a missing key or
// null, where the required reader refuses.
void TestModels::finiteDouble_data()
{
    QTest::addColumn<QByteArray>("object");
    QTest::addColumn<QString>("expected"); // "nothing", "refused" or the number

    QTest::newRow("a missing key gives nothing") << QByteArray(R"({})") << "nothing";
    QTest::newRow("null gives nothing") << QByteArray(R"({"k":null})") << "nothing";
    QTest::newRow("the text 1.5 gives 1.5") << QByteArray(R"({"k":"1.5"})") << "1.5";
    // Spaces around the number are ignored and the exponent is applied: -2.5 times 10 is -25.
    QTest::newRow("a text with exponent and spaces is read") << QByteArray(R"({"k":" -2.5e1 "})") << "-25";
    QTest::newRow("the integer 3 gives 3.0") << QByteArray(R"({"k":3})") << "3";
    QTest::newRow("an empty text is refused") << QByteArray(R"({"k":""})") << "refused";
    QTest::newRow("the text abc is refused") << QByteArray(R"({"k":"abc"})") << "refused";
    QTest::newRow("the text NaN is refused") << QByteArray(R"({"k":"NaN"})") << "refused";
    QTest::newRow("the text Infinity is refused") << QByteArray(R"({"k":"Infinity"})") << "refused";
    // Overflow and underflow are treated differently. "1e400" has no finite double and is refused
    // like "Infinity", while "1e-400" in the next row is finite and merely rounds to zero.
    QTest::newRow("a text too large for a double is refused") << QByteArray(R"({"k":"1e400"})") << "refused";
    QTest::newRow("a text too small for a double is zero") << QByteArray(R"({"k":"1e-400"})") << "0";
    // C's strtod reads "0x1p3" as 8, so a reader that handed the text straight to it would accept
    // this row.
    QTest::newRow("hexadecimal is refused") << QByteArray(R"({"k":"0x1p3"})") << "refused";
    QTest::newRow("true is refused") << QByteArray(R"({"k":true})") << "refused";
}

void TestModels::finiteDouble()
{
    QFETCH(QByteArray, object);
    QFETCH(QString, expected);
    const Json map = json(object);
    // A value that is present but no finite number is refused by both readers alike. Being
    // optional excuses absence, not a broken value.
    if (expected == "refused") {
        QCOMPARE(errorOf([&] { _optionalFiniteDouble(map, "k"); }), "k is invalid.");
        QCOMPARE(errorOf([&] { _requiredFiniteDouble(map, "k"); }), "k is invalid.");
    } else if (expected == "nothing") {
        QVERIFY(!_optionalFiniteDouble(map, "k"));
        QCOMPARE(errorOf([&] { _requiredFiniteDouble(map, "k"); }), "k is invalid.");
    } else {
        // QCOMPARE allows doubles a small relative difference. When the expected number is zero
        // that allowance is zero too, so the underflow row demands exactly 0.
        QCOMPARE(_optionalFiniteDouble(map, "k").value(), expected.toDouble());
        QCOMPARE(_requiredFiniteDouble(map, "k"), expected.toDouble());
    }
}

// Accepted rows are compared after formatUtc has written the instant, so the expected column is in
// UTC with three or six fraction digits, whatever form and zone the input had.
void TestModels::requiredDateTime_data()
{
    // The tests run with TZ set to central European time: UTC+1 in winter, UTC+2 in summer.
    QTest::addColumn<QByteArray>("object");
    QTest::addColumn<QString>("expected"); // UTC text, or a null string for the field message

    const QString refused;
    QTest::newRow("UTC with Z") << QByteArray(R"({"k":"2025-05-01T12:00:00Z"})") << "2025-05-01T12:00:00.000Z";
    QTest::newRow("microseconds are kept")
        << QByteArray(R"({"k":"2025-05-01T12:00:00.123456Z"})") << "2025-05-01T12:00:00.123456Z";
    // Dropped, not rounded: .1234569 gives .123456, where rounding would give .123457.
    QTest::newRow("fraction digits beyond the sixth are dropped")
        << QByteArray(R"({"k":"2025-05-01T12:00:00.1234569Z"})") << "2025-05-01T12:00:00.123456Z";
    QTest::newRow("a comma before the fraction")
        << QByteArray(R"({"k":"2025-05-01T12:00:00,5Z"})") << "2025-05-01T12:00:00.500Z";
    QTest::newRow("the basic form without separators")
        << QByteArray(R"({"k":"20250501T120000Z"})") << "2025-05-01T12:00:00.000Z";
    // An offset tells how far local time is ahead of UTC, so it is subtracted: 12:00 at +09:00 is
    // 03:00 UTC. In the next row 12:00 at -0530 becomes 17:30.
    QTest::newRow("a space before the time and an offset")
        << QByteArray(R"({"k":"2025-05-01 12:00:00+09:00"})") << "2025-05-01T03:00:00.000Z";
    QTest::newRow("an offset without colon")
        << QByteArray(R"({"k":"2025-05-01T12:00-0530"})") << "2025-05-01T17:30:00.000Z";
    QTest::newRow("an offset of hours only")
        << QByteArray(R"({"k":"2025-05-01T12:00:00-05"})") << "2025-05-01T17:00:00.000Z";
    // The one place where a space is allowed besides the gap before the time. A space after the Z
    // is refused further down, so these texts are not trimmed first.
    QTest::newRow("one space before Z") << QByteArray(R"({"k":"2025-05-01T12:00:00 Z"})") << "2025-05-01T12:00:00.000Z";
    QTest::newRow("a lower-case z") << QByteArray(R"({"k":"2025-05-01T12:00:00z"})") << "2025-05-01T12:00:00.000Z";
    QTest::newRow("the hour alone") << QByteArray(R"({"k":"2025-05-01T12Z"})") << "2025-05-01T12:00:00.000Z";
    QTest::newRow("colons may be mixed") << QByteArray(R"({"k":"2025-05-01T12:0030Z"})") << "2025-05-01T12:00:30.000Z";
    // Years outside four digits carry a sign and six digits, both when read and when written back.
    QTest::newRow("a six-digit year with sign")
        << QByteArray(R"({"k":"-000001-01-01T00:00:00Z"})") << "-000001-01-01T00:00:00.000Z";
    // July has summer time, UTC+2, so 12:00 becomes 10:00. The January row after it uses UTC+1 and
    // becomes 11:00; one fixed offset could not satisfy both.
    QTest::newRow("a text without zone is local summer time")
        << QByteArray(R"({"k":"2025-07-15T12:00:00"})") << "2025-07-15T10:00:00.000Z";
    QTest::newRow("a text without zone is local winter time")
        << QByteArray(R"({"k":"2025-01-15T12:00:00"})") << "2025-01-15T11:00:00.000Z";
    // Local midnight in winter is 23:00 UTC of the day before.
    QTest::newRow("a date alone is local midnight")
        << QByteArray(R"({"k":"2025-01-15"})") << "2025-01-14T23:00:00.000Z";
    // The JSON number is turned into its text first and then read as the basic form 2025-05-01
    // without a time. Midnight of that day in summer time is 22:00 UTC on 30 April.
    QTest::newRow("an eight-digit number is a local date")
        << QByteArray(R"({"k":20250501})") << "2025-04-30T22:00:00.000Z";
    QTest::newRow("the 29th of February of a leap year")
        << QByteArray(R"({"k":"2024-02-29T00:00:00Z"})") << "2024-02-29T00:00:00.000Z";
    QTest::newRow("a trailing space is refused") << QByteArray(R"({"k":"2025-05-01T12:00:00Z "})") << refused;
    QTest::newRow("slashes are refused") << QByteArray(R"({"k":"2025/05/01"})") << refused;
    QTest::newRow("a time without a date is refused") << QByteArray(R"({"k":"12:00:00"})") << refused;
    QTest::newRow("a zone without a time is refused") << QByteArray(R"({"k":"2025-05-01Z"})") << refused;
    QTest::newRow("a lower-case t is refused") << QByteArray(R"({"k":"2025-05-01t12:00:00Z"})") << refused;
    QTest::newRow("a point without fraction digits is refused")
        << QByteArray(R"({"k":"2025-05-01T12:00:00.Z"})") << refused;
    // From here on, fields out of range are refused and not carried over. Month 13 does not become
    // January of the next year, as functions like mktime would make it, and neither hour 24 nor
    // second 60 rolls into the next day or minute.
    QTest::newRow("month 13 is refused") << QByteArray(R"({"k":"2025-13-01T00:00:00Z"})") << refused;
    QTest::newRow("day 32 is refused") << QByteArray(R"({"k":"2025-01-32T00:00:00Z"})") << refused;
    QTest::newRow("the 29th of February of a common year is refused")
        << QByteArray(R"({"k":"2025-02-29T00:00:00Z"})") << refused;
    QTest::newRow("hour 25 is refused") << QByteArray(R"({"k":"2025-05-01T25:00:00Z"})") << refused;
    QTest::newRow("hour 24 is refused") << QByteArray(R"({"k":"2025-05-01T24:00:00Z"})") << refused;
    QTest::newRow("minute 60 is refused") << QByteArray(R"({"k":"2025-05-01T12:60:00Z"})") << refused;
    QTest::newRow("second 60 is refused") << QByteArray(R"({"k":"2025-05-01T12:00:60Z"})") << refused;
    QTest::newRow("null is refused") << QByteArray(R"({"k":null})") << refused;
    QTest::newRow("a missing key is refused") << QByteArray(R"({})") << refused;
}

void TestModels::requiredDateTime()
{
    QFETCH(QByteArray, object);
    QFETCH(QString, expected);
    const Json map = json(object);
    if (expected.isNull()) {
        QCOMPARE(errorOf([&] { _requiredDateTime(map, "k"); }), "k is invalid.");
    } else {
        // The qualified name is needed: within this class plain formatUtc means the test slot,
        // which takes no arguments.
        QCOMPARE(QString::fromStdString(models::formatUtc(_requiredDateTime(map, "k"))), expected);
    }
}

// Reading a state does not fail in these rows. Whatever is not exactly a known text falls back,
// and the two fallbacks differ: the life state becomes unknown, the link state becomes connected.
void TestModels::states_data()
{
    QTest::addColumn<QByteArray>("object");
    QTest::addColumn<QString>("life");
    QTest::addColumn<QString>("link");

    QTest::newRow("alive and connected") << QByteArray(R"({"life_state":"alive","link_state":"connected"})") << "alive"
                                         << "connected";
    QTest::newRow("dead and disconnected")
        << QByteArray(R"({"life_state":"dead","link_state":"disconnected"})") << "dead"
        << "disconnected";
    QTest::newRow("missing keys are unknown and connected") << QByteArray(R"({})") << "unknown"
                                                            << "connected";
    QTest::newRow("null is unknown and connected")
        << QByteArray(R"({"life_state":null,"link_state":null})") << "unknown"
        << "connected";
    QTest::newRow("capitals are unknown and connected")
        << QByteArray(R"({"life_state":"ALIVE","link_state":"Disconnected"})") << "unknown"
        << "connected";
    QTest::newRow("other types are unknown and connected")
        << QByteArray(R"({"life_state":1,"link_state":[]})") << "unknown"
        << "connected";
    // Unlike adapter ids, which match after trimming, state texts are compared as they stand, so
    // one stray space is enough for the fallback.
    QTest::newRow("texts are compared untrimmed")
        << QByteArray(R"({"life_state":" dead","link_state":"disconnected "})") << "unknown"
        << "connected";
}

void TestModels::states()
{
    QFETCH(QByteArray, object);
    QFETCH(QString, life);
    QFETCH(QString, link);
    const Json map = json(object);
    // Going through wireName checks two directions at once: a known text is read to a state whose
    // outgoing name is that same text.
    QCOMPARE(QString::fromStdString(std::string(wireName(readLifeState(map)))), life);
    QCOMPARE(QString::fromStdString(std::string(wireName(readLinkState(map)))), link);
}

// An adapter that is not in the table has an empty game slug and shows its own id as the game
// name. Room snapshots are decided by the slug, so such an adapter does not support them.
void TestModels::adapterTable_data()
{
    QTest::addColumn<QString>("adapterId");
    QTest::addColumn<QString>("gameSlug");
    QTest::addColumn<QString>("gameName");
    QTest::addColumn<bool>("roomSnapshots");

    QTest::newRow("Among Us") << "among_us_pc_v1"
                              << "among-us"
                              << "Among Us" << true;
    QTest::newRow("R.E.P.O.") << "repo_pc_v1"
                              << "repo"
                              << "R.E.P.O." << false;
    QTest::newRow("an unknown adapter is named by its id") << "custom_pc_v1"
                                                           << ""
                                                           << "custom_pc_v1" << false;
    QTest::newRow("adapter ids are compared with case") << "Among_Us_PC_v1"
                                                        << ""
                                                        << "Among_Us_PC_v1" << false;
}

void TestModels::adapterTable()
{
    QFETCH(QString, adapterId);
    QFETCH(QString, gameSlug);
    QFETCH(QString, gameName);
    QFETCH(bool, roomSnapshots);
    // The constructor takes an unknown adapter id as it is; it is PairingClaim::fromMap that
    // refuses one. That makes it possible to ask for the names of an adapter the table lacks.
    const PairingClaim claim("s", "c", adapterId.toStdString(), kNow);
    QCOMPARE(QString::fromStdString(claim.gameSlug()), gameSlug);
    QCOMPARE(QString::fromStdString(claim.gameName()), gameName);
    QCOMPARE(supportsRoomSnapshots(claim.gameSlug()), roomSnapshots);
}

// Besides the single rules, the rows fix the order of the tests, since the first failure supplies
// the message: protocol version, adapter and game, capture time, then position and sequence.
// Moving a test inside fromMap can change what a sender is told.
void TestModels::positionPacket_data()
{
    QTest::addColumn<QByteArray>("overrides");
    QTest::addColumn<QString>("error"); // empty: accepted

    const QString ok;
    QTest::newRow("a complete packet is accepted") << QByteArray("{}") << ok;
    QTest::newRow("protocol version 2 is unsupported")
        << QByteArray(R"({"protocol_version":2})") << "Unsupported protocol version.";
    // 1.0 is not a whole number for the integer reader, so the field message comes before the
    // value is ever compared with the supported version.
    QTest::newRow("protocol version 1.0 breaks its field")
        << QByteArray(R"({"protocol_version":1.0})") << "protocol_version is invalid.";
    QTest::newRow("protocol version as the text 1 is accepted") << QByteArray(R"({"protocol_version":"1"})") << ok;
    QTest::newRow("a missing protocol version breaks its field")
        << QByteArray(R"({"protocol_version":"<remove>"})") << "protocol_version is invalid.";
    QTest::newRow("a blank adapter id breaks its field")
        << QByteArray(R"({"adapter_id":" "})") << "adapter_id is invalid.";
    QTest::newRow("a missing game slug breaks its field")
        << QByteArray(R"({"game_slug":"<remove>"})") << "game_slug is invalid.";
    QTest::newRow("another adapter does not match")
        << QByteArray(R"({"adapter_id":"repo_pc_v1"})") << "Adapter does not match this pairing.";
    // Both the adapter id and the slug must fit the claim. A right id does not make up for the
    // slug of another game.
    QTest::newRow("the right adapter with another game's slug does not match")
        << QByteArray(R"({"game_slug":"repo"})") << "Adapter does not match this pairing.";
    QTest::newRow("adapter ids match after trimming") << QByteArray(R"({"adapter_id":" among_us_pc_v1\t"})") << ok;
    QTest::newRow("a missing capture time breaks its field")
        << QByteArray(R"({"captured_at":"<remove>"})") << "captured_at is invalid.";
    QTest::newRow("a capture time that is no date-time breaks its field")
        << QByteArray(R"({"captured_at":"yesterday"})") << "captured_at is invalid.";
    // The capture time may lie from 20 s before now to 5 s after it, both ends included. Rows at
    // exactly -20 s and +5 s pass; one microsecond earlier than -20 s is stale.
    QTest::newRow("captured 21 s ago is stale")
        << QByteArray(R"({"captured_at":")" + stamp(-21s) + "\"}") << "Position packet is stale.";
    QTest::newRow("captured exactly 20 s ago passes") << QByteArray(R"({"captured_at":")" + stamp(-20s) + "\"}") << ok;
    QTest::newRow("captured 20 s and a microsecond ago is stale")
        << QByteArray(R"({"captured_at":")" + stamp(-20s - 1us) + "\"}") << "Position packet is stale.";
    QTest::newRow("captured 19 s ago passes") << QByteArray(R"({"captured_at":")" + stamp(-19s) + "\"}") << ok;
    QTest::newRow("captured 4 s ahead passes") << QByteArray(R"({"captured_at":")" + stamp(4s) + "\"}") << ok;
    QTest::newRow("captured exactly 5 s ahead passes") << QByteArray(R"({"captured_at":")" + stamp(5s) + "\"}") << ok;
    QTest::newRow("captured 6 s ahead is stale")
        << QByteArray(R"({"captured_at":")" + stamp(6s) + "\"}") << "Position packet is stale.";
    QTest::newRow("a missing position is required")
        << QByteArray(R"({"position":"<remove>"})") << "Position is required.";
    // Null and an array count as no position at all. The coordinate messages need an object to
    // look into.
    QTest::newRow("a null position is required") << QByteArray(R"({"position":null})") << "Position is required.";
    QTest::newRow("a position array is required") << QByteArray(R"({"position":[1,2,3]})") << "Position is required.";
    QTest::newRow("a missing x breaks its field") << QByteArray(R"({"position":{"y":1}})") << "x is invalid.";
    QTest::newRow("a missing y breaks its field") << QByteArray(R"({"position":{"x":1}})") << "y is invalid.";
    // A missing or null z is taken as 0, but an empty text is a present value that is no number,
    // so it is refused.
    QTest::newRow("an empty z text breaks its field")
        << QByteArray(R"({"position":{"x":1,"y":1,"z":""}})") << "z is invalid.";
    QTest::newRow("coordinates as texts are read") << QByteArray(R"({"position":{"x":"1.5","y":" 2 "}})") << ok;
    // The range includes both ends, and it is tested on the number, so the integer 1000000 and 1e6
    // are treated alike.
    QTest::newRow("a coordinate of exactly a million passes")
        << QByteArray(R"({"position":{"x":1000000,"y":-1000000,"z":1e6}})") << ok;
    QTest::newRow("a coordinate beyond a million is out of range")
        << QByteArray(R"({"position":{"x":0,"y":1000000.5}})") << "Position is out of range.";
    QTest::newRow("a z beyond minus a million is out of range")
        << QByteArray(R"({"position":{"x":0,"y":0,"z":-1000001}})") << "Position is out of range.";
    // All coordinates are read before the range is tested: y is beyond a million here, yet the
    // unreadable x is what gets reported.
    QTest::newRow("a broken x comes before a range failure")
        << QByteArray(R"({"position":{"x":"far","y":2000000}})") << "x is invalid.";
    // 3141.592653589793 is 1000 pi as a double and just passes, in both directions. 3141.6 exceeds
    // it by less than a hundredth and is refused.
    QTest::newRow("facing of plus 1000 pi passes") << QByteArray(R"({"facing_radians":3141.592653589793})") << ok;
    QTest::newRow("facing of minus 1000 pi passes") << QByteArray(R"({"facing_radians":-3141.592653589793})") << ok;
    QTest::newRow("facing of 3141.6 is out of range")
        << QByteArray(R"({"facing_radians":3141.6})") << "Facing is out of range.";
    QTest::newRow("facing that is no number breaks its field")
        << QByteArray(R"({"facing_radians":"north"})") << "facing_radians is invalid.";
    QTest::newRow("a missing sequence breaks its field")
        << QByteArray(R"({"sequence":"<remove>"})") << "sequence is invalid.";
    QTest::newRow("a negative sequence breaks its field") << QByteArray(R"({"sequence":-1})") << "sequence is invalid.";
    QTest::newRow("sequence zero passes") << QByteArray(R"({"sequence":0})") << ok;
    QTest::newRow("unknown states never fail") << QByteArray(R"({"life_state":{},"link_state":42})") << ok;
    // The last rows break two things at once and expect the message of the earlier test, which
    // pins down the order.
    QTest::newRow("a wrong protocol version hides a wrong position")
        << QByteArray(R"({"protocol_version":3,"position":null})") << "Unsupported protocol version.";
    QTest::newRow("a wrong adapter hides a stale capture time")
        << QByteArray(R"({"adapter_id":"x","captured_at":"2000-01-01T00:00:00Z"})")
        << "Adapter does not match this pairing.";
    QTest::newRow("a stale capture time hides a missing sequence")
        << QByteArray(R"({"captured_at":")" + stamp(-60s) + R"(","sequence":"<remove>"})")
        << "Position packet is stale.";
}

void TestModels::positionPacket()
{
    QFETCH(QByteArray, overrides);
    QFETCH(QString, error);
    const Json map = merged(validPacket(), json(overrides));
    // The packet itself is thrown away; what an accepted one holds is checked in
    // positionPacketValues.
    QCOMPARE(errorOf([&] { LocalPositionPacket::fromMap(map, claimFor("among_us_pc_v1"), kNow); }), error);
}

// The packet holds exactly what was sent, with the documented defaults for what was not.
void TestModels::positionPacketValues()
{
    const auto claim = claimFor("among_us_pc_v1");
    // The capture time 20:59:59.5 at +09:00 is 11:59:59.5 UTC, half a second before kNow and so
    // within the window. A facing of 100 radians is many full turns, and it must come back as 100
    // and not reduced to a single turn.
    const auto full = LocalPositionPacket::fromMap(
        merged(validPacket(), json(R"({"captured_at":"2025-05-01 20:59:59.5+09:00","facing_radians":100.0})")), claim,
        kNow);
    QCOMPARE(full.sequence(), 7);
    QCOMPARE(full.x(), 1.5);
    QCOMPARE(full.y(), -2.0);
    QCOMPARE(full.z(), 3.0);
    QCOMPARE(full.facingRadians().value(), 100.0);
    QCOMPARE(models::formatUtc(full.capturedAt()), "2025-05-01T11:59:59.500Z");
    QVERIFY(full.lifeState() == VududedorLifeState::alive);
    QVERIFY(full.linkState() == VududedorLinkState::connected);

    // The position override replaces the whole object, so z is gone as well. It defaults to 0,
    // whereas a missing facing stays empty: no direction known is something else than facing 0.
    const auto bare = LocalPositionPacket::fromMap(
        merged(validPacket(), json(R"({"position":{"x":1,"y":2},"facing_radians":"<remove>",
            "life_state":"<remove>","link_state":"<remove>"})")),
        claim, kNow);
    QCOMPARE(bare.z(), 0.0);
    QVERIFY(!bare.facingRadians());
    QVERIFY(bare.lifeState() == VududedorLifeState::unknown);
    QVERIFY(bare.linkState() == VududedorLinkState::connected);

    // A null z counts as missing, in line with the optional number reader.
    const auto nullZ = LocalPositionPacket::fromMap(
        merged(validPacket(), json(R"({"position":{"x":1,"y":2,"z":null}})")), claim, kNow);
    QCOMPARE(nullZ.z(), 0.0);
}

// The two ends differ here: exactly 20 s old is no longer fresh, exactly 5 s ahead still is.
// fromMap does accept a packet of exactly 20 s, so a packet can be accepted and yet not be fresh
// at the same instant.
void TestModels::isFresh_data()
{
    QTest::addColumn<qint64>("capturedMicros"); // relative to now
    QTest::addColumn<bool>("fresh");

    QTest::newRow("19 s old is fresh") << qint64(-19'000'000) << true;
    QTest::newRow("exactly 20 s old is not fresh") << qint64(-20'000'000) << false;
    QTest::newRow("a microsecond short of 20 s is fresh") << qint64(-19'999'999) << true;
    QTest::newRow("4 s ahead is fresh") << qint64(4'000'000) << true;
    QTest::newRow("exactly 5 s ahead is fresh") << qint64(5'000'000) << true;
    QTest::newRow("past 5 s ahead is not fresh") << qint64(5'000'001) << false;
}

void TestModels::isFresh()
{
    QFETCH(qint64, capturedMicros);
    QFETCH(bool, fresh);
    // Built with the constructor, since fromMap would refuse the capture time 5'000'001
    // microseconds ahead before isFresh could be asked.
    const LocalPositionPacket packet(1, 0, 0, 0, std::nullopt, kNow + std::chrono::microseconds(capturedMicros),
                                     VududedorLifeState::alive, VududedorLinkState::connected);
    QCOMPARE(packet.isFresh(kNow), fresh);
}

namespace {

// One player object as text. The extra part is put in just before the closing brace, so it must
// begin with a comma. The players share one display name and one position: names may repeat within
// a room, ids may not.
QByteArray player(const QByteArray& id, const QByteArray& extra = {})
{
    return R"({"game_player_id":")" + id + R"(","display_name":"Player)" + R"(","position":{"x":1,"y":2})" + extra +
           "}";
}

// The ids p0, p1 and so on differ, so a list of 21 breaks the size rule and not the one about
// duplicates.
QByteArray players(int count)
{
    QByteArrayList list;
    for (int i = 0; i < count; ++i) {
        list << player("p" + QByteArray::number(i));
    }
    return "[" + list.join(',') + "]";
}

// Sequence and capture time stand once at the top and not in the players, which is how the reader
// expects them. One player is marked as local and the other is not, and the lobby is complete, so
// each rule has something to break.
Json validSnapshot()
{
    return json(R"({"protocol_version":1,"adapter_id":"among_us_pc_v1","game_slug":"among-us","sequence":7,
        "captured_at":")" +
                stamp(-1s) + R"(","players":[)" + player("red", R"(,"is_local_player":true)") + "," +
                player("blue", R"(,"life_state":"dead")") + R"(],
        "lobby":{"code":"ABCD","region":"Europe","instance_id":"0f8fad5b-d9cb-469f-a165-70867728950e"}})");
}

} // namespace

void TestModels::roomSnapshot_data()
{
    QTest::addColumn<QByteArray>("overrides");
    QTest::addColumn<QString>("error"); // empty: accepted

    const QString ok;
    // One message covers several causes: form and length of the id, a repeated id, length and
    // control characters of the name, and the type of is_local_player.
    const QString identity = "Invalid or duplicate player identity.";
    const QString lobbyRule = "Invalid room code, region or instance.";
    // 40 emoji are 160 bytes and 80 UTF-16 units but 40 code points. The name limit of 40 counts
    // code points, unlike the general limit of 200 for text fields, which counts units.
    const QByteArray emoji40 = QByteArray(R"({"game_player_id":"e","display_name":")") +
                               QByteArray("\xF0\x9F\x98\x80").repeated(40) + R"(","position":{"x":1,"y":2}})";
    QTest::newRow("a complete snapshot is accepted") << QByteArray("{}") << ok;
    QTest::newRow("20 players are accepted") << QByteArray(R"({"players":)" + players(20) + "}") << ok;
    // The players are distinct and complete, so the count alone is at issue.
    QTest::newRow("21 players are refused")
        << QByteArray(R"({"players":)" + players(21) + "}") << "A room must contain 1 to 20 players.";
    QTest::newRow("no players are refused")
        << QByteArray(R"({"players":[]})") << "A room must contain 1 to 20 players.";
    QTest::newRow("players as an object are refused")
        << QByteArray(R"({"players":{"a":1}})") << "A room must contain 1 to 20 players.";
    QTest::newRow("missing players are refused")
        << QByteArray(R"({"players":"<remove>"})") << "A room must contain 1 to 20 players.";
    QTest::newRow("a player that is no object is invalid")
        << QByteArray(R"({"players":[)" + player("a") + R"(,"b"]})") << "Invalid player.";
    QTest::newRow("a missing player id breaks its field")
        << QByteArray(R"({"players":[{"display_name":"x","position":{"x":1,"y":2}}]})") << "game_player_id is invalid.";
    QTest::newRow("a blank display name breaks its field")
        << QByteArray(R"({"players":[{"game_player_id":"a","display_name":" ","position":{"x":1,"y":2}}]})")
        << "display_name is invalid.";
    // Ids are compared with case, so "abc" and "ABC" may share a room.
    QTest::newRow("ids that differ in case are distinct")
        << QByteArray(R"({"players":[)" + player("abc") + "," + player("ABC") + "]}") << ok;
    QTest::newRow("a repeated id is refused")
        << QByteArray(R"({"players":[)" + player("abc") + "," + player("abc") + "]}") << identity;
    QTest::newRow("an id with a dot is refused") << QByteArray(R"({"players":[)" + player("a.b") + "]}") << identity;
    QTest::newRow("an id of 40 characters passes")
        << QByteArray(R"({"players":[)" + player(QByteArray(40, 'x')) + "]}") << ok;
    QTest::newRow("an id of 41 characters is refused")
        << QByteArray(R"({"players":[)" + player(QByteArray(41, 'x')) + "]}") << identity;
    QTest::newRow("a name of 40 emoji passes") << QByteArray(R"({"players":[)" + emoji40 + "]}") << ok;
    QTest::newRow("a name of 41 letters is refused")
        << QByteArray(R"({"players":[{"game_player_id":"a","display_name":")" + QByteArray(41, 'n') +
                      R"(","position":{"x":1,"y":2}}]})")
        << identity;
    // The tab stands between letters, where trimming does not reach it. U+0085 in the next row
    // lies above ASCII, so a test for characters below the space would miss it.
    QTest::newRow("a name with a tab is refused")
        << QByteArray(R"({"players":[{"game_player_id":"a","display_name":"a\tb","position":{"x":1,"y":2}}]})")
        << identity;
    QTest::newRow("a name with a C1 control is refused")
        << QByteArray(R"({"players":[{"game_player_id":"a","display_name":"a\u0085b","position":{"x":1,"y":2}}]})")
        << identity;
    // The flag takes a JSON boolean or must be absent, in which case it is false. Null does not
    // count as absent here, although it does for a facing or a z.
    QTest::newRow("is_local_player as the text true is refused")
        << QByteArray(R"({"players":[)" + player("a", R"(,"is_local_player":"true")") + "]}") << identity;
    QTest::newRow("is_local_player as 1 is refused")
        << QByteArray(R"({"players":[)" + player("a", R"(,"is_local_player":1)") + "]}") << identity;
    QTest::newRow("is_local_player as null is refused")
        << QByteArray(R"({"players":[)" + player("a", R"(,"is_local_player":null)") + "]}") << identity;
    QTest::newRow("two local players are refused")
        << QByteArray(R"({"players":[)" + player("a", R"(,"is_local_player":true)") + "," +
                      player("b", R"(,"is_local_player":true)") + "]}")
        << "Multiple local players.";
    QTest::newRow("a player's broken position gives the position message")
        << QByteArray(R"({"players":[{"game_player_id":"a","display_name":"A","position":{"y":2}}]})")
        << "x is invalid.";
    // The shared fields are checked together with each player's position, so a broken one surfaces
    // at the first player and carries the same message as in a single position packet.
    QTest::newRow("a missing top-level sequence breaks its field on the first player")
        << QByteArray(R"({"sequence":"<remove>"})") << "sequence is invalid.";
    // The player's sequence of 3 must not fill the gap: the top-level fields win even when they
    // are missing.
    QTest::newRow("a player's own sequence does not replace the missing top-level one")
        << QByteArray(R"({"sequence":"<remove>","players":[)" + player("a", R"(,"sequence":3)") + "]}")
        << "sequence is invalid.";
    QTest::newRow("a top-level capture time 30 s old is stale")
        << QByteArray(R"({"captured_at":")" + stamp(-30s) + "\"}") << "Position packet is stale.";
    // The year 2000 would be stale at once if the player's own time were used.
    QTest::newRow("a player's own capture time is ignored")
        << QByteArray(R"({"players":[)" + player("a", R"(,"captured_at":"2000-01-01T00:00:00Z")") + "]}") << ok;
    QTest::newRow("a wrong top-level adapter is tested on the first player")
        << QByteArray(R"({"game_slug":"repo"})") << "Adapter does not match this pairing.";
    // The second player repeats the id "a" and has no position either. The identity message shows
    // that a player's identity is tested before the position is read.
    QTest::newRow("a player identity failure comes before a later player's position")
        << QByteArray(R"({"players":[)" + player("a") + R"(,{"game_player_id":"a","display_name":"x"}]})") << identity;
    // A lobby may be left out, but a key that is present must hold an object, so null is refused.
    QTest::newRow("a null lobby is refused") << QByteArray(R"({"lobby":null})") << "Invalid lobby.";
    QTest::newRow("a lobby text is refused") << QByteArray(R"({"lobby":"ABCD"})") << "Invalid lobby.";
    QTest::newRow("no lobby is accepted") << QByteArray(R"({"lobby":"<remove>"})") << ok;
    QTest::newRow("a lobby without code breaks its field")
        << QByteArray(R"({"lobby":{"region":"EU","instance_id":"0f8fad5b-d9cb-469f-a165-70867728950e"}})")
        << "code is invalid.";
    // Codes have four or six upper-case letters; five, between the two, is refused below. The
    // instance id may be written in upper case.
    QTest::newRow("a six-letter code passes")
        << QByteArray(
               R"({"lobby":{"code":"ABCDEF","region":"EU","instance_id":"0F8FAD5B-D9CB-469F-A165-70867728950E"}})")
        << ok;
    QTest::newRow("a five-letter code is refused")
        << QByteArray(
               R"({"lobby":{"code":"ABCDE","region":"EU","instance_id":"0f8fad5b-d9cb-469f-a165-70867728950e"}})")
        << lobbyRule;
    QTest::newRow("a lower-case code is refused")
        << QByteArray(R"({"lobby":{"code":"abcd","region":"EU","instance_id":"0f8fad5b-d9cb-469f-a165-70867728950e"}})")
        << lobbyRule;
    // The nil UUID has the right form and is refused for its value.
    QTest::newRow("the nil instance is refused")
        << QByteArray(R"({"lobby":{"code":"ABCD","region":"EU","instance_id":"00000000-0000-0000-0000-000000000000"}})")
        << lobbyRule;
    QTest::newRow("an instance that is no UUID is refused")
        << QByteArray(R"({"lobby":{"code":"ABCD","region":"EU","instance_id":"0f8fad5bd9cb469fa16570867728950e"}})")
        << lobbyRule;
    // 81 characters are far below the general limit of 200 units, so the field can be read and it
    // is the lobby's own rule that refuses it.
    QTest::newRow("a region of 81 characters is refused")
        << QByteArray(R"({"lobby":{"code":"ABCD","region":")" + QByteArray(81, 'r') +
                      R"(","instance_id":"0f8fad5b-d9cb-469f-a165-70867728950e"}})")
        << lobbyRule;
}

void TestModels::roomSnapshot()
{
    QFETCH(QByteArray, overrides);
    QFETCH(QString, error);
    const Json map = merged(validSnapshot(), json(overrides));
    // The claim has to be for Among Us here; with another game the refusal would come before any
    // of these rules was reached.
    QCOMPARE(errorOf([&] { LocalRoomSnapshot::fromMap(map, claimFor("among_us_pc_v1"), kNow); }), error);
}

// The first two players stand at x = 1 and the third at x = 3, so the x value alone tells which
// player was chosen. An explicit false does not mark a player as local.
void TestModels::primaryPosition_data()
{
    QTest::addColumn<QByteArray>("playerList");
    QTest::addColumn<double>("primaryX");

    QTest::newRow("nobody marked local: the first player")
        << QByteArray("[" + player("a") + "," + player("b") + "]") << 1.0;
    QTest::newRow("the third player marked local: the third player")
        << QByteArray("[" + player("a") + "," + player("b", R"(,"is_local_player":false)") + R"(,
            {"game_player_id":"c","display_name":"C","position":{"x":3,"y":3},"is_local_player":true}])")
        << 3.0;
}

void TestModels::primaryPosition()
{
    QFETCH(QByteArray, playerList);
    QFETCH(double, primaryX);
    const Json map = merged(validSnapshot(), json(R"({"players":)" + playerList + "}"));
    const auto snapshot = LocalRoomSnapshot::fromMap(map, claimFor("among_us_pc_v1"), kNow);
    QCOMPARE(snapshot.primaryPosition().x(), primaryX);
    QCOMPARE(snapshot.sequence(), 7);
    // Equality of the instants, not of their texts: the snapshot carries the top-level capture
    // time unchanged, one second before kNow.
    QCOMPARE(snapshot.capturedAt(), kNow - 1s);
}

// Only Among Us sessions take room snapshots; nothing of the body is looked at before that test.
void TestModels::roomSnapshotNeedsAmongUs()
{
    // An empty object lacks each required field, yet the message is about the game. With a
    // complete snapshot in the next check the message is the same, so the body has no say in it.
    QCOMPARE(errorOf([&] { LocalRoomSnapshot::fromMap(json("{}"), claimFor("repo_pc_v1"), kNow); }),
             "This game does not support room snapshots.");
    QCOMPARE(errorOf([&] { LocalRoomSnapshot::fromMap(validSnapshot(), claimFor("repo_pc_v1"), kNow); }),
             "This game does not support room snapshots.");
}

// The maps sent to the backend carry every key, in order, with floating-point coordinates.
void TestModels::backendMaps()
{
    const auto snapshot = LocalRoomSnapshot::fromMap(merged(validSnapshot(), json(R"({"players":[
            {"game_player_id":"a","display_name":"  Ann  ","position":{"x":1,"y":2.5},"facing_radians":-1.5,
             "life_state":"dead","link_state":"disconnected"},
            {"game_player_id":"b","display_name":"B","position":{"x":0,"y":0,"z":-3},"is_local_player":true}]})")),
                                                     claimFor("among_us_pc_v1"), kNow);
    // Compared as text, so the order of the keys counts too. The integer 1 goes out as 1.0, the
    // name has lost its outer spaces, and the missing z and is_local_player are filled in as 0.0
    // and false.
    QCOMPARE(compactJson(snapshot.players()[0].toMap()),
             R"({"game_player_id":"a","display_name":"Ann","position":{"x":1.0,"y":2.5,"z":0.0},)"
             R"("facing_radians":-1.5,"life_state":"dead","link_state":"disconnected","is_local_player":false})");
    // A facing that was not sent is written as null and its key is kept.
    QCOMPARE(compactJson(snapshot.players()[1].toMap()),
             R"({"game_player_id":"b","display_name":"B","position":{"x":0.0,"y":0.0,"z":-3.0},)"
             R"("facing_radians":null,"life_state":"unknown","link_state":"connected","is_local_player":true})");
    QCOMPARE(compactJson(snapshot.lobby()->toMap()),
             R"({"code":"ABCD","region":"Europe","instance_id":"0f8fad5b-d9cb-469f-a165-70867728950e"})");
    // Player b is the one marked local, so its z of -3 is the primary one even though a comes
    // first.
    QCOMPARE(snapshot.primaryPosition().z(), -3.0);

    // Without a lobby the snapshot holds none at all, instead of one with empty fields.
    const auto withoutLobby = LocalRoomSnapshot::fromMap(merged(validSnapshot(), json(R"({"lobby":"<remove>"})")),
                                                         claimFor("among_us_pc_v1"), kNow);
    QVERIFY(!withoutLobby.lobby());
}

// fromMap reads the fields first and judges adapter and expiry afterwards. The last two rows fix
// this order by breaking several fields at once.
void TestModels::pairingClaim_data()
{
    QTest::addColumn<QByteArray>("overrides");
    QTest::addColumn<QString>("error"); // empty: accepted

    const QString ok;
    QTest::newRow("a complete answer is accepted") << QByteArray("{}") << ok;
    // An unknown adapter and a past expiry share one message, so the answer does not tell which of
    // the two it was.
    QTest::newRow("an unknown adapter is refused like an expired pairing")
        << QByteArray(R"({"adapter_id":"custom_pc_v1"})") << "Unsupported or expired pairing.";
    QTest::newRow("an expiry one second ago is refused")
        << QByteArray(R"({"expires_at":")" + stamp(-1s) + "\"}") << "Unsupported or expired pairing.";
    // The expiry instant itself still counts as valid; a pairing is refused when its expiry lies
    // before now.
    QTest::newRow("an expiry equal to now passes") << QByteArray(R"({"expires_at":")" + stamp(0s) + "\"}") << ok;
    QTest::newRow("an expiry one second ahead passes") << QByteArray(R"({"expires_at":")" + stamp(1s) + "\"}") << ok;
    QTest::newRow("a missing room id breaks its field")
        << QByteArray(R"({"room_id":"<remove>"})") << "room_id is invalid.";
    QTest::newRow("an empty game id breaks its field") << QByteArray(R"({"game_id":""})") << "game_id is invalid.";
    QTest::newRow("an expiry that is no date-time breaks its field")
        << QByteArray(R"({"expires_at":"soon"})") << "expires_at is invalid.";
    QTest::newRow("a secret of 201 units breaks its field")
        << QByteArray(R"({"connector_secret":")" + QByteArray(201, 's') + "\"}") << "connector_secret is invalid.";
    // Three fields are broken and the message names session_id. The unknown adapter is not
    // reported, because that test comes after the fields.
    QTest::newRow("the first failing key wins")
        << QByteArray(R"({"session_id":null,"adapter_id":"custom","expires_at":"x"})") << "session_id is invalid.";
    QTest::newRow("field failures come before the adapter test")
        << QByteArray(R"({"adapter_id":"custom","game_id":" "})") << "game_id is invalid.";
}

void TestModels::pairingClaim()
{
    QFETCH(QByteArray, overrides);
    QFETCH(QString, error);
    // The complete answer the rows start from, with an expiry one hour after kNow so that other
    // rows are not refused for being expired.
    const Json base = json(R"({"session_id":"s-1","connector_secret":"secret","adapter_id":"among_us_pc_v1",
        "room_id":"r-1","game_id":"g-1","expires_at":")" +
                           stamp(1h) + "\"}");
    QCOMPARE(errorOf([&] { PairingClaim::fromMap(merged(base, json(overrides)), kNow); }), error);
}

// Refusals by the decoder's own tests are expected word for word up to the end of the given text;
// for those by the library the expected column holds just its error code.
void TestModels::decodeJson_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("error"); // empty: decoded; otherwise the start of the message

    QTest::newRow("an object is decoded") << QByteArray(R"({"a":[1,2]})") << QString();
    QTest::newRow("64 levels are decoded") << QByteArray(64, '[') + QByteArray(64, ']') << QString();
    QTest::newRow("65 levels are refused")
        << QByteArray(65, '[') + QByteArray(65, ']') << "JSON is nested more than 64 levels deep.";
    // The 100 brackets would exceed the limit of 64 if the depth were counted without regard to
    // strings.
    QTest::newRow("brackets inside strings do not count") << "[\"" + QByteArray(100, '[') + "\"]" << QString();
    // The bytes before the bad one are { " a " : " at offsets 0 to 5, so the lead byte C3 is at 6.
    // It announces a continuation byte, and 28 is not one. The offset names the start of the
    // sequence, not the byte that broke it.
    QTest::newRow("malformed UTF-8 is refused with its offset")
        << QByteArray("{\"a\":\"\xC3\x28\"}") << "Invalid UTF-8 sequence at byte offset 6.";
    // ED A0 80 would decode to U+D800, a surrogate, which UTF-8 does not allow. The opening quote
    // is byte 0, so the sequence starts at 1.
    QTest::newRow("an encoded surrogate is refused")
        << QByteArray("\"\xED\xA0\x80\"") << "Invalid UTF-8 sequence at byte offset 1.";
    // C0 AF is "/" spread over two bytes. UTF-8 requires the shortest form, so it is malformed
    // even though a lax decoder could read it.
    QTest::newRow("an overlong form is refused")
        << QByteArray("\"\xC0\xAF\"") << "Invalid UTF-8 sequence at byte offset 1.";
    // The library's parser would take a NUL as the end of the input, and what follows would pass unread.
    QTest::newRow("a NUL after the document is refused")
        << QByteArray("{\"a\":1}\0{\"b\":2}", 16) << "JSON text holds a NUL byte at byte offset 7.";
    // The explicit length 7 is needed: without it QByteArray would stop at the NUL, and the row
    // would test an unclosed string. The bytes [ " a come first, which puts the NUL at offset 3.
    QTest::newRow("a NUL inside a string is refused")
        << QByteArray("[\"a\0b\"]", 7) << "JSON text holds a NUL byte at byte offset 3.";
    // Here the text holds six ordinary characters that spell the escape and no NUL byte, so the
    // byte test has nothing to object to.
    QTest::newRow("an escaped NUL is a character like any other") << QByteArray(R"(["a\u0000b"])") << QString();
    // The parser's own wording is the library's; only that its message comes through is ours.
    QTest::newRow("an empty body gets the parser's message") << QByteArray() << "[json.exception.parse_error.101]";
    QTest::newRow("a number beyond a double is refused")
        << QByteArray("[1e400]") << "[json.exception.out_of_range.406]";
}

void TestModels::decodeJson()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, error);
    // Since errorOf catches FormatError alone, this also proves that the library's exceptions are
    // converted on the way out. The string_view carries the length, so rows with a NUL arrive
    // whole.
    const QString message = errorOf([&] { models::decodeJson(std::string_view(bytes.constData(), bytes.size())); });
    if (error.isEmpty()) {
        QCOMPARE(message, QString());
    } else {
        // The start is enough, so that further wording by the library after its error code does
        // not break the test.
        QVERIFY2(message.startsWith(error), qPrintable(message));
    }
}

void TestModels::repeatedKeys_data()
{
    // The two sizes lie on either side of the 30 members up to which the quick reader takes an
    // object, so the rule is checked for both ways of reading.
    QTest::addColumn<int>("members");
    QTest::newRow("a small object") << 3;
    QTest::newRow("an object large enough for an index") << 100;
}

// A repeated key keeps its first place and takes the last value, in small and large objects alike.
void TestModels::repeatedKeys()
{
    QFETCH(int, members);
    std::string text = "{";
    for (int i = 0; i < members; ++i) {
        text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    }
    // The loop leaves a comma behind each member, which this closing part needs. With 3 members
    // the text is {"k0":0,"k1":1,"k2":2,"k1":"last"}.
    text += "\"k1\":\"last\"}";
    const Json value = models::decodeJson(text);
    // The repeated key adds no member: four are written in the small row and three remain. k1 is
    // still second, so its new value went into the old place instead of being appended.
    QCOMPARE(int(value.size()), members);
    QCOMPARE(value.begin().key(), "k0");
    QCOMPARE(std::next(value.begin()).key(), "k1");
    QCOMPARE(value["k1"].get<std::string>(), "last");
}

// The fraction has three digits when the instant falls on a whole millisecond and six otherwise,
// so .120 stays .120 and a single microsecond gives .000001.
void TestModels::formatUtc_data()
{
    QTest::addColumn<QString>("input");
    QTest::addColumn<QString>("expected");

    QTest::newRow("milliseconds always have three digits") << "2025-05-01T12:00:00Z"
                                                           << "2025-05-01T12:00:00.000Z";
    QTest::newRow("whole milliseconds stay three digits") << "2025-05-01T12:00:00.120Z"
                                                          << "2025-05-01T12:00:00.120Z";
    QTest::newRow("microseconds add three digits") << "2025-05-01T12:00:00.000001Z"
                                                   << "2025-05-01T12:00:00.000001Z";
    // 23:30 at -01:00 is an hour later in UTC, 00:30, and carries the day, the month and the year
    // along.
    QTest::newRow("an offset is converted to UTC") << "2025-12-31T23:30:00-01:00"
                                                   << "2026-01-01T00:30:00.000Z";
    // The instant is one millisecond before the epoch, a negative count. Division that rounds
    // toward zero would put it on 1 January 1970 with a negative remainder, so days and seconds
    // must be rounded down.
    QTest::newRow("before 1970") << "1969-12-31T23:59:59.999Z"
                                 << "1969-12-31T23:59:59.999Z";
    QTest::newRow("a year beyond 9999 gets a sign") << "+012345-06-07T08:09:10Z"
                                                    << "+012345-06-07T08:09:10.000Z";
}

void TestModels::formatUtc()
{
    QFETCH(QString, input);
    QFETCH(QString, expected);
    // The input passes through parseDateTime first, so each row checks reading and writing
    // together.
    QCOMPARE(QString::fromStdString(models::formatUtc(at(input.toStdString()))), expected);
}

// Written by hand instead of using a QTEST macro, because TZ has to be set before the first test
// reads a local time. In the POSIX notation the sign is reversed, so CET-1 is UTC+1; the rules
// that follow put summer time between the last Sundays of March and October. No QCoreApplication
// is created.
int main(int argc, char** argv)
{
    // Central European time with its summer time rules: local texts must follow them.
    qputenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3");
    // Makes the C library take over the new TZ value, so that a zone it may have read earlier in
    // the process does not stay in force.
    tzset();
    TestModels test;
    // The result becomes the exit status, and it is zero when no test failed.
    return QTest::qExec(&test, argc, argv);
}

#include "test_models.moc"
