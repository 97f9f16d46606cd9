// The image viewer in its window: opening files of each format, statistics and stretch, the
// Bayer choice, star selection and following, the pixel readout, zoom, saving, the crosshair
// setting, the Bahtinov panel and the camera temperature.
#include "tests/image/Fixtures.h"
#include "tests/image/StarField.h"

#include "bus/Settings.h"
#include "bus/Sexagesimal.h"
#include "imageview/ImageController.h"
#include "imageview/ViewerPictures.h"
#include "imageview/YQImageController.h"

#include "tests/support/TestSupport.h"
#include "ui/Controls.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QDir>
#include <QImageReader>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QTemporaryDir>

#include <cmath>
#include <numbers>

using namespace fixtures;
using testsupport::waitFor;

namespace {

const QStringList viewerKeys = {QStringLiteral("automaticStretch"), QStringLiteral("awb"),
                                QStringLiteral("debayer"),          QStringLiteral("showCrosshair"),
                                QStringLiteral("showStarProfile"),  QStringLiteral("aperture"),
                                QStringLiteral("focalLength"),      QStringLiteral("pixelSize"),
                                QStringLiteral("binning"),          QStringLiteral("hidePanels"),
                                QStringLiteral("useFahrenheit")};

QByteArray starRaw(int w, int h, const std::vector<starfield::Star> &stars, unsigned seed = 3)
{
    return raw("RAW2", uint32_t(w), uint32_t(h), u16le(starfield::samples(w, h, stars, 1000, seed)));
}

std::shared_ptr<Image> decoded(const QByteArray &bytes, const char *format)
{
    return std::make_shared<Image>(bytes, QString::fromLatin1(format));
}

class Viewer : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        // The CPU conversion: the kernel has tests of its own.
        defaults().setBool(QStringLiteral("useGPU"), false);
    }

    void SetUp() override
    {
        for (const QString &key : viewerKeys)
            defaults().removeObject(key);
        make(std::make_unique<ImageController>());
    }

    void TearDown() override
    {
        if (viewer) {
            EXPECT_TRUE(waitFor([this] { return !viewer->isBusy(); }));
        }
    }

    void make(std::unique_ptr<ImageController> v)
    {
        viewer = std::move(v);
        viewer->window()->resize(1000, 700);
        viewer->window()->show();
    }

    // A control of the window or of its panels, by its name in the interface files.
    template<class T>
    T *child(const char *name) const
    {
        return viewer->window()->findChild<T *>(QString::fromLatin1(name));
    }
    QString text(const char *name) const { return child<QLabel>(name)->text(); }

    bool idle()
    {
        return waitFor([this] { return !viewer->isBusy(); });
    }

    void show(std::shared_ptr<Image> image)
    {
        viewer->setCurrent(std::move(image));
        ASSERT_TRUE(idle());
    }

    QString file(const QString &name, const QByteArray &bytes)
    {
        const QString path = dir.filePath(name);
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
        return path;
    }

    // The canvas point (unrotated view points) of an image position.
    QPointF canvasPoint(QPointF imagePixels) const { return imagePixels / viewer->zoom(); }

    void click(QPointF imagePixels)
    {
        ClickableView *canvas = viewer->clickableView();
        const QPointF at = canvas->toWidget(canvas->rotatedPoint(canvasPoint(imagePixels)));
        for (auto [type, buttons] : {std::pair{QEvent::MouseButtonPress, Qt::MouseButtons(Qt::LeftButton)},
                                     std::pair{QEvent::MouseButtonRelease, Qt::MouseButtons(Qt::NoButton)}}) {
            QMouseEvent event(type, at, canvas->mapToGlobal(at), Qt::LeftButton, buttons, Qt::NoModifier);
            QCoreApplication::sendEvent(canvas, &event);
        }
    }

    QTemporaryDir dir;
    std::unique_ptr<ImageController> viewer;
};

struct FormatCase
{
    const char *name;
    std::function<QByteArray(const std::vector<uint16_t> &)> make;
};

