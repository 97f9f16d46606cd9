// What the controls of a PropertyWidget do when the user works them: send the edited values (a
// file for a BLOB is read off the GUI thread), show the bus values again, switch, save a BLOB,
// choose folders and files, zoom and steer the embedded map and graph, pin, unpin and fold.

#include "ui/PropertyWidget.h"

#include "bus/Property.h"
#include "bus/Sexagesimal.h"
#include "bus/VELNOR.h"
#include "contract/GuiderNames.h"
#include "ui/Background.h"
#include "ui/Fields.h"
#include "ui/GraphView.h"
#include "ui/PropertiesView.h"
#include "ui/SkyMap.h"

#include <QAbstractButton>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPushButton>
#include <QSaveFile>
#include <QStandardPaths>
#include <QToolButton>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The format of a file sent as a BLOB: its file name from the last "." on, that "." included, or
// the empty text. Only the file name counts: a "." in a folder name is no suffix.
QString blobFormat(const QString &path)
{
    return fileNameSuffix(QFileInfo(path).fileName());
}

// A file's bytes to send as a BLOB, or why they cannot be sent.
struct BLOBFile
{
    QByteArray bytes;
    QString error; // not empty: nothing is sent
};

QString errnoText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// Reads the regular file at `path` whole, when it holds at most `maxBytes`; off the GUI thread.
// The file is opened without blocking (a FIFO would wait for a writer) and checked before anything
// is read, so that a device such as /dev/zero, a folder or an oversized file costs no memory.
BLOBFile readBLOBFile(const QString &path, qint64 maxBytes)
{
    BLOBFile result;
    // O_NOCTTY keeps a terminal from becoming the program's controlling terminal, and O_CLOEXEC
    // keeps the descriptor out of programs started meanwhile.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        result.error = errnoText(errno);
        return result;
    }
    struct stat info = {};
    // The open descriptor is checked, not the path, so the checks and the reading concern the same
    // file even if the path is replaced in between. From here on errors are recorded instead of
    // returned, so that every way out passes the one close at the end.
    if (::fstat(fd, &info) != 0) {
        result.error = errnoText(errno);
    } else if (!S_ISREG(info.st_mode)) {
        result.error = PropertyWidget::tr("not a regular file");
    } else if (info.st_size > maxBytes) {
        const QLocale locale;
        result.error = PropertyWidget::tr("%1 is more than a BLOB may hold (%2)")
                               .arg(locale.formattedDataSize(info.st_size), locale.formattedDataSize(maxBytes));
    } else {
        // The size is at most maxBytes here. The buffer may start uninitialized because it is
        // handed on only after the loop has filled all of it.
        QByteArray bytes(static_cast<qsizetype>(info.st_size), Qt::Uninitialized);
        qsizetype done = 0;
        while (result.error.isEmpty() && done < bytes.size()) {
            // One read may return fewer bytes than asked for, so `done` marks where the next one
            // continues: 10 bytes may come as 6 and then 4. An end before the expected size means
            // the file shrank, and an interrupted call (EINTR) is simply tried again. An empty
            // file skips the loop.
            const ssize_t n = ::read(fd, bytes.data() + done, static_cast<size_t>(bytes.size() - done));
            if (n > 0)
                done += n;
            else if (n == 0)
                result.error = PropertyWidget::tr("it changed while it was read");
            else if (errno != EINTR)
                result.error = errnoText(errno);
        }
        // A file that grew meanwhile would be sent cut short.
        char more = 0;
        // One byte is tried beyond the expected size; getting it shows that the file has grown.
        if (result.error.isEmpty() && ::read(fd, &more, 1) > 0)
            result.error = PropertyWidget::tr("it changed while it was read");
        if (result.error.isEmpty())
            result.bytes = std::move(bytes);
    }
    ::close(fd);
    return result;
}

// Ends the edit in progress in the widget's window, committing what was typed.
void endEditing(QWidget *widget)
{
    // The focus may be in any widget of the window, not only in this one.
    QWidget *focus = widget->window() ? widget->window()->focusWidget() : nullptr;
    if (focus)
        focus->clearFocus();
}

} // namespace

