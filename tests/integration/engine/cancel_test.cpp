// Stopping a stalled real transfer: cancelling the item, shutting the queue down and shutting
// the engine down (the window closing) each end it long before the socket time-out of 60 s,
// keep what makes it resumable and leave no thread behind, on FTP, FTPS and SFTP, whether the
// server fell silent in the middle of the data or drips its replies one byte every two seconds.
#include <gtest/gtest.h>

#include "cancel_scenario.h"

namespace zuvex::it {
namespace {

using namespace std::chrono_literals;

// A bound no noisy machine reaches by accident, against a time-out twelve times longer.
constexpr double STOP_BOUND_SECONDS = 5.0;

// The servers, started once for every test of this program and stopped at its end.
CancelLab& lab() {
    static CancelLab shared;
    return shared;
}

class StalledTransfer : public testing::TestWithParam<CancelCase> {};

TEST_P(StalledTransfer, StopsLongBeforeTheTimeOutAndStaysResumable) {
    const CancelCase& c = GetParam();
    const CancelOutcome outcome = lab().run(c);
    ASSERT_TRUE(outcome.note.empty()) << outcome.note;
    ASSERT_TRUE(outcome.status) << "still running after " << outcome.stop_seconds << " s";
    EXPECT_EQ(*outcome.status, TransferState::cancelled);
    EXPECT_LT(outcome.stop_seconds, STOP_BOUND_SECONDS);
    EXPECT_LT(outcome.teardown_seconds, STOP_BOUND_SECONDS);
    EXPECT_EQ(outcome.threads_left, 0);
    if (c.stall == Stall::silent) {
        EXPECT_TRUE(outcome.resume_state);
    }
}

std::vector<CancelCase> cases() {
    std::vector<CancelCase> all;
    for (const auto& [peer, peer_label] : {std::pair{Peer::ftp, "Ftp"}, {Peer::ftps, "Ftps"}, {Peer::sftp, "Sftp"}}) {
        for (const auto& [stall, stall_label] : {std::pair{Stall::silent, "Silent"}, {Stall::dripping, "Dripping"}}) {
            for (const auto& [stop, stop_label] : {std::pair{StopBy::cancel, "Cancel"},
                                                   {StopBy::queue_shutdown, "QueueShutdown"},
                                                   {StopBy::engine_shutdown, "EngineShutdown"}}) {
                all.push_back({std::string(peer_label) + stall_label + stop_label, peer, stall, stop});
            }
        }
        all.push_back({std::string(peer_label) + "SilentUploadCancel", peer, Stall::silent, StopBy::cancel, Way::upload});
    }
    return all;
}

INSTANTIATE_TEST_SUITE_P(RealServers, StalledTransfer, testing::ValuesIn(cases()),
                         [](const auto& info) { return info.param.name; });

// A greeting or handshake dripping one byte every half second is ended by the time-out, counted
// once for the whole of it, not once per byte (which would take minutes): the FTP greeting in
// clear and before AUTH TLS, the TLS handshake of implicit FTPS, the SSH version exchange.
class DrippingServer : public testing::TestWithParam<Peer> {};

TEST_P(DrippingServer, TheWholeGreetingMustArriveWithinTheTimeOut) {
    StallRelay relay(lab().server_port(GetParam()), StallRelay::Mode::drip, 500ms);
    NetTuning tuning;
    tuning.timeout = 3;
    const auto start = std::chrono::steady_clock::now();
    try {
        create_session(CancelLab::site_for(GetParam(), relay.port()), tuning);
        FAIL() << "connected through a dripping relay";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code(), std::errc::timed_out) << error.what();
    }
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 2500ms);
    EXPECT_LT(took, 8s);  // the greeting alone would drip for 10 s or more
}

INSTANTIATE_TEST_SUITE_P(RealServers, DrippingServer,
                         testing::Values(Peer::ftp, Peer::ftps, Peer::ftps_implicit, Peer::sftp),
                         [](const auto& info) { return std::string(peer_name(info.param)); });

}  // namespace
}  // namespace zuvex::it
