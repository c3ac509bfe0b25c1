#include "CallReader.h"
#include "ConfigManager.h"
#include "ConfigScript.h"
#include "JsonReply.h"
#include "SmallFileSystem.h"
#include "SettingsManager.h"
#include "StoreFixture.h"
#include "UsersManager.h"

#include <QBuffer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTextCodec>
#include <QThread>
#include <QtTest>

#include <algorithm>
#include <atomic>

class tst_ConfigExportImport : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void freshExport();
    void valuesReadBack_data();
    void valuesReadBack();
    void roundTrip();
    void editedExport_data();
    void editedExport();
    void exportAfterOwnCalls_data();
    void exportAfterOwnCalls();
    void firstReleaseScript();
    void commentedFirstLine_data();
    void commentedFirstLine();
    void snapshotRoundTrip();
    void snapshotIsConsistent();
    void fileRefused_data();
    void fileRefused();
    void refusedWithinBound_data();
    void refusedWithinBound();
    void restoredPastBound_data();
    void restoredPastBound();
    void fileAccepted_data();
    void fileAccepted();
    void olderBackupOnAFullDisk();
    void uploadRouting_data();
    void uploadRouting();
    void otherThreadsSeeImportedFile();
    void replacedSettingsTakeEffect_data();
    void replacedSettingsTakeEffect();

private:
    void populate();

    QTemporaryDir *m_dir = nullptr;
    ConfigManager *m_config = nullptr;
};

static const QByteArray kSuccess("{\"success\":true}");
static const QString kHeader = QStringLiteral("/* Dalvoran ver: 0.2.0, arch: 0.1.2, create time: Thu Dec 10 10:00:00 2026 */");

static QStringList exportedTables()
{
    return ConfigScript::exportedTables();
}

void tst_ConfigExportImport::init()
{
    // Long enough for every upload of these tests that is not meant to outlast it.
    ConfigManager::s_uploadTimeLimitMs = 2000;
    m_dir = new QTemporaryDir;
    QVERIFY(m_dir->isValid());
    m_config = new ConfigManager;
    QVERIFY(StoreFixture::freshDatabase(*m_config, *m_dir));
}

void tst_ConfigExportImport::cleanup()
{
    delete m_config;
    Database::closeThisThread();
    delete m_dir;
}

// Rows in every table, texts with the characters that a line-based script must carry safely.
void tst_ConfigExportImport::populate()
{
    struct Row
    {
        const char *sql;
        QVariantList values;
    };
    const QVariant null;
    const QList<Row> rows = {
        {"INSERT INTO SerialConnections VALUES (?,?,?,?,?,?,?)", {1, "serial A", "ttyS0", 9600, "N", 1, 1000}},
        {"INSERT INTO TCPConnections VALUES (?,?,?,?,?)", {1, "tcp; line -- x", "127.0.0.1", 502, 1500}},
        {"INSERT INTO TCPConnections VALUES (?,?,?,?,?)", {2, "O'Brien's", "10.0.0.2", 5020, 0}},
        {"INSERT INTO MQTTConnections VALUES (?,?,?,?,?)", {1, "broker", "127.0.0.1", 1883, "cid"}},
        {"INSERT INTO Devices VALUES (?,?,?,?,?,?,?,?,?,?,?,?)",
         {1, "meter \"A\"", "M1", 7, 3, null, null, null, "tcp", 1, 1765400000123LL, 1}},
        {"INSERT INTO Devices VALUES (?,?,?,?,?,?,?,?,?,?,?,?)",
         {2, "mqtt dev", "S", 0, 3, "plant/#", "JSON", "{\"a\":\n 100,\r\n\"b\": 101}", "mqtt", 1, 1765400000124LL, 0}},
        {"INSERT INTO ReadIterations VALUES (?,?,?,?,?,?,?,?)", {1, 100, 4, 3, 16, 16, 1, 3}},
        {"INSERT INTO ConfiguredParameters VALUES (?,?,?,?,?,?,?,?,?,?)",
         {1, 1, "line1\nline2\r\nline3\rend\n", "U1", 100, "V", 60, 3, 16, 16}},
        {"INSERT INTO ConfiguredParameters VALUES (?,?,?,?,?,?,?,?,?,?)", {2, 1, "", null, 102, "", 0, 3, 16, 16}},
        {"INSERT INTO ArchiveData VALUES (?,?,?,?,?)", {1, 1, 4294967295.0, 0, "2026-01-01 00:00:00"}},
        {"INSERT INTO Views VALUES (?,?,?,?,?,?)", {1, "", 800, 600, 1.5, "{\"w\":[\n{\"x\":1}\n]}"}},
        {"INSERT INTO Views VALUES (?,?,?,?,?,?)",
         {2, "main /* not a comment */ -- x", 1024, 768, 0, "a'b;c\\d %2 %1 \"q\" \t tab"}},
        {"INSERT INTO Alarms VALUES (?,?,?,?,?,?,?,?,?)",
         {1, "hot", "desc\twith tab", 3, "v == 'x'", "v < 1", 1, "a@b.pl,c@d.pl", QString::fromUtf8("Temat: ąęś")}},
        {"INSERT INTO Alarms VALUES (?,?,?,?,?,?,?,?,?)", {2, "\n", "", 0, "1", "", 0, "", ""}},
        {"INSERT INTO Users VALUES (?,?,?,?)", {2, "viewer", UsersManager::passwordDigest("pw"), 1}},
        {"UPDATE Settings SET modbusPollInterval = ?, sessionEnabled = ?", {2500, 1}},
        {"UPDATE SMTP SET serverName = ?, password = ?", {"smtp.example.org", "p'w\nd"}},
        {"INSERT INTO Logs (type, message) VALUES (?,?)", {"info", "Program started"}},
    };
    Database scope;
    QSqlQuery query(scope.handle());
    for (const Row &row : rows) {
        QVERIFY(query.prepare(QString::fromLatin1(row.sql)));
        for (const QVariant &value : row.values)
            query.addBindValue(value);
        QVERIFY2(query.exec(), qPrintable(row.sql + QStringLiteral(": ") + Database::errorText(query.lastError())));
    }
}

