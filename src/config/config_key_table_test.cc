// The key table's description against its readers and against the JSON file
// the build generates for the Configuration page.
#include "src/config/config_test_support.h"

#include <nlohmann/json.hpp>

#include <fstream>
#include <set>

namespace {

using config_test::config_fixture_t;
using config::key_kind_e;

std::set<std::string> named_keys(const std::vector<config::key_step_t> &table) {
  std::set<std::string> names;
  for (const auto &step : table) {
    if (!step.info.name.empty()) {
      names.insert(step.info.name);
    }
  }
  return names;
}

// A value each reader takes without complaint; paths stay below the test home.
std::string harmless_value(const config::key_info_t &info) {
  switch (info.kind) {
    case key_kind_e::path: return "keys-test/" + info.name;
    case key_kind_e::list: return "[]";
    default: return info.default_text.empty() ? "1" : info.default_text;
  }
}

class KeyTableTest : public config_fixture_t {};

// Each entry's reader takes its own key and no other; a derived step takes
// none. With apply_config running exactly these entries, the named keys are
// the keys the reader accepts.
TEST_F(KeyTableTest, EachEntryReadsExactlyTheKeyItNames) {
  keep_vm_dirs_in_tree();
  const auto table = config::key_table();
  config::option_table_t all;
  for (const auto &step : table) {
    if (!step.info.name.empty()) {
      all[step.info.name] = harmless_value(step.info);
    }
  }
  ASSERT_GT(all.size(), 100u);
  for (const auto &step : table) {
    auto options = all;
    step.read(options);
    std::set<std::string> taken;
    for (const auto &[name, _] : all) {
      if (!options.contains(name)) {
        taken.insert(name);
      }
    }
    const std::set<std::string> expected =
      step.info.name.empty() ? std::set<std::string>{} : std::set<std::string>{step.info.name};
    EXPECT_EQ(taken, expected) << "entry '" << step.info.name << "'";
  }
  // And the whole table leaves nothing of them unknown.
  EXPECT_TRUE(apply(all).empty());
}

// The generated asset lists exactly the table's keys, each with its group and
// kind, and its number bounds where the table has them.
TEST_F(KeyTableTest, GeneratedAssetListsTheSameKeys) {
  std::ifstream in(VT_CONFIG_KEYS_JSON);
  ASSERT_TRUE(in) << VT_CONFIG_KEYS_JSON;
  const auto asset = nlohmann::json::parse(in);
  ASSERT_TRUE(asset.is_array());
  std::set<std::string> listed;
  for (const auto &key : asset) {
    EXPECT_TRUE(listed.insert(key.at("name").get<std::string>()).second) << key.at("name") << " twice";
    EXPECT_FALSE(key.at("group").get<std::string>().empty()) << key.at("name");
  }
  const auto table = config::key_table();
  EXPECT_EQ(listed, named_keys(table));
  for (const auto &step : table) {
    const auto &i = step.info;
    const auto it = std::find_if(asset.begin(), asset.end(), [&](const auto &k) { return k.at("name") == i.name; });
    if (i.name.empty() || it == asset.end()) {
      continue;
    }
    EXPECT_EQ(it->at("kind"), config::key_kind_name(i.kind)) << i.name;
    EXPECT_EQ(it->value("choices", std::vector<std::string>{}), i.choices) << i.name;
    if (i.lower) {
      EXPECT_EQ(it->at("min").get<double>(), *i.lower) << i.name;
    }
  }
}

// Kinds as a user of the screen expects them for a few well-known keys.
TEST_F(KeyTableTest, KindsAndBoundsOfKnownKeys) {
  struct row_t {
    std::string name, kind, default_text;
    std::optional<double> lower, upper;
  };
  const row_t rows[] = {
    {"port", "number", "47989", 1019, 65514},
    {"fec_percentage", "number", "20", 1, 255},
    {"minimum_fps_target", "number", "0", 0, 1000},
    {"mouse", "switch", "enabled", {}, {}},
    {"amd_vbaq", "switch", "enabled", {}, {}},
    {"upnp", "switch", "disabled", {}, {}},
    {"gamepad", "choice", "auto", {}, {}},
    {"nvenc_twopass", "choice", "quarter_res", {}, {}},
    {"min_log_level", "choice", "info", {}, {}},
    {"keybindings", "list", "[16, 160, 17, 162, 18, 164]", {}, {}},
    {"file_apps", "path", expand("$CONFIG/apps.json"), {}, {}},
    {"global_prep_cmd", "json", "[]", {}, {}},
    {"sw_tune", "text", "zerolatency", {}, {}},
  };
  const auto table = config::key_table();
  for (const auto &row : rows) {
    const auto it =
      std::find_if(table.begin(), table.end(), [&](const auto &step) { return step.info.name == row.name; });
    ASSERT_NE(it, table.end()) << row.name;
    EXPECT_EQ(config::key_kind_name(it->info.kind), row.kind) << row.name;
    EXPECT_EQ(it->info.default_text, row.default_text) << row.name;
    EXPECT_EQ(it->info.lower, row.lower) << row.name;
    EXPECT_EQ(it->info.upper, row.upper) << row.name;
  }
}

// Every kind's invariants, and every default given back as the key's value
// changes nothing the table describes: the default texts are values the
// readers read as the defaults.
TEST_F(KeyTableTest, DefaultTextsReadBackAsTheDefaults) {
  const auto describe = [this](config::option_table_t options) {
    config::reset_for_test();
    apply(std::move(options));
    return config::key_table_json();
  };
  const std::string untouched = describe({});
  for (const auto &step : config::key_table()) {
    const auto &i = step.info;
    if (i.name.empty()) {
      continue;
    }
    switch (i.kind) {
      case key_kind_e::boolean:
        EXPECT_TRUE(i.default_text == "enabled" || i.default_text == "disabled") << i.name;
        break;
      case key_kind_e::word:
        EXPECT_FALSE(i.choices.empty()) << i.name;
        EXPECT_TRUE(i.default_text.empty() || std::count(i.choices.begin(), i.choices.end(), i.default_text) == 1)
          << i.name;
        break;
      case key_kind_e::number:
        EXPECT_NO_THROW((void) std::stod(i.default_text)) << i.name;
        EXPECT_TRUE(!i.lower || !i.upper || *i.lower <= *i.upper) << i.name;
        break;
      default: EXPECT_TRUE(i.choices.empty()) << i.name;
    }
    if (!i.default_text.empty()) {
      EXPECT_EQ(describe({{i.name, i.default_text}}), untouched) << i.name << " = " << i.default_text;
    }
  }
}

} // namespace
