#include "tests/panels/solver/support/WebSolvingPeer.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QImageReader>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMutex>
#include <QMutexLocker>
#include <QRegularExpression>

#include <cmath>
#include <map>

namespace solvertest {

using velnor::solver::SolveOutcome;
using velnor::solver::SolveResult;

namespace {

testhttp::Reply webPeerJson(const QJsonObject &object)
{
    return testhttp::Reply::ok(QJsonDocument(object).toJson(QJsonDocument::Compact), "application/json");
}

testhttp::Reply webPeerError(const QString &message)
{
    return webPeerJson(QJsonObject{{QStringLiteral("status"), QStringLiteral("error")},
                                   {QStringLiteral("errormessage"), message}});
}

// A hint of the request-json: a number or a text holding one; nothing when absent or not a number.
std::optional<double> webPeerHint(const QJsonObject &json, const char *name)
{
    const QJsonValue value = json.value(QLatin1String(name));
    if (value.isDouble())
        return value.toDouble();
    if (value.isString()) {
        bool valid = false;
        const double number = value.toString().toDouble(&valid);
        if (valid && std::isfinite(number))
            return number;
    }
    return std::nullopt;
}

QByteArray dispositionParameter(const QByteArray &disposition, const char *name)
{
    const QRegularExpression pattern(QStringLiteral("(?:^|;)\\s*%1=\"([^\"]*)\"").arg(QLatin1String(name)));
    const auto match = pattern.match(QString::fromUtf8(disposition));
    return match.hasMatch() ? match.captured(1).toUtf8() : QByteArray();
}

} // namespace

QByteArray formField(const QByteArray &body, const QByteArray &name)
{
    for (const QByteArray &pair : body.split('&')) {
        const qsizetype equals = pair.indexOf('=');
        const QByteArray key = equals < 0 ? pair : pair.left(equals);
        if (key != name)
            continue;
        QByteArray value = equals < 0 ? QByteArray() : pair.mid(equals + 1);
        value.replace('+', ' ');
        return QByteArray::fromPercentEncoding(value);
    }
    return {};
}

QList<MultipartPart> multipartParts(const QByteArray &body, const QByteArray &boundary)
{
    QList<MultipartPart> parts;
    const QByteArray delimiter = "--" + boundary;
    qsizetype at = body.indexOf(delimiter);
    if (at != 0 || boundary.isEmpty())
        return {};
    for (;;) {
        at += delimiter.size();
        if (body.mid(at, 2) == "--")
            return parts; // the closing delimiter
        if (body.mid(at, 2) != "\r\n")
            return {};
        at += 2;
        const qsizetype headEnd = body.indexOf("\r\n\r\n", at);
        if (headEnd < 0)
            return {};
        MultipartPart part;
        for (const QByteArray &line : body.mid(at, headEnd - at).split('\n')) {
            const QByteArray trimmed = line.endsWith('\r') ? line.chopped(1) : line;
            const qsizetype colon = trimmed.indexOf(':');
            if (colon <= 0)
                return {};
            part.headers.append({trimmed.left(colon), trimmed.mid(colon + 1).trimmed()});
            if (trimmed.left(colon).compare("Content-Disposition", Qt::CaseInsensitive) == 0) {
                part.name = dispositionParameter(trimmed.mid(colon + 1), "name");
                part.fileName = dispositionParameter(trimmed.mid(colon + 1), "filename");
            }
        }
        const qsizetype next = body.indexOf("\r\n" + delimiter, headEnd + 4);
        if (next < 0)
            return {};
        part.body = body.mid(headEnd + 4, next - headEnd - 4);
        parts.append(part);
        at = next + 2;
    }
}

struct WebSolvingPeer::State
{
    explicit State(const QStringList &files, const QString &key)
        : indexFiles(files)
        , apiKey(key)
    {}

    struct Job
    {
        int submission = 0;
        int polls = 0;
        std::optional<SolveResult> result;
        qint64 width = 0, height = 0;
    };

    testhttp::Reply login(const testhttp::Request &request);
    testhttp::Reply upload(const testhttp::Request &request, testhttp::LoopbackHttpServer &server,
                           const std::shared_ptr<State> &self);
    testhttp::Reply submission(int id);
    testhttp::Reply jobInfo(int id);

    const QStringList indexFiles;
    velnor::solver::SolverEngine engine;

