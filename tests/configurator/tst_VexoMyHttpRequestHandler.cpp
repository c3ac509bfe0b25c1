/*
 * Runs MyHttpRequestHandler end to end behind a real HttpListener on a loopback port, sending
 * requests with the get, post and exchange helpers and checking status, headers and bodies.
 * initTestCase builds one StaticFileController, handler and listener for the whole run from a
 * temporary config.ini and docroot. It also starts a Python Modbus peer and writes a fake xdg-open
 * that logs its arguments. Every test talks to that one server, so init restores the two things
 * tests change: PATH, changed by the FTP tests, and the Modbus lock wait, shortened by the
 * busy-engine test.
 */
#include "configurator/MyHttpRequestHandler.h"

#include "../platform/ModbusPeer.h"
#include "../shell/ConverterProcesses.h"
#include "DeviceSearch.h"
#include "HttpListener.h"
#include "PdfConverter.h"
#include "StaticFileController.h"
#include "Updates.h"
#include "VexoHttp.h"
#include "configurator/ModbusEngine.h"

#include <QApplication>
#include <QJsonDocument>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <memory>
#include <signal.h>

using vexo::MyHttpRequestHandler;
using namespace VexoHttp;

// Qt Test case whose slots run in declaration order against the single server set up in
// initTestCase; data-driven slots pair with a _data slot that supplies one row per run.
class tst_VexoMyHttpRequestHandler : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();

    void callPointWithoutACall_data();
    void callPointWithoutACall();
    void fixedReplies();
    void modbusCallsThroughHttp();
    void busyEngineGivesAnEmptyReply();
    void handOverSignals();
    void saveFile_data();
    void saveFile();
    void loadFile();
    void uploadRefusedOnItsHead();
    void openFtp_data();
    void openFtp();
    void openFtpWithoutOpener();
    void staticFiles();
    void pdfFromHtml();
    void runawayPdfPageAnswers500();
    void requestGate_data();
    void requestGate();
    void deviceSearch();
    void updaterCalls();

private:
    // Drops status and headers and keeps only the body of a GET to /ajax.html, so callers compare
    // call results directly.
    QByteArray ajax(const QByteArray &query) { return get(m_port, "/ajax.html?" + query).body; }

    // Temporary home, which becomes the working directory and holds the config home, the www
    // docroot and config.ini.
    QTemporaryDir m_home;
    // Holds only the fake xdg-open and its log, kept apart from m_home so PATH can name this
    // directory without exposing anything else.
    QTemporaryDir m_fakes;
    // Two QSettings objects read the same file because each stays inside its own beginGroup,
    // docroot here and listener in m_listenerSettings.
    std::unique_ptr<QSettings> m_docroot;
    std::unique_ptr<QSettings> m_listenerSettings;
    std::unique_ptr<StaticFileController> m_staticFiles;
    std::unique_ptr<MyHttpRequestHandler> m_handler;
    std::unique_ptr<HttpListener> m_listener;
    // Taken from the listener after it starts, since the port in config.ini is picked at run time.
    quint16 m_port = 0;
    // Python Modbus server whose first ready word is its TCP port.
    PeerProcess m_modbus;
    // PATH as it was at start, so init can undo PATH changes made by earlier tests.
    QByteArray m_path;
};

