#include "TestEnv.h"

#include <QProcess>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QUdpSocket>
#include <QHostAddress>
#include <QtTest>

#include <functional>

namespace TestEnv {

static QString envOr(const char *name, const QString &fallback)
{
    const QString value = qEnvironmentVariable(name);
    return value.isEmpty() ? fallback : value;
}

QString python() { return envOr("DALVORAN_PYTHON", QStringLiteral("/usr/bin/python3")); }
QString sourceDir() { return envOr("DALVORAN_SOURCE_DIR", QStringLiteral(".")); }
QString binaryDir() { return envOr("DALVORAN_BINARY_DIR", QStringLiteral(".")); }
QString testFile(const QString &relative) { return sourceDir() + QStringLiteral("/tests/") + relative; }

// A port the system gives out to outgoing connections may be taken by one of them between the
// moment it is found free and the moment the peer binds it; the tests make thousands of such
// connections. Ports are taken below the system's range for them (Linux: from 32768 on).
static quint16 freePortBelowEphemeral(const std::function<bool(quint16)> &bindable)
{
    for (int attempt = 0; attempt < 200; ++attempt) {
        const auto port = static_cast<quint16>(QRandomGenerator::global()->bounded(20000, 32768));
        if (bindable(port))
            return port;
    }
    return 0;
}

quint16 freeTcpPort()
{
    const quint16 port = freePortBelowEphemeral([](quint16 candidate) {
        QTcpServer server;
        return server.listen(QHostAddress::LocalHost, candidate);
    });
    if (port != 0)
        return port;
    QTcpServer server;
    if (!server.listen(QHostAddress::LocalHost, 0))
        return 0;
    return server.serverPort();
}

quint16 freeUdpPort()
{
    const quint16 port = freePortBelowEphemeral([](quint16 candidate) {
        QUdpSocket socket;
        return socket.bind(QHostAddress(QHostAddress::LocalHost), candidate);
    });
    if (port != 0)
        return port;
    QUdpSocket socket;
    if (!socket.bind(QHostAddress(QHostAddress::LocalHost), 0))
        return 0;
    return socket.localPort();
}

QByteArray runTool(const QString &program, const QStringList &args, const QByteArray &input, int timeoutMs,
                   int *exitCode)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::SeparateChannels);
    process.start(program, args);
    if (!process.waitForStarted(10000)) {
        qWarning("cannot start %s", qPrintable(program));
        if (exitCode)
            *exitCode = -1;
        return {};
    }
    if (!input.isEmpty())
        process.write(input);
    process.closeWriteChannel();
    if (!process.waitForFinished(timeoutMs)) {
        process.kill();
        process.waitForFinished(2000);
        qWarning("%s did not finish within %d ms", qPrintable(program), timeoutMs);
        if (exitCode)
            *exitCode = -1;
        return process.readAllStandardOutput();
    }
    const int code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    if (exitCode)
        *exitCode = code;
    else if (code != 0)
        qWarning("%s %s exited with %d: %s", qPrintable(program), qPrintable(args.join(' ')), code,
                 process.readAllStandardError().constData());
    return process.readAllStandardOutput();
}

bool isStrictJson(const QByteArray &bytes)
{
    static const QString script = QStringLiteral("import json, sys\n"
                                                 "def refuse(name):\n"
                                                 "    raise ValueError(name)\n"
                                                 "json.loads(sys.stdin.buffer.read().decode('utf-8'), parse_constant=refuse)\n");
    int exitCode = -1;
    runTool(python(), {QStringLiteral("-c"), script}, bytes, 60000, &exitCode);
    return exitCode == 0;
}

bool writeTlsCertificate(const QString &keyFile, const QString &certFile)
{
    int exitCode = -1;
    runTool(QStringLiteral("openssl"),
            {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"), QStringLiteral("rsa:2048"),
             QStringLiteral("-nodes"), QStringLiteral("-days"), QStringLiteral("2"), QStringLiteral("-subj"),
             QStringLiteral("/CN=127.0.0.1"), QStringLiteral("-keyout"), keyFile, QStringLiteral("-out"), certFile},
            {}, 60000, &exitCode);
    return exitCode == 0;
}

} // namespace TestEnv
