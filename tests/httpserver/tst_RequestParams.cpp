/*
 * Checks the RequestParams readers against a t_GetArray filled by hand: text and integer with
 * their fallbacks, exactInteger with and without a range, conflicting, and how each reader treats
 * a name given more than once. Each data-driven slot has a _data method that builds rows and a
 * partner slot that fetches the columns. The partner inserts the value only when the row says
 * present, then compares what the reader returns. The rows set out the edge cases the readers must
 * keep: absent, empty, a zero byte, out-of-range numbers and non-decimal forms.
 */
#include "RequestParams.h"

#include <QtTest>

#include <limits>

// QtTest runs each private slot in the order it is declared, and it feeds each _data slot's rows
// to the slot of the same name without the suffix.
class tst_RequestParams : public QObject
{
    Q_OBJECT
private slots:
    void text_data();
    void text();
    void integer_data();
    void integer();
    void lastAddedWins();
    void exactInteger_data();
    void exactInteger();
    void conflicting();
    void textGivenTwice();
};

// Each row pairs a stored value with the text expected back. A row with present false leaves the
// name out of the map, so only the fallback can answer.
void tst_RequestParams::text_data()
{
    QTest::addColumn<bool>("present");
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<QString>("expected");
    QTest::newRow("absent takes the fallback") << false << QByteArray() << QStringLiteral("fallback");
    // A value that is present but empty must not fall back: the expected result is an empty
    // QString, not "fallback".
    QTest::newRow("present but empty stays empty") << true << QByteArray("") << QString();
    // The value is given as raw bytes, so this row checks that multi-byte UTF-8 is decoded into
    // the expected characters rather than read as Latin-1.
    QTest::newRow("utf-8") << true << QByteArray("\xc5\x82\xc3\xb3" "d\xc5\xba") << QStringLiteral("łódź");
    // The explicit length of 7 keeps the zero byte and "def" in the array. text is expected to
    // stop at the zero byte and give "abc".
    QTest::newRow("cut at the first zero byte") << true << QByteArray("abc\0def", 7) << QStringLiteral("abc");
}

void tst_RequestParams::text()
{
    QFETCH(bool, present);
    QFETCH(QByteArray, value);
    QFETCH(QString, expected);
    t_GetArray params;
    if (present)
        params.insert("name", value);
    // has() must agree with whether the name was inserted, including when the stored value is
    // empty.
    QCOMPARE(RequestParams::text(params, "name", QStringLiteral("fallback")), expected);
    QCOMPARE(RequestParams::has(params, "name"), present);
}

// These rows use the fallback 7, so only an absent name may give 7. Every present value that is
// not a whole decimal int, the empty one included, is expected to read as 0.
void tst_RequestParams::integer_data()
{
    QTest::addColumn<bool>("present");
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<int>("expected");
    QTest::newRow("absent takes the fallback") << false << QByteArray() << 7;
    QTest::newRow("decimal") << true << QByteArray("42") << 42;
    QTest::newRow("negative") << true << QByteArray("-5") << -5;
    QTest::newRow("not a number is 0") << true << QByteArray("abc") << 0;
    QTest::newRow("empty is 0") << true << QByteArray("") << 0;
    // "0x10" reads as 0, which shows that integer takes no base prefix.
    QTest::newRow("hex is not decimal") << true << QByteArray("0x10") << 0;
    QTest::newRow("trailing garbage is 0") << true << QByteArray("12a") << 0;
    // The literal is split so that "\0" is not joined with "3" into the single octal escape "\03".
    // The length of 4 keeps both bytes after "12".
    QTest::newRow("digits before a zero byte") << true << QByteArray("12\0" "3", 4) << 12;
    // 99999999999 is larger than the int maximum of 2147483647, so the read is expected to give 0
    // rather than a wrapped or clamped value.
    QTest::newRow("out of int range is 0") << true << QByteArray("99999999999") << 0;
}

void tst_RequestParams::integer()
{
    QFETCH(bool, present);
    QFETCH(QByteArray, value);
    QFETCH(int, expected);
    t_GetArray params;
    if (present)
        params.insert("n", value);
    QCOMPARE(RequestParams::integer(params, "n", 7), expected);
}

// After two inserts under "id", text and integer without a fallback argument are both expected to
// return the later value, "2". The extra name "other" must not disturb that.
void tst_RequestParams::lastAddedWins()
{
    t_GetArray params;
    params.insert("id", "1");
    params.insert("id", "2");
    params.insert("other", "x");
    QCOMPARE(RequestParams::text(params, "id"), QStringLiteral("2"));
    QCOMPARE(RequestParams::integer(params, "id"), 2);
}

