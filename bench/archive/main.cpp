// Measures the archive calls of the browser on a generated archive, one call per process so that
// the peak memory is that call's. The run scripts set the sqlite3 CLI beside it.
//
//   archive_bench generate <file> <timeStamps> [noindex] [parameters]
//                                       parameters (default 100), a row each per minute
//   archive_bench indexes               the index statements of a fresh build
//   archive_bench sql <call>            the call's pivot SQL for the CLI
//   archive_bench call <file> <call>    "<ms> <baseKiB> <peakKiB> <replyBytes>"
// Calls: info, grid, report, csv (one day of ten parameters).
//
//   archive_bench read <file> <case>    as call, for the reads of the whole archive of 16 parameters;
//                                       a grid or report reply is then sent as the server sends it,
//                                       to a reader on loopback, within the measured time and memory
//   archive_bench best <file> <case>    the statements that give the case's result most cheaply,
//                                       alternatives separated by a line "-- or"; after a line
//                                       "-- shortcut", statements that give the same result only
//                                       on this archive (every time stamp holds every parameter)
//   archive_bench together <file> <k>...  whole-range grids, k at once on threads that stay (as
//                                       the server's connection threads do), each sent over
//                                       loopback; per k: "<k> <startKiB> <peakKiB> <afterKiB> <ms>",
//                                       after: the resident size 10 s after the replies are sent
//   archive_bench ids <file> <count>    a grid request of count distinct ids (16 of them archived)
//                                       over a range without rows: "<ms> <replyBytes>"
// Cases: first (grid page 0, total asked), week (one week, page 0, total asked), middle (a middle
// page, total known), all (grid without paging), report (one month by hours), csv (everything).
// The program compiles against the build before as well, so the run script sets both side by side.
#include "ArchiveManager.h"
#include "ArchiveQuery.h"
#include "Database.h"
#include "HttpResponse.h"
#include "SchemaCatalogue.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QSqlError>
#include <QSqlQuery>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTextStream>
#include <QThread>

#include <sys/resource.h>

#if __has_include("HeapTuning.h")
#include "HeapTuning.h"
#define ARCHIVE_BENCH_HEAP_TUNING 1
#endif

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

