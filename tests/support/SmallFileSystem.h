#pragma once

#include <QString>
#include <QTemporaryDir>

// A tmpfs of a few hundred kilobytes mounted on a folder of its own and unmounted with the
// object: a disk that a test fills up under a program. Mounting needs root, which CI has;
// where it fails, error() says why and the test skips.
class SmallFileSystem
{
public:
    explicit SmallFileSystem(int kilobytes);
    ~SmallFileSystem();
    SmallFileSystem(const SmallFileSystem &) = delete;
    SmallFileSystem &operator=(const SmallFileSystem &) = delete;

    bool isMounted() const { return m_mounted; }
    QString error() const { return m_error; }
    // The mounted folder.
    QString path() const;
    // Fills the file system up to about this many free kilobytes with a file in a folder of
    // its own ("fill"), so that the mounted folder itself holds only what the program writes.
    bool leaveFree(int kilobytes);
    void removeFiller();
    qint64 freeBytes() const;

private:
    QTemporaryDir m_dir;
    bool m_mounted = false;
    QString m_error;
};
