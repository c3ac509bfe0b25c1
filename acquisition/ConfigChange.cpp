#include "ConfigChange.h"

#include "Database.h"
#include "JsonReply.h"
#include "Poller.h"

#include <QMutex>

#include <chrono>

ConfigChange::ConfigChange(Poller *poller, Kind kind) : m_poller(poller), m_kind(kind)
{
    Q_ASSERT(poller || kind == Kind::Read);
    m_begun = kind == Kind::Read || m_poller->beginConfigChange(kind == Kind::Import);
}

ConfigChange::~ConfigChange()
{
    const bool wrote = m_lock.owns_lock() && m_kind != Kind::Read;
    if (m_lock.owns_lock())
        m_lock.unlock();
    if (m_begun && m_kind != Kind::Read)
        m_poller->endConfigChange(m_kind == Kind::Import);
    // Outside the lock and the change: the next call and a waiting start need not wait for it,
    // though it never waits on anyone.
    if (wrote)
        Database::checkpointSoon();
}

bool ConfigChange::lock(QMutex &databaseLock, int waitMs)
{
    if (!m_begun)
        return false;
    m_lock = std::unique_lock<QMutex>(databaseLock, std::chrono::milliseconds(waitMs));
    return m_lock.owns_lock();
}

QByteArray ConfigChange::refusal() const
{
    if (!m_begun)
        return buildErrorJson(QStringLiteral("App is in visual mode"));
    return buildErrorJson(QStringLiteral("Database mutex locked"));
}
