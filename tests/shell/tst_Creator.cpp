#include "ConverterProcesses.h"
#include "PeerProcess.h"
#include "ShellFixture.h"
#include "WorkerProcess.h"

#include <QElapsedTimer>
#include <QSettings>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include <algorithm>
#include <signal.h>

using namespace ShellFixture;

namespace {

// The ways to tell the running program to end: a signal from outside, or the restart that hands
// the installation over to Vexo_admin.
enum class Ending { Sigterm, Sigint, Restart };

// Each way with the name of its row.
const QList<QPair<const char *, Ending>> &endings()
{
    static const QList<QPair<const char *, Ending>> rows = {
        {"SIGTERM", Ending::Sigterm}, {"SIGINT", Ending::Sigint}, {"restart", Ending::Restart}};
    return rows;
}

// One row per way, in the column "ending".
void addEndingRows()
{
    QTest::addColumn<Ending>("ending");
    for (const auto &row : endings())
        QTest::newRow(row.first) << row.second;
}

// Tells the program to end; false when it was not told (the restart call was not answered).
bool tellToEnd(Installation &app, Ending ending)
{
    if (ending == Ending::Restart)
        return curl(app.url(QStringLiteral("ajax.html?func=runAsAdministrator"))).status == 200;
    return ::kill(static_cast<pid_t>(app.process().processId()), ending == Ending::Sigterm ? SIGTERM : SIGINT) == 0;
}

// The exit code that the program ends with: the restart's own, or 0 as Quit gives.
int exitCodeOf(Ending ending) { return ending == Ending::Restart ? 12 : 0; }

} // namespace

Q_DECLARE_METATYPE(Ending)

// The real program started from a folder of its own, as a user would copy it, with recording
// stand-ins for the browser opener and the Vexo_admin launcher.
class tst_Creator : public QObject
{
    Q_OBJECT
private slots:
    void missingConfigIsFatal();
    void firstStartCreatesDatabase();
    void defaultAppStateStartsPolling();
    void terminationSignalsQuit_data();
    void terminationSignalsQuit();
    void runAsAdministratorRestarts();
    void restartWithALauncherThatCannotRun_data();
    void restartWithALauncherThatCannotRun();
    void quitStopsPollingFirst_data();
    void quitStopsPollingFirst();
    void endWhileARequestOutlastsTheWait_data();
    void endWhileARequestOutlastsTheWait();
    void alarmExpressionsRunInTheProgramsChild();
    void anAddressSpaceLimitLeavesTheAlarmsAlone();
    void childrenStartAfterTheProgramFileWentAway_data();
    void childrenStartAfterTheProgramFileWentAway();
    void exitStopsRunningConversions_data();
    void exitStopsRunningConversions();
    void normalStartOpensTheBrowserOnce();
    void restartFlag_data();
    void restartFlag();
    void furtherInstanceShowsTheRunningOne();
    void restartWaitsForTheOldInstance();
    void busyPortKeepsRunning();
    void startRemovesWhatAKilledImportLeft();

private:
    static QByteArray browserLine(const Installation &app)
    {
        return "http://127.0.0.1:" + QByteArray::number(app.port()) + "\n\n";
    }
};

void tst_Creator::missingConfigIsFatal()
{
    Installation app;
    QVERIFY(app.install(QByteArray(), false));
    QProcess process;
    process.setProcessEnvironment(app.environment());
    process.start(app.path(QStringLiteral("Dalvoran")), QStringList());
    QVERIFY(process.waitForFinished(30000));
    QVERIFY(process.exitStatus() == QProcess::CrashExit || process.exitCode() != 0);
    QVERIFY(process.readAllStandardError().contains("Cannot find config file " +
                                                    QFile::encodeName(app.path(QStringLiteral("config.ini")))));
    QVERIFY(!QFile::exists(app.path(QStringLiteral("db.sqlite"))));
    QVERIFY(readAll(app.path(QStringLiteral("xdg-open.args"))).isEmpty());
}

void tst_Creator::firstStartCreatesDatabase()
{
    Installation app;
    QVERIFY(app.install());
    QVERIFY(app.start({QStringLiteral("-r")}));
    QCOMPARE(app.sql(QStringLiteral("SELECT count(*) FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%';")),
             QByteArray("13\n"));
    QCOMPARE(app.sql(QStringLiteral("SELECT * FROM Settings;")), QByteArray("1|0.1.2|5000|10|0|0\n"));
    QCOMPARE(app.sql(QStringLiteral("SELECT username, permissions FROM Users;")), QByteArray("Admin|255\n"));
    QCOMPARE(app.sql(QStringLiteral("SELECT * FROM SMTP;")), QByteArray("1||587|1|||\n"));
    QCOMPARE(app.sql(QStringLiteral("SELECT type, message FROM Logs;")), QByteArray("info|Program started\n"));
    QVERIFY(!QFile::exists(app.path(QStringLiteral("db_temp.sqlite"))));
    QVERIFY(app.output().contains("Using config file " + QFile::encodeName(app.path(QStringLiteral("config.ini")))));
    QCOMPARE(app.stop(), 0);
}