void PropertyWidget::setAction()
{
    // Typed text is committed before the fields are read.
    endEditing(this);
    if (property && velnor) {
        switch (property->type()) {
        case VELNOR_TYPE_TEXT: {
            QList<QPair<QString, QString>> texts;
            for (const QString &itemName : std::as_const(property->itemNames)) {
                // All text fields of the property are sent, not only the marked ones. Items
                // without a text field are left out.
                if (QWidget *field = values.value(itemName); isTextField(field))
                    texts.append({itemName, fieldText(field)});
            }
            velnor->changeTexts(property, texts);
            break;
        }
        case VELNOR_TYPE_NUMBER: {
            QList<QPair<QString, double>> numbers;
            for (const QString &itemName : std::as_const(property->itemNames)) {
                const auto item = property->item<NumberItem>(itemName);
                // What is sent comes from the target fields. The fields in `values` only display
                // the bus value of a number.
                const QLineEdit *target = targets.value(itemName);
                if (item && target)
                    numbers.append({itemName, fieldNumber(item->format(), target->text())});
            }
            velnor->changeNumbers(property, numbers);
            break;
        }
        case VELNOR_TYPE_BLOB:
            // The file is read off the GUI thread; its end sends it and clears the field.
            if (!property->itemNames.isEmpty())
                sendBLOBFile(property->itemNames.first());
            // Returning here skips resetAction, which would clear the path at once and leave the
            // user nothing to correct if the reading fails.
            return;
        default: break;
        }
    }
    // After sending, the fields return to the values known now and lose their marks, so later
    // refreshes can update them again.
    resetAction();
}

void PropertyWidget::sendBLOBFile(const QString &itemName)
{
    const auto *pathField = qobject_cast<QLineEdit *>(values.value(itemName));
    if (!pathField || m_blobFileReading)
        return;
    const QString path = pathField->text();
    // The property is held on to while the file is read, so the bytes go to the one they were
    // meant for even if the widget is rebuilt for another.
    const std::shared_ptr<Property> target = property;
    m_blobFileReading = true;
    // The reading part captures just the path and touches nothing of the widget, since it runs on
    // another thread. The second function uses velnor without a test because setAction has checked
    // it and the pointer never changes.
    runWithLimit<BLOBFile>(
            this, blobLoadLimitMs, [path] { return readBLOBFile(path, VELNOR_MAX_BLOB_BYTES); },
            [this, target, itemName, path](std::optional<BLOBFile> file) {
                // The flag is cleared before any of the returns below, since Set would otherwise
                // stay blocked after a failure.
                m_blobFileReading = false;
                // Unless sent, the field keeps the path, marked, so that the user can correct it.
                if (!file) {
                    velnor->logError(tr("Gave up reading %1 after %2 s").arg(path).arg(blobLoadLimitMs / 1000.0));
                    return;
                }
                if (!file->error.isEmpty()) {
                    velnor->logError(tr("Cannot read %1: %2").arg(path, file->error));
                    return;
                }
                velnor->changeBLOBs(target, {{itemName, file->bytes}}, {{itemName, blobFormat(path)}});
                // Set ends with Reset, unless another path has been typed meanwhile.
                auto *field = qobject_cast<QLineEdit *>(values.value(itemName));
                if (field && field->text() == path) {
                    field->clear();
                    setFieldBackground(field, textBackgroundColor());
                }
            });
}

