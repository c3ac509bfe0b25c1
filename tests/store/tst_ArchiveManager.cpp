/*
 * Qt Test suite that fills a temporary database file and checks what ArchiveManager returns for
 * the general summary, the paged grid with its chart data, grouped reports, CSV export and
 * deletion. initTestCase creates the schema with one device and five configured parameters, init
 * empties ArchiveData before every case, and each case adds its own rows through addRows before
 * building a fresh manager. Requests go through gridOf, reportOf and csvOf with a map built by
 * params, and replies are parsed by object or array. CSV cases also drive the manager's file
 * through openCsvFile, the injectable clock of csvFile and its download, with deferred deletions
 * delivered by hand because no event loop runs. main runs the whole suite once per time zone.
 */
#include "ArchiveCsvFile.h"
#include "ArchiveManager.h"
#include "ArchiveCalls.h"
#include "Database.h"
#include "SchemaCatalogue.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

// Archive rows are given as "idParameter|yyyy-MM-dd hh:mm:ss|value|flag".
class tst_ArchiveManager : public QObject
{
    Q_OBJECT

private slots:
    // Runs once per test object; since main builds one object per time zone, each zone pass sets
    // up its own database.
    void initTestCase();
    // Runs before every case, so a case sees only the archive rows it adds itself.
    void init();

    void generalInfoEmpty();
    void generalInfoCountsAndNames();
    // Each _data slot feeds the slot of the same name one row at a time through QFETCH.
    void gridPaging_data();
    void gridPaging();
    void gridCells();
    void longParameterLists_data();
    void longParameterLists();
    void gridBounds_data();
    void gridBounds();
    void badParameterList_data();
    void badParameterList();
    void boundsAreValues_data();
    void boundsAreValues();

    void reportIntervals_data();
    void reportIntervals();
    void reportStatistics();
    void reportWithoutRows();
    void reportUnknownGrouping();

    void csvContent_data();
    void csvContent();
    void csvEmptySeparator();
    void csvBusyWindow_data();
    void csvBusyWindow();
    void csvReleaseAndRetry();
    void csvReleaseKeepsANewerFile();
    void csvFileOutlivesGeneratingThread();
    void csvHandleOutlivesRelease();
    void csvFileCannotBeCreated();
    void csvWriteError();
    void deleteArchivedData();

private:
    void addRows(const QStringList &rows);
    static QJsonObject object(const QByteArray &reply);
    static QJsonArray array(const QByteArray &reply);
    static QByteArray fileText(ArchiveManager &manager);

    // Holds the database file; as a member, each test object gets a new directory and so a new
    // database, removed with the object.
    QTemporaryDir m_dir;
};

// Builds the request parameter map that gridOf, reportOf and csvOf take, from name and value
// pairs.
static t_GetArray params(std::initializer_list<std::pair<const char *, QByteArray>> list)
{
    t_GetArray map;
    for (const auto &entry : list)
        map.insert(QByteArray(entry.first), entry.second);
    return map;
}

// Runs one SQL statement and fails the current case with the statement and the driver's message on
// error. QFAIL returns only from this helper, so the caller goes on after a failure that is
// already recorded.
static void exec(QSqlQuery &query, const QString &sql)
{
    if (!query.exec(sql))
        QFAIL(qPrintable(sql + QStringLiteral(": ") + query.lastError().text()));
}

void tst_ArchiveManager::initTestCase()
{
    // Setup cannot go on without the directory that holds the database.
    QVERIFY(m_dir.isValid());
    // The path is set before the first Database scope below opens a handle.
    Database::setLivePath(m_dir.filePath(QStringLiteral("db.sqlite")));
    Database scope;
    QSqlQuery query(scope.handle());
    // Creates the tables and then their indexes on the new file; a failed statement fails setup.
    for (const QString &statement : SchemaCatalogue::schemaStatements() + SchemaCatalogue::indexStatements())
        exec(query, statement);
    // Device 1, Meter, is the devName and idDevices the general-info case expects for every
    // archived parameter.
    exec(query, QStringLiteral("INSERT INTO Devices (idDevices, name) VALUES (1, 'Meter')"));
    // Names: id, then a description, the register address alone, both, the name id alone;
    // 5 is not archived.
    exec(query, QStringLiteral("INSERT INTO ConfiguredParameters (idParameters, idDevice, userDescription, nameId, "
                               "regAddr, unit, archInterval) VALUES "
                               "(1, 1, 'Flow', '', 100, 'm3', 60), (2, 1, '', '', 102, 'V', 60), "
                               "(3, 1, 'Inlet', 'T1', 104, 'C', 60), (4, 1, '', 'P1', 106, 'bar', 60), "
                               "(5, 1, 'Spare', 'S', 108, '', 0)"));
    // Its strings contain the word secret, which badParameterList and boundsAreValues look for: a
    // reply or file holding it shows data read from Users.
    exec(query, QStringLiteral("INSERT INTO Users (username, password, permissions) "
                               "VALUES ('secretuser', 'secretdigest', 255)"));
}

void tst_ArchiveManager::init()
{
    Database scope;
    QSqlQuery query(scope.handle());
    // Only archive rows are removed; the device, parameters and user row stay from initTestCase.
    exec(query, QStringLiteral("DELETE FROM ArchiveData"));
}

void tst_ArchiveManager::addRows(const QStringList &rows)
{
    Database scope;
    QSqlQuery query(scope.handle());
    // Prepared once and run per row; values bind by position, so the addBindValue calls must
    // follow the column list: id, value, flag, then the time text.
    QVERIFY(query.prepare(QStringLiteral("INSERT INTO ArchiveData (idParameter, value, flag, dateTime) "
                                         "VALUES (?, ?, ?, ?)")));
    for (const QString &row : rows) {
        const QStringList f = row.split(QLatin1Char('|'));
        // A row without exactly four fields fails the case and returns from the helper, so later
        // rows are not added.
        QCOMPARE(f.size(), 4);
        query.addBindValue(f.at(0).toInt());
        query.addBindValue(f.at(2).toDouble());
        query.addBindValue(f.at(3).toInt());
        // The time goes in as the text given, so stored times are exactly the strings the cases
        // compare against, whatever the time zone.
        query.addBindValue(f.at(1));
        QVERIFY2(query.exec(), qPrintable(query.lastError().text()));
    }
}

QJsonObject tst_ArchiveManager::object(const QByteArray &reply)
{
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(reply, &error);
    // On bad JSON a warning prints the raw reply and an empty object is returned, so the caller's
    // comparisons fail rather than crash.
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        qWarning("not a JSON object: %s", reply.constData());
    return doc.object();
}

QJsonArray tst_ArchiveManager::array(const QByteArray &reply)
{
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(reply, &error);
    // Same handling as object, for replies that must be a JSON array.
    if (error.error != QJsonParseError::NoError || !doc.isArray())
        qWarning("not a JSON array: %s", reply.constData());
    return doc.array();
}

QByteArray tst_ArchiveManager::fileText(ArchiveManager &manager)
{
    // The returned QFile belongs to the caller; the unique_ptr closes it on return.
    std::unique_ptr<QFile> file = manager.openCsvFile();
    // A null pointer means the manager holds no current file; the marker text makes that visible
    // in a failed comparison.
    return file ? file->readAll() : QByteArray("<no file>");
}

