/*
 * Checks StrictJson against tables of texts. isOneValue must accept one JSON value with nothing
 * but JSON white space around it, and TestEnv::isStrictJson must agree on every text row. read
 * must return a document only when Qt's reader takes the text and no object gives a name twice.
 * readStored must take repeated names, keeping the last value, while repeatsName reports the name
 * whose repetition comes first. The depth tests show that isOneValue accepts nesting far past the
 * 1024 levels where read stops.
 */
#include "StrictJson.h"
#include "TestEnv.h"

#include <QtTest>

// QtTest runs each private slot as one test function; a slot ending in _data fills the named rows
// that the slot of the same name reads through QFETCH, once per row.
class tst_StrictJson : public QObject
{
    Q_OBJECT
private slots:
    void texts_data();
    void texts();
    void characters_data();
    void characters();
    void anyDepth();
    void read_data();
    void read();
    void readDepth();
    void storedTexts_data();
    void storedTexts();
};

void tst_StrictJson::texts_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("valid");
    // The texts are written as UTF-8 bytes and turned into QString here, so a multi-byte sequence
    // reaches isOneValue as one character, or as two surrogate halves beyond the 16-bit range.
    auto row = [](const char *name, const char *text, bool valid) {
        QTest::newRow(name) << QString::fromUtf8(text) << valid;
    };
    row("zero", "0", true);
    row("minus zero", "-0", true);
    row("integer", "1250", true);
    row("fraction", "-0.5", true);
    row("exponent", "1e5", true);
    row("exponent with sign", "1.25E+10", true);
    row("negative exponent", "2e-3", true);
    row("true", "true", true);
    row("false", "false", true);
    row("null", "null", true);
    row("empty string", "\"\"", true);
    row("every escape", "\"\\\"\\\\\\/\\b\\f\\n\\r\\t\\u00e9\\uD83D\\uDE00\"", true);
    // An escaped lone half is well-formed text, while a raw lone half in characters_data is
    // refused.
    row("escaped half pair", "\"\\ud800\"", true);
    // Only characters below 0x20 are control characters in the JSON grammar, so 0x7f may stand raw
    // in a string.
    row("delete character", "\"\x7f\"", true);
    row("non-ascii text", "\"za\xc5\xbc\xc3\xb3\xc5\x82\xc4\x87 \xf0\x9f\x98\x80\"", true);
    row("empty containers", "[[],{}]", true);
    row("nested with white space", " \t\r\n[1, {\"a\" : [null, true]}, \"x\"]\r\n ", true);
    // A name given twice still makes one valid value; read, not isOneValue, refuses it.
    row("members", "{\"a\":1,\"b\":{\"c\":\"d\"},\"a\":2}", true);

    row("empty text", "", false);
    row("only white space", " \n", false);
    row("trailing point", "1.", false);
    row("point without leading digit", "-.5", false);
    row("bare point", ".5", false);
    // A fraction needs a digit on each side of the point, which also rules out the three rows
    // above.
    row("point before exponent", "1.e5", false);
    row("trailing point in a member", "{\"a\":1.}", false);
    row("leading zero", "01", false);
    row("minus alone", "-", false);
    row("plus sign", "+1", false);
    row("exponent without digits", "1e", false);
    row("exponent sign without digits", "1e+", false);
    row("hex number", "0x10", false);
    row("NaN", "NaN", false);
    row("Infinity", "Infinity", false);
    row("minus Infinity", "-Infinity", false);
    row("raw line feed in a string", "\"a\nb\"", false);
    row("raw tab in a string", "\"a\tb\"", false);
    row("raw control character in a string", "[\"\x01\"]", false);
    row("single quotes", "'a'", false);
    row("unknown escape", "\"\\x41\"", false);
    row("short unicode escape", "\"\\u12\"", false);
    row("unterminated string", "\"abc", false);
    row("trailing comma in an array", "[1,]", false);
    row("leading comma", "[,1]", false);
    row("hole", "[1,,2]", false);
    row("trailing comma in an object", "{\"a\":1,}", false);
    row("unquoted name", "{a:1}", false);
    row("number as name", "{1:1}", false);
    row("missing colon", "{\"a\" 1}", false);
    row("missing member value", "{\"a\":}", false);
    row("missing comma", "[1 2]", false);
    row("two values", "1 2", false);
    row("two values with comma", "1,2", false);
    row("extra closing bracket", "[1]]", false);
    row("mismatched bracket", "[1}", false);
    row("mismatched brace", "{\"a\":1]", false);
    row("unclosed array", "[1,[2]", false);
    row("upper-case literal", "TRUE", false);
    row("cut literal", "nul", false);
    row("literal with tail", "truex", false);
    row("undefined", "undefined", false);
    row("comment", "//c\n1", false);
    // JSON white space is only space, tab, carriage return and line feed, as the accepted row with
    // all four shows, so a no-break space is refused.
    row("no-break space", "\xc2\xa0" "1", false);
}

