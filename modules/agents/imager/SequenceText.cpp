/*
 * Turns the semicolon-ended texts of a sequence into typed values and checks them against the
 * chosen devices. One splitter cuts both the run list and the batch texts, but a run list stops at
 * its first bad entry while a batch text collects its problems and keeps what could be read. The
 * check parses each listed batch with the same parser, then holds its labels, filter, focus and
 * file name against the devices. Nothing here keeps state between calls: results depend on the
 * arguments alone, and failures come back as text to show.
 */
#include "modules/agents/imager/SequenceText.h"
#include "modules/agents/imager/Naming.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>

namespace velnor::agents::imager {

namespace {

std::string quoted(std::string_view text)
{
    return "\"" + std::string(text) + "\"";
}

// Calls `entry` for every ";"-ended segment of `text`; a segment left without ";" at the end is an error (a text cut
// short must not run as a shorter one).
template<typename Entry>
std::string forEachEntry(std::string_view text, Entry entry)
{
    // Entries are handled as they are found, so for "1;2" the entry "1" has already been passed on
    // when "2" is reported as not ended. An empty text calls nothing and gives no reason. An empty
    // segment, as in ";;", is passed on as "" and the callback decides: the run list refuses it, a
    // batch text skips it. The first reason a callback returns ends the walk.
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = text.find(';', start);
        if (end == std::string_view::npos)
            return "entry " + quoted(text.substr(start)) + " is not ended by \";\"";
        std::string reason = entry(text.substr(start, end - start));
        if (!reason.empty())
            return reason;
        start = end + 1;
    }
    return {};
}

// At most three characters are read, and leading zeros count among them: "007" is 7, but "0007" is
// refused. "0" and "17" parse as integers and then fail the range test.
std::optional<int> readBatchNumber(std::string_view text)
{
    if (text.empty() || text.size() > 3)
        return std::nullopt;
    int value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    if (value < 1 || value > kSequenceBatches)
        return std::nullopt;
    return value;
}

// A number as the C locale writes it, whatever the process locale.
std::string plain(double value)
{
    // 32 characters hold the shortest form of every double, which needs at most 24, so "?" is only
    // a fallback.
    char text[32];
    const auto [end, error] = std::to_chars(text, text + sizeof text, value);
    return error == std::errc() ? std::string(text, end) : std::string("?");
}

bool notGiven(std::string_view value)
{
    return value.empty() || value == "keep";
}

std::string lower(std::string text)
{
    // The lambda takes unsigned char because tolower is undefined for negative values, which a
    // plain char above 127 may be.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

} // namespace

// Repeats count each time: "1;2;1;2;park;" gives 4.
int RunList::batchCount() const
{
    int count = 0;
    for (const RunStep &step : steps)
        count += step.park ? 0 : 1;
    return count;
}

// The callback's first reason stops the list, and the steps gathered so far are dropped with it,
// so a caller never gets a shortened run list as a success. "1;17;park;" fails naming "17", and
// "park" is not reached. An empty text succeeds with no steps.
Result<RunList> parseRunList(std::string_view text)
{
    RunList list;
    const std::string reason = forEachEntry(text, [&](std::string_view entry) -> std::string {
        if (entry == "park") {
            list.steps.push_back({true, 0});
            return {};
        }
        // Only digits: "+1" or "1.0" is no batch number.
        for (char c : entry)
            if (c < '0' || c > '9')
                return "entry " + quoted(entry) + " is neither a batch number 1 to 16 nor \"park\"";
        const std::optional<int> batch = readBatchNumber(entry);
        if (!batch)
            return "entry " + quoted(entry) + " is neither a batch number 1 to 16 nor \"park\"";
        list.steps.push_back({false, *batch});
        return {};
    });
    if (!reason.empty())
        return Result<RunList>::failure("sequence: " + reason);
    return Result<RunList>::success(std::move(list));
}

std::optional<double> readNumber(std::string_view text)
{
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    // from_chars takes no "+" of its own, so a second sign ("+-1", "++1") fails here as it should.
    if (text.empty() || text.front() == '+')
        return std::nullopt;
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The end test makes the read whole: "12abc" stops at "a" and is refused rather than taken as
    // 12. A value too large for a double, such as "1e400", comes back as an error, and isfinite
    // turns away "inf" and "nan", which from_chars itself accepts.
    if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(value))
        return std::nullopt;
    return value;
}