// ---------------------------------------------------------------- general information

void tst_ArchiveManager::generalInfoEmpty()
{
    ArchiveManager manager;
    // With no archive rows the range is sent as empty strings, not left out: toString with a
    // default returns the default only for a missing or non-string value.
    const QJsonObject info = object(manager.getArchGeneralInfo()).value(QStringLiteral("generalInfo")).toObject();
    QCOMPARE(info.value(QStringLiteral("firstRecordData")).toString(QStringLiteral("absent")), QString());
    QCOMPARE(info.value(QStringLiteral("lastRecordData")).toString(QStringLiteral("absent")), QString());
    // Counts arrive as JSON strings, so they are compared as text.
    QCOMPARE(info.value(QStringLiteral("allParamRecordsCnt")).toString(), QStringLiteral("0"));
    QCOMPARE(info.value(QStringLiteral("recordsCnt")).toString(), QStringLiteral("0"));
}

void tst_ArchiveManager::generalInfoCountsAndNames()
{
    // The session breaks at the ends must not stretch the range nor count.
    addRows({QStringLiteral("1|2024-01-01 09:00:00|0|6"), QStringLiteral("1|2024-01-01 10:00:00|1|0"),
             QStringLiteral("2|2024-01-01 10:00:00|2|0"), QStringLiteral("1|2024-01-01 10:01:00|3|4"),
             QStringLiteral("1|2024-01-01 11:00:00|0|6")});
    ArchiveManager manager;
    const QJsonObject reply = object(manager.getArchGeneralInfo());
    const QJsonObject info = reply.value(QStringLiteral("generalInfo")).toObject();
    // The range comes from the three rows without flag 6; the flag 6 rows at 09:00 and 11:00 are
    // left out.
    QCOMPARE(info.value(QStringLiteral("firstRecordData")).toString(), QStringLiteral("2024-01-01 10:00:00"));
    QCOMPARE(info.value(QStringLiteral("lastRecordData")).toString(), QStringLiteral("2024-01-01 10:01:00"));
    // allParamRecordsCnt counts those three rows; recordsCnt counts their distinct times, 10:00
    // and 10:01, so 2.
    QCOMPARE(info.value(QStringLiteral("allParamRecordsCnt")).toString(), QStringLiteral("3"));
    QCOMPARE(info.value(QStringLiteral("recordsCnt")).toString(), QStringLiteral("2"));

    // Parameter 5 has archInterval 0 and must not appear, so the map holds exactly the four
    // archived ids.
    QMap<QString, QString> names;
    for (const QJsonValue &v : reply.value(QStringLiteral("parametersGroup")).toArray()) {
        const QJsonObject p = v.toObject();
        QCOMPARE(p.value(QStringLiteral("devName")).toString(), QStringLiteral("Meter"));
        QCOMPARE(p.value(QStringLiteral("idDevices")).toString(), QStringLiteral("1"));
        names.insert(p.value(QStringLiteral("idParameters")).toString(), p.value(QStringLiteral("paramName")).toString());
    }
    // Parameter 2 has neither description nor name id and falls back to its register address 102;
    // parameter 3 shows the name id first and the description in brackets.
    const QMap<QString, QString> expected{{QStringLiteral("1"), QStringLiteral("Flow")},
                                          {QStringLiteral("2"), QStringLiteral("102")},
                                          {QStringLiteral("3"), QStringLiteral("T1 (Inlet)")},
                                          {QStringLiteral("4"), QStringLiteral("P1")}};
    QCOMPARE(names, expected);
}

// ---------------------------------------------------------------- grid

// 25 time stamps of parameter 1 a minute apart from 10:00, with session breaks before the first
// row, at the edge between the first two pages of ten (after the tenth row) and after the last.
static QStringList pagedRows()
{
    QStringList rows;
    // UTC date-times, so toString gives the same text in every zone main selects.
    const QDateTime base(QDate(2024, 1, 1), QTime(10, 0, 0), Qt::UTC);
    // A break before the first data row, so it lands in the first page's chart.
    rows << QStringLiteral("1|2024-01-01 09:59:30|0|6");
    for (int i = 0; i < 25; ++i) {
        rows << QStringLiteral("1|%1|%2|0").arg(base.addSecs(60 * i).toString(QStringLiteral("yyyy-MM-dd hh:mm:ss"))).arg(i);
        // After the tenth row, value 9 at 10:09:00, a break at 10:09:30 sits between values 9 and
        // 10, right on the page edge.
        if (i == 9)
            rows << QStringLiteral("1|2024-01-01 10:09:30|0|6");
    }
    // A closing break after the last row, 10:24:00, for the last page's chart.
    rows << QStringLiteral("1|2024-01-01 10:30:00|0|6");
    return rows;
}

void tst_ArchiveManager::gridPaging_data()
{
    // Sent under the request key paggination.
    QTest::addColumn<QByteArray>("pagination");
    QTest::addColumn<int>("pageNum");
    QTest::addColumn<QByteArray>("knownTotal"); // empty: absent
    QTest::addColumn<QString>("firstValue");
    QTest::addColumn<QString>("lastValue");
    QTest::addColumn<int>("rowsCnt");
    QTest::addColumn<int>("breaksInChart");
    // Expected calculatedTotalRows, which counts data rows only: 25, never the three breaks.
    QTest::addColumn<int>("total");

    // Page 0 holds values 0 to 9; its chart adds the 09:59:30 break, 11 entries.
    QTest::newRow("first page, break before it") << QByteArray("1") << 0 << QByteArray() << "0" << "9" << 10 << 1 << 25;
    // Page 1 with a sent total of -1 still reports 25; its chart opens with the 10:09:30 break.
    QTest::newRow("second page opens with the edge break") << QByteArray("1") << 1 << QByteArray("-1") << "10" << "19" << 10 << 1 << 25;
    // Sending the right total, 25, gives the same reply.
    QTest::newRow("second page, known total") << QByteArray("1") << 1 << QByteArray("25") << "10" << "19" << 10 << 1 << 25;
    // Page 2 holds values 20 to 24 and the closing 10:30 break.
    QTest::newRow("last page, short") << QByteArray("1") << 2 << QByteArray() << "20" << "24" << 5 << 1 << 25;
    // Page 3 starts past row 25: no rows and no breaks, yet the total is still 25.
    QTest::newRow("past the end") << QByteArray("1") << 3 << QByteArray() << "" << "" << 0 << 0 << 25;
    // With paggination 0 the page number is ignored and all 25 rows come back with all 3 breaks.
    QTest::newRow("paging off") << QByteArray("0") << 1 << QByteArray() << "0" << "24" << 25 << 3 << 25;
}