void tst_StrictJson::texts()
{
    QFETCH(QString, text);
    QFETCH(bool, valid);
    QCOMPARE(StrictJson::isOneValue(text), valid);
    // Python's reader is the second opinion on every case of the table.
    QCOMPARE(TestEnv::isStrictJson(text.toUtf8()), valid);
}

void tst_StrictJson::characters_data()
{
    // Rows are built from QChar values, since lone surrogate halves and a zero character cannot be
    // written in texts_data's UTF-8 byte strings without being lost or cutting the string short.
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("valid");
    const QChar high(0xD83D);
    const QChar low(0xDE00);
    QTest::newRow("whole pair") << QString(QStringLiteral("\"") + high + low + QStringLiteral("\"")) << true;
    QTest::newRow("high half alone") << QString(QStringLiteral("\"a") + high + QStringLiteral("b\"")) << false;
    // The text ends on the high half, with no low half and no closing quote.
    QTest::newRow("high half at the end") << QString(QStringLiteral("\"") + high) << false;
    QTest::newRow("low half alone") << QString(QStringLiteral("\"") + low + QStringLiteral("\"")) << false;
    QTest::newRow("outside a string") << QString(QStringLiteral("[") + high + low + QStringLiteral("]")) << false;
    // The UTF-8 reader drops a leading byte order mark, so it is given as a character.
    QTest::newRow("byte order mark") << QString(QChar(0xFEFF) + QStringLiteral("1")) << false;
    // A zero character is a control character and must be escaped inside a string.
    QTest::newRow("zero character in a string") << QString(QStringLiteral("\"a") + QChar(0) + QStringLiteral("\""))
                                                << false;
}

void tst_StrictJson::characters()
{
    QFETCH(QString, text);
    QFETCH(bool, valid);
    // Only isOneValue judges these rows: lone halves have no UTF-8 form to hand to the second
    // reader.
    QCOMPARE(StrictJson::isOneValue(text), valid);
}

void tst_StrictJson::anyDepth()
{
    // Nesting 200000 levels deep, far past read's limit, must be accepted, and one bracket too few
    // or too many must still be found at the very end.
    const int depth = 200000;
    const QString deep = QString(depth, QLatin1Char('[')) + QStringLiteral("{\"a\":1}") + QString(depth, QLatin1Char(']'));
    QVERIFY(StrictJson::isOneValue(deep));
    QVERIFY(!StrictJson::isOneValue(deep.chopped(1)));
    QVERIFY(!StrictJson::isOneValue(deep + QLatin1Char(']')));
}

