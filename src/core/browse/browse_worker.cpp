#include "browse/browse_worker.h"

#include <cstdio>
#include <system_error>

#include <fmt/format.h>

#include "net/net_error.h"
#include "security/errors.h"
#include "sessions/session_errors.h"

namespace zuvex {

namespace {

// errno values by which a session reports the server's answer about the request itself (an SFTP
// status, a refused local step): the connection still works, so reconnecting would only hide the
// real message behind "Connexion perdue".
bool is_answer(std::error_code code) {
    if (code.category() != std::generic_category() && code.category() != std::system_category()) return false;
    switch (static_cast<std::errc>(code.value())) {
    case std::errc::no_such_file_or_directory:
    case std::errc::permission_denied:
    case std::errc::operation_not_permitted:
    case std::errc::file_exists:
    case std::errc::not_a_directory:
    case std::errc::is_a_directory:
    case std::errc::directory_not_empty:
    case std::errc::operation_not_supported:
    case std::errc::invalid_argument:
    case std::errc::filename_too_long:
    case std::errc::no_space_on_device:
    case std::errc::read_only_file_system:
    case std::errc::bad_message:
    case std::errc::io_error:  // SFTP's generic "Failure" status
        return true;
    default:
        return false;
    }
}

bool is_ftp_error(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const FtpError&) {
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace

bool is_connection_loss(std::exception_ptr error) noexcept {
    if (!error) return false;
    try {
        std::rethrow_exception(error);
    } catch (const FtpConnectionClosed&) {
        return true;
    } catch (const FtpTransientError&) {
        return true;
    } catch (const AppError&) {
        // Permanent replies, security refusals, the session layer's own errors.
        return false;
    } catch (const std::system_error& failure) {
        return !is_answer(failure.code());
    } catch (...) {
        return false;
    }
}

std::string error_message(std::exception_ptr error) {
    if (!error) return {};
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& failure) {
        return failure.what();
    } catch (...) {
        return "Erreur inconnue";
    }
}

BrowseWorker::BrowseWorker(SessionOpener opener, LogFn log)
    : _opener(std::move(opener)), _log_fn(std::move(log)), _thread([this](std::stop_token stop) { _loop(stop); }) {}

BrowseWorker::~BrowseWorker() {
    {
        std::lock_guard guard(_lock);
        _queue.clear();
        _stopping = true;
    }
    // Results and log lines of the task still running go nowhere from here on: their receivers
    // are being destroyed.
    {
        std::lock_guard guard(_deliver_lock);
        _delivering = false;
    }
    _closing.set();
    _thread.request_stop();
    _thread.join();
}

void BrowseWorker::_log(std::string_view kind, std::string_view message) const {
    std::lock_guard guard(_deliver_lock);
    if (_delivering && _log_fn) _log_fn(kind, message);
}

void BrowseWorker::_enqueue(Job job) {
    {
        std::lock_guard guard(_lock);
        if (_stopping) return;
        _queue.push_back(std::move(job));
    }
    _wake.notify_one();
}

void BrowseWorker::run(Task task, Done done, bool reconnect) {
    _enqueue({[this, task = std::move(task)] { return task(_require_session()); }, std::move(done), reconnect});
}

void BrowseWorker::connect(Site site, Done done) {
    std::uint64_t generation = 0;
    {
        std::lock_guard guard(_lock);
        _site = site;
        generation = ++_generation;
    }
    auto body = [this, site = std::move(site), generation]() -> std::any {
        try {
            _reconnect(site);
        } catch (...) {
            std::lock_guard guard(_lock);
            if (_generation == generation) _site.reset();
            throw;
        }
        return _session->home;
    };
    _enqueue({std::move(body), std::move(done), false});
}

void BrowseWorker::disconnect() {
    bool browsing = false;
    {
        std::lock_guard guard(_lock);
        browsing = _site.has_value() || _info != nullptr;
        _site.reset();
        ++_generation;
    }
    if (!browsing) return;
    auto body = [this]() -> std::any {
        if (_session) {
            _close_session();
            _log("status", "Déconnecté du serveur");
        }
        return {};
    };
    _enqueue({std::move(body), {}, false});
}

void BrowseWorker::keepalive() {
    {
        std::lock_guard guard(_lock);
        if (!_site || !_info) return;
    }
    _enqueue({[this]() -> std::any {
                  _require_session().noop();
                  return {};
              },
              {}, true});
}

std::optional<Site> BrowseWorker::site() const {
    std::lock_guard guard(_lock);
    return _site;
}

std::shared_ptr<const BrowseSessionInfo> BrowseWorker::session() const {
    std::lock_guard guard(_lock);
    return _info;
}

std::size_t BrowseWorker::pending() const {
    std::lock_guard guard(_lock);
    return _queue.size() + (_busy ? 1 : 0);
}

void BrowseWorker::_loop(std::stop_token stop) {
    while (true) {
        Job job;
        {
            std::unique_lock guard(_lock);
            _wake.wait(guard, stop, [this] { return !_queue.empty(); });
            if (stop.stop_requested()) break;
            job = std::move(_queue.front());
            _queue.pop_front();
            _busy = true;
        }
        _execute(job);
        std::lock_guard guard(_lock);
        _busy = false;
    }
    _close_session();
}

std::any BrowseWorker::_attempt(Job& job) {
    if (job.reconnect && !_session) {
        if (const std::optional<Site> current = site()) _reconnect(*current);
    }
    return job.body();
}

void BrowseWorker::_execute(Job& job) {
    std::any result;
    std::exception_ptr error;
    try {
        result = _attempt(job);
    } catch (...) {
        error = std::current_exception();
    }
    if (error && job.reconnect && is_connection_loss(error)) {
        if (const std::optional<Site> current = site()) {
            _log("error", fmt::format("Connexion perdue ({}) - reconnexion...", error_message(error)));
            error = nullptr;
            try {
                _reconnect(*current);
                result = job.body();
            } catch (...) {
                error = std::current_exception();
            }
        }
    }
    if (error && !is_connection_loss(error) && !is_ftp_error(error)) {
        std::fprintf(stderr, "ZuvexFTP (navigation) : %s\n", error_message(error).c_str());
    }
    std::lock_guard guard(_deliver_lock);
    if (_delivering && job.done) job.done(std::move(result), error);
}

void BrowseWorker::_reconnect(const Site& site) {
    _close_session();
    LogFn log = [this](std::string_view kind, std::string_view message) { _log(kind, message); };
    _session = _opener(site, std::move(log), _closing.token());
    if (!_session) throw ZuvexError("Connexion impossible");
    auto info = std::make_shared<BrowseSessionInfo>();
    info->protocol = _session->protocol;
    info->secure = _session->secure;
    info->home = _session->home;
    _publish(std::move(info));
}

void BrowseWorker::_close_session() noexcept {
    if (!_session) return;
    _session->close();
    _session.reset();
    _publish(nullptr);
}

RemoteSession& BrowseWorker::_require_session() {
    if (!_session) throw NetError(std::make_error_code(std::errc::not_connected), "Aucune connexion au serveur");
    return *_session;
}

void BrowseWorker::_publish(std::shared_ptr<const BrowseSessionInfo> info) {
    std::lock_guard guard(_lock);
    _info = std::move(info);
}

}  // namespace zuvex