void tst_Creator::defaultAppStateStartsPolling()
{
    Installation app;
    QVERIFY(app.install());
    QVERIFY(app.start({QStringLiteral("-r")}));
    QCOMPARE(curl(app.url(QStringLiteral("ajax.html?func=getAppState"))).body, QByteArray("{\"state\":\"idle\"}"));
    QCOMPARE(curl(app.url(QStringLiteral("ajax.html?func=cfg_saveSetting&modbusPollInterval=5000&modbusIterDelay=10"
                                         "&sessionEnabled=0&defaultAppState=1")))
                 .body,
             QByteArray("{\"success\":true}"));
    QCOMPARE(app.stop(), 0);
    QVERIFY(app.start({QStringLiteral("-r")}));
    // Running from the start, without a request.
    QCOMPARE(curl(app.url(QStringLiteral("ajax.html?func=getAppState"))).body, QByteArray("{\"state\":\"running\"}"));
    QCOMPARE(app.stop(), 0);
}

void tst_Creator::terminationSignalsQuit_data()
{
    QTest::addColumn<int>("signalNumber");
    QTest::newRow("SIGTERM") << 15;
    QTest::newRow("SIGINT") << 2;
}

void tst_Creator::terminationSignalsQuit()
{
    QFETCH(int, signalNumber);
    Installation app;
    QVERIFY(app.install());
    QVERIFY(app.start({QStringLiteral("-r")}));
    QCOMPARE(app.stop(signalNumber), 0);
    // The port is free again at once.
    QCOMPARE(curl(app.url(QStringLiteral("app.js"))).status, 0);
}

void tst_Creator::runAsAdministratorRestarts()
{
    Installation app;
    QVERIFY(app.install());
    QVERIFY(app.start({QStringLiteral("-r")}));
    const Reply reply = curl(app.url(QStringLiteral("ajax.html?func=runAsAdministrator")));
    QCOMPARE(reply.status, 200);
    QCOMPARE(reply.header("Content-Type"), QByteArray("text/html"));
    QVERIFY(reply.body.isEmpty());
    QVERIFY(app.waitForEnd());
    QCOMPARE(app.process().exitStatus(), QProcess::NormalExit);
    QCOMPARE(app.process().exitCode(), 12);
    QTRY_COMPARE_WITH_TIMEOUT(readAll(app.path(QStringLiteral("Vexo_admin.args"))), QByteArray("-r\n\n"), 10000);
}

void tst_Creator::restartWithALauncherThatCannotRun_data()
{
    QTest::addColumn<QByteArray>("content"); // null: no file
    QTest::addColumn<bool>("executable");
    QTest::addColumn<QByteArray>("logged");
    const QByteArray script = "printf '%s\\n' \"$@\" >> \"$0.args\"\n";
    QTest::newRow("missing") << QByteArray() << false << QByteArray("Vexo_admin is missing or not executable");
    QTest::newRow("not executable") << script << false << QByteArray("Vexo_admin is missing or not executable");
    QTest::newRow("no #! line") << script << true << QByteArray("Vexo_admin cannot run");
    QTest::newRow("#! names a missing interpreter") << "#!/nonexistent/interpreter\n" + script << true
                                                    << QByteArray("Vexo_admin cannot run");
}

