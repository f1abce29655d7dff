// Connecting, refusals, proxies and server keys.
#include <system_error>

#include "conformance/suite.h"
#include "security/errors.h"

namespace zuvex::conformance {
namespace {

// Runs `attempt` and hands its exception to `check`; fails when nothing is raised.
template <typename Attempt, typename Check>
void expect_failure(Attempt attempt, Check check) {
    try {
        attempt();
    } catch (const std::exception& error) {
        check(error);
        return;
    }
    ADD_FAILURE() << "expected a failure, got success";
}

}  // namespace

TEST_P(Session, Connect) {
    RemoteSession& main = session();
    EXPECT_FALSE(main.protocol.empty());
    ASSERT_FALSE(main.home.empty());
    EXPECT_EQ(main.home.front(), '/') << main.home;
    const std::string where = main.pwd();
    ASSERT_FALSE(where.empty());
    EXPECT_EQ(where.front(), '/') << where;
    EXPECT_NO_THROW(main.noop());
    EXPECT_FALSE(main.broken);

    // connect() answers the session itself; closing twice is harmless and leaves others alone.
    std::unique_ptr<RemoteSession> other = target().construct(target().site, env());
    ASSERT_TRUE(other);
    EXPECT_EQ(&other->connect(), other.get());
    EXPECT_EQ(other->home, main.home);
    other->close();
    other->close();
    other.reset();
    EXPECT_NO_THROW(main.noop());
    EXPECT_NO_THROW(names_in(work()));

    // A session dropped without close() releases its connection too (the sanitizers see leaks).
    std::unique_ptr<RemoteSession> dropped = open_session();
    dropped.reset();

    // Whatever a session logs goes through its safe logger.
    main.log("status", "mot de passe du site : " + target().site.password);
}

TEST_P(Session, WrongPassword) {
    Site site = target().site;
    site.password = "Zvx-wrong-Pass-7q";
    add_credentials(site.user, site.password);
    expect_failure([&] { connect_to(site); },
                   [&](const std::exception& error) {
                       EXPECT_TRUE(is_permanent(error)) << error.what();
                       EXPECT_NE(dynamic_cast<const PermissionDeniedError*>(&error), nullptr) << error.what();
                       EXPECT_TRUE(free_of_secrets(error.what()));
                   });
}

TEST_P(Session, RefusedConnection) {
    Site site = target().site;
    site.port = closed_port();
    expect_failure([&] { connect_to(site); },
                   [&](const std::exception& error) {
                       EXPECT_FALSE(is_permanent(error)) << error.what();
                       if (!proxied() && !skip_known("system_error")) {
                           const auto* system = dynamic_cast<const std::system_error*>(&error);
                           ASSERT_NE(system, nullptr) << "not a std::system_error: " << error.what();
                           EXPECT_EQ(system->code(), std::errc::connection_refused) << system->code().message();
                       }
                   });
}

// A proxy that is down must fail the connection (retryable): proves the session goes through it.
TEST_P(Session, ProxyDown) {
    if (!proxied()) GTEST_SKIP() << "direct connection";
    ConformanceEnv down = env();
    down.tuning.proxy_port = closed_port();
    expect_failure(
        [&] {
            auto attempt = target().construct(target().site, down);
            attempt->connect();
        },
        [&](const std::exception& error) { EXPECT_FALSE(is_permanent(error)) << error.what(); });
}

TEST_P(Session, WrongProxyPassword) {
    if (variant().user.empty()) GTEST_SKIP() << "proxy without authentication";
    ConformanceEnv wrong = env();
    wrong.tuning.proxy_password = "Zvx-wrong-Proxy-9k";
    add_credentials(wrong.tuning.proxy_user, wrong.tuning.proxy_password);
    expect_failure(
        [&] {
            auto attempt = target().construct(target().site, wrong);
            attempt->connect();
        },
        [&](const std::exception& error) {
            EXPECT_NE(dynamic_cast<const ProxyAuthError*>(&error), nullptr) << error.what();
            EXPECT_TRUE(is_permanent(error)) << error.what();
            EXPECT_TRUE(free_of_secrets(error.what()));
        });
}

// Trust on first use: the first connection pins the key, the next one accepts it, and a server
// whose key differs from the pinned one is refused before any credential is sent.
TEST_P(Session, ServerKey) {
    MemoryTrustStore changed;
    changed.answer_for_every_key = "zvx-some-other-server-key";
    if (caps().server_key.empty()) {
        // A session that pins nothing must not consult the store at all.
        EXPECT_NO_THROW(connect_to(target().site, &changed)->close());
        EXPECT_TRUE(changed.pinned().empty());
        return;
    }
    MemoryTrustStore fresh;
    connect_to(target().site, &fresh)->close();
    const auto pinned = fresh.pinned();
    ASSERT_FALSE(pinned.empty()) << "nothing pinned on first use";
    for (const auto& [key, fingerprint] : pinned) {
        EXPECT_EQ(key.rfind(caps().server_key + ":", 0), 0u) << key;
        EXPECT_FALSE(fingerprint.empty()) << key;
    }
    EXPECT_NO_THROW(connect_to(target().site, &fresh)->close());
    EXPECT_EQ(fresh.pinned(), pinned);

    expect_failure([&] { connect_to(target().site, &changed); },
                   [&](const std::exception& error) {
                       EXPECT_NE(dynamic_cast<const CertificateMismatch*>(&error), nullptr) << error.what();
                       EXPECT_TRUE(is_permanent(error));
                       EXPECT_EQ(std::string(error.what()).rfind("ALERTE SÉCURITÉ : l'empreinte " + caps().server_key
                                                                     + " du serveur a changé !\n",
                                                                 0),
                                 0u)
                           << error.what();
                   });
    EXPECT_TRUE(changed.pinned().empty()) << "a changed key was pinned over the known one";
}

// Pins, in `store`, the key of the target's site for the instance that presents another key.
void Session::pin_original_key_for_changed_instance(MemoryTrustStore& store) {
    const Site& original = target().site;
    const Site& changed = *target().changed_key_site;
    connect_to(original, &store)->close();
    const std::string original_suffix = ":" + original.clean_host() + ":" + std::to_string(original.effective_port());
    const std::string changed_suffix = ":" + changed.clean_host() + ":" + std::to_string(changed.effective_port());
    for (const auto& [key, fingerprint] : store.pinned()) {
        ASSERT_TRUE(key.ends_with(original_suffix)) << key;
        store.trust_fingerprint(key.substr(0, key.size() - original_suffix.size()) + changed_suffix, fingerprint);
    }
}

// Connecting to `site` must fail as a changed key and leave the pinned fingerprints alone.
void Session::expect_changed_key_refused(const Site& site, MemoryTrustStore& store) {
    const auto before = store.pinned();
    try {
        connect_to(site, &store);
        ADD_FAILURE() << "connected to a server whose key changed";
    } catch (const CertificateMismatch& error) {
        EXPECT_TRUE(is_permanent(error));
    } catch (const std::exception& error) {
        ADD_FAILURE() << "not a CertificateMismatch: " << error.what();
    }
    EXPECT_EQ(store.pinned(), before) << "the changed key replaced the pinned one";
}

// A real key change: the fingerprint pinned for the server is then met on an instance that
// presents another certificate or host key.
TEST_P(Session, ChangedServerKey) {
    if (!target().changed_key_site) GTEST_SKIP() << "the target has no instance with another key";
    MemoryTrustStore store;
    ASSERT_NO_FATAL_FAILURE(pin_original_key_for_changed_instance(store));
    expect_changed_key_refused(*target().changed_key_site, store);
}

// Key files, agents, keyboard-interactive...: each gives a working session, or the refusal the
// target expects (an unknown key: PermissionDeniedError once the offers are spent, never a loop).
TEST_P(Session, OtherLogins) {
    if (target().other_logins.empty()) GTEST_SKIP() << "the target declares no other log-in";
    for (const OtherLogin& login : target().other_logins) {
        if (skip_known(login.name)) continue;
        SCOPED_TRACE(login.name);
        const std::shared_ptr<void> prepared = login.prepare ? login.prepare() : nullptr;
        if (login.refused) {
            expect_failure([&] { connect_to(login.site); },
                           [&](const std::exception& error) {
                               EXPECT_NE(dynamic_cast<const PermissionDeniedError*>(&error), nullptr) << error.what();
                               EXPECT_TRUE(is_permanent(error)) << error.what();
                               EXPECT_TRUE(free_of_secrets(error.what()));
                           });
            continue;
        }
        try {
            std::unique_ptr<RemoteSession> other = connect_to(login.site);
            ASSERT_FALSE(other->home.empty());
            EXPECT_EQ(other->pwd().front(), '/') << other->pwd();
            EXPECT_NO_THROW(other->listdir(other->home));
            EXPECT_NO_THROW(other->noop());
            other->close();
        } catch (const std::exception& error) {
            ADD_FAILURE() << "log-in " << login.name << " failed: " << error.what();
        }
    }
}

// Whatever the credentials, a changed key is refused before any of them is offered.
TEST_P(Session, OtherLoginsWithChangedServerKey) {
    if (target().other_logins.empty()) GTEST_SKIP() << "the target declares no other log-in";
    if (!target().changed_key_site) GTEST_SKIP() << "the target has no instance with another key";
    MemoryTrustStore store;
    ASSERT_NO_FATAL_FAILURE(pin_original_key_for_changed_instance(store));
    for (const OtherLogin& login : target().other_logins) {
        if (login.refused || skip_known(login.name)) continue;
        SCOPED_TRACE(login.name);
        const std::shared_ptr<void> prepared = login.prepare ? login.prepare() : nullptr;
        Site site = login.site;
        site.host = target().changed_key_site->host;
        site.port = target().changed_key_site->port;
        expect_changed_key_refused(site, store);
    }
}

}  // namespace zuvex::conformance
