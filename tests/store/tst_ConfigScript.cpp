/*
 * Checks how ConfigManager::importSqlScript accepts or refuses an uploaded SQL script, and what
 * the live database holds afterwards. Before each test, init builds a fresh database in a new
 * temporary directory. import feeds the script through an in-memory buffer, and the JSON reply is
 * compared with the expected success or error text. firstLine covers comments and byte-order marks
 * on the script's first line, measured against an alarm row inserted beforehand. completeness
 * covers the rules on the Users and SMTP rows and on the login flag, and on refusal it checks that
 * the database file's bytes have not changed.
 */
#include "ConfigManager.h"
#include "ConfigScript.h"
#include "JsonReply.h"
#include "StoreFixture.h"
#include "UsersManager.h"

#include <QBuffer>
#include <QtTest>

// The reading of an uploaded script, on small scripts written for each rule.
class tst_ConfigScript : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void firstLine_data();
    void firstLine();
    void completeness_data();
    void completeness();

private:
    // Hands the script to importSqlScript as a read-only QBuffer, then closes this thread's
    // database connection before returning the reply.
    QByteArray import(const QByteArray &script);

    // Holds the database file; created in init and deleted last in cleanup.
    QTemporaryDir *m_dir = nullptr;
    // The manager under test, rebuilt for every test function so no state carries over between
    // rows.
    ConfigManager *m_config = nullptr;
};

// The exact reply bytes of an accepted import.
static const QByteArray kSuccess("{\"success\":true}");
// The UTF-8 byte-order mark.
static const QByteArray kBom("\xEF\xBB\xBF");

// Builds the one-row Settings insert; version is quoted here, while session is raw SQL, so callers
// pass "'1'", "'0'" or "NULL". For example, settingsLine("0.1.2", "'1'") ends in
// VALUES('1','0.1.2','5000','10','1','0');.
static QByteArray settingsLine(const char *version, const char *session)
{
    return QByteArray("INSERT INTO Settings (idSettings,archiveVersion,modbusPollInterval,modbusIterDelay,"
                      "sessionEnabled,defaultAppState) VALUES('1','") +
           version + "','5000','10'," + session + ",'0');\n";
}

// Builds the insert for user 'boss' with id 3; password is raw SQL (a quoted literal or NULL) and
// permissions is quoted here. For example, adminLine("255", "'x'") gives
// VALUES('3','boss','x','255').
static QByteArray adminLine(const char *permissions, const char *password)
{
    return QByteArray("INSERT INTO Users (idUsers,username,password,permissions) VALUES('3','boss',") + password +
           ",'" + permissions + "');\n";
}

// The single SMTP row a whole configuration needs; completeness expects it back as
// "mail.example.org|25".
static const QByteArray kSmtpLine = "INSERT INTO SMTP (idSMTP,serverName,port,security,username,password,"
                                    "sourceEmailAddress) VALUES('1','mail.example.org','25','0','','','');\n";

void tst_ConfigScript::init()
{
    m_dir = new QTemporaryDir;
    QVERIFY(m_dir->isValid());
    m_config = new ConfigManager;
    QVERIFY(StoreFixture::freshDatabase(*m_config, *m_dir));
}

// The connection is closed before the directory is deleted, because the directory holds the
// database file.
void tst_ConfigScript::cleanup()
{
    delete m_config;
    Database::closeThisThread();
    delete m_dir;
}

QByteArray tst_ConfigScript::import(const QByteArray &script)
{
    QBuffer buffer;
    buffer.setData(script);
    // The buffer must be open for reading before the importer can read lines from it.
    buffer.open(QIODevice::ReadOnly);
    const QByteArray reply = m_config->importSqlScript(&buffer);
    Database::closeThisThread();
    return reply;
}

