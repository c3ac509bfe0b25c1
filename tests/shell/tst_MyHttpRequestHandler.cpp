/*
 * Exercises the program's HTTP request handler from outside, as a browser or curl would, covering
 * login and sessions, the file pages, the origin gate and PDF conversion. Most slots share one
 * in-process HandlerServer whose get, ajax and login helpers run curl and return a Reply with
 * status, headers, cookies and body; cookie jars on disk carry a session from call to call. Slots
 * that need the real process, TLS, an MQTT broker, a browser or a small disk install and start
 * their own Installation instead. State in m_server's database outlives each slot: initTestCase
 * adds the users reader and writer, init turns the login off again, and slots that add rows either
 * delete them, clear the archive or restore an earlier export. Slots that write the database
 * directly open a Database scope on their own thread.
 */
#include "../acquisition/MqttBroker.h"
#include "ArchiveCsvFile.h"
#include "ArchiveManager.h"
#include "ConverterProcesses.h"
#include "Database.h"
#include "PdfConverter.h"
#include "PeerProcess.h"
#include "ShellFixture.h"
#include "SmallFileSystem.h"
#include "UsersManager.h"
#include "WorkerProcess.h"

#include <QApplication>

#include <QJsonDocument>
#include <QJsonObject>
#include <QScopeGuard>
#include <QSqlQuery>
#include <QtTest>

#include <atomic>
#include <chrono>
#include <thread>

using namespace ShellFixture;

namespace {

// Exact body of an ajax refusal when the login is on and the session is not logged in; tests
// compare it byte for byte, so its spacing and order matter.
const QByteArray notLoggedIn = "{\"error\":true,\"message\":\"User not logged in\"}";
// Exact body sent when a logged-in user lacks the right that a call or file page needs.
const QByteArray privilegeError = "{\"error\":true,\"message\":\"User doesn't have required privilege\"}";

// The value of a cookie in a curl jar.
QByteArray jarCookie(const QString &jar, const QByteArray &name)
{
    // A curl jar line has seven tab-separated fields with the cookie name at index 5 and its value
    // at index 6; blank and comment lines have fewer fields and are skipped. The first matching
    // cookie wins.
    for (const QByteArray &line : readAll(jar).split('\n')) {
        const QList<QByteArray> fields = line.split('\t');
        if (fields.size() >= 7 && fields.at(5) == name)
            return fields.at(6);
    }
    // A null array when the jar or the cookie is absent, which callers test with isEmpty.
    return QByteArray();
}

// Saves a reply body as a file; false when the status is not 200.
bool download(HandlerServer &server, const QString &page, const QString &file, int *status = nullptr)
{
    // The status is handed back even when the download fails, so a caller can report why.
    const Reply reply = server.get(page);
    if (status)
        *status = reply.status;
    // The && short-circuits: on any status but 200 nothing is written and the result is false.
    return reply.status == 200 && writeFile(file, reply.body);
}

} // namespace

// Login, sessions and the file pages of the main program's handler, served in-process and asked
// by curl as a browser would.
class tst_MyHttpRequestHandler : public QObject
{
    Q_OBJECT
private slots:
    // QtTest runs these private slots in the order declared, calling init before each one; every
    // _data slot feeds the same-named test one row at a time, and init runs before each row.
    void initTestCase();
    void init();
    void loginOffServesEverything();
    void loginOnRefusesStrangers_data();
    void loginOnRefusesStrangers();
    void loginPageExemptionIsTheLastSegmentOnly();
    void loginRenewsTheSessionId();
    void loggedInUserCookieAndLogout();
    void failedLogin();
    void permissionsBeyondSixteenBits_data();
    void permissionsBeyondSixteenBits();
    void exportNeedsFullRights();
    void saveFileNamesAndTypes();
    void saveFileRefusesBadNames();
    void saveFileTokenCookie();
    void exportScriptAndBackup();
    void backupWhileTheArchiveGrows();
    void importRoundTrip();
    void importWaitsForTheDatabaseLock();
    void importRefusedWhilePolling();
    void cutScriptLeavesTheUsers();
    void backupOfAnotherShape_data();
    void backupOfAnotherShape();
    void downloadCsvOnce();
    void downloadCsvOnceOnAKeptConnection();
    void downloadReleasesOnlyItsOwnFile();
    void saveFileAsPdf();
    void runawayPdfPageAnswers500();
    void programStopsARunawayPdfPage();
    void convertersKeepNoBrokerConnection();
    void mappingThatNamesAMemberTwice();
    void foreignPagesChangeNothing_data();
    void foreignPagesChangeNothing();
    void loadFileEchoes();
    void uploadRefusedOnItsHead_data();
    void uploadRefusedOnItsHead();
    void browserLogsInAndForeignPagesFail();
    void tlsPagesCallTheProgram_data();
    void tlsPagesCallTheProgram();
    void importOnAFullDisk_data();
    void importOnAFullDisk();

private:
    // One handler and database for every slot: started in initTestCase and never restarted, so
    // users and rows added by one slot are seen by the next unless that slot removes them.
    HandlerServer m_server;
};

void tst_MyHttpRequestHandler::initTestCase()
{
    // The server must be running before users can be added through it.
    QVERIFY(m_server.start());
    // Permission 1 makes reader read-only and 2 makes writer able to write; each password is the
    // first letter of its name, which exportNeedsFullRights relies on when it logs in with
    // user.left(1).
    QVERIFY(m_server.addUser(QStringLiteral("reader"), 1, QStringLiteral("r")));
    QVERIFY(m_server.addUser(QStringLiteral("writer"), 2, QStringLiteral("w")));
}

void tst_MyHttpRequestHandler::init()
{
    // Every test starts with the login off; a test that switches it on switches it off again here.
    if (m_server.ajax("func=cfg_getSetting").body == notLoggedIn)
        QVERIFY(m_server.setLogin(false));
}

void tst_MyHttpRequestHandler::loginOffServesEverything()
{
    // Only the first 15 bytes, up to the opening quote of the idSettings value, are compared, so
    // the stored settings themselves may differ.
    QCOMPARE(m_server.ajax("func=cfg_getSetting").body.left(15), QByteArray("{\"idSettings\":\""));
    QCOMPARE(m_server.get(QStringLiteral("app.js")).body, QByteArray("var app = 1;\n"));
    QCOMPARE(m_server.get(QStringLiteral("index.html")).body, QByteArray("<html>index page</html>"));
    QCOMPARE(m_server.get(QStringLiteral("exportConfig.html")).status, 200);
    // With the login off the login page, under any prefix and even with logout, sends the browser
    // on to the home page instead of offering a form.
    for (const QString &path : {QStringLiteral("login.html"), QStringLiteral("root/login.html"), QStringLiteral("login.html?logout=1")}) {
        const Reply reply = m_server.get(path);
        QCOMPARE(reply.status, 303);
        QCOMPARE(reply.header("Location"), QByteArray("root/home.html"));
    }
}

void tst_MyHttpRequestHandler::loginOnRefusesStrangers_data()
{
    // One row per page asked for without a session while the login is on; a null location means no
    // Location header is expected.
    QTest::addColumn<QString>("path");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("location");
    QTest::addColumn<QByteArray>("body");
    // Ajax calls are refused in the body with status 200, not by a redirect, whether they read or
    // write.
    QTest::newRow("ajax") << "ajax.html?func=cfg_getSetting" << 200 << QByteArray() << notLoggedIn;
    QTest::newRow("ajax call that writes") << "ajax.html?func=cfg_saveSetting" << 200 << QByteArray() << notLoggedIn;
    // index.html is sent to the relative "login.html", every other guarded page to "/login.html".
    QTest::newRow("index") << "index.html" << 303 << QByteArray("login.html") << QByteArray("Redirect");
    QTest::newRow("page") << "root/home.html" << 303 << QByteArray("/login.html") << QByteArray("Redirect");
    QTest::newRow("export") << "exportConfig.html?withArchive=1" << 303 << QByteArray("/login.html") << QByteArray("Redirect");
    QTest::newRow("import") << "importConfig.html" << 303 << QByteArray("/login.html") << QByteArray("Redirect");
    // The save page is guarded too, though it only echoes what the request carries.
    QTest::newRow("save") << "saveFile.html?filename=a.txt&fileContent=x" << 303 << QByteArray("/login.html")
                          << QByteArray("Redirect");
    QTest::newRow("csv") << "downloadCSV.html" << 303 << QByteArray("/login.html") << QByteArray("Redirect");
    // The login page and static scripts are served without a session, or nobody could log in.
    QTest::newRow("login page") << "login.html" << 200 << QByteArray() << QByteArray("<html>login page</html>");
    QTest::newRow("script") << "app.js" << 200 << QByteArray() << QByteArray("var app = 1;\n");
}

void tst_MyHttpRequestHandler::loginOnRefusesStrangers()
{
    QFETCH(QString, path);
    QFETCH(int, status);
    QFETCH(QByteArray, location);
    QFETCH(QByteArray, body);
    // Switched on for each row; init turns it off again before the next row.
    QVERIFY(m_server.setLogin(true));
    const Reply reply = m_server.get(path);
    QCOMPARE(reply.status, status);
    QCOMPARE(reply.header("Location"), location);
    QCOMPARE(reply.body, body);
    // Ajax refusals are labelled text/html although their body is JSON.
    if (path.startsWith(QLatin1String("ajax")))
        QCOMPARE(reply.header("Content-Type"), QByteArray("text/html"));
    // And the same with a logged-in administrator's session passes.
    const QString admin = m_server.login(QStringLiteral("Admin"), QString());
    QVERIFY(!admin.isEmpty());
    const Reply allowed = m_server.get(path, admin);
    // Allowed pages answer in many ways, so this only checks that neither kind of refusal comes
    // back.
    QVERIFY2(allowed.body != notLoggedIn && allowed.header("Location") != "/login.html", qPrintable(path));
}

void tst_MyHttpRequestHandler::loginPageExemptionIsTheLastSegmentOnly()
{
    QVERIFY(m_server.setLogin(true));
    // Paths that end in the login page but name a file page or the call point get no file page and
    // no call: only the static files (which hold no such file) see them.
    for (const QString &path :
         {QStringLiteral("exportConfig.html/login.html?withArchive=1"), QStringLiteral("exportConfig.html;/login.html"),
          QStringLiteral("exportConfig.html%3B/login.html"), QStringLiteral("ajax.html/login.html?func=cfg_clearDatabase"),
          QStringLiteral("loadFile.html/login.html"), QStringLiteral("saveFile.html/login.html?filename=a&fileContent=b")}) {
        // 404 shows the path reached only the static files; a missing Content-Disposition shows
        // the export page did not run.
        const Reply reply = m_server.get(path);
        QVERIFY2(reply.status == 404, qPrintable(path + QLatin1Char(' ') + QString::number(reply.status)));
        QVERIFY2(!reply.hasHeader("Content-Disposition"), qPrintable(path));
    }
    // A name that merely ends in it is a page like any other.
    const Reply other = m_server.get(QStringLiteral("xlogin.html"));
    QCOMPARE(other.status, 303);
    QCOMPARE(other.header("Location"), QByteArray("/login.html"));
    // Nothing was cleared: the users are still there.
    const QString admin = m_server.login(QStringLiteral("reader"), QStringLiteral("r"));
    QVERIFY(!admin.isEmpty());
}

