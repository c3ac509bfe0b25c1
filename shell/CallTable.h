#pragma once

#include "ConfigChange.h"
#include "RequestParams.h"

#include <QByteArray>
#include <QHash>
#include <QList>

#include <functional>

class Poller;
class QMutex;

// The calls of "ajax.html": each name bound to one operation, with the rules that hold around
// it. Configuration calls ("cfg_") are refused while polling runs unless their name holds
// "_get", are refused to read-only users on the same terms, and run under the database lock;
// the other calls may take the statistics or the Modbus lock or demand full rights. Every
// refusal happens before the operation runs, so a refused call changes nothing.
//
// A configuration call is a span of ConfigChange, whose header draws who keeps whom out: one
// that writes is a change of the stored configuration, as an import is.
class CallTable
{
public:
    using Call = std::function<QByteArray(const t_GetArray &params, int privilege)>;
    enum class Guard { None, Statistics, Modbus };

    // Waits in milliseconds; tests shorten them.
    struct Waits
    {
        int database = 2000;
        int modbus = 5000;
    };

    // The locks are the handler's and outlive the table.
    CallTable(QMutex *databaseLock, QMutex *modbusLock);
    // The poller whose starts wait for configuration changes; set before the first call.
    void setPoller(Poller *poller);

    // A configuration call; the name starts with "cfg_".
    void addConfig(const QByteArray &name, Call call);
    // Any other call. fullPrivilege: privilege 255 only, the others get the privilege error.
    void add(const QByteArray &name, Call call, Guard guard = Guard::None, bool fullPrivilege = false);

    // A row of a reader, which turns the parameters into the call's typed request, and an
    // operation that takes it with the caller's privilege.
    template <class Read, class Operation>
    static Call typed(Read read, Operation operation)
    {
        return [read, operation](const t_GetArray &params, int privilege) { return operation(read(params), privilege); };
    }

    // The reply body of one call; empty for an empty or unknown name.
    QByteArray run(const QByteArray &name, const t_GetArray &params, int privilege) const;

    // The bound names, in no particular order.
    QList<QByteArray> names() const;
    void setWaits(const Waits &waits);

    // Runs change as a span of ConfigChange of the given kind: refused while polling runs ("App is
    // in visual mode"), with the privilege error when not permitted, else under the database lock
    // ("Database mutex locked" when it is not had), with no start of polling meanwhile.
    QByteArray changeConfig(const std::function<QByteArray()> &change, bool permitted = true,
                            ConfigChange::Kind kind = ConfigChange::Kind::Change) const;

    static QByteArray privilegeError();

private:
    struct Row
    {
        Call call;
        Guard guard = Guard::None;
        bool fullPrivilege = false;
    };

    QByteArray runConfig(const QByteArray &name, const t_GetArray &params, int privilege) const;

    QHash<QByteArray, Row> m_rows;
    QMutex *m_databaseLock;
    QMutex *m_modbusLock;
    Poller *m_poller = nullptr;
    Waits m_waits;
};