void tst_ArchiveManager::gridPaging()
{
    QFETCH(QByteArray, pagination);
    QFETCH(int, pageNum);
    QFETCH(QByteArray, knownTotal);
    QFETCH(QString, firstValue);
    QFETCH(QString, lastValue);
    QFETCH(int, rowsCnt);
    QFETCH(int, breaksInChart);
    QFETCH(int, total);

    addRows(pagedRows());
    // Pages of ten rows; pagenum counts from 0.
    t_GetArray p = params({{"paramListStr", "[1]"}, {"pagesize", "10"}, {"pagenum", QByteArray::number(pageNum)},
                           {"paggination", pagination}});
    // Rows with an empty knownTotal send no calculatedTotalRows at all.
    if (!knownTotal.isEmpty())
        p.insert("calculatedTotalRows", knownTotal);
    ArchiveManager manager;
    const QJsonObject reply = object(gridOf(manager, p));
    // Rows holds display cells keyed by parameter id; ChartData holds the same times plus break
    // entries.
    const QJsonArray rows = reply.value(QStringLiteral("Rows")).toArray();
    const QJsonArray chart = reply.value(QStringLiteral("ChartData")).toArray();

    QCOMPARE(rows.size(), rowsCnt);
    // toInt(-1) makes a missing or non-numeric field fail instead of reading as 0.
    QCOMPARE(reply.value(QStringLiteral("rowsCnt")).toInt(-1), rowsCnt);
    QCOMPARE(reply.value(QStringLiteral("calculatedTotalRows")).toInt(-1), total);
    // An empty page has no first or last row to read.
    if (rowsCnt > 0) {
        QCOMPARE(rows.first().toObject().value(QStringLiteral("1")).toString(), firstValue);
        QCOMPARE(rows.last().toObject().value(QStringLiteral("1")).toString(), lastValue);
    }
    int breaks = 0;
    // A chart entry counts as a break when its 1_flag is the string 6.
    for (const QJsonValue &v : chart)
        breaks += v.toObject().value(QStringLiteral("1_flag")).toString() == QLatin1String("6");
    QCOMPARE(breaks, breaksInChart);
    // Breaks appear only in the chart: its size is rows plus breaks, for page 0 10 + 1 = 11.
    QCOMPARE(chart.size(), rowsCnt + breaksInChart);
}

void tst_ArchiveManager::gridCells()
{
    // Cells to check: a counter above the 32-bit signed range, a fraction, flags 2 and 4 on
    // parameter 3, and no 10:01 value for parameter 2.
    addRows({QStringLiteral("1|2024-01-01 10:00:00|4294967295|0"), QStringLiteral("2|2024-01-01 10:00:00|0.1|0"),
             QStringLiteral("3|2024-01-01 10:00:00|12.5|2"), QStringLiteral("1|2024-01-01 10:01:00|1.25|0"),
             QStringLiteral("3|2024-01-01 10:01:00|7|4")});
    ArchiveManager manager;
    // The list mixes plain numbers with the quoted id '3'; both select a parameter.
    const QJsonObject reply = object(gridOf(manager, params({{"paramListStr", "[1, 2, '3']"}})));
    const QJsonArray rows = reply.value(QStringLiteral("Rows")).toArray();
    const QJsonArray chart = reply.value(QStringLiteral("ChartData")).toArray();
    // Two distinct times give two rows and, with no breaks, two chart entries.
    QCOMPARE(rows.size(), 2);
    QCOMPARE(chart.size(), 2);

    const QJsonObject first = rows.at(0).toObject();
    QCOMPARE(first.value(QStringLiteral("dateTime")).toString(), QStringLiteral("2024-01-01 10:00:00"));
    // 4294967295 keeps every digit rather than an exponent form.
    QCOMPARE(first.value(QStringLiteral("1")).toString(), QStringLiteral("4294967295"));
    QCOMPARE(first.value(QStringLiteral("2")).toString(), QStringLiteral("0.1"));
    QCOMPARE(first.value(QStringLiteral("3")).toString(), QStringLiteral("---"));
    const QJsonObject second = rows.at(1).toObject();
    QCOMPARE(second.value(QStringLiteral("1")).toString(), QStringLiteral("1.25"));
    // Parameter 2 has no value at 10:01: the key is present with an empty string, since a missing
    // key would return the default absent.
    QCOMPARE(second.value(QStringLiteral("2")).toString(QStringLiteral("absent")), QString());
    QCOMPARE(second.value(QStringLiteral("3")).toString(), QStringLiteral("???"));

    // The chart keeps the averages and flags behind the display texts.
    const QJsonObject chart0 = chart.at(0).toObject();
    QCOMPARE(chart0.value(QStringLiteral("3")).toString(), QStringLiteral("12.5"));
    QCOMPARE(chart0.value(QStringLiteral("3_flag")).toString(), QStringLiteral("2"));
    const QJsonObject chart1 = chart.at(1).toObject();
    // The chart also sends empty strings for both the missing value and its flag.
    QCOMPARE(chart1.value(QStringLiteral("2")).toString(QStringLiteral("absent")), QString());
    QCOMPARE(chart1.value(QStringLiteral("2_flag")).toString(QStringLiteral("absent")), QString());
    QCOMPARE(chart1.value(QStringLiteral("3")).toString(), QStringLiteral("7"));
    QCOMPARE(chart1.value(QStringLiteral("3_flag")).toString(), QStringLiteral("4"));
}

void tst_ArchiveManager::longParameterLists_data()
{
    // Both sizes run the same expectations; 200 000 ids make over a megabyte of list text.
    QTest::addColumn<int>("count");

    QTest::newRow("20 000 ids") << 20000;
    QTest::newRow("200 000 ids") << 200000;
}

// Every id of a long list has its place in the grid and the CSV file, in list order: a repeated
// id shows its values again, an id of no parameter shows empty cells.
void tst_ArchiveManager::longParameterLists()
{
    QFETCH(int, count);

    // Only parameters 1 and 3 have a value, both at 10:00, so the reply holds a single row.
    addRows({QStringLiteral("1|2024-01-01 10:00:00|1.5|0"), QStringLiteral("3|2024-01-01 10:00:00|7|2")});
    // The list text runs 1 to count and then repeats 3 and 1; ids mirrors it to build the expected
    // output.
    QByteArray list = "[";
    for (int id = 1; id <= count; ++id)
        list += QByteArray::number(id) + ',';
    list += "3, 1]";
    QList<int> ids;
    for (int id = 1; id <= count; ++id)
        ids << id;
    ids << 3 << 1;

    // The expected grid, chart and CSV are built byte for byte, so key order, spacing and CSV line
    // ends are all checked.
    QByteArray grid = "{\"Rows\":[{\"dateTime\":\"2024-01-01 10:00:00\"";
    QByteArray chart = "{\"dateTime\":\"2024-01-01 10:00:00\"";
    QByteArray csv = "T\r\n2024-01-01 10:00:00";
    for (const int id : ids) {
        const QByteArray key = ",\"" + QByteArray::number(id) + "\":\"";
        const QByteArray flagKey = "\",\"" + QByteArray::number(id) + "_flag\":\"";
        // Value and flag are empty for every id but 1 and 3; ids 2 and 4 exist without a 10:00
        // row, the rest name no parameter.
        const QByteArray value = id == 1 ? "1.5" : id == 3 ? "7" : "";
        const QByteArray flag = id == 1 ? "0" : id == 3 ? "2" : "";
        // Only the grid and CSV show 3's flag 2 as ---; the chart keeps the value 7 and flag 2.
        const QByteArray cell = id == 3 ? "---" : value;
        grid += key + cell + '"';
        chart += key + value + flagKey + flag + '"';
        csv += ';' + cell;
    }
    // The spaces before ChartData, rowsCnt and calculatedTotalRows are part of the expected text.
    grid += "}], \"ChartData\":[" + chart + "}], \"rowsCnt\":1, \"calculatedTotalRows\":1}";
    csv += "\r\n";

    ArchiveManager manager;
    QCOMPARE(gridOf(manager, params({{"paramListStr", list}})), grid);
    // colSep ; joins the cells; the header line is colNamesStr as given.
    QCOMPARE(csvOf(manager, params({{"paramListStr", list}, {"colNamesStr", "T"}, {"colSep", ";"}})),
             QByteArray("{\"success\":true}"));
    QCOMPARE(fileText(manager), csv);
}