void tst_MyHttpRequestHandler::loginRenewsTheSessionId()
{
    QVERIFY(m_server.setLogin(true));
    // A jar file of its own under the fixture's folder, removed first so that it starts with no
    // cookie.
    const QString jar = m_server.path(QStringLiteral("fixation"));
    QFile::remove(jar);
    // A session handed out before the login (a planted id would be one).
    QCOMPARE(m_server.get(QStringLiteral("login.html"), jar).status, 200);
    const QByteArray before = jarCookie(jar, "sessionid");
    QVERIFY(!before.isEmpty());
    // --data makes curl POST the form; the same jar sends the pre-login id, and a successful login
    // must answer with a different one.
    const Reply login = m_server.get(QStringLiteral("login.html"), jar,
                                     {QStringLiteral("--data"), QStringLiteral("username=Admin&password=")});
    QCOMPARE(login.body, QByteArray("{\"success\":true}"));
    const QByteArray after = jarCookie(jar, "sessionid");
    QVERIFY(!after.isEmpty());
    QVERIFY(after != before);
    QVERIFY(m_server.ajax("func=cfg_getSetting", jar).body.startsWith("{\"idSettings\""));
    // The old id sent by hand, with no jar, must no longer count as logged in.
    const Reply planted = m_server.get(QStringLiteral("ajax.html?func=cfg_getSetting"), QString(),
                                       {QStringLiteral("-H"), QStringLiteral("Cookie: sessionid=") + QString::fromLatin1(before)});
    QCOMPARE(planted.body, notLoggedIn);
    // A request that was under way with the old id (a favicon, a script) gets no session of its
    // own, whose cookie would replace the new one in the browser.
    for (const QString &path : {QStringLiteral("favicon.ico"), QStringLiteral("app.js"), QStringLiteral("ajax.html?func=getAppState")}) {
        const Reply late = m_server.get(path, QString(),
                                        {QStringLiteral("-H"), QStringLiteral("Cookie: sessionid=") + QString::fromLatin1(before)});
        // cookies() gives the Set-Cookie values; none may name sessionid, or the browser would
        // lose the logged-in id.
        QVERIFY2(!late.cookies().join(' ').contains("sessionid"), qPrintable(path));
    }
    // The logged-in session still works after the late requests, so none of them ended it.
    QVERIFY(m_server.ajax("func=cfg_getSetting", jar).body.startsWith("{\"idSettings\""));
}

void tst_MyHttpRequestHandler::loggedInUserCookieAndLogout()
{
    QVERIFY(m_server.setLogin(true));
    // login returns the path of a jar holding the logged-in session and the cookies set with it.
    const QString jar = m_server.login(QStringLiteral("writer"), QStringLiteral("w"));
    QVERIFY(!jar.isEmpty());
    // The login sets a "user" cookie holding the user's name next to the session id.
    QCOMPARE(jarCookie(jar, "user"), QByteArray("writer"));
    const QByteArray session = jarCookie(jar, "sessionid");
    // Without its "user" cookie the browser gets it again.
    const Reply again = m_server.get(QStringLiteral("app.js"), QString(),
                                     {QStringLiteral("-H"), QStringLiteral("Cookie: sessionid=") + QString::fromLatin1(session)});
    QVERIFY2(again.cookies().join(' ').contains("user=writer"), again.cookies().join(' '));
    // The jar already carries "user", so no new one is set.
    const Reply withCookie = m_server.get(QStringLiteral("app.js"), jar);
    QVERIFY(!withCookie.cookies().join(' ').contains("user="));
    // The login page of a logged-in user leads home; with "logout", of any value, out.
    const Reply home = m_server.get(QStringLiteral("login.html"), jar);
    QCOMPARE(home.status, 303);
    QCOMPARE(home.header("Location"), QByteArray("root/home.html"));
    // "logout" with no value is enough to log out, and the next call is refused.
    const Reply out = m_server.get(QStringLiteral("login.html?logout"), jar);
    QCOMPARE(out.status, 303);
    QCOMPARE(out.header("Location"), QByteArray("login.html"));
    QCOMPARE(m_server.ajax("func=cfg_getSetting", jar).body, notLoggedIn);
    const QString second = m_server.login(QStringLiteral("writer"), QStringLiteral("w"));
    // A second login, then "logout=0": the parameter's value is not read, and this session ends
    // too.
    QCOMPARE(m_server.get(QStringLiteral("login.html?logout=0"), second).header("Location"), QByteArray("login.html"));
    QCOMPARE(m_server.ajax("func=cfg_getSetting", second).body, notLoggedIn);
}

void tst_MyHttpRequestHandler::failedLogin()
{
    QVERIFY(m_server.setLogin(true));
    const QString jar = m_server.path(QStringLiteral("failed"));
    const Reply reply = m_server.get(QStringLiteral("login.html"), jar,
                                     {QStringLiteral("--data"), QStringLiteral("username=writer&password=wrong")});
    // A failed login keeps status 200 and answers in the body, as a successful one does.
    QCOMPARE(reply.status, 200);
    QCOMPARE(reply.header("Content-Type"), QByteArray("text/html"));
    QCOMPARE(reply.body, QByteArray("{\"success\":false}"));
    // The jar holds no logged-in session after the failure.
    QCOMPARE(m_server.ajax("func=cfg_getSetting", jar).body, notLoggedIn);
}

void tst_MyHttpRequestHandler::permissionsBeyondSixteenBits_data()
{
    // Stored permission values wider than 16 bits, the login answer each gives, and the answer to
    // a call that writes.
    QTest::addColumn<int>("stored");
    QTest::addColumn<QByteArray>("login");
    QTest::addColumn<QByteArray>("write");
    // 65536 is 0x10000 and -65536 is 0xFFFF0000 as 32 bits, so their low 16 bits are all zero and
    // the login is refused; the later call therefore sees no session.
    QTest::newRow("65536 is 0") << 65536 << QByteArray("{\"success\":false}") << notLoggedIn;
    QTest::newRow("-65536 is 0") << -65536 << QByteArray("{\"success\":false}") << notLoggedIn;
    // 131073 is 2 * 65536 + 1, so its low 16 bits give 1: the user logs in like reader, and the
    // write is refused for lack of privilege.
    QTest::newRow("131073 is read-only") << 131073 << QByteArray("{\"success\":true}") << privilegeError;
}

void tst_MyHttpRequestHandler::permissionsBeyondSixteenBits()
{
    QFETCH(int, stored);
    QFETCH(QByteArray, login);
    QFETCH(QByteArray, write);
    // The data tag with its spaces removed makes a distinct name per row, for example
    // "wide65536is0".
    const QString name = QStringLiteral("wide%1").arg(QTest::currentDataTag()).remove(QLatin1Char(' '));
    // Later tests expect the users of the start only.
    const auto removeUser = qScopeGuard([&name] {
        Database scope;
        QSqlQuery query(scope.handle());
        query.prepare(QStringLiteral("DELETE FROM Users WHERE username = ?"));
        query.addBindValue(name);
        query.exec();
    });
    {
        // The calls refuse such rights now; an imported database may still hold them.
        Database scope;
        // A direct insert stores the value as given, past the checks of the calls.
        QSqlQuery query(scope.handle());
        query.prepare(QStringLiteral("INSERT INTO Users (username, password, permissions) VALUES (?, ?, ?)"));
        query.addBindValue(name);
        // Stored as the digest the login compares against, so the password "p" works.
        query.addBindValue(UsersManager::passwordDigest(QStringLiteral("p")));
        query.addBindValue(stored);
        QVERIFY(query.exec());
    }
    QVERIFY(m_server.setLogin(true));
    const QString jar = m_server.path(name);
    // curl joins the url-encoded name and the plain password into one form body with "&".
    const Reply reply = m_server.get(QStringLiteral("login.html"), jar,
                                     {QStringLiteral("--data-urlencode"), QStringLiteral("username=") + name,
                                      QStringLiteral("--data"), QStringLiteral("password=p")});
    QCOMPARE(reply.body, login);
    // Asks for a new user with permission 255 from the session in the jar; its answer must match
    // the row's "write" column.
    QCOMPARE(m_server.ajax("func=cfg_addNewUser&username=by" + name.toUtf8() + "&permissions=255", jar).body, write);
    const QString admin = m_server.login(QStringLiteral("Admin"), QString());
    // Admin's user list confirms that no user named "by" plus the name was added in any row.
    QVERIFY(!m_server.ajax("func=cfg_getUsersCfg", admin).body.contains("by" + name.toUtf8()));
}

void tst_MyHttpRequestHandler::exportNeedsFullRights()
{
    QVERIFY(m_server.setLogin(true));
    for (const QString &user : {QStringLiteral("reader"), QStringLiteral("writer")}) {
        // The password is the first letter of the name, as set in initTestCase.
        const QString jar = m_server.login(user, user.left(1));
        QVERIFY(!jar.isEmpty());
        for (const QString &page : {QStringLiteral("exportConfig.html"), QStringLiteral("exportConfig.html?withArchive=1")}) {
            const Reply reply = m_server.get(page, jar);
            // Both the configuration script and the full backup need more than writer's rights.
            QCOMPARE(reply.body, privilegeError);
            // No attachment header, so no file was offered.
            QVERIFY(!reply.hasHeader("Content-Disposition"));
        }
    }
}

void tst_MyHttpRequestHandler::saveFileNamesAndTypes()
{
    // One call of the save page: its query, extra curl arguments, and the Content-Disposition and
    // Content-type it must answer with.
    struct Case
    {
        QString query;
        QStringList extra;
        QByteArray disposition;
        QByteArray type; // of "Content-type"; null: none
    };
    const QList<Case> cases = {
        {QStringLiteral("filename=data.csv&fileContent=a;b"), {}, "attachment; filename=\"data.csv\"", "text/csv"},
        {QStringLiteral("filename=notes.txt&fileContent=hello"), {}, "attachment; filename=\"notes.txt\"", QByteArray()},
        {QStringLiteral("filename=notes.txt&fileContent=hello"),
         {QStringLiteral("-H"), QStringLiteral("Content-type: text/xml")}, "attachment; filename=\"notes.txt\"", "text/xml"},
        {QStringLiteral("filename=a%22b%5Cc.txt&fileContent=hello"), {}, "attachment; filename=\"a\\\"b\\\\c.txt\"", QByteArray()},
    };
    for (const Case &c : cases) {
        const Reply reply = m_server.get(QStringLiteral("saveFile.html?") + c.query, QString(), c.extra);
        QCOMPARE(reply.status, 200);
        QCOMPARE(reply.header("Content-Disposition"), c.disposition);
        QCOMPARE(reply.header("Content-type"), c.type);
        // The handler's header is spelled "Content-type"; no header spelled "Content-Type" may
        // appear besides it.
        QVERIFY(!reply.hasHeader("Content-Type"));
        // The body is fileContent unchanged: "a;b" in the first case, "hello" in the others.
        QVERIFY(reply.body == "a;b" || reply.body == "hello");
    }
}

void tst_MyHttpRequestHandler::saveFileRefusesBadNames()
{
    // A name holding CR LF, LF or NUL, or a request lacking filename or fileContent, is refused
    // outright.
    for (const QString &query : {QStringLiteral("filename=a%0D%0ASet-Cookie:%20x=1&fileContent=x"),
                                 QStringLiteral("filename=a%0Ab&fileContent=x"), QStringLiteral("filename=a%00.csv&fileContent=x"),
                                 QStringLiteral("filename=a.txt"), QStringLiteral("fileContent=x")}) {
        const Reply reply = m_server.get(QStringLiteral("saveFile.html?") + query);
        QCOMPARE(reply.status, 400);
        QVERIFY(reply.body.isEmpty());
        QVERIFY(!reply.hasHeader("Content-Disposition"));
        // No cookie at all, so a Set-Cookie line smuggled into the name never reaches the reply.
        QVERIFY(reply.cookies().isEmpty());
    }
}

