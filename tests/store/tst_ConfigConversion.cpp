/*
 * Tests how ConfigManager::convertDatabase brings an older configuration database up to the
 * current schema, and the rule that decides which archive versions it takes. Before each test,
 * init gives it a new temporary directory and manager, and cleanup removes them afterwards. Each
 * test builds the live file, either from a fixture text or from a script that it runs through the
 * sqlite3 tool, and then calls the conversion. It checks the reply bytes, then reads tables,
 * columns and dumps to see what changed. This thread's connection is closed before the tool writes
 * or dumps the file, so the tool never works beside a connection that this test holds open.
 */
#include "ConfigManager.h"
#include "JsonReply.h"
#include "SchemaCatalogue.h"
#include "SmallFileSystem.h"
#include "StoreFixture.h"
#include "UsersManager.h"

#include <QRegularExpression>
#include <QtTest>

// Each slot is one test case; a slot with a _data partner runs once per row of that table, reading
// the row with QFETCH.
class tst_ConfigConversion : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void versionRule_data();
    void versionRule();
    void currentDatabaseOnlyStamped();
    void firstReleaseDatabase();
    void databaseBeforeMqttColumns();
    void failures_data();
    void failures();
    void alarmColumnsHalfPresentResumes();
    void settingsWithoutRow();
    void databaseWithoutArchive_data();
    void databaseWithoutArchive();
    void indexOnAFullDisk();
    void namesInAnotherCase();

private:
    // Builds the live file from a fixture text with the sqlite3 tool.
    bool liveFromFixture(const QString &name);
    // Returns true only when the tool exits with 0 and the live file exists afterwards.
    bool liveFromScript(const QByteArray &script);
    QStringList columns(const QString &table) const;

    // Both are made anew in init and deleted in cleanup, so no test sees another test's file.
    QTemporaryDir *m_dir = nullptr;
    ConfigManager *m_config = nullptr;
};

// The reply of a step or conversion that succeeds, compared byte for byte.
static const QByteArray kSuccess("{\"success\":true}");

void tst_ConfigConversion::init()
{
    m_dir = new QTemporaryDir;
    QVERIFY(m_dir->isValid());
    m_config = new ConfigManager;
    StoreFixture::placeIn(*m_config, *m_dir);
}

void tst_ConfigConversion::cleanup()
{
    // The order matters: the manager is deleted first, then this thread's connection is closed,
    // and only then is the directory that holds the file removed.
    delete m_config;
    Database::closeThisThread();
    delete m_dir;
}

bool tst_ConfigConversion::liveFromScript(const QByteArray &script)
{
    // No connection of this test may hold the file while the tool rewrites it.
    Database::closeThisThread();
    // Starts at -1, so the check below fails if sqliteCli never sets an exit code.
    int code = -1;
    StoreFixture::sqliteCli(m_config->dbPath, script, &code);
    return code == 0 && QFile::exists(m_config->dbPath);
}

bool tst_ConfigConversion::liveFromFixture(const QString &name)
{
    QFile file(TestEnv::testFile(QStringLiteral("store/fixtures/") + name));
    if (!file.open(QIODevice::ReadOnly))
        return false;
    return liveFromScript(file.readAll());
}

QStringList tst_ConfigConversion::columns(const QString &table) const
{
    QStringList names;
    for (const QString &row : StoreFixture::rows(QStringLiteral("PRAGMA table_info(%1)").arg(table)))
        names << row.section(QLatin1Char('|'), 1, 1);
    return names;
}

