/*
 * Implements the reference-counted session handle: each handle points at one heap Data, or at none
 * for a null session. Copying or assigning raises the count, and release() lowers it and deletes
 * the Data when it reaches zero. The value map is read under a shared lock and written under an
 * exclusive one, while the id is fixed at creation.
 */
#include "HttpSession.h"

#include <QDateTime>
#include <QReadWriteLock>
#include <QUuid>
#include <QtDebug>

#include <atomic>

// Every request of a browser copies its session's handle and stamps its use: the count and the
// time are atomic, so that requests of one browser on several connections do not queue on the
// lock, which guards the values only.
struct HttpSession::Data
{
    QByteArray id;
    std::atomic<qint64> lastAccess{0};
    std::atomic<int> refCount{1};
    mutable QReadWriteLock lock;
    QMap<QByteArray, QVariant> values;
};

HttpSession::HttpSession(bool canStore)
{
    if (canStore) {
        m_data = new Data;
        m_data->id = QUuid::createUuid().toByteArray();
        m_data->lastAccess = QDateTime::currentMSecsSinceEpoch();
    }
}

HttpSession::HttpSession(const HttpSession &other) : m_data(other.m_data)
{
    if (m_data)
        m_data->refCount.fetch_add(1, std::memory_order_relaxed);
}

// The count on the taken data rises before the old data is released; an assignment counts as a use
// and stamps the taken session's last access.
HttpSession &HttpSession::operator=(const HttpSession &other)
{
    if (other.m_data == m_data)
        return *this;
    Data *taken = other.m_data;
    if (taken) {
        taken->refCount.fetch_add(1, std::memory_order_relaxed);
        taken->lastAccess = QDateTime::currentMSecsSinceEpoch();
    }
    release();
    m_data = taken;
    return *this;
}

HttpSession::~HttpSession() { release(); }

void HttpSession::release()
{
    if (!m_data)
        return;
    // fetch_sub returns the count before the decrement, so 1 means this was the last handle;
    // acquire-release ordering makes the other handles' writes visible before the delete.
    if (m_data->refCount.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        qDebug("HttpSession: deleting data");
        delete m_data;
    }
    m_data = nullptr;
}

QByteArray HttpSession::getId() const { return m_data ? m_data->id : QByteArray(); }

bool HttpSession::isNull() const { return m_data == nullptr; }

qint64 HttpSession::getLastAccess() const
{
    return m_data ? m_data->lastAccess.load() : 0;
}

void HttpSession::setLastAccess()
{
    if (m_data)
        m_data->lastAccess = QDateTime::currentMSecsSinceEpoch();
}

QVariant HttpSession::get(const QByteArray &key) const
{
    if (!m_data)
        return QVariant();
    QReadLocker locker(&m_data->lock);
    return m_data->values.value(key);
}

bool HttpSession::contains(const QByteArray &key) const
{
    if (!m_data)
        return false;
    QReadLocker locker(&m_data->lock);
    return m_data->values.contains(key);
}

void HttpSession::set(const QByteArray &key, const QVariant &value)
{
    if (!m_data)
        return;
    QWriteLocker locker(&m_data->lock);
    m_data->values.insert(key, value);
}

QMap<QByteArray, QVariant> HttpSession::getAll() const
{
    if (!m_data)
        return {};
    QReadLocker locker(&m_data->lock);
    return m_data->values;
}

HttpSession HttpSession::copyUnderNewId() const
{
    if (!m_data)
        return HttpSession(false);
    // The fresh data is not yet shared, so its map is filled without its lock; the values come
    // from a snapshot taken under the old session's read lock.
    HttpSession fresh(true);
    fresh.m_data->values = getAll();
    return fresh;
}
