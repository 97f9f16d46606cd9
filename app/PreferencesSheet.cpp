/*
 * Builds the preferences dialog from its generated layout, limits two fields to digits, and finds
 * pop-up items by the number in their titles.
 */
#include "app/PreferencesSheet.h"

#include "bus/Settings.h"

#include "ui_Preferences.h"

#include <QIntValidator>
#include <QRegularExpressionValidator>

PreferencesSheet::PreferencesSheet(QWidget *parent)
    : QDialog(parent)
    , m_ui(std::make_unique<Ui::Preferences>())
{
    m_ui->setupUi(this);
    setWindowModality(Qt::WindowModal);
    // The dialog owns the validator.
    m_ui->velnorPortNumberField->setValidator(new QIntValidator(0, 65535, this));
    // The master token is an unsigned 64-bit number: digits only, no sign.
    m_ui->accessTokenField->setValidator(
            new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]{0,20}")), this));
}

PreferencesSheet::~PreferencesSheet() = default;

qint64 PreferencesSheet::tag(const QComboBox *popup, int index)
{
    return leadingInteger(popup->itemText(index));
}

void PreferencesSheet::selectTag(QComboBox *popup, qint64 value)
{
    int found = -1;
    // The first match wins; without one the index stays -1, which clears the selection.
    for (int i = 0; i < popup->count() && found < 0; ++i) {
        if (tag(popup, i) == value)
            found = i;
    }
    popup->setCurrentIndex(found);
}