void tst_ConfigConversion::versionRule_data()
{
    // The rule being tested: the first part must be exactly 0, the second exactly 1, and a third
    // part of any characters must follow. So "0.1.x" and "0.1. " pass, while "0.1." (empty third
    // part), "0.1.." (four parts), "00.1.2" and " 0.1.2" fail.
    QTest::addColumn<QString>("version");
    QTest::addColumn<bool>("supported");
    QTest::newRow("0.1.0") << "0.1.0" << true;
    QTest::newRow("0.1.2") << "0.1.2" << true;
    QTest::newRow("0.1.15") << "0.1.15" << true;
    QTest::newRow("0.1.x") << "0.1.x" << true;
    QTest::newRow("0.1. blank third part") << "0.1. " << true;
    QTest::newRow("0.2.0") << "0.2.0" << false;
    QTest::newRow("1.1.2") << "1.1.2" << false;
    QTest::newRow("00.1.2") << "00.1.2" << false;
    QTest::newRow("0.01.2") << "0.01.2" << false;
    QTest::newRow("0.1") << "0.1" << false;
    QTest::newRow("0.1. too short") << "0.1." << false;
    QTest::newRow("0.1.2.3") << "0.1.2.3" << false;
    QTest::newRow("0.1.. four parts") << "0.1.." << false;
    QTest::newRow("empty") << "" << false;
    QTest::newRow("blank parts") << " 0.1.2" << false;
}

void tst_ConfigConversion::versionRule()
{
    QFETCH(QString, version);
    QFETCH(bool, supported);
    QCOMPARE(SchemaCatalogue::isArchiveVersionSupported(version), supported);
}

// Takes a current-schema file stamped 0.1.0. The conversion must change only the stamp: once it is
// put back, the dump must match the one taken before, so any added column, row or index would
// show.
void tst_ConfigConversion::currentDatabaseOnlyStamped()
{
    QVERIFY(StoreFixture::freshDatabase(*m_config, *m_dir));
    // The extra user checks that the conversion neither replaces nor duplicates existing users.
    QVERIFY(StoreFixture::exec({"UPDATE Settings SET archiveVersion = '0.1.0'",
                                "INSERT INTO Users VALUES (2, 'viewer', 'abc', 1)"}));
    Database::closeThisThread();
    const QByteArray before = StoreFixture::sqliteCli(m_config->dbPath, ".dump\n");
    QCOMPARE(m_config->convertDatabase(), kSuccess);
    Database::closeThisThread();
    QByteArray after = StoreFixture::sqliteCli(m_config->dbPath, ".dump\n");
    QVERIFY(after.contains("INSERT INTO Settings VALUES(1,'0.1.2',"));
    after.replace("INSERT INTO Settings VALUES(1,'0.1.2',", "INSERT INTO Settings VALUES(1,'0.1.0',");
    QCOMPARE(after, before);
}

// In the 0.1.0 fixture, every existing device and read iteration gets ModbusReadFunction 3. The
// default administrator, an SMTP row and the 0.1.2 stamp are added, and Settings gains its later
// columns.
void tst_ConfigConversion::firstReleaseDatabase()
{
    QVERIFY(liveFromFixture(QStringLiteral("db_0_1_0.sql")));
    QCOMPARE(m_config->convertDatabase(), kSuccess);

    QVERIFY(columns("Devices").contains("ModbusReadFunction"));
    QCOMPARE(StoreFixture::rows("SELECT idDevices, ModbusReadFunction FROM Devices ORDER BY 1"),
             QStringList({"1|3", "2|3"}));
    QCOMPARE(StoreFixture::rows("SELECT idReadIterations, ModbusReadFunction FROM ReadIterations ORDER BY 1"),
             QStringList({"1|3", "2|3"}));
    QCOMPARE(StoreFixture::rows("SELECT * FROM Users"),
             QStringList{"1|Admin|" + defaultAdminPasswordHash() + "|255"});
    QCOMPARE(StoreFixture::rows("SELECT * FROM SMTP"), QStringList{"1||587|1|||"});
    QCOMPARE(StoreFixture::rows("SELECT * FROM Alarms"),
             QStringList{"1|high|too high|2|U1 > 250|U1 < 240|0|<null>|<null>"});
    QCOMPARE(StoreFixture::rows("SELECT * FROM Settings"), QStringList{"1|0.1.2|2000|15|0|<null>"});
    // Rows of the old database are kept.
    QCOMPARE(StoreFixture::rows("SELECT value FROM ArchiveData"), QStringList{"230.5"});

    // The indexes of a new database exist in a converted one too.
    const QRegularExpression indexName(QStringLiteral("INDEX\\s+IF\\s+NOT\\s+EXISTS\\s+(\\w+)"));
    // An empty capture means a statement that the pattern cannot read; it fails the test rather
    // than skipping that index.
    for (const QString &statement : SchemaCatalogue::indexStatements()) {
        const QString name = indexName.match(statement).captured(1);
        QVERIFY2(!name.isEmpty(), qPrintable(statement));
        QCOMPARE(StoreFixture::rows("SELECT count(*) FROM sqlite_master WHERE type='index' AND name='" + name + "'"),
                 QStringList{"1"});
    }

    // Repeating the conversion changes nothing.
    Database::closeThisThread();
    // On an already converted file, a second run must leave a byte-identical dump, which shows
    // that each step checks before it alters anything.
    const QByteArray once = StoreFixture::sqliteCli(m_config->dbPath, ".dump\n");
    QCOMPARE(m_config->convertDatabase(), kSuccess);
    Database::closeThisThread();
    QCOMPARE(StoreFixture::sqliteCli(m_config->dbPath, ".dump\n"), once);
}

