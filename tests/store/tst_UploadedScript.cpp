/*
 * Runs uploaded configuration scripts through StoreFixture::importScript and UploadedScript::stage
 * against a fresh database in a temporary directory that init makes and cleanup removes around
 * each test. A script that is accepted is judged by the rows it leaves in Alarms and Settings. A
 * refused one is judged by the JSON reply's message and details, by an unchanged digest of the
 * live file, by no file at any path the script named, and by no scratch files left. One test takes
 * a read lock on the scratch file from inside the script device so that the commit fails. Another
 * reads the staged file straight through StoreFixture::sqliteCli.
 */
#include "ConfigManager.h"
#include "JsonReply.h"
#include "StoreFixture.h"
#include "UploadedScript.h"
#include "UsersManager.h"

#include <QBuffer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

// Uploaded configuration scripts: which ones are staged and put in place, which are refused with
// what, and that a refused one leaves the live file as it was and nothing at the scratch path.
class tst_UploadedScript : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void scriptAccepted_data();
    void scriptAccepted();
    void scriptRefused_data();
    void scriptRefused();
    void failedCommitKeepsLiveFile();
    void stagedFileIsClosedAndWhole();

private:
    QTemporaryDir *m_dir = nullptr;
    ConfigManager *m_config = nullptr;
};

// The exact bytes of a successful reply; scriptAccepted compares the whole array, so member order
// and spacing count.
static const QByteArray kSuccess("{\"success\":true}");
// Header line put first in every script these tests upload or stage.
static const QString kHeader = QStringLiteral("/* Dalvoran ver: 0.2.0, arch: 0.1.2, create time: Thu Dec 10 10:00:00 2026 */");

void tst_UploadedScript::init()
{
    // Long enough for every upload of these tests that is not meant to outlast it.
    ConfigManager::s_uploadTimeLimitMs = 2000;
    // Each test gets its own directory and database, so files left by one test cannot reach the
    // next.
    m_dir = new QTemporaryDir;
    QVERIFY(m_dir->isValid());
    m_config = new ConfigManager;
    QVERIFY(StoreFixture::freshDatabase(*m_config, *m_dir));
}

void tst_UploadedScript::cleanup()
{
    // The manager goes first, then this thread's connection is closed, and only then is the
    // directory deleted, so no open connection still holds a file being removed.
    delete m_config;
    Database::closeThisThread();
    delete m_dir;
}

void tst_UploadedScript::scriptAccepted_data()
{
    // Each row is a script body that must be accepted; alarms lists the expected Alarms rows as
    // name|exp_on in idAlarms order.
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QStringList>("alarms");
    const QByteArray settings = StoreFixture::settingsLine().toUtf8();
    const QByteArray alarm = "INSERT INTO Alarms (idAlarms,name,exp_on) VALUES('1','a','1');";
    // Windows line ends must be read like plain ones.
    QTest::newRow("crlf line ends") << QByteArray(settings + "\r\n" + alarm + "\r\n") << QStringList{"a|1"};
    // Empty lines and lines of only spaces, tabs or a carriage return are skipped, not run as
    // statements.
    QTest::newRow("blank and white lines")
        << QByteArray("\n" + settings + "\n\n   \n\t\r\n" + alarm + "\n\n") << QStringList{"a|1"};
    QTest::newRow("comment lines")
        << QByteArray("-- a comment\n" + settings + "\n  /* indented */\n" + alarm + "\n/* last */")
        << QStringList{"a|1"};
    // The last statement needs no line end after it.
    QTest::newRow("last line without line end") << QByteArray(settings + "\n" + alarm) << QStringList{"a|1"};
    QTest::newRow("lower case") << QByteArray(settings + "\ninsert into alarms (name,exp_on) values('b','2');\n")
                                << QStringList{"b|2"};
    QTest::newRow("quoted table name")
        << QByteArray(settings + "\nINSERT INTO \"Alarms\" (name,exp_on) VALUES('c','3');\n") << QStringList{"c|3"};
    // The semicolons, ATTACH and comment mark sit inside one quoted text with doubled quotes, so
    // they are data: the stored name holds each doubled quote as a single one.
    QTest::newRow("statements inside a text")
        << QByteArray(settings + "\nINSERT INTO Alarms (name,exp_on) VALUES('x''; ATTACH ''y'' AS z; --','1');\n")
        << QStringList{"x'; ATTACH 'y' AS z; --|1"};
    QTest::newRow("comment marks inside a text")
        << QByteArray(settings + "\nINSERT INTO Alarms (name,exp_on) VALUES('/* c */','-- d');\n")
        << QStringList{"/* c */|-- d"};
    // The NULL name is expected back from StoreFixture::rows as <null>.
    QTest::newRow("older script with NULL for empty texts")
        << QByteArray(settings + "\nINSERT INTO Alarms (idAlarms,name,desc,exp_on) VALUES('1',NULL,NULL,'1');\n")
        << QStringList{"<null>|1"};
    // A statement without a closing semicolon is still run.
    QTest::newRow("no semicolon") << QByteArray(settings + "\nINSERT INTO Alarms (name,exp_on) VALUES('d','4')\n")
                                  << QStringList{"d|4"};
}

