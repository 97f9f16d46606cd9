// The viewer's window, the way an image is shown and stretched, the Bayer and white-balance
// choices, the crosshair and guide lines, and the render queue that keeps the heavy work off the
// GUI thread.
#include "imageview/ImageController.h"

#include "bus/Dispatch.h"
#include "bus/Settings.h"
#include "bus/Sexagesimal.h"
#include "ui/Controls.h"

#include "ui_BahtinovPanel.h"
#include "ui_DriftPanel.h"
#include "ui_ImageViewer.h"

#include <QEvent>
#include <QTimer>

#include <cmath>

namespace {

// 16-bit samples: grey, RGB and RGBA.
bool sixteenBit(const Image &image)
{
    // Bits per pixel, not per sample, so a 24 or 32 bit picture fails the test and is handled in
    // the 0 to 255 range.
    const int bpp = image.bitsPerPixel();
    return bpp == 16 || bpp == 48 || bpp == 64;
}

// Names under which the choices are stored in the settings. awakeFromNib reads them back at the
// next start, so a changed string loses the user's saved choice.
const QString automaticStretchKey = QStringLiteral("automaticStretch");
const QString awbKey = QStringLiteral("awb");
const QString debayerKey = QStringLiteral("debayer");
const QString crosshairKey = QStringLiteral("showCrosshair");

} // namespace

// The window has no parent and belongs to this object. The widgets must exist before wireControls
// connects them, and awakeFromNib comes last because it sets the buttons to the saved choices.
ImageController::ImageController(QObject *parent)
    : BaseController(parent)
    , m_window(new QWidget)
    , m_ui(std::make_unique<Ui::ImageViewer>())
    , m_driftUi(std::make_unique<Ui::DriftPanel>())
    , m_bahtinovUi(std::make_unique<Ui::BahtinovPanel>())
{
    m_ui->setupUi(m_window);
    // The two panels are tool windows of their own, yet children of the main window, so they are
    // deleted with it.
    m_driftPanel = new QWidget(m_window, Qt::Tool);
    m_driftUi->setupUi(m_driftPanel);
    m_bahtinovPanel = new QWidget(m_window, Qt::Tool);
    m_bahtinovUi->setupUi(m_bahtinovPanel);
    m_ui->scrollView->setWidget(m_ui->clickableView);
    m_ui->clickableView->delegate = this;
    // The point steppers start in the 8-bit range, as their sliders do.
    for (DoubleStepper *stepper : {m_ui->blackPointStepper, m_ui->whitePointStepper})
        stepper->setRange(0, 255);
    wireControls();
    awakeFromNib();
}

ImageController::~ImageController()
{
    // Takes the canvas, both tool panels and the other child widgets along. The Ui objects hold
    // plain pointers to those widgets and are released afterwards without using them.
    delete m_window;
}

// With activate false the window comes to the front without being asked to take the keyboard
// focus. Frames that arrive by themselves are shown that way, see showAgentFrame.
void ImageController::show(bool activate)
{
    m_window->show();
    m_window->raise();
    if (activate)
        m_window->activateWindow();
}

QScrollArea *ImageController::scrollView() const
{
    return m_ui->scrollView;
}
ClickableView *ImageController::clickableView() const
{
    return m_ui->clickableView;
}
Slider *ImageController::blackPointSlider() const
{
    return m_ui->blackPointSlider;
}
Slider *ImageController::whitePointSlider() const
{
    return m_ui->whitePointSlider;
}
QAbstractButton *ImageController::automaticStretchButton() const
{
    return m_ui->automaticStretchButton;
}
QLabel *ImageController::selectedPixelField() const
{
    return m_ui->selectedPixelField;
}
QWidget *ImageController::accessoryArea() const
{
    return m_ui->accessoryArea;
}