// One set of 16-bit samples written as FITS, XISF and bus RAW opens to the same picture and the
// same statistics, with the automatic stretch in the point controls.
TEST_F(Viewer, OpensFitsXisfAndRawFiles)
{
    const int w = 64, h = 48;
    const auto samples = starfield::samples(w, h, {{20.5, 30.5}, {50.2, 10.7, 2.0, 9000}});
    const FormatCase cases[] = {
            {"frame.fits",
             [&](const std::vector<uint16_t> &s) {
                 FitsImage spec;
                 spec.width = w;
                 spec.height = h;
                 spec.bzero = 32768;
                 spec.writeScaling = true;
                 spec.value = [&](long x, long y, long) {
                     return double(s[size_t(y * w + x)]) - 32768;
                 };
                 return fits(spec);
             }},
            {"frame.xisf",
             [&](const std::vector<uint16_t> &s) {
                 return xisf(QStringLiteral("geometry=\"%1:%2:1\" sampleFormat=\"UInt16\"").arg(w).arg(h), u16le(s));
             }},
            {"frame.raw",
             [&](const std::vector<uint16_t> &s) {
                 return raw("RAW2", w, h, u16le(s));
             }},
    };
    std::optional<QStringList> first;
    for (const FormatCase &c : cases) {
        viewer->loadFile(file(QString::fromLatin1(c.name), c.make(samples)));
        ASSERT_TRUE(waitFor([&] { return viewer->current() && !viewer->isBusy(); })) << c.name;
        const auto image = viewer->current();
        ASSERT_EQ(image->width(), w) << c.name;
        EXPECT_EQ(text("frameSizeField"), QStringLiteral("64 x 48")) << c.name;
        EXPECT_EQ(viewer->clickableView()->image().size(), QSize(w, h)) << c.name;
        EXPECT_FALSE(child<QLabel>("histogramImageView")->pixmap().isNull()) << c.name;
        EXPECT_TRUE(text("medianField").startsWith(QStringLiteral("~ "))) << c.name;
        EXPECT_EQ(child<QLineEdit>("blackPointField")->text().toLongLong(), image->autoBlackPoint()) << c.name;
        EXPECT_EQ(image->whitePoint(), image->autoWhitePoint()) << c.name;
        const QStringList statistics = {text("minField"),    text("maxField"), text("averageField"),
                                        text("medianField"), text("q1Field"),  text("q3Field")};
        EXPECT_EQ(statistics[0], integerString(image->min())) << c.name;
        if (!first)
            first = statistics;
        EXPECT_EQ(statistics, *first) << c.name;
        viewer->setCurrent(nullptr);
        EXPECT_FALSE(child<QAbstractButton>("zoomInButton")->isEnabled());
    }
}

TEST_F(Viewer, ReportsFilesThatCannotBeRead)
{
    const QString missing = dir.filePath(QStringLiteral("missing.fits"));
    viewer->loadFile(missing);
    QMessageBox *alert = nullptr;
    ASSERT_TRUE(waitFor([&] { return (alert = viewer->window()->findChild<QMessageBox *>()) != nullptr; }));
    EXPECT_EQ(alert->text(), QStringLiteral("Failed"));
    EXPECT_EQ(alert->informativeText(), QStringLiteral("Failed to load image from ") + missing);
    EXPECT_FALSE(viewer->current());
    alert->close();

    // A name without a "." gives the whole path as the format (then decoded by content).
    const QString plain = file(QStringLiteral("noextension"), starRaw(16, 16, {}));
    viewer->loadFile(plain);
    ASSERT_TRUE(waitFor([&] { return viewer->current() && !viewer->isBusy(); }));
    EXPECT_EQ(viewer->current()->format(), (QStringLiteral(".") + plain).toLower());
    EXPECT_EQ(viewer->current()->width(), 16);
}

