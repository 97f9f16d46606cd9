/*
 * Finds sky objects by the text typed into a line edit, first in an in-memory index and then, for
 * long enough text, through a SIMBAD script query over HTTP. A search empties the menu and the
 * result list, adds the local hits at once and leaves the request running; its reply is parsed
 * line by line and appended under a second heading. The pending reply is the shared state: while
 * it is set the field stays disabled, and a new search or the destructor must detach it before
 * aborting it. The free functions hold the matching, URL and parsing rules and touch no widgets.
 */
#include "panels/mount/skymap/ObjectSearch.h"

#include "bus/Colors.h"
#include "bus/Settings.h"
#include "bus/VELNOR.h"

#include <velnor.h>
#include <velnorcat.h>

#include <QAction>
#include <QLineEdit>
#include <QMenu>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QStringDecoder>

#include <algorithm>
#include <cmath>

namespace objectsearch {

namespace {

// The output format of the script: one reply line per part, "\n" being the two characters that
// SIMBAD turns into a line break of its output.
const char *const simbadFormatParts[] = {
        "BEGIN",
        "RA %COO(d;A;ICRS; J2000)",
        "DEC %COO(d;D;ICRS;J2000)",
        "PM_RA %PM(A)",
        "PM_DEC %PM(D)",
        "PLX %PLX(V)",
        "RV %RV(V)",
        "TYPE %OTYPE(3)",
        "MAG %FLUXLIST(V;F)",
        "DIM_X %DIM(X)",
        "DIM_Y %DIM(Y)",
        "DIM_ANGLE %DIM(A)",
        "ID %MAIN_ID",
        "%IDLIST",
        "END",
};

// Covers the Unicode separators besides the ASCII breaks, since simbadScript() deletes exactly
// these characters from the typed text.
bool isTypedLineBreak(QChar c)
{
    switch (c.unicode()) {
    case u'\n':
    case u'\r':
    case u'\v':
    case u'\f':
    case 0x85:   // next line
    case 0x2028: // line separator
    case 0x2029: // paragraph separator
        return true;
    default: return false;
    }
}

// A decimal number of the whole text, finite; none otherwise.
std::optional<double> simbadNumber(QStringView text)
{
    bool valid = false;
    const double value = text.trimmed().toDouble(&valid);
    if (!valid || !std::isfinite(value))
        return std::nullopt;
    return value;
}

// The whole trimmed text must be a number within qint32: "11767" is accepted, while "11767 A" or
// an overflowing value gives none.
std::optional<qint32> simbadInteger(QStringView text)
{
    bool valid = false;
    const qint32 value = text.trimmed().toInt(&valid, 10);
    if (!valid)
        return std::nullopt;
    return value;
}

// One object of a reply while its lines are read.
struct SimbadObject
{
    // Every SimbadObject allocates its own entry, so resetting the object after an END line leaves
    // the entry already put in the results untouched.
    MapEntryPtr entry = std::make_shared<MapEntry>();
    double pmRA = 0;
    double pmDec = 0;
    double largestAxisArcmin = 0;

