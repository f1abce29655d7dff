/*
 * Holds the program's name and version as compile-time strings.
 */
#pragma once

namespace zuvex {

inline constexpr const char* APP_NAME = "ZuvexFTP";
inline constexpr const char* APP_VERSION = "1.0.0";

}  // namespace zuvex
