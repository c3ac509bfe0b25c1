#include "HttpTlsConfiguration.h"

#include <QFile>
#include <QSslCertificate>
#include <QSslKey>

// The log lines keep the words the server has always logged them with.
HttpTlsConfiguration::HttpTlsConfiguration(const HttpServerSettings &settings)
{
    const QString &sslKeyFileName = settings.sslKeyFile;
    const QString &sslCertFileName = settings.sslCertFile;
    if (sslKeyFileName.isEmpty() && sslCertFileName.isEmpty())
        return;
    // Without a configuration the connections would speak plain text: every way out below keeps
    // the first reason, and the listener keeps the port closed for it.
    if (sslKeyFileName.isEmpty()) {
        m_error = QStringLiteral("sslCertFile is set, sslKeyFile is not");
        return;
    }
    if (sslCertFileName.isEmpty()) {
        m_error = QStringLiteral("sslKeyFile is set, sslCertFile is not");
        return;
    }

    QFile certFile(sslCertFileName);
    if (!certFile.open(QIODevice::ReadOnly)) {
        refuse(QStringLiteral("cannot open sslCertFile %1").arg(sslCertFileName));
        return;
    }
    const QSslCertificate certificate(&certFile, QSsl::Pem);
    certFile.close();
    // The key is still read, so that the log names every file to put right.
    if (certificate.isNull())
        refuse(QStringLiteral("sslCertFile %1 holds no valid certificate").arg(sslCertFileName));

    QFile keyFile(sslKeyFileName);
    if (!keyFile.open(QIODevice::ReadOnly)) {
        refuse(QStringLiteral("cannot open sslKeyFile %1").arg(sslKeyFileName));
        return;
    }
    const QSslKey sslKey(&keyFile, QSsl::Rsa, QSsl::Pem, QSsl::PrivateKey, QByteArray());
    keyFile.close();
    if (sslKey.isNull())
        refuse(QStringLiteral("sslKeyFile %1 holds no valid RSA private key").arg(sslKeyFileName));
    if (!m_error.isEmpty())
        return;

    m_configuration.setLocalCertificate(certificate);
    m_configuration.setPrivateKey(sslKey);
    m_configuration.setPeerVerifyMode(QSslSocket::VerifyNone);
    // Only protocols still considered sound: TLS 1.2 and later.
    m_configuration.setProtocol(QSsl::TlsV1_2OrLater);
    m_usable = true;
    qDebug("HttpConnectionHandlerPool: SSL settings loaded");
}

void HttpTlsConfiguration::refuse(const QString &reason)
{
    qCritical("HttpConnectionHandlerPool: %s", qPrintable(reason));
    if (m_error.isEmpty())
        m_error = reason;
}