    mutable QMutex mutex;
    QString apiKey;
    int emptyPolls = 1, nullPolls = 1;
    bool failJobs = false, holdJobs = false;
    QStringList sessions;
    QStringList logins;
    QList<WebUpload> uploads;
    std::map<int, Job> jobs; // by job number
    int nextSubmission = 1000, nextJob = 5000;
};

testhttp::Reply WebSolvingPeer::State::login(const testhttp::Request &request)
{
    const QByteArray field = formField(request.body, "request-json");
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(field, &error);
    QMutexLocker lock(&mutex);
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        logins.append(QString());
        return webPeerError(QStringLiteral("no json"));
    }
    const QJsonValue key = document.object().value(QStringLiteral("apikey"));
    logins.append(key.isString() ? key.toString() : QString());
    if (!key.isString() || key.toString() != apiKey)
        return webPeerError(QStringLiteral("bad apikey"));
    const QString session =
            QString::fromLatin1(QCryptographicHash::hash(QByteArray::number(sessions.size()) + key.toString().toUtf8(),
                                                         QCryptographicHash::Sha1)
                                        .toHex()
                                        .left(32));
    sessions.append(session);
    return webPeerJson(QJsonObject{{QStringLiteral("status"), QStringLiteral("success")},
                                   {QStringLiteral("message"), QStringLiteral("authenticated user: ")},
                                   {QStringLiteral("session"), session}});
}

