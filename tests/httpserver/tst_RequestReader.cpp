/*
 * Checks RequestReader, which reads parameters from a t_GetArray built by requestPairs from
 * "name=value" strings and carries a refusal tag given at construction. In reads(), each of the
 * three reads uses a fresh reader, so a refusal from one read cannot mark the next. The results
 * are joined into one string per row for a single comparison. firstRefusalKept checks that
 * whichever refusal comes first, from a read or from refuse(), is the one refusal() reports.
 */
#include "RequestReader.h"
#include "RequestPairs.h"

#include <QtTest>

// One rule for every call's parameters: texts, a name given twice, numbers exact or refused, and
// the first refusal kept.
class tst_RequestReader : public QObject
{
    Q_OBJECT
private slots:
    void reads_data();
    void reads();
    void firstRefusalKept();
};

namespace {

// A short name for requestPairs, which turns the row's pair strings into the map the readers take.
t_GetArray params(const QByteArrayList &pairs) { return requestPairs(pairs); }

} // namespace

// Each row reads "a" as a text, a raw value and a number in [-5, 5] (fallback 3): "text|raw|number",
// "!" after a read that refused.
void tst_RequestReader::reads_data()
{
    QTest::addColumn<QByteArrayList>("pairs");
    QTest::addColumn<QString>("read");

    // With no pairs, the results "fb", "FB" and 3 show that each read answered with its own
    // fallback.
    QTest::newRow("absent: the fallbacks") << QByteArrayList{} << QStringLiteral("fb|FB|3");
    // "a=" gives an empty value. text and raw return it instead of their fallbacks, and integer
    // gives 0 without refusing.
    QTest::newRow("empty stays empty, and reads as the number 0") << QByteArrayList{"a="} << QStringLiteral("||0");
    QTest::newRow("a number") << QByteArrayList{"a=-4"} << QStringLiteral("-4|-4|-4");
    QTest::newRow("blanks around a number") << QByteArrayList{"a= 2 "} << QStringLiteral(" 2 | 2 |2");
    // The length of 5 keeps the zero byte and "x". text and integer stop at the zero byte, while
    // raw returns all three value bytes, which reads() prints as "\0".
    QTest::newRow("up to the zero byte, the raw value whole")
        << QByteArrayList{QByteArray("a=1\0x", 5)} << QStringLiteral("1|1\\0x|1");
    QTest::newRow("given twice alike") << QByteArrayList{"a=1", "a=1"} << QStringLiteral("1|1|1");
    QTest::newRow("given twice differently: each read refused")
        << QByteArrayList{"a=1", "a=2"} << QStringLiteral("fb!|FB!|3!");
    // 6 is a valid number but lies outside [-5, 5], so integer returns the fallback 3 and refuses,
    // while text and raw still give "6".
    QTest::newRow("beyond the range") << QByteArrayList{"a=6"} << QStringLiteral("6|6|3!");
    QTest::newRow("a fraction") << QByteArrayList{"a=1.5"} << QStringLiteral("1.5|1.5|3!");
    QTest::newRow("an exponent") << QByteArrayList{"a=1e0"} << QStringLiteral("1e0|1e0|3!");
    QTest::newRow("hex") << QByteArrayList{"a=0x1"} << QStringLiteral("0x1|0x1|3!");
    QTest::newRow("NaN") << QByteArrayList{"a=NaN"} << QStringLiteral("NaN|NaN|3!");
    // "abc" reads as 0 without a refusal, unlike "1.5", "1e0", "0x1" or "NaN", which each refuse.
    QTest::newRow("no number at all reads as 0") << QByteArrayList{"a=abc"} << QStringLiteral("abc|abc|0");
    QTest::newRow("past 64 bits") << QByteArrayList{"a=99999999999999999999"}
                                  << QStringLiteral("99999999999999999999|99999999999999999999|3!");
}

void tst_RequestReader::reads()
{
    QFETCH(QByteArrayList, pairs);
    QFETCH(QString, read);
    const t_GetArray map = params(pairs);
    QString got;
    // mark appends "!" only when that reader has refused, so each part of the string carries its
    // own read's flag.
    auto mark = [](const RequestReader &r) { return r.refused() ? QStringLiteral("!") : QString(); };
    {
        RequestReader r(map, "no");
        got += r.text("a", QStringLiteral("fb"));
        got += mark(r);
    }
    {
        RequestReader r(map, "no");
        // Replacing the zero byte with the two characters "\0" makes it visible in the compared
        // string. fromLatin1 maps each byte to one character.
        got += QLatin1Char('|') + QString::fromLatin1(r.raw("a", "FB").replace('\0', "\\0"));
        got += mark(r);
    }
    {
        RequestReader r(map, "no");
        got += QLatin1Char('|') + QString::number(r.integer("a", 3, -5, 5));
        got += mark(r);
        // refusal() returns the construction tag "no" only after a refusal, and an empty array
        // otherwise.
        QCOMPARE(r.refusal(), r.refused() ? QByteArray("no") : QByteArray());
    }
    QCOMPARE(got, read);
}

void tst_RequestReader::firstRefusalKept()
{
    const t_GetArray map = params({"a=1", "a=2", "b=x"});
    RequestReader r(map, "list");
    QVERIFY(!r.refused());
    QCOMPARE(r.text("b"), QStringLiteral("x"));
    QVERIFY(!r.refused());
    // The reader has not refused yet, so "grouping" becomes the kept refusal. The refused read of
    // the conflicting "a" that follows does not replace it.
    r.refuse("grouping");
    QCOMPARE(r.text("a", QStringLiteral("fb")), QStringLiteral("fb"));
    QCOMPARE(r.refusal(), QByteArray("grouping"));

    RequestReader s(map, "list");
    // The conflicting "a" refuses first, so the construction tag "list" stays, and the later
    // refuse("grouping") does not replace it.
    s.integer("a");
    s.refuse("grouping");
    QCOMPARE(s.refusal(), QByteArray("list"));
}

// QTEST_GUILESS_MAIN runs the tests under a QCoreApplication, without a GUI.
QTEST_GUILESS_MAIN(tst_RequestReader)

#include "tst_RequestReader.moc"
