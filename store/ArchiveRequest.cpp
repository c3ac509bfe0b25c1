/*
 * Reads the browser's parameter list into id texts and builds the fixed refusals that answer a
 * list or grouping that cannot be read.
 */
#include "ArchiveRequest.h"

#include "JsonReply.h"
#include "ScriptLiteral.h"

#include <QVariantList>

static bool isDecimalInteger(const QString &text)
{
    // Example: "-12" and "007" pass, while "", "-", "+5" and "1.5" fail.
    int i = text.startsWith(QLatin1Char('-')) ? 1 : 0;
    if (i >= text.size())
        return false;
    for (; i < text.size(); ++i) {
        if (text.at(i) < QLatin1Char('0') || text.at(i) > QLatin1Char('9'))
            return false;
    }
    return true;
}

bool ArchiveRequest::readIds(const QString &paramListStr, QStringList *ids)
{
    QVariantList list;
    if (!ScriptLiteral::parseArray(paramListStr, &list))
        return false;
    ids->clear();
    for (const QVariant &element : list) {
        // A hole is no property of the array, so it is passed over like the length.
        if (!element.isValid())
            continue;
        // Each element's text must be a decimal integer, because it later becomes an SQL column
        // name and filter term.
        const QString id = ScriptLiteral::toText(element);
        if (!isDecimalInteger(id))
            return false;
        ids->append(id);
    }
    return true;
}

QByteArray ArchiveRequest::listRefusal()
{
    return buildErrorJson(QStringLiteral("Parameters list error."));
}

QByteArray ArchiveRequest::groupingRefusal()
{
    return buildErrorJson(QStringLiteral("Grouping type error."));
}
