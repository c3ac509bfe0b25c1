#include "EmailAddress.h"
#include "MailPeers.h"
#include "MimeMessage.h"
#include "MimeText.h"
#include "SmtpClient.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QSignalSpy>
#include <QtTest>

using namespace MailPeers;

// Declared so SmtpError can travel inside QVariant; initTestCase also registers it at runtime for
// QSignalSpy.
Q_DECLARE_METATYPE(SmtpClient::SmtpError)

// One small mail with its addresses, alive as long as the object.
struct TestMail
{
    // Members are built in declaration order, so message exists before the sender and text whose
    // addresses it is given.
    MimeMessage message{true};
    EmailAddress sender{QStringLiteral("alarm@plant.example"), QStringLiteral("Dalvoran")};
    // Keeps the recipient pointers so tests can change a recipient after the message is built.
    QList<EmailAddress *> to;
    MimeText text;

    explicit TestMail(const QStringList &recipients = {QStringLiteral("op@plant.example")},
                      const QString &body = QStringLiteral("Tank 3 high.\n"))
        : text(body)
    {
        message.setSender(&sender);
        for (const QString &address : recipients) {
            // Each recipient is created with &message as its last constructor argument and added
            // to the To list at once.
            to << new EmailAddress(address, QString(), &message);
            message.addTo(to.last());
        }
        message.setSubject(QStringLiteral("Alarm"));
        message.addPart(&text);
    }
};

// Returns the first argument of every smtpError emission as an int, in emission order, so it
// compares directly with QList<int>.
static QList<int> errorsOf(const QSignalSpy &spy)
{
    QList<int> out;
    for (const QList<QVariant> &args : spy)
        out << args.at(0).value<SmtpClient::SmtpError>();
    return out;
}

class tst_SmtpClient : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void againstServer_data();
    void againstServer();
    void unknownSecurityHasNoSocket();
    void greetingAndReplies_data();
    void greetingAndReplies();
    void endlessReplyIsBounded_data();
    void endlessReplyIsBounded();
    void refusedRecipientStopsTransaction();
    void forwardedRecipientIsTaken();
    void earlyReplyEndsDialogue_data();
    void earlyReplyEndsDialogue();
    void unsafeHeadersNeverSent_data();
    void unsafeHeadersNeverSent();
    void authLoginStopsAtRefusal();
    void authPlainEmptyCredentials();
    void startTlsTrustsSelfSignedOnce();
    void startTlsOtherFailureIsFinal();
    void startTlsTrustAnnouncedOnlyOnSuccess_data();
    void startTlsTrustAnnouncedOnlyOnSuccess();
    void startTlsTakesNoPlainTextAfterReply_data();
    void startTlsTakesNoPlainTextAfterReply();
    void quitThrowsWithoutConnection();
    void dataForWire_data();
    void dataForWire();

private:
    Certificates m_certs;
};

void tst_SmtpClient::initTestCase()
{
    // QSignalSpy needs SmtpError registered before it can record the signal's argument.
    qRegisterMetaType<SmtpClient::SmtpError>("SmtpClient::SmtpError");
    QVERIFY(m_certs.make());
    m_certs.trustCa();
}

void tst_SmtpClient::againstServer_data()
{
    // security is the ConnectionType value 0 to 2, matching the modes array; method 0 is PLAIN and
    // 1 is LOGIN, cast to AuthMethod.
    QTest::addColumn<int>("security");
    QTest::addColumn<int>("method");
    QTest::addColumn<bool>("accepted");
    const char *modes[] = {"plain", "tls", "starttls"};
    // 3 × 2 × 2 gives 12 rows.
    for (int security = 0; security < 3; ++security)
        for (int method = 0; method < 2; ++method)
            for (const bool accepted : {true, false})
                QTest::addRow("%s %s %s", modes[security], method ? "LOGIN" : "PLAIN", accepted ? "accepted" : "refused")
                    << security << method << accepted;
}