static const char *kIds = "1,2,3,4,5,6,7,8,9,10";
static const QStringList kIdList = {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10"};

static long peakKiB()
{
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// The list read as the call table reads it; builds before this one (OLD_BUILD) read it in
// ArchiveQuery.
template <class Q = ArchiveQuery>
static auto readList(const QString &text, QStringList *ids, int) -> decltype(Q::readIds(text, ids))
{
    return Q::readIds(text, ids);
}
template <class R = ArchiveRequest>
static bool readList(const QString &text, QStringList *ids, long)
{
    return R::readIds(text, ids);
}

// The typed requests of the reads, as the call table reads them from the browser's parameters.
struct Requests
{
    ArchiveRequest::Grid grid;
    ArchiveRequest::Report report;
    ArchiveRequest::Csv csv;
};

static QStringList idList(const char *text)
{
    return QString::fromLatin1(text).split(QLatin1Char(','));
}

// Bounds of date and time texts (an empty date is no bound), into the grid and the CSV request.
static void setRange(Requests *r, const QString &startDate, const QString &startTime, const QString &endDate,
                     const QString &endTime)
{
    ArchiveRequest::Range range;
    range.start = startDate + QLatin1Char(' ') + startTime;
    range.end = endDate + QLatin1Char(' ') + endTime;
    range.hasStart = !startDate.isEmpty();
    range.hasEnd = !endDate.isEmpty();
    r->grid.range = r->csv.range = range;
    r->grid.startDate = r->csv.startDate = startDate;
    r->grid.startTime = r->csv.startTime = startTime;
    r->grid.endDate = r->csv.endDate = endDate;
    r->grid.endTime = r->csv.endTime = endTime;
}

// Hourly intervals; builds before this one (OLD_BUILD) named the grouping by its text.
template <class R>
static auto setHours(R *report, int) -> decltype(report->groupingType = QString(), void())
{
    report->groupingType = QStringLiteral("hours");
}
template <class R>
static void setHours(R *report, long)
{
    using Grouping = decltype(report->grouping);
    report->grouping = Grouping(Grouping::Hours);
}

static void setReportRange(Requests *r, const QString &start, const QString &end)
{
    r->report.range.start = start;
    r->report.range.end = end;
    r->report.range.hasStart = r->report.range.hasEnd = true;
    setHours(&r->report, 0);
}

static Requests callParams(const QString &call)
{
    Requests r;
    r.grid.ids = r.report.ids = r.csv.ids = idList(kIds);
    if (call == QLatin1String("report")) {
        setReportRange(&r, QStringLiteral("2024-01-02 00:00:00"), QStringLiteral("2024-01-05 23:59:59"));
    } else {
        // One day of the archive; the grid asks for its first page and the total.
        setRange(&r, QStringLiteral("2024-01-03"), QStringLiteral("00:00:00"), QStringLiteral("2024-01-03"),
                 QStringLiteral("23:59:59"));
        r.grid.paging = true;
        r.grid.pageNum = 0;
        r.grid.pageSize = 100;
        r.grid.knownTotal = -1;
        r.csv.colNames = "Time,P1,P2,P3,P4,P5,P6,P7,P8,P9,P10";
    }
    return r;
}

static const char *kReadIdList = "1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16";
static const int kPageSize = 100;

// The grid rows that are no session break, for the middle page.
static qint64 gridTotal()
{
    Database scope;
    QSqlQuery q(scope.handle());
    q.exec(QStringLiteral("SELECT COUNT(DISTINCT dateTime) FROM ArchiveData WHERE flag != 6"));
    return q.next() ? q.value(0).toLongLong() : 0;
}

static Requests readParams(const QString &which, qint64 total)
{
    Requests r;
    r.grid.ids = r.report.ids = r.csv.ids = idList(kReadIdList);
    if (which == QLatin1String("report")) {
        setReportRange(&r, QStringLiteral("2024-03-01 00:00:00"), QStringLiteral("2024-03-31 23:59:59"));
        return r;
    }
    if (which == QLatin1String("csv")) {
        r.csv.colNames = "Time,P1,P2,P3,P4,P5,P6,P7,P8,P9,P10,P11,P12,P13,P14,P15,P16";
        return r;
    }
    if (which == QLatin1String("all"))
        return r;
    r.grid.paging = true;
    r.grid.pageSize = kPageSize;
    if (which == QLatin1String("week"))
        setRange(&r, QStringLiteral("2024-03-04"), QStringLiteral("00:00:00"), QStringLiteral("2024-03-10"),
                 QStringLiteral("23:59:59"));
    if (which == QLatin1String("middle")) {
        r.grid.pageNum = total / kPageSize / 2;
        r.grid.knownTotal = total;
    }
    return r;
}

// The cheapest statements found for each case's result, timed by the CLI. The session-break rule
// needs the first parameter's average flag per time stamp; a time stamp is shown unless it rounds to 6.
static QString bestSql(const QString &which, qint64 total)
{
    const QString ids = QString::fromLatin1(kReadIdList);
    const QString notBreak = QStringLiteral("HAVING NOT COALESCE(AVG(CASE WHEN idParameter = 1 THEN flag END) + 0.5 >= 6 "
                                            "AND AVG(CASE WHEN idParameter = 1 THEN flag END) + 0.5 < 7, 0)");
    const QString rows = QStringLiteral("SELECT dateTime, idParameter, value, flag FROM ArchiveData WHERE idParameter IN (%1) ").arg(ids);
    QString pivot = QStringLiteral("SELECT dateTime");
    for (int id = 1; id <= 16; ++id)
        pivot += QStringLiteral(", AVG(CASE WHEN idParameter=%1 THEN value END), AVG(CASE WHEN idParameter=%1 THEN flag END)").arg(id);
    pivot += QStringLiteral(" FROM ArchiveData WHERE idParameter IN (%1) ").arg(ids);
    const QString count = QStringLiteral("SELECT COUNT(*) FROM (SELECT 1 FROM ArchiveData WHERE idParameter IN (%1) %2 GROUP BY dateTime %3);\n");
    const QString page = rows + QStringLiteral("%1 ORDER BY dateTime LIMIT %2;\n");
    const int pageRows = kPageSize * 16 + 64;
    if (which == QLatin1String("first"))
        return count.arg(ids, QString(), notBreak) + page.arg(QString()).arg(pageRows) +
               QStringLiteral("-- shortcut\nSELECT COUNT(DISTINCT dateTime) FROM ArchiveData WHERE flag != 6;\n") + page.arg(QString()).arg(pageRows);
    if (which == QLatin1String("week")) {
        const QString range = QStringLiteral("AND dateTime >= '2024-03-04 00:00:00' AND dateTime <= '2024-03-10 23:59:59'");
        return count.arg(ids, range, notBreak) + page.arg(range).arg(pageRows);
    }
    if (which == QLatin1String("middle")) {
        const qint64 skip = total / kPageSize / 2 * kPageSize - 1;
        Database scope;
        QSqlQuery q(scope.handle());
        q.exec(QStringLiteral("SELECT dateTime FROM ArchiveData GROUP BY dateTime LIMIT 1 OFFSET %1").arg(skip));
        const QString after = QStringLiteral("AND dateTime > '%1'").arg(q.next() ? q.value(0).toString() : QString());
        return QStringLiteral("SELECT dateTime FROM ArchiveData WHERE idParameter IN (%1) GROUP BY dateTime %2 "
                              "ORDER BY dateTime LIMIT 1 OFFSET %3;\n").arg(ids, notBreak).arg(skip) +
               page.arg(after).arg(pageRows) +
               QStringLiteral("-- shortcut\nSELECT dateTime FROM ArchiveData GROUP BY dateTime LIMIT 1 OFFSET %1;\n").arg(skip) +
               page.arg(after).arg(pageRows);
    }
    if (which == QLatin1String("report")) {
        const QString range = QStringLiteral("AND dateTime >= '2024-03-01 00:00:00' AND dateTime <= '2024-03-31 23:59:59' AND flag = 0 ");
        QString minima = QStringLiteral("SELECT strftime('%s', dateTime)");
        for (int id = 1; id <= 16; ++id)
            minima += QStringLiteral(", MIN(CASE WHEN idParameter=%1 THEN value END)").arg(id);
        minima += QStringLiteral(" FROM ArchiveData WHERE idParameter IN (%1) ").arg(ids);
        // In time order whatever form a time stamp has; the text order of dateTime is that only
        // where every time stamp is written alike, as here.
        const QString unixTime = QStringLiteral("COALESCE(CAST(strftime('%s', dateTime) AS INTEGER), 0)");
        return QStringLiteral("SELECT %2, dateTime, idParameter, value FROM ArchiveData WHERE idParameter IN (%1) ").arg(ids, unixTime) +
               range + QStringLiteral("ORDER BY 1, dateTime;\n-- or\n") + minima + range +
               QStringLiteral("GROUP BY dateTime ORDER BY %1, dateTime;\n-- shortcut\n").arg(unixTime) +
               QStringLiteral("SELECT strftime('%s', dateTime), dateTime, idParameter, value FROM ArchiveData WHERE idParameter IN (%1) ").arg(ids) +
               range + QStringLiteral("ORDER BY dateTime;\n-- or\n") + minima + range + QStringLiteral("GROUP BY dateTime ORDER BY dateTime;\n");
    }
    // all, csv: every row of the range.
    return rows + QStringLiteral("ORDER BY dateTime;\n-- or\n") + pivot + QStringLiteral("GROUP BY dateTime ORDER BY dateTime;\n");
}

// The reply as the server hands it over: an HTTP response on a socket, read by a client thread.
static bool sendOverLoopback(const QByteArray &reply)
{
    QTcpServer server;
    if (!server.listen(QHostAddress::LocalHost, 0))
        return false;
    const quint16 port = server.serverPort();
    qint64 received = 0;
    QThread *reader = QThread::create([port, &received, &reply] {
        QTcpSocket client;
        client.connectToHost(QHostAddress::LocalHost, port);
        if (!client.waitForConnected(5000))
            return;
        char buffer[65536];
        while (received < reply.size() && (client.bytesAvailable() > 0 || client.waitForReadyRead(10000))) {
            const qint64 n = client.read(buffer, sizeof buffer);
            if (n < 0)
                break;
            received += n;
        }
    });
    reader->start();
    bool sent = false;
    if (server.waitForNewConnection(5000)) {
        QTcpSocket *socket = server.nextPendingConnection();
        socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        HttpResponse response(socket);
        response.setHeader("Content-Type", "text/html");
        response.write(reply, true);
        sent = true;
    }
    reader->wait();
    delete reader;
    return sent && received > reply.size();
}

static int fail(const QString &what);

static long residentKiB()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLong();
    }
    return -1;
}

