#include "WalLogProbe.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The log's header: magic, format, page size, checkpoint sequence, the two salts, the checksums.
constexpr int kHeaderBytes = 32;

struct OpenLog
{
    QByteArray path;
    int fd = -1;

    ~OpenLog() { reset(); }
    void reset()
    {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
};

thread_local OpenLog t_log;

} // namespace

QByteArray WalLogProbe::state(const QByteArray &databasePath)
{
    OpenLog &log = t_log;
    const QByteArray path = databasePath + "-wal";
    struct stat info;
    // The log that the thread holds open is looked at through its descriptor; once it is gone
    // (the live file replaced, the log removed) the path names another one, or none.
    if (log.fd < 0 || log.path != path || ::fstat(log.fd, &info) != 0 || info.st_nlink == 0) {
        log.reset();
        if (::stat(path.constData(), &info) != 0)
            return QByteArray();
        log.fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
        if (log.fd < 0 || ::fstat(log.fd, &info) != 0)
            return QByteArray();
        log.path = path;
    }
    char header[kHeaderBytes] = {};
    if (::pread(log.fd, header, kHeaderBytes, 0) < 0)
        return QByteArray();
    QByteArray state;
    state.reserve(int(sizeof(info.st_ino) + sizeof(info.st_size)) + kHeaderBytes);
    state.append(reinterpret_cast<const char *>(&info.st_ino), sizeof(info.st_ino));
    state.append(reinterpret_cast<const char *>(&info.st_size), sizeof(info.st_size));
    state.append(header, kHeaderBytes);
    return state;
}
