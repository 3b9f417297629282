#pragma once
// The 3D text tool: the user types a text, sets extrusion, view, lighting
// and material, and presses the render button; only that button renders.
// A render runs on one background thread at a time through the launch path
// of the build (render_launch.hpp), retries twice on cheaper settings after a
// time-out, and always ends in a picture: the render, or a placeholder that
// says what went wrong. The last picture is kept with its configuration's key,
// so an unchanged second press shows it again without rendering. A turning
// GIF is exported by Ctrl+Shift+G / Ctrl+Shift+V (gif_export.cpp).
//
// Threads: widgets, the cache and current_image belong to the UI thread. The
// render thread and the GIF thread read only their own copy of the
// configuration and reach the UI thread through the coalescing status line
// and run_on_ui_thread, both of which drop everything once the tool is
// closing. What they share with the tool sits in one RenderShared record
// that outlives the tool; destroy ends a running render child.
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.hpp"
#include "tools/framework/base_module.hpp"
#include "tools/text_3d/core/render_config.hpp"
#include "tools/text_3d/core/render_launch.hpp"

namespace kelvora::ui::themed {
class TextBox;
class OptionMenu;
class Slider;
class Label;
class CheckBox;
class ProgressWindow;
}  // namespace kelvora::ui::themed

namespace kelvora::text_3d {

using text_3d::Text3DRenderConfig;

// Colours of the intro and placeholder pictures ("#RRGGBB").
struct IntroPalette {
  std::string bg = "#1C1D1F", title = "#F2F4F6", muted = "#A2A9B2", faint = "#727880";
  std::string primary = "#059669", primary_text = "#34D399", divider = "#34373B", badge_text = "#FFFFFF";
  std::string danger = "#C0574D";
};
// The palette of an appearance ("light" or "dark").
IntroPalette intro_palette_for(const std::string& appearance);
// The 640 x 360 RGB placeholder: the message's first line as its head (in
// the danger colour when it reports a failure), the other lines below. Any thread.
imaging::Image make_fallback_image(const std::string& message, const IntroPalette& palette);
// The 1200 x 760 RGB intro picture shown before the first render. Any thread.
imaging::Image make_intro_image(const IntroPalette& palette);

// What the tool shares with its render and GIF threads; it outlives the tool.
struct RenderShared {
  explicit RenderShared(text_3d::LaunchSettings settings);
  std::atomic<bool> closing{false};
  std::atomic<bool> warmup_done{false};
  text_3d::RenderLauncher launcher;
  // The status line from any thread (set by the tool; dropped while closing).
  // It coalesces: of the texts sent within one UI turn only the last shows.
  std::function<void(const std::string&)> status;
  // The same with a receipt: `shown` runs once the text is on screen (on the
  // UI thread). The tool sets it with `status`; without it a held text counts
  // as shown when it is sent.
  std::function<void(const std::string&, std::function<void()> shown)> status_with_receipt;
  // The time a held text stays in view is counted on this clock.
  std::shared_ptr<Clock> clock = system_clock();
  // How long a retry's status stays in view before the next attempt starts.
  double retry_status_seconds = 1.0;
  // At most this long (real time) a held text waits for its receipt: a UI
  // thread that does not come round to it must not hold the render up.
  double receipt_wait_seconds = 5.0;

  // Shows `text` and returns once it has been on screen for `seconds`, or
  // at once when the tool is closing. Render and GIF threads only: it blocks.
  void show_and_hold(const std::string& text, double seconds);
};

// The render with time-out retries: always a picture (render or placeholder).
// `status` reports the steps. Runs on the render thread.
// `palette` is the appearance frozen at the request, for its placeholders.
// `rendered` (when given) tells a render from a placeholder.
imaging::Image generate_with_retries(const Text3DRenderConfig& source, RenderShared& shared,
                                     const IntroPalette& palette, int max_retries = 2, bool* rendered = nullptr);

class Text3DRendererModule : public tools::BaseAlgorithmModule {
 public:
  Text3DRendererModule(const std::string& design, const std::string& function, tools::ModuleHostWindow& window,
                       text_3d::LaunchSettings launch = {});
  ~Text3DRendererModule() override;
  static tools::ModuleFactory factory();

  void create_controls() override;
  std::string get_title() const override { return "🧊 3D文字渲染"; }
  std::string get_description() const override {
    return "输入文字并设置参数，生成带厚度与光照的3D文字PNG（透明背景）";
  }
  tools::ImagePtr generate_image(const tools::RenderSnapshot& snapshot) override;
  void schedule_debounced_preview(int delay_ms = 100) override;
  void update_preview() override;
  void on_module_shown() override;
  void destroy() override;
  void export_image() override;

  // Status line from any thread: the latest text per UI turn.
  void update_status(const std::string& message);
  // Runs fn on the UI thread (at once when called there); dropped while closing.
  void run_on_ui_thread(std::function<void()> fn);

