#pragma once
// The whole application (see app_road_fixture.hpp) opened on the free collage
// ("🧩 自由拼图"), with the model prompt and the cut-out service replaced by
// fakes, and small helpers for what a user does on the collage's canvas. The
// collage asks the process-wide dialog service, which the road fixture
// scripts with the window's own script.
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tools/background_removal/engine/cutout_service_slot.hpp"
#include "tools/background_removal/model_download_dialog.hpp"
#include "shell/app_road_fixture.hpp"
#include "tools/collage/free_puzzle_module.hpp"

namespace kelvora::testing {

// A cut-out service that needs no model: near-white pixels become clear.
// `Fail` answers "no cut-out" with a reason; `Latched` waits inside the call
// until release() (the progress window's time), then cuts out.
class FakeCutoutService final : public background_removal::CutoutService {
 public:
  enum class Behaviour { NearWhiteToClear, Fail, Latched };
  std::atomic<Behaviour> behaviour{Behaviour::NearWhiteToClear};
  std::string failure_reason = "抠图已跳过：本地模型 u2net 未就绪";

  background_removal::CutoutResult remove_background_image(imaging::ImagePtr image, std::string_view mode_name) override;
  background_removal::CutoutBytesResult remove_background_bytes(std::span<const uint8_t> data, std::string_view mode_name) override;

  void release();
  int calls() const { return calls_.load(); }
  int returned() const { return returned_.load(); }
  bool waiting() const { return waiting_.load(); }
  std::string last_mode() const;

 private:
  std::atomic<int> calls_{0}, returned_{0};
  std::atomic<bool> waiting_{false};
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  std::string mode_;
};

class CollageAppTest : public AppRoadTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The main window, then the sidebar's "🧩 自由拼图" (the hint is shown).
  void open_collage();

  const collage::CollagePanel::Widgets& cw() { return tool_->panel()->widgets(); }
  collage::CollageModel& model() { return tool_->model(); }

  std::filesystem::path write_picture(const std::string& name, const imaging::Image& img);
  // Chooses `files` in the next file dialog and clicks `button`.
  void upload(ui::themed::Widget* button, const std::vector<std::string>& files);
  std::string last_message_title();
  std::string last_message();
  int canvas_items(const std::string& tag);

  // Mouse on the collage canvas (widget coordinates).
  void press(double x, double y);
  void motion(double x, double y);
  void release(double x, double y);
  // Opens the context menu at (x, y) and invokes its entry `label` (false when missing).
  bool invoke_menu_entry(double x, double y, const std::string& label);
  // The canvas centre of a layer as last drawn.
  std::pair<double, double> layer_centre(const std::string& id);

  std::shared_ptr<FakeCutoutService> cutout_ = std::make_shared<FakeCutoutService>();
  std::shared_ptr<background_removal::CutoutService> previous_cutout_;
  background_removal::ModelPrompt previous_prompt_;
  bool prompt_answer_ = true;
  std::vector<std::string> prompt_features_;
  std::shared_ptr<collage::FreePuzzleModule> tool_;
};

// A material on white: a coloured disc in the middle, near-white around it.
imaging::Image disc_on_white(int w, int h);

}  // namespace kelvora::testing