// Batches of whole-range grids at once, on worker threads that live through every batch.
static int together(const QString &file, const QStringList &batches)
{
    Database::setLivePath(file);
    const ArchiveRequest::Grid request = readParams(QStringLiteral("all"), 0).grid;
    int most = 0;
    for (const QString &k : batches)
        most = qMax(most, k.toInt());
    std::mutex mutex;
    std::condition_variable changed;
    int round = 0;
    int wanted = 0;
    int finished = 0;
    int failed = 0;
    bool stop = false;
    std::vector<std::thread> workers;
    for (int w = 0; w < most; ++w) {
        workers.emplace_back([&, w] {
            int seen = 0;
            ArchiveManager manager;
            for (;;) {
                {
                    std::unique_lock<std::mutex> lock(mutex);
                    changed.wait(lock, [&] { return stop || (round != seen && w < wanted); });
                    if (stop)
                        break;
                    seen = round;
                }
                bool ok = false;
                {
                    const QByteArray reply = manager.grid(request);
                    ok = !reply.startsWith("{\"error\"") && sendOverLoopback(reply);
                }
                std::lock_guard<std::mutex> lock(mutex);
                ++finished;
                failed += ok ? 0 : 1;
                changed.notify_all();
            }
            Database::closeThisThread();
        });
    }
    const long start = residentKiB();
    for (const QString &k : batches) {
        QElapsedTimer timer;
        timer.start();
        {
            std::unique_lock<std::mutex> lock(mutex);
            wanted = k.toInt();
            finished = 0;
            ++round;
            changed.notify_all();
            changed.wait(lock, [&] { return finished == wanted; });
        }
        const double ms = timer.nsecsElapsed() / 1e6;
        const long peak = peakKiB();
        QThread::sleep(10);
        printf("%s %ld %ld %ld %.0f\n", qPrintable(k), start, peak, residentKiB(), ms);
        fflush(stdout);
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        stop = true;
        changed.notify_all();
    }
    for (std::thread &t : workers)
        t.join();
    return failed == 0 ? 0 : fail(QStringLiteral("%1 reads failed").arg(failed));
}

