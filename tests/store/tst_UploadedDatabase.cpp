/*
 * Runs uploads of the program's own backup through ConfigManager::importDatabaseFile and
 * UploadedDatabase::stage. Each test snapshots the live database with backupSnapshot, changes the
 * copy through the sqlite3 tool, imports it, and then checks the reply and the live file's rows,
 * schema, digest and leftover files. init builds a fresh database holding a few linked rows before
 * every test, and cleanup tears it down. The thread's connection is closed before the file is read
 * from outside, as by dumps, digests and the tool. Tests that need a nearly full disk mount a
 * SmallFileSystem and are skipped when it cannot be mounted.
 */
#include "ConfigManager.h"
#include "JsonReply.h"
#include "SmallFileSystem.h"
#include "StoreFixture.h"
#include "UploadedDatabase.h"

#include <QtTest>

// Uploads of the program's own backup, changed with the sqlite3 tool as users and other tools
// change files: what the live file holds afterwards.
class tst_UploadedDatabase : public QObject
{
    Q_OBJECT
private slots:
    // QtTest runs init before and cleanup after every test function, so each starts from a fresh
    // database in a new temporary directory.
    void init();
    void cleanup();
    void nothingOfItsOwn_data();
    void nothingOfItsOwn();
    void valuesOfAnotherType_data();
    void valuesOfAnotherType();
    void roomChecked_data();
    void roomChecked();
    void diskFillsDuringRebuild();
    void lookalikeColumn();
    void otherTextEncoding_data();
    void otherTextEncoding();
    void staged_data();
    void staged();

private:
    // The program's backup with a few rows, changed by script; its path.
    QString backup(const QByteArray &script);
    QByteArray import(const QString &path);
    // What the engine keeps of the live file's schema, its own entries left out.
    static QStringList schema();

    // Both are created in init and deleted in cleanup; m_config's paths point into m_dir until a
    // test moves them to a small disk.
    QTemporaryDir *m_dir = nullptr;
    ConfigManager *m_config = nullptr;
};

// The exact reply of an import that was taken; replies are compared byte for byte.
static const QByteArray kSuccess("{\"success\":true}");

// A table of the program's made typeless, with its rows, as another tool may write it.
static QByteArray typeless(const QByteArray &table, const QByteArray &columns)
{
    // SELECT * copies by position, so columns must name the table's columns in its own order and
    // number; typeless("Logs", "idLogs, type, message, dateTime") makes a copy with those four
    // untyped columns, fills it, drops Logs and renames the copy to Logs.
    return "CREATE TABLE t_copy (" + columns + "); INSERT INTO t_copy SELECT * FROM " + table + "; DROP TABLE " + table +
           "; ALTER TABLE t_copy RENAME TO " + table + ";\n";
}

// Names only, no types, in the order of the program's Devices columns, for use with typeless.
static const QByteArray kDeviceColumns = "idDevices, name, type, ModbusId, ModbusReadFunction, MqttTopic, MqttFormat, "
                                         "MqttMapping, connectionType, idOfConnection, paramModTimestamp, isActive";

void tst_UploadedDatabase::init()
{
    ConfigManager::s_uploadTimeLimitMs = 5000;
    m_dir = new QTemporaryDir;
    QVERIFY(m_dir->isValid());
    m_config = new ConfigManager;
    QVERIFY(StoreFixture::freshDatabase(*m_config, *m_dir));
    // One chain of rows: connection 1, device 1 on it, parameter 4 of that device and an archive
    // row of parameter 4, besides one alarm and one log row.
    QVERIFY(StoreFixture::exec({
        "INSERT INTO TCPConnections VALUES (1, 'line A', '127.0.0.1', 502, 1000)",
        "INSERT INTO Devices (idDevices, name, type, ModbusId, connectionType, idOfConnection, paramModTimestamp, "
        "isActive) VALUES (1, 'meter', 'M1', 7, 'tcp', 1, 1765400000123, 1)",
        "INSERT INTO ConfiguredParameters (idParameters, idDevice, userDescription, regAddr) VALUES (4, 1, 'U', 10)",
        "INSERT INTO ArchiveData (idParameter, value, flag, dateTime) VALUES (4, 230.5, 0, '2026-01-01 00:00:00')",
        "INSERT INTO Alarms (name, exp_on) VALUES ('hot', '1')",
        "INSERT INTO Logs (type, message) VALUES ('info', 'started')",
    }));
}

