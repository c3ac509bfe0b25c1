// The archive reads on rows that a file not written by the program may hold (time stamps of
// every form the engine's date functions read, NULL, numbers and blobs as time stamps, texts,
// blobs and infinities as values, flags beyond any integer) answer as the engine answers on the
// same rows. The references are statements run here on the same file; they share nothing with
// the reads they check.
#include "ArchiveManager.h"
#include "RequestPairs.h"
#include "ArchiveCalls.h"
#include "Database.h"
#include "SchemaCatalogue.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {

// Lets each test pass its key=value pairs in one call; the result is handed to reportOf, gridOf
// and csvOf together with an ArchiveManager.
t_GetArray request(const QByteArrayList &pairs) { return requestPairs(pairs); }

// An interval of a report reply for parameter 1: "from-to min@time max@time avg".
QStringList intervals(const QByteArray &reply)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(reply, &error);
    // A reply that is no JSON array yields a one-item list holding the raw reply, so a failing
    // QCOMPARE prints what the program answered instead of an empty list.
    if (!document.isArray())
        return {QStringLiteral("no list: ") + QString::fromLatin1(reply)};
    QStringList out;
    for (const QJsonValue &v : document.array()) {
        const QJsonObject o = v.toObject();
        // toVariant().toString() writes a JSON number and a JSON string alike, so 2.5 reads as
        // "2.5" either way; a missing key gives an empty text.
        auto text = [&o](const char *key) { return o.value(QLatin1String(key)).toVariant().toString(); };
        out << text("timeRangeFrom") + QLatin1Char('-') + text("timeRangeTo") + QStringLiteral(" min=") +
                   text("minValue_1") + QLatin1Char('@') + text("minDateTime_1") + QStringLiteral(" max=") +
                   text("maxValue_1") + QLatin1Char('@') + text("maxDateTime_1") + QStringLiteral(" avg=") +
                   text("avg_1");
    }
    return out;
}

QJsonObject object(const QByteArray &reply)
{
    // A reply that is no JSON object gives an empty object, so later value() lookups return
    // undefined and the comparisons fail instead of crashing.
    return QJsonDocument::fromJson(reply).object();
}

// The engine's average flag taken to the nearest integer, halves upwards, written out in SQL;
// an average beyond any small flag is simply "other".
QString roundedFlagSql(const QString &average)
{
    // %1 is pasted as SQL text, so the AVG expression is evaluated in each arm. Average 2.25 gives
    // 2.75, in [2,3), so 2; average 3 gives 3.5, in no range, so 1; an infinite average also falls
    // to ELSE 1.
    return QStringLiteral("CASE WHEN %1 IS NULL THEN 0 WHEN %1 + 0.5 >= 0 AND %1 + 0.5 < 1 THEN 0 "
                          "WHEN %1 + 0.5 >= 2 AND %1 + 0.5 < 3 THEN 2 WHEN %1 + 0.5 >= 6 AND %1 + 0.5 < 7 THEN 6 "
                          "ELSE 1 END")
        .arg(average);
}

} // namespace

// Every slot works on the one SQLite file set up in initTestCase; each *_data slot feeds its test
// slot once per row, and setRows replaces the archive before each check.
class tst_ArchiveEngineAnswers : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void reportTimeOrder_data();
    void reportTimeOrder();
    void reportMinimumAsMin();
    void gridAndCsvAsPivot_data();
    void gridAndCsvAsPivot();
    void pagesMakeTheGrid_data();
    void pagesMakeTheGrid();

private:
    // Replaces the archive by the rows, a VALUES list of (idParameter, value, flag, dateTime).
    void setRows(const QString &rows);

    // Holds the database file for the whole run; the live path set in initTestCase points inside
    // it.
    QTemporaryDir m_dir;
};

void tst_ArchiveEngineAnswers::initTestCase()
{
    QVERIFY(m_dir.isValid());
    // Every later Database scope in the slots is built after this call, so all of them work on the
    // file under m_dir.
    Database::setLivePath(m_dir.filePath(QStringLiteral("db.sqlite")));
    Database scope;
    QSqlQuery query(scope.handle());
    // A failing statement aborts the whole run with the engine's error text, since a failure in
    // initTestCase skips every test.
    for (const QString &statement : SchemaCatalogue::schemaStatements() + SchemaCatalogue::indexStatements())
        QVERIFY2(query.exec(statement), qPrintable(query.lastError().text()));
    QVERIFY(query.exec(QStringLiteral("INSERT INTO Devices (idDevices, name) VALUES (1, 'Meter')")));
    // Parameter 1 is the one the report checks read through the "_1" keys; parameter 2 lets the
    // grid tests put a second column beside it.
    QVERIFY(query.exec(QStringLiteral("INSERT INTO ConfiguredParameters (idParameters, idDevice, userDescription, "
                                      "nameId, regAddr, unit, archInterval) VALUES (1, 1, 'Flow', '', 100, 'm3', 60), "
                                      "(2, 1, '', '', 102, 'V', 60)")));
}

