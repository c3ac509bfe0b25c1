#include "ShellFixture.h"
#include "UsersManager.h"

#include <QtTest>

using namespace ShellFixture;

namespace {

const QByteArray success = "{\"success\":true}";
const QByteArray notLoggedIn = "{\"error\":true,\"message\":\"User not logged in\"}";
const QByteArray privilegeError = "{\"error\":true,\"message\":\"User doesn't have required privilege\"}";
const QByteArray lockedOut = "holds no user with full rights (255): nobody could log in to change the configuration.";
const QByteArray wrongForm = "holds no user with full rights (255) whose password field a login can match (the 64 "
                             "lower-case hexadecimal characters of a SHA-256 digest): nobody could log in to change the "
                             "configuration.";

// The real program with the login on, asked by curl as browsers would, each with its cookie jar.
class LoggedInProgram
{
public:
    bool start()
    {
        if (!m_app.install() || !m_app.start({QStringLiteral("-r")}))
            return false;
        // bob, a second administrator, is made while the login is still off.
        return call("func=cfg_addNewUser&username=bob&permissions=255") == success &&
               call("func=cfg_setUserPass&id=" + userId("bob") + "&password=b") == success && setLogin(true);
    }

    QByteArray call(const QByteArray &query, const QString &jar = QString())
    {
        return curl(m_app.url(QStringLiteral("ajax.html?") + QString::fromLatin1(query)), {}, jar).body;
    }
    // A jar logged in as the user (a fresh one unless given); empty when the login is refused.
    QString login(const QString &user, const QString &password, const QString &given = QString())
    {
        const QString jar = given.isEmpty() ? m_app.path(QStringLiteral("jar-%1-%2").arg(user).arg(++m_jars)) : given;
        const Reply reply = curl(m_app.url(QStringLiteral("login.html")),
                                 {QStringLiteral("--data-urlencode"), QStringLiteral("username=") + user,
                                  QStringLiteral("--data-urlencode"), QStringLiteral("password=") + password},
                                 jar);
        return reply.body == success ? jar : QString();
    }
    bool setLogin(bool on, const QString &jar = QString())
    {
        return call("func=cfg_saveSetting&modbusPollInterval=5000&modbusIterDelay=10&defaultAppState=0&sessionEnabled=" +
                        QByteArray(on ? "1" : "0"),
                    jar) == success;
    }
    // A change of the configuration that needs full rights.
    QByteArray write(const QString &jar, const QByteArray &server = "mail.example")
    {
        return call("func=cfg_saveSMTPSetting&serverName=" + server +
                        "&port=465&security=2&username=u&password=p&sourceEmailAddress=a@example.com",
                    jar);
    }
    QByteArray userId(const QByteArray &name) const
    {
        return m_app.sql(QStringLiteral("SELECT idUsers FROM Users WHERE username = '%1';").arg(QString::fromUtf8(name)))
            .trimmed();
    }
    QByteArray download(const QString &page, const QString &jar, const QString &file)
    {
        const Reply reply = curl(m_app.url(page), {}, jar);
        return reply.status == 200 && writeFile(m_app.path(file), reply.body) ? reply.body : QByteArray();
    }
    QByteArray upload(const QString &file, const QString &name, const QString &jar = QString())
    {
        return curl(m_app.url(QStringLiteral("importConfig.html")),
                    {QStringLiteral("-F"), QStringLiteral("uploadedfile=@") + m_app.path(file) + QStringLiteral(";filename=") + name},
                    jar)
            .body;
    }