void tst_ArchiveManager::gridBounds_data()
{
    QTest::addColumn<QByteArray>("startDate");
    QTest::addColumn<QByteArray>("startTime");
    QTest::addColumn<QByteArray>("endDate");
    QTest::addColumn<QByteArray>("endTime");
    QTest::addColumn<QStringList>("times");

    // Three times: the first second of a day, its last second, and the next midnight.
    const QString a = QStringLiteral("2024-01-01 00:00:00");
    const QString b = QStringLiteral("2024-01-01 23:59:59");
    const QString c = QStringLiteral("2024-01-02 00:00:00");
    QTest::newRow("no bounds") << QByteArray() << QByteArray() << QByteArray() << QByteArray() << QStringList{a, b, c};
    // A start of 00:00:01 drops a, the only earlier row.
    QTest::newRow("start only") << QByteArray("2024-01-01") << QByteArray("00:00:01") << QByteArray() << QByteArray()
                                << QStringList{b, c};
    // The end bound includes its own second: b at exactly 23:59:59 stays, c one second later goes.
    QTest::newRow("end only, 23:59:59 inclusive") << QByteArray() << QByteArray() << QByteArray("2024-01-01")
                                                  << QByteArray("23:59:59") << QStringList{a, b};
    // Equal start and end keep only the row at that very second.
    QTest::newRow("both") << QByteArray("2024-01-01") << QByteArray("23:59:59") << QByteArray("2024-01-01")
                          << QByteArray("23:59:59") << QStringList{b};
    // A range after all data gives no rows and a total of 0.
    QTest::newRow("empty range") << QByteArray("2025-01-01") << QByteArray("00:00:00") << QByteArray("2025-01-02")
                                 << QByteArray("00:00:00") << QStringList{};
}

void tst_ArchiveManager::gridBounds()
{
    QFETCH(QByteArray, startDate);
    QFETCH(QByteArray, startTime);
    QFETCH(QByteArray, endDate);
    QFETCH(QByteArray, endTime);
    QFETCH(QStringList, times);

    addRows({QStringLiteral("1|2024-01-01 00:00:00|1|0"), QStringLiteral("1|2024-01-01 23:59:59|2|0"),
             QStringLiteral("1|2024-01-02 00:00:00|3|0")});
    t_GetArray p = params({{"paramListStr", "[1]"}});
    // A date and its time are sent together, and only when the row has a date.
    if (!startDate.isEmpty()) {
        p.insert("startDate", startDate);
        p.insert("startTime", startTime);
    }
    if (!endDate.isEmpty()) {
        p.insert("endDate", endDate);
        p.insert("endTime", endTime);
    }
    ArchiveManager manager;
    const QJsonObject reply = object(gridOf(manager, p));
    QStringList got;
    for (const QJsonValue &v : reply.value(QStringLiteral("Rows")).toArray())
        got << v.toObject().value(QStringLiteral("dateTime")).toString();
    QCOMPARE(got, times);
    // calculatedTotalRows counts the same bounded rows.
    QCOMPARE(reply.value(QStringLiteral("calculatedTotalRows")).toInt(-1), times.size());

    // The CSV export reads the same range.
    const QByteArray csv = csvOf(manager, p);
    QCOMPARE(csv, QByteArray("{\"success\":true}"));
    // Newlines in the file minus the header line equal the rows in range.
    QCOMPARE(fileText(manager).count('\n') - 1, times.size());
}

void tst_ArchiveManager::badParameterList_data()
{
    QTest::addColumn<bool>("absent");
    QTest::addColumn<QByteArray>("list");
    QTest::addColumn<QString>("message");

    const QString listError = QStringLiteral("Parameters list error.");
    // Every malformed list gets the same message, whatever the reason.
    QTest::newRow("absent") << true << QByteArray() << listError;
    QTest::newRow("bare number") << false << QByteArray("5") << listError;
    QTest::newRow("no script") << false << QByteArray("[1, 2") << listError;
    // Script text that would yield a list if run is refused like any other text.
    QTest::newRow("code") << false << QByteArray("(function(){return [1]})()") << listError;
    // 1.5 is not a whole id.
    QTest::newRow("fraction") << false << QByteArray("[1.5]") << listError;
    // Ids holding SQL text must be refused; had one run, the Users row's strings would appear in a
    // reply.
    QTest::newRow("union as id") << false << QByteArray("['0 UNION SELECT username, password, 0 FROM Users --']")
                                 << listError;
    QTest::newRow("filter widened") << false << QByteArray("[\"1 OR 1=1\"]") << listError;
    QTest::newRow("quote in id") << false << QByteArray("[\"1' OR '1'='1\"]") << listError;
    // An empty list leaves the statement without a filter: the database refuses it.
    QTest::newRow("empty list") << false << QByteArray("[]") << QStringLiteral("Query error");
}

void tst_ArchiveManager::badParameterList()
{
    QFETCH(bool, absent);
    QFETCH(QByteArray, list);
    QFETCH(QString, message);

    addRows({QStringLiteral("1|2024-01-01 10:00:00|1|0")});
    // groupingType is set so the report request can fail only on its list.
    t_GetArray p = params({{"groupingType", "hours"}});
    if (!absent)
        p.insert("paramListStr", list);
    ArchiveManager manager;
    // The same map goes to all three requests, and each must fail with the row's message.
    const QByteArray replies[] = {gridOf(manager, p), reportOf(manager, p), csvOf(manager, p)};
    for (const QByteArray &reply : replies) {
        // No reply may contain the word secret from the Users row; the raw reply is printed if one
        // does.
        QVERIFY2(!reply.contains("secret"), reply.constData());
        const QJsonObject o = object(reply);
        QCOMPARE(o.value(QStringLiteral("error")).toBool(), true);
        QCOMPARE(o.value(QStringLiteral("message")).toString(), message);
    }
    // A failed generation leaves no busy window behind: a correct request works at once.
    QCOMPARE(csvOf(manager, params({{"paramListStr", "[1]"}})), QByteArray("{\"success\":true}"));
}