void tst_ConfigScript::firstLine_data()
{
    QTest::addColumn<QByteArray>("script");
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<QString>("alarms"); // names in the live file afterwards
    // The rest is a complete, acceptable configuration with the login off, so only the first line
    // varies between rows. It spans three lines, so a fourth line is the first one after it.
    const QByteArray rest = settingsLine("0.1.2", "'0'") + adminLine("255", "'x'") + kSmtpLine;
    const QByteArray commented = "/* x */ INSERT INTO Alarms (name,exp_on) VALUES('first','1');\n";
    // A line that opens with a comment is passed over, whether a mark stands before it or not.
    QTest::newRow("comment and insert on line 1") << QByteArray(commented + rest) << kSuccess << "";
    QTest::newRow("the same after a byte-order mark") << QByteArray(kBom + commented + rest) << kSuccess << "";
    QTest::newRow("insert on line 1 after a mark")
        << QByteArray(kBom + "INSERT INTO Alarms (name,exp_on) VALUES('first','1');\n" + rest) << kSuccess
        << "first";
    QTest::newRow("a mark on another line")
        << QByteArray(rest + kBom + "INSERT INTO Alarms (name,exp_on) VALUES('later','1');\n")
        << buildErrorJson("Imported file is invalid", "Line 4: only INSERT INTO statements are allowed") << "kept";
}

void tst_ConfigScript::firstLine()
{
    QFETCH(QByteArray, script);
    QFETCH(QByteArray, reply);
    QFETCH(QString, alarms);
    // Inserting 'kept' first shows whether the import replaced Alarms (empty, or the script's
    // names) or left it untouched ("kept").
    QVERIFY(StoreFixture::exec({"INSERT INTO Alarms (name, exp_on) VALUES ('kept', '1')"}));
    QCOMPARE(import(script), reply);
    QCOMPARE(StoreFixture::rows("SELECT name FROM Alarms").join(','), alarms);
}