void PropertyWidget::resetAction()
{
    endEditing(this);
    if (!property)
        return;
    // This property has its own Reset button for the graph, so the field handling below is
    // skipped.
    if (property->name == QLatin1String(velnor::contract::kGuiderStats)) {
        if (graphView)
            graphView->resetGraph();
        return;
    }
    switch (property->type()) {
    case VELNOR_TYPE_TEXT:
        for (const QString &itemName : std::as_const(property->itemNames)) {
            QWidget *field = values.value(itemName);
            const auto item = property->item<TextItem>(itemName);
            // Missing items and controls that hold no text are passed over.
            if (item && isTextField(field)) {
                setFieldText(field, item->value());
                setFieldBackground(field, textBackgroundColor());
            }
        }
        break;
    case VELNOR_TYPE_NUMBER:
        for (const QString &itemName : std::as_const(property->itemNames)) {
            QLineEdit *target = targets.value(itemName);
            const auto item = property->item<NumberItem>(itemName);
            if (item && target) {
                // Setting the text from code sends no textEdited, so the mark does not come back
                // after it is removed here.
                target->setText(numberText(item->format(), item->value()));
                setFieldBackground(target, textBackgroundColor());
            }
        }
        break;
    case VELNOR_TYPE_BLOB:
        if (!property->itemNames.isEmpty()) {
            if (auto *pathField = qobject_cast<QLineEdit *>(values.value(property->itemNames.first()))) {
                pathField->clear();
                setFieldBackground(pathField, textBackgroundColor());
            }
        }
        break;
    // Switches and lights have no typed text to take back.
    default: break;
    }
}

void PropertyWidget::controlTextDidChange(QWidget *field)
{
    if (!property)
        return;
    const bool text = property->type() == VELNOR_TYPE_TEXT;
    for (const QString &itemName : std::as_const(property->itemNames)) {
        // The edited control of a text is in `values`, but that of a number is in `targets`, where
        // `values` holds the read-only display.
        const QWidget *control = text ? values.value(itemName) : targets.value(itemName);
        if (control && control == field) {
            // The colour is the mark itself: a refresh leaves a field with it alone until Set or
            // Reset takes it away.
            setFieldBackground(field, orangeColor());
            return;
        }
    }
}

void PropertyWidget::switchAction(QAbstractButton *button)
{
    if (!property || !velnor)
        return;
    for (const QString &itemName : std::as_const(property->itemNames)) {
        // The map leads from names to controls, so the item is found by comparing pointers. The
        // clicked signal arrives after the button has changed, and isChecked is therefore the
        // state the user wants.
        if (values.value(itemName) == button) {
            velnor->changeSwitch(property, itemName, button->isChecked());
            return;
        }
    }
}

void PropertyWidget::saveAction()
{
    if (!property || !window())
        return;
    // Each BLOB item starts a fetch of its own and opens its own dialog when its data is there.
    for (const std::shared_ptr<Item> &candidate : std::as_const(property->items)) {
        const auto item = std::dynamic_pointer_cast<BLOBItem>(candidate);
        if (!item)
            continue;
        // The bytes may have to be fetched from the BLOB's URL: off the GUI thread.
        const std::shared_ptr<Property> owner = property;
        // The fetching function does not use `owner`; capturing it keeps the property alive until
        // the work is done, whatever the widget shows by then.
        runWithLimit<std::optional<QByteArray>>(
                this, blobLoadLimitMs, [owner, item] { return item->data(); },
                [this, item](std::optional<std::optional<QByteArray>> fetched) {
                    // There are two layers: the outer optional is empty after the time limit, the
                    // inner one when the item has no data. Both must be filled before `**fetched`
                    // may be read.
                    if (!fetched || !*fetched || !window())
                        return;
                    const QByteArray data = **fetched;
                    const QString format = item->format();
                    // The text after the last dot: ".fits" gives "fits". Without a dot lastIndexOf
                    // returns -1, so mid starts at 0 and keeps the whole format.
                    const QString type = format.mid(format.lastIndexOf(QLatin1Char('.')) + 1);
                    auto *dialog = new QFileDialog(window(), tr("Save"));
                    dialog->setAttribute(Qt::WA_DeleteOnClose);
                    dialog->setOption(QFileDialog::DontUseNativeDialog);
                    dialog->setAcceptMode(QFileDialog::AcceptSave);
                    dialog->setFileMode(QFileDialog::AnyFile);
                    dialog->setNameFilters({QStringLiteral("*.") + type, tr("All files (*)")});
                    dialog->setDefaultSuffix(type);
                    // open() below returns at once, so the function keeps its own reference to the
                    // data. With `this` as context it is disconnected if the widget is deleted
                    // before the user chooses.
                    connect(dialog, &QFileDialog::fileSelected, this, [this, data](const QString &path) {
                        QSaveFile out(path);
                        // QSaveFile writes to a temporary file and puts it in place only on
                        // commit, so a failed or short write leaves an existing file as it was.
                        // The order of the three tests matters, as each one needs the step before
                        // it.
                        if (!out.open(QIODevice::WriteOnly) || out.write(data) != data.size() || !out.commit()) {
                            if (velnor)
                                velnor->logError(tr("Cannot save %1: %2").arg(path, out.errorString()));
                        }
                    });
                    dialog->open();
                });
    }
}

