// Protocol 2: the subscription, the signed task checked again, the preparation through
// the Updater's bootstrap session, and the authorisation over that same session.
#include <filesystem>

#include "base/base64.hpp"
#include "base/text.hpp"
#include "base/url.hpp"
#include "base/utf8path.hpp"
#include "internal/installstate/installstate.hpp"
#include "internal/updatebootstrap/updatebootstrap.hpp"
#include "launcher/internal/autoupdate/autoupdate.hpp"

namespace lumrik::autoupdate {

namespace fs = std::filesystem;
namespace uw = updatewire;

namespace {
constexpr auto preparationLimit = std::chrono::seconds(300);
constexpr auto authorisationLimit = std::chrono::seconds(1020);

bool samePackage(const uw::Payload& p, const TaskRecord& t) {
  return p.Version == t.Version && p.Pkg.URL == t.Package.URL && p.Pkg.Size == t.Package.Size &&
         p.Pkg.SHA256 == t.Package.SHA256;
}
}  // namespace

uw::Identity Manager::Subscription() const {
  return {product_id_, opts_.BuildType, opts_.ServerEnvironment, opts_.ReleaseChannel};
}

base::Result<> Manager::ValidateSubscription() const {
  const auto u = base::url::Parse(opts_.ManifestURL);
  if (!u || u->scheme != "https" || opts_.ServerEnvironment.empty() ||
      opts_.ReleaseChannel.empty() ||
      u->path != "/" + opts_.ServerEnvironment + "/" + opts_.ReleaseChannel + "/v2/latest.json")
    return base::Failf("v2 subscription must explicitly bind its environment and release channel");
  return base::Ok();
}

base::Result<TaskRecord> Manager::VerifyPersistedV2(TaskRecord task) const {
  const auto envelope = base::base64::Decode(task.SignedEnvelope);
  if (!envelope) return base::Failf("verify persisted v2 task: signed envelope is not Base64");
  auto verified =
      LUMRIK_TRY_WRAP(uw::VerifyEnvelope(*envelope, public_key_, Subscription(), opts_.ManifestURL),
                      "verify persisted v2 task");
  const uw::Payload& p = verified.payload;
  if (NormalizeVersion(p.Version).value_or("") != NormalizeVersion(task.Version).value_or("-") ||
      p.Pkg.URL != task.Package.URL || p.Pkg.Size != task.Package.Size ||
      p.Pkg.SHA256 != task.Package.SHA256)
    return base::Failf("persisted task differs from signed release");
  task.V2 = p;
  task.MinimumSupportedVersion = p.MinimumSupportedVersion;
  task.ReleaseNotes = p.ReleaseNotes;
  task.Mandatory = !p.MinimumSupportedVersion.empty() &&
                   uw::CompareSemVer(NormalizeVersion(opts_.CurrentVersion).value_or(""),
                                     NormalizeVersion(p.MinimumSupportedVersion).value_or("")) < 0;
  return task;
}

void Manager::PrepareBootstrapBundle(const TaskRecord& task, const std::string& package) {
  // Everything before the exchange runs on the check task; the deadline bounds the Updater.
  const auto envelope = base::base64::Decode(task.SignedEnvelope);
  auto verified =
      envelope ? uw::VerifyEnvelope(*envelope, public_key_, Subscription(), opts_.ManifestURL)
               : base::Result<uw::VerifiedRelease>(
                     base::Fail(base::Error("signed envelope is not Base64")));
  if (!verified || !samePackage(verified->payload, task)) {
    std::optional<base::Error> cause;
    if (!verified) cause = verified.error();
    return Fail("manifest_invalid", "更新签名材料与任务不一致", false, cause);
  }
  const uw::Payload& p = verified->payload;
  if (auto ok = installstate::VerifyFile(package, p.Pkg.Size, p.Pkg.SHA256); !ok)
    return Fail("package_invalid", "更新归档校验失败", false, ok.error());
  const std::string staging = StagingPath(task.Version);
  if (auto removed = RemoveManagedStaging(opts_.UpdateDir, staging); !removed)
    return Fail("package_prepare_failed", "清理更新暂存目录失败", true, removed.error());
  if (auto extracted = updatebootstrap::ExtractUpdater(package, staging, p.Updater); !extracted)
    return Fail("package_invalid", "提取可信更新程序失败", false, extracted.error());
  auto user = installstate::CurrentUser();
  if (!user) return Fail("identity_invalid", "无法确认当前 Windows 用户", false, user.error());
  auto fresh_installation = installstate::NewID();
  if (!fresh_installation)
    return Fail("state_write_failed", "创建安装身份失败", true, fresh_installation.error());
  auto record = installstate::ReadRecord(opts_.InstallDir, p.ProductID);
  if (!record)
    return Fail("installation_record_invalid", "安装记录校验失败", false, record.error());
  auto transaction = installstate::NewID();
  if (!transaction)
    return Fail("state_write_failed", "创建更新事务失败", true, transaction.error());

  uw::PrepareRequest req;
  req.Bind.Protocol = uw::BootstrapProtocol;
  req.Bind.TransactionID = *transaction;
  req.Bind.InstallationID = *record ? (*record)->InstallationID : *fresh_installation;
  req.Bind.ProductID = p.ProductID;
  req.Bind.UserSID = user->SID;
  req.Bind.SessionID = user->SessionID;
  req.Bind.ArchiveSHA256 = p.Pkg.SHA256;
  req.Bind.UpdaterSHA256 = p.Updater.SHA256;
  req.Bind.UpdaterSize = p.Updater.Size;
  req.Ident = Subscription();
  req.InstallDir = opts_.InstallDir;
  req.UpdateDir = opts_.UpdateDir;
  req.ArchivePath = package;
  req.ManifestURL = opts_.ManifestURL;
  req.Envelope = task.SignedEnvelope;
  req.ParentPID = opts_.LauncherPID;

  Publish([](Status& s) {
    s.phase = "preparing";
    s.allowed_actions.clear();
  });
  base::Context parent = base::Context::Background();
  {
    std::shared_lock lock(mu_);
    parent = ctx_;
  }
  auto [ctx, cancel] = base::WithTimeout(parent, preparationLimit);
  auto prepared =
      opts_.PrepareBootstrap(ctx, (base::PathFromUTF8(staging) / "Updater.exe").string(), req);
  std::shared_ptr<updatebootstrap::Client> client = prepared ? prepared->client : nullptr;
  std::optional<base::Error> failure;
  if (!prepared)
    failure = prepared.error();
  else if (auto ended = ctx.Err())
    failure = *ended;
  else if (!client || !(prepared->reply.Bind == req.Bind) || prepared->reply.Status != "ready" ||
           !uw::ValidDigest(prepared->reply.PreparedSHA256))
    failure = base::Error("Updater preparation reply did not bind this session");
  cancel();
  if (failure) {
    if (client) client->Close();
    return Fail("prepare_failed", "更新准备失败，当前客户端继续运行", true, failure);
  }

  bool mandatory = false;
  {
    std::unique_lock lock(mu_);
    if (!task_ || task_->Version != task.Version || task_->SignedEnvelope != task.SignedEnvelope) {
      lock.unlock();
      client->Close();
      return;
    }
    bootstrap_ = client;
    task_->Phase = "ready";
    task_->UpdaterPID = 0;
    task_->LastError.clear();
    if (auto written = WriteTaskLocked(); !written) {
      bootstrap_.reset();
      lock.unlock();
      client->Close();
      return Fail("state_write_failed", "无法保存更新准备结果", true, written.error());
    }
    mandatory = status_.mandatory;
  }
  Publish([&](Status& s) {
    s.state = "ready";
    s.phase = "prepared";
    s.progress = Progress{task.Package.Size, task.Package.Size, 100, 0};
    s.error.reset();
    s.allowed_actions = {"apply"};
  });
  if (mandatory) ScheduleMandatoryApply();
}

base::Result<> Manager::ApplyBootstrap(bool restart, bool request_shutdown) {
  std::unique_lock lock(mu_);
  if (status_.state != "ready" || !task_ || !bootstrap_ || starting_ ||
      task_->Version != latest_verified_version_)
    return base::Fail(ErrUpdateNotReady);
  starting_ = true;
  task_->Phase = "applying";
  task_->UpdaterPID = 0;
  if (auto written = WriteTaskLocked(); !written) {
    starting_ = false;
    task_->Phase = "ready";
    return base::Fail(written.error());
  }
  const std::uint64_t generation = task_generation_;
  std::shared_ptr<updatebootstrap::Client> client = bootstrap_;
  base::Context parent = ctx_;
  status_.state = "applying";
  status_.phase = "permission";
  status_.allowed_actions.clear();
  NotifyLocked(lock);

  auto [ctx, cancel] = base::WithTimeout(parent, authorisationLimit);
  auto approved = client->Apply(ctx, restart);
  cancel();

  lock.lock();
  starting_ = false;
  if (!task_ || generation != task_generation_)
    return base::Failf("update task changed during bootstrap authorization");
  if (!approved) {
    bootstrap_.reset();
    task_->Phase = "failed";
    task_->LastError = approved.error().Text();
    (void)WriteTaskLocked();
    status_.state = "error";
    status_.phase = "prepare_failed";
    status_.error =
        StatusError{"apply_start_failed", "更新授权失败，客户端继续运行；可重新检查更新", true};
    status_.allowed_actions = {"check"};
    NotifyLocked(lock);
    client->Close();
    return base::Fail(base::Wrap(approved.error(), "authorize prepared update"));
  }
  task_->UpdaterPID = *approved;
  task_->LastError.clear();
  (void)WriteTaskLocked();
  status_.phase = "applying";
  if (request_shutdown && opts_.OnApply && !shut_down_)
    apply_timer_.emplace(base::Clock::now() + opts_.ApplyShutdownDelay, opts_.OnApply);
  NotifyLocked(lock);
  return base::Ok();
}

}  // namespace lumrik::autoupdate
