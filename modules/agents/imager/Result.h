#pragma once

// Errors as values: an operation gives its value, or the reason it has none. A failure always carries
// a reason (an empty one is replaced), so that it can never read as success.

#include <string>
#include <utility>

namespace velnor::agents::imager {

struct Status
{
    std::string error; // empty: success

    bool ok() const { return error.empty(); }
    static Status success() { return {}; }
    static Status failure(std::string reason)
    {
        return {reason.empty() ? std::string("unknown error") : std::move(reason)};
    }
};

template<typename T>
struct Result
{
    T value{};
    std::string error; // empty: `value` holds

    bool ok() const { return error.empty(); }
    static Result success(T value) { return {std::move(value), {}}; }
    static Result failure(std::string reason)
    {
        return {T{}, reason.empty() ? std::string("unknown error") : std::move(reason)};
    }
};

} // namespace velnor::agents::imager