void tst_MyHttpRequestHandler::saveFileTokenCookie()
{
    struct Case
    {
        // A formToken value, url-encoded, and the start of the single Set-Cookie it must yield.
        QString token;
        QByteArray cookie; // expected Set-Cookie start, null for none
    };
    const QList<Case> cases = {
        {QStringLiteral("dl123"), "dl123=1"},
        {QStringLiteral("sessionid"), QByteArray()},
        {QStringLiteral("a%20b"), QByteArray()},
        {QStringLiteral("a%3Bb"), QByteArray()},
        {QStringLiteral("a%3Db"), QByteArray()},
        {QString(), QByteArray()},
    };
    for (const Case &c : cases) {
        const Reply reply = m_server.get(QStringLiteral("saveFile.html?filename=a.csv&fileContent=x&formToken=") + c.token);
        // A bad token drops only the cookie; the file is still sent with 200.
        QCOMPARE(reply.status, 200);
        const QList<QByteArray> cookies = reply.cookies();
        if (c.cookie.isNull()) {
            QVERIFY2(cookies.isEmpty(), cookies.join(' '));
        } else {
            QCOMPARE(cookies.size(), 1);
            // Only the start is checked, since attributes may follow the value.
            QVERIFY(cookies.first().startsWith(c.cookie));
        }
    }
}

void tst_MyHttpRequestHandler::exportScriptAndBackup()
{
    // No withArchive, "0" and "yes" all give the SQL script; only "1", below, gives the database
    // backup.
    for (const QString &query : {QString(), QStringLiteral("?withArchive=0"), QStringLiteral("?withArchive=yes")}) {
        const Reply script = m_server.get(QStringLiteral("exportConfig.html") + query);
        QCOMPARE(script.status, 200);
        QCOMPARE(script.header("Content-Disposition"), QByteArray("attachment; filename=Dalvoren_cfg.sql"));
        QCOMPARE(script.header("Content-type"), QByteArray("application/octet-stream"));
        // The script opens with a version comment naming the program.
        QVERIFY(script.body.startsWith("/* Dalvoran ver: "));
        QVERIFY(script.body.contains("INSERT INTO Users"));
    }
    const QString file = m_server.path(QStringLiteral("backup.sqlite"));
    // The full backup is a SQLite database file, written out so the sqlite3 tool can open it.
    const Reply backup = m_server.get(QStringLiteral("exportConfig.html?withArchive=1"));
    QCOMPARE(backup.status, 200);
    QVERIFY(writeFile(file, backup.body));
    QCOMPARE(backup.header("Content-Disposition"), QByteArray("attachment; filename=db_backup.sqlite"));
    QCOMPARE(backup.header("Content-type"), QByteArray("application/octet-stream"));
    int code = 0;
    // runTool takes the tool, its arguments, its standard input, a timeout in milliseconds and a
    // place for the exit code, and returns its output; exactly these three users mean the database
    // is still at its start state.
    QCOMPARE(TestEnv::runTool(QStringLiteral("sqlite3"), {file, QStringLiteral("SELECT username FROM Users ORDER BY 1;")}, {}, 20000, &code),
             QByteArray("Admin\nreader\nwriter\n"));
}

void tst_MyHttpRequestHandler::backupWhileTheArchiveGrows()
{
    // A writer inserting archive rows in committed batches while the backup is taken, as the
    // archive writer does while polling runs.
    auto insertBatch = [](int from) {
        Database scope;
        QSqlQuery query(scope.handle());
        scope.handle().transaction();
        for (int i = from; i < from + 50; ++i)
            query.exec(QStringLiteral("INSERT INTO ArchiveData (idParameter, value, flag, dateTime) VALUES (NULL, %1, 0, "
                                      "'2026-01-01 00:00:00')").arg(i));
        return scope.handle().commit();
    };
    // 400 committed batches, values 0 to 19999, before the backup is asked for.
    for (int i = 0; i < 20000; i += 50)
        QVERIFY(insertBatch(i));
    std::atomic<bool> stop{false};
    std::atomic<int> batches{0};
    std::thread writer([&]() {
        // Keeps adding batches from 20000 up until told to stop, counting each one.
        for (int i = 20000; !stop; i += 50) {
            insertBatch(i);
            ++batches;
        }
        // The thread's database connection is closed before the thread ends.
        Database::closeThisThread();
    });
    // At least three batches, values 20000 to 20149, are committed before the backup starts, so
    // the backup overlaps ongoing writes.
    QTRY_VERIFY(batches > 2);
    const QString file = m_server.path(QStringLiteral("growing.sqlite"));
    const Reply backup = m_server.get(QStringLiteral("exportConfig.html?withArchive=1"));
    // Stopped and joined before any check, so a failing QCOMPARE cannot leave the thread running.
    stop = true;
    writer.join();
    QCOMPARE(backup.status, 200);
    QVERIFY(writeFile(file, backup.body));
    int code = 0;
    // The file must be a whole, consistent database despite the concurrent writes.
    QCOMPARE(TestEnv::runTool(QStringLiteral("sqlite3"), {file, QStringLiteral("PRAGMA integrity_check;")}, {}, 20000, &code),
             QByteArray("ok\n"));
    const int rows = TestEnv::runTool(QStringLiteral("sqlite3"), {file, QStringLiteral("SELECT count(*) FROM ArchiveData WHERE value < 20150;")},
                                      {}, 20000, &code)
                         .trimmed()
                         .toInt();
    // Every row committed before the request had a value below 20150: the 20000 first rows plus
    // the three batches waited for make 20150, and rows added later may or may not be in the
    // backup.
    QCOMPARE(rows, 20150);
    // Empties the archive so later slots start without these rows.
    QCOMPARE(m_server.ajax("func=deleteArchivedData").body, QByteArray("{\"success\":true}"));
}

void tst_MyHttpRequestHandler::importRoundTrip()
{
    // Both exports are taken before "extra" is added, so importing either must drop that user.
    const QString script = m_server.path(QStringLiteral("cfg.sql"));
    QVERIFY(download(m_server, QStringLiteral("exportConfig.html"), script));
    const QString backup = m_server.path(QStringLiteral("round.sqlite"));
    QVERIFY(download(m_server, QStringLiteral("exportConfig.html?withArchive=1"), backup));
    QVERIFY(m_server.addUser(QStringLiteral("extra"), 2, QStringLiteral("e")));
    auto users = [&]() { return m_server.ajax("func=cfg_getUsersCfg").body; };
    QVERIFY(users().contains("extra"));

    // -F sends a multipart upload; the uploaded file name chosen here makes the handler treat it
    // as a script.
    const Reply fromScript = m_server.get(QStringLiteral("importConfig.html"), QString(),
                                          {QStringLiteral("-F"), QStringLiteral("uploadedfile=@") + script + QStringLiteral(";filename=Dalvoren_cfg.sql")});
    QCOMPARE(fromScript.status, 200);
    QCOMPARE(fromScript.body, QByteArray("{\"success\":true}"));
    // The script replaces Users with its own: the later "extra" is gone, the exported writer is
    // back.
    QVERIFY(!users().contains("extra"));
    QVERIFY(users().contains("writer"));

    QVERIFY(m_server.addUser(QStringLiteral("extra"), 2, QStringLiteral("e")));
    // The name db_backup.sqlite makes the handler treat the upload as a database backup.
    const Reply fromFile = m_server.get(QStringLiteral("importConfig.html"), QString(),
                                        {QStringLiteral("-F"), QStringLiteral("uploadedfile=@") + backup + QStringLiteral(";filename=db_backup.sqlite")});
    QCOMPARE(fromFile.body, QByteArray("{\"success\":true}"));
    QVERIFY(!users().contains("extra"));

    // Same content, another name: the handler goes by the file name and refuses it.
    const Reply other = m_server.get(QStringLiteral("importConfig.html"), QString(),
                                     {QStringLiteral("-F"), QStringLiteral("uploadedfile=@") + script + QStringLiteral(";filename=cfg.txt")});
    QCOMPARE(other.body, QByteArray("{\"error\":true,\"message\":\"Invalid file\"}"));
    // A form without the uploadedfile field gets the same refusal.
    const Reply none = m_server.get(QStringLiteral("importConfig.html"), QString(), {QStringLiteral("-F"), QStringLiteral("x=1")});
    QCOMPARE(none.body, QByteArray("{\"error\":true,\"message\":\"Invalid file\"}"));

    // A reader imports nothing.
    QVERIFY(m_server.setLogin(true));
    const QString reader = m_server.login(QStringLiteral("reader"), QStringLiteral("r"));
    const Reply refused = m_server.get(QStringLiteral("importConfig.html"), reader,
                                       {QStringLiteral("-F"), QStringLiteral("uploadedfile=@") + script + QStringLiteral(";filename=Dalvoren_cfg.sql")});
    QCOMPARE(refused.body, privilegeError);
}

void tst_MyHttpRequestHandler::importWaitsForTheDatabaseLock()
{
    const QString script = m_server.path(QStringLiteral("locked.sql"));
    QVERIFY(download(m_server, QStringLiteral("exportConfig.html"), script));
    QVERIFY(m_server.addUser(QStringLiteral("kept"), 2, QStringLiteral("k")));
    // The test thread holds the handler's database lock during both requests; each still gets an
    // answer, so neither waits for the lock to be freed.
    m_server.handler->databaseLock().lock();
    const Reply locked = m_server.get(QStringLiteral("importConfig.html"), QString(),
                                      {QStringLiteral("-F"), QStringLiteral("uploadedfile=@") + script + QStringLiteral(";filename=Dalvoren_cfg.sql")});
    const Reply exportLocked = m_server.get(QStringLiteral("exportConfig.html"));
    // Freed before any check, so a failing comparison cannot leave the handler locked.
    m_server.handler->databaseLock().unlock();
    QCOMPARE(locked.body, QByteArray("{\"error\":true,\"message\":\"Database mutex locked\"}"));
    // Export answers a held lock with a bare 500 and no body.
    QCOMPARE(exportLocked.status, 500);
    QVERIFY(exportLocked.body.isEmpty());
    // "kept" is still listed, so the script was not applied.
    QVERIFY(m_server.ajax("func=cfg_getUsersCfg").body.contains("kept"));
}

void tst_MyHttpRequestHandler::importRefusedWhilePolling()
{
    const QString script = m_server.path(QStringLiteral("polling.sql"));
    QVERIFY(download(m_server, QStringLiteral("exportConfig.html"), script));
    QVERIFY(m_server.addUser(QStringLiteral("stays"), 2, QStringLiteral("s")));
    // Polling running makes the handler refuse imports; the state is waited for for up to ten
    // seconds.
    QCOMPARE(m_server.ajax("func=startPolling").body, QByteArray("{\"success\":true}"));
    QTRY_COMPARE_WITH_TIMEOUT(m_server.ajax("func=getAppState").body, QByteArray("{\"state\":\"running\"}"), 10000);
    const Reply refused = m_server.get(QStringLiteral("importConfig.html"), QString(),
                                       {QStringLiteral("-F"), QStringLiteral("uploadedfile=@") + script + QStringLiteral(";filename=Dalvoren_cfg.sql")});
    // Polling is stopped and idle again before the refusal is checked, so a failure leaves no
    // polling behind for later slots.
    QCOMPARE(m_server.ajax("func=stopPolling").body, QByteArray("{\"success\":true}"));
    QTRY_COMPARE_WITH_TIMEOUT(m_server.ajax("func=getAppState").body, QByteArray("{\"state\":\"idle\"}"), 10000);
    QCOMPARE(refused.body, QByteArray("{\"error\":true,\"message\":\"App is in visual mode\"}"));
    // "stays" is still listed, so the import did not run.
    QVERIFY(m_server.ajax("func=cfg_getUsersCfg").body.contains("stays"));
}

