#pragma once
// The program-wide log callback. Kinds: "status", "command", "response", "error".
// Every component that reports takes one; an empty LogFn means "discard".
#include <functional>
#include <string_view>

namespace zuvex {

using LogFn = std::function<void(std::string_view kind, std::string_view message)>;

}  // namespace zuvex
