#include "app/ServicesCells.h"

#include "ui_BonjourCell.h"
#include "ui_NetworkCell.h"

Field::Field(QWidget *parent)
    : QLineEdit(parent)
{
    connect(this, &QLineEdit::textEdited, this, [this] {
        if (onChange)
            onChange();
    });
}

void Field::focusInEvent(QFocusEvent *event)
{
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

BonjourCellView::BonjourCellView(QWidget *parent)
    : QWidget(parent)
    , m_ui(std::make_unique<Ui::BonjourCell>())
{
    m_ui->setupUi(this);
    setObjectName(QLatin1String(identifier));
    serviceField = m_ui->serviceField;
    aliasField = m_ui->aliasField;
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
}

NetworkCellView::~NetworkCellView() = default;
