// A driver module that does what an agent does with frames: star detection on the image pool
// from its strand. Its shutdown stops the strand and waits for the pool's helpers, so that the
// bus can unload its code.
#include "image/BitmapImageRep.h"
#include "image/Parallel.h"
#include "modules/agents/analysis/StarField.h"
#include "modules/agents/common/Strand.h"
#include "modules/common/ModuleEntry.h"

#include <velnor.h>

#include <cmath>
#include <memory>
#include <vector>

namespace {

class ImageWork
{
public:
    velnor_result attach()
    {
        // A field of a few stars, measured on the strand as an agent would.
        const int width = 512, height = 384;
        auto pixels = std::make_shared<std::vector<uint16_t>>(size_t(width) * height, uint16_t(1000));
        for (int star = 0; star < 12; ++star) {
            const double cx = 40.5 + 40 * star, cy = 30.5 + 25 * star;
            for (int y = 0; y < height; ++y)
                for (int x = 0; x < width; ++x) {
                    const double d2 = (x + 0.5 - cx) * (x + 0.5 - cx) + (y + 0.5 - cy) * (y + 0.5 - cy);
                    (*pixels)[size_t(y) * width + x] += uint16_t(8000 * std::exp(-d2 / 4.5));
                }
        }
        const auto rep = BitmapImageRep::make(width, height, 16, 1, false, pixels,
                                              reinterpret_cast<const uint8_t *>(pixels->data()));
        size_t found = 0;
        strand_.sync([&] { found = velnor::agents::findStars(*rep).stars.size(); });
        return found == 12 ? VELNOR_OK : VELNOR_FAILED;
    }

    void shutdown()
    {
        strand_.stop();
        waitForImageThreadsIdle();
    }

private:
    velnor::agents::Strand strand_{"image work"};
};

velnor_result moduleMain(velnor_driver_action action, velnor_driver_entry *)
{
    return velnor::devices::runModule<ImageWork>(action);
}

} // namespace

VELNOR_DRIVER_MODULE(moduleMain)