void tst_VexoMyHttpRequestHandler::initTestCase()
{
    QVERIFY(m_home.isValid() && m_fakes.isValid());
    // Points per-user configuration into the temporary home, so settings written under the
    // organization and application names below stay out of the real user's config.
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_home.filePath("config")));
    QDir::setCurrent(m_home.path());
    QCoreApplication::setOrganizationName("Other");
    QCoreApplication::setApplicationName("Vexo");
    // No pause between Modbus requests, so the engine calls in these tests answer without added
    // delay.
    vexo::ModbusEngine::setRequestPauseMs(0);
    m_path = qgetenv("PATH");

    QVERIFY(QDir(m_home.path()).mkpath("www"));
    QFile index(m_home.filePath("www/index.html"));
    QVERIFY(index.open(QIODevice::WriteOnly));
    index.write("<html>vexo</html>");
    index.close();
    const QString config = m_home.filePath("config.ini");
    QFile file(config);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("[listener]\nhost=127.0.0.1\nport=" + QByteArray::number(TestEnv::freeTcpPort()) + "\n[docroot]\npath=" + QFile::encodeName(m_home.filePath("www")) + "\n");
    file.close();
    m_docroot = std::make_unique<QSettings>(config, QSettings::IniFormat);
    // Both the StaticFileController and the handler read their keys inside this group.
    m_docroot->beginGroup("docroot");
    m_staticFiles = std::make_unique<StaticFileController>(m_docroot.get());
    m_handler = std::make_unique<MyHttpRequestHandler>(m_staticFiles.get(), m_docroot.get());
    m_listenerSettings = std::make_unique<QSettings>(config, QSettings::IniFormat);
    m_listenerSettings->beginGroup("listener");
    m_listener = std::make_unique<HttpListener>(m_listenerSettings.get(), m_handler.get());
    QVERIFY(m_listener->isListening());
    m_port = m_listener->serverPort();

    QFile fake(m_fakes.filePath("xdg-open"));
    QVERIFY(fake.open(QIODevice::WriteOnly));
    // The fake appends its argument count and then each argument on its own line to xdg-open.log
    // beside itself. One address therefore logs exactly two lines, "1" and the address.
    fake.write("#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" >> \"$(dirname \"$0\")/xdg-open.log\"\n");
    fake.close();
    // Without the owner execute bit the PATH lookup could not run the fake.
    fake.setPermissions(fake.permissions() | QFileDevice::ExeOwner);

    // Unit 1 holds registers 0 to 3 with values 10, 11, 12 and 13, which the Modbus test reads and
    // overwrites.
    QVERIFY(m_modbus.startPython(TestEnv::testFile("peers/modbus_server.py"),
                                 {"--table", "{\"1\": {\"hr\": {\"0\": [10, 11, 12, 13]}}}"}));
}

void tst_VexoMyHttpRequestHandler::cleanupTestCase()
{
    // The listener was given a plain pointer to the handler, so it is torn down first and no
    // request can reach a destroyed handler.
    m_listener.reset();
    m_handler.reset();
}

void tst_VexoMyHttpRequestHandler::init()
{
    qputenv("PATH", m_path);
    // Restores the default wait, which busyEngineGivesAnEmptyReply lowers to 300 ms.
    m_handler->setModbusLockWaitMs(MyHttpRequestHandler::ModbusLockWaitMs);
}

void tst_VexoMyHttpRequestHandler::callPointWithoutACall_data()
{
    // Each target either lacks a usable func or names none the handler knows.
    QTest::addColumn<QByteArray>("target");
    QTest::newRow("no func") << QByteArray("/ajax.html");
    QTest::newRow("empty func") << QByteArray("/ajax.html?func=");
    // Function names match case-sensitively, so getPortSettings written with a capital G is no
    // call.
    QTest::newRow("letter case differs") << QByteArray("/ajax.html?func=GetPortSettings");
    QTest::newRow("unknown") << QByteArray("/ajax.html?func=dropTables");
    // A path that merely contains the page name gets the same empty 200 answer, not a 404.
    QTest::newRow("path holding the page name") << QByteArray("/x/ajax.html.bak?func=nothing");
}

void tst_VexoMyHttpRequestHandler::callPointWithoutACall()
{
    QFETCH(QByteArray, target);
    const Reply reply = get(m_port, target);
    QCOMPARE(reply.status, 200);
    QCOMPARE(reply.header("Content-Type"), QByteArray("text/html"));
    QCOMPARE(reply.body, QByteArray());
    // The empty reply carries an explicit zero length rather than relying on the connection
    // closing.
    QCOMPARE(reply.header("Content-Length"), QByteArray("0"));
}

void tst_VexoMyHttpRequestHandler::fixedReplies()
{
    // Only the prefix is compared because the rest of the general info is not fixed here.
    QVERIFY(ajax("func=getGeneralInfo").startsWith("{\"ver\":\"0.3.4\","));
    QCOMPARE(ajax("func=getListOfInstalledModules"), QByteArray("{\"modules\":{}}"));
    // sendEmail without any of its parameters gets the handler's parameter error.
    QCOMPARE(post(m_port, "/ajax.html", "func=sendEmail").body, QByteArray("{\"error\":\"Parameter error!\"}"));
}

