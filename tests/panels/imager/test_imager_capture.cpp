// Captures from the imager panel through the real imager agent and the simulators: a batch from
// the button to the files the agent writes, a remote camera whose frames the panel saves itself,
// previews in the formats the plate-solving panel asks for, bulb with the aux shutter, the cooler.

#include "bus/Device.h"
#include "bus/Property.h"
#include "bus/Settings.h"
#include "bus/VELNOR.h"
#include "contract/AgentNames.h"
#include "contract/ImagerNames.h"
#include "image/Image.h"
#include "imageview/ImageController.h"
#include "panels/imager/ImageDownloads.h"
#include "panels/imager/ImagerAgentController.h"
#include "panels/imager/YQAgentController.h"
#include "tests/panels/imager/PanelFixture.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QDir>
#include <QLineEdit>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>

namespace contract = velnor::contract;

using namespace imagertest;

namespace {

const QString imagerAgent = QStringLiteral("Imager Agent");
const QString cameraSimulator = QStringLiteral("Camera Simulator");

// The entry of a pop-up whose title starts with `start` (remote devices carry a suffix).
QString captureTitleStarting(const QComboBox *popUp, const QString &start)
{
    for (int i = 0; i < popUp->count(); ++i)
        if (popUp->itemText(i).startsWith(start))
            return popUp->itemText(i);
    return {};
}

// Chooses a device in one of the agent's device pop-ups once it is listed.
void captureChooseDevice(QComboBox *popUp, const QString &start)
{
    ASSERT_TRUE(waitFor([popUp, &start] { return !captureTitleStarting(popUp, start).isEmpty(); }))
            << start.toStdString();
    choose(popUp, captureTitleStarting(popUp, start));
}

// The batch values through the panel's combo boxes, as the user edits them.
void captureBatchValues(YQAgentController *panel, const QString &exposure, const QString &count)
{
    panel->delayCombo->setEditText(QStringLiteral("0"));
    panel->numberFieldAction(panel->delayCombo);
    panel->exposureCombo->setEditText(exposure);
    panel->numberFieldAction(panel->exposureCombo);
    panel->countCombo->setEditText(count);
    panel->numberFieldAction(panel->countCombo);
    ASSERT_TRUE(waitFor([&] {
        return number(imagerAgent, QString::fromLatin1(contract::kImagerBatch), QStringLiteral("EXPOSURE")) ==
                       exposure.toDouble() &&
               number(imagerAgent, QString::fromLatin1(contract::kImagerBatch), QStringLiteral("COUNT")) ==
                       count.toDouble();
    }));
}

QStringList captureFiles(const QString &folder)
{
    return QDir(folder).entryList(QDir::Files, QDir::Name);
}

class CaptureTest : public ::testing::Test
{
protected:
    void start(const QStringList &simulators)
    {
        session = &startSession(QStringList{QStringLiteral("velnor_agent_imager")} + simulators);
        panel = session->panel;
        // Display pictures on the CPU: the OpenCL stretch compiles its kernel on a pool thread, and a
        // test process that ends meanwhile crashes in the compiler's teardown.
        defaults().setObject(QStringLiteral("useGPU"), false);
        ASSERT_TRUE(waitFor([this] { return panel->agent && panel->agent->name == imagerAgent; }));
        ASSERT_TRUE(folder.isValid());
    }

    void chooseCamera(const QString &camera)
    {
        ASSERT_TRUE(waitForProperty(camera, QStringLiteral("SIMULATOR_CHIP")));
        ASSERT_TRUE(shrinkChip(camera, 64, 48));
        captureChooseDevice(panel->cameraPopUp, camera);
        // The batch values are written next: the agent defines their property once the camera is in.
        ASSERT_TRUE(waitFor([this] {
            return panel->agentProperty(QStringLiteral("CCD_EXPOSURE")) &&
                   panel->agentProperty(QString::fromLatin1(contract::kStartProcess)) &&
                   panel->agentProperty(QStringLiteral("CCD_UPLOAD_MODE")) &&
                   panel->agentProperty(QString::fromLatin1(contract::kImagerBatch));
        }));
    }