// The real program's own script, its download broken off after the Settings line, is refused:
// taken, it would leave no user and no mail row, and with the login on nobody could log in.
void tst_MyHttpRequestHandler::cutScriptLeavesTheUsers()
{
    // A separate copy of the program, installed and started on its own, with its own database.
    Installation app;
    QVERIFY(app.install());
    QVERIFY(app.start());
    const Reply exported = curl(app.url(QStringLiteral("exportConfig.html")));
    QCOMPARE(exported.status, 200);
    // Offset of the Settings insert in the exported script; it must exist and not be first.
    const int settings = exported.body.indexOf("INSERT INTO Settings ");
    QVERIFY(settings > 0);
    const QString script = app.path(QStringLiteral("Dalvoren_cfg.sql"));
    // Keeps the script up to and including the end of the Settings line, dropping every row after
    // it, the SMTP rows among them.
    QVERIFY(writeFile(script, exported.body.left(exported.body.indexOf('\n', settings) + 1)));
    // Users and SMTP rows as they are before the upload, for comparison after a restart.
    const QByteArray before = app.sql(QStringLiteral("SELECT * FROM Users; SELECT * FROM SMTP;"));

    const Reply upload = curl(app.url(QStringLiteral("importConfig.html")),
                              {QStringLiteral("-F"), QStringLiteral("uploadedfile=@") + script +
                                                         QStringLiteral(";filename=Dalvoren_cfg.sql")});
    QCOMPARE(upload.body, QByteArray("{\"error\":true,\"message\":\"Imported file is invalid\",\"details\":\"The script "
                                     "holds no row of SMTP: it is not a whole configuration (cut short?).\"}"));
    // A clean stop (exit code 0) and a fresh start read the database back from disk, so the
    // comparison sees what was stored rather than held in memory.
    QCOMPARE(app.stop(), 0);
    QVERIFY(app.start());
    QCOMPARE(app.sql(QStringLiteral("SELECT * FROM Users; SELECT * FROM SMTP;")), before);
    // The stored Admin row is what keeps a login possible.
    QVERIFY(before.contains("|Admin|"));
    QCOMPARE(app.stop(), 0);
}

// A sqlite3 script that puts a table of another definition in place of one of the program's,
// with the rows of the columns named.
static QByteArray redefine(const QByteArray &table, const QByteArray &definition, const QByteArray &columns)
{
    // For example redefine("T", "a, b", "a") gives "CREATE TABLE redefined (a, b); INSERT INTO
    // redefined (a) SELECT a FROM T; DROP TABLE T; ALTER TABLE redefined RENAME TO T;", which
    // keeps T's rows in the named columns under the new definition.
    return "CREATE TABLE redefined (" + definition + "); INSERT INTO redefined (" + columns + ") SELECT " + columns +
           " FROM " + table + "; DROP TABLE " + table + "; ALTER TABLE redefined RENAME TO " + table + ";";
}

void tst_MyHttpRequestHandler::backupOfAnotherShape_data()
{
    QTest::addColumn<QByteArray>("script"); // run on the program's own backup by the sqlite3 tool
    QTest::addColumn<QByteArray>("reply");  // of the upload
    QTest::addColumn<QByteArray>("name");   // of the TCP connection added afterwards
    const QByteArray success("{\"success\":true}");
    // The columns of TCPConnections copied by every redefinition below, and its definition with
    // them in the program's order.
    const QByteArray tcp = "idTCPConnections,name,ip,portTCP,timeout";
    const QByteArray tcpTable = "idTCPConnections integer primary key, name VARCHAR(50), ip VARCHAR(25), "
                                "portTCP integer, timeout integer";
    // Drops Devices and opens a new definition up to isActive; each row that uses it appends its
    // last columns and the closing parenthesis.
    const QByteArray devices = "DROP TABLE Devices; CREATE TABLE Devices (idDevices integer PRIMARY KEY, "
                               "name VARCHAR(50), type VARCHAR(20), ModbusId SMALLINT, ModbusReadFunction SMALLINT "
                               "DEFAULT 3, MqttTopic VARCHAR(500), MqttFormat VARCHAR(20), MqttMapping VARCHAR(50000), "
                               "connectionType VARCHAR(15), paramModTimestamp timestamp, isActive BOOL DEFAULT 1, ";
    // ip before name: the later insert must still put each value in the column it names.
    QTest::newRow("columns in another order")
        << redefine("TCPConnections", "idTCPConnections integer primary key, ip VARCHAR(25), name VARCHAR(50), "
                                      "portTCP integer, timeout integer", tcp)
        << success << QByteArray("line B");
    QTest::newRow("a column of its own")
        << redefine("TCPConnections", tcpTable + ", note TEXT", tcp) << success << QByteArray("line B");
    // site is NOT NULL with no default and is never given by the program's inserts; the later
    // device insert still succeeds.
    QTest::newRow("NOT NULL without a default")
        << QByteArray(devices + "idOfConnection int, site TEXT NOT NULL);") << success << QByteArray("line B");
    // "line B, second" is 14 characters, longer than the check allows, so its insert succeeds only
    // if the CHECK is not carried over.
    QTest::newRow("CHECK")
        << redefine("TCPConnections", tcpTable + ", CHECK (length(name) < 8)", tcp) << success
        << QByteArray("line B, second");
    // UNIQUE (name), then a second connection again named "line A": it is stored only if the
    // constraint is not kept.
    QTest::newRow("UNIQUE") << redefine("TCPConnections", tcpTable + ", UNIQUE (name)", tcp) << success
                            << QByteArray("line A");
    // Both connections get timeout 1000, which the extra unique index would refuse.
    QTest::newRow("a unique index of its own")
        << QByteArray("CREATE UNIQUE INDEX one_timeout ON TCPConnections (timeout);") << success << QByteArray("line B");
    // The device's idOfConnection refers to a table that does not exist.
    QTest::newRow("a foreign key to a missing table")
        << QByteArray(devices + "idOfConnection int REFERENCES Lines(idLines));") << success << QByteArray("line B");
    // The file's Views accepts a row with a NULL name; the program's own table refuses it, so the
    // whole import is refused with SQLite's message, and no name is given because nothing is added
    // afterwards.
    QTest::newRow("rows that the program's table refuses")
        << QByteArray("DROP TABLE Views; CREATE TABLE Views (idViews integer PRIMARY KEY, name varchar(80), "
                      "width integer, height integer, showTime integer, widgetsCfg TEXT); "
                      "INSERT INTO Views VALUES (1, NULL, 800, 600, 10, '{}');")
        << QByteArray("{\"error\":true,\"message\":\"Database error\",\"details\":\"The file is not taken: its "
                      "table Views holds rows that the program's own table refuses: NOT NULL constraint failed: "
                      "Views.name\"}")
        << QByteArray();
}

// The real program takes its own backup with tables of another definition, as a user may have
// made them with another tool: its rows land in the program's own tables, so the calls that
// add connections and devices work and store each value in its column afterwards.
void tst_MyHttpRequestHandler::backupOfAnotherShape()
{
    QFETCH(QByteArray, script);
    QFETCH(QByteArray, reply);
    QFETCH(QByteArray, name);
    Installation app;
    QVERIFY(app.install());
    QVERIFY(app.start());
    auto call = [&](const QByteArray &query) { return curl(app.url(QStringLiteral("ajax.html?") + query)).body; };
    const QByteArray success("{\"success\":true}");
    // The first connection, id 1, is in the backup before the backup is altered.
    QCOMPARE(call("func=cfg_addNewTcpConnection&name=line%20A&ip=127.0.0.1&portTCP=502&timeout=1000"), success);
    const QString backup = app.path(QStringLiteral("db_backup.sqlite"));
    const Reply exported = curl(app.url(QStringLiteral("exportConfig.html?withArchive=1")));
    QCOMPARE(exported.status, 200);
    QVERIFY(writeFile(backup, exported.body));
    int code = -1;
    // The row's script goes to sqlite3 on standard input in batch mode; on failure its output is
    // shown.
    const QByteArray tool = TestEnv::runTool(QStringLiteral("sqlite3"), {QStringLiteral("-batch"), backup}, script, 20000, &code);
    QVERIFY2(code == 0, tool.constData());
    // The program's own tables as they are before the upload, for the refused case.
    const QByteArray before = app.sql(QStringLiteral("SELECT * FROM TCPConnections; SELECT count(*) FROM Views;"));

    const Reply upload = curl(app.url(QStringLiteral("importConfig.html")),
                              {QStringLiteral("-F"), QStringLiteral("uploadedfile=@") + backup +
                                                         QStringLiteral(";filename=db_backup.sqlite")});
    QCOMPARE(upload.body, reply);
    // A refused upload must leave both tables as they were; the rest of the slot only applies to
    // taken uploads.
    if (reply != success) {
        QCOMPARE(app.sql(QStringLiteral("SELECT * FROM TCPConnections; SELECT count(*) FROM Views;")), before);
        QCOMPARE(app.stop(), 0);
        return;
    }
    // The name is percent-encoded because it may hold spaces and commas.
    QCOMPARE(call("func=cfg_addNewTcpConnection&name=" + QUrl::toPercentEncoding(QString::fromUtf8(name)) +
                  "&ip=10.0.0.5&portTCP=502&timeout=1000"),
             success);
    // Both rows, in the program's column order, show each value landed in its own column even when
    // the file's columns were in another order.
    QCOMPARE(app.sql(QStringLiteral("SELECT name, ip, portTCP, timeout FROM TCPConnections ORDER BY idTCPConnections;")),
             QByteArray("line A|127.0.0.1|502|1000\n" + name + "|10.0.0.5|502|1000\n"));
    // A device on the second connection, with empty JSON arrays (%5B%5D) of read iterations and
    // parameters.
    QCOMPARE(call("func=cfg_addNewDevice&name=pump&type=P2&ModbusId=2&connectionType=tcp&idOfConnection=2&isActive=1"
                  "&readIterations=%5B%5D&parameters=%5B%5D"),
             success);
    QCOMPARE(app.sql(QStringLiteral("SELECT name, type, ModbusId, connectionType, idOfConnection FROM Devices;")),
             QByteArray("pump|P2|2|tcp|2\n"));
    QCOMPARE(app.stop(), 0);
}