void tst_ConfigExportImport::freshExport()
{
    const QStringList lines = QString::fromUtf8(m_config->exportConfig()).split(QLatin1Char('\n'));
    QCOMPARE(lines.size(), 5);
    QVERIFY2(QRegularExpression(QStringLiteral("^/\\* Dalvoran ver: 0\\.2\\.0, arch: 0\\.1\\.2, create time: "
                                               "\\w{3} \\w{3} \\d{1,2} \\d\\d:\\d\\d:\\d\\d \\d{4} \\*/$"))
                 .match(lines.at(0))
                 .hasMatch(),
             qPrintable(lines.at(0)));
    QCOMPARE(lines.at(1), StoreFixture::settingsLine());
    QCOMPARE(lines.at(2), "INSERT INTO Users (idUsers,username,password,permissions) VALUES('1','Admin','" +
                              defaultAdminPasswordHash() + "','255');");
    // Empty texts stay empty texts, so the row reads back as it was.
    QCOMPARE(lines.at(3), QString("INSERT INTO SMTP (idSMTP,serverName,port,security,username,password,"
                                  "sourceEmailAddress) VALUES('1','','587','1','','','');"));
    QCOMPARE(lines.at(4), QString());
}

void tst_ConfigExportImport::valuesReadBack_data()
{
    QTest::addColumn<QVariant>("value");
    QTest::newRow("null") << QVariant();
    QTest::newRow("empty text") << QVariant(QString(""));
    QTest::newRow("quote") << QVariant(QString("O'Brien"));
    QTest::newRow("only quotes") << QVariant(QString("''"));
    QTest::newRow("line feed inside") << QVariant(QString("a\nb"));
    QTest::newRow("only line feed") << QVariant(QString("\n"));
    QTest::newRow("crlf at end") << QVariant(QString("a\r\n"));
    QTest::newRow("lone cr") << QVariant(QString("\ra\r"));
    QTest::newRow("zero character") << QVariant(QString::fromLatin1("a\0b", 3));
    QTest::newRow("sql text") << QVariant(QString("x'); DROP TABLE Users; --"));
    QTest::newRow("unicode") << QVariant(QString::fromUtf8("zażółć \xE2\x80\xA8 gęślą"));
    QTest::newRow("integer") << QVariant(qlonglong(1765400000123LL));
    QTest::newRow("negative integer") << QVariant(qlonglong(-5));
    QTest::newRow("fraction") << QVariant(0.1);
    QTest::newRow("counter") << QVariant(4294967295.5);
    QTest::newRow("blob") << QVariant(QByteArray::fromHex("00ff0a0d27"));
}

void tst_ConfigExportImport::valuesReadBack()
{
    QFETCH(QVariant, value);
    const QString text = ConfigScript::valueText(value);
    QVERIFY(!text.contains(QLatin1Char('\n')) && !text.contains(QLatin1Char('\r')) && !text.contains(QChar(0)));
    // What the engine reads from the written text is the value itself.
    Database scope;
    QSqlQuery query(scope.handle());
    QVERIFY2(query.exec(QStringLiteral("SELECT ") + text + QStringLiteral(", typeof(") + text + QLatin1Char(')')),
             qPrintable(text));
    QVERIFY(query.next());
    const QVariant back = query.value(0);
    const QString type = query.value(1).toString();
    if (value.isNull()) {
        QCOMPARE(type, QString("null"));
    } else if (value.userType() == QMetaType::QByteArray) {
        QCOMPARE(type, QString("blob"));
        QCOMPARE(back.toByteArray(), value.toByteArray());
    } else if (value.userType() == QMetaType::Double) {
        // Numbers go in quoted, as the script has always written them; the column's type turns them back.
        QCOMPARE(back.toString().toDouble(), value.toDouble());
    } else {
        QCOMPARE(back.toString(), value.toString());
    }
}

void tst_ConfigExportImport::roundTrip()
{
    populate();
    Database::closeThisThread();
    const QByteArray before = StoreFixture::dump(m_config->dbPath, exportedTables());
    QVERIFY(before.contains("O''Brien"));

    const QByteArray script = m_config->exportConfig();
    QVERIFY(!script.contains('\r'));
    QVERIFY(script.contains("'line1'||char(10)||'line2'||char(13)||char(10)||'line3'||char(13)||'end'||char(10)"));

    QCOMPARE(m_config->clearDatabase(), kSuccess);
    QCOMPARE(StoreFixture::rows("SELECT count(*) FROM Alarms"), QStringList{"0"});
    QCOMPARE(StoreFixture::importScript(*m_config, script), kSuccess);
    Database::closeThisThread();
    QCOMPARE(StoreFixture::dump(m_config->dbPath, exportedTables()), before);
    // The script carries no MQTT connections, archive or log.
    QCOMPARE(StoreFixture::rows("SELECT (SELECT count(*) FROM MQTTConnections), (SELECT count(*) FROM ArchiveData),"
                                " (SELECT count(*) FROM Logs)"),
             QStringList{"0|0|0"});
    // A second export of the imported database is the same script but for its time.
    QCOMPARE(m_config->exportConfig().mid(script.indexOf('\n')), script.mid(script.indexOf('\n')));
}

void tst_ConfigExportImport::editedExport_data()
{
    QTest::addColumn<QString>("cutAfter");   // the lines after the first one that matches are cut off
    QTest::addColumn<QString>("drop");       // the lines that match are deleted
    QTest::addColumn<QByteArray>("encoding"); // saved in it; empty: as exported
    QTest::addColumn<QString>("details");    // a part of the refusal's details; empty: taken
    const QString noMail = QStringLiteral("The script holds no row of SMTP");
    const QString noAdmin = QStringLiteral("no user with full rights (255)");
    QTest::newRow("as exported") << "" << "" << QByteArray() << "";
    QTest::newRow("with a byte order mark") << "" << "" << QByteArray("UTF-8 with BOM") << "";
    // A download that broke off at a line end.
    QTest::newRow("cut after the Settings line") << "^INSERT INTO Settings " << "" << QByteArray() << noMail;
    QTest::newRow("Users and SMTP lines deleted") << "" << "^INSERT INTO (Users|SMTP) " << QByteArray() << noMail;
    QTest::newRow("SMTP line deleted") << "" << "^INSERT INTO SMTP " << QByteArray() << noMail;
    QTest::newRow("Users lines deleted") << "" << "^INSERT INTO Users " << QByteArray() << noAdmin;
    QTest::newRow("administrator deleted") << "" << "^INSERT INTO Users .*'255'\\);$" << QByteArray() << noAdmin;
    QTest::newRow("saved as cp1250") << "" << "" << QByteArray("windows-1250") << "the text is not UTF-8";
}

