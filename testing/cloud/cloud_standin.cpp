/*
 * Runs an HTTP or HTTPS server as a child process and talks to it through a private temporary
 * directory. The caller's answers go in as script.json, the requests received come back as lines
 * of journal.jsonl, and the child's standard output is read once, for the line that names its
 * port. Start therefore writes the script before it spawns the child, and gives out a handle only
 * when the port is known. Later calls touch only the files: SetScript replaces one, Requests
 * rereads the other from its beginning.
 */
#include "testing/cloud/cloud_standin.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/base64.hpp"
#include "base/text.hpp"

namespace lumrik::standin {

namespace {

// Writes a sibling file and renames it over the target. Both are in one directory, so a reader
// opening path gets either the whole old text or the whole new one.
void WriteFile(const std::string& path, const std::string& text) {
  std::string tmp = path + ".tmp";
  {
    // The inner scope closes the stream, and so flushes it, before the rename; otherwise the
    // target could appear with its end missing.
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f << text;
  }
  std::rename(tmp.c_str(), path.c_str());
}

}  // namespace

// Gives the paths of cert.pem and key.pem in dir, which must exist already because fopen creates
// no directories.
base::Result<TLSFiles> WriteSelfSignedCertificate(const std::string& dir) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), &X509_free);
  if (!key || !cert) return base::Failf("create test certificate");
  // The field counts from zero, so 2 means X.509 version 3, which the extensions below need.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  // Starting an hour in the past keeps the certificate valid when clocks differ slightly; it ends
  // after 7 days.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 24 * 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  // Clients match the address they dialled against the alternative names, where an IP needs its
  // own entry type. CA:TRUE lets the same certificate serve as its own trust anchor.
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"},
                            std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext) return base::Failf("create test certificate extension");
    // X509_add_ext stores a copy, so ext still has to be freed here.
    X509_add_ext(cert.get(), ext, -1);
    X509_EXTENSION_free(ext);
  }
  // Signing comes last because the signature covers every field set above.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0)
    return base::Failf("sign test certificate");
  TLSFiles files{dir + "/cert.pem", dir + "/key.pem"};
  std::unique_ptr<FILE, decltype(&std::fclose)> c(std::fopen(files.cert.c_str(), "wb"),
                                                  &std::fclose);
  std::unique_ptr<FILE, decltype(&std::fclose)> k(std::fopen(files.key.c_str(), "wb"),
                                                  &std::fclose);
  // Without a cipher the key is written unencrypted, so it loads without a passphrase.
  if (!c || !k || !PEM_write_X509(c.get(), cert.get()) ||
      !PEM_write_PrivateKey(k.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr))
    return base::Failf("write test certificate");
  return files;
}

// Gives a copy of the value; nullopt means the header is absent, unlike a header sent with an
// empty value.
std::optional<std::string> RecordedRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (base::text::EqualFoldASCII(k, name)) return v;
  return std::nullopt;
}