void tst_MyHttpRequestHandler::downloadCsvOnce()
{
    // Before any file has been generated the download answers a bare 500.
    const Reply none = m_server.get(QStringLiteral("downloadCSV.html"));
    QCOMPARE(none.status, 500);
    QVERIFY(none.body.isEmpty());
    {
        Database scope;
        QSqlQuery query(scope.handle());
        // Device 7 with parameter 7 and two archive rows for it, written directly so
        // generateCSVFile has something to export.
        QVERIFY(query.exec(QStringLiteral("INSERT INTO Devices (idDevices, name, ModbusId, connectionType, idOfConnection, "
                                          "isActive) VALUES (7, 'csv', 1, 'tcp', 1, 0)")));
        QVERIFY(query.exec(QStringLiteral("INSERT INTO ConfiguredParameters (idParameters, idDevice, regAddr, unit, archInterval) "
                                          "VALUES (7, 7, 0, 'V', 1)")));
        QVERIFY(query.exec(QStringLiteral("INSERT INTO ArchiveData (idParameter, value, flag, dateTime) VALUES "
                                          "(7, 12.5, 0, '2026-03-01 10:00:00'), (7, 13.5, 0, '2026-03-01 10:01:00')")));
    }
    // paramListStr is the JSON list [7], percent-encoded; the date range covers both rows.
    QCOMPARE(m_server.ajax("func=generateCSVFile&paramListStr=%5B7%5D&colNamesStr=t;v&startDate=2026-01-01&startTime=00:00:00"
                           "&endDate=2026-12-31&endTime=23:59:59")
                 .body,
             QByteArray("{\"success\":true}"));
    const Reply csv = m_server.get(QStringLiteral("downloadCSV.html"));
    QCOMPARE(csv.status, 200);
    QCOMPARE(csv.header("Content-Disposition"), QByteArray("attachment; filename=data.csv"));
    QCOMPARE(csv.header("Content-type"), QByteArray("application/octet-stream"));
    QVERIFY2(csv.body.contains("12.5") && csv.body.contains("13.5"), csv.body);
    // Sent once: the file is released with its download.
    QCOMPARE(m_server.get(QStringLiteral("downloadCSV.html")).status, 500);
    // Empties the archive for later slots.
    QCOMPARE(m_server.ajax("func=deleteArchivedData").body, QByteArray("{\"success\":true}"));
}

// The release is part of the download: the next request on the same kept-alive connection, sent
// as soon as the reply has ended, never finds the file again.
void tst_MyHttpRequestHandler::downloadCsvOnceOnAKeptConnection()
{
    Installation app;
    QVERIFY(app.install());
    QVERIFY(app.start());
    // Device 7, parameter 7 and a single archive row, so every generated file has the same size.
    app.sql(QStringLiteral("INSERT INTO Devices (idDevices, name, ModbusId, connectionType, idOfConnection, isActive) "
                           "VALUES (7, 'csv', 1, 'tcp', 1, 0); INSERT INTO ConfiguredParameters (idParameters, "
                           "idDevice, regAddr, unit, archInterval) VALUES (7, 7, 0, 'V', 1); INSERT INTO ArchiveData "
                           "(idParameter, value, flag, dateTime) VALUES (7, 12.5, 0, '2026-03-01 10:00:00');"));
    const int rounds = 50;
    // One curl, one connection: generate, download, download again, fifty times.
    QStringList args{QStringLiteral("-s"), QStringLiteral("-g"), QStringLiteral("--max-time"), QStringLiteral("120"),
                     QStringLiteral("-w"), QStringLiteral("%{http_code} %{num_connects} %{size_download}\\n")};
    for (int i = 0; i < rounds; ++i) {
        // Each round asks to generate, downloads, then downloads again; every URL gets its own -o
        // so no body reaches the output.
        for (const QString &page : {QStringLiteral("ajax.html?func=generateCSVFile&paramListStr=[7]&colNamesStr=t,v"),
                                    QStringLiteral("downloadCSV.html"), QStringLiteral("downloadCSV.html")})
            args << QStringLiteral("-o") << QStringLiteral("/dev/null") << app.url(page);
    }
    int code = -1;
    // One curl process sends all 150 requests, reusing one connection as long as the server keeps
    // it.
    const QByteArray written = TestEnv::runTool(QStringLiteral("curl"), args, {}, 150000, &code);
    QCOMPARE(code, 0);
    const QList<QByteArray> lines = written.trimmed().split('\n');
    // One line per transfer: 3 requests times 50 rounds gives 150 lines.
    QCOMPARE(lines.size(), 3 * rounds);
    QByteArrayList seconds;
    for (int i = 0; i < rounds; ++i) {
        // The first request opens the connection; every other goes on it.
        const QByteArray connects = i == 0 ? "1" : "0";
        // The generate call answers the 16 bytes of {"success":true}; num_connects is 1 only for
        // the very first request.
        QCOMPARE(lines.at(3 * i), "200 " + connects + " 16");
        // The first download gets the 31 bytes of the header line and the one row, on the same
        // connection.
        QCOMPARE(lines.at(3 * i + 1), QByteArray("200 0 31"));
        seconds << lines.at(3 * i + 2);
    }
    QByteArrayList refused;
    for (int i = 0; i < rounds; ++i)
        refused << "500 0 0";
    // Each second download gets 500 with no body, although it follows at once on the same
    // connection.
    QCOMPARE(seconds, refused);
    QCOMPARE(app.stop(), 0);
}

// A download that outlasts the busy window while another user generates a new file releases its
// own file only: the newer one stays for its own download.
void tst_MyHttpRequestHandler::downloadReleasesOnlyItsOwnFile()
{
    // An offset added to the CSV file's clock, so the test can move that clock forward without
    // waiting.
    static std::atomic<qint64> shift{0};
    ArchiveManager *archive = m_server.handler->findChild<ArchiveManager *>();
    QVERIFY(archive);
    // The clock is steady time in milliseconds plus the offset.
    archive->csvFile().setClock([] {
        using namespace std::chrono;
        return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count() + shift.load();
    });
    // Far more than the socket buffers hold, so that the server stays inside the first download.
    const int rows = 250000;
    {
        Database scope;
        QSqlQuery query(scope.handle());
        QVERIFY(query.exec(QStringLiteral("INSERT INTO Devices (idDevices, name, ModbusId, connectionType, idOfConnection, "
                                          "isActive) VALUES (8, 'csv2', 1, 'tcp', 1, 0)")));
        QVERIFY(query.exec(QStringLiteral("INSERT INTO ConfiguredParameters (idParameters, idDevice, regAddr, unit, archInterval) "
                                          "VALUES (8, 8, 0, 'V', 1), (9, 8, 1, 'V', 1)")));
        // The recursive query counts i from 0 to rows - 1 and inserts one row per i, each a second
        // after the last.
        QVERIFY(query.exec(QStringLiteral("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < %1) "
                                          "INSERT INTO ArchiveData (idParameter, value, flag, dateTime) "
                                          "SELECT 8, 12.5, 0, datetime('2026-03-01 00:00:00', '+' || i || ' seconds') FROM n")
                               .arg(rows - 1)));
        // A single row for parameter 9, which the second file exports.
        QVERIFY(query.exec(QStringLiteral("INSERT INTO ArchiveData (idParameter, value, flag, dateTime) VALUES "
                                          "(9, 7.25, 0, '2026-04-01 00:00:00')")));
    }
    // The first file, of parameter 8 under the column name "first".
    QCOMPARE(m_server.ajax("func=generateCSVFile&paramListStr=%5B8%5D&colNamesStr=first").body,
             QByteArray("{\"success\":true}"));

    const QString firstBody = m_server.path(QStringLiteral("first.csv"));
    PeerProcess stalled;
    // The peer connects to the handler's port, asks for downloadCSV.html into firstBody, reports
    // the status and then waits before reading the rest.
    QVERIFY(stalled.startPython(TestEnv::testFile(QStringLiteral("shell/peers/stalled_download.py")),
                                {QStringLiteral("127.0.0.1"), QString::number(QUrl(m_server.base).port()),
                                 QStringLiteral("downloadCSV.html"), firstBody}));
    // The second ready word is the status of the stalled download: the first file is being sent.
    QCOMPARE(stalled.readyWords().value(1), QStringLiteral("200"));
    // Two minutes later on the CSV clock, while the first download is still open, another file is
    // generated.
    shift += 120000;
    QCOMPARE(m_server.ajax("func=generateCSVFile&paramListStr=%5B9%5D&colNamesStr=second").body,
             QByteArray("{\"success\":true}"));
    // The peer now reads the rest of the first download and prints DONE when it has it.
    stalled.send("go");
    QTRY_VERIFY_WITH_TIMEOUT(stalled.output().contains("DONE"), 30000);
    // "first" CR LF, then a line of 26 bytes per time stamp.
    QCOMPARE(QFileInfo(firstBody).size(), qint64(7 + 26 * rows));

    const Reply second = m_server.get(QStringLiteral("downloadCSV.html"));
    QCOMPARE(second.status, 200);
    // The second file was not released by the end of the first download: it arrives whole, then is
    // gone.
    QCOMPARE(second.body, QByteArray("second\r\n2026-04-01 00:00:00,7.25\r\n"));
    QCOMPARE(m_server.get(QStringLiteral("downloadCSV.html")).status, 500);
    QCOMPARE(m_server.ajax("func=deleteArchivedData").body, QByteArray("{\"success\":true}"));
}

void tst_MyHttpRequestHandler::saveFileAsPdf()
{
    // The .pdf name makes the handler convert fileContent, taken as HTML, into a PDF.
    const Reply reply = m_server.get(QStringLiteral("saveFile.html"), QString(),
                                     {QStringLiteral("--data-urlencode"), QStringLiteral("filename=report.pdf"),
                                      QStringLiteral("--data-urlencode"), QStringLiteral("fileContent=<html><body><p>Report 42</p></body></html>")});
    QCOMPARE(reply.status, 200);
    QCOMPARE(reply.header("Content-type"), QByteArray("application/pdf"));
    QCOMPARE(reply.header("Content-Disposition"), QByteArray("attachment; filename=\"report.pdf\""));
    // Every PDF file opens with %PDF-.
    QVERIFY(reply.body.startsWith("%PDF-"));
    const QString file = m_server.path(QStringLiteral("report.pdf"));
    QVERIFY(writeFile(file, reply.body));
    int code = 0;
    // pdftotext must find the page's text in the result.
    QVERIFY(TestEnv::runTool(QStringLiteral("pdftotext"), {file, QStringLiteral("-")}, {}, 20000, &code).contains("Report 42"));
}

void tst_MyHttpRequestHandler::runawayPdfPageAnswers500()
{
    const int limit = 3000;
    // A 3 s bound on conversion, restored to the default after the request.
    PdfConverter::setTimeLimitMs(limit);
    const QString page = m_server.path(QStringLiteral("deep.html"));
    // A page of nested tables built to take longer than the bound to convert.
    QVERIFY(writeFile(page, ConverterProcesses::nestedTables()));
    const qint64 self = QCoreApplication::applicationPid();
    Reply reply;
    QElapsedTimer clock;
    // Collects the converter processes of this test program seen while the request runs.
    const QSet<qint64> running = ConverterProcesses::runningDuring(self, [&] {
        clock.start();
        reply = m_server.get(QStringLiteral("saveFile.html"), QString(),
                             {QStringLiteral("--max-time"), QString::number(limit / 1000 + 20), QStringLiteral("--data-urlencode"),
                              QStringLiteral("filename=deep.pdf"), QStringLiteral("--data-urlencode"),
                              QStringLiteral("fileContent@") + page});
    });
    const qint64 took = clock.elapsed();
    // Restored before the checks, so a failure does not leave the short bound for later slots.
    PdfConverter::setTimeLimitMs(PdfConverter::DefaultTimeLimitMs);
    // Empty when the request failed within 13 s and every converter seen has stopped; otherwise a
    // message for the failure.
    const QString stop = ConverterProcesses::notStopped(reply.status, reply.body, took, limit + 10000, running);
    QVERIFY2(stop.isEmpty(), qPrintable(stop));
    QVERIFY(!ConverterProcesses::anyRunning(self));
    // After a runaway page, an ordinary conversion must still work.
    saveFileAsPdf();
}