// Two mails on one client, so every connection type shows it starts afresh for the second one.
// The text holds a lone "." line, a ".x" line, bare LF and CR line ends: what arrives is the
// message text with CRLF line ends, nothing cut.
void tst_SmtpClient::againstServer()
{
    QFETCH(int, security);
    QFETCH(int, method);
    QFETCH(bool, accepted);
    const char *modes[] = {"plain", "tls", "starttls"};
    PeerProcess server;
    // The password holds a colon and a non-ASCII character, which every auth method must pass
    // through whole.
    QVERIFY(startServer(server, m_certs, QLatin1String(modes[security]), QStringLiteral("mailer"),
                        QStringLiteral("s3cret:ż")));

    SmtpClient client(QStringLiteral("127.0.0.1"), port(server), SmtpClient::ConnectionType(security));
    client.setUser(QStringLiteral("mailer"));
    client.setPassword(accepted ? QStringLiteral("s3cret:ż") : QStringLiteral("wrong"));
    client.setAuthMethod(SmtpClient::AuthMethod(method));
    QSignalSpy errors(&client, &SmtpClient::smtpError);

    QList<QByteArray> sent;
    for (int round = 0; round < 2; ++round) {
        // A new TestMail each round, with the round number in the body, lets the two arrived mails
        // be told apart.
        TestMail mail({QStringLiteral("op@plant.example"), QStringLiteral("boss@plant.example")},
                      QStringLiteral("line one\n.\n.x stays\rlast ż\r\nround %1").arg(round));
        // QVERIFY2 names the round, so a failure shows whether reconnecting was the problem.
        QVERIFY2(client.connectToHost(), qPrintable(QStringLiteral("round %1").arg(round)));
        QCOMPARE(client.login(), accepted);
        if (!accepted) {
            // A refused login emits ErrAuth; the round still disconnects so the next round starts
            // afresh.
            QVERIFY(errorsOf(errors).contains(SmtpClient::ErrAuth));
            client.disconnect();
            continue;
        }
        QVERIFY(client.sendMail(mail.message));
        // The rendered message is kept as UTF-8 to compare with what the server stores, through
        // asReceived.
        sent << mail.message.toString().toUtf8();
        client.quit();
        client.disconnect();
    }
    if (!accepted) {
        // Both rounds reached AUTH, so the client reconnected after the refusal, yet no mail was
        // taken.
        QTRY_COMPARE(lines(server, QStringLiteral("AUTH")).size(), 2);
        QVERIFY(mails(server).isEmpty());
        return;
    }
    // A successful run emits no smtpError at all.
    QCOMPARE(errorsOf(errors), QList<int>());
    QTRY_COMPARE(mails(server).size(), 2);
    for (int round = 0; round < 2; ++round) {
        const Arrived arrived = mails(server).at(round);
        QCOMPARE(arrived.from, QStringLiteral("alarm@plant.example"));
        QCOMPARE(arrived.rcpt, QStringList({"op@plant.example", "boss@plant.example"}));
        QCOMPARE(arrived.data, asReceived(sent.at(round)));
    }
    // aiosmtpd counts the stream after STARTTLS as a connection of its own.
    QCOMPARE(lines(server, QStringLiteral("CONNECT")).size(), security == SmtpClient::StartTls ? 4 : 2);
}

void tst_SmtpClient::unknownSecurityHasNoSocket()
{
    PeerProcess peer;
    QVERIFY(startScripted(peer, {}));
    // 5 is outside the known ConnectionType values, so the client is built without a socket.
    SmtpClient client(QStringLiteral("127.0.0.1"), port(peer), SmtpClient::ConnectionType(5));
    QSignalSpy errors(&client, &SmtpClient::smtpError);
    QVERIFY(!client.getSocket());
    // connectToHost fails with a single ErrConnect, and the later calls fail or do nothing without
    // touching the network.
    QVERIFY(!client.connectToHost());
    QCOMPARE(errorsOf(errors), QList<int>{SmtpClient::ErrConnect});
    QVERIFY(!client.login());
    TestMail mail;
    QVERIFY(!client.sendMail(mail.message));
    client.quit();
    client.disconnect();
    // No CONN line means the client never opened a connection to the peer.
    QVERIFY(lines(peer, QStringLiteral("CONN")).isEmpty());
}