// The script is the header, the admin and SMTP lines, then the row's body; the reply must be
// exactly kSuccess.
void tst_UploadedScript::scriptAccepted()
{
    QFETCH(QByteArray, body);
    QFETCH(QStringList, alarms);
    QCOMPARE(StoreFixture::importScript(*m_config, kHeader.toUtf8() + "\n" + StoreFixture::adminAndSmtpLines() + body), kSuccess);
    // Ordering by idAlarms puts rows without a given id in the order they were inserted.
    QCOMPARE(StoreFixture::rows("SELECT name, exp_on FROM Alarms ORDER BY idAlarms"), alarms);
    QCOMPARE(StoreFixture::rows("SELECT archiveVersion FROM Settings"), QStringList{"0.1.2"});
}

// message must equal the reply's; details must be a part of the reply's details, and an empty one
// matches any; sideFile, if set, is a name in the test directory that must not exist afterwards.
void tst_UploadedScript::scriptRefused_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("details");   // a part of the details
    QTest::addColumn<QString>("sideFile");  // a file the script must not have made
    // Unlike the accepted rows, settings here already ends with its line feed.
    const QByteArray settings = StoreFixture::settingsLine().toUtf8() + "\n";
    const QByteArray alarm = "INSERT INTO Alarms (name,exp_on) VALUES('x','1');";
    const QString invalid = QStringLiteral("Imported file is invalid");
    const QString notInsert = QStringLiteral("only INSERT INTO");
    const QString notTable = QStringLiteral("does not hold");
    const QString twoStatements = QStringLiteral("more than one statement");
    // A refusal names the table, the column and the value that broke a rule.
    const QByteArray whole = settings + StoreFixture::adminAndSmtpLines();
    QTest::newRow("a parameter of no device")
        << QByteArray(whole + "INSERT INTO ConfiguredParameters (idParameters,idDevice,regAddr) VALUES('5','99','0');\n")
        << invalid
        << "The script refers to a row that it does not hold: table ConfiguredParameters, column idDevice, value '99' (no "
           "row of Devices has it as idDevices)."
        << "";
    QTest::newRow("a text for a row id") << QByteArray(whole + "INSERT INTO Devices (idDevices,name) VALUES('abc','x');\n")
                                         << invalid << "datatype mismatch (table Devices, column idDevices, value 'abc')"
                                         << "";
    // Admin is already written by the admin lines, so a second Admin breaks the unique user name.
    QTest::newRow("a user name twice")
        << QByteArray(whole + "INSERT INTO Users (idUsers,username,password,permissions) VALUES('2','Admin',NULL,'1');\n")
        << invalid << "UNIQUE constraint failed: Users.username (table Users, column username, value 'Admin')" << "";
    QTest::newRow("a view without a name")
        << QByteArray(whole + "INSERT INTO Views (idViews,name,widgetsCfg) VALUES('1',NULL,'[]');\n") << invalid
        << "NOT NULL constraint failed: Views.name (table Views, column name, value NULL)" << "";

    // %DIR% becomes the test directory in scriptRefused, so the statement would write a file
    // there; sideFile checks that none was made.
    QTest::newRow("attach") << QByteArray(settings + "ATTACH DATABASE '%DIR%/evil.sqlite' AS evil;\n" + alarm)
                            << invalid << notInsert << "evil.sqlite";
    QTest::newRow("vacuum into") << QByteArray(settings + "VACUUM INTO '%DIR%/copy.sqlite';\n")
                                 << invalid << notInsert << "copy.sqlite";
    QTest::newRow("pragma") << QByteArray(settings + "PRAGMA foreign_keys = OFF;\n") << invalid << notInsert << "";
    // A bare COMMIT is refused as a statement other than INSERT.
    QTest::newRow("commit") << QByteArray(settings + "COMMIT;\n" + alarm) << invalid << notInsert << "";
    // An INSERT with another statement after it on the same line is refused as two statements, not
    // as a non-INSERT.
    QTest::newRow("insert then commit") << QByteArray(settings + alarm + "COMMIT;\n") << invalid << twoStatements << "";
    QTest::newRow("insert then attach")
        << QByteArray(settings + alarm + " ATTACH '%DIR%/evil2.sqlite' AS e;\n") << invalid << twoStatements
        << "evil2.sqlite";
    // The semicolon inside the block comment does not end the statement; the one after it does,
    // and the VACUUM behind it is caught as a second statement.
    QTest::newRow("second statement behind a comment")
        << QByteArray(settings + "INSERT INTO Alarms (name) VALUES('x') /* ; */; VACUUM INTO '%DIR%/c2.sqlite'\n")
        << invalid << twoStatements << "c2.sqlite";
    QTest::newRow("delete") << QByteArray(settings + "DELETE FROM Users;\n") << invalid << notInsert << "";
    QTest::newRow("replace") << QByteArray(settings + "REPLACE INTO Alarms (name) VALUES('x');\n") << invalid
                             << notInsert << "";
    // An INSERT with a conflict clause counts as not a plain INSERT INTO.
    QTest::newRow("insert or replace") << QByteArray(settings + "INSERT OR REPLACE INTO Alarms (name) VALUES('x');\n")
                                       << invalid << notInsert << "";
    QTest::newRow("with clause")
        << QByteArray(settings + "WITH x AS (SELECT 1) INSERT INTO Alarms (name) SELECT * FROM x;\n") << invalid
        << notInsert << "";
    QTest::newRow("create trigger")
        << QByteArray(settings + "CREATE TRIGGER t AFTER INSERT ON Alarms BEGIN DELETE FROM Users; END;\n")
        << invalid << notInsert << "";
    // A table outside the set a script may fill is refused with notTable, and so are a schema
    // prefix and sqlite_master.
    QTest::newRow("mqtt connections")
        << QByteArray(settings + "INSERT INTO MQTTConnections (idMQTTConnections,name) VALUES('1','b');\n")
        << invalid << notTable << "";
    QTest::newRow("archive") << QByteArray(settings + "INSERT INTO ArchiveData (idParameter,value) VALUES('1','2');\n")
                             << invalid << notTable << "";
    QTest::newRow("log") << QByteArray(settings + "INSERT INTO Logs (type,message) VALUES('info','x');\n") << invalid
                         << notTable << "";
    QTest::newRow("schema name") << QByteArray(settings + "INSERT INTO main.Alarms (name) VALUES('x');\n")
                                 << invalid << notTable << "";
    QTest::newRow("temp schema") << QByteArray(settings + "INSERT INTO temp.Alarms (name) VALUES('x');\n")
                                 << invalid << notTable << "";
    QTest::newRow("sqlite_master") << QByteArray(settings + "INSERT INTO sqlite_master VALUES('table','x','x',0,'');\n")
                                   << invalid << notTable << "";
    // The quote opened before x is never closed on its line.
    QTest::newRow("unterminated quote") << QByteArray(settings + "INSERT INTO Alarms (name) VALUES('x);\n")
                                        << invalid << "unterminated" << "";
    QTest::newRow("not sql") << QByteArray(settings + "hello world\n") << invalid << notInsert << "";
    QTest::newRow("unknown column") << QByteArray(settings + "INSERT INTO Alarms (nosuch) VALUES('1');\n") << invalid
                                    << "has no column named nosuch" << "";
    // The expected detail shows the line feed inside the quote ends the statement's line, leaving
    // its first part with an unterminated quote.
    QTest::newRow("statement split by a raw line feed")
        << QByteArray(settings + "INSERT INTO Alarms (idAlarms,name,exp_on) VALUES('1','a\nb','1');\n") << invalid
        << "unterminated quote" << "";
    QTest::newRow("not null") << QByteArray(settings + "INSERT INTO Views (idViews,name,widgetsCfg) VALUES('1',NULL,'w');\n")
                              << invalid << "NOT NULL constraint failed: Views.name" << "";
    QTest::newRow("foreign key")
        << QByteArray(whole + "INSERT INTO ReadIterations (regAddr,valuesCnt,regType,regSize,valSize,idDevice) "
                              "VALUES('1','1','3','16','16','99');\n")
        << invalid
        << "The script refers to a row that it does not hold: table ReadIterations, column idDevice, value '99' (no row "
           "of Devices has it as idDevices)."
        << "";
    // Two good inserts before a broken one; scriptRefused then finds only the kept row, so the
    // good ones were not kept either.
    QTest::newRow("failure after good rows") << QByteArray(settings + alarm + "\n" + alarm + "\nINSERT INTO Alarms (\n")
                                             << invalid << "" << "";
    // A Settings row with a newer version is refused with that version in the message and no
    // details member.
    QTest::newRow("newer version")
        << QByteArray("INSERT INTO Settings (idSettings,archiveVersion) VALUES('1','0.2.0');\n" + alarm + "\n")
        << "Invalid archive version. (0.2.0)" << "" << "";
    // Without any Settings row the version is empty and shows as ().
    QTest::newRow("only comment lines") << QByteArray("/* a */\n/* b */\n") << "Invalid archive version. ()" << ""
                                        << "";
    QTest::newRow("empty") << QByteArray() << "Invalid archive version. ()" << "" << "";
    QTest::newRow("no settings row") << QByteArray(alarm + "\n") << "Invalid archive version. ()" << "" << "";
    // The recursive select never yields a row and never ends; the upload time limit set in init
    // stops it, and the detail must say it was interrupted.
    QTest::newRow("endless insert")
        << QByteArray(settings + "INSERT INTO Alarms (name) WITH RECURSIVE r(x) AS (SELECT 1 UNION ALL SELECT x + 1 "
                                 "FROM r) SELECT x FROM r WHERE x < 0;\n")
        << invalid << "interrupted" << "";
}

