#pragma once
// The whole application with the background removal tool over a model store
// whose one model is a file the test writes: given bytes, or a sparse file of
// zeros as long to hash as a real model without its disk space. The tool is
// opened from the sidebar as a user opens it; a Tcl heartbeat shows whether
// the window kept answering.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <memory>
#include <optional>
#include <string>

#include "core/clock.hpp"
#include "core/digest.hpp"
#include "tools/background_removal/engine/model_store.hpp"
#include "shell/app_road_fixture.hpp"
#include "support/tcl_heartbeat.hpp"
#include "tools/background_removal/background_removal_module.hpp"

namespace kelvora::testing {

// Holds readiness hashes, once told to, until the test lets each one go: the
// test sees what the window does while the check waits on its worker, however
// fast or slow the machine hashes.
class HashGate {
 public:
  void hold_from_now() {
    std::lock_guard lock(mu_);
    holding_ = true;
  }
  // Called on the checking thread before each hash.
  void hold() {
    std::unique_lock lock(mu_);
    if (!holding_) return;
    const int mine = ++arrived_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return !holding_ || released_ >= mine; });
  }
  int arrived() {
    std::lock_guard lock(mu_);
    return arrived_;
  }
  void release_one() {
    {
      std::lock_guard lock(mu_);
      ++released_;
    }
    cv_.notify_all();
  }
  // Nothing stays held once the test is over, whatever it asserted.
  void release_all() {
    {
      std::lock_guard lock(mu_);
      holding_ = false;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool holding_ = false;
  int arrived_ = 0;
  int released_ = 0;
};

// The background remover as the application builds it, on a machine
// without a network: a store in `model_dir` whose one model "u2net" is
// `model` (its bytes), fetched only from `source` (a host under ".invalid",
// which never resolves), with no proxy from the environment. Registered as
// the sidebar's tool; the test holds the store and the engine.
struct RemoverWithoutNetwork {
  std::shared_ptr<background_removal::ModelStore> store;
  std::shared_ptr<background_removal::MattingEngine> engine;
};
inline RemoverWithoutNetwork install_remover_without_network(const std::filesystem::path& model_dir,
                                                             const std::string& model, const std::string& source) {
  background_removal::ModelStoreSetup setup;
  setup.model_dir = model_dir;
  setup.models = {{"u2net", background_removal::ModelEntry{.fname = "u2net.onnx",
                                                           .size = model.size(),
                                                           .md5 = digest::md5_hex(model),
                                                           .label = "U²-Net",
                                                           .sources = {source}}}};
  setup.environment = [](const char*) { return std::nullopt; };
  setup.packaged = false;
  setup.http.packaged = false;
  setup.http.use_environment_proxy = false;
  RemoverWithoutNetwork out;
  out.store = std::make_shared<background_removal::ModelStore>(std::move(setup));
  out.engine = std::make_shared<background_removal::MattingEngine>(*out.store);
  tools::module_factories()["background_removal"] = background_removal::BackgroundRemovalModule::factory(
      background_removal::RemovalBackend{out.store, out.engine, system_clock()});
  return out;
}

class RemovalModelRoadTest : public AppRoadTest {
 protected:
  void TearDown() override {
    gate_->release_all();
    heartbeat_.reset();  // its beat lives in the interpreter the fixture ends
    tool_.reset();
    AppRoadTest::TearDown();
  }

  // The tool over a store whose one model is the file `bytes_of_model` (or,
  // when `sparse_size` is set, a sparse file of that many zero bytes).
  void use_model(const std::string& bytes_of_model, uint64_t sparse_size = 0) {
    namespace fs = std::filesystem;
    fs::create_directories(dir_ / "models");
    model_ = dir_ / "models" / "u2net.onnx";
    if (sparse_size > 0) {
      const int fd = ::open(model_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::ftruncate(fd, off_t(sparse_size)), 0);
      ::close(fd);
    } else {
      std::ofstream(model_, std::ios::binary).write(bytes_of_model.data(), std::streamsize(bytes_of_model.size()));
    }
    digest::FileDigestRequest request;
    const auto d = digest::digest_file(model_, request);
    ASSERT_TRUE(d.ok) << d.error;
    background_removal::ModelStoreSetup setup;
    setup.model_dir = dir_ / "models";
    setup.models = {{"u2net", background_removal::ModelEntry{.fname = "u2net.onnx",
                                                   .size = sparse_size > 0 ? sparse_size : bytes_of_model.size(),
                                                   .md5 = d.md5}}};
    setup.environment = [](const char*) { return std::nullopt; };
    setup.before_readiness_hash = [gate = gate_] { gate->hold(); };
    store_ = std::make_shared<background_removal::ModelStore>(std::move(setup));
    engine_ = std::make_shared<background_removal::MattingEngine>(*store_);
    tools::module_factories()["background_removal"] = background_removal::BackgroundRemovalModule::factory(
        background_removal::RemovalBackend{store_, engine_, system_clock()});
  }

  // The sidebar's entry clicked; the tool once it is shown.
  void open_tool() {
    click_when_shown(nav_button("background_removal"));
    ASSERT_TRUE(
        pump_until([&] { return (tool_ = shown_tool<background_removal::BackgroundRemovalModule>()) != nullptr; }));
  }

  void start_heartbeat() { heartbeat_ = std::make_unique<TclHeartbeat>(tk()); }
  int beats() { return heartbeat_->ticks(); }

  // The n-th held hash has reached the gate on its worker: the window beats
  // on meanwhile, and the hash goes on once it has.
  void window_beats_while_hash_is_held(int n) {
    ASSERT_TRUE(pump_until([&] { return gate_->arrived() >= n; }, 60.0));
    const int beats_before = beats();
    ASSERT_TRUE(pump_until([&] { return beats() - beats_before >= 2; }, 60.0));
    gate_->release_one();
  }

  std::shared_ptr<HashGate> gate_ = std::make_shared<HashGate>();

  std::filesystem::path model_;
  std::shared_ptr<background_removal::ModelStore> store_;
  std::shared_ptr<background_removal::MattingEngine> engine_;
  std::shared_ptr<background_removal::BackgroundRemovalModule> tool_;
  std::unique_ptr<TclHeartbeat> heartbeat_;
};

}  // namespace kelvora::testing