    // The agent's process ended (idle, ok or alert after it ran).
    bool processEnded() const
    {
        const std::shared_ptr<Property> start = property(imagerAgent, QString::fromLatin1(contract::kStartProcess));
        return start && start->state() != VELNOR_STATE_BUSY;
    }

    PanelSession *session = nullptr;
    YQAgentController *panel = nullptr;
    QTemporaryDir folder;
};

// The main road: a batch of three on the local agent. A cancelled folder sheet writes nothing; a
// confirmed one sends the format, the upload mode, the folder and prefix, then the start, and the
// agent writes the three files into that folder while the viewer shows the frames.
TEST_F(CaptureTest, BatchOnLocalAgentWritesNumberedFilesIntoConfirmedFolder)
{
    start({QStringLiteral("velnor_ccd_simulator")});
    chooseCamera(cameraSimulator);
    captureChooseDevice(panel->wheelPopUp, QStringLiteral("Wheel Simulator"));
    ASSERT_TRUE(waitFor([this] { return !captureTitleStarting(panel->filterPopUp, QStringLiteral("Ha")).isEmpty(); }));
    choose(panel->filterPopUp, QStringLiteral("Ha"));
    ASSERT_TRUE(waitFor([] {
        const std::shared_ptr<Property> filter = property(imagerAgent, QString::fromLatin1(contract::kWheelFilter));
        return filter && filter->state() == VELNOR_STATE_OK &&
               switchOn(imagerAgent, QString::fromLatin1(contract::kWheelFilter), QStringLiteral("5"));
    }));
    ASSERT_TRUE(waitFor([this] { return panel->modePopUp->currentText() == QStringLiteral("RAW 16 1x1"); }));
    ASSERT_TRUE(waitFor([this] { return panel->frameTypePopUp->currentText() == QStringLiteral("Light"); }));
    panel->imagePrefixField->setText(QStringLiteral("M31"));
    captureBatchValues(panel, QStringLiteral("0.01"), QStringLiteral("3"));
    const QString localBefore = text(imagerAgent, QStringLiteral("CCD_LOCAL_MODE"), QStringLiteral("PREFIX"));

    // Cancelled: no preparation, no start. The agent answers writes in order, so once a later
    // write is answered, any write the cancel made would have been answered too.
    answerDialogs({cancelDialog()});
    panel->startExposureAction();
    captureBatchValues(panel, QStringLiteral("0.01"), QStringLiteral("2"));
    captureBatchValues(panel, QStringLiteral("0.01"), QStringLiteral("3"));
    EXPECT_EQ(text(imagerAgent, QStringLiteral("CCD_LOCAL_MODE"), QStringLiteral("PREFIX")), localBefore);
    EXPECT_FALSE(switchOn(imagerAgent, QString::fromLatin1(contract::kStartProcess), QStringLiteral("EXPOSURE")));
    EXPECT_TRUE(captureFiles(folder.path()).isEmpty());

    answerDialogs({confirmFolder(folder.path())});
    panel->startExposureAction();
    const QString prefix = QStringLiteral("M31_Light_RAW_16_1x1_Ha_0.0100s");
    const QStringList expected{prefix + QStringLiteral("_001.fits"), prefix + QStringLiteral("_002.fits"),
                               prefix + QStringLiteral("_003.fits")};
    ASSERT_TRUE(waitFor([] {
        return switchOn(imagerAgent, QString::fromLatin1(contract::kStartProcess), QStringLiteral("EXPOSURE"));
    }));
    ASSERT_TRUE(waitFor([this, &expected] { return processEnded() && captureFiles(folder.path()) == expected; },
                        std::chrono::seconds(60)))
            << captureFiles(folder.path()).join(u' ').toStdString();
    EXPECT_EQ(property(imagerAgent, QString::fromLatin1(contract::kStartProcess))->state(), VELNOR_STATE_OK);
    EXPECT_TRUE(switchOn(imagerAgent, QStringLiteral("CCD_IMAGE_FORMAT"), QStringLiteral("FITS")));
    EXPECT_TRUE(switchOn(imagerAgent, QStringLiteral("CCD_UPLOAD_MODE"), QStringLiteral("BOTH")));
    EXPECT_EQ(QDir::cleanPath(text(imagerAgent, QStringLiteral("CCD_LOCAL_MODE"), QStringLiteral("DIR"))),
              QDir(folder.path()).canonicalPath());
    EXPECT_EQ(text(imagerAgent, QStringLiteral("CCD_LOCAL_MODE"), QStringLiteral("PREFIX")),
              prefix + QStringLiteral("_XXX"));
    EXPECT_EQ(panel->prefix, prefix);
    EXPECT_FALSE(panel->saveImages);
    EXPECT_FALSE(panel->downloadImages);
    for (const QString &name : expected)
        EXPECT_TRUE(QFile(folder.filePath(name)).size() > 0) << name.toStdString();
    // The frames were shown as they came (BOTH also publishes them).
    ASSERT_TRUE(waitFor([this] { return session->viewer->current() != nullptr; }));
    EXPECT_EQ(session->viewer->current()->width(), 64);
}

// A local agent with a camera of another server: the frames come to the panel ("CLIENT"), the
// agent gets no folder, and the panel saves each frame under the next number, in order.
TEST_F(CaptureTest, RemoteCameraFramesSavedByPanelInOrder)
{
    start({});
    const RemoteHost host = connectHost({QStringLiteral("velnor_ccd_simulator")});
    chooseCamera(cameraSimulator + host.suffix);
    panel->imagePrefixField->setText(QStringLiteral("IMG"));
    captureBatchValues(panel, QStringLiteral("0.01"), QStringLiteral("3"));
    const QString localBefore = text(imagerAgent, QStringLiteral("CCD_LOCAL_MODE"), QStringLiteral("PREFIX"));

    answerDialogs({confirmFolder(folder.path())});
    panel->startExposureAction();
    ASSERT_TRUE(waitFor([] {
        return switchOn(imagerAgent, QString::fromLatin1(contract::kStartProcess), QStringLiteral("EXPOSURE"));
    }));
    ASSERT_TRUE(waitFor([this] { return processEnded() && captureFiles(folder.path()).size() >= 3; },
                        std::chrono::seconds(60)));
    panel->downloads().waitForFiles();
    QCoreApplication::processEvents();
    EXPECT_TRUE(panel->saveImages);
    EXPECT_TRUE(switchOn(imagerAgent, QStringLiteral("CCD_UPLOAD_MODE"), QStringLiteral("CLIENT")));
    EXPECT_EQ(text(imagerAgent, QStringLiteral("CCD_LOCAL_MODE"), QStringLiteral("PREFIX")), localBefore);
    const QStringList files = captureFiles(folder.path());
    ASSERT_EQ(files.size(), 3) << files.join(u' ').toStdString();
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(files[i].startsWith(QStringLiteral("IMG"))) << files[i].toStdString();
        EXPECT_TRUE(files[i].endsWith(QStringLiteral("_%1.fits").arg(i + 1, 3, 10, QLatin1Char('0'))))
                << files[i].toStdString();
        EXPECT_TRUE(QFile(folder.filePath(files[i])).size() > 0);
    }
}