// Buttons are connected through clicked, which setChecked does not emit. The rest of the class can
// therefore set a button to match its state without starting that button's action.
void ImageController::wireControls()
{
    // Accepts a member function or a lambda. Passing this as the context ends the connection
    // together with the controller.
    auto on = [this](QAbstractButton *button, auto action) {
        connect(button, &QAbstractButton::clicked, this, action);
    };
    on(m_ui->loadButton, &ImageController::loadAction);
    on(m_ui->saveButton, &ImageController::saveAction);
    on(m_ui->zoomInButton, &ImageController::zoomInAction);
    on(m_ui->zoomOutButton, &ImageController::zoomOutAction);
    on(m_ui->actualSizeButton, &ImageController::zoomActualSizeAction);
    on(m_ui->zoomToFitButton, &ImageController::zoomToFitAction);
    on(m_ui->inspectCornersButton, &ImageController::inspectCornersAction);
    on(m_ui->flipHorizontallyButton, &ImageController::flipHorizontallyAction);
    on(m_ui->flipVerticallyButton, &ImageController::flipVerticallyAction);
    on(m_ui->rotateCWButton, &ImageController::rotateCWAction);
    on(m_ui->rotateCCWButton, &ImageController::rotateCCWAction);
    // A click has already flipped a checkable button, but toggleAutomaticStretch changes nothing
    // without an image. Setting the button from m_automaticStretch afterwards undoes the click in
    // that case.
    on(m_ui->automaticStretchButton, [this] {
        toggleAutomaticStretch();
        m_ui->automaticStretchButton->setChecked(m_automaticStretch);
    });
    on(m_ui->toggleCrossHairButton, &ImageController::toggleCrossHair);
    on(m_ui->guideLines1Button, [this] { toggleGuideLines1(m_ui->guideLines1Button); });
    on(m_ui->guideLines2Button, [this] { toggleGuideLines2(m_ui->guideLines2Button); });
    on(m_ui->driftButton, &ImageController::showDrift);
    on(m_ui->bahtinovButton, &ImageController::showBahtinov);

    // The Bayer and white-balance choices take effect 0.1 s after the click, on the GUI thread.
    for (const auto &[button, code] : bayerButtons())
        on(button, [this, code = code] { QTimer::singleShot(100, this, [this, code] { setDebayer(code); }); });
    on(m_ui->awbButton, [this] {
        // Read at the click, not when the timer fires, so the delayed call applies what the user
        // chose even if the button has been changed in between.
        const bool state = m_ui->awbButton->isChecked();
        QTimer::singleShot(100, this, [this, state] { setAwb(state); });
    });

    // editingFinished also comes when the field merely loses the focus. pointAction ignores a
    // value equal to the image's point, so leaving an unedited field normally changes nothing.
    connect(m_ui->blackPointField, &QLineEdit::editingFinished, this,
            [this] { blackPointAction(m_ui->blackPointField); });
    connect(m_ui->blackPointSlider, &Slider::action, this, [this] { blackPointAction(m_ui->blackPointSlider); });
    connect(m_ui->blackPointStepper, &DoubleStepper::action, this,
            [this] { blackPointAction(m_ui->blackPointStepper); });
    connect(m_ui->whitePointField, &QLineEdit::editingFinished, this,
            [this] { whitePointAction(m_ui->whitePointField); });
    connect(m_ui->whitePointSlider, &Slider::action, this, [this] { whitePointAction(m_ui->whitePointSlider); });
    connect(m_ui->whitePointStepper, &DoubleStepper::action, this,
            [this] { whitePointAction(m_ui->whitePointStepper); });

    m_ui->scrollView->installEventFilter(this);
}

// The resize is only observed: windowDidResize runs first, then the base class decides whether the
// event goes on to the scroll area.
bool ImageController::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_ui->scrollView && event->type() == QEvent::Resize)
        windowDidResize();
    return BaseController::eventFilter(watched, event);
}