void tst_SmtpClient::greetingAndReplies_data()
{
    QTest::addColumn<QJsonObject>("script");
    QTest::addColumn<bool>("connects");
    QTest::addColumn<QList<int>>("errors");
    // responseText is the last reply the client holds once connectToHost returns.
    QTest::addColumn<QString>("responseText");

    // A 421 greeting is refused and reported twice as ErrServer.
    QTest::newRow("421 greeting") << QJsonObject{{"greeting", "421 busy\r\n"}} << false
                                  << QList<int>{SmtpClient::ErrServer, SmtpClient::ErrServer} << QStringLiteral("421 busy\r\n");
    // Only the final line of a multi-line reply is kept as the response text.
    QTest::newRow("multi-line EHLO")
        << QJsonObject{{"replies", QJsonObject{{"EHLO", QJsonArray{"250-first\r\n250-AUTH PLAIN LOGIN\r\n250 last\r\n"}}}}}
        << true << QList<int>() << QStringLiteral("250 last\r\n");
    // A continuation line with no final line is never complete, so the client times out holding
    // that line.
    QTest::newRow("continuation never ended")
        << QJsonObject{{"replies", QJsonObject{{"EHLO", QJsonArray{"250-first\r\n"}}}}}
        << false << QList<int>{SmtpClient::ErrResponseTimeout} << QStringLiteral("250-first\r\n");
    // "250" followed directly by CR LF ends the reply, whether alone or after continuation lines.
    QTest::newRow("bare 250 ends the reply")
        << QJsonObject{{"replies", QJsonObject{{"EHLO", QJsonArray{"250\r\n"}}}}} << true << QList<int>() << QStringLiteral("250\r\n");
    QTest::newRow("bare 250 after continuation")
        << QJsonObject{{"replies", QJsonObject{{"EHLO", QJsonArray{"250-x\r\n250\r\n"}}}}} << true << QList<int>()
        << QStringLiteral("250\r\n");
    // Without a line end the reply never completes, so the text stays at the greeting.
    QTest::newRow("250 without line end waits")
        << QJsonObject{{"replies", QJsonObject{{"EHLO", QJsonArray{"250"}}}}} << false
        << QList<int>{SmtpClient::ErrResponseTimeout} << QStringLiteral("220 scripted\r\n");
    // A refused EHLO emits ErrClient followed by ErrServer.
    QTest::newRow("EHLO refused") << QJsonObject{{"replies", QJsonObject{{"EHLO", QJsonArray{"502 no\r\n"}}}}} << false
                                  << QList<int>{SmtpClient::ErrClient, SmtpClient::ErrServer} << QStringLiteral("502 no\r\n");
    // A 0.3-second greeting delay stays inside the 400 ms response timeout.
    QTest::newRow("delayed greeting") << QJsonObject{{"greetingDelay", 0.3}} << true << QList<int>()
                                      << QStringLiteral("250 scripted\r\n");
}

void tst_SmtpClient::greetingAndReplies()
{
    QFETCH(QJsonObject, script);
    QFETCH(bool, connects);
    QFETCH(QList<int>, errors);
    QFETCH(QString, responseText);
    PeerProcess peer;
    QVERIFY(startScripted(peer, script));
    SmtpClient client(QStringLiteral("127.0.0.1"), port(peer), SmtpClient::PlainTcp);
    // The 400 ms timeout keeps the rows that time out short.
    client.setResponseTimeout(400);
    QSignalSpy spy(&client, &SmtpClient::smtpError);
    QCOMPARE(client.connectToHost(), connects);
    QCOMPARE(errorsOf(spy), errors);
    QCOMPARE(client.getResponseText(), responseText);
}

void tst_SmtpClient::endlessReplyIsBounded_data()
{
    QTest::addColumn<QString>("data");
    QTest::addColumn<double>("interval");
    QTest::newRow("continuation lines") << QStringLiteral("250-more\r\n") << 0.05;
    // 200 digit characters with no line end never form a complete reply line.
    QTest::newRow("no line end") << QString(200, QLatin1Char('2')) << 0.01;
}

// A server that never ends its reply costs one bounded wait, not the caller's thread.
void tst_SmtpClient::endlessReplyIsBounded()
{
    QFETCH(QString, data);
    QFETCH(double, interval);
    PeerProcess peer;
    // The peer keeps sending on EHLO at the given interval, far below the 300 ms timeout, so a
    // wait restarted by each arrival would never end.
    QVERIFY(startScripted(peer, QJsonObject{{"dribble", QJsonObject{{"on", "EHLO"}, {"data", data}, {"interval", interval}}}}));
    SmtpClient client(QStringLiteral("127.0.0.1"), port(peer), SmtpClient::PlainTcp);
    client.setResponseTimeout(300);
    QSignalSpy spy(&client, &SmtpClient::smtpError);
    QElapsedTimer timer;
    timer.start();
    QVERIFY(!client.connectToHost());
    // The allowed time is ReplyDeadlineFactor times the 300 ms timeout plus 3000 ms of slack.
    QVERIFY2(timer.elapsed() < 300 * SmtpClient::ReplyDeadlineFactor + 3000, qPrintable(QString::number(timer.elapsed())));
    QCOMPARE(errorsOf(spy), QList<int>{SmtpClient::ErrResponseTimeout});
}

