// Every test of this executable seals passwords with a key file in a scratch folder: the real
// user's Secret Service and data folder are never touched.
#include <gtest/gtest.h>

#include "config/secure_store.h"
#include "test_support.h"

namespace zuvex::testing_support {
namespace {

ScratchFolder& key_folder() {
    static ScratchFolder folder;
    return folder;
}

class ScratchKeyEnvironment : public ::testing::Environment {
public:
    void SetUp() override { use_test_key_file(); }
};

[[maybe_unused]] ::testing::Environment* const registered =
    ::testing::AddGlobalTestEnvironment(new ScratchKeyEnvironment);

}  // namespace

std::filesystem::path test_key_file() {
    return key_folder().path() / "data" / "zuvexftp" / "master.key";
}

void use_test_key_file() {
    std::vector<std::unique_ptr<MasterKeyHolder>> holders;
    holders.push_back(make_key_file_holder(test_key_file()));
    use_key_holders(std::move(holders));
}

}  // namespace zuvex::testing_support
