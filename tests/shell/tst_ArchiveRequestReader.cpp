/*
 * Tests ArchiveRequestReader's three reads (grid, report and CSV) against tables of request pairs.
 * Each _data slot lists rows of raw "name=value" bytes with what the reader should make of them.
 * The matching slot passes them through requestPairs, calls the reader, and compares either the
 * refusal text or the read fields. For grid and report, the read fields are joined into one
 * string, and that string shares a column with the refusal. For CSV, every field is checked
 * separately, even on a refusal.
 */
#include "ArchiveRequestReader.h"
#include "RequestPairs.h"

#include <QtTest>

// The archive's requests as the reads get them: every field read once, a refusal where the
// request cannot be read as it was meant.
class tst_ArchiveRequestReader : public QObject
{
    Q_OBJECT

private slots:
    void grid_data();
    void grid();
    void report_data();
    void report();
    void csv_data();
    void csv();
};

namespace {

// The refusal text that most refused rows expect, whatever field was wrong: the list, a page
// number, a total, a separator or a step.
const QByteArray kListError = "{\"error\":true,\"message\":\"Parameters list error.\"}";

t_GetArray params(const QByteArrayList &pairs) { return requestPairs(pairs); }

} // namespace

// The read grid, as "ids|start|end|paging pageNum pageSize knownTotal", or the refusal.
void tst_ArchiveRequestReader::grid_data()
{
    QTest::addColumn<QByteArrayList>("pairs");
    QTest::addColumn<QString>("read");

    QTest::newRow("nothing: no list") << QByteArrayList{} << QString::fromLatin1(kListError);
    // Quoted ids are accepted, empty slots are skipped, and leading zeros are dropped: "[3,
    // '1',,-2, 007]" reads as 3, 1, -2 and 7.
    QTest::newRow("ids in list order, holes passed over")
        << QByteArrayList{"paramListStr=[3, '1',,-2, 007]"} << QStringLiteral("3,1,-2,7|||off 0 0 -1");
    QTest::newRow("a page of a known total")
        << QByteArrayList{"paramListStr=[1]", "paggination=1", "pagenum=2", "pagesize=10", "calculatedTotalRows=57"}
        << QStringLiteral("1|||on 2 10 57");
    // A bound is its date, a space, then its time. The end date has no time here, so it reads
    // "2024-01-02 " with a trailing space.
    QTest::newRow("bounds: date, blank, time")
        << QByteArrayList{"paramListStr=[1]", "startDate=2024-01-01", "startTime=10:00", "endDate=2024-01-02"}
        << QStringLiteral("1|2024-01-01 10:00|2024-01-02 |off 0 0 -1");
    // The start is built from startDate, so a time with no date leaves the start unset.
    QTest::newRow("a start time alone is no bound")
        << QByteArrayList{"paramListStr=[1]", "startTime=10:00"} << QStringLiteral("1|||off 0 0 -1");
    // The byte counts include the zero byte. The 20 bytes hold "paramListStr=[1]" (16), the zero,
    // then "[2]", so only [1] is read. Likewise "endDate=2024" is 12 bytes, so the end reads "2024
    // ".
    QTest::newRow("text up to its zero byte")
        << QByteArrayList{QByteArray("paramListStr=[1]\0[2]", 20), QByteArray("endDate=2024\0x", 14)}
        << QStringLiteral("1||2024 |off 0 0 -1");
    QTest::newRow("no array") << QByteArrayList{"paramListStr=5"} << QString::fromLatin1(kListError);
    QTest::newRow("no script") << QByteArrayList{"paramListStr=[1"} << QString::fromLatin1(kListError);
    QTest::newRow("an id that is no integer") << QByteArrayList{"paramListStr=[1.5]"} << QString::fromLatin1(kListError);
    QTest::newRow("a page number with a fraction")
        << QByteArrayList{"paramListStr=[1]", "pagenum=1.5"} << QString::fromLatin1(kListError);
    // 2147483648 is one past the largest 32-bit int.
    QTest::newRow("a page size beyond int")
        << QByteArrayList{"paramListStr=[1]", "pagesize=2147483648"} << QString::fromLatin1(kListError);
    // A name given twice with differing values is refused. The report rows show that the same
    // value given twice is accepted.
    QTest::newRow("a total given twice differently")
        << QByteArrayList{"paramListStr=[1]", "calculatedTotalRows=4", "calculatedTotalRows=5"}
        << QString::fromLatin1(kListError);
}

