// The request gate of the real program as users meet it: headless Chromium following links and
// running pages of another site (a Python server reached as "localhost") and of the program's
// own; a real nginx in front of the program, passing Host, and ending TLS; TLS files that cannot
// be used; and the shapes of requests that HTTP allows, sent raw. Everything on loopback.

#include "ShellFixture.h"

#include "PeerProcess.h"

#include <QTcpSocket>

#include <memory>

using namespace ShellFixture;

namespace {

// Sends the bytes and collects the reply until the program closes the connection.
QByteArray exchange(const QString &address, quint16 port, const QByteArray &request)
{
    // Returns an empty array when no connection is made within 5 s, which the closed-port tests
    // rely on. The request should carry "Connection: close" or be HTTP/1.0, because the loop only
    // ends early once the program drops the connection.
    QTcpSocket socket;
    socket.connectToHost(address, port);
    if (!socket.waitForConnected(5000))
        return QByteArray();
    socket.write(request);
    QByteArray reply;
    QElapsedTimer clock;
    clock.start();
    // Polls in 200 ms steps for at most 20 s. Bytes that arrive together with the close are picked
    // up by the final readAll after the loop.
    while (socket.state() == QAbstractSocket::ConnectedState && clock.elapsed() < 20000) {
        socket.waitForReadyRead(200);
        reply += socket.readAll();
    }
    return reply + socket.readAll();
}

// "HTTP/1.x " is nine characters, so the three digits at offset 9 are the status. A reply that is
// empty or not HTTP gives 0.
int statusOf(const QByteArray &reply) { return reply.startsWith("HTTP/1.") ? reply.mid(9, 3).toInt() : 0; }

// The body is everything after the first blank line. A chunked body is joined back into plain
// bytes so that it can be compared with an expected text.
QByteArray bodyOf(const QByteArray &reply)
{
    const int end = reply.indexOf("\r\n\r\n");
    QByteArray body = end < 0 ? QByteArray() : reply.mid(end + 4);
    // Headers are lowercased first so the chunked check works in any letter case. When there is no
    // blank line, end is -1 and the body is already empty.
    if (reply.left(end).toLower().contains("transfer-encoding: chunked")) {
        QByteArray plain;
        int at = 0;
        // Example: "5\r\nhello\r\n0\r\n\r\n" reads size 5 at 0, adds "hello" and jumps to 1+2+5+2
        // = 10. There it reads size 0 and stops, leaving "hello".
        while (at < body.size()) {
            const int lineEnd = body.indexOf("\r\n", at);
            const int size = body.mid(at, lineEnd - at).toInt(nullptr, 16);
            if (lineEnd < 0 || size <= 0)
                break;
            plain += body.mid(lineEnd + 2, size);
            // Skips the size line's CRLF, the chunk data and the CRLF that closes the chunk.
            at = lineEnd + 2 + size + 2;
        }
        body = plain;
    }
    return body;
}

// The document that headless Chromium shows once the page at url has run (links followed,
// forms sent, scripts ended).
QByteArray chromiumDom(const QString &url)
{
    // A fresh profile directory for each run, so no cookies or cache carry over between rows.
    QTemporaryDir profile;
    QProcess chromium;
    // --virtual-time-budget lets the page's navigations and scripts run to their end before
    // --dump-dom prints the final document on stdout.
    chromium.start(QStringLiteral("/usr/bin/chromium"),
                   {QStringLiteral("--headless"), QStringLiteral("--no-sandbox"), QStringLiteral("--disable-gpu"),
                    QStringLiteral("--no-first-run"), QStringLiteral("--disable-background-networking"),
                    QStringLiteral("--disable-component-update"), QStringLiteral("--disable-sync"),
                    QStringLiteral("--user-data-dir=") + profile.path(), QStringLiteral("--virtual-time-budget=5000"),
                    QStringLiteral("--dump-dom"), url});
    // A browser that hangs is killed after 90 s. Whatever it printed by then is returned, and the
    // caller's contains check then fails with that text.
    if (!chromium.waitForFinished(90000)) {
        chromium.kill();
        chromium.waitForFinished(5000);
    }
    return chromium.readAllStandardOutput();
}

// Starts a program that serves on a port and waits until the port takes connections.
bool waitForPort(QProcess &process, quint16 port)
{
    // The process must already be started. This tries up to 200 times, each with a 100 ms connect
    // and a 50 ms wait for an exit, so about 30 s at most.
    for (int i = 0; i < 200; ++i) {
        QTcpSocket probe;
        probe.connectToHost(QStringLiteral("127.0.0.1"), port);
        if (probe.waitForConnected(100))
            return true;
        // Gives up at once when the process has ended, for example on a bad nginx configuration,
        // so the caller can show its output.
        if (process.state() == QProcess::NotRunning || process.waitForFinished(50))
            return false;
    }
    return false;
}

// The login switched on through the settings call, as the installation's first user does it.
bool switchLoginOn(Installation &app)
{
    // Sent with no credentials because login is still off at this point. Only the exact success
    // body counts as done.
    return curl(app.url(QStringLiteral("ajax.html?func=cfg_saveSetting&modbusPollInterval=5000&modbusIterDelay=10&"
                                       "defaultAppState=0&sessionEnabled=1")))
               .body == "{\"success\":true}";
}

} // namespace

