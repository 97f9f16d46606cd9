#pragma once

// The stored alignment points of the selected agent: the items of its switch property
// "MOUNT_ALIGNMENT_DELETE_POINTS", one item per point; switching an item on asks the agent to
// delete that point.
//
// After the user chooses a mount (MountAgentController::checkAlignmentPoints), the next report of
// the property asks once, in a window-modal warning, whether to use the stored points or remove
// them; without points, or when the choice was no mount (the report is then the outgoing mount's
// last), nothing is asked and the question is spent. "Remove" logs the removal (red,
// spoken) and deletes the points one per report (MountAgentController::removeAlignmentPoints): the
// first item in bus order, until a report holds none.
//
// The deletion always ends: a report in ALERT (the agent refused) or one whose item count did not
// fall since the last delete stops it. The library delivers every shrink of the item set as a
// deletion followed by a definition, and the agent follows the definition with an update of the
// same items; so after a delete sent at a definition, one report carrying exactly that
// definition's items is the rest of the same shrink, not the answer to the delete. A deletion of
// the property alone does not stop the deletion; an agent change or a new mount choice does (the
// controller clears both flags).
//
// GUI thread only: the item to delete is chosen and the flags are set and cleared there; the
// sends leave through the bus's send queue.

#include <QString>
#include <QStringList>

#include <memory>

class MountAgentController;
class Property;

class AlignmentPoints
{
public:
    explicit AlignmentPoints(MountAgentController &panel);

    static const QString propertyName; // "MOUNT_ALIGNMENT_DELETE_POINTS"

    // A report of the property (a definition when `definition`, else an update) of any device;
    // only the selected agent's counts.
    void reported(const std::shared_ptr<Property> &property, bool definition);

private:
    // Asks about the stored points; on "Remove" starts deleting them (`definition`: the report
    // that raised the question was a definition).
    void ask(bool definition);
    // Sends the deletion of the property's first point, or ends the deletion when there is none.
    void deleteFirstPoint(const std::shared_ptr<Property> &property, bool atDefinition);
    void stop();
    // The mount pop-up shows a mount, not the agent's "NONE" entry.
    bool mountChosen() const;

    MountAgentController &p;
    // The items of the report the last delete was sent at, and whether it was a definition (whose
    // update may still follow).
    QStringList m_itemsAtDelete;
    bool m_updateOfShrinkExpected = false;
};