void tst_SmtpClient::refusedRecipientStopsTransaction()
{
    PeerProcess peer;
    // The second RCPT gets 550, so the third recipient is never offered and DATA is never sent.
    QVERIFY(startScripted(peer, QJsonObject{{"replies", QJsonObject{{"RCPT", QJsonArray{"250 ok\r\n", "550 no such user\r\n"}}}}}));
    SmtpClient client(QStringLiteral("127.0.0.1"), port(peer), SmtpClient::PlainTcp);
    QVERIFY(client.connectToHost());
    TestMail mail({"a@x", "b@x", "c@x"});
    QVERIFY(!client.sendMail(mail.message));
    client.disconnect();
    // Waiting for CLOSED makes the recorded command list final.
    QTRY_VERIFY(lines(peer, "CLOSED").size() == 1);
    // No AUTH appears because login is not called in this test.
    QCOMPARE(lines(peer, "CMD"), QStringList({"EHLO localhost", "MAIL FROM: <alarm@plant.example>", "RCPT TO: <a@x>",
                                              "RCPT TO: <b@x>"}));
}

// "251 not local, will forward" accepts the recipient: the mail goes out to everyone.
void tst_SmtpClient::forwardedRecipientIsTaken()
{
    PeerProcess peer;
    // 251 is read as acceptance, the same as 250.
    QVERIFY(startScripted(peer, QJsonObject{{"replies", QJsonObject{{"RCPT", QJsonArray{"251 will forward\r\n", "250 ok\r\n"}}}}}));
    SmtpClient client(QStringLiteral("127.0.0.1"), port(peer), SmtpClient::PlainTcp);
    QVERIFY(client.connectToHost());
    TestMail mail({"a@x", "b@x"});
    QVERIFY(client.sendMail(mail.message));
    QVERIFY(client.getRefusedRecipient().isEmpty());
    client.disconnect();
    QTRY_VERIFY(lines(peer, "CLOSED").size() == 1);
    // mid(1, 4) skips EHLO and shows every recipient was offered before DATA.
    QCOMPARE(lines(peer, "CMD").mid(1, 4), QStringList({"MAIL FROM: <alarm@plant.example>", "RCPT TO: <a@x>",
                                                        "RCPT TO: <b@x>", "DATA"}));
}

void tst_SmtpClient::earlyReplyEndsDialogue_data()
{
    QTest::addColumn<QJsonObject>("script");
    // stepsPassed counts how many of connect, login and sendMail returned true, from 0 to 3.
    QTest::addColumn<int>("stepsPassed");
    QTest::addColumn<QList<int>>("errors");
    QTest::addColumn<QStringList>("commands");

    // Calling login with no arguments sends this AUTH PLAIN line, as authPlainEmptyCredentials
    // also shows.
    const QStringList envelope{"EHLO localhost", "AUTH PLAIN AAA=", "MAIL FROM: <alarm@plant.example>",
                               "RCPT TO: <op@plant.example>"};
    // The 250 already waiting when the mail text is due stops the dialogue after DATA, so the text
    // never goes.
    QTest::newRow("354 and 250 in one write, 554 to the end")
        << QJsonObject{{"replies", QJsonObject{{"DATA", QJsonArray{"354 go\r\n250 ok\r\n"}},
                                               {".", QJsonArray{"554 refused\r\n"}}}}}
        << 2 << QList<int>{SmtpClient::ErrServer} << envelope + QStringList{"DATA"};
    // The second 250 would pass for the RCPT answer, so the client stops before RCPT, and the 550
    // is never read.
    QTest::newRow("MAIL answered with the recipient's 250 too")
        << QJsonObject{{"replies", QJsonObject{{"MAIL", QJsonArray{"250 ok\r\n250 ok\r\n"}},
                                               {"RCPT", QJsonArray{"550 no such user\r\n"}}}}}
        << 2 << QList<int>{SmtpClient::ErrServer} << QStringList(envelope.mid(0, 3));
    // The waiting 235 ends login before AUTH is written: ErrServer, then ErrAuth.
    QTest::newRow("EHLO answered with the login's 235 too")
        << QJsonObject{{"replies", QJsonObject{{"EHLO", QJsonArray{"250 scripted\r\n235 ok\r\n"}},
                                               {"AUTH", QJsonArray{"535 no\r\n"}}}}}
        << 1 << QList<int>{SmtpClient::ErrServer, SmtpClient::ErrAuth} << QStringList(envelope.mid(0, 1));
    // An extra line after the greeting stops the client before EHLO, so no command reaches the
    // peer.
    QTest::newRow("greeting followed by EHLO's 250")
        << QJsonObject{{"greeting", "220 scripted\r\n250 early\r\n"},
                       {"replies", QJsonObject{{"EHLO", QJsonArray{"554 no\r\n"}}}}}
        << 0 << QList<int>{SmtpClient::ErrServer} << QStringList();
}

