/*
 * Wires the update, announcement and feedback services for a window under test, keeping their
 * files below one folder. One unreachable address is computed first, the clients are built from
 * it, and the finished options are then moved into the shell's update services.
 */
#include "shell/offline_update_services.hpp"

#include <utility>

#include "services/updates/announce_service.hpp"
#include "services/updates/update_service.hpp"
#include "support/loopback_server.hpp"

namespace kelvora::testing {

std::string unreachable_service_address() {
  return "https://127.0.0.1:" + std::to_string(closed_loopback_port());
}

OfflineUpdates make_offline_updates(const std::filesystem::path& data_dir,
                                    std::function<std::string()> feedback_base) {
  // Taken once, so the update client and the default feedback address agree; a second call might
  // get another port.
  const std::string unreachable = unreachable_service_address();
  // An empty std::function would throw when called; the default holds its own copy of the address
  // and so outlives this function.
  if (!feedback_base) feedback_base = [unreachable] { return unreachable; };
  services::UpdateServiceDependencies update;
  update.settings.api_base_url = unreachable;
  // A proxy from the environment could otherwise receive the requests meant for the closed port.
  update.client.use_environment_proxy = false;
  update.app_data_dir = data_dir / "data";
  update.version = "v4.2.6";
  services::FeedbackClientDependencies deps;
  // Calls `base` on every run instead of storing its result, which lets a later change of address
  // take effect.
  deps.settings = [base = std::move(feedback_base)] {
    services::ServiceSettings s;
    s.api_base_url = base();
    s.api_key = "test-key";
    return s;
  };
  deps.client.use_environment_proxy = false;
  deps.app_data_dir = data_dir / "data";
  OfflineUpdates out;
  out.feedback = std::make_shared<services::FeedbackClient>(std::move(deps));
  services::AnnounceDependencies announce;
  announce.environment = services::fixed_environment({});
  announce.app_data_dir = [d = data_dir / "data"] { return d; };
  announce.home = data_dir / "home";
  shell::ShellUpdateOptions o;
  o.client = std::make_shared<services::UpdateServiceClient>(std::move(update));
  o.announce = std::make_shared<services::AnnounceService>(std::move(announce));
  o.environment = services::fixed_environment({});
  o.packaged = false;
  o.display_version = "V4.2.6";
  o.dpi_scale = 1.0;
  // The caller and the window share this one client.
  o.feedback = out.feedback;
  out.updates = shell::ShellUpdateServices::create(std::move(o));
  return out;
}

}  // namespace kelvora::testing
