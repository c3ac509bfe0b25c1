#pragma once

#include <QByteArray>
#include <QString>

#include <vector>

class QIODevice;

// The bytes of an archive reply (or of a part of one), written as they are produced: numbers are
// formatted into a buffer on the stack, texts are escaped and narrowed to Latin-1 as they go in.
//
// Contract: what is appended comes out byte for byte, in order; appending nothing is allowed at any
// point, a writer without a piece included. The bytes live in pieces of about a megabyte, so that
// growing never copies what is written, and so that one part can follow another without either
// being held twice: take() hands the whole over in one array reserved to its size, releasing each
// piece as soon as it is copied. The size of a reply is judged by ArchiveBound, not here.
class ArchiveText
{
public:
    // Room for the longest number formatNumber writes.
    static constexpr int kNumberBytes = 32;

    // The number as the archive writes it (the shortest text that reads back as the same double,
    // "nan", "inf", "-inf"); returns the length written to out.
    static int formatNumber(double value, char *out);
    // A UTC time as "dd.MM.yyyy hh:mm:ss".
    static QByteArray reportTime(qint64 unixTime);

    ArchiveText() = default;

    void append(char c)
    {
        if (m_free < 1)
            grow(1);
        *m_at++ = c;
        --m_free;
        ++m_size;
    }
    void append(const char *data, int length);
    void append(const QByteArray &bytes) { append(bytes.constData(), bytes.size()); }
    template <int N> void appendLiteral(const char (&text)[N]) { append(text, N - 1); }
    void appendNumber(double value);
    void appendInteger(qint64 value);
    // A JSON number: the archive's text, or null where the value is not finite.
    void appendJsonNumber(double value);
    // Escaped for use between JSON double quotes; a character beyond Latin-1 becomes '?'.
    void appendJsonText(const QString &text);
    void appendUtf8(const QString &text);
    // A cell of the grid and of the CSV file by the average flag rounded: the value where it is 0,
    // "---" where it is 2, and "???" for any other.
    void appendCell(int roundedFlag, const char *value, int length);
    // Moves the pieces of other to the end of this text; other is left empty.
    void appendText(ArchiveText &&other);

    qint64 size() const { return m_size; }

    // The whole text as one array; this text is left empty.
    QByteArray take();
    // Writes what is held to the device and empties this text; false when a write fails.
    bool writeTo(QIODevice *device);

private:
    void grow(int atLeast);
    void closePiece();

    std::vector<QByteArray> m_pieces;
    QByteArray m_piece;
    char *m_at = nullptr;
    int m_free = 0;
    qint64 m_size = 0;
};