// Restores the saved choices, with automatic stretch on, white balance off and no Bayer pattern
// when nothing is saved. It runs in the constructor, when there is no image yet, so no render
// starts here.
void ImageController::awakeFromNib()
{
    m_automaticStretch = defaults().boolDefault(automaticStretchKey, true);
    m_ui->automaticStretchButton->setChecked(m_automaticStretch);
    m_awb = defaults().boolDefault(awbKey, false);
    // Without an image setDebayer stores the code and returns before it writes the setting or
    // touches the buttons. The buttons are set when the first image is shown.
    ImageController::setDebayer(int(defaults().integerDefault(debayerKey, BayerNone)));
    applyCrosshairSetting();
    m_ui->zoomToFitButton->setChecked(m_zoomToFit);
}

// ---------------------------------------------------------------------------------------------
// Showing an image

std::shared_ptr<Image> ImageController::current() const
{
    // The lock covers just the copying of the pointer. The caller holds its own reference, so the
    // image stays alive even if setCurrent replaces it meanwhile.
    std::lock_guard lock(m_currentMutex);
    return m_current;
}

// Makes an image the current one and starts its render. A null image drops the waiting request and
// disables the zoom buttons, while the canvas keeps its last picture.
void ImageController::setCurrent(std::shared_ptr<Image> image)
{
    const auto old = current();
    // A stream of frames of one size keeps its selected star and frame.
    if (!(old && image && old->width() == image->width() && old->height() == image->height()))
        clearSelection();
    {
        // Released before showCurrentImage is called, because that leads through requestRender to
        // current(), which takes the same mutex.
        std::lock_guard lock(m_currentMutex);
        m_current = image;
    }
    if (image) {
        showCurrentImage(image);
    } else {
        // A render already under way is not stopped. It finds in superseded that its image is no
        // longer current and throws its result away.
        m_pendingRender.reset();
        enableZoomButtons(false);
    }
}

// The flag belongs to the caller and is set by the first frame that is not null. Later frames of
// the same run leave the window as it is, so one the user has closed does not come back with every
// frame.
void ImageController::showAgentFrame(std::shared_ptr<Image> image, bool &shown)
{
    if (image && !shown) {
        shown = true;
        show(false);
    }
    setCurrent(std::move(image));
}

void ImageController::enableZoomButtons(bool enabled)
{
    for (QAbstractButton *b : std::initializer_list<QAbstractButton *>{m_ui->zoomInButton, m_ui->actualSizeButton,
                                                                       m_ui->zoomToFitButton, m_ui->zoomOutButton})
        b->setEnabled(enabled);
}

