#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

#include <atomic>

class QSslCertificate;
class SmtpClient;

// The mail server settings (the one row of the SMTP table): read for the mail queue, shown and
// saved for the browser, and tried out with a test mail before they are saved.
class SMTPManager : public QObject
{
    Q_OBJECT
public:
    struct SMTPSettings
    {
        QString serverName;
        int port = 587;
        int security = 1;
        QString username;
        QString password;
        QString sourceEmailAddress;
    };

    explicit SMTPManager(QObject *parent = nullptr);

    // The row through this thread's own connection; the defaults above when it cannot be read.
    SMTPSettings readSMTPSettings();
    // "cfg_getSMTPSetting"; hidePassword blanks the password (for read-only users).
    QByteArray getSMTPSetting(bool hidePassword = false);
    // The settings a save or a test mail gives, with the test mail's recipient; refusal: the
    // reply to a request that could not be read.
    struct Posted
    {
        QByteArray refusal;
        SMTPSettings settings;
        QString testEmailAddress;
    };
    // "cfg_saveSMTPSetting".
    QByteArray saveSMTPSetting(const Posted &posted);

    // Writes the warn event that names a self-signed certificate a client chose to trust.
    static void logTrustedCertificate(const SmtpClient &client, const QSslCertificate &certificate);

    // Time-outs of the test mail's client (the client's own defaults; tests shorten them).
    std::atomic<int> testConnectionTimeout{5000};
    std::atomic<int> testResponseTimeout{5000};

public slots:
    // "sendTestEmail": one mail with the posted settings, blocking the calling thread; one at a
    // time ("Last mail not finished.", before the request is looked at).
    QByteArray sendTestMail(const Posted &posted);

private:
    std::atomic<bool> testMailBusy{false};
};

extern SMTPManager g_smtpManager;
