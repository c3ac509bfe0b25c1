/*
 * Qt Test cases that drive an installed copy of the program over HTTP with curl and read its
 * SQLite database with the sqlite3 tool. Each case builds its own Installation, installs and
 * starts it, and calls ajax.html, importConfig.html and exportConfig.html. It compares reply
 * bodies byte for byte and stops the program, expecting exit code 0. importWith builds an upload
 * either from the program's export or from a sqlite3 backup of the live db.sqlite. configuration
 * dumps the configuration tables, so a test can show that a refused import or call changed none of
 * them.
 */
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
    // Each _data slot feeds its rows to the slot of the same name below it, which reads the
    // columns with QFETCH.
    void databaseFileAloneHoldsTheConfiguration_data();
    void databaseFileAloneHoldsTheConfiguration();
    void idsBeyond32Bits_data();
    void idsBeyond32Bits();
    void idsAtTheirBound();
};

namespace {

// The program's own export with the lines added, uploaded as a script; or the live file with the
// statements run on a copy, uploaded as a database file. The reply of the upload.
QByteArray importWith(Installation &app, bool script, const QString &statements)
{
    // Only the path chosen by the branch is uploaded at the end, so each branch must leave a
    // complete file there.
    QString file;
    if (script) {
        file = app.path(QStringLiteral("changed.sql"));
        const QByteArray exported = curl(app.url(QStringLiteral("exportConfig.html"))).body;
        // The statements follow the export's own statements, so they run after the exported rows
        // exist. The trailing newline ends the last line.
        if (!exported.startsWith("/*") || !writeFile(file, exported + statements.toUtf8() + '\n'))
            return "no export";
    } else {
        file = app.path(QStringLiteral("changed.sqlite"));
        // Removes a copy left in place by an earlier call before the backup writes the file again.
        QFile::remove(file);
        int code = -1;
        // The sqlite3 .backup command copies the live database through SQLite's online backup
        // while the program keeps it open.
        TestEnv::runTool(QStringLiteral("sqlite3"),
                         {app.path(QStringLiteral("db.sqlite")), QStringLiteral(".backup '%1'").arg(file)}, {}, 60000,
                         &code);
        // A nonzero exit returns a marker string instead of an upload reply; the upload is never
        // sent.
        if (code != 0)
            return "no backup";
        // The whole statement text goes to sqlite3 as one argument and runs against the copy only,
        // never against db.sqlite.
        TestEnv::runTool(QStringLiteral("sqlite3"), {file, statements}, {}, 60000, &code);
        if (code != 0)
            return "statements failed";
    }
    // "-F uploadedfile=@path" sends the file as a multipart form field. The body is returned
    // whatever the HTTP status is.
    return curl(app.url(QStringLiteral("importConfig.html")),
                {QStringLiteral("-F"), QStringLiteral("uploadedfile=@") + file})
        .body;
}

// Every configuration table, as the engine lists it.
QByteArray configuration(const Installation &app)
{
    QByteArray all;
    // The dump covers only these seven tables, so changes to Users, Views, Settings or SMTP never
    // show in a comparison.
    for (const char *table : {"SerialConnections", "TCPConnections", "MQTTConnections", "Devices", "ReadIterations",
                              "ConfiguredParameters", "Alarms"})
        all += table + QByteArray(":\n") + app.sql(QStringLiteral("SELECT * FROM ") + QLatin1String(table));
    return all;
}

} // namespace

