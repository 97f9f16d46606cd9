#pragma once

// The system log: plain text lines for whoever reads the process's log (journal, terminal).
// Lines meant for the user go through VELNOR::logMessage, which also writes them here.

#include <QString>

void systemLog(const QString &line);
