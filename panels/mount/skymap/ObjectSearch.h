#pragma once

// The sky map's object search. The text of the search field is looked up in the map's own lists
// (stars by HIP number or name, deep-sky objects and bodies of the solar system by name), then,
// for a text of 4 bytes or more, sent to the SIMBAD script service. The hits are kept as data
// (`results`) and shown as the items of one menu that pops up below the field: "-- LOCAL --", the
// local hits, "-- SIMBAD --" and, as the reply arrives, the SIMBAD hits (also while the menu is
// open). Choosing an item hands its entry to `chosen` (the map selects it and adds it to the
// history).
//
// The SIMBAD request and its reply:
// - GET <"simbadURL">/simbad/sim-script?script=<script>, the script being the output format line
//   and "query id " with the typed text. The whole script is percent-encoded byte by byte except
//   the unreserved characters (A-Z a-z 0-9 - . _ ~), and line breaks are removed from the typed
//   text first, so no typed "&", "+", "#" or pasted line can split the parameter or add a script
//   command.
// - The request skips every cache and ends after 10 s without data. No reply data (refused,
//   timed out, no HTTP answer) logs "Failed to connect to SIMBAD..."; an HTTP error page is parsed
//   like any reply and simply yields nothing. The field is enabled again in every case.
// - The reply is read line by line (one trailing CR removed); text that is not valid UTF-8 gives
//   no result. Each object ends with "END"; an object without a name, or lines after the last
//   "END", give nothing. Proper motion starts at 0 for every object, and the size is the larger
//   axis in degrees.
//
// Threads: GUI thread only. Qt's HTTP client delivers the reply on the thread of the search, so
// the short reply is parsed there and touches nothing another thread writes.

#include "panels/mount/skymap/MapEntry.h"

#include <QByteArray>
#include <QColor>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QLineEdit;
class QMenu;
class QNetworkAccessManager;
class QNetworkReply;

namespace objectsearch {

// The service asked when "simbadURL" is not set.
inline constexpr const char *defaultSimbadUrl = "https://simbad.cds.unistra.fr";
// How long a SIMBAD request may go without data before it ends as failed.
inline constexpr int simbadTransferTimeoutMs = 10000;
// The shortest text (UTF-8 bytes) that is sent to SIMBAD.
inline constexpr int simbadMinimumBytes = 4;

struct SearchResult
{
    enum class Source { Local, Simbad };
    QString title; // as shown, without the doubling of "&" that menu texts need
    MapEntryPtr entry;
    Source source = Source::Local;
};

// --- Local search -------------------------------------------------------------------------------

// A decimal integer: an optional sign and digits only (no blank), within 64 bits.
std::optional<qint64> decimalInteger(QStringView text);
// The key that names are searched for, from the upper-cased text: a text of "IC", "NGC" or "M"
// (tested in this order) followed by a decimal integer becomes the prefix and the integer without
// leading zeros or sign ("NGC0224" → "NGC224"); any other text is kept ("M 31", "MARS").
QString searchKey(const QString &upperText);
// The title of a star's item: "HIP", its number and, when it has one, ", " and its name.
QString starTitle(const MapEntry &star);

// The names of the map's stars and deep-sky objects upper-cased once, and the first star of each
// HIP number, so that a search scans prepared text. The lists are those the map loaded at start;
// their entries' names do not change afterwards. Bodies of the solar system are replaced at every
// refresh and are given at each search.
class LocalSearchIndex
{
public:
    LocalSearchIndex() = default;
    LocalSearchIndex(const MapEntryList &stars, const MapEntryList &dsos);

