#pragma once

// PropertyWidget shows one bus property of one device as a small rounded box: a header with the
// property's state light, its title and two small buttons, then one row per item, laid out by
// item type. The mount's "MOUNT_EQUATORIAL_COORDINATES" embeds a sky map (when one is available,
// see SkyMap.h), the guider agent's "AGENT_GUIDER_STATS" a guiding graph, a read-only BLOB
// property shows its image, and a text item named "SCRIPT" gets a large multi-line field.
//
// Above the image of a read-only BLOB sits the "Receive images" check box of the control panel's
// "enableBLOBTransfer" setting (off by default: BLOBs are large). The widget only shows the choice
// and reports the user's clicks (blobTransferToggled); the control panel stores it, asks the bus
// for the BLOBs and shows it in every widget (showBLOBTransfer). While it is off, an empty image
// says so.
//
// The widget is built once for a property (buildWidget) and then follows its updates
// (refreshWidget), which change values, states and images but never the layout. What the user
// types into a field that shows a bus value is marked orange (the edit marker) until Set or Reset;
// a refresh leaves marked fields alone.
//
// Geometry: the frames below are written as they are specified, in a y-up plane with the origin
// at the box's bottom left; frame() turns them into Qt's top-left coordinates for the box's full
// height. So rows hang from the top edge and the Set and Reset buttons sit on the bottom edge.
//
// Threads: everything runs on the GUI thread, except the loading and decoding of BLOB images
// (PropertyWidgetBlob.cpp) and the reading of a file that Set sends as a BLOB
// (PropertyWidgetActions.cpp), which run on the global queue and come back through the event loop.

#include <QColor>
#include <QFrame>
#include <QHash>
#include <QMap>
#include <QPointer>
#include <QString>

#include <memory>
#include <optional>

class BLOBItem;
class GraphView;
class ImageView;
class Property;
class PropertiesView;
class QAbstractButton;
class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QToolButton;
class SkyMap;
class VELNOR;
struct SkyMapEntry;

class PropertyWidget : public QFrame
{
    Q_OBJECT
public:
    static constexpr int defaultWidth = 400;
    static constexpr int defaultHeight = 35;
    // A BLOB image (or a BLOB to save, or a file to send as a BLOB) that is not loaded within this
    // time is given up; GUI thread.
    static inline int blobLoadLimitMs = 30000;
    // The setting behind "Receive images": the control panel asks for the contents of BLOB
    // properties only while it is true.
    static QString blobTransferKey() { return QStringLiteral("enableBLOBTransfer"); }

    // A widget for the workspace `propertiesView`, named `name` (property name, " @ ", device
    // name); `dashboardView` is where its pin button copies it, or null for a widget that is
    // itself on the dashboard. Only the header exists until buildWidget.
    PropertyWidget(PropertiesView *propertiesView, VELNOR *velnor, const QString &name, PropertiesView *dashboardView);
    ~PropertyWidget() override;

    // The widget name of a property: its name, " @ ", its device's name.
    static QString widgetName(const Property &property);

    // Creates the rows for `property`, replacing those of an earlier build.
    void buildWidget(const std::shared_ptr<Property> &property);
    // Shows the property's current state and values; marked fields keep the user's text.
    void refreshWidget(const std::shared_ptr<Property> &property);
    // Shows whether BLOB transfer is on: the "Receive images" check box, and the reason in every
    // empty image while it is off. Changes no setting and sends nothing.
    void showBLOBTransfer(bool on);
    // The fill colour with the given alpha (the workspaces mark selected widgets with it).
    void setFillAlpha(double alpha);
    QColor fillColor() const { return m_fillColor; }
    void setFillColor(const QColor &color);

    // --- actions (PropertyWidgetActions.cpp) ---
    void pinAction();
    void unpinAction();
    void collapseAction();
    void controlTextDidChange(QWidget *field);
    void switchAction(QAbstractButton *button);
    void setAction();
    void resetAction();
    void saveAction();
    void folderAction();
    void pathAction();
    void zoomInAction();
    void zoomOutAction();
    void xyAction();
    void eqAction();
    void corrAction();
    void centerPositionAction();
    void centerSelectionAction();
    void selectedWithEntry(const std::optional<SkyMapEntry> &entry);
    void addHistoryWithEntry(const SkyMapEntry &entry);
    // The end of the folder and path choosers: the chosen path into `textField`, marked.
    void takeChosenPath(const QString &path, bool folder);

