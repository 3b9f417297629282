/*
 * Builds a static page for a tool: its name in both columns, and under it in the design column a
 * note that the function is not available yet. The constructor makes the widgets once, show() and
 * hide_for_switch() put the two outer frames into their parents' grids and take them out again,
 * and destroy() ends them. After destroy() the references are null, so the other calls do nothing
 * or return an empty path.
 */
#include "jiemian_zujian/placeholder_tool.hpp"

#include "gongju_mokuai/ui_theme.hpp"
#include "jiemian_zujian/widget_ref.hpp"
#include "ui/themed/themed.hpp"

namespace kelvora::shell {

namespace {

namespace th = ui::themed;
namespace tok = services::ui_theme;

th::Color pair(const tok::ColorPair& p) { return th::Color(std::string(p.light), std::string(p.dark)); }

class PlaceholderTool final : public modules::HostedModule {
 public:
  PlaceholderTool(ui::tk::Tk& tk, const std::string& key, const std::string& display, const std::string& design_parent,
                  const std::string& function_parent)
      : key_(key) {
    // The two parents already exist and are only wrapped here; destroy() leaves them alone and
    // removes just the frames added below.
    design_host_ = th::Window::wrap(tk, design_parent, {{"fg_color", "transparent"}});
    function_host_ = th::Window::wrap(tk, function_parent, {{"fg_color", "transparent"}});
    // This frame and function_ are not gridded here, so the page stays out of sight until show().
    design_ = design_host_->add<th::Frame>({{"fg_color", th::Color("gray94", "gray16")}, {"corner_radius", 6}});
    auto* box = design_->add<th::Frame>({{"fg_color", "transparent"}});
    // Relative placement keeps the box in the middle when the column changes size.
    box->place({"-relx", 0.5, "-rely", 0.5, "-anchor", "center"});
    // The two-part padding means 0 above and 8 below.
    box->add<th::Label>({{"text", display}, {"font", th::default_font(18, "bold")}, {"text_color", pair(tok::TEXT)}})
        ->pack({"-pady", ui::tk::Word::list({"0", "8"})});
    box->add<th::Label>({{"text", "此功能暂未提供，请从左侧选择其他功能"},
                         {"font", th::default_font(13)},
                         {"text_color", pair(tok::TEXT_MUTED)}})
        ->pack();
    function_ = function_host_->add<th::Frame>({{"fg_color", "transparent"}});
    function_->add<th::Label>({{"text", display},
                               {"font", th::default_font(13, "bold")},
                               {"text_color", pair(tok::TEXT)},
                               {"anchor", "w"}})
        ->pack({"-fill", "x", "-padx", 10, "-pady", ui::tk::Word::list({"10", "4"})});
  }
  void show() override {
    // grid_forget() also drops the grid options, so the full set is given on each show. The
    // alive() test skips a widget that has already been destroyed while the reference is still
    // set.
    if (design_ && design_->alive()) design_->grid({"-row", 0, "-column", 0, "-sticky", "nsew", "-padx", 6, "-pady", 6});
    if (function_ && function_->alive()) function_->grid({"-row", 0, "-column", 0, "-sticky", "nsew"});
  }
  void pause_for_switch() override {}
  // Takes the frames off the grid but keeps the widgets, so the next show() needs no rebuilding.
  void hide_for_switch() override {
    if (design_ && design_->alive()) design_->grid_forget();
    if (function_ && function_->alive()) function_->grid_forget();
  }
  void cleanup_timers() override {}
  void destroy() override {
    if (design_ && design_->alive()) design_->destroy();
    if (function_ && function_->alive()) function_->destroy();
    // Clearing both references makes a second destroy() harmless and lets the path getters return
    // an empty string.
    design_ = nullptr;
    function_ = nullptr;
  }
  std::string design_frame_path() const override { return design_ ? design_->path() : std::string(); }
  std::string function_frame_path() const override { return function_ ? function_->path() : std::string(); }

 private:
  std::string key_;
  std::shared_ptr<th::Window> design_host_, function_host_;
  WidgetRef<th::Frame> design_;
  WidgetRef<th::Frame> function_;
};

}  // namespace

std::shared_ptr<modules::HostedModule> make_placeholder_tool(ui::tk::Tk& tk, const std::string& key,
                                                             const std::string& display_name,
                                                             const std::string& design_parent,
                                                             const std::string& function_parent) {
  return std::make_shared<PlaceholderTool>(tk, key, display_name, design_parent, function_parent);
}

}  // namespace kelvora::shell
