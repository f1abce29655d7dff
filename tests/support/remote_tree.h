#pragma once
// Removes a test's folder on a server, with everything in it, through one of our own sessions.
#include <string>

#include "sessions/remote_session.h"

namespace zuvex::testing_support {

inline void remove_remote_tree(RemoteSession& session, const std::string& path) {
    for (const RemoteEntry& entry : session.listdir(path)) {
        const std::string child = RemoteSession::join(path, entry.name);
        if (entry.is_dir) {
            remove_remote_tree(session, child);
        } else {
            session.delete_file(child);
        }
    }
    session.rmdir(path);
}

}  // namespace zuvex::testing_support
