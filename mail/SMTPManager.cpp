/*
 * Reads, shows, saves and tries out the single row of SMTP settings kept in the database. Each
 * database call opens a Database scope and runs its query on that scope's handle. readSMTPSettings
 * feeds the mail queue's client, getSMTPSetting and saveSMTPSetting answer browser requests with
 * JSON bytes, and sendTestMail runs a whole blocking SMTP dialogue with posted settings on a
 * client of its own, one test at a time.
 */
#include "SMTPManager.h"

#include "Database.h"
#include "EmailAddress.h"
#include "GlobalsOrder.h"
#include "JsonReply.h"
#include "Logs.h"
#include "MimeMessage.h"
#include "MimeText.h"
#include "SmtpClient.h"

#include <QSqlQuery>
#include <QSqlRecord>
#include <QSslCertificate>
#include <QVariant>

#include <limits>

SMTPManager g_smtpManager DALVORAN_INIT_ORDER(GlobalsOrder::Smtp);

SMTPManager::SMTPManager(QObject *parent) : QObject(parent) {}

SMTPManager::SMTPSettings SMTPManager::readSMTPSettings()
{
    SMTPSettings settings;
    Database scope;
    QSqlQuery query(scope.handle());
    // Only the first row is read, by column position: index 0 is skipped and 1 to 6 follow the
    // order of the struct's fields, so a changed column order changes what is read. A failed query
    // or an empty table returns the struct defaults, port 587 and security 1.
    if (query.exec(QStringLiteral("SELECT * FROM SMTP;")) && query.next()) {
        settings.serverName = query.value(1).toString();
        settings.port = query.value(2).toInt();
        settings.security = query.value(3).toInt();
        settings.username = query.value(4).toString();
        settings.password = query.value(5).toString();
        settings.sourceEmailAddress = query.value(6).toString();
    }
    return settings;
}

QByteArray SMTPManager::getSMTPSetting(bool hidePassword)
{
    Database scope;
    QSqlQuery query(scope.handle());
    if (!query.exec(QStringLiteral("SELECT * FROM SMTP;")))
        return buildErrorJson(QStringLiteral("Query error"), Database::errorText(query.lastError()));
    QString text;
    bool first = true;
    // Rows are joined by commas into a bare list of JSON objects, with no enclosing brackets; no
    // rows give an empty reply.
    while (query.next()) {
        if (!first)
            text += QLatin1Char(',');
        first = false;
        if (!hidePassword) {
            text += JsonReply::rowObject(query);
            continue;
        }
        const QSqlRecord record = query.record();
        text += QLatin1Char('{');
        for (int i = 0; i < record.count(); ++i) {
            if (i > 0)
                text += QLatin1Char(',');
            // In the hidden form every value is written as a quoted string; the password column
            // and any NULL value become an empty string.
            const bool blank = record.fieldName(i) == QLatin1String("password") || query.value(i).isNull();
            text += JsonReply::quoted(record.fieldName(i)) + QLatin1Char(':') +
                    JsonReply::quoted(blank ? QString() : query.value(i).toString());
        }
        text += QLatin1Char('}');
    }
    return text.toUtf8();
}

QByteArray SMTPManager::saveSMTPSetting(const Posted &posted)
{
    // A request that could not be read is answered with its prepared refusal, before any database
    // work.
    if (!posted.refusal.isEmpty())
        return posted.refusal;
    const SMTPSettings &s = posted.settings;
    // Never SQL NULL, also for a parameter that was absent.
    const QString serverName = Database::text(s.serverName);
    const QString username = Database::text(s.username);
    const QString password = Database::text(s.password);
    const QString sourceEmailAddress = Database::text(s.sourceEmailAddress);
    Database scope;
    QSqlQuery query(scope.handle());
    // Only the row with idSMTP 1 is changed; when that row is missing the update still succeeds
    // and success is returned.
    if (!query.prepare(QStringLiteral("UPDATE SMTP SET serverName=?, port=?, security=?, username=?, password=?, "
                                      "sourceEmailAddress=? WHERE idSMTP=1")))
        return buildErrorJson(QStringLiteral("Edit error"), Database::errorText(query.lastError()));
    query.addBindValue(serverName);
    query.addBindValue(s.port);
    query.addBindValue(s.security);
    query.addBindValue(username);
    query.addBindValue(password);
    query.addBindValue(sourceEmailAddress);
    if (!query.exec())
        return buildErrorJson(QStringLiteral("Edit error"), Database::errorText(query.lastError()));
    return plainSuccessJson();
}

void SMTPManager::logTrustedCertificate(const SmtpClient &client, const QSslCertificate &certificate)
{
    // Written as lowercase hex so the operator can compare it with the server's certificate.
    const QByteArray digest = certificate.digest(QCryptographicHash::Sha256).toHex();
    Logs::addLog(Logs::Warn, tr("Trusting the self-signed certificate of SMTP server %1:%2, SHA-256 %3")
                                 .arg(client.getHost(), QString::number(client.getPort()), QString::fromLatin1(digest)));
}

QByteArray SMTPManager::sendTestMail(const Posted &posted)
{
    bool expected = false;
    // Only one test runs at a time: the flag goes from false to true here, or the call is refused
    // at once.
    if (!testMailBusy.compare_exchange_strong(expected, true))
        return buildErrorJson(tr("Last mail not finished."));
    // Cleared on every way out, exceptions included.
    struct BusyRelease
    {
        std::atomic<bool> &flag;
        ~BusyRelease() { flag.store(false); }
    } release{testMailBusy};

    if (!posted.refusal.isEmpty())
        return posted.refusal;
    const SMTPSettings &s = posted.settings;

    // Built from the posted settings, not the stored row, so settings can be tried before they are
    // saved; it is destroyed on return.
    SmtpClient client(s.serverName, s.port, SmtpClient::ConnectionType(s.security));
    // The time-outs are read at each call, so a change applies to the next test.
    client.setConnectionTimeout(testConnectionTimeout.load());
    client.setResponseTimeout(testResponseTimeout.load());
    client.setUser(s.username);
    client.setPassword(s.password);
    // Capturing the client by reference holds because the connection's receiver is the client
    // itself and goes with it on return.
    connect(&client, &SmtpClient::updateSelfSignedCert, &client,
            [&client](const QSslCertificate &certificate) { logTrustedCertificate(client, certificate); });

    MimeMessage message(true);
    EmailAddress sender(s.sourceEmailAddress, QStringLiteral("Dalvran"));
    EmailAddress recipient(posted.testEmailAddress, QString());
    message.setSender(&sender);
    message.addRecipient(&recipient, MimeMessage::To);
    message.setSubject(tr("Test message from Dalvran"));
    MimeText text(tr("This is a test message send from Dalvran.") + QLatin1Char('\n'));
    message.addPart(&text);

    // Each step gives its own error text; the client's refused recipient and reply are not passed
    // on.
    if (!client.connectToHost())
        return buildErrorJson(tr("Failed to connect to host!"));
    if (!client.login())
        return buildErrorJson(tr("Failed to login!"));
    if (!client.sendMail(message))
        return buildErrorJson(tr("Failed to send mail!"));
    try {
        client.quit();
    } catch (const SmtpClient::SendMessageTimeoutException &) {
        // The mail was accepted; a QUIT that cannot be written changes nothing for the user.
    }
    return plainSuccessJson();
}