// A backup restored while a start is asked for: the start never polls the configuration that
// the import replaces, whose readings would land under the same parameter ids in the restored
// archive. The restored file is large enough that its check takes a while.
void tst_ProgramConfiguration::startDuringAnImportIsRefused()
{
    // The old device serves 1234 and the new one 5555. An archived value therefore tells which
    // device was polled.
    PeerProcess oldDevice;
    QVERIFY(oldDevice.startPython(TestEnv::testFile(QStringLiteral("peers/modbus_server.py")),
                                  {QStringLiteral("--table"), QStringLiteral("{\"1\": {\"hr\": {\"0\": [1234, 42]}}}")}));
    PeerProcess newDevice;
    QVERIFY(newDevice.startPython(TestEnv::testFile(QStringLiteral("peers/modbus_server.py")),
                                  {QStringLiteral("--table"), QStringLiteral("{\"1\": {\"hr\": {\"0\": [5555, 56]}}}")}));
    Installation app;
    // The listener's multipart size limit is raised so that the million-row backup can be
    // uploaded.
    QVERIFY(app.install("[listener]\nmaxMultiPartSize=1000000000\n"));
    QVERIFY(app.start({QStringLiteral("-r")}));
    // The first of the old device's ready words goes to pollingSetup, which configures polling of
    // that device.
    app.sql(pollingSetup(oldDevice.readyWords().value(0)));

    // The restored configuration polls another device, and holds an archive of a million rows.
    const QString backup = app.path(QStringLiteral("restored.sqlite"));
    int code = -1;
    TestEnv::runTool(QStringLiteral("sqlite3"),
                     {app.path(QStringLiteral("db.sqlite")), QStringLiteral(".backup '%1'").arg(backup)}, {}, 60000, &code);
    QCOMPARE(code, 0);
    // Journaling and sync are turned off to speed up the bulk insert. The recursive CTE yields x
    // from 1 to 1000000, and idParameter alternates as 10 + x % 2. For example, x = 1 gives 11, x
    // = 2 gives 10, and the time is 1577836800 + x seconds. Every row has value 7 and flag 0, so
    // none can match the later checks. The port is switched to the new device.
    TestEnv::runTool(QStringLiteral("sqlite3"),
                     {backup, QStringLiteral("PRAGMA journal_mode = OFF; PRAGMA synchronous = OFF; "
                                             "UPDATE TCPConnections SET portTCP = %1; WITH RECURSIVE n(x) AS (SELECT 1 "
                                             "UNION ALL SELECT x + 1 FROM n LIMIT 1000000) INSERT INTO ArchiveData "
                                             "(idParameter, value, flag, dateTime) SELECT 10 + x % 2, 7, 0, "
                                             "datetime(1577836800 + x, 'unixepoch') FROM n;")
                                  .arg(newDevice.readyWords().value(0))},
                     {}, 600000, &code);
    QCOMPARE(code, 0);

    // The upload runs as a separate process, so the test can call the program while the import is
    // under way.
    QProcess upload;
    upload.start(QStringLiteral("curl"), {QStringLiteral("-s"), QStringLiteral("--max-time"), QStringLiteral("600"),
                                          QStringLiteral("-F"), QStringLiteral("uploadedfile=@") + backup,
                                          app.url(QStringLiteral("importConfig.html"))});
    // The import has the upload and builds the scratch file while it checks the upload.
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(app.path(QStringLiteral("db_temp.sqlite"))) ||
                                 upload.state() == QProcess::NotRunning,
                             300000);
    // A curl that already ended would mean the import finished before the window could be tested,
    // so that case fails here.
    QCOMPARE(upload.state(), QProcess::Running);
    // A start asked for while the import runs gets this exact refusal.
    QCOMPARE(curl(app.url(QStringLiteral("ajax.html?func=startPolling"))).body,
             QByteArray("{\"error\":true,\"message\":\"Configuration import in progress\"}"));
    // The import must finish and report success before polling is tried again.
    QVERIFY(upload.waitForFinished(600000));
    QCOMPARE(upload.readAllStandardOutput(), QByteArray("{\"success\":true}"));

    // Polling starts now, on the restored configuration only.
    QCOMPARE(curl(app.url(QStringLiteral("ajax.html?func=startPolling"))).body, QByteArray("{\"success\":true}"));
    // Polls until a reading of 5555, served only by the new device, reaches the archive.
    QTRY_VERIFY_WITH_TIMEOUT(app.sql(QStringLiteral("SELECT count(*) FROM ArchiveData WHERE value = 5555;")).toInt() > 0,
                             60000);
    // No reading from the old device and no row flagged 6 may appear, only readings of the
    // restored configuration.
    QCOMPARE(app.sql(QStringLiteral("SELECT count(*) FROM ArchiveData WHERE value = 1234 OR flag = 6;")), QByteArray("0\n"));
    QCOMPARE(app.stop(), 0);
}

