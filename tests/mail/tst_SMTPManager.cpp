/*
 * Tests the global SMTP settings manager, g_smtpManager, against a fresh database for each test
 * and against mail peer processes. initTestCase makes the certificates, trusts their CA and sets
 * the manager's test connection and response timeouts to 2000 ms for the whole run. init builds a
 * new temporary directory and ConfigManager with a fresh database, and cleanup deletes both.
 * Settings go in as posted parameter maps that CallReader::smtp turns into calls, and they come
 * back as the JSON bytes the manager returns. Those bytes are checked against the SMTP and Logs
 * table rows read through StoreFixture. Test mails go to a peer process started inside the test,
 * and the lines, mails and TLS outcomes it records show what actually reached it.
 */
#include "CallReader.h"
#include "../store/StoreFixture.h"
#include "MailPeers.h"
#include "SMTPManager.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpSocket>
#include <QThread>
#include <QtTest>

using namespace MailPeers;

// Declaring t_GetArray as a metatype lets it serve as a QTest data column and be read back with
// QFETCH.
Q_DECLARE_METATYPE(t_GetArray)

static const QByteArray defaultRow = "{\"idSMTP\":\"1\",\"serverName\":\"\",\"port\":\"587\",\"security\":\"1\",\"username\":\"\","
                                     "\"password\":\"\",\"sourceEmailAddress\":\"\"}";

// Builds a posted parameter map from key and value pairs, inserted in the order given.
static t_GetArray params(const QList<QPair<QByteArray, QByteArray>> &pairs)
{
    t_GetArray map;
    for (const auto &pair : pairs)
        map.insert(pair.first, pair.second);
    return map;
}

// Each slot runs between init and cleanup, so every test sees a database holding only the default
// SMTP row and an empty Logs table.
class tst_SMTPManager : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    // This slot has the same name as the file-level constant, so its body reaches the constant as
    // ::defaultRow.
    void defaultRow();
    void saveBindsValues_data();
    void saveBindsValues();
    void readOnlyCallersGetNoPassword();
    void failingStatements();
    void readSettings();
    void testMail_data();
    void testMail();
    void testMailTrustsSelfSignedWithWarning();
    void secondTestMailWhileBusy();
    void quitAfterServerClosed();
    void testMailTakesNoPlainTextAfterStartTls();
    void numbersNotReadExactlyAreRefused_data();
    void numbersNotReadExactlyAreRefused();

private:
    // StoreFixture::rows joins the columns with '|', so each entry reads "type|message", in insert
    // order because of ORDER BY idLogs.
    QStringList logRows() { return StoreFixture::rows(QStringLiteral("SELECT type, message FROM Logs ORDER BY idLogs")); }

    // The certificates live for the whole run; m_dir and m_config are rebuilt for every test
    // function.
    Certificates m_certs;
    QTemporaryDir *m_dir = nullptr;
    ConfigManager *m_config = nullptr;
};

void tst_SMTPManager::initTestCase()
{
    QVERIFY(m_certs.make());
    m_certs.trustCa();
    // These bound how long a test mail with no answering server can wait, which keeps the failing
    // rows of testMail short.
    g_smtpManager.testConnectionTimeout = 2000;
    g_smtpManager.testResponseTimeout = 2000;
}

void tst_SMTPManager::init()
{
    m_dir = new QTemporaryDir;
    m_config = new ConfigManager;
    // A failing QVERIFY in init skips the test function, so no test ever runs on a half-made
    // database.
    QVERIFY(StoreFixture::freshDatabase(*m_config, *m_dir));
}

void tst_SMTPManager::cleanup()
{
    // The config is deleted before the directory that holds its database files.
    delete m_config;
    delete m_dir;
}

void tst_SMTPManager::defaultRow()
{
    // A fresh database holds row 1 with port 587 and security 1, and the manager renders every
    // column as a JSON string, numbers included.
    QCOMPARE(g_smtpManager.getSMTPSetting(), ::defaultRow);
}

