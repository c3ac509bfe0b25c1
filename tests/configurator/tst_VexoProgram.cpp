/*
 * Runs the built Vexo program end to end and checks what it does from outside. Each test makes an
 * Installation: the binary is copied into a temporary folder with a config.ini, a www page and
 * shell scripts for xdg-open and curl. Those scripts come first on the PATH of the started
 * process. The test waits until the port accepts connections, then drives the program over HTTP or
 * HTTPS and checks the replies, the exit status and code, the merged log, and the files the
 * scripts leave behind. The device-call tests share one program and one scripted Python Modbus
 * device, made once by deviceProgram and reset before each row.
 */
#include "../platform/ModbusPeer.h"
#include "../shell/ConverterProcesses.h"
#include "TestEnv.h"
#include "VexoHttp.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSettings>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <signal.h>

using namespace VexoHttp;

namespace {

// An unreadable or missing file gives an empty array, so a QTRY_COMPARE on a log that a script has
// not written yet simply keeps polling.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Parent folders are made first, so nested paths such as www/root/Vexo_setup need no setup.
// Returns false on a failed open or a short write. With executable set, only the owner-execute bit
// is added to the file's current permissions.
bool writeFile(const QString &path, const QByteArray &content, bool executable = false)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(content) != content.size())
        return false;
    file.close();
    return !executable || file.setPermissions(file.permissions() | QFileDevice::ExeOwner);
}

// Vexo copied into a folder of its own with a config.ini, recording stand-ins for the helpers it
// starts and for xdg-open and curl first on PATH.
struct Installation
{
    // The folder and everything in it are removed when the Installation is destroyed, so no state
    // carries between tests.
    QTemporaryDir dir;
    // Stays 0 until install picks a free port. busyPortShowsTheBindError overwrites it so that
    // listening() probes another copy's port.
    quint16 port = 0;
    QProcess process;
    // process.readAll drains the channel, so all output read so far is kept here. Checks must go
    // through log(), not process.readAll, or earlier lines are lost.
    QByteArray output;

    QString path(const QString &relative) const { return dir.filePath(relative); }

    // Stops at the first step that fails. extraConfig is appended after the [docroot] section, so
    // it can add whole sections. withConfig false leaves no config.ini at all. The xdg-open script
    // appends each of its arguments as a line to bin/xdg-open.log. The curl script reads and
    // discards its input, then sleeps five seconds and sends nothing.
    bool install(bool withConfig = true, const QByteArray &extraConfig = QByteArray())
    {
        if (!dir.isValid())
            return false;
        const QString program = path("Vexo");
        if (!QFile::copy(TestEnv::binaryDir() + QStringLiteral("/Vexo"), program))
            return false;
        // The owner-execute bit is set explicitly so that the copy can be started whatever
        // permissions QFile::copy kept.
        QFile::setPermissions(program, QFile::permissions(program) | QFileDevice::ExeOwner);
        port = TestEnv::freeTcpPort();
        if (withConfig &&
            !writeFile(path("config.ini"), "[listener]\nhost=127.0.0.1\nport=" + QByteArray::number(port) +
                                               "\nreadTimeout=1000\n[docroot]\npath=www\n" + extraConfig))
            return false;
        return writeFile(path("www/index.html"), "<html>vexo</html>") &&
               writeFile(path("bin/xdg-open"), "#!/bin/sh\nprintf '%s\\n' \"$@\" >> \"$(dirname \"$0\")/xdg-open.log\"\n", true) &&
               writeFile(path("bin/curl"), "#!/bin/sh\ncat >/dev/null\nexec sleep 5\n", true);
    }

    // A stand-in that records its arguments and whether the program's port was still taken.
    bool addHelper(const QString &relative)
    {
        // Needs bash for /dev/tcp. It writes each argument on its own line to <script>.args; for
        // example, the single argument -r gives "-r\n". It writes "taken" or "free" to
        // <script>.port, depending on whether a connection to the port succeeds when the script
        // runs. The port is baked in when the script is written, so call this after install.
        return writeFile(path(relative),
                         "#!/bin/bash\nprintf '%s\\n' \"$@\" > \"$0.args\"\n"
                         "if (exec 3<>/dev/tcp/127.0.0.1/" + QByteArray::number(port) +
                             ") 2>/dev/null; then echo taken; else echo free; fi > \"$0.port\"\n",
                         true);
    }

    // The child's environment is a copy of this process's environment taken now. Variables set
    // later, such as EXTRA_SERIAL_PORTS in connectNumbers, must be set before this call.
    // XDG_CONFIG_HOME points inside the folder, which is why the tests write Vexo's settings to
    // config/Other/Vexo.conf. Merged channels put stderr and stdout in one log.
    void start(const QStringList &args)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("PATH", path("bin") + ':' + env.value("PATH"));
        env.insert("XDG_CONFIG_HOME", path("config"));
        env.insert("QT_QPA_PLATFORM", "offscreen");
        process.setProcessEnvironment(env);
        process.setWorkingDirectory(dir.path());
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(path("Vexo"), args);
    }

    // Makes one 200 ms connect attempt; callers poll it with QTRY macros or a loop. It succeeds
    // for any listener on the port, not only this Installation's process.
    bool listening()
    {
        QTcpSocket probe;
        probe.connectToHost(QStringLiteral("127.0.0.1"), port);
        return probe.waitForConnected(200);
    }

    // Appends whatever the process has printed since the last read and returns the whole log.
    QByteArray log() { return output += process.readAll(); }

    // Polls with qWait so the event loop runs and QProcess can notice the exit. It drains the
    // remaining output afterwards, and returns false if the process is still running after
    // timeoutMs.
    bool ended(int timeoutMs = 20000)
    {
        QDeadlineTimer deadline(timeoutMs);
        while (process.state() != QProcess::NotRunning && !deadline.hasExpired())
            QTest::qWait(10);
        log();
        return process.state() == QProcess::NotRunning;
    }

    // Kills a process a failed test left running, so it does not keep holding its port or files
    // while the temporary folder is removed.
    ~Installation()
    {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(5000);
        }
    }
};

} // namespace

// The slots run in declaration order. The device-call tests near the end reuse the shared m_vexo
// and m_device that cleanupTestCase releases.
class tst_VexoProgram : public QObject
{
    Q_OBJECT

private slots:
    void missingConfigIsFatal();
    void restartedProgramServes();
    void startOpensTheBrowser();
    void restartFlagOnlyInFirstPlace();
    void busyPortShowsTheBindError();
    void terminationQuitsWithZero();
    void handOverEndsWithTwelve_data();
    void handOverEndsWithTwelve();
    void launcherThatCannotRunKeepsServing_data();
    void launcherThatCannotRunKeepsServing();
    void handOverWhileAThreadIsBusy_data();
    void handOverWhileAThreadIsBusy();
    void exitStopsRunningConversions_data();
    void exitStopsRunningConversions();
    void firmwareLoaderArguments();
    void tlsPagesCallTheProgram_data();
    void tlsPagesCallTheProgram();
    void registerCallNumbers_data();
    void registerCallNumbers();
    void connectNumbers_data();
    void connectNumbers();
    void replyFromAnotherUnit_data();
    void replyFromAnotherUnit();
    void funcGivenTwice_data();
    void funcGivenTwice();
    void cleanupTestCase();

private:
    // One program and one scripted device of 16-bit registers for the calls to the device; the
    // program is connected to the device over TCP. False when either cannot be had.
    bool deviceProgram();