// The point controls switch between 0-255 and 0-65280 with the image's depth; in the 16-bit
// range a slider value is applied in steps of 16.
TEST_F(Viewer, StretchControlsFollowTheSampleRange)
{
    Slider *black = viewer->blackPointSlider();
    DoubleStepper *stepper = child<DoubleStepper>("blackPointStepper");
    auto grey8 = decoded(raw("RAW1", 8, 8, QByteArray(64, char(100))), ".raw");
    auto grey16 = decoded(starRaw(8, 8, {}), ".raw");

    show(grey8);
    ASSERT_EQ(black->maximum(), 255);
    viewer->setAutomaticStretch(false);
    black->setValue(10);
    stepper->setValue(10);
    show(grey16);
    EXPECT_EQ(black->maximum(), 65280);
    EXPECT_EQ(stepper->maximum(), 65280);
    EXPECT_EQ(stepper->increment(), 16);
    EXPECT_EQ(black->value(), 2560);
    EXPECT_EQ(grey16->blackPoint(), 2560);

    black->setValue(1000);
    viewer->blackPointAction(black);
    ASSERT_TRUE(idle());
    EXPECT_EQ(grey16->blackPoint(), 992);
    EXPECT_EQ(child<QLineEdit>("blackPointField")->text(), QStringLiteral("992"));
    EXPECT_EQ(stepper->value(), 992);
    EXPECT_FALSE(viewer->automaticStretch());

    // The automatic stretch back on takes the image's own points; off again gives the full range.
    viewer->toggleAutomaticStretch();
    ASSERT_TRUE(idle());
    EXPECT_EQ(grey16->blackPoint(), grey16->autoBlackPoint());
    EXPECT_TRUE(defaults().boolDefault(QStringLiteral("automaticStretch"), false));
    viewer->toggleAutomaticStretch();
    ASSERT_TRUE(idle());
    EXPECT_EQ(grey16->blackPoint(), 0);
    EXPECT_EQ(grey16->whitePoint(), 65280);

    show(grey8);
    EXPECT_EQ(black->maximum(), 255);
    EXPECT_EQ(stepper->increment(), 1);
    EXPECT_EQ(viewer->whitePointSlider()->value(), 255);
}

// A grey RAW frame of an RGGB sensor turns red when RGGB is chosen (0.1 s after the click) and
// keeps a manual stretch; a colour image disables the choice.
TEST_F(Viewer, DebayersByTheChosenPattern)
{
    std::vector<uint16_t> mosaic(32 * 32);
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 32; ++x)
            mosaic[size_t(y * 32 + x)] = (x % 2 == 0 && y % 2 == 0) ? 40000 : 2000;
    auto frame = decoded(raw("RAW2", 32, 32, u16le(mosaic)), ".raw");
    show(frame);
    viewer->toggleAutomaticStretch(); // manual: 0 to the top of the slider
    ASSERT_TRUE(idle());
    child<QAbstractButton>("rggbButton")->click();
    ASSERT_TRUE(waitFor([&] { return frame->debayer() == BayerRGGB && !viewer->isBusy(); }));
    EXPECT_EQ(frame->blackPoint(), 0);
    EXPECT_EQ(frame->whitePoint(), 65280);
    EXPECT_EQ(defaults().integerDefault(QStringLiteral("debayer"), -1), BayerRGGB);
    EXPECT_TRUE(child<QAbstractButton>("rggbButton")->isChecked());
    EXPECT_TRUE(child<QAbstractButton>("awbButton")->isEnabled());
    const QColor centre = viewer->clickableView()->image().pixelColor(16, 16);
    EXPECT_GT(centre.red(), 2 * centre.blue());

    // A later frame of the same sensor takes the chosen pattern without a click.
    auto next = decoded(raw("RAW2", 32, 32, u16le(mosaic)), ".raw");
    show(next);
    EXPECT_EQ(next->debayer(), BayerRGGB);

    auto colour = decoded(raw("RAW3", 4, 4, QByteArray(48, char(90))), ".raw");
    show(colour);
    EXPECT_FALSE(child<QAbstractButton>("rggbButton")->isEnabled());
    EXPECT_FALSE(child<QAbstractButton>("awbButton")->isEnabled());
    EXPECT_EQ(viewer->debayer(), BayerNone);
}

