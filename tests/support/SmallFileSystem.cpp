#include "SmallFileSystem.h"

#include "TestEnv.h"

#include <QDir>
#include <QFile>
#include <QStorageInfo>

SmallFileSystem::SmallFileSystem(int kilobytes)
{
    if (!m_dir.isValid()) {
        m_error = QStringLiteral("no temporary folder");
        return;
    }
    int exitCode = -1;
    const QByteArray out = TestEnv::runTool(QStringLiteral("mount"),
                                            {QStringLiteral("-t"), QStringLiteral("tmpfs"), QStringLiteral("-o"),
                                             QStringLiteral("size=%1k").arg(kilobytes), QStringLiteral("tmpfs"), path()},
                                            {}, 20000, &exitCode);
    m_mounted = exitCode == 0;
    if (!m_mounted)
        m_error = QStringLiteral("cannot mount a tmpfs on %1 (mount exited with %2; root is needed)").arg(path()).arg(exitCode);
}

SmallFileSystem::~SmallFileSystem()
{
    if (!m_mounted)
        return;
    int exitCode = -1;
    // Lazily: a program that a failed test left running may still hold a file there.
    TestEnv::runTool(QStringLiteral("umount"), {QStringLiteral("-l"), path()}, {}, 20000, &exitCode);
}

QString SmallFileSystem::path() const { return m_dir.path(); }

qint64 SmallFileSystem::freeBytes() const { return QStorageInfo(path()).bytesAvailable(); }

bool SmallFileSystem::leaveFree(int kilobytes)
{
    if (!m_mounted || !QDir(path()).mkpath(QStringLiteral("fill")))
        return false;
    QFile filler(path() + QStringLiteral("/fill/filler"));
    if (!filler.open(QIODevice::WriteOnly | QIODevice::Append))
        return false;
    const qint64 excess = freeBytes() - qint64(kilobytes) * 1024;
    if (excess > 0 && filler.write(QByteArray(static_cast<int>(excess), 'f')) != excess)
        return false;
    filler.close();
    return true;
}

void SmallFileSystem::removeFiller() { QFile::remove(path() + QStringLiteral("/fill/filler")); }