    // The bodies of requests sent all at once with the jar's cookies (the jar is left as it is).
    QList<QByteArray> together(const QList<QByteArray> &queries, const QString &jar)
    {
        QList<QProcess *> processes;
        for (const QByteArray &query : queries) {
            auto *process = new QProcess;
            process->start(QStringLiteral("curl"), {QStringLiteral("-s"), QStringLiteral("-g"), QStringLiteral("--max-time"),
                                                    QStringLiteral("60"), QStringLiteral("-b"), jar,
                                                    m_app.url(QStringLiteral("ajax.html?") + QString::fromLatin1(query))});
            processes << process;
        }
        QList<QByteArray> bodies;
        for (QProcess *process : qAsConst(processes)) {
            process->waitForFinished(70000);
            bodies << process->readAllStandardOutput();
            delete process;
        }
        return bodies;
    }
    // The session id that a jar holds.
    QByteArray sessionId(const QString &jar) const
    {
        for (const QByteArray &line : readAll(jar).split('\n')) {
            const QList<QByteArray> fields = line.split('\t');
            if (fields.size() == 7 && fields.at(5) == "sessionid")
                return fields.at(6).trimmed();
        }
        return QByteArray();
    }

    Installation &app() { return m_app; }

private:
    Installation m_app;
    int m_jars = 0;
};

} // namespace

// Who may act in the real program with the login on: the stored users decide, at every request,
// and no import leaves the program without anybody who can log in to change it.
class tst_ProgramLogin : public QObject
{
    Q_OBJECT
private slots:
    void sessionsHaveTheStoredRightsNow_data();
    void sessionsHaveTheStoredRightsNow();
    void importThatLocksEveryoneOutIsRefused_data();
    void importThatLocksEveryoneOutIsRefused();
    void endedSessionsStayEnded_data();
    void endedSessionsStayEnded();
    void ownChangeTwiceAtOnce_data();
    void ownChangeTwiceAtOnce();
    void sessionIdsStayOutOfTheOutput();
    void userCookieIsOneCookie();
};

void tst_ProgramLogin::sessionsHaveTheStoredRightsNow_data()
{
    QTest::addColumn<QString>("change");
    QTest::addColumn<QString>("affected"); // the session that the change is about
    QTest::addColumn<QByteArray>("writes"); // what its change of the configuration answers afterwards
    QTest::addColumn<QString>("goesOn");   // an administrator's session that keeps every right
    QTest::newRow("removed") << "remove bob" << "bob" << notLoggedIn << "Admin";
    QTest::newRow("made read-only") << "demote bob" << "bob" << privilegeError << "Admin";
    QTest::newRow("password set by another") << "bob's password" << "bob" << notLoggedIn << "Admin";
    QTest::newRow("own password, other session") << "own password" << "Admin elsewhere" << notLoggedIn << "Admin";
    QTest::newRow("renamed") << "rename bob" << "bob" << notLoggedIn << "Admin";
    QTest::newRow("own name, other session") << "own name" << "Admin elsewhere" << notLoggedIn << "Admin";
    QTest::newRow("import, Admin read-only") << "import demoting Admin" << "Admin" << privilegeError << "bob";
    QTest::newRow("import, Admin absent") << "import without Admin" << "Admin" << notLoggedIn << "bob";
    QTest::newRow("backup import, Admin read-only") << "backup demoting Admin" << "Admin" << privilegeError << "bob";
    QTest::newRow("cleared") << "clear" << "bob" << notLoggedIn << "Admin";
}