namespace {

QFileDialog *chooser(QWidget *window, bool folder)
{
    auto *dialog = new QFileDialog(window);
    // The dialog deletes itself when it closes, so callers connect to it and open it but must not
    // keep the pointer.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setOption(QFileDialog::DontUseNativeDialog);
    dialog->setDirectory(QStandardPaths::writableLocation(QStandardPaths::PicturesLocation));
    if (folder) {
        dialog->setFileMode(QFileDialog::Directory);
        dialog->setOption(QFileDialog::ShowDirsOnly);
        dialog->setLabelText(QFileDialog::Accept, PropertyWidget::tr("Select directory"));
    } else {
        // AnyFile also accepts a name that does not exist yet, so a path can be given for a file
        // still to be made.
        dialog->setFileMode(QFileDialog::AnyFile);
        dialog->setLabelText(QFileDialog::Accept, PropertyWidget::tr("Select file"));
    }
    return dialog;
}

} // namespace

void PropertyWidget::folderAction()
{
    if (!window())
        return;
    QFileDialog *dialog = chooser(window(), true);
    // The path arrives later through this signal, since open() does not wait. A cancelled dialog
    // sends none, and the field stays as it is.
    connect(dialog, &QFileDialog::fileSelected, this, [this](const QString &path) { takeChosenPath(path, true); });
    dialog->open();
}

void PropertyWidget::pathAction()
{
    if (!window())
        return;
    QFileDialog *dialog = chooser(window(), false);
    connect(dialog, &QFileDialog::fileSelected, this, [this](const QString &path) { takeChosenPath(path, false); });
    dialog->open();
}

void PropertyWidget::takeChosenPath(const QString &path, bool folder)
{
    // The field may have gone in a rebuild while the dialog was open.
    if (!textField || path.isEmpty())
        return;
    // A folder always ends in one slash: "/data" becomes "/data/", while "/" stays as it is.
    textField->setText(folder && !path.endsWith(QLatin1Char('/')) ? path + QLatin1Char('/') : path);
    // setText sends no textEdited, so the mark is set by hand. Without it the next refresh could
    // replace the chosen path.
    setFieldBackground(textField, orangeColor());
}

void PropertyWidget::zoomInAction()
{
    if (!property)
        return;
    if (property->name == QLatin1String("MOUNT_EQUATORIAL_COORDINATES")) {
        // The zoom is taken as the base 2 logarithm of the view's width. From the initial 1024,
        // which is 10, one step in asks for 10.5 and one step out for 9.5.
        if (m_map)
            m_map->setZoom(std::log2(m_map->view()->width()) + 0.5);
    } else if (property->name == QLatin1String(velnor::contract::kGuiderStats)) {
        // Zooming in halves what is shown, from 100 to 50 and then to 25, where the lower limit
        // stops it.
        if (graphView && graphView->show >= 50 && graphView->show <= 801)
            graphView->show /= 2;
    }
}

void PropertyWidget::zoomOutAction()
{
    if (!property)
        return;
    if (property->name == QLatin1String("MOUNT_EQUATORIAL_COORDINATES")) {
        if (m_map)
            m_map->setZoom(std::log2(m_map->view()->width()) - 0.5);
    } else if (property->name == QLatin1String(velnor::contract::kGuiderStats)) {
        // The limits apply to the doubled value: 200 still becomes 400, but 400 stays because 800
        // is out of range.
        if (graphView && 2 * graphView->show >= 25 && 2 * graphView->show <= 400)
            graphView->show *= 2;
    }
}

