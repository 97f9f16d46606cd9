#pragma once

// Forward geocoding: a typed place or address turned into at most one place (latitude, longitude,
// elevation and the texts that name it), for the mount panel's site search.
//
// `Geocoder` is the interface the panel uses; `NominatimGeocoder` asks an OpenStreetMap-style
// search service (Nominatim or a service with its interface):
// - GET <base>/search?q=<text>&format=jsonv2&limit=1&addressdetails=1, the text percent-encoded
//   byte by byte (UTF-8) except the unreserved characters (A-Z a-z 0-9 - . _ ~), so no typed "&",
//   "#", "+", "=" or blank can end the parameter or add one; the other parameters are fixed.
// - A "User-Agent" naming the application and its version (userAgent()), as the public service's
//   usage policy asks; every cache is skipped; the request ends after 10 s without data (settable).
// - The first element of the JSON array answered: "lat" and "lon" (texts, or numbers) are the
//   coordinates, "name" the name, "address"."city", else "town", else "village" the locality and
//   "address"."country" the country; an absent or empty text is absent. The service has no
//   elevations: the elevation is 0.
// - Anything else is "not found" with a reason, never a crash: no answer (refused, timed out, cut
//   off), an HTTP status other than 2xx, a reply over maximumReplyBytes, text that is not JSON, a
//   JSON value that is not an array, an empty array, a first element without numeric, finite
//   coordinates within ±90° and ±180°.
//
// The base address comes from the setting "geocoderURL" (settingKey), which the caller reads
// from the settings store (the store lives above this layer) with defaultServiceUrl as its default
// and hands over at each search (setBaseUrl). A base address that is not http or https with a host,
// or that has a query or a fragment, asks nothing and answers "not found".
//
// One request at a time: a search started while another is out aborts the older request, whose
// completion is never called (the newer search replaces it); cancel() does the same without a new
// search. The texts of a place are plain text as the service sent them: show them as plain text.
//
// Threads: a geocoder lives on the GUI thread (the thread it was made on). Searches may be started
// from any thread; they are handed to the geocoder's thread. The completion always runs there, and
// never inside geocodeAddress(), also when the answer is known at once.

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>

class QNetworkAccessManager;
class QNetworkReply;

namespace geocoder {

// The setting that holds the service's base address.
inline constexpr const char *settingKey = "geocoderURL";
// The service asked when the setting is absent: OpenStreetMap's Nominatim, over HTTPS.
inline constexpr const char *defaultServiceUrl = "https://nominatim.openstreetmap.org";
// How long a request may go without data before it ends as "not found".
inline constexpr int defaultTransferTimeoutMs = 10000;
// The most a reply may hold (one place is a few kilobytes); a larger one is not read.
inline constexpr qint64 maximumReplyBytes = qint64(1) << 20;

struct Place
{
    double latitude = 0;  // degrees, north positive
    double longitude = 0; // degrees, east positive
    double elevation = 0; // metres above sea level (0: the service has none)
    std::optional<QString> name;
    std::optional<QString> locality;
    std::optional<QString> country;
};

// What a search found: a place, or none and why.
struct Answer
{
    std::optional<Place> place;
    QString reason; // empty when a place was found

    // One line for a log: the place's texts and coordinates, or "none: " and the reason.
    QString description() const;
};

// The request's address for `baseUrl` and the typed `text`; an invalid URL when the base address is
// not http or https with a host, or has a query or a fragment. Blanks around the base address and
// one trailing "/" are dropped; a path in it is kept ("<base path>/search").
QUrl searchUrl(const QString &baseUrl, const QString &text);
// The place of a reply body in the service's "jsonv2" shape with address details.
Answer parseSearchReply(const QByteArray &body);
// "VELNOR-Y2/<version> (<bundle identifier>)".
QByteArray userAgent();

} // namespace geocoder

class Geocoder : public QObject
{
    Q_OBJECT
public:
    using Completion = std::function<void(const geocoder::Answer &)>;

    explicit Geocoder(QObject *parent = nullptr)
        : QObject(parent)
    {}

    // Looks `text` up; `completion` runs once with the answer, on the geocoder's thread, unless a
    // newer search or cancel() drops the search first.
    virtual void geocodeAddress(const QString &text, Completion completion) = 0;
    // Drops the search that is out, if any: its completion is not called.
    virtual void cancel() = 0;
    // Whether a search is out (geocoder's thread).
    virtual bool isGeocoding() const = 0;
};

class NominatimGeocoder final : public Geocoder
{
    Q_OBJECT
public:
    explicit NominatimGeocoder(const QString &baseUrl = QString::fromLatin1(geocoder::defaultServiceUrl),
                               QObject *parent = nullptr);
    ~NominatimGeocoder() override;

    // The service's base address for the searches started from now on (geocoder's thread).
    void setBaseUrl(const QString &baseUrl);
    QString baseUrl() const;
    // How long a request may go without data (milliseconds; defaultTransferTimeoutMs unless set).
    void setTransferTimeout(int milliseconds);
    int transferTimeout() const;

    void geocodeAddress(const QString &text, Completion completion) override;
    void cancel() override;
    bool isGeocoding() const override;

private:
    // Ends the search that is out with `answer`: its request is let go and its completion runs.
    void finish(const geocoder::Answer &answer);
    void handleReply(QNetworkReply *reply);
    // Aborts the request that is out without calling back.
    void dropRequest();

    QString m_baseUrl;
    int m_transferTimeout = geocoder::defaultTransferTimeoutMs;
    std::unique_ptr<QNetworkAccessManager> m_network;
    QPointer<QNetworkReply> m_pending;
    Completion m_completion;
    // Counts searches and cancels: an answer queued for an older search is dropped.
    quint64 m_generation = 0;
    bool m_searching = false;
};
