/*
 * Sends each named call to its operation after the row's rules are checked. run sends "cfg_" names
 * to runConfig and checks the other names for full privilege. It then runs the call bare, under
 * the statistics object's try-lock, or under the Modbus mutex with a bounded wait. runConfig takes
 * the database lock for names holding "_get" and passes every other configuration name to
 * changeConfig. An empty or unknown name gets an empty reply.
 */
#include "CallTable.h"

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
    // tryLock runs once, at construction; owned tells the destructor whether to unlock, so a
    // failed try never releases a lock that someone else holds.
    const bool owned = g_stats.tryLock();
    ~StatsLock()
    {
        if (owned)
            g_stats.unlock();
    }
};

} // namespace

CallTable::CallTable(QMutex *databaseLock, QMutex *modbusLock) : m_databaseLock(databaseLock), m_modbusLock(modbusLock)
{
}

void CallTable::setPoller(Poller *poller) { m_poller = poller; }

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
    // Only exactly 255 passes: 254, 1 or 0 get the privilege error before the call runs.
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
        // Waits at most m_waits.modbus milliseconds (5000 by default); after that owns_lock is
        // false and the call is never run.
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
    // contains, not startsWith: "_get" anywhere in the name makes it a read, as in
    // "cfg_getSetting".
    if (name.contains("_get")) {
        ConfigChange read(m_poller, ConfigChange::Kind::Read);
        return read.lock(*m_databaseLock, m_waits.database) ? call() : read.refusal();
    }
    // Visual mode first: a read-only user who writes while polling runs learns about the polling.
    return changeConfig(call, privilege != 1);
}

QByteArray CallTable::changeConfig(const std::function<QByteArray()> &change, bool permitted,
                                   ConfigChange::Kind kind) const
{
    ConfigChange span(m_poller, kind);
    if (!span.begun())
        return span.refusal();
    // Checked after begun(), so while polling runs a read-only writer gets the polling refusal,
    // not the privilege error.
    if (!permitted)
        return privilegeError();
    return span.lock(*m_databaseLock, m_waits.database) ? change() : span.refusal();
}