// The restart ends the program only once its launcher runs: otherwise the program goes on as it
// was, serving and polling, and the call says that the launcher did not start. Polling was not
// interrupted: a confirmed alarm stays confirmed, with no new event, and the archive holds no
// session break. A launcher that runs, put in its place, then restarts as usual.
void tst_Creator::restartWithALauncherThatCannotRun()
{
    QFETCH(QByteArray, content);
    QFETCH(bool, executable);
    QFETCH(QByteArray, logged);
    PeerProcess device;
    QVERIFY(device.startPython(TestEnv::testFile(QStringLiteral("peers/modbus_server.py")),
                               {QStringLiteral("--table"), QStringLiteral("{\"1\": {\"hr\": {\"0\": [1234, 42]}}}")}));
    Installation app;
    QVERIFY(app.install());
    const QString launcher = app.path(QStringLiteral("Vexo_admin"));
    const QString record = app.path(QStringLiteral("Vexo_admin.args"));
    QVERIFY(QFile::remove(launcher));
    if (!content.isNull())
        QVERIFY(writeFile(launcher, content, executable));
    QVERIFY(app.start({QStringLiteral("-r")}));
    app.sql(pollingSetup(device.readyWords().value(0)) +
            QStringLiteral("INSERT INTO Alarms (idAlarms, name, exp_on, exp_off) VALUES (8, 'always', '2 > 1', '');"));
    QCOMPARE(curl(app.url(QStringLiteral("ajax.html?func=startPolling"))).body, QByteArray("{\"success\":true}"));
    QTRY_COMPARE_WITH_TIMEOUT(curl(app.url(QStringLiteral("ajax.html?func=getAppState"))).body,
                              QByteArray("{\"state\":\"running\"}"), 20000);
    const QString alarmEvents = QStringLiteral("SELECT count(*) FROM Logs WHERE type = 'alarm';");
    QTRY_COMPARE_WITH_TIMEOUT(app.sql(alarmEvents), QByteArray("1\n"), 20000);
    QCOMPARE(curl(app.url(QStringLiteral("ajax.html?func=confirmAlarm&id=8"))).body, QByteArray("{\"success\":true}"));
    QVERIFY(curl(app.url(QStringLiteral("ajax.html?func=getAlarmsStates"))).body.startsWith("[{\"id\":8,\"flag\":3,"));

    const Reply reply = curl(app.url(QStringLiteral("ajax.html?func=runAsAdministrator")));
    QCOMPARE(reply.status, 200);
    QCOMPARE(reply.body, QByteArray("{\"error\":true,\"message\":\"Unable to start Vexo_admin!\"}"));
    QVERIFY(app.waitForOutput(logged));
    QCOMPARE(app.process().state(), QProcess::Running);
    QCOMPARE(curl(app.url(QStringLiteral("app.js"))).status, 200);
    QTRY_COMPARE_WITH_TIMEOUT(curl(app.url(QStringLiteral("ajax.html?func=getAppState"))).body,
                              QByteArray("{\"state\":\"running\"}"), 20000);
    QVERIFY(!QFile::exists(record));
    // Polling goes on: newer readings after the call, so that the alarms were evaluated again.
    const QByteArray values = curl(app.url(QStringLiteral("ajax.html?func=getAllValues"))).body;
    QTRY_VERIFY_WITH_TIMEOUT(curl(app.url(QStringLiteral("ajax.html?func=getAllValues"))).body != values, 20000);
    QVERIFY(curl(app.url(QStringLiteral("ajax.html?func=getAlarmsStates"))).body.startsWith("[{\"id\":8,\"flag\":3,"));
    QCOMPARE(app.sql(alarmEvents), QByteArray("1\n"));
    QCOMPARE(app.sql(QStringLiteral("SELECT count(*) FROM ArchiveData WHERE flag = 6;")), QByteArray("0\n"));

    QVERIFY(writeRecorder(launcher, record));
    QVERIFY(curl(app.url(QStringLiteral("ajax.html?func=runAsAdministrator"))).body.isEmpty());
    QVERIFY(app.waitForEnd());
    QCOMPARE(app.process().exitStatus(), QProcess::NormalExit);
    QCOMPARE(app.process().exitCode(), 12);
    QTRY_COMPARE_WITH_TIMEOUT(readAll(record), QByteArray("-r\n\n"), 10000);
}

void tst_Creator::quitStopsPollingFirst_data()
{
    addEndingRows();
}

// A device polled over Modbus TCP; however the program ends, polling stops first and the
// session break of every parameter reaches the archive.
void tst_Creator::quitStopsPollingFirst()
{
    QFETCH(Ending, ending);
    PeerProcess device;
    QVERIFY(device.startPython(TestEnv::testFile(QStringLiteral("peers/modbus_server.py")),
                               {QStringLiteral("--table"), QStringLiteral("{\"1\": {\"hr\": {\"0\": [1234, 42]}}}")}));
    Installation app;
    QVERIFY(app.install());
    QVERIFY(app.start({QStringLiteral("-r")}));
    const QString setup = pollingSetup(device.readyWords().value(0));
    app.sql(setup);
    QCOMPARE(curl(app.url(QStringLiteral("ajax.html?func=startPolling"))).body, QByteArray("{\"success\":true}"));
    QTRY_VERIFY_WITH_TIMEOUT(curl(app.url(QStringLiteral("ajax.html?func=getAllValues"))).body.contains("1234"), 20000);
    QCOMPARE(app.sql(QStringLiteral("SELECT count(*) FROM ArchiveData WHERE flag = 6;")), QByteArray("0\n"));

    QVERIFY(tellToEnd(app, ending));
    QVERIFY(app.waitForEnd());
    QVERIFY2(app.process().exitStatus() == QProcess::NormalExit && app.process().exitCode() == exitCodeOf(ending),
             app.output().right(3000).constData());
    QCOMPARE(app.sql(QStringLiteral("SELECT idParameter FROM ArchiveData WHERE flag = 6 ORDER BY idParameter;")),
             QByteArray("10\n11\n"));
    QVERIFY(app.sql(QStringLiteral("SELECT count(*) FROM ArchiveData WHERE flag = 0 AND value = 1234;")).toInt() > 0);
}

