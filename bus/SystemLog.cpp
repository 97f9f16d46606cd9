/*
 * Sends log lines, unquoted, to a Qt category enabled from info upwards.
 */
#include "bus/SystemLog.h"

#include <QLoggingCategory>

namespace {
Q_LOGGING_CATEGORY(lcVelnor, "velnor", QtInfoMsg)
}

void systemLog(const QString &line)
{
    qCInfo(lcVelnor).noquote() << line;
}
