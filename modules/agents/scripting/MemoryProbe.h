#pragma once

// The memory bound of one run: what the run's engine holds, measured by the engine itself at
// each of its garbage collections, which is where its heap grows.
//
// QJSEngine has no limit of its own. The probe is an object of the engine's heap, kept alive for
// the run, whose marking the collector calls on the engine's thread at every collection: there
// it reads the engine's memory manager (its used heap, its large items and the bytes that its
// strings hold outside the heap) and, past the bound, interrupts the engine, which stops the
// script at its next step. A script's memory grows only by allocating from the engine, and the
// engine collects as its heap of small objects grows, and when the process grows the agent pokes
// each run so that the next allocation of its engine collects too (poke()).
// What the engine keeps outside its own accounting (the bytes of ArrayBuffers and typed arrays,
// the tables of Map and Set) is not offered to scripts: ScriptHost removes those constructors.
//
// The engine's memory manager is a private interface of Qt: this file and MemoryProbe.cpp are
// the only ones that use it.

#include <QtGlobal>

#include <cstddef>
#include <memory>

class QJSEngine;
QT_BEGIN_NAMESPACE
namespace QV4 {
struct ExecutionEngine;
}
QT_END_NAMESPACE

namespace velnor::agents::scripting {

class MemoryProbe
{
public:
    // On the engine's thread, after the engine is made; destroyed before it.
    MemoryProbe(QJSEngine &engine, size_t boundBytes);
    ~MemoryProbe();
    MemoryProbe(const MemoryProbe &) = delete;
    MemoryProbe &operator=(const MemoryProbe &) = delete;

    // True once a collection found the engine holding more than the bound.
    bool exceeded() const { return exceeded_; }
    size_t bound() const { return bound_; }
    // What the engine holds now; on the engine's thread.
    size_t held() const;
    // Any thread, while the engine exists: makes the engine collect at its next allocation, and
    // so the probe check. The engine collects by itself as its heap of small objects grows, but
    // not when only its large items grow (a long array growing, say): a watcher that sees the
    // process grow pokes every run, and the run's next allocation is checked.
    void poke();

private:
    friend void probeMarked(QV4::ExecutionEngine *engine);
    void check();

    struct Keep;
    QJSEngine &engine_;
    const size_t bound_;
    bool exceeded_ = false;
    std::unique_ptr<Keep> keep_;
};

} // namespace velnor::agents::scripting
