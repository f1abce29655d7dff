#pragma once
// Tests that need the system to refuse a file (an unreadable folder, an unwritable one) cannot
// show it while running as root: the capabilities CAP_DAC_OVERRIDE and CAP_DAC_READ_SEARCH skip
// the permission bits. drop_file_permission_override() takes both away from the process for good,
// as root; for a normal user there is nothing to take and it only checks.
//
// Capabilities belong to each thread, and a new thread copies those of the thread that starts it:
// call it first thing in main(), before anything (QApplication, a thread pool, a server) starts a
// thread. Header only.
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <initializer_list>

namespace zuvex::testing_support {

namespace drop_privileges_detail {

inline constexpr std::initializer_list<int> OVERRIDES = {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH};

struct Capabilities {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
};

inline bool read_capabilities(Capabilities& caps) { return ::syscall(SYS_capget, &caps.header, caps.data) == 0; }

inline std::uint32_t bit(int capability) { return std::uint32_t{1} << (capability % 32); }

}  // namespace drop_privileges_detail

// True when the calling thread now obeys the permission bits of files and folders.
inline bool drop_file_permission_override() {
    using namespace drop_privileges_detail;
    // Out of the bounding set too, so that no program the test starts (through a shell, say)
    // regains them; allowed only with CAP_SETPCAP, which a normal user lacks and does not need.
    for (const int capability : OVERRIDES) (void)::prctl(PR_CAPBSET_DROP, capability, 0, 0, 0);
    Capabilities caps;
    if (!read_capabilities(caps)) return false;
    for (const int capability : OVERRIDES) {
        __user_cap_data_struct& word = caps.data[capability / 32];
        word.effective &= ~bit(capability);
        word.permitted &= ~bit(capability);
        word.inheritable &= ~bit(capability);
    }
    if (::syscall(SYS_capset, &caps.header, caps.data) != 0) return false;
    Capabilities now;
    if (!read_capabilities(now)) return false;
    for (const int capability : OVERRIDES) {
        if ((now.data[capability / 32].effective & bit(capability)) != 0) return false;
    }
    return true;
}

}  // namespace zuvex::testing_support
