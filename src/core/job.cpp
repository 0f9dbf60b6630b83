/*
 * Turns jobs into JSON records and back, copies values between job objects, and implements the
 * bounded queue that carries progress reports. Writing goes through the ToJson overloads.
 * JobFromJson reverses it, checking lists and headers by hand and stopping at the first bad field.
 * FieldsOf and ApplyFields move one fixed group of fields, which ApplyProgress and
 * MergeEngineResult build on. The queue's items and closed flag share one mutex, and queued
 * reports can still be taken after Close.
 */
#include "core/job.h"

#include <limits>

#include "core/record_json.h"

namespace corvel::core {

using detail::readField;

// An empty set becomes null rather than {}, and HeaderFromJson reads null back as an empty set.
Json HeaderToJson(const Header& h) {
  if (h.empty()) return nullptr;
  Json out = Json::object();
  for (const auto& [name, values] : h) out[name] = values;
  return out;
}

Result<Header> HeaderFromJson(const Json& j) {
  Header h;
  if (j.is_null()) return h;
  if (!j.is_object()) return Errorf("field %q: want an object", "headers");
  for (auto it = j.begin(); it != j.end(); ++it) {
    // A null value drops the name altogether, while an empty list still creates the name with no
    // values.
    if (it->is_null()) continue;
    if (!it->is_array()) return Errorf("header %q: want a list of strings", it.key());
    auto& values = h[it.key()];
    for (const auto& v : *it) {
      if (!v.is_string()) return Errorf("header %q: want a list of strings", it.key());
      values.push_back(v.get<std::string>());
    }
  }
  return h;
}

Json ToJson(const Span& s) {
  Json j = Json::object();
  j["cur"] = s.Cur;
  j["end"] = s.End;
  return j;
}

Json ToJson(const Job& job) {
  Json j = Json::object();
  // A left-out key stands for zero, empty or false, so a record can't tell "never set" from "set
  // to zero".
  auto putIf = [&j](const char* key, const auto& v, bool present) {
    if (present) j[key] = v;
  };
  j["id"] = job.ID;
  j["url"] = job.URL;
  putIf("resolvedUrl", job.ResolvedURL, !job.ResolvedURL.empty());
  j["headers"] = HeaderToJson(job.Headers);
  putIf("connections", job.Connections, job.Connections != 0);
  putIf("speedLimit", job.SpeedLimit, job.SpeedLimit != 0);
  putIf("mirrors", job.Mirrors, !job.Mirrors.empty());
  j["dir"] = job.Dir;
  j["filename"] = job.Filename;
  j["size"] = job.Size;
  j["done"] = job.Done;
  j["speed"] = job.Speed;
  j["status"] = job.Status;
  putIf("error", job.Error, !job.Error.empty());
  putIf("errorKind", job.ErrorKind, !job.ErrorKind.empty());
  putIf("autoSort", job.AutoSort, job.AutoSort);
  putIf("kind", job.Kind, !job.Kind.empty());
  putIf("partsDone", job.PartsDone, job.PartsDone != 0);
  putIf("partsTotal", job.PartsTotal, job.PartsTotal != 0);
  putIf("checksum", job.Checksum, !job.Checksum.empty());
  putIf("verified", job.Verified, !job.Verified.empty());
  j["addedAt"] = job.AddedAt;
  putIf("finishedAt", job.FinishedAt, job.FinishedAt != 0);
  if (!job.Segs.empty()) {
    Json segs = Json::array();
    for (const auto& s : job.Segs) segs.push_back(ToJson(s));
    j["segs"] = std::move(segs);
  }
  j["conns"] = job.Conns;
  j["resumable"] = job.Resumable;
  putIf("retries", job.Retries, job.Retries != 0);
  putIf("retryAt", job.RetryAt, job.RetryAt != 0);
  putIf("infoHash", job.InfoHash, !job.InfoHash.empty());
  putIf("torrentSkip", job.TorrentSkip, !job.TorrentSkip.empty());
  putIf("statusText", job.StatusText, !job.StatusText.empty());
  return j;
}

Result<Job> JobFromJson(const Json& j) {
  if (!j.is_object()) return Error::New("job: want an object");
  Job job;
  Error err;
  // The first error sticks and turns the remaining calls into no-ops, so one check after the whole
  // list is enough and it reports the earliest bad field.
  auto rd = [&](const char* key, auto& field) {
    if (!err) err = readField(j, key, field);
  };
  rd("id", job.ID);
  rd("url", job.URL);
  rd("resolvedUrl", job.ResolvedURL);
  rd("dir", job.Dir);
  rd("filename", job.Filename);
  rd("size", job.Size);
  rd("done", job.Done);
  rd("speed", job.Speed);
  rd("status", job.Status);
  rd("error", job.Error);
  rd("errorKind", job.ErrorKind);
  rd("autoSort", job.AutoSort);
  rd("kind", job.Kind);
  rd("partsDone", job.PartsDone);
  rd("partsTotal", job.PartsTotal);
  rd("checksum", job.Checksum);
  rd("verified", job.Verified);
  rd("addedAt", job.AddedAt);
  rd("finishedAt", job.FinishedAt);
  rd("conns", job.Conns);
  rd("resumable", job.Resumable);
  rd("retries", job.Retries);
  rd("retryAt", job.RetryAt);
  rd("connections", job.Connections);
  rd("speedLimit", job.SpeedLimit);
  rd("infoHash", job.InfoHash);
  rd("statusText", job.StatusText);
  if (err) return Errorf("job: %w", err);
  if (auto it = j.find("torrentSkip"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return Errorf("job: field %q: want a list of file numbers", "torrentSkip");
    for (const auto& n : *it) {
      // The type is tested before the value is read, and the range is compared in 64 bits before
      // narrowing to int: 2147483647 passes, 2147483648 is refused instead of wrapping.
      if (!n.is_number_integer() || n.get<int64_t>() < 0 || n.get<int64_t>() > std::numeric_limits<int>::max())
        return Errorf("job: field %q: want a list of file numbers", "torrentSkip");
      job.TorrentSkip.push_back(n.get<int>());
    }
  }
  if (auto it = j.find("mirrors"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return Errorf("job: field %q: want a list of links", "mirrors");
    for (const auto& m : *it) {
      if (!m.is_string()) return Errorf("job: field %q: want a list of links", "mirrors");
      job.Mirrors.push_back(m.get<std::string>());
    }
  }
  // No null test here, unlike the lists around it, because HeaderFromJson accepts null itself.
  if (auto it = j.find("headers"); it != j.end()) {
    auto h = HeaderFromJson(*it);
    if (!h) return Errorf("job: %w", h.error());
    job.Headers = std::move(*h);
  }
  if (auto it = j.find("segs"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return Errorf("job: field %q: want a list", "segs");
    for (const auto& s : *it) {
      if (!s.is_object()) return Errorf("job: field %q: want a list of ranges", "segs");
      Span span;
      if (Error e = readField(s, "cur", span.Cur)) return Errorf("job: segs: %w", e);
      if (Error e = readField(s, "end", span.End)) return Errorf("job: segs: %w", e);
      job.Segs.push_back(span);
    }
  }
  return job;
}

// The values are matched by position, so their order must follow the declaration of EngineFields;
// two swapped strings would still compile. A field added here also needs a line in ApplyFields.
EngineFields FieldsOf(const Job& job) {
  return EngineFields{job.Kind,      job.ResolvedURL, job.Dir,      job.Filename,  job.Size,
                      job.Resumable, job.AutoSort,    job.InfoHash, job.StatusText};
}

void ApplyFields(Job& job, const EngineFields& f) {
  job.Kind = f.Kind;
  job.ResolvedURL = f.ResolvedURL;
  job.Dir = f.Dir;
  job.Filename = f.Filename;
  job.Size = f.Size;
  job.Resumable = f.Resumable;
  job.AutoSort = f.AutoSort;
  job.InfoHash = f.InfoHash;
  job.StatusText = f.StatusText;
}

// The field group goes first so that a positive p.Size wins over the size inside it: with 500 in
// Fields and 800 in p.Size the job gets 800, with 0 in p.Size it keeps 500. A zero PartsTotal
// likewise leaves both part counters as they were. Status is not touched.
void ApplyProgress(Job& job, const Progress& p) {
  if (p.Fields) ApplyFields(job, *p.Fields);
  job.Done = p.Done;
  job.Speed = p.Speed;
  job.Segs = p.Segs;
  job.Conns = p.Conns;
  if (p.Size > 0) job.Size = p.Size;
  if (p.PartsTotal > 0) {
    job.PartsDone = p.PartsDone;
    job.PartsTotal = p.PartsTotal;
  }
}

// Size is overwritten even by zero here, since ApplyFields copies without conditions.
void MergeEngineResult(Job& job, const Job& e) {
  ApplyFields(job, FieldsOf(e));
  job.Done = e.Done;
  job.Speed = e.Speed;
  if (e.PartsTotal > 0) {
    job.PartsDone = e.PartsDone;
    job.PartsTotal = e.PartsTotal;
  }
  // Only a finished result passes on its status, ranges, connections and finish time; after any
  // other outcome the job keeps its own.
  if (e.Status == StatusDone) {
    job.Status = e.Status;
    job.Segs = e.Segs;
    job.Conns = e.Conns;
    job.FinishedAt = e.FinishedAt;
  }
}

// Does not wait for room: when the queue is full or closed the report is dropped and false
// returned.
bool ProgressQueue::Offer(Progress p) {
  {
    std::lock_guard lk(mu_);
    if (closed_ || items_.size() >= cap_) return false;
    items_.push_back(std::move(p));
  }
  // Notifying after the lock is released lets the woken reader take the mutex at once.
  cv_.notify_one();
  return true;
}

// On timeout or closed, out is left unchanged. A report already queued is returned even if the
// deadline has passed, because the condition is tested before waiting.
ProgressQueue::Pop ProgressQueue::PopUntil(Clock::time_point deadline, Progress& out) {
  std::unique_lock lk(mu_);
  if (!cv_.wait_until(lk, deadline, [&] { return !items_.empty() || closed_; })) return Pop::timeout;
  // Items are looked at before the closed flag matters: two reports queued before Close come out
  // as report, report, then closed.
  if (items_.empty()) return Pop::closed;
  out = std::move(items_.front());
  items_.pop_front();
  return Pop::report;
}

void ProgressQueue::Close() {
  {
    std::lock_guard lk(mu_);
    closed_ = true;
  }
  // Every waiting reader has to learn of the close, so waking just one would leave others sleeping
  // until their deadlines.
  cv_.notify_all();
}

}  // namespace corvel::core
