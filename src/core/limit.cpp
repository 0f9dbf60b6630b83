/*
 * Paces transfers by booking transmission time on a clock. Each limiter keeps the end of the time
 * booked so far, and callers sleep outside its lock until their slot ends. Controls with per-job
 * limiters live in a registry keyed by job id, under one mutex.
 */
#include "core/limit.h"

#include <algorithm>
#include <map>

#include "core/job.h"

namespace corvel::core {

limiter speedLimiter;

void SetRateLimit(int64_t bytesPerSecond) { speedLimiter.setRate(bytesPerSecond); }

// Books n bytes behind those already booked and returns the slot's end. At 1,000,000 bytes per
// second, 250,000 bytes move next_ on by 0.25 s.
Clock::time_point limiter::reserve(int64_t n) {
  int64_t r = rate();
  if (r <= 0 || n <= 0) return {};
  std::lock_guard lk(mu_);
  auto now = Clock::now();
  if (next_ < now) next_ = now;  // idle time is not saved up
  next_ += std::chrono::nanoseconds(static_cast<int64_t>(static_cast<double>(n) / static_cast<double>(r) * 1e9));
  return next_;
}

Error limiter::wait(const Context& ctx, int64_t n) {
  Clock::time_point until = reserve(n);
  if (until > Clock::now() && !ctx.WaitUntil(until)) return ctx.Err();
  return {};
}

namespace {

std::mutex controlsMu;
std::map<std::string, std::shared_ptr<DownloadControl>> controls;

// The job's control, made when there is none; called with controlsMu held.
std::shared_ptr<DownloadControl>& controlLocked(const std::string& id) {
  auto& c = controls[id];
  if (!c) c = std::make_shared<DownloadControl>();
  return c;
}

}  // namespace

std::shared_ptr<DownloadControl> ControlOf(const Job& job) {
  std::shared_ptr<DownloadControl> c;
  std::lock_guard lk(controlsMu);
  c = job.ID.empty() ? std::make_shared<DownloadControl>() : controlLocked(job.ID);
  // The record's values are applied again on each call until a setter has raised the flag.
  if (!c->rateGiven) c->Rate.setRate(job.SpeedLimit);
  if (!c->connectionsGiven) c->Connections.store(job.Connections);
  return c;
}

void SetJobSpeedLimit(const std::string& jobID, int64_t bytesPerSecond) {
  std::lock_guard lk(controlsMu);
  auto& c = controlLocked(jobID);
  c->Rate.setRate(bytesPerSecond);
  c->rateGiven = true;
}

void SetJobConnections(const std::string& jobID, int n) {
  std::lock_guard lk(controlsMu);
  auto& c = controlLocked(jobID);
  c->Connections.store(n);
  c->connectionsGiven = true;
}

// A run still holding the shared pointer keeps its control; a later lookup of the id makes a new
// one.
void ForgetJobControl(const std::string& jobID) {
  std::lock_guard lk(controlsMu);
  controls.erase(jobID);
}

Error pace(const Context& ctx, limiter* own, int64_t n) {
  Clock::time_point until = speedLimiter.reserve(n);
  if (own) until = std::max(until, own->reserve(n));
  if (until > Clock::now() && !ctx.WaitUntil(until)) return ctx.Err();
  return {};
}

int64_t effectiveRate(const limiter* own) {
  int64_t total = speedLimiter.rate(), mine = own ? own->rate() : 0;
  if (mine <= 0) return total;
  return total <= 0 ? mine : std::min(total, mine);
}

// At 80,000 bytes per second an eighth is 10,000, raised to 16,384.
int64_t readSize(int64_t rate, int64_t bufferSize) {
  if (rate <= 0) return bufferSize;
  return std::min(std::max<int64_t>(rate / 8, 16384), bufferSize);
}

}  // namespace corvel::core