void tst_ArchiveRequestReader::grid()
{
    QFETCH(QByteArrayList, pairs);
    QFETCH(QString, read);

    const ArchiveRequest::Grid r = ArchiveRequestReader::grid(params(pairs));
    // A refused row carries the refusal text in the "read" column, so only that text is compared.
    if (!r.refusal.isEmpty()) {
        QCOMPARE(QString::fromLatin1(r.refusal), read);
        return;
    }
    // Unset bounds join as empty text, and a read without paging still shows its page fields: "off
    // 0 0 -1" when none were given.
    const QString got = r.ids.join(QLatin1Char(',')) + QLatin1Char('|') + (r.range.hasStart ? r.range.start : QString()) +
                        QLatin1Char('|') + (r.range.hasEnd ? r.range.end : QString()) + QLatin1Char('|') +
                        (r.paging ? QStringLiteral("on ") : QStringLiteral("off ")) +
                        QStringLiteral("%1 %2 %3").arg(r.pageNum).arg(r.pageSize).arg(r.knownTotal);
    QCOMPARE(got, read);
}

// The read report, as "ids|start|end|grouping minutes", or the refusal.
void tst_ArchiveRequestReader::report_data()
{
    QTest::addColumn<QByteArrayList>("pairs");
    QTest::addColumn<QString>("read");

    const QString groupingError = QStringLiteral("{\"error\":true,\"message\":\"Grouping type error.\"}");
    // With a grouping other than minutes, the step still reads as 10.
    QTest::newRow("hours over a range")
        << QByteArrayList{"paramListStr=[2,1]", "groupingType=hours", "startDate=2024-01-01 00:00:00",
                          "endDate=2024-01-31"}
        << QStringLiteral("2,1|2024-01-01 00:00:00|2024-01-31|hours 10");
    QTest::newRow("a step of 15") << QByteArrayList{"paramListStr=[1]", "groupingType=minutes", "groupingMinutesVal=15"}
                                  << QStringLiteral("1|||minutes 15");
    // These steps are not refused but fall back to 10, while 15 is kept.
    for (const char *step : {"0", "61", "-3"}) {
        QTest::addRow("a step of %s reads as 10", step)
            << QByteArrayList{"paramListStr=[1]", "groupingType=minutes", QByteArray("groupingMinutesVal=") + step}
            << QStringLiteral("1|||minutes 10");
    }
    QTest::newRow("an unknown grouping") << QByteArrayList{"paramListStr=[1]", "groupingType=months"} << groupingError;
    QTest::newRow("no grouping") << QByteArrayList{"paramListStr=[1]"} << groupingError;
    // The list is read before the grouping: a request wrong in both hears of its list.
    QTest::newRow("a wrong list before a wrong grouping")
        << QByteArrayList{"paramListStr=x", "groupingType=months"} << QString::fromLatin1(kListError);
    // A grouping given twice with differing values gets the list refusal, not the grouping one.
    QTest::newRow("a grouping given twice differently")
        << QByteArrayList{"paramListStr=[1]", "groupingType=hours", "groupingType=days"} << QString::fromLatin1(kListError);
    QTest::newRow("a list given twice alike")
        << QByteArrayList{"paramListStr=[1]", "paramListStr=[1]", "groupingType=hours"} << QStringLiteral("1|||hours 10");
    // A fractional step is refused with the list error, although the list itself is sound.
    QTest::newRow("a step with a fraction")
        << QByteArrayList{"paramListStr=[1]", "groupingType=minutes", "groupingMinutesVal=7.5"}
        << QString::fromLatin1(kListError);
}

