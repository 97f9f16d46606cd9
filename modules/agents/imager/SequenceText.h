#pragma once

// The texts of a sequence, as clients write them into "AGENT_IMAGER_SEQUENCE". Pure: no bus, no clock.
//
// The run list (item "SEQUENCE") is a series of entries, each ended by ";": batch numbers 1 to 16, or "park".
// "1;2;1;2;park;" runs batch 1, 2, 1, 2 and then parks the mount. The empty text is an empty list, which is not an
// error; anything else that is not such an entry is one, and the reason names the entry.
//
// A batch text (items "BATCH_1".."BATCH_16") is a series of "key=value;" entries in any order. Keys: "focus",
// "iso", "aperture", "shutter", "exposure", "delay", "count", "mode", "filter", "name"; any other key is an error
// (a setting dropped without a word would run the batch with what there is), a key given twice takes its last value.
// The value is everything after the first "=", so a name may hold "=" or
// ".". An empty value and "keep" both mean "not given" (leave the setting as it is). Numbers are read whole in the
// C locale, whatever the process locale: an optional "+", digits, "." and an exponent; no blanks, no "inf" or
// "nan". A value that cannot be read ("count=abc", "exposure=-1") is an error that names key and value.
//
// A sequence is checked whole before its first frame (checkSequence): every batch of the run list against the
// devices chosen then, and every problem found is named at once, so that none is found only when its batch comes
// up hours later.

#include "modules/agents/imager/Result.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velnor::agents::imager {

constexpr int kSequenceBatches = 16; // "BATCH_1".."BATCH_16"

// Limits of the batch values, the same as "AGENT_IMAGER_BATCH" takes.
constexpr double kMaxExposureSeconds = 3600;
constexpr double kMaxDelaySeconds = 3600;
constexpr int kMaxFrameCount = 100000;

struct RunStep
{
    bool park = false;
    int batch = 0; // 1..16 when not park
};

struct RunList
{
    std::vector<RunStep> steps;

    bool empty() const { return steps.empty(); }
    // The numbered entries, the "BATCHES" a sequence shows.
    int batchCount() const;
};

// The run list, or the reason it cannot run (naming the first bad entry).
Result<RunList> parseRunList(std::string_view text);

// What one batch text gives; a missing member was not given.
struct BatchText
{
    std::optional<bool> autofocus;                                   // "focus": "on" or a non-zero number; "off" or 0
    std::optional<std::string> iso, aperture, shutter, mode, filter; // item labels, matched by the runner
    std::optional<double> exposureSeconds;                           // 0..kMaxExposureSeconds
    std::optional<double> delaySeconds;                              // 0..kMaxDelaySeconds
    std::optional<int> count;                                        // 1..kMaxFrameCount, a whole number ("10.0" is 10)
    std::optional<std::string> name;                                 // the file name template, as PREFIX takes it
    // Every entry that could not be read, in the order of the text ("unknown key \"offset\"", "count \"abc\" is
    // not a number").
    std::vector<std::string> problems;
};

// The batch text. On failure `value` still holds every entry that could be read (a runner that fails the batch
// can tell how many frames it would have taken) and its `problems`, and `error` names the first of them.
Result<BatchText> parseBatchText(std::string_view text);

// The exposure, delay and count of a batch: missing ones are those of the batch before (for the first batch, the
// values of "AGENT_IMAGER_BATCH").
struct BatchValues
{
    double exposureSeconds = 1;
    double delaySeconds = 0;
    int count = 1;

    bool operator==(const BatchValues &) const = default;
};

BatchValues inheritBatchValues(const BatchText &text, const BatchValues &previous);

// The slot (from 1) of the wheel whose name is `filter`: as shown, then in any case, then by slot number; 0 when
// none is.
int findFilterSlot(const std::vector<std::string> &names, const std::string &filter);

// What the devices chosen when a sequence starts can do for it.
struct SequenceDevices
{
    bool camera = false;
    // Why the camera cannot take a choice of a batch ("mode", "iso", "aperture", "shutter" and its value); empty
    // when it can.
    std::function<std::string(const std::string &key, const std::string &value)> choiceProblem;
    std::optional<std::vector<std::string>> wheelSlots; // the slot names; none while no wheel is chosen
    std::string autofocusProblem;                       // why "focus=on" cannot run; empty when it can
    std::string parkProblem;                            // why "park" cannot be asked; empty when it can
};

// Every problem of the run list's batches and of its park with these devices, each naming its batch ("batch 3:
// unknown key \"offset\""); a batch listed twice is named once. Empty when the sequence can start.
std::vector<std::string> checkSequence(const RunList &list, const std::vector<std::string> &batches,
                                       const SequenceDevices &devices);

// A number read whole in the C locale ("+" allowed); none when the text is anything else.
std::optional<double> readNumber(std::string_view text);

} // namespace velnor::agents::imager