    // Created lazily by deviceProgram and kept across rows and tests so that each row does not
    // have to start and connect a new program and device.
    std::unique_ptr<Installation> m_vexo;
    std::unique_ptr<PeerProcess> m_device;
};

// With no config.ini the program must stop before it reaches the tray menu, and the log must name
// the exact path it looked for.
void tst_VexoProgram::missingConfigIsFatal()
{
    Installation vexo;
    QVERIFY(vexo.install(false));
    vexo.start({});
    QVERIFY(vexo.ended());
    QCOMPARE(vexo.process.exitStatus(), QProcess::CrashExit); // a fatal message aborts
    QVERIFY(vexo.log().contains("Cannot find config file " + QFile::encodeName(vexo.path("config.ini"))));
    QVERIFY(!vexo.log().contains("TrayMenu"));
}

// With "-r" first the program serves the page and the ajax calls but never opens a browser, so the
// xdg-open script leaves no log.
void tst_VexoProgram::restartedProgramServes()
{
    Installation vexo;
    QVERIFY(vexo.install());
    vexo.start({"-r"});
    QTRY_VERIFY_WITH_TIMEOUT(vexo.listening(), 20000);
    QVERIFY(vexo.log().contains("Using config file " + QFile::encodeName(vexo.path("config.ini"))));
    QCOMPARE(get(vexo.port, "/index.html").body, QByteArray("<html>vexo</html>"));
    // The version text is compared literally, so a version change in the program must be made here
    // too.
    QVERIFY(get(vexo.port, "/ajax.html?func=getGeneralInfo").body.startsWith("{\"ver\":\"0.3.4\""));
    QVERIFY(!QFile::exists(vexo.path("bin/xdg-open.log")));
}

// Without "-r" the browser is opened exactly once with the program's own address; the exact
// comparison rules out extra arguments or a second call. The tray balloon names the port.
void tst_VexoProgram::startOpensTheBrowser()
{
    Installation vexo;
    QVERIFY(vexo.install());
    vexo.start({});
    QTRY_VERIFY_WITH_TIMEOUT(vexo.listening(), 20000);
    QTRY_COMPARE(readFile(vexo.path("bin/xdg-open.log")), "http://127.0.0.1:" + QByteArray::number(vexo.port) + "\n");
    QTRY_VERIFY(vexo.log().contains("TrayMenu: balloon Program is running. Program is listening on port: " +
                                    QByteArray::number(vexo.port) + "."));
}

void tst_VexoProgram::restartFlagOnlyInFirstPlace()
{
    // "-r" later, or a first argument that only begins with it, is no restart.
    for (const QStringList &args : {QStringList{"-x", "-r"}, QStringList{"-rr"}}) {
        // A fresh Installation per argument list; the previous one's destructor has already killed
        // its process and removed its folder.
        Installation vexo;
        QVERIFY(vexo.install());
        vexo.start(args);
        QTRY_VERIFY_WITH_TIMEOUT(vexo.listening(), 20000);
        QTRY_VERIFY(vexo.log().contains("TrayMenu: balloon Program is running."));
        QTRY_VERIFY(QFile::exists(vexo.path("bin/xdg-open.log")));
    }
}

void tst_VexoProgram::busyPortShowsTheBindError()
{
    Installation first;
    QVERIFY(first.install());
    first.start({"-r"});
    QTRY_VERIFY_WITH_TIMEOUT(first.listening(), 20000);
    // A second copy on the same port, with or without "-r".
    for (const QStringList &args : {QStringList{"-r"}, QStringList{}}) {
        // install picks a port of its own; copying the first config.ini and port then makes the
        // second copy aim at the port the first already holds.
        Installation second;
        QVERIFY(second.install());
        QVERIFY(writeFile(second.path("config.ini"), readFile(first.path("config.ini"))));
        second.port = first.port;
        second.start(args);
        QTRY_VERIFY_WITH_TIMEOUT(second.log().contains("TrayMenu: balloon Error! Cannot bind on port: " +
                                                       QByteArray::number(first.port) + ". Port already in use!"),
                                 20000);
        // A bind failure is reported but does not end the program. It stays running, opens no
        // browser and never says it is running.
        QCOMPARE(second.process.state(), QProcess::Running);
        QVERIFY(!QFile::exists(second.path("bin/xdg-open.log")));
        QVERIFY(!second.log().contains("Program is running."));
    }
    // The second copies must not have disturbed the first, which still answers.
    QCOMPARE(get(first.port, "/index.html").status, 200);
}