void tst_SMTPManager::saveBindsValues_data()
{
    // posted is the request, stored is the single SMTP row joined with '|', and shown is the JSON
    // object read back after the save.
    QTest::addColumn<t_GetArray>("posted");
    QTest::addColumn<QString>("stored");
    QTest::addColumn<QJsonObject>("shown");

    QTest::newRow("all values") << params({{"serverName", "smtp.example"}, {"port", "465"}, {"security", "2"},
                                           {"username", "u"}, {"password", "p"}, {"sourceEmailAddress", "a@x"}})
                                << "1|smtp.example|465|2|u|p|a@x"
                                << QJsonObject{{"idSMTP", "1"}, {"serverName", "smtp.example"}, {"port", "465"}, {"security", "2"},
                                               {"username", "u"}, {"password", "p"}, {"sourceEmailAddress", "a@x"}};
    // Quote, "%2", backslash, semicolon and double quote are stored and shown as they stand.
    QTest::newRow("quoting password") << params({{"serverName", "s"}, {"port", "25"}, {"security", "0"},
                                                 {"password", "p'%2\\;\""}, {"sourceEmailAddress", "%1"}})
                                      << "1|s|25|0||p'%2\\;\"|%1"
                                      << QJsonObject{{"idSMTP", "1"}, {"serverName", "s"}, {"port", "25"}, {"security", "0"},
                                                     {"username", ""}, {"password", "p'%2\\;\""}, {"sourceEmailAddress", "%1"}};
    // An unreadable port such as "abc" and an absent security are both stored as 0, and a username
    // with an embedded NUL keeps only the bytes before it, "ab".
    QTest::newRow("missing and bad numbers") << params({{"port", "abc"}, {"username", QByteArray("ab\0cd", 5)}})
                                             << "1||0|0|ab||"
                                             << QJsonObject{{"idSMTP", "1"}, {"serverName", ""}, {"port", "0"}, {"security", "0"},
                                                            {"username", "ab"}, {"password", ""}, {"sourceEmailAddress", ""}};
    // The save keeps security 7 as it stands with no range check, and a non-ASCII server name
    // survives both the store and the read.
    QTest::newRow("any security number") << params({{"security", "7"}, {"serverName", "ż"}}) << "1|ż|0|7|||"
                                         << QJsonObject{{"idSMTP", "1"}, {"serverName", "ż"}, {"port", "0"}, {"security", "7"},
                                                        {"username", ""}, {"password", ""}, {"sourceEmailAddress", ""}};
}

void tst_SMTPManager::saveBindsValues()
{
    // Values for the current row of saveBindsValues_data.
    QFETCH(t_GetArray, posted);
    QFETCH(QString, stored);
    QFETCH(QJsonObject, shown);
    // Only the exact reply {"success":true} counts as a successful save.
    QCOMPARE(g_smtpManager.saveSMTPSetting(CallReader::smtp(posted, false)), QByteArray("{\"success\":true}"));
    // Exactly one row remains afterwards, so the save overwrites row 1 rather than adding a second
    // row.
    QCOMPARE(StoreFixture::rows("SELECT * FROM SMTP"), QStringList{stored});
    // Absent texts are stored as empty texts, never NULL.
    QCOMPARE(StoreFixture::rows("SELECT count(*) FROM SMTP WHERE serverName IS NULL OR username IS NULL OR "
                                "password IS NULL OR sourceEmailAddress IS NULL"),
             QStringList{"0"});
    // Parsing the reply checks that quotes, backslashes and "%" sequences come back escaped into
    // valid JSON; QVERIFY2 prints the raw reply if it is not.
    const QByteArray reply = g_smtpManager.getSMTPSetting();
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(reply, &error);
    QVERIFY2(error.error == QJsonParseError::NoError, reply.constData());
    QCOMPARE(document.object(), shown);
}

