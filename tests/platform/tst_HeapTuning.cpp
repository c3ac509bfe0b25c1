#include "HeapTuning.h"

#include <QByteArray>
#include <QThread>
#include <QtTest>

#include <malloc.h>
#include <sys/resource.h>

// Large blocks come from the system and go back to it, in every thread, however many large
// blocks were freed before: the C library's own rule would serve them from the thread's heap
// area after the first one, and keep them there.
class tst_HeapTuning : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void largeBlocksAreMapped_data();
    void largeBlocksAreMapped();
    void piecesReuseTheirMemory();
};

void tst_HeapTuning::initTestCase()
{
#if defined(__SANITIZE_ADDRESS__)
    QSKIP("the address sanitizer brings a heap of its own");
#endif
    HeapTuning::mapLargeBlocks();
}

void tst_HeapTuning::largeBlocksAreMapped_data()
{
    QTest::addColumn<int>("bytes");
    QTest::addColumn<bool>("mapped");

    QTest::newRow("a small object") << 1000 << false;
    QTest::newRow("at the threshold") << int(HeapTuning::kMappedFrom) << true;
    QTest::newRow("a reply's piece") << 1024 * 1024 << true;
    QTest::newRow("a reply") << 40 * 1024 * 1024 << true;
}

void tst_HeapTuning::largeBlocksAreMapped()
{
    QFETCH(int, bytes);
    QFETCH(bool, mapped);

    // In a thread of its own, as a connection thread, after a block of the same size was freed:
    // that is what raises the library's threshold when it is left to itself.
    bool grew = false;
    bool shrank = false;
    QThread *thread = QThread::create([&] {
        {
            const QByteArray first(bytes, 'x');
            Q_UNUSED(first);
        }
        const size_t before = mallinfo2().hblkhd;
        {
            QByteArray second(bytes, 'y');
            grew = mallinfo2().hblkhd >= before + size_t(bytes);
        }
        shrank = mallinfo2().hblkhd <= before;
    });
    thread->start();
    QVERIFY(thread->wait(60000));
    delete thread;
    QCOMPARE(grew, mapped);
    QVERIFY(shrank);
}

// A reply sent in pieces of 64 KiB takes the same memory of its thread's heap for every piece
// (the piece read from a file, its framed copy, the socket's buffer of it, a piece of the next
// read begun): handed back to the system after each piece, it would be faulted in again, page by
// page, for the next.
void tst_HeapTuning::piecesReuseTheirMemory()
{
    const int pieces = 400;
    const int pieceBytes = 64 * 1024;
    long faults = -1;
    QThread *thread = QThread::create([&] {
        const auto faulted = [] {
            rusage usage {};
            getrusage(RUSAGE_THREAD, &usage);
            return usage.ru_minflt;
        };
        const auto sendPiece = [&](char fill) {
            const QByteArray read(pieceBytes, fill);
            const QByteArray framed = read + "\r\n";
            const QByteArray buffered(framed.constData(), framed.size());
            const QByteArray next(pieceBytes, fill);
            Q_UNUSED(buffered);
            Q_UNUSED(next);
        };
        // The first piece brings the thread's heap to its size.
        sendPiece('x');
        const long before = faulted();
        for (int i = 0; i < pieces; ++i)
            sendPiece(char('a' + i % 26));
        faults = faulted() - before;
    });
    thread->start();
    QVERIFY(thread->wait(60000));
    delete thread;
    // Given back every time, each piece faults in its pages again.
    QVERIFY2(faults < pieces, qPrintable(QStringLiteral("%1 page faults for %2 pieces").arg(faults).arg(pieces)));
}

QTEST_GUILESS_MAIN(tst_HeapTuning)
#include "tst_HeapTuning.moc"
