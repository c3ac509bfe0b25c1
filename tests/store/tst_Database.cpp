/*
 * Checks the per-thread Database connection scope on a temporary database. Each thread gets its
 * own connection with WAL journaling, foreign keys on and synchronous set to 1, and that
 * connection is gone once its thread ends. Concurrent writers keep working while clearDatabase
 * replaces the live file several times. snapshotTo writes a consistent copy while a writer is
 * running. A checkpoint held back by an open read transaction later completes on its own through
 * checkpointSoon. Threads report back through captured references and QAtomicInt values, which the
 * main thread reads only after joining them.
 */
#include "Database.h"
#include "TempDatabase.h"

#include <QAtomicInt>
#include <QFile>
#include <QSqlError>
#include <QSqlQuery>
#include <QThread>
#include <QtTest>

#include <memory>
#include <vector>

class tst_Database : public QObject
{
    Q_OBJECT
private slots:
    void connectionPerThread();
    void writersDuringReplace();
    void snapshotIsConsistent();
    void checkpointWaitsForNoReader();
};

void tst_Database::connectionPerThread()
{
    TempDatabase db;
    QVERIFY(db.create());
    const int before = QSqlDatabase::connectionNames().size();
    QString otherName;
    bool otherOk = false;
    // The lambda writes otherName and otherOk by reference; they are read only after wait, so the
    // thread has finished.
    std::unique_ptr<QThread> thread(QThread::create([&] {
        Database scope;
        QSqlDatabase handle = scope.handle();
        otherName = handle.connectionName();
        QSqlQuery q(handle);
        otherOk = q.exec("PRAGMA journal_mode") && q.next() && q.value(0).toString() == "wal" &&
                  q.exec("PRAGMA foreign_keys") && q.next() && q.value(0).toInt() == 1 &&
                  q.exec("PRAGMA synchronous") && q.next() && q.value(0).toInt() == 1;
    }));
    thread->start();
    QVERIFY(thread->wait(10000));
    QVERIFY(otherOk);
    Database scope;
    // The main thread's connection must have a different name from the ended thread's.
    QVERIFY(scope.handle().connectionName() != otherName);
    // The ended thread's connection is gone with it.
    QCOMPARE(QSqlDatabase::connectionNames().size(), before);
    QVERIFY(!QSqlDatabase::connectionNames().contains(otherName));
}

// Writers keep inserting events while the live file is replaced several times: no insert fails,
// nothing crashes, and every event written after the last replace is in the final file.
void tst_Database::writersDuringReplace()
{
    TempDatabase db;
    QVERIFY(db.create());
    constexpr int writers = 4;
    constexpr int replaces = 5;
    // Each writer stops once it has written 25 messages that it began after the fifth replace.
    constexpr int afterLast = 25;
    QAtomicInt replacesDone(0);
    QAtomicInt failures(0);
    QAtomicInt stop(0);
    std::vector<QStringList> lastMessages(writers);
    std::vector<QString> errors(writers);
    std::vector<std::unique_ptr<QThread>> threads;
    for (int w = 0; w < writers; ++w) {
        threads.emplace_back(QThread::create([&, w] {
            int written = 0;
            for (int seq = 0; written < afterLast; ++seq) {
                // Read before the insert, with acquire ordering that pairs with the storeRelease
                // below, so a message counted here started after the last clearDatabase returned
                // and must survive in the final file.
                const bool afterReplaces = replacesDone.loadAcquire() == replaces;
                // Unique per writer and sequence, for example "w2-17", so each message can be
                // looked up afterwards.
                const QString message = QStringLiteral("w%1-%2").arg(w).arg(seq);
                // A fresh scope on every iteration, so each insert asks for the thread's
                // connection after any replace in between.
                Database scope;
                QSqlQuery q(scope.handle());
                q.prepare("INSERT INTO Logs (type, message) VALUES ('info', ?)");
                q.addBindValue(message);
                if (!q.exec()) {
                    // The first failing insert records its error text and ends the thread; the
                    // errors are reported after all threads are joined.
                    failures.ref();
                    errors[w] = Database::errorText(q.lastError());
                    return;
                }
                if (afterReplaces) {
                    lastMessages[w] << message;
                    ++written;
                }
                if (stop.loadAcquire())
                    return;
            }
        }));
        threads.back()->start();
    }
    // Each replace must succeed, and the count is published only after it has returned.
    for (int r = 0; r < replaces; ++r) {
        QCOMPARE(db.config.clearDatabase(), QByteArray("{\"success\":true}"));
        replacesDone.storeRelease(r + 1);
    }
    for (auto &thread : threads)
        QVERIFY(thread->wait(60000));
    for (int w = 0; w < writers; ++w)
        QVERIFY2(errors[w].isEmpty(), qPrintable(errors[w]));
    QCOMPARE(failures.loadAcquire(), 0);

    // The main thread's connection is closed before the file is read through the command-line
    // helper.
    Database::closeThisThread();
    for (int w = 0; w < writers; ++w) {
        QCOMPARE(lastMessages[w].size(), afterLast);
        // Joins the writer's 25 messages into an IN list such as ('w0-40','w0-41',...); the count
        // must be exactly 25.
        const QByteArray found = db.cli(QStringLiteral("SELECT count(*) FROM Logs WHERE message IN ('%1');")
                                            .arg(lastMessages[w].join("','")));
        QCOMPARE(found, QByteArray::number(afterLast) + '\n');
    }
    QCOMPARE(db.cli("PRAGMA integrity_check;"), QByteArray("ok\n"));
    // After the replaces the file still holds a single Users row.
    QCOMPARE(db.cli("SELECT count(*) FROM Users;"), QByteArray("1\n"));
}

