/*
 * Checks the ArchiveText writer through Qt Test's data-driven slots: each _data slot fills a table
 * and its partner slot runs once per row, comparing what a fresh writer yields against the
 * expected bytes. Where the output must agree with Qt's own formatting of numbers and times, that
 * is compared too, so the table rows themselves are checked. The appends case drives one writer
 * through a script of steps while keeping a shadow QByteArray of every byte it should hold. After
 * each step it requires that what went to a device plus what the writer still holds equals that
 * shadow. No state is shared between slots.
 */
#include "ArchiveText.h"

#include <QBuffer>
#include <QtTest>

#include <cmath>
#include <limits>

// The writer of archive replies: what goes in comes out byte for byte, in order, whatever the
// pieces it is kept in; numbers and texts take the forms the replies have always had.
class tst_ArchiveText : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls each slot with a matching _data slot once for every row that _data adds, under
    // the row's name.
    void numbers_data();
    void numbers();
    void jsonNumbers_data();
    void jsonNumbers();
    void jsonText_data();
    void jsonText();
    void utf8_data();
    void utf8();
    void reportTime_data();
    void reportTime();
    void appends_data();
    void appends();
    void cells_data();
    void cells();
};

void tst_ArchiveText::numbers_data()
{
    QTest::addColumn<double>("value");
    QTest::addColumn<QByteArray>("text");

    QTest::newRow("zero") << 0.0 << QByteArray("0");
    // Negative zero must come out without a sign.
    QTest::newRow("negative zero") << -0.0 << QByteArray("0");
    QTest::newRow("one") << 1.0 << QByteArray("1");
    QTest::newRow("minus one") << -1.0 << QByteArray("-1");
    QTest::newRow("tenth") << 0.1 << QByteArray("0.1");
    QTest::newRow("half, negative") << -0.5 << QByteArray("-0.5");
    QTest::newRow("fraction") << 123.456 << QByteArray("123.456");
    QTest::newRow("32-bit maximum") << 4294967295.0 << QByteArray("4294967295");
    // Up to five trailing zeros before the point stay as digits; six switch to the exponent form
    // with a two-digit exponent, as the next rows show for longer numbers too.
    QTest::newRow("five zeros") << 100000.0 << QByteArray("100000");
    QTest::newRow("six zeros") << 1000000.0 << QByteArray("1e+06");
    QTest::newRow("digits then five zeros") << 123400000.0 << QByteArray("123400000");
    QTest::newRow("digits then six zeros") << 1234000000.0 << QByteArray("1.234e+09");
    // Three zeros after the point stay plain, four switch to the exponent form.
    QTest::newRow("three places before") << 0.0001 << QByteArray("0.0001");
    QTest::newRow("four places before") << 0.00001 << QByteArray("1e-05");
    // The shortest digits that read back to the same double, here sixteen threes.
    QTest::newRow("shortest round trip") << 1.0 / 3 << QByteArray("0.3333333333333333");
    QTest::newRow("beyond 15 digits") << 1e16 << QByteArray("1e+16");
    QTest::newRow("large") << 1e300 << QByteArray("1e+300");
    QTest::newRow("small") << -2.5e-300 << QByteArray("-2.5e-300");
    // At 23 characters this is the longest text in the table, so the kNumberBytes buffer in
    // numbers() must take at least that.
    QTest::newRow("largest") << std::numeric_limits<double>::max() << QByteArray("1.7976931348623157e+308");
    QTest::newRow("smallest subnormal") << std::numeric_limits<double>::denorm_min() << QByteArray("5e-324");
    // Non-finite values are written in lower case, and NaN carries no sign.
    QTest::newRow("nan") << std::nan("") << QByteArray("nan");
    QTest::newRow("infinity") << std::numeric_limits<double>::infinity() << QByteArray("inf");
    QTest::newRow("minus infinity") << -std::numeric_limits<double>::infinity() << QByteArray("-inf");
}

void tst_ArchiveText::numbers()
{
    QFETCH(double, value);
    QFETCH(QByteArray, text);

    // formatNumber fills out and returns the count it wrote, so the QByteArray is built from that
    // length and needs no terminator.
    char out[ArchiveText::kNumberBytes];
    QCOMPARE(QByteArray(out, ArchiveText::formatNumber(value, out)), text);
    // The form Qt gives the same number, which the replies had before they were written here.
    if (std::isfinite(value) && value != 0)
        QCOMPARE(text, QString::number(value, 'g', QLocale::FloatingPointShortest).toLatin1());
    // The appending form must give the same bytes as formatNumber.
    ArchiveText writer;
    writer.appendNumber(value);
    QCOMPARE(writer.take(), text);
}

void tst_ArchiveText::jsonNumbers_data()
{
    QTest::addColumn<double>("value");
    QTest::addColumn<QByteArray>("text");

    QTest::newRow("finite") << 2.5 << QByteArray("2.5");
    // JSON has no form for NaN or the infinities, so each becomes the literal null.
    QTest::newRow("nan") << std::nan("") << QByteArray("null");
    QTest::newRow("infinity") << std::numeric_limits<double>::infinity() << QByteArray("null");
    QTest::newRow("minus infinity") << -std::numeric_limits<double>::infinity() << QByteArray("null");
}

