// The walk's contract, case by case: rows come in the engine's order of dateTime; the walk gives
// one time stamp per value that GROUP BY keeps apart, and per list position the average value and
// flag as AVG gives them, with the flag taken to the nearest integer.
#include "ArchiveWalk.h"

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QtTest>

#include <limits>

namespace {

// One time stamp as the walk gives it: "dateTime|cells", a cell per position written
// "value/flag/rounded", with "-" for a missing value or flag.
QString describe(const ArchiveWalk &walk, int count)
{
    // Builds one cell per position up to count, whether or not the walk filled it.
    QStringList cells;
    for (int k = 0; k < count; ++k) {
        // Seventeen significant digits show round-off in the average, e.g. 0.20000000000000004
        // rather than 0.2.
        const QString value = walk.hasValue(k) ? QString::number(walk.value(k), 'g', 17) : QStringLiteral("-");
        const QString flag = walk.hasFlag(k) ? QString::number(walk.flag(k), 'g', 17) : QStringLiteral("-");
        // The rounded flag is printed even without a flag, where it reads 0.
        cells << value + QLatin1Char('/') + flag + QLatin1Char('/') + QString::number(walk.roundedFlag(k));
    }
    // A NULL dateTime comes out as an empty string, so its line starts with the bar.
    return walk.dateTime() + QLatin1Char('|') + cells.join(QLatin1Char(' '));
}

} // namespace

class tst_ArchiveWalk : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void walk_data();
    void walk();
    void sameTimeStamp_data();
    void sameTimeStamp();

private:
    // A named connection keeps this test's database apart from the default one.
    QString m_connection = QStringLiteral("tst_ArchiveWalk");
};

void tst_ArchiveWalk::initTestCase()
{
    // An in-memory SQLite database that lasts as long as the connection stays open; walk() empties
    // the table for each row.
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_connection);
    db.setDatabaseName(QStringLiteral(":memory:"));
    QVERIFY(db.open());
    QSqlQuery query(db);
    // The archive's own column types: dateTime of numeric affinity keeps numbers, texts and blobs.
    QVERIFY(query.exec(QStringLiteral("CREATE TABLE rows (idParameter INTEGER, value DOUBLE, flag SMALLINT, "
                                      "dateTime DATETIME)")));
}

void tst_ArchiveWalk::cleanupTestCase()
{
    // Drops the named connection once every test has run.
    QSqlDatabase::removeDatabase(m_connection);
}

