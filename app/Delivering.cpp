/*
 * Waits in a local event loop that checks a completion flag every 10 ms and gives up at the limit.
 */
#include "app/Delivering.h"

#include "bus/Dispatch.h"

#include <QEventLoop>
#include <QTimer>

#include <atomic>
#include <memory>

bool runWhileDelivering(std::function<void()> work, int limitMs)
{
    // Shared, because work that outlasts the limit is not stopped and still sets the flag after
    // this function has returned. Whatever else the work captures must live that long too.
    auto done = std::make_shared<std::atomic<bool>>(false);
    asyncGlobal([work = std::move(work), done] {
        work();
        *done = true;
    });
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (*done)
            loop.quit();
    });
    poll.start(10);
    QTimer::singleShot(limitMs, &loop, &QEventLoop::quit);
    if (!*done)
        loop.exec(QEventLoop::ExcludeUserInputEvents);
    return *done;
}
