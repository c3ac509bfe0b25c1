/*
 * Reads and adjusts the process's open-descriptor limit with getrlimit/setrlimit, counts open
 * descriptors by listing /proc/self/fd, and asks poll whether a socket's peer has hung up.
 * haveFree combines softLimit and openCount; a limit that is unknown or infinite counts as room.
 */
#include "NativeDescriptors.h"

#include <dirent.h>
#include <poll.h>
#include <sys/resource.h>

bool NativeDescriptors::raiseLimit()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return false;
    // Already at the hard limit, so there is nothing to set.
    if (limit.rlim_cur == limit.rlim_max)
        return true;
    limit.rlim_cur = limit.rlim_max;
    return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

qint64 NativeDescriptors::softLimit()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return -1;
    return static_cast<qint64>(limit.rlim_cur);
}

qint64 NativeDescriptors::openCount()
{
    // Reading the folder takes a descriptor of its own: when none is left, that is the answer.
    DIR *folder = ::opendir("/proc/self/fd");
    if (!folder)
        return -1;
    qint64 open = 0;
    while (const dirent *entry = ::readdir(folder)) {
        // Skips "." and "..". With 0, 1 and 2 open plus the folder's own descriptor 3, the loop
        // counts 4 and the result is 3.
        if (entry->d_name[0] != '.')
            ++open;
    }
    ::closedir(folder);
    // The folder's own descriptor was counted and is closed again.
    return open - 1;
}

bool NativeDescriptors::haveFree(int count)
{
    const qint64 limit = softLimit();
    // With no limit to measure against, there is always room.
    if (limit < 0)
        return true;
    const qint64 open = openCount();
    // Example: limit 1024, 1000 open, count 64 leaves 24, so the result is false.
    return open >= 0 && limit - open >= count;
}

bool NativeDescriptors::peerClosed(qintptr descriptor)
{
    if (descriptor < 0)
        return true;
    pollfd entry{};
    entry.fd = static_cast<int>(descriptor);
    entry.events = POLLRDHUP;
    // Zero timeout. If nothing is reported, or poll fails, the peer is taken as still there.
    if (::poll(&entry, 1, 0) <= 0)
        return false;
    return (entry.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}
