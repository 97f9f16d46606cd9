/*
 * Keeps one sky map factory in a function-local static, built on first use and empty until one is
 * set.
 */
#include "ui/SkyMap.h"

namespace {

SkyMapFactory &factory()
{
    static SkyMapFactory made;
    return made;
}

} // namespace

void setSkyMapFactory(SkyMapFactory newFactory)
{
    factory() = std::move(newFactory);
}

const SkyMapFactory &skyMapFactory()
{
    return factory();
}