void tst_Creator::endWhileARequestOutlastsTheWait_data()
{
    QTest::addColumn<Ending>("ending");
    QTest::addColumn<bool>("converting");
    for (const auto &row : endings())
        QTest::newRow(row.first) << row.second << false;
    QTest::newRow("SIGTERM while converting") << Ending::Sigterm << true;
}

// A request still running when the wait for the connection threads has passed: a device that
// takes the connection and never answers, within a time-out far beyond the read time-out, and
// perhaps a page of deeply nested tables turned into PDF. The program still ends with its own
// code, after the session breaks of the polled device, and without taking down under the
// running request what it uses.
void tst_Creator::endWhileARequestOutlastsTheWait()
{
    QFETCH(Ending, ending);
    QFETCH(bool, converting);
    PeerProcess device;
    QVERIFY(device.startPython(TestEnv::testFile(QStringLiteral("peers/modbus_server.py")),
                               {QStringLiteral("--table"), QStringLiteral("{\"1\": {\"hr\": {\"0\": [1234, 42]}}}")}));
    QTcpServer silent;
    QVERIFY(silent.listen(QHostAddress::LocalHost));
    Installation app;
    QVERIFY(app.install());
    // The wait for the threads at the end is the read time-out and two seconds.
    const QString ini = app.path(QStringLiteral("config.ini"));
    QVERIFY(writeFile(ini, readAll(ini).replace("readTimeout=10000", "readTimeout=1000")));
    QVERIFY(app.start({QStringLiteral("-r")}));
    app.sql(pollingSetup(device.readyWords().value(0)));
    QCOMPARE(curl(app.url(QStringLiteral("ajax.html?func=startPolling"))).body, QByteArray("{\"success\":true}"));
    QTRY_VERIFY_WITH_TIMEOUT(curl(app.url(QStringLiteral("ajax.html?func=getAllValues"))).body.contains("1234"), 20000);

    const auto startRequest = [&app](QProcess &client, const QStringList &extra, const QString &relative) {
        client.start(QStringLiteral("curl"), QStringList{QStringLiteral("-s"), QStringLiteral("-o"), QStringLiteral("/dev/null"),
                                                         QStringLiteral("--max-time"), QStringLiteral("120")}
                                                 << extra << app.url(relative));
        return client.waitForStarted(10000);
    };
    QProcess conversion;
    if (converting) {
        QByteArray page = "x";
        for (int level = 0; level < 40; ++level)
            page = "<table><tr><td>" + page + "</td><td>y</td></tr></table>";
        QVERIFY(startRequest(conversion,
                             {QStringLiteral("--data-urlencode"), QStringLiteral("filename=report.pdf"),
                              QStringLiteral("--data-urlencode"), QStringLiteral("fileContent=") + QString::fromLatin1(page)},
                             QStringLiteral("saveFile.html")));
    }
    QProcess ping;
    QVERIFY(startRequest(ping, {},
                         QStringLiteral("ajax.html?func=pingDevice&type=tcp&ip=127.0.0.1&ModbusId=1&timeout=60000&portTCP=%1")
                             .arg(silent.serverPort())));
    // The call has its line open and waits for the answer.
    QVERIFY(silent.waitForNewConnection(20000));
    QTcpSocket *line = silent.nextPendingConnection();
    QVERIFY(line);

    QVERIFY(tellToEnd(app, ending));
    QVERIFY(app.waitForEnd());
    const QByteArray output = app.output();
    QVERIFY2(app.process().exitStatus() == QProcess::NormalExit, output.right(3000).constData());
    QCOMPARE(app.process().exitCode(), exitCodeOf(ending));
    QVERIFY2(!output.contains("QMutex: destroying locked mutex"), output.right(3000).constData());
    QVERIFY(output.contains("left running"));
    QCOMPARE(app.sql(QStringLiteral("SELECT idParameter FROM ArchiveData WHERE flag = 6 ORDER BY idParameter;")),
             QByteArray("10\n11\n"));
    QVERIFY(app.sql(QStringLiteral("SELECT count(*) FROM ArchiveData WHERE flag = 0 AND value = 1234;")).toInt() > 0);
    if (ending == Ending::Restart)
        QTRY_COMPARE_WITH_TIMEOUT(readAll(app.path(QStringLiteral("Vexo_admin.args"))), QByteArray("-r\n\n"), 10000);
    for (QProcess *client : {&ping, &conversion}) {
        client->kill();
        client->waitForFinished(5000);
    }
}