testhttp::Reply WebSolvingPeer::State::upload(const testhttp::Request &request, testhttp::LoopbackHttpServer &server,
                                              const std::shared_ptr<State> &self)
{
    const QByteArray contentType = request.header("Content-Type");
    const qsizetype mark = contentType.indexOf("boundary=");
    if (!contentType.startsWith("multipart/form-data") || mark < 0)
        return webPeerError(QStringLiteral("not a multipart upload"));
    const QList<MultipartPart> parts = multipartParts(request.body, contentType.mid(mark + 9).trimmed());
    const MultipartPart *json = nullptr;
    const MultipartPart *file = nullptr;
    for (const MultipartPart &part : parts) {
        if (part.name == "request-json")
            json = &part;
        else if (part.name == "file")
            file = &part;
    }
    if (!json || !file)
        return webPeerError(QStringLiteral("upload needs request-json and file"));
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(json->body, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return webPeerError(QStringLiteral("request-json is not JSON"));
    const QJsonObject requestJson = document.object();

    velnor::solver::SolveRequest solve;
    solve.bytes = file->body;
    const qsizetype dot = file->fileName.indexOf('.');
    solve.format = dot < 0 ? QString() : QString::fromUtf8(file->fileName.mid(dot)).toLower();
    solve.indexFiles = indexFiles;
    const auto ra = webPeerHint(requestJson, "center_ra");
    const auto dec = webPeerHint(requestJson, "center_dec");
    const auto radius = webPeerHint(requestJson, "radius");
    if (ra && dec && radius) {
        solve.hints.raHours = *ra / 15.0;
        solve.hints.decDeg = *dec;
        solve.hints.radiusDeg = *radius;
    }
    if (const auto downsample = webPeerHint(requestJson, "downsample_factor"))
        solve.hints.downsample = *downsample;
    // The service's parity: 0 positive, 1 negative, 2 either.
    if (const auto parity = webPeerHint(requestJson, "parity"))
        solve.hints.parity = *parity == 0 ? 1 : *parity == 1 ? -1 : 0;
    QBuffer buffer(&solve.bytes);
    buffer.open(QIODevice::ReadOnly);
    const QSize size = QImageReader(&buffer).size();

    WebUpload upload;
    int job = 0;
    {
        QMutexLocker lock(&mutex);
        if (!sessions.contains(requestJson.value(QStringLiteral("session")).toString()))
            return webPeerError(QStringLiteral("no session with that key; log in first"));
        upload.requestJson = requestJson;
        upload.fileName = file->fileName;
        upload.fileBytes = file->body;
        upload.submission = nextSubmission++;
        upload.job = job = nextJob++;
        uploads.append(upload);
        Job &entry = jobs[job];
        entry.submission = upload.submission;
        entry.width = size.width();
        entry.height = size.height();
    }
    const int submissionId = upload.submission;
    std::weak_ptr<State> weak = self;
    server.setReplyFunction("GET", "/api/submissions/" + QByteArray::number(submissionId),
                            [weak, job](const testhttp::Request &) {
                                const auto state = weak.lock();
                                return state ? state->submission(job) : testhttp::Reply::withStatus(503);
                            });
    server.setReplyFunction("GET", "/api/jobs/" + QByteArray::number(job) + "/info",
                            [weak, job](const testhttp::Request &) {
                                const auto state = weak.lock();
                                return state ? state->jobInfo(job) : testhttp::Reply::withStatus(503);
                            });
    engine.solve(std::move(solve), [weak, job](const SolveResult &result) {
        if (const auto state = weak.lock()) {
            QMutexLocker lock(&state->mutex);
            state->jobs[job].result = result;
        }
    });
    return webPeerJson(QJsonObject{
            {QStringLiteral("status"), QStringLiteral("success")},
            {QStringLiteral("subid"), submissionId},
            {QStringLiteral("hash"),
             QString::fromLatin1(QCryptographicHash::hash(upload.fileBytes, QCryptographicHash::Sha1).toHex())}});
}

testhttp::Reply WebSolvingPeer::State::submission(int id)
{
    QMutexLocker lock(&mutex);
    Job &job = jobs[id];
    const int poll = job.polls++;
    QJsonArray list;
    if (poll >= emptyPolls + nullPolls)
        list.append(id);
    else if (poll >= emptyPolls)
        list.append(QJsonValue::Null);
    QJsonArray calibrations;
    if (job.result && job.result->outcome == SolveOutcome::Solved && !failJobs && !holdJobs &&
        poll >= emptyPolls + nullPolls)
        calibrations.append(QJsonArray{id, id + 10000});
    return webPeerJson(QJsonObject{{QStringLiteral("processing_started"), QStringLiteral("2026-01-01 00:00:00")},
                                   {QStringLiteral("user"), 1},
                                   {QStringLiteral("jobs"), list},
                                   {QStringLiteral("job_calibrations"), calibrations}});
}

testhttp::Reply WebSolvingPeer::State::jobInfo(int id)
{
    QMutexLocker lock(&mutex);
    const Job &job = jobs[id];
    QJsonObject info{{QStringLiteral("original_filename"), QStringLiteral("image.jpeg")},
                     {QStringLiteral("objects_in_field"), QJsonArray()},
                     {QStringLiteral("machine_tags"), QJsonArray()},
                     {QStringLiteral("tags"), QJsonArray()}};
    if (!job.result || holdJobs) {
        info.insert(QStringLiteral("status"), QStringLiteral("solving"));
        return webPeerJson(info);
    }
    if (failJobs || job.result->outcome != SolveOutcome::Solved) {
        info.insert(QStringLiteral("status"), QStringLiteral("failure"));
        return webPeerJson(info);
    }
    const SolveResult &r = *job.result;
    const double scaleArcsec = r.scaleDegPerPixel * 3600.0;
    info.insert(QStringLiteral("status"), QStringLiteral("success"));
    // "parity" +1 for an unmirrored frame (solve-field's "pos"), -1 mirrored.
    QJsonObject calibration{{QStringLiteral("ra"), r.raHours * 15.0},
                            {QStringLiteral("dec"), r.decDeg},
                            {QStringLiteral("orientation"), r.angleDeg},
                            {QStringLiteral("pixscale"), scaleArcsec},
                            {QStringLiteral("parity"), double(r.parity)}};
    // The field's radius where the upload's size could be read (JPEG and other picture formats).
    if (job.width > 0 && job.height > 0)
        calibration.insert(QStringLiteral("radius"),
                           0.5 * r.scaleDegPerPixel * std::hypot(double(job.width), double(job.height)));
    info.insert(QStringLiteral("calibration"), calibration);
    return webPeerJson(info);
}

WebSolvingPeer::WebSolvingPeer(const QStringList &indexFiles, const QString &apiKey)
    : m_state(std::make_shared<State>(indexFiles, apiKey))
    , m_server(std::make_unique<testhttp::LoopbackHttpServer>())
{
    std::weak_ptr<State> weak = m_state;
    testhttp::LoopbackHttpServer *server = m_server.get();
    m_server->setReplyFunction("POST", "/api/login", [weak](const testhttp::Request &request) {
        const auto state = weak.lock();
        return state ? state->login(request) : testhttp::Reply::withStatus(503);
    });
    m_server->setReplyFunction("POST", "/api/upload", [weak, server](const testhttp::Request &request) {
        const auto state = weak.lock();
        return state ? state->upload(request, *server, state) : testhttp::Reply::withStatus(503);
    });
}

WebSolvingPeer::~WebSolvingPeer()
{
    // The server first: no reply function runs once it is gone; then the engine with the state.
    m_server.reset();
    m_state.reset();
}

bool WebSolvingPeer::isListening() const
{
    return m_server->isListening();
}

QString WebSolvingPeer::baseUrl() const
{
    return QStringLiteral("http://127.0.0.1:%1").arg(m_server->port());
}

testhttp::LoopbackHttpServer &WebSolvingPeer::server()
{
    return *m_server;
}

void WebSolvingPeer::setApiKey(const QString &key)
{
    QMutexLocker lock(&m_state->mutex);
    m_state->apiKey = key;
}

void WebSolvingPeer::setJobDelay(int emptyPolls, int nullPolls)
{
    QMutexLocker lock(&m_state->mutex);
    m_state->emptyPolls = emptyPolls;
    m_state->nullPolls = nullPolls;
}

void WebSolvingPeer::setFailJobs(bool fail)
{
    QMutexLocker lock(&m_state->mutex);
    m_state->failJobs = fail;
}

void WebSolvingPeer::setHoldJobs(bool hold)
{
    QMutexLocker lock(&m_state->mutex);
    m_state->holdJobs = hold;
}

QStringList WebSolvingPeer::loginKeys() const
{
    QMutexLocker lock(&m_state->mutex);
    return m_state->logins;
}

QList<WebUpload> WebSolvingPeer::uploads() const
{
    QMutexLocker lock(&m_state->mutex);
    return m_state->uploads;
}

std::optional<SolveResult> WebSolvingPeer::resultOf(int job) const
{
    QMutexLocker lock(&m_state->mutex);
    const auto found = m_state->jobs.find(job);
    return found == m_state->jobs.end() ? std::nullopt : found->second.result;
}

} // namespace solvertest
