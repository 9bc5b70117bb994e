// decodeJson reads the documents adapters send with a quick reader of its own and leaves everything else to
// the JSON library. The quick reader must never disagree with the library: a document it takes has to come
// out exactly as the library reads it (types, key order, repeated keys, doubles to the bit), and whatever
// the library refuses it must leave alone, so that every refusal keeps the library's message.

#include "model/format_error.h"
#include "model/text/json_readers.h"
#include "model/text/json_text.h"
#include "model/text/utf8_text.h"
#include "tests/support/json_identity.h"

#include <QTest>

#include <cstring>
#include <random>

using models::Json;

namespace {

enum class Verdict { quickAgrees, leftToLibrary, disagrees };

// What the quick reader did with `text`, held against the library.
Verdict compare(std::string_view text, std::string* why = nullptr)
{
    std::optional<Json> full;
    try {
        full = models::detail::readJsonFully(text);
    } catch (const models::FormatError&) {
    }
    const std::optional<Json> quick = models::detail::readJsonQuickly(text);
    if (!quick) {
        return Verdict::leftToLibrary;
    }
    if (full && testing::identicalJson(*quick, *full)) {
        return Verdict::quickAgrees;
    }
    if (why) {
        *why = "quick " + models::compactJson(*quick) + " vs library " +
               (full ? models::compactJson(*full) : std::string("refusal"));
    }
    return Verdict::disagrees;
}

const char* const kRoomSnapshot =
    R"({"protocol_version":1,"adapter_id":"among_us_pc_v1","game_slug":"among-us","sequence":1734355200123,)"
    R"("captured_at":"2026-12-16T12:00:00.123Z","players":[{"game_player_id":"a","display_name":"Red",)"
    R"("position":{"x":6.0,"y":-0.25,"z":0},"facing_radians":1.2345,"life_state":"alive",)"
    R"("link_state":"connected","is_local_player":true},{"game_player_id":"b","display_name":"Blue \u2603",)"
    R"("position":{"x":-5.196,"y":3.0,"z":0},"life_state":"dead","link_state":"disconnected",)"
    R"("is_local_player":false}],"lobby":{"code":"ABCD","region":"EU","instance_id":null}})";

// {"k0":0,"k1":1,...} with `members` members.
QByteArray objectOf(int members)
{
    QByteArray text = "{";
    for (int k = 0; k < members; ++k) {
        text += (k ? "," : "") + QByteArray("\"k") + QByteArray::number(k) + "\":" + QByteArray::number(k);
    }
    return text + "}";
}

} // namespace

class TestJsonReaders : public QObject {
    Q_OBJECT

private slots:
    void quickReaderAgreesWithTheLibrary_data();
    void quickReaderAgreesWithTheLibrary();
    void mutatedPacketsAgree();
};

