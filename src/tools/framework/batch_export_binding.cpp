/*
 * Links one tool to the batch panel controller: toggles go in, and the controller gets back the
 * export check, the snapshot, the renderer and the UI poster. The renderer and the poster travel
 * to the batch thread, so they capture only a weak pointer to the tool and give no image, or
 * false, once it is gone or destroyed. The other methods use the plain module reference, so the
 * tool must outlive the binding.
 */
#include "tools/framework/batch_export_binding.hpp"

#include "tools/framework/base_module.hpp"
#include "tools/framework/batch_export_panel.hpp"
#include "ui/dialogs/dialog_service.hpp"
#include "ui/themed/basic.hpp"

namespace kelvora::tools {

namespace {

class Binding final : public ModuleBatchBinding, public BatchHost {
 public:
  // The module must already be owned by a shared_ptr here. Otherwise weak_from_this() is empty,
  // the renderer returns no images and the poster refuses its calls.
  explicit Binding(BaseAlgorithmModule& module)
      : module_(module),
        weak_(module.weak_from_this()),
        controller_(*this, {[this] { return module_.control_panel; },
                            [this](const std::string& text) { set_button_text(text); },
                            [this]() -> ModuleHostWindow* { return &module_.get_main_window(); }, nullptr}) {}

  void toggle_batch_export() override { controller_.toggle_batch_export(); }
  bool batch_export_visible() const override { return controller_.batch_export_visible(); }
  void reset_for_new_control_panel() override { controller_.reset_for_new_control_panel(); }
  void shutdown() override {
    if (auto* c = controller_.batch_export_component()) {
      c->stop_batch_export();
      c->join();
    }
  }

  // ---- BatchHost
  bool check_export_permission() override { return module_.check_export_permission(); }
  // The configuration is copied out for varying, while the whole RenderSnapshot travels along as
  // the untyped state. batch_renderer() casts that state back, so both must agree on exactly this
  // type.
  BatchSnapshot take_batch_snapshot() override {
    auto snap = std::make_shared<const RenderSnapshot>(module_.make_snapshot(true));
    return {*snap->config, snap};
  }
  BatchRenderer batch_renderer() override {
    std::weak_ptr<BaseAlgorithmModule> weak = weak_;
    return [weak](const BatchVariant& v) -> std::optional<imaging::Image> {
      auto m = weak.lock();
      if (!m || m->destroyed()) return std::nullopt;
      auto base = std::static_pointer_cast<const RenderSnapshot>(v.state);
      RenderSnapshot s = base ? *base : RenderSnapshot{};
      s.config = std::make_shared<const Json>(v.config);
      // The key copied with the snapshot belongs to the unvaried configuration, so it is computed
      // again from the variant's own.
      s.cache_key = get_cache_key(v.config);
      s.clean = true;
      s.seq = 0;
      s.fast_until = 0.0;
      ImagePtr img = m->generate_image(s);
      if (!img || img->empty()) return std::nullopt;
      return *img;
    };
  }
  UiPoster ui_poster() override {
    std::weak_ptr<BaseAlgorithmModule> weak = weak_;
    return [weak](std::function<void()> fn) {
      auto m = weak.lock();
      return m && !m->destroyed() && m->ui_after(0, std::move(fn)).has_value();
    };
  }
  ui::DialogService& batch_dialogs() override { return module_.get_main_window().dialogs(); }

 private:
  void set_button_text(const std::string& text) {
    ui::themed::Button* b = nullptr;
    if (module_.simple_preview)
      b = module_.simple_preview->batch_export_button;
    else
      b = module_.batch_export_button;
    if (b && b->alive()) b->configure({{"text", text}});
  }

  BaseAlgorithmModule& module_;
  std::weak_ptr<BaseAlgorithmModule> weak_;
  BatchPanelController controller_;
};

}  // namespace

std::unique_ptr<ModuleBatchBinding> make_module_batch_binding(BaseAlgorithmModule& module) {
  return std::make_unique<Binding>(module);
}

}  // namespace kelvora::tools