    // Names pile up in reply order: "M 31" followed by "NGC 224" becomes "M 31, NGC 224". Repeated
    // names are not merged.
    void addName(const QString &text)
    {
        if (entry->name)
            *entry->name += QStringLiteral(", ") + text;
        else
            entry->name = text;
    }
};

// The first matching prefix wins, so the specific "ID HIP " and "ID NAME " tests must stay ahead
// of the plain "ID " one. A HIP line sets only the number, not a name. Lines without a branch,
// such as BEGIN or PLX, are ignored, and a value that does not parse leaves the earlier one in
// place.
void handleSimbadLine(const QString &line, SimbadObject &object)
{
    MapEntry &entry = *object.entry;
    auto rest = [&line](int skip) {
        return QStringView(line).mid(skip);
    };
    if (line.startsWith(u"HIP ")) {
        if (const auto id = simbadInteger(rest(4)))
            entry.id = *id;
    } else if (line.startsWith(u"NGC ") || line.startsWith(u"IC ")) {
        object.addName(line);
    } else if (line.startsWith(u"ID HIP ")) {
        if (const auto id = simbadInteger(rest(7)))
            entry.id = *id;
    } else if (line.startsWith(u"ID NGC ") || line.startsWith(u"ID IC ")) {
        object.addName(line.mid(3));
    } else if (line.startsWith(u"ID NAME ")) {
        object.addName(line.mid(8));
    } else if (line.startsWith(u"ID ")) {
        object.addName(line.mid(3));
    } else if (line.startsWith(u"NAME ")) {
        object.addName(line.mid(5));
    } else if (line.startsWith(u"RA ")) {
        // Right ascension is requested in degrees but stored in hours: 37.95 becomes 2.53.
        if (const auto degrees = simbadNumber(rest(3)))
            entry.j2kRA = *degrees / 15;
    } else if (line.startsWith(u"DEC ")) {
        if (const auto degrees = simbadNumber(rest(4)))
            entry.j2kDec = *degrees;
    } else if (line.startsWith(u"MAG ")) {
        if (const auto mag = simbadNumber(rest(4)))
            entry.mag = float(*mag);
    } else if (line.startsWith(u"DIM_X ") || line.startsWith(u"DIM_Y ")) {
        // Only the larger axis is kept, whichever comes first: 190 and 60 give 190.
        if (const auto axis = simbadNumber(rest(6)))
            object.largestAxisArcmin = std::max(object.largestAxisArcmin, *axis);
    } else if (line.startsWith(u"PM_RA ")) {
        if (const auto pm = simbadNumber(rest(6)))
            object.pmRA = *pm;
    } else if (line.startsWith(u"PM_DEC ")) {
        if (const auto pm = simbadNumber(rest(7)))
            object.pmDec = *pm;
    }
}

} // namespace

// Stricter than toLongLong(), which skips surrounding spaces: "31" and "+31" pass, " 31" does not.
std::optional<qint64> decimalInteger(QStringView text)
{
    qsizetype digitsFrom = 0;
    if (!text.isEmpty() && (text.front() == u'+' || text.front() == u'-'))
        digitsFrom = 1;
    // Empty text and a lone sign both stop here.
    if (digitsFrom >= text.size())
        return std::nullopt;
    for (qsizetype i = digitsFrom; i < text.size(); ++i) {
        if (text.at(i) < u'0' || text.at(i) > u'9')
            return std::nullopt;
    }
    // Digits alone may still exceed 64 bits; the conversion then reports failure and the result is
    // none.
    bool valid = false;
    const qint64 value = text.toLongLong(&valid, 10);
    if (!valid)
        return std::nullopt;
    return value;
}

// Brings catalogue numbers into one spelling, so "NGC0224" becomes "NGC224" and "M+31" becomes
// "M31". Anything else after the prefix, as in "MIRA", returns the text unchanged. The caller must
// pass upper case.
QString searchKey(const QString &upperText)
{
    for (const QLatin1StringView prefix : {QLatin1StringView("IC"), QLatin1StringView("NGC"), QLatin1StringView("M")}) {
        if (upperText.startsWith(prefix)) {
            if (const auto number = decimalInteger(QStringView(upperText).mid(prefix.size())))
                return prefix + QString::number(*number);
            return upperText;
        }
    }
    return upperText;
}

QString starTitle(const MapEntry &star)
{
    QString title = QStringLiteral("HIP") + QString::number(star.id);
    if (star.name)
        title += QStringLiteral(", ") + *star.name;
    return title;
}

// Upper-case names are computed once here, so later changes to an entry's name are not searched.
// Indexed deep-sky entries must keep a name, because search() dereferences it for the title.
LocalSearchIndex::LocalSearchIndex(const MapEntryList &stars, const MapEntryList &dsos)
{
    for (const MapEntryPtr &star : stars) {
        // With duplicate HIP numbers the first star in the list wins; later ones can still be
        // found by name.
        if (!m_firstStarByHip.contains(star->id))
            m_firstStarByHip.insert(star->id, star);
        if (star->name)
            m_namedStars.push_back({star->name->toUpper(), star});
    }
    m_dsos.reserve(dsos.size());
    for (const MapEntryPtr &dso : dsos) {
        if (dso->name)
            m_dsos.push_back({dso->name->toUpper(), dso});
    }
}

// Results come in a fixed order: stars, deep-sky objects, then bodies. Names match anywhere
// inside, so the key "M3" also finds "M31" and "M33".
QList<SearchResult> LocalSearchIndex::search(const QString &text, const MapEntryList &bodies) const
{
    QList<SearchResult> results;
    const QString upper = text.toUpper();
    if (upper.startsWith(u"HIP")) {
        // Text starting with HIP is looked up by number only and gives at most one star; it never
        // falls through to the name search.
        if (const auto number = decimalInteger(QStringView(upper).mid(3))) {
            if (const auto found = m_firstStarByHip.constFind(*number); found != m_firstStarByHip.constEnd())
                results.append({starTitle(*found.value()), found.value(), SearchResult::Source::Local});
        }
        return results;
    }
    const QString key = searchKey(upper);
    // An empty key would list every named object.
    if (key.isEmpty())
        return results;
    for (const Named &star : m_namedStars) {
        if (star.upperName.contains(key))
            results.append({starTitle(*star.entry), star.entry, SearchResult::Source::Local});
    }
    for (const Named &dso : m_dsos) {
        if (dso.upperName.contains(key))
            results.append({*dso.entry->name, dso.entry, SearchResult::Source::Local});
    }
    // Bodies are passed in per call and are not indexed, so their names are upper-cased on each
    // search.
    for (const MapEntryPtr &body : bodies) {
        if (body->name && body->name->toUpper().contains(key))
            results.append({*body->name, body, SearchResult::Source::Local});
    }
    return results;
}

// Builds an index for a single call; repeated searches are cheaper on a kept LocalSearchIndex.
QList<SearchResult> searchLocally(const QString &text, const MapEntryList &stars, const MapEntryList &dsos,
                                  const MapEntryList &bodies)
{
    return LocalSearchIndex(stars, dsos).search(text, bodies);
}

QString simbadScript(const QString &typedText)
{
    QStringList parts;
    for (const char *part : simbadFormatParts)
        parts.append(QLatin1StringView(part));
    QString query = typedText;
    // The script is line based, so a break inside the typed text would end the query line and
    // start another command.
    query.removeIf(isTypedLineBreak);
    return QStringLiteral("format object \"") + parts.join(QStringLiteral("\\n")) + QStringLiteral("\"\nquery id ") +
           query;
}

QUrl simbadRequestUrl(const QString &baseUrl, const QString &typedText)
{
    QString base = baseUrl.trimmed();
    if (base.endsWith(u'/'))
        base.chop(1);
    // Only the script is percent-encoded. Its line break, quotes and any typed "&", "#" or "+"
    // thus stay inside the one parameter, while the base keeps its own separators.
    const QByteArray encoded =
            base.toUtf8() + "/simbad/sim-script?script=" + simbadScript(typedText).toUtf8().toPercentEncoding();
    const QUrl url = QUrl::fromEncoded(encoded, QUrl::StrictMode);
    // An empty base leaves a URL without a host and is refused here; callers recognise refusal by
    // an invalid URL.
    if (!url.isValid() || url.host().isEmpty() ||
        (url.scheme() != QLatin1StringView("http") && url.scheme() != QLatin1StringView("https")))
        return {};
    return url;
}

std::vector<MapEntryPtr> parseSimbadReply(const QByteArray &data, const SimbadParseEvents &events)
{
    std::vector<MapEntryPtr> results;
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    // decode() converts lazily, so storing the result as a QString must come before hasError().
    // Invalid UTF-8 discards the whole reply, and no event is called.
    const QString text = decoder.decode(data);
    if (decoder.hasError())
        return results;
    SimbadObject object;
    for (QString line : text.split(u'\n')) {
        if (line.endsWith(u'\r'))
            line.chop(1);
        // Called for each line, END included, before the line is interpreted.
        if (events.line)
            events.line(line);
        if (!line.startsWith(u"END")) {
            handleSimbadLine(line, object);
            continue;
        }
        MapEntry &entry = *object.entry;
        // An object without a name is dropped, even if it has a HIP number, so callers may
        // dereference the name of every returned entry. Lines after the last END yield nothing.
        if (entry.name) {
            entry.diameter = float(object.largestAxisArcmin / 60);
            // The conversion works in place through pointers, so it gets copies and the J2000
            // values survive.
            entry.ra = entry.j2kRA;
            entry.dec = entry.j2kDec;
            velnorcat_j2k_to_jnow_pm(&entry.ra, &entry.dec, object.pmRA, object.pmDec);
            results.push_back(object.entry);
        }
        // Each object starts afresh, its proper motion too: SIMBAD prints "~" for none.
        object = SimbadObject();
        if (events.objectEnded)
            events.objectEnded();
    }
    return results;
}

} // namespace objectsearch