void tst_UploadedDatabase::cleanup()
{
    // The thread's connection is closed before the directory is removed, so no database file is
    // still open when it is deleted.
    delete m_config;
    Database::closeThisThread();
    delete m_dir;
}

QString tst_UploadedDatabase::backup(const QByteArray &script)
{
    // An upload from an earlier call is removed so the snapshot starts from nothing; an empty path
    // tells the caller the snapshot failed, and the script runs only on a snapshot that was made.
    const QString path = m_dir->filePath(QStringLiteral("upload.sqlite"));
    QFile::remove(path);
    if (!ConfigManager::backupSnapshot(path))
        return QString();
    if (!script.isEmpty())
        StoreFixture::sqliteCli(path, script);
    return path;
}

QByteArray tst_UploadedDatabase::import(const QString &path)
{
    QFile file(path);
    // A file that cannot be opened gives a reply that matches no expected one, so the comparison
    // fails and shows why.
    if (!file.open(QIODevice::ReadOnly))
        return "<unreadable upload>";
    const QByteArray reply = m_config->importDatabaseFile(&file);
    // Closed so that what follows reads the file as the import left it.
    Database::closeThisThread();
    return reply;
}

QStringList tst_UploadedDatabase::schema()
{
    // Entries named with the sqlite prefix are left out and rows are sorted by name, so two
    // schemas compare in a fixed order; the sql column holds each full CREATE text, so any change
    // to a definition shows.
    return StoreFixture::rows("SELECT type, name, sql FROM sqlite_master WHERE name NOT LIKE 'sqlite%' ORDER BY name");
}

void tst_UploadedDatabase::nothingOfItsOwn_data()
{
    QTest::addColumn<QByteArray>("script");  // changes the backup
    QTest::addColumn<QStringList>("writes"); // the program's statements that must work afterwards
    const QStringList tcp{"INSERT INTO TCPConnections (name, ip, portTCP, timeout) VALUES ('line B', '10.0.0.1', 502, 1)"};
    const QStringList log{"INSERT INTO Logs (type, message) VALUES ('info', 'Program started')"};
    // Made where the file's rows pass them, as on a table that was empty then.
    QTest::newRow("index on an expression that refuses the program's rows")
        << QByteArray("CREATE INDEX own ON TCPConnections (json(name)) WHERE name <> 'line A';") << tcp;
    QTest::newRow("index on the log that refuses its writes")
        << QByteArray("CREATE INDEX own_log ON Logs (json(message)) WHERE message <> 'started';") << log;
    // Both connections use port 502, so this index would refuse the insert of 'line B'.
    QTest::newRow("unique index of its own")
        << QByteArray("CREATE UNIQUE INDEX own_unique ON TCPConnections (portTCP);") << tcp;
    QTest::newRow("plain index of its own") << QByteArray("CREATE INDEX own_type ON Logs (type);") << log;
    QTest::newRow("views, one over a column that goes")
        << QByteArray("ALTER TABLE Alarms ADD COLUMN note TEXT; CREATE VIEW noted AS SELECT note FROM Alarms;"
                      "CREATE VIEW tcp AS SELECT * FROM TCPConnections;")
        << QStringList{"INSERT INTO Alarms (name, exp_on) VALUES ('cold', '1')"};
    // While notes kept its restricting reference to device 1, the delete of that device would
    // fail.
    QTest::newRow("a table of its own that holds on to devices")
        << QByteArray("CREATE TABLE notes (idDevice INTEGER REFERENCES Devices (idDevices) ON DELETE RESTRICT);"
                      "INSERT INTO notes VALUES (1);")
        << QStringList{"DELETE FROM Devices WHERE idDevices = 1"};
    // The engine matches table names case-blind; so does the import, and the table gets the
    // program's name again.
    QTest::newRow("a table named in lower case")
        << QByteArray("ALTER TABLE Devices RENAME TO devices_x; ALTER TABLE devices_x RENAME TO devices;")
        << QStringList{"INSERT INTO Devices (name, type) VALUES ('pump', 'P2')"};
    QTest::newRow("every table named in lower case")
        << QByteArray("ALTER TABLE Settings RENAME TO settings_x; ALTER TABLE settings_x RENAME TO settings;"
                      "ALTER TABLE Users RENAME TO users_x; ALTER TABLE users_x RENAME TO users;"
                      "ALTER TABLE TCPConnections RENAME TO tcp_x; ALTER TABLE tcp_x RENAME TO tcpconnections;")
        << tcp;
}