// The client never pipelines, so a reply already waiting when a command is due answers nothing
// yet: taken as the command's answer, it would let the server's real refusal go unread and a
// refused mail count as sent. The dialogue ends before the command, and the mail text never goes.
void tst_SmtpClient::earlyReplyEndsDialogue()
{
    QFETCH(QJsonObject, script);
    QFETCH(int, stepsPassed);
    QFETCH(QList<int>, errors);
    QFETCH(QStringList, commands);
    PeerProcess peer;
    QVERIFY(startScripted(peer, script));
    SmtpClient client(QStringLiteral("127.0.0.1"), port(peer), SmtpClient::PlainTcp);
    QSignalSpy spy(&client, &SmtpClient::smtpError);
    TestMail mail;
    // The nested steps leave passed at the last step that succeeded.
    int passed = 0;
    if (client.connectToHost()) {
        passed = 1;
        if (client.login()) {
            passed = 2;
            if (client.sendMail(mail.message))
                passed = 3;
        }
    }
    client.disconnect();
    QCOMPARE(passed, stepsPassed);
    QCOMPARE(errorsOf(spy), errors);
    QTRY_COMPARE(lines(peer, "CLOSED").size(), 1);
    QCOMPARE(lines(peer, "CMD"), commands);
    // In no row does the mail text reach the peer.
    QCOMPARE(lines(peer, "MAILDATA"), QStringList());
}

void tst_SmtpClient::unsafeHeadersNeverSent_data()
{
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("value");
    // Each row puts CR, LF, NUL, "<" or ">" into one address, name or subject field.
    QTest::newRow("recipient CR LF") << "to" << QStringLiteral("a@x>\r\nRCPT TO: <evil@x");
    QTest::newRow("recipient LF") << "to" << QStringLiteral("a@x\nb");
    QTest::newRow("recipient <") << "to" << QStringLiteral("a@x<b");
    QTest::newRow("recipient >") << "to" << QStringLiteral("a@x>b");
    QTest::newRow("recipient NUL") << "to" << QStringLiteral("a@x") + QChar(0);
    QTest::newRow("sender CR") << "from" << QStringLiteral("s@x\rDATA");
    QTest::newRow("sender name LF") << "fromName" << QStringLiteral("N\nBcc: x@y");
    QTest::newRow("recipient name CR") << "toName" << QStringLiteral("R\r");
    QTest::newRow("cc LF") << "cc" << QStringLiteral("c@x\n");
    QTest::newRow("bcc >") << "bcc" << QStringLiteral("c@x>");
    QTest::newRow("subject CR LF") << "subject" << QStringLiteral("Alarm\r\nBcc: evil@x");
    QTest::newRow("subject LF") << "subject" << QStringLiteral("Alarm\n");
}

void tst_SmtpClient::unsafeHeadersNeverSent()
{
    QFETCH(QString, field);
    QFETCH(QString, value);
    PeerProcess peer;
    QVERIFY(startScripted(peer, {}));
    TestMail mail;
    // extra is used only by the cc and bcc rows, added as an additional recipient.
    EmailAddress extra(QStringLiteral("extra@x"));
    if (field == "to")
        mail.to.first()->setAddress(value);
    else if (field == "from")
        mail.sender.setAddress(value);
    else if (field == "fromName")
        mail.sender.setName(value);
    else if (field == "toName")
        mail.to.first()->setName(value);
    else if (field == "subject")
        mail.message.setSubject(value);
    else {
        extra.setAddress(value);
        mail.message.addRecipient(&extra, field == "cc" ? MimeMessage::Cc : MimeMessage::Bcc);
    }
    // The static check refuses the message before any connection is used.
    QVERIFY(!SmtpClient::isSafeForWire(mail.message));
    SmtpClient client(QStringLiteral("127.0.0.1"), port(peer), SmtpClient::PlainTcp);
    QVERIFY(client.connectToHost());
    QVERIFY(!client.sendMail(mail.message));
    client.disconnect();
    QTRY_VERIFY(lines(peer, "CLOSED").size() == 1);
    // sendMail refuses it too: only the EHLO from connectToHost went out, not even MAIL FROM.
    QCOMPARE(lines(peer, "CMD"), QStringList{"EHLO localhost"});
}

