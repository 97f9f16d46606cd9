/*
 * Ties the setup dialog's widgets to the mount agent: typed texts become numbers, are collected
 * per property and go to the bus when OK is pressed. The two parsers return an optional, and an
 * empty one leaves its item out of the write. Two records are shared by the methods: the last text
 * the program set in a field, and the fields whose typed text was refused. Both ways of ending the
 * sheet, with or without sending, cancel a running place search and clear the refusals. The
 * widgets are reached through the panel and may be missing, so they are tested before use.
 */
#include "panels/mount/SetupSheet.h"

#include "bus/Colors.h"
#include "bus/Property.h"
#include "bus/Settings.h"
#include "bus/Sexagesimal.h"
#include "bus/VELNOR.h"
#include "contract/MountNames.h"
#include "panels/mount/MountAgentController.h"
#include "panels/mount/MountUpdates.h"
#include "platform/geocoder/Geocoder.h"

#include <QAbstractButton>
#include <QDialog>
#include <QKeyEvent>
#include <QLineEdit>
#include <QLocale>
#include <QRegularExpression>

#include <velnor.h>

#include <cmath>

namespace contract = velnor::contract;

namespace {

const QString setupSiteSource = QLatin1String(contract::kSiteDataSource);
const QString setupSite = QStringLiteral("GEOGRAPHIC_COORDINATES");
const QString setupHostTime = QLatin1String(contract::kSetHostTime);
const QString setupLimits = QLatin1String(contract::kLimits);
const QString setupFov = QLatin1String(contract::kMountFov);

// The numbers the sheet sends of one property, in order.
using SetupValues = QList<QPair<QString, double>>;

// Tests whether a number is present, not whether it is nonzero: a typed 0 is sent, while an
// unreadable field adds nothing and the property's other items still go out.
void setupAdd(SetupValues &values, const char *item, const std::optional<double> &value)
{
    if (value)
        values.append({QLatin1String(item), *value});
}

} // namespace

// Checks the form first, then normalises the text for the bus helper. "-0 30 00" becomes
// "-0:30:00", where the sign stands on a zero and must survive as text. Only the form is checked,
// not the range: "10:75" passes, so a caller must not assume minutes below 60.
std::optional<double> mountSexagesimalValue(const QString &text)
{
    // Up to three decimal numbers, the first with an optional sign, between separators.
    static const QRegularExpression form(QStringLiteral(R"(^[+-]?(\d+\.?\d*|\.\d+)([:*' ]+(\d+\.?\d*|\.\d+)){0,2}$)"));
    // A whole run of separators counts as one, so "12 : 30" splits into two fields and not into
    // empty ones between.
    static const QRegularExpression separators(QStringLiteral("[:*' ]+"));
    const QString trimmed = text.trimmed();
    if (!form.match(trimmed).hasMatch())
        return std::nullopt;
    // One ':' between fields, as the bus helper reads them; it keeps the sign of the whole text.
    QString fields = trimmed.split(separators).join(QLatin1Char(':'));
    // A leading plus is accepted from the user but taken off before the helper reads the text; a
    // minus stays.
    if (fields.startsWith(QLatin1Char('+')))
        fields.remove(0, 1);
    const double value = parseSexagesimal(fields);
    // The form sets no limit on the number of digits, so the result is still checked before it can
    // reach the agent.
    if (!std::isfinite(value))
        return std::nullopt;
    return value;
}

std::optional<double> mountNumberValue(const QString &text)
{
    const QString trimmed = text.trimmed();
    bool ok = false;
    // The C form is tried first, so "1.5" means the same for every user. A text it rejects, such
    // as "12,5", gets a second try in the user's locale, where a decimal comma gives 12.5.
    double value = QLocale::c().toDouble(trimmed, &ok);
    if (!ok)
        value = QLocale().toDouble(trimmed, &ok);
    // Qt also converts words such as "inf" and "nan" successfully, so ok alone does not prove a
    // usable number.
    if (!ok || !std::isfinite(value))
        return std::nullopt;
    return value;
}