void tst_ProgramConfiguration::databaseFileAloneHoldsTheConfiguration_data()
{
    // Each row gives the text after "func=", a query run on the copy, and that query's exact
    // sqlite3 output.
    QTest::addColumn<QString>("call");
    QTest::addColumn<QString>("query");
    QTest::addColumn<QByteArray>("found");
    QTest::newRow("connection") << "cfg_addNewTcpConnection&name=plant&ip=127.0.0.9&portTCP=502&timeout=1000"
                                << "SELECT name FROM TCPConnections;" << QByteArray("plant\n");
    QTest::newRow("user") << "cfg_addNewUser&username=anna&password=secret&permissions=1"
                          << "SELECT permissions FROM Users WHERE username = 'anna';" << QByteArray("1\n");
    QTest::newRow("settings") << "cfg_saveSetting&modbusPollInterval=750&modbusIterDelay=10&sessionEnabled=0&defaultAppState=0"
                              << "SELECT modbusPollInterval FROM Settings;" << QByteArray("750\n");
    // The "|" in the expected output is sqlite3's default separator between the two selected
    // columns.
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
    // QFile::copy takes db.sqlite alone. A change held only in a file beside it would be missing
    // from the copy, and the query would not find it.
    QVERIFY(QFile::copy(app.path(QStringLiteral("db.sqlite")), copy));
    int code = -1;
    // runTool's standard output is compared with the expected text; the exit code is not checked.
    QCOMPARE(TestEnv::runTool(QStringLiteral("sqlite3"), {copy, query}, {}, 20000, &code), found);
    QCOMPARE(app.stop(), 0);
}