// A genuine export edited as users edit it: what would lock everyone out, or change letters for
// good, is refused and the live file stays as it was; the export as it is comes back whole.
void tst_ConfigExportImport::editedExport()
{
    QFETCH(QString, cutAfter);
    QFETCH(QString, drop);
    QFETCH(QByteArray, encoding);
    QFETCH(QString, details);
    populate();
    QVERIFY(StoreFixture::exec({QString::fromUtf8("INSERT INTO Alarms (name, exp_on) VALUES ('Sprawdź pompę', '1')")}));
    Database::closeThisThread();
    const QByteArray before = StoreFixture::dump(m_config->dbPath, exportedTables());
    QStringList lines = QString::fromUtf8(m_config->exportConfig()).split(QLatin1Char('\n'));
    if (!cutAfter.isEmpty()) {
        int last = 0;
        while (last < lines.size() && !lines.at(last).contains(QRegularExpression(cutAfter)))
            ++last;
        QVERIFY(last < lines.size());
        lines = lines.mid(0, last + 1);
        lines << QString();
    }
    if (!drop.isEmpty()) {
        const int count = lines.size();
        lines.erase(std::remove_if(lines.begin(), lines.end(),
                                   [&](const QString &line) { return line.contains(QRegularExpression(drop)); }),
                    lines.end());
        QVERIFY(lines.size() < count);
    }
    const QString text = lines.join(QLatin1Char('\n'));
    QByteArray script = text.toUtf8();
    if (encoding == "UTF-8 with BOM") {
        script.prepend("\xEF\xBB\xBF");
    } else if (!encoding.isEmpty()) {
        QTextCodec *codec = QTextCodec::codecForName(encoding);
        QVERIFY(codec);
        script = codec->fromUnicode(text);
        QCOMPARE(codec->toUnicode(script), text); // the encoding holds every letter of the script
        QVERIFY(script != text.toUtf8());
    }
    QCOMPARE(m_config->clearDatabase(), kSuccess);
    Database::closeThisThread();
    const QByteArray digest = StoreFixture::fileDigest(m_config->dbPath);

    const QByteArray reply = StoreFixture::importScript(*m_config, script);
    Database::closeThisThread();
    if (details.isEmpty()) {
        QCOMPARE(reply, kSuccess);
        QCOMPARE(StoreFixture::dump(m_config->dbPath, exportedTables()), before);
    } else {
        const QJsonObject object = QJsonDocument::fromJson(reply).object();
        QCOMPARE(object.value("message").toString(), QStringLiteral("Imported file is invalid"));
        QVERIFY2(object.value("details").toString().contains(details), reply.constData());
        QCOMPARE(StoreFixture::fileDigest(m_config->dbPath), digest);
        QCOMPARE(StoreFixture::scratchFiles(*m_config), QStringList());
    }
}

static t_GetArray callParams(const QList<QPair<QByteArray, QByteArray>> &pairs)
{
    t_GetArray params;
    for (const auto &pair : pairs)
        params.insert(pair.first, pair.second);
    return params;
}

void tst_ConfigExportImport::exportAfterOwnCalls_data()
{
    QTest::addColumn<bool>("login");
    QTest::addColumn<QString>("change"); // what the program's user calls do to the users
    QTest::addColumn<QString>("users");  // afterwards, on the live file, or "refused"
    QTest::newRow("login off, administrator removed") << false << "remove" << "";
    QTest::newRow("login off, administrator read-only") << false << "read-only" << "Admin|1";
    QTest::newRow("login off, a full-rights user without a password")
        << false << "passwordless" << "root|255|<null>";
    QTest::newRow("login on, another administrator") << true << "replaced" << "root|255|set";
    QTest::newRow("login on, administrator removed") << true << "remove" << "refused";
    QTest::newRow("login on, administrator read-only") << true << "read-only" << "refused";
    QTest::newRow("login on, a full-rights user without a password") << true << "passwordless" << "refused";
}

// Whatever the program's own calls make of the users, its export comes back whole, unless it
// would turn the login on with nobody who can log in with full rights.
void tst_ConfigExportImport::exportAfterOwnCalls()
{
    QFETCH(bool, login);
    QFETCH(QString, change);
    QFETCH(QString, users);
    using User = CallReader::UserCall;
    UsersManager calls;
    SettingsManager settings;
    const QByteArray ok = kSuccess;
    if (change == "remove") {
        QCOMPARE(calls.removeUser(CallReader::user(callParams({{"id", "1"}}), User::Remove)), ok);
    } else if (change == "read-only") {
        QCOMPARE(calls.editUser(CallReader::user(callParams({{"username", "Admin"}, {"permissions", "1"}, {"id", "1"}}),
                                                 User::Edit)),
                 ok);
    } else if (change == "passwordless" || change == "replaced") {
        QCOMPARE(calls.addNewUser(CallReader::user(callParams({{"username", "root"}, {"permissions", "255"}}), User::Add)),
                 ok);
        if (change == "replaced")
            QCOMPARE(calls.setUserPass(CallReader::user(callParams({{"password", "pw"}, {"id", "2"}}), User::Password)),
                     ok);
        QCOMPARE(calls.removeUser(CallReader::user(callParams({{"id", "1"}}), User::Remove)), ok);
    }
    QCOMPARE(settings.saveSetting(CallReader::settings(callParams({{"modbusPollInterval", "5000"},
                                              {"modbusIterDelay", "10"},
                                              {"sessionEnabled", login ? "1" : "0"},
                                              {"defaultAppState", "0"}}))),
             ok);
    Database::closeThisThread();
    const QByteArray before = StoreFixture::dump(m_config->dbPath, exportedTables());
    const QByteArray script = m_config->exportConfig();
    QCOMPARE(m_config->clearDatabase(), kSuccess);
    Database::closeThisThread();
    const QByteArray digest = StoreFixture::fileDigest(m_config->dbPath);

    const QByteArray reply = StoreFixture::importScript(*m_config, script);
    Database::closeThisThread();
    if (users == "refused") {
        QCOMPARE(reply, buildErrorJson("Imported file is invalid",
                                       "The script holds no user with full rights (255): nobody could log in to "
                                       "change the configuration."));
        QCOMPARE(StoreFixture::fileDigest(m_config->dbPath), digest);
    } else {
        QCOMPARE(reply, kSuccess);
        QCOMPARE(StoreFixture::dump(m_config->dbPath, exportedTables()), before);
        // With a third column, whether the user has a password.
        const QString password = users.count('|') == 2 ? ", CASE WHEN password IS NULL THEN NULL ELSE 'set' END" : "";
        QCOMPARE(StoreFixture::rows("SELECT username, permissions" + password + " FROM Users").join(','), users);
    }
    QCOMPARE(StoreFixture::scratchFiles(*m_config), QStringList());
}