// After the import the program's tables are of its own definitions, with its own indexes and
// nothing of the file's own, and the file holds no free pages.
void tst_UploadedDatabase::nothingOfItsOwn()
{
    QFETCH(QByteArray, script);
    QFETCH(QStringList, writes);
    // The schema and rows are taken before the backup, with the connection closed so the dump
    // reads the file from outside.
    const QStringList own = schema();
    Database::closeThisThread();
    const QByteArray rows = StoreFixture::dump(m_config->dbPath, {"Devices", "TCPConnections", "ArchiveData", "Users"});
    const QString path = backup(script);
    QVERIFY(!path.isEmpty());
    QCOMPARE(import(path), kSuccess);
    QCOMPARE(StoreFixture::dump(m_config->dbPath, {"Devices", "TCPConnections", "ArchiveData", "Users"}), rows);
    QCOMPARE(StoreFixture::rows("PRAGMA freelist_count"), QStringList{"0"});
    // The alarm row survives though its table had a column added and a view laid over that column.
    QCOMPARE(StoreFixture::rows("SELECT name, exp_on FROM Alarms"), QStringList{"hot|1"});
    // Each of the row's writes would fail against the file's own index, view or table, so its
    // success shows they are gone.
    QVERIFY(StoreFixture::exec(writes));
    QCOMPARE(schema(), own);
}

void tst_UploadedDatabase::valuesOfAnotherType_data()
{
    QTest::addColumn<QByteArray>("script");
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<QString>("devices"); // afterwards: each value with its type
    const QByteArray devices = typeless("Devices", kDeviceColumns);
    // Builds the expected refusal with the table and column named.
    const auto refused = [](const char *table, const char *column) {
        return buildErrorJson("Database error", QStringLiteral("The file is not taken: its table %1 holds in its column "
                                                               "%2 a value of another type than the program's column "
                                                               "keeps.")
                                                    .arg(table, column));
    };
    // Each device value is followed by its type: name, ModbusId and isActive, in that order.
    const QString fine = QStringLiteral("meter|text|7|integer|1|integer");
    // Texts that spell plain whole numbers in the typeless copy must come out of the program's
    // integer columns as integers.
    QTest::newRow("typeless, as the export writes")
        << QByteArray(devices + "UPDATE Devices SET name = 'meter', ModbusId = '7', isActive = '1';") << kSuccess << fine;
    QTest::newRow("typeless, numbers as numbers") << QByteArray(devices) << kSuccess << fine;
    QTest::newRow("a number in a text column")
        << QByteArray(devices + "UPDATE Devices SET name = 1.5;") << kSuccess << "1.5|text|7|integer|1|integer";
    // A text that spells no number stays text even in an integer column, so it comes out as it
    // went in and the file is taken.
    QTest::newRow("a text that is no number stays a text")
        << QByteArray(devices + "UPDATE Devices SET ModbusId = 'seven';") << kSuccess
        << "meter|text|seven|text|1|integer";
    // These texts spell numbers, but not in the plain form an integer column gives back, so the
    // value would not come out as it went in and the file is refused.
    QTest::newRow("a number with an exponent")
        << QByteArray(devices + "UPDATE Devices SET ModbusId = '1e3';") << refused("Devices", "ModbusId") << "";
    QTest::newRow("a number with a blank before it")
        << QByteArray(devices + "UPDATE Devices SET isActive = ' 1';") << refused("Devices", "isActive") << "";
    QTest::newRow("a blob in a text column")
        << QByteArray(devices + "UPDATE Devices SET name = X'03';") << refused("Devices", "name") << "";
    // The archive's columns stand in another order and its value column is typeless, and still the
    // refusal names value.
    QTest::newRow("a blob in a typeless column of an archive of another column order")
        << QByteArray("CREATE TABLE a_copy (dateTime DATETIME, value, idArchiveData integer PRIMARY KEY, "
                      "flag SMALLINT, idParameter INTEGER); INSERT INTO a_copy (dateTime, value, idArchiveData, flag, "
                      "idParameter) SELECT dateTime, X'00', idArchiveData, flag, idParameter FROM ArchiveData; "
                      "DROP TABLE ArchiveData; ALTER TABLE a_copy RENAME TO ArchiveData;")
        << refused("ArchiveData", "value") << "";
}