// The VALUES text is pasted as raw SQL, so any column may get any storage class: texts, blobs,
// NULL or infinities such as 9e999. A failed QVERIFY here records the failure and returns from
// setRows only.
void tst_ArchiveEngineAnswers::setRows(const QString &rows)
{
    Database scope;
    QSqlQuery query(scope.handle());
    QVERIFY(query.exec(QStringLiteral("DELETE FROM ArchiveData")));
    QVERIFY2(query.exec(QStringLiteral("INSERT INTO ArchiveData (idParameter, value, flag, dateTime) VALUES ") + rows),
             qPrintable(query.lastError().text()));
}

void tst_ArchiveEngineAnswers::reportTimeOrder_data()
{
    QTest::addColumn<QString>("rows");
    QTest::addColumn<QByteArrayList>("params");
    QTest::addColumn<QStringList>("expected");

    // '+05:00' moves 23:45 back to 18:45, into 18:30-19:00; the fraction .900 keeps 23:59:59 in
    // 23:30-00:00, and that interval's mean of 1 and 4 is 2.5.
    QTest::newRow("a T, a zone and a fraction beside the blank form, by 30 minutes")
        << "(1, 1, 0, '2023-11-14 23:30:10'), (1, 2, 0, '2023-11-14T22:05:30'), "
           "(1, 3, 0, '2023-11-14 23:45:00+05:00'), (1, 4, 0, '2023-11-14 23:59:59.900')"
        << QByteArrayList{"paramListStr=[1]", "groupingType=minutes", "groupingMinutesVal=30"}
        << QStringList{
               "14.11.2023 18:30:00-14.11.2023 19:00:00 min=3@14.11.2023 18:45:00 max=3@14.11.2023 18:45:00 avg=3",
               "14.11.2023 22:00:00-14.11.2023 22:30:00 min=2@14.11.2023 22:05:30 max=2@14.11.2023 22:05:30 avg=2",
               "14.11.2023 23:30:00-15.11.2023 00:00:00 min=1@14.11.2023 23:30:10 max=4@14.11.2023 23:59:59 "
               "avg=2.5"};
    // '-01:00' turns 04:30 into 05:30; the julian day reads as 03:00; the bare integer reads as no
    // date and lands under 01.01.1970, sorted first; a date alone reads as midnight and '01:15' as
    // 01:15:00.
    QTest::newRow("a date alone, no seconds, Z, a julian day, a western zone, a number of no date, by hours")
        << "(1, 10, 0, '2023-11-14 04:30:00-01:00'), (1, 20, 0, '2023-11-14T02:00:00Z'), "
           "(1, 30, 0, '2460262.625'), (1, 40, 0, 1700000000), (1, 50, 0, '2023-11-14 01:15'), "
           "(1, 60, 0, '2023-11-14')"
        << QByteArrayList{"paramListStr=[1]", "groupingType=hours"}
        << QStringList{
               "01.01.1970 00:00:00-01.01.1970 01:00:00 min=40@01.01.1970 00:00:00 max=40@01.01.1970 00:00:00 avg=40",
               "14.11.2023 00:00:00-14.11.2023 01:00:00 min=60@14.11.2023 00:00:00 max=60@14.11.2023 00:00:00 avg=60",
               "14.11.2023 01:00:00-14.11.2023 02:00:00 min=50@14.11.2023 01:15:00 max=50@14.11.2023 01:15:00 avg=50",
               "14.11.2023 02:00:00-14.11.2023 03:00:00 min=20@14.11.2023 02:00:00 max=20@14.11.2023 02:00:00 avg=20",
               "14.11.2023 03:00:00-14.11.2023 04:00:00 min=30@14.11.2023 03:00:00 max=30@14.11.2023 03:00:00 avg=30",
               "14.11.2023 05:00:00-14.11.2023 06:00:00 min=10@14.11.2023 05:30:00 max=10@14.11.2023 05:30:00 "
               "avg=10"};
    // Day intervals end at 23:59:59, not at the next midnight. On 09.09 min=1 sits at 01:46:40 and
    // max=2 at 01:46:39: each extreme carries the time stamp of its own row.
    QTest::newRow("Unix times of nine and ten digits, by days")
        << "(1, 1, 0, '2001-09-09 01:46:40'), (1, 2, 0, '2001-09-09 01:46:39'), (1, 3, 0, '2001-09-08 23:59:59')"
        << QByteArrayList{"paramListStr=[1]", "groupingType=days"}
        << QStringList{
               "08.09.2001 00:00:00-08.09.2001 23:59:59 min=3@08.09.2001 23:59:59 max=3@08.09.2001 23:59:59 avg=3",
               "09.09.2001 00:00:00-09.09.2001 23:59:59 min=1@09.09.2001 01:46:40 max=2@09.09.2001 01:46:39 "
               "avg=1.5"};
    // As text 'T' ranks above ' ', so a read in text order would meet 02:00 last; the expected
    // list puts it second, in time order.
    QTest::newRow("intervals written before a time stamp out of text order")
        << "(1, 1, 0, '2023-11-14 01:00:00'), (1, 3, 0, '2023-11-14 03:00:00'), (1, 4, 0, '2023-11-14 04:00:00'), "
           "(1, 2, 0, '2023-11-14T02:00:00')"
        << QByteArrayList{"paramListStr=[1]", "groupingType=hours"}
        << QStringList{
               "14.11.2023 01:00:00-14.11.2023 02:00:00 min=1@14.11.2023 01:00:00 max=1@14.11.2023 01:00:00 avg=1",
               "14.11.2023 02:00:00-14.11.2023 03:00:00 min=2@14.11.2023 02:00:00 max=2@14.11.2023 02:00:00 avg=2",
               "14.11.2023 03:00:00-14.11.2023 04:00:00 min=3@14.11.2023 03:00:00 max=3@14.11.2023 03:00:00 avg=3",
               "14.11.2023 04:00:00-14.11.2023 05:00:00 min=4@14.11.2023 04:00:00 max=4@14.11.2023 04:00:00 avg=4"};
    // The blank and T forms are two dateTime texts of one second. Each time stamp gives its MIN (1
    // for the blank form, MIN(3,5)=3 for the T form), and the interval takes min 1, max 3 and mean
    // 2 of these.
    QTest::newRow("two forms of one second are two time stamps of one interval")
        << "(1, 1, 0, '2023-11-14 22:05:30'), (1, 3, 0, '2023-11-14T22:05:30'), (1, 5, 0, '2023-11-14T22:05:30')"
        << QByteArrayList{"paramListStr=[1]", "groupingType=hours"}
        << QStringList{
               "14.11.2023 22:00:00-14.11.2023 23:00:00 min=1@14.11.2023 22:05:30 max=3@14.11.2023 22:05:30 avg=2"};
}

