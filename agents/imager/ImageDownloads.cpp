/*
 * The save, folder and download steps return at once, and the callbacks given to saveImage and
 * chooseDownloadFolder are not run, so a caller cannot count on them to continue.
 */
#include "agents/imager/ImageDownloads.h"
#include "agents/imager/ImagerAgentController.h"

// Stub: filled in by the unit's own change.

ImageDownloads::ImageDownloads(ImagerAgentController &panel)
    : p(panel)
{}

void ImageDownloads::saveImage(const QByteArray &data, const std::optional<QString> &name,
                               std::function<void(std::optional<QString> path)> done)
{}

void ImageDownloads::chooseDownloadFolder(std::function<void()> continuation) {}

void ImageDownloads::downloadStart() {}

void ImageDownloads::downloadNextImage() {}

void ImageDownloads::openFolder() {}

void ImageDownloads::downloadFileChanged(const std::shared_ptr<Property> &property) {}

void ImageDownloads::downloadImageChanged(const std::shared_ptr<Property> &property) {}

void ImageDownloads::deleteFileChanged(const std::shared_ptr<Property> &property) {}

void ImageDownloads::endCycle(const std::optional<QString> &failedName) {}

void ImageDownloads::waitForFiles() {}

// Defaulted here and not in the class, so the members' destructors are instantiated where the
// panel's full header is included.
ImageDownloads::~ImageDownloads() = default;
