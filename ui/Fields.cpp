/*
 * Gives line edits and plain text edits one interface for text and background, and converts
 * numbers to and from their text. The edit marker is the background colour itself, so
 * hasEditMarker recognises only a field painted with exactly orangeColor().
 */
#include "ui/Fields.h"

#include "bus/Settings.h"
#include "bus/Sexagesimal.h"

#include <QApplication>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QSignalBlocker>

QColor orangeColor()
{
    return QColor::fromRgbF(1.0f, 0.5f, 0.0f);
}

QColor textBackgroundColor()
{
    return QApplication::palette().color(QPalette::Active, QPalette::Base);
}

bool isTextField(const QWidget *widget)
{
    return qobject_cast<const QLineEdit *>(widget) || qobject_cast<const QPlainTextEdit *>(widget);
}

QString fieldText(const QWidget *field)
{
    if (const auto *edit = qobject_cast<const QLineEdit *>(field))
        return edit->text();
    if (const auto *edit = qobject_cast<const QPlainTextEdit *>(field))
        return edit->toPlainText();
    return {};
}

void setFieldText(QWidget *field, const QString &text)
{
    if (auto *edit = qobject_cast<QLineEdit *>(field)) {
        edit->setText(text);
    } else if (auto *edit = qobject_cast<QPlainTextEdit *>(field)) {
        // setPlainText emits textChanged just as typing does. A line edit needs no blocking for
        // handlers of textEdited, which setText does not emit.
        const QSignalBlocker quiet(edit);
        edit->setPlainText(text);
    }
}

void setFieldBackground(QWidget *field, const QColor &color)
{
    QPalette palette = field->palette();
    // All three groups are set, so the colour stays when the window loses focus or the field is
    // disabled.
    for (const QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled})
        palette.setColor(group, QPalette::Base, color);
    field->setPalette(palette);
}

QColor fieldBackground(const QWidget *field)
{
    return field->palette().color(QPalette::Active, QPalette::Base);
}

bool hasEditMarker(const QWidget *field)
{
    return fieldBackground(field) == orangeColor();
}

QString numberText(const QString &format, double value)
{
    if (!format.isEmpty())
        return formattedSexagesimal(format, value);
    QLocale locale;
    locale.setNumberOptions(QLocale::OmitGroupSeparator);
    QString text = locale.toString(value, 'f', 6);
    const QChar point = locale.decimalPoint().at(0);
    // "1.500000" becomes "1.5", and "2.000000" becomes "2." and then "2". A tiny negative value
    // can end as "-0", which is returned as "0".
    if (text.contains(point)) {
        while (text.endsWith(QLatin1Char('0')))
            text.chop(1);
        if (text.endsWith(point))
            text.chop(1);
    }
    return text == QLatin1String("-0") ? QStringLiteral("0") : text;
}

double fieldNumber(const QString &format, const QString &text)
{
    if (format.endsWith(QLatin1Char('m')))
        return parseSexagesimal(text);
    // Reads the locale's decimal sign, as numberText writes it. Text that is not wholly a number
    // goes on to leadingDouble.
    if (format.isEmpty()) {
        bool ok = false;
        const double value = QLocale().toDouble(text.trimmed(), &ok);
        if (ok)
            return value;
    }
    return leadingDouble(text);
}