  // Render button and its request.
  void on_render_click();
  void set_render_button_enabled(bool enabled);
  bool render_running() const { return render_running_ && *render_running_; }
  void sync_text_from_ui();
  Text3DRenderConfig snapshot_render_config();
  void reset_to_defaults();
  void set_cfg(const std::string& key, const nlohmann::json& value);

  // GIF export (Ctrl+Shift+G / V).
  void export_gif();
  void export_multi_view() { export_gif(); }
  bool gif_export_running() const;
  // The GIF export's progress window while it is open ("" otherwise); it
  // closes itself when the export ends, before the completion box.
  std::string gif_progress_window() const;
  void close_gif_progress(const std::string& export_id);

  // Pictures.
  IntroPalette current_palette() const;
  imaging::Image generate_intro_image();
  void display_preview_image(tools::ImagePtr image);
  // The tool's temporary files older than an hour, in the private folder.
  void cleanup_temp_files();

  // Panel widgets (replaced at every build).
  struct Widgets {
    ui::themed::Button* render_button = nullptr;
    ui::themed::Label* title_label = nullptr;
    ui::themed::Button* reset_button = nullptr;
    ui::themed::TextBox* text_box = nullptr;
    ui::themed::OptionMenu* font_menu = nullptr;
    ui::themed::Button* import_font_button = nullptr;
    ui::themed::Button* manage_font_button = nullptr;
    ui::themed::Button* color_button = nullptr;
    std::map<std::string, ui::themed::OptionMenu*> menus;  // by configuration key
    ui::themed::CheckBox* smooth_check = nullptr;
    ui::themed::Button* advanced_toggle = nullptr;
    ui::themed::Frame* advanced_section = nullptr;
    std::map<std::string, ui::themed::CheckBox*> checks;  // by configuration key
    ui::themed::Slider* ao_slider = nullptr;
    ui::themed::Button* slider_toggle = nullptr;
    ui::themed::Frame* slider_section = nullptr;
    std::map<std::string, ui::themed::Slider*> sliders;  // by configuration key
    std::map<std::string, ui::themed::Label*> slider_labels;
  };
  const Widgets& widgets() const { return w_; }
  bool advanced_expanded() const { return advanced_expanded_; }
  bool sliders_expanded() const { return sliders_expanded_; }
  void toggle_advanced_section();
  void toggle_slider_section();
  void refresh_font_menu(const std::optional<std::string>& preferred = std::nullopt);
  const std::vector<std::pair<std::string, std::string>>& font_map() const { return font_map_; }

  // The colour dialog: the chosen "#RRGGBB", or nothing when cancelled.
  // Default: the main window's dialog service, over the tool's window.
  std::function<std::optional<std::string>(const std::string& initial)> color_chooser;

  // State the tests read.
  std::shared_ptr<RenderShared> shared() const { return shared_; }
  const std::optional<std::string>& render_cache_key_value() const { return cache_key_; }
  bool intro_preview_active() const { return intro_active_; }
  int renders_started() const { return renders_started_; }

 private:
  void build_panel();
  void build_option_rows(ui::themed::Widget& parent);
  void build_advanced_section();
  void build_slider_section();
  void place_sections();
  void bind_shortcuts();
  void on_shortcut(bool multi_view);
  void choose_color();
  void import_fonts();
  void open_font_manager();
  void start_render(const Text3DRenderConfig& source, std::optional<std::string> key);
  void hook_status_line();
  void on_render_result(std::vector<uint8_t> png, tools::ImagePtr raw, std::optional<std::string> key,
                        bool rendered);
  void show_on_card(const imaging::Image& picture);
  void hide_batch_button();
  void start_gif_export(const std::string& save_path, long long frames);

  std::shared_ptr<RenderShared> shared_;
  Widgets w_;
  std::unique_ptr<ui::tk::Scope> scope_;
  std::vector<std::pair<std::string, std::string>> font_map_;
  bool advanced_expanded_ = false;
  bool sliders_expanded_ = false;
  bool hotkeys_bound_ = false;
  std::string hotkey_target_;
  bool allow_auto_render_ = false;
  std::shared_ptr<std::atomic<bool>> render_running_;
  int renders_started_ = 0;
  std::optional<std::string> cache_key_;
  tools::ImagePtr cache_image_;
  bool intro_active_ = false;
  bool shown_result_ = false;  // a render (or its placeholder) has been shown
  std::optional<std::pair<std::string, imaging::Image>> intro_cache_;
  std::thread::id ui_thread_id_;
  std::string status_update_id_;
  std::shared_ptr<std::atomic<int>> gif_exports_running_;
  int gif_exports_started_ = 0;
  std::unique_ptr<ui::themed::ProgressWindow> gif_progress_;
  std::string gif_progress_id_;  // the export whose window is open
};

}  // namespace kelvora::text_3d
