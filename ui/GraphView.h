#pragma once

// GraphView: the plot of the guiding errors. It keeps a sliding window of guiding samples (drift
// in X/Y, drift in RA/Dec, correction in RA/Dec and a dithering value) and draws one of the three
// pairs as a scatter around a centre (radial plot), as two time lines (linear plot), or both: side
// by side in a view wider than tall, the radial plot above the time plot in one taller than wide.
// Each plot is scaled to its own part of the view and carries the scale with its unit (px, or "
// for arcseconds) in its top left corner. It draws only; its owners feed it on the GUI thread and mark it for
// redraw.
//
// Geometry follows a y-up plane with the origin at the bottom left (the painter is flipped once),
// so that every coordinate below reads as the plot's own: positive drift is drawn right of and
// below the radial centre, and above the linear centre line.

#include <QColor>
#include <QList>
#include <QPointF>
#include <QPointer>
#include <QWidget>

class QLabel;

class GraphView : public QWidget
{
    Q_OBJECT
public:
    explicit GraphView(QWidget *parent = nullptr);

    // Samples kept: the trim runs before an append once more than this many are held, so the
    // steady state is one more than this.
    static constexpr int maxSamples = 400;

    // Empties the four series; no redraw is asked for.
    void resetGraph();
    // Appends one sample to each series (dropping the oldest first when more than maxSamples are
    // held) and asks for a redraw.
    void addGraphSample(double driftX, double driftY, double driftRA, double driftDec, double correctionRA,
                        double correctionDec, double dithering);

    // The scale of a window whose largest absolute coordinate is `largest`: 0.1 to 0.5 in tenths
    // below 0.5, 1 below 1, whole units up to 10, and 10 beyond.
    static double scaleFor(double largest);
    // "0.3px" in mode 0, "2.0\"" otherwise.
    static QString scaleText(double scale, int mode);

    // Shows the current scale when set (may be absent).
    QPointer<QLabel> scaleField;

    QList<QPointF> driftsXY;
    QList<QPointF> driftsEQ;
    QList<QPointF> corrections;
    // 0 means no dithering during that sample.
    QList<double> ditherings;

    // 0 drift X/Y, 1 drift RA/Dec, 2 corrections (anything else draws drift X/Y).
    int mode = 0;
    // 0 radial, 1 linear: the plot a square view draws; a view of any other shape draws both.
    int type = 0;
    // The number of newest samples drawn.
    int show = 50;
    // Fill of the dithering bars.
    QColor DITHERING = QColor::fromRgbF(0.5f, 0.5f, 0.5f, 0.2f);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    const QList<QPointF> &series() const;
};