// Each test installs and runs its own copy of the program on loopback. The only exception is
// requestShapes, whose rows share one.
class tst_RequestGateDeployed : public QObject
{
    Q_OBJECT
private slots:
    void linkFromAnotherSite_data();
    void linkFromAnotherSite();
    void pageQueryWithUnencodedCharacters_data();
    void pageQueryWithUnencodedCharacters();
    void behindNginx_data();
    void behindNginx();
    void unusableTlsFilesKeepThePortClosed_data();
    void unusableTlsFilesKeepThePortClosed();
    void configurationProgramKeepsThePortClosedToo();
    void requestShapes_data();
    void requestShapes();
    void everyAddressOfBothFamilies();

private:
    // The program shared by all rows of requestShapes. It is created on the first row and lives as
    // long as the test object.
    std::unique_ptr<Installation> m_shapes;
};

void tst_RequestGateDeployed::linkFromAnotherSite_data()
{
    QTest::addColumn<bool>("loginOn");
    // The foreign page's body; %1 is the program's address ("http://127.0.0.1:<port>/").
    QTest::addColumn<QString>("page");
    // What the browser shows at the end.
    QTest::addColumn<QByteArray>("shown");
    // A user that the page tried to add, who must not exist.
    QTest::addColumn<QString>("intruder");
    // The two-argument arg below replaces %1 with the text "%1" and %2 with the path in one pass.
    // The program's address is left to be filled in later by linkFromAnotherSite.
    const QString link = QStringLiteral("<a id=\"go\" href=\"%1%2\">go</a>"
                                        "<script>document.getElementById('go').click();</script>");
    // In the dumped document, the login page is recognised by this text.
    const QByteArray loginPage = "login page";
    // The refusal body that the gate sends.
    const QByteArray refused = "403 forbidden";
    // Top-level navigations that only show a page load from any site; with the login on, each
    // ends on the login page.
    QTest::newRow("link to the start page") << true << link.arg(QStringLiteral("%1"), QStringLiteral("index.html"))
                                            << loginPage << QString();
    QTest::newRow("link to a page") << true << link.arg(QStringLiteral("%1"), QStringLiteral("root/home.html"))
                                    << loginPage << QString();
    // Even the login page itself must still load from a foreign link.
    QTest::newRow("link to the login page") << true << link.arg(QStringLiteral("%1"), QStringLiteral("login.html"))
                                            << loginPage << QString();
    // With login off, the same link must show the page itself.
    QTest::newRow("link to a page, login off") << false << link.arg(QStringLiteral("%1"), QStringLiteral("root/home.html"))
                                               << QByteArray("home page") << QString();
    // What acts stays refused.
    QTest::newRow("login with credentials by a link")
        << true << link.arg(QStringLiteral("%1"), QStringLiteral("login.html?username=Admin&amp;password="))
        << refused << QString();
    // The form posts the default account with an empty password. Refused means no session is made
    // by a foreign page.
    QTest::newRow("login with credentials by a form")
        << true
        << QStringLiteral("<form id=\"f\" method=\"post\" action=\"%1login.html\"><input name=\"username\" value=\"Admin\">"
                          "<input name=\"password\" value=\"\"></form><script>document.getElementById('f').submit();</script>")
        << refused << QString();
    // Logging out is an action too, so a foreign link cannot end a session either.
    QTest::newRow("logout by a link") << true << link.arg(QStringLiteral("%1"), QStringLiteral("login.html?logout=1"))
                                      << refused << QString();
    // The ampersands are written as &amp; because they sit inside an HTML attribute. Login is off,
    // so only the gate's cross-site check can refuse the call.
    QTest::newRow("call by a link")
        << false << link.arg(QStringLiteral("%1"), QStringLiteral("ajax.html?func=cfg_addNewUser&amp;username=linked&amp;permissions=255"))
        << refused << QStringLiteral("linked");
    // Inside a script the ampersands stay raw. With mode no-cors the page cannot read the answer
    // and marks "sent" in any case, so the real check is that the user does not exist afterwards.
    QTest::newRow("call by a script")
        << false
        << QStringLiteral("<script>fetch('%1ajax.html?func=cfg_addNewUser&username=fetched&permissions=255', {mode: 'no-cors'})"
                          ".then(() => document.body.setAttribute('data-result', 'sent'));</script>")
        << QByteArray("data-result=\"sent\"") << QStringLiteral("fetched");
    // A page of another site cannot pose as the proxy: the header takes a CORS preflight,
    // which the program never grants, so the call itself is never sent.
    QTest::newRow("call by a script with X-Forwarded-Proto")
        << false
        << QStringLiteral("<script>fetch('%1ajax.html?func=cfg_addNewUser&username=forwarded&permissions=255',"
                          " {headers: {'X-Forwarded-Proto': 'http'}})"
                          ".then(r => document.body.setAttribute('data-result', 'sent ' + r.status),"
                          " () => document.body.setAttribute('data-result', 'blocked'));</script>")
        << QByteArray("data-result=\"blocked\"") << QStringLiteral("forwarded");
    // A download of the configuration is refused to a foreign link, with login off too.
    QTest::newRow("export by a link") << false << link.arg(QStringLiteral("%1"), QStringLiteral("exportConfig.html"))
                                      << refused << QString();
}