void tst_StrictJson::read_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QByteArray>("document"); // compact; empty: no document
    auto row = [](const char *name, const QByteArray &text, const QByteArray &document) {
        QTest::newRow(name) << text << document;
    };
    // The expected compact text lists members sorted by name, the order QJsonObject keeps, so here
    // a comes before b whatever order they were written in.
    row("object", "{\"b\":\"1\", \"a\":[1,{\"c\":null}]}", "{\"a\":[1,{\"c\":null}],\"b\":\"1\"}");
    row("array", " [1,\"x\"] ", "[1,\"x\"]");
    // Names are checked per object: the same name in sibling objects, in a nested object or in an
    // inner object that ended before the outer name comes is no repeat.
    row("one name in sibling objects", "[{\"a\":1},{\"a\":2}]", "[{\"a\":1},{\"a\":2}]");
    row("outer name inside", "{\"a\":{\"a\":1}}", "{\"a\":{\"a\":1}}");
    row("inner name after the inner object", "{\"a\":{\"b\":1},\"b\":2}", "{\"a\":{\"b\":1},\"b\":2}");
    // Names are compared exactly, so case or a trailing blank makes them differ; upper case sorts
    // first in the compact text.
    row("names differing in case", "{\"a\":1,\"A\":2}", "{\"A\":2,\"a\":1}");
    row("names differing by a blank", "{\"a\":1,\"a \":2}", "{\"a\":1,\"a \":2}");
    row("different halves of a pair", "{\"\\ud800\":1,\"\\udc00\":2}", "{\"\\ud800\":1,\"\\udc00\":2}");
    row("empty name", "{\"\":1}", "{\"\":1}");
    row("leading byte order mark", "\xef\xbb\xbf[1]", "[1]"); // as Qt's reader and the standard allow

    row("repeated name", "{\"a\":1,\"a\":2}", "");
    row("repeated empty name", "{\"\":1,\"\":2}", "");
    row("repeated after an inner object", "{\"a\":{\"b\":1},\"a\":2}", "");
    row("repeated in an object in an array", "[1,{\"x\":[],\"y\":0,\"x\":[]}]", "");
    row("repeated deep down", "{\"a\":[[{\"b\":{\"c\":{},\"c\":{}}}]]}", "");
    // Names are compared after escapes are resolved, so a raw name and an escape that spells it,
    // or two spellings of one escape, are the same name.
    row("repeated through an escape", "{\"a\":1,\"\\u0061\":2}", "");
    row("repeated through an upper-case escape", "{\"\\u00E9\":1,\"\\u00e9\":2}", "");
    row("repeated solidus", "{\"/\":1,\"\\/\":2}", "");
    row("repeated control escape", "{\"\\n\":1,\"\\u000a\":2}", "");
    row("repeated pair, raw and escaped", "{\"\xf0\x9f\x98\x80\":1,\"\\uD83D\\uDE00\":2}", "");

    // Values are Qt's reader's to judge, as they were before names were checked: what it took
    // from devices it still takes.
    row("number Qt's reader takes", "{\"a\":1.,\"b\":-.5}", "{\"a\":1,\"b\":-0.5}");
    row("raw control character", "{\"a\":\"x\x01y\"}", "{\"a\":\"x\\u0001y\"}");
    row("unknown escape", "{\"a\":\"\\x\"}", "{\"a\":\"x\"}");
    // Qt's reader takes the unknown escape as the plain letter, so the second name equals the
    // first and the text is refused.
    row("repeated through an unknown escape", "{\"x\":1,\"\\x\":2}", "");
    row("repeated after a lenient number", "{\"a\":1.,\"a\":[]}", "");
    row("number Qt's reader refuses", "{\"a\":01}", "");
    row("text after the value", "[1] x", "");
    row("broken UTF-8", "[\"\xff\"]", "");
    row("empty text", "", "");
}

void tst_StrictJson::read()
{
    QFETCH(QByteArray, text);
    QFETCH(QByteArray, document);
    const QJsonDocument read = StrictJson::read(text);
    // A null document is read's only sign of refusal, so it must be null exactly when the row
    // gives no document.
    QCOMPARE(read.isNull(), document.isEmpty());
    if (!document.isEmpty())
        QCOMPARE(read.toJson(QJsonDocument::Compact), document);
}