void ImageController::showCurrentImage(const std::shared_ptr<Image> &image)
{
    Image &I = *image;
    // Zooming stays off while the corner mosaic is chosen.
    enableZoomButtons(!m_ui->inspectCornersButton->isChecked());
    for (QAbstractButton *b : {m_ui->inspectCornersButton, m_ui->flipHorizontallyButton, m_ui->flipVerticallyButton,
                               m_ui->rotateCWButton, m_ui->rotateCCWButton})
        b->setEnabled(true);

    // With a locked stretch applyStretchPoints uses the full sample range, so the controls would
    // have no effect and are disabled.
    const bool locked = m_lockedStretch;
    for (QWidget *w : std::initializer_list<QWidget *>{
                 m_ui->automaticStretchButton, m_ui->blackPointField, m_ui->whitePointField, m_ui->blackPointSlider,
                 m_ui->blackPointStepper, m_ui->whitePointSlider, m_ui->whitePointStepper})
        w->setEnabled(!locked);

    // The point controls follow the sample range: 0-255, or 0-65280 in steps of 16.
    const bool wide = sixteenBit(I);
    // The maximum of the black slider tells which range the controls are in now. They are
    // converted only when the sample width changes, so a stream of like images keeps its values.
    const int range = m_ui->blackPointSlider->maximum();
    if ((wide && range == 255) || (!wide && range == 65280)) {
        const int maximum = wide ? 65280 : 255;
        // Keeps a point at the same relative place: 200 becomes 51200 and returns as 200. Going
        // down, the remainder is lost, so 300 becomes 1.
        auto rescale = [wide](int v) {
            return wide ? v * 256 : v / 256;
        };
        for (Slider *slider : {m_ui->blackPointSlider, m_ui->whitePointSlider}) {
            // Read before the maximum changes and written back after it, so that 51200 is not set
            // under a maximum of 255 and a falling maximum cannot cut the value before it is
            // converted.
            const int v = slider->value();
            slider->setMaximum(maximum);
            slider->setValue(rescale(v));
        }
        for (DoubleStepper *stepper : {m_ui->blackPointStepper, m_ui->whitePointStepper}) {
            const int v = int(stepper->value());
            stepper->setRange(0, maximum);
            // Steps of 16 match pointAction, which rounds stepper and slider values in the wide
            // range down to a multiple of 16.
            stepper->setIncrement(wide ? 16 : 1);
            stepper->setValue(rescale(v));
        }
    }

    // The pattern the image brings wins; otherwise the image takes the chosen one. The buttons
    // are set afterwards, so they show the pattern in use.
    if (I.hasBayerpat()) {
        // This also becomes the choice for later images that bring no pattern, but it is not
        // written to the settings.
        m_debayer = I.debayer();
    } else if (I.debayer() != m_debayer) {
        I.setDebayer(m_debayer);
    }
    // A colour image leaves no pattern to choose, so the pattern and white-balance buttons go off.
    // They come back through applyBayerButtons when an image that is not colour is shown.
    if (I.isColour()) {
        for (QAbstractButton *b :
             {m_ui->rawButton, m_ui->rggbButton, m_ui->grbgButton, m_ui->gbrgButton, m_ui->bggrButton, m_ui->awbButton})
            b->setEnabled(false);
        m_debayer = BayerNone;
    } else {
        applyBayerButtons();
    }
    // White balance is passed on only together with a pattern, the same condition under which
    // applyBayerButtons enables its button.
    if (m_debayer != BayerNone && I.awb() != m_awb)
        I.setAwb(m_awb);
    // Comes last because the worker reads the pattern and white balance from the image itself.
    requestRender(Render::Show);
}

// wireControls and applyBayerButtons both use this table, so a button listed here is connected and
// checked alike. The array size has to follow the number of entries.
std::array<std::pair<QAbstractButton *, int>, 5> ImageController::bayerButtons() const
{
    return {{{m_ui->rggbButton, BayerRGGB},
             {m_ui->gbrgButton, BayerGBRG},
             {m_ui->grbgButton, BayerGRBG},
             {m_ui->bggrButton, BayerBGGR},
             {m_ui->rawButton, BayerNone}}};
}

// A code that matches none of the four patterns, such as an unexpected number from the settings,
// counts as no pattern: the raw button is checked and white balance is disabled.
void ImageController::applyBayerButtons()
{
    bool known = false;
    for (const auto &[button, code] : bayerButtons()) {
        button->setEnabled(true);
        button->setChecked(code == m_debayer);
        known = known || (code == m_debayer && code != BayerNone);
    }
    if (!known)
        m_ui->rawButton->setChecked(true);
    m_ui->awbButton->setEnabled(known);
}

// Brings slider, field and stepper to one value. The image's own point is not touched, so callers
// set that themselves.
void ImageController::setPointControls(bool black, qint64 value)
{
    const int v = int(value);
    (black ? m_ui->blackPointSlider : m_ui->whitePointSlider)->setValue(v);
    (black ? m_ui->blackPointField : m_ui->whitePointField)->setText(QString::number(v));
    (black ? m_ui->blackPointStepper : m_ui->whitePointStepper)->setValue(v);
}

