#pragma once
// The peak heap use of a piece of code as the address sanitizer's allocator sees it: every malloc
// and operator new of every thread, libraries' own included. Only in sanitizer builds (tests and
// fuzz targets); elsewhere available() is false.
#include <atomic>
#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)
#define ZUVEX_HEAP_HOOKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZUVEX_HEAP_HOOKS 1
#endif
#endif

#ifdef ZUVEX_HEAP_HOOKS
// GCC ships no allocator_interface.h; the runtime exports these in every sanitizer build.
extern "C" {
int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, std::size_t),
                                              void (*free_hook)(const volatile void*));
std::size_t __sanitizer_get_allocated_size(const volatile void* pointer);
}
#endif

namespace zuvex::testing_support {

class HeapPeak {
public:
    static bool available() {
#ifdef ZUVEX_HEAP_HOOKS
        static const bool installed = __sanitizer_install_malloc_and_free_hooks(&on_malloc, &on_free) != 0;
        return installed;
#else
        return false;
#endif
    }

    // Bytes by which the heap grew, at its highest, while `work` ran (what it still holds at its
    // end included). 0 when not available().
    template <class Work>
    static std::size_t during(Work&& work) {
        if (!available()) {
            work();
            return 0;
        }
        const long long start = current().load();
        peak().store(start);
        work();
        return static_cast<std::size_t>(peak().load() - start);
    }

private:
    static std::atomic<long long>& current() {
        static std::atomic<long long> bytes{0};
        return bytes;
    }
    static std::atomic<long long>& peak() {
        static std::atomic<long long> bytes{0};
        return bytes;
    }
#ifdef ZUVEX_HEAP_HOOKS
    static void on_malloc(const volatile void*, std::size_t size) {
        const long long now = current().fetch_add(static_cast<long long>(size)) + static_cast<long long>(size);
        long long seen = peak().load();
        while (now > seen && !peak().compare_exchange_weak(seen, now)) {
        }
    }
    static void on_free(const volatile void* pointer) {
        current().fetch_sub(static_cast<long long>(__sanitizer_get_allocated_size(pointer)));
    }
#endif
};

}  // namespace zuvex::testing_support
