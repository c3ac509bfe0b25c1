/*
 * Reads a listener's settings from the group the QSettings object is positioned in, starting from
 * a default-constructed HttpServerSettings so that each absent key keeps its default. The
 * certificate and key names go through resolved(), and the two byte limits go through
 * positiveLimit(). The timing bounds come from the caller rather than from the file.
 */
#include "HttpServerSettings.h"

#include <QDir>
#include <QFileInfo>
#include <QSettings>

namespace {

// A relative file name is looked up beside the settings file, not in the working folder.
QString resolved(const QSettings &settings, const QString &name)
{
    // Empty names, absolute names and names read from native-format settings come back unchanged;
    // otherwise, for a settings file /srv/app/server.ini and the name ssl/key.pem, the result is
    // /srv/app/ssl/key.pem.
    if (name.isEmpty() || !QDir::isRelativePath(name) || settings.format() == QSettings::NativeFormat)
        return name;
    const QFileInfo configFile(settings.fileName());
    return QFileInfo(configFile.absolutePath(), name).absoluteFilePath();
}

// A size limit is 64-bit: bodies of several GiB are allowed once the limit says so.
qint64 positiveLimit(const QSettings &settings, const char *key, qint64 fallback)
{
    const QVariant value = settings.value(QLatin1String(key));
    if (!value.isValid())
        return fallback;
    bool ok = false;
    // Read as text and trimmed, so " 20000 " gives 20000; "0", "-5" or "abc" fail the check below
    // and are logged, while an absent key returns the fallback without a log line.
    const qint64 limit = value.toString().trimmed().toLongLong(&ok);
    if (ok && limit > 0)
        return limit;
    qWarning("HttpServerSettings: %s is not a positive number (\"%s\"), %lld used", key,
             qPrintable(value.toString()), static_cast<long long>(fallback));
    return fallback;
}

} // namespace

HttpServerSettings HttpServerSettings::read(const QSettings &settings, const Bounds &bounds)
{
    HttpServerSettings read;
    read.host = settings.value("host", read.host).toString();
    read.port = settings.value("port", read.port).toInt();
    read.minThreads = settings.value("minThreads", read.minThreads).toInt();
    read.maxThreads = settings.value("maxThreads", read.maxThreads).toInt();
    read.cleanupInterval = settings.value("cleanupInterval", read.cleanupInterval).toInt();
    read.sslKeyFile = resolved(settings, settings.value("sslKeyFile").toString());
    read.sslCertFile = resolved(settings, settings.value("sslCertFile").toString());
    read.readTimeout = settings.value("readTimeout", read.readTimeout).toInt();
    read.maxRequestSize = positiveLimit(settings, "maxRequestSize", read.maxRequestSize);
    read.maxMultiPartSize = positiveLimit(settings, "maxMultiPartSize", read.maxMultiPartSize);
    read.bounds = bounds;
    return read;
}

HttpServerSettings HttpServerSettings::read(const QSettings &settings) { return read(settings, Bounds()); }
