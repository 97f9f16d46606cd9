// The site search's geocoder against a loopback server standing for an OpenStreetMap-style search
// service: replies in the service's "jsonv2" shape and what is made of them, replies that give
// nothing, transport failures, the request as it arrives (the typed text as one parameter, the
// User-Agent), one search at a time and the answer on the GUI thread.

#include "platform/geocoder/Geocoder.h"

#include "platform/Version.h"
#include "tests/support/LoopbackHttpServer.h"
#include "tests/support/QStringPrinter.h"
#include "tests/support/TestSupport.h"

#include <QCoreApplication>
#include <QThread>
#include <QUrlQuery>

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <optional>
#include <thread>

using geocoder::Answer;
using testhttp::LoopbackHttpServer;
using testhttp::Reply;

namespace {

// The geocoder appends this to its base address; with the server's root as the base, searches
// arrive here.
const QByteArray kSearchPath = "/search";

Reply jsonReply(const QByteArray &body)
{
    return Reply::ok(body, "application/json; charset=utf-8");
}

// A geocoder asking the loopback server, and the answers it gave.
class GeocoderSearch : public ::testing::Test
{
protected:
    // GoogleTest builds a new fixture for each test, so a time-out or base address set in one test
    // does not reach the next.
    GeocoderSearch() { geocoder.setBaseUrl(server.url(QString()).toString()); }

    // Starts a search for `text` and waits for its answer.
    Answer searchFor(const QString &text)
    {
        // The callback writes to this function's locals by reference, so the function has to wait
        // for the answer before it returns. The wait ends once `answers` exceeds the count read
        // here.
        const int before = answers;
        std::optional<Answer> answer;
        geocoder.geocodeAddress(text, [&, before](const Answer &a) {
            answer = a;
            onGuiThread = QThread::currentThread() == QCoreApplication::instance()->thread();
            answers = before + 1;
        });
        // Holds for refused searches too: a blank text or an unusable address is answered from the
        // event loop, not inside geocodeAddress(), so the search still counts as running here.
        EXPECT_TRUE(geocoder.isGeocoding());
        // Longer than the default transfer time-out of 10 s, so even a search that ends by that
        // time-out is answered within the wait.
        EXPECT_TRUE(testsupport::waitFor([&] { return answers > before; }, std::chrono::seconds(30)));
        EXPECT_FALSE(geocoder.isGeocoding());
        // Without an answer the caller gets one that has no place but a reason, which its own
        // check can print.
        return answer.value_or(Answer{std::nullopt, QStringLiteral("no answer came")});
    }