// The program's export of a database of the first 0.1 release, which had no users and no mail
// server, is taken with the rows that the conversion of that database would add.
void tst_ConfigExportImport::firstReleaseScript()
{
    QFile fixture(TestEnv::testFile("store/fixtures/db_0_1_0.sql"));
    QVERIFY(fixture.open(QIODevice::ReadOnly));
    const QString old = m_dir->filePath("old.sqlite");
    StoreFixture::sqliteCli(old, fixture.readAll());
    Database::closeThisThread();
    const QString live = m_config->dbPath;
    m_config->dbPath = old;
    QVERIFY(m_config->openDatabase());
    const QByteArray script = m_config->exportConfig();
    Database::closeThisThread();
    m_config->dbPath = live;
    QVERIFY(m_config->openDatabase());
    QVERIFY(!script.contains("INSERT INTO Users") && !script.contains("INSERT INTO SMTP"));
    QVERIFY(script.contains("'0.1.0'"));

    QCOMPARE(StoreFixture::importScript(*m_config, script), kSuccess);
    QCOMPARE(StoreFixture::rows("SELECT idUsers, username, password, permissions FROM Users").join(','),
             "1|Admin|" + defaultAdminPasswordHash() + "|255");
    QCOMPARE(StoreFixture::rows("SELECT * FROM SMTP"), QStringList{"1||587|1|||"});
    QCOMPARE(StoreFixture::rows("SELECT name FROM Devices ORDER BY idDevices"), (QStringList{"meter", "pump"}));
    QCOMPARE(StoreFixture::scratchFiles(*m_config), QStringList());
}

void tst_ConfigExportImport::commentedFirstLine_data()
{
    QTest::addColumn<bool>("mark");
    QTest::newRow("without a byte-order mark") << false;
    QTest::newRow("after a byte-order mark") << true;
}

// The export with a line put before it that opens with a comment: read the same with the mark
// that editors put before the first line, or without it.
void tst_ConfigExportImport::commentedFirstLine()
{
    QFETCH(bool, mark);
    populate();
    Database::closeThisThread();
    const QByteArray before = StoreFixture::dump(m_config->dbPath, exportedTables());
    QByteArray script = "/* x */ INSERT INTO Alarms (name, exp_on) VALUES ('added', '1');\n" + m_config->exportConfig();
    if (mark)
        script.prepend("\xEF\xBB\xBF");
    QCOMPARE(m_config->clearDatabase(), kSuccess);
    QCOMPARE(StoreFixture::importScript(*m_config, script), kSuccess);
    Database::closeThisThread();
    QCOMPARE(StoreFixture::dump(m_config->dbPath, exportedTables()), before);
}

void tst_ConfigExportImport::snapshotRoundTrip()
{
    populate();
    Database::closeThisThread();
    const QByteArray before = StoreFixture::sqliteCli(m_config->dbPath, ".dump\n");
    const QString backup = m_dir->filePath("backup.sqlite");
    QString error;
    QVERIFY2(ConfigManager::backupSnapshot(backup, &error), qPrintable(error));
    QCOMPARE(m_config->clearDatabase(), kSuccess);

    QFile file(backup);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(m_config->importDatabaseFile(&file), kSuccess);
    Database::closeThisThread();
    // Archive and log come along with the whole file.
    QCOMPARE(StoreFixture::sqliteCli(m_config->dbPath, ".dump\n"), before);
}

void tst_ConfigExportImport::snapshotIsConsistent()
{
    // Another thread commits ten rows per transaction while the backup is taken; the backup
    // holds whole transactions only, and rows still in the write-ahead log.
    std::atomic<bool> stop{false};
    std::atomic<int> committed{0};
    QThread *writer = QThread::create([&] {
        Database scope;
        QSqlQuery query(scope.handle());
        while (!stop) {
            scope.handle().transaction();
            for (int i = 0; i < 10; ++i)
                query.exec(QStringLiteral("INSERT INTO Logs (type, message) VALUES ('info', 'row')"));
            if (scope.handle().commit())
                ++committed;
        }
        query.clear();
    });
    writer->start();
    QTRY_VERIFY_WITH_TIMEOUT(committed >= 20, 20000);
    const QString backup = m_dir->filePath("backup.sqlite");
    const int floor = committed;
    QString error;
    QVERIFY2(ConfigManager::backupSnapshot(backup, &error), qPrintable(error));
    stop = true;
    writer->wait();
    delete writer;

    const QByteArray check = StoreFixture::sqliteCli(backup, "PRAGMA integrity_check;\nSELECT count(*) FROM Logs;\n");
    const QList<QByteArray> lines = check.trimmed().split('\n');
    QCOMPARE(lines.value(0), QByteArray("ok"));
    const int rows = lines.value(1).toInt();
    QVERIFY2(rows >= floor * 10 && rows % 10 == 0, check.constData());
}

