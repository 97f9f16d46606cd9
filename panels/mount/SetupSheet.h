#pragma once

// The mount window's setup sheet: the site (name, latitude, longitude, elevation) with a place
// search, the site and time source, the host-time pushes to the mount and the dome, the tracking
// limits and the camera's field of view. The state mirror fills the fields from the agent's
// properties; this unit opens the sheet, reformats typed angles, runs the place search and, at OK,
// writes everything back to the agent in one fixed order:
//   1 "AGENT_SITE_DATA_SOURCE"  the item of the first source button that is on (none on: no write)
//   2 "GEOGRAPHIC_COORDINATES"  "LATITUDE", "LONGITUDE" (sexagesimal texts), "ELEVATION"
//   3 "AGENT_SET_HOST_TIME"     "MOUNT" = the mount box (false too)
//   4 "AGENT_SET_HOST_TIME"     "DOME" = the dome box (false too)
//   5 "AGENT_LIMITS"            "HA_TRACKING", "LOCAL_TIME" (sexagesimal texts)
//   6 "AGENT_MOUNT_FOV"         "WIDTH", "HEIGHT", "ANGLE"
// each only when the agent has the property. A field whose text does not read as a number (or as
// up to three sexagesimal fields) gets its previous text back and its item is not sent; a step
// left without items is not sent. The site name is never sent. Cancel sends nothing and shows the
// agent's values again (and the name the sheet opened with).
//
// The place search asks the geocoder (NominatimGeocoder, base address from the setting
// "geocoderURL") for the typed text; a place found fills latitude, longitude and elevation, and,
// when it names a country, the site name: name, locality and country joined by ", " (no name:
// locality and country; no locality: the country alone). Nothing is sent until OK. At log level 1
// the search and its answer are logged ("search <text>", "placemarks <answer>", orange, not
// spoken).
//
// GUI thread only.

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>

#include <optional>

class MountAgentController;
class NominatimGeocoder;
namespace geocoder {
struct Answer;
}
class QLineEdit;

// A typed angle or time as a number: up to three fields (whole units, minutes, seconds; each a
// decimal number, the first with a sign) separated by blanks, ':', '*' or '\''. None when the text
// is not of that form.
std::optional<double> mountSexagesimalValue(const QString &text);
// A typed plain number (C form, or the user's locale); none when the text is not a number.
std::optional<double> mountNumberValue(const QString &text);

class SetupSheet : public QObject
{
    Q_OBJECT
public:
    explicit SetupSheet(MountAgentController &panel, QObject *parent = nullptr);
    ~SetupSheet() override;

    // Opens the sheet on the window (window-modal).
    void showSetupPanel();
    // Shows the field's text again as "d:mm:ss.s"; text that does not read gets the field's
    // previous text back. Anything but a line edit is ignored.
    void formatSexagesimal(QObject *sender);
    // OK: the writes of the table above, then the sheet closes.
    void applySetup();
    // Cancel: the sheet closes and nothing is sent; the fields show the agent's values again.
    void cancelSetup();
    // The place search for the search field's text.
    void geocodingSearch();

    // The geocoder the searches use (made at the first use; its base address is set from the
    // setting at each search).
    NominatimGeocoder &geocoder();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void closeSheet();
    // The field's text as a number, or none; a field whose text does not read gets its previous
    // text back.
    std::optional<double> sexagesimalField(QLineEdit *field);
    std::optional<double> numberField(QLineEdit *field);
    // The field's previous text again; its item is not sent until the user types in it again.
    void restorePrevious(QLineEdit *field);
    // The geocoder's answer into the fields.
    void placeFound(const geocoder::Answer &answer);

    MountAgentController &p;
    QPointer<NominatimGeocoder> m_geocoder;
    // Each typed field's last text set by the program (the mirror, a reformatting, a search).
    QHash<QLineEdit *, QString> m_previous;
    // Fields whose typed text did not read (their previous text is back): nothing is sent for them.
    QSet<QLineEdit *> m_refused;
    // The site name the sheet opened with.
    QString m_openedName;
};
