// The imager panel on the real bus with the real imager agent and the simulators: binding the
// local and remote agents, the agent pop-up's entries, image reception into the viewer (dropping,
// live stacking, the JPEG stretch lock), the host time it gives a camera, and the control states
// of a local agent.

#include "bus/Colors.h"
#include "bus/Settings.h"
#include "contract/AgentNames.h"
#include "image/Image.h"
#include "imageview/ImageController.h"
#include "panels/imager/ImagerAgentController.h"
#include "tests/panels/imager/PanelFixture.h"
#include "ui/Controls.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QTimeZone>

#include <gtest/gtest.h>

#include <cmath>

namespace contract = velnor::contract;

using namespace imagertest;

namespace {

const QString localAgent = QStringLiteral("Imager Agent");
const QString camera = QStringLiteral("Camera Simulator");

// Starts the one session that the tests below share. googletest calls SetUp once before the first
// test, and a failed ASSERT in it keeps the tests from running at all. Because the session is
// shared, each test must put back what it changes: agents, chip size, flags and preferences.
class BindingEnvironment : public ::testing::Environment
{
public:
    void SetUp() override
    {
        // Has to be stored before the session starts, because the prefix is read when the agent
        // binds; the first test expects to find LOCALP in the field.
        defaults().setObject(QStringLiteral("imagePrefix (Imager Agent"), QStringLiteral("LOCALP"));
        PanelSession &s = startSession({QStringLiteral("velnor_agent_imager"), QStringLiteral("velnor_ccd_simulator"),
                                        QStringLiteral("velnor_dslr_simulator")});
        ASSERT_TRUE(waitFor([&] { return s.panel->agent && s.panel->agent->name == localAgent; },
                            std::chrono::seconds(60)));
        ASSERT_TRUE(waitForProperty(localAgent, QString::fromLatin1(contract::kCcdList)));
        // The property being on the bus does not mean the panel has handled it, so the filled
        // pop-up is awaited separately.
        ASSERT_TRUE(waitFor([&] { return s.panel->cameraPopUp->findText(camera) >= 0; }));
    }
};

// Initialising this variable is what registers the environment, before main runs. googletest owns
// the object and deletes it, so nothing here may.
const auto *environment = ::testing::AddGlobalTestEnvironment(new BindingEnvironment);

YQAgentController &panel()
{
    return *session().panel;
}

// Counts matches instead of finding the first one, so a test can tell an agent that is gone (0)
// from one listed twice (2). The "No agent" entry carries no device name and is not counted.
int entriesFor(const QString &deviceName)
{
    int count = 0;
    for (int i = 0; i < panel().agentPopUp->count(); ++i)
        count += panel().agentItemName(i) == deviceName;
    return count;
}

// The local agent with the camera simulator chosen and a small chip, frames to this client.
void chooseLocalCamera()
{
    // The local agent's entry has one of two titles: "VELNOR Y2" at first, and the agent's own
    // name once applyPreferences has run. Tests may run alone or in another order, so the first
    // title is tried and the second used if that did not bind the agent.
    if (panel().agent && panel().agent->name != localAgent) {
        choose(panel().agentPopUp, QStringLiteral("VELNOR Y2"));
        if (panel().agentPopUp->currentIndex() < 0 || !panel().agent || panel().agent->name != localAgent)
            choose(panel().agentPopUp, localAgent);
    }
    // A failing ASSERT returns from this helper only; the calling test is marked as failed but
    // carries on with its next line.
    ASSERT_TRUE(waitFor([] { return panel().agent && panel().agent->name == localAgent; }));
    ASSERT_TRUE(shrinkChip(camera, 64, 48));
    // The camera may still be selected from an earlier test in the same session; the switch is
    // sent only when it is not on.
    if (!switchOn(localAgent, QString::fromLatin1(contract::kCcdList), camera)) {
        ASSERT_TRUE(setSwitch(localAgent, QString::fromLatin1(contract::kCcdList), camera));
    }
    ASSERT_TRUE(waitForProperty(localAgent, QStringLiteral("CCD_EXPOSURE")));
    ASSERT_TRUE(setSwitch(localAgent, QStringLiteral("CCD_UPLOAD_MODE"), QStringLiteral("CLIENT")));
    // Puts the format back to FITS whatever an earlier test left: the stacking test decodes the
    // delivered bytes as ".fits".
    ASSERT_TRUE(setSwitch(localAgent, QStringLiteral("CCD_IMAGE_FORMAT"), QStringLiteral("FITS")));
    ASSERT_TRUE(waitFor([] { return panel().enableExposureControls; }));
    // The agent's batch values give the previews their exposure time.
    ASSERT_TRUE(waitFor([] { return !panel().exposureCombo->currentText().isEmpty(); }));
    // Frames reach the panel once it asked for the agent's image BLOB.
    ASSERT_TRUE(waitFor([] {
        // Looked up again on every poll, since the property may not be defined yet; a null result
        // just means waiting on.
        const std::shared_ptr<Property> image = property(localAgent, QStringLiteral("CCD_IMAGE"));
        return image && image->blobEnabled.load();
    }));
}

// Exposes once through the agent and waits until the viewer shows the frame; its bytes.
QByteArray exposeAndShow()
{
    const std::shared_ptr<Property> exposure = property(localAgent, QStringLiteral("CCD_EXPOSURE"));
    const std::shared_ptr<Property> image = property(localAgent, QStringLiteral("CCD_IMAGE"));
    // Holding the old image keeps it alive, so a new image cannot be given the same address and
    // the pointer comparison below is reliable.
    const std::shared_ptr<Image> before = session().viewer->current();
    // The sequence number is taken before the exposure starts, so a frame delivered earlier cannot
    // pass for the new one. Without the property it counts from 0.
    const qint64 seq = image ? image->seq.load() : 0;
    session().bus->changeNumbers(exposure, {{QStringLiteral("EXPOSURE"), 0.01}});
    // Waits for both ends of the path: a newer BLOB in state OK on the bus, and a different image
    // in the viewer. A frame that arrives but is dropped by the panel therefore fails here.
    const bool shown = waitFor([&] {
        const std::shared_ptr<Property> now = property(localAgent, QStringLiteral("CCD_IMAGE"));
        return now && now->seq.load() > seq && now->state() == VELNOR_STATE_OK && session().viewer->current() &&
               session().viewer->current() != before;
    });
    // EXPECT and not ASSERT, because ASSERT cannot be used in a function that returns a value. The
    // message shows which part of the wait was missing.
    EXPECT_TRUE(shown) << "exposure state " << exposure->state() << ", image " << (image ? image->state() : -1)
                       << " seq " << seq << " -> " << (image ? image->seq.load() : -1) << ", viewer image "
                       << bool(session().viewer->current());
    // The bytes come from the BLOB and not from the viewer, so with live stacking on they are
    // still the single frame, not the average. A missing property, item or content gives an empty
    // array.
    const std::shared_ptr<Property> now = property(localAgent, QStringLiteral("CCD_IMAGE"));
    const std::shared_ptr<BLOBItem> blob = now ? now->item<BLOBItem>(QStringLiteral("IMAGE")) : nullptr;
    const std::optional<QByteArray> data = blob ? blob->data() : std::nullopt;
    return data.value_or(QByteArray());
}

TEST(ImagerBinding, TheLocalAgentBindsAsTheServerAndThePreferencesRetitleIt)
{
    EXPECT_EQ(panel().agentPopUp->itemText(0), QStringLiteral("No agent"));
    EXPECT_EQ(panel().agentPopUp->currentText(), QStringLiteral("VELNOR Y2"));
    EXPECT_EQ(entriesFor(localAgent), 1);
    EXPECT_GE(session().agentChanges, 1);
    // The stored prefix of the local agent was loaded at the binding.
    EXPECT_EQ(panel().imagePrefixField->text(), QStringLiteral("LOCALP"));
    EXPECT_TRUE(panel().setupButton->isEnabled());

    panel().applyPreferences();
    EXPECT_EQ(panel().agentPopUp->currentText(), localAgent);
    EXPECT_EQ(panel().coolerCombo->count(), 9);
    // The entry at index 3 is -10 °C, which in Fahrenheit is -10 * 9 / 5 + 32 = 14. Removing the
    // setting and applying the preferences again brings the Celsius list back for the later tests.
    defaults().setObject(QStringLiteral("useFahrenheit"), true);
    panel().applyPreferences();
    EXPECT_EQ(panel().coolerCombo->itemText(3), QStringLiteral("14"));
    defaults().removeObject(QStringLiteral("useFahrenheit"));
    panel().applyPreferences();
    EXPECT_EQ(panel().coolerCombo->itemText(3), QStringLiteral("-10"));
}

TEST(ImagerBinding, RemoteAgentsAreListedByHostBindOnlyWhenChosenAndTheLocalOneTakesOverWhenItComes)
{
    chooseLocalCamera();
    RemoteHost remote = connectHost({QStringLiteral("velnor_ccd_simulator"), QStringLiteral("velnor_agent_imager")});
    ASSERT_GT(remote.host->port(), 0);
    const QString remoteAgent = localAgent + remote.suffix;
    // Drops the three characters between the agent name and the host, leaving the text that titles
    // the entry and serves as the key for its alias.
    const QString host = remote.suffix.mid(3);
    ASSERT_TRUE(waitFor([&] { return entriesFor(remoteAgent) == 1; }, std::chrono::seconds(60)));
    EXPECT_EQ(panel().agentPopUp->itemText(panel().agentPopUp->findData(remoteAgent)), host);
    EXPECT_EQ(panel().agent->name, localAgent) << "listing a remote agent binds nothing";

    // An alias titles the entry once the preferences are confirmed.
    serverAliases().insert(host, QStringLiteral("Observatory"));
    panel().applyPreferences();
    EXPECT_EQ(panel().agentPopUp->itemText(panel().agentPopUp->findData(remoteAgent)), QStringLiteral("Observatory"));

    // Stored before the choice, because binding the agent is what loads its prefix into the field.
    defaults().setObject(QStringLiteral("imagePrefix (") + remoteAgent, QStringLiteral("REMOTEP"));
    clearLog();
    choose(panel().agentPopUp, QStringLiteral("Observatory"));
    ASSERT_TRUE(panel().agent && panel().agent->name == remoteAgent);
    EXPECT_TRUE(waitFor([] { return logged(QStringLiteral("'Observatory' selected")); }));
    EXPECT_EQ(panel().imagePrefixField->text(), QStringLiteral("REMOTEP"));
    ASSERT_TRUE(waitFor([&] { return panel().cameraPopUp->findText(camera) >= 0; }));

    // The remote agent's camera delivers to the panel once chosen; the agent knows the camera of
    // its own server by its plain name.
    ASSERT_TRUE(setSwitch(remoteAgent, QString::fromLatin1(contract::kCcdList), camera));
    ASSERT_TRUE(waitFor([&] { return property(remoteAgent, QStringLiteral("CCD_IMAGE")) != nullptr; }));
    const std::shared_ptr<Property> remoteImage = property(remoteAgent, QStringLiteral("CCD_IMAGE"));
    // Confirms that the remote BLOB was really switched on; otherwise the later check that it is
    // off would prove nothing.
    ASSERT_TRUE(waitFor([&] { return remoteImage->blobEnabled.load(); }));

    // The local agent goes and comes back: its entry is replaced, not doubled, and it is bound
    // again with the whole binding: the remote BLOB stops and the local prefix is loaded.
    velnor_driver_entry *entry = nullptr;
    // The session was already started with this driver. The call is made for the entry it hands
    // back, which velnor_remove_driver needs, so the entry is checked and not the result.
    velnor_load_driver("velnor_agent_imager", true, &entry);
    ASSERT_NE(entry, nullptr);
    ASSERT_EQ(velnor_remove_driver(entry), VELNOR_OK);
    ASSERT_TRUE(waitFor([&] { return entriesFor(localAgent) == 0; }));
    // The agent that went away was not the bound one, so the binding must stay as it is.
    EXPECT_EQ(panel().agent->name, remoteAgent);
    entry = nullptr;
    ASSERT_EQ(velnor_load_driver("velnor_agent_imager", true, &entry), VELNOR_OK);
    // Nothing is chosen in the pop-up here: the local agent's return alone must move the binding
    // away from the remote agent.
    ASSERT_TRUE(waitFor([&] { return panel().agent && panel().agent->name == localAgent; }, std::chrono::seconds(60)));
    EXPECT_EQ(entriesFor(localAgent), 1);
    EXPECT_EQ(panel().agentPopUp->currentText(), QStringLiteral("VELNOR Y2"));
    EXPECT_FALSE(remoteImage->blobEnabled.load());
    EXPECT_EQ(panel().imagePrefixField->text(), QStringLiteral("LOCALP"));

    // The bound agent vanishing unbinds to the first entry.
    entry = nullptr;
    velnor_load_driver("velnor_agent_imager", true, &entry);
    ASSERT_EQ(velnor_remove_driver(entry), VELNOR_OK);
    ASSERT_TRUE(waitFor([] { return !panel().agent; }));
    EXPECT_EQ(panel().agentPopUp->currentIndex(), 0);
    EXPECT_EQ(entriesFor(localAgent), 0);
    EXPECT_FALSE(panel().setupButton->isEnabled());
    EXPECT_FALSE(panel().cameraPopUp->isEnabled());
    EXPECT_EQ(panel().cameraPopUp->count(), 0);
    // Loads the agent once more and waits for its camera list, so that the tests after this one
    // find the session as SetUp left it.
    entry = nullptr;
    ASSERT_EQ(velnor_load_driver("velnor_agent_imager", true, &entry), VELNOR_OK);
    ASSERT_TRUE(waitFor([&] { return panel().agent && panel().agent->name == localAgent; }, std::chrono::seconds(60)));
    ASSERT_TRUE(waitFor([&] { return panel().cameraPopUp->findText(camera) >= 0; }));
}

TEST(ImagerReception, AFrameArrivingWhileTheViewerIsBusyIsDroppedAndCounted)
{
    chooseLocalCamera();
    // Makes sure the viewer has an image, so that "nothing is shown" below compares against a real
    // frame.
    exposeAndShow();
    // The viewer's lock held as a slow decode would hold it.
    ASSERT_TRUE(session().viewer->tryLock());
    panel().fpsStart = 0;
    const std::shared_ptr<Image> shown = session().viewer->current();
    const std::shared_ptr<Property> streaming = property(localAgent, QStringLiteral("CCD_STREAMING"));
    ASSERT_TRUE(streaming);
    // Asks for twenty short frames, though five counted ones are enough below, so the check does
    // not depend on every frame getting through.
    session().bus->changeNumbers(streaming, {{QStringLiteral("EXPOSURE"), 0.001}, {QStringLiteral("COUNT"), 20}});
    ASSERT_TRUE(waitFor([] { return panel().fpsCount >= 5; }));
    EXPECT_EQ(panel().fpsField->palette().color(QPalette::WindowText), systemRedColor());
    EXPECT_EQ(session().viewer->current(), shown) << "nothing is shown while the viewer is busy";
    // The stream must end before the lock is released; a late frame could otherwise be shown and
    // be taken for the one exposed next.
    ASSERT_TRUE(waitFor(
            [&] { return property(localAgent, QStringLiteral("CCD_STREAMING"))->state() != VELNOR_STATE_BUSY; }));
    session().viewer->unlock();

    exposeAndShow();
    EXPECT_NE(panel().fpsField->palette().color(QPalette::WindowText), systemRedColor());
    EXPECT_NE(session().viewer->current(), shown);
}

TEST(ImagerReception, TheLiveStackAveragesFramesIntoANewImageAndRestartsOnAnotherSize)
{
    chooseLocalCamera();
    // The first frame is shown alone; the next two are averaged into it.
    panel().stack = false;
    std::vector<std::shared_ptr<Image>> frames;
    std::shared_ptr<Image> first;
    QByteArray firstBytes;
    for (int i = 0; i < 3; ++i) {
        const QByteArray bytes = exposeAndShow();
        ASSERT_FALSE(bytes.isEmpty());
        // Each frame is decoded separately from its own bytes, so the expected mean does not
        // depend on the panel's stacking.
        frames.push_back(std::make_shared<Image>(bytes, QStringLiteral(".fits")));
        if (i == 0) {
            first = session().viewer->current();
            firstBytes = first->data();
            // Switched on only after the first frame is shown, so that frame is the base and the
            // next two bring the stack count to 3.
            panel().stack = true;
        }
    }
    panel().stack = false;
    const std::shared_ptr<Image> stacked = session().viewer->current();
    ASSERT_TRUE(stacked && first);
    EXPECT_NE(stacked, first);
    EXPECT_EQ(first->stackCount(), 1);
    EXPECT_EQ(first->data(), firstBytes) << "the shown image is never changed in place";
    EXPECT_EQ(stacked->stackCount(), 3);
    for (const std::pair<int, int> &at : std::initializer_list<std::pair<int, int>>{{10, 10}, {32, 24}, {50, 40}}) {
        double sum = 0;
        for (const auto &frame : frames)
            sum += frame->pixelValue(at.first, at.second)->value.at(0);
        // The tolerance leaves room for rounding to whole pixel values: frames of 100, 101 and 103
        // have a mean of 101.33, and both 101 and 102 pass.
        EXPECT_NEAR(double(stacked->pixelValue(at.first, at.second)->value.at(0)), sum / 3, 1.0)
                << at.first << "," << at.second;
    }

    // A frame of another size starts the stack again.
    panel().stack = true;
    // The stack already holds three 64 x 48 frames, so a count of 1 after an 80 x 60 frame shows
    // that it began anew instead of adding a fourth.
    ASSERT_TRUE(shrinkChip(camera, 80, 60));
    exposeAndShow();
    panel().stack = false;
    EXPECT_EQ(session().viewer->current()->width(), 80);
    EXPECT_EQ(session().viewer->current()->stackCount(), 1);
    ASSERT_TRUE(shrinkChip(camera, 64, 48));
}

TEST(ImagerReception, JpegDeliveryLocksTheStretchAndGivesTheAutomaticStretchBackAfter)
{
    chooseLocalCamera();
    ImageController &viewer = *session().viewer;
    exposeAndShow();
    // The stretch has to be automatic before the lock, since that is the state expected back when
    // the lock ends.
    if (!viewer.automaticStretch())
        viewer.toggleAutomaticStretch();
    ASSERT_TRUE(viewer.automaticStretch());
    ASSERT_TRUE(setSwitch(localAgent, QStringLiteral("CCD_IMAGE_FORMAT"), QStringLiteral("JPEG")));
    ASSERT_TRUE(waitFor([&] { return viewer.lockedStretch(); }));
    // The camera's own points drive the sliders while the stretch is locked.
    if (property(localAgent, QStringLiteral("CCD_JPEG_SETTINGS"))) {
        ASSERT_TRUE(setNumbers(localAgent, QStringLiteral("CCD_JPEG_SETTINGS"),
                               {{QStringLiteral("BLACK"), 10}, {QStringLiteral("WHITE"), 240}}));
        EXPECT_TRUE(waitFor(
                [&] { return viewer.blackPointSlider()->value() == 10 && viewer.whitePointSlider()->value() == 240; }));
        EXPECT_EQ(viewer.blackPointSlider()->maximum(), 255);
    }
    // Turned off while locked, so the check below passes only if leaving JPEG turns it on again.
    viewer.setAutomaticStretch(false);
    ASSERT_TRUE(setSwitch(localAgent, QStringLiteral("CCD_IMAGE_FORMAT"), QStringLiteral("FITS")));
    ASSERT_TRUE(waitFor([&] { return !viewer.lockedStretch(); }));
    EXPECT_TRUE(viewer.automaticStretch());
    EXPECT_FALSE(panel().savedAutostretch);
}

TEST(ImagerBinding, ACameraAskingForTheHostTimeGetsTheTimeWithItsZone)
{
    // The camera asks once it is connected.
    ASSERT_TRUE(setSwitch(QStringLiteral("DSLR Simulator"), QStringLiteral("CONNECTION"), QStringLiteral("CONNECTED")));
    ASSERT_TRUE(waitForProperty(QStringLiteral("DSLR Simulator"), QStringLiteral("HOST_TIME")));
    // The panel answered the definition with the time now.
    EXPECT_TRUE(waitFor([] {
        // The moment of the answer is not known exactly, so only the year is compared; the full
        // text is checked with a fixed clock below.
        return text(QStringLiteral("DSLR Simulator"), QStringLiteral("HOST_TIME"), QStringLiteral("TIME"))
                .startsWith(QString::number(QDate::currentDate().year()));
    }));
    // QTimeZone takes the offset in seconds: 7200 is two hours east, written as +0200.
    const QDateTime time(QDate(2024, 5, 1), QTime(21, 30, 15), QTimeZone(7200));
    const auto clock = panel().clock;
    panel().clock = [time] {
        return time;
    };
    // The definition reaches the panel as the bus delivers it.
    panel().propertyDefined(property(QStringLiteral("DSLR Simulator"), QStringLiteral("HOST_TIME")));
    // Put back before the wait, so the expected text can only appear if the panel read the clock
    // during the call above.
    panel().clock = clock;
    EXPECT_TRUE(waitFor([] {
        return text(QStringLiteral("DSLR Simulator"), QStringLiteral("HOST_TIME"), QStringLiteral("TIME")) ==
               QStringLiteral("2024-05-01T21:30:15+0200");
    }));
    // A negative offset with a half hour: -(18000 + 1800) = -19800 seconds must become -0530, with
    // the sign applied to hours and minutes together.
    EXPECT_EQ(ImagerAgentController::hostTimeText(
                      QDateTime(QDate(2024, 1, 2), QTime(3, 4, 5), QTimeZone(-(5 * 3600 + 30 * 60)))),
              QStringLiteral("2024-01-02T03:04:05-0530"));
}

TEST(ImagerControlStates, ALocalAgentNeverOffersADownloadAndIdleButtonsFollowTheFlags)
{
    chooseLocalCamera();
    // The flags are plain fields, and the test calls updateControls itself after setting one, so
    // the button states can be checked at once without a real exposure.
    panel().updateControls();
    EXPECT_FALSE(panel().downloadButton->isEnabled());
    EXPECT_TRUE(panel().getExposurePreviewButton->isEnabled());
    EXPECT_TRUE(panel().recordExposureBatchButton->isEnabled());
    EXPECT_FALSE(panel().stopExposureButton->isEnabled());
    EXPECT_TRUE(panel().setupButton->isEnabled());

    // Busy while the camera exposes: the previews and batches wait, stop is offered.
    panel().captureInProgress = true;
    panel().updateControls();
    EXPECT_FALSE(panel().getExposurePreviewButton->isEnabled());
    EXPECT_FALSE(panel().recordExposureBatchButton->isEnabled());
    EXPECT_TRUE(panel().stopExposureButton->isEnabled());
    EXPECT_FALSE(panel().exposureCombo->isEnabled());
    // The flag was set by hand and no exposure will end to clear it, so the test does so; this
    // also shows that the buttons come back.
    panel().captureInProgress = false;
    panel().updateControls();
    EXPECT_TRUE(panel().getExposurePreviewButton->isEnabled());
}

} // namespace