    // --- fields ---
    const int fullWidth = defaultWidth; // the box's width; nothing changes it
    int fullHeight = defaultHeight;     // the box's full (unfolded) height
    bool brk = false;                   // the workspace ends the column after this widget
    bool variableSize = false;          // the height is not one row per item

    QLabel *const stateIcon;
    QLabel *const titleField;
    QToolButton *const button1;      // pin (control panel) or fold (dashboard)
    QToolButton *const button2;      // unpin (dashboard)
    QPointer<QPushButton> button3;   // "Save" of a read-only BLOB
    QPointer<QCheckBox> transferBox; // "Receive images" of a read-only BLOB
    // The field the "..." buttons fill, or the file-name field of a read-only BLOB.
    QPointer<QLineEdit> textField;
    SkyMap *mapView() const { return m_map.get(); }
    QPointer<GraphView> graphView;
    QPointer<QLabel> entryNameLabel;
    // Per item, the control that shows its value; per item of a writable number property, its
    // editable target field.
    QMap<QString, QWidget *> values;
    QMap<QString, QLineEdit *> targets;

    const QPointer<PropertiesView> propertiesView;
    const QPointer<PropertiesView> dashboardView;
    VELNOR *const velnor;
    const QString name;
    std::shared_ptr<Property> property;

signals:
    // A BLOB image was shown or given up (tests and screenshots wait on it).
    void blobImageSettled();
    // The user ticked or unticked "Receive images".
    void blobTransferToggled(bool on);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    // --- build (PropertyWidget.cpp) ---
    QRect frame(double x, double y, double width, double height) const;
    QLabel *addCaption(const QString &text, double y);
    QPushButton *addButton(const QString &title, double x, double y, double width);
    void addSetAndReset();
    void clearRows();
    void buildTextItem(const QString &itemName, int row, bool writable);
    void buildNumberItem(const QString &itemName, int row, bool writable);
    void buildSwitchItem(const QString &itemName, int row, int columns, bool enabled);
    void buildLightItem(const QString &itemName, int row, int columns);
    void buildReadOnlyBLOB(const QString &itemName);
    void buildWritableBLOB(const QString &itemName, int row);
    void buildSkyMap();
    void buildGraph();
    void placeHeader();
    bool isHeader(const QWidget *child) const;

    void chooseGraphMode(int mode);
    // Set of a writable BLOB: reads the regular file named in the item's field off the GUI thread,
    // up to the bus library's BLOB limit, and sends it; a file that cannot be sent is logged in
    // red. One file at a time: Set does nothing while one is read.
    void sendBLOBFile(const QString &itemName);

    // --- refresh (PropertyWidgetRefresh.cpp) ---
    void updateMapPosition(bool first);
    void updateGraph();

    // --- BLOB images (PropertyWidgetBlob.cpp) ---
    // Loads and decodes the item's image off the GUI thread and shows it; `refresh` clears the
    // view when there is no image in the end, a build leaves it empty.
    void loadBLOBImage(const std::shared_ptr<BLOBItem> &item, bool refresh);
    void showBLOBImage(const std::shared_ptr<BLOBItem> &item, const QImage &picture);
    void clearBLOBImage(const QString &itemName);
    // The image view's text: why it is empty while transfer is off, else none. A shown picture
    // stays, whatever the choice.
    void showTransferHint(ImageView *view);
    struct BlobLoad
    {
        quint64 token = 0;
        bool running = false;
        bool again = false;
    };
    QHash<QString, BlobLoad> m_blobLoads;
    quint64 m_blobTokens = 0;
    bool m_blobFileReading = false; // sendBLOBFile waits for its file
    bool m_blobTransfer = false;    // what transferBox and the empty images show

    QColor m_fillColor;
    std::unique_ptr<SkyMap> m_map;
};