// The alarm expressions of a polling run go to a child of the program itself: the real program
// must serve as that child, or every expression would end as a script error and the alarm that
// can never be true would go active.
void tst_Creator::alarmExpressionsRunInTheProgramsChild()
{
    PeerProcess device;
    QVERIFY(device.startPython(TestEnv::testFile(QStringLiteral("peers/modbus_server.py")),
                               {QStringLiteral("--table"), QStringLiteral("{\"1\": {\"hr\": {\"0\": [1234, 42]}}}")}));
    Installation app;
    QVERIFY(app.install());
    QVERIFY(app.start({QStringLiteral("-r")}));
    app.sql(pollingSetup(device.readyWords().value(0)) +
            QStringLiteral("INSERT INTO Alarms (idAlarms, name, exp_on, exp_off) VALUES (7, 'never', '1 > 2', '');"
                           "INSERT INTO Alarms (idAlarms, name, exp_on, exp_off) VALUES (8, 'always', '2 > 1', '');"));
    QCOMPARE(curl(app.url(QStringLiteral("ajax.html?func=startPolling"))).body, QByteArray("{\"success\":true}"));
    QByteArray states;
    QTRY_VERIFY_WITH_TIMEOUT((states = curl(app.url(QStringLiteral("ajax.html?func=getAlarmsStates"))).body).contains("\"id\":8"),
                             20000);
    QVERIFY2(!states.contains("\"id\":7"), states.constData());
    QCOMPARE(app.stop(SIGTERM), 0);
}

// Under an inherited limit (ulimit -v, systemd's LimitAS=) the program runs, but the alarm child's
// script engine reserves more than the limit and dies at its start. No expression is to blame:
// the alarms stay as they are, without a log entry or a mail, and the event log says why, once.
void tst_Creator::anAddressSpaceLimitLeavesTheAlarmsAlone()
{
    if (!WorkerProcess::memoryLimitApplies())
        QSKIP("the memory checker of this build reserves more than any such limit");
    Installation app;
    QVERIFY(app.install());
    QVERIFY(app.start({QStringLiteral("-r")}, nullptr,
                      {QStringLiteral("prlimit"), QStringLiteral("--as=1610612736"), QStringLiteral("--")}));
    QString alarms = QStringLiteral("UPDATE Settings SET modbusPollInterval = 200;");
    for (int id = 1; id <= 300; ++id)
        alarms += QStringLiteral("INSERT INTO Alarms (idAlarms, name, exp_on, exp_off, sedMailCond, mailRecipients) "
                                 "VALUES (%1, 'never %1', '1 > 2', '', 3, 'a@example.com');")
                      .arg(id);
    app.sql(alarms);
    QCOMPARE(curl(app.url(QStringLiteral("ajax.html?func=startPolling"))).body, QByteArray("{\"success\":true}"));
    QTRY_COMPARE_WITH_TIMEOUT(app.sql(QStringLiteral("SELECT count(*) FROM Logs WHERE type = 'error';")),
                              QByteArray("1\n"), 20000);
    // Ticks and retries go by; nothing changes.
    QTest::qWait(3000);
    QCOMPARE(curl(app.url(QStringLiteral("ajax.html?func=getAlarmsStates"))).body, QByteArray("[]"));
    QCOMPARE(app.sql(QStringLiteral("SELECT type FROM Logs ORDER BY idLogs;")), QByteArray("info\nerror\n"));
    const QByteArray event = app.sql(QStringLiteral("SELECT message FROM Logs WHERE type = 'error';"));
    QVERIFY2(event.contains("ended at its start") && event.contains("address-space limit of 1536 MB"),
             event.constData());
    QCOMPARE(app.output().count("Alarm expressions cannot be evaluated"), 1);
    QCOMPARE(app.stop(), 0);
}

void tst_Creator::childrenStartAfterTheProgramFileWentAway_data()
{
    QTest::addColumn<bool>("replaced");
    QTest::newRow("moved away") << false;
    // An update that writes another program in its place.
    QTest::newRow("replaced") << true;
}