// Each change of the stored users reaches the sessions that their users hold at once: the
// affected one cannot act beyond its new rights with its very next request, while the
// administrator who made the change (or another one) goes on. What the survivor exports then is
// taken back.
void tst_ProgramLogin::sessionsHaveTheStoredRightsNow()
{
    QFETCH(QString, change);
    QFETCH(QString, affected);
    QFETCH(QByteArray, writes);
    QFETCH(QString, goesOn);
    LoggedInProgram program;
    QVERIFY(program.start());
    const QString admin = program.login(QStringLiteral("Admin"), QString());
    const QString bob = program.login(QStringLiteral("bob"), QStringLiteral("b"));
    const QString adminElsewhere = program.login(QStringLiteral("Admin"), QString());
    QVERIFY(!admin.isEmpty() && !bob.isEmpty() && !adminElsewhere.isEmpty());
    for (const QString &jar : {admin, bob, adminElsewhere})
        QCOMPARE(program.write(jar), success);
    const QString affectedJar = affected == "bob" ? bob : affected == "Admin" ? admin : adminElsewhere;
    const QString survivor = goesOn == "bob" ? bob : admin;
    const QByteArray bobId = program.userId("bob");

    // The change, by the survivor.
    if (change == "remove bob") {
        QCOMPARE(program.call("func=cfg_removeUser&id=" + bobId, admin), success);
    } else if (change == "demote bob") {
        QCOMPARE(program.call("func=cfg_editUser&username=bob&permissions=1&id=" + bobId, admin), success);
    } else if (change == "bob's password") {
        QCOMPARE(program.call("func=cfg_setUserPass&password=new&id=" + bobId, admin), success);
    } else if (change == "own password") {
        QCOMPARE(program.call("func=cfg_setUserPass&password=mine&id=1", admin), success);
    } else if (change == "own name") {
        QCOMPARE(program.call("func=cfg_editUser&username=Boss&permissions=255&id=1", admin), success);
    } else if (change == "rename bob") {
        QCOMPARE(program.call("func=cfg_editUser&username=robert&permissions=255&id=" + bobId, admin), success);
    } else if (change == "clear") {
        QCOMPARE(program.call("func=cfg_clearDatabase", admin), success);
        // The cleared configuration has the login off; with it on again, the old sessions meet
        // the cleared users: the default administrator only.
        QVERIFY(program.setLogin(true));
    } else {
        const bool backup = change.startsWith("backup");
        const QString file = backup ? QStringLiteral("restore.sqlite") : QStringLiteral("restore.sql");
        QVERIFY(!program.download(backup ? QStringLiteral("exportConfig.html?withArchive=1") : QStringLiteral("exportConfig.html"),
                                  admin, file)
                     .isEmpty());
        if (backup) {
            int code = -1;
            TestEnv::runTool(QStringLiteral("sqlite3"),
                             {program.app().path(file), QStringLiteral("UPDATE Users SET permissions = 1 WHERE username = 'Admin';")},
                             {}, 20000, &code);
            QCOMPARE(code, 0);
        } else {
            QByteArray script = readAll(program.app().path(file));
            const int at = script.indexOf("VALUES('1','Admin','");
            QVERIFY(at > 0);
            const int start = script.lastIndexOf('\n', at) + 1;
            const int end = script.indexOf('\n', at);
            if (change.contains("demoting")) {
                QCOMPARE(script.mid(end - 7, 7), QByteArray("'255');"));
                script.replace(end - 6, 3, "1");
            } else {
                script.remove(start, end + 1 - start);
            }
            QVERIFY(writeFile(program.app().path(file), script));
        }
        QCOMPARE(program.upload(file, file, admin), success);
        // A fresh login is refused or read-only too.
        const QString again = program.login(QStringLiteral("Admin"), QString());
        QCOMPARE(again.isEmpty(), change.contains("without"));
        if (!again.isEmpty())
            QCOMPARE(program.write(again), privilegeError);
    }

    // The affected session: not one more change beyond its rights, nor a user of its own making.
    QCOMPARE(program.write(affectedJar, "after.example"), writes);
    QCOMPARE(program.call("func=cfg_addNewUser&username=evil&permissions=255", affectedJar), writes);
    QVERIFY(!program.app().sql(QStringLiteral("SELECT username FROM Users;")).contains("evil"));
    if (writes == privilegeError)
        QVERIFY(program.call("func=cfg_getSetting", affectedJar).startsWith("{\"idSettings\":"));
    else
        QCOMPARE(program.call("func=cfg_getSetting", affectedJar), notLoggedIn);
    QVERIFY(!program.app().sql(QStringLiteral("SELECT serverName FROM SMTP;")).contains("after.example"));

    // The survivor goes on, and what it exports now comes back.
    QCOMPARE(program.write(survivor, "survivor.example"), success);
    if (change == "bob's password") {
        // bob's new password lets him in again, with his rights, in the browser whose session ended.
        QCOMPARE(program.login(QStringLiteral("bob"), QStringLiteral("b"), bob), QString());
        QCOMPARE(program.login(QStringLiteral("bob"), QStringLiteral("new"), bob), bob);
        QCOMPARE(program.write(bob), success);
    }
    QVERIFY(!program.download(QStringLiteral("exportConfig.html"), survivor, QStringLiteral("again.sql")).isEmpty());
    QVERIFY(!program.download(QStringLiteral("exportConfig.html?withArchive=1"), survivor, QStringLiteral("again.sqlite")).isEmpty());
    QCOMPARE(program.upload(QStringLiteral("again.sql"), QStringLiteral("Dalvoren_cfg.sql"), survivor), success);
    QCOMPARE(program.upload(QStringLiteral("again.sqlite"), QStringLiteral("db_backup.sqlite"), survivor), success);
    QCOMPARE(program.write(survivor), success);
    QCOMPARE(program.app().stop(), 0);
}

