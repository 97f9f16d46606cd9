#pragma once

// Sheets and alerts of the agent panels. A sheet is opened window-modal and the call returns; an
// alert runs to its answer. Each panel keeps a hook that is told of every sheet or alert right after
// it opened, so that tests can answer them (an alert by calling done() on it, which ends its loop).

#include <functional>

class QDialog;
class QMessageBox;

using DialogShownHook = std::function<void(QDialog *dialog)>;

// Opens `sheet` (none: nothing) window-modal with open() and tells `shown`.
void openSheet(QDialog *sheet, const DialogShownHook &shown);

// Runs `alert` to its answer and returns the button chosen. With `shown` set the alert is opened,
// handed to the hook, and waited for only if the hook left it open.
int runAlert(QMessageBox &alert, const DialogShownHook &shown);