// Problems are collected instead of returned at once, so one pass reports them together and the
// readable entries survive. A value that cannot be read leaves its member as it was:
// "count=5;count=abc;" keeps 5 and records one problem, whereas "count=5;count=keep;" ends with no
// count given.
Result<BatchText> parseBatchText(std::string_view text)
{
    BatchText batch;
    const auto fail = [&](std::string_view key, std::string_view value, std::string_view why) {
        batch.problems.push_back(std::string(key) + " " + quoted(value) + " " + std::string(why));
    };
    // Both limits are allowed values. On a refusal the problem is already recorded and the result
    // is empty, so callers just leave the member alone: "exposure=-1" records that it is outside 0
    // to 3600.
    const auto range = [&](std::string_view key, std::string_view value, double low, double high) {
        const std::optional<double> number = readNumber(value);
        if (!number) {
            fail(key, value, "is not a number");
            return std::optional<double>();
        }
        if (*number < low || *number > high) {
            fail(key, value, "is outside " + plain(low) + " to " + plain(high));
            return std::optional<double>();
        }
        return number;
    };

    const std::string reason = forEachEntry(text, [&](std::string_view entry) -> std::string {
        if (entry.empty())
            return {};
        const size_t equals = entry.find('=');
        if (equals == std::string_view::npos) {
            batch.problems.push_back("entry " + quoted(entry) + " has no \"=\"");
            return {};
        }
        const std::string_view key = entry.substr(0, equals);
        const std::string_view value = entry.substr(equals + 1);
        // Stays null for keys that are not plain labels; those fall through to the typed handling
        // below. The label text itself is not judged here, as that needs the devices.
        std::optional<std::string> *label = nullptr;
        if (key == "iso")
            label = &batch.iso;
        else if (key == "aperture")
            label = &batch.aperture;
        else if (key == "shutter")
            label = &batch.shutter;
        else if (key == "mode")
            label = &batch.mode;
        else if (key == "filter")
            label = &batch.filter;
        else if (key == "name")
            label = &batch.name;
        if (label) {
            if (notGiven(value))
                label->reset();
            else
                *label = std::string(value);
            return {};
        }
        if (key != "focus" && key != "exposure" && key != "delay" && key != "count") {
            // A key this agent does not know would be dropped without a word: "offset=150" would run at the
            // offset there is.
            batch.problems.push_back("unknown key " + quoted(key));
            return {};
        }
        // Must come before the number parsing, or "exposure=" and "count=keep" would be reported
        // as not being numbers.
        if (notGiven(value)) {
            if (key == "focus")
                batch.autofocus.reset();
            else if (key == "exposure")
                batch.exposureSeconds.reset();
            else if (key == "delay")
                batch.delaySeconds.reset();
            else
                batch.count.reset();
            return {};
        }
        if (key == "focus") {
            if (value == "on") {
                batch.autofocus = true;
            } else if (value == "off") {
                batch.autofocus = false;
            } else if (const std::optional<double> number = readNumber(value)) {
                // Any non-zero number switches autofocus on, so "focus=0.5" and "focus=-1" do too;
                // "focus=0" is the same as "off".
                batch.autofocus = *number != 0;
            } else {
                fail(key, value, "is neither \"on\", \"off\" nor a number");
            }
        } else if (key == "exposure") {
            if (const std::optional<double> seconds = range(key, value, 0, kMaxExposureSeconds))
                batch.exposureSeconds = *seconds;
        } else if (key == "delay") {
            if (const std::optional<double> seconds = range(key, value, 0, kMaxDelaySeconds))
                batch.delaySeconds = *seconds;
        } else if (const std::optional<double> count = range(key, value, 1, kMaxFrameCount)) {
            // The range test has already bounded the number to 1..100000, so the cast to int
            // cannot overflow. "10.0" passes as 10 and "2.5" is refused.
            if (*count != std::floor(*count))
                fail(key, value, "is not a whole number");
            else
                batch.count = static_cast<int>(*count);
        }
        return {};
    });
    // Only a missing final ";" gets here, since the callback itself returns no reason.
    // "count=5;iso=400" keeps the count and reports "iso=400", which is not applied.
    if (!reason.empty())
        batch.problems.push_back(reason);
    if (!batch.problems.empty()) {
        // The text is built before batch is moved into the result; afterwards its problems could
        // no longer be read.
        std::string first = "batch: " + batch.problems.front();
        return {std::move(batch), std::move(first)};
    }
    return Result<BatchText>::success(std::move(batch));
}

