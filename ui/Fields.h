#pragma once

// The value fields of property widgets: one text interface over single-line fields, secure fields
// and the multi-line script field, the edit marker that a field's background carries, and the
// plain number form of number items without a format.

#include <QColor>
#include <QLabel>
#include <QString>

// The edit marker: a field whose background is this colour holds text that the user changed and
// has not sent.
QColor orangeColor();
// The normal background of an editable field.
QColor textBackgroundColor();

// A single-line or multi-line text field (secure fields included).
bool isTextField(const QWidget *widget);
QString fieldText(const QWidget *field);
// Sets the text without reporting it as the user's edit.
void setFieldText(QWidget *field, const QString &text);
void setFieldBackground(QWidget *field, const QColor &color);
QColor fieldBackground(const QWidget *field);
bool hasEditMarker(const QWidget *field);

// A number item's value as its field shows it: an empty format gives the plain number (no
// grouping, at least one integer digit, at most six fraction digits), any other format the
// bus's formatted text.
QString numberText(const QString &format, double value);
// A field's number as Set reads it: sexagesimal for an "m" format, the plain number for an
// empty format, otherwise the leading number of the text.
double fieldNumber(const QString &format, const QString &text);

// The picture of a light item or of a read-only BLOB.
class ImageView : public QLabel
{
    Q_OBJECT
public:
    using QLabel::QLabel;
};
