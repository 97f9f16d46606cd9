#include "panels/solver/BlockingFetch.h"

#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>

#include <chrono>
#include <memory>
#include <thread>

namespace {

// How often a waiting exchange or sleep looks at the cancel flag.
constexpr int fetchCancelCheckMs = 50;

QNetworkAccessManager &workerNetworkManager()
{
    // One per worker thread: a QNetworkAccessManager belongs to the thread that made it.
    thread_local std::unique_ptr<QNetworkAccessManager> manager;
    if (!manager)
        manager = std::make_unique<QNetworkAccessManager>();
    return *manager;
}

bool fetchOnce(const QNetworkRequest &networkRequest, const BlockingFetchRequest &request,
               const std::atomic<bool> *cancel, BlockingFetchResult &result);

} // namespace

BlockingFetchResult blockingFetch(const BlockingFetchRequest &request, const std::atomic<bool> *cancel)
{
    BlockingFetchResult result;
    if (cancel && *cancel) {
        result.cancelled = true;
        result.error = QStringLiteral("Cancelled");
        return result;
    }
    QNetworkRequest networkRequest(request.url);
    networkRequest.setTransferTimeout(request.timeoutMs);
    networkRequest.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    for (const auto &[name, value] : request.headers)
        networkRequest.setRawHeader(name, value);
    // A connection kept open from an earlier request may have been closed by the server meanwhile:
    // the request then ends without an answer, and is sent once more on a new connection (Qt
    // does that by itself for a GET only).
    const bool resend = request.method != "GET";
    for (int attempt = 0;; ++attempt) {
        result = BlockingFetchResult{};
        const bool closedEarly = fetchOnce(networkRequest, request, cancel, result);
        if (!closedEarly || !resend || attempt > 0)
            return result;
    }
}

namespace {

// One request; true when the server closed the connection before any answer.
bool fetchOnce(const QNetworkRequest &networkRequest, const BlockingFetchRequest &request,
               const std::atomic<bool> *cancel, BlockingFetchResult &result)
{
    QNetworkReply *reply =
            request.body.isEmpty() && request.method == "GET"
                    ? workerNetworkManager().get(networkRequest)
                    : workerNetworkManager().sendCustomRequest(networkRequest, request.method, request.body);
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QTimer cancelCheck;
    cancelCheck.setInterval(fetchCancelCheckMs);
    QObject::connect(&cancelCheck, &QTimer::timeout, &loop, [&] {
        if (cancel && *cancel) {
            result.cancelled = true;
            reply->abort();
        }
    });
    cancelCheck.start();
    if (!reply->isFinished())
        loop.exec();
    cancelCheck.stop();
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    bool closedEarly = false;
    if (!result.cancelled && status.isValid()) {
        result.received = true;
        result.status = status.toInt();
        result.body = reply->readAll();
    } else {
        result.error = result.cancelled ? QStringLiteral("Cancelled") : reply->errorString();
        closedEarly = !result.cancelled && reply->error() == QNetworkReply::RemoteHostClosedError;
    }
    delete reply;
    return closedEarly;
}

} // namespace

bool sleepUnlessCancelled(double seconds, const std::atomic<bool> &cancel)
{
    using namespace std::chrono;
    const auto end = steady_clock::now() + duration_cast<steady_clock::duration>(duration<double>(seconds));
    while (!cancel) {
        const auto now = steady_clock::now();
        if (now >= end)
            return true;
        std::this_thread::sleep_for(std::min<steady_clock::duration>(end - now, milliseconds(fetchCancelCheckMs)));
    }
    return false;
}

QUrl serviceUrl(const QString &text)
{
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || url.scheme().isEmpty() || url.host().isEmpty())
        return {};
    return url;
}