void tst_ArchiveText::jsonNumbers()
{
    QFETCH(double, value);
    QFETCH(QByteArray, text);

    ArchiveText writer;
    writer.appendJsonNumber(value);
    QCOMPARE(writer.take(), text);
}

void tst_ArchiveText::jsonText_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("written");

    // Only the escaped body is written, with no surrounding quotes.
    QTest::newRow("plain") << QStringLiteral("2024-01-01 10:00:00") << QByteArray("2024-01-01 10:00:00");
    QTest::newRow("empty") << QString() << QByteArray();
    // Each quote and backslash gains a backslash, so the five characters a"b\c become seven bytes.
    QTest::newRow("quote and backslash") << QStringLiteral("a\"b\\c") << QByteArray("a\\\"b\\\\c");
    QTest::newRow("named controls") << QStringLiteral("\n\r\t\b\f") << QByteArray("\\n\\r\\t\\b\\f");
    QTest::newRow("other controls") << QString::fromLatin1("\x01\x1f\x7f", 3) << QByteArray("\\u0001\\u001f\\u007f");
    // An embedded zero character is escaped, not dropped or taken as an end.
    QTest::newRow("zero character") << QString(QChar(0)) << QByteArray("\\u0000");
    // Latin-1 characters go out as single bytes, not as UTF-8.
    QTest::newRow("Latin-1") << QString::fromLatin1("\xe9\xff") << QByteArray("\xe9\xff");
    // Characters beyond Latin-1 cannot be written as single bytes and come out as question marks.
    QTest::newRow("beyond Latin-1") << QString::fromUtf8("\xe2\x82\xac\xf0\x9f\x98\x80") << QByteArray("???");
}

void tst_ArchiveText::jsonText()
{
    QFETCH(QString, text);
    QFETCH(QByteArray, written);

    ArchiveText writer;
    writer.appendJsonText(text);
    // size() must already count the escaped length before take(), e.g. 7 for the
    // quote-and-backslash row.
    QCOMPARE(writer.size(), qint64(written.size()));
    QCOMPARE(writer.take(), written);
}

void tst_ArchiveText::utf8_data()
{
    QTest::addColumn<QString>("text");

    QTest::newRow("ASCII") << QStringLiteral("2024-01-01 10:00:00");
    QTest::newRow("empty") << QString();
    QTest::newRow("Latin-1") << QString::fromLatin1("caf\xe9");
    // A character that needs a pair of UTF-16 units must still match QString::toUtf8.
    QTest::newRow("beyond the plane") << QString::fromUtf8("x\xf0\x9f\x98\x80y");
}

void tst_ArchiveText::utf8()
{
    QFETCH(QString, text);

    ArchiveText writer;
    writer.appendUtf8(text);
    QCOMPARE(writer.take(), text.toUtf8());
}

void tst_ArchiveText::reportTime_data()
{
    QTest::addColumn<qint64>("unixTime");
    QTest::addColumn<QByteArray>("text");

    QTest::newRow("epoch") << qint64(0) << QByteArray("01.01.1970 00:00:00");
    // Checks that the date math handles a leap year whose year is divisible by 400.
    QTest::newRow("leap day") << qint64(951825599) << QByteArray("29.02.2000 11:59:59");
    QTest::newRow("end of a year") << qint64(1704067199) << QByteArray("31.12.2023 23:59:59");
    QTest::newRow("last second of 9999") << qint64(253402300799LL) << QByteArray("31.12.9999 23:59:59");
    // Outside the civil calendar's fast path the text is Qt's.
    QTest::newRow("before the epoch") << qint64(-1) << QByteArray("31.12.1969 23:59:59");
}

void tst_ArchiveText::reportTime()
{
    QFETCH(qint64, unixTime);
    QFETCH(QByteArray, text);

    // The writer's text and Qt's UTC formatting must both equal the row.
    QCOMPARE(ArchiveText::reportTime(unixTime), text);
    QCOMPARE(text, QDateTime::fromSecsSinceEpoch(unixTime, Qt::UTC).toString(QStringLiteral("dd.MM.yyyy hh:mm:ss")).toLatin1());
}

