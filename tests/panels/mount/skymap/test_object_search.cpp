// The object search without the network: the key normalisation, the local search over the
// catalogue's real stars, deep-sky objects and bodies, the script and its encoding, the reply parser
// on replies in SIMBAD's shape and damaged ones, and the menu as the search fills it.

#include "panels/mount/skymap/ObjectSearch.h"

#include "panels/mount/skymap/MapView.h"
#include "panels/mount/skymap/MapViewDelegate.h"

#include "bus/Settings.h"
#include "tests/panels/mount/skymap/SimbadReplies.h"
#include "tests/support/QStringPrinter.h"
#include "tests/support/TestSupport.h"

#include <velnorcat.h>

#include <QAction>
#include <QLineEdit>
#include <QMenu>
#include <QUrlQuery>

#include <gtest/gtest.h>

#include <cmath>

using objectsearch::SearchResult;

namespace {

// A map as the application makes it, its bodies placed by a first refresh for a site.
class MapOfTheSky
{
public:
    MapOfTheSky()
    {
        map.refreshMap(48.2, 16.4, 200);
        EXPECT_TRUE(testsupport::waitFor([this] { return map.refreshesFinished() > 0; }));
    }
    MapView map;
};

QStringList titlesOf(const QList<SearchResult> &results)
{
    QStringList titles;
    for (const SearchResult &result : results)
        titles.append(result.title);
    return titles;
}

TEST(ObjectSearchKey, NormalisesCatalogueNumbersAfterTheirPrefix)
{
    const struct
    {
        const char *upper;
        const char *key;
    } cases[] = {
            {"NGC0224", "NGC224"}, // leading zeros vanish
            {"M+031", "M31"},      // and so does a plus sign
            {"IC0434", "IC434"},
            {"M31", "M31"},
            {"M 31", "M 31"}, // a blank: not a number, kept as typed
            {"MARS", "MARS"}, // letters after M: a name
            {"ICE", "ICE"},
            {"NGC", "NGC"},
            {"M", "M"},
            {"M99999999999999999999", "M99999999999999999999"}, // beyond 64 bits: kept
            {"SIRIUS", "SIRIUS"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(objectsearch::searchKey(QString::fromUtf8(c.upper)), QString::fromUtf8(c.key)) << c.upper;
}

TEST(ObjectSearchLocal, FindsTheCataloguesObjectsByNumberAndName)
{
    const MapOfTheSky sky;
    const struct
    {
        const MapEntryList &stars;
        const MapEntryList &dsos;
        const MapEntryList &bodies;
    } lists{sky.map.stars(), sky.map.dsos(), sky.map.solarsys()};
    ASSERT_GT(lists.stars.size(), 100000u);
    ASSERT_FALSE(lists.bodies.empty());
    const objectsearch::LocalSearchIndex index(lists.stars, lists.dsos);

    struct Case
    {
        const char *typed;
        QStringList expected; // the titles in order; empty: no local hit
    };
    const Case exactCases[] = {
            {"hip32349", {QStringLiteral("HIP32349, α CMa, Sirius")}},
            {"HIP+32349", {QStringLiteral("HIP32349, α CMa, Sirius")}},
            {"HIP 32349", {}}, // a blank: no number, and no name is matched after "HIP"
            {"HIP32349x", {}},
            {"HIP", {}},
            {"hip0", {}},
            {"", {}},
    };
    for (const Case &c : exactCases) {
        SCOPED_TRACE(c.typed);
        EXPECT_EQ(titlesOf(index.search(QString::fromUtf8(c.typed), lists.bodies)), c.expected);
    }

    // A body is found by its name, after the stars whose names hold it.
    const QList<SearchResult> mars = index.search(QStringLiteral("mars"), lists.bodies);
    ASSERT_FALSE(mars.isEmpty());
    EXPECT_EQ(mars.last().title, QStringLiteral("Mars"));
    EXPECT_EQ(mars.last().entry->id, 4);
    for (const SearchResult &hit : mars)
        EXPECT_TRUE(hit.title.toUpper().contains(QStringLiteral("MARS"))) << hit.title.toStdString();

    // A catalogue number is searched for without its zeros; every hit contains the key.
    const QStringList andromeda = titlesOf(index.search(QStringLiteral("ngc0224"), lists.bodies));
    ASSERT_FALSE(andromeda.isEmpty());
    EXPECT_TRUE(andromeda.contains(QStringLiteral("NGC224, M31, Andromeda Galaxy")))
            << andromeda.join(u'|').toStdString();
    for (const QString &title : andromeda)
        EXPECT_TRUE(title.toUpper().contains(QStringLiteral("NGC224"))) << title.toStdString();

    // "m 31" is searched for as typed: no catalogue name holds "M 31".
    EXPECT_TRUE(index.search(QStringLiteral("m 31"), lists.bodies).isEmpty());

    // Names are matched without case, stars first, then deep-sky objects, each in list order.
    const QList<SearchResult> sirius = index.search(QStringLiteral("sirius"), lists.bodies);
    ASSERT_FALSE(sirius.isEmpty());
    EXPECT_EQ(sirius.first().title, QStringLiteral("HIP32349, α CMa, Sirius"));
    EXPECT_EQ(sirius.first().entry->id, 32349);
    EXPECT_EQ(sirius.first().entry,
              lists.stars.at(std::distance(lists.stars.begin(),
                                           std::find_if(lists.stars.begin(), lists.stars.end(),
                                                        [](const MapEntryPtr &star) { return star->id == 32349; }))))
            << "the hit is the map's own entry, shared";
    // Greek letters are upper-cased like any other.
    EXPECT_EQ(titlesOf(index.search(QStringLiteral("α cma"), lists.bodies)).value(0),
              QStringLiteral("HIP32349, α CMa, Sirius"));
}

TEST(ObjectSearchLocal, ListsInListOrderWithoutRankingOrDeDuplication)
{
    auto star = [](qint32 id, const char *name) {
        return std::make_shared<MapEntry>(id, 1, 2, 1, 2, 3.0f, 0.0f,
                                          name ? std::optional<QString>(QString::fromUtf8(name)) : std::nullopt);
    };
    const MapEntryList stars = {star(7, "Vega Minor"), star(5, nullptr), star(5, "second five"), star(9, "vega")};
    const MapEntryList dsos = {star(0, "NGC1, Vega cloud"), star(0, "NGC10")};
    const MapEntryList bodies = {star(4, "Vegarion")};

    EXPECT_EQ(titlesOf(objectsearch::searchLocally(QStringLiteral("vega"), stars, dsos, bodies)),
              QStringList({"HIP7, Vega Minor", "HIP9, vega", "NGC1, Vega cloud", "Vegarion"}));
    // Only the first star of a number is listed, with or without a name.
    EXPECT_EQ(titlesOf(objectsearch::searchLocally(QStringLiteral("hip5"), stars, dsos, bodies)),
              QStringList({"HIP5"}));
    // "NGC01" searches "NGC1", which "NGC10" contains too.
    EXPECT_EQ(titlesOf(objectsearch::searchLocally(QStringLiteral("ngc01"), stars, dsos, bodies)),
              QStringList({"NGC1, Vega cloud", "NGC10"}));
}

// The script as SIMBAD's script service reads it, from the request's query.
QString scriptOf(const QUrl &url)
{
    return QUrlQuery(url).queryItemValue(QStringLiteral("script"), QUrl::FullyDecoded);
}

TEST(ObjectSearchRequest, EncodesEveryByteButTheUnreservedOnes)
{
    const QByteArray golden = QByteArray(kSimbadTargetBeforeText) + "M31";
    const QUrl url =
            objectsearch::simbadRequestUrl(QStringLiteral("https://simbad.example.org"), QStringLiteral("M31"));
    ASSERT_TRUE(url.isValid());
    EXPECT_EQ(url.toEncoded(), "https://simbad.example.org" + golden);
    // A trailing slash of the address is not doubled.
    EXPECT_EQ(objectsearch::simbadRequestUrl(QStringLiteral("http://127.0.0.1:8/"), QStringLiteral("M31")).toEncoded(),
              "http://127.0.0.1:8" + golden);
    // The fixed part is 248 characters before the typed text.
    EXPECT_EQ(objectsearch::simbadScript(QStringLiteral("M31")).size(), 248 + 3);

    const struct
    {
        const char *typed;
        const char *queryLine;
    } cases[] = {
            {"A&B+C#D", "query id A&B+C#D"},
            {"M31\nformat object \"%MAIN_ID\"", "query id M31format object \"%MAIN_ID\""},
            {"M\r\n31\r", "query id M31"},
            {"  alf CMa ", "query id   alf CMa "}, // no trimming
            {"α Cen=?;%", "query id α Cen=?;%"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.typed);
        const QUrl typed =
                objectsearch::simbadRequestUrl(QStringLiteral("http://127.0.0.1:8"), QString::fromUtf8(c.typed));
        ASSERT_TRUE(typed.isValid());
        // One parameter, whose script has exactly the two lines.
        EXPECT_EQ(QUrlQuery(typed).queryItems().size(), 1);
        const QStringList lines = scriptOf(typed).split(u'\n');
        ASSERT_EQ(lines.size(), 2);
        EXPECT_EQ(lines.at(1), QString::fromUtf8(c.queryLine));
        // Nothing but unreserved characters and escapes after "script=".
        const QByteArray encoded = typed.toEncoded();
        const QByteArray value = encoded.mid(encoded.indexOf("script=") + 7);
        for (const char ch : value)
            EXPECT_TRUE(std::isalnum(uchar(ch)) || QByteArray("-._~%").contains(ch)) << ch;
    }

    // An address that does not make a web address sends nothing.
    EXPECT_FALSE(objectsearch::simbadRequestUrl(QStringLiteral("not an address"), QStringLiteral("M31")).isValid());
    EXPECT_FALSE(objectsearch::simbadRequestUrl(QStringLiteral("ftp://host"), QStringLiteral("M31")).isValid());
}

// Places of date are computed for the current time: two conversions a moment apart differ by far
// less than this (degrees or hours), a proper motion of a few hundred mas/yr by far more.
constexpr double kOfDateTolerance = 1e-9;

TEST(ObjectSearchReply, ReadsAnObjectInSimbadsShape)
{
    const std::vector<MapEntryPtr> results = objectsearch::parseSimbadReply(kM31Reply);
    ASSERT_EQ(results.size(), 1u);
    const MapEntry &m31 = *results.at(0);
    EXPECT_EQ(m31.name, QStringLiteral("M  31, NGC   224, Andromeda Galaxy"));
    EXPECT_EQ(m31.id, 0);
    EXPECT_NEAR(m31.j2kRA, 0.71231389, 1e-8);
    EXPECT_DOUBLE_EQ(m31.j2kDec, 41.26875);
    EXPECT_FLOAT_EQ(m31.mag, 3.44f);
    // The larger axis in degrees, as every catalogue size.
    EXPECT_NEAR(m31.diameter, 199.53 / 60, 1e-5);
    EXPECT_EQ(QString::asprintf("%.2f", double(m31.diameter)), QStringLiteral("3.33"));
    double ra = m31.j2kRA, dec = m31.j2kDec;
    velnorcat_j2k_to_jnow_pm(&ra, &dec, 0, 0);
    EXPECT_NEAR(m31.ra, ra, kOfDateTolerance);
    EXPECT_NEAR(m31.dec, dec, kOfDateTolerance);
    EXPECT_NE(m31.ra, m31.j2kRA) << "the place of date is the converted one";
    EXPECT_EQ(m31.alt, 0);
    EXPECT_EQ(m31.az, 0);
}

TEST(ObjectSearchReply, ProperMotionBelongsToItsOwnObjectOnly)
{
    const std::vector<MapEntryPtr> results = objectsearch::parseSimbadReply(kSiriusThenVegaReply);
    ASSERT_EQ(results.size(), 2u);
    const MapEntry &sirius = *results.at(0);
    EXPECT_EQ(sirius.id, 32349);
    EXPECT_EQ(sirius.name, QStringLiteral("Sirius, Dog Star"));
    EXPECT_EQ(sirius.diameter, 0) << "no axes";
    double ra = sirius.j2kRA, dec = sirius.j2kDec;
    velnorcat_j2k_to_jnow_pm(&ra, &dec, -546.01, -1223.07);
    EXPECT_NEAR(sirius.ra, ra, kOfDateTolerance);
    EXPECT_NEAR(sirius.dec, dec, kOfDateTolerance);

    // Vega's "~" is no proper motion, not Sirius's.
    const MapEntry &vega = *results.at(1);
    EXPECT_EQ(vega.id, 91262);
    EXPECT_EQ(vega.name, QStringLiteral("* alf Lyr, Vega"));
    ra = vega.j2kRA, dec = vega.j2kDec;
    velnorcat_j2k_to_jnow_pm(&ra, &dec, 0, 0);
    EXPECT_NEAR(vega.ra, ra, kOfDateTolerance);
    EXPECT_NEAR(vega.dec, dec, kOfDateTolerance);
}

TEST(ObjectSearchReply, DamagedRepliesGiveNoResultAndNeverFail)
{
    struct Case
    {
        const char *what;
        QByteArray reply;
        QStringList names; // of the results, in order
    };
    const Case cases[] = {
            {"empty", QByteArray(), {}},
            {"no END", "BEGIN\nRA 10\nDEC 41\nID M  31\n", {}},
            {"lines after the last END", "ID A\nEND\nID B\nRA 1\n", {"A"}},
            {"an object without a name", "RA 10\nDEC 20\nHIP 5\nEND\nID B\nEND\n", {"B"}},
            {"not UTF-8", "ID M  31\nNAME caf\xe9\nEND\n", {}},
            {"truncated UTF-8", "ID M  31\nEND\nID \xce", {}},
            {"an HTML error page", "<html><body>500 Internal error</body></html>\n", {}},
            {"prefixes are case-sensitive", "id M31\nname x\nEND\n", {}},
            {"ENDED ends too", "ID A\nENDED\n", {"A"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        QStringList names;
        for (const MapEntryPtr &entry : objectsearch::parseSimbadReply(c.reply))
            names.append(*entry->name);
        EXPECT_EQ(names, c.names);
    }
}

TEST(ObjectSearchReply, FieldsThatAreNotNumbersKeepTheirValue)
{
    const struct
    {
        const char *what;
        const char *reply;
        qint32 id;
        double j2kRA, j2kDec;
        float mag, diameter;
    } cases[] = {
            {"axes 1.5 and 3", "DIM_X 1.5\nDIM_Y 3\nID A\nEND\n", 0, 0, 0, 0, 0.05f},
            {"a magnitude that is no number", "MAG V=3\nID A\nEND\n", 0, 0, 0, 0, 0},
            {"numbers trimmed", "RA   30  \nDEC  -5\t\nMAG  2.5 \nID A\nEND\n", 0, 2, -5, 2.5f, 0},
            {"a number followed by text", "RA 30deg\nDEC 1e1\nID A\nEND\n", 0, 0, 10, 0, 0},
            {"not finite", "RA nan\nDEC inf\nMAG -inf\nID A\nEND\n", 0, 0, 0, 0, 0},
            {"a later valid value wins", "RA x\nRA 15\nID A\nEND\n", 0, 1, 0, 0, 0},
            {"HIP beyond 32 bits", "HIP 4294967296\nID A\nEND\n", 0, 0, 0, 0, 0},
            {"HIP trimmed", "HIP   42 \nID A\nEND\n", 42, 0, 0, 0, 0},
            {"a CRLF reply", "RA 30\r\nMAG 1\r\nHIP 7\r\nID A\r\nEND\r\n", 7, 2, 0, 1, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<MapEntryPtr> results = objectsearch::parseSimbadReply(c.reply);
        ASSERT_EQ(results.size(), 1u);
        const MapEntry &entry = *results.at(0);
        EXPECT_EQ(entry.name, QStringLiteral("A")) << "one trailing CR is no part of a name";
        EXPECT_EQ(entry.id, c.id);
        EXPECT_DOUBLE_EQ(entry.j2kRA, c.j2kRA);
        EXPECT_DOUBLE_EQ(entry.j2kDec, c.j2kDec);
        EXPECT_FLOAT_EQ(entry.mag, c.mag);
        EXPECT_FLOAT_EQ(entry.diameter, c.diameter);
    }
}

TEST(ObjectSearchReply, NamesFollowTheFirstRuleTheirLineMatches)
{
    const char reply[] = "ID NGC   224\n"  // "NGC   224"
                         "ID IC 434\n"     // "IC 434"
                         "ID NAME Horse\n" // "Horse"
                         "ID * alf CMa\n"  // "* alf CMa"
                         "NGC 1 \n"        // the whole line, untrimmed
                         "IC 2\n"          // the whole line
                         "NAME  spaced\n"  // " spaced"
                         "HD 48915\n"      // another catalogue: ignored
                         "ID HIP 1\n"      // a number, no name
                         "ICRS x\n"        // ignored
                         "END\n";
    const std::vector<MapEntryPtr> results = objectsearch::parseSimbadReply(reply);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results.at(0)->name, QStringLiteral("NGC   224, IC 434, Horse, * alf CMa, NGC 1 , IC 2,  spaced"));
    EXPECT_EQ(results.at(0)->id, 1);
}

TEST(ObjectSearchReply, ToldOfEachLineAndEachObject)
{
    QStringList told;
    objectsearch::SimbadParseEvents events;
    events.line = [&told](const QString &line) {
        told.append(QStringLiteral("line ") + line);
    };
    events.objectEnded = [&told] {
        told.append(QStringLiteral("ended"));
    };
    objectsearch::parseSimbadReply("ID A\r\nEND\nRA 1\nEND\ntail", events);
    EXPECT_EQ(told, QStringList({"line ID A", "line END", "ended", "line RA 1", "line END", "ended", "line tail"}));
}

// The menu as a search without SIMBAD leaves it (texts under 4 bytes are not sent).
TEST(ObjectSearchMenu, ShowsTheLocalHitsUnderTheirHeader)
{
    // A refused address: a request sent by mistake would fail at once and show in the log.
    defaults().setObject(QStringLiteral("simbadURL"), QStringLiteral("http://127.0.0.1:9"));
    QLineEdit field;
    ObjectSearch search;
    search.popUpMenu = false;
    QStringList logged;
    search.log = [&logged](const QString &text, const QColor &) {
        logged.append(text);
    };
    MapEntryPtr chosen;
    search.chosen = [&chosen](const MapEntryPtr &entry) {
        chosen = entry;
    };
    auto entry = [](qint32 id, const char *name) {
        return std::make_shared<MapEntry>(id, 1, 2, 1, 2, 3.0f, 0.0f, QString::fromUtf8(name));
    };
    const MapEntryList stars = {entry(11, "Ab Star"), entry(12, "Cd")};
    const MapEntryList dsos = {entry(0, "NGC9, Ab & Co")};
    search.setCatalogues(stars, dsos);
    const MapEntryList bodies = {entry(4, "Abba")};
    int bodyLists = 0;
    search.bodies = [&] {
        ++bodyLists;
        return bodies;
    };

    // Without a field nothing happens.
    search.search();
    EXPECT_TRUE(search.menu()->actions().isEmpty());

    search.setField(&field);
    field.setText(QStringLiteral("ab"));
    emit field.returnPressed();
    EXPECT_EQ(bodyLists, 1);
    const QList<QAction *> actions = search.menu()->actions();
    QStringList texts;
    for (QAction *action : actions)
        texts.append(action->text());
    EXPECT_EQ(texts, QStringList({"-- LOCAL --", "HIP11, Ab Star", "NGC9, Ab && Co", "Abba"}));
    EXPECT_FALSE(actions.at(0)->isEnabled());
    EXPECT_TRUE(actions.at(2)->isEnabled());
    EXPECT_EQ(titlesOf(search.results()), QStringList({"HIP11, Ab Star", "NGC9, Ab & Co", "Abba"}));
    EXPECT_FALSE(search.simbadPending());
    EXPECT_TRUE(field.isEnabled());
    EXPECT_EQ(search.menu()->title(), QStringLiteral("Search"));

    // Choosing an item hands its entry over, the same object the map holds.
    actions.at(2)->trigger();
    EXPECT_EQ(chosen, dsos.at(0));
    EXPECT_EQ(actions.at(2)->data().value<MapEntryPtr>(), dsos.at(0));

    // The next search empties the menu first; "cd" is 2 bytes, still local.
    field.setText(QStringLiteral("cd"));
    search.searchAction(&field);
    EXPECT_EQ(titlesOf(search.results()), QStringList({"HIP12, Cd"}));
    EXPECT_EQ(search.menu()->actions().size(), 2);

    // Another sender only gives the field the focus.
    QObject other;
    field.setText(QStringLiteral("ab"));
    search.searchAction(&other);
    EXPECT_EQ(titlesOf(search.results()), QStringList({"HIP12, Cd"}));
    EXPECT_TRUE(logged.isEmpty()) << logged.join('|').toStdString();
}

// The map routes its field's return itself and owns the menu the window shows.
TEST(ObjectSearchMenu, AnOwnerCanRouteTheReturnAndLendTheMenu)
{
    QLineEdit field;
    QMenu lent(QStringLiteral("Search"));
    ObjectSearch search;
    search.popUpMenu = false;
    search.setCatalogues({std::make_shared<MapEntry>(3, 1, 2, 1, 2, 3.0f, 0.0f, QStringLiteral("Ab"))}, {});
    search.setField(&field, false);
    search.setMenu(&lent);
    field.setText(QStringLiteral("ab"));
    emit field.returnPressed();
    EXPECT_TRUE(lent.actions().isEmpty()) << "the return is the owner's";
    search.search();
    ASSERT_EQ(lent.actions().size(), 2);
    EXPECT_EQ(lent.actions().at(1)->text(), QStringLiteral("HIP3, Ab"));
    EXPECT_EQ(search.menu(), &lent);

    // A field set again with its return connects once, not twice.
    int searches = 0;
    search.bodies = [&searches] {
        ++searches;
        return MapEntryList();
    };
    search.setField(&field);
    search.setField(&field);
    emit field.returnPressed();
    EXPECT_EQ(searches, 1);

    // Without a lent menu the search fills its own again.
    search.setMenu(nullptr);
    search.search();
    EXPECT_NE(search.menu(), &lent);
    EXPECT_EQ(search.menu()->actions().size(), 2);
    EXPECT_EQ(lent.actions().size(), 2);
}

class RecordingMapDelegate : public MapViewDelegate
{
public:
    void selectedWithEntry(const MapEntryPtr &entry) override { selected.push_back(entry); }
    void addHistoryWithEntry(const MapEntryPtr &entry) override { history.push_back(entry); }
    MapEntryList selected;
    MapEntryList history;
};

// The map's own search: the map's field and menu, its lists, its return routed through the map's
// search action, and a chosen item selected on the map.
TEST(ObjectSearchMenu, SearchesTheMapsListsAndSelectsTheChosenEntryOnTheMap)
{
    // No SIMBAD request from this test.
    defaults().setObject(QStringLiteral("simbadURL"), QStringLiteral("not an address"));
    MapOfTheSky sky;
    MapView &map = sky.map;
    RecordingMapDelegate delegate;
    map.delegate = &delegate;
    QLineEdit field;
    map.setObjectSearch(&field);
    ObjectSearch &search = *map.search();
    search.popUpMenu = false;
    EXPECT_EQ(search.field(), &field);
    EXPECT_EQ(search.menu(), map.searchMenu());

    field.setText(QStringLiteral("hip32349"));
    emit field.returnPressed();
    QStringList texts;
    for (const QAction *action : map.searchMenu()->actions())
        texts.append(action->text());
    EXPECT_EQ(texts, QStringList({"-- LOCAL --", "HIP32349, α CMa, Sirius", "-- SIMBAD --"}));
    ASSERT_EQ(search.results().size(), 1);
    const MapEntryPtr sirius = search.results().at(0).entry;

    map.searchMenu()->actions().at(1)->trigger();
    EXPECT_EQ(map.selectionEntry(), sirius);
    ASSERT_EQ(delegate.history.size(), 1u);
    EXPECT_EQ(delegate.history.at(0), sirius);
    // Selected with its place for the map's site: Sirius is above the horizon somewhere, never 0, 0.
    EXPECT_TRUE(sirius->alt != 0 || sirius->az != 0);

    // A body of the current refresh.
    field.setText(QStringLiteral("moon"));
    emit field.returnPressed();
    bool moonListed = false;
    for (const SearchResult &result : search.results())
        moonListed = moonListed || (result.entry->id == 10 && result.title == QStringLiteral("Moon"));
    EXPECT_TRUE(moonListed);
    defaults().removeObject(QStringLiteral("simbadURL"));
}

TEST(ObjectSearchMenu, AnAddressThatIsNoWebAddressShowsTheHeaderAlone)
{
    defaults().setObject(QStringLiteral("simbadURL"), QStringLiteral("not an address"));
    QLineEdit field;
    ObjectSearch search;
    search.popUpMenu = false;
    search.setField(&field);
    field.setText(QStringLiteral("Sirius"));
    search.search();
    QStringList texts;
    for (QAction *action : search.menu()->actions())
        texts.append(action->text());
    EXPECT_EQ(texts, QStringList({"-- LOCAL --", "-- SIMBAD --"}));
    EXPECT_FALSE(search.simbadPending());
    EXPECT_TRUE(field.isEnabled());
    defaults().removeObject(QStringLiteral("simbadURL"));
}

} // namespace