void tst_ConfigExportImport::fileRefused_data()
{
    QTest::addColumn<bool>("fresh");         // the script runs on a copy of a first-start database
    QTest::addColumn<QByteArray>("script");  // sqlite3 script that builds the upload; empty: raw bytes below
    QTest::addColumn<QByteArray>("raw");
    QTest::addColumn<bool>("damaged");       // the upload's last page overwritten after it was written
    QTest::addColumn<QByteArray>("reply");
    const QByteArray unreadable = buildErrorJson("Database error", "Unable to read file version.");
    const QByteArray damaged = buildErrorJson("Database error", "The file is damaged.");
    QTest::newRow("not a database") << false << QByteArray() << QByteArray("hello, this is no database file\n")
                                    << false << unreadable;
    // A reference that names no row is refused as in a script, naming the table, column and value.
    QTest::newRow("a parameter of no device")
        << true
        << QByteArray("PRAGMA foreign_keys = OFF; INSERT INTO ConfiguredParameters (idParameters, idDevice, regAddr) "
                      "VALUES (5, 99, 0);")
        << QByteArray() << false
        << buildErrorJson("Imported file is invalid",
                          "The database file refers to a row that it does not hold: table ConfiguredParameters, column "
                          "idDevice, value '99' (no row of Devices has it as idDevices).");
    // The archive is history: rows of a parameter that is gone do not refuse a backup.
    QTest::newRow("an archived value of no parameter, a reading of no device")
        << true
        << QByteArray("PRAGMA foreign_keys = OFF; INSERT INTO ArchiveData (idParameter, value, dateTime) "
                      "VALUES (7, 1.5, '2026-01-01 00:00:00'); INSERT INTO ReadIterations (regAddr, valuesCnt, regType, "
                      "regSize, valSize, idDevice) VALUES (0, 1, 3, 16, 16, 42);")
        << QByteArray() << false
        << buildErrorJson("Imported file is invalid",
                          "The database file refers to a row that it does not hold: table ReadIterations, column "
                          "idDevice, value '42' (no row of Devices has it as idDevices).");
    QTest::newRow("empty file") << false << QByteArray() << QByteArray("") << false << unreadable;
    QTest::newRow("no Settings table") << false << QByteArray("CREATE TABLE Devices (idDevices integer);")
                                       << QByteArray() << false << unreadable;
    QTest::newRow("newer version")
        << false << QByteArray("CREATE TABLE Settings (idSettings INTEGER, archiveVersion VARCHAR(10));"
                      "INSERT INTO Settings VALUES (1, '0.2.0');")
        << QByteArray() << false << buildErrorJson("Invalid archive version. (0.2.0)");
    QTest::newRow("no Settings row")
        << false << QByteArray("CREATE TABLE Settings (idSettings INTEGER, archiveVersion VARCHAR(10));")
        << QByteArray() << false << buildErrorJson("Invalid archive version. ()");
    // The version reads well from its early page; the damage lies in the log's pages behind it.
    QTest::newRow("damaged last page")
        << false << QByteArray("CREATE TABLE Settings (idSettings INTEGER, archiveVersion VARCHAR(10));"
                      "INSERT INTO Settings VALUES (1, '0.1.2');"
                      "CREATE TABLE Logs (idLogs INTEGER PRIMARY KEY, type VARCHAR(20), message TEXT);"
                      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
                      "INSERT INTO Logs (type, message) SELECT 'info', printf('%0100d', i) FROM n;")
        << QByteArray() << true << damaged;
    // Each passes the version and the engine's own check; in place, calls would fail on it, or the
    // file's own trigger would run inside the program's statements.
    QTest::newRow("only a Settings table")
        << false
        << QByteArray("CREATE TABLE Settings (idSettings INTEGER PRIMARY KEY NOT NULL, archiveVersion VARCHAR(10), "
                      "modbusPollInterval INTEGER, modbusIterDelay INTEGER, sessionEnabled BOOL, "
                      "defaultAppState SMALLINT); INSERT INTO Settings VALUES (1, '0.1.2', 5000, 10, 0, 0);")
        << QByteArray() << false << damaged;
    QTest::newRow("a table short of a column")
        << true << QByteArray("ALTER TABLE Views DROP COLUMN showTime;") << QByteArray() << false << damaged;
    // The program's reads of the table would run what the file defines in its place.
    QTest::newRow("a view in place of a table")
        << true
        << QByteArray("DROP TABLE Logs; CREATE VIEW Logs AS SELECT 1 AS idLogs, 'info' AS type, 'm' AS message, "
                      "'2026-01-01 00:00:00' AS dateTime;")
        << QByteArray() << false
        << buildErrorJson("Database error", "The file is not taken: its Logs is a view, not a table.");
    QTest::newRow("an index in place of a table")
        << true << QByteArray("DROP TABLE Alarms; CREATE INDEX alarms ON Logs (type);") << QByteArray() << false
        << buildErrorJson("Database error", "The file is not taken: its Alarms is an index, not a table.");
    QTest::newRow("a virtual table in place of a table")
        << true << QByteArray("DROP TABLE Settings; CREATE VIRTUAL TABLE Settings USING fts5(archiveVersion);"
                              "INSERT INTO Settings VALUES ('0.1.2');")
        << QByteArray() << false
        << buildErrorJson("Database error", "The file is not taken: its Settings is a virtual table, not a table.");
    // A user's own upkeep of a current file, which the program would run inside its own writes.
    QTest::newRow("a trigger that prunes the log")
        << true
        << QByteArray("CREATE TRIGGER prune_logs AFTER INSERT ON Logs BEGIN "
                      "DELETE FROM Logs WHERE idLogs <= new.idLogs - 1000; END;")
        << QByteArray() << false
        << buildErrorJson("Database error", "The file is not taken: it holds triggers of its own (prune_logs), "
                                            "which would run inside the program's own writes.");
    QTest::newRow("triggers in an older file")
        << false
        << QByteArray("CREATE TABLE Settings (idSettings INTEGER PRIMARY KEY NOT NULL, archiveVersion VARCHAR(10), "
                      "modbusPollInterval INTEGER, modbusIterDelay INTEGER); INSERT INTO Settings VALUES "
                      "(1, '0.1.0', 5000, 10); CREATE TABLE Logs (idLogs INTEGER PRIMARY KEY, message TEXT);"
                      "CREATE TRIGGER a AFTER INSERT ON Logs BEGIN SELECT 1; END;"
                      "CREATE TRIGGER \"b \"\"x\"\"\" BEFORE DELETE ON Logs BEGIN SELECT 2; END;")
        << QByteArray() << false
        << buildErrorJson("Database error", "The file is not taken: it holds triggers of its own (a, b \"x\"), "
                                            "which would run inside the program's own writes.");
    // With the login on, nobody could log in to a program that took these; a script of the same
    // content is refused alike.
    const QByteArray lockedOut = buildErrorJson(
        "Imported file is invalid",
        "The database file holds no user with full rights (255): nobody could log in to change the configuration.");
    QTest::newRow("login on, administrator without a password")
        << true << QByteArray("UPDATE Settings SET sessionEnabled = 1; UPDATE Users SET password = NULL;") << QByteArray()
        << false << lockedOut;
    QTest::newRow("login on, administrator with an emptied password")
        << true << QByteArray("UPDATE Settings SET sessionEnabled = 1; UPDATE Users SET password = '';") << QByteArray()
        << false << lockedOut;
    QTest::newRow("login on, administrator read-only")
        << true << QByteArray("UPDATE Settings SET sessionEnabled = 1; UPDATE Users SET permissions = 1;") << QByteArray()
        << false << lockedOut;
    QTest::newRow("login on, administrator without a name")
        << true << QByteArray("UPDATE Settings SET sessionEnabled = 1; UPDATE Users SET username = NULL;") << QByteArray()
        << false << lockedOut;
}