void tst_VexoMyHttpRequestHandler::modbusCallsThroughHttp()
{
    // The peer prints its listening port as its first ready word, and the connect form passes it
    // as port_tcp.
    const QByteArray port = m_modbus.readyWords().value(0).toLatin1();
    // Field names such as ipAddres_tcp are written exactly as the handler reads them.
    QCOMPARE(post(m_port, "/ajax.html",
                  "func=connect&connType=tcp&ipAddres_tcp=127.0.0.1&slaveID=1&timeout=1000&port_tcp=" + port)
                 .body,
             QByteArray("{\"ok\":\"Connected with Modbus TCP.\"}"));
    // Reading 3 values from address 1 of the table 10,11,12,13 gives registers 1 to 3, so
    // [11,12,13].
    QCOMPARE(ajax("func=readRegisters&regAddr=1&valuesCnt=3"), QByteArray("[11,12,13]"));
    // regVals is percent-encoded twice: form decoding turns %255B7%252C-1%255D into %5B7%2C-1%5D,
    // and a second decoding gives [7,-1].
    QCOMPARE(post(m_port, "/ajax.html", "func=writeRegisters&regAddr=0&valuesCnt=2&regVals=%255B7%252C-1%255D").body,
             QByteArray("{\"ok\":\"Values successfully sent.\"}"));
    // Asks the peer directly rather than through the handler; -1 lands in a 16-bit register as
    // 65535.
    QCOMPARE(ModbusPeer::ask(m_modbus, "GET 1 hr 0 2", "VALUE"), (QStringList{"7", "65535"}));
    QVERIFY(!QJsonDocument::fromJson(ajax("func=getPortSettings")).isNull());
    QCOMPARE(ajax("func=disconnect"), QByteArray("{\"ok\":\"Disconnected\"}"));
    // After disconnect, engine calls report Not connected instead of reaching the peer.
    QCOMPARE(ajax("func=identifySlave"), QByteArray("{\"error\":\"Not connected\"}"));
}

void tst_VexoMyHttpRequestHandler::busyEngineGivesAnEmptyReply()
{
    // A short wait keeps the six blocked calls below from adding up to long delays.
    m_handler->setModbusLockWaitMs(300);
    // Holding the engine's lock from the test makes every engine call give up after the wait.
    m_handler->modbusLock().lock();
    for (const QByteArray call : {"getPortSettings", "connect", "disconnect", "readRegisters", "writeRegisters",
                                  "identifySlave"}) {
        const Reply reply = get(m_port, "/ajax.html?func=" + call);
        QCOMPARE(reply.status, 200);
        // A call that could not get the lock answers 200 with an empty body, not an error text.
        QCOMPARE(reply.body, QByteArray());
    }
    // Calls without the engine go on meanwhile.
    QCOMPARE(ajax("func=getListOfInstalledModules"), QByteArray("{\"modules\":{}}"));
    // Released before the last check, so the same call now answers normally with a ports object.
    m_handler->modbusLock().unlock();
    QVERIFY(ajax("func=getPortSettings").startsWith("{\"ports\":"));
}

void tst_VexoMyHttpRequestHandler::handOverSignals()
{
    // The call answers what its receiver says: nothing more when the launcher runs (the program
    // then ends), the error of a program that did not start when the program goes on.
    std::atomic<int> admin{0};
    // Atomics because the slot may run on the thread that serves the request.
    std::atomic<int> update{0};
    std::atomic<bool> runs{true};
    QObject receiver;
    // A direct connection runs the slot before the emit returns, so the handler sees *started
    // already set.
    connect(m_handler.get(), &MyHttpRequestHandler::restartAppAsAdmin, &receiver,
            [&](bool *started) { ++admin; *started = runs; }, Qt::DirectConnection);
    connect(m_handler.get(), &MyHttpRequestHandler::runAutoUpdate, &receiver,
            [&](bool *started) { ++update; *started = runs; }, Qt::DirectConnection);
    // While the receiver reports the launcher started, the call answers with an empty body.
    QCOMPARE(ajax("func=runAsAdministrator"), QByteArray());
    QCOMPARE(admin.load(), 1);
    QCOMPARE(ajax("func=runAutoUpdate"), QByteArray());
    QCOMPARE(update.load(), 1);
    // Now the receiver reports failure, and each call answers with an error naming the program
    // that did not start.
    runs = false;
    QCOMPARE(ajax("func=runAsAdministrator"), QByteArray("{\"error\":\"Unable to start Vexo_admin!\"}"));
    QCOMPARE(ajax("func=runAutoUpdate"), QByteArray("{\"error\":\"Unable to start Vexo_setup!\"}"));
    QCOMPARE(admin.load(), 2);
    QCOMPARE(update.load(), 2);
}