// A value of the file comes out of the program's column as it went in, or the file is refused
// with the table and the column named.
void tst_UploadedDatabase::valuesOfAnotherType()
{
    QFETCH(QByteArray, script);
    QFETCH(QByteArray, reply);
    QFETCH(QString, devices);
    // The digest is taken with the connection closed, so a refusal can be shown to leave every
    // byte of the live file as it was.
    Database::closeThisThread();
    const QByteArray digest = StoreFixture::fileDigest(m_config->dbPath);
    const QString path = backup(script);
    QVERIFY(!path.isEmpty());
    QCOMPARE(import(path), reply);
    if (reply != kSuccess) {
        QCOMPARE(StoreFixture::fileDigest(m_config->dbPath), digest);
        return;
    }
    QCOMPARE(StoreFixture::rows("SELECT name, typeof(name), ModbusId, typeof(ModbusId), isActive, typeof(isActive) "
                                "FROM Devices"),
             QStringList{devices});
}

// Files whose rebuilt form takes about twice their room: every value of the log a number that
// the program's text column keeps as its 21 digits.
static QByteArray wideningLog(int rows)
{
    // Logs is made typeless first, so each product of the recursive count from 1 to rows is kept
    // as a real rather than turned into text; wideningLog(40000) adds 40000 such rows with type
    // and dateTime left null.
    return typeless("Logs", "idLogs, type, message, dateTime") +
           "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + QByteArray::number(rows) +
           ") INSERT INTO Logs (type, message, dateTime) SELECT NULL, 1.2345678901234567e-300 * i, NULL FROM n;\n";
}

void tst_UploadedDatabase::roomChecked_data()
{
    QTest::addColumn<QByteArray>("script");
    QTest::addColumn<bool>("copyFits"); // the room left holds the copy of the file, not its rebuild
    QTest::newRow("no room for the copy") << QByteArray() << false;
    QTest::newRow("no room for the rebuild") << wideningLog(40000) << true;
}

// A disk short of room for the import is named before any of it is written, with the room it needs.
void tst_UploadedDatabase::roomChecked()
{
    QFETCH(QByteArray, script);
    QFETCH(bool, copyFits);
    SmallFileSystem disk(16 * 1024);
    if (!disk.isMounted())
        QSKIP(qPrintable(disk.error()));
    // 20000 archive rows make the upload large enough for the free room to be set around its size.
    const QString path = backup(script + StoreFixture::archiveRows(20000));
    Database::closeThisThread();
    // The live and scratch paths move to the small disk, where clearDatabase makes an empty live
    // file whose digest is then kept.
    m_config->dbPath = disk.path() + "/db.sqlite";
    m_config->tempDbPath = disk.path() + "/db_temp.sqlite";
    QCOMPARE(m_config->clearDatabase(), kSuccess);
    Database::closeThisThread();
    const QByteArray digest = StoreFixture::fileDigest(m_config->dbPath);
    const qint64 size = QFileInfo(path).size();
    // The free room is the upload's size in 1024-byte units, 256 more or fewer: a 10240000-byte
    // upload gives 10256 when the copy must fit and 9744 when it must not.
    QVERIFY(disk.leaveFree(int(size / 1024) + (copyFits ? 256 : -256)));

    const QByteArray reply = import(path);
    // All but the last two bytes of the built reply serve as a prefix, leaving the figures after
    // "it needs" to the pattern below.
    QVERIFY2(reply.startsWith(buildErrorJson("Database error", "The disk has too little free room for the import: "
                                                               "it needs ")
                                  .chopped(2)),
             reply.constData());
    QVERIFY2(QRegularExpression("it needs \\d+ MB, \\d+ MB are free").match(QString::fromUtf8(reply)).hasMatch(),
             reply.constData());
    QCOMPARE(StoreFixture::fileDigest(m_config->dbPath), digest);
    // Nothing but the live file is left on the disk: no copy and no scratch file.
    QCOMPARE(QDir(disk.path()).entryList(QDir::Files), QStringList{"db.sqlite"});
}