void tst_ProgramConfiguration::idsBeyond32Bits_data()
{
    QTest::addColumn<bool>("script");
    QTest::addColumn<QString>("statements");
    QTest::addColumn<QByteArray>("reply"); // the reply starts with these bytes

    // The prefix ends at the opening quote of "details". Each row adds the start of the details
    // text, and anything after it is not checked.
    const QByteArray refused = "{\"error\":true,\"message\":\"Imported file is invalid\",\"details\":\"";
    const QByteArray taken = "{\"success\":true}";
    const QString tcp = QStringLiteral("INSERT INTO TCPConnections (idTCPConnections,name,ip,portTCP,timeout) "
                                       "VALUES('%1','plant','127.0.0.9','502','1000');");
    const QString device = QStringLiteral("INSERT INTO Devices (idDevices,name,connectionType,idOfConnection,isActive) "
                                          "VALUES('%1','meter','tcp','%2','0');");
    // Every row below is added twice, once uploaded as a script and once as a database file.
    for (const bool script : {true, false}) {
        const char *kind = script ? "script" : "database file";
        // 3000000000 is above 2147483647, the largest signed 32-bit value.
        QTest::addRow("%s: TCP connection 3000000000", kind)
            << script << tcp.arg(QStringLiteral("3000000000"))
            << refused + "TCPConnections.idTCPConnections holds 3000000000";
        // -2147483649 is one below -2147483648, the smallest signed 32-bit value.
        QTest::addRow("%s: serial connection -2147483649", kind)
            << script
            << QStringLiteral("INSERT INTO SerialConnections (idSerialConnections,name,serialPort) "
                              "VALUES('-2147483649','line','P1');")
            << refused + "SerialConnections.idSerialConnections holds -2147483649";
        QTest::addRow("%s: device 2147483648", kind)
            << script << device.arg(QStringLiteral("2147483648"), QStringLiteral("1"))
            << refused + "Devices.idDevices holds 2147483648";
        QTest::addRow("%s: a device on connection 3000000001", kind)
            << script << device.arg(QStringLiteral("1"), QStringLiteral("3000000001"))
            << refused + "Devices.idOfConnection holds 3000000001";
        // A value that is not a whole number is refused like one out of range.
        QTest::addRow("%s: a device on connection 2.5", kind)
            << script << device.arg(QStringLiteral("1"), QStringLiteral("2.5"))
            << refused + "Devices.idOfConnection holds 2.5";
        // Device 1 is inserted first, so the parameter's idDevice names an existing device.
        QTest::addRow("%s: parameter 2147483648", kind)
            << script
            << device.arg(QStringLiteral("1"), QStringLiteral("1")) + QLatin1Char('\n') +
                   QStringLiteral("INSERT INTO ConfiguredParameters (idParameters,idDevice,regAddr) "
                                  "VALUES('2147483648','1','1');")
            << refused + "ConfiguredParameters.idParameters holds 2147483648";
        // 4294967296 is 2^32, out of range even for an unsigned 32-bit value.
        QTest::addRow("%s: alarm 4294967296", kind)
            << script << QStringLiteral("INSERT INTO Alarms (idAlarms,name,exp_on) VALUES('4294967296','hot','1');")
            << refused + "Alarms.idAlarms holds 4294967296";
        // Both ends are in range. The second connection's port is changed to 503 by replacing the
        // text '502', and the device with the top id uses the connection with the bottom id.
        QTest::addRow("%s: the ends of 32 bits are taken", kind)
            << script
            << tcp.arg(QStringLiteral("2147483647")) + QLatin1Char('\n') +
                   tcp.arg(QStringLiteral("-2147483648")).replace(QStringLiteral("'502'"), QStringLiteral("'503'")) +
                   QLatin1Char('\n') + device.arg(QStringLiteral("2147483647"), QStringLiteral("-2147483648"))
            << taken;
        // Users and views are named at 64 bits, as the archive's ids are.
        QTest::addRow("%s: user and view beyond 32 bits are taken", kind)
            << script
            << QStringLiteral("INSERT INTO Users (idUsers,username,permissions) VALUES('3000000000','bob','1');\n"
                              "INSERT INTO Views (idViews,name,widgetsCfg) VALUES('3000000000','hall','[]');")
            << taken;
    }
    // Added once only, as a database file, with the id written as an unquoted integer.
    QTest::newRow("database file: MQTT connection 2147483648")
        << false << QStringLiteral("INSERT INTO MQTTConnections (idMQTTConnections,name) VALUES(2147483648,'broker');")
        << refused + "MQTTConnections.idMQTTConnections holds 2147483648";
}

// An uploaded configuration is taken only when the calls can name every id in it: one they
// cannot would leave a connection that can be neither edited nor removed, nor chosen by a device.
void tst_ProgramConfiguration::idsBeyond32Bits()
{
    QFETCH(bool, script);
    QFETCH(QString, statements);
    QFETCH(QByteArray, reply);
    Installation app;
    QVERIFY(app.install());
    // Started without the -r argument that the other tests pass.
    QVERIFY(app.start());
    // The dump taken before the upload is what a refused import must leave in place.
    const QByteArray before = configuration(app);
    const QByteArray got = importWith(app, script, statements);
    // QVERIFY2 prints the whole reply when its start does not match.
    QVERIFY2(got.startsWith(reply), got.constData());
    // The dumps are compared only for refused rows. A taken import changes the tables, so its
    // result is not compared.
    if (reply.startsWith("{\"error\""))
        QCOMPARE(configuration(app), before);
    QCOMPARE(app.stop(), 0);
}

