#include "json/record.h"

#include <cmath>
#include <thread>

#include <gtest/gtest.h>

namespace vellumar::json {
namespace {

using base::Time;

// Records shaped like the stored ones, each with the traits one test needs.
struct Account {
  std::string ID;
  std::string Mode;
  std::string AppleID;
  std::string DisplayName;
  std::string KeyID;
  Time LastUsedAt;
  bool Remember = false;
  bool AllAppsVisible = false;
  bool HasAPIKey = false;
  std::string P8PEM;  // secret: not in the field table
  static constexpr auto JsonFields() {
    return std::tuple{Field("id", &Account::ID),
                      Field("mode", &Account::Mode),
                      Field("apple_id", &Account::AppleID, OmitEmpty),
                      Field("display_name", &Account::DisplayName),
                      Field("key_id", &Account::KeyID, OmitEmpty),
                      Field("last_used_at", &Account::LastUsedAt),
                      Field("remember", &Account::Remember),
                      Field("all_apps_visible", &Account::AllAppsVisible),
                      Field("has_api_key", &Account::HasAPIKey, OmitEmpty)};
  }
  static constexpr auto JsonKeptOut() { return std::tuple{&Account::P8PEM}; }
};
VELLUMAR_JSON_DECLARE(Account);
VELLUMAR_JSON_DEFINE(Account)

struct Team {
  std::string ID;
  std::vector<std::string> Roles;
  bool FreeAccount = false;
  static constexpr auto JsonFields() {
    return std::tuple{Field("id", &Team::ID), Field("roles", &Team::Roles, OmitEmpty),
                      Field("free_account", &Team::FreeAccount)};
  }
};
VELLUMAR_JSON_DECLARE(Team);
VELLUMAR_JSON_DEFINE(Team)

struct Settings {
  int64_t UploadMaxMB = 0;
  std::optional<bool> DemoMode;
  Value Advanced;
  Time CheckedAt;  // a time under the omit mark is still always written
  static constexpr auto JsonFields() {
    return std::tuple{Field("upload_max_mb", &Settings::UploadMaxMB),
                      Field("demo_mode", &Settings::DemoMode, OmitEmpty),
                      Field("advanced", &Settings::Advanced),
                      Field("checked_at", &Settings::CheckedAt, OmitEmpty)};
  }
};
VELLUMAR_JSON_DECLARE(Settings);
VELLUMAR_JSON_DEFINE(Settings)

// Every member kind, each once plain and once under the omit mark.
struct Kitchen {
  std::string Text, TextO;
  int64_t Int = 0, IntO = 0;
  int32_t Small = 0;
  uint64_t Unsigned = 0;
  double Float = 0, FloatO = 0;
  bool Flag = false, FlagO = false;
  std::vector<int> List, ListO;
  std::map<std::string, std::string> Map, MapO;
  std::optional<Time> OptTime;
  std::optional<Team> OptTeam;
  std::optional<Team> OptTeamO;
  Team Nested;
  std::vector<Team> Teams;
  std::map<std::string, Team> TeamMap;
  Value Free, FreeO;
  static constexpr auto JsonFields() {
    return std::tuple{
        Field("z_text", &Kitchen::Text),        Field("text_o", &Kitchen::TextO, OmitEmpty),
        Field("int", &Kitchen::Int),            Field("int_o", &Kitchen::IntO, OmitEmpty),
        Field("small", &Kitchen::Small),        Field("unsigned", &Kitchen::Unsigned),
        Field("float", &Kitchen::Float),        Field("float_o", &Kitchen::FloatO, OmitEmpty),
        Field("flag", &Kitchen::Flag),          Field("flag_o", &Kitchen::FlagO, OmitEmpty),
        Field("list", &Kitchen::List),          Field("list_o", &Kitchen::ListO, OmitEmpty),
        Field("map", &Kitchen::Map),            Field("map_o", &Kitchen::MapO, OmitEmpty),
        Field("opt_time", &Kitchen::OptTime, OmitEmpty),
        Field("opt_team", &Kitchen::OptTeam),   Field("opt_team_o", &Kitchen::OptTeamO, OmitEmpty),
        Field("nested", &Kitchen::Nested),      Field("teams", &Kitchen::Teams, OmitEmpty),
        Field("team_map", &Kitchen::TeamMap, OmitEmpty),
        Field("free", &Kitchen::Free),          Field("free_o", &Kitchen::FreeO, OmitEmpty)};
  }
};
VELLUMAR_JSON_DECLARE(Kitchen);
VELLUMAR_JSON_DEFINE(Kitchen)

// Two keys that differ only in case: the exact one must win.
struct Cased {
  std::string Lower, Upper;
  static constexpr auto JsonFields() {
    return std::tuple{Field("name", &Cased::Lower), Field("NAME", &Cased::Upper)};
  }
};
VELLUMAR_JSON_DECLARE(Cased);
VELLUMAR_JSON_DEFINE(Cased)

// Keys that need escaping in the pre-encoded key table.
struct Odd {
  int64_t A = 0;
  std::string B;
  static constexpr auto JsonFields() {
    return std::tuple{Field("a<b>&c", &Odd::A), Field("\xc3\xa9\"q\"", &Odd::B)};
  }
};
VELLUMAR_JSON_DECLARE(Odd);
VELLUMAR_JSON_DEFINE(Odd)

struct Root {
  std::vector<Account> Accounts;
  Settings Settings_;
  static constexpr auto JsonFields() {
    return std::tuple{Field("accounts", &Root::Accounts), Field("settings", &Root::Settings_)};
  }
};
VELLUMAR_JSON_DECLARE(Root);
VELLUMAR_JSON_DEFINE(Root)

template <class T>
std::string marshal(const T& v) {
  auto r = Marshal(v);
  EXPECT_TRUE(r.ok()) << r.error().message();
  return r.ok() ? *r : std::string();
}

// The completeness check: every member is in the field table or named as
// kept out; a member read under an older key as well counts once; a record
// extending another counts its base as one.
struct Keyed {
  std::string ID;
  std::string Secret;
  int64_t Count = 0;
  static constexpr auto JsonFields() {
    return std::tuple{Field("id", &Keyed::ID), Field("count", &Keyed::Count),
                      Field("n", &Keyed::Count, ReadOnly)};
  }
  static constexpr auto JsonKeptOut() { return std::tuple{&Keyed::Secret}; }
};
struct Forgotten {
  std::string ID;
  std::optional<std::string> Added;  // a member without a descriptor
  static constexpr auto JsonFields() { return std::tuple{Field("id", &Forgotten::ID)}; }
};
struct Extended : Keyed {
  using JsonBase = Keyed;
  std::vector<std::string> Tags;
  static constexpr auto JsonFields() {
    return std::tuple_cat(Keyed::JsonFields(), std::tuple{Field("tags", &Extended::Tags)});
  }
};
struct ExtendedForgotten : Keyed {
  using JsonBase = Keyed;
  std::vector<std::string> Tags;
  Value Extra;
  static constexpr auto JsonFields() {
    return std::tuple_cat(Keyed::JsonFields(), std::tuple{Field("tags", &ExtendedForgotten::Tags)});
  }
};
static_assert(detail::recordComplete<Keyed>());
static_assert(detail::recordComplete<Kitchen>());
static_assert(detail::recordComplete<Settings>());
static_assert(detail::recordComplete<Extended>());
static_assert(!detail::recordComplete<Forgotten>());
static_assert(!detail::recordComplete<ExtendedForgotten>());

TEST(RecordCopyTest, CopyWithoutKeepsEveryOtherMemberKeptOutOnesToo) {
  Keyed k{.ID = "a1", .Secret = "s3cret", .Count = 7};
  Keyed c = CopyWithout(k, &Keyed::Count);
  EXPECT_EQ(c.ID, "a1");
  EXPECT_EQ(c.Secret, "s3cret");
  EXPECT_EQ(c.Count, 0);
  Keyed all = CopyWithout(k);
  EXPECT_EQ(all.Count, 7);
}

// A record a remote list refreshes: the list gives the name and state;
// the rest only this machine knows.
struct Listed {
  std::string ID;
  std::string Name;
  std::string State;
  std::string Price;
  std::vector<std::string> Notes;
  Time CreatedAt;
  int64_t Uses = 0;
  bool Pinned = false;
  std::string Secret;
  static constexpr auto JsonFields() {
    return std::tuple{Field("id", &Listed::ID),       Field("name", &Listed::Name),     Field("state", &Listed::State),
                      Field("price", &Listed::Price), Field("notes", &Listed::Notes),   Field("created_at", &Listed::CreatedAt),
                      Field("uses", &Listed::Uses),   Field("pinned", &Listed::Pinned)};
  }
  static constexpr auto JsonKeptOut() { return std::tuple{&Listed::Secret}; }
  static constexpr auto JsonRemote() { return std::tuple{&Listed::ID, &Listed::Name, &Listed::State}; }
  static constexpr auto JsonLocal() {
    return std::tuple{&Listed::Price, &Listed::Notes, &Listed::CreatedAt, &Listed::Uses, &Listed::Pinned};
  }
};
VELLUMAR_JSON_DECLARE(Listed);
VELLUMAR_JSON_DEFINE(Listed)
// A member added to the record's fields but to neither refresh list, and
// one named in both.
struct ListedForgotten {
  std::string ID;
  std::string Price;
  std::string Added;
  static constexpr auto JsonFields() {
    return std::tuple{Field("id", &ListedForgotten::ID), Field("price", &ListedForgotten::Price),
                      Field("added", &ListedForgotten::Added)};
  }
  static constexpr auto JsonRemote() { return std::tuple{&ListedForgotten::ID}; }
  static constexpr auto JsonLocal() { return std::tuple{&ListedForgotten::Price}; }
};
struct ListedTwice {
  std::string ID;
  std::string Price;
  static constexpr auto JsonFields() { return std::tuple{Field("id", &ListedTwice::ID), Field("price", &ListedTwice::Price)}; }
  static constexpr auto JsonRemote() { return std::tuple{&ListedTwice::ID, &ListedTwice::Price}; }
  static constexpr auto JsonLocal() { return std::tuple{&ListedTwice::Price}; }
};
static_assert(detail::refreshComplete<Listed>());
static_assert(!detail::refreshComplete<ListedForgotten>());
static_assert(!detail::refreshComplete<ListedTwice>());

TEST(RecordRefreshTest, LocalMembersSurviveARefreshRemoteOnesAreTheLists) {
  const Time t0 = Time::Unix(1700000000, 0), t1 = Time::Unix(1700003600, 0);
  const Listed stored{.ID = "a1", .Name = "Old", .State = "LOCAL", .Price = "0.99", .Notes = {"n1"},
                      .CreatedAt = t0, .Uses = 3, .Pinned = true, .Secret = "s"};
  struct refreshCase {
    const char* name;
    Listed fresh;  // as the list gives it
    Listed want;
  };
  const refreshCase cases[] = {
      {"the list gives no local member: every one is kept",
       {.ID = "a1", .Name = "New", .State = ""},
       {.ID = "a1", .Name = "New", .State = "", .Price = "0.99", .Notes = {"n1"}, .CreatedAt = t0, .Uses = 3,
        .Pinned = true}},
      {"a local member the fresh record has wins",
       {.ID = "a1", .Name = "New", .Price = "1.99", .Notes = {"n2"}, .CreatedAt = t1, .Uses = 5},
       {.ID = "a1", .Name = "New", .Price = "1.99", .Notes = {"n2"}, .CreatedAt = t1, .Uses = 5, .Pinned = true}},
      {"a remote member is the list's, empty or not",
       {.ID = "a2"},
       {.ID = "a2", .Price = "0.99", .Notes = {"n1"}, .CreatedAt = t0, .Uses = 3, .Pinned = true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Listed got = c.fresh;
    KeepLocal(got, stored);
    EXPECT_EQ(marshal(got), marshal(c.want));
    EXPECT_EQ(got.Secret, "") << "a kept-out member is neither refreshed nor kept";
  }
}

TEST(RecordWriteTest, EmptyRecordsByteExact) {
  EXPECT_EQ(marshal(Account{}),
            R"({"id":"","mode":"","display_name":"","last_used_at":"0001-01-01T00:00:00Z",)"
            R"("remember":false,"all_apps_visible":false})");
  EXPECT_EQ(marshal(Team{}), R"({"id":"","free_account":false})");
  EXPECT_EQ(marshal(Settings{}),
            R"({"upload_max_mb":0,"advanced":null,"checked_at":"0001-01-01T00:00:00Z"})");
  EXPECT_EQ(marshal(Kitchen{}),
            R"({"z_text":"","int":0,"small":0,"unsigned":0,"float":0,"flag":false,"list":[],)"
            R"("map":{},"opt_team":null,"nested":{"id":"","free_account":false},"free":null})");
}

TEST(RecordWriteTest, FilledRecordsInTableOrder) {
  Account a;
  a.ID = "acct_1";
  a.Mode = "apikey";
  a.AppleID = "dev@example.com";
  a.DisplayName = "R&D <main>";
  a.KeyID = "K1";
  a.LastUsedAt = Time::Date(2024, 5, 6, 7, 8, 9, 120000000, 8 * 3600);
  a.Remember = true;
  a.HasAPIKey = true;
  a.P8PEM = "-----BEGIN PRIVATE KEY-----";
  EXPECT_EQ(marshal(a),
            R"({"id":"acct_1","mode":"apikey","apple_id":"dev@example.com",)"
            R"("display_name":"R\u0026D \u003cmain\u003e","key_id":"K1",)"
            R"("last_used_at":"2024-05-06T07:08:09.12+08:00","remember":true,)"
            R"("all_apps_visible":false,"has_api_key":true})");

  Settings s;
  s.DemoMode = false;
  s.UploadMaxMB = 2048;
  s.Advanced["concurrency"] = 4;
  s.Advanced["default_platform"] = "IOS";
  s.Advanced["agreements"]["b"] = "x";
  s.CheckedAt = Time::Date(2024, 1, 2, 3, 4, 5, 0, -(5 * 3600 + 30 * 60));
  EXPECT_EQ(marshal(s),
            R"({"upload_max_mb":2048,"demo_mode":false,)"
            R"("advanced":{"agreements":{"b":"x"},"concurrency":4,"default_platform":"IOS"},)"
            R"("checked_at":"2024-01-02T03:04:05-05:30"})");
  s.DemoMode = true;
  EXPECT_NE(marshal(s).find(R"("demo_mode":true)"), std::string::npos);

  Kitchen k;
  k.Text = "t";
  k.TextO = "o";
  k.Int = -5;
  k.IntO = 7;
  k.Small = -2147483647 - 1;
  k.Unsigned = UINT64_MAX;
  k.Float = 4;
  k.FloatO = 0.000001;
  k.Flag = true;
  k.FlagO = true;
  k.List = {1, 2};
  k.ListO = {3};
  k.Map = {{"b", "2"}, {"a", "1"}, {"B", "0"}};
  k.MapO = {{"k", "v"}};
  k.OptTime = Time();
  k.OptTeam = Team{"T1", {"ADMIN"}, true};
  k.OptTeamO = Team{};
  k.Nested.ID = "N";
  k.Teams = {Team{"A", {}, false}};
  k.TeamMap = {{"z", Team{}}, {"m", Team{"M", {}, false}}};
  k.Free = Array{1e-7, 1e21};
  k.FreeO = Object{{"x", Value(nullptr)}};
  EXPECT_EQ(marshal(k),
            R"({"z_text":"t","text_o":"o","int":-5,"int_o":7,"small":-2147483648,)"
            R"("unsigned":18446744073709551615,"float":4,"float_o":0.000001,"flag":true,"flag_o":true,)"
            R"("list":[1,2],"list_o":[3],"map":{"B":"0","a":"1","b":"2"},"map_o":{"k":"v"},)"
            R"("opt_time":"0001-01-01T00:00:00Z","opt_team":{"id":"T1","roles":["ADMIN"],"free_account":true},)"
            R"("opt_team_o":{"id":"","free_account":false},"nested":{"id":"N","free_account":false},)"
            R"("teams":[{"id":"A","free_account":false}],)"
            R"("team_map":{"m":{"id":"M","free_account":false},"z":{"id":"","free_account":false}},)"
            R"("free":[1e-7,1e+21],"free_o":{"x":null}})");
}

TEST(RecordWriteTest, KeysAreEscapedLikeValues) {
  Odd o{1, "x"};
  auto text = marshal(o);
  EXPECT_EQ(text, "{\"a\\u003cb\\u003e\\u0026c\":1,\"\xc3\xa9\\\"q\\\"\":\"x\"}");
  auto back = Unmarshal<Odd>(text);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back->A, 1);
  EXPECT_EQ(back->B, "x");
}

TEST(RecordWriteTest, SuccessiveMarshalsOfOneTypeOfDifferentSizes) {
  std::vector<Team> big(5000, Team{"team-id", {"ADMIN", "DEV"}, true});
  auto large = Marshal(big);
  ASSERT_TRUE(large.ok());
  auto small = Marshal(std::vector<Team>{Team{"t", {}, false}});
  ASSERT_TRUE(small.ok());
  EXPECT_EQ(*small, R"([{"id":"t","free_account":false}])");
  EXPECT_LT(small->capacity(), 8192u);  // no buffer sized for the large text
  auto again = Marshal(big);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *large);
  auto none = Marshal(std::vector<Team>{});
  EXPECT_EQ(*none, "[]");
}

TEST(RecordWriteTest, EmptyFreeFormObjectIsOmittedUnderTheMark) {
  Kitchen k;
  k.FreeO = Object{};
  EXPECT_EQ(marshal(k).find("free_o"), std::string::npos);
  k.Free = Object{};
  EXPECT_NE(marshal(k).find(R"("free":{})"), std::string::npos);
}

TEST(RecordWriteTest, NonFiniteNumberFailsMarshal) {
  Kitchen k;
  k.Float = std::nan("");
  EXPECT_FALSE(Marshal(k).ok());
  Kitchen k2;
  k2.Free = Array{std::numeric_limits<double>::infinity()};
  auto r = Marshal(std::vector<Kitchen>{Kitchen{}, k2});
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("+Inf"), std::string::npos);
}

TEST(RecordReadTest, RoundTripKeepsEveryValue) {
  Kitchen k;
  k.Text = "\xe4\xb8\xad<&>\n";
  k.Int = INT64_MIN;
  k.Small = 123;
  k.Unsigned = UINT64_MAX;
  k.Float = 0.1 + 0.2;
  k.List = {-1, 0, 1};
  k.Map = {{"", "empty key"}, {"\xc3\xa9", "x"}};
  k.OptTime = Time::Date(9999, 12, 31, 23, 59, 59, 999999999, 14 * 3600);
  k.OptTeam = Team{"T", {"A", "B"}, true};
  k.Teams = {Team{"1", {}, false}, Team{"2", {"X"}, true}};
  k.TeamMap = {{"a", Team{"a", {}, true}}};
  k.Free = Object{{"n", 1.5}, {"l", Array{nullptr, false, "s"}}};
  auto text = marshal(k);
  auto back = Unmarshal<Kitchen>(text);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(marshal(*back), text);
  EXPECT_EQ(back->OptTime->Offset(), 14 * 3600);
  EXPECT_EQ(back->Unsigned, UINT64_MAX);
  EXPECT_EQ(back->Int, INT64_MIN);
}

TEST(RecordReadTest, TimeKeepsInstantAndOffset) {
  auto a = Unmarshal<Account>(R"({"last_used_at":"2024-03-09T10:11:12.000000500+08:00"})");
  ASSERT_TRUE(a.ok()) << a.error().message();
  EXPECT_EQ(a->LastUsedAt.Offset(), 8 * 3600);
  EXPECT_TRUE(a->LastUsedAt.Equal(Time::Date(2024, 3, 9, 2, 11, 12, 500)));
  EXPECT_NE(marshal(*a).find(R"("last_used_at":"2024-03-09T10:11:12.0000005+08:00")"),
            std::string::npos);
}

TEST(RecordReadTest, KeysExactFirstThenCaseInsensitive) {
  auto a = Unmarshal<Account>(R"({"ID":"x","Display_Name":"y","REMEMBER":true,"unknown":{"id":"no"}})");
  ASSERT_TRUE(a.ok()) << a.error().message();
  EXPECT_EQ(a->ID, "x");
  EXPECT_EQ(a->DisplayName, "y");
  EXPECT_TRUE(a->Remember);

  struct Case {
    const char* in;
    const char* lower;
    const char* upper;
  };
  const Case cases[] = {
      {R"({"NAME":"u"})", "", "u"},
      {R"({"name":"l"})", "l", ""},
      {R"({"Name":"f"})", "f", ""},  // folded: the first table entry that matches
      {R"({"name":"l","NAME":"u"})", "l", "u"},
      {R"({"NAME":"u","name":"l"})", "l", "u"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = Unmarshal<Cased>(c.in);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->Lower, c.lower);
    EXPECT_EQ(r->Upper, c.upper);
  }
  // Folding is ASCII only: a non-ASCII near-match is an unknown key.
  auto k = Unmarshal<Cased>("{\"nam\xc3\x89\":\"x\"}");
  ASSERT_TRUE(k.ok());
  EXPECT_EQ(k->Lower, "");
}

TEST(RecordReadTest, UnknownKeysSkipped) {
  auto t = Unmarshal<Team>(
      R"({"extra":[1,{"a":[]}],"id":"T","more":{"roles":5},"roles":["R"],"x":null,"y":"s"})");
  ASSERT_TRUE(t.ok()) << t.error().message();
  EXPECT_EQ(t->ID, "T");
  EXPECT_EQ(t->Roles, std::vector<std::string>{"R"});
}

TEST(RecordReadTest, NullOrMissingLeavesFieldsEmpty) {
  const char* cases[] = {
      "{}",
      R"({"z_text":null,"text_o":null,"int":null,"small":null,"unsigned":null,"float":null,)"
      R"("flag":null,"list":null,"list_o":[],"map":null,"map_o":{},"opt_time":null,"opt_team":null,)"
      R"("nested":null,"teams":null,"team_map":null,"free":null})",
  };
  std::string emptyText = marshal(Kitchen{});
  for (const char* c : cases) {
    SCOPED_TRACE(c);
    auto k = Unmarshal<Kitchen>(c);
    ASSERT_TRUE(k.ok()) << k.error().message();
    EXPECT_EQ(marshal(*k), emptyText);
    EXPECT_FALSE(k->OptTime.has_value());
    EXPECT_FALSE(k->OptTeam.has_value());
  }
  // A read replaces what the target held before.
  Account a;
  a.ID = "old";
  a.Remember = true;
  a.P8PEM = "secret";
  auto doc = Document::Parse(R"({"mode":"web","p8":"injected","P8PEM":"x"})");
  ASSERT_TRUE(doc.ok());
  ASSERT_FALSE(ReadFrom(doc->root(), a));
  EXPECT_EQ(a.ID, "");
  EXPECT_EQ(a.Mode, "web");
  EXPECT_FALSE(a.Remember);
  EXPECT_EQ(a.P8PEM, "");  // a secret is never read from JSON

  // Null elements inside lists and maps read as empty values.
  auto t = Unmarshal<Team>(R"({"roles":["a",null,"b"]})");
  ASSERT_TRUE(t.ok()) << t.error().message();
  EXPECT_EQ(t->Roles, (std::vector<std::string>{"a", "", "b"}));
}

TEST(RecordReadTest, WrongTypeFailsNamingRecordAndKey) {
  struct Case {
    const char* in;
    const char* wantInMessage;
  };
  const Case cases[] = {
      {R"({"z_text":1})", "Kitchen.z_text"},
      {R"({"text_o":true})", "Kitchen.text_o"},
      {R"({"int":"1"})", "Kitchen.int"},
      {R"({"int":1.5})", "Kitchen.int"},
      {R"({"int":1e3})", "Kitchen.int"},
      {R"({"int":9223372036854775808})", "Kitchen.int"},
      {R"({"int":100000000000000000000})", "Kitchen.int"},
      {R"({"unsigned":18446744073709551616})", "Kitchen.unsigned"},
      {R"({"small":2147483648})", "Kitchen.small"},
      {R"({"unsigned":-1})", "Kitchen.unsigned"},
      {R"({"float":"0"})", "Kitchen.float"},
      {R"({"flag":0})", "Kitchen.flag"},
      {R"({"list":{}})", "Kitchen.list"},
      {R"({"list":[1,"2"]})", "Kitchen.list"},
      {R"({"map":[]})", "Kitchen.map"},
      {R"({"map":{"a":1}})", "Kitchen.map"},
      {R"({"opt_time":5})", "Kitchen.opt_time"},
      {R"({"opt_time":"yesterday"})", "Kitchen.opt_time"},
      {R"({"opt_time":"2024-13-01T00:00:00Z"})", "Kitchen.opt_time"},
      {R"({"nested":[]})", "Kitchen.nested"},
      {R"({"nested":{"roles":"ADMIN"}})", "Kitchen.nested: Team.roles"},
      {R"({"teams":[{"id":"a"},{"free_account":"yes"}]})", "Kitchen.teams: Team.free_account"},
      {R"({"team_map":{"k":{"id":7}}})", "Kitchen.team_map: Team.id"},
      {R"({"FLAG":"x"})", "Kitchen.flag"},  // a folded match is checked too
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto k = Unmarshal<Kitchen>(c.in);
    ASSERT_FALSE(k.ok());
    const auto& msg = k.error().message();
    EXPECT_EQ(msg.rfind("json: ", 0), 0u) << msg;
    EXPECT_NE(msg.find(c.wantInMessage), std::string::npos) << msg;
  }
  auto roles = Unmarshal<Team>(R"({"id":"T","roles":"x"})");
  ASSERT_FALSE(roles.ok());
  EXPECT_EQ(roles.error().message(), "json: Team.roles: cannot read string as array");
  auto nested = Unmarshal<Root>(R"({"accounts":[{"last_used_at":12}]})");
  ASSERT_FALSE(nested.ok());
  EXPECT_EQ(nested.error().message(),
            "json: Root.accounts: Account.last_used_at: cannot read number as time");

  // A record must be an object.
  for (const char* in : {"[]", "1", R"("x")", "true"}) {
    auto r = Unmarshal<Team>(in);
    ASSERT_FALSE(r.ok()) << in;
    EXPECT_EQ(r.error().message().rfind("json: ", 0), 0u);
  }
  EXPECT_FALSE(Unmarshal<Team>("{").ok());
}

TEST(RecordReadTest, WideIntegersReadIntoFloats) {
  auto k = Unmarshal<Kitchen>(R"({"float":100000000000000000000,"int":9223372036854775807})");
  ASSERT_TRUE(k.ok()) << k.error().message();
  EXPECT_EQ(k->Float, 1e20);
  EXPECT_EQ(k->Int, INT64_MAX);
}

TEST(RecordReadTest, TopLevelContainersAndScalars) {
  auto list = Unmarshal<std::vector<Team>>(R"([{"id":"a"},{"ID":"b"}])");
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[1].ID, "b");
  auto m = Unmarshal<std::map<std::string, int64_t>>(R"({"b":2,"a":1})");
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(marshal(*m), R"({"a":1,"b":2})");
  auto null = Unmarshal<Team>("null");
  ASSERT_TRUE(null.ok());
  EXPECT_EQ(null->ID, "");
}

