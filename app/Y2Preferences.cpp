// This edition's controls of the preferences sheet: one table says for each control its setting,
// what it shows when the setting is absent and how its value is stored.

#include "app/Y2AppDelegate.h"

#include "app/PreferencesSheet.h"
#include "bus/Settings.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>

namespace {

enum class Kind {
    Check,             // a check box: on or off
    Number,            // a number field
    NumberUnlessEmpty, // a number field; an empty field stores `fallback`
    NumberUnlessZero,  // a number field; 0 (or no number) stores `fallback`
    TitlePopup,        // a pop-up: the title of the selected item
    TagPopup,          // a pop-up: the tag of the selected item
};

struct EditionSetting
{
    const char *control;
    const char *key;
    Kind kind;
    // Shown when the key is absent: the setting's effective default, as its readers take it.
    double shown;
    double fallback = 0;
    const char *shownTitle = nullptr;
};

constexpr double on = 1;
constexpr double off = 0;

const EditionSetting editionSettings[] = {
        {"crosshairCircleDiameterField", "crosshairCircleDiameter", Kind::Number, 0},
        {"showStarProfileButton", "showStarProfile", Kind::Check, off},
        {"highlightOverexposureButton", "highlightOverexposure", Kind::Check, off},
        {"useFahrenheitButton", "useFahrenheit", Kind::Check, off},
        {"apertureField", "aperture", Kind::NumberUnlessEmpty, 0.08, 0.08},
        {"focalLengthField", "focalLength", Kind::NumberUnlessEmpty, 0.5, 0.5},
        // The guider panel reads an absent aperture as 0.08.
        {"guiderApertureField", "guiderAperture", Kind::NumberUnlessZero, 0.08, 0.04},
        {"guiderFocalLengthField", "guiderFocalLength", Kind::NumberUnlessZero, 0.2, 0.2},
        // The imager panel names files with the frame type unless told otherwise.
        {"encodeFrameTypeButton", "encodeFrameType", Kind::Check, on},
        {"encodeModeButton", "encodeMode", Kind::Check, on},
        {"encodeDurationButton", "encodeDuration", Kind::Check, on},
        {"encodeFilterButton", "encodeFilter", Kind::Check, on},
        {"autodownloadButton", "autodownload", Kind::Check, off},
        // The imager panel takes an absent format as FITS.
        {"outputFormatPopup", "outputFormat", Kind::TitlePopup, 0, 0, "FITS"},
        {"useMirrorLockupButton", "useMirrorLockup", Kind::Check, off},
        {"avoidAFButton", "avoidAF", Kind::Check, on},
        {"deleteDownloadedImagesButton", "deleteDownloadedImages", Kind::Check, on},
        {"lockCameraGUIButton", "lockCameraGUI", Kind::Check, off},
        {"detectionRadiusField", "detectionRadius", Kind::NumberUnlessZero, 8, 8},
        {"maxClearBacklashStepsField", "maxClearBacklashSteps", Kind::NumberUnlessZero, 10, 10},
        {"minClearBacklashDriftField", "minClearBacklashDrift", Kind::NumberUnlessZero, 3, 3},
        {"maxCalibrationStepsField", "maxCalibrationSteps", Kind::NumberUnlessZero, 20, 20},
        {"minCalibrationDriftField", "minCalibrationDrift", Kind::NumberUnlessZero, 5, 5},
        {"settlingLimitField", "settlingLimit", Kind::NumberUnlessZero, 5, 5},
        {"autoSubframeField", "autoSubframe", Kind::NumberUnlessZero, 2, 2},
        {"edgeClippingField", "edgeClipping", Kind::NumberUnlessZero, 8, 8},
        {"starCountField", "starCount", Kind::NumberUnlessZero, 3, 3},
        {"clearGraphsButton", "clearGraphs", Kind::Check, off},
        {"highPrecisionButton", "highPrecision", Kind::Check, on},
        {"swapRADec", "swapRADec", Kind::Check, off},
        {"swapNorthSouth", "swapNorthSouth", Kind::Check, off},
        {"swapEastWest", "swapEastWest", Kind::Check, off},
        {"useKingRate", "useKingRate", Kind::Check, off},
        {"useCustomRate", "useCustomRate", Kind::Check, off},
        {"useLargeFontButton", "useLargeFont", Kind::Check, off},
        {"magnitudeLimitPopup", "magnitudeLimit", Kind::TagPopup, 5},
        {"refreshIntervalPopup", "refreshInterval", Kind::TagPopup, 10},
        {"showStars", "showStars", Kind::Check, on},
        {"flipMapHorizontally", "flipMapHorizontally", Kind::Check, off},
        {"flipMapVertically", "flipMapVertically", Kind::Check, off},
};

QString numberText(double value)
{
    return QString::number(value, 'g', 15);
}

} // namespace

void Y2AppDelegate::loadEditionPreferences()
{
    for (const EditionSetting &setting : editionSettings) {
        QWidget *control = preferencePanel->findChild<QWidget *>(QLatin1String(setting.control));
        const QString key = QLatin1String(setting.key);
        switch (setting.kind) {
        case Kind::Check:
            static_cast<QCheckBox *>(control)->setChecked(defaults().boolDefault(key, setting.shown != 0));
            break;
        case Kind::Number:
        case Kind::NumberUnlessEmpty:
        case Kind::NumberUnlessZero:
            static_cast<QLineEdit *>(control)->setText(numberText(defaults().doubleDefault(key, setting.shown)));
            break;
        case Kind::TitlePopup: {
            auto *popup = static_cast<QComboBox *>(control);
            popup->setCurrentIndex(popup->findText(defaults().stringDefault(key, QLatin1String(setting.shownTitle))));
            break;
        }
        case Kind::TagPopup:
            PreferencesSheet::selectTag(static_cast<QComboBox *>(control),
                                        defaults().integerDefault(key, static_cast<qint64>(setting.shown)));
            break;
        }
    }
}

void Y2AppDelegate::storeEditionPreferences()
{
    for (const EditionSetting &setting : editionSettings) {
        QWidget *control = preferencePanel->findChild<QWidget *>(QLatin1String(setting.control));
        const QString key = QLatin1String(setting.key);
        switch (setting.kind) {
        case Kind::Check: defaults().setBool(key, static_cast<QCheckBox *>(control)->isChecked()); break;
        case Kind::Number: defaults().setObject(key, leadingDouble(static_cast<QLineEdit *>(control)->text())); break;
        case Kind::NumberUnlessEmpty: {
            const QString text = static_cast<QLineEdit *>(control)->text();
            defaults().setObject(key, text.trimmed().isEmpty() ? setting.fallback : leadingDouble(text));
            break;
        }
        case Kind::NumberUnlessZero: {
            const double value = leadingDouble(static_cast<QLineEdit *>(control)->text());
            defaults().setObject(key, value == 0 ? setting.fallback : value);
            break;
        }
        case Kind::TitlePopup: {
            // A pop-up without a selection (a stored title it does not offer) keeps the setting.
            auto *popup = static_cast<QComboBox *>(control);
            if (popup->currentIndex() >= 0)
                defaults().setObject(key, popup->currentText());
            break;
        }
        case Kind::TagPopup: {
            auto *popup = static_cast<QComboBox *>(control);
            if (popup->currentIndex() >= 0)
                defaults().setObject(key, PreferencesSheet::tag(popup, popup->currentIndex()));
            break;
        }
        }
    }
}