void tst_ArchiveWalk::walk_data()
{
    QTest::addColumn<QString>("rows");         // VALUES of (idParameter, value, flag, dateTime)
    QTest::addColumn<QList<qint64>>("ids");    // the id shown at each position
    QTest::addColumn<QStringList>("expected"); // describe() of each time stamp

    const QList<qint64> one{1};
    // The three values are summed in row order: 0.1+0.2 gives 0.30000000000000004, adding 0.3
    // gives 0.6000000000000001, and dividing by 3 gives 0.20000000000000004.
    QTest::newRow("rows of one time stamp averaged in row order")
        << "(1, 0.1, 0, 'a'), (1, 0.2, 0, 'a'), (1, 0.3, 0, 'a'), (1, 4, 0, 'b')" << one
        << QStringList{"a|0.20000000000000004/0/0", "b|4/0/0"};
    // At 'a' the value comes only from the second row (6) and the flag only from the first (2);
    // 'b' has neither, so its rounded flag reads 0.
    QTest::newRow("NULL values and flags take no part")
        << "(1, NULL, 2, 'a'), (1, 6, NULL, 'a'), (1, NULL, NULL, 'b')" << one << QStringList{"a|6/2/2", "b|-/-/0"};
    // positions maps id 2 to {0, 3}, 1 to {1} and 8 to {2}; id 8 has no rows, so position 2 stays
    // empty, and the row for id 3 is ignored.
    QTest::newRow("positions: an id twice, an id without rows, rows of an id not shown")
        << "(1, 5, 0, 'a'), (2, 7, 4, 'a'), (3, 9, 0, 'a')" << QList<qint64>{2, 1, 8, 2}
        << QStringList{"a|7/4/4 5/0/0 -/-/0 7/4/4"};
    // SQLite sorts NULL first, then numbers by value, then texts, then blobs; both NULL rows form
    // one time stamp, averaging 4 and 6 to 5.
    QTest::newRow("NULL, numbers, texts, blobs: each its own time stamp, in the engine's order")
        << "(1, 1, 0, X'7A'), (1, 2, 0, '2023-11-14 22:05:30'), (1, 3, 0, 2.5), (1, 4, 0, NULL), (1, 5, 0, 1), "
           "(1, 6, 0, NULL)"
        << one << QStringList{"|5/0/0", "1|5/0/0", "2.5|3/0/0", "2023-11-14 22:05:30|2/0/0", "z|1/0/0"};
    // Both read as "1" but differ in storage class, which GROUP BY keeps apart.
    QTest::newRow("the integer 1 and the blob X'31' are two time stamps")
        << "(1, 1, 0, 1), (1, 3, 0, X'31')" << one << QStringList{"1|1/0/0", "1|3/0/0"};
    QTest::newRow("the text 'a' and the blob X'61' are two time stamps")
        << "(1, 1, 0, 'a'), (1, 3, 0, X'61')" << one << QStringList{"a|1/0/0", "a|3/0/0"};
    // At 'a', +inf plus -inf is NaN, which AVG gives as NULL; at 'b' two +inf average to inf.
    QTest::newRow("+inf and -inf average to NULL")
        << "(1, 9e999, 0, 'a'), (1, -9e999, 0, 'a'), (1, 9e999, 0, 'b'), (1, 9e999, 0, 'b')" << one
        << QStringList{"a|-/0/0", "b|inf/0/0"};
    QTest::newRow("flags of +inf and -inf average to NULL, which reads 0")
        << "(1, 5, 9e999, 'a'), (1, 5, -9e999, 'a')" << one << QStringList{"a|5/-/0"};
    // Flags outside int's range are clamped to INT_MAX or INT_MIN, infinity included.
    QTest::newRow("a flag beyond int takes the nearest end")
        << "(1, 5, 1e300, 'a'), (1, 5, -1e300, 'b'), (1, 5, 4294967302, 'c'), (1, 5, 9e999, 'd'), "
           "(1, 5, 2147483647, 'e'), (1, 5, -2147483648, 'f')"
        << one
        << QStringList{"a|5/1.0000000000000001e+300/2147483647",
                       "b|5/-1.0000000000000001e+300/-2147483648",
                       "c|5/4294967302/2147483647",
                       "d|5/inf/2147483647",
                       "e|5/2147483647/2147483647",
                       "f|5/-2147483648/-2147483648"};
    // Halves round toward +infinity: 0.5 to 1, -0.5 to 0, 5.5 to 6, -1.5 to -1.
    QTest::newRow("halves round upwards")
        << "(1, 1, 0, 'a'), (1, 1, 1, 'a'), (1, 1, -1, 'b'), (1, 1, 0, 'b'), (1, 1, 5, 'c'), (1, 1, 6, 'c'), "
           "(1, 1, -2, 'd'), (1, 1, -1, 'd')"
        << one << QStringList{"a|1/0.5/1", "b|1/-0.5/0", "c|1/5.5/6", "d|1/-1.5/-1"};
    // With no rows, the first next() already returns false.
    QTest::newRow("no rows") << "" << one << QStringList{};
}

void tst_ArchiveWalk::walk()
{
    QFETCH(QString, rows);
    QFETCH(QList<qint64>, ids);
    QFETCH(QStringList, expected);

    QSqlDatabase db = QSqlDatabase::database(m_connection);
    QSqlQuery query(db);
    QVERIFY(query.exec(QStringLiteral("DELETE FROM rows")));
    // An empty VALUES list would make the INSERT invalid, so the insert is skipped.
    if (!rows.isEmpty())
        QVERIFY2(query.exec(QStringLiteral("INSERT INTO rows (idParameter, value, flag, dateTime) VALUES ") + rows),
                 qPrintable(query.lastError().text()));
    // Each id maps to every position that shows it, so an id listed twice is filled at both
    // positions.
    QHash<qint64, QVector<int>> positions;
    for (int k = 0; k < ids.size(); ++k)
        positions[ids.at(k)].append(k);
    query.setForwardOnly(true);
    // Casting to REAL hands the walk doubles. The extra column from textBytesSql accompanies
    // dateTime. Ordering by rowid inside a time stamp keeps insertion order, which the row-order
    // averages above depend on.
    QVERIFY(query.exec(QStringLiteral("SELECT dateTime, idParameter, CAST(value AS REAL), CAST(flag AS REAL), ") +
                       SqlValueOrder::textBytesSql(QStringLiteral("dateTime")) +
                       QStringLiteral(" FROM rows ORDER BY dateTime, rowid")));
    ArchiveWalk walk(&query, positions, ids.size());
    QStringList got;
    while (walk.next())
        got << describe(walk, ids.size());
    QCOMPARE(got, expected);
    // Once the rows are done, next() stays false.
    QVERIFY(!walk.next());
}