using objectsearch::SearchResult;

// The menu pointer starts at the owned menu, so searching works before setMenu() is called.
ObjectSearch::ObjectSearch(QObject *parent)
    : QObject(parent)
    , m_ownMenu(std::make_unique<QMenu>(QStringLiteral("Search")))
    , m_menu(m_ownMenu.get())
    , m_network(std::make_unique<QNetworkAccessManager>())
{}

ObjectSearch::~ObjectSearch()
{
    // abort() emits finished() synchronously; disconnecting first keeps handleSimbadReply() from
    // running on an object being destroyed.
    if (m_pending) {
        m_pending->disconnect(this);
        m_pending->abort();
        delete m_pending.data();
    }
    if (m_field)
        m_field->setEnabled(true);
}

void ObjectSearch::setField(QLineEdit *field, bool searchOnReturn)
{
    // Without this, Return in the previous field would still reach searchAction().
    QObject::disconnect(m_fieldConnection);
    // A request out keeps only the field it was made from disabled.
    if (m_pending && m_field)
        m_field->setEnabled(true);
    m_field = field;
    if (m_pending && field)
        field->setEnabled(false);
    if (field && searchOnReturn)
        m_fieldConnection = connect(field, &QLineEdit::returnPressed, this, [this, field] { searchAction(field); });
}