void TestJsonReaders::quickReaderAgreesWithTheLibrary_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<bool>("quick"); // the quick reader takes it (otherwise the library reads or refuses it)

    QTest::newRow("a room snapshot") << QByteArray(kRoomSnapshot) << true;
    QTest::newRow("white space everywhere") << QByteArray(" \r\n\t{ \"a\" : [ 1 , true , null ] } \n") << true;
    QTest::newRow("empty containers") << QByteArray(R"({"a":{},"b":[],"c":""})") << true;
    QTest::newRow("a bare value") << QByteArray("\"text\"") << true;
    QTest::newRow("a repeated key keeps its place, takes the last value")
        << QByteArray(R"({"a":1,"b":2,"a":{"c":3}})") << true;
    QTest::newRow("every escape") << QByteArray(R"(["\"\\\/\b\f\n\r\t\u0041\u00e9\u20AC\u0000"])") << true;
    QTest::newRow("a surrogate pair") << QByteArray(R"(["\ud83d\ude00"])") << true;
    QTest::newRow("raw UTF-8 in a string") << QByteArray("[\"\xE3\x81\x82\xF0\x9F\x98\x80\"]") << true;
    QTest::newRow("integers: unsigned unless negative, minus zero an integer")
        << QByteArray("[0,-0,7,-7,123456789012345678,-123456789012345678]") << true;
    QTest::newRow("non-integers") << QByteArray("[0.1,-0.0,1.5e+3,1E5,2e-3,5e-324,1.7976931348623157e308]") << true;
    QTest::newRow("64 levels") << QByteArray(64, '[') + QByteArray(64, ']') << true;
    QTest::newRow("30 members") << objectOf(30) << true;

    // Left to the library: it reads these itself, or refuses them with its own message.
    QTest::newRow("19 digits") << QByteArray("[1234567890123456789]") << false;
    QTest::newRow("beyond 64 bits") << QByteArray("[18446744073709551616,-9223372036854775809]") << false;
    QTest::newRow("a number beyond a double") << QByteArray("[1e400]") << false;
    QTest::newRow("a number below the smallest double") << QByteArray("[1e-400]") << false;
    QTest::newRow("31 members") << objectOf(31) << false;
    QTest::newRow("65 levels") << QByteArray(65, '[') + QByteArray(65, ']') << false;
    QTest::newRow("a byte-order mark") << QByteArray("\xEF\xBB\xBF{}") << false;
    QTest::newRow("empty") << QByteArray() << false;
    QTest::newRow("only white space") << QByteArray(" \n") << false;
    QTest::newRow("a trailing comma") << QByteArray("[1,]") << false;
    QTest::newRow("a second value") << QByteArray("{} {}") << false;
    QTest::newRow("a leading zero") << QByteArray("[01]") << false;
    QTest::newRow("a bare point") << QByteArray("[1.]") << false;
    QTest::newRow("a plus sign") << QByteArray("[+1]") << false;
    QTest::newRow("a lone minus") << QByteArray("[-]") << false;
    QTest::newRow("an empty exponent") << QByteArray("[1e]") << false;
    QTest::newRow("a literal with more letters") << QByteArray("[truer]") << false;
    QTest::newRow("a short literal") << QByteArray("[nul]") << false;
    QTest::newRow("a raw control character") << QByteArray("[\"a\tb\"]") << false;
    QTest::newRow("an unknown escape") << QByteArray(R"(["\x41"])") << false;
    QTest::newRow("a short \\u escape") << QByteArray(R"(["\u12"])") << false;
    QTest::newRow("a lone high surrogate") << QByteArray(R"(["\ud83d"])") << false;
    QTest::newRow("a lone low surrogate") << QByteArray(R"(["\ude00"])") << false;
    QTest::newRow("a high surrogate before a non-surrogate") << QByteArray(R"(["\ud83d\u0041"])") << false;
    QTest::newRow("an unquoted key") << QByteArray("{a:1}") << false;
    QTest::newRow("a missing colon") << QByteArray(R"({"a" 1})") << false;
    QTest::newRow("an unclosed object") << QByteArray(R"({"a":1)") << false;
    QTest::newRow("an unclosed string") << QByteArray(R"(["abc)") << false;
    QTest::newRow("a comment") << QByteArray("[1 /* one */]") << false;
}

void TestJsonReaders::quickReaderAgreesWithTheLibrary()
{
    QFETCH(QByteArray, text);
    QFETCH(bool, quick);
    std::string why;
    const Verdict verdict = compare(std::string_view(text.constData(), std::size_t(text.size())), &why);
    QVERIFY2(verdict != Verdict::disagrees, why.c_str());
    QCOMPARE(verdict == Verdict::quickAgrees, quick);
}

// Packets damaged at random, a byte at a time: whatever is still valid UTF-8 must get the same verdict from
// both readers. The seed is fixed, so that a failure repeats.
void TestJsonReaders::mutatedPacketsAgree()
{
    std::mt19937 random(20261216);
    const std::string alphabet = "{}[]\":,.-+eE0123456789 \\/tfnu\t\nabcdlrsx";
    int quick = 0;
    int left = 0;
    for (int round = 0; round < 20000; ++round) {
        std::string text = kRoomSnapshot;
        const int edits = 1 + int(random() % 3);
        for (int e = 0; e < edits; ++e) {
            const std::size_t at = random() % text.size();
            const char c = alphabet[random() % alphabet.size()];
            switch (random() % 3) {
            case 0:
                text[at] = c;
                break;
            case 1:
                text.insert(at, 1, c);
                break;
            default:
                text.erase(at, 1);
                break;
            }
        }
        if (models::firstInvalidUtf8(text)) {
            continue;
        }
        std::string why;
        const Verdict verdict = compare(text, &why);
        if (verdict == Verdict::disagrees) {
            QFAIL(qPrintable(QString::fromStdString("on " + text + ": " + why)));
        }
        (verdict == Verdict::quickAgrees ? quick : left) += 1;
    }
    // Both kinds of damage happened: some the quick reader took, some it left to the library.
    QVERIFY2(quick > 1000 && left > 1000, qPrintable(QStringLiteral("%1 quick, %2 left").arg(quick).arg(left)));
}

QTEST_GUILESS_MAIN(TestJsonReaders)
#include "test_json_readers.moc"