void tst_Database::snapshotIsConsistent()
{
    TempDatabase db;
    QVERIFY(db.create());
    {
        Database scope;
        QSqlQuery q(scope.handle());
        // Committed before the writer starts, so the snapshot must contain it.
        QVERIFY(q.exec("INSERT INTO Logs (type, message) VALUES ('info', 'before')"));
    }
    QAtomicInt stop(0);
    std::unique_ptr<QThread> writer(QThread::create([&] {
        while (!stop.loadAcquire()) {
            Database scope;
            // Keeps inserting 'during' rows, so the snapshot is taken while writes are in
            // progress.
            QSqlQuery(scope.handle()).exec("INSERT INTO Logs (type, message) VALUES ('info', 'during')");
        }
    }));
    writer->start();
    const QString target = db.dir.filePath("backup.sqlite");
    QString error;
    QVERIFY2(Database::snapshotTo(target, &error), qPrintable(error));
    stop.storeRelease(1);
    QVERIFY(writer->wait(10000));

    const QByteArray check = TempDatabase::cliOn(target, "PRAGMA integrity_check; SELECT count(*) > 0 FROM Logs WHERE message='before';");
    // "ok" from the integrity check, then 1 because the 'before' row is present.
    QCOMPARE(check, QByteArray("ok\n1\n"));
    QString again;
    QVERIFY(Database::snapshotTo(target, &again)); // an existing target is replaced
}

// A reader of an older state keeps a checkpoint from completing but never keeps it waiting;
// what it held up reaches the file on its own once the reader has gone, with no further write.
void tst_Database::checkpointWaitsForNoReader()
{
    TempDatabase db;
    QVERIFY(db.create());
    // Copies only the main database file, without its WAL, so the count shows what a checkpoint
    // has already moved into the file. The old copy is removed first because QFile::copy does not
    // overwrite; a failed copy yields an empty result that matches neither expectation.
    const auto copyHolds = [&] {
        const QString copy = db.dir.filePath(QStringLiteral("copy.sqlite"));
        QFile::remove(copy);
        return QFile::copy(db.path(), copy)
                   ? TempDatabase::cliOn(copy, "SELECT count(*) FROM Logs WHERE message = 'beside a read';")
                   : QByteArray();
    };
    {
        // A separate connection outside Database; BEGIN followed by a read opens a read
        // transaction that pins the older state.
        QSqlDatabase reader = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("olderState"));
        reader.setDatabaseName(db.path());
        QVERIFY(reader.open());
        QSqlQuery read(reader);
        QVERIFY(read.exec("BEGIN") && read.exec("SELECT count(*) FROM Logs") && read.next());
        {
            Database scope;
            // This insert goes to the WAL while the reader still holds its state.
            QVERIFY(QSqlQuery(scope.handle()).exec("INSERT INTO Logs (type, message) VALUES ('info', 'beside a read')"));
        }
        // The checkpoint cannot complete while the reader holds the older state.
        QVERIFY(!Database::checkpoint());
        Database::checkpointSoon();
        // The main file does not yet hold the row.
        QCOMPARE(copyHolds(), QByteArray("0\n"));
        QVERIFY(read.exec("COMMIT"));
    }
    // Removed only after the handle and query above have gone out of scope, since Qt wants no open
    // handles on a connection it removes.
    QSqlDatabase::removeDatabase(QStringLiteral("olderState"));
    // Polls for up to 20 seconds until the scheduled retry has written the row into the main file.
    QTRY_COMPARE_WITH_TIMEOUT(copyHolds(), QByteArray("1\n"), 20000);
    QVERIFY(Database::finishCheckpoints());
}

QTEST_GUILESS_MAIN(tst_Database)
#include "tst_Database.moc"