void tst_SMTPManager::readOnlyCallersGetNoPassword()
{
    // The double quote in the password checks JSON escaping on both the full and the reduced read.
    QCOMPARE(g_smtpManager.saveSMTPSetting(CallReader::smtp(params({{"serverName", "s"}, {"password", "top\"secret"}}), false)),
             QByteArray("{\"success\":true}"));
    // The full read carries the password with its quote escaped as \".
    QVERIFY(g_smtpManager.getSMTPSetting().contains("\"password\":\"top\\\"secret\""));
    // With true the reply is the same row with the password left empty, while every other field
    // stays as saved.
    QCOMPARE(g_smtpManager.getSMTPSetting(true),
             QByteArray("{\"idSMTP\":\"1\",\"serverName\":\"s\",\"port\":\"0\",\"security\":\"0\",\"username\":\"\","
                        "\"password\":\"\",\"sourceEmailAddress\":\"\"}"));
}

void tst_SMTPManager::failingStatements()
{
    // With no row at all, the read returns empty bytes rather than an error object.
    QVERIFY(StoreFixture::exec({"DELETE FROM SMTP"}));
    QCOMPARE(g_smtpManager.getSMTPSetting(), QByteArray());
    // With the table gone, the query itself fails: the reply is an error object whose details
    // carry the database driver's text.
    QVERIFY(StoreFixture::exec({"DROP TABLE SMTP"}));
    const QJsonObject query = QJsonDocument::fromJson(g_smtpManager.getSMTPSetting()).object();
    QCOMPARE(query.value("error").toBool(), true);
    QCOMPARE(query.value("message").toString(), QStringLiteral("Query error"));
    QVERIFY(query.value("details").toString().contains(QLatin1String("no such table")));
    // The save against the missing table reports "Edit error" where the read reports "Query
    // error".
    const QJsonObject save = QJsonDocument::fromJson(g_smtpManager.saveSMTPSetting(CallReader::smtp(params({{"port", "1"}}), false))).object();
    QCOMPARE(save.value("message").toString(), QStringLiteral("Edit error"));
    QVERIFY(save.value("details").toString().contains(QLatin1String("no such table")));
}

void tst_SMTPManager::readSettings()
{
    // For the default row, readSMTPSettings gives the integers 587 and 1 and an empty server name.
    SMTPManager::SMTPSettings settings = g_smtpManager.readSMTPSettings();
    QCOMPARE(settings.serverName, QString());
    QCOMPARE(settings.port, 587);
    QCOMPARE(settings.security, 1);
    QVERIFY(g_smtpManager.saveSMTPSetting(CallReader::smtp(params({{"serverName", "h"}, {"port", "2525"}, {"security", "2"}, {"username", "u"},
                                                  {"password", "p"}, {"sourceEmailAddress", "a@x"}}), false))
                .contains("success"));
    // After a save, every field reads back typed: port 2525 and security 2 as numbers, the texts
    // as given.
    settings = g_smtpManager.readSMTPSettings();
    QCOMPARE(QStringList({settings.serverName, QString::number(settings.port), QString::number(settings.security),
                          settings.username, settings.password, settings.sourceEmailAddress}),
             QStringList({"h", "2525", "2", "u", "p", "a@x"}));
    // A table that cannot be read leaves the defaults.
    QVERIFY(StoreFixture::exec({"DROP TABLE SMTP"}));
    // When the read fails, the defaults match the values of the fresh default row.
    settings = g_smtpManager.readSMTPSettings();
    QCOMPARE(settings.serverName, QString());
    QCOMPARE(settings.port, 587);
    QCOMPARE(settings.security, 1);
}

