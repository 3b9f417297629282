// The help entries of the sidebar: the tutorial page, the usage notice, the
// partner information, the about page, the maker's web site, the contact
// images and the screen recorder window.
#include <filesystem>

#include "imaging/convert.hpp"
#include "imaging/resample.hpp"
#include "platform/version.hpp"
#include "services/threads/async_processor.hpp"
#include "services/threads/call_marshaller.hpp"
#include "services/settings/data_paths.hpp"
#include "imaging/image_limits.hpp"
#include "services/logging/logger.hpp"
#include "services/startup/startup_sequence.hpp"
#include "services/ui/theme_colors.hpp"
#include "services/appearance/ui_theme.hpp"
#include "services/net/url_policy.hpp"
#include "services/settings/user_config.hpp"
#include "shell/announce_bar.hpp"
#include "shell/main_window.hpp"
#include "shell/shell_rules.hpp"
#include "ui/themed/theme.hpp"
#include "ui/themed/emoji.hpp"

namespace kelvora::shell {

namespace th = ui::themed;
namespace tok = services::ui_theme;
namespace fs = std::filesystem;
using ui::tk::Word;

namespace {
constexpr const char* kTag = "主窗口";
// A two-element list gives the two sides of -padx or -pady different margins: pads(6, 2) as -pady
// is 6 above and 2 below.
Word pads(int a, int b) { return Word::list({std::to_string(a), std::to_string(b)}); }

// A missing key, a value that is not a string and a failed read all come back as "", which the
// help entries treat as "not configured".
std::string setting_text(std::string_view key) {
  try {
    auto v = services::get_user_config_value(key);
    if (v && v->is_string()) return v->get<std::string>();
  } catch (...) {
  }
  return "";
}

// Runs `work` on a joinable background thread under `id`; its result reaches
// the UI thread through the window's call queue, and does nothing once the
// window is gone.
void run_in_background(const std::string& id, std::function<void()> work) {
  // The stop event is not handed on, so `work` gets no request to end early. It runs off the UI
  // thread and must reach widgets only through calls posted to the queue.
  services::background_manager().start_background_task(
      id, [work = std::move(work)](const services::StopEvent&) { work(); });
}
}  // namespace

// Takes a copy of the four settings at the time of the call; a later change in the configuration
// does not reach an object already returned.
HelpSettings HelpSettings::from_user_config() {
  HelpSettings s;
  s.qq = setting_text("contact_qq");
  s.wechat = setting_text("contact_wechat");
  s.tutorial_url = setting_text("tutorial_url");
  s.official_site_url = setting_text("official_site_url");
  return s;
}

// ---- stand-ins for the updates-and-feedback side ----

void UpdateServices::render_about_version_section(MainWindow&, ui::themed::Widget& body) {
  body.add<th::Label>({{"text", "版本状态"}, {"font", th::default_font(14, "bold")}, {"anchor", "w"}})
      ->pack({"-fill", "x", "-padx", 8, "-pady", pads(6, 2)});
  body.add<th::Label>({{"text", "点击右下角'检查更新'获取最新版本信息"},
                       {"font", th::default_font(12)},
                       {"text_color", tok::themed(tok::TEXT_MUTED)},
                       {"anchor", "w"},
                       {"justify", "left"},
                       {"wraplength", 480}})
      ->pack({"-fill", "x", "-padx", 8, "-pady", 2});
}

void UpdateServices::about_check_version_update(MainWindow& window) {
  window.show_message("检查更新", "当前版本暂不支持在线检查更新，请前往官网查看最新版本。", "info");
}

void UpdateServices::about_open_download_url(MainWindow& window) {
  window.show_message("暂无下载地址", "当前没有可用的新版本下载地址，请先检查更新或前往官网查看。", "info");
}

void UpdateServices::open_feedback_dialog(MainWindow& window) {
  window.open_unified_dialog("意见反馈", [](th::Widget& body) {
    body.add<th::Label>({{"text", "意见反馈功能暂未开放。"}, {"font", th::default_font(13)}, {"anchor", "w"}})
        ->pack({"-fill", "x", "-padx", 8, "-pady", 8});
  });
}

void UpdateServices::build_announce_strip(MainWindow& window, const std::string& container) {
  auto& tk = window.tk();
  // In the strip's colours, which follow the appearance (the emoji's
  // picture keeps the background it was made on).
  const std::string strip_bg = th::resolve(kAnnounceBackground);
  // The container must exist already, since the label is created as its child by path. The colours
  // go in as resolved values because this is a plain Tk label, not a themed widget.
  ui::tk::Words fallback = {"label", container + ".fallback", "-background", strip_bg, "-foreground",
                            th::resolve(kAnnounceText), "-anchor", "w"};
  th::emoji::add_text_options(tk, fallback, "📢 暂无公告", "TkDefaultFont", strip_bg);
  tk.call(fallback);
  // Registered by path after the label exists. Without this the label would keep the colours
  // resolved above when the appearance changes.
  th::register_plain_color(tk, container + ".fallback", "-background", kAnnounceBackground);
  th::register_plain_color(tk, container + ".fallback", "-foreground", kAnnounceText);
  // -rely 0.5 with anchor "w" centres the label vertically, starting 10 px from the container's
  // left edge.
  tk.call({"place", container + ".fallback", "-x", 10, "-rely", 0.5, "-anchor", "w"});
}

// These three have empty bodies, so a caller can invoke them without first asking whether there is
// anything to do.
void UpdateServices::attach_about_update_badge(MainWindow&, ui::themed::Button&) {}
void UpdateServices::about_page_opened(MainWindow&) {}
void UpdateServices::main_interface_shown(MainWindow&) {}

std::shared_ptr<BrowserOpener> MainWindow::browser_opener() const {
  return opt_.browser ? opt_.browser : default_browser_opener();
}

// Creates the default object on first use and keeps it in opt_, so later calls share the same
// instance. Callers can rely on a non-null result.
std::shared_ptr<UpdateServices> MainWindow::update_services() {
  if (!opt_.updates) opt_.updates = std::make_shared<UpdateServices>();
  return opt_.updates;
}

// Building the dialog may throw; the exception ends here as an error message instead of travelling
// on into the caller.
void MainWindow::open_feedback_dialog() {
  try {
    update_services()->open_feedback_dialog(*this);
  } catch (const std::exception& e) {
    show_message("弹窗错误", std::string("创建弹窗失败: ") + e.what(), "error");
  }
}

// ---- links ----

std::string MainWindow::contact_line(const std::string& prefix) const {
  // With qq "123" and wechat "abc" the result is the prefix plus "QQ 123 / 微信 abc". The separator
  // appears only when both are set, and with neither the prefix is followed by "暂未提供".
  const auto& h = opt_.help;
  if (h.qq.empty() && h.wechat.empty()) return prefix + "暂未提供";
  std::string s = prefix;
  if (!h.qq.empty()) s += "QQ " + h.qq;
  if (!h.qq.empty() && !h.wechat.empty()) s += " / ";
  if (!h.wechat.empty()) s += "微信 " + h.wechat;
  return s;
}

// Checks the address on the calling thread, opens the browser on a background thread, and posts
// the outcome back to the UI thread. If the browser does not open, the link goes to the clipboard
// so that the user can still reach the page.
void MainWindow::open_tutorial_video() {
  const std::string url = opt_.help.tutorial_url;
  if (url.empty()) {
    update_status("未配置使用教程地址");
    return;
  }
  // The check comes before the background task starts, so a refused address never gets to the
  // browser.
  if (!services::is_allowed_network_url(url)) {
    services::warning("教程链接未通过地址检查，已拒绝打开", kTag);
    update_status("❌ 教程链接不安全，已拒绝打开");
    return;
  }
  auto browser = opt_.browser ? opt_.browser : default_browser_opener();
  auto calls = thread_calls_;
  // The task holds the window weakly and the call queue by its own copy. It therefore does not
  // keep a closed window alive, and the posted functions must lock `self` before they use it.
  std::weak_ptr<MainWindow> self = weak_from_this();
  run_in_background("open_tutorial_video", [browser, calls, self, url] {
    const Status st = browser->open(url);
    if (st) {
      calls->post([self] {
        if (auto w = self.lock()) w->show_status_message("🎥 已在浏览器中打开使用教程");
      }, 0);
      return;
    }
    // The message is copied into the closure because `st` is gone by the time the UI thread runs
    // it.
    calls->post([self, url, msg = st.message] {
      auto w = self.lock();
      if (!w) return;
      w->say("打开使用教程失败: " + msg);
      w->show_status_message("❌ 无法打开浏览器，请手动访问使用教程页面", "error");
      auto r = w->tk().call({"clipboard", "clear"});
      // "--" ends the options, so the address is taken as data whatever it starts with. The append
      // is tried only after a successful clear, and `r` then holds the first error for the report
      // below.
      if (r) r = w->tk().call({"clipboard", "append", "--", url});
      if (!r) {
        w->say("复制链接失败: " + r.error());
        w->update_status("❌ 无法打开浏览器，请手动访问使用教程页面");
        return;
      }
      w->show_status_message("📋 教程链接已复制到剪贴板");
      // The user sees this one: the browser did not start.
      w->update_status("📋 无法打开浏览器，教程链接已复制到剪贴板");
    }, 0);
  });
  // Set while the task may still be running; the posted result replaces it later, because the
  // queue is served on this same UI thread.
  show_status_message("🔗 正在打开使用教程...");
}

// Follows the same path as the tutorial link but reports less: a successful start shows nothing,
// and a failure is only passed to say(), with no copy to the clipboard.
void MainWindow::open_official_site() {
  const std::string url = opt_.help.official_site_url;
  if (url.empty()) {
    update_status("未配置官网地址");
    return;
  }
  if (!services::is_allowed_network_url(url)) {
    update_status("❌ 官网链接不安全，已拒绝打开");
    return;
  }
  auto browser = opt_.browser ? opt_.browser : default_browser_opener();
  auto calls = thread_calls_;
  std::weak_ptr<MainWindow> self = weak_from_this();
  run_in_background("open_official_site", [browser, calls, self, url] {
    const Status st = browser->open(url);
    if (!st)
      calls->post([self, msg = st.message] {
        if (auto w = self.lock()) w->say("打开官网失败: " + msg);
      }, 0);
  });
}

// ---- contact images ----

std::shared_ptr<const ui::themed::ThemedImage> MainWindow::load_qr_image(const std::string& name,
                                                                         std::pair<int, int> size) {
  // The size is part of the key, so one picture at 120 x 120 and at another size are two entries.
  // The name is used as given, before lowering: "QQ" and "qq" find the same files but are cached
  // apart. Failures are not cached, so the next call searches again.
  const auto key = std::make_pair(name, size);
  if (auto it = qr_cache_.find(key); it != qr_cache_.end()) return it->second;
  std::string lower = name;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  std::vector<std::string> candidates;
  // Spellings are listed one by one because file names can be case-sensitive. Earlier names win
  // within a folder; an unknown name is tried exactly as passed.
  if (lower == "qq")
    candidates = {"QQ.png", "qq.png"};
  else if (lower == "wx")
    candidates = {"wx.png", "WX.png", "wechat.png", "WeChat.png"};
  else
    candidates = {name};
  // Packaged: only the program's own resource folder; a source run also
  // looks in the working folder and beside the program.
  std::vector<fs::path> folders;
  // Keeps the first occurrence of each folder, so a working folder that is also the program folder
  // is searched once. A path that cannot be made absolute is left out.
  auto add = [&](const fs::path& p) {
    std::error_code ec;
    fs::path a = fs::absolute(p, ec);
    if (ec) return;
    if (std::find(folders.begin(), folders.end(), a) == folders.end()) folders.push_back(a);
  };
  if (services::is_packaged_build()) {
    const fs::path base = services::resource_base_dir();
    add(base / "ziyuan_wenjian");
    add(base / "资源文件");
    add(base);
  } else {
    std::error_code ec;
    const fs::path cwd = fs::current_path(ec);
    add(cwd / "ziyuan_wenjian");
    add(cwd / "资源文件");
    add(cwd);
    const fs::path root = services::program_root_dir();
    add(root / "ziyuan_wenjian");
    add(root / "资源文件");
    add(root);
  }
  fs::path found;
  // Folders are the outer loop, so their order outranks the order of names: "WeChat.png" in the
  // first folder is taken before "wx.png" in the second. The inner break leaves only the name
  // loop, hence the second test after it.
  for (const auto& f : folders) {
    for (const auto& c : candidates) {
      std::error_code ec;
      // The error_code form makes a file that cannot be queried count as not found instead of
      // ending the search with an exception.
      if (fs::is_regular_file(f / c, ec)) {
        found = f / c;
        break;
      }
    }
    if (!found.empty()) break;
  }
  if (found.empty()) {
    std::string msg = "未找到二维码资源: " + name + "，已搜索目录: ";
    // Names at most four folders, though a source run can have searched six.
    for (size_t i = 0; i < folders.size() && i < 4; ++i) msg += (i ? ", " : "") + folders[i].string();
    say(msg + " ...");
    return nullptr;
  }
  try {
    auto opened = imaging::safe_open_image(found);
    // Turned into an exception so that a file that does not open and a failed conversion end in
    // the same handler, with a message and a null result. The cache is written only after every
    // step has succeeded.
    if (!opened.image) throw std::runtime_error(opened.detail);
    // Converted before scaling because Lanczos blends neighbouring pixels, which needs real colour
    // channels. The resize goes to exactly the given size, so a picture that is not square would
    // be stretched by a square request.
    auto rgba = imaging::convert(*opened.image, imaging::Mode::RGBA);
    auto scaled = imaging::resize(rgba, size.first, size.second, imaging::Filter::Lanczos);
    auto img = th::ThemedImage::create(std::move(scaled), {}, size.first, size.second);
    qr_cache_[key] = img;
    return img;
  } catch (const std::exception& e) {
    say("加载二维码失败: " + name + ", " + e.what());
    return nullptr;
  }
}

// Shows a column for each contact that has both a setting and a picture. A missing picture drops
// only its own column; with none left, the transparent frame stays empty.
void MainWindow::add_contact_qr_images(ui::themed::Widget& parent) {
  auto* frame = parent.add<th::Frame>({{"fg_color", "transparent"}});
  frame->pack({"-anchor", "w"});
  struct Entry {
    const char* name;
    std::string caption;
    std::string value;
    Word padx;
  };
  // The 20 px on the right of the first column is the gap between the two pictures.
  const Entry entries[] = {{"qq", "QQ：", opt_.help.qq, pads(0, 20)}, {"wx", "微信：", opt_.help.wechat, Word(0)}};
  for (const auto& e : entries) {
    if (e.value.empty()) continue;  // nothing to show without the setting
    auto img = load_qr_image(e.name, {120, 120});
    if (!img) continue;
    auto* col = frame->add<th::Frame>({{"fg_color", "transparent"}});
    col->pack({"-side", "left", "-padx", e.padx});
    col->add<th::Label>({{"text", ""}, {"image", img}})->pack();
    col->add<th::Label>({{"text", e.caption + e.value}, {"font", th::default_font(12)}})->pack({"-pady", pads(4, 0)});
  }
}

// ---- dialogs of the help entries ----

void MainWindow::open_usage_notice() {
  // The texts are built inside the callback, so the contact line reflects opt_.help at the time
  // the body is filled. The order of the table is the order on the page.
  open_unified_dialog(
      "软件使用须知与法律声明",
      [this](th::Widget& body) {
        struct Section {
          std::string title;
          int size;
          std::string weight;
          th::Color color;
          std::vector<std::string> items;
        };
        const th::Color danger("#8C3830", "#C0574D");
        const std::vector<Section> sections = {
            {"Kelvora 软件使用须知与法律声明", 16, "bold", th::Color("#1f2937", "#f9fafb"), {}},
            {"一、法律免责声明", 13, "bold", danger,
             {"1. 本软件按现状提供，开发者不对使用本软件造成的任何直接或间接损失承担责任。",
              "2. 用户应自行判断处理结果是否适合其用途，并自行承担使用风险。",
              "3. 任何人利用本软件从事违法活动，其法律责任由行为人自行承担，与开发者无关。",
              "4. 开发者不对因第三方软件、系统环境或硬件故障导致的问题承担责任。"}},
            {"二、使用限制与禁止行为", 13, "normal", tok::themed(tok::DANGER),
             {"1. 禁止利用本软件制作、传播违反法律法规的内容。",
              "2. 禁止利用本软件侵犯他人的著作权、肖像权、隐私权等合法权益。",
              "3. 禁止利用本软件伪造、变造证件、票据或其他具有法律效力的文件。",
              "4. 禁止利用本软件从事欺诈、赌博、色情等违法违规活动。",
              "5. 禁止对本软件进行反向工程、破解或二次分发。"}},
            {"三、知识产权保护", 13, "normal", tok::themed(tok::TEXT),
             {"1. 本软件的著作权及相关知识产权归开发者所有。",
              "2. 未经许可，不得复制、修改、出租或出售本软件的全部或部分内容。",
              "3. 软件界面、图标、文档等资料受著作权法保护。",
              "4. 用户使用本软件创作的作品，其权利归属依法律规定确定。",
              "5. 用户应确保所处理的素材拥有合法的使用授权。"}},
            {"四、数据安全与隐私保护", 13, "normal", tok::themed(tok::PRIMARY),
             {"1. 本软件的图像处理全部在本地完成，图片不会被上传到服务器。",
              "2. 本软件不收集用户的个人身份信息。",
              "3. 用户设置仅保存在本机的配置文件中。",
              "4. 意见反馈等功能仅在用户主动提交时发送用户填写的内容。",
              "5. 请用户妥善保管本机上的作品与数据。"}},
            {"五、服务条款与技术支持", 13, "normal", th::Color("#10B981", "#34D399"),
             {"1. 开发者将尽力维护软件的正常运行，但不保证软件没有任何错误。",
              "2. 开发者有权在不另行通知的情况下更新或调整软件功能。",
              "3. 技术支持通过下方联系方式提供，响应时间视具体情况而定。",
              "4. 软件更新可能改变部分功能或界面，请以最新版本为准。",
              "5. 继续使用本软件即表示接受更新后的条款。"}},
            {"六、违规处理与法律适用", 13, "normal", danger,
             {"1. 发现违规使用行为的，开发者有权停止提供服务。",
              "2. 违规行为造成损失的，开发者保留依法追究责任的权利。",
              "3. 本声明的解释与适用以中华人民共和国法律为准。",
              "4. 因本声明产生的争议，双方应友好协商解决。"}},
            {"重要提醒", 13, "bold", danger,
             {"使用本软件即表示您已阅读、理解并同意上述全部条款。", contact_line(),
              "如发现违规使用行为，欢迎通过上述联系方式举报。"}},
        };
        // Each section becomes a heading and one label per item; a section with an empty list,
        // like the first, is a heading alone. The wrap lengths go with the margins: 720 + 2 * 8 =
        // 736 and 680 + 2 * 16 = 712, both under the 800 given to the dialog. Change them
        // together.
        for (const auto& s : sections) {
          body.add<th::Label>({{"text", s.title},
                               {"font", th::default_font(s.size, s.weight)},
                               {"text_color", s.color},
                               {"anchor", "w"},
                               {"justify", "left"},
                               {"wraplength", 720}})
              ->pack({"-fill", "x", "-padx", 8, "-pady", pads(12, 6)});
          for (const auto& item : s.items)
            body.add<th::Label>({{"text", item},
                                 {"font", th::default_font(12)},
                                 {"anchor", "w"},
                                 {"justify", "left"},
                                 {"wraplength", 680}})
                ->pack({"-fill", "x", "-padx", 16, "-pady", 2});
        }
      },
      {}, 800, 600);
}

void MainWindow::open_agent_info() {
  open_unified_dialog("招代理信息", [this](th::Widget& body) {
    body.add<th::Label>({{"text", "合作与招代理"}, {"font", th::default_font(15, "bold")}, {"anchor", "w"}})
        ->pack({"-anchor", "w", "-padx", 8, "-pady", pads(4, 8)});
    // The verification hint is added only when there is a contact to send it to; otherwise it
    // would follow the "暂未提供" text.
    const std::string with_code =
        (opt_.help.qq.empty() && opt_.help.wechat.empty()) ? contact_line() : contact_line() + "（验证：合作）";
    for (const std::string& line : {std::string("欢迎有资源的伙伴加入代理合作："),
                                    std::string("- 提供渠道推广、社群运营、内容制作等合作方式；"),
                                    std::string("- 享受灵活结算与专属支持；"),
                                    std::string("- 了解代理政策与返利比例请添加下方联系方式咨询。"), with_code})
      body.add<th::Label>({{"text", line},
                           {"font", th::default_font(13)},
                           {"anchor", "w"},
                           {"justify", "left"},
                           {"wraplength", 480}})
          ->pack({"-fill", "x", "-padx", 8, "-pady", 4});
    auto* images = body.add<th::Frame>({{"fg_color", "transparent"}});
    images->pack({"-fill", "x", "-padx", 8, "-pady", pads(8, 4)});
    add_contact_qr_images(*images);
    // The contact line is repeated without the hint below the pictures, so it is readable there
    // even when no picture could be loaded.
    body.add<th::Label>({{"text", contact_line()},
                         {"font", th::default_font(13)},
                         {"anchor", "w"},
                         {"justify", "left"},
                         {"wraplength", 480}})
        ->pack({"-fill", "x", "-padx", 8, "-pady", pads(4, 6)});
  });
}

// The buttons and the body share one `updates` object, captured by value, so it lives as long as
// any of these callbacks does.
void MainWindow::open_about_dialog() {
  auto updates = update_services();
  std::vector<DialogButton> buttons;
  buttons.push_back({"检查更新", [this, updates] { updates->about_check_version_update(*this); }, tok::themed(tok::PRIMARY),
                     tok::themed(tok::PRIMARY_HOVER), "_about_check_update_button"});
  buttons.push_back({"下载新版", [this, updates] { updates->about_open_download_url(*this); },
                     th::Color("#10B981", "#059669"), th::Color("#059669", "#047857"), "_about_download_button"});
  buttons.push_back(
      {"官方网站", [this] { open_official_site(); }, tok::themed(tok::INFO), tok::themed(tok::INFO_HOVER), "_about_official_site_button"});
  open_unified_dialog(
      "关于 / 升级",
      [this, updates](th::Widget& body) {
        body.add<th::Label>({{"text", std::string(APP_NAME)}, {"font", th::default_font(16, "bold")}, {"anchor", "w"}})
            ->pack({"-anchor", "w", "-padx", 8, "-pady", pads(4, 6)});
        std::string version_text;
        try {
          version_text = "图像创作与版权保护工具 " + std::string(DISPLAY_VERSION);
        } catch (...) {
          version_text = "版本信息：未知版本";
        }
        body.add<th::Label>(
                {{"text", version_text}, {"font", th::default_font(13)}, {"anchor", "w"}, {"wraplength", 480}})
            ->pack({"-anchor", "w", "-padx", 8});
        // This section is left to the update services, which add their own widgets to `body`.
        // Packing follows call order, so it lands between the version line and the contact
        // pictures.
        updates->render_about_version_section(*this, body);
        // An empty label of height 8 serves as a spacer.
        body.add<th::Label>({{"text", ""}, {"height", 8}})->pack();
        auto* images = body.add<th::Frame>({{"fg_color", "transparent"}});
        images->pack({"-fill", "x", "-padx", 8, "-pady", pads(6, 2)});
        add_contact_qr_images(*images);
        body.add<th::Label>({{"text", contact_line()},
                             {"font", th::default_font(13)},
                             {"anchor", "w"},
                             {"wraplength", 480}})
            ->pack({"-anchor", "w", "-padx", 8, "-pady", 2});
        body.add<th::Label>({{"text", "说明：本软件可能被部分杀软误报，请加入白名单。"},
                             {"font", th::default_font(12)},
                             {"text_color", th::Color("gray40", "gray60")},
                             {"anchor", "w"},
                             {"wraplength", 480}})
            ->pack({"-anchor", "w", "-padx", 8, "-pady", 2});
      },
      buttons);
  // Runs once open_unified_dialog has returned. An exception from this hook is dropped, so it
  // cannot turn an opened page into a failure.
  try {
    updates->about_page_opened(*this);
  } catch (...) {
  }
}

// ---- screen recorder ----

void MainWindow::open_gif_recorder() {
  // Moves the recorder to a spot worked out from the main window's position and size. A window
  // closed in the meantime is skipped, and any failure, such as a reply std::stoi cannot read,
  // leaves the recorder where it is.
  auto place_recorder = [this](const std::string& rec) {
    try {
      if (tk_.run({"winfo", "exists", rec}) != "1") return;
      // Lets Tk finish pending layout first, so the sizes read below are current.
      tk_.update_idletasks();
      auto num = [&](std::initializer_list<Word> w) { return std::stoi(tk_.run(w)); };
      const int mx = num({"winfo", "rootx", "."}), my = num({"winfo", "rooty", "."});
      const int mw = num({"winfo", "width", "."}), mh = num({"winfo", "height", "."});
      int rw = num({"winfo", "width", rec}), rh = num({"winfo", "height", rec});
      // Tk reports 1 for a window not laid out yet. The requested size then stands in, with a
      // minimum of 360 x 520: a request of 300 x 600 counts as 360 x 600.
      if (rw <= 1) rw = std::max(360, num({"winfo", "reqwidth", rec}));
      if (rh <= 1) rh = std::max(520, num({"winfo", "reqheight", rec}));
      const auto [x, y] = recorder_position(mx, my, mw, mh, rw, rh);
      // A geometry of only "+x+y" moves the window and leaves its size alone.
      tk_.run({"wm", "geometry", rec, "+" + std::to_string(x) + "+" + std::to_string(y)});
    } catch (...) {
    }
  };
  try {
    // The stored path is not enough, since the window may have been closed after it was saved; Tk
    // is asked whether it still exists. If so, it is brought forward and no second recorder is
    // made.
    if (!gif_recorder_window_.empty() && tk_.run({"winfo", "exists", gif_recorder_window_}) == "1") {
      tk_.call({"raise", gif_recorder_window_});
      tk_.call({"focus", "-force", gif_recorder_window_});
      show_status_message("🎬 GIF录制窗口已打开");
      return;
    }
    std::string rec;
    if (opt_.open_recorder_window) {
      rec = opt_.open_recorder_window(*this);
    } else {
      // A copy, because it is moved into create() below; opt_.recorder_window stays intact for the
      // next click. Without a dialog provider of its own, the recorder uses this window's.
      gif_recorder::GifRecorderWindowOptions options = opt_.recorder_window;
      if (!options.dialogs) options.dialogs = [this]() -> ui::DialogService& { return dialogs(); };
      // The window of an earlier click is gone: its object goes with the new one.
      gif_recorder_.reset();
      // The reset above has to come before this call: a plain assignment would build the new
      // recorder while the old object was still alive.
      gif_recorder_ = gif_recorder::GifRecorderWindow::create(*root_, std::move(options));
      rec = gif_recorder_->path();
      set_child_window_icon(rec);
    }
    // Stored only once the window has been made. If creation throws, the old path remains, its
    // window fails the exists test, and the next click tries again.
    gif_recorder_window_ = rec;
    tk_.call({"raise", rec});
    tk_.call({"focus", "-force", rec});
    tk_.call({"wm", "attributes", rec, "-topmost", 1});
    place_recorder(rec);
    after(120, [place_recorder, rec] { place_recorder(rec); });
    show_status_message("🎬 GIF录制窗口已打开");
    services::log_user_action("打开GIF录制窗口", "用户点击录制GIF按钮");
    services::info("GIF录制窗口已打开", kTag);
  } catch (const services::ComponentMissing& e) {
    // Handlers are tried in order, so this one must stay ahead of the std::exception handler for a
    // missing component to get the text about dependencies rather than the general error.
    services::error(std::string("导入GIF录制模块失败: ") + e.what(), "MainWindow");
    show_status_message("❌ GIF录制功能不可用");
    show_message("GIF录制功能不可用",
                 std::string("GIF录制功能不可用，请安装必要的依赖库\n\n错误详情: ") + e.what() +
                     "\n\n请确认屏幕截取与GIF编码所需的系统库已安装，然后重新启动程序。",
                 "error");
  } catch (const std::exception& e) {
    services::error(std::string("打开GIF录制窗口失败: ") + e.what(), kTag);
    show_status_message("❌ 打开GIF录制窗口失败");
    show_message("错误", std::string("打开GIF录制窗口失败: ") + e.what(), "error");
  }
}

}  // namespace kelvora::shell