// The four canvas fields must be set before setImage, which turns the picture and sizes the canvas
// by them.
void ImageController::showDisplayPicture(const QImage &display, const QImage &reduced, int reducedFactor)
{
    ClickableView *canvas = m_ui->clickableView;
    canvas->scale = m_zoom;
    canvas->angle = m_rotation;
    canvas->flipHorizontally = m_flipHorizontally;
    canvas->flipVertically = m_flipVertically;
    canvas->setImage(display, reduced, reducedFactor);
}

void ImageController::fillStatistics(Image &image)
{
    const ImageStatistics s = image.statistics();
    m_ui->frameSizeField->setText(integerString(image.width()) + QStringLiteral(" x ") + integerString(image.height()));
    m_ui->minField->setText(integerString(s.min));
    m_ui->maxField->setText(integerString(s.max));
    m_ui->averageField->setText(integerString(s.average));
    // Quartiles are histogram bins times 256 for 16-bit grey data: approximate.
    const QString prefix = image.bitsPerPixel() == 16 ? QStringLiteral("~ ") : QString();
    m_ui->medianField->setText(prefix + decimalString(double(s.median)));
    m_ui->q1Field->setText(prefix + decimalString(double(s.q1)));
    m_ui->q3Field->setText(prefix + decimalString(double(s.q3)));
}

// ---------------------------------------------------------------------------------------------
// The render queue: one render at a time; later requests for the same image merge into one.

void ImageController::requestRender(Render kind)
{
    const auto image = current();
    if (!image)
        return;
    // The greater kind wins, so the values of Render have to rise with the work they cover. A
    // Stretch that meets a waiting Bayer must leave it a Bayer, or the histogram step would be
    // skipped. A waiting job for another image is replaced, so when frames come faster than they
    // render only the newest waits.
    if (m_pendingRender && m_pendingRender->image == image)
        m_pendingRender->kind = std::max(m_pendingRender->kind, kind);
    else
        m_pendingRender = RenderJob{image, kind, {}};
    // While a render runs the request just waits. The end of that render calls startRender, which
    // picks it up.
    if (!m_rendering)
        startRender();
}

// Takes the waiting job, or reports idle when there is none. Show and Bayer go through the
// histogram and the stretch points first; Awb and Stretch go straight to the display picture with
// the points the image already has.
void ImageController::startRender()
{
    if (!m_pendingRender) {
        setRenderIdle();
        return;
    }
    // The slot is emptied as the job is taken, so whatever superseded finds there later is a newer
    // request.
    RenderJob job = *std::exchange(m_pendingRender, std::nullopt);
    m_rendering = true;
    if (job.kind == Render::Show || job.kind == Render::Bayer) {
        // The job holds a shared pointer, which keeps the image alive during the work even if
        // another becomes current.
        runOffGui(
                this, [image = job.image] { return image->histogram(); },
                [this, job](QImage histogram) mutable {
                    if (superseded(job))
                        return;
                    job.histogram = std::move(histogram);
                    renderAfterHistogram(std::move(job));
                });
    } else {
        renderDisplay(std::move(job));
    }
}

// Asked after each step off the GUI thread, before its result is used. When it returns true it has
// already started the next render or gone idle, so the caller must return at once and leave
// m_rendering alone. Example: a Stretch request arrives while a Show computes its histogram; the
// waiting job is raised to Show and the work begins again with the new points.
bool ImageController::superseded(const RenderJob &job)
{
    if (job.image == current() && !m_pendingRender)
        return false;
    // A newer request for the same image also does what this one was to do.
    if (m_pendingRender && m_pendingRender->image == job.image)
        m_pendingRender->kind = std::max(m_pendingRender->kind, job.kind);
    m_rendering = false;
    startRender();
    return true;
}

// A Bayer job shows its histogram here. A Show job carries it along to renderFinish, so that the
// histogram of a new image appears together with its picture.
void ImageController::renderAfterHistogram(RenderJob job)
{
    // A new pattern brings a new histogram, shown at once.
    if (job.kind == Render::Bayer)
        m_ui->histogramImageView->setPixmap(QPixmap::fromImage(job.histogram));
    // Must come before renderDisplay, whose worker makes the display picture with these points.
    applyStretchPoints(*job.image);
    renderDisplay(std::move(job));
}