void tst_ArchiveEngineAnswers::reportTimeOrder()
{
    QFETCH(QString, rows);
    QFETCH(QByteArrayList, params);
    QFETCH(QStringList, expected);
    setRows(rows);
    ArchiveManager manager;
    // Whole lists are compared, so the order of the intervals counts as well as their contents.
    QCOMPARE(intervals(reportOf(manager, request(params))), expected);
}

// Per time stamp the report takes MIN's value: numbers before texts before blobs.
void tst_ArchiveEngineAnswers::reportMinimumAsMin()
{
    // Each hour holds two rows of mixed storage classes. At 05:00 the reference keeps only 2.5
    // through flag = 0, so the program must leave out the row flagged 7 as well.
    setRows(QStringLiteral("(1, '3abc', 0, '2023-01-01 00:00:00'), (1, 5.0, 0, '2023-01-01 00:00:00'), "
                           "(1, 'x', 0, '2023-01-01 01:00:00'), (1, X'2D31', 0, '2023-01-01 01:00:00'), "
                           "(1, -7.5, 0, '2023-01-01 02:00:00'), (1, 'a', 0, '2023-01-01 02:00:00'), "
                           "(1, X'39', 0, '2023-01-01 03:00:00'), (1, X'2D31', 0, '2023-01-01 03:00:00'), "
                           "(1, '', 0, '2023-01-01 04:00:00'), (1, X'', 0, '2023-01-01 04:00:00'), "
                           "(1, 2.5, 0, '2023-01-01 05:00:00'), (1, 2, 7, '2023-01-01 05:00:00')"));
    QStringList expected;
    {
        Database scope;
        QSqlQuery query(scope.handle());
        // strftime with '%H:00:00' and '+1 hour' builds the bounds as the report prints them. MIN
        // ranks numbers before texts, so at 00:00 it takes 5.0 over '3abc'; CAST then makes the
        // chosen value a number.
        QVERIFY(query.exec(QStringLiteral(
            "SELECT strftime('%d.%m.%Y %H:00:00', dateTime), strftime('%d.%m.%Y %H:00:00', dateTime, '+1 hour'), "
            "strftime('%d.%m.%Y %H:%M:%S', dateTime), CAST(MIN(value) AS REAL) FROM ArchiveData "
            "WHERE idParameter = 1 AND flag = 0 GROUP BY dateTime ORDER BY dateTime")));
        while (query.next()) {
            const QString at = query.value(2).toString();
            const QString min = QString::number(query.value(3).toDouble());
            // Each hour holds one time stamp, so that one minimum stands for min, max and avg
            // together.
            expected << query.value(0).toString() + QLatin1Char('-') + query.value(1).toString() +
                            QStringLiteral(" min=") + min + QLatin1Char('@') + at + QStringLiteral(" max=") + min +
                            QLatin1Char('@') + at + QStringLiteral(" avg=") + min;
        }
    }
    // Six hours, one per time stamp, so a reference query that returned nothing cannot make the
    // comparison pass on two empty lists.
    QCOMPARE(expected.size(), 6);
    ArchiveManager manager;
    QCOMPARE(intervals(reportOf(manager, request({"paramListStr=[1]", "groupingType=hours"}))), expected);
}