// A configuration whose ids reach the end of 32 bits: every row in it can be named, and a call
// that would make the next id refuses and keeps nothing, so the export is taken back.
void tst_ProgramConfiguration::idsAtTheirBound()
{
    Installation app;
    QVERIFY(app.install());
    QVERIFY(app.start());
    const QString top = QStringLiteral("2147483647");
    // A connection, a device on it and a parameter on that device all get id 2147483647, the top
    // of signed 32 bits.
    QCOMPARE(importWith(app, true,
                        QStringLiteral("INSERT INTO TCPConnections (idTCPConnections,name,ip,portTCP,timeout) "
                                       "VALUES('%1','plant','127.0.0.9','502','1000');\n"
                                       "INSERT INTO Devices (idDevices,name,connectionType,idOfConnection,isActive) "
                                       "VALUES('%1','meter','tcp','%1','0');\n"
                                       "INSERT INTO ConfiguredParameters (idParameters,idDevice,regAddr) "
                                       "VALUES('%1','%1','1');")
                            .arg(top)),
             QByteArray("{\"success\":true}"));
    const auto ajax = [&app](const QString &query) {
        return curl(app.url(QStringLiteral("ajax.html?func=") + query)).body;
    };
    const QByteArray ok = "{\"success\":true}";
    // Editing must reach the row at the top id and keep its id, as the query after it shows.
    QCOMPARE(ajax(QStringLiteral("cfg_editTcpConnection&id=%1&name=hall&ip=127.0.0.8&portTCP=502").arg(top)), ok);
    QCOMPARE(app.sql(QStringLiteral("SELECT idTCPConnections, name FROM TCPConnections;")),
             QByteArray("2147483647|hall\n"));
    // The state after the edit is the reference that every refused call and the round trip must
    // keep.
    const QByteArray atBound = configuration(app);

    const QByteArray exhausted =
        "{\"error\":true,\"message\":\"Query error\",\"details\":\"No id is left within 32 bits.\"}";
    // A new connection would need id 2147483647 + 1 = 2147483648, so the call is refused.
    QCOMPARE(ajax(QStringLiteral("cfg_addNewTcpConnection&ip=127.0.0.7&portTCP=502")), exhausted);
    QCOMPARE(
        ajax(QStringLiteral("cfg_addNewDevice&connectionType=tcp&idOfConnection=%1&readIterations=[]&parameters=[]")
                 .arg(top)),
        exhausted);
    // Two parameters are asked for where one exists at the top id, so a new parameter id would be
    // needed and the edit is refused.
    QCOMPARE(ajax(QStringLiteral("cfg_editDevice&id=%1&name=meter&connectionType=tcp&idOfConnection=%1&isActive=0&"
                                 "readIterations=[]&parametersChanged=1&parameters=[{regAddr:1},{regAddr:2}]")
                      .arg(top)),
             exhausted);
    // The refused calls left no partial rows and no changes behind.
    QCOMPARE(configuration(app), atBound);

    // What the calls reach is taken back.
    const QString exported = app.path(QStringLiteral("exported.sql"));
    // The program's own export of the configuration at the bound is uploaded back, and it must be
    // taken unchanged.
    QVERIFY(writeFile(exported, curl(app.url(QStringLiteral("exportConfig.html"))).body));
    QCOMPARE(curl(app.url(QStringLiteral("importConfig.html")),
                  {QStringLiteral("-F"), QStringLiteral("uploadedfile=@") + exported})
                 .body,
             ok);
    QCOMPARE(configuration(app), atBound);
    // The device is removed before the connection it uses. Both calls name the top id.
    QCOMPARE(ajax(QStringLiteral("cfg_removeDevice&id=%1").arg(top)), ok);
    QCOMPARE(ajax(QStringLiteral("cfg_removeTcpConnection&id=%1").arg(top)), ok);
    QCOMPARE(app.sql(QStringLiteral("SELECT count(*) FROM TCPConnections;")), QByteArray("0\n"));
    QCOMPARE(app.stop(), 0);
}

// QTEST_GUILESS_MAIN builds main on QCoreApplication. The moc include is needed because the class
// with Q_OBJECT is declared in this .cpp file.
QTEST_GUILESS_MAIN(tst_ProgramConfiguration)
#include "tst_ProgramConfiguration.moc"
