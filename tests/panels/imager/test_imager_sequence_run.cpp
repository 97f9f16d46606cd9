// A sequence edited in the imager panel's sheet and started from it runs on the real imager agent: two batches of
// 0.01 s exposures through two filters named in the wheel (names with blanks), the files named from the panel's
// prefix and each batch's filter, each frame taken through its filter; and one that asks for a park no mount agent
// can do is refused before its first frame.
#include "tests/panels/imager/PanelFixture.h"
#include "tests/support/TestSupport.h"
#include "ui/PanelWindow.h"

#include "bus/Property.h"
#include "bus/Settings.h"
#include "bus/VELNOR.h"
#include "contract/AgentNames.h"
#include "contract/ImagerNames.h"
#include "panels/imager/YQAgentController.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QComboBox>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QLineEdit>
#include <QRegularExpression>
#include <QTableWidget>
#include <QTemporaryDir>

namespace contract = velnor::contract;

using namespace imagertest;

namespace {

const QString agentDevice = QStringLiteral("Imager Agent");
const QString cameraDevice = QStringLiteral("Camera Simulator");
const QString wheelDevice = QStringLiteral("Wheel Simulator");

// The cell widget of `row` in the column `identifier`, or the control inside it.
template<typename T>
T *sequenceCell(QTableWidget *table, int row, const QString &identifier)
{
    for (int column = 0; column < table->columnCount(); ++column) {
        const QTableWidgetItem *header = table->horizontalHeaderItem(column);
        if (!header || header->data(Qt::UserRole).toString() != identifier)
            continue;
        QWidget *cell = table->cellWidget(row, column);
        if (auto *direct = qobject_cast<T *>(cell))
            return direct;
        return cell ? cell->findChild<T *>() : nullptr;
    }
    return nullptr;
}

// The value of a FITS header card, quotes and blanks removed.
QString fitsCard(const QString &path, const QString &keyword)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QByteArray header = file.read(2880 * 4);
    for (qsizetype at = 0; at + 80 <= header.size(); at += 80) {
        const QString card = QString::fromLatin1(header.mid(at, 80));
        if (card.startsWith(keyword.leftJustified(8, u' ') + QStringLiteral("=")))
            return card.mid(10).section(u'/', 0, 0).trimmed().remove(u'\'').trimmed();
    }
    return {};
}

} // namespace