// The column "read" is the value exactInteger must return, and "expected" is the number it must
// store when read is true. An absent name returns true with the fallback -7. Empty, "abc" and "-"
// return true with 0.
void tst_RequestParams::exactInteger_data()
{
    QTest::addColumn<bool>("present");
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<bool>("read");
    QTest::addColumn<qint64>("expected");

    QTest::newRow("absent takes the fallback") << false << QByteArray() << true << qint64(-7);
    QTest::newRow("empty is no number") << true << QByteArray("") << true << qint64(0);
    QTest::newRow("a word is no number") << true << QByteArray("abc") << true << qint64(0);
    QTest::newRow("a sign alone is no number") << true << QByteArray("-") << true << qint64(0);
    QTest::newRow("decimal") << true << QByteArray("65535") << true << qint64(65535);
    // Blanks around the number, here a space before it and a tab after it, are accepted.
    QTest::newRow("signs and blanks") << true << QByteArray(" -12\t") << true << qint64(-12);
    QTest::newRow("plus") << true << QByteArray("+12") << true << qint64(12);
    QTest::newRow("past 32 bits") << true << QByteArray("4294967306") << true << qint64(4294967306LL);
    // 9223372036854775807 is the qint64 maximum and reads exactly. The row "past 64 bits" is one
    // more than this and must be refused, not clamped.
    QTest::newRow("64-bit top") << true << QByteArray("9223372036854775807") << true
                                << std::numeric_limits<qint64>::max();
    QTest::newRow("64-bit bottom") << true << QByteArray("-9223372036854775808") << true
                                   << std::numeric_limits<qint64>::min();
    QTest::newRow("past 64 bits") << true << QByteArray("9223372036854775808") << false << qint64(0);
    QTest::newRow("far past 64 bits") << true << QByteArray("99999999999999999999999") << false << qint64(0);
    QTest::newRow("below 64 bits") << true << QByteArray("-9223372036854775809") << false << qint64(0);
    QTest::newRow("hex") << true << QByteArray("0x10") << false << qint64(0);
    QTest::newRow("exponent") << true << QByteArray("1e3") << false << qint64(0);
    QTest::newRow("fraction") << true << QByteArray("12.7") << false << qint64(0);
    QTest::newRow("NaN") << true << QByteArray("NaN") << false << qint64(0);
    QTest::newRow("minus infinity") << true << QByteArray("-Infinity") << false << qint64(0);
    QTest::newRow("inf") << true << QByteArray("inf") << false << qint64(0);
    QTest::newRow("digits and a word") << true << QByteArray("12ab") << false << qint64(0);
    QTest::newRow("blank inside") << true << QByteArray("1 2") << false << qint64(0);
    QTest::newRow("two signs") << true << QByteArray("--1") << false << qint64(0);
    // The length of 4 keeps "\0x" in the array, and the read stops at the zero byte, giving 12.
    QTest::newRow("cut at the first zero byte") << true << QByteArray("12\0x", 4) << true << qint64(12);
}

void tst_RequestParams::exactInteger()
{
    QFETCH(bool, present);
    QFETCH(QByteArray, value);
    QFETCH(bool, read);
    QFETCH(qint64, expected);
    t_GetArray params;
    if (present)
        params.insert("n", value);
    // 99 is a sentinel: a refused read must leave the output untouched, so got still holds 99
    // whenever read is false.
    qint64 got = 99;
    QCOMPARE(RequestParams::exactInteger(params, "n", -7, &got), read);
    if (read)
        QCOMPARE(got, expected);
    else
        QCOMPARE(got, qint64(99));
    // A range refuses what lies outside it, and takes its bounds.
    QCOMPARE(RequestParams::exactInteger(params, "n", -7, -12, 65535, &got),
             read && expected >= -12 && expected <= 65535);
}

void tst_RequestParams::conflicting()
{
    // A number given twice is read only when both say the same.
    for (const QByteArray &second : {QByteArray("12"), QByteArray("13"), QByteArray("abc")}) {
        t_GetArray params;
        params.insert("id", "12");
        params.insert("id", second);
        qint64 got = 99;
        QCOMPARE(RequestParams::exactInteger(params, "id", 0, &got), second == "12");
        // A refused pair, "12" with "13" or with "abc", leaves got at the sentinel 99 instead of
        // taking either value.
        QCOMPARE(got, second == "12" ? 12 : 99);
    }

    // conflicting is expected to be false for an absent name, for one value and for the same value
    // given twice. A differing third value makes it true, while a different name stays false.
    t_GetArray params;
    QVERIFY(!RequestParams::conflicting(params, "func"));
    params.insert("func", "readRegisters");
    QVERIFY(!RequestParams::conflicting(params, "func"));
    params.insert("func", "readRegisters");
    QVERIFY(!RequestParams::conflicting(params, "func"));
    params.insert("func", "writeRegisters");
    QVERIFY(RequestParams::conflicting(params, "func"));
    params.insert("other", "x");
    QVERIFY(!RequestParams::conflicting(params, "other"));
}

// A text given twice is one only when both say the same; the refusal is never cleared, so one
// flag serves all the texts of a call.
void tst_RequestParams::textGivenTwice()
{
    t_GetArray params;
    params.insert("type", "int");
    params.insert("type", "int");
    params.insert("list", "[1]");
    params.insert("list", "[2]");
    bool refused = false;
    QCOMPARE(RequestParams::text(params, "type", QStringLiteral("x"), &refused), QStringLiteral("int"));
    QCOMPARE(RequestParams::raw(params, "type", &refused), QByteArray("int"));
    QCOMPARE(RequestParams::text(params, "absent", QStringLiteral("x"), &refused), QStringLiteral("x"));
    QVERIFY(!refused);
    // "list" holds "[1]" and "[2]", so text gives the fallback "x" and sets the shared flag.
    QCOMPARE(RequestParams::text(params, "list", QStringLiteral("x"), &refused), QStringLiteral("x"));
    QVERIFY(refused);
    QCOMPARE(RequestParams::text(params, "type", QStringLiteral("x"), &refused), QStringLiteral("int"));
    QVERIFY(refused);
    bool rawRefused = false;
    // raw has no fallback argument, so a refused raw read gives an empty QByteArray. It sets its
    // own flag, which starts false.
    QCOMPARE(RequestParams::raw(params, "list", &rawRefused), QByteArray());
    QVERIFY(rawRefused);
}

// QTEST_APPLESS_MAIN creates no application object; these static readers need none.
QTEST_APPLESS_MAIN(tst_RequestParams)
#include "tst_RequestParams.moc"
