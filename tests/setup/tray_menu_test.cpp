// The tray menu's model, its click handler and the re-labelling, with a stand-in tray.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/foundation/events.h"
#include "app/foundation/settings_file.h"
#include "app/foundation/settings_live.h"
#include "app/foundation/translate.h"
#include "app/island/island.h"
#include "app/shell/shell_ports.h"
#include "app/shell/tray.h"
#include "app/shell/updater.h"
#include "tests/support/recording_emitter.h"
#include "tests/support/temp_env.h"

using platform::TrayEntry;

namespace {

class StandInTray final : public platform::Tray {
 public:
  std::vector<std::pair<std::string, std::string>> labels;
  std::vector<platform::TrayImage> images;
  std::expected<void, std::string> set_label(std::string_view id, std::string_view text) override {
    labels.emplace_back(id, text);
    return {};
  }
  std::expected<void, std::string> set_image(const platform::TrayImage& image) override {
    images.push_back(image);
    return {};
  }
  bool shown() const override { return true; }
};

std::string describe(const TrayEntry& e) {
  switch (e.kind) {
    case TrayEntry::Kind::separator:
      return "---";
    case TrayEntry::Kind::submenu: {
      std::string out = e.label + " [";
      for (const auto& c : e.entries) out += describe(c) + "; ";
      return out + "]";
    }
    case TrayEntry::Kind::item:
    default:
      return e.id + "=" + e.label;
  }
}

std::vector<std::string> describe(const std::vector<TrayEntry>& menu) {
  std::vector<std::string> out;
  for (const auto& e : menu) out.push_back(describe(e));
  return out;
}

const std::string kPosition =
    "Posição [side-reset=Voltar ao padrão; ---; side-left=Em cima, à esquerda; side-center=Em cima, no centro; "
    "side-right=Em cima, à direita; side-edge-left=Lateral esquerda; side-edge-right=Lateral direita; ]";

class TrayMenu : public ::testing::Test {
 protected:
  void SetUp() override {
    set_event_emitter(emitter);
    install_live_settings(Settings{});
    ShellPorts& ports = shell_ports();
    ports.exit_loop = [this](int code) { calls.push_back("exit " + std::to_string(code)); };
    ports.show_hub = [this](std::string_view page) { calls.push_back("hub " + std::string(page)); };
  }
  void TearDown() override {
    shell_ports() = ShellPorts{};
    set_event_emitter(nullptr);
    close_tray();
    set_ui_language("en");
  }