void tst_SMTPManager::testMail_data()
{
    // mode picks the peer's connection type, security is the posted number, and serverUp false
    // posts a free port where nothing listens.
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QByteArray>("security");
    QTest::addColumn<QByteArray>("password");
    QTest::addColumn<QByteArray>("recipient");
    QTest::addColumn<bool>("serverUp");
    QTest::addColumn<QStringList>("serverArgs");
    QTest::addColumn<QByteArray>("reply");

    const QByteArray ok = "{\"success\":true}";
    // The security numbers 0, 1 and 2 pair with the peer modes plain, tls and starttls.
    QTest::newRow("plain sent") << "plain" << QByteArray("0") << QByteArray("pw") << QByteArray("op@x") << true
                                << QStringList() << ok;
    QTest::newRow("tls sent") << "tls" << QByteArray("1") << QByteArray("pw") << QByteArray("op@x") << true
                              << QStringList() << ok;
    QTest::newRow("starttls sent") << "starttls" << QByteArray("2") << QByteArray("pw") << QByteArray("op@x") << true
                                   << QStringList() << ok;
    // The peer is started with password "pw", so "bad" is refused at login.
    QTest::newRow("login refused") << "plain" << QByteArray("0") << QByteArray("bad") << QByteArray("op@x") << true
                                   << QStringList() << QByteArray("{\"error\":true,\"message\":\"Failed to login!\"}");
    QTest::newRow("no server") << "plain" << QByteArray("0") << QByteArray("pw") << QByteArray("op@x") << false
                               << QStringList() << QByteArray("{\"error\":true,\"message\":\"Failed to connect to host!\"}");
    // The save keeps 7, yet the test mail with 7 fails at connect even though a server is up.
    QTest::newRow("security 7") << "plain" << QByteArray("7") << QByteArray("pw") << QByteArray("op@x") << true
                                << QStringList() << QByteArray("{\"error\":true,\"message\":\"Failed to connect to host!\"}");
    // With --refuse-data the peer refuses the message data, so the reply reports a failed send.
    QTest::newRow("mail refused") << "plain" << QByteArray("0") << QByteArray("pw") << QByteArray("op@x") << true
                                  << QStringList{"--refuse-data"}
                                  << QByteArray("{\"error\":true,\"message\":\"Failed to send mail!\"}");
    // A CR LF in the recipient would inject a second RCPT, but the mail is refused and nothing
    // arrives.
    QTest::newRow("recipient with line break")
        << "plain" << QByteArray("0") << QByteArray("pw") << QByteArray("op@x\r\nRCPT TO: <evil@x>") << true << QStringList()
        << QByteArray("{\"error\":true,\"message\":\"Failed to send mail!\"}");
}

// The test mail takes the posted values, not the saved row, and leaves the row as it was.
void tst_SMTPManager::testMail()
{
    QFETCH(QString, mode);
    QFETCH(QByteArray, security);
    QFETCH(QByteArray, password);
    QFETCH(QByteArray, recipient);
    QFETCH(bool, serverUp);
    QFETCH(QStringList, serverArgs);
    QFETCH(QByteArray, reply);

    PeerProcess server;
    // The peer starts even when serverUp is false; that row then posts a different free port
    // instead.
    QVERIFY(startServer(server, m_certs, mode, "tester", "pw", serverArgs));
    const QByteArray port = serverUp ? QByteArray::number(MailPeers::port(server)) : QByteArray::number(TestEnv::freeTcpPort());
    const QStringList rowBefore = StoreFixture::rows("SELECT * FROM SMTP");
    // testEmailAddress is posted only for the test mail, and the second argument to
    // CallReader::smtp is true here and false for every save.
    QCOMPARE(g_smtpManager.sendTestMail(CallReader::smtp(params({{"serverName", "127.0.0.1"}, {"port", port}, {"security", security},
                                                {"username", "tester"}, {"password", password},
                                                {"sourceEmailAddress", "plant@x"}, {"testEmailAddress", recipient}}), true)),
             reply);
    // The saved row is compared before and after, proving the test mail neither wrote nor took the
    // posted values.
    QCOMPARE(StoreFixture::rows("SELECT * FROM SMTP"), rowBefore);
    if (reply.contains("success")) {
        // QTRY waits because the peer reports arrived mails asynchronously.
        QTRY_COMPARE(mails(server).size(), 1);
        const Arrived mail = mails(server).first();
        QCOMPARE(mail.from, QStringLiteral("plant@x"));
        QCOMPARE(mail.rcpt, QStringList{"op@x"});
        // Headers use CR LF line ends and the sender address posted, not the one saved.
        QVERIFY(mail.data.startsWith("From: Dalvran <plant@x>\r\nTo: <op@x>\r\nSubject: Test message from Dalvran\r\n"
                                     "MIME-Version: 1.0\r\n"));
        // The boundary is read as the 32 characters after "boundary=" (9 characters, hence +9),
        // and the body must end with the closing delimiter "--boundary--".
        QVERIFY(mail.data.endsWith("\r\n\r\nThis is a test message send from Dalvran.\r\n\r\n--" +
                                   mail.data.mid(mail.data.indexOf("boundary=") + 9, 32) + "--\r\n\r\n\r\n"));
    } else if (serverUp) {
        // With --refuse-data the peer may have recorded the refused data, so at most one mail is
        // allowed; every other failure must leave none.
        QVERIFY(mails(server).size() <= 1);
        if (!serverArgs.contains("--refuse-data"))
            QVERIFY(mails(server).isEmpty());
    }
    // A plain or CA-trusted connection writes no warning to Logs.
    QVERIFY(logRows().isEmpty());
}