QLineEdit *ObjectSearch::field() const
{
    return m_field.data();
}

// Null falls back to the owned menu. Entries already listed are not moved, but a reply still on
// its way adds its hits to the new menu.
void ObjectSearch::setMenu(QMenu *menu)
{
    m_menu = menu ? menu : m_ownMenu.get();
}

void ObjectSearch::setCatalogues(const MapEntryList &stars, const MapEntryList &dsos)
{
    m_index = objectsearch::LocalSearchIndex(stars, dsos);
}

// A sender other than the field only moves the focus there; the search runs when the field itself
// is the sender.
void ObjectSearch::searchAction(QObject *sender)
{
    if (!m_field)
        return;
    if (sender != m_field.data()) {
        m_field->setFocus();
        return;
    }
    search();
}

void ObjectSearch::search()
{
    if (!m_field || !m_menu)
        return;
    const QString text = m_field->text();
    // Disconnecting before the abort matters: otherwise the handler would clear the pending
    // pointer used on the next lines and report a failed connection. A replaced request therefore
    // emits no simbadFinished().
    if (m_pending) {
        // Only the newest search fills the menu.
        m_pending->disconnect(this);
        m_pending->abort();
        m_pending->deleteLater();
        m_pending.clear();
        m_field->setEnabled(true);
    }
    m_menu->clear();
    m_results.clear();
    m_menu->addAction(QStringLiteral("-- LOCAL --"))->setEnabled(false);
    for (const SearchResult &result : m_index.search(text, bodies ? bodies() : MapEntryList()))
        addResult(result);
    // The limit counts UTF-8 bytes, not characters: "é" counts as two.
    if (text.toUtf8().size() >= objectsearch::simbadMinimumBytes) {
        m_menu->addAction(QStringLiteral("-- SIMBAD --"))->setEnabled(false);
        startSimbadRequest(text);
    }
    // popup() returns at once, so SIMBAD hits can be added while the menu is open.
    if (popUpMenu) {
        m_menu->setActiveAction(nullptr);
        m_menu->popup(m_field->mapToGlobal(QPoint(30, 30)));
    }
}

