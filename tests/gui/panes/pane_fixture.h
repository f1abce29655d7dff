#pragma once
// What the pane tests share: an engine whose sessions come from a given maker, a browser, a log
// that remembers its lines, and a wait for the browsing thread to settle.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <QApplication>
#include <QTemporaryDir>
#include <QTest>

#include "config/config_store.h"
#include "engine/zuvex_engine.h"
#include "panes/remote_browser.h"
#include "sessions/factory/session_factory.h"

namespace zuvex::guitest {

// Log lines "kind: message", from any thread.
class LogLines {
public:
    LogFn fn() {
        return [this](std::string_view kind, std::string_view message) {
            std::lock_guard guard(_lock);
            _lines.push_back(std::string(kind) + ": " + std::string(message));
        };
    }
    std::vector<std::string> all() const {
        std::lock_guard guard(_lock);
        return _lines;
    }
    bool has(const std::string& text) const {
        for (const std::string& line : all()) {
            if (line.find(text) != std::string::npos) return true;
        }
        return false;
    }
    int count(const std::string& text) const {
        int n = 0;
        for (const std::string& line : all()) n += line.find(text) != std::string::npos;
        return n;
    }
    std::string dump() const {
        std::string out;
        for (const std::string& line : all()) out += line + "\n";
        return out;
    }
    void clear() {
        std::lock_guard guard(_lock);
        _lines.clear();
    }

private:
    mutable std::mutex _lock;
    std::vector<std::string> _lines;
};

// A configuration folder of its own, an engine and a browser.
struct BrowserRig {
    explicit BrowserRig(SessionMaker maker = &create_session)
        : store(std::make_unique<ConfigStore>(std::filesystem::path(dir.path().toStdString()))),
          engine(std::make_unique<ZuvexEngine>(*store, std::move(maker), log.fn())),
          browser(std::make_unique<RemoteBrowser>(*engine, log.fn())) {}

    void set_timeout(int seconds) {
        Settings settings = *store->settings();
        settings.timeout = seconds;
        store->set_settings(settings);
    }

    // Waits until no browsing task is queued or running and every outcome has been handed over.
    bool settle(int timeout_ms = 20000) {
        int quiet = 0;
        return QTest::qWaitFor([&] {
            QCoreApplication::processEvents();
            const bool idle = browser->pending() == 0 && QApplication::overrideCursor() == nullptr;
            quiet = idle ? quiet + 1 : 0;
            return quiet >= 3;
        }, timeout_ms);
    }

    QTemporaryDir dir;
    LogLines log;
    std::unique_ptr<ConfigStore> store;
    std::unique_ptr<ZuvexEngine> engine;
    std::unique_ptr<RemoteBrowser> browser;
};

}  // namespace zuvex::guitest
