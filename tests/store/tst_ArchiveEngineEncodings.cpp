// The archive reads group time stamps and rank values as the engine does on the bytes the file
// holds, in each of its encodings: texts that are no UTF-8 or hold U+FFFE or U+FFFF (which read as
// strings merge into U+FFFD), and texts whose order in UTF-16 differs from their order in UTF-8.
// The references are the engine's own GROUP BY and MIN on the same file.
#include "ArchiveCsvFile.h"
#include "ArchiveManager.h"
#include "ArchiveRequestReader.h"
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

class tst_ArchiveEngineEncodings : public QObject
{
    Q_OBJECT

private slots:
    void readsAsTheEngine_data();
    void readsAsTheEngine();

private:
    QTemporaryDir m_dir;
    int m_files = 0;
};

void tst_ArchiveEngineEncodings::readsAsTheEngine_data()
{
    QTest::addColumn<QString>("encoding");
    QTest::addColumn<QString>("rows"); // VALUES of (idParameter, value, flag, dateTime)

    // The texts "x" and a noncharacter written as the file's own bytes.
    const QStringList nonCharacters{
        QStringLiteral("(1, 1, 0, CAST(X'78EFBFBE' AS TEXT)), (1, 3, 0, CAST(X'78EFBFBF' AS TEXT)), "
                       "(1, 5, 0, CAST(X'78EFBFBD' AS TEXT)), (1, 7, 0, CAST(X'78EFBFBE' AS TEXT))"),
        QStringLiteral("(1, 1, 0, CAST(X'7800FEFF' AS TEXT)), (1, 3, 0, CAST(X'7800FFFF' AS TEXT)), "
                       "(1, 5, 0, CAST(X'7800FDFF' AS TEXT)), (1, 7, 0, CAST(X'7800FEFF' AS TEXT))"),
        QStringLiteral("(1, 1, 0, CAST(X'0078FFFE' AS TEXT)), (1, 3, 0, CAST(X'0078FFFF' AS TEXT)), "
                       "(1, 5, 0, CAST(X'0078FFFD' AS TEXT)), (1, 7, 0, CAST(X'0078FFFE' AS TEXT))")};
    // Leading blanks that both readings pass over: U+00A0 ranks first in UTF-8 and in UTF-16be,
    // U+3000 in UTF-16le, whose bytes begin with the low one.
    const QString blanks = QStringLiteral("(1, '\u00A01', 0, '2023-01-01 00:00:00'), (1, '\u30002', 0, "
                                          "'2023-01-01 00:00:00'), (1, 4, 0, '2023-01-01 00:10:00'), "
                                          "(1, '\u30005', 0, '2023-01-01 00:20:00'), (1, '\u00A06', 0, "
                                          "'2023-01-01 00:20:00')");
    int k = 0;
    for (const char *encoding : {"UTF-8", "UTF-16le", "UTF-16be"}) {
        QTest::addRow("%s, time stamps of U+FFFE, U+FFFF and U+FFFD", encoding) << encoding << nonCharacters.at(k++);
        QTest::addRow("%s, minima of texts with leading blanks", encoding) << encoding << blanks;
    }
    QTest::newRow("UTF-8, time stamps of bytes that are no UTF-8")
        << "UTF-8"
        << "(1, 1, 0, CAST(X'78FF' AS TEXT)), (1, 3, 0, CAST(X'78FE' AS TEXT)), (1, 5, 0, CAST(X'78EFBFBD' AS TEXT)), "
           "(1, 7, 0, CAST(X'78C0' AS TEXT)), (1, 9, 0, CAST(X'78FF' AS TEXT))";
}

