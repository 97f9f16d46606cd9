#include "panels/imager/ImageDownloads.h"

#include "bus/Colors.h"
#include "bus/Device.h"
#include "bus/Property.h"
#include "bus/Settings.h"
#include "bus/VELNOR.h"
#include "contract/ImagerNames.h"
#include "panels/imager/FileNaming.h"
#include "panels/imager/ImagerAgentController.h"
#include "ui/PanelWindow.h"

#include <velnor.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDesktopServices>
#include <QFileDialog>
#include <QFileInfo>
#include <QUrl>

namespace contract = velnor::contract;

namespace {

const QString downloadFilesName = QLatin1String(contract::kImagerDownloadFiles);
const QString downloadFileName = QLatin1String(contract::kImagerDownloadFile);
const QString downloadImageName = QLatin1String(contract::kImagerDownloadImage);
const QString deleteFileName = QLatin1String(contract::kImagerDeleteFile);
const QString downloadFolderKey = QStringLiteral("downloadFolder");

QString downloadFolderSetting()
{
    return defaults().stringDefault(downloadFolderKey, QStringLiteral("."));
}

// The files an agent lists: the item names of its list without the first one (not a file).
QStringList downloadListedFiles(const std::shared_ptr<Property> &files)
{
    return files ? files->itemNames.mid(1) : QStringList();
}

// The name of an image saved from the image BLOB: ours, but made of titles the devices report,
// so a separator in one of them becomes "_" rather than a folder.
QString blobImageName(const QString &prefix, const QString &suffix)
{
    QString name = filenaming::templateName(prefix, filenaming::safeSuffix(suffix));
    for (QChar &c : name)
        if (c == u'/' || c == u'\\' || c == QChar(0))
            c = u'_';
    return name;
}

} // namespace

ImageDownloads::ImageDownloads(ImagerAgentController &panel)
    : p(panel)
{
    // One file worker: names are chosen and files written in the order the saves were asked for.
    m_files.setMaxThreadCount(1);
    m_files.setExpiryTimeout(-1);
}

ImageDownloads::~ImageDownloads()
{
    m_files.waitForDone();
}

void ImageDownloads::saveImage(const QByteArray &data, const std::optional<QString> &name,
                               std::function<void(std::optional<QString> path)> done)
{
    const QString folder = downloadFolderSetting();
    const QString fileName = name ? *name : blobImageName(p.prefix, p.suffix);
    ++m_pending;
    QPointer<ImagerAgentController> panel(&p);
    m_files.start([this, panel, folder, fileName, data, done = std::move(done)] {
        // A name from an agent that is not a plain name never reaches the disk.
        filenaming::SaveResult result;
        if (filenaming::isPlainFileName(fileName))
            result = filenaming::saveNumbered(folder, fileName, data);
        else
            result.error = QStringLiteral("not a plain file name");
        QMetaObject::invokeMethod(
                panel.data(),
                [this, panel, folder, fileName, result, done] {
                    if (!panel)
                        return;
                    const bool written = result.path && result.error.isEmpty();
                    if (!written && !result.noFreeName && p.velnor())
                        p.velnor()->logMessage(QStringLiteral("Failed to save image to ") +
                                               result.path.value_or(folder + QLatin1Char('/') + fileName) +
                                               QStringLiteral(" (") + result.error + QStringLiteral(")"));
                    if (done)
                        done(written ? result.path : std::nullopt);
                    if (--m_pending == 0)
                        emit p.filesWritten();
                },
                Qt::QueuedConnection);
    });
}

void ImageDownloads::chooseDownloadFolder(std::function<void()> continuation)
{
    auto *chooser = new QFileDialog(p.window, QString(), downloadFolderSetting());
    chooser->setAttribute(Qt::WA_DeleteOnClose);
    chooser->setOption(QFileDialog::DontUseNativeDialog);
    chooser->setFileMode(QFileDialog::Directory);
    chooser->setOption(QFileDialog::ShowDirsOnly);
    chooser->setLabelText(QFileDialog::Accept, QStringLiteral("Select directory"));
    QObject::connect(chooser, &QDialog::accepted, chooser, [chooser, continuation = std::move(continuation)] {
        const QList<QUrl> urls = chooser->selectedUrls();
        chooser->hide();
        if (urls.isEmpty())
            return;
        const QUrl &url = urls.first();
        defaults().setObject(downloadFolderKey, url.isLocalFile() ? url.toLocalFile() : url.path());
        if (continuation)
            continuation();
    });
    p.openSheet(chooser);
}

void ImageDownloads::downloadStart()
{
    const std::shared_ptr<Property> files = p.agentProperty(downloadFilesName);
    if (!files || !p.agentProperty(downloadImageName))
        return;
    // A cycle that runs already fetches whatever the agent lists; a second one would confuse them.
    if (p.downloading)
        return;
    const QStringList queue = downloadListedFiles(files);
    if (queue.isEmpty())
        return;
    const std::shared_ptr<Device> device = p.agent;
    chooseDownloadFolder([this, device, queue] {
        if (p.agent != device || p.downloading)
            return;
        if (VELNOR *bus = p.velnor()) {
            bus->enableBLOB(p.agentProperty(downloadImageName), true);
            if (velnor_get_log_level() == 1)
                bus->logMessage(QStringLiteral("Download started"), systemOrangeColor(), true);
        }
        m_refused.clear();
        p.imagesToDownload = queue;
        downloadNextImage();
    });
}