void tst_SMTPManager::numbersNotReadExactlyAreRefused_data()
{
    // Each row targets either sendTestMail or saveSMTPSetting, with one parameter replaced by a
    // bad value.
    QTest::addColumn<bool>("testMail"); // else the save
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<QByteArray>("value"); // $PORT: the peer's port

    // The port rows past 16 and 32 bits are the peer's port plus 2^16 or 2^32, so a read that
    // dropped the high bits would land on the live peer.
    const QList<QPair<const char *, QByteArray>> ports{
        {"past 16 bits", "$PORT+65536"}, {"past 2^32", "$PORT+4294967296"}, {"negative", "-25"}, {"hex", "0x19"},
        {"exponent", "2.5e1"},           {"NaN", "NaN"},                    {"digits and more", "25x"}};
    const QList<QPair<const char *, QByteArray>> securities{
        {"past 2^32", "4294967296"}, {"hex", "0x0"}, {"exponent", "0e0"}, {"NaN", "NaN"},
        // Held in 16 bits by the alarm mail, where it would be 0: plain text.
        {"past 16 bits", "65536"}};
    // Every value is tried on both calls: 2 × (7 + 5) = 24 rows.
    for (const bool testMail : {false, true}) {
        for (const auto &port : ports)
            QTest::addRow("%s, port %s", testMail ? "test mail" : "save", port.first)
                << testMail << QByteArray("port") << port.second;
        for (const auto &security : securities)
            QTest::addRow("%s, security %s", testMail ? "test mail" : "save", security.first)
                << testMail << QByteArray("security") << security.second;
    }
}

// A port or security number that is not read exactly is refused: nothing is saved, and the test
// mail reaches no server (a port past 16 bits would reach the port it wraps to).
void tst_SMTPManager::numbersNotReadExactlyAreRefused()
{
    QFETCH(bool, testMail);
    QFETCH(QByteArray, name);
    QFETCH(QByteArray, value);
    PeerProcess server;
    // An empty script is enough, since no call is meant to reach the peer.
    QVERIFY(startScripted(server, {}));
    // The peer's port is known only after it starts, which is why the data rows carry $PORT
    // placeholders.
    const qint64 port = MailPeers::port(server);
    value.replace("$PORT+65536", QByteArray::number(port + 65536));
    // The shift is done in qint64 so that 2^32 does not overflow int; for port 2525 the value
    // becomes 4294969821.
    value.replace("$PORT+4294967296", QByteArray::number(port + (qint64(1) << 32)));
    t_GetArray posted = params({{"serverName", "127.0.0.1"}, {"port", QByteArray::number(port)}, {"security", "0"},
                                {"username", "tester"}, {"password", "pw"}, {"sourceEmailAddress", "plant@x"},
                                {"testEmailAddress", "op@x"}});
    // Only the named field changes, so the refusal comes from that one value.
    posted.replace(name, value);
    const QStringList rowBefore = StoreFixture::rows("SELECT * FROM SMTP");
    const QByteArray reply = testMail ? g_smtpManager.sendTestMail(CallReader::smtp(posted, true)) : g_smtpManager.saveSMTPSetting(CallReader::smtp(posted, false));
    // Refusal is the exact "Parameters error" reply, the same for saves and test mails.
    QCOMPARE(reply, QByteArray("{\"error\":true,\"message\":\"Parameters error\"}"));
    QCOMPARE(StoreFixture::rows("SELECT * FROM SMTP"), rowBefore);
    // A connection of our own after the call: once the peer has counted it, it is the only one.
    QTcpSocket marker;
    // port came from the live peer, so the quint16 cast does not change it.
    marker.connectToHost(QStringLiteral("127.0.0.1"), quint16(port));
    QVERIFY(marker.waitForConnected(5000));
    QTRY_VERIFY(!lines(server, "CONN").isEmpty());
    QCOMPARE(lines(server, "CONN"), QStringList{"1"});
}

