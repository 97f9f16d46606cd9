/*
 * Looks a typed place up with one HTTP GET to a Nominatim search service and hands the first
 * match, or a reason for having none, to a completion. geocodeAddress() builds the URL with
 * searchUrl() and sends it, handleReply() checks status and size, parseSearchReply() reads the
 * JSON, and finish() closes the search before calling the completion. One search is held at a
 * time: a new one, cancel() or the destructor drops the old one without an answer. The generation
 * number, raised whenever a search ends, lets a late queued refusal see that its search is over.
 */
#include "platform/geocoder/Geocoder.h"

#include "platform/Version.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QLocale>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QStringList>
#include <QThread>

#include <cmath>

namespace geocoder {

namespace {

// A text of the reply: absent unless a string with something besides blanks.
std::optional<QString> replyText(const QJsonObject &object, const QString &key)
{
    const QJsonValue value = object.value(key);
    if (!value.isString() || value.toString().trimmed().isEmpty())
        return std::nullopt;
    // Blanks matter only for the test above: " Lyon " is returned with its own.
    return value.toString();
}

// A coordinate of the reply: a decimal text (as the service sends it) or a JSON number, finite and
// within ±limit.
std::optional<double> replyCoordinate(const QJsonObject &object, const QString &key, double limit)
{
    const QJsonValue value = object.value(key);
    double number = 0;
    if (value.isDouble()) {
        number = value.toDouble();
    } else if (value.isString()) {
        bool ok = false;
        // The C locale reads "48.85" alike whatever the user's decimal sign.
        number = QLocale::c().toDouble(value.toString().trimmed(), &ok);
        if (!ok)
            return std::nullopt;
    } else {
        return std::nullopt;
    }
    // The limit itself is accepted: with 90, "90" passes and "90.5" does not. NaN needs its own
    // test, as comparing it with the limit yields false.
    if (!std::isfinite(number) || std::fabs(number) > limit)
        return std::nullopt;
    return number;
}

Answer notFound(const QString &reason)
{
    return Answer{std::nullopt, reason};
}

} // namespace

QString Answer::description() const
{
    if (!place)
        return QStringLiteral("none: ") + reason;
    // Absent parts leave no gap: a name and a country without a locality give "Louvre, France @
    // <+48.860600,+2.337600> 35 m", and with no texts only the part from "@" remains.
    QStringList texts;
    for (const std::optional<QString> &text : {place->name, place->locality, place->country}) {
        if (text)
            texts.append(*text);
    }
    const QString where =
            QString::asprintf("@ <%+.6f,%+.6f> %.0f m", place->latitude, place->longitude, place->elevation);
    return texts.isEmpty() ? where : texts.join(QStringLiteral(", ")) + QLatin1Char(' ') + where;
}

QUrl searchUrl(const QString &baseUrl, const QString &text)
{
    // One trailing slash is cut, so a base path "/api/" becomes "/api/search". A base with a query
    // or fragment is refused, because the path added below would land inside it; geocodeAddress()
    // recognises the empty URL returned then with isValid().
    QString base = baseUrl.trimmed();
    if (base.endsWith(QLatin1Char('/')))
        base.chop(1);
    const QUrl parsed(base, QUrl::StrictMode);
    if (!parsed.isValid() || parsed.host().isEmpty() || parsed.hasQuery() || parsed.hasFragment() ||
        (parsed.scheme() != QLatin1String("http") && parsed.scheme() != QLatin1String("https")))
        return {};
    // Every byte of the text but the unreserved characters is percent-encoded, so nothing typed
    // can close the parameter, add one or start a fragment.
    const QByteArray encoded = parsed.toEncoded() + "/search?q=" + text.toUtf8().toPercentEncoding() +
                               "&format=jsonv2&limit=1&addressdetails=1";
    // The bytes are encoded already and are parsed as such: "a&b c" goes out as q=a%26b%20c.
    return QUrl::fromEncoded(encoded, QUrl::StrictMode);
}

Answer parseSearchReply(const QByteArray &body)
{
    if (body.trimmed().isEmpty())
        return notFound(QStringLiteral("the reply is empty"));
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(body, &error);
    if (error.error != QJsonParseError::NoError)
        return notFound(QStringLiteral("the reply is not JSON (") + error.errorString() + QLatin1Char(')'));
    if (!document.isArray()) {
        if (const std::optional<QString> message = replyText(document.object(), QStringLiteral("error")))
            return notFound(QStringLiteral("the service answered: ") + *message);
        return notFound(QStringLiteral("the reply is not a list of places"));
    }
    const QJsonArray places = document.array();
    if (places.isEmpty())
        return notFound(QStringLiteral("no place found"));
    if (!places.first().isObject())
        return notFound(QStringLiteral("the first place of the reply is not an object"));
    const QJsonObject first = places.first().toObject();
    const std::optional<double> latitude = replyCoordinate(first, QStringLiteral("lat"), 90);
    const std::optional<double> longitude = replyCoordinate(first, QStringLiteral("lon"), 180);
    // Both must be present before they are read below; a latitude of "91" is refused like a
    // missing one.
    if (!latitude || !longitude)
        return notFound(QStringLiteral("the place has no valid coordinates"));
    // A missing address gives an empty object, so the place is still found, without locality or
    // country.
    const QJsonObject address = first.value(QStringLiteral("address")).toObject();
    Place place;
    place.latitude = *latitude;
    place.longitude = *longitude;
    place.name = replyText(first, QStringLiteral("name"));
    // The first kind present wins: with both a town and a village, the town is taken.
    for (const char *key : {"city", "town", "village"}) {
        place.locality = replyText(address, QLatin1String(key));
        if (place.locality)
            break;
    }
    place.country = replyText(address, QStringLiteral("country"));
    return Answer{place, QString()};
}

QByteArray userAgent()
{
    // Blanks in the name become hyphens, since a blank would end the product token: name "My App",
    // version "1.2" and identifier "x.y" give "My-App/1.2 (x.y)".
    return QByteArray(VELNOR_APPLICATION_NAME).replace(' ', '-') + '/' + VELNOR_SHORT_VERSION + " (" +
           VELNOR_BUNDLE_IDENTIFIER + ')';
}

} // namespace geocoder