// Only these three values carry over; labels, focus and name are left out. With 30 s, no delay and
// 10 frames before, "exposure=60;" gives 60 s, no delay and 10 frames.
BatchValues inheritBatchValues(const BatchText &text, const BatchValues &previous)
{
    BatchValues values = previous;
    if (text.exposureSeconds)
        values.exposureSeconds = *text.exposureSeconds;
    if (text.delaySeconds)
        values.delaySeconds = *text.delaySeconds;
    if (text.count)
        values.count = *text.count;
    return values;
}

// Each pass covers the whole wheel before the next, looser one starts. With the names "ha" and
// "Ha", the filter "Ha" gives slot 2, not the first match in any case. A slot named "2" likewise
// wins over slot number 2. Among equal names the lowest slot is taken.
int findFilterSlot(const std::vector<std::string> &names, const std::string &filter)
{
    for (size_t i = 0; i < names.size(); ++i)
        if (names[i] == filter)
            return int(i + 1);
    for (size_t i = 0; i < names.size(); ++i)
        if (lower(names[i]) == lower(filter))
            return int(i + 1);
    for (size_t i = 0; i < names.size(); ++i)
        if (std::to_string(i + 1) == filter)
            return int(i + 1);
    return 0;
}

std::vector<std::string> checkSequence(const RunList &list, const std::vector<std::string> &batches,
                                       const SequenceDevices &devices)
{
    std::vector<std::string> problems;
    // Reported once for the sequence rather than per batch; the camera choices are then skipped
    // below. A list that only parks needs no camera.
    if (list.batchCount() > 0 && !devices.camera)
        problems.emplace_back("no camera is chosen");
    bool parks = false;
    std::vector<int> checked;
    for (const RunStep &step : list.steps) {
        if (step.park) {
            parks = true;
            continue;
        }
        if (std::find(checked.begin(), checked.end(), step.batch) != checked.end())
            continue;
        checked.push_back(step.batch);
        // A batch beyond the end of the vector counts as an empty text, which parses without
        // problems and gives no settings.
        const std::string text = size_t(step.batch) <= batches.size() ? batches[size_t(step.batch - 1)] : "";
        const std::string where = "batch " + std::to_string(step.batch) + ": ";
        const Result<BatchText> parsed = parseBatchText(text);
        for (const std::string &problem : parsed.value.problems)
            problems.push_back(where + problem);
        // Used even when parsing failed, because value still holds the entries that were read. A
        // batch with an unknown key and a missing filter thus reports both.
        const BatchText &batch = parsed.value;
        if (devices.camera && devices.choiceProblem) {
            const std::pair<const char *, const std::optional<std::string> &> choices[] = {
                    {"mode", batch.mode}, {"iso", batch.iso}, {"aperture", batch.aperture}, {"shutter", batch.shutter}};
            for (const auto &[key, value] : choices)
                if (value)
                    if (const std::string problem = devices.choiceProblem(key, *value); !problem.empty())
                        problems.push_back(where + problem);
        }
        if (batch.filter) {
            // A missing wheel and a wheel without this filter are told apart, and the second
            // message lists the slot names so the user can see what would match.
            if (!devices.wheelSlots) {
                problems.push_back(where + "filter " + quoted(*batch.filter) + " but no filter wheel is chosen");
            } else if (!findFilterSlot(*devices.wheelSlots, *batch.filter)) {
                std::string shown;
                for (const std::string &name : *devices.wheelSlots)
                    shown += (shown.empty() ? "" : ", ") + name;
                problems.push_back(where + "no filter " + quoted(*batch.filter) + " in the wheel (" + shown + ")");
            }
        }
        if (batch.autofocus.value_or(false) && !devices.autofocusProblem.empty())
            problems.push_back(where + "focus=on but " + devices.autofocusProblem);
        if (batch.name)
            if (const std::string problem = prefixProblem(*batch.name); !problem.empty())
                problems.push_back(where + "name=" + *batch.name + ": " + problem);
    }
    // Added after the batches and only once, however many "park" entries the list has.
    if (parks && !devices.parkProblem.empty())
        problems.push_back("park: " + devices.parkProblem);
    return problems;
}

} // namespace velnor::agents::imager
