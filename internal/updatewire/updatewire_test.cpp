/*
 * Pins which inputs the strict JSON reader, the version rules, release validation and the signed
 * envelope accept or refuse, down to the error text. Comparing the text, and not just the failure,
 * shows which rule refused an input. The larger tests run tables in which a case departs from a
 * good input and an empty expected text means success. The release tests build on goodPayload; the
 * envelope fixture encodes it and signs it with a key pair generated anew for each test.
 */
#include "internal/updatewire/updatewire.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "base/base64.hpp"
#include "testing/releasesign/releasesign.hpp"

namespace lumrik::updatewire {
namespace {

// Maps success to an empty string, so one EXPECT_EQ serves accepted and refused cases alike. An
// error without text would therefore pass for success.
std::string errorText(const base::Result<>& r) { return r ? "" : r.error().Text(); }

// Carries all nine members of the Binding record in the record's own spelling, so a refusal in the
// cases below comes from what surrounds it.
const char* kBinding =
    R"({"protocol":1,"transaction_id":"t","installation_id":"i","product_id":"Lumrik",)"
    R"("user_sid":"S-1","session_id":1,"archive_sha256":"a","updater_sha256":"u","updater_size":3})";

TEST(StrictJSON, RefusesWhatALenientReaderAccepts) {
  const std::string b = kBinding;
  struct Case {
    std::string input;
    std::string want;  // empty: accepted
  };
  // For "{} {}" the text before the error offset parses by itself, hence trailing data; for "" no
  // offset can be both above 0 and within the size, so the parser's own message comes through.
  // "Status" alone gets through decoding and fails the casing check, while "STATUS" beside
  // "status" already fails the precheck. The false, empty and null optional members decode to
  // empty values that the encoder omits, which is why they too are reported as casing errors.
  const Case cases[] = {
      {R"({"binding":)" + b + R"(,"status":"ready"})" + " \n", ""},
      {R"({"binding":)" + b + R"(,"status":"ready","error":"disk full","code":"E1"})", ""},
      {"{} {}", "trailing JSON data"},
      {R"({"binding":)" + b + R"(,"status":"ready"} x)", "trailing JSON data"},
      {"", "unexpected end of JSON input"},
      {R"({"binding":)" + b + R"(,"status":"a","STATUS":"b"})", "duplicate JSON field"},
      {R"({"binding":)" + b + R"(,"status":"a","status":"b"})", "duplicate JSON field"},
      {R"({"binding":)" + b + R"(,"Status":"ready"})", "JSON field casing is invalid"},
      {R"({"binding":)" + b + R"(,"status":"ready","needs_elevation":false})",
       "JSON field casing is invalid"},
      {R"({"binding":)" + b + R"(,"status":"ready","code":""})", "JSON field casing is invalid"},
      {R"({"binding":)" + b + R"(,"status":"ready","error":null})", "JSON field casing is invalid"},
      {"{\"binding\":" + b + ",\"status\":\"r\xff\"}", "JSON is not valid UTF-8"},
      {R"({"binding":)" + b + R"(,"status":"ready","extra":1})", "json: unknown field \"extra\""},
      {R"({"binding":{"protocol":1,"Protocol":2},"status":"ready"})", "duplicate JSON field"},
  };
  for (const Case& c : cases) {
    BootstrapReply reply;
    EXPECT_EQ(errorText(StrictJSON(c.input, reply)), c.want) << c.input;
  }
  BootstrapReply nested;
  // The unknown member sits one level down, so this shows that nested records are decoded strictly
  // as well. Only part of the text is matched.
  const auto r = StrictJSON(R"({"binding":{"extra":1},"status":"ready"})", nested);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("unknown field"), std::string::npos) << r.error().Text();
}

TEST(SemVer, ReleaseVersionsAndPrecedence) {
  // Numbers may be left out from the right, but a pre-release or build part needs all three.
  for (const char* ok : {"1", "1.2", "1.2.3", "1.2.3-beta.1+build.5", "0.0.0"})
    EXPECT_TRUE(ValidReleaseVersion(ok)) << ok;
  // In order: a leading v, a pre-release on a short form, a leading zero in a number and in a
  // numeric pre-release part, a fourth number, no text, an empty number, and an empty pre-release.
  for (const char* bad :
       {"v1.2.3", "1.2-beta", "01.2.3", "1.2.3-01", "1.2.3.4", "", "1..2", "1.2.3-"})
    EXPECT_FALSE(ValidReleaseVersion(bad)) << bad;
  // A number left out counts as 0.
  EXPECT_EQ(CompareSemVer("v1.2", "v1.2.0"), 0);
  EXPECT_EQ(CompareSemVer("v1.3.0", "v1.2.9"), 1);
  EXPECT_EQ(CompareSemVer("v1.2.3-alpha", "v1.2.3"), -1);
  // Numeric parts compare as numbers: 2 is below 10, though as text "10" would sort first. The
  // next line checks the same for 9 and 10 in the minor number.
  EXPECT_EQ(CompareSemVer("v1.2.3-alpha.2", "v1.2.3-alpha.10"), -1);
  EXPECT_EQ(CompareSemVer("v1.10.0", "v1.9.0"), 1);
}

const std::string kDigest(64, 'a');
// The path holds the environment and channel of kIdentity, so the two constants must change
// together.
const std::string kManifestURL = "https://rel.example/prod/stable/v2/latest.json";
// The members are set by position: the first "stable" is the build type, the last one the channel.
const Identity kIdentity{"Lumrik", "stable", "prod", "stable"};

Payload goodPayload() {
  Payload p = testing::releasesign::StablePayload();
  p.Version = "1.2.3";
  p.Revision = 7;
  p.PublishedAt = "2026-01-02T03:04:05Z";
  // The host is in capitals on purpose: it must still match rel.example in kManifestURL. The path
  // repeats the version, so a case that changes Version to another valid one must change this URL
  // too.
  p.Pkg = {"zip", "https://REL.example/prod/packages/core/1.2.3/core.zip", 100, kDigest};
  p.Updater = {"Updater.exe", 1, 10, kDigest};
  return p;
}

TEST(Validate, BindsTheReleaseToTheSubscription) {
  struct Case {
    const char* name;
    // Receives copies of the good payload and the manifest URL and may edit either.
    std::function<void(Payload&, std::string&)> change;
    const char* want;
  };
  const Case cases[] = {
      {"good", [](Payload&, std::string&) {}, ""},
      {"zero time", [](Payload& p, std::string&) { p.PublishedAt = "0001-01-01T00:00:00Z"; },
       "unsupported release identity or schema"},
      {"revision 0", [](Payload& p, std::string&) { p.Revision = 0; },
       "unsupported release identity or schema"},
      {"product pair", [](Payload& p, std::string&) { p.BuildType = "test"; },
       "invalid release product, environment or channel"},
      {"other channel", [](Payload& p, std::string&) { p.Channel = "beta"; },
       "release does not match the subscribed identity"},
      {"v prefix", [](Payload& p, std::string&) { p.Version = "v1.2.3"; },
       "invalid release version"},
      {"short version",
       [](Payload& p, std::string&) {
         p.Version = "1.2";
         p.Pkg.URL = "https://rel.example/prod/packages/core/1.2/core.zip";
       },
       ""},
      {"minimum above",
       [](Payload& p, std::string&) {
         // 1.2.9 is below the minimum 1.3.0. The URL follows the version so that the package
         // origin rule is not what fails.
         p.Version = "1.2.9";
         p.Pkg.URL = "https://rel.example/prod/packages/core/1.2.9/a.zip";
         p.MinimumSupportedVersion = "1.3.0";
       },
       "invalid minimum supported release"},
      {"package max", [](Payload& p, std::string&) { p.Pkg.Size = MaxPackage; }, ""},
      {"package over", [](Payload& p, std::string&) { p.Pkg.Size = MaxPackage + 1; },
       "invalid release package"},
      {"updater max", [](Payload& p, std::string&) { p.Updater.Size = 268435455; }, ""},
      {"updater 256 MiB", [](Payload& p, std::string&) { p.Updater.Size = 268435456; },
       "unsupported Updater bootstrap entry"},
      {"install manifest max",
       [](Payload& p, std::string&) {
         // The limit itself, 8 MiB, is accepted here, whereas the Updater must stay below 256 MiB:
         // 268435455 passes and 268435456 does not.
         p.InstallManifest = ManifestEntry{"install-manifest.json", 8388608, kDigest};
       },
       ""},
      {"install manifest name",
       [](Payload& p, std::string&) {
         p.InstallManifest = ManifestEntry{"manifest.json", 1, kDigest};
       },
       "invalid installation manifest binding"},
      {"query", [](Payload&, std::string& u) { u += "?"; }, "invalid subscribed v2 URL"},
      {"http",
       [](Payload&, std::string& u) { u = "http://rel.example/prod/stable/v2/latest.json"; },
       "invalid subscribed v2 URL"},
      {"slash after", [](Payload&, std::string& u) { u += "/"; },
       "v2 URL does not match the subscribed environment and channel"},
      {"dot dot",
       [](Payload& p, std::string&) {
         // The text still starts with the folder of 1.2.3, so a plain prefix comparison would
         // accept it, yet resolving the dots leads to 1.0.0.
         p.Pkg.URL = "https://rel.example/prod/packages/core/1.2.3/../1.0.0/a.zip";
       },
       "package URL is outside the trusted release origin"},
      {"double slash",
       [](Payload& p, std::string&) {
         p.Pkg.URL = "https://rel.example/prod/packages/core/1.2.3//a.zip";
       },
       "package URL is outside the trusted release origin"},
      {"other version",
       [](Payload& p, std::string&) {
         p.Pkg.URL = "https://rel.example/prod/packages/core/1.2.4/a.zip";
       },
       "package URL is outside the trusted release origin"},
      {"other host",
       [](Payload& p, std::string&) {
         p.Pkg.URL = "https://cdn.example/prod/packages/core/1.2.3/a.zip";
       },
       "package URL is outside the trusted release origin"},
      {"encoded slash",
       [](Payload& p, std::string&) {
         // Once decoded, %2F is a slash and would add a path level that the raw text does not
         // show.
         p.Pkg.URL = "https://rel.example/prod/packages/core/1.2.3/a%2Fb.zip";
       },
       "package URL is outside the trusted release origin"},
      {"notes 2000",
       [](Payload& p, std::string&) {
         // The three bytes are one character in UTF-8, so this adds 6000 bytes that must still
         // pass; a limit of 2000 bytes would refuse them.
         for (int i = 0; i < 2000; ++i) p.ReleaseNotes += "\xe4\xb8\xad";
       },
       ""},
      {"notes 2001",
       [](Payload& p, std::string&) {
         for (int i = 0; i < 2001; ++i) p.ReleaseNotes += "\xe4\xb8\xad";
       },
       "release notes exceed the supported size"},
  };
  for (const Case& c : cases) {
    // Fresh copies for each case keep one change from leaking into the next.
    Payload p = goodPayload();
    std::string url = kManifestURL;
    c.change(p, url);
    EXPECT_EQ(errorText(Validate(p, kIdentity, url)), c.want) << c.name;
  }
}

class Envelopes : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pair = testing::releasesign::Generate();
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs with empty
    // keys.
    ASSERT_TRUE(pair) << pair.error().Text();
    keys = *pair;
    payload = base::json::EncodeRecord(goodPayload());
  }
  // Takes bytes and not a Payload, so a test can sign text that EncodeRecord would not produce.
  std::string envelope(std::string_view bytes) {
    return testing::releasesign::SignEnvelope(keys.private_key, bytes).value();
  }
  std::string verify(std::string_view raw, std::string_view key) {
    auto r = VerifyEnvelope(raw, key, kIdentity, kManifestURL);
    return r ? "" : r.error().Text();
  }
  testing::releasesign::KeyPair keys;
  std::string payload;
};

