// A real-world FITS frame: Debian's indiserver runs indi_simulator_ccd on a free loopback port,
// the test speaks INDI XML to it over a plain socket (connect, enable BLOBs, expose 0.1 s),
// decodes the base64 of the setBLOBVector and opens the bytes as an Image.
#include "image/Image.h"
#include "libvelnor/tools/ProcessSupport.h"
#include "tests/support/IndiStream.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <QStandardPaths>
#include <QTcpSocket>

namespace {

using testsupport::IndiStream;

TEST(IndiFrame, SimulatorFitsFrameDecodes)
{
    const QString server = QStandardPaths::findExecutable(QStringLiteral("indiserver"));
    const QString driver = QStandardPaths::findExecutable(QStringLiteral("indi_simulator_ccd"));
    // Both programs are needed, the server and the driver it starts, so a machine lacking either
    // skips the test instead of failing it.
    if (server.isEmpty() || driver.isEmpty())
        GTEST_SKIP() << "indiserver or indi_simulator_ccd is not installed";
    velnortools::IndiServerProcess indi({driver.toStdString()});
    ASSERT_TRUE(indi.ready());

    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, quint16(indi.port()));
    ASSERT_TRUE(socket.waitForConnected(5000));
    IndiStream stream;
    // readyRead delivers whatever bytes have arrived, which may end in the middle of an XML
    // element, so the stream has to carry its state from one call to the next.
    QObject::connect(&socket, &QTcpSocket::readyRead, [&] { stream.feed(socket.readAll()); });
    const QByteArray device = "CCD Simulator";
    socket.write("<getProperties version=\"1.7\"/>\n");
    // Properties are recorded as "device.property". The switch may be set only after the driver
    // has defined it, hence the wait before anything is written to it.
    ASSERT_TRUE(testsupport::waitFor([&] { return stream.defined.contains("CCD Simulator.CONNECTION"); },
                                     std::chrono::seconds(20)));
    // An INDI server sends a client no BLOBs until asked. "Also" requests them alongside the
    // ordinary messages, and it must go out before the exposure or the frame would not be
    // delivered.
    socket.write("<enableBLOB device=\"" + device + "\">Also</enableBLOB>\n");
    socket.write("<newSwitchVector device=\"" + device +
                 "\" name=\"CONNECTION\"><oneSwitch name=\"CONNECT\">On</oneSwitch></newSwitchVector>\n");
    // The exposure property appears once the simulated camera is connected, so its definition
    // doubles as the sign that the connection worked.
    ASSERT_TRUE(testsupport::waitFor([&] { return stream.defined.contains("CCD Simulator.CCD_EXPOSURE"); },
                                     std::chrono::seconds(20)));
    socket.write("<newNumberVector device=\"" + device +
                 "\" name=\"CCD_EXPOSURE\"><oneNumber name=\"CCD_EXPOSURE_VALUE\">0.1</oneNumber></newNumberVector>\n");
    ASSERT_TRUE(testsupport::waitFor([&] { return !stream.frame.isEmpty(); }, std::chrono::seconds(60)));
    socket.disconnectFromHost();
    indi.stop();

    EXPECT_EQ(stream.frameFormat, ".fits");
    Image image(stream.frame, stream.frameFormat);
    ASSERT_GT(image.width(), 0) << image.decodeError().toStdString();
    EXPECT_EQ(image.bitsPerPixel(), 16);
    EXPECT_EQ(image.index(), 1);
    EXPECT_FALSE(image.histogram().isNull());
    EXPECT_LE(image.autoBlackPoint(), image.autoWhitePoint());
    // The rows are copied once, so begin() and end() below belong to the same container.
    const auto rows = *image.metadata();
    // value(0) gives an empty string for an empty row, where indexing would be out of range.
    EXPECT_TRUE(std::any_of(rows.begin(), rows.end(), [](const QStringList &r) { return r.value(0) == "INSTRUME"; }));
    // The automatic points are applied before the display picture is requested, so the stretch is
    // exercised on a real frame.
    image.setBlackPoint(image.autoBlackPoint());
    image.setWhitePoint(image.autoWhitePoint());
    EXPECT_EQ(image.displayImage().width(), image.width());
}

} // namespace
