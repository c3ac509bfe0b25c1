/*
 * Checks UsersManager and UserCredentials on a TempDatabase that init creates and fills with three
 * users (viewer, nopass with a NULL password, nullperm with NULL permissions) after the Admin it
 * already holds, giving ids 1 to 4. checkUser gives the permissions of a matching login or 0. The
 * add, edit, password and remove calls answer in JSON and are checked through the table as
 * TempDatabase::cli prints it. The last test holds logins as HeldLogin sessions and checks that
 * UserCredentials::rights follows the live file through changes made by calls, by other
 * connections and by replacing the file.
 */
#include "Database.h"
#include "TempDatabase.h"
#include "UserCredentials.h"
#include "UsersManager.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSqlQuery>
#include <QtTest>

class tst_UsersManager : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void login_data();
    void login();
    void permissionsAreSixteenBits_data();
    void permissionsAreSixteenBits();
    void listing();
    void add_data();
    void add();
    void newUserNeedsPassword();
    void edit();
    void refusedRequestChangesNothing_data();
    void refusedRequestChangesNothing();
    void remove_data();
    void remove();
    void rightsFollowTheLiveFile();

private:
    // Builds an Edit with no password and no refusal; additions pass id 0.
    static UsersManager::Edit request(qlonglong id, const QString &username, qint64 permissions = 0);
    TempDatabase *m_db = nullptr;
    UsersManager m_users;
};

void tst_UsersManager::init()
{
    m_db = new TempDatabase;
    QVERIFY(m_db->create());
    Database scope;
    QSqlQuery q(scope.handle());
    // Stored passwords are passwordDigest values, which newUserNeedsPassword shows to be the hex
    // SHA-256 of the text.
    q.prepare("INSERT INTO Users (username, password, permissions) VALUES ('viewer', ?, 1), ('nopass', NULL, 255), "
              "('nullperm', ?, NULL)");
    q.addBindValue(UsersManager::passwordDigest("secret"));
    q.addBindValue(UsersManager::passwordDigest("x"));
    QVERIFY(q.exec());
}

void tst_UsersManager::cleanup()
{
    delete m_db;
    m_db = nullptr;
}

UsersManager::Edit tst_UsersManager::request(qlonglong id, const QString &username, qint64 permissions)
{
    UsersManager::Edit e;
    e.id = id;
    e.username = username;
    e.permissions = permissions;
    return e;
}

void tst_UsersManager::login_data()
{
    QTest::addColumn<QString>("username");
    QTest::addColumn<QString>("password");
    QTest::addColumn<int>("permissions");
    // The Admin from create logs in with the empty password and gets 255.
    QTest::newRow("fresh admin, empty password") << "Admin" << "" << 255;
    QTest::newRow("admin, wrong password") << "Admin" << "admin" << 0;
    // Name matching keeps letter case: admin does not find Admin.
    QTest::newRow("name in another letter case") << "admin" << "" << 0;
    QTest::newRow("read-only user") << "viewer" << "secret" << 1;
    QTest::newRow("read-only user, wrong password") << "viewer" << "Secret" << 0;
    QTest::newRow("unknown user") << "nobody" << "" << 0;
    // A NULL password matches no given password, not even the empty one.
    QTest::newRow("user without password never matches") << "nopass" << "" << 0;
    // NULL permissions give 0, the same as a refused login.
    QTest::newRow("null permissions refuse") << "nullperm" << "x" << 0;
    // Quotes and SQL words in either field are taken as data; each of these gives 0 like any
    // unknown name or wrong password.
    QTest::newRow("comment in the name") << "Admin' --" << "anything" << 0;
    QTest::newRow("tautology in the name") << "x' OR '1'='1" << "" << 0;
    QTest::newRow("tautology in the password") << "Admin" << "' OR '1'='1" << 0;
}

void tst_UsersManager::login()
{
    QFETCH(QString, username);
    QFETCH(QString, password);
    QFETCH(int, permissions);
    QCOMPARE(m_users.checkUser(username, password), permissions);
}

