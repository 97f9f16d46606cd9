// A module that did image work on the pool is unloaded and loaded again: nothing of it runs on
// after its shutdown, and nothing it made is left behind (the leak check at exit).
#include <velnor.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace {

bool moduleMapped(const std::string &name)
{
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line))
        if (line.find(name) != std::string::npos)
            return true;
    return false;
}

} // namespace

TEST(AgentModuleUnload, ImageWorkEndsBeforeTheCodeGoes)
{
    ASSERT_EQ(velnor_start(), VELNOR_OK);
    for (int round = 0; round < 3; ++round) {
        velnor_driver_entry *entry = nullptr;
        ASSERT_EQ(velnor_load_driver("velnor_test_image_work", true, &entry), VELNOR_OK) << "round " << round;
        EXPECT_TRUE(moduleMapped("velnor_test_image_work.so"));
        ASSERT_EQ(velnor_remove_driver(entry), VELNOR_OK);
        EXPECT_FALSE(moduleMapped("velnor_test_image_work.so")) << "the module's code stayed loaded";
    }
}
