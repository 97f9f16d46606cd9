#pragma once

// Where the imager panel's images land: the download folder and its sheet, numbered saving of
// received images and downloaded files on one serial file worker (in request order), and the
// download cycle of the files a remote agent keeps (fetch, save, delete on the agent, next).
// GUI thread, except the writing itself.

#include <QByteArray>
#include <QSet>
#include <QString>
#include <QThreadPool>

#include <functional>
#include <optional>

#include <memory>

class ImagerAgentController;
class Property;

class ImageDownloads
{
public:
    explicit ImageDownloads(ImagerAgentController &panel);
    ~ImageDownloads();

    void saveImage(const QByteArray &data, const std::optional<QString> &name,
                   std::function<void(std::optional<QString> path)> done);
    void chooseDownloadFolder(std::function<void()> continuation);
    void downloadStart();
    void downloadNextImage();
    void openFolder();

    // The dispatcher's three steps of the cycle.
    void downloadFileChanged(const std::shared_ptr<Property> &property);
    void downloadImageChanged(const std::shared_ptr<Property> &property);
    void deleteFileChanged(const std::shared_ptr<Property> &property);
    // The cycle ends without deleting anything: a failure, or the agent went away. `reason` is
    // logged in red (and spoken) when given.
    void endCycle(const std::optional<QString> &failedName);

    // Waits until every file queued so far is written (tests; not on the GUI thread's hot path).
    void waitForFiles();

private:
    ImagerAgentController &p;
    QThreadPool m_files;
    // A request of this panel is outstanding for `downloading`.
    bool m_requested = false;
    // The agent named that file (busy or ok) since the request: its delivery may follow.
    bool m_announced = false;
    // The deletion of `downloading` was asked for; its completion moves the cycle on.
    bool m_deleteRequested = false;
    // Names refused in this cycle (not plain file names): never fetched, never deleted.
    QSet<QString> m_refused;
    // Saves queued and not yet reported on the GUI thread.
    int m_pending = 0;
};
