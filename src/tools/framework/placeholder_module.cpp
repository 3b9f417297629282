// The page the host shows for a tool key whose tool is not built yet: the
// framework's preview card with a placeholder picture naming the tool.
#include "tools/framework/base_module.hpp"
#include "ui/themed/themed.hpp"

namespace kelvora::tools {

namespace {

class PlaceholderModule final : public BaseAlgorithmModule {
 public:
  PlaceholderModule(const std::string& design, const std::string& function, ModuleHostWindow& window,
                    std::string key, std::string title)
      : BaseAlgorithmModule(design, function, window), key_(std::move(key)), title_(std::move(title)) {
    module_name = key_;
    config = Json{{"module_key", key_}};
  }

  void create_controls() override {
    control_panel->add<ui::themed::Label>({{"text", "🚧 该工具即将上线"}, {"anchor", "w"}})
        ->pack({"-fill", "x", "-padx", 12, "-pady", 12});
    // There is nothing to export yet: the picture only names the tool.
    for (ui::themed::Button* b : {export_button, batch_export_button})
      if (b) b->configure({{"state", "disabled"}});
  }
  std::string get_title() const override { return title_; }
  std::string get_description() const override { return "即将上线"; }
  // The palette is read on the UI thread; the picture itself is drawn on a worker.
  std::any capture_render_state() override {
    return std::make_shared<const PlaceholderPalette>(current_placeholder_palette());
  }
  ImagePtr generate_image(const RenderSnapshot& snapshot) override {
    PlaceholderPalette palette;
    if (auto p = snapshot.state<std::shared_ptr<const PlaceholderPalette>>(); p && *p) palette = **p;
    return std::make_shared<const imaging::Image>(
        render_placeholder_image({title_, "该工具即将上线，敬请期待", {}, ""}, 1200, 760, palette));
  }

 private:
  std::string key_, title_;
};

}  // namespace

ModuleFactory make_placeholder_module_factory(const std::string& key, const std::string& title) {
  return [key, title](const std::string& design, const std::string& function,
                      ModuleHostWindow& window) -> std::shared_ptr<HostedModule> {
    return BaseAlgorithmModule::create<PlaceholderModule>(design, function, window, key, title);
  };
}

}  // namespace kelvora::tools