void tst_ArchiveEngineAnswers::gridAndCsvAsPivot_data()
{
    QTest::addColumn<QString>("rows");
    QTest::addColumn<QString>("ids");

    // 'A' holds infinite values, 'B' infinite flags, 'C' flags of huge magnitude, 'D' the flag
    // 4294967302, which is 2^32 + 6 but averages to "other" (1) in the reference. The rest are
    // time stamps stored as integer, blob, NULL, real and text.
    const QString kinds = QStringLiteral("(1, 9e999, 0, 'A'), (1, -9e999, 0, 'A'), (2, 7, 0, 'A'), "
                                         "(1, 5, 9e999, 'B'), (1, 6, -9e999, 'B'), "
                                         "(1, 5, 1e300, 'C'), (2, 5, -1e300, 'C'), "
                                         "(1, 5, 4294967302, 'D'), (2, 1, 2, 'D'), "
                                         "(1, 2, 0, 1), (1, 3, 0, X'31'), (2, 8, 2, 1), "
                                         "(1, 4, 0, NULL), (2, 9e999, 0, NULL), (2, 9e999, 0, NULL), "
                                         "(1, 1, 6, 2.5), (2, 1, 0, 2.5), "
                                         "(1, 3, 0, 'a'), (1, 4, 0, X'61'), (2, 9e999, 9e999, X'61')");
    QTest::newRow("[1,2]") << kinds << "1,2";
    // Parameter 2 comes first and twice: the JSON rows keep key "2" once, as a later insert
    // overwrites it, while each CSV line gets three cells.
    QTest::newRow("[2,1,2]") << kinds << "2,1,2";
}

