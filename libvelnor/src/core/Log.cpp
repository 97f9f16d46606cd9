/*
 * Filters log lines by level, repairs their text and hands them to the handler installed by the
 * application. logf formats a line and passes it to logLine, which checks the level and calls
 * logAlways; that one makes the text valid UTF-8 and calls the handler. The level is one atomic
 * shared by all threads. While no handler is set, lines are dropped.
 */
#include "core/Log.h"

#include "protocol/XmlReader.h"
#include "velnor.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>

extern "C" {
VELNOR_EXPORT void (*velnor_log_message_handler)(int level, const char *message) = nullptr;
}

namespace velnor {

namespace {
std::atomic<int> gLogLevel{0};
} // namespace

bool logEnabled(int level)
{
    return level <= kLogError || level <= gLogLevel.load(std::memory_order_relaxed);
}

// Clean ASCII returns true without a copy. One non-ASCII byte gives false even when its sequence
// is valid, and out then holds the whole text, repaired where needed.
bool sanitizeUtf8(std::string_view text, std::string &out)
{
    const auto *s = reinterpret_cast<const unsigned char *>(text.data());
    const size_t n = text.size();
    auto clean = [](unsigned char c) {
        return c >= 0x20 ? c < 0x80 : c == '\t' || c == '\n' || c == '\r';
    };
    size_t i = 0;
    while (i < n && clean(s[i]))
        ++i;
    if (i == n)
        return true;
    // Slow path from the first byte that is not plain ASCII.
    out.assign(text.substr(0, i));
    while (i < n) {
        unsigned char c = s[i];
        if (c < 0x80) {
            out.push_back(clean(c) ? char(c) : ' ');
            ++i;
            continue;
        }
        // A sequence cut short by the end (-1) is as bad as an invalid one (0).
        if (int len = utf8Sequence(s + i, n - i); len > 0) {
            out.append(text.substr(i, size_t(len)));
            i += size_t(len);
        } else {
            out.append("\xEF\xBF\xBD");
            ++i;
        }
    }
    return false;
}

bool isSecretItem(std::string_view itemName)
{
    static constexpr std::string_view kSecret = "PASSWORD";
    if (itemName.size() < kSecret.size())
        return false;
    for (size_t i = 0; i + kSecret.size() <= itemName.size(); ++i) {
        size_t k = 0;
        // Clearing bit 0x20 folds lower case to upper: 'p' (0x70) becomes 'P' (0x50), so
        // "my_password2" matches.
        while (k < kSecret.size() && (itemName[i + k] & ~0x20) == kSecret[k])
            ++k;
        if (k == kSecret.size())
            return true;
    }
    return false;
}

void logLine(int level, std::string_view text)
{
    if (logEnabled(level))
        logAlways(level, text);
}

void logAlways(int level, std::string_view text)
{
    // Read once, so that the pointer tested is also the pointer called.
    auto handler = __atomic_load_n(&velnor_log_message_handler, __ATOMIC_ACQUIRE);
    if (!handler)
        return;
    std::string fixed;
    if (sanitizeUtf8(text, fixed))
        fixed.assign(text);
    handler(level, fixed.c_str());
}

void logf(int level, const char *format, ...)
{
    if (!logEnabled(level))
        return;
    char small[512];
    va_list args;
    va_start(args, format);
    va_list copy;
    // The first vsnprintf uses up args, so the second pass needs its own copy, which every path
    // below must end.
    va_copy(copy, args);
    int n = std::vsnprintf(small, sizeof small, format, args);
    va_end(args);
    if (n < 0) {
        va_end(copy);
        return;
    }
    // n leaves out the terminating zero: 511 characters still fit, 512 go to the heap.
    if (size_t(n) < sizeof small) {
        va_end(copy);
        logLine(level, std::string_view(small, size_t(n)));
        return;
    }
    std::string big(size_t(n) + 1, '\0');
    std::vsnprintf(big.data(), big.size(), format, copy);
    va_end(copy);
    big.resize(size_t(n));
    logLine(level, big);
}

} // namespace velnor

extern "C" {

VELNOR_EXPORT void velnor_set_log_level(int level)
{
    velnor::gLogLevel.store(level, std::memory_order_relaxed);
}

VELNOR_EXPORT int velnor_get_log_level(void)
{
    return velnor::gLogLevel.load(std::memory_order_relaxed);
}

} // extern "C"