    // The local hits for the typed text, in the order stars, DSOs, bodies, each in list order:
    // - a text beginning with "HIP" (any case) lists the first star with the number after it, and
    //   nothing else (no name is matched);
    // - any other text lists every object whose upper-cased name contains searchKey(text).
    QList<SearchResult> search(const QString &text, const MapEntryList &bodies) const;

private:
    struct Named
    {
        QString upperName;
        MapEntryPtr entry;
    };
    std::vector<Named> m_namedStars;
    std::vector<Named> m_dsos;
    QHash<qint64, MapEntryPtr> m_firstStarByHip;
};

// The local hits without a prepared index.
QList<SearchResult> searchLocally(const QString &text, const MapEntryList &stars, const MapEntryList &dsos,
                                  const MapEntryList &bodies);

// --- SIMBAD request -----------------------------------------------------------------------------

// The two lines of the script: the output format, a line feed, and "query id " with the typed text
// (line breaks removed from it, nothing else changed).
QString simbadScript(const QString &typedText);
// The request's address for the service's base address, or an invalid URL when none can be formed.
QUrl simbadRequestUrl(const QString &baseUrl, const QString &typedText);

// --- SIMBAD reply -------------------------------------------------------------------------------

// What the parser tells as it goes: each line before it is handled, and each "END" after the
// object was finished.
struct SimbadParseEvents
{
    std::function<void(const QString &line)> line;
    std::function<void()> objectEnded;
};

// The objects of a reply, in order. Reply data that is not valid UTF-8 gives none.
std::vector<MapEntryPtr> parseSimbadReply(const QByteArray &data, const SimbadParseEvents &events = {});

} // namespace objectsearch

// The search of one map: its menu, its field and its SIMBAD requests.
class ObjectSearch : public QObject
{
    Q_OBJECT
public:
    explicit ObjectSearch(QObject *parent = nullptr);
    ~ObjectSearch() override;

    // The field whose text is searched, which is disabled while a SIMBAD request is out and below
    // which the menu pops up (none: searching does nothing). With `searchOnReturn` its return runs
    // searchAction; an owner that routes the field's return itself passes false and calls search().
    // The field is not owned.
    void setField(QLineEdit *field, bool searchOnReturn = true);
    QLineEdit *field() const;
    // Fills `menu` instead of the search's own (not owned; none: the search's own again).
    void setMenu(QMenu *menu);

    // The map's stars and deep-sky objects, once they are loaded.
    void setCatalogues(const MapEntryList &stars, const MapEntryList &dsos);
    // The map's current bodies of the solar system, asked at each search.
    std::function<MapEntryList()> bodies;

    // What choosing a result does (the map's selection).
    std::function<void(const MapEntryPtr &)> chosen;
    // Where the search's log lines go; the bus wrapper's log unless set.
    std::function<void(const QString &text, const QColor &color)> log;
    // Pops the menu up after each search (on by default).
    bool popUpMenu = true;

    // The action of the field: searches when `sender` is the field; for any other sender only
    // gives the field the keyboard focus.
    void searchAction(QObject *sender);
    // Searches for the field's text now.
    void search();

    // "Search": the headers and the hits of the last search.
    QMenu *menu() const;
    // The hits of the last search so far, local ones first.
    const QList<objectsearch::SearchResult> &results() const;
    // Whether a SIMBAD request is out.
    bool simbadPending() const;

signals:
    // A SIMBAD request ended (with results, none, or failed) and the field is enabled again. A
    // request that a newer search drops ends without it.
    void simbadFinished();

private:
    void addResult(const objectsearch::SearchResult &result);
    void startSimbadRequest(const QString &text);
    void handleSimbadReply(QNetworkReply *reply);
    void writeLog(const QString &text, const QColor &color) const;

    QPointer<QLineEdit> m_field;
    QMetaObject::Connection m_fieldConnection;
    std::unique_ptr<QMenu> m_ownMenu;
    QPointer<QMenu> m_menu;
    std::unique_ptr<QNetworkAccessManager> m_network;
    QPointer<QNetworkReply> m_pending;
    objectsearch::LocalSearchIndex m_index;
    QList<objectsearch::SearchResult> m_results;
};