// A click on a synthetic star selects its centroid and shows FWHM and HFD near 2.355 sigma; a
// click on empty sky clears the selection; a drag selects a frame.
TEST_F(Viewer, SelectsStarsAndMeasuresThem)
{
    const starfield::Star star{60.3, 40.7, 1.5, 20000};
    show(decoded(starRaw(200, 150, {star, {150.5, 110.5, 2.2, 8000}}), ".raw"));
    click({60, 41});
    ASSERT_TRUE(viewer->selectedStar());
    EXPECT_NEAR(viewer->selectedStar()->x(), star.x, 0.1);
    EXPECT_NEAR(viewer->selectedStar()->y(), star.y, 0.1);
    const double fwhm = 2 * std::sqrt(2 * std::log(2.0)) * star.sigma;
    EXPECT_NEAR(QLocale().toDouble(text("fwhmField")), fwhm, 0.1 * fwhm);
    EXPECT_NEAR(QLocale().toDouble(text("hfdField")), fwhm, 0.15 * fwhm);
    EXPECT_GT(QLocale().toDouble(text("peakField")), 15000);
    EXPECT_EQ(viewer->clickableView()->pointMarker, viewer->selectedStar());
    EXPECT_FALSE(child<QLabel>("detailImageView")->pixmap().isNull());
    EXPECT_EQ(viewer->fwhmHistory().size(), 1u);

    click({20, 120});
    EXPECT_FALSE(viewer->selectedStar());
    EXPECT_FALSE(viewer->clickableView()->pointMarker);
    for (const char *field : {"fwhmField", "hfdField", "peakField"})
        EXPECT_EQ(text(field), QStringLiteral("--")) << field;

    // 64 x 48 canvas points at zoom 2 from (60, 42.5) select [120, 85] -> [128, 96].
    viewer->zoomActualSizeAction();
    viewer->zoomOutAction();
    viewer->selectFrame(true, QRectF(60, 42.5, 64, 48));
    EXPECT_EQ(text("selectedPixelField"), QStringLiteral("[120, 85] → [128, 96]"));
    EXPECT_TRUE(viewer->clickableView()->frameMarker);
}

// The selected star is followed from frame to frame of one size; a frame of another size, or one
// where the star is gone, ends the selection.
TEST_F(Viewer, FollowsTheSelectedStar)
{
    show(decoded(starRaw(120, 90, {{40.5, 30.5}}), ".raw"));
    click({40.5, 30.5});
    ASSERT_TRUE(viewer->selectedStar());
    viewer->showDrift();
    for (int i = 1; i <= 3; ++i) {
        show(decoded(starRaw(120, 90, {{40.5 + 0.5 * i, 30.5}}, 10 + unsigned(i)), ".raw"));
        ASSERT_TRUE(viewer->selectedStar()) << i;
        EXPECT_NEAR(viewer->selectedStar()->x(), 40.5 + 0.5 * i, 0.1) << i;
    }
    EXPECT_EQ(viewer->driftHistory().size(), 3u);
    EXPECT_EQ(viewer->fwhmHistory().size(), 4u);
    // X moves by half a pixel a frame: the slope of x against the frame number.
    EXPECT_TRUE(text("driftAXField").startsWith(QStringLiteral("X 0") + QLocale().decimalPoint() + QStringLiteral("5")))
            << text("driftAXField").toStdString();

    show(decoded(starRaw(120, 90, {}), ".raw"));
    EXPECT_FALSE(viewer->selectedStar());
    show(decoded(starRaw(120, 90, {{40.5, 30.5}}), ".raw"));
    click({40.5, 30.5});
    ASSERT_TRUE(viewer->selectedStar());
    show(decoded(starRaw(100, 90, {{40.5, 30.5}}), ".raw"));
    EXPECT_FALSE(viewer->selectedStar());
}

// The readout names the pixel under the pointer: rows counted from the bottom, the bottom row
// first (the last row of the file).
TEST_F(Viewer, ReadsThePixelUnderThePointer)
{
    // 3 x 2, rows from the top: 10 20 30 / 40 50 60.
    show(decoded(raw("RAW1", 3, 2, QByteArray("\x0a\x14\x1e\x28\x32\x3c", 6)), ".raw"));
    struct Case
    {
        QPointF at;
        QString expected;
    };
    for (const Case &c :
         {Case{{0.5, 0.5}, QStringLiteral("[0, 0] → 40")}, Case{{2.9, 0.1}, QStringLiteral("[2, 0] → 60")},
          Case{{1.5, 1.5}, QStringLiteral("[1, 1] → 20")}, Case{{0.2, 1.99}, QStringLiteral("[0, 1] → 10")}}) {
        viewer->movedWithPoint(canvasPoint(c.at));
        EXPECT_EQ(text("selectedPixelField"), c.expected) << c.at.x() << "," << c.at.y();
    }
    viewer->exited();
    EXPECT_EQ(text("selectedPixelField"), QStringLiteral("--"));

    show(decoded(raw("RAW3", 1, 1, QByteArray("\x0c\xc8\x1f", 3)), ".raw"));
    viewer->movedWithPoint(canvasPoint({0.5, 0.5}));
    EXPECT_EQ(text("selectedPixelField"), QStringLiteral("[0, 0] → (12, 200, 31)"));
}

