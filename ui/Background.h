#pragma once

// Work that must not block the GUI thread but whose result the GUI waits for, with a limit.

#include "Dispatch.h"

#include <QObject>
#include <QPointer>
#include <QTimer>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

// Runs `work` on the global queue and hands its result to `done` on the GUI thread. When
// `limitMs` pass first, `done` gets nothing at that moment and the late result is dropped; when
// `context` is destroyed first, `done` is never called. `done` runs at most once. Call it on the
// GUI thread.
template<typename T>
void runWithLimit(QObject *context, int limitMs, std::function<T()> work, std::function<void(std::optional<T>)> done)
{
    struct State
    {
        std::atomic<bool> settled{false};
        QPointer<QObject> context;
        std::function<void(std::optional<T>)> done;
    };
    auto state = std::make_shared<State>();
    state->context = context;
    state->done = std::move(done);
    asyncGlobal([state, work = std::move(work)] {
        T result = work();
        asyncMain([state, result = std::move(result)]() mutable {
            if (state->context && !state->settled.exchange(true))
                state->done(std::move(result));
        });
    });
    QTimer::singleShot(limitMs, context, [state] {
        if (!state->settled.exchange(true))
            state->done(std::nullopt);
    });
}