void tst_ArchiveEngineEncodings::readsAsTheEngine()
{
    QFETCH(QString, encoding);
    QFETCH(QString, rows);
    QVERIFY(m_dir.isValid());
    Database::setLivePath(m_dir.filePath(QStringLiteral("db%1.sqlite").arg(++m_files)));

    // Per time stamp in the engine's order: the average (the grid and the CSV file) and the
    // minimum as the program reads a value (the report).
    QList<double> averages;
    QList<double> minima;
    {
        Database scope;
        QSqlQuery query(scope.handle());
        QVERIFY(query.exec(QStringLiteral("PRAGMA encoding = '%1'").arg(encoding)));
        for (const QString &statement : SchemaCatalogue::schemaStatements() + SchemaCatalogue::indexStatements())
            QVERIFY2(query.exec(statement), qPrintable(query.lastError().text()));
        QVERIFY(query.exec(QStringLiteral("PRAGMA encoding")) && query.next());
        QCOMPARE(query.value(0).toString(), encoding);
        QVERIFY(query.exec(QStringLiteral("INSERT INTO Devices (idDevices, name) VALUES (1, 'Meter')")));
        QVERIFY(query.exec(QStringLiteral("INSERT INTO ConfiguredParameters (idParameters, idDevice, regAddr, unit, "
                                          "archInterval) VALUES (1, 1, 100, 'm3', 60)")));
        QVERIFY2(query.exec(QStringLiteral("INSERT INTO ArchiveData (idParameter, value, flag, dateTime) VALUES ") + rows),
                 qPrintable(query.lastError().text()));
        QVERIFY(query.exec(QStringLiteral("SELECT AVG(value), MIN(value) FROM ArchiveData GROUP BY dateTime "
                                          "ORDER BY dateTime")));
        while (query.next()) {
            averages << query.value(0).toDouble();
            minima << query.value(1).toDouble();
        }
    }
    QVERIFY(averages.size() >= 3);

    ArchiveManager manager;
    ArchiveRequest::Grid whole;
    whole.ids = QStringList{QStringLiteral("1")};
    auto values = [](const QByteArray &reply) {
        QList<double> out;
        for (const QJsonValue &row : QJsonDocument::fromJson(reply).object().value(QStringLiteral("Rows")).toArray())
            out << row.toObject().value(QStringLiteral("1")).toString().toDouble();
        return out;
    };
    QCOMPARE(values(manager.grid(whole)), averages);
    // Page by page, each page beginning after the last time stamp of the one before.
    QList<double> paged;
    for (int page = 0; page <= averages.size(); ++page) {
        ArchiveRequest::Grid one = whole;
        one.paging = true;
        one.pageSize = 1;
        one.pageNum = page;
        const QByteArray reply = manager.grid(one);
        QCOMPARE(QJsonDocument::fromJson(reply).object().value(QStringLiteral("calculatedTotalRows")).toInt(),
                 averages.size());
        paged += values(reply);
    }
    QCOMPARE(paged, averages);

    ArchiveRequest::Csv csv;
    csv.ids = whole.ids;
    QCOMPARE(manager.csv(csv), QByteArray("{\"success\":true}"));
    std::unique_ptr<QFile> file = manager.openCsvFile();
    QVERIFY(file);
    QList<double> lines;
    for (const QByteArray &line : file->readAll().split('\n').mid(1, averages.size()))
        lines << line.mid(line.lastIndexOf(',') + 1).trimmed().toDouble();
    QCOMPARE(lines, averages);

    // One interval holds every time stamp: the least, the greatest and the mean of the minima.
    const QByteArray report =
        manager.report(ArchiveRequestReader::report(t_GetArray{{"paramListStr", "[1]"}, {"groupingType", "days"}}));
    const QJsonArray intervals = QJsonDocument::fromJson(report).array();
    QCOMPARE(intervals.size(), 1);
    const QJsonObject interval = intervals.at(0).toObject();
    double sum = 0;
    for (const double m : minima)
        sum += m;
    QCOMPARE(interval.value(QStringLiteral("minValue_1")).toDouble(), *std::min_element(minima.cbegin(), minima.cend()));
    QCOMPARE(interval.value(QStringLiteral("maxValue_1")).toDouble(), *std::max_element(minima.cbegin(), minima.cend()));
    QCOMPARE(interval.value(QStringLiteral("avg_1")).toDouble(), sum / minima.size());
}

QTEST_GUILESS_MAIN(tst_ArchiveEngineEncodings)

#include "tst_ArchiveEngineEncodings.moc"
