#include <gtest/gtest.h>

#include "util/host_scope.h"

namespace zuvex {
namespace {

TEST(HostScope, TellsLocalNetworkAddressesFromTheRest) {
    const struct {
        const char* host;
        bool local;
    } cases[] = {
        {"localhost", true},      {"127.0.0.1", true},        {"127.10.0.5", true},
        {"10.201.0.1", true},     {"172.16.0.1", true},       {"172.31.255.254", true},
        {"172.32.0.1", false},    {"172.15.0.1", false},      {"192.168.1.20", true},
        {"192.169.1.20", false},  {"169.254.3.4", true},      {"8.8.8.8", false},
        {"100.64.0.1", false},    {"::1", true},              {"[::1]", true},
        {"fd12:3456::1", true},   {"fe80::1%eth0", true},     {"[fe80::1]", true},
        {"2001:db8::1", false},   {"::ffff:192.168.0.1", true}, {"::ffff:8.8.8.8", false},
        {"ftp.example.org", false}, {"nas", false},           {"", false},
        {"10.0.0.1.example.org", false}, {"[10.0.0.1]", true},
    };
    for (const auto& c : cases) EXPECT_EQ(is_local_network_host(c.host), c.local) << c.host;
}

}  // namespace
}  // namespace zuvex
