/*
 * Runs the collage page from one model holding the layers, the background and the undo history.
 * Setup goes in a fixed order: the panel first, then the bindings that need its canvas, then a
 * delayed first draw. After a change to the model, the caches it makes stale are dropped,
 * update_canvas composes checkerboard, background and layers into a single photo, and
 * refresh_panels copies the model's state into the widgets. Deferred callbacks hold a weak pointer
 * and test destroyed() before they touch the module. Teardown ends the worker threads before the
 * bindings and the panel go.
 */
#include "tools/collage/free_puzzle_module.hpp"

#include <algorithm>
#include <exception>

#include "services/logging/logger.hpp"
#include "services/appearance/ui_theme.hpp"
#include "ui/dialogs/dialog_service.hpp"
#include "ui/themed/progress_window.hpp"
#include "ui/themed/themed.hpp"
#include "ui/tk/photo.hpp"
#include "ui/tk/tk.hpp"

namespace kelvora::collage {

namespace th = kelvora::ui::themed;
using imaging::Image;
using imaging::ImagePtr;

namespace {
constexpr const char* kLogTag = "自由拼图";
constexpr const char* kTitle = "🧩 自由拼图";
constexpr const char* kDescription = "创意拼图制作工具，支持背景图和多素材自由拖拽拼图";

// Asked afresh on each draw rather than stored, so a redraw after an appearance switch picks up
// the new colours.
bool dark_appearance() { return th::get_appearance_mode() == "Dark"; }
}  // namespace

FreePuzzleModule::FreePuzzleModule(const std::string& design_parent, const std::string& function_parent,
                                   tools::ModuleHostWindow& window)
    : BaseAlgorithmModule(design_parent, function_parent, window) {
  // canvas_width and canvas_height serve as the canvas size while the widget reports none, and as
  // the size shown in the header while there is no background. max_layers is copied into the model
  // by create_controls, so a later change here does not reach the model by itself.
  config.replace(tools::Json{{"canvas_width", kNominalWidth},
                               {"canvas_height", kNominalHeight},
                               {"preview_size", {kPreviewWidth, kPreviewHeight}},
                               {"max_layers", 20},
                               {"default_material_size", 300},
                               {"material_scale_factor", 1.0},
                               {"overlay_blend_mode", kBlendNormal},
                               {"edge_fade_radius", 0},
                               {"corner_radius", 1},
                               {"blend_strength", 1.0}});
  export_preview_only = true;
}

// Repeats the part of release_tool_resources that must happen even if that was never called. The
// joins matter: destroying a std::thread that is still joinable ends the program, and the listener
// would be left holding a pointer to a dead module.
FreePuzzleModule::~FreePuzzleModule() {
  if (appearance_listener_ >= 0) th::remove_appearance_listener(appearance_listener_);
  join_cutout();
  save_job_.join();
}

// The module has to be owned by a shared_ptr: its callbacks take weak_from_this, which gives an
// empty pointer for an object without such an owner, and every guarded callback would then return
// without doing anything.
tools::ModuleFactory FreePuzzleModule::factory() {
  return [](const std::string& design, const std::string& function,
            tools::ModuleHostWindow& window) -> std::shared_ptr<tools::HostedModule> {
    auto m = BaseAlgorithmModule::create<FreePuzzleModule>(design, function, window);
    services::log_module_action("初始化", kLogTag, "模块创建完成");
    return m;
  };
}

std::string FreePuzzleModule::get_title() const { return kTitle; }
std::string FreePuzzleModule::get_description() const { return kDescription; }

imaging::ImagePtr FreePuzzleModule::generate_image(const tools::RenderSnapshot&) { return nullptr; }

void FreePuzzleModule::show() {
  BaseAlgorithmModule::show();
  services::log_module_action("显示模块", kLogTag);
}

void FreePuzzleModule::release_tool_resources() {
  if (appearance_listener_ >= 0) th::remove_appearance_listener(appearance_listener_);
  // Marks the listener as gone, so the destructor or a second release does not remove the same id
  // again.
  appearance_listener_ = -1;
  // A cut-out still running: its window goes, its result is never applied
  // (the module is destroyed), and its thread ends before the module does.
  if (cutout_progress_) cutout_progress_->close();
  cutout_progress_.reset();
  // Blocks until the worker has ended, and so has to come before the flag is cleared and before
  // the state the worker may use is destroyed.
  join_cutout();
  cutout_running_ = false;
  // Picked pictures still loading: their results are dropped.
  background_loader_.reset();
  material_loader_.reset();
  // A save still running finishes its file; its box never shows.
  save_job_.join();
  // The scope holds a binding on the panel's canvas, so it goes while that widget still exists.
  scope_.reset();
  // From here panel_ is null, which is what update_canvas, refresh_panels and canvas_widget_size
  // test to become no-ops.
  panel_.reset();
}

void FreePuzzleModule::create_controls() {
  clear_framework_areas();
  // Without both frames there is no page: no timer, binding or listener is set up, and panel_
  // stays null.
  if (!design_frame || !function_frame) return;
  // Has to precede build_page, which prints this limit in the layer count.
  model_.max_layers = config.value<int>("max_layers", 20);
  // Tk image names are global to the interpreter. The instance number keeps two open collages from
  // drawing into each other's photo.
  photo_name_ = "kelvora_collage_scene_" + std::to_string(instance_number());
  build_page();
  bind_canvas();
  bind_interaction();
  std::weak_ptr<BaseAlgorithmModule> weak = weak_from_this();
  // Tk reports a widget as 1 x 1 until it has been laid out. The delay gives the canvas time to
  // get its real size, so the first draw need not use the fallback.
  set_slot_timer("_initial_setup_timer", 100, [this, weak] {
    if (auto self = weak.lock(); self && !destroyed()) update_canvas();
  });
  // The checkerboard and the hint take the appearance's colours: a switch
  // redraws the canvas once the switch has finished.
  appearance_listener_ = th::add_appearance_listener([this, weak] {
    auto self = weak.lock();
    if (!self || destroyed()) return;
    set_slot_timer("_appearance_timer", 0, [this, weak] {
      if (auto alive = weak.lock(); alive && !destroyed()) update_canvas();
    });
  });
}

void FreePuzzleModule::build_page() {
  std::weak_ptr<BaseAlgorithmModule> weak = weak_from_this();
  // Turns a member function into a guarded callback. The locked pointer is held until the handler
  // returns, so the module cannot be destroyed in the middle of its own handler.
  auto act = [this, weak](void (FreePuzzleModule::*handler)()) {
    return [this, weak, handler] {
      auto self = weak.lock();
      if (!self || destroyed()) return;
      (this->*handler)();
    };
  };
  CollagePanelCommands commands;
  commands.upload_background = act(&FreePuzzleModule::upload_background);
  commands.delete_background = act(&FreePuzzleModule::delete_background);
  commands.upload_material = act(&FreePuzzleModule::upload_material);
  commands.batch_upload_materials = act(&FreePuzzleModule::batch_upload_materials);
  commands.fit_changed = [this, weak](const std::string& label) {
    if (auto self = weak.lock(); self && !destroyed()) on_bg_fit_changed(label);
  };
  commands.save = act(&FreePuzzleModule::save_puzzle);
  commands.snap_toggled = [this, weak](bool on) {
    if (auto self = weak.lock(); self && !destroyed()) on_snap_toggle(on);
  };
  // The same guard as act, for handlers that take the control's value; text below does this for
  // strings.
  auto number = [this, weak](void (FreePuzzleModule::*handler)(double)) {
    return [this, weak, handler](double v) {
      if (auto self = weak.lock(); self && !destroyed()) (this->*handler)(v);
    };
  };
  auto text = [this, weak](void (FreePuzzleModule::*handler)(const std::string&)) {
    return [this, weak, handler](const std::string& v) {
      if (auto self = weak.lock(); self && !destroyed()) (this->*handler)(v);
    };
  };
  commands.position_entered = [this, weak](const std::string& x, const std::string& y) {
    if (auto self = weak.lock(); self && !destroyed()) on_position_changed(x, y);
  };
  commands.rotation_changed = number(&FreePuzzleModule::on_rotation_changed);
  commands.scale_changed = number(&FreePuzzleModule::on_scale_changed);
  commands.opacity_changed = number(&FreePuzzleModule::on_opacity_changed);
  commands.reset_perspective = act(&FreePuzzleModule::reset_perspective);
  commands.blend_changed = text(&FreePuzzleModule::on_overlay_blend_change);
  commands.edge_fade_changed = number(&FreePuzzleModule::on_edge_fade_change);
  commands.corner_radius_changed = number(&FreePuzzleModule::on_corner_radius_change);
  commands.strength_changed = number(&FreePuzzleModule::on_blend_strength_change);
  commands.search_changed = text(&FreePuzzleModule::on_layer_search);
  commands.search_cleared = act(&FreePuzzleModule::clear_layer_search);
  commands.move_up = act(&FreePuzzleModule::move_layer_up);
  commands.move_down = act(&FreePuzzleModule::move_layer_down);
  commands.duplicate = act(&FreePuzzleModule::duplicate_layer);
  commands.toggle_visibility = act(&FreePuzzleModule::toggle_visibility);
  commands.toggle_lock = act(&FreePuzzleModule::toggle_lock);
  commands.delete_layer = act(&FreePuzzleModule::delete_current_layer);
  commands.undo = act(&FreePuzzleModule::undo);
  commands.redo = act(&FreePuzzleModule::redo);
  commands.clear_all = act(&FreePuzzleModule::clear_all_layers);
  // A row's controls rebuild the list, themselves included: their actions run
  // once the click that started them has been handled.
  auto row_action = [this, weak](void (FreePuzzleModule::*handler)(const std::string&)) {
    return [this, weak, handler](const std::string& id) {
      if (auto self = weak.lock(); !self || destroyed()) return;
      // The id is captured by value because the row that supplied it may be rebuilt before the
      // timer fires. The module is checked a second time for the same reason: it can be released
      // between the click and the action.
      set_slot_timer("_row_action_timer", 0, [this, weak, handler, id] {
        if (auto self = weak.lock(); self && !destroyed()) (this->*handler)(id);
      });
    };
  };
  commands.row_selected = row_action(&FreePuzzleModule::select_layer_from_row);
  commands.row_eye = row_action(&FreePuzzleModule::toggle_layer_visibility_from_row);
  commands.row_delete = row_action(&FreePuzzleModule::delete_layer_without_asking);
  CollageHeader header{kTitle, kDescription, config.value<int>("canvas_width", kNominalWidth),
                       config.value<int>("canvas_height", kNominalHeight)};
  // The commands are moved into the panel, so each one must be filled in before this line; setting
  // one afterwards would change only the moved-from object.
  panel_ = std::make_unique<CollagePanel>(*design_frame, *function_frame, header, std::move(commands));
  control_panel = panel_->widgets().column;
  panel_->set_layer_count("0/" + std::to_string(model_.max_layers));
}

void FreePuzzleModule::bind_canvas() {
  scope_ = std::make_unique<ui::tk::Scope>(tk());
  std::weak_ptr<BaseAlgorithmModule> weak = weak_from_this();
  (void)scope_->bind(panel_->widgets().canvas, "<Configure>", [this, weak] {
    if (auto self = weak.lock(); self && !destroyed()) on_canvas_configure();
  });
}

// Tk sends a burst of Configure events while a window is being resized. Each one restarts a 50 ms
// timer, so events at 0, 20 and 40 ms lead to one redraw at about 90 ms instead of three.
void FreePuzzleModule::on_canvas_configure() {
  try {
    // The checkerboard and the scaled background depend on the canvas size. The masks are kept, so
    // a resize does not force them to be built again.
    invalidate_preview_caches(true, true, false);
    cancel_slot("_configure_timer");
    std::weak_ptr<BaseAlgorithmModule> weak = weak_from_this();
    set_slot_timer("_configure_timer", 50, [this, weak] {
      if (auto self = weak.lock(); self && !destroyed()) update_canvas();
    });
  } catch (const std::exception& e) {
    services::warning(std::string("画布配置变化处理失败: ") + e.what(), kLogTag);
  }
}

void FreePuzzleModule::invalidate_preview_caches(bool grid, bool background, bool masks) {
  // Dropping the key is enough: update_canvas rebuilds the checkerboard when the key is missing,
  // and the old image stays in place until then.
  if (grid) grid_key_.reset();
  if (background) background_cache_.clear();
  if (masks) masks_.clear();
}

// ---------------------------------------------------------------------------
// Canvas geometry

std::optional<std::pair<int, int>> FreePuzzleModule::canvas_widget_size() const {
  if (!panel_) return std::nullopt;
  auto& t = tk();
  // Tk answers in text. A failed call, or text that std::stoi cannot read, ends as no size rather
  // than as an exception for the caller.
  auto w = t.call({"winfo", "width", panel_->widgets().canvas});
  auto h = t.call({"winfo", "height", panel_->widgets().canvas});
  if (!w || !h) return std::nullopt;
  try {
    const int cw = std::stoi(w.value()), ch = std::stoi(h.value());
    // A side of 1 means not laid out yet, so 1 x 1 counts as no size and the callers use their
    // fallbacks.
    if (cw > 1 && ch > 1) return std::make_pair(cw, ch);
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

std::pair<int, int> FreePuzzleModule::preview_canvas_size() const {
  return canvas_widget_size().value_or(std::make_pair(config.value<int>("canvas_width", kNominalWidth),
                                                      config.value<int>("canvas_height", kNominalHeight)));
}

// Differs from preview_canvas_size only while the widget has no size: this one falls back to the
// preview constants, the other to the configured canvas size. Once the widget reports its size,
// both return the same pair.
std::pair<int, int> FreePuzzleModule::drawing_canvas_size() const {
  return canvas_widget_size().value_or(std::make_pair(kPreviewWidth, kPreviewHeight));
}

std::optional<BackgroundPlacement> FreePuzzleModule::background_placement_now() {
  if (!model_.background_image) return std::nullopt;
  const auto [cw, ch] = drawing_canvas_size();
  const ImagePtr& bg = model_.background_image;
  // Two steps: the fit mode and both sizes give the background's geometry, then that geometry is
  // placed within the canvas. It uses the drawing size, as update_canvas does, so the placement
  // matches what is on screen.
  return background_placement(cw, ch, background_geometry(cw, ch, bg->width(), bg->height(), model_.bg_fit_mode));
}

ContentArea FreePuzzleModule::content_bounds(bool include_margin) {
  const auto [cw, ch] = preview_canvas_size();
  return collage::content_bounds(cw, ch, background_placement_now(), include_margin);
}

// ---------------------------------------------------------------------------
// Drawing

void FreePuzzleModule::update_canvas() {
  // Reached from timers and history steps as well, which may come when there is no panel.
  if (!panel_) return;
  auto& t = tk();
  const std::string& canvas = panel_->widgets().canvas;
  try {
    ++full_redraws_;
    // Removes the scene, the hint and the handles alike, so everything below has to be created
    // again, from bottom to top: Tk stacks newer items above older ones.
    t.run({canvas, "delete", "all"});
    const auto [cw, ch] = drawing_canvas_size();
    const bool dark = dark_appearance();
    const auto grid_key = std::make_tuple(cw, ch, dark);
    // The checkerboard depends only on the canvas size and the appearance, so redraws caused by
    // layer changes reuse it.
    if (!grid_key_ || *grid_key_ != grid_key) {
      grid_ = make_grid(cw, ch, dark);
      grid_key_ = grid_key;
    }
    // Points into background_cache_, so the cache must not be cleared or refilled before the scene
    // is composed. Null means no background is drawn.
    const BackgroundDisplay* shown = nullptr;
    if (model_.background_image) {
      try {
        // A background that cannot be prepared costs only itself: the inner catch leaves shown
        // null and the layers are still drawn over the checkerboard.
        shown = &background_cache_.get(model_.background_image, cw, ch, model_.bg_fit_mode);
      } catch (const std::exception& e) {
        services::warning(std::string("绘制背景图失败: ") + e.what(), kLogTag);
      }
    }
    const Image scene = compose_canvas_scene(model_.layers, grid_, shown, masks_);
    auto put = ui::tk::put_photo(t, photo_name_, scene, ui::tk::Rgb{255, 255, 255});
    if (!put) {
      services::warning("创建PhotoImage失败: " + put.message, kLogTag);
      return;
    }
    // Anchored by its top left corner at 0, 0, so a canvas coordinate is also the pixel coordinate
    // in the composed scene.
    t.run({canvas, "create", "image", 0, 0, "-anchor", "nw", "-image", photo_name_, "-tags", "scene"});
    // Counts visible layers, not all layers: a collage whose layers are all hidden, with no
    // background, shows the hint again.
    if (!model_.background_image && model_.visible_count() == 0) draw_empty_state_hint(cw, ch);
    // Drawn last so that the handles lie above the scene.
    draw_handles();
  } catch (const std::exception& e) {
    services::warning(std::string("更新画布失败: ") + e.what(), kLogTag);
  }
}

void FreePuzzleModule::draw_empty_state_hint(int cw, int ch) {
  try {
    // Too small for a readable card. This also keeps the sizes below positive, since 30 pixels are
    // taken off each side's limit.
    if (cw < 260 || ch < 180) return;
    auto& t = tk();
    const std::string& canvas = panel_->widgets().canvas;
    const bool dark = dark_appearance();
    // The card takes 68% of the width and 34% of the height, with a minimum of 520 x 230, but the
    // 15 pixel margin on each side wins over the minimum. On 850 x 600 that gives 578 x 230 with
    // its corner at 136, 185; on a canvas 400 wide the minimum 520 is cut to 370.
    const int w = std::min(std::max(520, int(0.68 * cw)), cw - 30);
    const int h = std::min(std::max(230, int(0.34 * ch)), ch - 30);
    const int x1 = int((cw - w) / 2.0), y1 = int((ch - h) / 2.0), x2 = x1 + w, y2 = y1 + h;
    const char* fill = dark ? "#1f2937" : "#f8fafc";
    const char* border = dark ? "#475569" : "#cbd5e1";
    const char* title_colour = dark ? "#e2e8f0" : "#0f172a";
    const char* text_colour = dark ? "#cbd5e1" : "#334155";
    // The theme's green for text: the accent fill itself is too light to read on the card.
    const std::string mark_colour(services::ui_theme::pick(services::ui_theme::PRIMARY_TEXT, dark ? "dark" : "light"));
    const std::string family = th::resolve_font_family("Microsoft YaHei");
    // Builds the font as a Tcl list, because a family name with spaces must stay one element; as
    // plain text "Microsoft YaHei" would be read as two words.
    auto font = [&family](int size, bool bold) {
      std::vector<std::string> parts{family, std::to_string(size)};
      if (bold) parts.emplace_back("bold");
      return ui::tk::Word::list(parts);
    };
    const int cx = x1 + w / 2;
    t.run({canvas, "create", "rectangle", x1, y1, x2, y2, "-fill", fill, "-outline", border, "-width", 2, "-tags",
           "empty_hint"});
    t.run({canvas, "create", "text", cx, y1 + 34, "-text", "自由拼图创作区", "-font", font(18, true), "-fill",
           title_colour, "-anchor", "center", "-tags", "empty_hint"});
    t.run({canvas, "create", "text", cx, y1 + 66, "-text", "上传背景图（可选）→ 添加素材 → 拖拽排版 → 保存作品", "-font",
           font(11, false), "-fill", text_colour, "-anchor", "center", "-tags", "empty_hint"});
    t.run({canvas, "create", "line", x1 + 24, y1 + 92, x2 - 24, y1 + 92, "-fill", border, "-width", 1, "-tags",
           "empty_hint"});
    t.run({canvas, "create", "text", x1 + 28, y1 + 118, "-text", "监督介绍", "-font", font(13, true), "-fill",
           mark_colour, "-anchor", "w", "-tags", "empty_hint"});
    // Hung from its top below the heading: centred on one line, the three
    // lines would reach up into the heading.
    t.run({canvas, "create", "text", x1 + 28, y1 + 134,
           "-text",
           "1. 仅限处理合法、自有或已授权素材\n2. 禁止用于诈骗、侵权、伪造等违法违规用途\n3. 请遵守平台协议与当地法律法规",
           "-font", font(11, false), "-fill", text_colour, "-anchor", "nw", "-justify", "left", "-width", w - 56,
           "-tags", "empty_hint"});
    // Lifts the whole card above the scene by its tag, keeping the order of the items within it.
    t.run({canvas, "raise", "empty_hint"});
  } catch (const std::exception& e) {
    services::warning(std::string("绘制空状态提示失败: ") + e.what(), kLogTag);
  }
}

void FreePuzzleModule::on_bg_fit_changed(const std::string& label) {
  // Stored even without a background, so one added later is shown in the mode already chosen.
  model_.bg_fit_mode = fit_mode_from_label(label);
  invalidate_preview_caches(false, true, false);
  if (model_.background_image) {
    update_canvas();
    // Lets Tk carry out its pending repaint now, instead of when the event loop is next idle.
    tk().update_idletasks();
  }
}

void FreePuzzleModule::on_snap_toggle(bool on) { snap_enabled_ = on; }

imaging::Image FreePuzzleModule::generate_final_image() {
  const auto [cw, ch] = preview_canvas_size();
  // Takes the original background, not the scaled copy that update_canvas gets from the cache, so
  // the result keeps full resolution. The canvas size goes along because the layers are positioned
  // in canvas coordinates.
  return compose_final_image(model_.layers, model_.background_image, model_.bg_fit_mode, cw, ch, masks_);
}

// ---------------------------------------------------------------------------
// History and panels

void FreePuzzleModule::save_state(const std::string& action) {
  // A failed snapshot is only logged: the edit itself stays, but it may have no undo step of its
  // own.
  try {
    model_.save_state(action);
  } catch (const std::exception& e) {
    services::warning(std::string("保存状态失败: ") + e.what(), kLogTag);
  }
  // Recording a step changes what can be undone or redone, so the buttons are updated here. With
  // no layer selected they get the neutral state: visible and unlocked.
  if (panel_)
    panel_->show_layer_buttons(LayerButtonsView{model_.selected() != nullptr,
                                                model_.selected() ? model_.selected()->visible : true,
                                                model_.selected() ? model_.selected()->locked : false,
                                                !model_.layers.empty(), model_.can_undo(), model_.can_redo()});
}

void FreePuzzleModule::undo() { step_history(-1); }

void FreePuzzleModule::redo() { step_history(+1); }

void FreePuzzleModule::step_history(int direction) {
  // At either end of the history nothing changes, so the redraw is skipped as well.
  if (direction < 0 ? !model_.can_undo() : !model_.can_redo()) return;
  try {
    if (direction < 0) model_.undo();
    else model_.redo();
  } catch (const std::exception& e) {
    // Carries on after a failure, so that the canvas and panels show whatever the model now holds.
    services::error(std::string("恢复状态失败: ") + e.what(), kLogTag);
  }
  // A step can bring back another background and other layers, so both of their caches go. The
  // checkerboard does not depend on the collage and stays.
  invalidate_preview_caches(false, true, true);
  sync_background_widgets();
  update_canvas();
  refresh_panels();
}

void FreePuzzleModule::sync_background_widgets() {
  if (!panel_) return;
  panel_->set_background_name(model_.background_image ? model_.background_name : "");
  panel_->set_background_delete_enabled(model_.background_image != nullptr);
  panel_->set_fit_label(fit_label_from_mode(model_.bg_fit_mode));
  // The size shown is that of the picture to be saved: with a 3000 x 2000 background it reads 3000
  // x 2000, whatever the size of the canvas on screen.
  if (model_.background_image)
    panel_->set_canvas_size(model_.background_image->width(), model_.background_image->height());
  else
    panel_->set_canvas_size(config.value<int>("canvas_width", kNominalWidth),
                            config.value<int>("canvas_height", kNominalHeight));
}

void FreePuzzleModule::refresh_panels() {
  if (!panel_) return;
  try {
    // Points into the model's layers and is used only within this call; adding, removing or
    // restoring layers could leave it dangling.
    PuzzleLayer* current = model_.selected();
    if (current) {
      panel_->show_transform(TransformView{current->id, current->position.x, current->position.y, current->rotation,
                                           current->scale, current->opacity, current->perspective_modified});
    } else {
      // No selection is passed on as an empty value, so the panel does not keep the numbers of the
      // layer selected before.
      panel_->show_transform(std::nullopt);
    }
    refresh_effect_panel();
    refresh_layer_list();
    panel_->show_layer_buttons(LayerButtonsView{current != nullptr, current ? current->visible : true,
                                                current ? current->locked : false, !model_.layers.empty(),
                                                model_.can_undo(), model_.can_redo()});
  } catch (const std::exception& e) {
    services::warning(std::string("刷新面板失败: ") + e.what(), kLogTag);
  }
}

void FreePuzzleModule::show_message(const std::string& title, const std::string& text, ui::MessageIcon icon) {
  (void)ui::dialog_service().show_message({title, text, icon, ""});
}

bool FreePuzzleModule::ask(const std::string& title, const std::string& text) {
  auto answer = ui::dialog_service().ask_yes_no({title, text, ui::MessageIcon::Question, ""});
  // A dialog that fails counts as no, so a caller that asks before deleting leaves the collage as
  // it is.
  return answer && answer.value();
}

}  // namespace kelvora::collage