// In the 0.1.1 fixture the MQTT columns are added and are NULL for the existing device. Values
// already there, such as ModbusReadFunction 4, are not reset to the default 3.
void tst_ConfigConversion::databaseBeforeMqttColumns()
{
    QVERIFY(liveFromFixture(QStringLiteral("db_0_1_1.sql")));
    QCOMPARE(m_config->convertDatabase(), kSuccess);
    const QStringList deviceColumns = columns("Devices");
    for (const char *column : {"MqttTopic", "MqttFormat", "MqttMapping"})
        QVERIFY2(deviceColumns.contains(column), column);
    // Adding a device as the device configuration does must not fail with "no such column".
    QVERIFY(StoreFixture::exec({"INSERT INTO Devices (name, type, ModbusId, ModbusReadFunction, MqttTopic, MqttFormat, "
                                "MqttMapping, connectionType, idOfConnection, paramModTimestamp, isActive) VALUES "
                                "('sensor', 'S', 0, 3, 'plant/s1', 'JSON', '{\"t\":100}', 'mqtt', 1, 1700000000000, 1)"}));
    QCOMPARE(StoreFixture::rows("SELECT name, MqttTopic, MqttFormat, MqttMapping FROM Devices ORDER BY idDevices"),
             QStringList({"meter|<null>|<null>|<null>", "sensor|plant/s1|JSON|{\"t\":100}"}));
    // What the database had stays as it was.
    QCOMPARE(StoreFixture::rows("SELECT * FROM Users ORDER BY idUsers"),
             QStringList({"1|Admin|61be55a8e2f6b4e172338bddf184d6dbee29c98853e0a0485ecee7f27b9af0b4|255",
                          "2|viewer|81cc5b17018674b401b42f35ba07bb79e211239c23bffe658da1577e3e646877|1"}));
    QCOMPARE(StoreFixture::rows("SELECT * FROM SMTP"),
             QStringList{"1|mail.example.org|465|1|plant|secret|plant@example.org"});
    QCOMPARE(StoreFixture::rows("SELECT * FROM Settings"), QStringList{"1|0.1.2|3000|20|1|1"});
    QCOMPARE(StoreFixture::rows("SELECT ModbusReadFunction FROM Devices WHERE idDevices = 1"), QStringList{"4"});
}