    // Declared before the geocoder and so destroyed after it: the server outlives any request the
    // geocoder still has out.
    LoopbackHttpServer server;
    NominatimGeocoder geocoder;
    int answers = 0;
    // Written by the callback of searchFor() and kept until the next answer, so it tells of the
    // latest answered search.
    bool onGuiThread = false;
};

// Each row is served as the whole reply to one search and compared field by field. The rows fix
// the order in which the locality is chosen, whatever the order in the JSON: city, then town, then
// village. With town "Lenzburg" and village "V" the locality is "Lenzburg"; with town "T" written
// before city "C" it is "C".
TEST_F(GeocoderSearch, APlaceIsReadFromTheServicesReply)
{
    using Texts = std::optional<QString>;
    const struct
    {
        const char *what;
        QByteArray body;
        double latitude, longitude;
        // std::nullopt stands for a text the place does not have. An empty "name" in the reply
        // counts as absent too, as the row with the village "Upton" shows.
        Texts name, locality, country;
    } cases[] = {
            {"name, city and country",
             R"([{"place_id":1,"lat":"-33.8567844","lon":"151.2152967","name":"Sydney Opera House",
                  "display_name":"Sydney Opera House, Bennelong Point, Sydney, Australia",
                  "address":{"road":"Bennelong Point","city":"Sydney","state":"New South Wales",
                             "country":"Australia","country_code":"au"}}])",
             -33.8567844, 151.2152967, "Sydney Opera House", "Sydney", "Australia"},
            {"a town when there is no city",
             R"([{"lat":"47.3","lon":"8.05","name":"Schloss","address":{"town":"Lenzburg","village":"V",
                  "country":"Schweiz"}}])",
             47.3, 8.05, "Schloss", "Lenzburg", "Schweiz"},
            {"a village when there is neither",
             R"([{"lat":"52","lon":"-1.5","name":"","address":{"village":"Upton","country":"United Kingdom"}}])", 52,
             -1.5, std::nullopt, "Upton", "United Kingdom"},
            {"the city before the town", R"([{"lat":"1","lon":"2","address":{"town":"T","city":"C","country":"X"}}])",
             1, 2, std::nullopt, "C", "X"},
            {"country only",
             R"([{"lat":"-25.27","lon":"133.77","name":"Australia","address":{"country":"Australia"}}])", -25.27,
             133.77, "Australia", std::nullopt, "Australia"},
            {"coordinates as numbers, no address", R"([{"lat":10.5,"lon":-170.25,"name":"Reef"}])", 10.5, -170.25,
             "Reef", std::nullopt, std::nullopt},
            {"only the first place counts",
             R"([{"lat":"0","lon":"0","address":{"country":"A"}},{"lat":"5","lon":"5","address":{"country":"B"}}])", 0,
             0, std::nullopt, std::nullopt, "A"},
            {"texts that are not strings are absent",
             R"([{"lat":"3","lon":"4","name":7,"address":{"city":null,"town":["x"],"country":"Z"}}])", 3, 4,
             std::nullopt, std::nullopt, "Z"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        server.setReply("GET", kSearchPath, jsonReply(c.body));
        const Answer answer = searchFor(QStringLiteral("somewhere"));
        // The lines below dereference the place, so the test has to end here if there is none; the
        // rows after it are then not run.
        ASSERT_TRUE(answer.place) << answer.reason.toStdString();
        EXPECT_TRUE(answer.reason.isEmpty());
        EXPECT_DOUBLE_EQ(answer.place->latitude, c.latitude);
        EXPECT_DOUBLE_EQ(answer.place->longitude, c.longitude);
        // None of the replies carries a height, and the place then has 0.
        EXPECT_EQ(answer.place->elevation, 0.0);
        // Optionals are compared, not their texts: an empty string in place of an absent name
        // would fail.
        EXPECT_EQ(answer.place->name, c.name);
        EXPECT_EQ(answer.place->locality, c.locality);
        EXPECT_EQ(answer.place->country, c.country);
        EXPECT_TRUE(onGuiThread);
    }
}