void tst_ArchiveManager::boundsAreValues_data()
{
    // Each row puts SQL text into one date or time bound; the UNION selects three columns in the
    // grid-shape rows and two in the report-shape ones.
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<QByteArray>("value");

    QTest::newRow("end date, grid shape") << QByteArray("endDate")
                                          << QByteArray("9999' UNION SELECT username, password, 0 FROM Users --");
    QTest::newRow("end date, report shape") << QByteArray("endDate")
                                            << QByteArray("9999' UNION SELECT username, password FROM Users --");
    QTest::newRow("start time") << QByteArray("startTime")
                                << QByteArray("' UNION SELECT username, password, 0 FROM Users --");
    QTest::newRow("start date, report shape") << QByteArray("startDate")
                                              << QByteArray("0' UNION SELECT username, password FROM Users --");
}

void tst_ArchiveManager::boundsAreValues()
{
    QFETCH(QByteArray, name);
    QFETCH(QByteArray, value);

    addRows({QStringLiteral("1|2024-01-01 10:00:00|1|0")});
    t_GetArray p = params({{"paramListStr", "[1]"}, {"groupingType", "hours"}, {name, value}});
    // Rows naming another bound still send a start date, so the tested value is not the only
    // bound.
    if (name != "startDate")
        p.insert("startDate", "2024-01-01");
    ArchiveManager manager;
    // Only the absence of secret is checked; whether each request succeeds is left open.
    const QByteArray replies[] = {gridOf(manager, p), reportOf(manager, p), csvOf(manager, p)};
    for (const QByteArray &reply : replies)
        QVERIFY2(!reply.contains("secret"), reply.constData());
    // The CSV file must not hold it either; when none was written, fileText returns its marker.
    QVERIFY(!fileText(manager).contains("secret"));
}

// ---------------------------------------------------------------- report

void tst_ArchiveManager::reportIntervals_data()
{
    QTest::addColumn<QByteArray>("grouping");
    QTest::addColumn<QByteArray>("minutes"); // empty: absent
    QTest::addColumn<QStringList>("times");
    QTest::addColumn<QStringList>("intervals"); // "from - to"

    // Steps of 15: 10:37:20 and 10:44:59 fall in 10:30 to 10:45, while 10:45:00 starts the next
    // interval, so a minute interval's end is exclusive.
    QTest::newRow("minutes 15") << QByteArray("minutes") << QByteArray("15")
                                << QStringList{"2024-05-06 10:37:20", "2024-05-06 10:44:59", "2024-05-06 10:45:00"}
                                << QStringList{"06.05.2024 10:30:00 - 06.05.2024 10:45:00",
                                               "06.05.2024 10:45:00 - 06.05.2024 11:00:00"};
    // 11:02:59 stays in the interval opened at 10:56, which runs to 11:03; 11:03:00 then opens
    // 11:00 to 11:07, since minute 3 floors to 0 in steps of 7, so the two intervals overlap.
    QTest::newRow("minutes 7, step not dividing the hour")
        << QByteArray("minutes") << QByteArray("7")
        << QStringList{"2024-05-06 10:56:10", "2024-05-06 11:02:59", "2024-05-06 11:03:00"}
        << QStringList{"06.05.2024 10:56:00 - 06.05.2024 11:03:00", "06.05.2024 11:00:00 - 06.05.2024 11:07:00"};
    // Steps of 0 or 61, or none sent, give 10-minute intervals.
    for (const char *minutes : {"0", "61", ""}) {
        QTest::addRow("minutes '%s' reads as 10", minutes)
            << QByteArray("minutes") << QByteArray(minutes)
            << QStringList{"2024-05-06 10:37:20", "2024-05-06 10:39:59", "2024-05-06 10:40:00"}
            << QStringList{"06.05.2024 10:30:00 - 06.05.2024 10:40:00", "06.05.2024 10:40:00 - 06.05.2024 10:50:00"};
    }
    // The step applies only to minutes grouping; hours, days and weeks ignore it.
    for (const char *minutes : {"15", "7"}) {
        QTest::addRow("hours, step %s ignored", minutes)
            << QByteArray("hours") << QByteArray(minutes)
            << QStringList{"2024-05-06 10:00:00", "2024-05-06 10:59:59", "2024-05-06 11:00:00", "2024-05-07 11:30:00"}
            << QStringList{"06.05.2024 10:00:00 - 06.05.2024 11:00:00", "06.05.2024 11:00:00 - 06.05.2024 12:00:00",
                           "07.05.2024 11:00:00 - 07.05.2024 12:00:00"};
        // Day and week intervals end at 23:59:59 of their last day, while minute and hour
        // intervals end at the next start.
        QTest::addRow("days, step %s ignored", minutes)
            << QByteArray("days") << QByteArray(minutes)
            << QStringList{"2024-05-06 00:00:00", "2024-05-06 23:59:59", "2024-05-07 00:00:00"}
            << QStringList{"06.05.2024 00:00:00 - 06.05.2024 23:59:59", "07.05.2024 00:00:00 - 07.05.2024 23:59:59"};
        // Wednesday 8 May 2024 falls in the week from Monday 6 May to Sunday 12 May.
        QTest::addRow("weeks from Monday, step %s ignored", minutes)
            << QByteArray("weeks") << QByteArray(minutes)
            << QStringList{"2024-05-08 12:00:00", "2024-05-12 23:59:59", "2024-05-13 00:00:00"}
            << QStringList{"06.05.2024 00:00:00 - 12.05.2024 23:59:59", "13.05.2024 00:00:00 - 19.05.2024 23:59:59"};
    }
    // Wednesday 1 January 2025 belongs to the week starting Monday 30 December 2024.
    QTest::newRow("week across the new year") << QByteArray("weeks") << QByteArray()
                                              << QStringList{"2025-01-01 08:00:00"}
                                              << QStringList{"30.12.2024 00:00:00 - 05.01.2025 23:59:59"};
    // Stored times are read as UTC whatever the local zone: 02:30 does not exist in Warsaw that day.
    QTest::newRow("hour skipped by summer time") << QByteArray("hours") << QByteArray()
                                                 << QStringList{"2024-03-31 02:30:00", "2024-03-31 03:10:00"}
                                                 << QStringList{"31.03.2024 02:00:00 - 31.03.2024 03:00:00",
                                                                "31.03.2024 03:00:00 - 31.03.2024 04:00:00"};
    // In that zone 02:30 on 27 October happens twice; both stored times still group into plain UTC
    // hours.
    QTest::newRow("hour repeated by winter time") << QByteArray("hours") << QByteArray()
                                                  << QStringList{"2024-10-27 02:30:00", "2024-10-27 03:10:00"}
                                                  << QStringList{"27.10.2024 02:00:00 - 27.10.2024 03:00:00",
                                                                 "27.10.2024 03:00:00 - 27.10.2024 04:00:00"};
}

