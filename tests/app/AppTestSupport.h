#pragma once

// What the in-process tests of the application shell share: a private home for the process (its
// settings store, log folder and data folders), a recorder of the web pages the application
// opens, and helpers for the alerts and sheets it shows.

#include "tests/support/QStringPrinter.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>

class QMessageBox;

namespace apptest {

// Gives this process a home of its own (XDG folders in a temporary folder), names the
// application as the program does, makes the recording speech engine (tests/app/speech)
// available, and sends every web page the application opens to openedPages() instead of a
// browser. Call before anything reads the settings or the speech engines. With `existingHome`
// (the homeFolder() of an earlier process), the process takes that home again, as a restarted
// application finds its settings.
void isolateProcess(const QString &existingHome = {});
QString homeFolder();
QStringList openedPages();

// The visible alert or sheet whose text is `text`, or null.
QMessageBox *visibleAlert(const QString &text);
// Clicks the alert's button titled `title`; false when it has none.
bool clickButton(QMessageBox *alert, const QString &title);

// Receives the pages (QDesktopServices URL handler).
class PageRecorder : public QObject
{
    Q_OBJECT
public slots:
    void open(const QUrl &url);
};

} // namespace apptest