TEST_F(Viewer, SavesTheDisplayedPictureAsJpeg)
{
    const QString path = dir.filePath(QStringLiteral("preview.jpeg"));
    viewer->saveFile(path);
    EXPECT_TRUE(idle());
    EXPECT_FALSE(QFile::exists(path)) << "nothing is shown, nothing is written";

    show(decoded(starRaw(160, 120, starfield::scattered(160, 120, 12)), ".raw"));
    viewer->saveFile(path);
    ASSERT_TRUE(idle());
    QImageReader reader(path);
    EXPECT_EQ(reader.format(), QByteArray("jpeg"));
    EXPECT_EQ(reader.read().size(), QSize(160, 120));
}

// "showCrosshair" is true while the crosshair shows: the button writes it and confirming the
// preferences reads it the same way round.
TEST_F(Viewer, CrosshairSettingReadsTheRightWayRound)
{
    ClickableView *canvas = viewer->clickableView();
    viewer->applyPreferences();
    EXPECT_FALSE(canvas->showCrosshair) << "no setting: no crosshair";
    viewer->toggleCrossHair();
    EXPECT_TRUE(canvas->showCrosshair);
    EXPECT_TRUE(defaults().boolDefault(QStringLiteral("showCrosshair"), false));
    viewer->applyPreferences(); // an unchanged OK
    EXPECT_TRUE(canvas->showCrosshair);
    viewer->repaint();
    EXPECT_TRUE(canvas->showCrosshair);
    defaults().setBool(QStringLiteral("showCrosshair"), false);
    viewer->applyPreferences();
    EXPECT_FALSE(canvas->showCrosshair);
    EXPECT_FALSE(child<QAbstractButton>("toggleCrossHairButton")->isChecked());
}

// Zoom steps halve and double between 0.25 and 8; a fit honours the rotation; zooming keeps the
// selected star in the middle of the visible area.
TEST_F(Viewer, ZoomsFitsAndKeepsTheStarInTheMiddle)
{
    const double w = 1200, h = 900;
    const QPointF starAt(500.5, 380.5);
    show(decoded(starRaw(int(w), int(h), {{starAt.x(), starAt.y(), 2.0, 30000}}), ".raw"));
    const QSizeF frame = viewer->scrollView()->size();
    // A new image is fitted with a margin of 6 points, the fit action with 10.
    EXPECT_NEAR(viewer->zoom(), std::max(w / (frame.width() - 6), h / (frame.height() - 6)), 1e-9);
    viewer->zoomToFitAction();
    EXPECT_NEAR(viewer->zoom(), std::max(w / (frame.width() - 10), h / (frame.height() - 10)), 1e-9);
    EXPECT_TRUE(waitFor([&] { return child<QAbstractButton>("zoomToFitButton")->isChecked(); }));

    // The two rotate buttons are one three-way choice; a fit follows the turned size.
    child<QAbstractButton>("rotateCCWButton")->click();
    EXPECT_EQ(viewer->rotation(), 90);
    EXPECT_NEAR(viewer->zoom(), std::max(h / (frame.width() - 10), w / (frame.height() - 10)), 1e-9);
    child<QAbstractButton>("rotateCWButton")->click();
    EXPECT_EQ(viewer->rotation(), -90);
    EXPECT_FALSE(child<QAbstractButton>("rotateCCWButton")->isChecked());
    child<QAbstractButton>("rotateCWButton")->click();
    EXPECT_EQ(viewer->rotation(), 0);

    struct Ladder
    {
        void (ImageController::*step)();
        std::vector<double> zooms;
    };
    for (const Ladder &l : {Ladder{&ImageController::zoomInAction, {0.5, 0.25, 0.25}},
                            Ladder{&ImageController::zoomOutAction, {2, 4, 8, 8}}}) {
        viewer->zoomActualSizeAction();
        std::vector<double> zooms;
        for (size_t i = 0; i < l.zooms.size(); ++i) {
            (viewer.get()->*l.step)();
            zooms.push_back(viewer->zoom());
        }
        EXPECT_EQ(zooms, l.zooms);
        EXPECT_FALSE(viewer->zoomToFit());
    }

    viewer->zoomActualSizeAction();
    click(starAt);
    ASSERT_TRUE(viewer->selectedStar());
    for (int turn : {0, 90}) {
        if (turn == 90)
            child<QAbstractButton>("rotateCCWButton")->click();
        viewer->zoomInAction();
        ClickableView *canvas = viewer->clickableView();
        QWidget *viewport = viewer->scrollView()->viewport();
        const QPointF onScreen = canvas->mapTo(
                viewport, canvas->toWidget(canvas->rotatedPoint(*viewer->selectedStar() / viewer->zoom())));
        EXPECT_NEAR(onScreen.x(), viewport->width() / 2.0, 1.5) << turn;
        EXPECT_NEAR(onScreen.y(), viewport->height() / 2.0, 1.5) << turn;
        viewer->zoomActualSizeAction();
    }
}