void tst_ConfigScript::completeness_data()
{
    QTest::addColumn<QByteArray>("script");
    QTest::addColumn<QString>("details"); // of the refusal; empty: taken
    QTest::addColumn<QString>("users");   // afterwards: name and permissions
    QTest::addColumn<QString>("smtp");    // afterwards: server and port
    const QString cut = QStringLiteral("The script holds no row of SMTP: it is not a whole configuration (cut short?).");
    const QString locked = QStringLiteral("The script holds no user with full rights (255): nobody could log in to "
                                          "change the configuration.");
    // The Users row expected when a first-release script brings no users and the import supplies
    // one.
    const QString admin = QStringLiteral("Admin|255");
    // The lower-case hexadecimal digest of "boss", quoted as an SQL literal, so the login can
    // match this password field.
    const QByteArray digest = "'" + UsersManager::passwordDigest("boss").toLatin1() + "'";
    QTest::newRow("whole, login on") << QByteArray(settingsLine("0.1.2", "'1'") + adminLine("255", digest.constData()) + kSmtpLine)
                                     << "" << "boss|255" << "mail.example.org|25";
    // The login compares the field with the lower-case hexadecimal digest of what is typed.
    QTest::newRow("full rights with a password no login matches, login on")
        << QByteArray(settingsLine("0.1.2", "'1'") + adminLine("255", "'x'") + kSmtpLine)
        << QStringLiteral("The script holds no user with full rights (255) whose password field a login can match (the "
                          "64 lower-case hexadecimal characters of a SHA-256 digest): nobody could log in to change the "
                          "configuration.")
        << "" << "";
    // With the login off or unset, no user with full rights is required.
    QTest::newRow("no users, login off") << QByteArray(settingsLine("0.1.2", "'0'") + kSmtpLine) << "" << ""
                                         << "mail.example.org|25";
    QTest::newRow("no users, login unset") << QByteArray(settingsLine("0.1.2", "NULL") + kSmtpLine) << "" << ""
                                           << "mail.example.org|25";
    QTest::newRow("read-only user, login off")
        << QByteArray(settingsLine("0.1.2", "'0'") + adminLine("1", "'x'") + kSmtpLine) << "" << "boss|1"
        << "mail.example.org|25";
    QTest::newRow("no users, login on") << QByteArray(settingsLine("0.1.2", "'1'") + kSmtpLine) << locked << "" << "";
    QTest::newRow("read-only user, login on")
        << QByteArray(settingsLine("0.1.2", "'1'") + adminLine("1", "'x'") + kSmtpLine) << locked << "" << "";
    // A NULL or empty password gets the general locked message; only a non-empty value a login
    // cannot match ('x' above) gets the longer one.
    QTest::newRow("full rights without a password, login on")
        << QByteArray(settingsLine("0.1.2", "'1'") + adminLine("255", "NULL") + kSmtpLine) << locked << "" << "";
    QTest::newRow("full rights with an emptied password, login on")
        << QByteArray(settingsLine("0.1.2", "'1'") + adminLine("255", "''") + kSmtpLine) << locked << "" << "";
    QTest::newRow("full rights with an emptied password, login off")
        << QByteArray(settingsLine("0.1.2", "'0'") + adminLine("255", "''") + kSmtpLine) << "" << "boss|255"
        << "mail.example.org|25";
    // Version 0.1.0 is accepted without Users or SMTP rows even with the login on: the default
    // Admin user and an SMTP row with an empty server and port 587 are filled in.
    QTest::newRow("first release turning the login on")
        << QByteArray(settingsLine("0.1.0", "'1'")) << "" << admin << "|587";
    // With a later version, a missing SMTP row is refused as a cut-short script.
    QTest::newRow("no mail row") << QByteArray(settingsLine("0.1.2", "'0'") + adminLine("255", "'x'")) << cut << ""
                                 << "";
    // The users and the mail row are the two tables that the first release lacked.
    QTest::newRow("first release") << QByteArray(settingsLine("0.1.0", "NULL")) << "" << admin << "|587";
    QTest::newRow("first release with a mail row")
        << QByteArray(settingsLine("0.1.0", "NULL") + kSmtpLine) << "" << admin << "mail.example.org|25";
    // A user given in the script is kept, and no Admin row is added beside it.
    QTest::newRow("first release with a user")
        << QByteArray(settingsLine("0.1.0", "NULL") + adminLine("1", "'x'")) << "" << "boss|1" << "|587";
    // Version 0.1.1 is not the first release, so lacking both tables is refused with the SMTP
    // message.
    QTest::newRow("a later release without users and mail row")
        << QByteArray(settingsLine("0.1.1", "'0'")) << cut << "" << "";
}

void tst_ConfigScript::completeness()
{
    QFETCH(QByteArray, script);
    QFETCH(QString, details);
    QFETCH(QString, users);
    QFETCH(QString, smtp);
    // The file digest is taken before the import, so a refusal must leave the file byte for byte
    // as it was.
    const QByteArray digest = StoreFixture::fileDigest(m_config->dbPath);
    // The script starts with a comment line, which the first-line rule passes over.
    const QByteArray reply = import("/* Dalvoran ver: 0.2.0, arch: 0.1.2, create time: Thu Dec 10 10:00:00 2026 */\n" +
                                    script);
    if (!details.isEmpty()) {
        QCOMPARE(reply, buildErrorJson("Imported file is invalid", details));
        QCOMPARE(StoreFixture::fileDigest(m_config->dbPath), digest);
        return;
    }
    QCOMPARE(reply, kSuccess);
    // Rows come back as columns joined by '|' and rows joined by ','; an empty string means no
    // rows.
    QCOMPARE(StoreFixture::rows("SELECT username, permissions FROM Users").join(','), users);
    QCOMPARE(StoreFixture::rows("SELECT serverName, port FROM SMTP").join(','), smtp);
}

QTEST_GUILESS_MAIN(tst_ConfigScript)
#include "tst_ConfigScript.moc"