// Each refused script must leave the live file byte for byte as it was, make no side file and
// leave no scratch files.
void tst_UploadedScript::scriptRefused()
{
    QFETCH(QByteArray, body);
    QFETCH(QString, message);
    QFETCH(QString, details);
    QFETCH(QString, sideFile);
    // A row put in before the import; afterwards it must still be the only row of Alarms.
    QVERIFY(StoreFixture::exec({"INSERT INTO Alarms (name, exp_on) VALUES ('kept', '1')"}));
    body.replace("%DIR%", m_dir->path().toUtf8());
    // The connection is closed before the digest is taken, so the digest is of the settled file
    // that the import must not change.
    Database::closeThisThread();
    const QByteArray digest = StoreFixture::fileDigest(m_config->dbPath);

    // Only the header is added here; rows that need the admin and SMTP lines carry them in their
    // body.
    const QByteArray reply = StoreFixture::importScript(*m_config, kHeader.toUtf8() + "\n" + body);
    const QJsonObject object = QJsonDocument::fromJson(reply).object();
    QVERIFY2(object.value("error").toBool(), reply.constData());
    QCOMPARE(object.value("message").toString(), message);
    // With an empty details, contains passes for any reply.
    QVERIFY2(object.value("details").toString().contains(details), reply.constData());
    // For refusals other than the invalid-file one, an empty details column means the reply must
    // have no details member at all.
    if (details.isEmpty() && message != QLatin1String("Imported file is invalid"))
        QVERIFY(!object.contains("details"));

    QCOMPARE(StoreFixture::fileDigest(m_config->dbPath), digest);
    if (!sideFile.isEmpty())
        QVERIFY(!QFile::exists(m_dir->filePath(sideFile)));
    QCOMPARE(StoreFixture::rows("SELECT name FROM Alarms"), QStringList{"kept"});
    QCOMPARE(StoreFixture::scratchFiles(*m_config), QStringList());
}