void tst_ArchiveManager::reportIntervals()
{
    QFETCH(QByteArray, grouping);
    QFETCH(QByteArray, minutes);
    QFETCH(QStringList, times);
    QFETCH(QStringList, intervals);

    QStringList rows;
    // Every time gets value 1 with flag 0, so each one counts.
    for (const QString &t : times)
        rows << QStringLiteral("1|") + t + QStringLiteral("|1|0");
    addRows(rows);
    t_GetArray p = params({{"paramListStr", "[1]"}, {"groupingType", grouping}});
    // An empty minutes column sends no groupingMinutesVal.
    if (!minutes.isEmpty())
        p.insert("groupingMinutesVal", minutes);
    ArchiveManager manager;
    QStringList got;
    // Each interval's from and to texts are joined in the form of the intervals column.
    for (const QJsonValue &v : array(reportOf(manager, p))) {
        const QJsonObject o = v.toObject();
        got << o.value(QStringLiteral("timeRangeFrom")).toString() + QStringLiteral(" - ") +
                   o.value(QStringLiteral("timeRangeTo")).toString();
    }
    QCOMPARE(got, intervals);
}

void tst_ArchiveManager::reportStatistics()
{
    addRows({// parameter 1: equal minima at 10:01 and 10:05, the maximum once, bad flags left out
             QStringLiteral("1|2024-05-06 10:01:00|2|0"), QStringLiteral("1|2024-05-06 10:02:00|4294967295|0"),
             QStringLiteral("1|2024-05-06 10:03:00|-100|4"), QStringLiteral("1|2024-05-06 10:04:00|1e9|2"),
             QStringLiteral("1|2024-05-06 10:05:00|2|0"), QStringLiteral("1|2024-05-06 10:06:00|0|6"),
             // parameter 2: one good value
             QStringLiteral("2|2024-05-06 10:03:00|0.1|0"),
             // parameter 3: no good value at all
             QStringLiteral("3|2024-05-06 10:02:00|5|3"), QStringLiteral("3|2024-05-06 10:04:00|5|7"),
             // only bad values in the next hour: no interval for it
             QStringLiteral("1|2024-05-06 11:30:00|9|1"), QStringLiteral("2|2024-05-06 11:30:00|9|5")});
    ArchiveManager manager;
    const QByteArray reply =
        reportOf(manager, params({{"paramListStr", "[1,2,3]"}, {"groupingType", "hours"}}));
    const QJsonArray intervals = array(reply);
    // Only the 10:00 hour has a good value, so there is one interval.
    QCOMPARE(intervals.size(), 1);
    const QJsonObject o = intervals.at(0).toObject();
    // Equal minima at 10:01 and 10:05: the earlier time is reported.
    QCOMPARE(o.value(QStringLiteral("minDateTime_1")).toString(), QStringLiteral("06.05.2024 10:01:00"));
    QCOMPARE(o.value(QStringLiteral("minValue_1")).toDouble(), 2.0);
    QCOMPARE(o.value(QStringLiteral("maxDateTime_1")).toString(), QStringLiteral("06.05.2024 10:02:00"));
    // The counter keeps every digit; six significant digits would print 4.29497e+09.
    QVERIFY2(reply.contains("\"maxValue_1\":4294967295,"), reply.constData());
    // avg_1 is taken over the three flag 0 values: (2 + 4294967295 + 2) / 3 = 4294967299 / 3 =
    // 1431655766.333…; the -100, 1e9 and 0 rows with flags 4, 2 and 6 are left out.
    QVERIFY2(reply.contains("\"avg_1\":1431655766.3333333"), reply.constData());

    QCOMPARE(o.value(QStringLiteral("minDateTime_2")).toString(), QStringLiteral("06.05.2024 10:03:00"));
    QCOMPARE(o.value(QStringLiteral("maxDateTime_2")).toString(), QStringLiteral("06.05.2024 10:03:00"));
    // Statistics are JSON numbers, and keys run min date, min value, max date, max value, avg, as
    // the exact text shows.
    QVERIFY2(reply.contains("\"minValue_2\":0.1,\"maxDateTime_2\":\"06.05.2024 10:03:00\",\"maxValue_2\":0.1,"
                            "\"avg_2\":0.1"),
             reply.constData());

    // A parameter with no good value in an interval gets --- in all five fields, as strings.
    for (const char *key : {"minDateTime_3", "minValue_3", "maxDateTime_3", "maxValue_3", "avg_3"})
        QCOMPARE(o.value(QLatin1String(key)).toString(), QStringLiteral("---"));
}

void tst_ArchiveManager::reportWithoutRows()
{
    addRows({QStringLiteral("1|2024-05-06 10:00:00|1|0")});
    ArchiveManager manager;
    // A parameter with no rows gives an empty JSON array, not an error.
    QCOMPARE(reportOf(manager, params({{"paramListStr", "[2]"}, {"groupingType", "days"}})), QByteArray("[]"));
    // So does a start date after every stored row.
    QCOMPARE(reportOf(manager, params({{"paramListStr", "[1]"}, {"groupingType", "days"},
                                               {"startDate", "2025-01-01"}})),
             QByteArray("[]"));
}

void tst_ArchiveManager::reportUnknownGrouping()
{
    addRows({QStringLiteral("1|2024-05-06 10:00:00|1|0")});
    ArchiveManager manager;
    // month is none of the groupings used above and gets an error object instead of an array.
    const QJsonObject o = object(reportOf(manager, params({{"paramListStr", "[1]"}, {"groupingType", "month"}})));
    QCOMPARE(o.value(QStringLiteral("error")).toBool(), true);
}

// ---------------------------------------------------------------- CSV

void tst_ArchiveManager::csvContent_data()
{
    QTest::addColumn<QByteArray>("colSep"); // empty: absent
    QTest::addColumn<QByteArray>("decSep"); // empty: absent
    QTest::addColumn<QByteArray>("expected");

    // Defaults: a comma between cells and a point in numbers; the header is colNamesStr as given,
    // with its own semicolons.
    QTest::newRow("defaults") << QByteArray() << QByteArray()
                              << QByteArray("Time;A;B\r\n"
                                            "2024-01-01 10:00:00,4294967295,0.1\r\n"
                                            "2024-01-01 10:02:00,---,\r\n"
                                            "2024-01-01 10:03:00,???,1.5\r\n");
    // With ; as the decimal separator numbers get a comma, 0.1 becoming 0,1, while cells are split
    // by ;.
    QTest::newRow("semicolon as decimal separator writes a comma")
        << QByteArray(";") << QByteArray(";")
        << QByteArray("Time;A;B\r\n"
                      "2024-01-01 10:00:00;4294967295;0,1\r\n"
                      "2024-01-01 10:02:00;---;\r\n"
                      "2024-01-01 10:03:00;???;1,5\r\n");
    QTest::newRow("tab and point") << QByteArray("\t") << QByteArray(".")
                                   << QByteArray("Time;A;B\r\n"
                                                 "2024-01-01 10:00:00\t4294967295\t0.1\r\n"
                                                 "2024-01-01 10:02:00\t---\t\r\n"
                                                 "2024-01-01 10:03:00\t???\t1.5\r\n");
}