// A page of another origin (a Python server reached as "localhost") sends the browser to the
// program on 127.0.0.1.
void tst_RequestGateDeployed::linkFromAnotherSite()
{
    // When intruder is empty, the row makes no database check.
    QFETCH(bool, loginOn);
    QFETCH(QString, page);
    QFETCH(QByteArray, shown);
    QFETCH(QString, intruder);
    Installation app;
    QVERIFY(app.install());
    // The first call gives the program its options and must succeed before anything else runs.
    QVERIFY(app.start({QStringLiteral("-r")}));
    if (loginOn)
        QVERIFY(switchLoginOn(app));

    // The foreign page is written with the program's address filled in for %1 and served from this
    // temporary folder.
    QTemporaryDir site;
    QVERIFY(writeFile(site.filePath(QStringLiteral("foreign.html")),
                      "<!DOCTYPE html><html><body>" + page.arg(app.url(QString())).toUtf8() + "</body></html>"));
    const quint16 sitePort = TestEnv::freeTcpPort();
    PeerProcess foreign;
    // -u keeps Python's output unbuffered, so the "Serving HTTP" line appears as soon as the
    // server listens.
    QVERIFY(foreign.start(TestEnv::python(),
                          {QStringLiteral("-u"), QStringLiteral("-m"), QStringLiteral("http.server"),
                           QString::number(sitePort), QStringLiteral("--bind"), QStringLiteral("127.0.0.1"),
                           QStringLiteral("--directory"), site.path()},
                          20000, "Serving HTTP"));

    const QByteArray dom = chromiumDom(QStringLiteral("http://localhost:%1/foreign.html").arg(sitePort));
    // On failure the whole dumped document is shown.
    QVERIFY2(dom.contains(shown), dom.constData());
    if (!intruder.isEmpty()) {
        // The database tool's answer is the count followed by a newline.
        QCOMPARE(app.sql(QStringLiteral("SELECT count(*) FROM Users WHERE username = '%1';").arg(intruder)),
                 QByteArray("0\n"));
    }
    QCOMPARE(app.stop(), 0);
}

void tst_RequestGateDeployed::pageQueryWithUnencodedCharacters_data()
{
    QTest::addColumn<QString>("query");
    // One row per character, named by it. For example, "|" gives the query "x=1|2".
    for (const char *c : {"|", "^", "`", "{", "}"})
        QTest::newRow(c) << QStringLiteral("x=1") + QLatin1String(c) + QStringLiteral("2");
    QTest::newRow("all of them") << QStringLiteral("a={|}&b=^`");
}

// A page of the program whose address holds characters that Chromium leaves unencoded in the
// Referer calls the program.
void tst_RequestGateDeployed::pageQueryWithUnencodedCharacters()
{
    QFETCH(QString, query);
    Installation app;
    QVERIFY(app.install());
    // The page is written into the document root before the program starts. It makes two
    // same-origin calls and writes their status into body attributes that the dumped document
    // shows.
    QVERIFY(writeFile(app.path(QStringLiteral("www/root/calls.html")),
                      "<!DOCTYPE html><html><body><script>"
                      "fetch('/ajax.html?func=getAppState').then(r => r.text().then(t =>"
                      " document.body.setAttribute('data-call', r.status + ' ' + t)));"
                      "fetch('/exportConfig.html').then(r => document.body.setAttribute('data-export', r.status));"
                      "</script></body></html>"));
    QVERIFY(app.start({QStringLiteral("-r")}));
    // A direct call must work first, so a failing row points at the Referer the browser sends and
    // not at the call itself.
    const Reply direct = curl(app.url(QStringLiteral("ajax.html?func=getAppState")));
    QCOMPARE(direct.status, 200);

    // The raw characters go into the page address, and from there into the Referer of both calls.
    const QByteArray dom = chromiumDom(app.url(QStringLiteral("root/calls.html?")) + query);
    // Only the start of the attribute is matched, because the call's text follows the status.
    QVERIFY2(dom.contains("data-call=\"200 "), dom.constData());
    QVERIFY2(dom.contains("data-export=\"200\""), dom.constData());
    QCOMPARE(app.stop(), 0);
}

void tst_RequestGateDeployed::behindNginx_data()
{
    QTest::addColumn<bool>("endsTls");
    QTest::newRow("plain, Host passed") << false;
    QTest::newRow("TLS ended by nginx") << true;
}