void tst_MyHttpRequestHandler::programStopsARunawayPdfPage()
{
    // The program itself, with its own converter processes and the bound it ships with.
    Installation app;
    QVERIFY(app.install());
    QVERIFY(app.start());
    // Process id of the started program, whose converter processes and threads are watched.
    const qint64 program = app.process().processId();
    const QString page = app.path(QStringLiteral("deep.html"));
    QVERIFY(writeFile(page, ConverterProcesses::nestedTables()));
    // The last --data-urlencode takes the fileContent argument appended for each request below.
    const QStringList form{QStringLiteral("--max-time"), QString::number(PdfConverter::DefaultTimeLimitMs / 1000 + 20),
                           QStringLiteral("--data-urlencode"), QStringLiteral("filename=deep.pdf"),
                           QStringLiteral("--data-urlencode")};
    Reply reply;
    QElapsedTimer clock;
    const QSet<qint64> running = ConverterProcesses::runningDuring(program, [&] {
        clock.start();
        reply = curl(app.url(QStringLiteral("saveFile.html")), form + QStringList{QStringLiteral("fileContent@") + page});
    });
    const qint64 took = clock.elapsed();
    const QString stop =
        ConverterProcesses::notStopped(reply.status, reply.body, took, PdfConverter::DefaultTimeLimitMs + 10000, running);
    QVERIFY2(stop.isEmpty(), qPrintable(stop));
    // No thread of the program goes on with the page either.
    QTRY_VERIFY_WITH_TIMEOUT(!ConverterProcesses::threadsRunning(program), 10000);

    const Reply report = curl(app.url(QStringLiteral("saveFile.html")),
                              form + QStringList{QStringLiteral("fileContent=<html><body><p>Report 42</p></body></html>")});
    QCOMPARE(report.status, 200);
    QCOMPARE(report.header("Content-type"), QByteArray("application/pdf"));
    const QString file = app.path(QStringLiteral("report.pdf"));
    QVERIFY(writeFile(file, report.body));
    int code = 0;
    QVERIFY(TestEnv::runTool(QStringLiteral("pdftotext"), {file, QStringLiteral("-")}, {}, 20000, &code).contains("Report 42"));
    // After the normal report exactly one converter process of the program stays.
    const QList<ConverterProcesses::Process> kept = ConverterProcesses::of(program);
    QCOMPARE(kept.size(), 1);
    // The address-space bound is checked only where WorkerProcess says it applies.
    if (WorkerProcess::memoryLimitApplies())
        QCOMPARE(ConverterProcesses::addressSpaceLimit(kept.first().pid), QByteArray::number(PdfConverter::MemoryLimitBytes));
    QCOMPARE(app.stop(), 0);
    // The converter ends with the program.
    QTRY_VERIFY_WITH_TIMEOUT(!ConverterProcesses::exists(kept.first().pid), 10000);
}

// The sockets of this machine to a port in a TCP state ("08": the peer closed its side, this one
// never did), from the kernel's table.
static QStringList socketsTo(quint16 port, const QByteArray &state)
{
    QStringList found;
    // Each row of /proc/net/tcp starts with an index, then the local address, the remote address
    // as hex ip:port, then the state in hex; the header row's state field is "st" and never
    // matches.
    const QList<QByteArray> lines = readAll(QStringLiteral("/proc/net/tcp")).split('\n');
    for (const QByteArray &line : lines) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() < 4 || fields.at(3) != state)
            continue;
        // The remote port is read as hexadecimal and compared with the broker's port.
        if (fields.at(2).split(':').value(1).toUInt(nullptr, 16) == port)
            found << QString::fromLatin1(line.simplified());
    }
    return found;
}

// A converter started while polling holds a connection to an MQTT broker: it must not keep the
// program's socket once polling has stopped (half-closed for as long as the converter lives).
void tst_MyHttpRequestHandler::convertersKeepNoBrokerConnection()
{
    QTemporaryDir dir;
    MqttBroker broker;
    // A broker of the test's own in a temporary folder.
    QVERIFY(broker.start(dir.path()));
    Installation app;
    QVERIFY(app.install());
    QVERIFY(app.start({QStringLiteral("-r")}));
    // An MQTT connection to the broker, a device reading the topic meters/1 as JSON and one
    // parameter for it.
    app.sql(
        QStringLiteral("INSERT INTO MQTTConnections (idMQTTConnections, name, ip, port, clientid) "
                       "VALUES (1, 'broker', '127.0.0.1', %1, 'dalvoran-test');"
                       "INSERT INTO Devices (idDevices, name, connectionType, idOfConnection, isActive, MqttTopic, "
                       "MqttFormat, MqttMapping) VALUES (1, 'meter', 'mqtt', 1, 1, 'meters/1', 'JSON', '{\"v\":0}');"
                       "INSERT INTO ConfiguredParameters (idParameters, idDevice, regAddr, unit, archInterval) "
                       "VALUES (10, 1, 0, 'V', 0);")
            .arg(broker.port()));
    QCOMPARE(curl(app.url(QStringLiteral("ajax.html?func=startPolling"))).body, QByteArray("{\"success\":true}"));
    // Waits up to 20 s for the program's client to subscribe once.
    QVERIFY(broker.waitSubscribed(QStringLiteral("dalvoran-test"), 1, 20000));

    // A PDF converter started while the broker connection is open.
    const Reply report = curl(app.url(QStringLiteral("saveFile.html")),
                              {QStringLiteral("--data-urlencode"), QStringLiteral("filename=report.pdf"),
                               QStringLiteral("--data-urlencode"),
                               QStringLiteral("fileContent=<html><body><p>Report 42</p></body></html>")});
    QCOMPARE(report.status, 200);
    const qint64 program = app.process().processId();
    // Exactly one converter runs after the report.
    QCOMPARE(ConverterProcesses::of(program).size(), 1);

    QCOMPARE(curl(app.url(QStringLiteral("ajax.html?func=stopPolling"))).body, QByteArray("{\"success\":true}"));
    QTRY_COMPARE_WITH_TIMEOUT(curl(app.url(QStringLiteral("ajax.html?func=getAppState"))).body,
                              QByteArray("{\"state\":\"idle\"}"), 20000);
    // Nothing is left of the connection on this side, open or half-closed.
    QTRY_VERIFY2_WITH_TIMEOUT(socketsTo(broker.port(), "01").isEmpty() && socketsTo(broker.port(), "08").isEmpty(),
                              qPrintable(socketsTo(broker.port(), "08").join('\n')), 10000);
    // The converter still runs, so the socket is gone without the converter ending.
    QCOMPARE(ConverterProcesses::of(program).size(), 1);
    QCOMPARE(app.stop(), 0);
}

// The real program: the configuration calls refuse a new mapping that names a member twice,
// while a mapping stored so before keeps reading every member, and the event log says once what
// is wrong with it.
void tst_MyHttpRequestHandler::mappingThatNamesAMemberTwice()
{
    QTemporaryDir dir;
    MqttBroker broker;
    QVERIFY(broker.start(dir.path()));
    Installation app;
    QVERIFY(app.install());
    QVERIFY(app.start({QStringLiteral("-r")}));
    app.sql(QStringLiteral("INSERT INTO MQTTConnections (idMQTTConnections, name, ip, port, clientid) "
                           "VALUES (1, 'broker', '127.0.0.1', %1, 'dalvoran-test');")
                .arg(broker.port()));
    // A device form whose mapping names "t" twice.
    const QStringList device{QStringLiteral("--data-urlencode"), QStringLiteral("name=meter"),
                             QStringLiteral("--data-urlencode"), QStringLiteral("connectionType=mqtt"),
                             QStringLiteral("--data-urlencode"), QStringLiteral("idOfConnection=1"),
                             QStringLiteral("--data-urlencode"), QStringLiteral("MqttTopic=meters/1"),
                             QStringLiteral("--data-urlencode"), QStringLiteral("MqttFormat=JSON"),
                             QStringLiteral("--data-urlencode"), QStringLiteral("MqttMapping={\"t\":3,\"h\":4,\"t\":3}"),
                             QStringLiteral("--data-urlencode"), QStringLiteral("readIterations=[]"),
                             QStringLiteral("--data-urlencode"), QStringLiteral("parameters=[]")};
    // The call refuses the mapping and names the repeated member in details.
    QCOMPARE(curl(app.url(QStringLiteral("ajax.html?func=cfg_addNewDevice")), device).body,
             QByteArray("{\"error\":true,\"message\":\"MQTT mapping repeats a name\",\"details\":\"t\"}"));
    // Nothing was stored by the refused call.
    QCOMPARE(app.sql(QStringLiteral("SELECT count(*) FROM Devices;")), QByteArray("0\n"));

    // A device stored before the check, with its two parameters.
    app.sql(QStringLiteral(
        "INSERT INTO Devices (idDevices, name, connectionType, idOfConnection, isActive, MqttTopic, MqttFormat, "
        "MqttMapping) VALUES (1, 'meter', 'mqtt', 1, 1, 'meters/1', 'JSON', '{\"t\":3,\"h\":4,\"t\":3}');"
        "INSERT INTO ConfiguredParameters (idParameters, idDevice, regAddr, unit, archInterval) VALUES (10, 1, 3, 'C', 0);"
        "INSERT INTO ConfiguredParameters (idParameters, idDevice, regAddr, unit, archInterval) VALUES (11, 1, 4, '%', 0);"));
    QCOMPARE(curl(app.url(QStringLiteral("ajax.html?func=startPolling"))).body, QByteArray("{\"success\":true}"));
    QVERIFY(broker.waitSubscribed(QStringLiteral("dalvoran-test"), 1, 20000));
    // Three publications, in case the first reaches the program before it reads the topic.
    for (int i = 0; i < 3; ++i)
        QVERIFY(broker.publish(QStringLiteral("meters/1"), "{\"t\":21.5,\"h\":40}"));
    QByteArray values;
    // Waits until parameter 10 has a value and no value carries flag 1, keeping the last answer
    // for the failure message.
    QTRY_VERIFY2_WITH_TIMEOUT((values = curl(app.url(QStringLiteral("ajax.html?func=getAllValues"))).body)
                                      .contains("\"10\": {\"time\":") &&
                                  !values.contains("\"flag\":1"),
                              values.constData(), 20000);
    // Both members are read: 21.5 for "t" and 40 for "h".
    QVERIFY2(values.contains("\"valBase\":21.500000") && values.contains("\"valBase\":40.000000"), values.constData());
    // The whole query result is one row, so the warning was logged exactly once.
    QCOMPARE(app.sql(QStringLiteral("SELECT type, message FROM Logs WHERE message LIKE 'MQTT mapping%';")),
             QByteArray("warn|MQTT mapping of topic \\\"meters\\/1\\\" (device 1) names \\\"t\\\" more than once; "
                        "the last value given to it counts\n"));
    // The same warning is written to the program's output.
    QVERIFY(app.output().contains("names \"t\" more than once"));
    QCOMPARE(app.stop(), 0);
}