// QProcess::terminate sends SIGTERM. The program must exit normally with code 0 and have closed
// its listening port.
void tst_VexoProgram::terminationQuitsWithZero()
{
    Installation vexo;
    QVERIFY(vexo.install());
    vexo.start({"-r"});
    QTRY_VERIFY_WITH_TIMEOUT(vexo.listening(), 20000);
    vexo.process.terminate();
    QVERIFY(vexo.ended());
    QCOMPARE(vexo.process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(vexo.process.exitCode(), 0);
    QVERIFY(!vexo.listening());
}

// Both calls launch a helper and end the program: runAsAdministrator launches Vexo_admin in the
// folder, and runAutoUpdate launches www/root/Vexo_setup.
void tst_VexoProgram::handOverEndsWithTwelve_data()
{
    QTest::addColumn<QByteArray>("call");
    QTest::addColumn<QString>("helper");
    QTest::newRow("runAsAdministrator") << QByteArray("runAsAdministrator") << "Vexo_admin";
    QTest::newRow("runAutoUpdate") << QByteArray("runAutoUpdate") << "www/root/Vexo_setup";
}

// The call is answered with an empty 200 before the program exits with code 12. The helper must
// see the port already free, proving the listener closed before it ran, and it must receive "-r"
// as its only argument.
void tst_VexoProgram::handOverEndsWithTwelve()
{
    QFETCH(QByteArray, call);
    QFETCH(QString, helper);
    Installation vexo;
    QVERIFY(vexo.install());
    QVERIFY(vexo.addHelper(helper));
    vexo.start({"-r"});
    QTRY_VERIFY_WITH_TIMEOUT(vexo.listening(), 20000);
    const Reply reply = get(vexo.port, "/ajax.html?func=" + call);
    QCOMPARE(reply.status, 200);
    QCOMPARE(reply.body, QByteArray());
    QVERIFY(vexo.ended());
    QCOMPARE(vexo.process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(vexo.process.exitCode(), 12);
    // Polled, because the helper may still be running after the program has already exited.
    QTRY_COMPARE_WITH_TIMEOUT(readFile(vexo.path(helper + ".port")), QByteArray("free\n"), 10000);
    QCOMPARE(readFile(vexo.path(helper + ".args")), QByteArray("-r\n"));
}

// Four ways a launcher can fail to run, for each of the two calls, giving eight rows. A missing
// file and a file without the execute bit are logged as "is missing or not executable". An
// executable file without a #! line, or one whose #! names an absent interpreter, is logged as
// "cannot run".
void tst_VexoProgram::launcherThatCannotRunKeepsServing_data()
{
    QTest::addColumn<QByteArray>("call");
    QTest::addColumn<QString>("helper");
    QTest::addColumn<QByteArray>("content"); // null: no file
    QTest::addColumn<bool>("executable");
    QTest::addColumn<QByteArray>("logged");
    const QByteArray script = "printf '%s\\n' \"$@\" > \"$0.args\"\n";
    const QByteArray missing = "is missing or not executable";
    const QByteArray cannotRun = "cannot run";
    for (const auto &hand : {qMakePair(QByteArray("runAsAdministrator"), QStringLiteral("Vexo_admin")),
                             qMakePair(QByteArray("runAutoUpdate"), QStringLiteral("www/root/Vexo_setup"))}) {
        // Names each row "<call>, <case>", for example "runAutoUpdate, missing".
        auto row = [&hand](const char *name, const QByteArray &content, bool executable, const QByteArray &logged) {
            QTest::newRow((hand.first + ", " + name).constData())
                << hand.first << hand.second << content << executable << logged;
        };
        row("missing", QByteArray(), false, missing);
        row("not executable", script, false, missing);
        row("no #! line", script, true, cannotRun);
        row("#! names a missing interpreter", "#!/nonexistent/interpreter\n" + script, true, cannotRun);
    }
}

// A launcher that does not run leaves the program serving, and the call says so; once a launcher
// that runs is in its place, the same call hands over.
void tst_VexoProgram::launcherThatCannotRunKeepsServing()
{
    QFETCH(QByteArray, call);
    QFETCH(QString, helper);
    QFETCH(QByteArray, content);
    QFETCH(bool, executable);
    QFETCH(QByteArray, logged);
    Installation vexo;
    QVERIFY(vexo.install());
    // A null content writes no file at all, which gives the "missing" case; every other row writes
    // the script with its own execute bit.
    if (!content.isNull())
        QVERIFY(writeFile(vexo.path(helper), content, executable));
    vexo.start({"-r"});
    QTRY_VERIFY_WITH_TIMEOUT(vexo.listening(), 20000);
    const Reply reply = get(vexo.port, "/ajax.html?func=" + call);
    QCOMPARE(reply.status, 200);
    // Only the file name appears in the error. For www/root/Vexo_setup the body reads "Unable to
    // start Vexo_setup!".
    QCOMPARE(reply.body, "{\"error\":\"Unable to start " + QFileInfo(helper).fileName().toUtf8() + "!\"}");
    QTRY_VERIFY(vexo.log().contains(helper.toUtf8() + ' ' + logged));
    QCOMPARE(vexo.process.state(), QProcess::Running);
    QVERIFY(get(vexo.port, "/ajax.html?func=getGeneralInfo").body.startsWith("{\"ver\""));
    // No .args file shows that the failed launcher's script never ran, even partly.
    QVERIFY(!QFile::exists(vexo.path(helper + ".args")));

    // Overwrites the failed launcher with a working recording script. The still-running program
    // must now hand over on the very same call, with code 12, after freeing its port.
    QVERIFY(vexo.addHelper(helper));
    QCOMPARE(get(vexo.port, "/ajax.html?func=" + call).body, QByteArray());
    QVERIFY(vexo.ended());
    QCOMPARE(vexo.process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(vexo.process.exitCode(), 12);
    QTRY_COMPARE_WITH_TIMEOUT(readFile(vexo.path(helper + ".port")), QByteArray("free\n"), 10000);
    QCOMPARE(readFile(vexo.path(helper + ".args")), QByteArray("-r\n"));
}

// Ending by handing over must give code 12; ending by SIGTERM or SIGINT must give 0.
void tst_VexoProgram::handOverWhileAThreadIsBusy_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<int>("exitCode");
    QTest::newRow("runAsAdministrator") << "runAsAdministrator" << 12;
    QTest::newRow("SIGTERM") << "SIGTERM" << 0;
    QTest::newRow("SIGINT") << "SIGINT" << 0;
}

// The thread outlasts the wait for the connection threads (the read time-out and two seconds):
// the program still ends with its own code, and what the thread uses is not taken down under it.
void tst_VexoProgram::handOverWhileAThreadIsBusy()
{
    QFETCH(QString, how);
    QFETCH(int, exitCode);
    Installation vexo;
    // Setting a mail host lets sendEmail go on to its sending step. Here the wait bound is the
    // 1000 ms read time-out plus two seconds, 3000 ms in all; the curl script on PATH sleeps 5000
    // ms.
    QVERIFY(vexo.install(true, "[supportMail]\nhost=127.0.0.1\n"));
    QVERIFY(vexo.addHelper("Vexo_admin"));
    vexo.start({"-r"});
    QTRY_VERIFY_WITH_TIMEOUT(vexo.listening(), 20000);
    // A support mail whose tool never ends keeps one connection thread inside the handler.
    QTcpSocket busy;
    busy.connectToHost(QStringLiteral("127.0.0.1"), vexo.port);
    QVERIFY(busy.waitForConnected(5000));
    // The seven-field JSON is percent-encoded as one form value. Content-Length is counted from
    // the encoded form, so the server reads the whole body.
    const QByteArray form = "func=sendEmail&json=" +
                            QByteArray("{\"a\":\"1\",\"b\":\"2\",\"c\":\"3\",\"d\":\"4\",\"e\":\"5\",\"f\":\"6\",\"g\":\"7\"}")
                                .toPercentEncoding();
    busy.write("POST /ajax.html HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\n"
               "Content-Length: " + QByteArray::number(form.size()) + "\r\n\r\n" + form);
    QVERIFY(busy.waitForBytesWritten(5000));
    // The message file appearing shows the handler has reached its mail step before the end is
    // triggered.
    QTRY_VERIFY(QFile::exists(vexo.path("emailMessage.txt")));
    // The reply is not checked; by then the program may already be shutting down.
    if (how == "runAsAdministrator")
        get(vexo.port, "/ajax.html?func=runAsAdministrator");
    else
        ::kill(static_cast<pid_t>(vexo.process.processId()), how == "SIGTERM" ? SIGTERM : SIGINT);
    QVERIFY(vexo.ended());
    // On failure, the last 3000 bytes of the log are printed with the message.
    QVERIFY2(vexo.process.exitStatus() == QProcess::NormalExit, vexo.log().right(3000).constData());
    QCOMPARE(vexo.process.exitCode(), exitCode);
    // Qt's warning about a destroyed locked mutex must not appear, and the program must log that
    // the busy thread was left running.
    QVERIFY2(!vexo.log().contains("QMutex: destroying locked mutex"), vexo.log().right(3000).constData());
    QVERIFY(vexo.log().contains("left running"));
    if (exitCode == 12)
        QTRY_COMPARE_WITH_TIMEOUT(readFile(vexo.path("Vexo_admin.args")), QByteArray("-r\n"), 10000);
}

// Both handing-over calls are covered, besides SIGTERM, because each one launches a different
// helper, and both helpers are installed.
void tst_VexoProgram::exitStopsRunningConversions_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<int>("exitCode");
    QTest::newRow("SIGTERM") << "SIGTERM" << 0;
    QTest::newRow("runAsAdministrator") << "runAsAdministrator" << 12;
    QTest::newRow("runAutoUpdate") << "runAutoUpdate" << 12;
}

// A page that no converter finishes is being converted when the program is told to end: the
// conversion is stopped (its request answers 500), the program ends at once, and it leaves no
// converter process behind, running or unreaped.
void tst_VexoProgram::exitStopsRunningConversions()
{
    QFETCH(QString, how);
    QFETCH(int, exitCode);
    // Told the program's and curl's process ids. After the end, named("Vexo") must return nothing;
    // its entries are printed on failure.
    ConverterProcesses::OrphanWatch orphans;
    Installation vexo;
    QVERIFY(vexo.install());
    QVERIFY(vexo.addHelper("Vexo_admin"));
    QVERIFY(vexo.addHelper("www/root/Vexo_setup"));
    vexo.start({"-r"});
    QTRY_VERIFY_WITH_TIMEOUT(vexo.listening(), 20000);
    const qint64 program = vexo.process.processId();
    orphans.own(program);
    QProcess conversion;
    // This is the test's own curl; only the child's PATH holds the script. It posts a form to
    // saveFile.html with a nested-table page and prints only the HTTP status code. It gives up
    // after 60 s.
    conversion.start(QStringLiteral("curl"), {"-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "60",
                                              "--data-urlencode", "filename=deep.pdf", "--data-urlencode",
                                              "fileContent=" + QString::fromLatin1(ConverterProcesses::nestedTables()),
                                              QStringLiteral("http://127.0.0.1:%1/saveFile.html").arg(vexo.port)});
    QVERIFY(conversion.waitForStarted(10000));
    orphans.own(conversion.processId());
    // Seen once is enough: a process on a page may be caught between two time slices.
    bool converting = false;
    QTRY_VERIFY_WITH_TIMEOUT(converting = converting || ConverterProcesses::anyRunning(program), 20000);

    // For SIGTERM the clock starts at the signal. For the calls it starts once the reply has
    // arrived, so only the shutdown itself is timed.
    QElapsedTimer clock;
    if (how == "SIGTERM") {
        clock.start();
        ::kill(static_cast<pid_t>(program), SIGTERM);
    } else {
        get(vexo.port, "/ajax.html?func=" + how.toLatin1());
        clock.start();
    }
    QVERIFY(vexo.ended());
    const qint64 took = clock.elapsed();
    QVERIFY2(vexo.process.exitStatus() == QProcess::NormalExit, vexo.log().right(3000).constData());
    QCOMPARE(vexo.process.exitCode(), exitCode);
    // At once: no wait for the connection threads' bound, no quick end past it.
    QVERIFY2(took < 2000, qPrintable(QStringLiteral("%1 ms").arg(took)));
    QVERIFY2(!vexo.log().contains("left running"), vexo.log().right(3000).constData());
    // The stopped conversion's request must still be answered, with status 500, rather than left
    // hanging.
    QTRY_COMPARE_WITH_TIMEOUT(conversion.state(), QProcess::NotRunning, 30000);
    QCOMPARE(conversion.readAllStandardOutput(), QByteArray("500"));
    const QStringList left = orphans.named("Vexo");
    QVERIFY2(left.isEmpty(), qPrintable(left.join(", ")));
}

// Saved settings in config/Other/Vexo.conf feed the loader's arguments. A missing Bootloader and a
// file the system cannot execute both give the same error. Only the recording script starts, and
// it must receive exactly the expected five lines.
void tst_VexoProgram::firmwareLoaderArguments()
{
    Installation vexo;
    QVERIFY(vexo.install());
    QVERIFY(writeFile(vexo.path("config/Other/Vexo.conf"),
                      "[General]\nSelected_Port=3\nbaudRate=3\nmode=3\nslaveID=1\nTarsek_ID=1234\n"));
    vexo.start({"-r"});
    QTRY_VERIFY_WITH_TIMEOUT(vexo.listening(), 20000);
    // A loader that is missing, or there but no program the system can run, did not start.
    const QByteArray notStarted("{\"error\":\"Unable to start Bootloader!\"}");
    QCOMPARE(get(vexo.port, "/ajax.html?func=runFirmwareUpdater").body, notStarted);
    QVERIFY(writeFile(vexo.path("Bootloader"), "MZ, a program for another system\n", true));
    QCOMPARE(get(vexo.port, "/ajax.html?func=runFirmwareUpdater").body, notStarted);
    QVERIFY(vexo.addHelper("Bootloader"));
    QCOMPARE(get(vexo.port, "/ajax.html?func=runFirmwareUpdater").body, QByteArray("{\"ok\":\"1\"}"));
    QTRY_COMPARE(readFile(vexo.path("Bootloader.args")), QByteArray("2\n2\n6\n1\n1234\n"));
}

// The Chromium-like call sends same-origin fetch metadata with an https Origin and Referer and is
// allowed. An http Origin on the same address is refused with 403.
void tst_VexoProgram::tlsPagesCallTheProgram_data()
{
    // Header lines of a call, %1 standing for the program's port.
    QTest::addColumn<QByteArray>("headers");
    QTest::addColumn<bool>("allowed");
    QTest::newRow("a call of the page, as Chromium sends it")
        << QByteArray("Sec-Fetch-Site: same-origin\r\nOrigin: https://127.0.0.1:%1\r\n"
                      "Referer: https://127.0.0.1:%1/index.html\r\n")
        << true;
    QTest::newRow("plain http on the same address") << QByteArray("Origin: http://127.0.0.1:%1\r\n") << false;
}

// Vexo served over TLS, called by Python's ssl and by curl with a browser's headers.
void tst_VexoProgram::tlsPagesCallTheProgram()
{
    QFETCH(QByteArray, headers);
    QFETCH(bool, allowed);
    Installation vexo;
    QVERIFY(vexo.install(true));
    // The key and certificate are written next to config.ini, and the settings refer to them by
    // relative name.
    QVERIFY(TestEnv::writeTlsCertificate(vexo.path("key.pem"), vexo.path("cert.pem")));
    {
        // Scoped so that QSettings writes config.ini to disk when it is destroyed, before the
        // program starts and reads the file.
        QSettings ini(vexo.path("config.ini"), QSettings::IniFormat);
        ini.setValue("listener/sslKeyFile", "key.pem");
        ini.setValue("listener/sslCertFile", "cert.pem");
    }
    vexo.start({"-r"});
    QTRY_VERIFY_WITH_TIMEOUT(vexo.listening(), 20000);
    const QByteArray port = QByteArray::number(vexo.port);
    headers.replace("%1", port);

    // "Connection: close" makes the server close after one reply, so the raw client's read ends.
    const QByteArray request = "GET /ajax.html?func=getGeneralInfo HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\n" + headers +
                               "Connection: close\r\n\r\n";
    // The Python client sends the raw bytes over TLS and prints JSON whose "reply" field holds the
    // whole answer, status line included.
    const QJsonObject python = QJsonDocument::fromJson(
                                   TestEnv::runTool(TestEnv::python(),
                                                    {"-u", TestEnv::testFile("httpserver/peers/raw_http_client.py"), "exchange",
                                                     QString::fromLatin1(port), "--tls", "--timeout", "20"},
                                                    request))
                                   .object();
    const QByteArray reply = python.value("reply").toString().toLatin1();
    QVERIFY2(reply.startsWith(allowed ? "HTTP/1.1 200 OK\r\n" : "HTTP/1.1 403 forbidden\r\n"), reply.constData());
    QVERIFY2(reply.contains("{\"ver\":") == allowed, reply.constData());

    // -k accepts the test certificate. Splitting on '\n' and trimming drops the '\r', so each
    // non-empty header line becomes one -H argument.
    QStringList curl{"-sk", "https://127.0.0.1:" + QString::fromLatin1(port) + "/ajax.html?func=getGeneralInfo"};
    for (const QByteArray &line : headers.split('\n')) {
        if (!line.trimmed().isEmpty())
            curl << "-H" << QString::fromLatin1(line.trimmed());
    }
    const QByteArray body = TestEnv::runTool("curl", curl);
    // A refused curl call must get exactly the body "403 forbidden".
    QVERIFY2(allowed ? body.startsWith("{\"ver\":") : body == "403 forbidden", body.constData());
}

// The program is reset first, so its destructor kills it while the device it is connected to still
// exists.
void tst_VexoProgram::cleanupTestCase()
{
    m_vexo.reset();
    m_device.reset();
}

// Pairs of name and value into a query, each value percent-encoded as a browser sends it.
static QByteArray query(const QList<QByteArray> &pairs)
{
    QByteArray out;
    // Names go in as they are and only values are percent-encoded. A trailing name without a value
    // is dropped. For example, {"regAddr", " 12 "} gives "regAddr=%2012%20".
    for (int i = 0; i + 1 < pairs.size(); i += 2)
        out += (out.isEmpty() ? "" : "&") + pairs.at(i) + '=' + pairs.at(i + 1).toPercentEncoding();
    return out;
}

// The requests the device saw, as function, address and count each.
static QList<int> seen(PeerProcess &device)
{
    // Three numbers per request, so the rows' expected lists read as consecutive triples, such as
    // {16, 5, 2}.
    QList<int> out;
    for (const ModbusPeer::Request &r : ModbusPeer::requests(device))
        out << r.function << r.address << r.count;
    return out;
}

// On later calls it only sends RESET and "WRONGUNIT 0", so the setting replyFromAnotherUnit gives
// the device does not carry into the next row. It returns false if either command is refused.
bool tst_VexoProgram::deviceProgram()
{
    if (m_vexo && m_device)
        return ModbusPeer::tell(*m_device, "RESET") && ModbusPeer::tell(*m_device, "WRONGUNIT 0");
    QJsonObject registers;
    // Register a holds 1000 + a; for example, register 12 holds 1012. A read's values therefore
    // show which addresses were actually read.
    for (int a = 0; a < 300; ++a)
        registers.insert(QString::number(a), 1000 + a);
    m_device.reset(new PeerProcess);
    // The device's TCP port is the first word it prints when it is ready.
    if (!m_device->startPython(TestEnv::testFile("peers/modbus_scripted.py"),
                               {"--regs16", QString::fromUtf8(QJsonDocument(registers).toJson(QJsonDocument::Compact)),
                                "--ident", "05ff4142"}))
        return false;
    m_vexo.reset(new Installation);
    if (!m_vexo->install())
        return false;
    m_vexo->start({"-r"});
    // A timeout here is not checked; if the program is not listening, the connect reply below will
    // not match.
    QDeadlineTimer deadline(20000);
    while (!m_vexo->listening() && !deadline.hasExpired())
        QTest::qWait(20);
    // Connects over Modbus TCP as slave 1 with a 500 ms time-out, the unit every later request
    // must carry.
    const QByteArray connected =
        get(m_vexo->port, "/ajax.html?func=connect&connType=tcp&ipAddres_tcp=127.0.0.1&slaveID=1&timeout=500&port_tcp=" +
                              m_device->readyWords().value(0).toLatin1())
            .body;
    // RESET is sent after the connect too, as on every later call.
    return connected == "{\"ok\":\"Connected with Modbus TCP.\"}" && ModbusPeer::tell(*m_device, "RESET");
}

// sent holds the function code, address and count of each request the device saw: 3 for reads, 16
// for writes, or empty when nothing may be sent.
void tst_VexoProgram::registerCallNumbers_data()
{
    QTest::addColumn<QList<QByteArray>>("pairs"); // name, value... after func
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<QList<int>>("sent"); // function, address, count of each request the device saw

    using L = QList<QByteArray>;
    const QByteArray input = "{\"error\":\"Input parameters error!\"}";
    const QByteArray values = "{\"error\":\"Registers values error!\"}";
    const QByteArray written = "{\"ok\":\"Values successfully sent.\"}";
    const QByteArray precision = "{\"error\":\"Invalid float precision!\"}";
    const QList<int> none;

    // Read: the address, the count, the sizes and the precision.
    QTest::newRow("read: address past 2^32") << L{"func", "readRegisters", "regAddr", "4294967296", "valuesCnt", "1"}
                                             << input << none;
    // 4294967306 is 2^32 + 10. Cut to 32 bits it would read register 10, so refusing it shows no
    // wrap.
    QTest::newRow("read: address 2^32 + 10") << L{"func", "readRegisters", "regAddr", "4294967306", "valuesCnt", "1"}
                                             << input << none;
    QTest::newRow("read: address of eleven digits") << L{"func", "readRegisters", "regAddr", "99999999999", "valuesCnt", "1"}
                                                    << input << none;
    QTest::newRow("read: address past 64 bits")
        << L{"func", "readRegisters", "regAddr", "99999999999999999999", "valuesCnt", "1"} << input << none;
    // 65536 is one past the 16-bit address range and is refused even though it fits in 32 bits.
    QTest::newRow("read: address out of range") << L{"func", "readRegisters", "regAddr", "65536", "valuesCnt", "1"}
                                                << input << none;
    QTest::newRow("read: address hex") << L{"func", "readRegisters", "regAddr", "0x10", "valuesCnt", "1"} << input << none;
    QTest::newRow("read: address exponent") << L{"func", "readRegisters", "regAddr", "1e1", "valuesCnt", "1"} << input << none;
    QTest::newRow("read: address fraction") << L{"func", "readRegisters", "regAddr", "10.5", "valuesCnt", "1"} << input << none;
    QTest::newRow("read: address NaN") << L{"func", "readRegisters", "regAddr", "NaN", "valuesCnt", "1"} << input << none;
    QTest::newRow("read: address with a tail") << L{"func", "readRegisters", "regAddr", "10x", "valuesCnt", "1"}
                                               << input << none;
    // A non-numeric address is read as 0, so register 0 with value 1000 is read.
    QTest::newRow("read: address a string is 0") << L{"func", "readRegisters", "regAddr", "abc", "valuesCnt", "1"}
                                                 << QByteArray("[1000]") << QList<int>{3, 0, 1};
    // Spaces around the address and a leading '+' on the count are accepted, giving addresses 12
    // and 13 with values 1012 and 1013.
    QTest::newRow("read: address exactly") << L{"func", "readRegisters", "regAddr", " 12 ", "valuesCnt", "+2"}
                                           << QByteArray("[1012,1013]") << QList<int>{3, 12, 2};
    // 4294967297 is 2^32 + 1 and would wrap to a count of 1; it gets its own error instead.
    QTest::newRow("read: count past 2^32") << L{"func", "readRegisters", "regAddr", "0", "valuesCnt", "4294967297"}
                                           << QByteArray("{\"error\":\"Too many registers\"}") << none;
    QTest::newRow("read: count exponent") << L{"func", "readRegisters", "regAddr", "0", "valuesCnt", "2e0"} << input << none;
    QTest::newRow("read: count hex") << L{"func", "readRegisters", "regAddr", "0", "valuesCnt", "0x2"} << input << none;
    QTest::newRow("read: count NaN") << L{"func", "readRegisters", "regAddr", "0", "valuesCnt", "NaN"} << input << none;
    QTest::newRow("read: count a string") << L{"func", "readRegisters", "regAddr", "0", "valuesCnt", "two"} << input << none;
    // 4294967312 is 2^32 + 16, a register or value size that would wrap to 16.
    QTest::newRow("read: register size past 2^32")
        << L{"func", "readRegisters", "regAddr", "0", "valuesCnt", "1", "regSize", "4294967312"}
        << QByteArray("{\"error\":\"Invalid registers size!\"}") << none;
    QTest::newRow("read: value size past 2^32")
        << L{"func", "readRegisters", "regAddr", "0", "valuesCnt", "1", "valSize", "4294967312"}
        << QByteArray("{\"error\":\"Invalid value size!\"}") << none;
    QTest::newRow("read: value size exponent") << L{"func", "readRegisters", "regAddr", "0", "valuesCnt", "1", "valSize", "1.6e1"}
                                               << QByteArray("{\"error\":\"Invalid value size!\"}") << none;
    QTest::newRow("read: precision of eleven digits")
        << L{"func", "readRegisters", "regAddr", "0", "valuesCnt", "1", "floatPrec", "99999999999"} << precision << none;
    // 4294967298 is 2^32 + 2, a precision that would wrap to 2.
    QTest::newRow("read: precision 2^32 + 2")
        << L{"func", "readRegisters", "regAddr", "0", "valuesCnt", "1", "floatPrec", "4294967298"} << precision << none;
    // 21 is refused although it is a plain number.
    QTest::newRow("read: precision 21") << L{"func", "readRegisters", "regAddr", "0", "valuesCnt", "1", "floatPrec", "21"}
                                        << precision << none;
    QTest::newRow("read: precision fraction") << L{"func", "readRegisters", "regAddr", "0", "valuesCnt", "1", "floatPrec", "2.5"}
                                              << precision << none;
    QTest::newRow("read: precision NaN") << L{"func", "readRegisters", "regAddr", "0", "valuesCnt", "1", "floatPrec", "NaN"}
                                         << precision << none;
    // Unlike the other precision errors, a non-numeric precision is read as 0 and the read goes
    // through.
    QTest::newRow("read: precision a string is 0")
        << L{"func", "readRegisters", "regAddr", "0", "valuesCnt", "1", "floatPrec", "x"} << QByteArray("[1000]")
        << QList<int>{3, 0, 1};

    // Write: the same address and count, then the values.
    QTest::newRow("write: address 2^32 + 10") << L{"func", "writeRegisters", "regAddr", "4294967306", "valuesCnt", "1", "regVals", "[7]"}
                                              << input << none;
    QTest::newRow("write: address of eleven digits")
        << L{"func", "writeRegisters", "regAddr", "99999999999", "valuesCnt", "1", "regVals", "[7]"} << input << none;
    QTest::newRow("write: address hex") << L{"func", "writeRegisters", "regAddr", "0x10", "valuesCnt", "1", "regVals", "[7]"}
                                        << input << none;
    QTest::newRow("write: address exponent") << L{"func", "writeRegisters", "regAddr", "1e1", "valuesCnt", "1", "regVals", "[7]"}
                                             << input << none;
    QTest::newRow("write: address NaN") << L{"func", "writeRegisters", "regAddr", "NaN", "valuesCnt", "1", "regVals", "[7]"}
                                        << input << none;
    // As for reads, a non-numeric address is read as 0, so one register is written at 0.
    QTest::newRow("write: address a string is 0")
        << L{"func", "writeRegisters", "regAddr", "abc", "valuesCnt", "1", "regVals", "[7]"} << written << QList<int>{16, 0, 1};
    // The same 2^32 + 1 count gets the same "Too many registers" reply for writes.
    QTest::newRow("write: count past 2^32") << L{"func", "writeRegisters", "regAddr", "5", "valuesCnt", "4294967297", "regVals", "[7]"}
                                            << QByteArray("{\"error\":\"Too many registers\"}") << none;
    QTest::newRow("write: count exponent") << L{"func", "writeRegisters", "regAddr", "5", "valuesCnt", "1e0", "regVals", "[7]"}
                                           << input << none;
    // 1e10 cannot be held as a 16-bit or a 32-bit int, so both rows are refused before anything is
    // sent.
    QTest::newRow("write: value 1e10 as int") << L{"func", "writeRegisters", "regAddr", "5", "valuesCnt", "1", "regType", "int", "regVals", "[1e10]"}
                                              << values << none;
    QTest::newRow("write: value 1e10 as int of 32 bits")
        << L{"func", "writeRegisters", "regAddr", "5", "valuesCnt", "1", "valSize", "32", "regVals", "[1e10]"} << values << none;
    // 65541 is 65536 + 5 and would wrap to 5. -32769 is one below the signed 16-bit range.
    QTest::newRow("write: value past 16 bits") << L{"func", "writeRegisters", "regAddr", "5", "valuesCnt", "1", "regVals", "[65541]"}
                                               << values << none;
    QTest::newRow("write: value below 16 bits") << L{"func", "writeRegisters", "regAddr", "5", "valuesCnt", "1", "regVals", "[-32769]"}
                                                << values << none;
    // 4294967296 is 2^32, one past the 32-bit uint range that 4294967295 tops.
    QTest::newRow("write: value 2^32 as uint of 32 bits")
        << L{"func", "writeRegisters", "regAddr", "5", "valuesCnt", "1", "regType", "uint", "valSize", "32", "regVals", "[4294967296]"}
        << values << none;
    QTest::newRow("write: value NaN") << L{"func", "writeRegisters", "regAddr", "5", "valuesCnt", "1", "regVals", "[NaN]"}
                                      << values << none;
    QTest::newRow("write: value Infinity") << L{"func", "writeRegisters", "regAddr", "5", "valuesCnt", "1", "regVals", "[Infinity]"}
                                           << values << none;
    QTest::newRow("write: value a string") << L{"func", "writeRegisters", "regAddr", "5", "valuesCnt", "1", "regVals", "[\"x\"]"}
                                           << values << none;
    QTest::newRow("write: value an empty string") << L{"func", "writeRegisters", "regAddr", "5", "valuesCnt", "1", "regVals", "['']"}
                                                  << values << none;
    QTest::newRow("write: value null") << L{"func", "writeRegisters", "regAddr", "5", "valuesCnt", "1", "regVals", "[null]"}
                                       << values << none;
    // 1e39 is beyond the range of a 32-bit float.
    QTest::newRow("write: float past a single")
        << L{"func", "writeRegisters", "regAddr", "5", "valuesCnt", "1", "regType", "float4321", "valSize", "32", "regVals", "[1e39]"}
        << values << none;
    QTest::newRow("write: float NaN text")
        << L{"func", "writeRegisters", "regAddr", "5", "valuesCnt", "1", "regType", "float1234", "valSize", "32", "regVals", "['NaN']"}
        << values << none;
    // Values are all checked before sending, so a bad second value keeps the good first one from
    // being written too.
    QTest::newRow("write: the second of two values refused")
        << L{"func", "writeRegisters", "regAddr", "5", "valuesCnt", "2", "regVals", "[1,\"x\"]"} << values << none;
    // Both ends of the 16-bit range are accepted: 65535 as unsigned and -32768 as signed, written
    // as one request of two registers at 5.
    QTest::newRow("write: 65535 is the 16 bits of -1")
        << L{"func", "writeRegisters", "regAddr", "5", "valuesCnt", "2", "regVals", "[65535,-32768]"} << written
        << QList<int>{16, 5, 2};
    // 0x10, the text '0x11' and 1e3 are accepted as 16, 17 and 1000. registerCallNumbers reads
    // them back from registers 5 to 7.
    QTest::newRow("write: hex and exponent values as script reads them")
        << L{"func", "writeRegisters", "regAddr", "5", "valuesCnt", "3", "regVals", "[0x10,'0x11',1e3]"} << written
        << QList<int>{16, 5, 3};
    // One 32-bit value takes two 16-bit registers, so the request's count is 2 while valuesCnt is
    // 1.
    QTest::newRow("write: uint of 32 bits at its top")
        << L{"func", "writeRegisters", "regAddr", "5", "valuesCnt", "1", "regType", "uint", "valSize", "32", "regVals", "[4294967295]"}
        << written << QList<int>{16, 5, 2};
}

// Every number of a device call is read exactly or refused with the call's reply, and then the
// device sees nothing: a number past its range never wraps onto another register or value.
void tst_VexoProgram::registerCallNumbers()
{
    QFETCH(QList<QByteArray>, pairs);
    QFETCH(QByteArray, reply);
    QFETCH(QList<int>, sent);
    QVERIFY(deviceProgram());
    QCOMPARE(get(m_vexo->port, "/ajax.html?" + query(pairs)).body, reply);
    QCOMPARE(seen(*m_device), sent);
    // Only this row checks the stored values, because its three numbers are written in different
    // notations.
    if (QTest::currentDataTag() == QByteArray("write: hex and exponent values as script reads them")) {
        QCOMPARE(ModbusPeer::ask(*m_device, "GET 5", "VALUE"), QStringList{"16"});
        QCOMPARE(ModbusPeer::ask(*m_device, "GET 6", "VALUE"), QStringList{"17"});
        QCOMPARE(ModbusPeer::ask(*m_device, "GET 7", "VALUE"), QStringList{"1000"});
    }
    // Whatever was written is put back for the next row.
    if (!sent.contains(16))
        return;
    // After any write, registers 0, 5, 6 and 7, which cover every address the write rows touch,
    // get back 1000 + address, so later rows read the starting values.
    for (int a : {0, 5, 6, 7})
        QVERIFY(get(m_vexo->port, "/ajax.html?func=writeRegisters&valuesCnt=1&regVals=%5B" +
                                      QByteArray::number(1000 + a) + "%5D&regAddr=" + QByteArray::number(a))
                    .body.startsWith("{\"ok\""));
}

// The $PTY, $PORT, $PORT+2^32 and $PORT+2^16 tokens are replaced in connectNumbers with the pty
// path, the device's port, and that port plus 2^32 or 2^16.
void tst_VexoProgram::connectNumbers_data()
{
    QTest::addColumn<QList<QByteArray>>("pairs"); // name, value... after func and connType
    QTest::addColumn<QByteArray>("reply");

    using L = QList<QByteArray>;
    const QByteArray input = "{\"error\":\"Input parameters error!\"}";
    auto tcp = [](const QByteArray &slave, const QByteArray &port, const QByteArray &timeout) {
        return L{"connType", "tcp", "ipAddres_tcp", "127.0.0.1", "slaveID", slave, "port_tcp", port, "timeout", timeout};
    };
    auto serial = [](const QByteArray &slave, const QByteArray &baud, const QByteArray &mode, const QByteArray &timeout) {
        return L{"connType", "serial", "portSelect", "$PTY", "slaveID", slave, "baudRate", baud, "mode", mode,
                 "timeout", timeout};
    };
    // 4294967297 is 2^32 + 1, a slave id that would wrap to 1, the one the device answers as.
    QTest::newRow("tcp: slave past 2^32") << tcp("4294967297", "$PORT", "500") << input;
    QTest::newRow("tcp: slave hex") << tcp("0x01", "$PORT", "500") << input;
    QTest::newRow("tcp: slave exponent") << tcp("1e0", "$PORT", "500") << input;
    QTest::newRow("tcp: slave NaN") << tcp("NaN", "$PORT", "500") << input;
    QTest::newRow("tcp: port past 2^32") << tcp("1", "$PORT+2^32", "500") << input;
    QTest::newRow("tcp: port past 16 bits") << tcp("1", "$PORT+2^16", "500") << input;
    // 5.02e2 equals 502 but is not written as a plain integer, so it is refused.
    QTest::newRow("tcp: port exponent") << tcp("1", "5.02e2", "500") << input;
    // 4294967796 is 2^32 + 500 and would wrap to the 500 ms time-out of the other rows.
    QTest::newRow("tcp: time-out past 2^32") << tcp("1", "$PORT", "4294967796") << input;
    QTest::newRow("tcp: time-out a string") << tcp("1", "$PORT", "soon") << input;
    QTest::newRow("serial: slave past 2^32") << serial("4294967297", "3", "3", "500") << input;
    // 4294967299 is 2^32 + 3 and would wrap to baud index 3, the valid index the other serial rows
    // use.
    QTest::newRow("serial: baud index past 2^32") << serial("1", "4294967299", "3", "500") << input;
    QTest::newRow("serial: baud index of eleven digits") << serial("1", "99999999999", "3", "500") << input;
    QTest::newRow("serial: baud index hex") << serial("1", "0x3", "3", "500") << input;
    QTest::newRow("serial: mode past 2^32") << serial("1", "3", "4294967296", "500") << input;
    // 65539 is 65536 + 3 and would wrap to the valid mode 3 if cut to 16 bits.
    QTest::newRow("serial: mode past 16 bits") << serial("1", "3", "65539", "500") << input;
    QTest::newRow("serial: mode exponent") << serial("1", "3", "3e0", "500") << input;
    QTest::newRow("serial: time-out NaN") << serial("1", "3", "3", "NaN") << input;
}

// A connect whose numbers are not read exactly connects nothing and stores nothing: not the
// slave, speed, mode or port that a wrapped number would name.
void tst_VexoProgram::connectNumbers()
{
    QFETCH(QList<QByteArray>, pairs);
    QFETCH(QByteArray, reply);
    QTemporaryDir dir;
    ModbusPeer::PtyPair pty;
    // A pseudo-terminal pair in its own folder. The path of side a is given to the program as an
    // extra serial port for the serial rows.
    QVERIFY(pty.start(dir.path(), QStringLiteral("ttyV1"), QStringLiteral("other")));
    PeerProcess device;
    QVERIFY(device.startPython(TestEnv::testFile("peers/modbus_scripted.py"), {"--regs16", "{\"0\": 1}"}));
    const int port = device.readyWords().value(0).toInt();
    // Set only around start, which copies the environment at that moment; unsetting it afterwards
    // keeps it out of later tests.
    qputenv("EXTRA_SERIAL_PORTS", QFile::encodeName(pty.a));
    Installation vexo;
    QVERIFY(vexo.install());
    // Different from every value the rows use, and compared byte for byte afterwards, so any
    // rewrite by a refused connect shows.
    const QByteArray saved = "[General]\nSelected_Port=7\nslaveID=2\ntcpIp=127.0.0.2\ntcpPort=1502\ntimeout=700\n";
    QVERIFY(writeFile(vexo.path("config/Other/Vexo.conf"), saved));
    vexo.start({"-r"});
    qunsetenv("EXTRA_SERIAL_PORTS");
    QTRY_VERIFY_WITH_TIMEOUT(vexo.listening(), 20000);

    QList<QByteArray> values = QList<QByteArray>{"func", "connect"} + pairs;
    // "$PORT+2^32" and "$PORT+2^16" are replaced before "$PORT". Otherwise "$PORT" would match
    // first and leave "+2^32" after the number.
    for (QByteArray &value : values) {
        value.replace("$PTY", QFile::encodeName(pty.a));
        value.replace("$PORT+2^32", QByteArray::number(port + (qint64(1) << 32)));
        value.replace("$PORT+2^16", QByteArray::number(port + 65536));
        value.replace("$PORT", QByteArray::number(port));
    }
    QCOMPARE(get(vexo.port, "/ajax.html?" + query(values)).body, reply);
    // The program must report itself not connected, and the device must have seen no connection at
    // all.
    QVERIFY(get(vexo.port, "/ajax.html?func=getPortSettings").body.endsWith("\"isConnected\":false}}"));
    QCOMPARE(readFile(vexo.path("config/Other/Vexo.conf")), saved);
    QCOMPARE(ModbusPeer::ask(device, "CONNECTIONS", "CONNECTIONS"), QStringList{"0"});
}

void tst_VexoProgram::replyFromAnotherUnit_data()
{
    QTest::addColumn<QByteArray>("call");
    QTest::addColumn<QList<int>>("request"); // function, address, count
    QTest::addColumn<QByteArray>("answer");  // once the device answers as itself

    // Registers 3 and 4 hold 1003 and 1004. The write puts back 1003, the value register 3 already
    // held, so other rows see no change.
    QTest::newRow("read") << QByteArray("func=readRegisters&regAddr=3&valuesCnt=2") << QList<int>{3, 3, 2}
                          << QByteArray("[1003,1004]");
    QTest::newRow("write") << QByteArray("func=writeRegisters&regAddr=3&valuesCnt=1&regVals=%5B1003%5D")
                           << QList<int>{16, 3, 1} << QByteArray("{\"ok\":\"Values successfully sent.\"}");
    // Function 17 carries no address or count, so both are recorded as 0.
    QTest::newRow("identify") << QByteArray("func=identifySlave") << QList<int>{17, 0, 0}
                              << QByteArray("{\"id\":5,\"desc\":\"AB\",\"descArray\":[5,255,65,66]}");
}

// Behind a gateway a reply of another unit is another device's data: over TCP it is refused as
// it is over RTU, each of the four tries of the call, and the next call is answered by the unit.
void tst_VexoProgram::replyFromAnotherUnit()
{
    QFETCH(QByteArray, call);
    QFETCH(QList<int>, request);
    QFETCH(QByteArray, answer);
    QVERIFY(deviceProgram());
    // From here the device answers as a unit other than the slave id 1 the program connected with.
    QVERIFY(ModbusPeer::tell(*m_device, "WRONGUNIT 4"));
    QCOMPARE(get(m_vexo->port, "/ajax.html?" + call).body, QByteArray("{\"error\":\"Protocol error! Invalid data\"}"));
    // The refused call is tried four times, each with an identical request, and every request is
    // addressed to unit 1.
    QCOMPARE(seen(*m_device), request + request + request + request);
    for (const ModbusPeer::Request &r : ModbusPeer::requests(*m_device))
        QCOMPARE(r.unit, 1);
    // The same call made again must now get the device's real answer.
    QCOMPARE(get(m_vexo->port, "/ajax.html?" + call).body, answer);
}

// A '|' in call splits the query from a POST body, so the two func values arrive in different
// parts of one request.
void tst_VexoProgram::funcGivenTwice_data()
{
    QTest::addColumn<QByteArray>("call");
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<QList<int>>("sent");

    const QByteArray refused = "{\"error\":\"Input parameters error!\"}";
    QTest::newRow("a read, then a write") << QByteArray("func=readRegisters&regAddr=0&valuesCnt=1&func=writeRegisters&regVals=%5B9%5D")
                                          << refused << QList<int>{};
    QTest::newRow("a write, then a read") << QByteArray("func=writeRegisters&regAddr=0&valuesCnt=1&regVals=%5B9%5D&func=readRegisters")
                                          << refused << QList<int>{};
    QTest::newRow("in the query and in the body") << QByteArray("func=readRegisters&regAddr=0&valuesCnt=1|func=writeRegisters&regVals=%5B9%5D")
                                                  << refused << QList<int>{};
    // Naming the same call twice is not a conflict and runs once, reading register 0.
    QTest::newRow("the same call twice") << QByteArray("func=readRegisters&regAddr=0&valuesCnt=1&func=readRegisters")
                                         << QByteArray("[1000]") << QList<int>{3, 0, 1};
}

// A request that names two different calls runs neither.
void tst_VexoProgram::funcGivenTwice()
{
    QFETCH(QByteArray, call);
    QFETCH(QByteArray, reply);
    QFETCH(QList<int>, sent);
    QVERIFY(deviceProgram());
    const QList<QByteArray> parts = call.split('|');
    // With a '|' the call is sent as a POST, the first part as the query and the second as the
    // body; otherwise it is a plain GET.
    const QByteArray body = parts.size() > 1 ? post(m_vexo->port, "/ajax.html?" + parts.at(0), parts.at(1)).body
                                             : get(m_vexo->port, "/ajax.html?" + call).body;
    QCOMPARE(body, reply);
    QCOMPARE(seen(*m_device), sent);
    QCOMPARE(ModbusPeer::ask(*m_device, "GET 0", "VALUE"), QStringList{"1000"});
}

QTEST_GUILESS_MAIN(tst_VexoProgram)
#include "tst_VexoProgram.moc"
