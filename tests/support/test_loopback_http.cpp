// The loopback HTTP server that stands for web services in the tests: what it records and how it
// answers, checked with Qt's own HTTP client and with raw sockets where the client would hide the
// bytes.

#include "tests/support/LoopbackHttpServer.h"
#include "tests/support/TestSupport.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTcpSocket>

#include <gtest/gtest.h>

#include <memory>

using testhttp::LoopbackHttpServer;
using testhttp::Reply;
using testhttp::Request;

namespace {

// What one fetch ended with. `finished` stays false when the wait ran out, and `status` is 0 when
// no HTTP status was received.
struct Fetched
{
    bool finished = false;
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    int status = 0;
    QByteArray body;
    QByteArray contentType;
};

// Sends one request with Qt's client and waits for its end.
Fetched fetch(QNetworkAccessManager &client, const QByteArray &method, const QUrl &url, const QByteArray &body = {},
              int transferTimeoutMs = 0)
{
    QNetworkRequest request(url);
    if (transferTimeoutMs > 0)
        request.setTransferTimeout(transferTimeoutMs);
    if (!body.isNull())
        request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray("application/octet-stream"));
    std::unique_ptr<QNetworkReply> reply(client.sendCustomRequest(request, method, body));
    Fetched fetched;
    // The signal is delivered while waitFor runs this thread's events, and the server answers from
    // its own thread meanwhile.
    QObject::connect(reply.get(), &QNetworkReply::finished, [&fetched] { fetched.finished = true; });
    testsupport::waitFor([&] { return fetched.finished; }, std::chrono::seconds(20));
    fetched.error = reply->error();
    fetched.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    fetched.body = reply->readAll();
    fetched.contentType = reply->rawHeader("Content-Type");
    return fetched;
}

// Writes `bytes` on a new raw connection and returns the socket once it is connected.
std::unique_ptr<QTcpSocket> rawConnection(const LoopbackHttpServer &server, const QByteArray &bytes)
{
    auto socket = std::make_unique<QTcpSocket>();
    socket->connectToHost(QHostAddress::LocalHost, server.port());
    EXPECT_TRUE(socket->waitForConnected(10000));
    socket->write(bytes);
    // Pushes the bytes out at once, so that the server can get them even if the test does not run
    // this socket's events next.
    socket->flush();
    return socket;
}

// Reads from `socket` until it is closed by the peer.
QByteArray readUntilClosed(QTcpSocket &socket)
{
    QByteArray bytes;
    testsupport::waitFor([&] {
        // The condition also collects what has arrived so far. The read after the wait picks up
        // bytes that came together with the close; if the wait runs out, the result is what was
        // received until then.
        bytes += socket.readAll();
        return socket.state() == QAbstractSocket::UnconnectedState;
    });
    bytes += socket.readAll();
    return bytes;
}

TEST(LoopbackHttpServer, AnswersTheScriptedRouteAndRecordsTheRequestAsSent)
{
    LoopbackHttpServer server;
    ASSERT_TRUE(server.isListening());
    server.setReply("GET", "/simbad/sim-script", Reply::ok("line one\nEND\n"));

    QNetworkAccessManager client;
    const Fetched answered = fetch(client, "GET", server.url("/simbad/sim-script?script=a%20b&x=%2B"));
    ASSERT_TRUE(answered.finished);
    EXPECT_EQ(answered.error, QNetworkReply::NoError);
    EXPECT_EQ(answered.status, 200);
    EXPECT_EQ(answered.body, "line one\nEND\n");
    EXPECT_EQ(answered.contentType, "text/plain; charset=utf-8");

    // A path nothing scripts gets the default 404; the query plays no part in routing.
    const Fetched unscripted = fetch(client, "GET", server.url("/simbad/other?script=a"));
    EXPECT_EQ(unscripted.status, 404);
    // The same path with another method is another route, so this too gets the default reply.
    const Fetched otherMethod = fetch(client, "POST", server.url("/simbad/sim-script"), "x");
    EXPECT_EQ(otherMethod.status, 404);

    const QList<Request> requests = server.requests();
    ASSERT_EQ(requests.size(), 3);
    EXPECT_EQ(requests.at(0).method, "GET");
    EXPECT_EQ(requests.at(0).target, "/simbad/sim-script?script=a%20b&x=%2B");
    EXPECT_EQ(requests.at(0).path(), "/simbad/sim-script");
    EXPECT_EQ(requests.at(0).query(), "script=a%20b&x=%2B");
    // The name is asked for in lower case to show that the lookup ignores case.
    EXPECT_EQ(requests.at(0).header("host"), "127.0.0.1:" + QByteArray::number(server.port()));
    EXPECT_EQ(requests.at(2).method, "POST");
    EXPECT_LE(requests.at(0).arrival, requests.at(1).arrival);
    EXPECT_LE(requests.at(1).arrival, requests.at(2).arrival);
}