// The alarm child and the converter are started from the program that runs, not from the file
// it was once started from.
void tst_Creator::childrenStartAfterTheProgramFileWentAway()
{
    QFETCH(bool, replaced);
    Installation app;
    QVERIFY(app.install());
    QVERIFY(app.start({QStringLiteral("-r")}));
    app.sql(QStringLiteral("UPDATE Settings SET modbusPollInterval = 200;"
                           "INSERT INTO Alarms (idAlarms, name, exp_on, exp_off) VALUES (7, 'never', '1 > 2', '');"
                           "INSERT INTO Alarms (idAlarms, name, exp_on, exp_off) VALUES (8, 'always', '2 > 1', '');"));
    const QString program = app.path(QStringLiteral("Dalvoran"));
    QVERIFY(QFile::rename(program, app.path(QStringLiteral("Dalvoran.old"))));
    if (replaced)
        QVERIFY(writeFile(program, "#!/bin/sh\nexit 3\n", true));

    QCOMPARE(curl(app.url(QStringLiteral("ajax.html?func=startPolling"))).body, QByteArray("{\"success\":true}"));
    QByteArray states;
    QTRY_VERIFY_WITH_TIMEOUT(
        (states = curl(app.url(QStringLiteral("ajax.html?func=getAlarmsStates"))).body).contains("\"id\":8"), 20000);
    QVERIFY2(!states.contains("\"id\":7"), states.constData());
    const Reply report = curl(app.url(QStringLiteral("saveFile.html")),
                              {QStringLiteral("--data-urlencode"), QStringLiteral("filename=report.pdf"),
                               QStringLiteral("--data-urlencode"),
                               QStringLiteral("fileContent=<html><body><p>Report 42</p></body></html>")});
    QCOMPARE(report.status, 200);
    const QString file = app.path(QStringLiteral("report.pdf"));
    QVERIFY(writeFile(file, report.body));
    int code = 0;
    QVERIFY(TestEnv::runTool(QStringLiteral("pdftotext"), {file, QStringLiteral("-")}, {}, 20000, &code)
                .contains("Report 42"));
    QCOMPARE(app.stop(), 0);
}

void tst_Creator::exitStopsRunningConversions_data()
{
    addEndingRows();
}

// A page that no converter finishes is being converted when the program is told to end: the
// conversion is stopped (its request answers 500), the program ends at once with its own code,
// and it leaves no converter process behind, running or unreaped.
void tst_Creator::exitStopsRunningConversions()
{
    QFETCH(Ending, ending);
    ConverterProcesses::OrphanWatch orphans;
    Installation app;
    QVERIFY(app.install());
    QVERIFY(app.start({QStringLiteral("-r")}));
    orphans.own(app.process().processId());
    const qint64 program = app.process().processId();
    const QString page = app.path(QStringLiteral("deep.html"));
    QVERIFY(writeFile(page, ConverterProcesses::nestedTables()));
    QProcess conversion;
    conversion.start(QStringLiteral("curl"),
                     {QStringLiteral("-s"), QStringLiteral("-o"), QStringLiteral("/dev/null"), QStringLiteral("-w"),
                      QStringLiteral("%{http_code}"), QStringLiteral("--max-time"), QStringLiteral("60"),
                      QStringLiteral("--data-urlencode"), QStringLiteral("filename=deep.pdf"),
                      QStringLiteral("--data-urlencode"), QStringLiteral("fileContent@") + page,
                      app.url(QStringLiteral("saveFile.html"))});
    QVERIFY(conversion.waitForStarted(10000));
    orphans.own(conversion.processId());
    // Seen once is enough: a process on a page may be caught between two time slices.
    bool converting = false;
    QTRY_VERIFY_WITH_TIMEOUT(converting = converting || ConverterProcesses::anyRunning(program), 20000);

    // From the restart's answer, or from the signal.
    QVERIFY(tellToEnd(app, ending));
    QElapsedTimer clock;
    clock.start();
    QVERIFY(app.waitForEnd());
    const qint64 took = clock.elapsed();
    const QByteArray output = app.output();
    QVERIFY2(app.process().exitStatus() == QProcess::NormalExit, output.right(3000).constData());
    QCOMPARE(app.process().exitCode(), exitCodeOf(ending));
    // At once: no wait for the connection threads' bound, no quick end past it.
    QVERIFY2(took < 2000, qPrintable(QStringLiteral("%1 ms").arg(took)));
    QVERIFY2(!output.contains("left running"), output.right(3000).constData());
    QTRY_COMPARE_WITH_TIMEOUT(conversion.state(), QProcess::NotRunning, 30000);
    QCOMPARE(conversion.readAllStandardOutput(), QByteArray("500"));
    const QStringList left = orphans.named("Dalvoran");
    QVERIFY2(left.isEmpty(), qPrintable(left.join(", ")));
}

void tst_Creator::normalStartOpensTheBrowserOnce()
{
    Installation app;
    QVERIFY(app.install());
    QVERIFY(app.start());
    QTRY_COMPARE_WITH_TIMEOUT(readAll(app.path(QStringLiteral("xdg-open.args"))), browserLine(app), 10000);
    QVERIFY(app.waitForOutput("TrayMenu: balloon Program is running. Program is listening on port: " +
                              QByteArray::number(app.port())));
    QCOMPARE(app.stop(), 0);
    QCOMPARE(readAll(app.path(QStringLiteral("xdg-open.args"))), browserLine(app));
}

void tst_Creator::restartFlag_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<bool>("browser");
    QTest::newRow("-r") << QStringList{QStringLiteral("-r")} << false;
    QTest::newRow("-r and more") << QStringList{QStringLiteral("-r"), QStringLiteral("x")} << false;
    QTest::newRow("-rx") << QStringList{QStringLiteral("-rx")} << true;
    QTest::newRow("-R") << QStringList{QStringLiteral("-R")} << true;
    QTest::newRow("r") << QStringList{QStringLiteral("r")} << true;
    QTest::newRow("second place") << QStringList{QStringLiteral("x"), QStringLiteral("-r")} << true;
}