SetupSheet::SetupSheet(MountAgentController &panel, QObject *parent)
    : QObject(parent)
    , p(panel)
{
    if (p.setupButton)
        connect(p.setupButton, &QAbstractButton::clicked, this, [this] { showSetupPanel(); });
    if (p.setupOKButton)
        connect(p.setupOKButton, &QAbstractButton::clicked, this, [this] { applySetup(); });
    if (p.setupCancelButton)
        connect(p.setupCancelButton, &QAbstractButton::clicked, this, [this] { cancelSetup(); });
    // Cancel, Escape and closing the sheet all end it without sending.
    if (p.setupPanel)
        connect(p.setupPanel, &QDialog::rejected, this, [this] { closeSheet(); });

    // The angles and times are shown again in one form once typed.
    for (QLineEdit *field :
         {p.latitudeText.data(), p.longitudeText.data(), p.haTrackingLimitText.data(), p.timeLimitText.data()})
        if (field)
            connect(field, &QLineEdit::editingFinished, this, [this, field] { formatSexagesimal(field); });
    // The previous text of each typed field: what the program last set (setText clears the
    // modified flag, typing sets it). Typing again forgets a refused text.
    for (QLineEdit *field :
         {p.latitudeText.data(), p.longitudeText.data(), p.elevationText.data(), p.haTrackingLimitText.data(),
          p.timeLimitText.data(), p.fovWidthText.data(), p.fovHeightText.data(), p.fovAngleText.data()}) {
        if (!field)
            continue;
        // Seeds the record with the text present now, so a refusal before the program's first
        // setText still has something to go back to.
        m_previous.insert(field, field->text());
        // Fires for typing and for setText alike; the modified flag tells them apart, and a
        // half-typed text never replaces the good one.
        connect(field, &QLineEdit::textChanged, this, [this, field](const QString &text) {
            if (!field->isModified())
                m_previous.insert(field, text);
        });
        // textEdited comes from the user's typing and not from setText. With textChanged here,
        // putting the old text back would itself lift the refusal.
        connect(field, &QLineEdit::textEdited, this, [this, field] { m_refused.remove(field); });
    }
    // Return in the search field searches; it does not end the sheet with OK.
    if (p.geocodingSearch)
        p.geocodingSearch->installEventFilter(this);
}

SetupSheet::~SetupSheet() = default;

NominatimGeocoder &SetupSheet::geocoder()
{
    // The sheet is the geocoder's parent and deletes it; until the first search there is none,
    // which is why the closing paths test the pointer.
    if (!m_geocoder)
        m_geocoder = new NominatimGeocoder(QString::fromLatin1(geocoder::defaultServiceUrl), this);
    return *m_geocoder;
}

bool SetupSheet::eventFilter(QObject *watched, QEvent *event)
{
    // The type first: the field's own destruction passes through here too, and reading the outlet
    // then would cast an object that is no longer a line edit.
    if (event->type() == QEvent::KeyPress && watched == p.geocodingSearch) {
        const int key = static_cast<QKeyEvent *>(event)->key();
        // Return and the keypad's Enter are different keys in Qt. Answering true swallows the key
        // press, so the dialog's default button does not see it.
        if (key == Qt::Key_Return || key == Qt::Key_Enter) {
            geocodingSearch();
            return true;
        }
    }
    return QObject::eventFilter(watched, event);
}

void SetupSheet::showSetupPanel()
{
    if (!p.setupPanel)
        return;
    // The name is kept here because the agent does not hold it; closeSheet() puts it back when the
    // sheet ends without OK.
    m_openedName = p.observatoryText ? p.observatoryText->text() : QString();
    m_refused.clear();
    p.openSheet(p.setupPanel);
}