  test::TempEnv env;
  std::shared_ptr<test::RecordingEmitter> emitter = std::make_shared<test::RecordingEmitter>();
  std::vector<std::string> calls;
};

TEST_F(TrayMenu, ModelInEnglishAndInFrenchWithThePositionSubmenuAlwaysPortuguese) {
  set_ui_language("en");
  EXPECT_EQ(describe(tray_menu_model()),
            (std::vector<std::string>{"open=Open Nubix", "pair=Pair iPhone", "recap=Weekly recap", "---",
                                      "wardrobe=Wardrobe…", "settings=Settings…", "accounts=Accounts…", kPosition,
                                      "pause=Pause", "---", "quit=Quit"}));
  set_ui_language("fr");
  const auto french = describe(tray_menu_model());
  EXPECT_EQ(french.front(), "open=" + translate("Open Nubix"));
  EXPECT_EQ(french.front(), "open=Ouvrir Nubix");
  EXPECT_EQ(french.back(), "quit=Quitter");
  EXPECT_EQ(french[7], kPosition);
}

TEST_F(TrayMenu, ClicksByItem) {
  struct Case {
    std::string id;
    std::vector<std::string> calls;
  } cases[] = {
      {"open", {"hub "}},         {"pair", {"hub phone"}}, {"settings", {"hub general"}},
      {"accounts", {"hub accounts"}}, {"quit", {"exit 0"}},
  };
  for (const auto& c : cases) {
    calls.clear();
    on_tray_menu(c.id);
    EXPECT_EQ(calls, c.calls) << c.id;
  }
  EXPECT_TRUE(emitter->events().empty());
}

TEST_F(TrayMenu, IslandItemsAndUnknownIdsGoToTheIslandAsTray) {
  for (const char* id : {"recap", "wardrobe", "pause", "update", "Quit", "side-top"}) on_tray_menu(id);
  std::vector<std::string> sent;
  for (const auto& e : emitter->events()) {
    EXPECT_EQ(e.label, "island");
    EXPECT_EQ(e.event, "tray");
    sent.push_back(e.payload.get<std::string>());
  }
  EXPECT_EQ(sent, (std::vector<std::string>{"recap", "wardrobe", "pause", "update", "Quit", "side-top"}));
  EXPECT_TRUE(calls.empty());
}

TEST_F(TrayMenu, PositionItemsMoveTheIslandAndSaveTheSide) {
  struct Case {
    std::string id, side;
  } cases[] = {{"side-left", "left"},         {"side-right", "right"},          {"side-edge-left", "edge-left"},
               {"side-edge-right", "edge-right"}, {"side-center", "center"},   {"side-left", "left"},
               {"side-reset", "center"}};
  for (const auto& c : cases) {
    on_tray_menu(c.id);
    EXPECT_EQ(settings_snapshot().side, c.side) << c.id;
    EXPECT_EQ(Json::parse(test::read_file(settings_path())).at("side"), c.side) << c.id;
    EXPECT_EQ(island_state().placement.current_side(), parse_island_side(c.side)) << c.id;
  }
  EXPECT_EQ(emitter->named("settings-changed").size(), std::size(cases));
}

TEST_F(TrayMenu, RelabelTranslatesTheEightItemsAgain) {
  auto tray = std::make_unique<StandInTray>();
  StandInTray* seen = tray.get();
  relabel_tray();  // without a tray: nothing to do
  adopt_tray(std::move(tray));
  set_ui_language("de");
  relabel_tray();
  ASSERT_EQ(seen->labels.size(), 8u);
  for (size_t i = 0; i < tray_items.size(); ++i) {
    EXPECT_EQ(seen->labels[i].first, tray_items[i].id);
    EXPECT_EQ(seen->labels[i].second, translate(tray_items[i].english));
  }
  EXPECT_EQ(seen->labels.back().second, "Beenden");
}

TEST_F(TrayMenu, UpdateHintTintsTheApplicationIconWithoutAccumulating) {
  const platform::TrayImage icon{2, 1, {250, 250, 250, 255, 10, 20, 30, 128}};
  tray_update_hint_with(icon, true);  // no tray yet: nothing
  auto tray = std::make_unique<StandInTray>();
  StandInTray* seen = tray.get();
  adopt_tray(std::move(tray));
  tray_update_hint_with(std::nullopt, true);  // no application icon: nothing
  EXPECT_TRUE(seen->images.empty());

  tray_update_hint_with(icon, true);
  tray_update_hint_with(icon, true);
  tray_update_hint_with(icon, false);
  ASSERT_EQ(seen->images.size(), 3u);
  EXPECT_EQ(seen->images[0].rgba, tint_update_icon(icon.rgba));
  EXPECT_EQ(seen->images[1].rgba, seen->images[0].rgba);
  EXPECT_NE(seen->images[0].rgba, icon.rgba);
  EXPECT_EQ(seen->images[2].rgba, icon.rgba);
  EXPECT_EQ(seen->images[2].width, 2);

  // The command takes the application icon built into the program, tinted, and plain again.
  const auto app_icon = application_icon();
  ASSERT_TRUE(app_icon) << "the program was built without its icon";
  EXPECT_EQ(app_icon->width, 64);
  EXPECT_EQ(app_icon->height, 64);
  EXPECT_EQ(app_icon->rgba[3], 0) << "the corners are transparent";
  tray_update_hint(true);
  tray_update_hint(false);
  ASSERT_EQ(seen->images.size(), 5u);
  EXPECT_EQ(seen->images[3].rgba, tint_update_icon(app_icon->rgba));
  EXPECT_NE(seen->images[3].rgba, app_icon->rgba);
  EXPECT_EQ(seen->images[4].rgba, app_icon->rgba);
}

}  // namespace