void tst_ArchiveEngineAnswers::gridAndCsvAsPivot()
{
    QFETCH(QString, rows);
    QFETCH(QString, ids);
    setRows(rows);
    const QStringList idList = ids.split(QLatin1Char(','));

    // The engine's pivot: per time stamp the averages of every position's value and flag.
    QString sql = QStringLiteral("SELECT dateTime");
    for (const QString &id : idList) {
        // CASE without ELSE gives NULL for other parameters' rows, which AVG skips; a parameter
        // with no row at a time stamp averages to NULL.
        const QString flag = QStringLiteral("AVG(CASE WHEN idParameter = %1 THEN flag END)").arg(id);
        sql += QStringLiteral(", AVG(CASE WHEN idParameter = %1 THEN value END), %2, %3")
                   .arg(id, flag, roundedFlagSql(flag));
    }
    // GROUP BY keeps integer 1, blob X'31' and text time stamps apart, and ORDER BY puts NULL
    // first, then numbers, texts and blobs.
    sql += QStringLiteral(" FROM ArchiveData WHERE idParameter IN (%1) GROUP BY dateTime ORDER BY dateTime").arg(ids);
    QJsonArray gridRows;
    QJsonArray chartRows;
    // The CSV reference opens with the header set by colNamesStr=T, and each line ends in CRLF.
    QByteArray csv = "T\r\n";
    {
        Database scope;
        QSqlQuery query(scope.handle());
        QVERIFY2(query.exec(sql), qPrintable(query.lastError().text()));
        while (query.next()) {
            const QString dateTime = query.value(0).toString();
            // Only the first listed parameter's rounded flag marks a session break: at time stamp
            // 2.5 parameter 1 has flag 6, so with [1,2] that row leaves the grid and the CSV,
            // while with [2,1,2] it stays.
            const bool sessionBreak = query.value(3).toInt() == 6;
            QJsonObject grid{{QStringLiteral("dateTime"), dateTime}};
            QJsonObject chart{{QStringLiteral("dateTime"), dateTime}};
            QByteArray line = dateTime.toUtf8();
            for (int k = 0; k < idList.size(); ++k) {
                // After dateTime each id has three columns, the value average, the flag average
                // and the rounded flag, hence the offsets 1, 2 and 3 plus 3k.
                const QVariant value = query.value(1 + 3 * k);
                const QVariant flag = query.value(2 + 3 * k);
                const int rounded = query.value(3 + 3 * k).toInt();
                // 17 significant digits let a double read back exactly; a NULL average becomes an
                // empty text.
                const QString valueText = value.isNull() ? QString() : QString::number(value.toDouble(), 'g', 17);
                chart.insert(idList.at(k), valueText);
                chart.insert(idList.at(k) + QStringLiteral("_flag"),
                             flag.isNull() ? QString() : QString::number(flag.toDouble(), 'g', 17));
                const QString cell = rounded == 0   ? valueText
                                     : rounded == 2 ? QStringLiteral("---")
                                                    : QStringLiteral("???");
                grid.insert(idList.at(k), cell);
                line += ',' + cell.toUtf8();
            }
            chartRows.append(chart);
            // Chart rows keep session breaks; only grid rows and CSV lines leave them out.
            if (!sessionBreak) {
                gridRows.append(grid);
                csv += line + "\r\n";
            }
        }
    }
    // At least eight time stamps must survive, so a reference that lost rows cannot pass against
    // an equally short reply.
    QVERIFY(gridRows.size() >= 8);

    // The program's numbers are the shortest that read back, the reference's 17 digits: both as doubles.
    auto normalised = [](QJsonArray list) {
        for (int i = 0; i < list.size(); ++i) {
            QJsonObject o = list.at(i).toObject();
            for (const QString &key : o.keys()) {
                bool ok = false;
                const double d = o.value(key).toString().toDouble(&ok);
                if (ok && key != QLatin1String("dateTime"))
                    o.insert(key, QString::number(d, 'g', 17));
            }
            list[i] = o;
        }
        return list;
    };
    ArchiveManager manager;
    const QJsonObject reply = object(gridOf(manager, request({"paramListStr=[" + ids.toLatin1() + "]"})));
    QCOMPARE(normalised(reply.value(QStringLiteral("Rows")).toArray()), gridRows);
    QCOMPARE(normalised(reply.value(QStringLiteral("ChartData")).toArray()), chartRows);
    // rowsCnt counts the grid rows, so session breaks are not counted.
    QCOMPARE(reply.value(QStringLiteral("rowsCnt")).toInt(), gridRows.size());

    // csvOf answers with a success object only; the lines are read back from the file the manager
    // wrote.
    QCOMPARE(csvOf(manager, request({"paramListStr=[" + ids.toLatin1() + "]", "colNamesStr=T"})),
             QByteArray("{\"success\":true}"));
    std::unique_ptr<QFile> file = manager.openCsvFile();
    QVERIFY(file);
    // Splitting on '\n' leaves '\r' at the end of each last cell. It is put back after the number
    // is rewritten, and the empty piece after the final newline joins back to it, so the text
    // matches the CRLF reference byte for byte.
    QByteArrayList got = file->readAll().split('\n');
    for (QByteArray &line : got) {
        QByteArrayList cells = line.split(',');
        for (int i = 1; i < cells.size(); ++i) {
            bool ok = false;
            const double d = cells[i].trimmed().toDouble(&ok);
            if (ok)
                cells[i] = QByteArray::number(d, 'g', 17) + (cells[i].endsWith('\r') ? "\r" : "");
        }
        line = cells.join(',');
    }
    QCOMPARE(got.join('\n'), csv);
}

