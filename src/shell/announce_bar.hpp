#pragma once
// The one-line announcement strip at the top of the design column: the text
// centred when it fits, else a marquee from right to left (slower while the
// pointer rests on it). Plain Tk widgets in the strip's colours below, which
// follow the appearance (dark grey with white text in the dark one, the
// theme's soft green with its green text in the light one).
//
// Threads: everything runs on the UI thread except the fetch callback, which
// runs on its own "AnnounceFetch" thread and hands its result over through a
// small bounded queue that the UI thread polls. After destroy() every call
// does nothing, and a result that arrives later is never shown.
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "services/updates/announce_service.hpp"
#include "shell/main_window.hpp"
#include "ui/themed/color.hpp"
#include "ui/tk/tk.hpp"

namespace kelvora::shell {

struct AnnounceBarOptions {
  int width = 800;  // kept for callers' wording: the strip always takes its parent's width
  int height = 30;
  // Display scale; empty asks the DPI manager (a failing manager gives the
  // small fonts 14 and 12 and scale 1.0).
  std::optional<double> dpi_scale;
  // The cached text of an announcement key; empty: the process-wide service.
  std::function<std::optional<std::string>(std::string_view software)> peek_cached;
};

// The strip's colours, the fallback label's too.
inline const ui::themed::Color kAnnounceBackground{"#ECFDF5", "#2b2b2b"};
inline const ui::themed::Color kAnnounceText{"#047857", "#ffffff"};

class AnnounceBar final : public Destroyable {
 public:
  static constexpr const char* kSoftwareId = "kelvora-Por";
  static constexpr const char* kLoadingText = "正在获取公告内容...";
  static constexpr double kDefaultScrollSpeed = 2.4;
  static constexpr double kHoverScrollSpeed = 1.1;
  static constexpr int kScrollDelayMs = 40;
  static constexpr size_t kQueueCapacity = 4;

  AnnounceBar(ui::tk::Tk& tk, const std::string& parent, AnnounceBarOptions options = {});
  ~AnnounceBar() override;
  AnnounceBar(const AnnounceBar&) = delete;
  AnnounceBar& operator=(const AnnounceBar&) = delete;

  void set_announce_callback(std::function<services::AnnounceResult()> callback);
  // Shows the cached text for the application's key, else the default key;
  // false on a miss, a failure or after destroy. Never touches the network.
  bool apply_cached_announce();
  // Starts one fetch through the callback; false after destroy, while a fetch
  // is in flight, without a callback (the fallback text is shown) or when the
  // thread cannot be started.
  bool update_announce_simple_async(std::string fallback_text = std::string(services::DEFAULT_FALLBACK_TEXT));
  void set_announce_text(const std::string& text);
  void start_scrolling();
  void stop_scrolling();
  void update_canvas_size();
  // One marquee step (what the 40 ms timer runs).
  void scroll_step();
  // Font sizes from the display scale, applied to the widgets.
  void update_font_sizes();
  void destroy() override;

  // Read-backs (tests, benches).
  const std::string& announce_text() const { return announce_text_; }
  double scroll_position() const { return scroll_position_; }
  double scroll_speed() const { return scroll_speed_; }
  bool is_scrolling() const { return is_scrolling_; }
  bool is_destroyed() const { return destroyed_; }
  bool fetch_in_flight() const { return fetch_in_flight_; }
  int height() const { return height_; }
  int icon_font_size() const { return icon_font_size_; }
  int text_font_size() const { return text_font_size_; }
  int canvas_width() const { return canvas_width_; }
  int text_width() const { return text_width_; }
  double dpi_scale() const { return dpi_scale_; }
  const std::string& frame_path() const { return frame_; }
  const std::string& canvas_path() const { return canvas_; }
  // Font sizes (icon, text) for a display scale.
  static std::pair<int, int> font_sizes_for_scale(double scale);
  static int height_for_scale(int height, double scale);

 private:
  struct Queue {
    std::mutex mu;
    std::deque<services::AnnounceResult> items;
  };
  void create_ui();
  void schedule_layout_refresh(int delay_ms = 60);
  void ensure_result_polling(int delay_ms = 100);
  void drain_announce_results();
  void apply_announce_result(bool success, const std::string& content);
  void cancel(std::optional<std::string>& id);
  void on_enter();
  void on_leave();

  ui::tk::Tk& tk_;
  std::string parent_;
  AnnounceBarOptions options_;
  ui::tk::Scope scope_;
  int height_ = 30;
  double dpi_scale_ = 1.0;
  int icon_font_size_ = 14;
  int text_font_size_ = 12;
  std::string announce_text_ = kLoadingText;
  double scroll_position_ = 0;
  double scroll_speed_ = kDefaultScrollSpeed;
  std::optional<double> remembered_speed_;
  bool is_scrolling_ = false;
  int canvas_width_ = 0;
  int text_width_ = 0;
  std::optional<std::pair<int, std::string>> last_layout_;
  std::function<services::AnnounceResult()> callback_;
  std::shared_ptr<Queue> queue_ = std::make_shared<Queue>();
  bool fetch_in_flight_ = false;
  std::optional<std::string> result_poll_id_, scroll_id_, layout_id_;
  bool destroyed_ = false;
  std::string frame_, spacer_, text_frame_, canvas_, item_;
  int appearance_listener_ = -1;
};

}  // namespace kelvora::shell
