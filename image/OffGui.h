#pragma once

// Runs `work` on the global queue and hands what it returns to `then` on the GUI thread, unless
// `receiver` (a QObject living on the GUI thread) is gone by then.

#include "Dispatch.h"

#include <QPointer>

#include <utility>

template <class Receiver, class Work, class Then>
void runOffGui(Receiver *receiver, Work work, Then then)
{
    QPointer<Receiver> alive(receiver);
    asyncGlobal([alive, work = std::move(work), then = std::move(then)]() mutable {
        auto result = work();
        asyncMain([alive, then = std::move(then), result = std::move(result)]() mutable {
            if (alive)
                then(std::move(result));
        });
    });
}