// A script that, once read to its end, has another connection start reading the scratch file and
// keep its lock, so that the import's commit cannot get the file.
class ScratchLockingScript : public QBuffer
{
public:
    explicit ScratchLockingScript(const QString &scratchPath) : m_path(scratchPath) {}
    // Only when a lock was taken: the query is deleted before its connection is closed and
    // removed, because Qt's removeDatabase expects no query still using it.
    ~ScratchLockingScript() override
    {
        if (m_query) {
            delete m_query;
            QSqlDatabase::database(QStringLiteral("locker"), false).close();
            QSqlDatabase::removeDatabase(QStringLiteral("locker"));
        }
    }
    // True while the SELECT stays active, so its read on the scratch file is still open.
    bool locked() const { return m_query && m_query->isActive(); }

protected:
    // The importer reads the script through this; the first read that gives nothing back (n <= 0,
    // end of data) opens the locker, and only once, since m_query is then set.
    qint64 readLineData(char *data, qint64 maxSize) override
    {
        const qint64 n = QBuffer::readLineData(data, maxSize);
        if (n <= 0 && !m_query) {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("locker"));
            db.setDatabaseName(m_path);
            db.open();
            m_query = new QSqlQuery(db);
            // BEGIN and a SELECT left on its row keep a read open on the scratch file, so the
            // import's commit there finds the database locked.
            m_query->exec(QStringLiteral("BEGIN"));
            m_query->exec(QStringLiteral("SELECT count(*) FROM Settings"));
            m_query->next();
        }
        // The buffer's own result goes back unchanged, so the reader still sees the end of data.
        return n;
    }

