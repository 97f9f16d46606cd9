/*
 * Supplies the widgets of a server row: a line edit that passes edits and focus changes to
 * optional callbacks, a function that shows a connection state in a label, and two cells that
 * expose the fields of their generated layouts.
 */
#include "app/ServicesCells.h"

#include "bus/Colors.h"
#include "velnor.h"

#include "ui_BonjourCell.h"
#include "ui_NetworkCell.h"

#include <QLabel>

Field::Field(QWidget *parent)
    : QLineEdit(parent)
{
    // QLineEdit does not emit textEdited for setText, so filling a cell never calls onChange.
    connect(this, &QLineEdit::textEdited, this, [this] {
        if (onChange)
            onChange();
    });
}

void Field::focusInEvent(QFocusEvent *event)
{
    // Calling an empty std::function throws, hence the test.
    if (onBecomeFirstResponder)
        onBecomeFirstResponder();
    QLineEdit::focusInEvent(event);
}

void Field::focusOutEvent(QFocusEvent *event)
{
    if (onResignFirstResponder)
        onResignFirstResponder();
    QLineEdit::focusOutEvent(event);
}

void showServerState(QLabel *label, int state)
{
    if (!label)
        return;
    // Red while the server is away; otherwise the palette the cell gives it.
    QPalette palette;
    if (state == VELNOR_SERVER_RECONNECTING) {
        // In a table's cell a label paints with the Text role, elsewhere with WindowText.
        palette.setColor(QPalette::WindowText, systemRedColor());
        palette.setColor(QPalette::Text, systemRedColor());
    }
    // Set on every call, so that a default palette replaces the red once reconnecting ends.
    label->setPalette(palette);
    switch (state) {
    case VELNOR_SERVER_CONNECTED: label->setText(QStringLiteral("Connected")); break;
    case VELNOR_SERVER_RECONNECTING: label->setText(QStringLiteral("Reconnecting…")); break;
    // Covers -1 and every state not named above.
    default: label->setText(QStringLiteral("Not connected")); break;
    }
}

BonjourCellView::BonjourCellView(QWidget *parent)
    : QWidget(parent)
    , m_ui(std::make_unique<Ui::BonjourCell>())
{
    m_ui->setupUi(this);
    setObjectName(QLatin1String(identifier));
    serviceField = m_ui->serviceField;
    aliasField = m_ui->aliasField;
    stateField = m_ui->stateField;
}

BonjourCellView::~BonjourCellView() = default;

NetworkCellView::NetworkCellView(QWidget *parent)
    : QWidget(parent)
    , m_ui(std::make_unique<Ui::NetworkCell>())
{
    m_ui->setupUi(this);
    setObjectName(QLatin1String(identifier));
    hostField = m_ui->hostField;
    portField = m_ui->portField;
    aliasField = m_ui->aliasField;
    stateField = m_ui->stateField;
}

NetworkCellView::~NetworkCellView() = default;