// nginx in front of the program, configured as the README shows: each step a browser takes
// through it gets what the same step gets directly.
void tst_RequestGateDeployed::behindNginx()
{
    QFETCH(bool, endsTls);
    Installation app;
    QVERIFY(app.install());
    // As in linkFromAnotherSite, this call must succeed before anything else runs.
    QVERIFY(app.start({QStringLiteral("-r")}));
    // Login is on here, so every step below runs with a session.
    QVERIFY(switchLoginOn(app));
    // Archived values for the CSV file.
    app.sql(QStringLiteral(
        "INSERT INTO Devices (idDevices, name, ModbusId, connectionType, idOfConnection, isActive) VALUES (7, 'csv', 1, 'tcp', 1, 0);"
        "INSERT INTO ConfiguredParameters (idParameters, idDevice, regAddr, unit, archInterval) VALUES (7, 7, 0, 'V', 1);"
        "INSERT INTO ArchiveData (idParameter, value, flag, dateTime) VALUES (7, 12.5, 0, '2026-03-01 10:00:00'),"
        " (7, 13.5, 0, '2026-03-01 10:01:00');"));

    QTemporaryDir proxyDir;
    const quint16 proxyPort = TestEnv::freeTcpPort();
    const QByteArray tls = endsTls ? QByteArray(" ssl;\n        ssl_certificate " + proxyDir.filePath(QStringLiteral("cert.pem")).toUtf8() +
                                                ";\n        ssl_certificate_key " +
                                                proxyDir.filePath(QStringLiteral("key.pem")).toUtf8())
                                   : QByteArray();
    if (endsTls)
        QVERIFY(TestEnv::writeTlsCertificate(proxyDir.filePath(QStringLiteral("key.pem")),
                                             proxyDir.filePath(QStringLiteral("cert.pem"))));
    // Every temporary path of nginx is set under this folder, so nginx writes nothing outside it.
    const QByteArray prefix = proxyDir.path().toUtf8();
    // "daemon off" and "master_process off" keep nginx as a single foreground child, which
    // terminate later stops. $http_host passes the Host exactly as the client sent it, port
    // included. $scheme tells the program "https" when nginx ends TLS.
    QVERIFY(writeFile(proxyDir.filePath(QStringLiteral("nginx.conf")),
                      "daemon off;\nmaster_process off;\nerror_log " + prefix + "/error.log;\npid " + prefix +
                          "/nginx.pid;\nevents { worker_connections 64; }\nhttp {\n"
                          "    access_log off;\n    client_body_temp_path " + prefix + "/body;\n    proxy_temp_path " +
                          prefix + "/proxy;\n    fastcgi_temp_path " + prefix + "/fastcgi;\n    uwsgi_temp_path " + prefix +
                          "/uwsgi;\n    scgi_temp_path " + prefix + "/scgi;\n"
                          "    server {\n        listen 127.0.0.1:" + QByteArray::number(proxyPort) + tls + ";\n"
                          "        client_max_body_size 100m;\n"
                          "        location / {\n"
                          "            proxy_pass http://127.0.0.1:" + QByteArray::number(app.port()) + ";\n"
                          "            proxy_set_header Host $http_host;\n"
                          "            proxy_set_header X-Forwarded-Proto $scheme;\n"
                          "        }\n    }\n}\n"));
    QProcess nginx;
    // Merged channels let the failure message show nginx's own complaint.
    nginx.setProcessChannelMode(QProcess::MergedChannels);
    nginx.start(QStringLiteral("/usr/sbin/nginx"), {QStringLiteral("-p"), proxyDir.path(), QStringLiteral("-e"),
                                                    proxyDir.filePath(QStringLiteral("error.log")), QStringLiteral("-c"),
                                                    proxyDir.filePath(QStringLiteral("nginx.conf"))});
    QVERIFY2(waitForPort(nginx, proxyPort), nginx.readAll().constData());

    const QString directBase = app.url(QString());
    const QString proxiedBase = QStringLiteral("%1://127.0.0.1:%2/").arg(endsTls ? "https" : "http").arg(proxyPort);
    const QString exported = proxyDir.filePath(QStringLiteral("exported.sql"));
    // One request, made both directly and through nginx.
    struct Step
    {
        const char *name;
        QString path;
        QStringList extra;
        // A call made the same way first.
        QString before;
    };
    // As the program's own pages send them: Origin on what they post, the page as Referer.
    auto browser = [](const QString &base, bool post) {
        // -k accepts the certificate made for nginx. The Referer is a page of the same base, as if
        // the user clicked from the home page.
        QStringList headers{QStringLiteral("-k"), QStringLiteral("-H"), QStringLiteral("Sec-Fetch-Site: same-origin"),
                            QStringLiteral("-H"), QStringLiteral("Referer: ") + base + QStringLiteral("root/home.html")};
        if (post)
            headers << QStringLiteral("-H") << QStringLiteral("Origin: ") + base.chopped(1);
        return headers;
    };
    // Each base keeps its own cookie file, holding the session from its own login.
    QHash<QString, QString> jars;
    for (const QString &base : {directBase, proxiedBase}) {
        jars[base] = proxyDir.filePath(QStringLiteral("jar-%1").arg(base == directBase ? "direct" : "proxied"));
        const Reply login = curl(base + QStringLiteral("login.html"),
                                 browser(base, true) + QStringList{QStringLiteral("--data"), QStringLiteral("username=Admin&password=")},
                                 jars[base]);
        QCOMPARE(login.status, 200);
        QCOMPARE(login.body, QByteArray("{\"success\":true}"));
    }
    // The order matters. The export must come before the import, since the import uploads the file
    // that the direct export wrote. The write step's value 4000 is checked after the loop.
    const QList<Step> steps{
        {"a call", QStringLiteral("ajax.html?func=cfg_getUsersCfg"), {}, QString()},
        {"a call that writes", QStringLiteral("ajax.html?func=cfg_saveSetting&modbusPollInterval=4000&modbusIterDelay=10&"
                                              "defaultAppState=0&sessionEnabled=1"),
         {}, QString()},
        {"an export", QStringLiteral("exportConfig.html"), {}, QString()},
        {"a CSV download", QStringLiteral("downloadCSV.html"), {},
         QStringLiteral("ajax.html?func=generateCSVFile&paramListStr=%5B7%5D&colNamesStr=t;v&startDate=2026-01-01&"
                        "startTime=00:00:00&endDate=2026-12-31&endTime=23:59:59")},
        {"an import", QStringLiteral("importConfig.html"), {QStringLiteral("-F"), QStringLiteral("uploadedfile=@") + exported}, QString()},
    };
    for (const Step &step : steps) {
        // Index 0 is the direct reply and index 1 is the one through nginx.
        Reply replies[2];
        for (int i = 0; i < 2; ++i) {
            const QString base = i == 0 ? directBase : proxiedBase;
            if (!step.before.isEmpty())
                QCOMPARE(curl(base + step.before, browser(base, false), jars[base]).body, QByteArray("{\"success\":true}"));
            // A step counts as a post when it carries extra curl arguments. Here that is only the
            // upload, and it then gets an Origin header.
            replies[i] = curl(base + step.path, browser(base, !step.extra.isEmpty()) + step.extra, jars[base]);
            // Only the direct export is kept, and it becomes the file that both imports upload.
            if (QByteArray(step.name) == "an export" && i == 0)
                QVERIFY(writeFile(exported, replies[i].body));
        }
        // The direct reply must succeed, and the proxied one must match its status.
        QVERIFY2(replies[0].status == 200, step.name);
        QVERIFY2(replies[1].status == replies[0].status,
                 qPrintable(QStringLiteral("%1: %2 through nginx").arg(step.name).arg(replies[1].status)));
        if (QByteArray(step.name) == "an export") {
            // The first line carries the time of its own export, which may be a second apart.
            const int direct = replies[0].body.indexOf('\n');
            const int proxied = replies[1].body.indexOf('\n');
            QVERIFY2(direct > 0 && proxied > 0, replies[1].body.left(200).constData());
            QVERIFY2(replies[1].body.startsWith("/* Dalvoran ver: ") && replies[1].body.left(proxied).endsWith(" */"),
                     replies[1].body.left(proxied).constData());
            QVERIFY2(replies[1].body.mid(proxied) == replies[0].body.mid(direct), step.name);
        } else {
            QVERIFY2(replies[1].body == replies[0].body, step.name);
        }
        if (QByteArray(step.name) == "an import")
            QCOMPARE(replies[1].body, QByteArray("{\"success\":true}"));
        if (QByteArray(step.name) == "a CSV download")
            QVERIFY2(replies[1].body.contains("12.5") && replies[1].body.contains("13.5"), replies[1].body.constData());
        // The header must match as well, so a download through nginx keeps the same file name.
        QVERIFY2(replies[1].header("Content-Disposition") == replies[0].header("Content-Disposition"), step.name);
    }
    // The write step through both paths left the poll interval at 4000.
    QVERIFY(app.sql(QStringLiteral("SELECT modbusPollInterval FROM Settings;")).startsWith("4000"));
    // A page of another site stays refused through the proxy.
    const Reply foreign = curl(proxiedBase + QStringLiteral("ajax.html?func=cfg_getUsersCfg"),
                               {QStringLiteral("-k"), QStringLiteral("-H"), QStringLiteral("Origin: https://evil.example")},
                               jars[proxiedBase]);
    QCOMPARE(foreign.status, 403);
    QCOMPARE(foreign.body, QByteArray("403 forbidden"));
    // nginx must stop within 10 s of terminate.
    nginx.terminate();
    QVERIFY(nginx.waitForFinished(10000));
    QCOMPARE(app.stop(), 0);
}

