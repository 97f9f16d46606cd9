// Log routing: every line the user reads goes through logMessage, whatever its source.

#include "bus/VELNOR.h"

#include "bus/Colors.h"
#include "bus/Dispatch.h"
#include "bus/SystemLog.h"

void VELNOR::logMessage(const QString &text, const std::optional<QColor> &color, bool speak)
{
    const QStringList lines = text.split(QLatin1Char('\n'));
    for (const QString &line : lines)
        systemLog(line);
    const QColor colour = color.value_or(controlTextColor());
    // Delivered to the delegates registered when the main thread gets to it; dropped when the
    // wrapper is gone by then (lines logged from a worker while the application closes).
    QMetaObject::invokeMethod(
            this,
            [this, text, colour, speak] {
                for (VELNORDelegate *d : delegates())
                    d->messageReceived(text, colour, speak);
            },
            Qt::QueuedConnection);
}

void VELNOR::logError(const QString &text, bool speak)
{
    logMessage(text, systemRedColor(), speak);
}

void VELNOR::logDebug(const QString &text, bool speak)
{
    if (velnor_get_log_level() == 2)
        logMessage(text, controlTextColor(), speak);
}

void VELNOR::logByWords(const QString &line, const QString &message, int state)
{
    if (state == VELNOR_STATE_ALERT || message.contains(QLatin1String("error"), Qt::CaseInsensitive) ||
        message.contains(QLatin1String("fail"), Qt::CaseInsensitive))
        logMessage(line, systemRedColor(), true);
    else if (state == VELNOR_STATE_BUSY || message.contains(QLatin1String("warning"), Qt::CaseInsensitive))
        logMessage(line, systemOrangeColor(), false);
    else
        logMessage(line, systemGreenColor(), true);
}
