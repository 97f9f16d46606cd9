#pragma once

// The polar finder's reticle and the polar clock's arithmetic.
//
// A polar finder shows Polaris on a small circle around the celestial pole; where on that circle
// it must sit follows from its hour angle. The clock functions turn the local sidereal time into
// that hour angle and into the position on a 12-hour dial; the reticle draws the finder's circles,
// cross, the three star figures around the pole and the Polaris mark, turned to the hour angle of
// the moment it is drawn. GUI thread only (the clock functions are pure, but siteSiderealTime).

#include <QList>
#include <QRectF>
#include <QSize>
#include <QWidget>

#include <functional>

// The right ascension of Polaris taken by the clock: 2 h 47 min 55.2 s. The star moves by a
// fraction of a minute of time a year, which the finder's scale does not show.
inline constexpr double polarisRightAscensionHours = 2.798666667;

// The hour angle of Polaris in hours at local sidereal time `lstHours`: lst − RA, not wrapped, so
// an lst in [0, 24) gives −2.798666667 to 21.201333333. Non-finite input stays non-finite.
double polarisHourAngle(double lstHours);

// The place of Polaris in the finder as the hour hand of a 12-hour dial, in (0, 12]: 12 minus half
// of (H + 12) taken modulo 24 (floored, so any finite H gives a dial position). H = 0 gives 6, the
// star straight below the pole in the finder; H = 6 gives 3; H = 12 gives 12.
double polarClockPosition(double hourAngleHours);

// The local sidereal time in hours now, at the stored site: the setting "longitude" (degrees east,
// 0 when absent) through the bus library's sidereal time.
double siteSiderealTime();

class ReticleView : public QWidget
{
    Q_OBJECT
public:
    explicit ReticleView(QWidget *parent = nullptr);

    // The size the layout offers the reticle: 200 × 200. The drawing keeps its scale at any size
    // and centres itself in the view.
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

    // Where the local sidereal time comes from at each drawing (siteSiderealTime unless set).
    void setSiderealTimeSource(std::function<double()> source);
    // The hour angle of Polaris the next drawing uses.
    double currentHourAngle() const;

    // The star figures around the pole in reticle units (y grows downwards on the screen, the
    // Polaris mark sits at (0, 25)): each rectangle is one star, its centre the star's place and
    // its size the dot's diameter; each figure is joined by a line through the centres in order.
    const QList<QRectF> bigDipper;
    const QList<QRectF> cassiopea;
    const QList<QRectF> octants;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    std::function<double()> m_siderealTime;
};
