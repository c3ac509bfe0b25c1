#pragma once

#include "HttpServerSettings.h"

#include <QSslConfiguration>
#include <QString>

// The TLS key and certificate of one listener, read once from the files that its settings name
// (sslKeyFile, sslCertFile) when it starts listening, and shared, read-only, by every
// connection. Neither file set: plain HTTP. Either set but not both usable: no configuration and
// an error naming the first file to put right, for which the listener keeps its port closed
// (never plain text on a port meant for TLS).
class HttpTlsConfiguration
{
public:
    explicit HttpTlsConfiguration(const HttpServerSettings &settings);

    // Null for plain connections, and when the files cannot be used.
    const QSslConfiguration *configuration() const { return m_usable ? &m_configuration : nullptr; }
    // Why the files set cannot serve TLS; empty when they can, or when none is set.
    QString error() const { return m_error; }

private:
    void refuse(const QString &reason);

    QSslConfiguration m_configuration;
    bool m_usable = false;
    QString m_error;
};
