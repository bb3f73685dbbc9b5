/*
 * Keeps the current status of each environment and decides which changes of state are allowed. A
 * start receives an operation number that later steps must present, so a late callback from an
 * earlier run cannot alter a newer one. The usual path is BeginStart, SetRunningForOperation,
 * BeginStop and FinishOperation; maintenance is a separate reservation that excludes a start.
 * Changes are made under mu_ and queued with a rising revision, then handed to the publisher in
 * that order after mu_ has been released. BeginShutdown is final: from then on new starts and
 * reservations are refused.
 */
#include <fmt/format.h>

#include <algorithm>
#include <ctime>

#include "base/text.hpp"
#include "base/utctime.hpp"
#include "launcher/internal/environment/environment.hpp"

namespace lumrik::environment {

const base::Error ErrAlreadyRunning = base::Error::Named("environment is already running");
const base::Error ErrOperationInProgress =
    base::Error::Named("environment operation is in progress");
const base::Error ErrNotRunning = base::Error::Named("environment is not running");
const base::Error ErrRuntimeShuttingDown =
    base::Error::Named("environment runtime is shutting down");

// The status travels as a detail beside the text, so a caller can read the number without parsing
// the message.
base::Error NewError(int status, std::string message) {
  return base::Error(message).WithDetail(Error{status, message});
}

// Gives a named refusal its status, for example 404 for ErrNotRunning. The result carries the
// plain text of the named error, so context added around it is dropped, but it stays the cause and
// Is keeps working. An error that matches none of them is returned unchanged.
base::Error StateError(base::Error err) {
  struct refusal {
    const base::Error* value;
    int status;
  };
  const refusal refusals[] = {{&ErrAlreadyRunning, 409},
                              {&ErrOperationInProgress, 409},
                              {&ErrNotRunning, 404},
                              {&ErrRuntimeShuttingDown, 503}};
  for (const auto& r : refusals)
    if (err.Is(*r.value))
      return base::Error::WithCause(r.value->Text(), *r.value)
          .WithDetail(Error{r.status, r.value->Text()});
  return err;
}

// The maps are keyed by this form, so " 0F8FAD5B-... " and "0f8fad5b-..." are one environment. It
// does not check that the text is a UUID.
std::string CanonicalID(std::string_view id) {
  return base::text::ToLowerASCII(base::text::TrimSpace(id));
}

std::string FormatTime(std::chrono::system_clock::time_point t) { return base::FormatUTC(t); }

std::optional<ProxyStatus> ProxyStatusFrom(const std::optional<profile::ProxyConfig>& proxy,
                                           const std::optional<portvane::ProxyChannel>& channel) {
  // The requested proxy decides, not the channel: a channel without a proxy gives no status.
  // Account and password are not copied, which keeps them out of the published records.
  if (!proxy) return std::nullopt;
  ProxyStatus s{.Enabled = true, .Type = proxy->Type, .Host = proxy->Host, .Port = proxy->Port};
  if (channel) {
    s.LocalHost = channel->Host;
    s.LocalPort = channel->Port;
  }
  return s;
}

Store::Store(StatusPublisher publish) : publish_(std::move(publish)) {}

// Tasks use the store through a plain reference. Joining them in the destructor's body means they
// end while the members still exist.
Store::~Store() { tasks_.Join(); }

// The caller must hold mu_ exclusively. The status takes the canonical ID whatever spelling it
// came with, so map key and record agree.
void Store::ChangeLocked(const std::string& id, Status status) {
  status.EnvironmentID = id;
  statuses_[id] = status;
  // One counter serves all environments: if one change gets 5, the next gets 6 even when it
  // concerns another ID.
  revisions_[id] = ++nextRevision_;
  // Queued while mu_ is held, so the queue is in revision order.
  std::lock_guard queue(queueMu_);
  pending_.push_back({nextRevision_, std::move(status)});
}

void Store::Commit(std::unique_lock<std::shared_mutex>& lock, const std::string& id,
                   Status status) {
  ChangeLocked(id, std::move(status));
  // The caller's lock is released here, so guarded data and pointers into the maps must not be
  // used after Commit. Publishing without mu_ lets the publisher read the store without a
  // deadlock.
  lock.unlock();
  PublishPending();
}

// Whoever gets publishMu_ publishes every queued change, its own and those of callers
// that have not come this far yet, so nobody waits for a task that was descheduled
// between its change and its publication. Once a caller has drained the queue, its own
// change (queued before) has been published.
void Store::PublishPending() {
  std::lock_guard lock(publishMu_);
  for (;;) {
    // queueMu_ is held just long enough to take one entry. Other threads can go on queuing changes
    // while the publisher runs, and the loop picks those up too.
    Notification n;
    {
      std::lock_guard queue(queueMu_);
      if (pending_.empty()) return;
      n = std::move(pending_.front());
      pending_.pop_front();
    }
    if (publish_) publish_(n.status);
    // Moved on after the publisher has returned, so it never names a revision that is still being
    // delivered.
    publishedRevision_ = n.revision;
  }
}

// The caller must hold mu_. Zero owns nothing, and a number that was finished or replaced no
// longer matches: once operation 4 has started, a late call with 3 is refused.
bool Store::OwnsLocked(const std::string& id, std::uint64_t operation) const {
  auto it = operations_.find(id);
  return operation != 0 && it != operations_.end() && it->second == operation;
}

namespace {
// The pointer leads into the map and is good only while mu_ is held. Callers that change a status
// therefore work on a copy.
const Status* find(const std::map<std::string, Status>& m, const std::string& id) {
  auto it = m.find(id);
  return it == m.end() ? nullptr : &it->second;
}
// An unknown environment is not busy, and neither is one that has stopped or failed.
bool busy(const Status* s) {
  return s && (s->State == kStarting || s->State == kRunning || s->State == kStopping);
}
}  // namespace

base::Result<std::uint64_t> Store::BeginStart(Status status) {
  const std::string id = CanonicalID(status.EnvironmentID);
  {
    std::unique_lock lock(mu_);
    if (shuttingDown_) return std::unexpected(ErrRuntimeShuttingDown);
    if (maintenance_.contains(id)) return std::unexpected(ErrOperationInProgress);
    const Status* cur = find(statuses_, id);
    // Tested before busy(), which is true for running as well; the other way round the caller
    // would get the less exact "operation is in progress".
    if (cur && cur->State == kRunning) return std::unexpected(ErrAlreadyRunning);
    if (busy(cur)) return std::unexpected(ErrOperationInProgress);
    const std::uint64_t op = ++nextOperation_;
    // What the caller passed for these fields is overwritten, so nothing of an earlier run shows
    // up in the new one.
    status.State = kStarting;
    status.PID = 0;
    status.StartedAt.reset();
    status.ExitedAt.reset();
    status.ExitError.clear();
    operations_[id] = op;
    processes_.erase(id);
    Commit(lock, id, std::move(status));
    return op;
  }
}

bool Store::SetStartingUserDataDirForOperation(std::uint64_t operation,
                                               std::string_view environmentID,
                                               const std::string& userDataDir) {
  const std::string id = CanonicalID(environmentID);
  std::unique_lock lock(mu_);
  const Status* cur = find(statuses_, id);
  if (!cur || !OwnsLocked(id, operation) || cur->State != kStarting) return false;
  // Still a success, but nothing is committed, so subscribers do not get a second identical
  // "starting".
  if (cur->UserDataDir == userDataDir) return true;
  Status next = *cur;
  next.UserDataDir = userDataDir;
  Commit(lock, id, std::move(next));
  return true;
}

bool Store::EndStart(std::uint64_t operation, Status status, Process process,
                     std::string_view state) {
  const std::string id = CanonicalID(status.EnvironmentID);
  std::unique_lock lock(mu_);
  const Status* cur = find(statuses_, id);
  if (!cur || !OwnsLocked(id, operation) || cur->State != kStarting) return false;
  status.State = state;
  // The process is stored under the same lock as the new state, so whoever sees the environment
  // running can also find what to stop.
  if (process) processes_[id] = std::move(process);
  Commit(lock, id, std::move(status));
  return true;
}

bool Store::SetRunningForOperation(std::uint64_t operation, Status status, Process process) {
  return EndStart(operation, std::move(status), std::move(process), kRunning);
}

// A start that failed with its browser alive: the process must be known, so that the
// completion and a shutdown can stop it.
bool Store::SetStoppingForOperation(std::uint64_t operation, Status status, Process process) {
  if (!process) return false;
  return EndStart(operation, std::move(status), std::move(process), kStopping);
}

// Releases the operation along with the failure, so the ID can be started again at once.
bool Store::FailStart(std::uint64_t operation, Status status) {
  status.State = kFailed;
  return FinishOperation(operation, std::move(status));
}

base::Result<Store::Stop> Store::BeginStop(std::string_view environmentID) {
  const std::string id = CanonicalID(environmentID);
  std::unique_lock lock(mu_);
  const Status* cur = find(statuses_, id);
  if (!cur) return std::unexpected(ErrNotRunning);
  if (cur->State == kStarting || cur->State == kStopping)
    return std::unexpected(ErrOperationInProgress);
  auto proc = processes_.find(id);
  // A running record without a usable process cannot be stopped and is answered as not running.
  if (cur->State != kRunning || proc == processes_.end() || !proc->second)
    return std::unexpected(ErrNotRunning);
  Status next = *cur;
  next.State = kStopping;
  // Copied before Commit, which gives up the lock. The caller gets the stopping status and the
  // operation number, which it needs to restore the state if the close fails.
  Stop out{proc->second, next, operations_[id]};
  Commit(lock, id, std::move(next));
  return out;
}

bool Store::RestoreRunning(std::uint64_t operation, Status status) {
  const std::string id = CanonicalID(status.EnvironmentID);
  std::unique_lock lock(mu_);
  const Status* cur = find(statuses_, id);
  // If the browser exited while the close was failing, FinishOperation has already removed the
  // operation. The restore is then refused and the finished record is not overwritten.
  if (!cur || !OwnsLocked(id, operation) || cur->State != kStopping) return false;
  status.State = kRunning;
  Commit(lock, id, std::move(status));
  return true;
}

// The second value tells whether the operation still owns a running or stopping environment, the
// first whether a stop was already under way. A caller can thus tell its own change from one made
// by a close.
Store::Marked Store::MarkStoppingForOperation(std::uint64_t operation,
                                              std::string_view environmentID) {
  const std::string id = CanonicalID(environmentID);
  std::unique_lock lock(mu_);
  const Status* cur = find(statuses_, id);
  if (!cur || !OwnsLocked(id, operation)) return {};
  if (cur->State == kStopping) return {true, true};
  if (cur->State != kRunning) return {};
  Status next = *cur;
  next.State = kStopping;
  Commit(lock, id, std::move(next));
  return {false, true};
}

bool Store::FinishOperation(std::uint64_t operation, Status status) {
  const std::string id = CanonicalID(status.EnvironmentID);
  std::unique_lock lock(mu_);
  // The state is not checked, only the ownership. The first completion removes the operation, so a
  // second one returns false and publishes nothing.
  if (!OwnsLocked(id, operation)) return false;
  processes_.erase(id);
  operations_.erase(id);
  Commit(lock, id, std::move(status));
  return true;
}

// Works for an environment without a status too. The reservation changes no status and sends no
// event, but it blocks BeginStart until it is given back.
base::Result<std::uint64_t> Store::BeginMaintenance(std::string_view environmentID) {
  const std::string id = CanonicalID(environmentID);
  std::unique_lock lock(mu_);
  if (shuttingDown_) return std::unexpected(ErrRuntimeShuttingDown);
  if (maintenance_.contains(id) || busy(find(statuses_, id)))
    return std::unexpected(ErrOperationInProgress);
  const std::uint64_t op = ++nextOperation_;
  maintenance_[id] = op;
  return op;
}

bool Store::FinishMaintenance(std::string_view environmentID, std::uint64_t operation) {
  const std::string id = CanonicalID(environmentID);
  std::unique_lock lock(mu_);
  auto it = maintenance_.find(id);
  // The number must match, so a holder cannot release a reservation that someone else made later.
  if (operation == 0 || it == maintenance_.end() || it->second != operation) return false;
  maintenance_.erase(it);
  return true;
}

// Has to come before ShutdownTargets: with the flag set, no start or reservation can be added
// after the list was taken.
void Store::BeginShutdown() {
  std::unique_lock lock(mu_);
  shuttingDown_ = true;
}

// Collects the IDs to wait for in active and those to be closed in targets, and moves the targets
// to stopping under one lock. Starting and stopping environments are only waited for, since
// another caller is already working on them.
Store::Targets Store::ShutdownTargets() {
  Targets out;
  {
    std::unique_lock lock(mu_);
    for (auto& [id, status] : statuses_) {
      if (status.State == kRunning) {
        out.active.push_back(id);
        auto proc = processes_.find(id);
        if (proc == processes_.end() || !proc->second) continue;
        // The status is copied before the change, so a target still holds the running state it
        // had.
        out.targets.push_back({id, proc->second, operations_[id], status});
        Status next = status;
        next.State = kStopping;
        // Overwrites the entry of an existing key, which leaves the iteration over the map valid.
        ChangeLocked(id, std::move(next));
      } else if (status.State == kStarting || status.State == kStopping) {
        out.active.push_back(id);
      }
    }
    // A reserved environment is waited for as well. The search keeps an ID that is already listed
    // from appearing twice.
    for (const auto& [id, op] : maintenance_)
      if (std::find(out.active.begin(), out.active.end(), id) == out.active.end())
        out.active.push_back(id);
  }
  PublishPending();
  return out;
}

std::vector<Process> Store::RegisteredProcesses() const {
  std::shared_lock lock(mu_);
  std::vector<Process> out;
  for (const auto& [id, p] : processes_)
    if (p) out.push_back(p);
  return out;
}

// Returns a copy, because the entry may change as soon as the lock is gone.
std::optional<Status> Store::Get(std::string_view environmentID) const {
  std::shared_lock lock(mu_);
  const Status* s = find(statuses_, CanonicalID(environmentID));
  if (!s) return std::nullopt;
  return *s;
}

std::pair<std::optional<Status>, std::uint64_t> Store::GetWithRevision(
    std::string_view environmentID) const {
  const std::string id = CanonicalID(environmentID);
  std::shared_lock lock(mu_);
  const Status* s = find(statuses_, id);
  if (!s) return {std::nullopt, 0};
  // Status and revision are read under one lock and belong together. ChangeLocked writes both
  // maps, so at() finds the entry; revision 0 stands for an unknown environment.
  return {*s, revisions_.at(id)};
}

// Counts changes made, which can be ahead of those already published.
std::uint64_t Store::Revision() const {
  std::shared_lock lock(mu_);
  return nextRevision_;
}

std::vector<Status> Store::Snapshot() const {
  std::shared_lock lock(mu_);
  std::vector<Status> out;
  out.reserve(statuses_.size());
  for (const auto& [id, s] : statuses_) out.push_back(s);
  return out;
}

}  // namespace lumrik::environment