TEST(LoopbackHttpServer, KeepsEveryByteOfABodyWithALengthOrChunked)
{
    LoopbackHttpServer server;
    server.setReply("POST", "/api/upload", Reply::withStatus(201, "{}"));
    // The length is given because the body holds a zero byte, at which a plain string would end.
    // It also holds an empty line, which must not be taken for the end of the head.
    QByteArray binary("a\0b\r\n\r\nc\xff", 9);

    QNetworkAccessManager client;
    const Fetched withLength = fetch(client, "POST", server.url("/api/upload"), binary);
    EXPECT_EQ(withLength.status, 201);

    // Qt's client sends a length; the chunked form comes from a raw socket.
    auto socket = rawConnection(server, "POST /api/upload HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
                                        "Connection: close\r\n\r\n4\r\nab\r\n\r\n3;ext=1\r\nxyz\r\n0\r\n\r\n");
    // The request asks for "Connection: close", so the server closes after its response and the
    // read comes to an end.
    const QByteArray answer = readUntilClosed(*socket);
    EXPECT_TRUE(answer.startsWith("HTTP/1.1 201 Created\r\n")) << answer.constData();
    EXPECT_TRUE(answer.endsWith("\r\n\r\n{}"));

    const QList<Request> requests = server.requests();
    ASSERT_EQ(requests.size(), 2);
    EXPECT_EQ(requests.at(0).body, binary);
    EXPECT_EQ(requests.at(0).header("Content-Length"), "9");
    // The chunk of 4 bytes is "ab\r\n" and the chunk of 3 is "xyz": the line break inside the
    // first is data, because the size and not the line end says where a chunk stops.
    EXPECT_EQ(requests.at(1).body, "ab\r\nxyz");
}

TEST(LoopbackHttpServer, ScriptedRepliesFollowInOrderAndTheLastRepeats)
{
    LoopbackHttpServer server;
    server.setReplies("GET", "/api/status",
                      {Reply::ok("running"), Reply::ok("running"), Reply::ok("done"), Reply::withStatus(503)});
    server.setReplyFunction("GET", "/echo", [](const Request &request) { return Reply::ok(request.query()); });

    QNetworkAccessManager client;
    QList<int> statuses;
    QByteArrayList bodies;
    // Six requests meet four replies: the first four take them in turn, and the last two get the
    // 503 again, with its empty body.
    for (int i = 0; i < 6; ++i) {
        const Fetched fetched = fetch(client, "GET", server.url("/api/status"));
        statuses.append(fetched.status);
        bodies.append(fetched.body);
    }
    EXPECT_EQ(bodies, QByteArrayList({"running", "running", "done", "", "", ""}));
    EXPECT_EQ(statuses, QList<int>({200, 200, 200, 503, 503, 503}));
    EXPECT_EQ(fetch(client, "GET", server.url("/echo?n=7")).body, "n=7");
    // Qt's client keeps the connection open between requests.
    EXPECT_EQ(server.connectionCount(), 1);
    EXPECT_EQ(server.requests().constLast().connection, 1);
}

