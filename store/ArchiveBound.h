#pragma once

#include "ArchiveRequest.h"

#include <QByteArray>

// The largest reply of an archive read, and the refusal of one that would pass it. The reads ask
// here, as their reply grows, whether it may grow on: this class alone judges a reply's size, and
// a reply is refused as soon as one of its rows would take it past, never after it is built.
class ArchiveBound
{
public:
    // 256 MiB: room for the whole-range grid of some five million readings (the most a browser
    // tab still parses), while a reply held once plus the socket's share stays far from the
    // memory of a small machine.
    static const qint64 kReplyLimit = 256 * 1024 * 1024;

    // limit: the largest reply in bytes, none when negative; range: the range the refusal names.
    ArchiveBound(qint64 limit, const ArchiveRequest::Range &range);

    // Whether a reply of that many bytes is beyond the bound.
    bool passedBy(qint64 bytes) const { return m_limit >= 0 && bytes > m_limit; }
    // "Reply too large", with the range and the bound, and the advice to ask for less.
    QByteArray refusal() const;

private:
    qint64 m_limit;
    ArchiveRequest::Range m_range;
};