void tst_SMTPManager::testMailTrustsSelfSignedWithWarning()
{
    // The "self" certificate is not signed by the trusted CA, so STARTTLS meets a self-signed
    // certificate.
    PeerProcess peer;
    QVERIFY(startScripted(peer, {}, &m_certs, QStringLiteral("self")));
    const QByteArray port = QByteArray::number(MailPeers::port(peer));
    // Security 2 selects STARTTLS; no username is posted, so no login step is needed for success.
    const t_GetArray posted = params({{"serverName", "127.0.0.1"}, {"port", port}, {"security", "2"},
                                      {"sourceEmailAddress", "plant@x"}, {"testEmailAddress", "op@x"}});
    QCOMPARE(g_smtpManager.sendTestMail(CallReader::smtp(posted, true)), QByteArray("{\"success\":true}"));
    // digest hashes the certificate with SHA-256, and toHex turns it into lowercase hex to match
    // the log text.
    const QString digest = QString::fromLatin1(
        m_certs.certificate(QStringLiteral("self")).digest(QCryptographicHash::Sha256).toHex());
    // Exactly one warn row is written, naming the host, the port and the certificate digest.
    QCOMPARE(logRows(), QStringList{"warn|Trusting the self-signed certificate of SMTP server 127.0.0.1:" + QString(port) +
                                    ", SHA-256 " + digest});
    // The peer saw one failed handshake followed by one that succeeded: the first refused the
    // certificate, the second trusted it.
    QTRY_COMPARE(tlsOutcomes(peer), QStringList({"fail", "ok"}));
}

// Of two test mails at once the second is refused at once; the busy flag ends with the first.
void tst_SMTPManager::secondTestMailWhileBusy()
{
    PeerProcess peer;
    // The one-second greeting delay keeps the first call busy long enough to overlap the second.
    QVERIFY(startScripted(peer, QJsonObject{{"greetingDelay", 1.0}}));
    const t_GetArray posted = params({{"serverName", "127.0.0.1"}, {"port", QByteArray::number(MailPeers::port(peer))},
                                      {"security", "0"}, {"sourceEmailAddress", "plant@x"}, {"testEmailAddress", "op@x"}});
    QByteArray firstReply;
    // The lambda captures firstReply by reference; it is read only after wait has joined the
    // thread.
    QThread *first = QThread::create([&] { firstReply = g_smtpManager.sendTestMail(CallReader::smtp(posted, true)); });
    first->start();
    // Waiting for the peer to count the first connection makes sure the second call comes while
    // the first is in progress.
    QTRY_COMPARE(lines(peer, "CONN").size(), 1);
    QCOMPARE(g_smtpManager.sendTestMail(CallReader::smtp(posted, true)), QByteArray("{\"error\":true,\"message\":\"Last mail not finished.\"}"));
    // The 20-second bound stops a hung first call from blocking the test forever.
    QVERIFY(first->wait(20000));
    delete first;
    QCOMPARE(firstReply, QByteArray("{\"success\":true}"));
    // A third call after the first one ends succeeds, showing the busy flag was cleared.
    QCOMPARE(g_smtpManager.sendTestMail(CallReader::smtp(posted, true)), QByteArray("{\"success\":true}"));
    // Two mails arrive, from the first and third calls; the refused second call sent nothing.
    QTRY_COMPARE(lines(peer, "MAILDATA").size(), 2);
}