void tst_RequestGateDeployed::unusableTlsFilesKeepThePortClosed_data()
{
    QTest::addColumn<QByteArray>("keyFile");
    QTest::addColumn<QByteArray>("certFile");
    // What the program says, with %1 for its folder.
    QTest::addColumn<QString>("reason");
    // File names are relative. The expected message shows them resolved against the folder of
    // config.ini.
    QTest::newRow("certificate missing") << QByteArray("key.pem") << QByteArray("missing.pem")
                                         << QStringLiteral("cannot open sslCertFile %1/missing.pem");
    QTest::newRow("key missing") << QByteArray("missing.pem") << QByteArray("cert.pem")
                                 << QStringLiteral("cannot open sslKeyFile %1/missing.pem");
    // config.ini exists but holds no PEM data, so it stands in the way of a file that is readable
    // yet unusable.
    QTest::newRow("certificate file not a certificate") << QByteArray("key.pem") << QByteArray("config.ini")
                                                       << QStringLiteral("sslCertFile %1/config.ini holds no valid certificate");
    QTest::newRow("key file not a key") << QByteArray("config.ini") << QByteArray("cert.pem")
                                        << QStringLiteral("sslKeyFile %1/config.ini holds no valid RSA private key");
    // An empty key name means the key entry is not written at all. Only the certificate is set.
    QTest::newRow("key not set") << QByteArray() << QByteArray("cert.pem")
                                 << QStringLiteral("sslCertFile is set, sslKeyFile is not");
}

