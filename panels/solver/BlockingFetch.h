#pragma once

// A blocking HTTP exchange for the solving services' clients, which run on global workers: each
// worker keeps its own QNetworkAccessManager and runs a local event loop until the reply is
// complete. A transfer that stalls for the timeout ends the exchange; so does the cancel flag
// (the panel's `aborted`), checked several times a second, which aborts the request in flight.
// Status codes are not judged: any reply that came with a body counts as received.

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QUrl>

#include <atomic>

struct BlockingFetchRequest
{
    QByteArray method = "GET";
    QUrl url;
    // Sent as given, names with their case.
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;
    // The transfer timeout: the exchange ends when no byte moves for this long.
    int timeoutMs = 60000;
};

struct BlockingFetchResult
{
    // A reply came (whatever its status); `body` holds it.
    bool received = false;
    // The cancel flag ended the exchange.
    bool cancelled = false;
    QByteArray body;
    int status = 0;
    // Why nothing came (the network's description).
    QString error;
};

// Runs `request` on the calling thread and waits for it. `cancel` may be null.
BlockingFetchResult blockingFetch(const BlockingFetchRequest &request, const std::atomic<bool> *cancel);

// Sleeps `seconds` in small steps; returns early, with false, when `cancel` is set.
bool sleepUnlessCancelled(double seconds, const std::atomic<bool> &cancel);

// A URL of the services: the text as it is, valid only with a scheme and a host.
QUrl serviceUrl(const QString &text);