void ImageController::applyStretchPoints(Image &image)
{
    // Computing the statistics resets the image's points to the top of the range: they are set
    // again here, after every histogram, from the mode the stretch is in.
    if (m_lockedStretch) {
        // The full range, slightly wider than the 65280 the controls reach. The controls are
        // disabled in this mode and keep their values.
        image.setBlackPoint(0);
        image.setWhitePoint(sixteenBit(image) ? 65535 : 255);
    } else if (m_automaticStretch) {
        // Both the image and the controls take the computed points, so each new image gets its own
        // stretch and the user can see the values.
        image.setBlackPoint(image.autoBlackPoint());
        setPointControls(true, image.autoBlackPoint());
        image.setWhitePoint(image.autoWhitePoint());
        setPointControls(false, image.autoWhitePoint());
    } else {
        // In manual mode the sliders hold the chosen points and carry them from one image to the
        // next. Writing them back brings field and stepper into line.
        for (bool black : {true, false}) {
            const int v = (black ? m_ui->blackPointSlider : m_ui->whitePointSlider)->value();
            black ? image.setBlackPoint(v) : image.setWhitePoint(v);
            setPointControls(black, v);
        }
    }
}

// Says by how much the worker should shrink the picture, 0 for no copy. The margin of 6 has to
// match the one renderFinish passes to fitImage, or the copy would be made for another zoom than
// the one shown.
int ImageController::reductionFactor(const RenderJob &job) const
{
    // Nothing while the window is hidden (a frame's copy is made when a paint asks for it), and
    // none for the corner mosaic, which shows the picture at full size.
    if (!m_ui->clickableView->isVisible() || m_ui->inspectCornersButton->isChecked())
        return 0;
    // The zoom renderFinish gives: a new image zoomed to fit is fitted to its picture, which has
    // the image's size.
    const double zoom = job.kind == Render::Show && m_zoomToFit
                                ? fitZoom(QSize(int(job.image->width()), int(job.image->height())), 6)
                                : m_zoom;
    // Rounded down so that the copy is never coarser than the view: a zoom of 2.7 gives 2, while
    // 1.5 gives 0. A zoom that is not finite is refused because it has no int value.
    return zoom >= 2 && std::isfinite(zoom) ? int(std::floor(zoom)) : 0;
}

// The second step of every render. The factor is found here on the GUI thread, since it depends on
// widgets, and is returned with the copy because the zoom may change while the worker runs.
void ImageController::renderDisplay(RenderJob job)
{
    // Shown at half size or less, the canvas paints a copy reduced by block means. Made here on
    // the worker, with the picture, the first paint shows that copy: the whole picture is never
    // scaled on the GUI thread, and no second paint follows once a copy is there.
    const int factor = reductionFactor(job);
    runOffGui(
            this,
            [image = job.image, factor] {
                Rendered rendered;
                rendered.display = image->displayImage();
                if (factor > 1 && !rendered.display.isNull()) {
                    rendered.reduced = ClickableView::reducedPicture(rendered.display, factor);
                    rendered.reducedFactor = factor;
                }
                return rendered;
            },
            [this, job](Rendered rendered) {
                if (superseded(job))
                    return;
                // Without a display picture the canvas, histogram and fields keep the last image.
                if (!rendered.display.isNull())
                    renderFinish(job, rendered);
                // Cleared only after renderFinish, so a request made while the result is being
                // shown waits in the slot and is started by the next line.
                m_rendering = false;
                startRender();
            });
}

