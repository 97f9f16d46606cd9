#pragma once

// The guider panel's widgets: the main window (GuiderAgent.ui), the graphs panel with its three
// small graphs (GuiderGraphs.ui) and the manual-control panel (GuiderManual.ui), built once. It
// fills the panel's outlets and the offered values of the combo boxes; the two panels are tool
// windows of the main window, shown later with showPanel. The window lives as long as this
// object. Widgets only: no bus, no actions. GUI thread.

#include <QList>
#include <QLocale>
#include <QObject>
#include <QString>

#include <memory>
#include <optional>

struct GuiderOutlets;
class QToolBar;

namespace Ui {
class GuiderAgent;
class GuiderGraphs;
class GuiderManual;
} // namespace Ui

class GuiderWindow : public QObject
{
    Q_OBJECT
public:
    // Builds the window and the panels and fills `outlets`, which must outlive this object.
    explicit GuiderWindow(GuiderOutlets &outlets, QObject *parent = nullptr);
    ~GuiderWindow() override;

    // The values offered by the exposure combo box (seconds) and the three dithering combo boxes:
    // the amount (pixels), the settling limit (tenths of a pixel) and the longest settling time
    // (seconds).
    static const QList<double> DURATIONS;
    static const QList<qint64> DITHERING_AMOUNTS;
    static const QList<qint64> DITHERING_MINS;
    static const QList<qint64> DITHERING_MAXS;
    // The samples the graphs show at first; the zoom runs from 25 to 400.
    static constexpr int initialGraphZoom = 50;

    // The locale numbers are shown and typed in: the user's, without group separators (a
    // separator would make "1,000" of one locale a decimal of another).
    static QLocale numberLocale();
    // A value as the combo boxes offer it: "%g" in the number locale ("0.01", "5", "120").
    static QString numberText(double value);
    // A number as the user typed it: in the number locale, else in C form; none when the text
    // holds no finite number.
    static std::optional<double> typedNumber(const QString &text);

    // The readouts' texts, with their units, in the number locale: pixels ("0.12 px"), arcseconds
    // ("0.62″"), milliseconds ("120 ms"); "--" for a value that is not finite (a lost star's drift),
    // and never a "-0". The RMSE is shown in arcseconds with the scale of the guide frames
    // (arcseconds per pixel), in pixels while that scale is not known.
    static QString pixelsText(double pixels);
    static QString arcsecondsText(double arcseconds);
    static QString millisecondsText(double milliseconds);
    static QString rmseText(double pixels, double arcsecPerPixel);

private:
    void fillOutlets();
    void buildToolbar();
    void prepareControls();

    GuiderOutlets &o;
    std::unique_ptr<Ui::GuiderAgent> m_ui;
    std::unique_ptr<Ui::GuiderGraphs> m_graphs;
    std::unique_ptr<Ui::GuiderManual> m_manual;
    QToolBar *m_toolbar = nullptr;
};
