// The simulators' synthetic star field draws the stars it has always drawn: the camera, guider
// and star-field tests were written against them. The values below were taken from the field
// before its generator moved into the catalogue library; every bit must still match.
#include "modules/drivers/simulation/SkyModel.h"

#include <gtest/gtest.h>

#include <cstring>

using velnor::sim::Star;
using velnor::sim::SyntheticStarField;

namespace {

struct RecordedCone
{
    uint64_t seed;
    double limitingMagnitude;
    double raDeg, decDeg, radiusDeg;
    size_t count;
    uint64_t hash; // FNV-1a over the bits of every star's four values, in order
    double first[4], last[4];
};

// Cones at middle declinations, across RA 0/360, and at both poles, with several seeds and limits.
const RecordedCone kRecordedCones[] = {
        {20240601u,
         16.5,
         150,
         20,
         0.3,
         1360u,
         0xdf3f61c179cef0afu,
         {0x1.2b69cc3cadcbp+7, 0x1.39beddaa81b1p+4, 0x1.05699a219b3e2p+4, 0x1.486bcfb563a72p+0},
         {0x1.2bebb9e35dbccp+7, 0x1.472fb1a6b2324p+4, 0x1.0016fd2423222p+4, 0x1.1b4d2980047ebp-1}},
        {42u,
         12,
         359.8,
         -30,
         1,
         117u,
         0x2fda78c7fcd6d054u,
         {0x1.664f462df58fp+8, -0x1.ea5b3cc9911cfp+4, 0x1.749198521d267p+3, 0x1.3bdc2bbe3085fp-1},
         {0x1.b198dec2f4584p-1, -0x1.cb25437cb46bbp+4, 0x1.5c706955242cep+3, 0x1.346365839dec8p-1}},
        {20240601u,
         14,
         33,
         89.9,
         0.5,
         201u,
         0x0daef153d12309c1u,
         {0x1.5b86cfbdfd288p+8, 0x1.64b1cc91cff53p+6, 0x1.860957fcf0282p+3, 0x1.04252527567c2p-1},
         {0x1.fe73ae6f5fcf8p+7, 0x1.66db0f42866ddp+6, 0x1.7b68f2df01cddp+3, 0x1.5b523481bb5f3p-2}},
        {7u,
         16.5,
         0,
         -89.95,
         0.2,
         806u,
         0xf871dd4d3d39fc3bu,
         {0x1.2280db2391fa9p+3, -0x1.66aed81b187d1p+6, 0x1.007c5d10a12c1p+4, 0x1.9cb4dd431ef27p-1},
         {0x1.66f7a14f614f4p+8, -0x1.6601bbfe0a76fp+6, 0x1.fcd0a738e25aap+3, 0x1.c298c2335bf4ap-3}},
        {20240601u,
         16.5,
         280,
         0.2,
         0.25,
         1078u,
         0xc00a40430f9a0d26u,
         {0x1.178fcd15cb646p+8, -0x1.2e5a45b5621e6p-2, 0x1.fa33ff11b0033p+3, 0x1.e543bd8f59ad8p-1},
         {0x1.184d04870b38cp+8, 0x1.212095b76672ep-3, 0x1.c6fea91e06a72p+3, 0x1.729e7aecff99ap-1}},
};

uint64_t fieldStarsHash(const std::vector<Star> &stars)
{
    uint64_t hash = 1469598103934665603ULL;
    for (const Star &star : stars)
        for (double value : {star.raDeg, star.decDeg, star.magnitude, star.colourIndex}) {
            uint64_t bits;
            std::memcpy(&bits, &value, sizeof bits);
            for (int i = 0; i < 8; ++i) {
                hash ^= (bits >> (8 * i)) & 0xff;
                hash *= 1099511628211ULL;
            }
        }
    return hash;
}

void expectFieldStar(const Star &star, const double (&values)[4])
{
    EXPECT_EQ(star.raDeg, values[0]);
    EXPECT_EQ(star.decDeg, values[1]);
    EXPECT_EQ(star.magnitude, values[2]);
    EXPECT_EQ(star.colourIndex, values[3]);
}

} // namespace

TEST(SyntheticStarField, DrawsTheStarsRecordedBeforeItsGeneratorMoved)
{
    for (const RecordedCone &cone : kRecordedCones) {
        SCOPED_TRACE(testing::Message() << "seed " << cone.seed << ", cone (" << cone.raDeg << ", " << cone.decDeg
                                        << ", " << cone.radiusDeg << ")");
        const SyntheticStarField field(cone.seed, cone.limitingMagnitude);
        const std::vector<Star> stars = field.starsAround(cone.raDeg, cone.decDeg, cone.radiusDeg);
        ASSERT_EQ(stars.size(), cone.count);
        expectFieldStar(stars.front(), cone.first);
        expectFieldStar(stars.back(), cone.last);
        EXPECT_EQ(fieldStarsHash(stars), cone.hash);
    }
}