// A port meant for TLS whose files cannot be used answers nothing, in plain text least of all;
// the program runs on and says why, as for a port already taken.
void tst_RequestGateDeployed::unusableTlsFilesKeepThePortClosed()
{
    QFETCH(QByteArray, keyFile);
    QFETCH(QByteArray, certFile);
    QFETCH(QString, reason);
    Installation app;
    QVERIFY(app.install());
    // A valid pair is written first, so each row spoils just one of the two files.
    QVERIFY(TestEnv::writeTlsCertificate(app.path(QStringLiteral("key.pem")), app.path(QStringLiteral("cert.pem"))));
    {
        // The scope ends here, so QSettings writes the file before the program starts.
        QSettings ini(app.path(QStringLiteral("config.ini")), QSettings::IniFormat);
        if (!keyFile.isEmpty())
            ini.setValue(QStringLiteral("listener/sslKeyFile"), QString::fromLatin1(keyFile));
        ini.setValue(QStringLiteral("listener/sslCertFile"), QString::fromLatin1(certFile));
    }
    // Example: "cannot open sslCertFile %1/missing.pem" becomes "cannot open sslCertFile
    // /path/of/install/missing.pem".
    const QByteArray said = QString(reason).replace(QLatin1String("%1"), QFileInfo(app.path(QStringLiteral("config.ini"))).absolutePath()).toUtf8();
    // The program is started by hand with the installation's environment and merged output, so
    // both of its messages can be awaited.
    QProcess &program = app.process();
    program.setProcessEnvironment(app.environment());
    program.setProcessChannelMode(QProcess::MergedChannels);
    program.start(app.path(QStringLiteral("Dalvoran")), {QStringLiteral("-r")});
    QVERIFY(program.waitForStarted(10000));
    // The log line and the tray balloon must both give the same reason.
    QVERIFY2(app.waitForOutput("HttpListener: Cannot listen on port " + QByteArray::number(app.port()) + ": " + said),
             app.output().constData());
    QVERIFY2(app.waitForOutput("TrayMenu: balloon Error! Cannot bind on port: " + QByteArray::number(app.port()) +
                               ". TLS files cannot be used: " + said),
             app.output().constData());
    // Nothing answers on the port, neither plain HTTP nor TLS.
    QCOMPARE(curl(app.url(QStringLiteral("app.js"))).status, 0);
    // A curl status of 0 means no HTTP answer came, neither in plain text nor over TLS.
    QCOMPARE(curl(QStringLiteral("https://127.0.0.1:%1/app.js").arg(app.port()), {QStringLiteral("-k")}).status, 0);
    // An empty result means the raw connection was refused, or closed without a single byte.
    QCOMPARE(exchange(QStringLiteral("127.0.0.1"), app.port(), "GET /app.js HTTP/1.0\r\n\r\n"), QByteArray());
    // The program is alive, and ends as usual.
    QCOMPARE(program.state(), QProcess::Running);
    QCOMPARE(app.stop(), 0);
}

