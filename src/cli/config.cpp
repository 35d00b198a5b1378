/*
 * Finds the project file, turns its YAML into a ProjectConfig and writes one back. LoadProject
 * reads the text and parseProjectText builds a tree, has checkProjectTree refuse ambiguous input,
 * then fills the config from two views: a flat map of dotted keys for single values, and the tree
 * itself for nested sections. Key lists are in order of precedence, but the lookup helpers differ
 * in whether an empty or unreadable value lets the next name be tried. On failure the default
 * config comes back beside the error.
 */
#include "cli/config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/file.h"
#include "base/strings.h"
#include "cli/cli.h"
#include "cli/io.h"
#include "cli/options.h"

namespace vellumar::cli {

VELLUMAR_JSON_DEFINE(ReleaseConfig)
VELLUMAR_JSON_DEFINE(ComplianceCfg)
VELLUMAR_JSON_DEFINE(AssetPlacementYAMLConfig)
VELLUMAR_JSON_DEFINE(AssetsYAMLConfig)
VELLUMAR_JSON_DEFINE(CustomPageLocConfig)
VELLUMAR_JSON_DEFINE(CustomPageConfig)
VELLUMAR_JSON_DEFINE(GameCenterLocConfig)
VELLUMAR_JSON_DEFINE(GameCenterItemConfig)
VELLUMAR_JSON_DEFINE(GameCenterYAMLConfig)
VELLUMAR_JSON_DEFINE(IAPLocConfig)
VELLUMAR_JSON_DEFINE(IAPProductConfig)
VELLUMAR_JSON_DEFINE(IAPYAMLConfig)
VELLUMAR_JSON_DEFINE(PricingConfig)
VELLUMAR_JSON_DEFINE(PrivacyItemConfig)
VELLUMAR_JSON_DEFINE(PrivacyConfig)
VELLUMAR_JSON_DEFINE(ReviewInfoConfig)
VELLUMAR_JSON_DEFINE(TestFlightConfig)
VELLUMAR_JSON_DEFINE(ProjectConfig)

const StringList& defaultReleaseSteps() {
  // Built on first use and kept until the program ends, so the reference stays valid. This is not
  // a subset of allReleaseSteps(): "doctor", "signing" and "attach" are listed here but not there.
  static const StringList s = {"doctor", "upload", "signing", "metadata", "attach", "submit"};
  return s;
}

// What parseProjectText puts in when the file's steps are the single word "all".
const StringList& allReleaseSteps() {
  static const StringList s = {"preflight", "bundle",      "certs",      "profiles",    "app",
                               "version",   "upload",      "metadata",   "screenshots", "custom-pages",
                               "build-wait", "compliance", "review-info", "gamecenter", "iap",
                               "pricing",   "privacy",     "submit",     "testflight"};
  return s;
}

// The starting point of each parse and the config handed back with each error, so a caller that
// goes on after an error still has usable steps and folders.
ProjectConfig defaultProjectConfig() {
  ProjectConfig c;
  c.SchemaVersion = 1;
  c.Platform = "IOS";
  c.MetadataDir = "metadata";
  c.OutputDir = ".vellumar";
  c.Release.Steps = defaultReleaseSteps();
  return c;
}

// --- finding the file --------------------------------------------------------

namespace {
// A folder that happens to be named vellumar.yaml must not be taken for the config, and a path
// that cannot be examined counts as absent.
bool existsNotDir(const std::string& p) {
  struct stat st{};
  return base::StatPath(p, st) == 0 && !S_ISDIR(st.st_mode);
}
}  // namespace

// Earlier names win when several exist: vellumar before brindlecart, and .yaml before .yml. An
// empty result means none was found.
std::string findConfigInDir(const std::string& dir) {
  for (const char* name : {"vellumar.yaml", "vellumar.yml", "brindlecart.yaml", "brindlecart.yml"}) {
    std::string p = base::JoinPath(dir, name);
    if (existsNotDir(p)) return p;
  }
  return "";
}

// Picks the path without promising that the file exists; LoadProject reads a missing one as
// defaults. An explicit config path wins untouched, then the project option, then a search upwards
// from the working directory. Run in /a/b/c with a config in /a, it looks in c, b and a, and
// returns /a/vellumar.yaml.
std::string projectFile() {
  if (!opts.Config.empty()) return opts.Config;
  if (!opts.Project.empty()) {
    const std::string& p = opts.Project;
    if (base::IsDir(p)) {
      // A folder named by the user is searched alone, without its parents. If it has no config,
      // the answer is where a new one would go.
      std::string found = findConfigInDir(p);
      return found.empty() ? base::JoinPath(p, "vellumar.yaml") : found;
    }
    // The path is not an existing folder. A YAML ending in either case, such as "App.YML", makes
    // it the file itself; otherwise it is taken as a folder.
    std::string lower = base::ToLower(p);
    if (base::HasSuffix(lower, ".yaml") || base::HasSuffix(lower, ".yml")) return p;
    return base::JoinPath(p, "vellumar.yaml");
  }
  char buf[4096];
  // getcwd fails when the path does not fit the buffer or the folder is gone; the search is then
  // skipped and the plain name below is used.
  if (::getcwd(buf, sizeof buf)) {
    std::string dir = buf;
    for (;;) {
      std::string found = findConfigInDir(dir);
      if (!found.empty()) return found;
      std::string parent = base::DirName(dir);
      // At the root the parent is the folder itself, which ends the walk. This test comes after
      // the lookup, so the root is searched too.
      if (parent == dir) break;
      dir = parent;
    }
  }
  return "vellumar.yaml";
}

// --- value functions -----------------------------------------------------------

std::optional<bool> parseConfigBool(std::string_view text) {
  // Case and surrounding space do not matter. Empty or unknown text gives nullopt, not false, so
  // callers can keep "not set" apart from "no".
  std::string t = base::ToLower(base::TrimSpace(text));
  if (t == "1" || t == "true" || t == "yes" || t == "on") return true;
  if (t == "0" || t == "false" || t == "no" || t == "off") return false;
  return std::nullopt;
}

namespace {
// Gives an unlisted type the constant form: "tvos-app-store" becomes "TVOS_APP_STORE".
std::string upperUnderscore(std::string_view t) { return base::ToUpper(base::ReplaceAll(t, "-", "_")); }
}  // namespace

// Maps short names to the full constants, so "Ad-Hoc" gives "IOS_APP_ADHOC". An unknown type is
// reshaped and passed on, not rejected, and blank text stays empty, meaning not set.
std::string normalizeConfigProfileType(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  if (t.empty()) return "";
  std::string l = base::ToLower(t);
  if (l == "dev" || l == "development" || l == "ios_app_development") return "IOS_APP_DEVELOPMENT";
  if (l == "adhoc" || l == "ad-hoc" || l == "ios_app_adhoc") return "IOS_APP_ADHOC";
  if (l == "appstore" || l == "app-store" || l == "ios_app_store") return "IOS_APP_STORE";
  if (l == "inhouse" || l == "in-house" || l == "enterprise" || l == "ios_app_inhouse") return "IOS_APP_INHOUSE";
  return upperUnderscore(t);
}

// Works as the profile version does, but the same word can mean something else: "dev" here is
// "IOS_DEVELOPMENT", there "IOS_APP_DEVELOPMENT".
std::string normalizeConfigCertType(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  if (t.empty()) return "";
  std::string l = base::ToLower(t);
  if (l == "dev" || l == "development" || l == "ios_development") return "IOS_DEVELOPMENT";
  if (l == "dist" || l == "distribution" || l == "ios_distribution") return "IOS_DISTRIBUTION";
  if (l == "push" || l == "ios_push") return "IOS_PUSH";
  return upperUnderscore(t);
}

// Splits comma-separated text, with or without square brackets. For ["a, b", c,] the brackets go
// first, the quoted comma stays inside its item, and the blank after the last comma is dropped,
// leaving "a, b" and "c".
StringList splitList(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  if (base::HasPrefix(t, "[")) {
    t.remove_prefix(1);
    // A closing bracket is removed only if there was an opening one, and it may be missing.
    if (base::HasSuffix(t, "]")) t.remove_suffix(1);
  }
  StringList out;
  std::string cur;
  char quote = 0;
  auto finish = [&] {
    // Trimming happens after the quotes are gone, so quoted spaces at the ends are lost and a
    // quoted empty item is dropped.
    std::string item(base::TrimSpace(cur));
    if (!item.empty()) out.push_back(std::move(item));
    cur.clear();
  };
  for (char c : t) {
    // Inside quotes only the same quote character ends the run, so "it's" keeps its apostrophe.
    // There are no backslash escapes, and an unclosed quote runs to the end of the text.
    if (quote) {
      if (c == quote) quote = 0;
      else cur.push_back(c);
      continue;
    }
    if (c == '"' || c == '\'') { quote = c; continue; }
    if (c == ',') { finish(); continue; }
    cur.push_back(c);
  }
  // The last item has no comma after it to trigger this.
  finish();
  return out;
}

// Goes down one mapping per dotted part: "release.steps" looks up release, then steps inside it. A
// step through text or a list gives null. The result points into the tree and is valid only as
// long as the tree is.
const YamlValue* lookupTreePath(const YamlValue& tree, std::string_view path) {
  const YamlValue* cur = &tree;
  for (const auto& part : base::Split(path, ".")) {
    if (!cur->isMap()) return nullptr;
    cur = cur->get(part);
    if (!cur) return nullptr;
  }
  return cur;
}

namespace {
// The general text form of a list or mapping met where text is expected,
// appended to out (one buffer, so a nested value costs its size once).
void appendGeneralText(const YamlValue& v, std::string& out) {
  // Recurses into nested values, with one space between items. A list of a and a mapping of k to v
  // becomes "[a map[k:v]]".
  switch (v.kind) {
    case YamlValue::Kind::Text:
      out += v.text;
      return;
    case YamlValue::Kind::List: {
      out += "[";
      bool first = true;
      for (const auto& x : v.list) {
        if (!first) out += " ";
        first = false;
        appendGeneralText(x, out);
      }
      out += "]";
      return;
    }
    case YamlValue::Kind::Map: {
      out += "map[";
      bool first = true;
      for (const auto& [k, x] : v.map) {
        if (!first) out += " ";
        first = false;
        out += k + ":";
        appendGeneralText(x, out);
      }
      out += "]";
      return;
    }
  }
}
}  // namespace

// An absent value and blank text both give "". An empty list gives "[]", which is not empty, so
// callers that test for emptiness count it as a value.
std::string asString(const YamlValue* v) {
  if (!v) return "";
  if (v->isText()) return std::string(base::TrimSpace(v->text));
  std::string out;
  appendGeneralText(*v, out);
  return std::string(base::TrimSpace(out));
}

// Absent and unreadable values both come back as nullopt. In a full parse, checkProjectTree has
// already turned down unreadable ones under the keys it lists.
OptBool asBoolPtr(const YamlValue* v) {
  if (!v) return std::nullopt;
  return parseConfigBool(asString(v));
}

int64_t asInt(const YamlValue* v) {
  if (!v) return 0;
  std::string s = asString(v);
  auto n = base::ParseInt(s);
  return n.ok() ? *n : 0;  // no number, or one out of range, reads as none
}

// Items of a real list are kept whole, while plain text is split at commas: a list holding "a, b"
// yields one item, the bare text a, b yields two. Blank items are dropped either way.
StringList asStringSlice(const YamlValue* v) {
  if (!v) return {};
  if (v->isList()) {
    StringList out;
    for (const auto& item : v->list) {
      std::string s = asString(&item);
      if (!s.empty()) out.push_back(std::move(s));
    }
    return out;
  }
  if (v->isText()) return splitList(v->text);
  // What is left is a mapping. It goes through its text form, so a mapping of a to 1 becomes the
  // single item "map[a:1]".
  std::string s = asString(v);
  if (s.empty()) return {};
  return splitList(s);
}

// A blank value does not stop the search: with header empty and header_artwork set to x, the
// result is x. mapList behaves differently here.
std::string mapStr(const YamlValue& m, std::initializer_list<const char*> keys) {
  for (const char* k : keys) {
    if (const YamlValue* v = m.get(k)) {
      std::string s = asString(v);
      if (!s.empty()) return s;
    }
  }
  return "";
}

// An unreadable value is skipped and the next name tried, unlike flatBool, where the first
// non-empty one settles it.
OptBool mapBoolPtr(const YamlValue& m, std::initializer_list<const char*> keys) {
  for (const char* k : keys) {
    if (const YamlValue* v = m.get(k)) {
      if (auto b = asBoolPtr(v)) return b;
    }
  }
  return std::nullopt;
}

namespace {

// Rule L: the first key present at all, even with an empty value.
StringList mapList(const YamlValue& m, std::initializer_list<const char*> keys) {
  // An empty list therefore hides the later names: with files empty and file set, the result is
  // empty.
  for (const char* k : keys) {
    if (const YamlValue* v = m.get(k)) return asStringSlice(v);
  }
  return {};
}

// Rule P: the first key present in the mapping, whatever its value.
const YamlValue* choose(const YamlValue& m, std::initializer_list<const char*> keys) {
  // The value may be of the wrong kind, such as text where a section belongs; the decoders check
  // that themselves. Null means that none of the names is there.
  for (const char* k : keys) {
    if (const YamlValue* v = m.get(k)) return v;
  }
  return nullptr;
}

// Takes on the checks for its callers: a null pointer, something that is not a list, and items
// that are not mappings are passed over without an error. The callback gets a reference into the
// tree.
template <class F>
void forEachMapItem(const YamlValue* list, F f) {
  if (!list || !list->isList()) return;
  for (const auto& item : list->list) {
    if (item.isMap()) f(item);
  }
}

}  // namespace

// Gets the whole tree besides its own section because the duo list may also stand under the
// top-level screenshots key.
AssetsYAMLConfig decodeAssetsSection(const YamlValue* assets, const YamlValue& tree) {
  AssetsYAMLConfig a;
  if (assets && assets->isMap()) {
    a.Duo = mapList(*assets, {"duo", "iphone_duo", "duo_screenshots", "IPHONE_DUO_PROFILE"});
    a.Header = mapStr(*assets, {"header", "header_artwork", "header-artwork"});
    a.Search = mapList(*assets, {"search", "search_artwork", "search-artwork"});
    forEachMapItem(choose(*assets, {"placements", "items"}), [&](const YamlValue& it) {
      AssetPlacementYAMLConfig p;
      p.Locale = mapStr(it, {"locale"});
      p.Group = mapStr(it, {"group"});
      p.SlotType = mapStr(it, {"slot_type", "slot", "type"});
      p.Files = mapList(it, {"files", "file"});
      // A placement without files is dropped; its locale, group and slot type may be empty.
      if (!p.Files.empty()) a.Placements.push_back(std::move(p));
    });
  }
  if (a.Duo.empty()) {
    // screenshots may also be plain text, which parseProjectText reads as a folder, so only a
    // mapping is searched here. This runs even when there is no assets section.
    if (const YamlValue* shots = tree.get("screenshots"); shots && shots->isMap()) {
      a.Duo = mapList(*shots, {"duo", "iphone_duo", "IPHONE_DUO_PROFILE"});
    }
  }
  return a;
}

namespace {
// Values on the page and in its localizations are kept apart; a localization without a header does
// not inherit the page's one here.
CustomPageConfig decodeCustomPage(const YamlValue& m) {
  CustomPageConfig p;
  p.Name = mapStr(m, {"name"});
  p.FromVersion = mapStr(m, {"from_version", "from-version"});
  p.DeepLink = mapStr(m, {"deep_link", "deep-link"});
  p.URL = mapStr(m, {"url"});
  p.Locale = mapStr(m, {"locale"});
  // Stays unset when the file says nothing, so "not given" differs from "no".
  p.Visible = mapBoolPtr(m, {"visible"});
  p.Notes = mapStr(m, {"notes"});
  p.Header = mapStr(m, {"header", "header_artwork", "header-artwork", "header_asset"});
  p.Search = mapList(m, {"search", "search_artwork", "search-artwork", "search_assets"});
  p.Screenshots = mapList(m, {"screenshots", "duo_screenshots", "duo"});
  p.Previews = mapList(m, {"previews", "duo_previews"});
  forEachMapItem(m.get("localizations"), [&](const YamlValue& it) {
    CustomPageLocConfig l;
    l.Locale = mapStr(it, {"locale"});
    l.PromotionalText = mapStr(it, {"promotional_text", "promotional-text", "promo"});
    l.Header = mapStr(it, {"header", "header_artwork", "header-artwork", "header_asset"});
    l.Search = mapList(it, {"search", "search_artwork", "search-artwork", "search_assets"});
    l.Screenshots = mapList(it, {"screenshots", "duo_screenshots", "duo"});
    l.Previews = mapList(it, {"previews", "duo_previews"});
    // A localization is kept only if it names its locale; its other fields may be empty.
    if (!l.Locale.empty()) p.Localizations.push_back(std::move(l));
  });
  return p;
}
}  // namespace

// Accepts three shapes: a list of pages, a mapping with a list under pages or items, or a mapping
// that is itself one page. Pages without a name are dropped in each of them.
std::vector<CustomPageConfig> decodeCustomPagesSection(const YamlValue* v) {
  std::vector<CustomPageConfig> out;
  if (!v) return out;
  const YamlValue* list = nullptr;
  if (v->isList()) list = v;
  else if (v->isMap()) {
    if (const YamlValue* p = v->get("pages"); p && p->isList()) list = p;
    else if (const YamlValue* it = v->get("items"); it && it->isList()) list = it;
    else {
      // Reached when neither key holds a list. A section with just name: Sale and a url becomes a
      // single page.
      auto page = decodeCustomPage(*v);
      if (!page.Name.empty()) out.push_back(std::move(page));
      return out;
    }
  }
  forEachMapItem(list, [&](const YamlValue& m) {
    auto page = decodeCustomPage(m);
    if (!page.Name.empty()) out.push_back(std::move(page));
  });
  return out;
}

namespace {
// Shared by leaderboards and achievements. The flag decides whether points are read, so a
// leaderboard's points key has no effect and the field keeps its initial value.
GameCenterItemConfig decodeGCItem(const YamlValue& m, bool achievement) {
  GameCenterItemConfig g;
  g.Name = mapStr(m, {"name"});
  g.Reference = mapStr(m, {"reference", "vendor_id"});
  if (achievement) g.Points = asInt(m.get("points"));
  g.SortOrder = mapStr(m, {"sort_order", "sort-order"});
  forEachMapItem(m.get("localizations"), [&](const YamlValue& it) {
    GameCenterLocConfig l;
    l.Locale = mapStr(it, {"locale"});
    l.Name = mapStr(it, {"name"});
    l.FormatterOverride = mapStr(it, {"formatter_override"});
    l.FormatterSuffix = mapStr(it, {"formatter_suffix"});
    l.BeforeEarnedDescription = mapStr(it, {"before_earned_description", "before_desc"});
    l.AfterEarnedDescription = mapStr(it, {"after_earned_description", "after_desc"});
    // Both the locale and the name are required, stricter than for custom pages.
    if (!l.Locale.empty() && !l.Name.empty()) g.Localizations.push_back(std::move(l));
  });
  return g;
}
}  // namespace

GameCenterYAMLConfig decodeGameCenterSection(const YamlValue* v) {
  GameCenterYAMLConfig g;
  if (!v || !v->isMap()) return g;
  g.Enabled = mapBoolPtr(*v, {"enabled"});
  g.Challenges = mapBoolPtr(*v, {"challenges"});
  forEachMapItem(v->get("leaderboards"), [&](const YamlValue& m) {
    auto item = decodeGCItem(m, false);
    // Either the name or the reference is enough to keep the item; achievements follow the same
    // rule.
    if (!item.Name.empty() || !item.Reference.empty()) g.Leaderboards.push_back(std::move(item));
  });
  forEachMapItem(v->get("achievements"), [&](const YamlValue& m) {
    auto item = decodeGCItem(m, true);
    if (!item.Name.empty() || !item.Reference.empty()) g.Achievements.push_back(std::move(item));
  });
  return g;
}

namespace {
IAPProductConfig decodeIAPProduct(const YamlValue& m) {
  IAPProductConfig p;
  p.ProductID = mapStr(m, {"product_id", "product-id"});
  p.ReferenceName = mapStr(m, {"reference_name", "reference-name", "name"});
  p.DisplayName = mapStr(m, {"display_name", "display-name"});
  p.Description = mapStr(m, {"description"});
  p.Type = mapStr(m, {"type"});
  // The price point is just another spelling of the price here, whereas decodePricingSection keeps
  // the two in separate fields.
  p.Price = mapStr(m, {"price", "price_point", "price-point"});
  p.Territory = mapStr(m, {"territory", "base_territory"});
  p.Screenshot = mapStr(m, {"screenshot", "review_screenshot"});
  forEachMapItem(m.get("localizations"), [&](const YamlValue& it) {
    IAPLocConfig l;
    l.Locale = mapStr(it, {"locale"});
    l.Name = mapStr(it, {"name"});
    l.Description = mapStr(it, {"description"});
    if (!l.Locale.empty() && !l.Name.empty()) p.Localizations.push_back(std::move(l));
  });
  return p;
}
}  // namespace

// Takes a bare list of products, a mapping with a list under products or items, or a mapping that
// describes one product. Subscription groups can be given only in the mapping forms.
IAPYAMLConfig decodeIAPSection(const YamlValue* v) {
  IAPYAMLConfig c;
  if (!v) return c;
  // The product ID is the one required field; an entry without it is dropped silently.
  auto add = [&](const YamlValue& m) {
    auto p = decodeIAPProduct(m);
    if (!p.ProductID.empty()) c.Products.push_back(std::move(p));
  };
  if (v->isList()) {
    forEachMapItem(v, add);
    return c;
  }
  if (!v->isMap()) return c;
  c.SubscriptionGroups = mapList(*v, {"subscription_groups", "subscription-groups", "groups"});
  // The first of the two keys that holds a list is used and the lists are not merged. The mapping
  // itself counts as a product only when neither does.
  if (const YamlValue* p = v->get("products"); p && p->isList()) forEachMapItem(p, add);
  else if (const YamlValue* it = v->get("items"); it && it->isList()) forEachMapItem(it, add);
  else if (v->get("product_id")) add(*v);
  return c;
}

// Anything but a mapping gives an empty result, so a bare price after the key is not picked up.
PricingConfig decodePricingSection(const YamlValue* v) {
  PricingConfig p;
  if (!v || !v->isMap()) return p;
  p.Price = mapStr(*v, {"price"});
  p.PricePoint = mapStr(*v, {"price_point", "price-point"});
  p.Currency = mapStr(*v, {"currency"});
  p.Territory = mapStr(*v, {"territory"});
  p.BaseTerritory = mapStr(*v, {"base_territory", "base-territory"});
  p.Available = mapBoolPtr(*v, {"available"});
  p.AvailableInNewTerritories = mapBoolPtr(*v, {"available_in_new_territories", "new_territories"});
  p.Territories = asStringSlice(v->get("territories"));
  p.PreOrder = mapBoolPtr(*v, {"pre_order", "preorder"});
  p.ReleaseDate = mapStr(*v, {"release_date"});
  return p;
}

PrivacyConfig decodePrivacySection(const YamlValue* v) {
  PrivacyConfig p;
  if (!v || !v->isMap()) return p;
  p.Collected = mapBoolPtr(*v, {"collected"});
  p.Tracking = mapBoolPtr(*v, {"tracking"});
  p.Publish = mapBoolPtr(*v, {"publish"});
  forEachMapItem(v->get("items"), [&](const YamlValue& m) {
    PrivacyItemConfig it;
    it.Category = mapStr(m, {"category"});
    it.Purposes = asStringSlice(m.get("purposes"));
    // Within an item, an absent flag becomes a plain no. The three flags of the section above stay
    // unset instead.
    it.LinkedToUser = mapBoolPtr(m, {"linked_to_user", "linked-to-user"}).value_or(false);
    it.UsedForTracking = mapBoolPtr(m, {"used_for_tracking", "used-for-tracking"}).value_or(false);
    if (!it.Category.empty()) p.Items.push_back(std::move(it));
  });
  return p;
}

// Each field takes a short, a hyphenated or a longer name, tried in the order listed. Missing
// fields stay empty and are not reported here.
ReviewInfoConfig decodeReviewInfoSection(const YamlValue* v) {
  ReviewInfoConfig r;
  if (!v || !v->isMap()) return r;
  r.ContactEmail = mapStr(*v, {"contact_email", "contact-email", "email"});
  r.ContactPhone = mapStr(*v, {"contact_phone", "contact-phone", "phone"});
  r.ContactFirstName = mapStr(*v, {"contact_first_name", "contact-first-name", "first_name"});
  r.ContactLastName = mapStr(*v, {"contact_last_name", "contact-last-name", "last_name"});
  r.DemoUser = mapStr(*v, {"demo_user", "demo-user", "demo_account_name"});
  r.DemoPass = mapStr(*v, {"demo_pass", "demo-pass", "demo_account_password"});
  r.DemoRequired = mapBoolPtr(*v, {"demo_required", "demo-required", "demo_account_required"});
  r.Notes = mapStr(*v, {"notes", "review_detail"});
  r.Attachments = mapList(*v, {"attachments", "attachment"});
  return r;
}

TestFlightConfig decodeTestFlightSection(const YamlValue* v) {
  TestFlightConfig t;
  if (!v || !v->isMap()) return t;
  t.Enabled = mapBoolPtr(*v, {"enabled"});
  // By mapList's rule, an empty groups list hides a filled group key.
  t.Groups = mapList(*v, {"groups", "group"});
  t.WhatsNew = mapStr(*v, {"whats_new", "whats-new", "notes"});
  t.Locale = mapStr(*v, {"locale"});
  t.SubmitBeta = mapBoolPtr(*v, {"submit_beta", "submit-beta", "submit"});
  return t;
}

// --- loading -------------------------------------------------------------------

namespace {

using Flat = std::map<std::string, std::string>;

// Rule F.
std::string flatText(const Flat& flat, std::initializer_list<const char*> keys) {
  // An empty value is skipped, so the order of the names is the order of precedence among the
  // filled ones.
  for (const char* k : keys) {
    auto it = flat.find(k);
    if (it != flat.end() && !it->second.empty()) return it->second;
  }
  return "";
}

// Rule FB: the first non-empty key decides, recognised or not.
OptBool flatBool(const Flat& flat, std::initializer_list<const char*> keys) {
  // If build_wait were "maybe" and wait_build "yes", the answer would be unset, not yes.
  // checkProjectTree refuses such a value before it gets here.
  for (const char* k : keys) {
    auto it = flat.find(k);
    if (it != flat.end() && !it->second.empty()) return parseConfigBool(it->second);
  }
  return std::nullopt;
}

// A whole number with an optional sign, nothing else.
std::optional<int64_t> wholeNumber(std::string_view s) {
  auto n = base::ParseInt(s);
  if (!n.ok()) return std::nullopt;
  return *n;
}

// Keys whose value is one piece of text (also those read as booleans).
constexpr const char* kScalarKeys[] = {
    "project", "engine", "account", "apple_id", "fallback_account", "fallback-account", "team", "team_id",
    "platform", "primary_locale", "locale", "bundle_id", "bundle", "sku", "app_id", "version", "version_string",
    "build", "build_number", "ipa", "ipa_path", "metadata_dir", "screenshots_dir", "output_dir", "schema_version",
    "profile_type", "cert_type", "uses_non_exempt_encryption", "app.name", "app.platform", "app.primary_locale",
    "app.locale", "app.bundle_id", "app.bundle", "app.sku", "app.id", "app.app_id", "app.version",
    "app.version_string", "app.build", "app.build_number", "app.ipa", "apple.engine", "apple.account",
    "apple.apple_id", "apple.fallback_account", "apple.fallback-account", "apple.team", "apple.team_id",
    "ios.platform", "ios.bundle_id", "paths.ipa", "paths.ipa_path", "paths.build", "paths.metadata_dir",
    "paths.metadata", "paths.screenshots_dir", "paths.screenshots", "paths.output_dir", "paths.output",
    "signing.type", "signing.profile_type", "signing.cert_type", "signing.certificate", "release.notes",
    "compliance.state"};

// Keys read as yes or no.
constexpr const char* kBoolKeys[] = {
    "release.build_wait", "release.wait_build", "release.submit", "release.testflight",
    "compliance.uses_non_exempt_encryption", "uses_non_exempt_encryption", "compliance.encryption",
    "game_center.enabled", "game_center.challenges", "gamecenter.enabled", "gamecenter.challenges",
    "pricing.available", "pricing.available_in_new_territories", "pricing.new_territories", "pricing.pre_order",
    "pricing.preorder", "privacy.collected", "privacy.tracking", "privacy.publish", "review_info.demo_required",
    "review_info.demo-required", "review_info.demo_account_required", "review-info.demo_required",
    "review-info.demo-required", "review-info.demo_account_required", "testflight.enabled",
    "testflight.submit_beta", "testflight.submit-beta", "testflight.submit"};

// The one format checkProjectTree accepts. defaultProjectConfig() sets the same number on its own,
// so the two have to change together.
constexpr int64_t kProjectSchemaVersion = 1;

// What the reader would otherwise take in silently: a list or mapping where
// one value belongs, a yes-or-no it cannot read, a file format it does not
// know. The error names the line and the key.
base::Error checkProjectTree(const YamlValue& tree) {
  // The nested form, or a dotted key at the top.
  auto find = [&](const char* key) {
    // Finds the SKU whether the file nests sku below app or writes "app.sku" as one top-level key.
    // The nested form wins if both are there.
    const YamlValue* v = lookupTreePath(tree, key);
    return v ? v : tree.get(key);
  };
  auto scalar = [&](const char* key) -> base::Error {
    // An absent key passes, since no key is mandatory; only a list or mapping in its place is an
    // error.
    const YamlValue* v = find(key);
    if (!v || v->isText()) return {};
    return base::Errorf("第 {} 行 {} 应为单个值，不能是{}", v->line, key, v->isList() ? "列表" : "映射");
  };
  for (const char* key : kScalarKeys) TRY(scalar(key));
  for (const char* key : kBoolKeys) {
    // Most of these keys are not in kScalarKeys, so they need this check here, before the text is
    // read below.
    TRY(scalar(key));
    const YamlValue* v = find(key);
    if (!v) continue;
    std::string text(base::TrimSpace(v->text));
    // An empty value passes and counts as not set.
    if (!text.empty() && !parseConfigBool(text)) {
      return base::Errorf("第 {} 行 {}: 无法识别的是非值 {}（可写 true/false、yes/no、on/off、1/0）", v->line, key,
                          base::Quote(text));
    }
  }
  // Both version keys are in kScalarKeys, so they are known to hold text by now.
  if (const YamlValue* v = find("schema_version")) {
    std::string text(base::TrimSpace(v->text));
    auto n = wholeNumber(text);
    // Empty text passes, "1" passes, and both "2" and "abc" are refused.
    if (!text.empty() && (!n || *n != kProjectSchemaVersion)) {
      return base::Errorf("第 {} 行 schema_version: 不支持的项目文件格式版本 {}（只支持 {}）", v->line,
                          base::Quote(text), kProjectSchemaVersion);
    }
  }
  if (const YamlValue* v = find("version")) {
    // A small whole number here names the file format, not the app's
    // version: say so rather than read a format that does not exist.
    std::string text(base::TrimSpace(v->text));
    auto n = wholeNumber(text);
    // So "3" is refused and "1" is taken as the format, while "1.0", "11" and "2024" count as app
    // versions. parseProjectText uses the same range, and the two tests must stay in step.
    if (n && !base::Contains(text, ".") && *n >= 1 && *n <= 10 && *n != kProjectSchemaVersion) {
      return base::Errorf(
          "第 {} 行 version: {} 被读作项目文件格式版本，只支持 {}；App 的版本号请写在 app.version（如 \"{}.0\"）",
          v->line, text, kProjectSchemaVersion, text);
    }
  }
  return {};
}

}  // namespace

// A missing file is not an error: the result is the defaults with an empty error, as before a
// project is set up. Other read failures return the defaults with the error, so the caller has to
// check the second part.
std::pair<ProjectConfig, base::Error> LoadProject(const std::string& path) {
  auto text = readRegularFile(path, kMaxProjectFileBytes);
  if (!text.ok()) {
    if (base::Is(text.error(), base::ErrNotExist)) return {defaultProjectConfig(), {}};
    return {defaultProjectConfig(), text.error()};
  }
  return parseProjectText(path, *text);
}

// The path serves only as a prefix for error messages; no file is touched.
std::pair<ProjectConfig, base::Error> parseProjectText(const std::string& path, std::string_view text) {
  ProjectConfig cfg = defaultProjectConfig();
  auto treeR = parseYAMLTree(text);
  if (!treeR.ok()) return {cfg, base::Wrapf("{}: {}", path, treeR.error())};
  const YamlValue& tree = *treeR;
  // Has to come before the values are read, because the lookups below have no way to report a bad
  // one.
  if (auto err = checkProjectTree(tree)) return {cfg, base::Wrapf("{}: {}", path, err)};
  Flat flat = flattenYAMLTree(tree);

  // From here on the flat map serves single values. Most fields are simply overwritten, with an
  // empty string when no name is filled in.
  cfg.Project = flatText(flat, {"project", "name", "app.name"});
  cfg.Engine = flatText(flat, {"engine", "apple.engine"});
  cfg.Account = flatText(flat, {"account", "apple_id", "apple.account", "apple.apple_id"});
  cfg.FallbackAccount = flatText(
      flat, {"fallback_account", "fallback-account", "apple.fallback_account", "apple.fallback-account"});
  cfg.Team = flatText(flat, {"team", "team_id", "apple.team", "apple.team_id"});
  cfg.Platform = flatText(flat, {"platform", "app.platform", "ios.platform"});
  cfg.PrimaryLocale = flatText(flat, {"primary_locale", "app.primary_locale", "locale", "app.locale"});
  cfg.BundleID = flatText(flat, {"bundle_id", "bundle", "app.bundle_id", "app.bundle", "ios.bundle_id"});
  cfg.SKU = flatText(flat, {"sku", "app.sku"});
  // A plain value after app is taken as the ID, though app is normally the section. That is why
  // app is not in kScalarKeys.
  cfg.AppID = flatText(flat, {"app_id", "app", "app.id", "app.app_id"});
  // The bare version key is left out on purpose, since it may name the file format; it is dealt
  // with further down.
  cfg.Version = flatText(flat, {"app.version", "app.version_string", "version_string"});
  cfg.Build = flatText(flat, {"build", "build_number", "app.build", "app.build_number"});
  cfg.IPA = flatText(flat, {"ipa", "ipa_path", "paths.ipa", "paths.ipa_path", "paths.build", "app.ipa"});
  // Assigned only when filled in, so the default folder survives an absent or empty key. The
  // output folder works the same way.
  if (auto s = flatText(flat, {"metadata_dir", "metadata", "paths.metadata_dir", "paths.metadata"}); !s.empty()) {
    cfg.MetadataDir = s;
  }
  cfg.ScreenshotsDir = flatText(flat, {"screenshots_dir", "screenshots", "paths.screenshots_dir", "paths.screenshots"});
  if (auto s = flatText(flat, {"output_dir", "paths.output_dir", "paths.output"}); !s.empty()) cfg.OutputDir = s;

  if (auto it = flat.find("schema_version"); it != flat.end()) {
    if (auto n = wholeNumber(it->second); n && *n > 0) cfg.SchemaVersion = *n;
  }
  if (auto it = flat.find("version"); it != flat.end() && !it->second.empty()) {
    const std::string& v = it->second;
    auto n = wholeNumber(v);
    // "1" sets the format and leaves the app version alone; "2.5" or "12" becomes the app version,
    // but only if the app section gave none.
    if (n && !base::Contains(v, ".") && *n >= 1 && *n <= 10) cfg.SchemaVersion = *n;
    else if (cfg.Version.empty()) cfg.Version = v;
  }

  cfg.ProfileType = normalizeConfigProfileType(flatText(flat, {"signing.type", "signing.profile_type", "profile_type"}));
  cfg.CertType = normalizeConfigCertType(flatText(flat, {"signing.cert_type", "signing.certificate", "cert_type"}));

  StringList steps;
  // Read from the tree so that the items of a real list stay separate. The flat map covers the
  // dotted key at the top level, and is consulted only when there is no nested one.
  if (const YamlValue* s = lookupTreePath(tree, "release.steps")) steps = asStringSlice(s);
  else if (auto it = flat.find("release.steps"); it != flat.end()) steps = splitList(it->second);
  // An empty list keeps the default steps.
  if (!steps.empty()) {
    // "all" counts, in any case, only as the sole entry; next to other steps it is kept as an
    // ordinary name. Step names are not checked here.
    if (steps.size() == 1 && base::EqualFold(steps[0], "all")) cfg.Release.Steps = allReleaseSteps();
    else cfg.Release.Steps = steps;
  }

  cfg.Release.Notes = flatText(flat, {"release.notes"});
  cfg.Release.BuildWait = flatBool(flat, {"release.build_wait", "release.wait_build"});
  cfg.Release.Submit = flatBool(flat, {"release.submit"});
  cfg.Release.TestFlight = flatBool(flat, {"release.testflight"});
  cfg.Compliance.UsesNonExemptEncryption =
      flatBool(flat, {"compliance.uses_non_exempt_encryption", "uses_non_exempt_encryption", "compliance.encryption"});
  cfg.Compliance.State = flatText(flat, {"compliance.state"});

  // These sections hold lists of mappings, so they are decoded from the tree. For those with two
  // spellings, the first one present is used even if it is empty.
  cfg.Assets = decodeAssetsSection(tree.get("assets"), tree);
  cfg.CustomPages = decodeCustomPagesSection(choose(tree, {"custom_pages", "custom-pages"}));
  cfg.GameCenter = decodeGameCenterSection(choose(tree, {"game_center", "gamecenter"}));
  cfg.IAP = decodeIAPSection(choose(tree, {"iap", "iaps"}));
  cfg.Pricing = decodePricingSection(tree.get("pricing"));
  cfg.Privacy = decodePrivacySection(tree.get("privacy"));
  cfg.ReviewInfo = decodeReviewInfoSection(choose(tree, {"review_info", "review-info"}));
  cfg.TestFlight = decodeTestFlightSection(tree.get("testflight"));

  // The lookup above replaced the default with an empty string if no platform was given, so it is
  // put back here.
  if (cfg.Platform.empty()) cfg.Platform = "IOS";
  return {cfg, {}};
}

// --- writing -------------------------------------------------------------------

namespace {
// Looks for characters that can change how YAML reads a plain value. "App: Pro" has a colon and
// gets quotes, "App Pro" is written as it is.
bool needsQuotes(std::string_view v) {
  for (char c : v) {
    switch (c) {
      case ':': case '#': case '{': case '}': case '[': case ']': case '"': case '\'': case '\n':
        return true;
      default: break;
    }
  }
  return false;
}
}  // namespace

// Builds the whole text in memory and writes it in one go at the end. It covers the basic fields,
// paths, signing, and the release steps and notes; custom pages, pricing and the other sections
// are not written, so saving over a loaded file drops them.
base::Error SaveProject(const std::string& path, const ProjectConfig& cfg) {
  TRY(ensureParent(path));
  std::string out;
  auto line = [&](std::string_view indent, std::string_view key, std::string_view value) {
    // Leaving an empty field out makes it read as not set when the file is loaded again.
    if (value.empty()) return;
    out += std::string(indent) + std::string(key) + ": ";
    out += needsQuotes(value) ? yamlDoubleQuote(value) : std::string(value);
    out += "\n";
  };
  out += "# Vellumar 韦拉姆项目配置，由 `vellumar init` 生成\n";
  out += "# 说明: vellumar init --help、vellumar help\n";
  line("", "project", cfg.Project);
  line("", "engine", cfg.Engine);
  line("", "account", cfg.Account);
  line("", "fallback_account", cfg.FallbackAccount);
  line("", "team", cfg.Team);
  out += "app:\n";
  line("  ", "id", cfg.AppID);
  line("  ", "bundle_id", cfg.BundleID);
  line("  ", "sku", cfg.SKU);
  // The platform always has a value here, so the app section is never left without entries.
  line("  ", "platform", base::IsBlank(cfg.Platform) ? std::string("IOS") : cfg.Platform);
  line("  ", "primary_locale", cfg.PrimaryLocale);
  line("  ", "version", cfg.Version);
  // Bypasses the helper so that the key appears even when there is no build, as an empty quoted
  // string.
  out += "  build: " + yamlDoubleQuote(cfg.Build) + "\n";
  out += "paths:\n";
  line("  ", "ipa", cfg.IPA);
  line("  ", "metadata_dir", cfg.MetadataDir);
  line("  ", "screenshots_dir", cfg.ScreenshotsDir);
  line("  ", "output_dir", cfg.OutputDir);
  // The heading is written only if at least one line will follow it.
  if (!cfg.ProfileType.empty() || !cfg.CertType.empty()) {
    out += "signing:\n";
    line("  ", "type", cfg.ProfileType);
    line("  ", "cert_type", cfg.CertType);
  }
  out += "release:\n";
  // Names are joined without quotes, so they must not contain a comma or a bracket. No steps gives
  // "[]", which loads as the default steps.
  out += "  steps: [" + base::Join(cfg.Release.Steps, ", ") + "]\n";
  if (!cfg.Release.Notes.empty()) out += "  notes: " + yamlDoubleQuote(cfg.Release.Notes) + "\n";
  return writeFileMode(path, out, 0644);
}

}  // namespace vellumar::cli
