#include "ArchiveCsvFile.h"

#include <QFile>
#include <QMutexLocker>
#include <QTemporaryFile>

#include <chrono>

static qint64 steadyMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

ArchiveCsvFile::ArchiveCsvFile(QObject *parent) : QObject(parent), m_clock(steadyMs) {}

ArchiveCsvFile::~ArchiveCsvFile()
{
    QMutexLocker lock(&m_mutex);
    delete m_file;
    m_file = nullptr;
}

void ArchiveCsvFile::setClock(Clock clock)
{
    QMutexLocker lock(&m_mutex);
    m_clock = std::move(clock);
}

bool ArchiveCsvFile::begin(quint64 *generation)
{
    QMutexLocker lock(&m_mutex);
    const qint64 now = m_clock();
    if (m_busy && m_started >= 0 && now - m_started < kBusyWindowMs)
        return false;
    if (m_file) {
        m_file->deleteLater();
        m_file = nullptr;
    }
    m_busy = true;
    m_started = now;
    *generation = ++m_generation;
    return true;
}

void ArchiveCsvFile::fail(quint64 generation)
{
    QMutexLocker lock(&m_mutex);
    if (generation == m_generation)
        m_busy = false;
}

bool ArchiveCsvFile::install(quint64 generation, std::unique_ptr<QTemporaryFile> file)
{
    // Its deferred deletion runs in this object's thread, which outlives the pooled one.
    file->moveToThread(thread());
    QMutexLocker lock(&m_mutex);
    if (generation != m_generation) {
        file.release()->deleteLater();
        return false;
    }
    m_file = file.release();
    return true;
}

std::unique_ptr<QFile> ArchiveCsvFile::open() const { return open(nullptr); }

std::unique_ptr<QFile> ArchiveCsvFile::open(quint64 *served) const
{
    QMutexLocker lock(&m_mutex);
    if (!m_file)
        return nullptr;
    // A file is installed only by the generation that counts last, so the count names it.
    if (served)
        *served = m_generation;
    auto handle = std::make_unique<QFile>(m_file->fileName());
    if (!handle->open(QIODevice::ReadOnly))
        return nullptr;
    return handle;
}

bool ArchiveCsvFile::download(const Sink &send)
{
    quint64 served = 0;
    const std::unique_ptr<QFile> file = open(&served);
    if (!file)
        return false;
    // The handle stays readable once the file is released, so the release may come before the
    // last piece is handed on.
    bool released = false;
    for (QByteArray piece = file->read(kPiece); !piece.isEmpty();) {
        QByteArray next = file->read(kPiece);
        if (next.isEmpty()) {
            release(served);
            released = true;
        }
        if (!send(piece))
            break;
        piece = std::move(next);
    }
    if (!released)
        release(served);
    return true;
}

void ArchiveCsvFile::release(quint64 served)
{
    QMutexLocker lock(&m_mutex);
    // A later generation has begun since: its file, or the one it is still writing, is not ours.
    if (served != m_generation)
        return;
    if (m_file) {
        m_file->deleteLater();
        m_file = nullptr;
    }
    m_busy = false;
}