QMenu *ObjectSearch::menu() const
{
    return m_menu.data();
}

// The reference shows live contents that the next search clears and a reply extends; copy the list
// to keep it.
const QList<SearchResult> &ObjectSearch::results() const
{
    return m_results;
}

bool ObjectSearch::simbadPending() const
{
    return !m_pending.isNull();
}

void ObjectSearch::addResult(const SearchResult &result)
{
    // Recorded before the menu check, so results() stays complete even if the menu has been
    // destroyed.
    m_results.append(result);
    if (!m_menu)
        return;
    // Names from the catalogues and SIMBAD are plain text: "&" would mark a shortcut.
    QString title = result.title;
    title.replace(u'&', QStringLiteral("&&"));
    QAction *action = m_menu->addAction(title);
    action->setData(QVariant::fromValue(result.entry));
    // The action holds its own shared pointer to the entry, and the callback is read when
    // triggered, so it may be set after the search.
    connect(action, &QAction::triggered, this, [this, entry = result.entry] {
        if (chosen)
            chosen(entry);
    });
}

// Expects a non-null field, which search() has checked.
void ObjectSearch::startSimbadRequest(const QString &text)
{
    const QUrl url = objectsearch::simbadRequestUrl(
            defaults().stringDefault(QStringLiteral("simbadURL"), QLatin1StringView(objectsearch::defaultSimbadUrl)),
            text);
    // Leaves before the field is disabled, since no reply would come to enable it again.
    if (!url.isValid())
        return;
    QNetworkRequest request(url);
    request.setTransferTimeout(objectsearch::simbadTransferTimeoutMs);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    m_field->setEnabled(false);
    if (velnor_get_log_level() == 1)
        writeLog(QStringLiteral("Waiting for SIMBAD response..."), systemOrangeColor());
    QNetworkReply *reply = m_network->get(request);
    m_pending = reply;
    connect(reply, &QNetworkReply::finished, this, [this, reply] { handleSimbadReply(reply); });
}

void ObjectSearch::handleSimbadReply(QNetworkReply *reply)
{
    // Deletion is deferred because this runs inside the reply's own signal and its data is still
    // read below.
    reply->deleteLater();
    // Cleared before simbadFinished() is emitted, so listeners see simbadPending() as false.
    if (m_pending == reply)
        m_pending.clear();
    if (m_field)
        m_field->setEnabled(true);
    // A reply without any HTTP answer (refused, timed out, cut before the status line) has no data;
    // an HTTP error page is read like any other reply.
    if (!reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid()) {
        writeLog(QStringLiteral("Failed to connect to SIMBAD..."), systemRedColor());
        emit simbadFinished();
        return;
    }
    objectsearch::SimbadParseEvents events;
    events.line = [this](const QString &line) {
        // The log levels are compared for equality: level 2 shows the raw lines but not the
        // progress messages of level 1.
        if (velnor_get_log_level() == 2)
            writeLog(line, controlTextColor());
    };
    events.objectEnded = [this] {
        if (velnor_get_log_level() == 1)
            writeLog(QStringLiteral("Processed SIMBAD response"), systemOrangeColor());
    };
    for (const MapEntryPtr &entry : objectsearch::parseSimbadReply(reply->readAll(), events))
        addResult({*entry->name, entry, SearchResult::Source::Simbad});
    emit simbadFinished();
}

// The log callback takes precedence over the shared instance; with neither, the message is
// dropped.
void ObjectSearch::writeLog(const QString &text, const QColor &color) const
{
    if (log) {
        log(text, color);
        return;
    }
    if (VELNOR *wrapper = VELNOR::sharedInstance())
        wrapper->logMessage(text, color);
}