void tst_MyHttpRequestHandler::foreignPagesChangeNothing_data()
{
    QTest::addColumn<QStringList>("headers");
    // An address of the same host on another port.
    const QString other = QStringLiteral("http://127.0.0.1:1/");
    // Each row sends headers that mark the request as coming from another site, port or host, or
    // names another host.
    QTest::newRow("fetch metadata") << QStringList{QStringLiteral("Sec-Fetch-Site: cross-site")};
    QTest::newRow("same site, other port") << QStringList{QStringLiteral("Sec-Fetch-Site: same-site")};
    QTest::newRow("referer of another port") << QStringList{QStringLiteral("Referer: ") + other + QStringLiteral("page.html")};
    QTest::newRow("referer of another host") << QStringList{QStringLiteral("Referer: http://127.0.0.2/page.html")};
    QTest::newRow("origin of another port") << QStringList{QStringLiteral("Origin: http://127.0.0.1:1")};
    QTest::newRow("null origin") << QStringList{QStringLiteral("Origin: null")};
    QTest::newRow("rebound name") << QStringList{QStringLiteral("Host: attacker.example")};
}

void tst_MyHttpRequestHandler::foreignPagesChangeNothing()
{
    QFETCH(QStringList, headers);
    QStringList extra;
    for (const QString &header : headers)
        extra << QStringLiteral("-H") << header;
    // A user name of its own per row, spaces turned into "-".
    const QString survivor = QStringLiteral("survivor-") + QString::fromLatin1(QTest::currentDataTag()).replace(QLatin1Char(' '), QLatin1Char('-'));
    QVERIFY(m_server.addUser(survivor, 2, QStringLiteral("s")));
    // A destructive call, the export and a login by GET are each refused with 403 and a fixed
    // body.
    for (const QString &page : {QStringLiteral("ajax.html?func=cfg_clearDatabase"), QStringLiteral("exportConfig.html"),
                                QStringLiteral("login.html?username=Admin&password=")}) {
        const Reply reply = m_server.get(page, QString(), extra);
        QCOMPARE(reply.status, 403);
        QCOMPARE(reply.body, QByteArray("403 forbidden"));
    }
    // The row's user is still listed, so cfg_clearDatabase did not run.
    QVERIFY(m_server.ajax("func=cfg_getUsersCfg").body.contains(survivor.toUtf8()));
    // The page's own origin passes.
    const Reply own = m_server.get(QStringLiteral("ajax.html?func=cfg_getUsersCfg"), QString(),
                                   {QStringLiteral("-H"), QStringLiteral("Origin: ") + m_server.base.chopped(1),
                                    QStringLiteral("-H"), QStringLiteral("Sec-Fetch-Site: same-origin")});
    QVERIFY(own.body.contains(survivor.toUtf8()));
}

void tst_MyHttpRequestHandler::loadFileEchoes()
{
    const QString file = m_server.path(QStringLiteral("echo.txt"));
    // The length 25 keeps the NUL and "binary": 9 + 9 bytes of lines, 1 NUL and 6 letters.
    QVERIFY(writeFile(file, QByteArray("line one\nline two\n\0binary", 25)));
    const Reply echo = m_server.get(QStringLiteral("loadFile.html"), QString(), {QStringLiteral("-F"), QStringLiteral("uploadedfile=@") + file});
    QCOMPARE(echo.status, 200);
    QCOMPARE(echo.header("Content-type"), QByteArray("text/plain"));
    // The upload comes back byte for byte, NUL included, as text/plain.
    QCOMPARE(echo.body, QByteArray("line one\nline two\n\0binary", 25));
    const Reply none = m_server.get(QStringLiteral("loadFile.html"), QString(), {QStringLiteral("-F"), QStringLiteral("x=1")});
    // A form without the uploadedfile field gets 400 with no body.
    QCOMPARE(none.status, 400);
    QVERIFY(none.body.isEmpty());
    QVERIFY(m_server.setLogin(true));
    const QString writer = m_server.login(QStringLiteral("writer"), QStringLiteral("w"));
    // Echoing an upload needs more than writer's rights.
    QCOMPARE(m_server.get(QStringLiteral("loadFile.html"), writer, {QStringLiteral("-F"), QStringLiteral("uploadedfile=@") + file}).body,
             privilegeError);
}

// Headless Chromium against the real program: what a browser sends of its own accord (fetch
// metadata, origins, cookies) is what the gate and the login see.
void tst_MyHttpRequestHandler::uploadRefusedOnItsHead_data()
{
    // curl sends a body of more than a megabyte only after "100 Continue", or after a second of
    // its own: an upload of the program's own page comes at once, one of a foreign page is
    // refused on its head, before any of its body is sent.
    QTest::addColumn<QStringList>("headers");
    // The expected status and whether the body must have been sent.
    QTest::addColumn<int>("status");
    QTest::addColumn<bool>("bodySent");
    QTest::newRow("own page") << QStringList() << 200 << true;
    // Only fetch metadata marks this request as coming from another site.
    QTest::newRow("foreign page") << QStringList{QStringLiteral("-H"), QStringLiteral("Sec-Fetch-Site: cross-site")} << 403
                                  << false;
}

void tst_MyHttpRequestHandler::uploadRefusedOnItsHead()
{
    QFETCH(QStringList, headers);
    QFETCH(int, status);
    QFETCH(bool, bodySent);
    const QString file = m_server.path(QStringLiteral("upload.bin"));
    // 2,000,000 bytes, over the megabyte at which curl waits for "100 Continue" before the body.
    const QByteArray content(2000000, 'u');
    QVERIFY(writeFile(file, content));
    // -w writes the bytes curl uploaded into reply.written.
    const Reply reply = m_server.get(QStringLiteral("loadFile.html"), QString(),
                                     QStringList{QStringLiteral("-F"), QStringLiteral("uploadedfile=@") + file,
                                                 QStringLiteral("-w"), QStringLiteral("%{size_upload}")} +
                                         headers);
    QCOMPARE(reply.status, status);
    const qint64 uploaded = reply.written.toLongLong();
    // A sent body exceeds the file through the multipart framing; a refused one must stay below a
    // tenth of it, 200000 bytes.
    QVERIFY2(bodySent ? uploaded > content.size() : uploaded < content.size() / 10, reply.written.constData());
    if (bodySent)
        QCOMPARE(reply.body, content);
    // A refusal on the head ends the connection, which the body would otherwise follow into: the
    // reply says so, and still gives its length.
    if (!bodySent) {
        // The refusal closes the connection, and its Content-Length matches the body it does send.
        QCOMPARE(reply.header("Connection"), QByteArray("close"));
        QCOMPARE(reply.header("Content-Length"), QByteArray::number(reply.body.size()));
    }
}

void tst_MyHttpRequestHandler::browserLogsInAndForeignPagesFail()
{
    Installation app;
    QVERIFY(app.install());
    QVERIFY(app.start({QStringLiteral("-r")}));
    const QString ajax = app.url(QStringLiteral("ajax.html"));
    // A user added without any browser headers, whose presence shows later that no clear ran.
    QCOMPARE(curl(ajax + QStringLiteral("?func=cfg_addNewUser&username=survivor&permissions=2")).body, QByteArray("{\"success\":true}"));

    auto chromium = [&](const QString &url, const QStringList &more = {}) {
        // A fresh profile per run, so no cookie or cache carries over between pages.
        QTemporaryDir profile;
        QProcess browser;
        browser.setProcessChannelMode(QProcess::SeparateChannels);
        // --dump-dom prints the page's document once the 30 s of virtual time have run, or the
        // page has settled.
        browser.start(QStringLiteral("chromium"),
                      QStringList{QStringLiteral("--headless"), QStringLiteral("--no-sandbox"), QStringLiteral("--disable-gpu"),
                                  QStringLiteral("--no-first-run"), QStringLiteral("--user-data-dir=") + profile.path(),
                                  QStringLiteral("--virtual-time-budget=30000"), QStringLiteral("--dump-dom")} +
                          more + QStringList{url});
        // Killed after 90 s of real time, and whatever was printed so far is returned.
        if (!browser.waitForFinished(90000)) {
            browser.kill();
            browser.waitForFinished(5000);
        }
        return browser.readAllStandardOutput();
    };
    auto usersKept = [&]() { return curl(ajax + QStringLiteral("?func=cfg_getUsersCfg")).body.contains("survivor"); };

    // Pages of another port and of another loopback host that embed the call as an image.
    const QByteArray attack = "<html><body><img src=\"" + ajax.toUtf8() + "?func=cfg_clearDatabase\"><p>page</p></body></html>";
    QTemporaryDir foreign;
    QVERIFY(writeFile(foreign.filePath(QStringLiteral("attack.html")), attack));
    for (const QString &host : {QStringLiteral("127.0.0.1"), QStringLiteral("127.0.0.2")}) {
        // A free port for a Python file server on the given loopback host.
        const QString port = QString::number(TestEnv::freeTcpPort());
        PeerProcess pages;
        // Waits up to 20 s until the server prints "Serving HTTP".
        QVERIFY(pages.start(TestEnv::python(),
                            {QStringLiteral("-u"), QStringLiteral("-m"), QStringLiteral("http.server"), QStringLiteral("--bind"), host,
                             QStringLiteral("--directory"), foreign.path(), port},
                            20000, "Serving HTTP"));
        const QByteArray dom = chromium(QStringLiteral("http://%1:%2/attack.html").arg(host, port));
        // The page itself loaded, and the file server saw its request, so the image request was
        // made too.
        QVERIFY2(dom.contains("<p>page</p>"), dom);
        QTRY_VERIFY_WITH_TIMEOUT(pages.output().contains("GET /attack.html"), 10000);
        // The users are still there after each host's page.
        QVERIFY2(usersKept(), qPrintable(host));
    }

    // A name of the attacker's that resolves to loopback (DNS rebinding): the page's own calls
    // are same-origin for the browser, but the name is not the program's.
    QVERIFY(writeFile(app.path(QStringLiteral("www/rebind.html")),
                      "<html><body><p id=r>none</p><script>fetch('ajax.html?func=cfg_clearDatabase').then(r => r.text())"
                      ".then(t => { document.getElementById('r').textContent = 'answer:' + t; });</script></body></html>"));
    const QByteArray rebound = chromium(QStringLiteral("http://rebind.test:%1/rebind.html").arg(app.port()),
                                        {QStringLiteral("--host-resolver-rules=MAP rebind.test 127.0.0.1")});
    // The fetch must not receive a JSON answer: the handler refused the call because of the name
    // it was sent to.
    QVERIFY2(!rebound.contains("answer:{"), rebound);
    QVERIFY(usersKept());

    // The program's own page logs in with fetch, starts polling a device and reads its values.
    PeerProcess device;
    // A Modbus server of the test's with holding register 0 of unit 1 set to 4321; its first ready
    // word is its port.
    QVERIFY(device.startPython(TestEnv::testFile(QStringLiteral("peers/modbus_server.py")),
                               {QStringLiteral("--table"), QStringLiteral("{\"1\": {\"hr\": {\"0\": [4321]}}}")}));
    // A TCP connection to that server, a device reading one register and parameter 10 for it.
    app.sql(QStringLiteral(
                "INSERT INTO TCPConnections (idTCPConnections, name, ip, portTCP, timeout) VALUES (1, 'tcp1', '127.0.0.1', %1, 1000);"
                "INSERT INTO Devices (idDevices, name, ModbusId, connectionType, idOfConnection, isActive) VALUES (1, 'dev1', 1, 'tcp', 1, 1);"
                "INSERT INTO ReadIterations (regAddr, valuesCnt, regType, regSize, valSize, idDevice, ModbusReadFunction) VALUES (0, 1, 0, 16, 16, 1, 3);"
                "INSERT INTO ConfiguredParameters (idParameters, idDevice, regAddr, unit, archInterval) VALUES (10, 1, 0, 'V', 0);")
                .arg(device.readyWords().value(0)));
    // sessionEnabled=1 turns the login on; a 5 s poll interval.
    QCOMPARE(curl(ajax + QStringLiteral("?func=cfg_saveSetting&modbusPollInterval=5000&modbusIterDelay=10&sessionEnabled=1&defaultAppState=0")).body,
             QByteArray("{\"success\":true}"));
    // The page logs in as soon as it runs, where a user would type first: the browser's own request
    // for an icon, sent meanwhile with the session's first id, could come back after the login and
    // put that id back in place of the new one. The page names an icon of its own.
    QVERIFY(writeFile(app.path(QStringLiteral("www/login.html")),
                      "<html><head><link rel=icon href='data:,'></head><body><p id=r>none</p><script>\n"
                      "async function run() {\n"
                      "  const before = await (await fetch('ajax.html?func=cfg_getSetting')).text();\n"
                      "  const login = await (await fetch('login.html', {method: 'POST', headers: {'Content-Type': "
                      "'application/x-www-form-urlencoded'}, body: 'username=Admin&password='})).text();\n"
                      "  const after = await (await fetch('ajax.html?func=cfg_getUsersCfg')).text();\n"
                      "  const started = await (await fetch('ajax.html?func=startPolling')).text();\n"
                      "  let values = '';\n"
                      "  for (let i = 0; i < 100 && !values.includes('4321'); ++i) {\n"
                      "    await new Promise(done => setTimeout(done, 200));\n"
                      "    values = await (await fetch('ajax.html?func=getAllValues')).text();\n"
                      "  }\n"
                      "  document.getElementById('r').textContent = before + '|' + login + '|' + after + '|' + started + '|' + values;\n"
                      "}\nrun();\n</script></body></html>"));
    // The program's own page, served from its www folder, run in the browser.
    const QByteArray own = chromium(app.url(QStringLiteral("login.html")));
    // The program's own account of the sessions goes with a failure.
    QByteArray sessions;
    // Lines of the program's output about sessions or the login, shown if the check below fails.
    for (const QByteArray &line : app.output().split('\n'))
        if (line.contains("Session") || line.contains("login"))
            sessions += line + '\n';
    // Refused before the login, success at the login, then the user list at once: the session from
    // the login is the one the browser keeps.
    QVERIFY2(own.contains("{\"error\":true,\"message\":\"User not logged in\"}|{\"success\":true}|[{\"idUsers\":\"1\""),
             sessions.right(3000) + "\n" + own.left(600));
    QVERIFY(own.contains("survivor"));
    // Polling was started from the page and the register's value came back.
    QVERIFY2(own.contains("|{\"success\":true}|") && own.contains("4321"), own);
    QCOMPARE(app.stop(), 0);
}