void tst_ProgramLogin::importThatLocksEveryoneOutIsRefused_data()
{
    QTest::addColumn<QString>("kind");     // "script" or "database file"
    QTest::addColumn<QString>("password"); // the Admin's password field in the file, as SQL; empty: as exported
    QTest::addColumn<bool>("loginInFile");
    QTest::addColumn<bool>("loginBefore"); // in the program when the file comes
    QTest::addColumn<bool>("taken");
    QTest::addColumn<QByteArray>("why"); // of a refusal, after the kind of file
    QTest::newRow("script, empty password") << "script" << "''" << true << true << false << lockedOut;
    QTest::newRow("script, no password") << "script" << "NULL" << true << true << false << lockedOut;
    QTest::newRow("database file, empty password") << "database file" << "''" << true << true << false << lockedOut;
    QTest::newRow("database file, no password") << "database file" << "NULL" << true << true << false << lockedOut;
    QTest::newRow("database file turning the login on") << "database file" << "''" << true << false << false << lockedOut;
    QTest::newRow("script turning the login on") << "script" << "NULL" << true << false << false << lockedOut;
    QTest::newRow("script, shipped administrator") << "script" << "" << true << true << true << lockedOut;
    QTest::newRow("database file, shipped administrator") << "database file" << "" << true << true << true << lockedOut;
    QTest::newRow("database file turning the login off") << "database file" << "NULL" << false << true << true << lockedOut;
    QTest::newRow("shipped administrator turning the login on") << "script" << "" << true << false << true << lockedOut;
    // The login compares the field with the lower-case hexadecimal digest of what is typed: no
    // other form can ever match.
    const QString digest = defaultAdminPasswordHash();
    for (const QString &kind : {QStringLiteral("script"), QStringLiteral("database file")}) {
        const auto row = [&kind](const char *name) { return (kind + QStringLiteral(", ") + QLatin1String(name)).toUtf8(); };
        QTest::newRow(row("one letter").constData()) << kind << "'x'" << true << true << false << wrongForm;
        QTest::newRow(row("password in clear").constData()) << kind << "'changeme'" << true << true << false << wrongForm;
        QTest::newRow(row("digest in upper case").constData()) << kind << "'" + digest.toUpper() + "'" << true << true << false << wrongForm;
        QTest::newRow(row("digest cut to 50").constData()) << kind << "'" + digest.left(50) + "'" << true << true << false << wrongForm;
        QTest::newRow(row("digest with a blank").constData()) << kind << "'" + digest + " '" << true << true << false << wrongForm;
    }
}