void tst_UsersManager::permissionsAreSixteenBits_data()
{
    QTest::addColumn<qlonglong>("stored");
    QTest::addColumn<int>("permissions");
    // Only the low 16 bits of the stored value count: 65536 is 0x10000 with low bits 0; 131073 is
    // 0x20001 with low bits 1; 65791 is 0x100FF with low bits 255.
    QTest::newRow("65536 is 0 and refuses") << qlonglong(65536) << 0;
    // -65536 is 0xFFFF0000 in two's complement, low bits 0, so the login is refused.
    QTest::newRow("-65536 is 0 and refuses") << qlonglong(-65536) << 0;
    QTest::newRow("131073 is read-only") << qlonglong(131073) << 1;
    QTest::newRow("65791 is the administrator") << qlonglong(65791) << 255;
}

void tst_UsersManager::permissionsAreSixteenBits()
{
    QFETCH(qlonglong, stored);
    QFETCH(int, permissions);
    {
        // The scope ends before checkUser runs, so the insert is done before the login looks for
        // it.
        Database scope;
        QSqlQuery q(scope.handle());
        q.prepare("INSERT INTO Users (username, password, permissions) VALUES ('wide', ?, ?)");
        q.addBindValue(UsersManager::passwordDigest("w"));
        q.addBindValue(stored);
        QVERIFY(q.exec());
    }
    QCOMPARE(m_users.checkUser("wide", "w"), permissions);
}

void tst_UsersManager::listing()
{
    const QByteArray reply = m_users.getUsersCfg();
    // The listing never carries the password column.
    QVERIFY(!reply.contains("password"));
    // Member order as the statement names the columns.
    QVERIFY2(reply.startsWith("[{\"idUsers\":\"1\",\"username\":\"Admin\",\"permissions\":\"255\"},{\"idUsers\":\"2\","),
             reply.constData());
    const QJsonArray rows = QJsonDocument::fromJson(reply).array();
    // Four rows: Admin and the three from init.
    QCOMPARE(rows.size(), 4);
    QCOMPARE(rows.at(0).toObject(), QJsonObject({{"idUsers", "1"}, {"username", "Admin"}, {"permissions", "255"}}));
    // nullperm's NULL permissions come out as an empty string, or as a JSON null, which toString
    // gives as the same empty string.
    QCOMPARE(rows.at(3).toObject().value("permissions").toString(), QString());
}

// How a request's fields are read (and refused) is the call table's readers' (tst_CallReader);
// here the operations on what they read.
void tst_UsersManager::add_data()
{
    QTest::addColumn<QString>("username");
    QTest::addColumn<qlonglong>("permissions");
    QTest::addColumn<QString>("message"); // empty: success
    QTest::newRow("new user") << "operator" << qlonglong(1) << QString();
    // The name is unique, so adding Admin again is refused.
    QTest::newRow("existing name") << "Admin" << qlonglong(1) << "User save error";
    QTest::newRow("name with a quote is stored as it stands") << "O'Brien \"%2\"" << qlonglong(255) << QString();
    // Both 65535 and -32768 are accepted and stored as given.
    QTest::newRow("permissions at the top of 16 bits") << "operator" << qlonglong(65535) << QString();
    QTest::newRow("permissions at the bottom of 16 bits") << "operator" << qlonglong(-32768) << QString();
}

void tst_UsersManager::add()
{
    QFETCH(QString, username);
    QFETCH(qlonglong, permissions);
    QFETCH(QString, message);
    const QByteArray before = m_db->cli("SELECT * FROM Users ORDER BY idUsers;");
    const QJsonObject reply = QJsonDocument::fromJson(m_users.addNewUser(request(0, username, permissions))).object();
    if (message.isEmpty()) {
        QCOMPARE(reply, QJsonObject({{"success", true}}));
        // The new user takes idUsers 5 after the four from init, with a NULL password.
        QCOMPARE(m_db->cli("SELECT username, permissions, password IS NULL FROM Users WHERE idUsers=5;"),
                 (username + '|' + QString::number(permissions) + "|1\n").toUtf8());
    } else {
        QCOMPARE(reply.value("error").toBool(), true);
        QCOMPARE(reply.value("message").toString(), message);
        // A refused add leaves the whole table byte for byte as it was.
        QCOMPARE(m_db->cli("SELECT * FROM Users ORDER BY idUsers;"), before);
    }
}