void tst_VexoMyHttpRequestHandler::saveFile_data()
{
    // The headers column is empty in every row, and the type column is too, so Content-type goes
    // unchecked here.
    QTest::addColumn<QByteArray>("form");
    QTest::addColumn<QByteArray>("headers");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("disposition");
    QTest::addColumn<QByteArray>("type");
    QTest::addColumn<QByteArray>("body");

    // fileContent is form-decoded once, so x%3Dy%0Az comes back as x=y, a line feed and z; the
    // name with its blank goes into the disposition unquoted.
    QTest::newRow("content back as a download") << QByteArray("filename=a b.txt&fileContent=x%3Dy%0Az") << QByteArray()
                                               << 200 << QByteArray("attachment; filename=a b.txt") << QByteArray()
                                               << QByteArray("x=y\nz");
    // Only a lower-case .pdf name is converted (see pdfFromHtml); REPORT.PDF comes back as the
    // HTML it was sent.
    QTest::newRow("capital PDF is no PDF") << QByteArray("filename=REPORT.PDF&fileContent=<p>hi</p>") << QByteArray()
                                           << 200 << QByteArray("attachment; filename=REPORT.PDF") << QByteArray()
                                           << QByteArray("<p>hi</p>");
    // Each of the two fields is required; either one alone gets 400 and no disposition.
    QTest::newRow("only filename") << QByteArray("filename=a.txt") << QByteArray() << 400 << QByteArray() << QByteArray()
                                   << QByteArray();
    QTest::newRow("only content") << QByteArray("fileContent=a") << QByteArray() << 400 << QByteArray() << QByteArray()
                                  << QByteArray();
    // This and the next two rows: a name holding a line feed, a carriage return or a zero byte is
    // refused with 400 before it can reach the Content-Disposition header.
    QTest::newRow("line feed in the name") << QByteArray("filename=a%0Ab.html&fileContent=<script>1</script>")
                                           << QByteArray() << 400 << QByteArray() << QByteArray() << QByteArray();
    QTest::newRow("carriage return in the name") << QByteArray("filename=a%0D.html&fileContent=<b>x</b>") << QByteArray()
                                                 << 400 << QByteArray() << QByteArray() << QByteArray();
    QTest::newRow("zero byte in the name") << QByteArray("filename=a%00.html&fileContent=<b>x</b>") << QByteArray() << 400
                                           << QByteArray() << QByteArray() << QByteArray();
}

void tst_VexoMyHttpRequestHandler::saveFile()
{
    QFETCH(QByteArray, form);
    QFETCH(QByteArray, headers);
    QFETCH(int, status);
    QFETCH(QByteArray, disposition);
    QFETCH(QByteArray, type);
    QFETCH(QByteArray, body);
    const Reply reply = post(m_port, "/saveFile.html", form, headers);
    QCOMPARE(reply.status, status);
    QCOMPARE(reply.header("Content-Disposition"), disposition);
    QCOMPARE(reply.body, body);
    // Rows leave type empty when the content type is not part of the expectation.
    if (!type.isEmpty())
        QCOMPARE(reply.header("Content-type"), type);
}

void tst_VexoMyHttpRequestHandler::loadFile()
{
    const QByteArray boundary = "b0undary";
    // A one-part multipart body; the trailing CRLF before the closing boundary belongs to the
    // framing, not the file, and \x01 shows that other bytes pass through unchanged.
    const QByteArray body = "--" + boundary +
                            "\r\nContent-Disposition: form-data; name=\"uploadedfile\"; filename=\"cfg.txt\"\r\n"
                            "Content-Type: application/octet-stream\r\n\r\nline 1\r\nline 2\x01\r\n--" +
                            boundary + "--\r\n";
    const Reply reply = exchange(m_port, "POST", "/loadFile.html",
                                 "Content-Type: multipart/form-data; boundary=" + boundary + "\r\n", body);
    QCOMPARE(reply.status, 200);
    QCOMPARE(reply.header("Content-type"), QByteArray("text/plain"));
    // The file's bytes come back as plain text, ending at the byte before that framing CRLF.
    QCOMPARE(reply.body, QByteArray("line 1\r\nline 2\x01"));
    // A urlencoded form is not a multipart upload, so the field is not taken as a file and the
    // reply is 400 with no body.
    const Reply missing = post(m_port, "/loadFile.html", "uploadedfile=x");
    QCOMPARE(missing.status, 400);
    QCOMPARE(missing.body, QByteArray());
}

