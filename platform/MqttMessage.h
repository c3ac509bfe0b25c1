#pragma once

#include <QByteArray>
#include <QMetaType>
#include <QString>

namespace QMQTT {

// One publication received on a subscribed topic.
class Message
{
public:
    Message() = default;
    Message(const QString &topic, const QByteArray &payload, bool retain = false)
        : m_topic(topic), m_payload(payload), m_retain(retain)
    {
    }

    QString topic() const { return m_topic; }
    QByteArray payload() const { return m_payload; }
    // The broker's retained message, sent because the topic was subscribed: the last value it
    // kept, not a publication of this moment.
    bool retain() const { return m_retain; }

private:
    QString m_topic;
    QByteArray m_payload;
    bool m_retain = false;
};

} // namespace QMQTT

Q_DECLARE_METATYPE(QMQTT::Message)
