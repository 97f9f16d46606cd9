#pragma once

// Work that must not block the GUI thread but whose result the GUI waits for, with a limit.

#include "bus/Dispatch.h"

#include <QObject>
#include <QTimer>

#include <functional>
#include <memory>
#include <optional>
#include <utility>

// Runs `work` on the global queue and hands its result to `done` on the GUI thread. When
// `limitMs` pass first, `done` gets nothing at that moment and the late result is dropped; when
// `context` is destroyed first, `done` is never called. `done` runs at most once. Call it on the
// GUI thread, with a `context` that lives there: the result and the timer both arrive on it.
template<typename T>
void runWithLimit(QObject *context, int limitMs, std::function<T()> work, std::function<void(std::optional<T>)> done)
{
    struct State
    {
        bool settled = false;
        std::function<void(std::optional<T>)> done;
    };
    auto state = std::make_shared<State>();
    state->done = std::move(done);
    runOffGui(context, std::move(work), [state](T result) {
        if (!std::exchange(state->settled, true))
            state->done(std::move(result));
    });
    QTimer::singleShot(limitMs, context, [state] {
        if (!std::exchange(state->settled, true))
            state->done(std::nullopt);
    });
}