void tst_VexoMyHttpRequestHandler::openFtp_data()
{
    QTest::addColumn<QByteArray>("address");
    // The argument is the exact string the fake xdg-open must receive as its only argument.
    QTest::addColumn<QByteArray>("argument"); // empty: nothing may start
    QTest::newRow("missing") << QByteArray() << QByteArray();
    QTest::newRow("empty") << QByteArray("address=") << QByteArray();
    QTest::newRow("ftp with host") << QByteArray("address=ftp%3A%2F%2F10.0.0.5%2Fdir") << QByteArray("ftp://10.0.0.5/dir");
    QTest::newRow("ftp with user") << QByteArray("address=ftp://user@example.com") << QByteArray("ftp://user@example.com");
    QTest::newRow("blank in the path") << QByteArray("address=ftp%3A%2F%2Fhost%2FMy%20Files")
                                       << QByteArray("ftp://host/My Files");
    // The handler decodes the address a second time, as the page encodes it twice: %253A becomes
    // %3A and then a colon.
    QTest::newRow("encoded twice, as the page sends it") << QByteArray("address=ftp%253A%252F%252Fhost%252FMy%2520Files")
                                                         << QByteArray("ftp://host/My Files");
    QTest::newRow("percent sign as the path") << QByteArray("address=ftp%3A%2F%2Fhost%2F%25") << QByteArray("ftp://host/%");
    // A percent sign followed by no valid hex pair survives the second decoding unchanged.
    QTest::newRow("percent sign before a letter") << QByteArray("address=ftp%3A%2F%2Fhost%2F%25zz%20a")
                                                  << QByteArray("ftp://host/%zz a");
    QTest::newRow("shell characters stay one argument")
        << QByteArray("address=ftp%3A%2F%2Fhost:21%2Fa%3Btouch%20x%20%24(id)%20%60id%60%20%26%7C%3E%27%22")
        << QByteArray("ftp://host:21/a;touch x $(id) `id` &|>'\"");
    QTest::newRow("upper-case scheme") << QByteArray("address=FTP%3A%2F%2Fhost%2Fa%20b") << QByteArray("FTP://host/a b");
    // The first decoding leaves %00, and the second turns it into a zero character, which is
    // refused.
    QTest::newRow("zero character") << QByteArray("address=ftp%3A%2F%2Fhost%2Fa%2500b") << QByteArray();
    // From here on each row lacks a host, has a blank in the host, drops the slashes, uses another
    // scheme or is no address, and nothing may start.
    QTest::newRow("ftp without host") << QByteArray("address=ftp%3A%2F%2F%2Fetc") << QByteArray();
    QTest::newRow("ftp with only a user") << QByteArray("address=ftp%3A%2F%2Fuser%40%2Fetc") << QByteArray();
    QTest::newRow("blank in the host") << QByteArray("address=ftp%3A%2F%2Fmy%20host%2Fa") << QByteArray();
    QTest::newRow("ftp without slashes") << QByteArray("address=ftp%3Ahost%2Fa") << QByteArray();
    QTest::newRow("a file") << QByteArray("address=file%3A%2F%2F%2Fetc%2Fpasswd") << QByteArray();
    QTest::newRow("a web page") << QByteArray("address=http://example.com") << QByteArray();
    QTest::newRow("an option") << QByteArray("address=--help") << QByteArray();
    QTest::newRow("a program") << QByteArray("address=%2Fusr%2Fbin%2Fxterm") << QByteArray();
}

void tst_VexoMyHttpRequestHandler::openFtp()
{
    QFETCH(QByteArray, address);
    QFETCH(QByteArray, argument);
    const bool opened = !argument.isEmpty();
    const QString log = m_fakes.filePath("xdg-open.log");
    // Removing the log keeps lines from an earlier row from counting.
    QFile::remove(log);
    // The fake directory comes first, so its xdg-open is found before any real one.
    qputenv("PATH", QFile::encodeName(m_fakes.path()) + ':' + m_path);
    QCOMPARE(post(m_port, "/ajax.html", "func=openFtpInExplorer&" + address).body,
             opened ? QByteArray("{\"ok\":\"FTP opened\"}") : QByteArray("{\"error\":\"Parameter error!\"}"));
    if (opened) {
        auto contents = [&log] {
            QFile file(log);
            return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
        };
        // Polls because the opener runs apart from the request and may write after the reply
        // arrives.
        QTRY_COMPARE(contents().count('\n'), 2);
        const QList<QByteArray> lines = contents().split('\n');
        QCOMPARE(lines.value(0), QByteArray("1"));
        QCOMPARE(lines.value(1), argument);
    } else {
        // A short pause gives a wrongly started opener time to write its log before the check.
        QTest::qWait(50);
        QVERIFY(!QFile::exists(log));
    }
}

