// The object search against a loopback server standing for SIMBAD's script service ("simbadURL"
// points at it): the request as it arrives, replies in SIMBAD's shape, transport failures, the log
// lines at each library log level, and the menu filled while it is open.

#include "panels/mount/skymap/ObjectSearch.h"

#include "bus/Colors.h"
#include "bus/Settings.h"
#include "tests/panels/mount/skymap/SimbadReplies.h"
#include "tests/support/LoopbackHttpServer.h"
#include "tests/support/QStringPrinter.h"
#include "tests/support/TestSupport.h"

#include <velnor.h>
#include <velnorcat.h>

#include <QAction>
#include <QLineEdit>
#include <QMenu>
#include <QUrlQuery>

#include <gtest/gtest.h>

using objectsearch::SearchResult;
using testhttp::LoopbackHttpServer;
using testhttp::Reply;

namespace {

// Replies are registered on the loopback server under this path, and
// TypedTextArrivesAsOneQueryLine compares it with the path of the request that arrives.
const QByteArray kSimbadPath = "/simbad/sim-script";

// One call of the search's log callback. Text and colour are kept together so that a test can
// check both, in the order they were logged.
struct LoggedLine
{
    QString text;
    QColor color;
};

// A search field and its search, "simbadURL" pointing at the loopback server, the log recorded.
class SimbadSearch : public ::testing::Test
{
protected:
    // The server member is already constructed here, so its address can go into the settings
    // before a search reads it. setField also connects the field's return, which is why the tests
    // can start a search by emitting returnPressed.
    SimbadSearch()
    {
        defaults().setObject(QStringLiteral("simbadURL"), server.url(QString()).toString());
        field.move(100, 100);
        // Keeps the menu closed while it is filled. Only the pop-up test turns this on again.
        search.popUpMenu = false;
        search.setField(&field);
        search.log = [this](const QString &text, const QColor &color) {
            logged.append({text, color});
        };
        // Counts ended requests rather than setting a flag, so that one test can run several
        // searches and still tell their ends apart.
        QObject::connect(&search, &ObjectSearch::simbadFinished, [this] { ++finished; });
    }
    // The setting and the library's log level outlive the fixture, so both are put back. The log
    // test, for example, ends at level 3, which would otherwise carry over into the next test.
    ~SimbadSearch() override
    {
        defaults().removeObject(QStringLiteral("simbadURL"));
        velnor_set_log_level(0);
    }

    // Types `text`, presses return and waits until the SIMBAD request has ended.
    void searchFor(const QString &text)
    {
        // Taken before the return is pressed, so that only the end of this search satisfies the
        // wait below. The text needs at least 4 bytes in UTF-8, as "M 31" has, because a shorter
        // one is searched locally only and the pending check fails.
        const int before = finished;
        field.setText(text);
        emit field.returnPressed();
        ASSERT_TRUE(search.simbadPending());
        EXPECT_FALSE(field.isEnabled()) << "disabled while the request is out";
        // The limit must stay above the request's own 10 s time-out, or the case of a server that
        // never answers would fail here before the search gives up.
        ASSERT_TRUE(testsupport::waitFor([&] { return finished > before; }, std::chrono::seconds(30)));
        EXPECT_FALSE(search.simbadPending());
        EXPECT_TRUE(field.isEnabled()) << "enabled again whatever the outcome";
    }

    // Header items are included, and an ampersand appears doubled, as the menu needs it to show
    // one. Expected lists must be written that way, whereas result titles keep a single one.
    QStringList menuTexts() const
    {
        QStringList texts;
        for (const QAction *action : search.menu()->actions())
            texts.append(action->text());
        return texts;
    }

    // Serves the failure messages, where the colours are not needed.
    QStringList loggedTexts() const
    {
        QStringList texts;
        for (const LoggedLine &line : logged)
            texts.append(line.text);
        return texts;
    }

    // results() holds local and SIMBAD hits in one list. This keeps the SIMBAD ones in the order
    // of the reply.
    QList<SearchResult> simbadResults() const
    {
        QList<SearchResult> results;
        for (const SearchResult &result : search.results()) {
            if (result.source == SearchResult::Source::Simbad)
                results.append(result);
        }
        return results;
    }

    // The script that the server was sent, as SIMBAD decodes it.
    QString receivedScript(qsizetype index = 0) const
    {
        // The query holds escapes such as %0A and %20, and full decoding turns them back into the
        // line break and blanks of the script. The index counts the requests in order of arrival.
        const QUrlQuery query(QString::fromLatin1(server.requests().at(index).query()));
        return query.queryItemValue(QStringLiteral("script"), QUrl::FullyDecoded);
    }

