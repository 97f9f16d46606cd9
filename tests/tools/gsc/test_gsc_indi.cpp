// Debian's indiserver with indi_simulator_ccd and indi_simulator_telescope on a free loopback
// port, the gsc stand-in first on their PATH: a 1 s light frame at the telescope simulator's own
// pointing (parked at the celestial pole, which the camera snoops as "EQUATORIAL_EOD_COORD") has
// stars, where without the tool it is noise. The test speaks INDI XML over a plain socket,
// decodes the frame with the image core and finds its stars with the agents' star detection.
#include "image/Image.h"
#include "libvelnor/tools/ProcessSupport.h"
#include "modules/agents/analysis/StarField.h"
#include "tests/support/IndiStream.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <QStandardPaths>
#include <QTcpSocket>

namespace {

using velnor::agents::findStars;
using velnor::agents::StarField;

using testsupport::IndiStream;

TEST(GscIndi, SimulatorFrameAtTheTelescopePointingHasStars)
{
    const QString server = QStandardPaths::findExecutable(QStringLiteral("indiserver"));
    const QString camera = QStandardPaths::findExecutable(QStringLiteral("indi_simulator_ccd"));
    const QString telescope = QStandardPaths::findExecutable(QStringLiteral("indi_simulator_telescope"));
    if (server.isEmpty() || camera.isEmpty() || telescope.isEmpty())
        GTEST_SKIP() << "indiserver or INDI's CCD or telescope simulator is not installed";
    velnortools::IndiServerProcess indi({camera.toStdString(), telescope.toStdString()}, VELNOR_TEST_GSC_DIR);
    ASSERT_TRUE(indi.ready());

    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, quint16(indi.port()));
    ASSERT_TRUE(socket.waitForConnected(5000));
    IndiStream stream;
    QObject::connect(&socket, &QTcpSocket::readyRead, [&] { stream.feed(socket.readAll()); });
    const auto connect = [&](const QByteArray &device) {
        socket.write("<newSwitchVector device=\"" + device +
                     "\" name=\"CONNECTION\"><oneSwitch name=\"CONNECT\">On</oneSwitch></newSwitchVector>\n");
    };
    socket.write("<getProperties version=\"1.7\"/>\n");
    ASSERT_TRUE(testsupport::waitFor(
            [&] {
                return stream.defined.contains("CCD Simulator.CONNECTION") &&
                       stream.defined.contains("Telescope Simulator.CONNECTION");
            },
            std::chrono::seconds(20)));
    socket.write("<enableBLOB device=\"CCD Simulator\" name=\"CCD1\">Also</enableBLOB>\n");
    // The camera's focal length and pointing come from the telescope it snoops; without them it
    // asks for a cone of radius nan.
    connect("Telescope Simulator");
    connect("CCD Simulator");
    ASSERT_TRUE(testsupport::waitFor(
            [&] {
                return stream.defined.contains("CCD Simulator.CCD_EXPOSURE") &&
                       stream.defined.contains("Telescope Simulator.EQUATORIAL_EOD_COORD");
            },
            std::chrono::seconds(20)));
    socket.write("<newNumberVector device=\"CCD Simulator\" name=\"CCD_EXPOSURE\"><oneNumber "
                 "name=\"CCD_EXPOSURE_VALUE\">1</oneNumber></newNumberVector>\n");
    ASSERT_TRUE(testsupport::waitFor([&] { return !stream.frame.isEmpty(); }, std::chrono::seconds(60)));
    socket.disconnectFromHost();
    indi.stop();

    for (const QString &message : stream.messages)
        EXPECT_FALSE(message.contains(QLatin1String("Got no stars")) ||
                     message.contains(QLatin1String("Error looking up stars")))
                << message.toStdString();
    ASSERT_EQ(stream.frameFormat, ".fits");
    const Image image(stream.frame, stream.frameFormat);
    ASSERT_GT(image.width(), 0) << image.decodeError().toStdString();
    const StarField field = findStars(image);
    ASSERT_TRUE(field.error.isEmpty()) << field.error.toStdString();
    EXPECT_GE(field.stars.size(), 5u);
    EXPECT_GT(double(image.max()), field.background + 20 * std::max(field.noise, 1.0))
            << "background " << field.background << ", noise " << field.noise;
}

} // namespace