TEST_F(Envelopes, SignedReleaseVerifiesToTheExactBytes) {
  auto r = VerifyEnvelope(envelope(payload), keys.public_key, kIdentity, kManifestURL);
  ASSERT_TRUE(r) << r.error().Text();
  // The caller must get back the very text that was signed, not the record encoded again.
  EXPECT_EQ(r->payload_bytes, payload);
  EXPECT_EQ(r->payload.Version, "1.2.3");
}

TEST_F(Envelopes, TamperedEnvelopesAreRefused) {
  const std::string good = envelope(payload);
  Envelope env = base::json::DecodeStrict<Envelope>(good).value();
  // Changes a copy of the good envelope and encodes it without signing again, so a new payload
  // keeps the old signature.
  auto with = [&](std::function<void(Envelope&)> change) {
    Envelope e = env;
    change(e);
    return base::json::EncodeRecord(e);
  };
  std::string tampered_payload = payload;
  // Turns the first 1.2.3 into 2.2.3. The length and the JSON syntax stay intact, which leaves the
  // signature as the thing that fails.
  tampered_payload[tampered_payload.find("1.2.3")] = '2';
  // Made with the right key but over the bare payload, without the prefix from SigningMessage, so
  // it must not verify.
  const std::string no_prefix_sig = testing::releasesign::Sign(keys.private_key, payload).value();
  const std::string other_key = testing::releasesign::Generate().value().public_key;
  struct Case {
    const char* name;
    std::string raw;
    std::string key;
    const char* want;
  };
  // The overlong Base64 case has 1398105 characters, which still fits the 2097152 bytes of
  // MaxEnvelope, so the limit on the member is what refuses it. The last two cases replace the
  // closing brace of the payload and then sign the result: the signature is valid, and the strict
  // reading of the payload itself must refuse them.
  const Case cases[] = {
      {"payload changed after signing",
       with([&](Envelope& e) { e.PayloadBase64 = base::base64::Encode(tampered_payload); }),
       keys.public_key, "invalid v2 release signature"},
      {"signature without prefix",
       with([&](Envelope& e) { e.SignatureBase64 = base::base64::Encode(no_prefix_sig); }),
       keys.public_key, "invalid v2 release signature"},
      {"short signature", with([&](Envelope& e) {
         // Dropping one byte leaves 63 of the 64 that an Ed25519 signature has.
         e.SignatureBase64 = base::base64::Encode(no_prefix_sig.substr(1));
       }),
       keys.public_key, "invalid v2 release signature"},
      {"signature not base64", with([](Envelope& e) { e.SignatureBase64 = "!!"; }), keys.public_key,
       "invalid v2 release signature"},
      {"other key", good, other_key, "invalid v2 release signature"},
      {"31-byte key", good, keys.public_key.substr(1), "invalid release envelope size or key"},
      {"empty", "", keys.public_key, "invalid release envelope size or key"},
      {"too large", good + std::string(MaxEnvelope, ' '), keys.public_key,
       "invalid release envelope size or key"},
      {"key id Primary", with([](Envelope& e) { e.KeyID = "Primary"; }), keys.public_key,
       "unsupported release envelope"},
      {"payload base64 too long",
       with([](Envelope& e) { e.PayloadBase64 = std::string(MaxPayloadBase64 + 1, 'A'); }),
       keys.public_key, "unsupported release envelope"},
      {"empty payload", with([](Envelope& e) { e.PayloadBase64 = ""; }), keys.public_key,
       "invalid signed release payload"},
      {"member in another case", "{\"Envelope_schema\"" + good.substr(good.find(':')),
       keys.public_key, "JSON field casing is invalid"},
      {"signed payload with an unknown member",
       envelope(payload.substr(0, payload.size() - 1) + ",\"x\":1}"), keys.public_key,
       "json: unknown field \"x\""},
      {"signed payload with a null optional",
       envelope(payload.substr(0, payload.size() - 1) + ",\"install_manifest\":null}"),
       keys.public_key, "JSON field casing is invalid"},
  };
  for (const Case& c : cases) EXPECT_EQ(verify(c.raw, c.key), c.want) << c.name;
  // White space up to the limit is still one envelope.
  std::string at_limit = good + std::string(MaxEnvelope - good.size(), ' ');
  // The padding brings the total to exactly MaxEnvelope, so the bound is inclusive; one more space
  // makes 2097153 bytes and is refused.
  EXPECT_EQ(verify(at_limit, keys.public_key), "");
  EXPECT_EQ(verify(at_limit + " ", keys.public_key), "invalid release envelope size or key");
}

}  // namespace
}  // namespace lumrik::updatewire