    // Members are destroyed in reverse order, so the search goes before the field it points to and
    // the server it talks to. Keep the search declared after both.
    LoopbackHttpServer server;
    QLineEdit field;
    ObjectSearch search;
    QList<LoggedLine> logged;
    int finished = 0;
};

TEST_F(SimbadSearch, SendsTheEncodedScriptAndListsTheObjectAfterTheLocalHits)
{
    server.setReply("GET", kSimbadPath, Reply::ok(kM31Reply));
    // The name holds both spellings because a blank stops "M 31" from being read as a catalogue
    // number. It is matched as typed, so each of the two searches below has its local hit.
    auto andromedaCloud =
            std::make_shared<MapEntry>(0, 1, 2, 1, 2, 5.0f, 0.0f, QStringLiteral("M31 and M 31 cloud & co"));
    search.setCatalogues({}, {andromedaCloud});

    // "M31" is 3 bytes: searched locally only.
    field.setText(QStringLiteral("M31"));
    emit field.returnPressed();
    EXPECT_FALSE(search.simbadPending());
    EXPECT_EQ(menuTexts(), QStringList({"-- LOCAL --", "M31 and M 31 cloud && co"}));

    searchFor(QStringLiteral("M 31"));
    // Two searches have run by now, and a single request shows that the 3-byte one was not sent.
    ASSERT_EQ(server.requestCount(), 1);
    const testhttp::Request request = server.requests().at(0);
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.target, QByteArray(kSimbadTargetBeforeText) + "M%2031");
    EXPECT_TRUE(request.body.isEmpty());
    // Never answered from a cache.
    EXPECT_EQ(request.header("Cache-Control"), "no-cache");

    EXPECT_EQ(menuTexts(), QStringList({"-- LOCAL --", "M31 and M 31 cloud && co", "-- SIMBAD --",
                                        "M  31, NGC   224, Andromeda Galaxy"}));
    const QList<SearchResult> results = simbadResults();
    ASSERT_EQ(results.size(), 1);
    const MapEntry &m31 = *results.at(0).entry;
    EXPECT_EQ(m31.name, QStringLiteral("M  31, NGC   224, Andromeda Galaxy"));
    EXPECT_NEAR(m31.j2kRA, 0.71231389, 1e-8);
    EXPECT_DOUBLE_EQ(m31.j2kDec, 41.26875);
    EXPECT_FLOAT_EQ(m31.mag, 3.44f);
    // The larger axis of 199.53 arc minutes is kept in degrees: 199.53 / 60 = 3.3255, shown as
    // 3.33.
    EXPECT_EQ(QString::asprintf("%.2f", double(m31.diameter)), QStringLiteral("3.33"));
    // Compares shared pointers, so the menu item must carry the very entry that is in the results,
    // not an equal copy.
    EXPECT_EQ(search.menu()->actions().constLast()->data().value<MapEntryPtr>(), results.at(0).entry);
    EXPECT_TRUE(logged.isEmpty()) << loggedTexts().join(u'|').toStdString();
}

// A line break in the typed text would start a further script command, so the breaks are removed
// and the rest joined to the one query line. The reply is empty because only the request matters
// here.
TEST_F(SimbadSearch, TypedTextArrivesAsOneQueryLine)
{
    server.setReply("GET", kSimbadPath, Reply::ok(""));
    const struct
    {
        const char *typed;
        const char *queryLine;
    } cases[] = {
            {"A&B+C#D", "query id A&B+C#D"},
            {"M31\nformat object \"%MAIN_ID\"\nquery id M32", "query id M31format object \"%MAIN_ID\"query id M32"},
            {"Barnard's Star", "query id Barnard's Star"},
            {"α Cen", "query id α Cen"},
    };
    qsizetype index = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.typed);
        searchFor(QString::fromUtf8(c.typed));
        ASSERT_EQ(server.requestCount(), index + 1);
        const testhttp::Request request = server.requests().at(index);
        EXPECT_EQ(request.path(), kSimbadPath);
        // The query is the one parameter, and its script has the format line and one query line.
        EXPECT_TRUE(request.query().startsWith("script=")) << request.query().constData();
        // Unescaped, a typed "&" would start a second parameter and "#" would cut the rest off as
        // a fragment. Only the equals sign after "script" may appear bare.
        EXPECT_EQ(request.query().count('='), 1);
        EXPECT_FALSE(request.query().contains('&'));
        EXPECT_FALSE(request.query().contains('+'));
        EXPECT_FALSE(request.query().contains('#'));
        // The format line contains backslash and n as two characters, which do not split it. The
        // only real line break is the one before "query id", hence two lines.
        const QStringList lines = receivedScript(index).split(u'\n');
        ASSERT_EQ(lines.size(), 2);
        EXPECT_TRUE(lines.at(0).startsWith(QStringLiteral("format object \"BEGIN\\nRA ")));
        EXPECT_EQ(lines.at(1), QString::fromUtf8(c.queryLine));
        ++index;
    }
}