// The address is fine but nothing on PATH can open it: the call says so rather than that it
// opened the address.
void tst_VexoMyHttpRequestHandler::openFtpWithoutOpener()
{
    // m_home holds no xdg-open, so the lookup fails even though the address is valid.
    qputenv("PATH", QFile::encodeName(m_home.path()));
    QCOMPARE(post(m_port, "/ajax.html", "func=openFtpInExplorer&address=ftp%3A%2F%2F10.0.0.5%2Fdir").body,
             QByteArray("{\"error\":\"Unable to start xdg-open!\"}"));
}

void tst_VexoMyHttpRequestHandler::staticFiles()
{
    const Reply reply = get(m_port, "/index.html");
    QCOMPARE(reply.status, 200);
    QCOMPARE(reply.body, QByteArray("<html>vexo</html>"));
    // A name not under the docroot gets 404.
    QCOMPARE(get(m_port, "/none.html").status, 404);
}

void tst_VexoMyHttpRequestHandler::pdfFromHtml()
{
    const Reply reply = post(m_port, "/saveFile.html", "filename=report.pdf&fileContent=%3Ch1%3EReport%3C%2Fh1%3E");
    QCOMPARE(reply.status, 200);
    QCOMPARE(reply.header("Content-Disposition"), QByteArray("attachment; filename=report.pdf"));
    QCOMPARE(reply.header("Content-type"), QByteArray("application/pdf"));
    // A PDF file begins with %PDF-, so the body is converted output and not the HTML.
    QVERIFY(reply.body.startsWith("%PDF-"));
}

void tst_VexoMyHttpRequestHandler::runawayPdfPageAnswers500()
{
    const int limit = 3000;
    PdfConverter::setTimeLimitMs(limit);
    const qint64 self = QCoreApplication::applicationPid();
    Reply reply;
    QElapsedTimer clock;
    // Records the converter processes of this program seen while the request is in flight.
    const QSet<qint64> running = ConverterProcesses::runningDuring(self, [&] {
        clock.start();
        // The client waits 20 s past the limit, so a reply that comes late is measured rather than
        // cut off.
        reply = exchange(m_port, "POST", "/saveFile.html", "Content-Type: application/x-www-form-urlencoded\r\n",
                         "filename=deep.pdf&fileContent=" + ConverterProcesses::nestedTables().toPercentEncoding(),
                         limit + 20000);
    });
    const qint64 took = clock.elapsed();
    PdfConverter::setTimeLimitMs(PdfConverter::DefaultTimeLimitMs);
    // An empty string means the request ended in time, allowing 10 s past the limit, with the
    // expected kind of reply; any other text is the failure message.
    const QString stop = ConverterProcesses::notStopped(reply.status, reply.body, took, limit + 10000, running);
    QVERIFY2(stop.isEmpty(), qPrintable(stop));
    // No converter process of this program may still run after the reply.
    QVERIFY(!ConverterProcesses::anyRunning(self));
    // The next report converts as ever.
    const Reply report = post(m_port, "/saveFile.html", "filename=report.pdf&fileContent=%3Cp%3EReport%2042%3C%2Fp%3E");
    QCOMPARE(report.status, 200);
    QTemporaryDir dir;
    QFile file(dir.filePath("report.pdf"));
    QVERIFY(file.open(QIODevice::WriteOnly) && file.write(report.body) == report.body.size());
    file.close();
    int code = 0;
    // pdftotext writes the text to standard output, which must contain the paragraph.
    QVERIFY(TestEnv::runTool("pdftotext", {file.fileName(), "-"}, {}, 20000, &code).contains("Report 42"));
}