TEST(LoopbackHttpServer, NeverAnswersUntilItStops)
{
    // Held by pointer so that the test can stop the server midway, while the raw socket is still
    // open.
    auto server = std::make_unique<LoopbackHttpServer>();
    server->setReply("GET", "/slow", Reply::neverAnswer());

    // The client gives up by its own transfer time-out; the request was read and recorded.
    QNetworkAccessManager client;
    const Fetched given = fetch(client, "GET", server->url("/slow"), {}, 300);
    ASSERT_TRUE(given.finished);
    EXPECT_EQ(given.error, QNetworkReply::OperationCanceledError);
    EXPECT_EQ(server->requestCount(), 1);

    // A held connection gets nothing, and is closed when the server goes.
    auto socket = rawConnection(*server, "GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
    // Waits until the second request is recorded. Without this the socket could be silent merely
    // because the server had not read the request yet.
    ASSERT_TRUE(testsupport::waitFor([&] { return server->requestCount() == 2; }));
    EXPECT_EQ(socket->bytesAvailable(), 0);
    EXPECT_EQ(socket->state(), QAbstractSocket::ConnectedState);
    // The destructor returns only after the worker has aborted its sockets, so the client's side
    // then sees the close without having received a byte.
    server.reset();
    EXPECT_EQ(readUntilClosed(*socket), QByteArray());
}

TEST(LoopbackHttpServer, FailuresReachTheClientAsTransportErrors)
{
    struct Case
    {
        const char *what;
        Reply reply;
        QNetworkReply::NetworkError error;
    };
    // The three cases break off at different points: before any byte of a response, after 9 of the
    // 100 promised body bytes, and after bytes that hold no status line.
    const Case cases[] = {
            {"close at once", Reply::closeAtOnce(), QNetworkReply::RemoteHostClosedError},
            {"truncated body", Reply::raw("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly this"),
             QNetworkReply::RemoteHostClosedError},
            {"not HTTP at all", Reply::raw("garbage\r\n\r\n"), QNetworkReply::RemoteHostClosedError},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case has its own server and client, so that neither a kept connection nor a request
        // count carries over from the case before.
        LoopbackHttpServer server;
        server.setReply("GET", "/x", c.reply);
        QNetworkAccessManager client;
        const Fetched fetched = fetch(client, "GET", server.url("/x"));
        ASSERT_TRUE(fetched.finished);
        EXPECT_EQ(fetched.error, c.error);
        // At least one and not exactly one, because Qt's client may send a request again when the
        // connection closes without an answer.
        EXPECT_GE(server.requestCount(), 1);
    }
}

TEST(LoopbackHttpServer, RefusesConnectionsOnceItStopsListening)
{
    LoopbackHttpServer server;
    server.setReply("GET", "/x", Reply::ok("x"));
    // The listening socket is closed when this returns, so the fetch cannot slip in before it. The
    // port number is kept, so url() still gives the address that now refuses.
    server.stopListening();
    QNetworkAccessManager client;
    const Fetched fetched = fetch(client, "GET", server.url("/x"));
    ASSERT_TRUE(fetched.finished);
    EXPECT_EQ(fetched.error, QNetworkReply::ConnectionRefusedError);
    EXPECT_EQ(server.requestCount(), 0);
}

TEST(LoopbackHttpServer, AnswersAMalformedRequestWith400AndCloses)
{
    LoopbackHttpServer server;
    // The line splits into five parts where a request line has three. It is answered with the
    // fixed 400 before anything is recorded, which is why the count stays 0.
    auto socket = rawConnection(server, "NOT A REQUEST AT ALL\r\n\r\n");
    EXPECT_TRUE(readUntilClosed(*socket).startsWith("HTTP/1.1 400 Bad Request\r\n"));
    EXPECT_EQ(server.requestCount(), 0);
}

} // namespace
