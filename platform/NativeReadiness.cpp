#include "NativeReadiness.h"

#include <QSocketNotifier>
#include <QVarLengthArray>

#include <cerrno>

#include <sys/epoll.h>
#include <unistd.h>

namespace {

// Events taken from the kernel at a time; more wait for the next round of the event loop.
const int g_eventsPerRound = 256;

} // namespace

NativeReadiness::NativeReadiness(QObject *parent) : QObject(parent)
{
    m_set = ::epoll_create1(EPOLL_CLOEXEC);
    if (m_set < 0)
        return;
    m_notifier = new QSocketNotifier(m_set, QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &NativeReadiness::readEvents);
}

NativeReadiness::~NativeReadiness()
{
    delete m_notifier;
    if (m_set >= 0)
        ::close(m_set);
}

bool NativeReadiness::isValid() const { return m_set >= 0; }

bool NativeReadiness::add(qintptr descriptor)
{
    if (m_set < 0 || descriptor < 0)
        return false;
    epoll_event event{};
    // Edge-triggered: bytes that are looked at but left unread are not reported again.
    event.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
    event.data.fd = static_cast<int>(descriptor);
    return ::epoll_ctl(m_set, EPOLL_CTL_ADD, static_cast<int>(descriptor), &event) == 0;
}

void NativeReadiness::remove(qintptr descriptor)
{
    if (m_set >= 0 && descriptor >= 0)
        ::epoll_ctl(m_set, EPOLL_CTL_DEL, static_cast<int>(descriptor), nullptr);
}

void NativeReadiness::readEvents()
{
    QVarLengthArray<epoll_event, g_eventsPerRound> events(g_eventsPerRound);
    int count = -1;
    do {
        count = ::epoll_wait(m_set, events.data(), g_eventsPerRound, 0);
    } while (count < 0 && errno == EINTR);
    for (int i = 0; i < count; ++i)
        emit ready(events[i].data.fd);
}