// setText() clears the modified flag, so the text put back is recorded as the program's own. The
// field is then marked refused, which keeps this old value from being sent as if it had been
// typed.
void SetupSheet::restorePrevious(QLineEdit *field)
{
    field->setText(m_previous.value(field));
    m_refused.insert(field);
}

void SetupSheet::formatSexagesimal(QObject *sender)
{
    auto *field = qobject_cast<QLineEdit *>(sender);
    if (!field)
        return;
    // Reads the text and writes it back in the standard form. Refusals are left alone: leaving a
    // refused field again may reformat its restored text, but its item stays unsent.
    if (const std::optional<double> value = mountSexagesimalValue(field->text()))
        setSexagesimal(field, *value);
    else
        restorePrevious(field);
}

std::optional<double> SetupSheet::sexagesimalField(QLineEdit *field)
{
    // Pressing OK can first end the editing of a field, which already replaces a bad text by the
    // previous one. That text reads well, so without this test the old value would be sent.
    if (!field || m_refused.contains(field))
        return std::nullopt;
    const std::optional<double> value = mountSexagesimalValue(field->text());
    if (!value)
        restorePrevious(field);
    return value;
}

// Works as sexagesimalField() does, for plain numbers. These fields are not checked when editing
// ends, so a bad text is first noticed here, at OK.
std::optional<double> SetupSheet::numberField(QLineEdit *field)
{
    if (!field || m_refused.contains(field))
        return std::nullopt;
    const std::optional<double> value = mountNumberValue(field->text());
    if (!value)
        restorePrevious(field);
    return value;
}

void SetupSheet::applySetup()
{
    VELNOR *bus = p.velnor();
    // Without an agent or a bus the writes are skipped, yet the sheet still closes below.
    if (p.agent && bus) {
        // The writes leave through the bus's one send queue, so the agent receives them in this order.
        if (const std::shared_ptr<Property> source = p.agentProperty(setupSiteSource)) {
            // The order of this table decides when more than one button is on: with MOUNT and GPS
            // both checked, MOUNT is written and the loop stops.
            const std::pair<QAbstractButton *, const char *> sources[] = {{p.agentCoordinatesButton, "HOST"},
                                                                          {p.mountCoordinatesButton, "MOUNT"},
                                                                          {p.domeCoordinatesButton, "DOME"},
                                                                          {p.gpsCoordinatesButton, "GPS"}};
            for (const auto &[button, item] : sources)
                if (button && button->isChecked()) {
                    bus->changeSwitch(source, QLatin1String(item), true);
                    break;
                }
        }
        if (const std::shared_ptr<Property> site = p.agentProperty(setupSite)) {
            SetupValues values;
            // The items are read one by one: with a bad latitude and good other fields, longitude
            // and elevation are still sent.
            setupAdd(values, "LATITUDE", sexagesimalField(p.latitudeText));
            setupAdd(values, "LONGITUDE", sexagesimalField(p.longitudeText));
            setupAdd(values, "ELEVATION", numberField(p.elevationText));
            if (!values.isEmpty())
                bus->changeNumbers(site, values);
        }
        if (const std::shared_ptr<Property> hostTime = p.agentProperty(setupHostTime)) {
            // Both switches are written whatever their state, so an unchecked or missing box turns
            // its push off at the agent.
            bus->changeSwitch(hostTime, QStringLiteral("MOUNT"),
                              p.setMountTimeButton && p.setMountTimeButton->isChecked());
            bus->changeSwitch(hostTime, QStringLiteral("DOME"),
                              p.setDomeTimeButton && p.setDomeTimeButton->isChecked());
        }
        if (const std::shared_ptr<Property> limits = p.agentProperty(setupLimits)) {
            SetupValues values;
            setupAdd(values, "HA_TRACKING", sexagesimalField(p.haTrackingLimitText));
            setupAdd(values, "LOCAL_TIME", sexagesimalField(p.timeLimitText));
            if (!values.isEmpty())
                bus->changeNumbers(limits, values);
        }
        if (const std::shared_ptr<Property> fov = p.agentProperty(setupFov)) {
            SetupValues values;
            setupAdd(values, "WIDTH", numberField(p.fovWidthText));
            setupAdd(values, "HEIGHT", numberField(p.fovHeightText));
            setupAdd(values, "ANGLE", numberField(p.fovAngleText));
            if (!values.isEmpty())
                bus->changeNumbers(fov, values);
        }
    }
    // accept() does not emit rejected, so closeSheet() does not run on this path; the search and
    // the refusals are ended here instead.
    if (m_geocoder)
        m_geocoder->cancel();
    m_refused.clear();
    if (p.setupPanel)
        p.setupPanel->accept();
}