void tst_SmtpClient::authLoginStopsAtRefusal()
{
    PeerProcess peer;
    // The peer asks for the username, and the "*" entry answers the following line with 535.
    QVERIFY(startScripted(peer, QJsonObject{{"replies", QJsonObject{{"AUTH", QJsonArray{"334 VXNlcm5hbWU6\r\n"}},
                                                                    {"*", QJsonArray{"535 bad user\r\n"}}}}}));
    SmtpClient client(QStringLiteral("127.0.0.1"), port(peer), SmtpClient::PlainTcp);
    QSignalSpy spy(&client, &SmtpClient::smtpError);
    QVERIFY(client.connectToHost());
    QVERIFY(!client.login(QStringLiteral("user"), QStringLiteral("pass"), SmtpClient::LoginAuth));
    // The refusal shows as ErrClient and then ErrAuth.
    QCOMPARE(errorsOf(spy), (QList<int>{SmtpClient::ErrClient, SmtpClient::ErrAuth}));
    client.disconnect();
    QTRY_VERIFY(lines(peer, "CLOSED").size() == 1);
    // After the refused username line the password is never sent.
    QCOMPARE(lines(peer, "CMD"), QStringList({"EHLO localhost", "AUTH LOGIN", "dXNlcg=="}));
}

void tst_SmtpClient::authPlainEmptyCredentials()
{
    PeerProcess peer;
    QVERIFY(startScripted(peer, {}));
    SmtpClient client(QStringLiteral("127.0.0.1"), port(peer), SmtpClient::PlainTcp);
    QVERIFY(client.connectToHost());
    QVERIFY(client.login());
    // An unknown auth method returns true and sends nothing, so the command list still ends at the
    // first AUTH.
    QVERIFY(client.login(QStringLiteral("u"), QStringLiteral("p"), SmtpClient::AuthMethod(7))); // sends nothing
    client.disconnect();
    QTRY_VERIFY(lines(peer, "CLOSED").size() == 1);
    QCOMPARE(lines(peer, "CMD"), QStringList({"EHLO localhost", "AUTH PLAIN AAA="}));
}

// The first mail needs two connections (the handshake that fails, the one that trusts the
// certificate), the next one a single connection.
void tst_SmtpClient::startTlsTrustsSelfSignedOnce()
{
    PeerProcess peer;
    // The "self" certificate is not signed by the trusted CA.
    QVERIFY(startScripted(peer, {}, &m_certs, QStringLiteral("self")));
    SmtpClient client(QStringLiteral("127.0.0.1"), port(peer), SmtpClient::StartTls);
    QSignalSpy trusted(&client, &SmtpClient::updateSelfSignedCert);
    QSignalSpy errors(&client, &SmtpClient::smtpError);
    TestMail first;
    QVERIFY(client.connectToHost());
    // After connectToHost the client holds the peer's certificate as trusted, and it has announced
    // the trust exactly once.
    QVERIFY(client.isCertificateTrusted());
    QCOMPARE(client.getTrustedCertificate(), m_certs.certificate(QStringLiteral("self")));
    QCOMPARE(trusted.size(), 1);
    QVERIFY(client.login());
    QVERIFY(client.sendMail(first.message));
    client.quit();
    client.disconnect();
    QTRY_COMPARE(lines(peer, "CLOSED").size(), 2);
    QCOMPARE(lines(peer, "CONN").size(), 2);
    // The first connection's handshake failed and the second trusted the certificate.
    QCOMPARE(tlsOutcomes(peer), QStringList({"fail", "ok"}));

    TestMail second;
    // The second mail reuses the stored trust: a single connection, a successful handshake and no
    // new announcement.
    QVERIFY(client.connectToHost());
    QVERIFY(client.login());
    QVERIFY(client.sendMail(second.message));
    client.quit();
    client.disconnect();
    QTRY_COMPARE(lines(peer, "CLOSED").size(), 3);
    QCOMPARE(lines(peer, "CONN").size(), 3);
    QCOMPARE(tlsOutcomes(peer), QStringList({"fail", "ok", "ok"}));
    QCOMPARE(lines(peer, "MAILDATA").size(), 2);
    QCOMPARE(trusted.size(), 1);
    QCOMPARE(errorsOf(errors), QList<int>());
}