// Room that the check found but that is gone before the rebuild ends is named as a full disk,
// not as a fault of the file.
void tst_UploadedDatabase::diskFillsDuringRebuild()
{
    // The upload is first imported on the normal disk to learn the size of its rebuilt form, which
    // must exceed one and a half times the upload.
    const QString path = backup(wideningLog(400000));
    QCOMPARE(import(path), kSuccess);
    const qint64 rebuilt = QFileInfo(m_config->dbPath).size();
    QVERIFY2(rebuilt > QFileInfo(path).size() * 3 / 2, qPrintable(QString::number(rebuilt)));

    SmallFileSystem disk(64 * 1024);
    if (!disk.isMounted())
        QSKIP(qPrintable(disk.error()));
    m_config->dbPath = disk.path() + "/db.sqlite";
    m_config->tempDbPath = disk.path() + "/db_temp.sqlite";
    QCOMPARE(m_config->clearDatabase(), kSuccess);
    Database::closeThisThread();
    const QByteArray digest = StoreFixture::fileDigest(m_config->dbPath);
    // The room left holds the upload and its rebuilt form less 512 units, so the first check can
    // pass while the rebuild runs out; an upload of 6000 units that rebuilds to 12000 leaves
    // 17488.
    QVERIFY(disk.leaveFree(int((QFileInfo(path).size() + rebuilt) / 1024) - 512));

    QCOMPARE(import(path), buildErrorJson("Database error", "The disk is full: the import needs more room than the "
                                                            "disk has free."));
    QCOMPARE(StoreFixture::fileDigest(m_config->dbPath), digest);
    QCOMPARE(QDir(disk.path()).entryList(QDir::Files), QStringList{"db.sqlite"});
}

// A column whose name Unicode folds to one of the program's, but the engine does not: the file
// lacks that column and is converted as one of a release before it, its value the default.
void tst_UploadedDatabase::lookalikeColumn()
{
    const QStringList own = schema();
    Database::closeThisThread();
    // Both settings get non-default values first, so the 0 and NULL read after the import show
    // they came from defaults and not from the file.
    const QString path = backup("UPDATE Settings SET sessionEnabled = 1, defaultAppState = 2;"
                                "ALTER TABLE Settings DROP COLUMN defaultAppState;"
                                "ALTER TABLE Settings RENAME COLUMN sessionEnabled TO \"\u017FessionEnabled\";");
    QVERIFY(!path.isEmpty());
    QCOMPARE(import(path), kSuccess);
    QCOMPARE(StoreFixture::rows("SELECT sessionEnabled, quote(defaultAppState) FROM Settings"), QStringList{"0|NULL"});
    QCOMPARE(schema(), own);
}

void tst_UploadedDatabase::otherTextEncoding_data()
{
    QTest::addColumn<QByteArray>("encoding"); // of the file, set before its first table
    QTest::addColumn<QByteArray>("script");   // changes its shape after the rows are in
    // A typed copy of ArchiveData with its columns in another order.
    const QByteArray archive = "CREATE TABLE a_copy (dateTime DATETIME, value DOUBLE, idArchiveData integer PRIMARY KEY, "
                               "flag SMALLINT, idParameter INTEGER); INSERT INTO a_copy (dateTime, value, idArchiveData, "
                               "flag, idParameter) SELECT dateTime, value, idArchiveData, flag, idParameter FROM "
                               "ArchiveData; DROP TABLE ArchiveData; ALTER TABLE a_copy RENAME TO ArchiveData;";
    const QByteArray lowerCase = "ALTER TABLE Devices RENAME TO devices_x; ALTER TABLE devices_x RENAME TO devices;"
                                 "ALTER TABLE Logs RENAME TO logs_x; ALTER TABLE logs_x RENAME TO logs;";
    // Devices made typeless but for three columns, the name column given NOCASE collation.
    const QByteArray collation = typeless("Devices", "idDevices integer PRIMARY KEY, name VARCHAR(50) COLLATE NOCASE, "
                                                     "type, ModbusId SMALLINT, ModbusReadFunction, MqttTopic, MqttFormat, "
                                                     "MqttMapping, connectionType, idOfConnection, paramModTimestamp, "
                                                     "isActive BOOL");
    QTest::newRow("UTF-16le, archive of another column order") << QByteArray("UTF-16le") << archive;
    QTest::newRow("UTF-16be, archive of another column order") << QByteArray("UTF-16be") << archive;
    QTest::newRow("UTF-16le, tables named in lower case") << QByteArray("UTF-16le") << lowerCase;
    QTest::newRow("UTF-16be, a column of another collation") << QByteArray("UTF-16be") << collation;
    // With no script the file keeps the program's own schema and differs only in its encoding.
    QTest::newRow("UTF-16le, the program's own schema") << QByteArray("UTF-16le") << QByteArray();
    QTest::newRow("UTF-16be, the program's own schema") << QByteArray("UTF-16be") << QByteArray();
}