void tst_ArchiveWalk::sameTimeStamp_data()
{
    QTest::addColumn<QString>("a"); // SQL literals, read back through the driver
    QTest::addColumn<QString>("b");
    QTest::addColumn<bool>("same");

    QTest::newRow("NULL, NULL") << "NULL"
                                << "NULL" << true;
    QTest::newRow("NULL, empty text") << "NULL"
                                      << "''" << false;
    QTest::newRow("one text") << "'2023-11-14 22:05:30'"
                              << "'2023-11-14 22:05:30'" << true;
    QTest::newRow("texts differing in case") << "'a'"
                                             << "'A'" << false;
    QTest::newRow("integer and real of one value") << "1"
                                                   << "1.0" << true;
    // 9007199254740993 is 2^53+1, which no double holds; GROUP BY compares the integer with the
    // real exactly, so comparing both as doubles would wrongly merge them.
    QTest::newRow("integer and real beside it") << "9007199254740993"
                                                << "9007199254740992.0" << false;
    QTest::newRow("integer and text of one reading") << "1"
                                                     << "'1'" << false;
    QTest::newRow("integer and blob of one reading") << "1"
                                                     << "X'31'" << false;
    QTest::newRow("text and blob of one reading") << "'a'"
                                                  << "X'61'" << false;
    // QString::fromUtf8 turns each invalid byte into U+FFFD, so both texts decode alike; only
    // their bytes tell them apart.
    QTest::newRow("texts of bytes that are no UTF-8") << "CAST(X'61FF' AS TEXT)"
                                                      << "CAST(X'61FE' AS TEXT)" << false;
    QTest::newRow("texts of U+FFFE and U+FFFF") << "CAST(X'61EFBFBE' AS TEXT)"
                                                << "CAST(X'61EFBFBF' AS TEXT)" << false;
    QTest::newRow("one text of bytes that are no UTF-8") << "CAST(X'61FF' AS TEXT)"
                                                         << "CAST(X'61FF' AS TEXT)" << true;
    QTest::newRow("one blob") << "X'0001'"
                              << "X'0001'" << true;
    QTest::newRow("empty blob and NULL") << "X''"
                                         << "NULL" << false;
    QTest::newRow("empty blob and empty text") << "X''"
                                               << "''" << false;
}

void tst_ArchiveWalk::sameTimeStamp()
{
    QFETCH(QString, a);
    QFETCH(QString, b);
    QFETCH(bool, same);

    QSqlQuery query(QSqlDatabase::database(m_connection));
    // The engine's own answer beside the expected one: the table is checked, not only the walk.
    QVERIFY(query.exec(QStringLiteral("SELECT %1, %2, (SELECT COUNT(*) FROM (SELECT x FROM (SELECT %1 AS x "
                                      "UNION ALL SELECT %2) GROUP BY x)), %3, %4")
                           .arg(a, b, SqlValueOrder::textBytesSql(a), SqlValueOrder::textBytesSql(b))));
    QVERIFY(query.next());
    // The engine's own grouping must agree with the row's expectation.
    QCOMPARE(query.value(2).toInt() == 1, same);
    const SqlValueOrder::Value first = SqlValueOrder::read(query, 0, 3);
    const SqlValueOrder::Value second = SqlValueOrder::read(query, 1, 4);
    // The comparison must give the same answer in both orders.
    QCOMPARE(ArchiveWalk::sameTimeStamp(first, second), same);
    QCOMPARE(ArchiveWalk::sameTimeStamp(second, first), same);
}

QTEST_GUILESS_MAIN(tst_ArchiveWalk)

#include "tst_ArchiveWalk.moc"
