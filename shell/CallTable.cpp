#include "CallTable.h"

#include "Database.h"
#include "JsonReply.h"
#include "Stats.h"

#include <QCoreApplication>
#include <QMutex>

#include <chrono>
#include <mutex>

namespace {

// The statistics object's own bounded lock, held for a scope.
struct StatsLock
{
    const bool owned = g_stats.tryLock();
    ~StatsLock()
    {
        if (owned)
            g_stats.unlock();
    }
};

} // namespace

CallTable::CallTable(QMutex *databaseLock, QMutex *modbusLock, std::function<bool()> beginChange,
                     std::function<void()> endChange)
    : m_databaseLock(databaseLock), m_modbusLock(modbusLock), m_beginChange(std::move(beginChange)),
      m_endChange(std::move(endChange))
{
}

void CallTable::addConfig(const QByteArray &name, Call call)
{
    Q_ASSERT(name.startsWith("cfg_"));
    m_rows.insert(name, Row{std::move(call), Guard::None, false});
}

void CallTable::add(const QByteArray &name, Call call, Guard guard, bool fullPrivilege)
{
    Q_ASSERT(!name.startsWith("cfg_"));
    m_rows.insert(name, Row{std::move(call), guard, fullPrivilege});
}

QList<QByteArray> CallTable::names() const { return m_rows.keys(); }

void CallTable::setWaits(const Waits &waits) { m_waits = waits; }

QByteArray CallTable::privilegeError()
{
    return buildErrorJson(QCoreApplication::translate("MyHttpRequestHandler", "User doesn't have required privilege"));
}

QByteArray CallTable::run(const QByteArray &name, const t_GetArray &params, int privilege) const
{
    if (name.isEmpty())
        return QByteArray();
    if (name.startsWith("cfg_"))
        return runConfig(name, params, privilege);

    const auto row = m_rows.constFind(name);
    if (row == m_rows.constEnd())
        return QByteArray();
    if (row->fullPrivilege && privilege != 255)
        return privilegeError();

    switch (row->guard) {
    case Guard::None:
        return row->call(params, privilege);
    case Guard::Statistics: {
        // A busy statistics object answers nothing rather than keep the connection waiting.
        const StatsLock lock;
        return lock.owned ? row->call(params, privilege) : QByteArray();
    }
    case Guard::Modbus: {
        const std::unique_lock<QMutex> lock(*m_modbusLock, std::chrono::milliseconds(m_waits.modbus));
        return lock.owns_lock() ? row->call(params, privilege) : buildErrorJson(QStringLiteral("Modbus Mutex error"));
    }
    }
    return QByteArray();
}

QByteArray CallTable::runConfig(const QByteArray &name, const t_GetArray &params, int privilege) const
{
    // A configuration name without a row still takes the lock, as any other would.
    const auto row = m_rows.constFind(name);
    const auto call = [&] { return row == m_rows.constEnd() ? QByteArray() : row->call(params, privilege); };
    if (name.contains("_get"))
        return underDatabaseLock(call, false);
    // Visual mode first: a read-only user who writes while polling runs learns about the polling.
    return changeConfig(call, privilege != 1);
}

QByteArray CallTable::changeConfig(const std::function<QByteArray()> &change, bool permitted) const
{
    if (!m_beginChange())
        return buildErrorJson(QStringLiteral("App is in visual mode"));
    const QByteArray body = permitted ? underDatabaseLock(change, true) : privilegeError();
    m_endChange();
    return body;
}

QByteArray CallTable::underDatabaseLock(const std::function<QByteArray()> &work, bool changes) const
{
    const std::unique_lock<QMutex> lock(*m_databaseLock, std::chrono::milliseconds(m_waits.database));
    if (!lock.owns_lock())
        return buildErrorJson(QStringLiteral("Database mutex locked"));
    const QByteArray body = work();
    // A copy of the database file made by hand is then a whole configuration.
    if (changes && !Database::checkpoint())
        qWarning("CallTable: the write-ahead log could not be written into the database file");
    return body;
}