void tst_ConfigExportImport::fileRefused()
{
    QFETCH(bool, fresh);
    QFETCH(QByteArray, script);
    QFETCH(QByteArray, raw);
    QFETCH(bool, damaged);
    QFETCH(QByteArray, reply);
    const QString upload = m_dir->filePath("upload.sqlite");
    if (fresh)
        QVERIFY(ConfigManager::backupSnapshot(upload));
    if (!script.isEmpty()) {
        StoreFixture::sqliteCli(upload, script);
    } else {
        QFile file(upload);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(raw);
    }
    if (damaged) {
        QFile file(upload);
        QVERIFY(file.open(QIODevice::ReadWrite));
        const qint64 page = 4096;
        QVERIFY(file.size() > 4 * page);
        QVERIFY(file.seek(file.size() - page));
        QCOMPARE(file.write(QByteArray(int(page), '\x5a')), page);
    }
    Database::closeThisThread();
    const QByteArray digest = StoreFixture::fileDigest(m_config->dbPath);
    QFile file(upload);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(m_config->importDatabaseFile(&file), reply);
    QCOMPARE(StoreFixture::fileDigest(m_config->dbPath), digest);
    QCOMPARE(StoreFixture::rows("SELECT username FROM Users"), QStringList{"Admin"});
    QCOMPARE(StoreFixture::scratchFiles(*m_config), QStringList());
}

void tst_ConfigExportImport::refusedWithinBound_data()
{
    QTest::addColumn<QByteArray>("script"); // run on a copy of a first-start database
    QTest::addColumn<QByteArray>("reply");
    const QByteArray endless = "WITH RECURSIVE r(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM r) ";
    // Reading the version would never end.
    QTest::newRow("endless view as Settings")
        << QByteArray("DROP TABLE Settings; CREATE VIEW Settings AS " + endless +
                      "SELECT 1 AS idSettings, '0.1.2' AS archiveVersion FROM r WHERE x < 0;")
        << buildErrorJson("Database error", "The file is not taken: its Settings is a view, not a table.");
    QTest::newRow("endless view as Logs")
        << QByteArray("DROP TABLE Logs; CREATE VIEW Logs AS " + endless +
                      "SELECT x AS idLogs, 'info' AS type, 'm' AS message, '' AS dateTime FROM r WHERE x < 0;")
        << buildErrorJson("Database error", "The file is not taken: its Logs is a view, not a table.");
    // An index of the file's own whose expression takes long for each row (of the same value, so
    // the check finds no fault and goes through every row): built cheap and then made slow, as a
    // hostile file would be. Its integrity check would take a minute.
    QTest::newRow("slow index of its own")
        << QByteArray("CREATE TABLE Notes (x); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                      "WHERE i < 100000) INSERT INTO Notes SELECT i FROM n; CREATE INDEX slow ON Notes (x + 0); "
                      "PRAGMA writable_schema = ON; UPDATE sqlite_master SET sql = 'CREATE INDEX slow ON Notes "
                      "(x + 0 * length(printf(''%.*c'', 10000000 + x % 2, ''n'')))' WHERE name = 'slow';")
        << buildErrorJson("Database error", "The file took too long to check.");
}

// The bound on an upload's statements still stops what the file's own code would make of them.
void tst_ConfigExportImport::refusedWithinBound()
{
    QFETCH(QByteArray, script);
    QFETCH(QByteArray, reply);
    const QString upload = m_dir->filePath("upload.sqlite");
    QVERIFY(ConfigManager::backupSnapshot(upload));
    StoreFixture::sqliteCli(upload, script);
    Database::closeThisThread();
    const QByteArray digest = StoreFixture::fileDigest(m_config->dbPath);
    const int bound = 300;
    ConfigManager::s_uploadTimeLimitMs = bound;
    QFile file(upload);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QElapsedTimer clock;
    clock.start();
    QCOMPARE(m_config->importDatabaseFile(&file), reply);
    // Without the bound these would take minutes or never end. What is left beyond it is the
    // copy, the schema reads and the engine's instructions up to its next look at the clock: a
    // hundred of them cost this file's index a few hundred ms of CPU, which a loaded machine
    // and the memory checker stretch to seconds.
    QVERIFY2(clock.elapsed() < bound + 30000, qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(StoreFixture::fileDigest(m_config->dbPath), digest);
    QCOMPARE(StoreFixture::scratchFiles(*m_config), QStringList());
}

void tst_ConfigExportImport::restoredPastBound_data()
{
    QTest::addColumn<QString>("fixture"); // sqlite3 script below tests/; empty: a backup of the live database
    QTest::addColumn<QString>("users");
    QTest::newRow("current") << "" << "Admin|255,viewer|1";
    QTest::newRow("0.1.1") << "store/fixtures/db_0_1_1.sql" << "Admin|255,viewer|1";
    QTest::newRow("first 0.1 release") << "store/fixtures/db_0_1_0.sql" << "Admin|255";
}

// A backup whose integrity check alone takes longer than the bound is restored whole: the
// bound is no measure of a genuine file, however large.
void tst_ConfigExportImport::restoredPastBound()
{
    QFETCH(QString, fixture);
    QFETCH(QString, users);
    const QByteArray archive = StoreFixture::archiveRows(200000);
    const QString upload = m_dir->filePath("upload.sqlite");
    if (fixture.isEmpty()) {
        populate();
        Database::closeThisThread();
        StoreFixture::sqliteCli(m_config->dbPath, archive);
        QVERIFY(ConfigManager::backupSnapshot(upload));
        QCOMPARE(m_config->clearDatabase(), kSuccess);
    } else {
        QFile file(TestEnv::testFile(fixture));
        QVERIFY(file.open(QIODevice::ReadOnly));
        StoreFixture::sqliteCli(upload, file.readAll() + archive);
    }
    const QByteArray rows = StoreFixture::sqliteCli(upload, "SELECT count(*) FROM ArchiveData;\n").trimmed();
    QVERIFY(rows.toInt() >= 200000);

    int checkMs = 0;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("measure"));
        db.setDatabaseName(upload);
        QVERIFY(db.open());
        QSqlQuery query(db);
        QElapsedTimer clock;
        clock.start();
        QVERIFY(query.exec(QStringLiteral("PRAGMA integrity_check")) && query.next());
        QCOMPARE(query.value(0).toString(), QStringLiteral("ok"));
        checkMs = int(clock.elapsed());
        query.clear();
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("measure"));
    ConfigManager::s_uploadTimeLimitMs = 1;
    QVERIFY2(checkMs > ConfigManager::s_uploadTimeLimitMs, qPrintable(QString::number(checkMs)));

    QFile file(upload);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(m_config->importDatabaseFile(&file), kSuccess);
    QCOMPARE(StoreFixture::rows("SELECT count(*) FROM ArchiveData"), QStringList{QString::fromLatin1(rows)});
    QCOMPARE(StoreFixture::rows("SELECT archiveVersion FROM Settings"), QStringList{"0.1.2"});
    QCOMPARE(StoreFixture::rows("SELECT username, permissions FROM Users ORDER BY idUsers").join(','), users);
    QCOMPARE(StoreFixture::rows("SELECT name FROM sqlite_master WHERE name = 'ArchiveData_dateTime'"),
             QStringList{"ArchiveData_dateTime"});
    QCOMPARE(StoreFixture::scratchFiles(*m_config), QStringList());
}