// The request path of a long list: its text read, the ids planned, the statements built and run.
static int manyIds(const QString &file, int count)
{
    Database::setLivePath(file);
    QByteArray list = "[";
    for (int id = 1; id <= count; ++id)
        list += QByteArray::number(id) + (id < count ? "," : "]");
    ArchiveManager manager;
    QElapsedTimer timer;
    timer.start();
    // The list's text is read as the call table reads it.
    ArchiveRequest::Grid request;
    if (!readList(QString::fromLatin1(list), &request.ids, 0))
        return fail(QStringLiteral("the list does not read"));
    request.startDate = QStringLiteral("2090-01-01");
    request.startTime = QStringLiteral("00:00:00");
    request.range.start = request.startDate + QLatin1Char(' ') + request.startTime;
    request.range.end = QStringLiteral(" ");
    request.range.hasStart = true;
    request.paging = true;
    request.pageSize = 100;
    const QByteArray reply = manager.grid(request);
    const double ms = timer.nsecsElapsed() / 1e6;
    if (reply.startsWith("{\"error\""))
        return fail(QString::fromUtf8(reply.left(500)));
    printf("%.1f %d\n", ms, reply.size());
    return 0;
}

static QString callSql(const QString &call)
{
    if (call == QLatin1String("info"))
        return ArchiveQuery::generalInfoSql() + ";\n" + ArchiveQuery::parametersSql() + ";\n";
    if (call == QLatin1String("report"))
        return ArchiveQuery::literal(ArchiveQuery::report(kIdList, "2024-01-02 00:00:00", "2024-01-05 23:59:59")) + ";\n";
    return ArchiveQuery::literal(ArchiveQuery::pivot(kIdList, "2024-01-03", "00:00:00", "2024-01-03", "23:59:59")) +
           ";\n";
}