// Each kind refreshes what it can have changed. A Stretch leaves the statistics and star metrics
// alone, Awb adds the metrics, Bayer adds the statistics too, and Show also sets the histogram and
// follows the selected star.
void ImageController::renderFinish(const RenderJob &job, const Rendered &rendered)
{
    Image &I = *job.image;
    const QImage &display = rendered.display;
    switch (job.kind) {
    case Render::Show:
        // Fitting goes first because showDisplayPicture hands m_zoom to the canvas.
        if (m_zoomToFit)
            fitImage(display.size(), 6);
        showDisplayPicture(display, rendered.reduced, rendered.reducedFactor);
        m_ui->histogramImageView->setPixmap(QPixmap::fromImage(job.histogram));
        fillStatistics(I);
        followSelectedStar(I);
        break;
    case Render::Bayer:
        showDisplayPicture(display, rendered.reduced, rendered.reducedFactor);
        fillStatistics(I);
        updateStarDetail();
        updateStarMetrics();
        break;
    case Render::Awb:
        showDisplayPicture(display, rendered.reduced, rendered.reducedFactor);
        updateStarDetail();
        updateStarMetrics();
        break;
    case Render::Stretch:
        showDisplayPicture(display, rendered.reduced, rendered.reducedFactor);
        updateStarDetail();
        break;
    }
}

void ImageController::setRenderIdle()
{
    // Cleared before emitIfIdle asks isBusy(), since the render that has just ended must no longer
    // count as running.
    m_rendering = false;
    emitIfIdle();
}

// An empty render queue alone is not enough: the signal goes out only when isBusy() is false as
// well.
void ImageController::emitIfIdle()
{
    if (!isBusy())
        emit renderingFinished();
}

// ---------------------------------------------------------------------------------------------
// Black and white points

void ImageController::blackPointAction(QObject *sender)
{
    pointAction(true, sender);
}

void ImageController::whitePointAction(QObject *sender)
{
    pointAction(false, sender);
}

// Reads the value from the control that was used and brings the other two to it. Any other sender
// is ignored, and so is every call without an image.
void ImageController::pointAction(bool black, QObject *sender)
{
    const auto image = current();
    if (!image || !sender)
        return;
    QLineEdit *field = black ? m_ui->blackPointField : m_ui->whitePointField;
    Slider *slider = black ? m_ui->blackPointSlider : m_ui->whitePointSlider;
    DoubleStepper *stepper = black ? m_ui->blackPointStepper : m_ui->whitePointStepper;
    int v;
    // In the wide range the stepper and slider round down to a multiple of 16, so 1000 becomes 992
    // (1000 / 16 is 62, times 16). A typed number is taken as it is, limited to 0 to 65535.
    if (sender == field)
        v = int(std::clamp<qint64>(leadingInteger(field->text()), 0, 65535));
    else if (sender == stepper)
        v = stepper->maximum() != 255 ? int(stepper->value()) / 16 * 16 : int(stepper->value());
    else if (sender == slider)
        v = slider->maximum() != 255 ? slider->value() / 16 * 16 : slider->value();
    else
        return;
    // Must stand before automatic stretch is switched off, so that an action which changes nothing
    // does not end it.
    if (v == (black ? image->blackPoint() : image->whitePoint()))
        return;
    // A point set by hand ends automatic stretch for this session only. The setting is not
    // written, so the next start uses the state last chosen with the button.
    m_ui->automaticStretchButton->setChecked(false);
    m_automaticStretch = false;
    if (sender != slider)
        slider->setValue(v);
    if (sender != stepper)
        stepper->setValue(v);
    if (sender != field)
        field->setText(QString::number(v));
    // While the knob is dragged only the field and the stepper follow; the picture changes once,
    // when the knob is let go.
    if (sender == slider && slider->tracking())
        return;
    black ? image->setBlackPoint(v) : image->setWhitePoint(v);
    // A Stretch keeps the points just set on the image. If the request merges into a waiting Show
    // or Bayer, applyStretchPoints sets them again from the sliders.
    requestRender(Render::Stretch);
}

