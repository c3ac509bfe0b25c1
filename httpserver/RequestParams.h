#pragma once

#include <QByteArray>
#include <QMultiMap>
#include <QString>

// The decoded parameters of one request (query string and URL-encoded form body), ordered by
// name. A name may occur several times; a lookup finds the value added last.
using t_GetArray = QMultiMap<QByteArray, QByteArray>;

// How calls read the map: by exact name, with the call's own default for an absent name, while
// a name present with an empty value stays empty.
namespace RequestParams {

bool has(const t_GetArray &params, const QByteArray &name);
// The value's bytes up to the first zero byte, decoded as UTF-8; the fallback when absent.
QString text(const t_GetArray &params, const QByteArray &name, const QString &fallback = QString());
// The same for a call: a name given twice with different values sets *refused, which is never
// cleared here, and reads as the fallback. Which of the two the sender meant is a guess, whether
// the text is a number, a list of numbers or a type that decides how numbers are written.
QString text(const t_GetArray &params, const QByteArray &name, const QString &fallback, bool *refused);
// The value read as a decimal number: 0 when it does not parse, the fallback when absent.
int integer(const t_GetArray &params, const QByteArray &name, int fallback = 0);
// The value read exactly as a whole number, the fallback when absent. A text that holds no number
// at all (empty, "abc") reads as 0. A text that is a number but not a decimal integer of 64 bits
// (a fraction, an exponent, hex, NaN, infinity, digits followed by more, too many digits) answers
// false: read any other way it would name a value the sender never wrote. So does a name given
// twice with different values: either one would be a guess.
bool exactInteger(const t_GetArray &params, const QByteArray &name, qint64 fallback, qint64 *value);
// The same for a value that must lie in [min, max]; false also outside it.
bool exactInteger(const t_GetArray &params, const QByteArray &name, qint64 fallback, qint64 min, qint64 max,
                  qint64 *value);
// True when the name occurs more than once with values that differ.
bool conflicting(const t_GetArray &params, const QByteArray &name);
// The raw bytes of the value added last (empty when absent).
QByteArray raw(const t_GetArray &params, const QByteArray &name);
// The raw bytes of the one value, refused as text() refuses (and then empty).
QByteArray raw(const t_GetArray &params, const QByteArray &name, bool *refused);

} // namespace RequestParams