// A file is taken only when somebody can log in to the program it leaves, with full rights,
// whichever kind of file it is; the file's own login switch is the one that counts. A refused
// file leaves everything as it was and says why.
void tst_ProgramLogin::importThatLocksEveryoneOutIsRefused()
{
    QFETCH(QString, kind);
    QFETCH(QString, password);
    QFETCH(bool, loginInFile);
    QFETCH(bool, loginBefore);
    QFETCH(bool, taken);
    QFETCH(QByteArray, why);
    Installation app;
    QVERIFY(app.install());
    QVERIFY(app.start({QStringLiteral("-r")}));
    auto ajax = [&app](const QByteArray &query, const QString &jar = QString()) {
        return curl(app.url(QStringLiteral("ajax.html?") + QString::fromLatin1(query)), {}, jar).body;
    };
    const QByteArray settings = "func=cfg_saveSetting&modbusPollInterval=5000&modbusIterDelay=10&defaultAppState=0&sessionEnabled=";

    // The file: the program's own export with the login as wanted, the Admin's password edited.
    QCOMPARE(ajax(settings + (loginInFile ? "1" : "0")), success);
    const QString jar = app.path(QStringLiteral("jar"));
    auto login = [&app, &jar](const QString &user, const QString &password) {
        QFile::remove(jar);
        return curl(app.url(QStringLiteral("login.html")),
                    {QStringLiteral("--data-urlencode"), QStringLiteral("username=") + user,
                     QStringLiteral("--data-urlencode"), QStringLiteral("password=") + password},
                    jar)
            .body;
    };
    if (loginInFile)
        QCOMPARE(login(QStringLiteral("Admin"), QString()), success);
    const bool script = kind == "script";
    const Reply exported = curl(app.url(script ? QStringLiteral("exportConfig.html") : QStringLiteral("exportConfig.html?withArchive=1")),
                                {}, loginInFile ? jar : QString());
    QCOMPARE(exported.status, 200);
    const QString file = app.path(script ? QStringLiteral("edited.sql") : QStringLiteral("edited.sqlite"));
    if (script) {
        QByteArray text = exported.body;
        const QByteArray digest = "'" + defaultAdminPasswordHash().toLatin1() + "'";
        QCOMPARE(text.count(digest), 1);
        if (!password.isEmpty())
            text.replace(digest, password.toLatin1());
        QVERIFY(writeFile(file, text));
    } else {
        QVERIFY(writeFile(file, exported.body));
        if (!password.isEmpty()) {
            int code = -1;
            TestEnv::runTool(QStringLiteral("sqlite3"), {file, QStringLiteral("UPDATE Users SET password = %1;").arg(password)}, {},
                             20000, &code);
            QCOMPARE(code, 0);
        }
    }

    // The program as the file finds it.
    if (loginInFile && !loginBefore)
        QCOMPARE(ajax(settings + "0", jar), success);
    if (!loginInFile && loginBefore)
        QCOMPARE(ajax(settings + "1"), success);
    QCOMPARE(ajax(QByteArray("func=cfg_addNewUser&username=before&permissions=1")), loginBefore ? notLoggedIn : success);
    if (loginBefore)
        QCOMPARE(login(QStringLiteral("Admin"), QString()), success);
    const QByteArray before = app.sql(QStringLiteral("SELECT * FROM Users; SELECT * FROM Settings;"));

    const QByteArray reply = curl(app.url(QStringLiteral("importConfig.html")),
                                  {QStringLiteral("-F"), QStringLiteral("uploadedfile=@") + file +
                                                             (script ? QStringLiteral(";filename=Dalvoren_cfg.sql")
                                                                     : QStringLiteral(";filename=db_backup.sqlite"))},
                                  loginBefore ? jar : QString())
                                 .body;
    if (!taken) {
        QCOMPARE(reply, "{\"error\":true,\"message\":\"Imported file is invalid\",\"details\":\"The " + kind.toLatin1() + " " +
                            why + "\"}");
        QCOMPARE(app.sql(QStringLiteral("SELECT * FROM Users; SELECT * FROM Settings;")), before);
        QVERIFY(!QFile::exists(app.path(QStringLiteral("db_temp.sqlite"))));
        // Everything as it was: the login as before, and the Admin gets in with it.
        if (loginBefore) {
            QCOMPARE(ajax(QByteArray("func=cfg_getSetting")), notLoggedIn);
            QCOMPARE(login(QStringLiteral("Admin"), QString()), success);
            QCOMPARE(ajax(QByteArray("func=cfg_addNewUser&username=after&permissions=1"), jar), success);
        } else {
            QCOMPARE(ajax(QByteArray("func=cfg_addNewUser&username=after&permissions=1")), success);
        }
    } else {
        QCOMPARE(reply, success);
        // The file's login takes effect at once; the shipped administrator logs in with the empty
        // password.
        QCOMPARE(ajax(QByteArray("func=cfg_getSetting")).startsWith("{\"idSettings\":"), !loginInFile);
        if (loginInFile) {
            QCOMPARE(login(QStringLiteral("Admin"), QString()), success);
            QCOMPARE(ajax(QByteArray("func=cfg_addNewUser&username=after&permissions=1"), jar), success);
        }
    }
    QCOMPARE(app.stop(), 0);
}