void tst_VexoMyHttpRequestHandler::uploadRefusedOnItsHead()
{
    // A client that waits for "100 Continue" before it sends its body learns on the head alone
    // that a foreign page's upload is refused: the body is never asked for.
    const Reply reply = exchange(m_port, "POST", "/loadFile.html",
                                 "Expect: 100-continue\r\nSec-Fetch-Site: cross-site\r\n"
                                 "Content-Type: multipart/form-data; boundary=b0und\r\nContent-Length: 100000\r\n",
                                 QByteArray(), 5000);
    // The head asks for 100 Continue and announces 100000 bytes, but no body is ever sent; the 403
    // must come from the head alone.
    QCOMPARE(reply.status, 403);
    QVERIFY(!reply.head.contains("100 Continue"));
    QCOMPARE(reply.body, QByteArray("403 forbidden"));
}

void tst_VexoMyHttpRequestHandler::requestGate_data()
{
    QTest::addColumn<QByteArray>("target");
    QTest::addColumn<QByteArray>("headers");
    QTest::addColumn<int>("status");
    // One engine-free call, one save request and the own origin; the origin uses m_port, already
    // set by initTestCase when data rows are built.
    const QByteArray call = "/ajax.html?func=getGeneralInfo";
    const QByteArray save = "/saveFile.html?filename=a.txt&fileContent=x";
    const QByteArray own = "http://127.0.0.1:" + QByteArray::number(m_port);
    QTest::newRow("call, same origin") << call << "Origin: " + own + "\r\n" << 200;
    QTest::newRow("call, foreign origin") << call << QByteArray("Origin: http://evil.example\r\n") << 403;
    QTest::newRow("call, null origin") << call << QByteArray("Origin: null\r\n") << 403;
    QTest::newRow("call, cross-site fetch") << call << QByteArray("Sec-Fetch-Site: cross-site\r\n") << 403;
    QTest::newRow("call, foreign referer") << call << QByteArray("Referer: http://evil.example/x.html\r\n") << 403;
    QTest::newRow("save page, foreign origin") << save << QByteArray("Origin: http://evil.example\r\n") << 403;
    QTest::newRow("load page, cross-site fetch") << QByteArray("/loadFile.html") << QByteArray("Sec-Fetch-Site: cross-site\r\n")
                                                 << 403;
    // Static files still answer a cross-site fetch; only a Host name that is not a loopback name
    // refuses them.
    QTest::newRow("static file, cross-site fetch") << QByteArray("/index.html") << QByteArray("Sec-Fetch-Site: cross-site\r\n")
                                                   << 200;
    // X-Host is only a marker for requestGate, which sends that row by hand.
    QTest::newRow("static file, foreign host") << QByteArray("/index.html") << QByteArray("X-Host: rebinding\r\n") << 403;
}

void tst_VexoMyHttpRequestHandler::requestGate()
{
    QFETCH(QByteArray, target);
    QFETCH(QByteArray, headers);
    QFETCH(int, status);
    // Counts runAutoUpdate emissions, so a refused hand-over call can be shown to do nothing.
    std::atomic<int> updates{0};
    QObject receiver;
    connect(m_handler.get(), &MyHttpRequestHandler::runAutoUpdate, &receiver, [&updates](bool *) { ++updates; },
            Qt::DirectConnection);
    Reply reply;
    // A raw socket lets this row send a Host header of its own choosing.
    if (headers.startsWith("X-Host")) {
        // Only the Host header differs: a name that is no loopback name.
        QTcpSocket socket;
        socket.connectToHost(QStringLiteral("127.0.0.1"), m_port);
        QVERIFY(socket.waitForConnected(5000));
        socket.write("GET " + target + " HTTP/1.1\r\nHost: rebind.example:" + QByteArray::number(m_port) +
                     "\r\nConnection: close\r\n\r\n");
        QByteArray raw;
        // Reads until the head is complete and the server has closed the connection, as
        // Connection: close asks.
        QTRY_VERIFY((raw += socket.readAll()).contains("\r\n\r\n") && socket.state() == QAbstractSocket::UnconnectedState);
        // The status code sits after the 9 bytes of "HTTP/1.1 ", so "HTTP/1.1 403 Forbidden" gives
        // 403.
        reply.status = raw.mid(9, 3).toInt();
        reply.body = raw.mid(raw.indexOf("\r\n\r\n") + 4);
    } else {
        reply = get(m_port, target, headers);
    }
    QCOMPARE(reply.status, status);
    if (status == 403)
        QCOMPARE(reply.body, QByteArray("403 forbidden"));
    // A refused hand-over call changes nothing.
    if (status == 403 && target.startsWith("/ajax.html")) {
        // The same headers on a hand-over call are refused too, and the receiver is never reached.
        QCOMPARE(get(m_port, "/ajax.html?func=runAutoUpdate", headers).status, 403);
        QCOMPARE(updates.load(), 0);
    }
}

