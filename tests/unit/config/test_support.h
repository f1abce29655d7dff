#pragma once
// Scratch folders for configuration tests: every test gets its own APPDATA, XDG_DATA_HOME and
// HOME, so nothing touches the real user's files.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "support/run_folder.h"

namespace zuvex::testing_support {

// Sets (or, with nullptr, removes) an environment variable for the life of the object.
class EnvOverride {
public:
    EnvOverride(const char* name, const char* value) : _name(name) {
        if (const char* old = std::getenv(name)) _old = old;
        if (value) ::setenv(name, value, 1);
        else ::unsetenv(name);
    }
    EnvOverride(const EnvOverride&) = delete;
    EnvOverride& operator=(const EnvOverride&) = delete;
    ~EnvOverride() {
        if (_old) ::setenv(_name, _old->c_str(), 1);
        else ::unsetenv(_name);
    }

private:
    const char* _name;
    std::optional<std::string> _old;
};

// A folder of the run folder for one test (or, made before any test, for the whole run).
using ScratchFolder = RunFolder;

inline std::string read_text(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void write_text(const std::filesystem::path& file, const std::string& text) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

// The key file every test of the executable seals with (in a scratch folder), and a way to
// return to it after a test installed other key holders.
std::filesystem::path test_key_file();
void use_test_key_file();

}  // namespace zuvex::testing_support