using geocoder::Answer;

NominatimGeocoder::NominatimGeocoder(const QString &baseUrl, QObject *parent)
    : Geocoder(parent)
    , m_baseUrl(baseUrl)
    , m_network(std::make_unique<QNetworkAccessManager>())
{}

NominatimGeocoder::~NominatimGeocoder()
{
    dropRequest();
}

void NominatimGeocoder::setBaseUrl(const QString &baseUrl)
{
    m_baseUrl = baseUrl;
}

QString NominatimGeocoder::baseUrl() const
{
    return m_baseUrl;
}

void NominatimGeocoder::setTransferTimeout(int milliseconds)
{
    m_transferTimeout = milliseconds;
}

int NominatimGeocoder::transferTimeout() const
{
    return m_transferTimeout;
}

bool NominatimGeocoder::isGeocoding() const
{
    return m_searching;
}

void NominatimGeocoder::cancel()
{
    dropRequest();
}

void NominatimGeocoder::geocodeAddress(const QString &text, Completion completion)
{
    if (QThread::currentThread() != thread()) {
        // The search state is touched only after the hop to the object's own thread. The lambda is
        // mutable so that the completion can be moved on.
        QMetaObject::invokeMethod(
                this,
                [this, text, completion = std::move(completion)]() mutable {
                    geocodeAddress(text, std::move(completion));
                },
                Qt::QueuedConnection);
        return;
    }
    // Must come before the generation is read, because it raises the number: a refusal queued at 4
    // finds 5 once the next search has started, and does nothing.
    dropRequest();
    const quint64 generation = m_generation;
    m_completion = std::move(completion);
    m_searching = true;

    const QString typed = text.trimmed();
    const QUrl url = geocoder::searchUrl(m_baseUrl, typed);
    QString refusal;
    if (typed.isEmpty())
        refusal = QStringLiteral("nothing to search for");
    else if (!url.isValid())
        refusal = QStringLiteral("the service address is not usable: ") + m_baseUrl;
    if (!refusal.isEmpty()) {
        // Answered from the event loop, as a reply would be; a newer search or a cancel drops it.
        QMetaObject::invokeMethod(
                this,
                [this, generation, refusal] {
                    if (generation == m_generation && m_searching)
                        finish(Answer{std::nullopt, refusal});
                },
                Qt::QueuedConnection);
        return;
    }

    QNetworkRequest request(url);
    request.setTransferTimeout(m_transferTimeout);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    request.setHeader(QNetworkRequest::UserAgentHeader, geocoder::userAgent());
    request.setRawHeader("Accept", "application/json");
    QNetworkReply *reply = m_network->get(request);
    // Set before the connections: both handlers compare their reply with it to tell the current
    // one from a dropped one.
    m_pending = reply;
    connect(reply, &QNetworkReply::finished, this, [this, reply] { handleReply(reply); });
    // A reply that says or turns out to be larger than any place is not read to its end.
    connect(reply, &QNetworkReply::downloadProgress, this, [this, reply](qint64 received, qint64 total) {
        // `total` is -1 while the size is unknown; `received` then catches the excess.
        if (m_pending == reply && (received > geocoder::maximumReplyBytes || total > geocoder::maximumReplyBytes))
            finish(Answer{std::nullopt, QStringLiteral("the reply is too large")});
    });
}

