/*
 * Builds the QR generator's two previews and its column of settings, and serves as the presenter's
 * view of them. Data flows two ways: the presenter reads content, level, box size and border from
 * the widgets when it needs them, and writes back previews, status text and button states. Presses
 * leave through commands_, so the page decides nothing about generating or saving. The constructor
 * must have filled w_ before the operations have an effect; until then the readers return defaults
 * and the setters for status and buttons do nothing. set_busy adds a delayed progress window for
 * loading and saving.
 */
#include "tools/dual_layer/qr_generator/page/qr_generator_page.hpp"

#include <cmath>

#include "services/ui/theme_colors.hpp"
#include "ui/themed/image.hpp"
#include "ui/themed/themed.hpp"
#include "ui/tk/tk.hpp"

namespace kelvora::qr_generator {

namespace th = kelvora::ui::themed;
namespace tok = kelvora::services::ui_theme;
using dual_layer::QrGeneratorSlot;
using tok::themed_font;

namespace {

// A two-element Tk list, read by -pady as space above and below: pad2(16, 12) gives 16 over the
// widget and 12 under it.
ui::tk::Word pad2(int a, int b) { return ui::tk::Word::list({std::to_string(a), std::to_string(b)}); }

const th::Color kPurple{"#7C3AED", "#8B5CF6"};
const th::Color kPurpleHover{"#6D28D9", "#7C3AED"};
const th::Color kPreviewFill{"gray90", "gray20"};
const th::Color kColumnFill{"gray95", "gray15"};
const th::Color kGrey{"gray40", "gray60"};

th::Font bold(int size) { return themed_font(size, "bold"); }

// Rounds to the nearest whole number before the text is made: 9.6 becomes "10", where the cast
// alone would cut it to "9".
std::string whole(double v) { return std::to_string(static_cast<int>(std::lround(v))); }

}  // namespace

// The callbacks made while building capture `this` and read commands_ at each press, so the page
// must not move afterwards. The design area is built first and provides the frame that set_busy
// places its progress window over.
QrGeneratorPage::QrGeneratorPage(th::Widget& design_parent, th::Widget& function_parent, QrGeneratorCommands commands)
    : commands_(std::move(commands)) {
  build_design_area(design_parent);
  build_function_area(function_parent);
}

QrGeneratorPage::~QrGeneratorPage() = default;

void QrGeneratorPage::build_design_area(th::Widget& parent) {
  auto& t = parent.tk();
  auto* area = parent.add<th::Frame>({{"fg_color", "transparent"}});
  w_.design_area = area;
  area->grid({"-row", 0, "-column", 0, "-sticky", "nsew"});
  // Equal weight within one uniform group holds both columns at the same width, so a wide picture
  // on one side does not squeeze the other.
  t.run({"grid", "columnconfigure", area->path(), 0, "-weight", 1, "-uniform", "halves"});
  t.run({"grid", "columnconfigure", area->path(), 1, "-weight", 1, "-uniform", "halves"});

  area->add<th::Label>({{"text", "📱 二维码生成预览区域"}, {"font", bold(20)}})
      ->grid({"-row", 0, "-column", 0, "-columnspan", 2, "-pady", pad2(16, 12)});
  struct Column {
    QrGeneratorSlot slot;
    const char* title;
    th::Color colour;
    const char* waiting;
  };
  const Column columns[] = {
      {QrGeneratorSlot::Background, "📸 背景图片", th::Color("gray10", "gray90"), dual_layer::kQrGeneratorBackgroundWaiting},
      {QrGeneratorSlot::Result, "📱 生成结果", kPurple, dual_layer::kQrGeneratorResultWaiting},
  };
  // `i` picks both the entry and the grid column, so the background appears on the left and the
  // result on the right.
  for (int i = 0; i < 2; ++i) {
    const auto& c = columns[i];
    auto* cell = area->add<th::Frame>({{"fg_color", "transparent"}});
    cell->grid({"-row", 1, "-column", i, "-sticky", "n", "-padx", 10, "-pady", 4});
    cell->add<th::Label>({{"text", c.title}, {"font", bold(16)}, {"text_color", c.colour}})->pack({"-pady", pad2(4, 8)});
    auto* preview = cell->add<th::Label>({{"text", c.waiting},
                                          {"width", dual_layer::kQrGeneratorPreviewSide},
                                          {"height", dual_layer::kQrGeneratorPreviewSide},
                                          {"corner_radius", 8},
                                          {"fg_color", kPreviewFill},
                                          {"font", themed_font(13)}});
    preview->pack();
    // Ties the label to its slot; the two show_preview operations reach it only through this
    // registration.
    w_.previews.add(c.slot, preview);
  }
  // Spans both columns beneath the previews and wraps at 560, so a long message grows downwards
  // instead of stretching the area.
  w_.status = area->add<th::Label>({{"text", dual_layer::kQrGeneratorStartStatus},
                                    {"font", themed_font(12)},
                                    {"text_color", kGrey},
                                    {"justify", "left"},
                                    {"wraplength", 560}});
  w_.status->grid({"-row", 2, "-column", 0, "-columnspan", 2, "-pady", pad2(14, 10)});
}

// Adds a rounded card to the column and returns it for the caller to fill. An empty title leaves
// the heading out altogether, as the save card does, so no blank line is left above its button.
th::Frame* QrGeneratorPage::card(th::Widget& column, const std::string& title) {
  auto* c = column.add<th::Frame>({{"corner_radius", 10}});
  c->pack({"-fill", "x", "-padx", 6, "-pady", pad2(0, 10)});
  if (!title.empty())
    c->add<th::Label>({{"text", title}, {"font", bold(14)}, {"anchor", "w"}})
        ->pack({"-fill", "x", "-padx", 12, "-pady", pad2(10, 6)});
  return c;
}

// Builds a caption with the current number at its right and a slider underneath. The slider is
// returned and the number's label goes out through value_label, which is written without a test
// and so must point to a real pointer.
th::Slider* QrGeneratorPage::slider_row(th::Widget& parent, const std::string& caption, int from, int to, int initial,
                                        th::Label** value_label) {
  auto* head = parent.add<th::Frame>({{"fg_color", "transparent"}});
  head->pack({"-fill", "x", "-padx", 12, "-pady", pad2(6, 0)});
  head->add<th::Label>({{"text", caption}, {"font", themed_font(12)}, {"anchor", "w"}})->pack({"-side", "left"});
  auto* value = head->add<th::Label>({{"text", std::to_string(initial)}, {"font", bold(12)}});
  value->pack({"-side", "right"});
  *value_label = value;
  // One step per unit makes the slider stop at whole numbers: a range of 1 to 5 has 4 steps and
  // rests at 1, 2, 3, 4 and 5. The callback captures the label pointer itself, not value_label,
  // which is only valid during this call.
  auto* slider = parent.add<th::Slider>({{"from_", from},
                                         {"to", to},
                                         {"number_of_steps", to - from},
                                         {"command", [value](double v) { value->configure({{"text", whole(v)}}); }}});
  // The label already received the same number as its text, so the two agree whether or not set()
  // triggers the callback.
  slider->set(initial);
  slider->pack({"-fill", "x", "-padx", 12, "-pady", pad2(2, 4)});
  return slider;
}

// Packs the cards from top to bottom, so the statement order is the screen order: content,
// parameters, background, generate, save.
void QrGeneratorPage::build_function_area(th::Widget& parent) {
  w_.column = parent.add<th::ScrollableFrame>({{"width", 280}, {"fg_color", kColumnFill}});
  w_.column->grid({"-row", 0, "-column", 0, "-sticky", "nsew", "-padx", 0, "-pady", 2});
  auto& column = *w_.column;

  auto* content_card = card(column, "📝 二维码内容");
  w_.content = content_card->add<th::TextBox>({{"height", 100}, {"wrap", "word"}, {"font", themed_font(12)}});
  w_.content->insert("1.0", dual_layer::kQrGeneratorPrefill);
  w_.content->pack({"-fill", "x", "-padx", 12, "-pady", pad2(0, 12)});

  auto* params = card(column, "⚙️ 二维码参数");
  auto* level_row = params->add<th::Frame>({{"fg_color", "transparent"}});
  level_row->pack({"-fill", "x", "-padx", 12, "-pady", pad2(0, 4)});
  level_row->add<th::Label>({{"text", "纠错级别:"}, {"font", themed_font(12)}})->pack({"-side", "left"});
  // The menu takes its entries from kQrLevelMenu, and level_text() hands back the chosen entry as
  // displayed. Whoever reads it has to understand these texts, so a changed entry needs a matching
  // change there.
  w_.level = level_row->add<th::OptionMenu>(
      {{"values", std::vector<std::string>(std::begin(dual_layer::kQrLevelMenu), std::end(dual_layer::kQrLevelMenu))},
       {"width", 120},
       {"font", themed_font(12)}});
  w_.level->set(dual_layer::kDefaultQrLevelText);
  w_.level->pack({"-side", "right"});
  // The range and the starting value come from the presenter's constants. The same default is what
  // box_size() returns while there is no slider, so both paths agree.
  w_.box_size = slider_row(*params, "方块大小:", dual_layer::kQrBoxSizeMin, dual_layer::kQrBoxSizeMax,
                           dual_layer::kQrBoxSizeDefault, &w_.box_size_value);
  w_.border = slider_row(*params, "边框大小:", dual_layer::kQrBorderMin, dual_layer::kQrBorderMax,
                         dual_layer::kQrBorderDefault, &w_.border_value);
  // An empty frame that leaves 8 of space below the last slider.
  params->add<th::Frame>({{"fg_color", "transparent"}, {"height", 8}})->pack();

  auto* background = card(column, "📸 背景图片");
  w_.upload_background = background->add<th::Button>({{"text", "📁 上传背景图片"},
                                                      {"height", 40},
                                                      {"command", [this] {
                                                         if (commands_.upload_background) commands_.upload_background();
                                                       }}});
  w_.upload_background->pack({"-fill", "x", "-padx", 12, "-pady", pad2(0, 12)});

  // Sits directly in the column and not in a card. Its side padding of 6 equals the cards' own, so
  // their edges line up.
  w_.generate = column.add<th::Button>({{"text", dual_layer::kQrGeneratorButtonText},
                                        {"height", 50},
                                        {"font", bold(16)},
                                        {"fg_color", kPurple},
                                        {"hover_color", kPurpleHover},
                                        {"command", [this] {
                                           if (commands_.generate_qr) commands_.generate_qr();
                                         }}});
  w_.generate->pack({"-fill", "x", "-padx", 6, "-pady", pad2(0, 10)});

  auto* save_card = card(column, "");
  // Starts disabled, as there is no result to save yet; set_save_enabled switches it on.
  w_.save = save_card->add<th::Button>({{"text", "💾 保存结果"},
                                        {"height", 40},
                                        {"state", "disabled"},
                                        {"command", [this] {
                                           if (commands_.export_result) commands_.export_result();
                                         }}});
  w_.save->pack({"-fill", "x", "-padx", 12, "-pady", 12});
}

// ---------------------------------------------------------------------------
// QrGeneratorView

std::string QrGeneratorPage::qr_content() const { return w_.content ? w_.content->get() : std::string(); }
// Falls back to the level the menu starts with, so a caller gets a usable entry even when there is
// no menu.
std::string QrGeneratorPage::level_text() const { return w_.level ? w_.level->get() : dual_layer::kDefaultQrLevelText; }
// Passes on the slider's double as it is. Rounding by whole() affects only the number shown beside
// the slider, so a caller that needs an integer must convert it.
double QrGeneratorPage::box_size() const { return w_.box_size ? w_.box_size->get() : dual_layer::kQrBoxSizeDefault; }
double QrGeneratorPage::border() const { return w_.border ? w_.border->get() : dual_layer::kQrBorderDefault; }

void QrGeneratorPage::show_preview(QrGeneratorSlot slot, const imaging::Image& picture) { w_.previews.show(slot, picture); }

void QrGeneratorPage::show_preview_text(QrGeneratorSlot slot, const std::string& text) { w_.previews.show_text(slot, text); }

// Does nothing once the label is gone. update_idletasks runs Tk's pending redraws but handles no
// waiting clicks or keys, so the text gets drawn without another button handler starting in the
// middle of this call.
void QrGeneratorPage::set_status(const std::string& text) {
  if (!w_.status || !w_.status->alive()) return;
  w_.status->configure({{"text", text}});
  // "⏳ 正在生成二维码..." must be on screen before the generation blocks the loop.
  w_.status->tk().update_idletasks();
}

// Text and state change in one configure call, so the button does not pass through a mix such as
// the busy text while still enabled.
void QrGeneratorPage::set_generate_button(const std::string& text, bool enabled) {
  if (!w_.generate || !w_.generate->alive()) return;
  w_.generate->configure({{"text", text}, {"state", enabled ? "normal" : "disabled"}});
}

void QrGeneratorPage::set_save_enabled(bool enabled) {
  if (w_.save && w_.save->alive()) w_.save->configure({{"state", enabled ? "normal" : "disabled"}});
}

// Locks the upload button during either job, so no new background can be picked while one is being
// read or a result is being written. The generate and save buttons are left as they are; they have
// setters of their own.
void QrGeneratorPage::set_busy(dual_layer::QrGeneratorJob job, bool busy) {
  if (w_.upload_background && w_.upload_background->alive())
    w_.upload_background->configure({{"state", busy ? "disabled" : "normal"}});
  // Runs for both values of `busy`: it ends the window when a job finishes and clears an earlier
  // one before a new job puts up its own.
  progress_.reset();
  if (!busy) return;
  // Load gets the reading texts; any other job gets the saving texts, so a new kind of job would
  // need its own wording here.
  const bool loading = job == dual_layer::QrGeneratorJob::Load;
  ui::themed::ProgressWindowOptions options;
  options.title = "二维码生成";
  options.heading = loading ? "📁 正在加载背景图片" : "💾 正在保存结果";
  options.message = loading ? "正在读取图片..." : "正在写入文件...";
  options.note = "请稍候";
  progress_ = tools::progress_over(w_.design_area, options, progress_delay_ms);
}

}  // namespace kelvora::qr_generator