TEST_F(SimbadSearch, ReadsEachObjectOfACrlfReplyWithItsOwnProperMotion)
{
    QByteArray crlf(kSiriusThenVegaReply);
    // Every line now ends in CR LF, so a CR left in place would show up in the titles compared
    // below.
    crlf.replace("\n", "\r\n");
    server.setReply("GET", kSimbadPath, Reply::ok(crlf));
    auto sirius = std::make_shared<MapEntry>(32349, 6.75, -16.7, 6.75, -16.7, -1.46f, 0.0f, QStringLiteral("Sirius"));
    search.setCatalogues({sirius}, {});

    // With a blank after "HIP" nothing is found locally, and SIMBAD is asked.
    searchFor(QStringLiteral("HIP 32349"));
    ASSERT_EQ(server.requestCount(), 1);
    EXPECT_TRUE(server.requests().at(0).target.endsWith("%0Aquery%20id%20HIP%2032349"));
    EXPECT_EQ(search.results().size(), 2) << "no local hit";

    const QList<SearchResult> results = simbadResults();
    ASSERT_EQ(results.size(), 2);
    EXPECT_EQ(results.at(0).title, QStringLiteral("Sirius, Dog Star"));
    EXPECT_EQ(results.at(0).entry->id, 32349);
    EXPECT_EQ(results.at(1).title, QStringLiteral("* alf Lyr, Vega"));
    EXPECT_EQ(results.at(1).entry->id, 91262);
    // The expected place is Vega's own J2000 position converted with zero proper motion. Had
    // Sirius's values been carried over to the next object, the result would miss the tolerance.
    double ra = results.at(1).entry->j2kRA, dec = results.at(1).entry->j2kDec;
    velnorcat_j2k_to_jnow_pm(&ra, &dec, 0, 0);
    EXPECT_NEAR(results.at(1).entry->ra, ra, 1e-9) << "Vega takes no proper motion of Sirius";
    EXPECT_NEAR(results.at(1).entry->dec, dec, 1e-9);
}