void SetupSheet::cancelSetup()
{
    // For a visible sheet reject() emits rejected, which runs closeSheet(). The direct call covers
    // a sheet that is missing or not shown, and using one or the other keeps the clean-up from
    // running twice.
    if (p.setupPanel && p.setupPanel->isVisible())
        p.setupPanel->reject();
    else
        closeSheet();
}

void SetupSheet::closeSheet()
{
    // A search still out would fill the fields after the sheet ended.
    if (m_geocoder)
        m_geocoder->cancel();
    m_refused.clear();
    // The name is not among the properties replayed below, so it has to be restored by hand.
    if (p.observatoryText)
        p.observatoryText->setText(m_openedName);
    // What was typed or found goes: the fields show the agent's values again.
    for (const QString &name : {setupSiteSource, setupSite, setupHostTime, setupLimits, setupFov})
        if (const std::shared_ptr<Property> property = p.agentProperty(name))
            p.updates().changed(property);
}

void SetupSheet::geocodingSearch()
{
    if (!p.geocodingSearch)
        return;
    // Trimming serves the emptiness test; the geocoder gets the text as typed.
    const QString text = p.geocodingSearch->text();
    if (text.trimmed().isEmpty())
        return;
    if (velnor_get_log_level() == 1 && p.velnor())
        p.velnor()->logMessage(QStringLiteral("search ") + text, systemOrangeColor(), false);
    NominatimGeocoder &coder = geocoder();
    // Set before each search, so a changed setting counts from the next search although the
    // geocoder object is kept.
    coder.setBaseUrl(defaults().stringDefault(QLatin1String(geocoder::settingKey),
                                              QString::fromLatin1(geocoder::defaultServiceUrl)));
    // The answer comes later through a callback. The guarded pointer turns null if the sheet is
    // destroyed first, and the answer is then dropped.
    const QPointer<SetupSheet> self = this;
    coder.geocodeAddress(text, [self](const geocoder::Answer &answer) {
        if (self)
            self->placeFound(answer);
    });
}

void SetupSheet::placeFound(const geocoder::Answer &answer)
{
    if (velnor_get_log_level() == 1 && p.velnor())
        p.velnor()->logMessage(QStringLiteral("placemarks ") + answer.description(), systemOrangeColor(), false);
    // An answer without a place leaves the fields as they were.
    if (!answer.place)
        return;
    const geocoder::Place &place = *answer.place;
    if (p.latitudeText)
        setSexagesimal(p.latitudeText, place.latitude);
    if (p.longitudeText)
        setSexagesimal(p.longitudeText, place.longitude);
    if (p.elevationText)
        p.elevationText->setText(mountPlainNumber(place.elevation));
    // The name from the most particular text the place has down to its country; without a
    // country the name stays.
    if (!place.country || !p.observatoryText)
        return;
    // The place's own name is used only together with a locality; with a country alone the text is
    // just that country.
    QStringList parts;
    if (place.locality) {
        if (place.name)
            parts.append(*place.name);
        parts.append(*place.locality);
    }
    parts.append(*place.country);
    p.observatoryText->setText(parts.join(QStringLiteral(", ")));
}
