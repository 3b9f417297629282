#pragma once
// The real updates-and-feedback side of the window (the announcement strip,
// the about page's version block, the feedback form and its history) with
// every server address on a closed port of 127.0.0.1: what a user without a
// network meets, and nothing a test does leaves the machine. The feedback
// client's server is asked for each request, so a test may change it (to an
// empty text: no server set) while the window runs.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "services/updates/feedback_client.hpp"
#include "shell/update_screens.hpp"

namespace kelvora::testing {

struct OfflineUpdates {
  std::shared_ptr<services::FeedbackClient> feedback;
  std::shared_ptr<shell::ShellUpdateServices> updates;
};

// An address of 127.0.0.1 where nothing listens.
std::string unreachable_service_address();

// Files go under `data_dir`; `feedback_base` gives the feedback server's
// address each time it is asked (default: unreachable_service_address()).
OfflineUpdates make_offline_updates(const std::filesystem::path& data_dir,
                                    std::function<std::string()> feedback_base = {});

}  // namespace kelvora::testing