// Each script holds the tables of the earlier steps, so the run gets past them and stops at the
// missing table. The reply names that failed step and gives the engine's message.
void tst_ConfigConversion::failures_data()
{
    QTest::addColumn<QByteArray>("script");
    QTest::addColumn<QByteArray>("reply");
    QTest::newRow("no Devices table")
        << QByteArray("CREATE TABLE Settings (idSettings INTEGER PRIMARY KEY, archiveVersion VARCHAR(10));")
        << buildErrorJson("ALTER Devices error", "no such table: Devices");
    QTest::newRow("no ReadIterations table")
        << QByteArray("CREATE TABLE Devices (idDevices integer PRIMARY KEY, ModbusReadFunction SMALLINT DEFAULT 3,"
                      " MqttTopic VARCHAR(500), MqttFormat VARCHAR(20), MqttMapping VARCHAR(50000));")
        << buildErrorJson("ALTER ReadIterations error", "no such table: ReadIterations");
    QTest::newRow("no Settings table")
        << QByteArray("CREATE TABLE Devices (idDevices integer PRIMARY KEY);"
                      "CREATE TABLE ReadIterations (idReadIterations INTEGER PRIMARY KEY);"
                      "CREATE TABLE Alarms (idAlarms INTEGER PRIMARY KEY);")
        << buildErrorJson("ALTER Settings error", "no such table: Settings");
}

void tst_ConfigConversion::failures()
{
    QFETCH(QByteArray, script);
    QFETCH(QByteArray, reply);
    QVERIFY(liveFromScript(script));
    QCOMPARE(m_config->convertDatabase(), reply);
}

void tst_ConfigConversion::alarmColumnsHalfPresentResumes()
{
    QFile file(TestEnv::testFile(QStringLiteral("store/fixtures/db_0_1_0.sql")));
    QVERIFY(file.open(QIODevice::ReadOnly));
    // Adding mailSubject in advance leaves Alarms half converted. The Alarms step adds sedMailCond
    // and then fails on the duplicate column, before the version is stamped.
    QVERIFY(liveFromScript(file.readAll() + "ALTER TABLE Alarms ADD COLUMN mailSubject VARCHAR(500) NULL;\n"));
    QCOMPARE(m_config->convertDatabase(), buildErrorJson("ALTER Alarms error", "duplicate column name: mailSubject"));
    // The steps before stay done; the next call finds sedMailCond and passes.
    QVERIFY(columns("Alarms").contains("sedMailCond"));
    QCOMPARE(StoreFixture::rows("SELECT archiveVersion FROM Settings"), QStringList{"0.1.0"});
    QCOMPARE(m_config->convertDatabase(), kSuccess);
    QCOMPARE(StoreFixture::rows("SELECT archiveVersion FROM Settings"), QStringList{"0.1.2"});
}

// With Settings emptied, the stamp updates no row. The conversion still succeeds and does not
// insert a row.
void tst_ConfigConversion::settingsWithoutRow()
{
    QVERIFY(StoreFixture::freshDatabase(*m_config, *m_dir));
    QVERIFY(StoreFixture::exec({"DELETE FROM Settings"}));
    QCOMPARE(m_config->convertDatabase(), kSuccess);
    QCOMPARE(StoreFixture::rows("SELECT * FROM Settings"), QStringList());
}

void tst_ConfigConversion::databaseWithoutArchive_data()
{
    QTest::addColumn<QByteArray>("archive");
    // Empty bytes mean ArchiveData is dropped and not made again.
    QTest::newRow("no archive table") << QByteArray();
    QTest::newRow("archive table without a time column")
        << QByteArray("CREATE TABLE ArchiveData (idArchiveData INTEGER PRIMARY KEY, value DOUBLE);\n");
}

// The archive index speeds up reads only: a database that lacks what it indexes converts, and
// gets its version stamp, as a conversion without the index would.
void tst_ConfigConversion::databaseWithoutArchive()
{
    QFETCH(QByteArray, archive);
    QFile file(TestEnv::testFile(QStringLiteral("store/fixtures/db_0_1_0.sql")));
    QVERIFY(file.open(QIODevice::ReadOnly));
    QVERIFY(liveFromScript(file.readAll() + "DROP TABLE ArchiveData;\n" + archive));
    QCOMPARE(m_config->convertDatabase(), kSuccess);
    QCOMPARE(StoreFixture::rows("SELECT archiveVersion FROM Settings"), QStringList{"0.1.2"});
    QCOMPARE(StoreFixture::rows("SELECT count(*) FROM sqlite_master WHERE type='index' AND tbl_name='ArchiveData'"),
             QStringList{"0"});
}

