#pragma once

// The web solving service played on 127.0.0.1 for tests of the panel's web client: a
// LoopbackHttpServer (which records every request) answering the service's exchanges from a real
// solve-field run through the solve engine on the uploaded image.
//
//   POST /api/login                 form field request-json={"apikey": …} → "success" with a
//                                   session, or "error" with "bad apikey"
//   POST /api/upload                multipart: request-json (with the session and the hints
//                                   center_ra, center_dec, radius, downsample_factor, parity)
//                                   and the file → "success" with "subid"; the solve starts
//   GET  /api/submissions/<subid>   "jobs": [] for the first polls, then [null] (the service is
//                                   making the job), then [<job>]
//   GET  /api/jobs/<job>/info       "status" "solving" while the engine runs, then "success"
//                                   with "calibration" {"ra", "dec" (degrees), "orientation",
//                                   "pixscale", "radius", "parity"}, or "failure"
//
// Knobs (any thread): the accepted key, how many submission polls answer [] and [null], failing
// every job, and holding jobs at "solving" for ever. Jobs solve one at a time: an upload while a
// solve runs replaces it, and the replaced job ends in "failure". Submissions are numbered from
// 1000 and jobs from 5000 in upload order. A test may script any path on server() instead (a
// login that never answers, a reply that is not JSON); the routes of a submission and its job are
// set when its upload is answered, replacing what was scripted for them before.
//
// The calibration's "parity" is +1.0 for an unmirrored frame (solve-field's "pos") and -1.0 for a
// mirrored one; that the public service uses these numbers this way is an assumption.

#include "modules/agents/solver/SolverEngine.h"
#include "tests/support/LoopbackHttpServer.h"

#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <memory>
#include <optional>

namespace solvertest {

// One upload as the peer understood it.
struct WebUpload
{
    QJsonObject requestJson;
    QByteArray fileName;
    QByteArray fileBytes;
    int submission = 0;
    int job = 0;
};

class WebSolvingPeer
{
public:
    // `indexFiles`: the index files solve-field uses.
    explicit WebSolvingPeer(const QStringList &indexFiles, const QString &apiKey = QStringLiteral("test-api-key"));
    ~WebSolvingPeer();
    WebSolvingPeer(const WebSolvingPeer &) = delete;
    WebSolvingPeer &operator=(const WebSolvingPeer &) = delete;

    bool isListening() const;
    // "http://127.0.0.1:<port>": the service address the panel appends "/api/…" to.
    QString baseUrl() const;
    // The recording server (requests, arrival times, connections).
    testhttp::LoopbackHttpServer &server();

    void setApiKey(const QString &key);
    // The number of submission polls answered with an empty job list, then with [null].
    void setJobDelay(int emptyPolls, int nullPolls);
    // Every job ends in "failure" whatever the solver says.
    void setFailJobs(bool fail);
    // Jobs stay "solving" for ever (the engine's answer is kept back).
    void setHoldJobs(bool hold);

    // The keys of every login, in order (null text for a login without one).
    QStringList loginKeys() const;
    QList<WebUpload> uploads() const;
    // The engine's answer for `job`, once it came.
    std::optional<velnor::solver::SolveResult> resultOf(int job) const;

private:
    struct State;
    std::shared_ptr<State> m_state;
    std::unique_ptr<testhttp::LoopbackHttpServer> m_server;
};

// The form field `name` of an "application/x-www-form-urlencoded" body, decoded.
QByteArray formField(const QByteArray &body, const QByteArray &name);

struct MultipartPart
{
    testhttp::Headers headers;
    QByteArray body;
    // The "name" and "filename" of its Content-Disposition.
    QByteArray name, fileName;
};
// The parts of a multipart body with `boundary`; empty when it is malformed.
QList<MultipartPart> multipartParts(const QByteArray &body, const QByteArray &boundary);

} // namespace solvertest