void PropertyWidget::xyAction()
{
    chooseGraphMode(0);
}

void PropertyWidget::eqAction()
{
    chooseGraphMode(1);
}

void PropertyWidget::corrAction()
{
    chooseGraphMode(2);
}

void PropertyWidget::chooseGraphMode(int mode)
{
    // The buttons' own group switches the other two off.
    if (graphView) {
        // The mode numbers are those of the three actions above; buildGraph starts with 0, the
        // mode of its checked XY button.
        graphView->mode = mode;
        graphView->update();
    }
}

void PropertyWidget::centerPositionAction()
{
    // Only a widget built with the sky map has m_map; for others this does nothing.
    if (m_map)
        m_map->setCenter(m_map->position());
}

void PropertyWidget::centerSelectionAction()
{
    if (m_map)
        m_map->setCenter(m_map->selection());
}

void PropertyWidget::selectedWithEntry(const std::optional<SkyMapEntry> &entry)
{
    // Losing the selection clears the name but leaves the coordinates already copied into the
    // target fields.
    if (!entry) {
        if (entryNameLabel)
            entryNameLabel->clear();
        return;
    }
    if (entryNameLabel)
        entryNameLabel->setText(entry->name ? *entry->name : QStringLiteral("HIP ") + QString::number(entry->id));
    const QString colon = QStringLiteral(":");
    // The selected position only fills the editable fields. Nothing is sent until the user presses
    // Set, and the marks keep refreshes from overwriting it.
    if (QLineEdit *ra = targets.value(QStringLiteral("RA"))) {
        ra->setText(sexagesimalString(entry->j2kRA, colon, colon));
        setFieldBackground(ra, orangeColor());
    }
    if (QLineEdit *dec = targets.value(QStringLiteral("DEC"))) {
        dec->setText(sexagesimalString(entry->j2kDec, colon, colon));
        setFieldBackground(dec, orangeColor());
    }
}

void PropertyWidget::addHistoryWithEntry(const SkyMapEntry &)
{
    // The goto history belongs to the sky-map window; a widget keeps none.
}

void PropertyWidget::pinAction()
{
    if (!propertiesView || propertiesView->locked || !property || !dashboardView)
        return;
    // The copy has the dashboard as its workspace and no dashboardView, which gives it the fold
    // and remove buttons. It shares the same property object.
    auto *copy = new PropertyWidget(dashboardView, velnor, name, nullptr);
    // The parent is set before the build, because the number of columns depends on it.
    copy->setParent(dashboardView);
    copy->buildWidget(property);
    copy->show();
    // The layout comes last, when the copy has its final height.
    dashboardView->layoutWidgets();
}

void PropertyWidget::unpinAction()
{
    if (!propertiesView || propertiesView->locked)
        return;
    // The workspace is remembered here, because it still has to be laid out after this widget has
    // left it.
    const QPointer<PropertiesView> workspace = propertiesView;
    hide();
    // The widget leaves the workspace before the layout so that it no longer takes up room there.
    // Deletion has to wait for the event loop, since this runs inside a click of the widget's own
    // button.
    setParent(nullptr);
    deleteLater();
    workspace->layoutWidgets();
}

void PropertyWidget::collapseAction()
{
    // The button has already changed when clicked arrives, so this is the new state.
    const bool unfolded = button1->isChecked();
    // fullHeight keeps its value while the widget is folded, so unfolding restores the old size.
    resize(fullWidth, unfolded ? fullHeight : defaultHeight);
    for (QWidget *child : findChildren<QWidget *>(Qt::FindDirectChildrenOnly)) {
        // Rows are only hidden, not removed, so typed text and marks survive folding.
        if (!isHeader(child))
            child->setVisible(unfolded);
    }
    // The height has changed, so the other widgets of the workspace have to be placed again.
    if (propertiesView)
        propertiesView->layoutWidgets();
}