// The server closes right after taking the mail, so QUIT cannot be written: the mail still counts
// as sent and the next test mail is accepted.
void tst_SMTPManager::quitAfterServerClosed()
{
    PeerProcess peer;
    // closeAfter "." has the peer close once the end-of-data line arrives.
    QVERIFY(startScripted(peer, QJsonObject{{"closeAfter", "."}, {"reset", true}}));
    const t_GetArray posted = params({{"serverName", "127.0.0.1"}, {"port", QByteArray::number(MailPeers::port(peer))},
                                      {"security", "0"}, {"sourceEmailAddress", "plant@x"}, {"testEmailAddress", "op@x"}});
    // Five rounds show each send clears the busy state, even though QUIT could not be written.
    for (int round = 0; round < 5; ++round)
        QCOMPARE(g_smtpManager.sendTestMail(CallReader::smtp(posted, true)), QByteArray("{\"success\":true}"));
    QTRY_COMPARE(lines(peer, "MAILDATA").size(), 5);
}

// A server (or anyone on the path) that sends the replies to the whole login and mail in plain
// text behind the 220 to STARTTLS gets no mail through: inside TLS the server refuses all.
void tst_SMTPManager::testMailTakesNoPlainTextAfterStartTls()
{
    PeerProcess peer;
    // The injected lines would answer the 220 to STARTTLS and then every command of a login and
    // mail.
    const QString injected = QStringLiteral("220 go ahead\r\n250 injected\r\n235 injected\r\n250 injected\r\n"
                                            "250 injected\r\n354 injected\r\n250 injected\r\n");
    // The second EHLO reply and every reply after it are refusals that apply only inside TLS.
    QVERIFY(startScripted(peer,
                          QJsonObject{{"replies", QJsonObject{{"EHLO", QJsonArray{"250 scripted\r\n", "554 inside\r\n"}},
                                                              {"STARTTLS", QJsonArray{injected}},
                                                              {"AUTH", QJsonArray{"535 inside\r\n"}},
                                                              {"MAIL", QJsonArray{"550 inside\r\n"}},
                                                              {"RCPT", QJsonArray{"550 inside\r\n"}},
                                                              {"DATA", QJsonArray{"554 inside\r\n"}}}}},
                          &m_certs, QStringLiteral("server")));
    const t_GetArray posted = params({{"serverName", "127.0.0.1"}, {"port", QByteArray::number(MailPeers::port(peer))},
                                      {"security", "2"}, {"username", "tester"}, {"password", "pw"},
                                      {"sourceEmailAddress", "plant@x"}, {"testEmailAddress", "op@x"}});
    // The client gives up at the STARTTLS step, so the manager reports a connect failure rather
    // than a login or send failure.
    QCOMPARE(g_smtpManager.sendTestMail(CallReader::smtp(posted, true)),
             QByteArray("{\"error\":true,\"message\":\"Failed to connect to host!\"}"));
    // Waiting for CLOSED makes the recorded command list final before it is compared.
    QTRY_COMPARE(lines(peer, "CLOSED").size(), 1);
    // Only EHLO and STARTTLS reached the peer; no command was sent inside TLS.
    QCOMPARE(lines(peer, "CMD"), QStringList({"EHLO localhost", "STARTTLS"}));
    // The "server" certificate is CA-trusted, so no self-signed warning is logged.
    QVERIFY(logRows().isEmpty());
}

QTEST_GUILESS_MAIN(tst_SMTPManager)
#include "tst_SMTPManager.moc"