void tst_SmtpClient::startTlsOtherFailureIsFinal()
{
    PeerProcess peer;
    // "otherhost" gives a certificate that fails for a reason other than being self-signed, so
    // trust is never offered.
    QVERIFY(startScripted(peer, {}, &m_certs, QStringLiteral("otherhost")));
    SmtpClient client(QStringLiteral("127.0.0.1"), port(peer), SmtpClient::StartTls);
    QSignalSpy trusted(&client, &SmtpClient::updateSelfSignedCert);
    QSignalSpy errors(&client, &SmtpClient::smtpError);
    QVERIFY(!client.connectToHost());
    QCOMPARE(errorsOf(errors), QList<int>{SmtpClient::ErrConnect});
    QCOMPARE(trusted.size(), 0);
    // The peer records two handshakes, and both fail.
    QTRY_COMPARE(tlsOutcomes(peer), QStringList({"fail", "fail"}));
}

void tst_SmtpClient::startTlsTrustAnnouncedOnlyOnSuccess_data()
{
    QTest::addColumn<QString>("ehloInsideTls");
    QTest::addColumn<QList<int>>("errors");
    QTest::newRow("EHLO refused") << QStringLiteral("554 inside\r\n")
                                  << QList<int>{SmtpClient::ErrClient, SmtpClient::ErrServer};
    // "250" with no line end makes the EHLO inside TLS time out.
    QTest::newRow("EHLO never answered") << QStringLiteral("250") << QList<int>{SmtpClient::ErrResponseTimeout};
}

// The handshake that trusts the self-signed certificate succeeds, but the dialogue inside TLS
// does not: no connection was made by trusting it, so nothing announces the trust. The
// certificate stays trusted for the next connection.
void tst_SmtpClient::startTlsTrustAnnouncedOnlyOnSuccess()
{
    QFETCH(QString, ehloInsideTls);
    QFETCH(QList<int>, errors);
    PeerProcess peer;
    QVERIFY(startScripted(
        peer, QJsonObject{{"replies", QJsonObject{{"EHLO", QJsonArray{"250 scripted\r\n", ehloInsideTls}}}}}, &m_certs,
        QStringLiteral("self")));
    SmtpClient client(QStringLiteral("127.0.0.1"), port(peer), SmtpClient::StartTls);
    // Long enough for a slow peer to answer everything before the EHLO inside TLS.
    client.setResponseTimeout(2000);
    QSignalSpy trusted(&client, &SmtpClient::updateSelfSignedCert);
    QSignalSpy spy(&client, &SmtpClient::smtpError);
    QVERIFY(!client.connectToHost());
    QCOMPARE(errorsOf(spy), errors);
    // The certificate stays trusted even though connectToHost failed, which is what lets the next
    // connection use it.
    QVERIFY(client.isCertificateTrusted());
    QTRY_COMPARE(tlsOutcomes(peer), QStringList({"fail", "ok"}));
    QCOMPARE(trusted.size(), 0);
}

// Replies that would carry a whole login and mail, for a client that took them as its own.
static const char injectedReplies[] = "250 injected\r\n235 injected\r\n250 injected\r\n250 injected\r\n"
                                      "354 injected\r\n250 injected\r\n";

void tst_SmtpClient::startTlsTakesNoPlainTextAfterReply_data()
{
    QTest::addColumn<QString>("startTlsReply");
    QTest::addColumn<QJsonObject>("beforeTls");
    // All of the injected replies arrive in the same packet as the 220.
    QTest::newRow("replies with the 220") << QStringLiteral("220 go ahead\r\n") + QLatin1String(injectedReplies)
                                          << QJsonObject();
    QTest::newRow("one line with the 220") << QStringLiteral("220 go ahead\r\n250 injected\r\n") << QJsonObject();
    // Even a partial line after the 220 ends the connection.
    QTest::newRow("part of a line with the 220") << QStringLiteral("220 go ahead\r\n2") << QJsonObject();
    // beforeTls has the peer send the replies 0.2 seconds after the 220, before the handshake.
    QTest::newRow("replies after the 220")
        << QStringLiteral("220 go ahead\r\n")
        << QJsonObject{{"data", QLatin1String(injectedReplies)}, {"delay", 0.2}};
}