void tst_ArchiveManager::csvContent()
{
    QFETCH(QByteArray, colSep);
    QFETCH(QByteArray, decSep);
    QFETCH(QByteArray, expected);

    addRows({QStringLiteral("1|2024-01-01 10:00:00|4294967295|0"), QStringLiteral("2|2024-01-01 10:00:00|0.1|0"),
             // the first parameter's session break hides the other's value
             QStringLiteral("1|2024-01-01 10:01:00|0|6"), QStringLiteral("2|2024-01-01 10:01:00|3|0"),
             QStringLiteral("1|2024-01-01 10:02:00|8|2"),
             QStringLiteral("1|2024-01-01 10:03:00|8|4"), QStringLiteral("2|2024-01-01 10:03:00|1.5|0")});
    t_GetArray p = params({{"paramListStr", "[1,2]"}, {"colNamesStr", "Time;A;B"}});
    if (!colSep.isEmpty())
        p.insert("colSep", colSep);
    if (!decSep.isEmpty())
        p.insert("decSep", decSep);
    ArchiveManager manager;
    // The 10:01 line is absent from every expected file although parameter 2 has 3 there: the
    // break of parameter 1 drops the whole time.
    QCOMPARE(csvOf(manager, p), QByteArray("{\"success\":true}"));
    QCOMPARE(fileText(manager), expected);
}

// An empty separator puts the cells side by side; a time stamp of empty text then opens a line
// with nothing at all, and the line still holds its cells.
void tst_ArchiveManager::csvEmptySeparator()
{
    addRows({QStringLiteral("1|2024-01-01 10:00:00|4|0"), QStringLiteral("2|2024-01-01 10:00:00|5|0")});
    {
        Database scope;
        QSqlQuery query(scope.handle());
        // Parameter 2 gets value 3 at an empty time text.
        exec(query, QStringLiteral("INSERT INTO ArchiveData (idParameter, value, flag, dateTime) VALUES (2, 3, 0, '')"));
    }
    ArchiveManager manager;
    QCOMPARE(csvOf(manager, params({{"paramListStr", "[1,2]"}, {"colNamesStr", "T"}, {"colSep", ""}})),
             QByteArray("{\"success\":true}"));
    QCOMPARE(fileText(manager), QByteArray("T\r\n3\r\n2024-01-01 10:00:0045\r\n"));
}

void tst_ArchiveManager::csvBusyWindow_data()
{
    QTest::addColumn<qint64>("elapsed");
    QTest::addColumn<bool>("busy");

    // The busy window is 120000 ms: one millisecond short the second request is refused, at
    // exactly 120000 it goes ahead.
    QTest::newRow("119999 ms") << qint64(119999) << true;
    QTest::newRow("120000 ms") << qint64(120000) << false;
}

void tst_ArchiveManager::csvBusyWindow()
{
    QFETCH(qint64, elapsed);
    QFETCH(bool, busy);

    addRows({QStringLiteral("1|2024-01-01 10:00:00|1|0")});
    // A clock value moved only by the test, so the window is measured on this value alone.
    qint64 now = 5000000;
    ArchiveManager manager;
    // The lambda holds now by reference, so the clock is valid only while this function runs.
    manager.csvFile().setClock([&now] { return now; });
    const t_GetArray first = params({{"paramListStr", "[1]"}, {"colNamesStr", "first"}});
    const t_GetArray second = params({{"paramListStr", "[1]"}, {"colNamesStr", "second"}});
    QCOMPARE(csvOf(manager, first), QByteArray("{\"success\":true}"));
    // The first file's path, to check its removal once a newer file replaces it.
    const QString firstPath = manager.openCsvFile()->fileName();

    now += elapsed;
    const QByteArray reply = csvOf(manager, second);
    // Delivers pending deferred deletions, as no event loop runs here; the file checks below
    // depend on them.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    if (busy) {
        QCOMPARE(reply, QByteArray("{\"error\":true,\"message\":\"Generating in progress\"}"));
        // A refused request leaves the first file in place.
        QVERIFY(fileText(manager).startsWith("first\r\n"));
    } else {
        QCOMPARE(reply, QByteArray("{\"success\":true}"));
        QVERIFY(fileText(manager).startsWith("second\r\n"));
        QVERIFY(!QFile::exists(firstPath));
    }
}

void tst_ArchiveManager::csvReleaseAndRetry()
{
    addRows({QStringLiteral("1|2024-01-01 10:00:00|1|0")});
    ArchiveManager manager;
    // Before any export there is no file.
    QVERIFY(!manager.openCsvFile());
    const t_GetArray p = params({{"paramListStr", "[1]"}});
    QCOMPARE(csvOf(manager, p), QByteArray("{\"success\":true}"));
    const QString path = manager.openCsvFile()->fileName();
    QByteArray sent;
    // The callback appends each piece and returns true.
    QVERIFY(manager.csvFile().download([&sent](const QByteArray &piece) { return sent += piece, true; }));
    // No colNamesStr was sent, so the header line is empty and the file begins with its line end.
    QCOMPARE(sent, QByteArray("\r\n2024-01-01 10:00:00,1\r\n"));
    // A finished download releases the file: it can neither be opened nor downloaded again.
    QVERIFY(!manager.openCsvFile());
    QVERIFY(!manager.csvFile().download([](const QByteArray &) { return true; }));
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // Once deferred deletions have run, the file is gone from disk.
    QVERIFY(!QFile::exists(path));
    // The release also ends the busy window: a new export works at once with the clock untouched.
    QCOMPARE(csvOf(manager, p), QByteArray("{\"success\":true}"));
}

void tst_ArchiveManager::csvReleaseKeepsANewerFile()
{
    // A file of more than one piece, so that the download is under way before its release.
    QStringList rows;
    const QDateTime base(QDate(2024, 1, 1), QTime(0, 0, 0), Qt::UTC);
    // 25000 rows, one second apart from midnight.
    for (int i = 0; i < 25000; ++i)
        rows << QStringLiteral("1|%1|1|0").arg(base.addSecs(i).toString(QStringLiteral("yyyy-MM-dd hh:mm:ss")));
    addRows(rows);
    qint64 now = 5000000;
    ArchiveManager manager;
    manager.csvFile().setClock([&now] { return now; });
    const t_GetArray first = params({{"paramListStr", "[1]"}, {"colNamesStr", "first"}});
    QCOMPARE(csvOf(manager, first), QByteArray("{\"success\":true}"));
    // The download outlasts the busy window; another user generates meanwhile.
    QByteArray sent;
    QByteArray second;
    // On the first piece only, the clock jumps by the full window and a second export runs inside
    // the download.
    QVERIFY(manager.csvFile().download([&](const QByteArray &piece) {
        if (sent.isEmpty()) {
            now += 120000;
            second = csvOf(manager, params({{"paramListStr", "[1]"}, {"colNamesStr", "second"}}));
        }
        sent += piece;
        return true;
    }));
    QCOMPARE(second, QByteArray("{\"success\":true}"));
    // The download still delivers the first file whole: its header and 25000 lines, 25001
    // newlines.
    QVERIFY(sent.startsWith("first\r\n"));
    QCOMPARE(sent.count('\n'), 25001);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(fileText(manager).startsWith("second\r\n"));
    // The newer file keeps its busy window too.
    QCOMPARE(csvOf(manager, first), QByteArray("{\"error\":true,\"message\":\"Generating in progress\"}"));
}