// A frame opened zoomed to fit at half size or less comes with the canvas's copy reduced by block
// means: its first paint is already the picture the canvas settles on, for the opening and for a
// new stretch, which never shows the copy of the last one.
TEST_F(Viewer, FirstPaintAtHalfSizeIsTheSettledPicture)
{
    const int w = 1600, h = 1100;
    viewer->loadFile(file(QStringLiteral("field.raw"), starRaw(w, h, starfield::scattered(w, h, 40))));
    ClickableView *canvas = viewer->clickableView();
    ASSERT_TRUE(waitFor([&] { return !viewer->isBusy() && !canvas->image().isNull(); }));
    ASSERT_GE(viewer->zoom(), 2);
    // What the canvas paints once its own copy is there: the same pixels as a new picture
    // without a copy, until the canvas has made one.
    auto settled = [&] {
        canvas->setImage(canvas->image().copy());
        const QImage interim = canvas->grab().toImage();
        QImage shown;
        EXPECT_TRUE(waitFor([&] {
            shown = canvas->grab().toImage();
            return shown != interim;
        }));
        return shown;
    };
    const QImage opened = canvas->grab().toImage();
    EXPECT_EQ(opened, settled()) << "the first paint of the opened frame";

    viewer->toggleAutomaticStretch(); // the full range: a darker picture
    ASSERT_TRUE(idle());
    const QImage stretched = canvas->grab().toImage();
    EXPECT_NE(stretched, opened);
    EXPECT_EQ(stretched, settled()) << "the first paint of the new stretch";
    stretched.save(testsupport::artifactFolder() + QStringLiteral("/viewer-first-paint-reduced.png"));
}

// The spikes of a Bahtinov mask pattern, drawn at known angles, are found on a worker; without
// the optics the error shows in pixels, with them in micrometres with the critical focus zone.
TEST_F(Viewer, BahtinovPanelMeasuresOnAWorker)
{
    QImage picture(200, 200, QImage::Format_RGB888);
    picture.fill(Qt::black);
    {
        QPainter painter(&picture);
        int i = 0;
        for (double deg : {40.0, 60.0, 20.0}) {
            const double a = deg * std::numbers::pi / 180, shift = i == 0 ? 3 : 0;
            const QPointF centre(100 - shift * std::sin(a), 100 + shift * std::cos(a));
            const QPointF d(300 * std::cos(a), 300 * std::sin(a));
            painter.setPen(QPen(i++ == 0 ? QColor(Qt::white) : QColor(160, 160, 160), 3));
            painter.drawLine(centre - d, centre + d);
        }
    }
    QByteArray samples;
    for (int y = 0; y < 200; ++y)
        samples.append(reinterpret_cast<const char *>(picture.constScanLine(y)), 600);
    show(decoded(raw("RAW3", 200, 200, samples), ".raw"));
    viewer->showBahtinov();
    const double z = viewer->zoom();
    viewer->selectFrame(true, QRectF(10 / z, 10 / z, 180 / z, 180 / z));
    EXPECT_TRUE(viewer->isBusy()) << "the search runs on a worker, not in the call";
    EXPECT_EQ(text("focusErrorField"), QStringLiteral("--"));
    ASSERT_TRUE(idle());
    EXPECT_NE(text("focusErrorField"), QStringLiteral("--"));
    EXPECT_NEAR(std::abs(QLocale().toDouble(text("focusErrorField"))), 3, 1.5);
    EXPECT_EQ(text("focusErrorUnitField"), QStringLiteral("px"));
    EXPECT_EQ(text("cfzField"), QStringLiteral("--"));
    EXPECT_FALSE(child<QLabel>("bahtinovImageView")->pixmap().isNull());

    defaults().setObject(QStringLiteral("aperture"), 100.0);
    defaults().setObject(QStringLiteral("focalLength"), 500.0);
    defaults().setObject(QStringLiteral("pixelSize"), 4.0);
    viewer->selectFrame(true, QRectF(10 / z, 10 / z, 180 / z, 180 / z));
    ASSERT_TRUE(idle());
    EXPECT_EQ(text("focusErrorUnitField"), QStringLiteral("µm"));
    EXPECT_EQ(text("cfzField"), twoDecimals(20));

    // A rectangle of the wrong size finds nothing: "--" in red.
    viewer->selectFrame(true, QRectF(10 / z, 10 / z, 40 / z, 40 / z));
    ASSERT_TRUE(idle());
    EXPECT_EQ(text("focusErrorField"), QStringLiteral("--"));
    EXPECT_TRUE(child<QLabel>("focusErrorField")->styleSheet().contains(redColor().name()));
}