TEST_F(SimbadSearch, RepliesWithoutObjectsGiveNoResultAndNoError)
{
    // An HTTP error status counts as an answer here: its body gives no objects, and no failure
    // line is logged. The name with the bad byte is split into two literals because "d" and "e"
    // are hex digits and would be read as part of the escape.
    const struct
    {
        const char *what;
        Reply reply;
    } cases[] = {
            {"an empty reply", Reply::ok("")},
            {"no END", Reply::ok("BEGIN\nRA 10.68\nDEC 41.27\nID M  31\n")},
            {"not UTF-8", Reply::ok("ID M  31\nNAME Androm\xe8"
                                    "de\nEND\n")},
            {"an error page", Reply::withStatus(500, "<html><body>Internal error</body></html>")},
            {"not found", Reply::withStatus(404)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        server.setReply("GET", kSimbadPath, c.reply);
        searchFor(QStringLiteral("M 31 x"));
        EXPECT_TRUE(simbadResults().isEmpty());
        EXPECT_EQ(menuTexts(), QStringList({"-- LOCAL --", "-- SIMBAD --"}));
        EXPECT_TRUE(logged.isEmpty()) << loggedTexts().join(u'|').toStdString();
    }
}

TEST_F(SimbadSearch, AServiceThatDoesNotAnswerEndsInTheFailureLine)
{
    auto vega = std::make_shared<MapEntry>(91262, 18.6, 38.8, 18.6, 38.8, 0.03f, 0.0f, QStringLiteral("α Lyr, Vega"));
    search.setCatalogues({vega}, {});
    const struct
    {
        const char *what;
        // Run just before the search. The refusing case has to stay last, since the server does
        // not listen again afterwards.
        std::function<void()> arrange;
        int requests; // that reach the server
    } cases[] = {
            // Accepts and never answers: the request's 10 s time-out ends it.
            {"never answers", [this] { server.setReply("GET", kSimbadPath, Reply::neverAnswer()); }, 1},
            {"closes at once", [this] { server.setReply("GET", kSimbadPath, Reply::closeAtOnce()); }, 1},
            {"refuses", [this] { server.stopListening(); }, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        logged.clear();
        const int requestsBefore = server.requestCount();
        c.arrange();
        searchFor(QStringLiteral("vega"));
        // A lower bound, so a request sent again after a closed connection does not fail the case.
        EXPECT_GE(server.requestCount() - requestsBefore, c.requests);
        ASSERT_EQ(logged.size(), 1);
        EXPECT_EQ(logged.at(0).text, QStringLiteral("Failed to connect to SIMBAD..."));
        EXPECT_EQ(logged.at(0).color, systemRedColor());
        // The local hit stays.
        EXPECT_EQ(menuTexts(), QStringList({"-- LOCAL --", "HIP91262, α Lyr, Vega", "-- SIMBAD --"}));
    }
}

TEST_F(SimbadSearch, LogsAtLibraryLevelsExactlyOneAndTwo)
{
    // Two objects, one of them with a CR. Level 1 therefore logs the waiting line and two
    // processed lines; level 2 logs four lines without the CR, plus the empty one after the last
    // line break.
    const QByteArray reply = "ID A\nEND\nID B\r\nEND\n";
    server.setReply("GET", kSimbadPath, Reply::ok(reply));
    const QColor orange = systemOrangeColor();
    const QColor text = controlTextColor();
    const struct
    {
        int level;
        QList<QPair<QString, QColor>> expected;
    } cases[] = {
            {0, {}},
            {1,
             {{"Waiting for SIMBAD response...", orange},
              {"Processed SIMBAD response", orange},
              {"Processed SIMBAD response", orange}}},
            {2, {{"ID A", text}, {"END", text}, {"ID B", text}, {"END", text}, {"", text}}},
            {3, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.level);
        // Set before the search, because the waiting line is logged while the request is still
        // out. Level 3 expects nothing, so the levels are matched exactly and not as a minimum.
        velnor_set_log_level(c.level);
        logged.clear();
        searchFor(QStringLiteral("Alpha"));
        QList<QPair<QString, QColor>> got;
        for (const LoggedLine &line : logged)
            got.append({line.text, line.color});
        EXPECT_EQ(got, c.expected) << loggedTexts().join(u'|').toStdString();
        EXPECT_EQ(simbadResults().size(), 2);
    }
}

// The return must come back while the menu is open, so the menu may not block. The SIMBAD header
// is there from the start, and the reply adds its item to the same open menu.
TEST_F(SimbadSearch, TheMenuPopsUpAtOnceAndTakesTheResultsWhileOpen)
{
    server.setReply("GET", kSimbadPath, Reply::ok(kM31Reply));
    search.popUpMenu = true;
    field.show();
    field.setText(QStringLiteral("Andromeda"));
    emit field.returnPressed();

    // Back from the search with the request out and the menu open without a chosen item.
    ASSERT_TRUE(search.simbadPending());
    QMenu *menu = search.menu();
    EXPECT_TRUE(menu->isVisible());
    EXPECT_EQ(menu->activeAction(), nullptr);
    EXPECT_EQ(menu->geometry().topLeft(), field.mapToGlobal(QPoint(30, 30)));
    EXPECT_EQ(menuTexts(), QStringList({"-- LOCAL --", "-- SIMBAD --"}));

    ASSERT_TRUE(testsupport::waitFor([&] { return finished == 1; }));
    EXPECT_TRUE(menu->isVisible());
    EXPECT_EQ(menuTexts(), QStringList({"-- LOCAL --", "-- SIMBAD --", "M  31, NGC   224, Andromeda Galaxy"}));
    // Closes the popup before the fixture takes down the field and the search.
    menu->hide();
}

TEST_F(SimbadSearch, ANewSearchDropsTheRequestStillOut)
{
    // One reply for each request in turn: the two dropped searches get no answer and the third
    // gets the object.
    server.setReplies("GET", kSimbadPath, {Reply::neverAnswer(), Reply::neverAnswer(), Reply::ok(kM31Reply)});
    field.setText(QStringLiteral("slow one"));
    search.search();
    ASSERT_TRUE(search.simbadPending());
    // Waits for the request to arrive before it is dropped, so that it uses up its own reply and
    // the later requests keep theirs.
    ASSERT_TRUE(testsupport::waitFor([&] { return server.requestCount() == 1; }));

    // A short text drops the request too and leaves the field enabled.
    field.setText(QStringLiteral("ab"));
    search.search();
    EXPECT_FALSE(search.simbadPending());
    EXPECT_TRUE(field.isEnabled());
    EXPECT_EQ(menuTexts(), QStringList({"-- LOCAL --"}));

    field.setText(QStringLiteral("slow two"));
    search.search();
    ASSERT_TRUE(search.simbadPending());
    ASSERT_TRUE(testsupport::waitFor([&] { return server.requestCount() == 2; }));
    searchFor(QStringLiteral("Andromeda"));
    // Three requests went out but only the last reports its end. A dropped request neither emits
    // simbadFinished nor, as the empty log shows, leaves a failure line.
    EXPECT_EQ(finished, 1);
    EXPECT_EQ(menuTexts(), QStringList({"-- LOCAL --", "-- SIMBAD --", "M  31, NGC   224, Andromeda Galaxy"}));
    EXPECT_TRUE(logged.isEmpty()) << loggedTexts().join(u'|').toStdString();
}

} // namespace
