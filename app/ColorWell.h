#pragma once

#include <QColor>
#include <QToolButton>

// A colour well of the preferences sheet: shows its colour and lets the user pick another in a
// colour dialog. Nothing is stored here; the sheet reads the colour when it is confirmed.
class ColorWell : public QToolButton
{
    Q_OBJECT
public:
    explicit ColorWell(QWidget *parent = nullptr);

    QColor color() const { return m_color; }
    void setColor(const QColor &color);

signals:
    void colorChanged(const QColor &color);

private:
    void chooseColor();
    QColor m_color;
};