// A file written in UTF-16 is taken with every row and every letter of its texts, whether it is
// rebuilt or taken as it is.
void tst_UploadedDatabase::otherTextEncoding()
{
    QFETCH(QByteArray, encoding);
    QFETCH(QByteArray, script);
    // Letters of two and three bytes in UTF-8, and one of two UTF-16 units.
    const QString name = QStringLiteral("Z\u00e4hler S\u00fcd \u2013 \u6771\u4eac \U0001D11E");
    const QString message = QStringLiteral("Gr\u00fc\u00dfe \u2713 \u00c5ngstr\u00f6m");
    const QStringList own = schema();
    // The live file gets the texts first, so the backup carries them into the UTF-16 file.
    QVERIFY(StoreFixture::exec({"UPDATE Devices SET name = '" + name + "'",
                                "INSERT INTO Logs (type, message) VALUES ('info', '" + message + "')"}));
    Database::closeThisThread();
    const QString utf8 = backup("DELETE FROM ArchiveData;\n" + StoreFixture::archiveRows(3000));
    QVERIFY(!utf8.isEmpty());
    const QString path = m_dir->filePath(QStringLiteral("upload16.sqlite"));
    // A new file is given its encoding, then the .dump of the UTF-8 backup replays every table and
    // row into it, and then the script changes its shape.
    StoreFixture::sqliteCli(path, "PRAGMA encoding = '" + encoding + "';\n" + StoreFixture::sqliteCli(utf8, ".dump\n") +
                                      script + "\n");
    QCOMPARE(StoreFixture::sqliteCli(path, "PRAGMA encoding;").trimmed(), encoding);
    const QList<QByteArray> reads = {
        "SELECT idDevices, name, type, ModbusId, paramModTimestamp, isActive FROM Devices ORDER BY 1;",
        "SELECT idArchiveData, idParameter, value, flag, dateTime FROM ArchiveData ORDER BY 1;",
        "SELECT idLogs, type, message, dateTime FROM Logs ORDER BY 1;",
        "SELECT idUsers, username, password, permissions FROM Users ORDER BY 1;",
        "SELECT archiveVersion, modbusPollInterval, sessionEnabled FROM Settings;",
        "SELECT name, exp_on FROM Alarms;",
    };
    // The sqlite3 tool's text output of every read is the measure, taken from the upload before
    // the import and from the live file after it.
    QByteArray rows;
    for (const QByteArray &read : reads)
        rows += StoreFixture::sqliteCli(path, read);
    // The device name must already be in the upload, or the comparison below would prove nothing
    // about it.
    QVERIFY(rows.contains(name.toUtf8()));

    QCOMPARE(import(path), kSuccess);
    QByteArray taken;
    for (const QByteArray &read : reads)
        taken += StoreFixture::sqliteCli(m_config->dbPath, read);
    QCOMPARE(taken, rows);
    QCOMPARE(StoreFixture::rows("SELECT name FROM Devices"), QStringList{name});
    QCOMPARE(StoreFixture::rows("SELECT count(*) FROM ArchiveData"), QStringList{"3000"});
    QCOMPARE(StoreFixture::rows("SELECT message FROM Logs WHERE type = 'info' ORDER BY idLogs DESC LIMIT 1"),
             QStringList{message});
    // Whether rebuilt or taken as it is, the live file ends with the program's own schema.
    QCOMPARE(schema(), own);
}