// A step that fails is answered as the error it is, and a later call with room again makes what
// was missing.
void tst_ConfigConversion::indexOnAFullDisk()
{
    // A 32 KiB file system; the test is skipped where it cannot be mounted.
    SmallFileSystem disk(32 * 1024);
    if (!disk.isMounted())
        QSKIP(qPrintable(disk.error()));
    m_config->dbPath = disk.path() + "/db.sqlite";
    m_config->tempDbPath = disk.path() + "/db_temp.sqlite";
    // Moves the live and temporary files onto the small disk and points this thread's Database at
    // that live path.
    Database::setLivePath(m_config->dbPath);
    QFile file(TestEnv::testFile(QStringLiteral("store/fixtures/db_0_1_0.sql")));
    QVERIFY(file.open(QIODevice::ReadOnly));
    // 100000 archive rows fill most of the disk; leaveFree(256) then keeps too little room to
    // build the dateTime index.
    QVERIFY(liveFromScript(file.readAll() + StoreFixture::archiveRows(100000)));
    QVERIFY(disk.leaveFree(256));
    const QString index = QStringLiteral("SELECT count(*) FROM sqlite_master WHERE name = 'ArchiveData_dateTime'");

    // The failure is reported from the index step, and the version is not stamped, so the stamp
    // comes after the index.
    QCOMPARE(m_config->convertDatabase(), buildErrorJson("CREATE INDEX error", "database or disk is full"));
    QCOMPARE(StoreFixture::rows(index), QStringList{"0"});
    QCOMPARE(StoreFixture::rows("SELECT archiveVersion FROM Settings"), QStringList{"0.1.0"});

    // With room freed, the same call finishes the steps that were left and then stamps the file.
    disk.removeFiller();
    QCOMPARE(m_config->convertDatabase(), kSuccess);
    QCOMPARE(StoreFixture::rows(index), QStringList{"1"});
    QCOMPARE(StoreFixture::rows("SELECT archiveVersion FROM Settings"), QStringList{"0.1.2"});
    Database::closeThisThread();
}

// The engine takes "users" for Users and "modbusreadfunction" for ModbusReadFunction: so does
// each step's lookup, which would otherwise make them again and fail.
void tst_ConfigConversion::namesInAnotherCase()
{
    QFile file(TestEnv::testFile(QStringLiteral("store/fixtures/db_0_1_1.sql")));
    QVERIFY(file.open(QIODevice::ReadOnly));
    // Each table reaches its lower-case name by way of another name; the columns are renamed
    // directly.
    QVERIFY(liveFromScript(file.readAll() + "ALTER TABLE Users RENAME TO u; ALTER TABLE u RENAME TO users;"
                                            "ALTER TABLE SMTP RENAME TO s; ALTER TABLE s RENAME TO smtp;"
                                            "ALTER TABLE Devices RENAME COLUMN ModbusReadFunction TO modbusreadfunction;"
                                            "ALTER TABLE Alarms RENAME COLUMN sedMailCond TO SEDMAILCOND;\n"));
    QCOMPARE(m_config->convertDatabase(), kSuccess);
    // The renamed Users table keeps its rows and its lower-case name, so no second Users table was
    // made beside it.
    QCOMPARE(StoreFixture::rows("SELECT username FROM Users ORDER BY idUsers"), QStringList({"Admin", "viewer"}));
    QCOMPARE(StoreFixture::rows("SELECT name FROM sqlite_master WHERE type = 'table' AND name IN ('users', 'smtp', "
                                "'Users', 'SMTP') ORDER BY name"),
             QStringList({"smtp", "users"}));
    // The value 4 survives, so the lower-case column was found and not added again.
    QCOMPARE(StoreFixture::rows("SELECT ModbusReadFunction FROM Devices WHERE idDevices = 1"), QStringList{"4"});
}

// Makes a QCoreApplication and runs each slot in declaration order, with init before and cleanup
// after every test function.
QTEST_GUILESS_MAIN(tst_ConfigConversion)
#include "tst_ConfigConversion.moc"