// The plate-solving panel's preview: the format asked for, "CLIENT", the duration asked for.
TEST_F(CaptureTest, PreviewWithFormatAndDuration)
{
    start({QStringLiteral("velnor_ccd_simulator")});
    chooseCamera(cameraSimulator);
    panel->repeatCapture = true;
    panel->takePreviewExposure(2, QStringLiteral("FITS"));
    EXPECT_FALSE(panel->repeatCapture);
    ASSERT_TRUE(waitFor([] {
        const std::shared_ptr<Property> exposure = property(imagerAgent, QStringLiteral("CCD_EXPOSURE"));
        return exposure && exposure->state() == VELNOR_STATE_BUSY &&
               number(imagerAgent, QStringLiteral("CCD_EXPOSURE"), QStringLiteral("EXPOSURE")) > 1;
    }));
    EXPECT_TRUE(switchOn(imagerAgent, QStringLiteral("CCD_IMAGE_FORMAT"), QStringLiteral("FITS")));
    EXPECT_TRUE(switchOn(imagerAgent, QStringLiteral("CCD_UPLOAD_MODE"), QStringLiteral("CLIENT")));
    ASSERT_TRUE(waitFor([this] { return session->viewer->current() != nullptr; }));
}

// Without a format, a camera that has "NATIVE" (the digital camera) gets it.
TEST_F(CaptureTest, PreviewWithoutFormatUsesNative)
{
    start({QStringLiteral("velnor_dslr_simulator")});
    captureChooseDevice(panel->cameraPopUp, QStringLiteral("DSLR Simulator"));
    ASSERT_TRUE(waitFor([this] {
        return panel->agentProperty(QStringLiteral("CCD_EXPOSURE")) &&
               panel->agentProperty(QStringLiteral("CCD_IMAGE_FORMAT"));
    }));
    panel->takePreviewExposure(0.01);
    ASSERT_TRUE(waitFor(
            [] { return switchOn(imagerAgent, QStringLiteral("CCD_IMAGE_FORMAT"), QStringLiteral("NATIVE")); }));
    // The upload mode is written after the format; its answer may come a moment later.
    EXPECT_TRUE(
            waitFor([] { return switchOn(imagerAgent, QStringLiteral("CCD_UPLOAD_MODE"), QStringLiteral("CLIENT")); }));
    ASSERT_TRUE(waitFor([this] { return session->viewer->current() != nullptr; }, std::chrono::seconds(60)));
}

