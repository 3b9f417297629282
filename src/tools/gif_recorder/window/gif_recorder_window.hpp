#pragma once
// The screen-to-GIF recorder as the user sees it: a narrow, always-on-top
// window in which the user picks the capture area, sets the frame rate, a
// time limit and optional watermarks, records, stops and saves the GIF to the
// Desktop. It owns one GifRecorder and drives it.
//
// A start opens the capture held and lets it begin once the event loop has
// drawn the recording state, so a stop clicked right after the start is
// handled before any frame time passes.
//
// Threads: everything here runs on the UI thread except on_frame_captured
// (the capture thread) and the save thread "GifSave". Both reach the window
// only through ui_after(), which posts to the process-wide marshaller or,
// when there is none, to the window's own queue drained every 25 ms; each
// posted call holds only a weak reference to the window. The save thread is
// joined before the recorder it uses is destroyed.
#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/clock.hpp"
#include "platform/display.hpp"
#include "platform/screen_capture.hpp"
#include "tools/gif_recorder/core/gif_recorder.hpp"
#include "tools/gif_recorder/ui/area_selector.hpp"
#include "ui/dialogs/dialog_service.hpp"
#include "ui/themed/themed.hpp"
#include "ui/themed/widget_ref.hpp"

namespace kelvora::gif_recorder {

struct GifRecorderWindowOptions {
  // The screen (default: the real one) and the recorder's clock.
  std::shared_ptr<platform::ScreenSource> screen;
  std::shared_ptr<Clock> clock;
  // Native message boxes and the file dialog; default: the process-wide service.
  std::function<ui::DialogService&()> dialogs;
  // The home folder whose "Desktop" receives the GIFs; empty reads HOME.
  std::string home;
  // False builds the window without a recorder (the engine could not load).
  bool engine_available = true;
  // The desktop's work area; default: the platform's.
  std::function<std::optional<platform::WorkArea>()> work_area;
  // Free memory for the recording budget; default: the platform's.
  std::function<std::optional<uint64_t>()> available_memory;
  // The GIF writer of a save (it runs on the save thread); default: the
  // engine's shared-palette writer.
  gif_recorder::RecorderDeps::Writer gif_writer;
};

class GifRecorderWindow : public std::enable_shared_from_this<GifRecorderWindow> {
 public:
  // Builds the window on `parent` (the main window), on the UI thread.
  static std::shared_ptr<GifRecorderWindow> create(ui::themed::Widget& parent, GifRecorderWindowOptions options = {});
  ~GifRecorderWindow();
  GifRecorderWindow(const GifRecorderWindow&) = delete;
  GifRecorderWindow& operator=(const GifRecorderWindow&) = delete;

  const std::string& path() const { return path_; }
  bool exists() const { return bool(window_); }
  gif_recorder::GifRecorder* recorder() const { return recorder_.get(); }
  const std::string& recording_status() const { return recording_status_; }
  bool saving() const { return saving_gif_; }
  const std::string& last_saved_file() const { return last_saved_file_; }
  gif_recorder::AreaSelector* area_selector() const { return area_selector_.get(); }

  // What the window shows (read back by tests as a user would read it).
  std::string status_text() const;
  std::string indicator() const;
  std::string frame_counter_text() const;
  std::string area_text() const;
  std::string preview_text() const;
  std::string preview_info_text() const;
  bool preview_has_image() const { return preview_image_ != nullptr; }
  bool settings_expanded() const { return settings_expanded_; }

  struct Controls {
    ui::themed::Button *select = nullptr, *fullscreen = nullptr, *start = nullptr, *stop = nullptr, *save = nullptr,
                       *settings = nullptr, *choose_picture = nullptr;
    ui::themed::Slider *fps = nullptr, *text_size = nullptr, *text_opacity = nullptr, *picture_size = nullptr,
                       *picture_opacity = nullptr;
    ui::themed::Label *fps_value = nullptr, *text_size_value = nullptr, *text_opacity_value = nullptr,
                      *picture_size_value = nullptr, *picture_opacity_value = nullptr, *picture_name = nullptr;
    ui::themed::OptionMenu *duration = nullptr, *text_position = nullptr, *picture_position = nullptr;
    ui::themed::Switch *text_switch = nullptr, *picture_switch = nullptr;
    ui::themed::Entry* text_entry = nullptr;
    ui::themed::Frame* watermark_section = nullptr;
    ui::themed::Frame* main = nullptr;
  };
  // The controls; valid while exists().
  const Controls& controls() const { return c_; }

  // The window manager's close button.
  void on_closing();
  // Capture thread: hands the frame counter to the UI thread.
  void on_frame_captured(int frame_count);
  // Any thread: runs fn on the UI thread after ms; nothing when no route works.
  std::optional<std::string> ui_after(int ms, std::function<void()> fn);

 private:
  struct Handover;
  GifRecorderWindow(ui::themed::Widget& parent, GifRecorderWindowOptions options);
  void build(ui::themed::Widget& parent);
  void build_layout();
  void build_watermark_section(ui::themed::Widget& card);
  void fit_window_height();
  void update_status(const std::string& message, const std::string& indicator);
  void set_state(const std::string& state);
  void refresh_area_line();
  void refresh_preview();
  void apply_watermark_settings();
  void apply_all_settings();
  void on_watermark_changed();
  void select_area();
  void on_area_selected(int x, int y, int width, int height);
  void select_fullscreen();
  void choose_picture();
  void toggle_settings();
  void start_recording();
  void stop_recording();
  void save_gif();
  void on_save_finished(bool ok, const std::string& error, const std::string& file);
  void poll_status();
  void drain_local_queue();
  void show_box(const std::string& title, const std::string& message, ui::MessageIcon icon, bool owned);
  ui::DialogService& dialogs();
  std::string desktop_folder() const;

  GifRecorderWindowOptions opt_;
  ui::tk::Tk& tk_;
  std::unique_ptr<ui::tk::Scope> scope_;
  std::string parent_path_;
  std::string path_;
  ui::themed::WidgetRef<ui::themed::Toplevel> window_;
  Controls c_;
  ui::themed::Label *status_label_ = nullptr, *indicator_label_ = nullptr, *counter_label_ = nullptr,
                    *area_label_ = nullptr, *preview_label_ = nullptr, *preview_info_label_ = nullptr;
  std::unique_ptr<gif_recorder::GifRecorder> recorder_;
  std::unique_ptr<gif_recorder::AreaSelector> area_selector_;
  std::shared_ptr<const ui::themed::ThemedImage> preview_image_;
  std::shared_ptr<Handover> handover_;
  std::string recording_status_ = "idle";
  bool saving_gif_ = false;
  bool capture_failed_ = false;
  bool closing_ = false;
  // Starts clicked so far: the held capture of an older start is never let begin.
  uint64_t recordings_started_ = 0;
  bool settings_expanded_ = false;
  std::string status_update_job_, local_ui_poll_job_;
  std::string watermark_image_path_;
  std::string last_saved_file_;
  std::thread save_thread_;
  std::shared_ptr<std::atomic<bool>> save_done_;
};

}  // namespace kelvora::gif_recorder
