#pragma once
// One transfer the user asked for. Written by its transfer thread, read by the GUI every 250 ms
// without the queue's lock: progress fields are atomics, the segment map is published whole as an
// immutable snapshot, and the few texts that change (paths after a rename, mode, error) sit behind
// the item's own small lock.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "config/site.h"
#include "engine/segments.h"
#include "sessions/remote_session.h"
#include "util/cancellation.h"

namespace zuvex {

enum class ItemStatus { queued, running, done, skipped, failed, cancelled };

constexpr std::string_view status_name(ItemStatus status) {
    switch (status) {
        case ItemStatus::queued: return "queued";
        case ItemStatus::running: return "running";
        case ItemStatus::done: return "done";
        case ItemStatus::skipped: return "skipped";
        case ItemStatus::failed: return "failed";
        case ItemStatus::cancelled: return "cancelled";
    }
    return "queued";
}

inline std::int64_t next_item_id() {
    static std::atomic<std::int64_t> counter{0};
    return ++counter;
}

class QueueItem {
public:
    QueueItem(Site site_, std::string direction_, std::string local_path, std::string remote_path,
              std::int64_t size_ = 0, std::optional<double> mtime = {}, bool make_dirs_ = false,
              std::string overwrite_ = {}, std::optional<std::string> allowed_root_ = {})
        : site(std::move(site_)),
          direction(std::move(direction_)),
          make_dirs(make_dirs_),
          overwrite(std::move(overwrite_)),
          allowed_root(std::move(allowed_root_)),
          size(size_),
          _local_path(std::move(local_path)),
          _remote_path(std::move(remote_path)),
          _mtime(mtime) {}
    QueueItem(const QueueItem&) = delete;
    QueueItem& operator=(const QueueItem&) = delete;

    bool is_download() const noexcept { return direction == "download"; }

    // Paths may change (cleaning, rename) while the GUI shows the item.
    std::string local_path() const { return locked(_local_path); }
    void set_local_path(std::string path) { store(_local_path, std::move(path)); }
    std::string remote_path() const { return locked(_remote_path); }
    void set_remote_path(std::string path) { store(_remote_path, std::move(path)); }
    std::optional<double> mtime() const { return locked(_mtime); }
    void set_mtime(std::optional<double> value) { store(_mtime, value); }
    std::string mode() const { return locked(_mode); }
    void set_mode(std::string text) { store(_mode, std::move(text)); }
    std::string error() const { return locked(_error); }
    void set_error(std::string text) { store(_error, std::move(text)); }

    // Last component of the local path (upload) or of the remote path (download).
    std::string name() const {
        if (is_download()) {
            const std::string remote = remote_path();
            const std::size_t slash = remote.rfind('/');
            return slash == std::string::npos ? remote : remote.substr(slash + 1);
        }
        return std::filesystem::path(local_path()).filename().string();
    }

    std::shared_ptr<const JobSnapshot> segments() const { return _segments.load(); }
    void set_segments(std::shared_ptr<const JobSnapshot> snapshot) { _segments.store(std::move(snapshot)); }

    const Site site;
    const std::string direction;  // "download" or "upload"
    const bool make_dirs;
    const std::string overwrite;  // conflict action for this item alone; empty: the usual rules
    const std::optional<std::string> allowed_root;
    const std::int64_t id = next_item_id();

    std::atomic<ItemStatus> status{ItemStatus::queued};
    std::atomic<std::int64_t> size;
    std::atomic<std::int64_t> done{0};
    std::atomic<double> speed{0.0};
    std::atomic<int> connections{0};
    std::atomic<double> elapsed{0.0};
    std::atomic<double> started{0.0};
    std::atomic<double> finished{0.0};

    // Touched only by the item's transfer thread and its job (worker 0 hands its session back
    // before the job's run() returns).
    std::unique_ptr<RemoteSession> primary_session;
    bool keep_primary = false;

    // Replaced by the queue (under its lock) when a finished item is retried; a running item's
    // thread holds its own reference.
    std::shared_ptr<CancellationEvent> cancel_event = std::make_shared<CancellationEvent>();

private:
    template <class T>
    T locked(const T& field) const {
        std::lock_guard guard(_text_lock);
        return field;
    }
    template <class T>
    void store(T& field, T value) {
        std::lock_guard guard(_text_lock);
        field = std::move(value);
    }

    mutable std::mutex _text_lock;
    std::string _local_path;
    std::string _remote_path;
    std::optional<double> _mtime;
    std::string _mode;
    std::string _error;
    std::atomic<std::shared_ptr<const JobSnapshot>> _segments{std::make_shared<const JobSnapshot>()};
};

}  // namespace zuvex