void tst_UsersManager::newUserNeedsPassword()
{
    QCOMPARE(m_users.addNewUser(request(0, "op", 1)), QByteArray("{\"success\":true}"));
    // A new user has no password, so even the empty one does not log in.
    QCOMPARE(m_users.checkUser("op", ""), 0);
    // Id 5 is the user just added.
    UsersManager::Edit password = request(5, QString());
    password.password = "pa'ss";
    QCOMPARE(m_users.setUserPass(password), QByteArray("{\"success\":true}"));
    // The stored digest is the lowercase hex SHA-256 of the raw text, quote included.
    QCOMPARE(m_db->cli("SELECT password FROM Users WHERE idUsers=5;"),
             QCryptographicHash::hash("pa'ss", QCryptographicHash::Sha256).toHex() + '\n');
    QCOMPARE(m_users.checkUser("op", "pa'ss"), 1);
    // No password (the call's absent one) gives the digest of the empty one, which logs in like any other.
    QCOMPARE(m_users.setUserPass(request(5, QString())), QByteArray("{\"success\":true}"));
    QCOMPARE(m_users.checkUser("op", ""), 1);
}

void tst_UsersManager::edit()
{
    // Renames viewer (id 2) to reader with permissions 0.
    QCOMPARE(m_users.editUser(request(2, "reader", 0)), QByteArray("{\"success\":true}"));
    QCOMPARE(m_db->cli("SELECT username, permissions FROM Users WHERE idUsers=2;"), QByteArray("reader|0\n"));
    // Changing one row leaves Admin's login untouched.
    QCOMPARE(m_users.checkUser("Admin", ""), 255);
    // The unique name is refused with the database's text.
    const QJsonObject clash = QJsonDocument::fromJson(m_users.editUser(request(2, "Admin", 1))).object();
    QCOMPARE(clash.value("message").toString(), QStringLiteral("Edit error"));
    QVERIFY(clash.value("details").toString().contains("UNIQUE"));
    // No user name (the call's absent one) stores the empty text, never NULL (which an export
    // would write as NULL).
    QCOMPARE(m_users.editUser(request(3, QString(), 1)), QByteArray("{\"success\":true}"));
    // typeof gives text and quote gives two quote marks, so the stored value is an empty text.
    QCOMPARE(m_db->cli("SELECT typeof(username), quote(username) FROM Users WHERE idUsers=3;"), QByteArray("text|''\n"));
}

void tst_UsersManager::refusedRequestChangesNothing_data()
{
    QTest::addColumn<int>("operation");
    QTest::newRow("add") << 0;
    QTest::newRow("edit") << 1;
    QTest::newRow("password") << 2;
    QTest::newRow("remove") << 3;
}

// A request that could not be read is answered with its refusal, and the table stays as it was.
void tst_UsersManager::refusedRequestChangesNothing()
{
    // operation picks the call: 0 add, 1 edit, 2 password, 3 remove.
    QFETCH(int, operation);
    UsersManager::Edit refused = request(2, "viewer", 255);
    refused.password = "p";
    // With refusal set, each call must hand back this text as it stands and do nothing, although
    // the other fields would have changed the table.
    refused.refusal = "{\"error\":true,\"message\":\"Edit error\",\"details\":\"Invalid permissions: 65791\"}";
    const QByteArray before = m_db->cli("SELECT * FROM Users ORDER BY idUsers;");
    QByteArray reply;
    switch (operation) {
    case 0: reply = m_users.addNewUser(refused); break;
    case 1: reply = m_users.editUser(refused); break;
    case 2: reply = m_users.setUserPass(refused); break;
    default: reply = m_users.removeUser(refused); break;
    }
    QCOMPARE(reply, refused.refusal);
    QCOMPARE(m_db->cli("SELECT * FROM Users ORDER BY idUsers;"), before);
}

void tst_UsersManager::remove_data()
{
    QTest::addColumn<qlonglong>("id");
    QTest::addColumn<QByteArray>("left");
    // left lists the ids that remain, in order.
    QTest::newRow("existing") << qlonglong(2) << QByteArray("1\n3\n4\n");
    // An id that no row has still gets success, and every row stays.
    QTest::newRow("unknown id succeeds") << qlonglong(99) << QByteArray("1\n2\n3\n4\n");
    // Removing id 1, Admin, is not refused.
    QTest::newRow("last administrator may go") << qlonglong(1) << QByteArray("2\n3\n4\n");
}

void tst_UsersManager::remove()
{
    QFETCH(qlonglong, id);
    QFETCH(QByteArray, left);
    QCOMPARE(m_users.removeUser(request(id, QString())), QByteArray("{\"success\":true}"));
    QCOMPARE(m_db->cli("SELECT idUsers FROM Users ORDER BY idUsers;"), left);
}


