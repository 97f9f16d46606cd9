#pragma once

// The local solving service's client (SolverLocalClient.cpp) and the web service's client
// (SolverWebClient.cpp). Each runs one solve on the calling global worker, blocking it, and
// reports through the panel's status operations; an abort (or the solve's limit) cancels the
// request in flight.

#include <QByteArray>
#include <QList>
#include <QPair>

class SolverController;
struct SolverHintTexts;

// The local service: PUT "/api/upload" with the hints as headers, then "/api/status" every tick.
void runLocalSolve(SolverController &panel);
// The hint headers of the local upload, in the order they are sent.
QList<QPair<QByteArray, QByteArray>> localUploadHeaders(const SolverHintTexts &hints);

// The web service: login, multipart upload, the submission and the job polled until it ends.
void runWebSolve(SolverController &panel);
// The login body: the form field "request-json" with the key, percent-encoded.
QByteArray webLoginBody(const QString &apiKey);
// The hint members the upload's request-json gets, each led by ", ".
QString webUploadHints(const SolverHintTexts &hints);