TEST(ImagerSequenceRun, SequenceFromTheSheetRunsWithItsFilters)
{
    PanelSession &session =
            startSession({QStringLiteral("velnor_agent_imager"), QStringLiteral("velnor_ccd_simulator")});
    YQAgentController *panel = session.panel;
    VELNOR *bus = session.bus;
    ASSERT_TRUE(waitFor([&] { return panel->agent && panel->agent->name == agentDevice; }));
    for (const char *key : {"sequence4", "sequenceRepeatCount", "sequenceParkMount", "outputFormat"})
        defaults().removeObject(QLatin1String(key));
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());

    // A small sensor.
    ASSERT_TRUE(waitFor([&] { return property(cameraDevice, QStringLiteral("SIMULATOR_CHIP")) != nullptr; }));
    bus->changeNumbers(property(cameraDevice, QStringLiteral("SIMULATOR_CHIP")),
                       {{QStringLiteral("WIDTH"), 320}, {QStringLiteral("HEIGHT"), 240}});
    // Camera and wheel chosen in the panel, as the user does. The agent rebuilds a list when another device of
    // its kind appears (the guide camera comes a moment after the main one), and a choice made while the list is
    // being defined again is lost, as a user's click would be: the choice is made again until the agent holds it.
    const struct
    {
        QComboBox *popUp;
        QString title;
        QString list;
    } devices[] = {{panel->cameraPopUp, cameraDevice, QString::fromLatin1(contract::kCcdList)},
                   {panel->wheelPopUp, wheelDevice, QString::fromLatin1(contract::kWheelList)}};
    for (const auto &[popUp, title, list] : devices) {
        const auto held = [&, &list = list, &title = title] {
            return switchOn(agentDevice, list, title);
        };
        for (int attempt = 0; attempt < 3 && !held(); ++attempt) {
            ASSERT_TRUE(waitFor([&, popUp = popUp, &title = title] { return popUp->findText(title) >= 0; }))
                    << title.toStdString();
            popUp->setCurrentIndex(popUp->findText(title));
            if (popUp == panel->cameraPopUp)
                panel->cameraAction(popUp);
            else
                panel->wheelAction(popUp);
            waitFor(held, std::chrono::seconds(10));
        }
        ASSERT_TRUE(held()) << title.toStdString();
    }
    // Two of the wheel's slots renamed, once the agent has connected the wheel.
    ASSERT_TRUE(waitFor([&] {
        return property(wheelDevice, QStringLiteral("WHEEL_SLOT_NAME")) != nullptr &&
               switchOn(wheelDevice, QStringLiteral("CONNECTION"), QStringLiteral("CONNECTED"));
    }));
    // The names are written again while the agent's filter list does not show them: a name written
    // while the wheel connects, or before the agent follows the wheel, may be lost.
    const auto offered = [&] {
        return panel->filterPopUp->findText(QStringLiteral("Deep Red")) >= 0 &&
               panel->filterPopUp->findText(QStringLiteral("Blue Sky")) >= 0;
    };
    for (int attempt = 0; attempt < 3 && !offered(); ++attempt) {
        bus->changeTexts(property(wheelDevice, QStringLiteral("WHEEL_SLOT_NAME")),
                         {{QStringLiteral("SLOT_NAME_2"), QStringLiteral("Deep Red")},
                          {QStringLiteral("SLOT_NAME_4"), QStringLiteral("Blue Sky")}});
        waitFor(offered, std::chrono::seconds(10));
    }

    ASSERT_TRUE(waitFor([&] {
        return panel->filterPopUp->findText(QStringLiteral("Deep Red")) >= 0 &&
               panel->filterPopUp->findText(QStringLiteral("Blue Sky")) >= 0 &&
               property(agentDevice, QString::fromLatin1(contract::kImagerSequence)) != nullptr &&
               property(agentDevice, QString::fromLatin1(contract::kStartProcess)) != nullptr;
    }));
    panel->imagePrefixField->setText(QStringLiteral("Seq"));

    answerDialogs({});
    panel->showSequencePanel(nullptr);
    QTableWidget *table = panel->sequenceTableView;
    struct Row
    {
        const char *filter;
        const char *count;
    };
    const Row rows[] = {{"Deep Red", "2"}, {"Blue Sky", "1"}};
    for (int row = 0; row < 2; ++row) {
        sequenceCell<QAbstractButton>(table, row, QStringLiteral("enabled"))->click();
        for (auto [column, value] : {std::pair{"exposure", "0.01"}, std::pair{"count", rows[row].count}}) {
            QLineEdit *field = sequenceCell<QLineEdit>(table, row, QLatin1String(column));
            ASSERT_TRUE(field);
            panel->controlTextDidBeginEditing(field);
            field->setText(QLatin1String(value));
            panel->sequenceFieldAction(field);
        }
        QComboBox *filter = sequenceCell<QComboBox>(table, row, QStringLiteral("filter"));
        ASSERT_TRUE(filter);
        filter->setCurrentIndex(filter->findText(QLatin1String(rows[row].filter)));
        panel->sequenceFieldAction(filter);
    }
    panel->sequenceRepeatCountField->setText(QStringLiteral("1"));
    panel->sequenceParkMountButton->setChecked(false);

    // Started from the sheet; the folder sheet of the local agent is confirmed.
    answerDialogs({confirmFolder(folder.path())});
    panel->sequenceStartAction(nullptr);
    EXPECT_FALSE(panel->sequencePanel->isVisible());
    const std::shared_ptr<Property> process = property(agentDevice, QString::fromLatin1(contract::kStartProcess));
    ASSERT_TRUE(process);
    ASSERT_TRUE(waitFor([&] { return process->state() == VELNOR_STATE_BUSY; }, std::chrono::seconds(60)));
    ASSERT_TRUE(waitFor([&] { return process->state() != VELNOR_STATE_BUSY; }, std::chrono::seconds(180)));
    EXPECT_EQ(process->state(), VELNOR_STATE_OK);
    EXPECT_EQ(text(agentDevice, QString::fromLatin1(contract::kImagerSequence), QStringLiteral("SEQUENCE")),
              QStringLiteral("1;2;"));

    const QStringList files = QDir(folder.path()).entryList(QDir::Files, QDir::Name);
    ASSERT_EQ(files.size(), 3) << files.join(u' ').toStdString();
    const QRegularExpression deepRed(QStringLiteral("^Seq_.*Deep_Red_0\\.0100s_\\d{3}\\.fits$"));
    const QRegularExpression blueSky(QStringLiteral("^Seq_.*Blue_Sky_0\\.0100s_\\d{3}\\.fits$"));
    int red = 0, blue = 0;
    for (const QString &file : files) {
        const QString filter = fitsCard(QDir(folder.path()).filePath(file), QStringLiteral("FILTER"));
        if (deepRed.match(file).hasMatch()) {
            ++red;
            EXPECT_EQ(filter, QStringLiteral("Deep Red")) << file.toStdString();
        } else if (blueSky.match(file).hasMatch()) {
            ++blue;
            EXPECT_EQ(filter, QStringLiteral("Blue Sky")) << file.toStdString();
        } else {
            ADD_FAILURE() << "unexpected file " << file.toStdString();
        }
    }
    EXPECT_EQ(red, 2);
    EXPECT_EQ(blue, 1);
}

