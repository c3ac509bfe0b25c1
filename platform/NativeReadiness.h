#pragma once

#include <QObject>

class QSocketNotifier;

// Descriptors watched for new input under one kernel object (epoll), in the thread that owns the
// set: a descriptor is reported once each time new bytes, its peer's close or an error come for
// it, not again while they wait unread. A few thousand idle connections then cost nothing in the
// event loop, where a notifier each would be polled on every round.
class NativeReadiness : public QObject
{
    Q_OBJECT
public:
    explicit NativeReadiness(QObject *parent = nullptr);
    ~NativeReadiness() override;

    // False when the kernel object could not be made (no descriptor left): nothing is watched.
    bool isValid() const;
    // Starts watching; false when the system refused it.
    bool add(qintptr descriptor);
    // Stops watching; call it before the descriptor is closed.
    void remove(qintptr descriptor);

signals:
    // Something has come for the descriptor since it was last reported. A descriptor removed
    // while a round is reported may still come once in that round: the receiver passes over
    // descriptors that it no longer holds.
    void ready(qintptr descriptor);

private:
    void readEvents();

    int m_set = -1;
    QSocketNotifier *m_notifier = nullptr;
};