private:
    QString m_path;
    // Owned here; null until the end of the script was reached.
    QSqlQuery *m_query = nullptr;
};

void tst_UploadedScript::failedCommitKeepsLiveFile()
{
    // Closed first for the same reason as in scriptRefused: the digest must be of the settled live
    // file.
    Database::closeThisThread();
    const QByteArray digest = StoreFixture::fileDigest(m_config->dbPath);
    // The lock goes on tempDbPath, the scratch file the import writes into.
    ScratchLockingScript script(m_config->tempDbPath);
    script.setData(kHeader.toUtf8() + "\n" + StoreFixture::adminAndSmtpLines() + StoreFixture::settingsLine().toUtf8() +
                   "\nINSERT INTO Users (idUsers,username,password,permissions) VALUES('7','new','x','1');\n");
    script.open(QIODevice::ReadOnly);
    const QByteArray reply = m_config->importSqlScript(&script);
    // Confirms the lock was really held, so the refusal came from it.
    QVERIFY(script.locked());
    // The commit's failure is answered as a database error carrying SQLite's text.
    QCOMPARE(reply, buildErrorJson("Database error", "database is locked"));
    QCOMPARE(StoreFixture::fileDigest(m_config->dbPath), digest);
    // Only Admin: the user row in the script never reached the live file.
    QCOMPARE(StoreFixture::rows("SELECT username FROM Users"), QStringList{"Admin"});
}


// What the staging promises the one who puts the file in place: the scratch file closed (no
// connection of the import left on it, no journal beside it) and the whole script in it, committed.
void tst_UploadedScript::stagedFileIsClosedAndWhole()
{
    const QString scratch = m_dir->filePath("staged.sqlite");
    QBuffer script;
    script.setData(kHeader.toUtf8() + "\n" + StoreFixture::settingsLine().toUtf8() + "\n" + StoreFixture::adminAndSmtpLines() +
                   "INSERT INTO Alarms (idAlarms,name,exp_on) VALUES('4','a','1');\n");
    script.open(QIODevice::ReadOnly);
    // An empty reply means the script was staged.
    QCOMPARE(UploadedScript(scratch, 2000).stage(&script), QByteArray());
    // No journal or WAL file beside it means nothing is left uncommitted or unmerged.
    QVERIFY(!QFile::exists(scratch + "-journal"));
    QVERIFY(!QFile::exists(scratch + "-wal"));
    // Read by a separate process, which only sees what was committed to the file.
    QCOMPARE(StoreFixture::sqliteCli(scratch, "SELECT idAlarms, name FROM Alarms; SELECT username FROM Users;"),
             QByteArray("4|a\nAdmin\n"));

    // Refused: nothing is left at the scratch path, also where a file was before.
    QBuffer broken;
    broken.setData(kHeader.toUtf8() + "\n" + StoreFixture::settingsLine().toUtf8() + "\nhello world\n");
    broken.open(QIODevice::ReadOnly);
    // Only the start of the reply is compared, so details do not matter here.
    QVERIFY(UploadedScript(scratch, 2000).stage(&broken).startsWith("{\"error\":true,\"message\":\"Imported file is invalid\""));
    QVERIFY(!QFile::exists(scratch));
    QVERIFY(!QFile::exists(scratch + "-journal"));
}

// Runs the tests without a GUI application.
QTEST_GUILESS_MAIN(tst_UploadedScript)
#include "tst_UploadedScript.moc"
