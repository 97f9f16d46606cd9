#include "modules/agents/scripting/MemoryProbe.h"

#include <QJSEngine>

#include <private/qv4engine_p.h>
#include <private/qv4mm_p.h>
#include <private/qv4object_p.h>
#include <private/qv4persistent_p.h>
#include <private/qv4scopedvalue_p.h>

namespace velnor::agents::scripting {
// The collector marks the probe's object of `engine`'s heap.
void probeMarked(QV4::ExecutionEngine *engine);
} // namespace velnor::agents::scripting

// The probe's heap object: an ordinary object whose marking also checks the memory. The engine's
// object macros name their data type in QV4::Heap, so it is declared there.
QT_BEGIN_NAMESPACE
namespace QV4 {
namespace Heap {
struct VelnorMemoryProbe : Object
{
    static void markObjects(Base *base, MarkStack *stack);
};
} // namespace Heap

struct VelnorMemoryProbe : Object
{
    V4_OBJECT2(VelnorMemoryProbe, Object)
};

DEFINE_OBJECT_VTABLE(VelnorMemoryProbe);
} // namespace QV4
QT_END_NAMESPACE

namespace velnor::agents::scripting {

namespace {
// The probe of the engine this thread runs: one run, one thread, one engine.
thread_local MemoryProbe *tProbe = nullptr;
} // namespace

struct MemoryProbe::Keep
{
    QV4::PersistentValue object;
};

MemoryProbe::MemoryProbe(QJSEngine &engine, size_t boundBytes)
    : engine_(engine)
    , bound_(boundBytes)
    , keep_(std::make_unique<Keep>())
{
    QV4::ExecutionEngine *v4 = engine.handle();
    QV4::Scope scope(v4);
    QV4::Heap::InternalClass *type =
            v4->newInternalClass(QV4::VelnorMemoryProbe::staticVTable(), v4->objectPrototype());
    QV4::ScopedObject object(scope, v4->memoryManager->allocObject<QV4::VelnorMemoryProbe>(type));
    // A persistent value is a root of every collection: the object is marked each time.
    keep_->object.set(v4, object);
    tProbe = this;
}

MemoryProbe::~MemoryProbe()
{
    if (tProbe == this)
        tProbe = nullptr;
    keep_->object.clear();
}

void probeMarked(QV4::ExecutionEngine *engine)
{
    if (tProbe && tProbe->engine_.handle() == engine)
        tProbe->check();
}

size_t MemoryProbe::held() const
{
    const QV4::MemoryManager *memory = engine_.handle()->memoryManager;
    return memory->getUsedMem() + memory->getLargeItemsMem() + memory->unmanagedHeapSize;
}

void MemoryProbe::poke()
{
    // The engine collects at an allocation that finds the bytes held outside its heap over this
    // limit, and sets the limit anew after that collection. Written whole (one aligned word, an
    // atomic store) while the engine's thread may read it; a write of the engine's own that
    // crosses it only delays the collection to the next poke.
    QV4::MemoryManager *memory = engine_.handle()->memoryManager;
    __atomic_store_n(&memory->unmanagedHeapSizeGCLimit, std::size_t(0), __ATOMIC_RELAXED);
}

void MemoryProbe::check()
{
    if (exceeded_ || held() <= bound_)
        return;
    exceeded_ = true;
    // Only a flag: the script stops at its next step, after this collection has finished.
    engine_.setInterrupted(true);
}

} // namespace velnor::agents::scripting

void QV4::Heap::VelnorMemoryProbe::markObjects(Base *base, MarkStack *stack)
{
    Object::markObjects(base, stack);
    velnor::agents::scripting::probeMarked(stack->engine());
}