void tst_UploadedDatabase::staged_data()
{
    QTest::addColumn<QByteArray>("script");
    QTest::addColumn<QByteArray>("refusal"); // empty: staged
    QTest::newRow("the program's own backup") << QByteArray() << QByteArray();
    QTest::newRow("rebuilt: a table named in lower case")
        << QByteArray("ALTER TABLE Devices RENAME TO devices_x; ALTER TABLE devices_x RENAME TO devices;")
        << QByteArray();
    // A trigger of the file's own is refused with its name in the reply.
    QTest::newRow("refused as it came: a trigger of its own")
        << QByteArray("CREATE TRIGGER t AFTER INSERT ON Logs BEGIN SELECT 1; END;")
        << buildErrorJson("Database error", "The file is not taken: it holds triggers of its own (t), which would "
                                            "run inside the program's own writes.");
    QTest::newRow("refused by the rebuild: a blob in a text column")
        << QByteArray(typeless("Devices", kDeviceColumns) + "UPDATE Devices SET name = X'03';")
        << buildErrorJson("Database error", "The file is not taken: its table Devices holds in its column name a "
                                            "value of another type than the program's column keeps.");
}

// The upload on its own, apart from the live file: what it leaves beside the scratch path, even
// where a killed import left files there, and that it leaves no connection open.
void tst_UploadedDatabase::staged()
{
    QFETCH(QByteArray, script);
    QFETCH(QByteArray, refusal);
    Database::closeThisThread();
    const QByteArray digest = StoreFixture::fileDigest(m_config->dbPath);
    const QString path = backup(script);
    QVERIFY(!path.isEmpty());
    const QString scratch = m_dir->filePath(QStringLiteral("staged.sqlite"));
    // Files a killed import could leave beside the scratch path are made first; staging must clear
    // them whether it takes the file or not.
    for (const char *left : {"-rebuild", "-journal", "-rebuild-journal"}) {
        QFile file(scratch + QLatin1String(left));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("left by a killed import");
    }
    // The connection names before staging, to show that stage leaves none open.
    const QStringList connections = QSqlDatabase::connectionNames();
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QByteArray reply;
    {
        // The object is scoped so its destructor runs before the files are counted; the connection
        // names are compared while it still lives.
        UploadedDatabase upload(scratch, 5000);
        reply = upload.stage(&file);
        QCOMPARE(QSqlDatabase::connectionNames(), connections);
    }
    QCOMPARE(reply, refusal);
    QCOMPARE(StoreFixture::fileDigest(m_config->dbPath), digest);
    // Every file in the directory whose name begins with staged counts, the leftovers included.
    const QStringList left = QDir(m_dir->path()).entryList({QStringLiteral("staged*")}, QDir::Files);
    if (!refusal.isEmpty()) {
        QCOMPARE(left, QStringList());
        return;
    }
    // A staged upload leaves only the scratch file, which must pass the engine's integrity check
    // and match the live file in schema, devices and archive count.
    QCOMPARE(left, QStringList{"staged.sqlite"});
    QCOMPARE(StoreFixture::sqliteCli(scratch, "PRAGMA integrity_check;"), QByteArray("ok\n"));
    QCOMPARE(StoreFixture::sqliteCli(scratch, "SELECT type, name, sql FROM sqlite_master WHERE name NOT LIKE 'sqlite%' "
                                              "ORDER BY name;"),
             StoreFixture::sqliteCli(m_config->dbPath, "SELECT type, name, sql FROM sqlite_master WHERE name NOT LIKE "
                                                       "'sqlite%' ORDER BY name;"));
    QCOMPARE(StoreFixture::sqliteCli(scratch, "SELECT * FROM Devices; SELECT count(*) FROM ArchiveData;"),
             StoreFixture::sqliteCli(m_config->dbPath, "SELECT * FROM Devices; SELECT count(*) FROM ArchiveData;"));
}

QTEST_GUILESS_MAIN(tst_UploadedDatabase)
#include "tst_UploadedDatabase.moc"