namespace {

// A login held as a session holds it.
struct HeldLogin : UserCredentials::Login
{
    // id and held are what the session keeps: the user's id and its stamp from login.
    qlonglong id = 0;
    quint64 held = 0;
    qlonglong userId() const override { return id; }
    quint64 stamp() const override { return held; }
    // Taking a new stamp replaces the held one; the text argument is ignored.
    void follow(quint64 stamp, const QString &) override { held = stamp; }
};

// On a positive login the matched id and stamp are copied; otherwise the login keeps id 0 and
// stamp 0.
HeldLogin loginAs(const QString &name, const QString &password)
{
    UserCredentials::Match match;
    HeldLogin login;
    if (UserCredentials::login(name, UsersManager::passwordDigest(password), &match) > 0) {
        login.id = match.id;
        login.held = match.stamp;
    }
    return login;
}

} // namespace

// A login's rights are read from the live file as it is now, by the same thread again and again:
// after a change by a call, by another connection, and after the file was replaced.
void tst_UsersManager::rightsFollowTheLiveFile()
{
    const HeldLogin viewer = loginAs("viewer", "secret");
    QCOMPARE(UserCredentials::rights(viewer), 1);
    // Raising viewer to 255 through a call shows at once in rights.
    QCOMPARE(m_users.editUser(request(viewer.id, "viewer", 255)), QByteArray("{\"success\":true}"));
    QCOMPARE(UserCredentials::rights(viewer), 255);
    // A change by another connection, outside the manager.
    m_db->cli("UPDATE Users SET permissions = 2 WHERE username = 'viewer';");
    {
        // The look-up leaves no read open behind it: the thread's other statements see the change.
        Database scope;
        QSqlQuery query(scope.handle());
        QVERIFY(query.exec("SELECT permissions FROM Users WHERE username = 'viewer'") && query.next());
        QCOMPARE(query.value(0).toInt(), 2);
    }
    // rights then sees the value the other connection wrote.
    QCOMPARE(UserCredentials::rights(viewer), 2);
    // Another process gives the row another password: the login ends, and stays ended when the
    // old one comes back.
    m_db->cli("UPDATE Users SET password = 'x' WHERE username = 'viewer';");
    // The password row no longer matches, so the held login gets 0.
    QCOMPARE(UserCredentials::rights(viewer), 0);
    m_db->cli("UPDATE Users SET password = '" + UsersManager::passwordDigest("secret").toUtf8() + "' WHERE username = 'viewer';");
    // With the old digest back the held login still gets 0; only a new login, again, gets rights.
    QCOMPARE(UserCredentials::rights(viewer), 0);
    const HeldLogin again = loginAs("viewer", "secret");
    QCOMPARE(UserCredentials::rights(again), 2);

    // Another file in place of the live one, with the viewer under another id: a login of its own.
    const QString secret = UsersManager::passwordDigest("secret");
    const QString other = m_db->dir.filePath("other.sqlite");
    TempDatabase::cliOn(other, "CREATE TABLE Users (idUsers INTEGER PRIMARY KEY, username VARCHAR(50) UNIQUE, "
                               "password VARCHAR(64), permissions INTEGER); INSERT INTO Users VALUES (7, 'viewer', '" +
                                   secret + "', 1);");
    // The other file replaces the live one, where viewer has id 7.
    QVERIFY(Database::replaceLiveFile(other));
    // The login from the old file, with id 2, gets no rights in the new one.
    QCOMPARE(UserCredentials::rights(again), 0);
    const HeldLogin there = loginAs("viewer", "secret");
    QCOMPARE(there.id, 7);
    QCOMPARE(UserCredentials::rights(there), 1);
    QCOMPARE(m_users.checkUser("viewer", "secret"), 1);
    // create gives a fresh live file again, with only Admin.
    QCOMPARE(m_db->create(), true);
    // Id 7 is not in the fresh file, so that login ends.
    QCOMPARE(UserCredentials::rights(there), 0);
    // Admin logs in with the empty password again, so checkUser reads the new file too.
    QCOMPARE(m_users.checkUser("Admin", ""), 255);
}

QTEST_GUILESS_MAIN(tst_UsersManager)
#include "tst_UsersManager.moc"