void tst_MyHttpRequestHandler::tlsPagesCallTheProgram_data()
{
    // Header lines of a call, %1 standing for the program's port.
    QTest::addColumn<QStringList>("headers");
    QTest::addColumn<bool>("allowed");
    // The program's own origin over https, with %1 for its port.
    const QString own = QStringLiteral("https://127.0.0.1:%1");
    QTest::newRow("a call of the page, as Chromium sends it")
        << QStringList{QStringLiteral("Sec-Fetch-Site: same-origin"), QStringLiteral("Origin: ") + own,
                       QStringLiteral("Referer: ") + own + QStringLiteral("/index.html")}
        << true;
    // A same-origin call without Origin is still allowed by its Referer.
    QTest::newRow("a call of the page without Origin")
        << QStringList{QStringLiteral("Sec-Fetch-Site: same-origin"), QStringLiteral("Referer: ") + own + QStringLiteral("/index.html")}
        << true;
    // Plain http on the same address and port is another origin and refused, by Origin or by
    // Referer.
    QTest::newRow("plain http on the same address: Origin")
        << QStringList{QStringLiteral("Origin: http://127.0.0.1:%1")} << false;
    QTest::newRow("plain http on the same address: Referer")
        << QStringList{QStringLiteral("Referer: http://127.0.0.1:%1/index.html")} << false;
    QTest::newRow("https on another port") << QStringList{QStringLiteral("Origin: https://127.0.0.1:1")} << false;
}

// The program served over TLS, called by curl with a browser's headers and by Python's ssl.
void tst_MyHttpRequestHandler::tlsPagesCallTheProgram()
{
    QFETCH(QStringList, headers);
    QFETCH(bool, allowed);
    Installation app;
    QVERIFY(app.install());
    QVERIFY(TestEnv::writeTlsCertificate(app.path(QStringLiteral("key.pem")), app.path(QStringLiteral("cert.pem"))));
    {
        // The QSettings object writes its values when it goes out of scope, so the file is
        // complete before the program starts.
        QSettings ini(app.path(QStringLiteral("config.ini")), QSettings::IniFormat);
        ini.setValue(QStringLiteral("listener/sslKeyFile"), QStringLiteral("key.pem"));
        ini.setValue(QStringLiteral("listener/sslCertFile"), QStringLiteral("cert.pem"));
    }
    app.tls = true;
    QVERIFY(app.start({QStringLiteral("-r")}));
    // -k makes curl accept the certificate without verifying it.
    QStringList extra{QStringLiteral("-k")};
    QByteArray rawHeaders;
    for (const QString &header : headers) {
        // Each header gets the program's port in place of %1, for curl and for the raw request
        // below alike.
        extra << QStringLiteral("-H") << header.arg(app.port());
        rawHeaders += header.arg(app.port()).toUtf8() + "\r\n";
    }

    const Reply added = curl(app.url(QStringLiteral("ajax.html?func=cfg_addNewUser&username=tlsuser&permissions=2")), extra);
    // An allowed call answers 200 and adds the user; a refused one answers 403 and adds nothing.
    QCOMPARE(added.status, allowed ? 200 : 403);
    QCOMPARE(added.body, allowed ? QByteArray("{\"success\":true}") : QByteArray("403 forbidden"));
    QCOMPARE(app.sql(QStringLiteral("SELECT COUNT(*) FROM Users WHERE username = 'tlsuser';")).trimmed(),
             allowed ? QByteArray("1") : QByteArray("0"));

    const QString file = app.path(QStringLiteral("upload.txt"));
    QVERIFY(writeFile(file, "uploaded over TLS\n"));
    // An upload over TLS follows the same rule as the call.
    const Reply echo = curl(app.url(QStringLiteral("loadFile.html")), extra + QStringList{QStringLiteral("-F"), QStringLiteral("uploadedfile=@") + file});
    QCOMPARE(echo.status, allowed ? 200 : 403);
    QCOMPARE(echo.body, allowed ? QByteArray("uploaded over TLS\n") : QByteArray("403 forbidden"));

    // The same headers in a raw HTTP/1.1 request, with Connection: close so the server ends the
    // exchange.
    const QByteArray request = "GET /ajax.html?func=cfg_getUsersCfg HTTP/1.1\r\nHost: 127.0.0.1:" +
                               QByteArray::number(app.port()) + "\r\n" + rawHeaders + "Connection: close\r\n\r\n";
    // The Python client sends the request over TLS with a 20 s timeout and prints a JSON object
    // holding the raw reply.
    const QJsonObject python = QJsonDocument::fromJson(TestEnv::runTool(
        TestEnv::python(), {QStringLiteral("-u"), TestEnv::testFile(QStringLiteral("httpserver/peers/raw_http_client.py")),
                            QStringLiteral("exchange"), QString::number(app.port()), QStringLiteral("--tls"),
                            QStringLiteral("--timeout"), QStringLiteral("20")},
        request)).object();
    const QByteArray reply = python.value(QStringLiteral("reply")).toString().toLatin1();
    QVERIFY2(reply.startsWith(allowed ? "HTTP/1.1 200 OK\r\n" : "HTTP/1.1 403 forbidden\r\n"), reply.constData());
    // Only an allowed request receives the user list, which holds Admin.
    QVERIFY2(reply.contains("Admin") == allowed, reply.constData());
    QCOMPARE(app.stop(), 0);
}

void tst_MyHttpRequestHandler::importOnAFullDisk_data()
{
    // Room left in the temporary folder, in halves of the backup's size.
    QTest::addColumn<int>("freeHalves");
    // 1 leaves half the backup's size, less than the upload's body alone.
    QTest::newRow("the body does not fit") << 1;
    // 3 leaves one and a half times the size: the body fits, but not the uploaded file written
    // next to it.
    QTest::newRow("the body fits, the uploaded file does not") << 3;
}

// The program's own backup imported while its temporary folder is nearly full: the import is
// refused as not stored, and the configuration stays; with room again the same file restores.
void tst_MyHttpRequestHandler::importOnAFullDisk()
{
    QFETCH(int, freeHalves);
    SmallFileSystem disk(2048);
    // Without a mounted small file system the slot is skipped with the reason.
    if (!disk.isMounted())
        QSKIP(qPrintable(disk.error()));
    Installation app;
    QVERIFY(app.install());
    // The program runs through env with TMPDIR set, so its temporary files go to the small disk.
    QVERIFY(app.start({QStringLiteral("-r")}, nullptr, {QStringLiteral("/usr/bin/env"), QStringLiteral("TMPDIR=") + disk.path()}));
    const QString backup = app.path(QStringLiteral("backup.sqlite"));
    const Reply exported = curl(app.url(QStringLiteral("exportConfig.html?withArchive=1")));
    QCOMPARE(exported.status, 200);
    QVERIFY(writeFile(backup, exported.body));
    const QString ajax = app.url(QStringLiteral("ajax.html"));
    // "kept" is added after the export, so a successful import removes it.
    QCOMPARE(curl(ajax + QStringLiteral("?func=cfg_addNewUser&username=kept&permissions=2")).body, QByteArray("{\"success\":true}"));
    const QStringList import{QStringLiteral("-F"), QStringLiteral("uploadedfile=@") + backup + QStringLiteral(";filename=db_backup.sqlite")};

    // The room in KiB: for example a backup of 1048576 bytes and 3 halves gives 1048576 * 3 / 2 /
    // 1024 = 1536.
    QVERIFY(disk.leaveFree(static_cast<int>(exported.body.size() * freeHalves / 2 / 1024)));
    const Reply refused = curl(app.url(QStringLiteral("importConfig.html")), import);
    // 507 tells the client the upload could not be stored.
    QCOMPARE(refused.status, 507);
    QCOMPARE(refused.body, QByteArray("507 The upload could not be stored\r\n"));
    // The configuration is unchanged: "kept" is still a user.
    QVERIFY(curl(ajax + QStringLiteral("?func=cfg_getUsersCfg")).body.contains("kept"));
    // Polled until the temporary folder holds no file, hidden ones included: the refused upload
    // left nothing behind.
    QTRY_COMPARE(QDir(disk.path()).entryList(QDir::Files | QDir::Hidden), QStringList());

    // With the room back, the same upload is taken and the backup's users replace the current
    // ones.
    disk.removeFiller();
    QCOMPARE(curl(app.url(QStringLiteral("importConfig.html")), import).body, QByteArray("{\"success\":true}"));
    QVERIFY(!curl(ajax + QStringLiteral("?func=cfg_getUsersCfg")).body.contains("kept"));
    QCOMPARE(app.stop(), 0);
}

// The handler served in-process converts in converter processes of this test program.
CONVERTER_TEST_MAIN(tst_MyHttpRequestHandler)
#include "tst_MyHttpRequestHandler.moc"