// Whatever comes in plain text after the 220 to STARTTLS, in its packet or later, ends the
// connection before a single command goes inside TLS; the server there refuses everything, so a
// client that read the plain text as replies would log in and send the mail without its consent.
void tst_SmtpClient::startTlsTakesNoPlainTextAfterReply()
{
    QFETCH(QString, startTlsReply);
    QFETCH(QJsonObject, beforeTls);
    QJsonObject script{{"replies", QJsonObject{{"EHLO", QJsonArray{"250 scripted\r\n", "554 inside\r\n"}},
                                               {"STARTTLS", QJsonArray{startTlsReply}},
                                               {"AUTH", QJsonArray{"535 inside\r\n"}},
                                               {"MAIL", QJsonArray{"550 inside\r\n"}},
                                               {"RCPT", QJsonArray{"550 inside\r\n"}},
                                               {"DATA", QJsonArray{"554 inside\r\n"}}}}};
    // beforeTls is added to the script only for the delayed row.
    if (!beforeTls.isEmpty())
        script.insert("beforeTls", beforeTls);
    PeerProcess peer;
    QVERIFY(startScripted(peer, script, &m_certs, QStringLiteral("server")));
    SmtpClient client(QStringLiteral("127.0.0.1"), port(peer), SmtpClient::StartTls);
    // A one-second timeout bounds how long the delayed row can take.
    client.setResponseTimeout(1000);
    QSignalSpy errors(&client, &SmtpClient::smtpError);
    TestMail mail;
    const bool connected = client.connectToHost();
    // login and sendMail are tried only if connectToHost returned true, which must not happen.
    const bool sent = connected && client.login() && client.sendMail(mail.message);
    QVERIFY(!connected);
    QVERIFY(!sent);
    QCOMPARE(errorsOf(errors), QList<int>{SmtpClient::ErrConnect});
    // The "server" certificate is CA-trusted, so nothing is recorded as trusted.
    QVERIFY(!client.isCertificateTrusted());
    QTRY_COMPARE(lines(peer, "CLOSED").size(), 1);
    // A single connection means the client did not reconnect after ending the dialogue.
    QCOMPARE(lines(peer, "CONN").size(), 1);
    QCOMPARE(lines(peer, "CMD"), QStringList({"EHLO localhost", "STARTTLS"}));
}

void tst_SmtpClient::quitThrowsWithoutConnection()
{
    // A free port where nothing listens, with a one-second connection timeout.
    SmtpClient client(QStringLiteral("127.0.0.1"), TestEnv::freeTcpPort(), SmtpClient::PlainTcp);
    client.setConnectionTimeout(1000);
    QSignalSpy errors(&client, &SmtpClient::smtpError);
    QVERIFY(!client.connectToHost());
    // quit on a connection that never opened throws SendMessageTimeoutException, after
    // ErrSendTimeout follows ErrConnect.
    QVERIFY_EXCEPTION_THROWN(client.quit(), SmtpClient::SendMessageTimeoutException);
    QCOMPARE(errorsOf(errors), (QList<int>{SmtpClient::ErrConnect, SmtpClient::ErrSendTimeout}));
}

void tst_SmtpClient::dataForWire_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QByteArray>("wire");
    QTest::newRow("CRLF stays") << QByteArray("a\r\nb") << QByteArray("a\r\nb");
    // Bare LF and bare CR each become CR LF, while an existing CR LF is kept.
    QTest::newRow("bare LF") << QByteArray("a\nb\n") << QByteArray("a\r\nb\r\n");
    QTest::newRow("bare CR") << QByteArray("a\rb") << QByteArray("a\r\nb");
    // The lone CR becomes CR LF and the following CR LF stays, giving two line ends.
    QTest::newRow("CR CR LF") << QByteArray("a\r\r\nb") << QByteArray("a\r\n\r\nb");
    // A line that starts with "." gets one more, so ".x" becomes "..x" and "..y" becomes "...y".
    QTest::newRow("dot line") << QByteArray("a\r\n.\r\nb") << QByteArray("a\r\n..\r\nb");
    QTest::newRow("dot first") << QByteArray(".x\n..y") << QByteArray("..x\r\n...y");
    // Dots inside a line or at its end stay as they are.
    QTest::newRow("inner dot") << QByteArray("a.b\n a.") << QByteArray("a.b\r\n a.");
}

void tst_SmtpClient::dataForWire()
{
    QFETCH(QByteArray, text);
    QFETCH(QByteArray, wire);
    QCOMPARE(SmtpClient::dataForWire(text), wire);
}

QTEST_GUILESS_MAIN(tst_SmtpClient)
#include "tst_SmtpClient.moc"