// Each row spoils one thing and must give an answer with a reason but no place. The limits are
// tried just outside: 90.5 for the latitude, -180.1 for the longitude. "nan" and "inf" are there
// because a number parser may accept them, so parsing alone does not rule them out. In the row
// that starts with 5, a usable second element does not stand in for the first. The oversized reply
// is padded with leading blanks, which JSON allows, so its size is what rules it out.
TEST_F(GeocoderSearch, RepliesWithoutAUsablePlaceAreNotFound)
{
    const struct
    {
        const char *what;
        Reply reply;
    } cases[] = {
            {"not JSON", Reply::ok("<html><body>Bad Gateway</body></html>", "text/html")},
            {"empty body", jsonReply("")},
            {"empty array", jsonReply("[]")},
            {"an error object", jsonReply(R"({"error":"Unable to geocode"})")},
            {"a JSON number", jsonReply("42")},
            {"first element not an object", jsonReply(R"([5, {"lat":"1","lon":"2"}])")},
            {"non-numeric latitude", jsonReply(R"([{"lat":"abc","lon":"2.35","address":{"country":"F"}}])")},
            {"latitude with trailing text", jsonReply(R"([{"lat":"48.8x","lon":"2.35"}])")},
            {"longitude missing", jsonReply(R"([{"lat":"48.85","address":{"country":"F"}}])")},
            {"latitude null", jsonReply(R"([{"lat":null,"lon":"2"}])")},
            {"latitude not finite", jsonReply(R"([{"lat":"nan","lon":"2"}])")},
            {"longitude infinite", jsonReply(R"([{"lat":"1","lon":"inf"}])")},
            {"latitude beyond the pole", jsonReply(R"([{"lat":"90.5","lon":"2"}])")},
            {"longitude beyond 180", jsonReply(R"([{"lat":"1","lon":"-180.1"}])")},
            {"truncated JSON", jsonReply(R"([{"lat":"1","lon":"2","address":{"country":"F")")},
            // A valid list of places behind an HTTP error status is not taken.
            {"HTTP 500", Reply::withStatus(500, R"([{"lat":"1","lon":"2"}])")},
            {"HTTP 403", Reply::withStatus(403, "blocked")},
            // More than any place takes: not read to its end, even though it would parse.
            {"too large", jsonReply(QByteArray(geocoder::maximumReplyBytes + 16, ' ') + R"([{"lat":"1","lon":"2"}])")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        server.setReply("GET", kSearchPath, c.reply);
        const Answer answer = searchFor(QStringLiteral("nowhere"));
        EXPECT_FALSE(answer.place);
        EXPECT_FALSE(answer.reason.isEmpty());
        EXPECT_TRUE(answer.description().startsWith(QStringLiteral("none: "))) << answer.description().toStdString();
        EXPECT_TRUE(onGuiThread);
    }
}

TEST_F(GeocoderSearch, NoAnswerFromTheServiceIsNotFound)
{
    // Read from a new object, since the first row below shortens the time-out of the fixture's
    // geocoder.
    EXPECT_EQ(NominatimGeocoder().transferTimeout(), 10000) << "the default transfer time-out";
    const struct
    {
        const char *what;
        // Run just before the row's search. What it changes stays changed for the rows after it:
        // the 500 ms time-out remains set, and the row that stops the server from listening has to
        // come last.
        std::function<void()> arrange;
        int requests; // that reach the server
    } cases[] = {
            // Accepts and never answers: the transfer time-out ends it (shortened for the test).
            {"never answers",
             [this] {
                 geocoder.setTransferTimeout(500);
                 server.setReply("GET", kSearchPath, Reply::neverAnswer());
             },
             1},
            {"closes at once", [this] { server.setReply("GET", kSearchPath, Reply::closeAtOnce()); }, 1},
            {"a broken status line",
             [this] { server.setReply("GET", kSearchPath, Reply::raw("HTTP/1.1 banana\r\n\r\n")); }, 1},
            {"refuses", [this] { server.stopListening(); }, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // The server counts over the whole test, so each row looks at the difference from here.
        const int requestsBefore = server.requestCount();
        c.arrange();
        const Answer answer = searchFor(QStringLiteral("Paris"));
        EXPECT_FALSE(answer.place);
        EXPECT_FALSE(answer.reason.isEmpty());
        // Qt may send a request again on a connection closed without an answer.
        if (c.requests == 0) {
            EXPECT_EQ(server.requestCount(), requestsBefore);
        } else {
            // A lower bound: a request that Qt sends twice gives a difference of 2 where the row
            // says 1.
            EXPECT_GE(server.requestCount() - requestsBefore, c.requests);
        }
        EXPECT_TRUE(onGuiThread);
    }
}

TEST_F(GeocoderSearch, TheTypedTextArrivesAsOneParameterWithTheFixedOnes)
{
    // An empty list ends each search quickly without a place. The answers are ignored here; the
    // test looks at the requests.
    server.setReply("GET", kSearchPath, jsonReply("[]"));
    const struct
    {
        const char *what;
        QString text;
        // The request target as sent, before any decoding. In "a&b#c+d=e" the delimiters become
        // %26, %23, %2B and %3D, so none of them can end the parameter or start another. A typed
        // "%20" becomes "%2520" and is read back as the three characters typed, not as a blank.
        QByteArray target;
    } cases[] = {
            {"delimiters of a query", QStringLiteral("a&b#c+d=e"),
             "/search?q=a%26b%23c%2Bd%3De&format=jsonv2&limit=1&addressdetails=1"},
            {"blanks, non-ASCII and reserved characters", QStringLiteral("Zürich Straße 1/2?x;y%20"),
             "/search?q=Z%C3%BCrich%20Stra%C3%9Fe%201%2F2%3Fx%3By%2520&format=jsonv2&limit=1&addressdetails=1"},
            {"an attempt to add parameters", QStringLiteral("x&format=xml&limit=50"),
             "/search?q=x%26format%3Dxml%26limit%3D50&format=jsonv2&limit=1&addressdetails=1"},
            {"blanks around the text are dropped", QStringLiteral("  Mt. Wilson~  "),
             "/search?q=Mt.%20Wilson~&format=jsonv2&limit=1&addressdetails=1"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const int before = server.requestCount();
        searchFor(c.text);
        // Has to hold before last() below, which needs a non-empty list, and it shows that the
        // request read there is this row's.
        ASSERT_EQ(server.requestCount(), before + 1);
        const testhttp::Request request = server.requests().last();
        EXPECT_EQ(request.method, "GET");
        EXPECT_EQ(request.target, c.target);
        // Read back by a query parser: one "q" holding the typed text, and the fixed parameters once each.
        const QUrlQuery query(QString::fromLatin1(request.query()));
        // QUrlQuery leaves some characters percent-encoded by default, so the typed text is
        // compared in its fully decoded form. In the row with "x&format=xml&limit=50" the whole
        // text comes back as the one "q", and "format" and "limit" keep their single fixed values.
        EXPECT_EQ(query.allQueryItemValues(QStringLiteral("q"), QUrl::FullyDecoded), QStringList{c.text.trimmed()});
        EXPECT_EQ(query.allQueryItemValues(QStringLiteral("format")), QStringList{QStringLiteral("jsonv2")});
        EXPECT_EQ(query.allQueryItemValues(QStringLiteral("limit")), QStringList{QStringLiteral("1")});
        EXPECT_EQ(query.allQueryItemValues(QStringLiteral("addressdetails")), QStringList{QStringLiteral("1")});
        // The application and its version name the client.
        EXPECT_EQ(request.header("User-Agent"), geocoder::userAgent());
        // The version macro is a string literal joined to its neighbours at compile time. The
        // blank at the end makes sure the version stops there, so a longer version that merely
        // begins the same does not pass.
        EXPECT_TRUE(request.header("User-Agent").startsWith("VELNOR-Y2/" VELNOR_SHORT_VERSION " "))
                << request.header("User-Agent").constData();
    }
}

TEST_F(GeocoderSearch, TheBaseAddressKeepsItsPathAndUnusableOnesAskNothing)
{
    server.setReply("GET", "/nominatim/search", jsonReply(R"([{"lat":"1","lon":"2"}])"));
    const QString root = server.url(QString()).toString();
    // The same base without a closing slash, with one, and with blanks around it; all three must
    // lead to "/nominatim/search", with no doubled slash.
    for (const QString &base : {root + QStringLiteral("/nominatim"), root + QStringLiteral("/nominatim/"),
                                QStringLiteral("  ") + root + QStringLiteral("/nominatim  ")}) {
        SCOPED_TRACE(base.toStdString());
        geocoder.setBaseUrl(base);
        const Answer answer = searchFor(QStringLiteral("x"));
        EXPECT_TRUE(answer.place) << answer.reason.toStdString();
        EXPECT_EQ(server.requests().last().path(), "/nominatim/search");
    }
    // Addresses that are not a web service's, and nothing to search for: answered later, on the
    // GUI thread, without a request.
    const int before = server.requestCount();
    // The first six rows have a searchable text and a base that is refused: another scheme,
    // nothing, no address at all, or one that already has a query or a fragment. The last row
    // turns this round, with a good base and a text that is blank once trimmed.
    const struct
    {
        QString base;
        QString text;
    } refused[] = {
            {QStringLiteral("ftp://127.0.0.1:%1").arg(server.port()), QStringLiteral("x")},
            {QStringLiteral("file:///etc"), QStringLiteral("x")},
            {QString(), QStringLiteral("x")},
            {QStringLiteral("not an address"), QStringLiteral("x")},
            {root + QStringLiteral("/?q=other"), QStringLiteral("x")},
            {root + QStringLiteral("#top"), QStringLiteral("x")},
            {root, QStringLiteral("   ")},
    };
    for (const auto &r : refused) {
        SCOPED_TRACE(r.base.toStdString() + " / " + r.text.toStdString());
        // An unusable base is not reported here; it shows in the answer to the next search.
        geocoder.setBaseUrl(r.base);
        const Answer answer = searchFor(r.text);
        EXPECT_FALSE(answer.place);
        EXPECT_FALSE(answer.reason.isEmpty());
        EXPECT_TRUE(onGuiThread);
    }
    // Counted after the three searches that did ask, so any request made for a refused row would
    // show.
    EXPECT_EQ(server.requestCount(), before);
    EXPECT_TRUE(NominatimGeocoder().baseUrl().startsWith(QStringLiteral("https://"))) << "the default service";
}

// Three searches are dropped in three ways: replaced while the request is out, cancelled while it
// is out, and replaced while a refusal is still queued. Their callbacks raise `dropped`, while the
// two searches made through searchFor() count in `answers`, so the two totals at the end tell them
// apart.
TEST_F(GeocoderSearch, ANewerSearchDropsTheOneOutAndCancelDropsIt)
{
    // "slow" is never answered; anything else at once.
    server.setReplyFunction("GET", kSearchPath, [](const testhttp::Request &request) {
        // The "&" after the word makes this match the text "slow" alone and not, say, "slower". It
        // relies on "q" being the first parameter of the request.
        if (request.query().startsWith("q=slow&"))
            return Reply::neverAnswer();
        return jsonReply(R"([{"lat":"1","lon":"2","address":{"country":"Fast"}}])");
    });
    // The dropped requests would end after 300 ms without data, were they still out.
    int dropped = 0;
    // Set before the search it is meant for, and put back before the next one, so that "fast" does
    // not run under the short limit.
    geocoder.setTransferTimeout(300);
    geocoder.geocodeAddress(QStringLiteral("slow"), [&](const Answer &) { ++dropped; });
    // The request has to have arrived before the next search starts; otherwise this would try the
    // replacing of a search that was not yet sent.
    ASSERT_TRUE(testsupport::waitFor([&] { return server.requestCount() == 1; }));
    geocoder.setTransferTimeout(geocoder::defaultTransferTimeoutMs);
    const Answer answer = searchFor(QStringLiteral("fast"));
    ASSERT_TRUE(answer.place);
    EXPECT_EQ(answer.place->country, QStringLiteral("Fast"));

    // Cancelled while out: no answer.
    geocoder.setTransferTimeout(300);
    geocoder.geocodeAddress(QStringLiteral("slow"), [&](const Answer &) { ++dropped; });
    // The third request: "slow", "fast" and now "slow" again.
    ASSERT_TRUE(testsupport::waitFor([&] { return server.requestCount() == 3; }));
    geocoder.cancel();
    // Checked without running the event loop, so cancel() has to take effect at once.
    EXPECT_FALSE(geocoder.isGeocoding());
    // A refusal queued for a search that a newer one replaces is dropped too.
    geocoder.geocodeAddress(QStringLiteral("   "), [&](const Answer &) { ++dropped; });
    // The last search ends by its own longer time-out, started after the dropped ones' shorter
    // ones: had any of those still been out, it would have answered first.
    geocoder.setTransferTimeout(1000);
    // Nothing runs the event loop between the blank search and this one, so the refusal is still
    // queued when this search replaces it.
    const Answer last = searchFor(QStringLiteral("slow"));
    EXPECT_FALSE(last.place);
    // The wording shows that the search ended by its time-out and not by some other failure.
    EXPECT_TRUE(last.reason.startsWith(QStringLiteral("no answer within"))) << last.reason.toStdString();
    // Lets a callback that is still queued run before the counters are read.
    QCoreApplication::processEvents();
    EXPECT_EQ(dropped, 0);
    EXPECT_EQ(answers, 2);
}

TEST_F(GeocoderSearch, ASearchStartedOnAWorkerIsAnsweredOnTheGuiThread)
{
    server.setReply("GET", kSearchPath, jsonReply(R"([{"lat":"-31.27","lon":"149.06","name":"Siding Spring"}])"));
    // Atomic because the callback may run on another thread than the one that waits. `answered` is
    // set last, so once the wait sees it, `name` and `onGui` are written as well.
    std::atomic<bool> answered{false};
    std::atomic<bool> onGui{false};
    std::optional<QString> name;
    // The worker is joined right after it starts the search and has no Qt event loop, so the
    // answer cannot come by way of that thread.
    std::thread([&] {
        geocoder.geocodeAddress(QStringLiteral("Siding Spring"), [&](const Answer &a) {
            onGui = QThread::currentThread() == QCoreApplication::instance()->thread();
            name = a.place ? a.place->name : std::nullopt;
            answered = true;
        });
    }).join();
    ASSERT_TRUE(testsupport::waitFor([&] { return answered.load(); }, std::chrono::seconds(30)));
    EXPECT_TRUE(onGui);
    EXPECT_EQ(name, QStringLiteral("Siding Spring"));
}

TEST_F(GeocoderSearch, AGeocoderDeletedWithASearchOutNeverAnswers)
{
    server.setReply("GET", kSearchPath, Reply::neverAnswer());
    // Declared outside the block below, so it is still valid if a callback runs after both
    // geocoders are gone.
    int called = 0;
    {
        // One with its request out, one with its refusal queued.
        NominatimGeocoder asking(server.url(QString()).toString());
        // Shorter than the 1000 ms of the search made after the block, so this request's limit
        // would run out while that search is still waiting.
        asking.setTransferTimeout(300);
        asking.geocodeAddress(QStringLiteral("x"), [&](const Answer &) { ++called; });
        // Makes sure the request is out when its geocoder is destroyed. The refusal below is
        // queued after this wait, and the event loop does not run again before the block ends.
        ASSERT_TRUE(testsupport::waitFor([&] { return server.requestCount() == 1; }));
        NominatimGeocoder refusing(server.url(QString()).toString());
        refusing.geocodeAddress(QStringLiteral(" "), [&](const Answer &) { ++called; });
    }
    // Whatever was out or queued is gone with them; a search of another geocoder runs on, past the
    // time-out the deleted one's request had.
    geocoder.setTransferTimeout(1000);
    // The server does not answer this search either, so it keeps the event loop running until its
    // own time-out, long enough for a leftover callback to show itself.
    EXPECT_FALSE(searchFor(QStringLiteral("y")).place);
    EXPECT_EQ(called, 0);
}

TEST(GeocoderAnswer, DescriptionNamesThePlaceOrWhyThereIsNone)
{
    // The values stand in the order latitude, longitude, elevation, name, locality, country.
    geocoder::Place full{
            -33.868611, 151.209444, 0, QStringLiteral("Opera"), QStringLiteral("Sydney"), QStringLiteral("Australia")};
    // Coordinates are written with their sign and six decimals, so 151.209444 becomes
    // "+151.209444".
    EXPECT_EQ((Answer{full, {}}).description(),
              QStringLiteral("Opera, Sydney, Australia @ <-33.868611,+151.209444> 0 m"));
    geocoder::Place bare{1, -2, 0, std::nullopt, std::nullopt, std::nullopt};
    // Absent texts leave neither commas nor a leading blank: the description starts at the "@".
    EXPECT_EQ((Answer{bare, {}}).description(), QStringLiteral("@ <+1.000000,-2.000000> 0 m"));
    EXPECT_EQ((Answer{std::nullopt, QStringLiteral("no place found")}).description(),
              QStringLiteral("none: no place found"));
}

} // namespace
