/*
 * Runs the FreeSign client against an in-process fake of the developer services API and checks
 * both what goes out and what comes back. Most tests build a FakeFreeSign, get a client through
 * clientFor, make a call, then read the fake's recorded requests or the returned structs. Fake
 * switches and scripted routes stand in for reply shapes the default fake does not produce, and a
 * route has to be in place before the call that uses it. Two tests also run Python's plistlib, so
 * that the plist reader and writer are compared with an independent implementation. The last test
 * exercises the plist value readers directly, with no client involved.
 */
#include "apple/freesign.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "apple/web_testutil.h"
#include "apple/orphaned_key.h"
#include "base/strings.h"
#include "certutil/certutil.h"
#include "fakes/fake_freesign.h"
#include "testutil/shell.h"

namespace vellumar::apple {
namespace {

using testutil::bg;
constexpr auto run = testutil::runCommand;

using fakes::FakeFreeSign;
using fakes::FakeReply;
using fakes::RecordedRequest;

// The cookie is padded with spaces and the base URL ends in two slashes on purpose, so each test
// that uses this helper also depends on the client trimming both. EnvelopeAndHeaders checks the
// results: a bare Cookie header and a single slash before the action.
FreeSignClient clientFor(FakeFreeSign& f, std::string team = "TEAMF") {
  FreeSignClient c = NewFreeSign(team, "  " + f.SessionCookie + " ");
  c.BaseURL = f.BaseURL() + "//";
  return c;
}

// A reply document written by Python's plistlib (binary form).
std::string pythonBinaryPlist(const std::string& pythonLiteral) {
  // The literal is pasted into a small script that dumps it to reply.plist, which is then read
  // back as raw bytes. If Python fails, no output file appears and the result is an empty string,
  // so callers should check for the bplist00 prefix before using it.
  std::string dir = fakes::TestTempDir("freesign-py");
  std::string script = dir + "/make.py", out = dir + "/reply.plist";
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // Python opens the script.
  std::ofstream(script) << "import plistlib, sys, datetime\n"
                        << "v = " << pythonLiteral << "\n"
                        << "open(sys.argv[1], 'wb').write(plistlib.dumps(v, fmt=plistlib.FMT_BINARY))\n";
  run("python3 " + script + " " + out + " 2>&1");
  std::ifstream in(out, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Returns null for an absent key. The result points into d, so when d is a temporary it must be
// used within the same expression, as the one-line teamId checks do.
const plist::Value* get(const plist::Dict& d, const char* k) {
  auto it = d.find(k);
  return it == d.end() ? nullptr : &it->second;
}

TEST(FreeSignCoreTest, EnvelopeAndHeaders) {
  FakeFreeSign f;
  auto c = clientFor(f);
  // A blank version must act like an unset one: the X-Xcode-Version check below expects the
  // default text, not two spaces.
  c.XcodeVer = "  ";
  plist::Dict m{{"userLocale", plist::Array{plist::Value("fr_FR")}}};
  // One action is given without a leading slash and the next with one. The path check on the first
  // request shows that the missing slash is filled in.
  ASSERT_TRUE(c.callPlist(bg(), "listTeams.action", nullptr).ok());
  ASSERT_TRUE(c.callPlist(bg(), "/listTeams.action", &m).ok());
  auto reqs = f.AllRequests();
  ASSERT_EQ(reqs.size(), 2u);
  // These dereferences assume that both requests carry a requestId.
  std::string id0 = *get(reqs[0], "requestId")->asString(), id1 = *get(reqs[1], "requestId")->asString();
  EXPECT_NE(id0, id1);
  // The length of 36 and the dash at index 8 fit the usual text form of a UUID. Comparing the id
  // with its upper-cased copy rules out lower-case hex digits.
  for (const auto& id : {id0, id1}) {
    EXPECT_EQ(id.size(), 36u);
    EXPECT_EQ(id, base::ToUpper(id));
    EXPECT_EQ(id[8], '-');
  }
  // The clientId stays the same across calls on one client, while requestId has to change with
  // each request.
  EXPECT_EQ(*get(reqs[0], "clientId")->asString(), *get(reqs[1], "clientId")->asString());
  EXPECT_EQ(get(reqs[0], "clientId")->asString()->size(), 10u);
  EXPECT_EQ(*get(reqs[0], "protocolVersion")->asString(), "QH65B2");
  EXPECT_EQ(*get(reqs[0], "userLocale"), plist::Value(plist::Array{plist::Value("en_US")}));
  // Extra parameters replace the envelope's defaults: the second call's fr_FR wins over the en_US
  // seen in the first request.
  EXPECT_EQ(*get(reqs[1], "userLocale"), plist::Value(plist::Array{plist::Value("fr_FR")}));
  auto http = f.http().Requests();
  EXPECT_EQ(http[0].path, std::string(FakeFreeSign::kPath) + "/listTeams.action");
  EXPECT_EQ(http[0].Header("X-Xcode-Version"), "16.0 (16A242d)");
  EXPECT_EQ(http[0].Header("Content-Type"), "text/x-xml-plist");
  EXPECT_EQ(http[0].Header("User-Agent"), "Xcode");
  EXPECT_EQ(http[0].Header("Cookie"), f.SessionCookie);
  EXPECT_EQ(http[0].body.find("\n  "), std::string::npos);  // no indentation
}

// Three spaces count as no cookies at all. Both calls must fail before any network traffic, and
// the certificate call reports this in its Err field because it returns a struct, not a Result.
TEST(FreeSignCoreTest, BlankCookiesSendNothing) {
  FakeFreeSign f;
  FreeSignClient c = NewFreeSign("T", "   ");
  c.BaseURL = f.BaseURL();
  EXPECT_EQ(c.ListTeams(bg()).error().message(), "freesign: Apple ID session cookies are required");
  EXPECT_EQ(c.CreateDevelopmentCertP12(bg(), "", "cn", "pw").Err.message(),
            "freesign: Apple ID session cookies are required");
  EXPECT_TRUE(f.http().Requests().empty());
}

TEST(FreeSignCoreTest, OurXMLWriterIsExactAndReadByOtherTools) {
  SKIP_WITHOUT_POSIX_SHELL();
  // Key b is listed before a here, yet the expected text has the keys in sorted order. The values
  // cover escaping of & and <, a negative integer, an empty dict written as a self-closing tag,
  // and the data bytes "hi", which are aGk= in base64.
  plist::Dict d{{"b", plist::Array{plist::Value("x&y"), plist::Value(int64_t{-3})}},
                {"a", "<t>"},
                {"c", true},
                {"e", plist::Dict{}},
                {"f", plist::Data{"hi"}}};
  auto xml = writeXMLPlist(plist::Value(d));
  ASSERT_TRUE(xml.ok());
  EXPECT_EQ(*xml,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
            "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n<plist version=\"1.0\"><dict><key>a</key><string>&lt;t&gt;"
            "</string><key>b</key><array><string>x&amp;y</string><integer>-3</integer></array><key>c</key><true/><key>e</key>"
            "<dict/><key>f</key><data>aGk=</data></dict></plist>\n");
  auto back = plist::ParseXML(*xml);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, plist::Value(d));
  std::string dir = fakes::TestTempDir("freesign-xml");
  // The temporary stream closes at the end of this statement, so Python reads a complete file.
  std::ofstream(dir + "/w.plist") << *xml;
  EXPECT_EQ(run("python3 -c \"import plistlib,sys; v=plistlib.load(open(sys.argv[1],'rb')); print(v['a'], v['b'][1], v['f'])\" " +
                dir + "/w.plist"),
            "<t> -3 b'hi'\n");

  // XML 1.0 has no way to express the control character 0x01, even as an escape, and the lone byte
  // 0xff is not UTF-8. The writer has to refuse both instead of emitting a document other parsers
  // would reject.
  EXPECT_FALSE(writeXMLPlist(plist::Value(plist::Dict{{"k", std::string("a\x01")}})).ok());
  EXPECT_FALSE(writeXMLPlist(plist::Value(plist::Dict{{"k", std::string("\xff")}})).ok());
  FakeFreeSign f;
  // The same refusal seen through the client: the error names the action that was being encoded,
  // and the fake sees no request.
  auto r = clientFor(f).AddDevice(bg(), "", std::string("bad\x02name"), "U");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(base::HasPrefix(r.error().message(), "freesign /ios/addDevice.action: encode plist: "));
  EXPECT_TRUE(f.http().Requests().empty());
}

// Table of HTTP status and body against the error text callPlist should give. A resultCode that is
// missing, zero or not a number counts as success. The string " 7 " is trimmed to 7 and the real
// 7.5 is cut to 7. A blank userString gives way to resultString, and with neither present a
// generic text is used. A 302 is an error even when its body is a valid plist.
TEST(FreeSignCoreTest, ReplyMapping) {
  struct Case {
    int status;
    std::string body;
    std::string want;  // "" = success
  } cases[] = {
      {200, "<plist><dict><key>resultCode</key><integer>0</integer></dict></plist>", ""},
      {200, "<plist><dict></dict></plist>", ""},
      {200, "<plist><dict><key>resultCode</key><string>abc</string></dict></plist>", ""},
      {200, "<plist><dict><key>resultCode</key><string> 7 </string><key>userString</key><string> </string><key>resultString</key><string>rs</string></dict></plist>",
       "freesign /x: resultCode 7: rs"},
      {200, "<plist><dict><key>resultCode</key><integer>7</integer></dict></plist>",
       "freesign /x: resultCode 7: unknown developer services error"},
      {200, "<plist><dict><key>resultCode</key><real>7.5</real><key>userString</key><string>us</string></dict></plist>",
       "freesign /x: resultCode 7: us"},
      {200, "", "freesign /x: invalid plist response: "},
      {200, "<plist><dict><key>a</key>", "freesign /x: invalid plist response: "},
      {200, "<plist><array/></plist>", "freesign /x: invalid plist response: "},
      {200, "bplist00garbage", "freesign /x: invalid plist response: "},
      {401, "x", "freesign /x: session expired (HTTP 401)"},
      {403, "", "freesign /x: session expired (HTTP 403)"},
      {500, "  broken \n", "freesign /x: HTTP 500: broken"},
      {302, "<plist><dict></dict></plist>", "freesign /x: HTTP 302: "},
      {304, "", "freesign /x: HTTP 304"},
  };
  // Each case gets a fresh fake, so no route or recorded request carries over to the next one.
  for (const auto& c : cases) {
    FakeFreeSign f;
    f.http().On("POST", std::string(FakeFreeSign::kPath) + "/x",
                [&](const RecordedRequest&) { return FakeReply{c.status, c.body, "text/x-xml-plist", {}}; });
    auto got = clientFor(f).callPlist(bg(), "/x", nullptr);
    if (c.want.empty()) {
      EXPECT_TRUE(got.ok()) << c.body << ": " << got.error().message();
    } else {
      ASSERT_FALSE(got.ok()) << c.body;
      // The wanted text is compared as a prefix because the plist cases end in parser detail that
      // the table does not spell out.
      EXPECT_TRUE(base::HasPrefix(got.error().message(), c.want)) << got.error().message();
      // Error messages may end up in logs, so the session cookie must not appear in them.
      EXPECT_FALSE(base::Contains(got.error().message(), f.SessionCookie));
    }
  }
}

TEST(FreeSignTeamsTest, DefaultsAndPersonalTeams) {
  // The same teams are served as XML and as binary plist, and the results must be identical.
  for (bool binary : {false, true}) {
    FakeFreeSign f;
    f.ReplyBinary = binary;
    f.SetTeams(plist::Array{
        plist::Dict{{"name", "No Id"}},
        plist::Dict{{"teamId", "T1"}, {"type", "Company/Organization"}, {"name", "ACME PERSONAL TEAM x"}},
        plist::Dict{{"teamId", "T2"}},
        plist::Dict{{"id", "T3"}, {"type", "Company"}, {"freeAccount", false}},
        plist::Dict{{"teamId", "T4"}, {"type", "Company"}, {"freeAccount", false},
                    {"memberships", plist::Array{plist::Dict{{"name", "Free Membership"}}}}},
        plist::Dict{{"teamId", "T5"}, {"freeAccount", false}},
        plist::Dict{{"teamId", int64_t{42}}, {"type", "Company"}, {"teamName", "Paid"}, {"status", "inactive"}},
    });
    auto teams = clientFor(f).ListTeams(bg());
    ASSERT_TRUE(teams.ok()) << teams.error().message();
    // Seven entries go in and six come out, because the one without any id is dropped. The indexes
    // below are therefore one lower than the positions in the list above: t[0] is T1 and t[5] is
    // the team numbered 42.
    ASSERT_EQ(teams->size(), 6u);
    auto& t = *teams;
    EXPECT_TRUE(t[0].FreeAccount);  // name says personal team
    // T2 arrives with nothing but its id, so its type, name, status and free flag are all
    // defaults.
    EXPECT_EQ(t[1].Type, "Personal");
    EXPECT_EQ(t[1].Name, "Personal Team");
    EXPECT_EQ(t[1].Status, "active");
    EXPECT_TRUE(t[1].FreeAccount);
    // This entry has no teamId, so its id is taken from the "id" key.
    EXPECT_EQ(t[2].TeamID, "T3");
    EXPECT_FALSE(t[2].FreeAccount);
    EXPECT_TRUE(t[3].FreeAccount);   // membership overrides freeAccount false
    EXPECT_FALSE(t[4].FreeAccount);  // defaults, but freeAccount false
    // The id was sent as an integer and must come out as text. The name comes from teamName, since
    // the entry has no "name".
    EXPECT_EQ(t[5].TeamID, "42");
    EXPECT_EQ(t[5].Name, "Paid");
    EXPECT_EQ(t[5].Status, "inactive");
    EXPECT_FALSE(t[5].FreeAccount);
    // Listing teams happens before a team is chosen, so the request leaves teamId out even though
    // the client was built with TEAMF.
    EXPECT_EQ(f.LastRequest("/listTeams.action").count("teamId"), 0u);
  }
}

TEST(FreeSignTeamsTest, ReplyWrittenByPython) {
  SKIP_WITHOUT_POSIX_SHELL();
  FakeFreeSign f;
  // One document answers both routes below. Each call picks its own list, teams or certificates,
  // and ignores the other.
  std::string reply = pythonBinaryPlist(
      "{'resultCode': 0, 'teams': [{'teamId': 'PY1', 'name': 'Py Team', 'type': 'Individual', 'freeAccount': True}], "
      "'certificates': [{'certificateId': 'C9', 'serialNumber': 'ab12', 'expirationDate': datetime.datetime(2030, 1, 2, 3, 4, 5)}]}");
  // Stops here if Python produced nothing, before the empty reply can cause confusing failures
  // further down.
  ASSERT_TRUE(base::HasPrefix(reply, "bplist00"));
  f.http().On("POST", std::string(FakeFreeSign::kPath) + "/listTeams.action",
              [&](const RecordedRequest&) { return FakeReply{200, reply, "application/octet-stream", {}}; });
  f.http().On("POST", std::string(FakeFreeSign::kPath) + "/ios/listAllDevelopmentCerts.action",
              [&](const RecordedRequest&) { return FakeReply{200, reply, "application/octet-stream", {}}; });
  auto c = clientFor(f);
  auto teams = c.ListTeams(bg());
  ASSERT_TRUE(teams.ok()) << teams.error().message();
  ASSERT_EQ(teams->size(), 1u);
  EXPECT_EQ((*teams)[0].TeamID, "PY1");
  EXPECT_TRUE((*teams)[0].FreeAccount);
  auto certs = c.ListAllDevelopmentCerts(bg(), "");
  ASSERT_TRUE(certs.ok());
  ASSERT_EQ(certs->size(), 1u);
  // The serial was sent as ab12, so letters are raised to upper case.
  EXPECT_EQ((*certs)[0].SerialNo, "AB12");
  // The Python datetime carries no time zone and is read as UTC.
  EXPECT_EQ((*certs)[0].ExpiresAt.Format(), "2030-01-02T03:04:05Z");
  // The entry has neither a name nor a status, so this and the next check show the defaults.
  EXPECT_EQ((*certs)[0].Name, "Apple Development");
  EXPECT_EQ((*certs)[0].Status, "ISSUED");
}

TEST(FreeSignCertTest, CertificateWithItsKey) {
  FakeFreeSign f;
  auto got = clientFor(f).CreateDevelopmentCertP12(bg(), "", "Dev Person", "pw1");
  ASSERT_TRUE(got.Err.ok()) << got.Err.message();
  EXPECT_EQ(got.Cert.CertID, "FREECERT1");
  EXPECT_FALSE(got.Cert.SerialNo.empty());
  EXPECT_FALSE(got.Cert.ExpiresAt.IsZero());
  EXPECT_TRUE(got.Parsed.valid());
  // Opening the bundle with the same password and matching key to certificate proves that the P12
  // holds the key generated for this request, not just any valid pair.
  auto opened = certutil::decodeP12(got.P12, "pw1");
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  EXPECT_TRUE(certutil::keyMatchesCert(opened->Key, opened->Cert));
  // The submit reply already held the certificate content, so the listing must not be fetched.
  EXPECT_EQ(f.Calls("/ios/listAllDevelopmentCerts.action"), 0u);
  // The empty team argument falls back to the team given when the client was built.
  EXPECT_EQ(*get(f.LastRequest("/ios/submitDevelopmentCSR.action"), "teamId")->asString(), "TEAMF");
}

TEST(FreeSignCertTest, ListingFallbackTakesTheRightCertificate) {
  // By id, past an older certificate that has content.
  {
    FakeFreeSign f;
    f.AddStrangerCert("OLD1");
    // With no content in the submit reply, the client has to look the certificate up in the
    // listing. OLD1 is there to catch code that takes the first entry with content.
    f.SubmitCarriesContent = false;
    auto got = clientFor(f).CreateDevelopmentCertP12(bg(), "", "Dev", "pw");
    ASSERT_TRUE(got.Err.ok()) << got.Err.message();
    EXPECT_EQ(got.Cert.CertID, "FREECERT1");
  }
  // Without an id, by the new key's public half.
  {
    FakeFreeSign f;
    f.AddStrangerCert("OLD1");
    f.SubmitCarriesContent = false;
    // Without an id the entry can be recognised only by its public key, so the client has to
    // compare each certificate with the key it has just made.
    f.SubmitCarriesID = false;
    auto got = clientFor(f).CreateDevelopmentCertP12(bg(), "", "Dev", "pw");
    ASSERT_TRUE(got.Err.ok()) << got.Err.message();
    EXPECT_EQ(got.Cert.CertID, "FREECERT1");
    EXPECT_TRUE(certutil::decodeP12(got.P12, "pw").ok());
  }
}

TEST(FreeSignCertTest, NoMatchingCertificateHandsBackTheKey) {
  // The listing answers with resultCode 0 in one run and 5 in the other. Both runs expect the same
  // message, so a failure of the listing itself does not replace the report that the submit reply
  // lacked content.
  for (bool listingFails : {false, true}) {
    FakeFreeSign f;
    f.AddStrangerCert("OLD1");
    f.SubmitCarriesContent = false;
    f.SubmitCarriesID = false;
    f.ListingFails = listingFails;
    // The listing holds only certificates for other keys.
    f.http().On("POST", std::string(FakeFreeSign::kPath) + "/ios/listAllDevelopmentCerts.action",
                [&](const RecordedRequest&) {
                  std::string der = f.CA().IssueForStrangerKey(77);
                  auto xml = plist::ToXML(plist::Value(plist::Dict{
                      {"resultCode", listingFails ? 5 : 0},
                      {"certificates", plist::Array{plist::Dict{{"certificateId", "X"}, {"certContent", plist::Data{der}}}}}}));
                  return FakeReply{200, xml.value_or(""), "text/x-xml-plist", {}};
                });
    auto got = clientFor(f).CreateDevelopmentCertP12(bg(), "", "Dev", "pw");
    // An Error is true when it holds an error, so this asserts failure, the opposite sense of
    // Err.ok().
    ASSERT_TRUE(got.Err);
    EXPECT_EQ(got.Err.message(), "freesign: submitDevelopmentCSR returned no certificate content");
    EXPECT_TRUE(got.HaveCert);
    // The request was already submitted when the failure showed up, and a certificate issued for
    // it is of no use without its private key. The error therefore carries the key as an
    // OrphanedKey, and the check below makes sure that it parses.
    const OrphanedKey* k = OrphanedKeyOf(got.Err);
    ASSERT_NE(k, nullptr);
    EXPECT_TRUE(crypto::Key::ParsePrivate(k->PrivateKeyPEM).ok());
    // The key travels in the payload alone; printing the message must not reveal it.
    EXPECT_FALSE(base::Contains(got.Err.message(), "PRIVATE"));
    EXPECT_FALSE(got.Cert.ExpiresAt.IsZero());  // a week from now when nothing says
  }
}

TEST(FreeSignCertTest, ListingShapes) {
  FakeFreeSign f;
  auto der = f.CA().IssueForStrangerKey(0xABCDEF);
  // An empty "certificates" list must not hide the entries under "certRequests". Of the three
  // there, the plain string is skipped, which leaves two.
  auto xml = plist::ToXML(plist::Value(plist::Dict{
      {"certificates", plist::Array{}},
      {"certRequests", plist::Array{plist::Dict{{"certRequestId", "R1"}, {"certificateContent", plist::Data{der}}},
                                    plist::Dict{{"id", "R2"}, {"displayName", "Shown"}, {"status", "Revoked"}},
                                    plist::Value("skip me")}}}));
  f.http().On("POST", std::string(FakeFreeSign::kPath) + "/ios/listAllDevelopmentCerts.action",
              [&](const RecordedRequest&) { return FakeReply{200, xml.value(), "text/x-xml-plist", {}}; });
  auto certs = clientFor(f).ListAllDevelopmentCerts(bg(), "  ");
  ASSERT_TRUE(certs.ok()) << certs.error().message();
  ASSERT_EQ(certs->size(), 2u);
  EXPECT_EQ((*certs)[0].CertID, "R1");
  // R1 has no serial field, so the serial and the expiry come from the certificate itself:
  // 0xABCDEF reads as upper-case hex without a prefix.
  EXPECT_EQ((*certs)[0].SerialNo, "ABCDEF");
  EXPECT_FALSE((*certs)[0].ExpiresAt.IsZero());
  EXPECT_EQ((*certs)[1].Name, "Shown");
  EXPECT_EQ((*certs)[1].Status, "Revoked");
  // R2 has neither a certificate nor a date, so its expiry stays zero instead of being made up.
  EXPECT_TRUE((*certs)[1].ExpiresAt.IsZero());
  auto sent = plist::Parse(f.http().Requests().back().body);  // the scripted route records nothing itself
  ASSERT_TRUE(sent.ok());
  // A team argument of two spaces counts as blank and falls back to the client's own team.
  EXPECT_EQ(*get(*sent->asDict(), "teamId")->asString(), "TEAMF");
}

TEST(FreeSignDevicesTest, ListAndAdd) {
  FakeFreeSign f;
  // With no team on the client and none in the call, teamId is still sent, as an empty string.
  auto c = clientFor(f, "");
  auto added = c.AddDevice(bg(), "", "My Phone", "UDID-9");
  ASSERT_TRUE(added.ok());
  EXPECT_EQ(added->DeviceID, "FDEV1");
  EXPECT_EQ(added->Platform, "ios");
  EXPECT_EQ(*get(f.LastRequest("/ios/addDevice.action"), "teamId")->asString(), "");
  auto list = c.ListDevices(bg(), "OTHER");
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].UDID, "UDID-9");
  // A team named in the call wins over the client's own, which is empty here.
  EXPECT_EQ(*get(f.LastRequest("/ios/listDevices.action"), "teamId")->asString(), "OTHER");

