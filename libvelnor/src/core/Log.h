// The library's own log. Every line goes to velnor_log_message_handler and nowhere else; a line
// is written when its level is at most the level set with velnor_set_log_level, errors always.
#pragma once

#include <string>
#include <string_view>

namespace velnor {

enum LogLevel : int {
    kLogError = 0,
    kLogInfo = 1,
    kLogDebug = 2,
    kLogTrace = 4,
};

// Cheap: one relaxed atomic load.
bool logEnabled(int level);

void logLine(int level, std::string_view text);
// Writes the line whatever the level (dumps that the caller asked for explicitly).
void logAlways(int level, std::string_view text);
void logf(int level, const char *format, ...) __attribute__((format(printf, 2, 3)));

// Replaces every invalid UTF-8 sequence with U+FFFD and every C0 control but tab, newline and
// carriage return with a blank. Returns true when `text` was clean (then `out` is untouched).
bool sanitizeUtf8(std::string_view text, std::string &out);

// True for item names whose values never appear in a log line.
bool isSecretItem(std::string_view itemName);

} // namespace velnor
