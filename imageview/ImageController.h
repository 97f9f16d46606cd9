#pragma once

// The image viewer: one window that shows one decoded Image in the marker canvas inside a scroll
// view, with the display controls around it (zoom, rotation, flips, corner inspection, black and
// white points, automatic and locked stretch, Bayer pattern and white balance, histogram,
// statistics, crosshair and guide lines), the star selection and its analysis views (star detail,
// FWHM/HFD/peak history, drift graph, Bahtinov focus panel), and loading and saving.
//
// Threads. Everything here runs on the GUI thread except the heavy work, which runs on the global
// queue: decoding a file, the statistics and histogram, the display picture, the Bahtinov search
// and the JPEG encoding. Each of those hands its result back to the GUI thread, which drops it
// when a newer request has replaced it. Showing an image, a new stretch, a Bayer or white-balance
// choice are one render at a time for the current image: requests made while one runs wait,
// merged into one, so a stream of frames never piles work up. The image's settings (points,
// pattern, white balance) are set on the GUI thread only; workers only compute.
//
// `current()` may be read from any thread (the imager panel stacks onto it on a worker); it is
// set on the GUI thread. The controller lock of BaseController belongs to the panels that feed
// the viewer; the viewer never takes it.

#include "image/Image.h"
#include "imageview/ClickableView.h"
#include "ui/BaseController.h"

#include <QPointF>
#include <QRectF>

#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

class QAbstractButton;
class QLabel;
class QLineEdit;
class QScrollArea;
class QWidget;
class Slider;

namespace Ui {
class ImageViewer;
class DriftPanel;
class BahtinovPanel;
} // namespace Ui

class ImageController : public BaseController, public ClickableViewDelegate
{
    Q_OBJECT
public:
    explicit ImageController(QObject *parent = nullptr);
    ~ImageController() override;

    // --- the window and the controls other classes use ---
    QWidget *window() const { return m_window; }
    // The drift and Bahtinov tool panels of the window (showDrift, showBahtinov).
    QWidget *driftPanel() const { return m_driftPanel; }
    QWidget *bahtinovPanel() const { return m_bahtinovPanel; }
    // Shows the window in front; `activate` also makes it the active window (a user's command
    // does, a frame arriving leaves the keyboard with the window the user works in).
    void show(bool activate = true);
    QScrollArea *scrollView() const;
    virtual ClickableView *clickableView() const;
    virtual Slider *blackPointSlider() const;
    virtual Slider *whitePointSlider() const;
    virtual QAbstractButton *automaticStretchButton() const;
    QLabel *selectedPixelField() const;
    // Where a subclass adds its own controls (a row under the statistics).
    QWidget *accessoryArea() const;

    // --- the image on show ---
    // Thread-safe read of the image on show.
    std::shared_ptr<Image> current() const;
    // Shows `image` (none keeps the last picture and disables the zoom buttons). A selection
    // survives an image of the same size. The picture follows once its display picture is built.
    virtual void setCurrent(std::shared_ptr<Image> image);
    // A bound agent's frame: setCurrent, and the first frame since the binding cleared `shown`
    // first brings the window up in front (without the keyboard), so that the picture is fitted to
    // the window as the user sees it.
    void showAgentFrame(std::shared_ptr<Image> image, bool &shown);
    // True while a file is read or written or a render runs; renderingFinished() follows.
    bool isBusy() const { return m_rendering || m_fileJobs > 0 || m_bahtinovRunning; }

    // --- display state ---
    double zoom() const { return m_zoom; }
    int rotation() const { return m_rotation; }
    bool flipHorizontally() const { return m_flipHorizontally; }
    bool flipVertically() const { return m_flipVertically; }
    bool zoomToFit() const { return m_zoomToFit; }
    virtual bool automaticStretch() const { return m_automaticStretch; }
    virtual void setAutomaticStretch(bool on) { m_automaticStretch = on; }
    virtual bool lockedStretch() const { return m_lockedStretch; }
    virtual void setLockedStretch(bool on) { m_lockedStretch = on; }
    int debayer() const { return m_debayer; }
    // Stores the pattern code and, with an image shown, applies it (GUI thread).
    virtual void setDebayer(int code);
    bool awb() const { return m_awb; }
    void setAwb(bool on);

    // --- stretch ---
    // `sender` is the black (white) point field, slider or stepper that changed.
    virtual void blackPointAction(QObject *sender);
    virtual void whitePointAction(QObject *sender);
    void toggleAutomaticStretch();

    // --- crosshair and guide lines ---
    virtual void toggleGuideLines1(QAbstractButton *sender);
    virtual void toggleGuideLines2(QAbstractButton *sender);
    virtual void toggleCrossHair();
    void repaint();
    void applyPreferences() override;

    // --- star selection and analysis ---
    std::optional<QPointF> selectedStar() const { return m_selectedStar; }
    const std::vector<QPointF> &driftHistory() const { return m_driftHistory; }
    const std::vector<double> &fwhmHistory() const { return m_fwhmHistory; }
    const std::vector<double> &hfdHistory() const { return m_hfdHistory; }
    const std::vector<qint64> &peakHistory() const { return m_peakHistory; }
    // Points and rectangles in canvas points (unrotated orientation).
    virtual void selectStar(QPointF point);
    virtual void selectFrame(bool finished, QRectF rect);
    virtual void clearSelection();
    virtual void showPixelValue(QPointF point);
    virtual void updateStarMetrics();
    virtual void updateStarDetail();
    virtual void updateDriftGraph();
    virtual void updateBahtinov();
    void showDrift();
    void showBahtinov();

