#pragma once

// The preferences sheet: a dialog shown window-modal on the main window, with the general
// settings, this edition's camera, guider and mount settings, and the server, driver and port
// tabs. Its layout comes from resources/ui/Preferences.ui; the application delegate fills it when
// it opens and stores it when it is confirmed (see ApplicationDelegate and Y2AppDelegate).

#include <QDialog>

#include <memory>

class QComboBox;

namespace Ui {
class Preferences;
}

class PreferencesSheet : public QDialog
{
    Q_OBJECT
public:
    explicit PreferencesSheet(QWidget *parent = nullptr);
    ~PreferencesSheet() override;

    // The sheet's controls, as the interface file names them.
    Ui::Preferences &ui() const { return *m_ui; }

    // The tag of a pop-up's item: the number its title begins with ("10 s" has tag 10).
    static qint64 tag(const QComboBox *popup, int index);
    // Selects the item with that tag, or nothing when no item has it.
    static void selectTag(QComboBox *popup, qint64 tag);

private:
    std::unique_ptr<Ui::Preferences> m_ui;
};