TEST(ViewerPictures, DriftGraphAndHistory)
{
    const DriftGraph one = driftGraph({{10, 10}});
    EXPECT_TRUE(std::isnan(one.slopeX) && std::isnan(one.slopeY));
    EXPECT_EQ(driftGraph({{10, 10}, {10.5, 9}}).gridLines, 3);
    EXPECT_EQ(driftGraph({{10, 10}, {13.5, 10}}).gridLines, 7);
    EXPECT_NEAR(driftGraph({{0, 0}, {1, -2}, {2, -4}}).slopeY, -2, 1e-12);

    // While no FWHM exceeds 5 the scale stays 5: 2.5 is drawn half way up.
    const QImage history = metricsHistoryPicture({2.5, 2.5, 2.5}, {0, 0, 0}, {0, 0, 0});
    EXPECT_EQ(history.size(), QSize(200, 100));
    EXPECT_GT(history.pixelColor(2, 50).blue(), 100);
    EXPECT_EQ(history.pixelColor(2, 20).alpha(), 0);

    EXPECT_EQ(twoDecimals(12.125), QLocale().toString(12.13, 'f', 2));
    EXPECT_EQ(twoDecimals(-12.125), QLocale().toString(-12.13, 'f', 2));
}

class CameraViewer : public Viewer
{
protected:
    void SetUp() override
    {
        for (const QString &key : viewerKeys)
            defaults().removeObject(key);
        make(std::make_unique<YQImageController>());
    }
    YQImageController &camera() { return static_cast<YQImageController &>(*viewer); }
};

TEST_F(CameraViewer, ShowsTheSensorTemperatureOfCanonFrames)
{
    EXPECT_EQ(camera().temperatureField()->text(), QStringLiteral("-- °C"));
    ExifSpec spec;
    spec.canonTemperature = 23;
    show(decoded(jpegWithExif(tiffExif(spec)), ".jpg"));
    EXPECT_EQ(camera().temperatureField()->text(), QStringLiteral("23.0 °C"));
    defaults().setBool(QStringLiteral("useFahrenheit"), true);
    camera().applyPreferences();
    EXPECT_EQ(camera().temperatureField()->text(), QStringLiteral("73.4 °F"));
    // A FITS frame has no maker note: the last temperature stays.
    show(decoded(fits(FitsImage{}), ".fits"));
    EXPECT_EQ(camera().temperatureField()->text(), QStringLiteral("73.4 °F"));

    EXPECT_EQ(YQImageController::temperatureText(21, true), QStringLiteral("69.80000000000001 °F"));
    const QVariantMap textValue{
            {QStringLiteral("{MakerCanon}"), QVariantMap{{QStringLiteral("CameraTemperatur"), QStringLiteral("23")}}}};
    EXPECT_FALSE(YQImageController::cameraTemperature(textValue));
}

} // namespace
