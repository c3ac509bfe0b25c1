#pragma once

#include "RequestParams.h"

#include <QByteArray>
#include <QString>

// Reads one call's parameters into the call's typed request, keeping the first refusal.
//
// The one rule of every call: a text is the value's bytes up to the first zero byte, as UTF-8;
// an absent name takes the call's default, while a name present with an empty value stays empty;
// a name given twice with values that differ is refused (either one would be a guess); a number
// is read exactly (RequestParams::exactInteger) or refused. A refused read answers its fallback,
// and the reader keeps the refusal it met first: the call's own error reply, given when the
// reader is made, or the one that the call names where it checks more (refuse()).
class RequestReader
{
public:
    // refusal: the call's reply to a parameter that cannot be read.
    RequestReader(const t_GetArray &params, const QByteArray &refusal);

    bool has(const QByteArray &name) const;
    QString text(const QByteArray &name, const QString &fallback = QString());
    // The same where the call's refusal names the parameter: refused with reply.
    QString text(const QByteArray &name, const QString &fallback, const QByteArray &reply);
    QByteArray raw(const QByteArray &name, const QByteArray &fallback = QByteArray());
    // A whole number within [min, max]; outside it refused.
    qint64 integer(const QByteArray &name, qint64 fallback, qint64 min, qint64 max);
    qint64 integer(const QByteArray &name, qint64 fallback = 0);
    // The same where the call's refusal names the parameter: refused with reply.
    qint64 integer(const QByteArray &name, qint64 fallback, qint64 min, qint64 max, const QByteArray &reply);
    // Refuses with the reader's own reply, or with reply, unless refused already.
    void refuse();
    void refuse(const QByteArray &reply);

    bool refused() const { return !m_refusal.isEmpty(); }
    // The first refusal met; empty when none.
    const QByteArray &refusal() const { return m_refusal; }

private:
    const t_GetArray &m_params;
    QByteArray m_reply;
    QByteArray m_refusal;
};