// Vexo, the configuration program, opens its port the same way.
void tst_RequestGateDeployed::configurationProgramKeepsThePortClosedToo()
{
    QTemporaryDir dir;
    const QString program = dir.filePath(QStringLiteral("Vexo"));
    // The binary is copied into the temporary folder, and owner execute permission is made sure,
    // so it runs with this folder's config.ini.
    QVERIFY(QFile::copy(TestEnv::binaryDir() + QStringLiteral("/Vexo"), program));
    QFile::setPermissions(program, QFile::permissions(program) | QFileDevice::ExeOwner);
    const quint16 port = TestEnv::freeTcpPort();
    // The key and certificate names are relative. key.pem is not a valid key and cert.pem is never
    // written, so the expected message is about the missing certificate.
    QVERIFY(writeFile(dir.filePath(QStringLiteral("config.ini")),
                      "[listener]\nhost=127.0.0.1\nport=" + QByteArray::number(port) +
                          "\nsslKeyFile=key.pem\nsslCertFile=cert.pem\n[docroot]\npath=www\n"));
    QVERIFY(writeFile(dir.filePath(QStringLiteral("www/index.html")), "<html>vexo</html>"));
    QVERIFY(writeFile(dir.filePath(QStringLiteral("key.pem")), "not a key\n"));
    // A recorder named xdg-open is placed first on PATH, so an attempt to open a browser only
    // writes its arguments to a file.
    QVERIFY(writeRecorder(dir.filePath(QStringLiteral("bin/xdg-open")), dir.filePath(QStringLiteral("xdg-open.args"))));
    QProcess vexo;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("PATH"), dir.filePath(QStringLiteral("bin")) + QLatin1Char(':') + env.value(QStringLiteral("PATH")));
    // Its own config home and the offscreen Qt platform let the GUI program run with no display
    // and no user settings.
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), dir.filePath(QStringLiteral("config")));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    vexo.setProcessEnvironment(env);
    vexo.setWorkingDirectory(dir.path());
    vexo.setProcessChannelMode(QProcess::MergedChannels);
    vexo.start(program, {QStringLiteral("-r")});
    QVERIFY(vexo.waitForStarted(10000));
    // The certificate path is made absolute, since that is how the message names it.
    const QByteArray said = "cannot open sslCertFile " + QFileInfo(dir.filePath(QStringLiteral("cert.pem"))).absoluteFilePath().toUtf8();
    const QByteArray balloon = "TrayMenu: balloon Error! Cannot bind on port: " + QByteArray::number(port) +
                               ". TLS files cannot be used: " + said;
    QByteArray output;
    QElapsedTimer clock;
    clock.start();
    // Output is gathered until the balloon appears, 20 s pass or the program exits, whichever
    // comes first.
    while (!(output += vexo.readAll()).contains(balloon) && clock.elapsed() < 20000 && vexo.state() == QProcess::Running)
        vexo.waitForReadyRead(100);
    QVERIFY2(output.contains(balloon), output.constData());
    QVERIFY(output.contains("HttpListener: Cannot listen on port " + QByteArray::number(port) + ": " + said));
    QCOMPARE(exchange(QStringLiteral("127.0.0.1"), port, "GET /index.html HTTP/1.0\r\n\r\n"), QByteArray());
    QCOMPARE(vexo.state(), QProcess::Running);
    ::kill(static_cast<pid_t>(vexo.processId()), SIGTERM);
    QVERIFY(vexo.waitForFinished(30000));
    QCOMPARE(vexo.exitCode(), 0);
}