static int fail(const QString &what)
{
    fprintf(stderr, "%s\n", qPrintable(what));
    return 1;
}

static int generate(const QString &file, qint64 stamps, bool withIndex, int parameters)
{
    QFile::remove(file);
    Database::setLivePath(file);
    Database scope;
    QSqlQuery q(scope.handle());
    QStringList statements = SchemaCatalogue::schemaStatements();
    if (withIndex)
        statements += SchemaCatalogue::indexStatements();
    statements << "INSERT INTO Devices (idDevices, name) VALUES (1, 'Meter')"
               << QStringLiteral("WITH RECURSIVE p(id) AS (SELECT 1 UNION ALL SELECT id + 1 FROM p WHERE id < %1) "
                  "INSERT INTO ConfiguredParameters (idParameters, idDevice, userDescription, nameId, regAddr, unit, "
                  "archInterval) SELECT id, 1, 'P' || id, '', id * 2, 'V', 60 FROM p").arg(parameters)
               << QStringLiteral("WITH RECURSIVE t(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM t WHERE i < %1), "
                                 "p(id) AS (SELECT 1 UNION ALL SELECT id + 1 FROM p WHERE id < %2) "
                                 "INSERT INTO ArchiveData (idParameter, value, flag, dateTime) "
                                 "SELECT id, (abs(random()) % 10000000) / 1000.0, "
                                 "CASE WHEN i % 1000 = 999 THEN 6 WHEN (i * 7 + id) % 997 = 0 THEN 4 ELSE 0 END, "
                                 "datetime(1704067200 + i * 60, 'unixepoch') FROM t, p")
                      .arg(stamps - 1)
                      .arg(parameters);
    for (const QString &s : statements) {
        if (!q.exec(s))
            return fail(s + ": " + q.lastError().text());
    }
    q.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    return 0;
}