void tst_StrictJson::readDepth()
{
    // As deep as Qt's reader goes, and not one level more.
    auto nested = [](int depth) {
        // Even levels open an object with member a and odd levels an array, and the closing loop
        // runs backwards so each closer matches its opener; depth 3 gives {"a":[{"a":1}]}.
        QByteArray text;
        for (int i = 0; i < depth; ++i)
            text += i % 2 ? "[" : "{\"a\":";
        text += "1";
        for (int i = depth - 1; i >= 0; --i)
            text += i % 2 ? "]" : "}";
        return text;
    };
    QVERIFY(!StrictJson::read(nested(1024)).isNull());
    QVERIFY(StrictJson::read(nested(1025)).isNull());
}

void tst_StrictJson::storedTexts_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QByteArray>("document"); // compact, as Qt's reader takes it; empty: none
    QTest::addColumn<QString>("repeated");    // null: no name given twice
    auto row = [](const char *name, const QByteArray &text, const QByteArray &document, const QString &repeated) {
        QTest::newRow(name) << text << document << repeated;
    };
    row("every name once", "{\"t\":3,\"h\":4}", "{\"h\":4,\"t\":3}", QString());
    row("one name in sibling objects", "[{\"a\":1},{\"a\":2}]", "[{\"a\":1},{\"a\":2}]", QString());
    row("name given twice", "{\"t\":3,\"h\":4,\"t\":3}", "{\"h\":4,\"t\":3}", QStringLiteral("t"));
    // The first t is 5 and the last 3, and the document keeps 3.
    row("the last value counts", "{\"t\":5,\"h\":4,\"t\":3}", "{\"h\":4,\"t\":3}", QStringLiteral("t"));
    row("three times", "{\"t\":1,\"t\":2,\"t\":[3]}", "{\"t\":[3]}", QStringLiteral("t"));
    // Both a and b repeat, but the second a comes before the second b, so a is the name reported.
    row("the first of two repeated names", "{\"b\":1,\"a\":2,\"a\":3,\"b\":4}", "{\"a\":3,\"b\":4}",
        QStringLiteral("a"));
    row("given again as an escape", "{\"t\":1,\"\\u0074\":2}", "{\"t\":2}", QStringLiteral("t"));
    // QStringLiteral("") is empty but not null, so this row expects the empty name to be reported,
    // unlike the rows with QString().
    row("empty name given twice", "{\"\":1,\"\":2}", "{\"\":2}", QStringLiteral(""));
    row("in an inner object", "{\"a\":{\"x\":{},\"x\":1}}", "{\"a\":{\"x\":1}}", QStringLiteral("x"));
    row("number Qt's reader takes", "{\"t\":3.,\"t\":4}", "{\"t\":4}", QStringLiteral("t"));
    // No meaning at all, so nothing is repeated in it.
    row("broken after a repetition", "{\"t\":3,\"t\":", "", QString());
    row("not JSON", "t=3", "", QString());
    row("empty", "", "", QString());
}

void tst_StrictJson::storedTexts()
{
    QFETCH(QByteArray, text);
    QFETCH(QByteArray, document);
    QFETCH(QString, repeated);
    const QJsonDocument stored = StrictJson::readStored(text);
    QCOMPARE(stored.isNull(), document.isEmpty());
    if (!document.isEmpty())
        QCOMPARE(stored.toJson(QJsonDocument::Compact), document);
    // The name is preset so the test can see that repeatsName leaves it alone when it finds no
    // repeat.
    QString name = QStringLiteral("untouched");
    QCOMPARE(StrictJson::repeatsName(text, &name), !repeated.isNull());
    QCOMPARE(name, repeated.isNull() ? QStringLiteral("untouched") : repeated);
    // The name pointer may be left out, and the answer must be the same without it.
    QCOMPARE(StrictJson::repeatsName(text), !repeated.isNull());
}

QTEST_APPLESS_MAIN(tst_StrictJson)
#include "tst_StrictJson.moc"