void tst_ArchiveRequestReader::report()
{
    QFETCH(QByteArrayList, pairs);
    QFETCH(QString, read);

    const ArchiveRequest::Report r = ArchiveRequestReader::report(params(pairs));
    if (!r.refusal.isEmpty()) {
        QCOMPARE(QString::fromLatin1(r.refusal), read);
        return;
    }
    const QString got = r.ids.join(QLatin1Char(',')) + QLatin1Char('|') + (r.range.hasStart ? r.range.start : QString()) +
                        QLatin1Char('|') + (r.range.hasEnd ? r.range.end : QString()) + QLatin1Char('|') +
                        r.grouping.name() + QLatin1Char(' ') + QString::number(r.grouping.minutes());
    QCOMPARE(got, read);
}

// The read CSV request: its header, separator and decimal point, or the refusal.
void tst_ArchiveRequestReader::csv_data()
{
    QTest::addColumn<QByteArrayList>("pairs");
    QTest::addColumn<QByteArray>("colNames");
    QTest::addColumn<QByteArray>("colSep");
    QTest::addColumn<bool>("pointDecimal");
    QTest::addColumn<QByteArray>("refusal");

    // With only a list given, the header is empty, the column separator is a comma and the decimal
    // mark is a point.
    QTest::newRow("defaults") << QByteArrayList{"paramListStr=[1]"} << QByteArray() << QByteArray(",") << true
                              << QByteArray();
    QTest::newRow("an empty separator stays empty")
        << QByteArrayList{"paramListStr=[1]", "colSep="} << QByteArray() << QByteArray() << true << QByteArray();
    // Unlike the grid's bounds and ids, these values keep their zero bytes. "colNamesStr=T\0;A" is
    // 16 bytes, so the header is all four bytes after the name.
    QTest::newRow("raw bytes, zero bytes included")
        << QByteArrayList{"paramListStr=[1]", QByteArray("colNamesStr=T\0;A", 16), QByteArray("colSep=\0", 8)}
        << QByteArray("T\0;A", 4) << QByteArray("\0", 1) << true << QByteArray();
    // Any decSep other than a point, including an empty one, turns pointDecimal off.
    QTest::newRow("a decimal comma for any other decimal separator")
        << QByteArrayList{"paramListStr=[1]", "decSep=;"} << QByteArray() << QByteArray(",") << false << QByteArray();
    QTest::newRow("an empty decimal separator is no point")
        << QByteArrayList{"paramListStr=[1]", "decSep="} << QByteArray() << QByteArray(",") << false << QByteArray();
    // On a refusal, a separator given twice with differing values leaves the default comma.
    QTest::newRow("a separator given twice differently")
        << QByteArrayList{"paramListStr=[1]", "colSep=;", "colSep=,"} << QByteArray() << QByteArray(",") << true
        << kListError;
    // A request without a list is refused, yet its separator is still read as ";".
    QTest::newRow("no list") << QByteArrayList{"colSep=;"} << QByteArray() << QByteArray(";") << true << kListError;
}

void tst_ArchiveRequestReader::csv()
{
    QFETCH(QByteArrayList, pairs);
    QFETCH(QByteArray, colNames);
    QFETCH(QByteArray, colSep);
    QFETCH(bool, pointDecimal);
    QFETCH(QByteArray, refusal);

    const ArchiveRequest::Csv r = ArchiveRequestReader::csv(params(pairs));
    // All four fields are compared on every row, so refused rows also pin down what was read
    // before the refusal.
    QCOMPARE(r.refusal, refusal);
    QCOMPARE(r.colNames, colNames);
    QCOMPARE(r.colSep, colSep);
    QCOMPARE(r.pointDecimal, pointDecimal);
}

// Runs the test without a GUI application. The .moc include is needed because the Q_OBJECT class
// is declared in this file.
QTEST_GUILESS_MAIN(tst_ArchiveRequestReader)
#include "tst_ArchiveRequestReader.moc"
