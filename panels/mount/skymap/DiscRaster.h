#pragma once

// The stars' discs without QPainter's path machinery. QPainter fills an antialiased disc as its four
// Bézier quarters flattened finely, so each pixel gets the circle's area in it to within a level of
// its 256. Here a disc is a regular polygon whose sides stray at most 1/50 pixel from the circle
// (its corners pushed out so that its area is the circle's), kept once per radius and scale, moved to
// the star's place in device pixels with its corners on QPainter's 1/64-pixel grid; the exact area
// it covers of each pixel becomes a small premultiplied image blended as the fill would blend that
// coverage. A star then costs a few hundred arithmetic operations and one small image blend instead
// of a path, its flattening and a rasterizer pass of its own; its pixels differ from QPainter's by a
// level or a few at the rim.

#include <QColor>
#include <QImage>
#include <QPointF>
#include <QTransform>

#include <unordered_map>
#include <vector>

class QPainter;
class QPainterPath;

// Adds the disc of `radius` around `centre` to `path` as the polygon DiscRaster fills, for a scale of
// `pixelsPerUnit` device pixels per unit of `centre` and `radius`: filled, it covers the pixels as the
// ellipse QPainter flattens from four curves does (to a level or so of 256), at a fraction of the cost.
void addDiscPolygon(QPainterPath &path, QPointF centre, double radius, double pixelsPerUnit);

class DiscRaster
{
public:
    // For discs drawn through `deviceTransform` (map units to the device's pixels: a similarity,
    // possibly turned and flipped): drops the outlines kept for another scale.
    void setTransform(const QTransform &deviceTransform);
    // Fills the disc of `radius` (map units) around `centre` (map units) in `colour` (opaque) on
    // `painter`, whose device transform must be the identity.
    void fill(QPainter &painter, QPointF centre, double radius, QRgb colour);

private:
    const std::vector<QPointF> &outline(double radius);

    QTransform m_transform;
    QTransform m_linear; // without the translation
    // By radius in map units: the corners' offsets from the centre in device pixels.
    std::unordered_map<double, std::vector<QPointF>> m_outlines;
    std::vector<QPointF> m_points; // the disc's outline in device pixels
    std::vector<float> m_cells;
    std::vector<QRgb> m_pixels;
};
