/*
 * Thin wrappers over POSIX socket calls on raw descriptors. Each retries after EINTR, and only
 * waitWritable blocks, up to its timeout. A negative descriptor is rejected before any system
 * call. The receiving calls tell "nothing yet" (EAGAIN) apart from end-of-file or error, so
 * callers can keep a connection that is merely idle.
 */
#include "NativeSocket.h"

#include <QElapsedTimer>

#include <cerrno>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

NativeSocket::Accepted NativeSocket::accept(qintptr listening, qintptr *descriptor)
{
    *descriptor = -1;
    int accepted = -1;
    do {
        // accept4 sets non-blocking and close-on-exec together with the accept, leaving no window
        // in which the flags are missing.
        accepted = ::accept4(static_cast<int>(listening), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    } while (accepted < 0 && errno == EINTR);
    if (accepted >= 0) {
        *descriptor = accepted;
        return Accepted::connection;
    }
    switch (errno) {
    // Where EAGAIN and EWOULDBLOCK share a value, a second case label with it would not compile.
    case EAGAIN:
#if EAGAIN != EWOULDBLOCK
    case EWOULDBLOCK:
#endif
        return Accepted::none;
    // Exhaustion is kept apart from other failures so the caller can stop accepting until
    // descriptors are freed.
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
        return Accepted::outOfDescriptors;
    default:
        return Accepted::failed;
    }
}

bool NativeSocket::shutdownWrite(qintptr descriptor)
{
    if (descriptor < 0)
        return false;
    return ::shutdown(static_cast<int>(descriptor), SHUT_WR) == 0;
}

void NativeSocket::closeDescriptor(qintptr descriptor)
{
    if (descriptor >= 0)
        ::close(static_cast<int>(descriptor));
}

qintptr NativeSocket::duplicate(qintptr descriptor)
{
    if (descriptor < 0)
        return -1;
    return ::fcntl(static_cast<int>(descriptor), F_DUPFD_CLOEXEC, 0);
}

bool NativeSocket::peek(qintptr descriptor, QByteArray *bytes, int maxBytes)
{
    // A maxBytes of zero or less yields empty bytes; the result is true only for a valid
    // descriptor.
    bytes->resize(qMax(0, maxBytes));
    if (descriptor < 0 || maxBytes <= 0) {
        bytes->clear();
        return descriptor >= 0;
    }
    ssize_t got = -1;
    do {
        got = ::recv(static_cast<int>(descriptor), bytes->data(), size_t(maxBytes), MSG_PEEK | MSG_DONTWAIT);
    } while (got < 0 && errno == EINTR);
    if (got > 0) {
        bytes->resize(int(got));
        return true;
    }
    // A result of 0 is the peer's end-of-file and yields false, while EAGAIN means open but empty
    // and yields true.
    const bool waiting = got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    bytes->clear();
    return waiting;
}

qint64 NativeSocket::pendingBytes(qintptr descriptor)
{
    int count = 0;
    if (descriptor < 0 || ::ioctl(static_cast<int>(descriptor), FIONREAD, &count) != 0)
        return -1;
    return count;
}

bool NativeSocket::waitWritable(qintptr descriptor, int timeoutMs)
{
    if (descriptor < 0)
        return true;
    pollfd watched{static_cast<int>(descriptor), POLLOUT, 0};
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        // The remaining time is recomputed on each pass, so an EINTR retry does not restart the
        // full wait. With timeoutMs 100 and an interruption after 30 ms, the next poll waits 70.
        const int left = int(qMax<qint64>(0, timeoutMs - clock.elapsed()));
        const int ready = ::poll(&watched, 1, left);
        if (ready > 0)
            return true;
        // A timeout returns false; any other error returns true, so the next write reports it.
        if (ready == 0 || errno != EINTR)
            return ready != 0;
    }
}

bool NativeSocket::sendNow(qintptr descriptor, const QByteArray &bytes)
{
    if (descriptor < 0)
        return false;
    ssize_t sent = -1;
    do {
        // MSG_NOSIGNAL stops a closed peer from raising SIGPIPE. A partial send returns false, and
        // the bytes it did send stay sent.
        sent = ::send(static_cast<int>(descriptor), bytes.constData(), size_t(bytes.size()), MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    return sent == bytes.size();
}

bool NativeSocket::receive(qintptr descriptor, QByteArray *bytes, int maxBytes)
{
    if (descriptor < 0)
        return false;
    const int before = bytes->size();
    bytes->resize(before + maxBytes);
    ssize_t got = -1;
    do
        got = ::recv(static_cast<int>(descriptor), bytes->data() + before, size_t(maxBytes), MSG_DONTWAIT);
    while (got < 0 && errno == EINTR);
    // The buffer shrinks back to the old contents plus whatever arrived, none on failure.
    bytes->resize(before + int(qMax<ssize_t>(0, got)));
    if (got > 0)
        return true;
    return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

bool NativeSocket::discardInput(qintptr descriptor, qint64 *bytes, qint64 maxBytes)
{
    if (descriptor < 0)
        return false;
    // Reads in chunks of up to 1 MiB, so the total can pass maxBytes by less than one chunk: with
    // a 1.5 MiB limit, two full chunks take 2 MiB.
    for (qint64 taken = 0; taken < maxBytes;) {
        // On a TCP socket, MSG_TRUNC drops the bytes without copying them anywhere.
        const ssize_t got = ::recv(static_cast<int>(descriptor), nullptr, size_t(1) << 20, MSG_DONTWAIT | MSG_TRUNC);
        if (got > 0) {
            *bytes += got;
            taken += got;
            continue;
        }
        if (got < 0 && errno == EINTR)
            continue;
        return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
    return true;
}

bool NativeSocket::setListenBacklog(qintptr descriptor, int backlog)
{
    // Called again on a socket that listens already, listen(2) only changes the queue's length.
    return descriptor >= 0 && ::listen(static_cast<int>(descriptor), backlog) == 0;
}
