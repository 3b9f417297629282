/*
 * Builds the strip's widgets and then, whenever text, fonts or width change, lets
 * update_canvas_size measure again and either centre the text or start a chain of timed steps that
 * moves it. Fetched text takes a longer path: a background task puts its result into the shared
 * queue, a timer on the UI thread drains it, and the text ends in set_announce_text, as cached
 * text does. The layout, scroll and polling timers each keep their id in a field, so that a
 * pending one can be replaced or cancelled. destroyed_ turns late callbacks into no-ops.
 */
#include "shell/announce_bar.hpp"

#include <atomic>
#include <cmath>

#include "services/threads/async_processor.hpp"
#include "services/appearance/dpi_manager.hpp"
#include "ui/themed/theme.hpp"

namespace kelvora::shell {

using ui::tk::Word;

namespace {
constexpr const char* kFontFamily = "Microsoft YaHei";

// Passed as a Tk list so that the family name, which holds a space, stays one element.
Word font(int size) { return Word::list({kFontFamily, std::to_string(size), "normal"}); }

// Tk answers in text, possibly with a fraction: "99.6" gives 100, while text that does not start
// with a number gives the fallback.
int to_int(const std::string& s, int fallback) {
  try {
    return static_cast<int>(std::lround(std::stod(s)));
  } catch (...) {
    return fallback;
  }
}

// Shared by all strips of the process, so two under the same parent still get different widget
// paths.
std::atomic<int> bar_counter{0};
std::atomic<int> fetch_counter{0};
}  // namespace

// The limits belong to the lower step: exactly 1.25 still gives 16 and 14, exactly 1.5 gives 20
// and 18.
std::pair<int, int> AnnounceBar::font_sizes_for_scale(double scale) {
  if (scale > 1.5) return {24, 21};
  if (scale > 1.25) return {20, 18};
  return {16, 14};
}

// Above 1.25 a height of 30 becomes 39; at 1.25 or below it stays 30.
int AnnounceBar::height_for_scale(int height, double scale) {
  if (scale > 1.25) return std::max(height, static_cast<int>(height * 1.3));
  return height;
}

AnnounceBar::AnnounceBar(ui::tk::Tk& tk, const std::string& parent, AnnounceBarOptions options)
    : tk_(tk), parent_(parent), options_(std::move(options)), scope_(tk) {
  height_ = options_.height;
  bool scale_known = true;
  try {
    dpi_scale_ = options_.dpi_scale ? *options_.dpi_scale : services::dpi_manager().get_dpi_scale();
  } catch (...) {
    dpi_scale_ = 1.0;
    scale_known = false;
  }
  // With an unknown scale the member defaults stay in force, and the height is used as the options
  // gave it.
  if (scale_known) {
    std::tie(icon_font_size_, text_font_size_) = font_sizes_for_scale(dpi_scale_);
    height_ = height_for_scale(height_, dpi_scale_);
  }
  create_ui();
}

// An exception leaving a destructor would end the process, so a failing teardown is swallowed
// here.
AnnounceBar::~AnnounceBar() {
  try {
    destroy();
  } catch (...) {
  }
}

void AnnounceBar::create_ui() {
  // The root's path is "." itself; dropping it avoids a child path with two dots.
  const std::string base = (parent_ == "." ? "" : parent_) + ".announce_bar" + std::to_string(++bar_counter);
  frame_ = base;
  namespace th = ui::themed;
  const std::string background = th::resolve(kAnnounceBackground);
  tk_.run({"frame", frame_, "-background", background, "-height", height_, "-relief", "flat", "-borderwidth", 1});
  tk_.run({"pack", frame_, "-fill", "x", "-padx", 2, "-pady", 1});
  // Without this the frame would shrink or grow to fit its children and lose the height set above.
  tk_.run({"pack", "propagate", frame_, 0});
  spacer_ = frame_ + ".icon";
  tk_.run({"label", spacer_, "-text", "", "-background", background, "-foreground", "#ffa500", "-font",
           font(icon_font_size_), "-width", 3});
  tk_.run({"pack", spacer_, "-side", "left", "-padx", Word::list({"5", "2"})});
  text_frame_ = frame_ + ".text";
  tk_.run({"frame", text_frame_, "-background", background, "-height", height_});
  tk_.run({"pack", text_frame_, "-side", "left", "-fill", "both", "-expand", 1, "-padx", Word::list({"0", "5"})});
  canvas_ = text_frame_ + ".canvas";
  tk_.run({"canvas", canvas_, "-background", background, "-height", height_, "-highlightthickness", 0,
           "-borderwidth", 0});
  tk_.run({"pack", canvas_, "-fill", "both", "-expand", 1});
  item_ = tk_.run({canvas_, "create", "text", 0, height_ / 2, "-text", announce_text_, "-fill",
                   th::resolve(kAnnounceText), "-font", font(text_font_size_), "-anchor", "w"});
  for (const auto& w : {frame_, spacer_, text_frame_, canvas_})
    th::register_plain_color(tk_, w, "-background", kAnnounceBackground);
  // The registration above covers widget backgrounds only; the text is a canvas item, so its fill
  // needs a listener of its own. It captures this, which is why destroy must remove it.
  appearance_listener_ = th::add_appearance_listener([this] {
    if (!destroyed_) (void)tk_.call({canvas_, "itemconfigure", item_, "-fill", ui::themed::resolve(kAnnounceText)});
  });
  scope_.bind(canvas_, "<Button-1>", [] {});
  scope_.bind(canvas_, "<Enter>", [this] { on_enter(); });
  scope_.bind(canvas_, "<Leave>", [this] { on_leave(); });
  for (const auto& w : {canvas_, text_frame_, frame_})
    scope_.bind(w, "<Configure>", [this] { schedule_layout_refresh(60); }, {}, true);
  // A canvas not yet laid out reports width 1, which makes this call plan a retry in 120 ms. The
  // next line replaces that retry with one at 900 ms, and a resize event in between replaces it
  // again with one at 60 ms.
  update_canvas_size();
  schedule_layout_refresh(900);
}

// The id is cleared even when cancelling throws, so a field never keeps a timer that was given up.
void AnnounceBar::cancel(std::optional<std::string>& id) {
  if (id) {
    try {
      scope_.after_cancel(*id);
    } catch (...) {
    }
  }
  id.reset();
}

// A new request replaces the pending one, so a burst of resize events ends in a single layout,
// delay_ms after the last of them.
void AnnounceBar::schedule_layout_refresh(int delay_ms) {
  if (destroyed_) return;
  cancel(layout_id_);
  layout_id_ = scope_.after(delay_ms, [this] {
    layout_id_.reset();
    if (!destroyed_) update_canvas_size();
  });
}

void AnnounceBar::update_canvas_size() {
  if (destroyed_) return;
  try {
    const int width = to_int(tk_.run({"winfo", "width", canvas_}), 0);
    if (width <= 1) {
      schedule_layout_refresh(120);
      return;
    }
    // Nothing that decides the layout has changed, so a running marquee is left alone. A font
    // change alters neither value, so update_font_sizes clears last_layout_ to get past this.
    if (last_layout_ && last_layout_->first == width && last_layout_->second == announce_text_) return;
    canvas_width_ = width;
    auto box = tk_.split_list(tk_.run({canvas_, "bbox", item_}));
    // Leaves before last_layout_ is recorded, so the next call measures again.
    if (!box || box.value().size() != 4) return;
    last_layout_ = std::make_pair(width, announce_text_);
    text_width_ = to_int(box.value()[2], 0) - to_int(box.value()[0], 0);
    // With a canvas of 800 and a text of 1000, the text enters at x 800 and must travel 1800 to
    // the left; at 2.4 a step that is about 750 steps, or 30 seconds.
    if (text_width_ > canvas_width_) {
      // Scroll positions stand for the text's left edge, so the anchor has to be west while it
      // moves.
      tk_.run({canvas_, "itemconfigure", item_, "-anchor", "w"});
      if (!is_scrolling_) {
        scroll_position_ = canvas_width_;
        tk_.run({canvas_, "coords", item_, scroll_position_, height_ / 2});
        start_scrolling();
      } else if (scroll_position_ > canvas_width_) {
        // The strip narrowed while the text was still coming in from the
        // right: it goes on entering at the new edge, not out of sight.
        scroll_position_ = canvas_width_;
        tk_.run({canvas_, "coords", item_, scroll_position_, height_ / 2});
      }
    } else {
      // Stopped first, or a pending step would move the centred text away again.
      if (is_scrolling_) stop_scrolling();
      tk_.run({canvas_, "coords", item_, canvas_width_ / 2, height_ / 2});
      tk_.run({canvas_, "itemconfigure", item_, "-anchor", "center"});
    }
  } catch (...) {
  }
}

void AnnounceBar::start_scrolling() {
  // A second call while scrolling must not start a second chain, which would double the speed.
  if (destroyed_ || is_scrolling_) return;
  is_scrolling_ = true;
  scroll_id_ = scope_.after(kScrollDelayMs, [this] { scroll_step(); });
}

void AnnounceBar::stop_scrolling() {
  is_scrolling_ = false;
  cancel(scroll_id_);
}

void AnnounceBar::scroll_step() {
  cancel(scroll_id_);  // one chain of steps, also when called from outside the timer
  if (destroyed_ || !is_scrolling_) return;
  try {
    if (tk_.run({"winfo", "exists", canvas_}) != "1") {
      stop_scrolling();
      return;
    }
    scroll_position_ -= scroll_speed_;
    // Starts over at the right edge only once the text's right end has passed the left one: with a
    // width of 1000, -1000 still goes on and -1001 wraps.
    if (scroll_position_ < -text_width_) scroll_position_ = canvas_width_;
    tk_.run({canvas_, "coords", item_, scroll_position_, height_ / 2});
    // Planned only after the move succeeded; a failing Tk call ends the chain instead of repeating
    // every 40 ms.
    scroll_id_ = scope_.after(kScrollDelayMs, [this] { scroll_step(); });
  } catch (...) {
    stop_scrolling();
  }
}

void AnnounceBar::on_enter() {
  if (destroyed_) return;
  try {
    tk_.run({canvas_, "configure", "-cursor", "hand2"});
  } catch (...) {
  }
  remembered_speed_ = scroll_speed_;
  scroll_speed_ = kHoverScrollSpeed;
}

void AnnounceBar::on_leave() {
  if (destroyed_) return;
  try {
    tk_.run({canvas_, "configure", "-cursor", ""});
  } catch (...) {
  }
  // A leave without a remembered speed falls back to the default.
  scroll_speed_ = remembered_speed_.value_or(kDefaultScrollSpeed);
  remembered_speed_.reset();
}

void AnnounceBar::set_announce_text(const std::string& text) {
  // Empty text is ignored and the current announcement stays.
  if (text.empty() || destroyed_) return;
  if (text != announce_text_) {
    announce_text_ = text;
    try {
      tk_.run({canvas_, "itemconfigure", item_, "-text", announce_text_});
    } catch (...) {
    }
    // With scrolling off, update_canvas_size treats the new text as a fresh start and brings it in
    // from the right edge, not from where the old text had got to.
    stop_scrolling();
    scroll_position_ = 0;
  }
  update_canvas_size();
}

void AnnounceBar::update_font_sizes() {
  if (destroyed_) return;
  try {
    std::tie(icon_font_size_, text_font_size_) = font_sizes_for_scale(services::dpi_manager().get_dpi_scale());
  } catch (...) {
    icon_font_size_ = 14;
    text_font_size_ = 12;
  }
  try {
    tk_.run({spacer_, "configure", "-font", font(icon_font_size_)});
    tk_.run({canvas_, "itemconfigure", item_, "-font", font(text_font_size_)});
    last_layout_.reset();
    update_canvas_size();
  } catch (...) {
  }
}

bool AnnounceBar::apply_cached_announce() {
  if (destroyed_) return false;
  try {
    auto peek = options_.peek_cached
                    ? options_.peek_cached
                    : [](std::string_view key) { return services::peek_cached_announce(key); };
    std::optional<std::string> text = peek(kSoftwareId);
    // An empty cached text counts as a miss, just like no value, so the second key gets its turn.
    if (!text || text->empty()) text = peek("");
    if (!text || text->empty()) return false;
    set_announce_text(*text);
    return true;
  } catch (...) {
    return false;
  }
}

void AnnounceBar::set_announce_callback(std::function<services::AnnounceResult()> callback) {
  callback_ = std::move(callback);
}

bool AnnounceBar::update_announce_simple_async(std::string fallback_text) {
  if (destroyed_ || fetch_in_flight_) return false;
  if (!callback_) {
    set_announce_text(fallback_text);
    return false;
  }
  // Stays set until the result is drained or the start fails, which keeps fetches from
  // overlapping.
  fetch_in_flight_ = true;
  bool started = false;
  try {
    // The task works on copies and never on this: the shared pointer keeps the queue alive if the
    // strip goes first, and a callback replaced meanwhile does not affect a running fetch.
    auto queue = queue_;
    auto callback = callback_;
    started = services::background_manager().start_background_task(
        "AnnounceFetch#" + std::to_string(++fetch_counter),
        [queue, callback, fallback_text](const services::StopEvent&) {
          services::AnnounceResult result;
          try {
            result = callback();
          } catch (...) {
            result = {false, fallback_text};
          }
          std::lock_guard lk(queue->mu);
          if (queue->items.size() < kQueueCapacity) queue->items.push_back(std::move(result));
        });
  } catch (...) {
    started = false;
  }
  if (!started) {
    fetch_in_flight_ = false;
    return false;
  }
  ensure_result_polling(100);
  return true;
}

void AnnounceBar::ensure_result_polling(int delay_ms) {
  // One polling timer at a time; a pending one keeps its own delay.
  if (destroyed_ || result_poll_id_) return;
  result_poll_id_ = scope_.after(delay_ms, [this] { drain_announce_results(); });
}

void AnnounceBar::drain_announce_results() {
  // Cleared before anything else, since ensure_result_polling refuses to plan a new timer while an
  // id is set.
  result_poll_id_.reset();
  if (destroyed_) return;
  std::deque<services::AnnounceResult> got;
  {
    std::lock_guard lk(queue_->mu);
    // Swapped out under the lock, so the fetch thread never waits while Tk redraws.
    got.swap(queue_->items);
  }
  for (const auto& r : got) {
    fetch_in_flight_ = false;
    apply_announce_result(r.success, r.text);
  }
  // Polling goes on only while a result is due: looks come at about 100, 250 and 400 ms, so a
  // fetch of 300 ms shows at about 400.
  if (fetch_in_flight_) ensure_result_polling(150);
}

// Success with nothing but whitespace is handled like a failure and shows the default text.
void AnnounceBar::apply_announce_result(bool success, const std::string& content) {
  if (destroyed_) return;
  const std::string text = services::trim_text(content);
  if (success && !text.empty())
    set_announce_text(text);
  else
    set_announce_text(std::string(services::DEFAULT_FALLBACK_TEXT));
}

void AnnounceBar::destroy() {
  if (destroyed_) return;
  // Set before the teardown, so a callback triggered by it finds the strip already closed and a
  // second destroy returns at once.
  destroyed_ = true;
  if (appearance_listener_ >= 0) ui::themed::remove_appearance_listener(appearance_listener_);
  appearance_listener_ = -1;
  cancel(layout_id_);
  cancel(scroll_id_);
  cancel(result_poll_id_);
  is_scrolling_ = false;
  try {
    // Tk destroys the spacer, text frame and canvas along with their parent frame.
    if (!frame_.empty()) tk_.call({"destroy", frame_});
  } catch (...) {
  }
}

}  // namespace kelvora::shell