// Without an image neither the mode nor the setting changes.
void ImageController::toggleAutomaticStretch()
{
    const auto image = current();
    if (!image)
        return;
    m_automaticStretch = !m_automaticStretch;
    m_ui->automaticStretchButton->setChecked(m_automaticStretch);
    const qint64 black = m_automaticStretch ? image->autoBlackPoint() : 0;
    // Switching off opens the stretch to the whole control range, 0 to 255 or 0 to 65280; points
    // set by hand earlier do not come back.
    const qint64 white = m_automaticStretch ? image->autoWhitePoint() : m_ui->whitePointSlider->maximum();
    image->setBlackPoint(black);
    setPointControls(true, black);
    image->setWhitePoint(white);
    setPointControls(false, white);
    defaults().setBool(automaticStretchKey, m_automaticStretch);
    defaults().synchronize();
    requestRender(Render::Stretch);
}

// ---------------------------------------------------------------------------------------------
// Bayer pattern and white balance (GUI thread)

void ImageController::setDebayer(int code)
{
    // Stored even without an image, so the first one shown takes it. The setting is written only
    // when there is an image.
    m_debayer = code;
    const auto image = current();
    if (!image)
        return;
    applyBayerButtons();
    image->setDebayer(m_debayer);
    defaults().setObject(debayerKey, m_debayer);
    defaults().synchronize();
    // A new pattern needs a new histogram, statistics and stretch points, which the Bayer kind
    // brings.
    requestRender(Render::Bayer);
}

// Works as setDebayer does: the choice is kept without an image, but saved and rendered only with
// one.
void ImageController::setAwb(bool on)
{
    m_awb = on;
    const auto image = current();
    if (!image)
        return;
    image->setAwb(m_awb); // drops the display picture only when the choice changes
    defaults().setBool(awbKey, m_awb);
    defaults().synchronize();
    requestRender(Render::Awb);
}

// ---------------------------------------------------------------------------------------------
// Crosshair and guide lines. The setting "showCrosshair" is true while the crosshair shows; the
// button and the preferences sheet both write it.

void ImageController::toggleCrossHair()
{
    // Starts from the setting rather than the button, because the preferences can change it too.
    // With nothing saved, the first click shows the crosshair.
    const bool shown = !defaults().boolDefault(crosshairKey, false);
    defaults().setBool(crosshairKey, shown);
    defaults().synchronize();
    applyCrosshairSetting();
}

// The one place that brings canvas and button into line with the setting. It can be called at any
// time, as setChecked does not trigger toggleCrossHair.
void ImageController::applyCrosshairSetting()
{
    const bool shown = defaults().boolDefault(crosshairKey, false);
    m_ui->clickableView->showCrosshair = shown;
    m_ui->toggleCrossHairButton->setChecked(shown);
    m_ui->clickableView->update();
}

void ImageController::applyPreferences()
{
    applyCrosshairSetting();
    updateStarDetail();
}

// Reads the crosshair setting again as well. The canvas is not drawn at once, since update() only
// schedules a paint.
void ImageController::repaint()
{
    applyCrosshairSetting();
}

void ImageController::toggleGuideLines1(QAbstractButton *sender)
{
    // Copies the position, so the lines stay where they are when another star is selected. With no
    // star selected the empty value removes them. Pressing the button again with a star selected
    // therefore moves the lines instead of hiding them.
    m_ui->clickableView->guide1 = m_selectedStar;
    m_ui->clickableView->update();
    // Overrides the flip made by the click: the button is checked only if lines are now shown. The
    // sender may be null.
    if (sender)
        sender->setChecked(m_selectedStar.has_value());
}

// Independent of the first pair: select a star and press the first button, then select another and
// press this one, and both positions are marked.
void ImageController::toggleGuideLines2(QAbstractButton *sender)
{
    m_ui->clickableView->guide2 = m_selectedStar;
    m_ui->clickableView->update();
    if (sender)
        sender->setChecked(m_selectedStar.has_value());
}