// Operations on a writer, each one letter and its argument: "a<n>": append n bytes; "c<n>": append
// n single characters; "e": append nothing; "t<n>": append another writer holding n bytes; "w":
// write what is held to a device and empty the writer.
void tst_ArchiveText::appends_data()
{
    QTest::addColumn<QStringList>("steps");

    QTest::newRow("nothing") << QStringList{};
    QTest::newRow("nothing appended to a new writer") << QStringList{"e", "e"};
    QTest::newRow("nothing between bytes") << QStringList{"e", "a3", "e", "c2", "e"};
    QTest::newRow("nothing after a write") << QStringList{"a10", "w", "e", "a5"};
    QTest::newRow("an empty writer appended") << QStringList{"t0", "a4", "t0"};
    // A full piece of 65536 bytes followed by one more character, so the next byte must start
    // correctly after a piece that is exactly full.
    QTest::newRow("first piece filled exactly") << QStringList{"a65536", "c1"};
    QTest::newRow("across the first piece") << QStringList{"a65000", "a1000", "c700"};
    // A single append far larger than one piece.
    QTest::newRow("larger than a piece at once") << QStringList{"a3", "a2500000", "c3"};
    QTest::newRow("many pieces of characters") << QStringList{"c3000000"};
    QTest::newRow("writers in a row") << QStringList{"a100", "t70000", "c5", "t2000000", "a1"};
    // Writes in between must leave the writer empty and keep the order across what was written and
    // what follows.
    QTest::newRow("written out in between") << QStringList{"a1500000", "w", "a1200000", "c7", "w", "a9"};
}

void tst_ArchiveText::appends()
{
    QFETCH(QStringList, steps);

    // Distinct bytes at every position, so that a piece out of place or twice shows.
    qint64 counter = 0;
    // Letters cycle with period 23, which divides no power of two (65536 % 23 is 9), so a piece
    // moved, lost or repeated changes the bytes where it lands.
    auto bytes = [&counter](int n) {
        QByteArray out(n, '\0');
        for (int i = 0; i < n; ++i)
            out[i] = char('a' + (counter++ % 23));
        return out;
    };
    ArchiveText writer;
    QByteArray expected;
    QByteArray device;
    QBuffer buffer(&device);
    QVERIFY(buffer.open(QIODevice::WriteOnly));
    for (const QString &step : steps) {
        // For the steps without a number, mid(1) is empty and toInt gives 0.
        const int n = step.mid(1).toInt();
        switch (step.at(0).toLatin1()) {
        case 'a': {
            const QByteArray b = bytes(n);
            writer.append(b.constData(), b.size());
            expected += b;
            break;
        }
        case 'c': {
            const QByteArray b = bytes(n);
            for (const char c : b)
                writer.append(c);
            expected += b;
            break;
        }
        case 'e':
            // Three ways of appending nothing; expected is left unchanged, so any of them adding a
            // byte fails the check below.
            writer.append(expected.constData(), 0);
            writer.append(QByteArray());
            writer.appendLiteral("");
            break;
        case 't': {
            ArchiveText other;
            const QByteArray b = bytes(n);
            other.append(b.constData(), b.size());
            // other is moved in; afterwards it must be empty and take() on it must give nothing,
            // so its bytes are not held twice.
            writer.appendText(std::move(other));
            QCOMPARE(other.size(), qint64(0));
            QCOMPARE(other.take(), QByteArray());
            expected += b;
            break;
        }
        case 'w':
            // After a write, the device holds every byte appended so far and the writer holds
            // none.
            QVERIFY(writer.writeTo(&buffer));
            QCOMPARE(writer.size(), qint64(0));
            QCOMPARE(device, expected);
            break;
        default:
            QFAIL("unknown step");
        }
        // The invariant after every step: nothing is lost or doubled between the device and the
        // writer.
        QCOMPARE(qint64(device.size()) + writer.size(), qint64(expected.size()));
    }
    // What remains follows what was written, and take() empties the writer, so a second take gives
    // nothing.
    QCOMPARE(device + writer.take(), expected);
    QCOMPARE(writer.size(), qint64(0));
    QCOMPARE(writer.take(), QByteArray());
}

void tst_ArchiveText::cells_data()
{
    QTest::addColumn<int>("roundedFlag");
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<QByteArray>("cell");

    // Flag 0 passes the value through unchanged, and an empty value gives an empty cell.
    QTest::newRow("good value") << 0 << QByteArray("1.5") << QByteArray("1.5");
    QTest::newRow("good, no value") << 0 << QByteArray() << QByteArray();
    // Flag 2 marks the cell with dashes and drops the value.
    QTest::newRow("invalid marker") << 2 << QByteArray("7") << QByteArray("---");
    // Every other flag, negative or at the top of int's range, gives question marks whatever the
    // value.
    QTest::newRow("failure") << 4 << QByteArray("7") << QByteArray("???");
    QTest::newRow("session break") << 6 << QByteArray("0") << QByteArray("???");
    QTest::newRow("negative") << -1 << QByteArray("7") << QByteArray("???");
    QTest::newRow("beyond int, clamped") << std::numeric_limits<int>::max() << QByteArray("7") << QByteArray("???");
}

void tst_ArchiveText::cells()
{
    QFETCH(int, roundedFlag);
    QFETCH(QByteArray, value);
    QFETCH(QByteArray, cell);

    // On a new writer too: an empty cell comes before any piece exists.
    ArchiveText writer;
    writer.appendCell(roundedFlag, value.constData(), value.size());
    QCOMPARE(writer.take(), cell);
}

// Builds main with a QCoreApplication, so the test needs no GUI; the moc include below is required
// because the Q_OBJECT class lives in this .cpp file.
QTEST_GUILESS_MAIN(tst_ArchiveText)
#include "tst_ArchiveText.moc"