base::Result<std::unique_ptr<CloudStandIn>> CloudStandIn::Start(const nlohmann::json& script,
                                                                const StartOptions& options) {
  const std::string& host = options.host;
  std::string templ = (std::filesystem::temp_directory_path() / "cloud-standin-XXXXXX").string();
  // mkdtemp fills in the six X characters in place, so templ holds the real name afterwards.
  if (!mkdtemp(templ.data()))
    return base::Failf("create stand-in directory: {}", std::strerror(errno));
  // From here the handle owns the directory, so every early return below removes it through the
  // destructor, along with the child once process_ is set.
  std::unique_ptr<CloudStandIn> s(new CloudStandIn());
  s->dir_ = templ;
  s->host_ = host;
  // The default argument is a JSON null, which is written as an empty object.
  s->SetScript(script.is_null() ? nlohmann::json::object() : script);

  int out[2];
  // O_CLOEXEC keeps stray copies of these ends out of other programs; a surviving write end would
  // hold the pipe open.
  if (pipe2(out, O_CLOEXEC) != 0) return base::Failf("pipe: {}", std::strerror(errno));
  std::string program = std::string(LUMRIK_STANDIN_BIN_DIR) + "/cloud_standin";
  std::string script_path = s->dir_ + "/script.json";
  std::string journal_path = s->dir_ + "/journal.jsonl";
  std::vector<std::string> args = {program,      "--script", script_path, "--journal",
                                   journal_path, "--host",   host};
  if (options.tls) {
    s->scheme_ = "https";
    args.insert(args.end(), {"--tls-cert", options.tls->cert, "--tls-key", options.tls->key});
  }
  base::ProcessOptions spawn{.path = program, .kill_on_parent_exit = true};
  spawn.args.assign(args.begin() + 1, args.end());
  auto process = base::Process::StartWithOutput(spawn, out[1], STDERR_FILENO);
  // The parent's write end must go before reading: with it open, a child that dies early would
  // never show up as end of file below.
  close(out[1]);
  if (!process) {
    close(out[0]);
    return base::Fail(base::Wrap(process.error(), "start " + program));
  }
  s->process_ = std::move(*process);

  std::string line;
  char c;
  while (read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  close(out[0]);
  auto colon = line.rfind(':');
  if (line.rfind("listening ", 0) != 0 || colon == std::string::npos)
    return base::Failf("cloud stand-in did not start: {:?}", line);
  s->port_ = std::atoi(line.c_str() + colon + 1);
  return s;
}

// The child is killed and waited for before its directory goes, so it can't write there during the
// removal. The error code overload keeps the destructor from throwing.
CloudStandIn::~CloudStandIn() {
  if (process_) {
    (void)process_->Kill();
    (void)process_->Wait(base::Context::Background());
  }
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

std::string CloudStandIn::BaseURL() const {
  return scheme_ + "://" + host_ + ":" + std::to_string(port_);
}

void CloudStandIn::SetScript(const nlohmann::json& script) {
  WriteFile(dir_ + "/script.json", script.dump());
}

// A journal that doesn't exist yet gives an empty list.
std::vector<RecordedRequest> CloudStandIn::Requests() const {
  std::vector<RecordedRequest> out;
  std::ifstream f(dir_ + "/journal.jsonl", std::ios::binary);
  std::string line;
  while (std::getline(f, line)) {
    if (line.empty()) continue;
    auto j = nlohmann::json::parse(line, nullptr, false);
    // A line that doesn't parse, such as one still being written, is skipped; a later call reads
    // it again.
    if (j.is_discarded()) continue;
    RecordedRequest r;
    r.method = j.value("method", "");
    r.target = j.value("target", "");
    r.path = j.value("path", "");
    r.query = j.value("query", "");
    r.version = j.value("version", "");
    // Headers are a list of pairs, which keeps their order and any repeated names.
    for (const auto& h : j["headers"])
      r.headers.emplace_back(h[0].get<std::string>(), h[1].get<std::string>());
    r.body = base::base64::Decode(j.value("body_base64", "")).value_or("");
    // Any non-integer here leaves route unset, which stays distinct from route 0.
    if (j["route"].is_number_integer()) r.route = j["route"].get<int>();
    out.push_back(std::move(r));
  }
  return out;
}

std::unique_ptr<CloudStandIn> StartForTest(const nlohmann::json& script,
                                           const StartOptions& options) {
  auto s = CloudStandIn::Start(script, options);
  if (!s) {
    std::fprintf(stderr, "cloud stand-in: %s\n", s.error().Text().c_str());
    return nullptr;
  }
  return std::move(*s);
}

nlohmann::json Route(std::string method, std::string path, std::vector<nlohmann::json> responses) {
  nlohmann::json r = {{"method", std::move(method)}, {"path", std::move(path)}};
  // Set up as an array first, so that no responses gives [] and not null.
  r["responses"] = nlohmann::json::array();
  for (auto& resp : responses) r["responses"].push_back(std::move(resp));
  return r;
}

nlohmann::json Script(std::vector<nlohmann::json> routes) {
  nlohmann::json s = nlohmann::json::object();
  s["routes"] = nlohmann::json::array();
  for (auto& r : routes) s["routes"].push_back(std::move(r));
  return s;
}

nlohmann::json JsonAnswer(int status, std::string body) {
  return {{"status", status}, {"body", std::move(body)}};
}

}  // namespace lumrik::standin