void tst_ArchiveEngineAnswers::pagesMakeTheGrid_data()
{
    QTest::addColumn<QString>("rows");
    QTest::addColumn<QByteArray>("ids");

    // At time stamp 3 parameter 1 has flag 6 and parameter 2 flag 0, so the break drops that row
    // for [1,2] but not for [2]; time stamps cover NULL, numbers, both text forms, blobs and the
    // empty text.
    const QString rows = QStringLiteral(
        "(1, 1, 0, NULL), (2, 1.5, 0, NULL), (1, 2, 0, 1), (1, 3, 0, 2.5), (1, 4, 0, X'31'), (1, 0, 6, 3), "
        "(2, 5, 0, 3), (1, 6, 0, '2023-11-14 22:05:30'), (1, 7, 0, '2023-11-14T22:05:30'), (1, 8, 0, X''), "
        "(2, 9, 0, 1700000000), (1, 10, 0, '')");
    QTest::newRow("NULL, numbers, texts and blobs, a session break") << rows << QByteArray("[1,2]");
    // NULL sorts before every other time stamp, so this row puts the session break at the very
    // start of the grid.
    QTest::newRow("the NULL time stamp a session break")
        << QString(rows).replace(QStringLiteral("(1, 1, 0, NULL)"), QStringLiteral("(1, 1, 6, NULL)"))
        << QByteArray("[1,2]");
    QTest::newRow("the second parameter alone") << rows << QByteArray("[2]");
}

void tst_ArchiveEngineAnswers::pagesMakeTheGrid()
{
    QFETCH(QString, rows);
    QFETCH(QByteArray, ids);
    setRows(rows);
    ArchiveManager manager;
    const QJsonObject whole = object(gridOf(manager, request({"paramListStr=" + ids})));
    const QJsonArray all = whole.value(QStringLiteral("Rows")).toArray();
    // With at least three rows, sizes from 1 upwards include ones that spread the rows over
    // several pages.
    QVERIFY(all.size() >= 3);
    const QByteArray total = QByteArray::number(all.size());
    // Sizes go to one past the total, so a page larger than the whole grid is also tried.
    for (int size = 1; size <= all.size() + 1; ++size) {
        // Each size is asked with calculatedTotalRows of -1 and of the true count; the reply must
        // give the full count both times.
        for (const QByteArray &known : {QByteArray("-1"), total}) {
            QJsonArray joined;
            // One page past the end is always asked for and must come back empty: with 5 rows and
            // size 2, pages 0 to 3 are read, the last starting at row 6.
            for (int page = 0; page * size < all.size() + size; ++page) {
                const QJsonObject reply = object(gridOf(manager, 
                    request({"paramListStr=" + ids, "paggination=1", "pagesize=" + QByteArray::number(size),
                             "pagenum=" + QByteArray::number(page), "calculatedTotalRows=" + known})));
                const QJsonArray part = reply.value(QStringLiteral("Rows")).toArray();
                // rowsCnt counts the rows of this page only, not the whole grid.
                QCOMPARE(reply.value(QStringLiteral("rowsCnt")).toInt(), part.size());
                QCOMPARE(reply.value(QStringLiteral("calculatedTotalRows")).toInt(), all.size());
                for (const QJsonValue &row : part)
                    joined.append(row);
            }
            // The pages joined in order must equal the unpaged grid row for row; the message
            // prints the size, the known total and both lists in compact JSON.
            if (joined != all)
                QFAIL(qPrintable(QStringLiteral("pages of %1 (total %2): %3 instead of %4")
                                     .arg(size)
                                     .arg(QString::fromLatin1(known),
                                          QString::fromUtf8(QJsonDocument(joined).toJson(QJsonDocument::Compact)),
                                          QString::fromUtf8(QJsonDocument(all).toJson(QJsonDocument::Compact)))));
        }
    }
}

// QTEST_GUILESS_MAIN runs the slots under a QCoreApplication, without a GUI.
QTEST_GUILESS_MAIN(tst_ArchiveEngineAnswers)

#include "tst_ArchiveEngineAnswers.moc"