// A sequence the agent cannot finish is refused before its first frame, not when the trouble comes up at its end:
// with park on and no mount agent related, the start ends at once in the alert state, nothing is taken, and the log
// says why in the agent's words.
TEST(ImagerSequenceRun, ASequenceThatCannotBeDoneIsRefusedBeforeItsFirstFrame)
{
    PanelSession &session =
            startSession({QStringLiteral("velnor_agent_imager"), QStringLiteral("velnor_ccd_simulator")});
    YQAgentController *panel = session.panel;
    ASSERT_TRUE(waitFor([&] { return panel->agent && panel->agent->name == agentDevice; }));
    for (const char *key : {"sequence4", "sequenceRepeatCount", "sequenceParkMount", "outputFormat"})
        defaults().removeObject(QLatin1String(key));
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const auto held = [&] {
        return switchOn(agentDevice, QString::fromLatin1(contract::kCcdList), cameraDevice);
    };
    for (int attempt = 0; attempt < 3 && !held(); ++attempt) {
        ASSERT_TRUE(waitFor([&] { return panel->cameraPopUp->findText(cameraDevice) >= 0; }));
        panel->cameraPopUp->setCurrentIndex(panel->cameraPopUp->findText(cameraDevice));
        panel->cameraAction(panel->cameraPopUp);
        waitFor(held, std::chrono::seconds(10));
    }
    ASSERT_TRUE(held());
    ASSERT_TRUE(waitFor([&] {
        return property(agentDevice, QString::fromLatin1(contract::kImagerSequence)) != nullptr &&
               property(agentDevice, QString::fromLatin1(contract::kStartProcess)) != nullptr;
    }));
    panel->imagePrefixField->setText(QStringLiteral("Never"));

    answerDialogs({});
    panel->showSequencePanel(nullptr);
    QTableWidget *table = panel->sequenceTableView;
    sequenceCell<QAbstractButton>(table, 0, QStringLiteral("enabled"))->click();
    for (auto [column, value] : {std::pair{"exposure", "0.01"}, std::pair{"count", "3"}}) {
        QLineEdit *field = sequenceCell<QLineEdit>(table, 0, QLatin1String(column));
        ASSERT_TRUE(field);
        panel->controlTextDidBeginEditing(field);
        field->setText(QLatin1String(value));
        panel->sequenceFieldAction(field);
    }
    panel->sequenceRepeatCountField->setText(QStringLiteral("1"));
    panel->sequenceParkMountButton->setChecked(true);

    clearLog();
    answerDialogs({confirmFolder(folder.path())});
    panel->sequenceStartAction(nullptr);
    const std::shared_ptr<Property> process = property(agentDevice, QString::fromLatin1(contract::kStartProcess));
    ASSERT_TRUE(process);
    const QString refusal = QStringLiteral("Sequence not started: park: no related mount agent is on");
    ASSERT_TRUE(waitFor([&] { return process->state() == VELNOR_STATE_ALERT; }, std::chrono::seconds(60)));
    ASSERT_TRUE(waitFor([&] {
        for (const LogLine &line : logLines())
            if (line.text.contains(refusal))
                return true;
        return false;
    })) << "the log does not say why";
    EXPECT_EQ(text(agentDevice, QString::fromLatin1(contract::kImagerSequence), QStringLiteral("SEQUENCE")),
              QStringLiteral("1;park;"));
    EXPECT_TRUE(waitFor([&] { return !panel->startSequenceButton->isChecked(); }));
    EXPECT_TRUE(QDir(folder.path()).entryList(QDir::Files).isEmpty()) << "no frame was taken";

    // The window as it stands after the refusal, drawn by the widgets themselves where there is no X display.
    PanelWindow *window = panel->window;
    window->show();
    window->layoutPanels();
    const bool onScreen = QGuiApplication::platformName() == QLatin1String("xcb");
    QImage shot;
    waitFor([&] {
        shot = onScreen ? testsupport::grabWindow(window) : window->grab().toImage();
        return testsupport::distinctColours(shot) > 16;
    });
    shot.save(testsupport::artifactFolder() + QStringLiteral("/imager-sequence-refused.png"));
}