void ImageDownloads::downloadNextImage()
{
    const std::shared_ptr<Property> files = p.agentProperty(downloadFilesName);
    const std::shared_ptr<Property> request = p.agentProperty(downloadFileName);
    VELNOR *bus = p.velnor();
    if (!files || !request || !bus)
        return;
    m_requested = m_announced = m_deleteRequested = false;
    for (;;) {
        if (p.imagesToDownload.isEmpty()) {
            for (const QString &name : downloadListedFiles(files))
                if (!m_refused.contains(name))
                    p.imagesToDownload.append(name);
        }
        if (p.imagesToDownload.isEmpty()) {
            p.downloading.reset();
            m_refused.clear();
            bus->logMessage(QStringLiteral("Download finished"), systemBlueColor(), true);
            p.updateControls();
            return;
        }
        const QString name = p.imagesToDownload.takeFirst();
        if (m_refused.contains(name))
            continue;
        // Only a plain name stays inside the download folder; another one is neither fetched
        // nor deleted on the agent.
        if (!filenaming::isPlainFileName(name)) {
            m_refused.insert(name);
            bus->logError(QStringLiteral("Refused to download ") + name + QStringLiteral(": not a plain file name"));
            continue;
        }
        p.downloading = name;
        m_requested = true;
        bus->changeTexts(request, {{QStringLiteral("FILE"), name}});
        return;
    }
}

void ImageDownloads::openFolder()
{
    const QUrl folder = QUrl::fromLocalFile(QFileInfo(downloadFolderSetting()).absoluteFilePath());
    QDBusMessage call = QDBusMessage::createMethodCall(
            QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
            QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
    call << QStringList{folder.toString()} << QString();
    QDBusConnection session = QDBusConnection::sessionBus();
    if (!session.isConnected()) {
        QDesktopServices::openUrl(folder);
        return;
    }
    auto *watcher = new QDBusPendingCallWatcher(session.asyncCall(call), &p);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, &p, [watcher, folder] {
        if (watcher->isError())
            QDesktopServices::openUrl(folder);
        watcher->deleteLater();
    });
}

void ImageDownloads::downloadFileChanged(const std::shared_ptr<Property> &property)
{
    if (!p.downloading)
        return;
    if (property->state() == VELNOR_STATE_ALERT) {
        endCycle(p.downloading);
        return;
    }
    // The agent names the file it is about to deliver (busy) before the delivery.
    const std::shared_ptr<TextItem> file = property->item<TextItem>(QStringLiteral("FILE"));
    if (m_requested && file && file->value() == *p.downloading &&
        (property->state() == VELNOR_STATE_BUSY || property->state() == VELNOR_STATE_OK))
        m_announced = true;
}

void ImageDownloads::downloadImageChanged(const std::shared_ptr<Property> &property)
{
    if (!p.downloading)
        return;
    if (property->state() == VELNOR_STATE_ALERT) {
        endCycle(p.downloading);
        return;
    }
    if (property->state() != VELNOR_STATE_OK || !m_requested)
        return;
    // Only the delivery of the file this panel asked for: the agent's file names it right now.
    // (Read from the model, not from that property's own notification: the deliveries of two
    // properties keep no order between them, so the image may be told before the file's update.)
    const std::shared_ptr<Property> request = p.agentProperty(downloadFileName);
    const std::shared_ptr<TextItem> file = request ? request->item<TextItem>(QStringLiteral("FILE")) : nullptr;
    if (!file || file->value() != *p.downloading)
        return;
    std::optional<QByteArray> data;
    for (const QString &itemName : property->itemNames)
        if (const std::shared_ptr<BLOBItem> item = property->item<BLOBItem>(itemName)) {
            data = item->data();
            break;
        }
    if (!data)
        return;
    const QString name = *p.downloading;
    if (!p.agentProperty(deleteFileName)) {
        // Without a way to delete it the file is not taken: it stays on the agent.
        endCycle(name);
        return;
    }
    m_requested = m_announced = false;
    const std::shared_ptr<Device> device = p.agent;
    saveImage(*data, name, [this, name, device](std::optional<QString> path) {
        const bool current = p.agent == device && p.downloading == name;
        if (!path) {
            if (current)
                endCycle(name);
            return;
        }
        if (VELNOR *bus = p.velnor())
            bus->logMessage(name + QStringLiteral(" downloaded"));
        // The agent deletes its copy only once ours is on disk, and only in the cycle that asked.
        if (!current)
            return;
        if (const std::shared_ptr<Property> remove = p.agentProperty(deleteFileName); remove && p.velnor()) {
            m_deleteRequested = true;
            p.velnor()->changeTexts(remove, {{QStringLiteral("FILE"), name}});
        } else {
            endCycle(name);
        }
    });
}

void ImageDownloads::deleteFileChanged(const std::shared_ptr<Property> &property)
{
    if (!p.downloading)
        return;
    if (property->state() == VELNOR_STATE_ALERT) {
        endCycle(p.downloading);
        return;
    }
    if (property->state() != VELNOR_STATE_OK || !m_deleteRequested)
        return;
    m_deleteRequested = false;
    downloadNextImage();
}

void ImageDownloads::endCycle(const std::optional<QString> &failed)
{
    // A copy: the name may be `downloading` itself, cleared here.
    const std::optional<QString> failedName = failed;
    p.downloading.reset();
    p.imagesToDownload.clear();
    m_requested = m_announced = m_deleteRequested = false;
    m_refused.clear();
    if (failedName && p.velnor())
        p.velnor()->logError(QStringLiteral("Download of ") + *failedName + QStringLiteral(" failed"), true);
    p.updateControls();
}

void ImageDownloads::waitForFiles()
{
    m_files.waitForDone();
}