  // This reply has no single device, just a "devices" list whose one entry holds an id. Name and
  // UDID must then be filled from the call's arguments, and platform and status from defaults.
  f.http().On("POST", std::string(FakeFreeSign::kPath) + "/ios/addDevice.action", [](const RecordedRequest&) {
    return FakeReply{200, plist::ToXML(plist::Value(plist::Dict{{"devices", plist::Array{plist::Dict{{"id", "D7"}}}}})).value(),
                     "text/x-xml-plist", {}};
  });
  auto fromList = c.AddDevice(bg(), "", "Given", "UDID-G");
  ASSERT_TRUE(fromList.ok());
  EXPECT_EQ(fromList->DeviceID, "D7");
  EXPECT_EQ(fromList->Name, "Given");
  EXPECT_EQ(fromList->UDID, "UDID-G");
  EXPECT_EQ(fromList->Platform, "IOS");
  EXPECT_EQ(fromList->Status, "ENABLED");
}

TEST(FreeSignProfileTest, BundleIdentifierOrAppIDID) {
  FakeFreeSign f;
  f.AddAppID("FAPPX", "com.example.known");
  auto c = clientFor(f);
  // The bundle identifier is matched without regard to case or outer spaces, and the result keeps
  // the caller's spelling, trimmed. As a match exists, no app id is registered.
  auto known = c.DownloadTeamProvisioningProfile(bg(), "", " COM.EXAMPLE.KNOWN ");
  ASSERT_TRUE(known.ok()) << known.error().message();
  EXPECT_EQ(*get(f.LastRequest("/ios/downloadTeamProvisioningProfile.action"), "appIdId")->asString(), "FAPPX");
  EXPECT_EQ(known->BundleID, "COM.EXAMPLE.KNOWN");
  EXPECT_EQ(known->EncodedConfig, "profile-for:FAPPX");
  EXPECT_EQ(known->ExpiresAt.Format(), "2031-05-06T07:08:09Z");
  EXPECT_EQ(known->ProfileID, "FPROF-FAPPX");
  EXPECT_EQ(f.Calls("/ios/addAppId.action"), 0u);

  // An unknown bundle identifier is registered first, and the profile is then fetched for the new
  // app id. The display name is the identifier with its dots turned into spaces.
  auto fresh = c.DownloadTeamProvisioningProfile(bg(), "", "com.example.new");
  ASSERT_TRUE(fresh.ok());
  auto add = f.LastRequest("/ios/addAppId.action");
  EXPECT_EQ(*get(add, "name")->asString(), "com example new");
  EXPECT_EQ(*get(add, "identifier")->asString(), "com.example.new");
  EXPECT_EQ(*get(f.LastRequest("/ios/downloadTeamProvisioningProfile.action"), "appIdId")->asString(), "FAPP1");

  // Here the argument is an app id's own id instead of a bundle identifier, and it goes out
  // unchanged apart from trimming.
  auto byID = c.DownloadTeamProvisioningProfile(bg(), "", "  FAPPX ");
  ASSERT_TRUE(byID.ok());
  EXPECT_EQ(byID->BundleID, "FAPPX");  // from the profile's appIdId
  EXPECT_EQ(*get(f.LastRequest("/ios/downloadTeamProvisioningProfile.action"), "appIdId")->asString(), "FAPPX");

  // A true value would mean an error, so this asserts that the deletion worked.
  ASSERT_FALSE(c.DeleteAppID(bg(), "", "FAPPX"));
  auto ids = c.ListAppIDs(bg(), "");
  ASSERT_TRUE(ids.ok());
  EXPECT_EQ(ids->size(), 2u);
}

TEST(FreeSignReadersTest, Values) {
  // plistInt returns the number and whether there was one. The largest unsigned value, 2^64-1,
  // wraps to -1, 7.9 is cut to 7 instead of rounded, and " -7 " is trimmed first. Text with
  // trailing letters, a bool and a null pointer are all refused.
  plist::Value i(int64_t{7}), u(uint64_t{18446744073709551615ULL}), r(7.9), s(" -7 "), bad("7x"), b(true);
  EXPECT_EQ(plistInt(&i), std::make_pair(int64_t{7}, true));
  EXPECT_EQ(plistInt(&u), std::make_pair(int64_t{-1}, true));
  EXPECT_EQ(plistInt(&r), std::make_pair(int64_t{7}, true));
  EXPECT_EQ(plistInt(&s), std::make_pair(int64_t{-7}, true));
  EXPECT_FALSE(plistInt(&bad).second);
  EXPECT_FALSE(plistInt(&b).second);
  EXPECT_FALSE(plistInt(nullptr).second);

  plist::Value nil("<nil>"), blank("  "), real(2.5);
  // The text "<nil>" counts as missing, just like blanks and null pointers, so the fallback list
  // decides.
  EXPECT_EQ(plistString({&nil, &blank, nullptr}, {"def"}), "def");
  EXPECT_EQ(plistString({&real}), "2.5");
  EXPECT_EQ(plistString({&b}), "true");

  // Keys are tried in order, passing over missing and empty ones. PEM text is returned trimmed but
  // not decoded, while other text is read as base64, so aGk= gives "hi".
  plist::Dict d{{"empty", plist::Data{""}}, {"pem", "  -----BEGIN CERTIFICATE-----\nabc  "}, {"b64", "aGk="}};
  EXPECT_EQ(extractPlistBytes(d, {"missing", "empty", "pem"}), "-----BEGIN CERTIFICATE-----\nabc");
  EXPECT_EQ(extractPlistBytes(d, {"b64"}), "hi");
  EXPECT_EQ(extractPlistBytes(d, {"missing"}), "");

  // 10:00 at +08:00 is 02:00 UTC, with or without the colon in the offset. A bare date means
  // midnight UTC.
  plist::Value t1("2024-03-01T10:00:00+08:00"), t2("2024-03-01T10:00:00+0800"), day("2024-03-01"), zero(plist::Date{});
  plist::Value junk("soon");
  EXPECT_EQ(plistTime({&t1}).Format(), "2024-03-01T02:00:00Z");
  EXPECT_EQ(plistTime({&t2}).Format(), "2024-03-01T02:00:00Z");
  EXPECT_EQ(plistTime({&day}).Format(), "2024-03-01T00:00:00Z");
  // A zero date and unreadable text are both skipped, so the third candidate supplies the time.
  EXPECT_EQ(plistTime({&zero, &junk, &t1}).Format(), "2024-03-01T02:00:00Z");
  EXPECT_TRUE(plistTime({&junk}).IsZero());
}

}  // namespace
}  // namespace vellumar::apple