void tst_ConfigExportImport::fileAccepted_data()
{
    QTest::addColumn<QString>("fixture");   // sqlite3 script below tests/; empty: a first-start database
    QTest::addColumn<QByteArray>("script"); // run on the upload after the fixture
    QTest::addColumn<bool>("inMemory");     // handed over as a device that is no file on disk
    QTest::addColumn<QString>("name");      // of the uploaded file
    // Afterwards: devices (id, name, read function), users (name, permissions), mail port and security.
    QTest::addColumn<QString>("devices");
    QTest::addColumn<QString>("users");
    QTest::addColumn<QString>("smtp");
    // The first 0.1 releases had no Users, SMTP or MQTT connection tables and fewer columns.
    const QString name = QStringLiteral("upload.sqlite");
    QTest::newRow("first 0.1 release") << "store/fixtures/db_0_1_0.sql" << QByteArray() << false << name
                                       << "1|meter|3,2|pump|3" << "Admin|255" << "587|1";
    QTest::newRow("0.1.1") << "store/fixtures/db_0_1_1.sql" << QByteArray() << false << name << "1|meter|4"
                           << "Admin|255,viewer|1" << "465|1";
    QTest::newRow("0.1.1 from memory") << "store/fixtures/db_0_1_1.sql" << QByteArray() << true << name
                                       << "1|meter|4" << "Admin|255,viewer|1" << "465|1";
    // The file is read where it lies, through an address in which these characters mean something.
    QTest::newRow("0.1.1 under an odd name") << "store/fixtures/db_0_1_1.sql" << QByteArray() << false
                                             << "up load?mode=rw#%41.sqlite" << "1|meter|4"
                                             << "Admin|255,viewer|1" << "465|1";
    QTest::newRow("tables and columns of its own")
        << "" << QByteArray("CREATE TABLE Notes (x); ALTER TABLE Alarms ADD COLUMN note TEXT;") << false << name
        << "" << "Admin|255" << "587|1";
}

// An older upload is brought up to the current schema on its way in, so every call works at once.
void tst_ConfigExportImport::fileAccepted()
{
    QFETCH(QString, fixture);
    QFETCH(QByteArray, script);
    QFETCH(bool, inMemory);
    QFETCH(QString, name);
    QFETCH(QString, devices);
    QFETCH(QString, users);
    QFETCH(QString, smtp);
    const QString upload = m_dir->filePath(name);
    if (fixture.isEmpty()) {
        QVERIFY(ConfigManager::backupSnapshot(upload));
    } else {
        QFile file(TestEnv::testFile(fixture));
        QVERIFY(file.open(QIODevice::ReadOnly));
        StoreFixture::sqliteCli(upload, file.readAll());
    }
    if (!script.isEmpty())
        StoreFixture::sqliteCli(upload, script);
    QFile file(upload);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QBuffer buffer;
    if (inMemory) {
        buffer.setData(file.readAll());
        QVERIFY(buffer.open(QIODevice::ReadOnly));
    }
    QCOMPARE(m_config->importDatabaseFile(inMemory ? static_cast<QIODevice *>(&buffer) : &file), kSuccess);

    QCOMPARE(StoreFixture::rows("SELECT archiveVersion FROM Settings"), QStringList{"0.1.2"});
    QCOMPARE(StoreFixture::rows("SELECT username, permissions FROM Users ORDER BY idUsers").join(','), users);
    QCOMPARE(StoreFixture::rows("SELECT port, security FROM SMTP").join(','), smtp);
    QCOMPARE(StoreFixture::rows("SELECT idDevices, name, ModbusReadFunction FROM Devices").join(','), devices);
    QCOMPARE(StoreFixture::rows("SELECT count(MqttTopic) + count(MqttFormat) + count(MqttMapping) FROM Devices"),
             QStringList{"0"});
    QCOMPARE(StoreFixture::rows("SELECT count(*) FROM MQTTConnections"), QStringList{"0"});
}