int main(int argc, char **argv)
{
#ifdef ARCHIVE_BENCH_HEAP_TUNING
    // As the program starts.
    HeapTuning::mapLargeBlocks();
#endif
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const QString mode = args.value(1);
    if (mode == QLatin1String("together") && args.size() >= 4)
        return together(args.at(2), args.mid(3));
    if (mode == QLatin1String("ids") && args.size() >= 4)
        return manyIds(args.at(2), args.at(3).toInt());
    if (mode == QLatin1String("generate") && args.size() >= 4)
        return generate(args.at(2), args.at(3).toLongLong(), args.value(4) != QLatin1String("noindex"),
                        args.size() >= 6 ? args.at(5).toInt() : 100);
    if (mode == QLatin1String("indexes")) {
        for (const QString &s : SchemaCatalogue::indexStatements())
            printf("%s;\n", qPrintable(s));
        return 0;
    }
    if (mode == QLatin1String("sql") && args.size() >= 3) {
        printf("%s", qPrintable(callSql(args.at(2))));
        return 0;
    }
    if ((mode == QLatin1String("read") || mode == QLatin1String("best")) && args.size() >= 4) {
        Database::setLivePath(args.at(2));
        const QString which = args.at(3);
        const qint64 total = which == QLatin1String("middle") ? gridTotal() : 0;
        if (mode == QLatin1String("best")) {
            printf("%s", qPrintable(bestSql(which, total)));
            return 0;
        }
        {
            Database scope;
            if (!scope.handle().isOpen())
                return fail("cannot open " + args.at(2));
        }
        const Requests params = readParams(which, total);
        ArchiveManager manager;
        const long base = peakKiB();
        QElapsedTimer timer;
        timer.start();
        QByteArray reply;
        qint64 size = 0;
        if (which == QLatin1String("report")) {
            reply = manager.report(params.report);
        } else if (which == QLatin1String("csv")) {
            reply = manager.csv(params.csv);
            std::unique_ptr<QFile> file = manager.openCsvFile();
            size = file ? file->size() : -1;
        } else {
            reply = manager.grid(params.grid);
        }
        const double ms = timer.nsecsElapsed() / 1e6;
        if (reply.startsWith("{\"error\""))
            return fail(QString::fromUtf8(reply.left(500)));
        if (which != QLatin1String("csv")) {
            size = reply.size();
            if (!sendOverLoopback(reply))
                return fail(QStringLiteral("the reply did not reach the reader"));
        }
        const double sentMs = timer.nsecsElapsed() / 1e6;
        if (qEnvironmentVariableIsSet("ARCHIVE_BENCH_REPLY")) {
            QFile out(qEnvironmentVariable("ARCHIVE_BENCH_REPLY"));
            if (out.open(QIODevice::WriteOnly))
                out.write(which == QLatin1String("csv") ? manager.openCsvFile()->readAll() : reply);
        }
        printf("%.1f %ld %ld %lld %.1f\n", ms, base, peakKiB(), size, sentMs);
        return 0;
    }
    if (mode == QLatin1String("call") && args.size() >= 4) {
        Database::setLivePath(args.at(2));
        {
            Database scope;
            if (!scope.handle().isOpen())
                return fail("cannot open " + args.at(2));
        }
        const QString call = args.at(3);
        ArchiveManager manager;
        const long base = peakKiB();
        QElapsedTimer timer;
        timer.start();
        QByteArray reply;
        qint64 size = 0;
        if (call == QLatin1String("info")) {
            reply = manager.getArchGeneralInfo();
        } else if (call == QLatin1String("grid")) {
            reply = manager.grid(callParams(call).grid);
        } else if (call == QLatin1String("report")) {
            reply = manager.report(callParams(call).report);
        } else if (call == QLatin1String("csv")) {
            reply = manager.csv(callParams(call).csv);
            std::unique_ptr<QFile> file = manager.openCsvFile();
            size = file ? file->size() : -1;
        } else {
            return fail("unknown call " + call);
        }
        const double ms = timer.nsecsElapsed() / 1e6;
        if (reply.startsWith("{\"error\""))
            return fail(QString::fromUtf8(reply));
        if (call != QLatin1String("csv"))
            size = reply.size();
        printf("%.1f %ld %ld %lld\n", ms, base, peakKiB(), size);
        return 0;
    }
    return fail("usage: archive_bench generate|indexes|sql|call|read|best|together|ids ...");
}
