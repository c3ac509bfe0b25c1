/*
 * Wraps RequestParams for one call, turning each strict read that fails into a recorded refusal
 * while handing back the fallback, so a call can read all its parameters and then check refused()
 * once.
 */
#include "RequestReader.h"

#include <limits>

// Holds the map by reference, so the map must outlive the reader.
RequestReader::RequestReader(const t_GetArray &params, const QByteArray &refusal) : m_params(params), m_reply(refusal)
{
}

bool RequestReader::has(const QByteArray &name) const { return RequestParams::has(m_params, name); }

void RequestReader::refuse() { refuse(m_reply); }

void RequestReader::refuse(const QByteArray &reply)
{
    // Only the first refusal is kept; later ones, even with a reply of their own, are dropped.
    if (m_refusal.isEmpty())
        m_refusal = reply;
}

QString RequestReader::text(const QByteArray &name, const QString &fallback) { return text(name, fallback, m_reply); }

QString RequestReader::text(const QByteArray &name, const QString &fallback, const QByteArray &reply)
{
    if (RequestParams::conflicting(m_params, name)) {
        refuse(reply);
        return fallback;
    }
    return RequestParams::text(m_params, name, fallback);
}

QByteArray RequestReader::raw(const QByteArray &name, const QByteArray &fallback)
{
    // An absent name returns the fallback before the conflict check; a conflict here always
    // refuses with the reader's own reply.
    if (!has(name))
        return fallback;
    if (RequestParams::conflicting(m_params, name)) {
        refuse();
        return fallback;
    }
    return RequestParams::raw(m_params, name);
}

qint64 RequestReader::integer(const QByteArray &name, qint64 fallback, qint64 min, qint64 max)
{
    return integer(name, fallback, min, max, m_reply);
}

qint64 RequestReader::integer(const QByteArray &name, qint64 fallback, qint64 min, qint64 max, const QByteArray &reply)
{
    qint64 value = fallback;
    if (!RequestParams::exactInteger(m_params, name, fallback, min, max, &value)) {
        refuse(reply);
        return fallback;
    }
    return value;
}

qint64 RequestReader::integer(const QByteArray &name, qint64 fallback)
{
    return integer(name, fallback, std::numeric_limits<qint64>::min(), std::numeric_limits<qint64>::max());
}
