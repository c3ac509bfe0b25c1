#pragma once

// A mosquitto broker of a test's own on a free loopback port, and publishing to it with the
// broker's own command-line client.

#include "PeerProcess.h"
#include "TestEnv.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QTest>

#include <memory>

#include <pwd.h>
#include <unistd.h>

class MqttBroker
{
public:
    // dir: the test's temporary folder, for the configuration file and, with persistence, the
    // broker's store of retained messages, which a restart then reads back. A restart keeps the
    // port.
    bool start(const QString &dir, bool persistent = false)
    {
        if (m_port == 0)
            m_port = TestEnv::freeTcpPort();
        m_config = dir + QStringLiteral("/mosquitto.conf");
        QFile file(m_config);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return false;
        // A broker started by root runs as another user unless told otherwise, and could not
        // write its store into the test's folder.
        const passwd *user = getpwuid(geteuid());
        const QString persistence =
            persistent ? QStringLiteral("persistence true\npersistence_location %1/\nuser %2\n")
                             .arg(dir, QString::fromLocal8Bit(user ? user->pw_name : "root"))
                       : QStringLiteral("persistence false\n");
        file.write(QStringLiteral("listener %1 127.0.0.1\nallow_anonymous true\n%2log_dest stderr\nlog_type all\n")
                       .arg(QString::number(m_port), persistence)
                       .toUtf8());
        file.close();
        m_process = std::make_unique<PeerProcess>();
        return m_process->start(QStringLiteral("mosquitto"), {QStringLiteral("-c"), m_config}, 20000, " running");
    }

    void stop()
    {
        if (m_process)
            m_process->stop();
        m_process.reset();
    }

    quint16 port() const { return m_port; }
    QByteArray output() { return m_process ? m_process->output() : QByteArray(); }

    // Waits until the broker has acknowledged count subscriptions of the client.
    bool waitSubscribed(const QString &clientId, int count = 1, int timeoutMs = 10000)
    {
        const QByteArray needle = "Sending SUBACK to " + clientId.toUtf8();
        QDeadlineTimer deadline(timeoutMs);
        while (!deadline.hasExpired()) {
            if (output().count(needle) >= count)
                return true;
            QTest::qWait(10);
        }
        return false;
    }

    // Publishes one message with QoS 0, for the broker to keep when retain is set, and waits for
    // the client program to end.
    bool publish(const QString &topic, const QByteArray &payload, bool retain = false)
    {
        int code = -1;
        QStringList args{QStringLiteral("-h"), QStringLiteral("127.0.0.1"), QStringLiteral("-p"),
                         QString::number(m_port), QStringLiteral("-t"), topic, QStringLiteral("-s")};
        if (retain)
            args << QStringLiteral("-r");
        TestEnv::runTool(QStringLiteral("mosquitto_pub"), args, payload, 20000, &code);
        return code == 0;
    }

private:
    quint16 m_port = 0;
    QString m_config;
    std::unique_ptr<PeerProcess> m_process;
};