void tst_VexoMyHttpRequestHandler::deviceSearch()
{
    QTemporaryDir dir;
    QFile helper(dir.filePath("Pellaris"));
    QVERIFY(helper.open(QIODevice::WriteOnly));
    // The helper logs its process id and then execs sleep, so the logged id stays the id of the
    // running helper.
    helper.write("#!/bin/sh\necho $$ >> \"$(dirname \"$0\")/helper.log\"\nexec sleep 300\n");
    helper.close();
    helper.setPermissions(helper.permissions() | QFileDevice::ExeOwner);
    PeerProcess responder;
    // The responder answers the search datagram with newline-separated name, MAC, port and Modbus
    // id.
    QVERIFY(responder.startPython(TestEnv::testFile("peers/udp_responder.py"),
                                  {"--reply", "Meter\\n00:11:22:33:44:55\\n502\\n7\\n"}));
    DeviceFinder::Target target;
    target.address = QHostAddress(QHostAddress::LocalHost);
    // Like the Modbus peer, the responder prints its UDP port as its first ready word.
    target.port = quint16(responder.readyWords().value(0).toUInt());
    target.helper = helper.fileName();
    m_handler->deviceSearch()->setTarget(target);

    // Before any search, the results call answers with an empty body.
    QCOMPARE(get(m_port, "/ajax.html?func=getSearchedDevices").body, QByteArray());
    QCOMPARE(get(m_port, "/ajax.html?func=startSearchingDevices").body, QByteArray("ok"));
    auto pids = [&dir] {
        QFile log(dir.filePath("helper.log"));
        return log.open(QIODevice::ReadOnly) ? log.readAll().split('\n') : QList<QByteArray>();
    };
    // One logged line splits into two items, the id and an empty tail, so 2 means one helper has
    // started.
    QTRY_COMPARE(pids().size(), 2);
    const qint64 first = pids().value(0).toLongLong();
    // A new search ends the previous one and its helper.
    QCOMPARE(get(m_port, "/ajax.html?func=startSearchingDevices").body, QByteArray("ok"));
    QTRY_COMPARE(pids().size(), 3);
    // kill with signal 0 fails once the first helper's process is gone.
    QTRY_VERIFY(::kill(pid_t(first), 0) != 0);
    // Waits until the reply datagram has been read before asking for results.
    QTRY_VERIFY(m_handler->deviceSearch()->datagramsRead() >= 1);
    // The responder's fields map to name, mac, port and modbusid, and the ip is the sender's
    // address.
    QCOMPARE(get(m_port, "/ajax.html?func=getSearchedDevices").body,
             QByteArray("[{\"name\":\"Meter\",\"ip\":\"127.0.0.1\",\"port\":\"502\",\"mac\":\"00:11:22:33:44:55\","
                        "\"modbusid\":\"7\"}]"));
    // After the results are read, the second helper ends too, and a further query answers empty.
    QTRY_VERIFY(::kill(pid_t(pids().value(1).toLongLong()), 0) != 0);
    QCOMPARE(get(m_port, "/ajax.html?func=getSearchedDevices").body, QByteArray());
}

void tst_VexoMyHttpRequestHandler::updaterCalls()
{
    // Without an update server the updater answers with its own texts; the handler passes them on.
    const QByteArray status = ajax("func=getUpdateStatus");
    // The reply over HTTP must equal what the updater itself returns.
    QCOMPARE(status, m_handler->updates()->getUpdateStatus());
    // json is an empty object, %7B%7D; only a non-empty answer is required.
    QVERIFY(!post(m_port, "/ajax.html", "func=check4Updates&json=%7B%7D").body.isEmpty());
    QVERIFY(!post(m_port, "/ajax.html", "func=startUpdating").body.isEmpty());
}

// The handler served in-process converts in converter processes of this test program.
CONVERTER_TEST_MAIN(tst_VexoMyHttpRequestHandler)
#include "tst_VexoMyHttpRequestHandler.moc"