    // The canvas's reports when the viewer is its delegate.
    void selectedWithPoint(QPointF point) override;
    void draggedWithRect(QRectF rect, bool finished) override;
    void deselected() override;
    void movedWithPoint(QPointF point) override;
    void exited() override;

    // --- zoom, orientation, files ---
    void zoomInAction();
    void zoomOutAction();
    void zoomActualSizeAction();
    void zoomToFitAction();
    void inspectCornersAction();
    void flipHorizontallyAction();
    void flipVerticallyAction();
    void rotateCWAction();
    void rotateCCWAction();
    void windowDidResize();
    // Ask for a file in a sheet, then loadFile / saveFile.
    void loadAction();
    void saveAction();
    // Reads and decodes the file on a worker, then shows it; a failure is said in an alert.
    void loadFile(const QString &path);
    // Writes the shown display picture as JPEG (encoded on a worker); nothing without one.
    void saveFile(const QString &path);

signals:
    // The render queue and the file and Bahtinov work have run dry.
    void renderingFinished();

protected:
    // The canvas and its button take the setting "showCrosshair".
    void applyCrosshairSetting();
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    enum class Render { Stretch = 1, Awb = 2, Bayer = 3, Show = 4 };
    struct RenderJob
    {
        std::shared_ptr<Image> image;
        Render kind;
        QImage histogram;
    };
    // What a render hands to the canvas: the display picture and, when it is to be shown at half
    // size or less, its copy reduced by that factor.
    struct Rendered
    {
        QImage display;
        QImage reduced;
        int reducedFactor = 0;
    };

    void wireControls();
    void awakeFromNib();

    // Showing and rendering.
    void showCurrentImage(const std::shared_ptr<Image> &image);
    void requestRender(Render kind);
    void startRender();
    bool superseded(const RenderJob &job);
    void renderAfterHistogram(RenderJob job);
    void renderDisplay(RenderJob job);
    void applyStretchPoints(Image &image);
    void renderFinish(const RenderJob &job, const Rendered &rendered);
    // The factor by which the canvas will reduce the job's picture (0: none), from the zoom it will
    // be shown at.
    int reductionFactor(const RenderJob &job) const;
    void setRenderIdle();
    // Tells that rendering is finished once nothing renders, loads or saves.
    void emitIfIdle();
    void showDisplayPicture(const QImage &display, const QImage &reduced = QImage(), int reducedFactor = 0);
    void fillStatistics(Image &image);
    // The Bayer pattern buttons with the code each one chooses.
    std::array<std::pair<QAbstractButton *, int>, 5> bayerButtons() const;
    void applyBayerButtons();
    void setPointControls(bool black, qint64 value);
    void pointAction(bool black, QObject *sender);
    void enableZoomButtons(bool enabled);

    // Star following and analysis.
    void followSelectedStar(Image &image);
    void resetHistories();
    std::optional<PixelValue> pixelUnder(const Image &image, QPointF imagePixels) const;
    void runBahtinov();
    // Shows a panel in front, hiding when the application is not active if "hidePanels" says so.
    void showPanel(QWidget *panel);

    // Zoom. fitImage sets the zoom that fits a picture of that size, turned, into the scroll view
    // with a margin; fitShownImage fits the shown image's display picture (false without one).
    void fitImage(QSize picture, double margin);
    double fitZoom(QSize picture, double margin) const;
    bool fitShownImage();
    void updateCanvasTransform();
    // A rotate button's action: the other button goes off, the picture turns by `degrees`
    // while `pressed` is on.
    void rotate(QAbstractButton *pressed, QAbstractButton *other, int degrees);
    void zoomTo(double newZoom, int buttons);
    void setZoomButtonStates(int buttons);
    void showAlert(const QString &informative);

    QWidget *m_window = nullptr;
    std::unique_ptr<Ui::ImageViewer> m_ui;
    QWidget *m_driftPanel = nullptr;
    std::unique_ptr<Ui::DriftPanel> m_driftUi;
    QWidget *m_bahtinovPanel = nullptr;
    std::unique_ptr<Ui::BahtinovPanel> m_bahtinovUi;

    std::vector<QPointF> m_driftHistory;
    std::vector<double> m_fwhmHistory;
    std::vector<double> m_hfdHistory;
    std::vector<qint64> m_peakHistory;
    mutable std::mutex m_currentMutex;
    std::shared_ptr<Image> m_current;
    double m_zoom = 1.0;
    int m_rotation = 0;
    bool m_flipHorizontally = false;
    bool m_flipVertically = false;
    bool m_zoomToFit = true;
    bool m_automaticStretch = true;
    bool m_lockedStretch = false;
    std::optional<QPointF> m_selectedStar;
    bool m_awb = false;
    int m_debayer = BayerNone;

    // The values the FWHM, HFD and peak fields show (0 for "N/A" and "--").
    double m_shownFwhm = 0;
    double m_shownHfd = 0;
    qint64 m_shownPeak = 0;

    std::optional<RenderJob> m_pendingRender;
    bool m_rendering = false;
    int m_fileJobs = 0;
    bool m_bahtinovRunning = false;
    bool m_bahtinovAgain = false;
};