void tst_ProgramLogin::endedSessionsStayEnded_data()
{
    QTest::addColumn<QString>("change");
    QTest::newRow("removed, re-created with the same name and password") << "re-created";
    QTest::newRow("two users with one password swap names") << "swapped";
    QTest::newRow("password changed, then set back") << "set back";
    QTest::newRow("script exported before the change, imported after it") << "older script";
    QTest::newRow("backup taken before the change, imported after it") << "older backup";
    QTest::newRow("password changed by another process, then set back") << "set back elsewhere";
}

// A session belongs to the user row it logged in to, as that row was then: a change of the row's
// name or password ends it, and nothing that comes later brings it back, even when the row then
// holds the name and password of the login again. The administrator who made the change goes on.
void tst_ProgramLogin::endedSessionsStayEnded()
{
    QFETCH(QString, change);
    LoggedInProgram program;
    QVERIFY(program.start());
    const QString admin = program.login(QStringLiteral("Admin"), QString());
    QVERIFY(!admin.isEmpty());
    auto addUser = [&](const QByteArray &name, const QByteArray &rights) {
        return program.call("func=cfg_addNewUser&username=" + name + "&permissions=" + rights, admin) == success &&
               program.call("func=cfg_setUserPass&id=" + program.userId(name) + "&password=changeme", admin) == success;
    };
    auto rename = [&](const QByteArray &from, const QByteArray &to, const QByteArray &rights) {
        return program.call("func=cfg_editUser&username=" + to + "&permissions=" + rights + "&id=" + program.userId(from), admin);
    };
    QVERIFY(addUser("alice", "1"));
    QVERIFY(addUser("carol", "255"));
    const QString alice = program.login(QStringLiteral("alice"), QStringLiteral("changeme"));
    const QString bob = program.login(QStringLiteral("bob"), QStringLiteral("b"));
    QVERIFY(!alice.isEmpty() && !bob.isEmpty());
    QCOMPARE(program.write(bob), success);
    QCOMPARE(program.write(alice), privilegeError);
    const QByteArray bobId = program.userId("bob");
    auto setBob = [&](const QByteArray &password) {
        return program.call("func=cfg_setUserPass&password=" + password + "&id=" + bobId, admin);
    };
    auto bobElsewhere = [&](const QString &password) {
        int code = -1;
        TestEnv::runTool(QStringLiteral("sqlite3"),
                         {program.app().path(QStringLiteral("db.sqlite")),
                          QStringLiteral("UPDATE Users SET password = '%1' WHERE username = 'bob';")
                              .arg(UsersManager::passwordDigest(password))},
                         {}, 20000, &code);
        return code == 0;
    };

    QString ended = bob;
    if (change == "re-created") {
        ended = alice;
        QCOMPARE(program.call("func=cfg_removeUser&id=" + program.userId("alice"), admin), success);
        QVERIFY(addUser("alice", "255"));
    } else if (change == "swapped") {
        ended = alice;
        QCOMPARE(rename("alice", "tmp", "1"), success);
        QCOMPARE(rename("carol", "alice", "255"), success);
        QCOMPARE(rename("tmp", "carol", "1"), success);
    } else if (change == "set back") {
        QCOMPARE(setBob("new"), success);
        QCOMPARE(setBob("b"), success);
    } else if (change == "set back elsewhere") {
        QVERIFY(bobElsewhere(QStringLiteral("new")));
        // Any request in between reads the change.
        QCOMPARE(program.write(admin), success);
        QVERIFY(bobElsewhere(QStringLiteral("b")));
    } else {
        const bool backup = change == "older backup";
        const QString file = backup ? QStringLiteral("older.sqlite") : QStringLiteral("older.sql");
        QVERIFY(!program.download(backup ? QStringLiteral("exportConfig.html?withArchive=1") : QStringLiteral("exportConfig.html"),
                                  admin, file)
                     .isEmpty());
        QCOMPARE(setBob("new"), success);
        QCOMPARE(program.upload(file, file, admin), success);
    }

    // The ended session acts no more, not even with the rights of whoever holds its name now.
    QCOMPARE(program.write(ended, "after.example"), notLoggedIn);
    QCOMPARE(program.call("func=cfg_addNewUser&username=evil&permissions=255", ended), notLoggedIn);
    QVERIFY(!program.app().sql(QStringLiteral("SELECT username FROM Users;")).contains("evil"));
    QVERIFY(!program.app().sql(QStringLiteral("SELECT serverName FROM SMTP;")).contains("after.example"));
    // A fresh login with what the row holds now gets its rights; the administrator goes on.
    if (ended == bob)
        QCOMPARE(program.write(program.login(QStringLiteral("bob"), QStringLiteral("b"))), success);
    QCOMPARE(program.write(admin, "survivor.example"), success);
    QCOMPARE(program.app().stop(), 0);
}