void tst_Creator::restartFlag()
{
    QFETCH(QStringList, args);
    QFETCH(bool, browser);
    Installation app;
    QVERIFY(app.install());
    QVERIFY(app.start(args));
    // The start balloon comes right after the browser: once it is out (or not), the launch is decided.
    if (browser) {
        QTRY_COMPARE_WITH_TIMEOUT(readAll(app.path(QStringLiteral("xdg-open.args"))), browserLine(app), 10000);
    } else {
        QCOMPARE(app.stop(), 0);
        QVERIFY(!app.output().contains("TrayMenu: balloon"));
        QVERIFY(!QFile::exists(app.path(QStringLiteral("xdg-open.args"))));
    }
}

void tst_Creator::furtherInstanceShowsTheRunningOne()
{
    Installation app;
    QVERIFY(app.install());
    QVERIFY(app.start({QStringLiteral("-r")}));
    QProcess second;
    second.setProcessEnvironment(app.environment());
    second.setProcessChannelMode(QProcess::MergedChannels);
    second.start(app.path(QStringLiteral("Dalvoran")), QStringList());
    QVERIFY(second.waitForFinished(30000));
    QCOMPARE(second.exitStatus(), QProcess::NormalExit);
    QCOMPARE(second.exitCode(), 0);
    QTRY_COMPARE_WITH_TIMEOUT(readAll(app.path(QStringLiteral("xdg-open.args"))), browserLine(app), 10000);
    QCOMPARE(app.sql(QStringLiteral("SELECT count(*) FROM Logs WHERE message = 'Program started';")), QByteArray("1\n"));
    // The running one was not touched.
    QCOMPARE(curl(app.url(QStringLiteral("ajax.html?func=cfg_getSetting"))).status, 200);
    QCOMPARE(app.stop(), 0);
}

void tst_Creator::restartWaitsForTheOldInstance()
{
    Installation app;
    QVERIFY(app.install());
    QVERIFY(app.start({QStringLiteral("-r")}));
    // A restarted instance started while the old one still runs waits for its lock ...
    QProcess restarted;
    restarted.setProcessEnvironment(app.environment());
    restarted.setProcessChannelMode(QProcess::MergedChannels);
    restarted.start(app.path(QStringLiteral("Dalvoran")), {QStringLiteral("-r")});
    QVERIFY(restarted.waitForStarted(10000));
    QVERIFY(!restarted.waitForFinished(1000));
    // ... and takes over when the old one ends.
    QCOMPARE(app.stop(), 0);
    QTRY_COMPARE_WITH_TIMEOUT(curl(app.url(QStringLiteral("app.js"))).status, 200, 10000);
    QTRY_COMPARE_WITH_TIMEOUT(app.sql(QStringLiteral("SELECT count(*) FROM Logs WHERE message = 'Program started';")),
                              QByteArray("2\n"), 10000);
    ::kill(static_cast<pid_t>(restarted.processId()), SIGTERM);
    QVERIFY(restarted.waitForFinished(30000));
    QCOMPARE(restarted.exitCode(), 0);
    QVERIFY(!QFile::exists(app.path(QStringLiteral("xdg-open.args"))));

    // Without the old one ending, the restarted one gives up after its wait, as a further instance.
    Installation other;
    QVERIFY(other.install());
    QVERIFY(other.start({QStringLiteral("-r")}));
    QElapsedTimer clock;
    clock.start();
    QProcess late;
    late.setProcessEnvironment(other.environment());
    late.start(other.path(QStringLiteral("Dalvoran")), {QStringLiteral("-r")});
    QVERIFY(late.waitForFinished(30000));
    QCOMPARE(late.exitCode(), 0);
    QVERIFY(clock.elapsed() >= 4500);
    QTRY_COMPARE_WITH_TIMEOUT(readAll(other.path(QStringLiteral("xdg-open.args"))), browserLine(other), 10000);
    QCOMPARE(other.stop(), 0);
}

void tst_Creator::busyPortKeepsRunning()
{
    Installation app;
    QVERIFY(app.install());
    QTcpServer occupier;
    QVERIFY(occupier.listen(QHostAddress::LocalHost, app.port()));
    app.process().setProcessEnvironment(app.environment());
    app.process().setProcessChannelMode(QProcess::MergedChannels);
    app.process().start(app.path(QStringLiteral("Dalvoran")), QStringList());
    QVERIFY(app.waitForOutput("TrayMenu: balloon Error! Cannot bind on port: " + QByteArray::number(app.port()) +
                              ". Port already in use!"));
    QTRY_COMPARE_WITH_TIMEOUT(app.sql(QStringLiteral("SELECT count(*) FROM Logs WHERE message = 'Program started';")),
                              QByteArray("1\n"), 10000);
    QCOMPARE(app.process().state(), QProcess::Running);
    QCOMPARE(app.stop(), 0);
    QVERIFY(!QFile::exists(app.path(QStringLiteral("xdg-open.args"))));
}