void tst_RequestGateDeployed::requestShapes_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    // %PORT% stands for the program's port.
    const QByteArray host = "Host: 127.0.0.1:%PORT%\r\n";
    // Each HTTP/1.1 row asks for the connection to close, so exchange returns once the reply is
    // complete.
    const QByteArray close = "Connection: close\r\n";
    QTest::newRow("origin form") << "GET /app.js HTTP/1.1\r\n" + host + close + "\r\n" << 200 << QByteArray("var app = 1;\n");
    // The absolute form names the program itself, so it is served like the origin form.
    QTest::newRow("absolute form, a file")
        << "GET http://127.0.0.1:%PORT%/app.js HTTP/1.1\r\n" + host + close + "\r\n" << 200 << QByteArray("var app = 1;\n");
    QTest::newRow("absolute form, scheme in capitals")
        << "GET HTTP://127.0.0.1:%PORT%/app.js HTTP/1.1\r\n" + host + close + "\r\n" << 200 << QByteArray("var app = 1;\n");
    QTest::newRow("absolute form, a page")
        << "GET http://127.0.0.1:%PORT%/root/home.html HTTP/1.1\r\n" + host + close + "\r\n" << 200
        << QByteArray("<html>home page</html>");
    // With no path, the target means "/" and gets the index page.
    QTest::newRow("absolute form, no path")
        << "GET http://127.0.0.1:%PORT% HTTP/1.1\r\n" + host + close + "\r\n" << 200 << QByteArray("<html>index page</html>");
    // sessionEnabled=0 in every call row keeps login off for the rows after it, because all rows
    // share one program.
    QTest::newRow("absolute form, a call")
        << "GET http://127.0.0.1:%PORT%/ajax.html?func=cfg_saveSetting&modbusPollInterval=4500&modbusIterDelay=10&"
           "defaultAppState=0&sessionEnabled=0 HTTP/1.1\r\n" + host + close + "\r\n"
        << 200 << QByteArray("{\"success\":true}");
    // The target's authority stands for the Host (RFC 9112): a foreign name is refused.
    QTest::newRow("absolute form naming a foreign host")
        << "GET http://rebound.example:%PORT%/app.js HTTP/1.1\r\n" + host + close + "\r\n" << 403
        << QByteArray("403 forbidden");
    // HTTP/1.1 requires a Host, so without one the request is malformed and not merely refused.
    QTest::newRow("HTTP/1.1 without Host") << "GET /app.js HTTP/1.1\r\n" + close + "\r\n" << 400
                                           << QByteArray("400 bad request");
    // Without a Host the call is rejected with 400, just as the file request is.
    QTest::newRow("HTTP/1.1 without Host, a call")
        << "GET /ajax.html?func=cfg_saveSetting&modbusPollInterval=4600&modbusIterDelay=10&defaultAppState=0&"
           "sessionEnabled=0 HTTP/1.1\r\n" + close + "\r\n"
        << 400 << QByteArray("400 bad request");
    // HTTP/1.0 has no Host requirement, so the file is served.
    QTest::newRow("HTTP/1.0 without Host") << QByteArray("GET /app.js HTTP/1.0\r\n\r\n") << 200 << QByteArray("var app = 1;\n");
    // A Host that cannot be judged is no valid request either (RFC 9112).
    QTest::newRow("Host twice") << "GET /app.js HTTP/1.1\r\n" + host + host + close + "\r\n" << 400
                                << QByteArray("400 bad request");
    // The trailing "x" makes the port unreadable.
    QTest::newRow("Host with bad port, a call")
        << "GET /ajax.html?func=cfg_saveSetting&modbusPollInterval=4700&modbusIterDelay=10&defaultAppState=0&"
           "sessionEnabled=0 HTTP/1.1\r\nHost: 127.0.0.1:%PORT%x\r\n" + close + "\r\n"
        << 400 << QByteArray("400 bad request");
    // Multipart part headers (RFC 7578) are named in any letter case.
    for (const char *name : {"Content-Disposition", "content-disposition", "CONTENT-DISPOSITION"}) {
        // A single part named "uploadedfile" with text "uploaded", closed by the end boundary
        // "--XyZ--".
        const QByteArray part = "--XyZ\r\n" + QByteArray(name) +
                                ": form-data; name=\"uploadedfile\"; filename=\"a.txt\"\r\ncontent-type: text/plain\r\n\r\n"
                                "uploaded\r\n--XyZ--\r\n";
        // Content-Length is counted from the part, so it stays right for each letter case of the
        // header name.
        QTest::newRow(QByteArray("multipart part header ") + name)
            << "POST /loadFile.html HTTP/1.1\r\n" + host + close + "Content-Type: multipart/form-data; boundary=XyZ\r\n"
                   "Content-Length: " + QByteArray::number(part.size()) + "\r\n\r\n" + part
            << 200 << QByteArray("uploaded");
    }
}

// Requests as HTTP shapes them, sent raw to the real program (login off).
void tst_RequestGateDeployed::requestShapes()
{
    QFETCH(QByteArray, request);
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    // One program for all rows.
    if (!m_shapes) {
        // An install or start that fails stops the first row. The later rows then reuse whatever
        // m_shapes holds.
        m_shapes.reset(new Installation);
        QVERIFY(m_shapes->install());
        QVERIFY(m_shapes->start({QStringLiteral("-r")}));
    }
    Installation *app = m_shapes.get();
    // The port placeholder is replaced in a copy, so the row's own data stays as it was.
    const QByteArray reply = exchange(QStringLiteral("127.0.0.1"), app->port(),
                                      QByteArray(request).replace("%PORT%", QByteArray::number(app->port())));
    QVERIFY2(statusOf(reply) == status, reply.constData());
    QVERIFY2(bodyOf(reply) == body, reply.constData());
    // No request shape may bring the program down.
    QCOMPARE(app->process().state(), QProcess::Running);
}

// "::" as the listener's host is every address, as an empty host is: IPv4 clients reach it too.
void tst_RequestGateDeployed::everyAddressOfBothFamilies()
{
    Installation app;
    QVERIFY(app.install());
    {
        // The scope ends here, so QSettings writes the host to the file before the program starts.
        QSettings ini(app.path(QStringLiteral("config.ini")), QSettings::IniFormat);
        ini.setValue(QStringLiteral("listener/host"), QStringLiteral("::"));
    }
    QVERIFY(app.start({QStringLiteral("-r")}));
    // The same program is reached over IPv4 loopback and IPv6 loopback. HTTP/1.0 needs no Host.
    for (const QString &address : {QStringLiteral("127.0.0.1"), QStringLiteral("::1")}) {
        const QByteArray reply = exchange(address, app.port(), "GET /app.js HTTP/1.0\r\n\r\n");
        QVERIFY2(statusOf(reply) == 200, qPrintable(address));
        QCOMPARE(bodyOf(reply), QByteArray("var app = 1;\n"));
    }
    QCOMPARE(app.stop(), 0);
}

// Runs the tests with a core application only, since no test here needs a window of its own.
QTEST_GUILESS_MAIN(tst_RequestGateDeployed)
#include "tst_RequestGateDeployed.moc"
