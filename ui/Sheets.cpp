/*
 * Opens sheets without waiting and runs alerts to their answer, calling an optional hook once the
 * dialog is open.
 */
#include "ui/Sheets.h"

#include <QDialog>
#include <QMessageBox>

void openSheet(QDialog *sheet, const DialogShownHook &shown)
{
    if (!sheet)
        return;
    sheet->setWindowModality(Qt::WindowModal);
    sheet->open();
    if (shown)
        shown(sheet);
}

int runAlert(QMessageBox &alert, const DialogShownHook &shown)
{
    if (!shown)
        return alert.exec();
    alert.open();
    shown(&alert);
    // exec() would show an alert the hook already closed and wait again.
    if (alert.isVisible())
        alert.exec();
    return alert.result();
}
