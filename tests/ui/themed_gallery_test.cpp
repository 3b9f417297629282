// Every themed widget in the light and the dark appearance: pixel facts read
// back from the screen, and screenshots kept in build/artifacts for a person.
#include <gtest/gtest.h>

#include "themed_fixture.hpp"
#include "ui/themed/themed.hpp"

namespace kelvora::testing {
namespace {

using namespace ui::themed;

// Builds one window holding the themed widgets, then switches its appearance and compares screen
// pixels with the colours the loaded theme names. The fixture puts the app's theme file over the
// built-in theme, and build() lays out a card with two columns, keeping pointers to the button and
// the image label. The test has to call build() first, because it reads those pointers after each
// switch. Expected colours are looked up in the theme for the current appearance, so a changed
// theme file needs no change here.
class ThemedGallery : public ThemedTest {
 protected:
  void SetUp() override {
    ThemedTest::SetUp();
    ASSERT_TRUE(load_color_theme_file(source_dir() / "ziyuan_wenjian" / "kelvora_green_theme.json"));
    // The base fixture made the root with a fixed blue. It takes the theme's light and dark pair
    // here, or the card's corners would show blue instead of the window colour the test expects.
    root_->configure({{"fg_color", theme_color("Window", "fg_color")}});
    tk().run({"wm", "geometry", ".", "760x560+0+0"});
  }
  void TearDown() override {
    // The theme is shared by the whole process, so the file's colours must not stay active for the
    // next test.
    set_default_color_theme("green");
    ThemedTest::TearDown();
  }

  // Builds the gallery; returns the card frame.
  Frame* build() {
    auto* card = root().add<Frame>({{"corner_radius", 12}, {"border_width", 1}, {"width", 720}, {"height", 520}});
    card->pack({"-padx", 20, "-pady", 20, "-fill", "both", "-expand", 1});
    card->propagate(false);
    auto* left = card->add<Frame>({{"fg_color", "transparent"}, {"corner_radius", 0}, {"width", 330}});
    left->place({"-x", 16, "-y", 16});
    auto row = [](Widget* w) { w->pack({"-anchor", "w", "-pady", 5, "-padx", 4}); };
    row(left->add<Label>({{"text", "图像创作与版权保护 \xF0\x9F\x8E\xA8"}, {"font", default_font(16, "bold")}}));
    button_ = left->add<Button>({{"text", "导出图像"}, {"width", 160}});
    row(button_);
    row(left->add<Button>({{"text", "已停用"}, {"state", "disabled"}}));
    auto* slider = left->add<Slider>({{"from_", 0}, {"to", 100}, {"number_of_steps", 10}, {"width", 260}});
    // With 10 steps over 0 to 100 each step is 10 wide, so 60 falls exactly on the sixth.
    slider->set(60);
    row(slider);
    auto* sw = left->add<Switch>({{"text", "实时预览"}});
    sw->select();
    row(sw);
    auto* cb = left->add<CheckBox>({{"text", "添加水印"}});
    cb->select();
    row(cb);
    // Both radio buttons share this variable. It holds "a", the value of the PNG button, so that
    // one is the selected one.
    tk().set_var("kv_gallery_radio", "a");
    row(left->add<RadioButton>({{"text", "PNG"}, {"value", "a"}, {"variable", "kv_gallery_radio"}}));
    row(left->add<RadioButton>({{"text", "JPEG"}, {"value", "b"}, {"variable", "kv_gallery_radio"}}));
    auto* pb = left->add<ProgressBar>({{"width", 260}});
    pb->set(0.7);
    row(pb);

    auto* right = card->add<Frame>({{"fg_color", "transparent"}, {"corner_radius", 0}, {"width", 330}});
    right->place({"-x", 370, "-y", 16});
    row(right->add<OptionMenu>({{"values", Value(std::vector<std::string>{"Lanczos", "双线性"})}, {"width", 200}}));
    row(right->add<ComboBox>({{"values", Value(std::vector<std::string>{"宋体", "黑体"})}, {"width", 200}}));
    row(right->add<Entry>({{"placeholder_text", "输入文字"}, {"width", 260}}));
    auto* tb = right->add<TextBox>({{"width", 300}, {"height", 90}});
    tb->insert("1.0", "多行文本 \xF0\x9F\x98\x80\nSecond line");
    row(tb);
    auto* sf = right->add<ScrollableFrame>({{"width", 300}, {"height", 110}});
    for (int i = 0; i < 6; ++i) sf->add<Label>({{"text", "条目 " + std::to_string(i + 1)}})->pack({"-anchor", "w"});
    row(sf);
    // Two plain colours, one per appearance. Enlarging 16 by 16 to 24 by 24 cannot change a
    // uniform picture, so the centre pixel stays exactly (255, 200, 0), #ffc800, or (0, 120, 255),
    // #0078ff.
    auto light = imaging::Image::create(imaging::Mode::RGBA, 16, 16, cv::Scalar(255, 200, 0, 255));
    auto dark = imaging::Image::create(imaging::Mode::RGBA, 16, 16, cv::Scalar(0, 120, 255, 255));
    image_label_ = right->add<Label>({{"text", ""}, {"image", ThemedImage::create(light, dark, 24, 24)},
                                      {"width", 24}, {"height", 24}});
    row(image_label_);
    // Layout and drawing have to be finished before the caller reads window ids or pixels.
    tk().update();
    return card;
  }