void tst_ProgramLogin::ownChangeTwiceAtOnce_data()
{
    QTest::addColumn<QByteArray>("call"); // the change, its value after it
    QTest::addColumn<QByteArray>("first");
    QTest::addColumn<QByteArray>("second");
    QTest::newRow("two passwords") << QByteArray("func=cfg_setUserPass&password=") << QByteArray("p1") << QByteArray("p2");
    QTest::newRow("one password twice") << QByteArray("func=cfg_setUserPass&password=") << QByteArray("p1") << QByteArray("p1");
    QTest::newRow("two names") << QByteArray("func=cfg_editUser&permissions=255&username=") << QByteArray("n1") << QByteArray("n2");
    QTest::newRow("one name twice") << QByteArray("func=cfg_editUser&permissions=255&username=") << QByteArray("n1") << QByteArray("n1");
}

// A double click: a session sends the same change of its own row twice before the first reply.
// Both are taken, and the session stays logged in with the values that its row holds last,
// however the two calls interleave.
void tst_ProgramLogin::ownChangeTwiceAtOnce()
{
    QFETCH(QByteArray, call);
    QFETCH(QByteArray, first);
    QFETCH(QByteArray, second);
    const bool password = call.contains("setUserPass");
    LoggedInProgram program;
    QVERIFY(program.start());
    const QByteArray bobId = program.userId("bob");
    QString name = QStringLiteral("bob");
    QString secret = QStringLiteral("b");
    for (int round = 0; round < 8; ++round) {
        const QString jar = program.login(name, secret);
        QVERIFY2(!jar.isEmpty(), qPrintable(QStringLiteral("round %1").arg(round)));
        const QList<QByteArray> replies = program.together({call + first + "&id=" + bobId, call + second + "&id=" + bobId}, jar);
        QCOMPARE(replies, QList<QByteArray>({success, success}));
        // The row holds one of the two; the session goes on with it.
        const QByteArray row = program.app().sql(QStringLiteral("SELECT username, password FROM Users WHERE idUsers = ") +
                                                 QString::fromLatin1(bobId) + QLatin1Char(';')).trimmed();
        if (password) {
            secret = row.endsWith(UsersManager::passwordDigest(QString::fromLatin1(first)).toLatin1()) ? QString::fromLatin1(first)
                                                                                                     : QString::fromLatin1(second);
            QCOMPARE(row, "bob|" + UsersManager::passwordDigest(secret).toLatin1());
        } else {
            name = QString::fromLatin1(row.left(row.indexOf('|')));
            QVERIFY2(name == first || name == second, row.constData());
        }
        QVERIFY2(program.write(jar) == success, qPrintable(QStringLiteral("round %1: logged out").arg(round)));
        // The session's own name is its row's: a request without the cookie "user" gets it again.
        const Reply again = curl(program.app().url(QStringLiteral("ajax.html?func=getAppState")),
                                 {QStringLiteral("-H"), QStringLiteral("Cookie: sessionid=") + QString::fromLatin1(program.sessionId(jar))});
        QVERIFY(again.cookies().contains("user=" + name.toLatin1() + "; Path=/; Version=1"));
    }
    QCOMPARE(program.app().stop(), 0);
}