// An older backup whose archive index cannot be made for want of room is refused with the
// engine's error, not taken without the index.
void tst_ConfigExportImport::olderBackupOnAFullDisk()
{
    const QString upload = m_dir->filePath("upload.sqlite");
    QFile fixture(TestEnv::testFile("store/fixtures/db_0_1_0.sql"));
    QVERIFY(fixture.open(QIODevice::ReadOnly));
    StoreFixture::sqliteCli(upload, fixture.readAll() + StoreFixture::archiveRows(100000));
    SmallFileSystem disk(64 * 1024);
    if (!disk.isMounted())
        QSKIP(qPrintable(disk.error()));
    Database::closeThisThread();
    m_config->dbPath = disk.path() + "/db.sqlite";
    m_config->tempDbPath = disk.path() + "/db_temp.sqlite";
    QCOMPARE(m_config->clearDatabase(), kSuccess);
    Database::closeThisThread();
    const QByteArray digest = StoreFixture::fileDigest(m_config->dbPath);
    // Room for the copy of the file and the conversion's small steps, not for the index.
    QVERIFY(disk.leaveFree(static_cast<int>(QFileInfo(upload).size() / 1024) + 256));

    QFile file(upload);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(m_config->importDatabaseFile(&file), buildErrorJson("CREATE INDEX error", "database or disk is full"));
    QCOMPARE(StoreFixture::fileDigest(m_config->dbPath), digest);
    QCOMPARE(StoreFixture::scratchFiles(*m_config), QStringList());

    disk.removeFiller();
    QCOMPARE(m_config->importDatabaseFile(&file), kSuccess);
    QCOMPARE(StoreFixture::rows("SELECT count(*) FROM ArchiveData"), QStringList{"100001"});
    QCOMPARE(StoreFixture::rows("SELECT name FROM sqlite_master WHERE name = 'ArchiveData_dateTime'"),
             QStringList{"ArchiveData_dateTime"});
    Database::closeThisThread();
}

void tst_ConfigExportImport::uploadRouting_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("withFile");
    QTest::addColumn<QByteArray>("reply");
    const QByteArray invalidFile = buildErrorJson("Invalid file");
    QTest::newRow("script") << "Dalvoren_cfg.sql" << true << kSuccess;
    QTest::newRow("upper case suffix") << "config.SQL" << true << invalidFile;
    QTest::newRow("other suffix") << "config.sql.txt" << true << invalidFile;
    QTest::newRow("no suffix") << "config" << true << invalidFile;
    QTest::newRow("no name") << "" << true << invalidFile;
    QTest::newRow("no file") << "config.sql" << false << invalidFile;
}

void tst_ConfigExportImport::uploadRouting()
{
    QFETCH(QString, name);
    QFETCH(bool, withFile);
    QFETCH(QByteArray, reply);
    QBuffer buffer;
    buffer.setData(kHeader.toUtf8() + "\n" + StoreFixture::settingsLine().toUtf8() + "\n" + StoreFixture::adminAndSmtpLines());
    buffer.open(QIODevice::ReadOnly);
    QCOMPARE(m_config->importUploadedFile(name, withFile ? &buffer : nullptr), reply);
}

void tst_ConfigExportImport::otherThreadsSeeImportedFile()
{
    // A thread whose connection was open before the import must write into the new file, not
    // into the one that was renamed away.
    QThread thread;
    QObject worker;
    worker.moveToThread(&thread);
    thread.start();
    auto inThread = [&](const QString &sql) {
        QStringList result;
        QMetaObject::invokeMethod(
            &worker, [&] { result = sql.startsWith("SELECT") ? StoreFixture::rows(sql) : QStringList{StoreFixture::exec({sql}) ? "ok" : "failed"}; },
            Qt::BlockingQueuedConnection);
        return result;
    };
    QCOMPARE(inThread("SELECT username FROM Users"), QStringList{"Admin"});

    const QByteArray script = kHeader.toUtf8() + "\n" + StoreFixture::settingsLine().toUtf8() +
                              "\nINSERT INTO Users (idUsers,username,password,permissions) VALUES('5','imported','x','255');\n"
                              "INSERT INTO SMTP (idSMTP,port) VALUES('1','587');\n";
    QCOMPARE(StoreFixture::importScript(*m_config, script), kSuccess);
    QCOMPARE(inThread("SELECT username FROM Users"), QStringList{"imported"});
    QCOMPARE(inThread("INSERT INTO Alarms (name, exp_on) VALUES ('from thread', '1')"), QStringList{"ok"});
    QMetaObject::invokeMethod(&worker, [] { Database::closeThisThread(); }, Qt::BlockingQueuedConnection);
    thread.quit();
    thread.wait();
    Database::closeThisThread();
    QCOMPARE(StoreFixture::sqliteCli(m_config->dbPath, "SELECT name FROM Alarms;\n"), QByteArray("from thread\n"));
}

void tst_ConfigExportImport::replacedSettingsTakeEffect_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("script") << "script";
    QTest::newRow("database file") << "file";
    QTest::newRow("cleared") << "clear";
}

// What replaces the live file replaces the settings that the program runs by, at once: a restored
// configuration whose login is on is not served without the login until a restart.
void tst_ConfigExportImport::replacedSettingsTakeEffect()
{
    QFETCH(QString, how);
    const QByteArray restoredSettings =
        "INSERT INTO Settings (idSettings,archiveVersion,modbusPollInterval,modbusIterDelay,sessionEnabled,"
        "defaultAppState) VALUES('1','0.1.2','750','25','1','0');\n";
    QByteArray reply;
    if (how == "clear") {
        QVERIFY(StoreFixture::exec({"UPDATE Settings SET modbusPollInterval = 750, modbusIterDelay = 25, sessionEnabled = 1"}));
        g_settings.loadSettings();
        reply = m_config->clearDatabase();
    } else {
        g_settings.loadSettings();
        QCOMPARE(g_settings.sessionEnabled.load(), false);
        QBuffer script;
        script.setData(kHeader.toUtf8() + "\n" + restoredSettings + StoreFixture::adminAndSmtpLines());
        QVERIFY(script.open(QIODevice::ReadOnly));
        if (how == "script") {
            reply = m_config->importUploadedFile("Dalvoren_cfg.sql", &script);
        } else {
            QCOMPARE(StoreFixture::importScript(*m_config, script.data()), kSuccess);
            const QString upload = m_dir->filePath("restored.sqlite");
            QVERIFY(ConfigManager::backupSnapshot(upload));
            QCOMPARE(m_config->clearDatabase(), kSuccess);
            QFile file(upload);
            QVERIFY(file.open(QIODevice::ReadOnly));
            reply = m_config->importUploadedFile("restored.sqlite", &file);
        }
    }
    QCOMPARE(reply, kSuccess);
    const bool cleared = how == "clear";
    QCOMPARE(g_settings.modbusPollInterval.load(), cleared ? 5000 : 750);
    QCOMPARE(g_settings.modbusIterDelay.load(), cleared ? 10 : 25);
    QCOMPARE(g_settings.sessionEnabled.load(), !cleared);
}

QTEST_GUILESS_MAIN(tst_ConfigExportImport)
#include "tst_ConfigExportImport.moc"