  // Null until build() has run.
  Button* button_ = nullptr;
  Label* image_label_ = nullptr;
};

TEST_F(ThemedGallery, EveryWidgetInLightAndDark) {
  Frame* card = build();
  // Kept for the comparison after the loop: a card that was destroyed and made anew would have
  // another window id.
  const std::string card_id = tk().run({"winfo", "id", card->path()});
  for (const char* mode : {"light", "dark"}) {
    SCOPED_TRACE(mode);
    ASSERT_TRUE(set_appearance_mode(mode));
    // Lets the redraws caused by the switch reach the screen before it is captured.
    tk().update();
    const Appearance a = appearance();
    const std::string window_bg = theme_color("Window", "fg_color").pick(a);
    const std::string card_fill = theme_color("Frame", "fg_color").pick(a);

    auto shot = capture(".");
    keep(shot, std::string("themed_gallery_") + mode + ".png");

    // The card's corner shows the window behind it, its centre the fill.
    auto c = capture(card->path());
    // Theme files may write colours in capitals while the pixels are compared in lower case:
    // "#E3E7EC" becomes "#e3e7ec". The cast to unsigned char is needed because std::tolower is
    // undefined for negative values.
    auto lower = [](std::string s) {
      for (auto& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      return s;
    };
    // With a corner radius of 12 the outermost pixel lies outside the rounded shape.
    EXPECT_EQ(pixel_hex(c, 0, 0), lower(window_bg));
    EXPECT_EQ(pixel_hex(c, c.width() - 1, c.height() - 1), lower(window_bg));
    // The left column spans x 16 to 346 and the right one starts at 370, so x 350 falls in the gap
    // between them. Eight pixels above the bottom is also clear of the border, which is 1 wide.
    EXPECT_EQ(pixel_hex(c, 350, c.height() - 8), lower(card_fill));

    // Hover on the button and back.
    const std::string fill = lower(theme_color("Button", "fg_color").pick(a));
    const std::string hover = lower(theme_color("Button", "hover_color").pick(a));
    EXPECT_EQ(pixel_hex(capture(button_->path()), 8, 14), fill);
    // Generated events stand in for the mouse. The same pixel is read before, during and after the
    // hover, so a colour that sticks after leaving is noticed too.
    tk().run({"event", "generate", button_->path(), "<Enter>", "-x", 3, "-y", 3});
    EXPECT_EQ(pixel_hex(capture(button_->path()), 8, 14), hover);
    tk().run({"event", "generate", button_->path(), "<Leave>"});
    EXPECT_EQ(pixel_hex(capture(button_->path()), 8, 14), fill);

    // The image shows the variant of the appearance.
    auto img = capture(image_label_->path());
    EXPECT_EQ(pixel_hex(img, img.width() / 2, img.height() / 2), a == Appearance::Dark ? "#0078ff" : "#ffc800");
  }
  // Switched in place: the same Tk window all along.
  EXPECT_EQ(tk().run({"winfo", "id", card->path()}), card_id);
}

}  // namespace
}  // namespace kelvora::testing
