#include "PeerProcess.h"
#include "ShellFixture.h"

#include <QtTest>

using namespace ShellFixture;

// The real program's configuration file while the program runs: imports against polling starts,
// and copies of the file made by hand.
class tst_ProgramConfiguration : public QObject
{
    Q_OBJECT
private slots:
    void startDuringAnImportIsRefused();
    void databaseFileAloneHoldsTheConfiguration_data();
    void databaseFileAloneHoldsTheConfiguration();
};

// A backup restored while a start is asked for: the start never polls the configuration that
// the import replaces, whose readings would land under the same parameter ids in the restored
// archive. The restored file is large enough that its check takes a while.
void tst_ProgramConfiguration::startDuringAnImportIsRefused()
{
    PeerProcess oldDevice;
    QVERIFY(oldDevice.startPython(TestEnv::testFile(QStringLiteral("peers/modbus_server.py")),
                                  {QStringLiteral("--table"), QStringLiteral("{\"1\": {\"hr\": {\"0\": [1234, 42]}}}")}));
    PeerProcess newDevice;
    QVERIFY(newDevice.startPython(TestEnv::testFile(QStringLiteral("peers/modbus_server.py")),
                                  {QStringLiteral("--table"), QStringLiteral("{\"1\": {\"hr\": {\"0\": [5555, 56]}}}")}));
    Installation app;
    QVERIFY(app.install("[listener]\nmaxMultiPartSize=1000000000\n"));
    QVERIFY(app.start({QStringLiteral("-r")}));
    app.sql(pollingSetup(oldDevice.readyWords().value(0)));

    // The restored configuration polls another device, and holds an archive of a million rows.
    const QString backup = app.path(QStringLiteral("restored.sqlite"));
    int code = -1;
    TestEnv::runTool(QStringLiteral("sqlite3"),
                     {app.path(QStringLiteral("db.sqlite")), QStringLiteral(".backup '%1'").arg(backup)}, {}, 60000, &code);
    QCOMPARE(code, 0);
    TestEnv::runTool(QStringLiteral("sqlite3"),
                     {backup, QStringLiteral("PRAGMA journal_mode = OFF; PRAGMA synchronous = OFF; "
                                             "UPDATE TCPConnections SET portTCP = %1; WITH RECURSIVE n(x) AS (SELECT 1 "
                                             "UNION ALL SELECT x + 1 FROM n LIMIT 1000000) INSERT INTO ArchiveData "
                                             "(idParameter, value, flag, dateTime) SELECT 10 + x % 2, 7, 0, "
                                             "datetime(1577836800 + x, 'unixepoch') FROM n;")
                                  .arg(newDevice.readyWords().value(0))},
                     {}, 600000, &code);
    QCOMPARE(code, 0);

    QProcess upload;
    upload.start(QStringLiteral("curl"), {QStringLiteral("-s"), QStringLiteral("--max-time"), QStringLiteral("600"),
                                          QStringLiteral("-F"), QStringLiteral("uploadedfile=@") + backup,
                                          app.url(QStringLiteral("importConfig.html"))});
    // The import has the upload and builds the scratch file while it checks the upload.
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(app.path(QStringLiteral("db_temp.sqlite"))) ||
                                 upload.state() == QProcess::NotRunning,
                             300000);
    QCOMPARE(upload.state(), QProcess::Running);
    QCOMPARE(curl(app.url(QStringLiteral("ajax.html?func=startPolling"))).body,
             QByteArray("{\"error\":true,\"message\":\"Configuration import in progress\"}"));
    QVERIFY(upload.waitForFinished(600000));
    QCOMPARE(upload.readAllStandardOutput(), QByteArray("{\"success\":true}"));

    // Polling starts now, on the restored configuration only.
    QCOMPARE(curl(app.url(QStringLiteral("ajax.html?func=startPolling"))).body, QByteArray("{\"success\":true}"));
    QTRY_VERIFY_WITH_TIMEOUT(app.sql(QStringLiteral("SELECT count(*) FROM ArchiveData WHERE value = 5555;")).toInt() > 0,
                             60000);
    QCOMPARE(app.sql(QStringLiteral("SELECT count(*) FROM ArchiveData WHERE value = 1234 OR flag = 6;")), QByteArray("0\n"));
    QCOMPARE(app.stop(), 0);
}

void tst_ProgramConfiguration::databaseFileAloneHoldsTheConfiguration_data()
{
    QTest::addColumn<QString>("call");
    QTest::addColumn<QString>("query");
    QTest::addColumn<QByteArray>("found");
    QTest::newRow("connection") << "cfg_addNewTcpConnection&name=plant&ip=127.0.0.9&portTCP=502&timeout=1000"
                                << "SELECT name FROM TCPConnections;" << QByteArray("plant\n");
    QTest::newRow("user") << "cfg_addNewUser&username=anna&password=secret&permissions=1"
                          << "SELECT permissions FROM Users WHERE username = 'anna';" << QByteArray("1\n");
    QTest::newRow("settings") << "cfg_saveSetting&modbusPollInterval=750&modbusIterDelay=10&sessionEnabled=0&defaultAppState=0"
                              << "SELECT modbusPollInterval FROM Settings;" << QByteArray("750\n");
    QTest::newRow("SMTP") << "cfg_saveSMTPSetting&serverName=mail.example&port=465&security=2&username=u&password=p&"
                             "sourceEmailAddress=a@example.com"
                          << "SELECT serverName, port FROM SMTP;" << QByteArray("mail.example|465\n");
}

// A copy of db.sqlite made by hand while the program runs, without the files beside it, holds
// every configuration change that was answered.
void tst_ProgramConfiguration::databaseFileAloneHoldsTheConfiguration()
{
    QFETCH(QString, call);
    QFETCH(QString, query);
    QFETCH(QByteArray, found);
    Installation app;
    QVERIFY(app.install());
    QVERIFY(app.start({QStringLiteral("-r")}));
    QCOMPARE(curl(app.url(QStringLiteral("ajax.html?func=") + call)).body, QByteArray("{\"success\":true}"));
    const QString copy = app.path(QStringLiteral("copy.sqlite"));
    QVERIFY(QFile::copy(app.path(QStringLiteral("db.sqlite")), copy));
    int code = -1;
    QCOMPARE(TestEnv::runTool(QStringLiteral("sqlite3"), {copy, query}, {}, 20000, &code), found);
    QCOMPARE(app.stop(), 0);
}

QTEST_GUILESS_MAIN(tst_ProgramConfiguration)
#include "tst_ProgramConfiguration.moc"