void NominatimGeocoder::handleReply(QNetworkReply *reply)
{
    if (reply != m_pending) {
        reply->deleteLater();
        return;
    }
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid()) {
        // No HTTP answer at all: refused, cut off, or nothing within the transfer time-out (which
        // Qt reports as an operation cancelled).
        if (reply->error() == QNetworkReply::OperationCanceledError)
            finish(Answer{std::nullopt, QStringLiteral("no answer within %1 s").arg(m_transferTimeout / 1000.0)});
        else
            finish(Answer{std::nullopt, QStringLiteral("no answer (") + reply->errorString() + QLatin1Char(')')});
        return;
    }
    // Judged by the status, not by reply->error(), so a 404 is reported with its number.
    const int code = status.toInt();
    if (code < 200 || code > 299) {
        finish(Answer{std::nullopt, QStringLiteral("the service answered with HTTP status %1").arg(code)});
        return;
    }
    // One byte more than allowed is asked for, so a reply of exactly the limit passes and a longer
    // one shows.
    const QByteArray body = reply->read(geocoder::maximumReplyBytes + 1);
    if (body.size() > geocoder::maximumReplyBytes) {
        finish(Answer{std::nullopt, QStringLiteral("the reply is too large")});
        return;
    }
    finish(geocoder::parseSearchReply(body));
}

void NominatimGeocoder::finish(const Answer &answer)
{
    // Cleared and disconnected before abort(), which can emit finished() at once and bring
    // handleReply() back in. The deletion is deferred because this may run inside a signal of that
    // same reply.
    if (QNetworkReply *reply = m_pending.data()) {
        m_pending.clear();
        reply->disconnect(this);
        reply->abort();
        reply->deleteLater();
    }
    m_searching = false;
    ++m_generation;
    // Taken out first: the completion may start the next search or delete the geocoder.
    const Completion completion = std::move(m_completion);
    m_completion = {};
    if (completion)
        completion(answer);
}

void NominatimGeocoder::dropRequest()
{
    // The same teardown as in finish(), but the completion is discarded uncalled. The generation
    // goes up even with no request in flight, since a queued refusal has none.
    if (QNetworkReply *reply = m_pending.data()) {
        m_pending.clear();
        reply->disconnect(this);
        reply->abort();
        reply->deleteLater();
    }
    m_completion = {};
    m_searching = false;
    ++m_generation;
}