// A session id is a login token: the program's output holds none of those it gave out, over a
// login, calls, a logout, a planted cookie and an expiry; nor a password sent as a multipart form.
void tst_ProgramLogin::sessionIdsStayOutOfTheOutput()
{
    LoggedInProgram program;
    QVERIFY(program.start());
    QSet<QByteArray> ids;
    const QString jar = program.login(QStringLiteral("Admin"), QString());
    ids << program.sessionId(jar);
    QCOMPARE(program.write(jar), success);
    const Reply planted = curl(program.app().url(QStringLiteral("login.html")),
                               {QStringLiteral("-H"), QStringLiteral("Cookie: sessionid={00000000-1111-2222-3333-444444444444}")});
    QCOMPARE(planted.status, 200);
    ids << "{00000000-1111-2222-3333-444444444444}";
    for (const QByteArray &cookie : planted.cookies())
        ids << cookie.mid(cookie.indexOf('=') + 1, 38);
    // A password is no less a secret: bob's comes as a multipart form.
    const QByteArray password = "multipart-Q7vZ";
    QCOMPARE(program.call("func=cfg_setUserPass&password=" + password + "&id=" + program.userId("bob"), jar), success);
    curl(program.app().url(QStringLiteral("login.html?logout=1")), {}, jar);
    const QString other = program.app().path(QStringLiteral("jar-multipart"));
    QCOMPARE(curl(program.app().url(QStringLiteral("login.html")),
                  {QStringLiteral("-F"), QStringLiteral("username=bob"), QStringLiteral("-F"),
                   QStringLiteral("password=") + QString::fromLatin1(password)},
                  other)
                 .body,
             success);
    ids << program.sessionId(other);
    QCOMPARE(program.call("func=cfg_removeUser&id=" + program.userId("bob"), other), success);
    QCOMPARE(program.write(other), notLoggedIn);
    QCOMPARE(program.app().stop(), 0);
    const QByteArray output = program.app().output();
    QVERIFY(output.contains("HttpSessionStore"));
    ids.remove(QByteArray());
    QCOMPARE(ids.size(), 4);
    for (const QByteArray &id : qAsConst(ids))
        QVERIFY2(!output.contains(id.mid(1, 36)), id.constData());
    QVERIFY(output.contains("set parameter password"));
    QVERIFY(!output.contains(password));
}

// The cookie "user" carries the name of the user: whatever the name holds, the reply sets one
// cookie of that name with no attribute of the name's making, and no header line of its own.
void tst_ProgramLogin::userCookieIsOneCookie()
{
    LoggedInProgram program;
    QVERIFY(program.start());
    const QString admin = program.login(QStringLiteral("Admin"), QString());
    const QByteArray name = "a; Path=/x; Domain=evil.example\r\nX-Evil: 1 =\xc5\xbc";
    QCOMPARE(program.call("func=cfg_addNewUser&permissions=1&username=" + name.toPercentEncoding(), admin), success);
    const QByteArray id = program.app().sql(QStringLiteral("SELECT idUsers FROM Users WHERE username LIKE 'a;%';")).trimmed();
    QCOMPARE(program.call("func=cfg_setUserPass&password=p&id=" + id, admin), success);
    const Reply login = curl(program.app().url(QStringLiteral("login.html")),
                             {QStringLiteral("--data"), QStringLiteral("password=p&username=") + QString::fromLatin1(name.toPercentEncoding())});
    QCOMPARE(login.body, success);
    QVERIFY(!login.hasHeader("X-Evil"));
    QList<QByteArray> users;
    for (const QByteArray &cookie : login.cookies()) {
        if (cookie.startsWith("user="))
            users << cookie;
    }
    QCOMPARE(users, QList<QByteArray>({"user=" + name.toPercentEncoding() + "; Path=/; Version=1"}));
    QCOMPARE(program.app().stop(), 0);
}

QTEST_GUILESS_MAIN(tst_ProgramLogin)
#include "tst_ProgramLogin.moc"
