/*
 * Turns the parameters of the updater's two calls into the requests that Updates carries out. Each
 * reader takes its one value through a RequestReader built with the updater's parameter error and
 * copies that reader's refusal into the result.
 */
#include "UpdateRequestReader.h"

#include "RequestReader.h"
#include "ScriptLiteral.h"

Updates::Query UpdateRequestReader::query(const t_GetArray &params)
{
    Updates::Query q;
    RequestReader r(params, Updates::parameterError());
    if (!r.has("json"))
        r.refuse();
    q.json = r.raw("json");
    q.refusal = r.refusal();
    return q;
}

Updates::Installation UpdateRequestReader::modules(const t_GetArray &params)
{
    Updates::Installation i;
    RequestReader r(params, Updates::parameterError());
    if (!r.has("modulesList"))
        r.refuse();
    // Decoded once more here because the pages percent-encode the list again. Text that is no
    // array literal leaves modules empty.
    const QString text = QString::fromUtf8(QByteArray::fromPercentEncoding(r.raw("modulesList")));
    QVariantList list;
    if (!r.refused() && ScriptLiteral::parseArray(text, &list)) {
        for (const QVariant &element : list)
            i.modules << ScriptLiteral::toText(element);
    }
    i.refusal = r.refusal();
    return i;
}