// Bulb with an aux shutter: the camera is armed with 0 s and the shutter times the exposure; the
// frame still arrives.
TEST_F(CaptureTest, BulbWithAuxShutter)
{
    start({QStringLiteral("velnor_ccd_simulator"), QStringLiteral("velnor_shutter_simulator")});
    chooseCamera(cameraSimulator);
    captureChooseDevice(panel->auxShutterPopUp, QStringLiteral("Shutter Simulator"));
    ASSERT_TRUE(waitFor([this] { return panel->agentProperty(QStringLiteral("AUX_1_CCD_EXPOSURE")) != nullptr; }));
    ASSERT_TRUE(panel->isBulbExposure());
    bool shutterBusy = false;
    panel->takePreviewExposure(0.5);
    ASSERT_TRUE(waitFor(
            [&shutterBusy, this] {
                const std::shared_ptr<Property> shutter =
                        property(QStringLiteral("Shutter Simulator"), QStringLiteral("CCD_EXPOSURE"));
                shutterBusy = shutterBusy || (shutter && shutter->state() == VELNOR_STATE_BUSY);
                return shutterBusy && session->viewer->current() != nullptr;
            },
            std::chrono::seconds(60)));
}

// The cooler combo box drives the camera's cooler: on, then busy until near the set point.
TEST_F(CaptureTest, CoolerReachesSetPoint)
{
    start({QStringLiteral("velnor_ccd_simulator")});
    chooseCamera(cameraSimulator);
    ASSERT_TRUE(waitFor([this] { return panel->agentProperty(QStringLiteral("CCD_COOLER")) != nullptr; }));
    // A set point 3 °C below the sensor: the simulator cools 0.5 °C a second, as a real camera does
    // about, so the wait is a few seconds and still sees the cooler busy before it settles.
    ASSERT_TRUE(waitForProperty(cameraSimulator, QStringLiteral("CCD_TEMPERATURE")));
    const double setPoint =
            std::round(number(cameraSimulator, QStringLiteral("CCD_TEMPERATURE"), QStringLiteral("TEMPERATURE"))) - 3;
    panel->coolerCombo->setEditText(QString::number(setPoint));
    panel->coolerAction(panel->coolerCombo);
    bool sawBusy = false;
    ASSERT_TRUE(waitFor(
            [&sawBusy] {
                const std::shared_ptr<Property> temperature =
                        property(cameraSimulator, QStringLiteral("CCD_TEMPERATURE"));
                if (!temperature)
                    return false;
                sawBusy = sawBusy || temperature->state() == VELNOR_STATE_BUSY;
                return sawBusy && temperature->state() == VELNOR_STATE_OK;
            },
            std::chrono::seconds(120)));
    EXPECT_TRUE(switchOn(cameraSimulator, QStringLiteral("CCD_COOLER"), QStringLiteral("ON")));
    EXPECT_NEAR(number(cameraSimulator, QStringLiteral("CCD_TEMPERATURE"), QStringLiteral("TEMPERATURE")), setPoint,
                0.5);
}

} // namespace
