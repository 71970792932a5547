#include "launcher/single_instance.h"

#include <gtest/gtest.h>

#include <set>

namespace pelluvia {
namespace {

TEST(InstanceMutexName, OneNamePerDataFolderWhateverTheCaseOfItsLetters) {
    const std::string name = instanceMutexName("C:\\ProgramData\\PelluviaERP");
    EXPECT_TRUE(name.starts_with("Global\\PelluviaServer-")) << name;
    const std::string digits = name.substr(std::string("Global\\PelluviaServer-").size());
    EXPECT_EQ(digits.size(), 16u) << name;
    EXPECT_EQ(digits.find_first_not_of("0123456789abcdef"), std::string::npos) << name;

    EXPECT_EQ(instanceMutexName("c:\\programdata\\PELLUVIAERP"), name);
    // Other folders get names of their own, a non-ASCII letter's case included.
    const std::set<std::string> names = {
        name,
        instanceMutexName("D:\\ProgramData\\PelluviaERP"),
        instanceMutexName("C:\\ProgramData\\PelluviaERP\\x"),
        instanceMutexName("C:\\Données\\PelluviaERP"),
        instanceMutexName("C:\\DonnÉes\\PelluviaERP"),
        instanceMutexName(""),
    };
    EXPECT_EQ(names.size(), 6u);
}

}  // namespace
}  // namespace pelluvia