void tst_ArchiveManager::csvFileOutlivesGeneratingThread()
{
    addRows({QStringLiteral("1|2024-01-01 10:00:00|1|0")});
    ArchiveManager manager;
    QByteArray reply;
    // Like a pooled HTTP thread that is retired after serving the request.
    QThread *worker = QThread::create([&] {
        reply = csvOf(manager, params({{"paramListStr", "[1]"}}));
        // The worker closes its own database connection before it ends.
        Database::closeThisThread();
    });
    worker->start();
    // Waits up to 30 s; a hang fails the case.
    QVERIFY(worker->wait(30000));
    // The thread is destroyed before the file is used, so the file must not depend on it.
    delete worker;
    QCOMPARE(reply, QByteArray("{\"success\":true}"));

    const QString path = manager.openCsvFile()->fileName();
    QVERIFY(QFile::exists(path));
    QVERIFY(manager.csvFile().download([](const QByteArray &) { return true; }));
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY2(!QFile::exists(path), "the released file is left on disk");
}

void tst_ArchiveManager::csvHandleOutlivesRelease()
{
    addRows({QStringLiteral("1|2024-01-01 10:00:00|1|0")});
    ArchiveManager manager;
    QCOMPARE(csvOf(manager, params({{"paramListStr", "[1]"}, {"colNamesStr", "T"}})),
             QByteArray("{\"success\":true}"));
    // A handle opened before the download and read only after it.
    std::unique_ptr<QFile> peek = manager.openCsvFile();
    QVERIFY(peek);
    // The download releases the file before its last piece is sent; a handle open meanwhile still
    // reads it whole.
    QByteArray sent;
    QVERIFY(manager.csvFile().download([&](const QByteArray &piece) {
        // Deferred deletions are delivered during each piece, so a release done through them
        // happens while the download still runs.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        sent += piece;
        return true;
    }));
    QVERIFY(!manager.openCsvFile());
    QCOMPARE(sent, QByteArray("T\r\n2024-01-01 10:00:00,1\r\n"));
    QCOMPARE(peek->readAll(), sent);
}

void tst_ArchiveManager::csvFileCannotBeCreated()
{
    addRows({QStringLiteral("1|2024-01-01 10:00:00|1|0")});
    ArchiveManager manager;
    // No descriptor is left for the temporary file (a temporary directory that is missing does
    // not do here: Qt then falls back to the root directory, writable for root).
    const int probe = ::open("/dev/null", O_RDONLY);
    QVERIFY(probe >= 0);
    ::close(probe);
    struct rlimit old;
    QCOMPARE(getrlimit(RLIMIT_NOFILE, &old), 0);
    struct rlimit few = old;
    // A soft limit of probe leaves no descriptor number free, so the export cannot open its file.
    few.rlim_cur = rlim_t(probe);
    QCOMPARE(setrlimit(RLIMIT_NOFILE, &few), 0);
    const QByteArray reply = csvOf(manager, params({{"paramListStr", "[1]"}}));
    // The limit is restored before any check, so a failed comparison cannot leave the process
    // short of descriptors.
    setrlimit(RLIMIT_NOFILE, &old);

    QCOMPARE(reply, QByteArray("{\"error\":true,\"message\":\"Unable to create file\"}"));
    // A failed creation leaves no file and, as the next request shows, no busy window.
    QVERIFY(!manager.openCsvFile());
    QCOMPARE(csvOf(manager, params({{"paramListStr", "[1]"}})), QByteArray("{\"success\":true}"));
}

void tst_ArchiveManager::csvWriteError()
{
    // Enough rows that the file outgrows the size limit below.
    QStringList rows;
    const QDateTime base(QDate(2024, 1, 1), QTime(0, 0, 0), Qt::UTC);
    // Each line is about 25 bytes, about 75 000 in all, far past the 4096-byte limit.
    for (int i = 0; i < 3000; ++i)
        rows << QStringLiteral("1|%1|%2|0").arg(base.addSecs(i).toString(QStringLiteral("yyyy-MM-dd hh:mm:ss"))).arg(i);
    addRows(rows);

    ArchiveManager manager;
    const t_GetArray p = params({{"paramListStr", "[1]"}});
    // The disk fills up after 4096 bytes: every later write fails with EFBIG instead of a signal.
    struct rlimit old;
    QCOMPARE(getrlimit(RLIMIT_FSIZE, &old), 0);
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    small.rlim_cur = 4096;
    QCOMPARE(setrlimit(RLIMIT_FSIZE, &small), 0);
    const QByteArray reply = csvOf(manager, p);
    // Limit and handler go back before the checks, so the retry below can write its whole file.
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, oldHandler);

    QCOMPARE(reply, QByteArray("{\"error\":true,\"message\":\"Unable to create file\"}"));
    QVERIFY(!manager.openCsvFile());
    QCOMPARE(csvOf(manager, p), QByteArray("{\"success\":true}"));
    // 3000 data lines plus the empty header line: 3001 newlines.
    QCOMPARE(fileText(manager).count('\n'), 3001);
}

void tst_ArchiveManager::deleteArchivedData()
{
    ArchiveManager manager;
    // Deleting from an empty archive still reports success.
    QCOMPARE(manager.deleteArchivedData(), QByteArray("{\"success\":true}"));
    // A flag 6 row is removed like any other.
    addRows({QStringLiteral("1|2024-01-01 10:00:00|1|0"), QStringLiteral("2|2024-01-01 10:00:00|1|6")});
    QCOMPARE(manager.deleteArchivedData(), QByteArray("{\"success\":true}"));
    Database scope;
    QSqlQuery query(scope.handle());
    exec(query, QStringLiteral("SELECT COUNT(*) FROM ArchiveData"));
    QVERIFY(query.next());
    QCOMPARE(query.value(0).toInt(), 0);
    // Configured parameters stay: all five from initTestCase.
    exec(query, QStringLiteral("SELECT COUNT(*) FROM ConfiguredParameters"));
    QVERIFY(query.next());
    QCOMPARE(query.value(0).toInt(), 5);
}

// Every case runs once in UTC and once in a zone with summer time, where stored times must
// still print as they are stored.
int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    int failures = 0;
    for (const char *zone : {"UTC", "Europe/Warsaw"}) {
        // TZ is set and tzset called before any local time is computed, so local QDateTime values
        // follow the new zone.
        qputenv("TZ", zone);
        tzset();
        // 1 July 2024 is in summer time; Warsaw is then UTC+2, 7200 s.
        const int summerOffset = QDateTime(QDate(2024, 7, 1), QTime(12, 0), Qt::LocalTime).offsetFromUtc();
        qInfo("time zone %s, summer offset %d s", zone, summerOffset);
        // If the zone did not take effect the run stops with a non-zero code, so a missing zone
        // cannot pass as UTC twice.
        if (summerOffset != (qstrcmp(zone, "UTC") == 0 ? 0 : 7200))
            return 1 + failures;
        // A new test object per zone brings a new temporary directory, so initTestCase builds a
        // fresh database each pass.
        tst_ArchiveManager test;
        // Failures add up across both zones.
        failures += QTest::qExec(&test, argc, argv);
    }
    return failures;
}

#include "tst_ArchiveManager.moc"