// The key table and the size hint are shared by all threads of a process.
TEST(RecordWriteTest, ConcurrentUseGivesTheSameText) {
  Kitchen k;
  k.Text = "shared";
  k.Teams = {Team{"a", {"x"}, true}};
  const std::string want = marshal(k);
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        std::vector<Team> sized(static_cast<size_t>((t * 37 + i) % 50), Team{"id", {}, false});
        if (!Marshal(sized).ok()) ++bad;
        auto text = Marshal(k);
        auto back = text.ok() ? Unmarshal<Kitchen>(*text) : base::Result<Kitchen>(text.error());
        if (!text.ok() || *text != want || !back.ok() || back->Text != "shared") ++bad;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
}

TEST(RecordValueTest, ToValueAndFromValue) {
  Team t{"T", {"ADMIN"}, true};
  auto v = ToValue(t);
  ASSERT_TRUE(v.ok());
  ASSERT_NE(v->find("roles"), nullptr);
  EXPECT_EQ(v->find("id")->stringOr(""), "T");
  (*v)["id"] = "U";
  (*v)["ignored"] = 1;
  auto back = FromValue<Team>(*v);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back->ID, "U");
  EXPECT_TRUE(back->FreeAccount);
  (*v)["roles"] = "not a list";
  EXPECT_FALSE(FromValue<Team>(*v).ok());
}

TEST(RecordWriteTest, WriteToInsideALargerDocument) {
  std::string out;
  Writer w(out);
  w.BeginObject();
  w.Key("data");
  WriteTo(w, std::vector<Team>{Team{"a", {}, false}});
  w.Key("n");
  w.Int(1);
  w.EndObject();
  EXPECT_EQ(out, R"({"data":[{"id":"a","free_account":false}],"n":1})");
}

}  // namespace
}  // namespace vellumar::json
