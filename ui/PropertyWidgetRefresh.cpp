// refreshWidget: a built PropertyWidget follows its property's updates. It changes texts,
// numbers, button states, lights, images and the embedded map and graph, never the layout, and
// leaves every field with the edit marker alone.

#include "ui/PropertyWidget.h"

#include "bus/Device.h"
#include "bus/Property.h"
#include "bus/Settings.h"
#include "contract/GuiderNames.h"
#include "ui/Fields.h"
#include "ui/GraphView.h"
#include "ui/Images.h"
#include "ui/SkyMap.h"

#include <QAbstractButton>
#include <QLineEdit>

// Each item is matched to its control by name and handled by its own kind. values.value() gives
// null for an item without a control, and qobject_cast passes that null on, so such switches,
// lights and images are skipped.
void PropertyWidget::refreshWidget(const std::shared_ptr<Property> &changed)
{
    if (!changed)
        return;
    stateIcon->setPixmap(QPixmap::fromImage(changed->stateImage()));
    const bool readOnly = changed->isReadOnly();
    const bool oneOfMany = changed->property->rule == VELNOR_RULE_ONE_OF_MANY;
    for (const QString &itemName : std::as_const(changed->itemNames)) {
        const std::shared_ptr<Item> item = changed->items.value(itemName);
        // itemNames sets the order, but a name can lack an entry in items; value() then gives
        // null.
        if (!item)
            continue;
        QWidget *control = values.value(itemName);
        if (const auto text = std::dynamic_pointer_cast<TextItem>(item)) {
            if (isTextField(control) && !hasEditMarker(control))
                setFieldText(control, text->value());
        } else if (const auto number = std::dynamic_pointer_cast<NumberItem>(item)) {
            const QString format = number->format();
            // The value field is never editable: it always follows the bus.
            if (isTextField(control))
                setFieldText(control, numberText(format, number->value()));
            // Unlike the value field, the target is typed by the user, so a pending edit must
            // survive updates from the bus. Items without a target field give null here.
            if (QLineEdit *target = targets.value(itemName); target && !hasEditMarker(target))
                target->setText(numberText(format, number->target()));
        } else if (const auto toggle = std::dynamic_pointer_cast<SwitchItem>(item)) {
            if (auto *button = qobject_cast<QAbstractButton *>(control)) {
                button->setChecked(toggle->value());
                // With the one-of-many rule the switch that is on gets disabled: it can only go
                // off by choosing another. For example, with A on and B off, only B can be
                // clicked. Under other rules a lit switch stays enabled.
                button->setEnabled(!readOnly && !(toggle->value() && oneOfMany));
            }
        } else if (const auto light = std::dynamic_pointer_cast<LightItem>(item)) {
            if (auto *image = qobject_cast<ImageView *>(control))
                image->setPixmap(QPixmap::fromImage(imageForState(light->value())));
        } else if (const auto blob = std::dynamic_pointer_cast<BLOBItem>(item)) {
            // A frame still being delivered (busy) leaves the previous picture up.
            if (changed->state() == VELNOR_STATE_OK && qobject_cast<ImageView *>(control))
                loadBLOBImage(blob, true);
        }
    }
    // Both helpers read the member property, not changed, so the two must be the same property for
    // this update to reach the map or graph.
    if (changed->name == QLatin1String("MOUNT_EQUATORIAL_COORDINATES"))
        updateMapPosition(false);
    else if (changed->name == QLatin1String(velnor::contract::kGuiderStats))
        updateGraph();
}

namespace {

// Turns a null property and a missing item alike into nullopt, so callers can ask for properties
// the device may lack and still tell a missing value from a real 0.
std::optional<double> numberValue(const std::shared_ptr<Property> &property, const char *itemName)
{
    if (!property)
        return std::nullopt;
    const auto item = property->item<NumberItem>(QLatin1String(itemName));
    return item ? std::optional<double>(item->value()) : std::nullopt;
}

} // namespace

void PropertyWidget::updateMapPosition(bool first)
{
    // Without a map there is nothing to draw.
    if (!m_map || !property)
        return;
    // Only the first call applies the stored zoom and rotation; later position updates leave the
    // current ones alone. The fallback zoom of 10 makes the map 1024 points square.
    if (first) {
        m_map->setZoom(defaults().doubleDefault(QStringLiteral("zoom"), 10));
        m_map->setRotation(defaults().doubleDefault(QStringLiteral("rotation"), 0));
    }
    const std::optional<double> ra = numberValue(property, "RA");
    const std::optional<double> dec = numberValue(property, "DEC");
    // An incomplete position leaves the last one on the map.
    if (!ra || !dec)
        return;
    SkyMapEntry entry = m_map->entry(*ra, *dec);
    const auto &properties = property->device->properties;
    const std::shared_ptr<Property> site = properties.value(QStringLiteral("GEOGRAPHIC_COORDINATES"));
    const std::optional<double> latitude = numberValue(site, "LATITUDE");
    const std::optional<double> longitude = numberValue(site, "LONGITUDE");
    if (latitude && longitude) {
        // Latitude and longitude are both required, while a missing elevation counts as 0.
        const double elevation = numberValue(site, "ELEVATION").value_or(0);
        m_map->refreshMap(*latitude, *longitude, elevation);
        m_map->updateHorizontalCoordinates(entry, *latitude, *longitude, elevation);
    }
    const std::shared_ptr<Property> horizontal = properties.value(QStringLiteral("MOUNT_HORIZONTAL_COORDINATES"));
    const std::optional<double> alt = numberValue(horizontal, "ALT");
    const std::optional<double> az = numberValue(horizontal, "AZ");
    // Coordinates reported by the mount replace the computed ones, but only as a pair. This has to
    // follow updateHorizontalCoordinates, which would otherwise overwrite them.
    if (alt && az) {
        entry.alt = *alt;
        entry.az = *az;
    }
    m_map->setPosition(entry);
    // While the mount slews the map follows it; otherwise it is centred only once.
    if (property->state() == VELNOR_STATE_BUSY || !m_map->center())
        m_map->setCenter(entry);
}

void PropertyWidget::updateGraph()
{
    if (!property)
        return;
    // The order must match the arguments of addGraphSample, and the count must match the array and
    // loop bound of 7.
    static const char *const names[] = {"DRIFT_X", "DRIFT_Y",  "DRIFT_RA", "DRIFT_DEC",
                                        "CORR_RA", "CORR_DEC", "DITHERING"};
    const std::optional<double> frameNumber = numberValue(property, "FRAME");
    double sample[7];
    for (int i = 0; i < 7; ++i) {
        const std::optional<double> v = numberValue(property, names[i]);
        if (!frameNumber || !v)
            return; // an incomplete statistics property is not drawn
        sample[i] = *v;
    }
    if (!graphView)
        return;
    // Frame 1 starts a new run. The reset comes before adding, so that the sample of frame 1
    // itself is kept.
    if (*frameNumber == 1)
        graphView->resetGraph();
    graphView->addGraphSample(sample[0], sample[1], sample[2], sample[3], sample[4], sample[5], sample[6]);
}