// A run killed in the middle of an import leaves the named upload and the scratch file behind;
// the next start removes them, and nothing else in the temporary folder.
void tst_Creator::startRemovesWhatAKilledImportLeft()
{
    QTemporaryDir temp;
    Installation app;
    QVERIFY(app.install());
    {
        QSettings ini(app.path(QStringLiteral("config.ini")), QSettings::IniFormat);
        ini.setValue(QStringLiteral("listener/maxMultiPartSize"), 1000000000);
    }
    const QStringList launcher{QStringLiteral("/usr/bin/env"), QStringLiteral("TMPDIR=") + temp.path()};
    QVERIFY(app.start({QStringLiteral("-r")}, nullptr, launcher));
    // The program's own backup, grown by archive rows so that its import takes a while.
    const QString backup = app.path(QStringLiteral("big.sqlite"));
    const Reply exported = curl(app.url(QStringLiteral("exportConfig.html?withArchive=1")));
    QCOMPARE(exported.status, 200);
    QVERIFY(writeFile(backup, exported.body));
    int code = -1;
    TestEnv::runTool(QStringLiteral("sqlite3"),
                     {backup, QStringLiteral("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000000) "
                                             "INSERT INTO ArchiveData (idParameter, value, flag, dateTime) "
                                             "SELECT 1, i * 0.5, 0, datetime(1600000000 + i, 'unixepoch') FROM n;")},
                     {}, 120000, &code);
    QCOMPARE(code, 0);

    // Killed once the import has named its upload and begun the scratch file; an import that
    // ends before the test sees it is tried again.
    const QString scratch = app.path(QStringLiteral("db_temp.sqlite"));
    auto uploads = [&temp]() {
        return QDir(temp.path()).entryList({QStringLiteral("Dalvoran*")}, QDir::Files | QDir::Hidden);
    };
    QStringList left;
    for (int attempt = 0; attempt < 10 && left.isEmpty(); ++attempt) {
        QProcess import;
        import.start(QStringLiteral("curl"), {QStringLiteral("-s"), QStringLiteral("-F"),
                                              QStringLiteral("uploadedfile=@") + backup + QStringLiteral(";filename=db_backup.sqlite"),
                                              app.url(QStringLiteral("importConfig.html"))});
        QVERIFY(import.waitForStarted());
        while (!import.waitForFinished(1)) {
            if (QFile::exists(scratch) && !uploads().isEmpty()) {
                ::kill(static_cast<pid_t>(app.process().processId()), SIGKILL);
                left = uploads();
                break;
            }
        }
        import.waitForFinished(30000);
    }
    QVERIFY2(!left.isEmpty(), "no import was caught under way");
    QVERIFY(app.process().waitForFinished(30000));
    QVERIFY(QFile::exists(scratch));
    for (const QString &name : left)
        QVERIFY(QFile::exists(temp.filePath(name)));

    // What others keep in the same folder: an upload of this program in another installation
    // (another mark in its name), a file named as Qt names temporary files by default, and
    // another program's file.
    const QString mark = left.first().section(QLatin1Char('-'), 1, 1);
    QString otherMark = mark;
    std::reverse(otherMark.begin(), otherMark.end());
    const QStringList others{QStringLiteral("Dalvoran-%1-AbCdEf").arg(otherMark == mark ? QStringLiteral("0") + mark : otherMark),
                             QStringLiteral("Dalvoran.AbCdEf"), QStringLiteral("other.txt")};
    for (const QString &name : others)
        QVERIFY(writeFile(temp.filePath(name), "kept"));

    QVERIFY(app.start({QStringLiteral("-r")}, nullptr, launcher));
    for (const QString &name : left)
        QVERIFY2(!QFile::exists(temp.filePath(name)), qPrintable(name));
    for (const char *suffix : {"", "-journal", "-wal", "-shm"})
        QVERIFY2(!QFile::exists(scratch + QLatin1String(suffix)), suffix);
    for (const QString &name : others)
        QCOMPARE(readAll(temp.filePath(name)), QByteArray("kept"));
    // The live database came through whole, old or new.
    QVERIFY(curl(app.url(QStringLiteral("ajax.html?func=cfg_getUsersCfg"))).body.contains("Admin"));
    QCOMPARE(app.stop(), 0);
}

QTEST_GUILESS_MAIN(tst_Creator)
#include "tst_Creator.moc"
