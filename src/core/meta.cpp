/*
 * Converts the resume record to JSON and back and keeps it on disk beside the target. Saving
 * passes through ToJson and an atomic write; loading parses the text, checks its ranges in
 * MetaFromJson and treats unusable content as no record. LoadMeta looks only at the path it is
 * given, so a record under the legacy extension has to be renamed by adoptLegacyMeta before the
 * current path finds it.
 */
#include "core/meta.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "base/files.h"
#include "core/record_json.h"

namespace corvel::core {

std::string MetaPath(const std::string& target) { return target + std::string(kMetaExt); }
std::string LegacyMetaPath(const std::string& target) { return target + std::string(kLegacyMetaExt); }

// A validator missing on either side is skipped, not counted as a mismatch. With equal sizes,
// ETags "a" and "b" refuse the data even if Last-Modified agrees; if the server sends no ETag,
// Last-Modified is compared instead.
bool Meta::Valid(int64_t size, std::string_view etag, std::string_view lastModified) const {
  if (Size != size) return false;
  if (!ETag.empty() && !etag.empty()) return ETag == etag;
  if (!LastModified.empty() && !lastModified.empty()) return LastModified == lastModified;
  return true;
}

Json ToJson(const Meta& m) {
  Json j = Json::object();
  j["url"] = m.URL;
  j["headers"] = HeaderToJson(m.Headers);
  j["size"] = m.Size;
  j["etag"] = m.ETag;
  j["last_modified"] = m.LastModified;
  Json segs = Json::array();
  for (const auto& s : m.Segments) {
    Json o = Json::object();
    o["start"] = s.Start;
    o["cur"] = s.Cur;
    o["end"] = s.End;
    segs.push_back(std::move(o));
  }
  j["segments"] = std::move(segs);
  if (m.Complete) j["complete"] = true;
  return j;
}

namespace {
constexpr int64_t maxOffset = (int64_t(1) << 62) - 1;
}  // namespace

Result<Meta> MetaFromJson(const Json& j) {
  using detail::readField;
  if (!j.is_object()) return Error::New("side file: want an object");
  Meta m;
  Error err;
  if (!err) err = readField(j, "url", m.URL);
  if (!err) err = readField(j, "size", m.Size);
  if (!err) err = readField(j, "etag", m.ETag);
  if (!err) err = readField(j, "last_modified", m.LastModified);
  if (!err) err = readField(j, "complete", m.Complete);
  if (err) return Errorf("side file: %w", err);
  if (auto it = j.find("headers"); it != j.end()) {
    auto h = HeaderFromJson(*it);
    if (!h) return Errorf("side file: %w", h.error());
    m.Headers = std::move(*h);
  }
  if (auto it = j.find("segments"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return Errorf("side file: field %q: want a list", "segments");
    for (const auto& s : *it) {
      if (!s.is_object()) return Errorf("side file: field %q: want a list of ranges", "segments");
      // For a range ending at 99, Cur may be 100, which means complete, but not 101. End is tested
      // against maxOffset before End + 1 is computed, so the sum cannot overflow.
      SegMeta seg;
      if (Error e = readField(s, "start", seg.Start)) return Errorf("side file: %w", e);
      if (Error e = readField(s, "cur", seg.Cur)) return Errorf("side file: %w", e);
      if (Error e = readField(s, "end", seg.End)) return Errorf("side file: %w", e);
      // Offsets past 2^62 - 1 (the end of a range without a known size) or progress outside
      // its range come from no run of ours; resuming from them would write outside the file.
      if (seg.Start < 0 || seg.Start > maxOffset || seg.End > maxOffset || seg.Cur < 0 || seg.Cur > seg.End + 1)
        return Errorf("side file: range %d-%d at %d does not fit a file", seg.Start, seg.End, seg.Cur);
      m.Segments.push_back(seg);
    }
  }
  // -1 is what Size holds until a length is set, so it is accepted.
  if (m.Size < -1 || m.Size > maxOffset) return Errorf("side file: size %d is not a byte count", m.Size);
  return m;
}

Error SaveMeta(const std::string& path, const Meta& m) {
  // The record holds the job's request headers (cookies, credentials): for the owner's eyes
  // only. A temporary file left by a crash would keep its older permissions, so it goes first.
  ::unlink((path + ".tmp").c_str());
  return WriteFileAtomic(path, DumpCompact(ToJson(m)), 0600);
}

Result<std::optional<Meta>> LoadMeta(const std::string& path) {
  auto text = ReadFile(path);
  if (!text) {
    // Asks again why the read failed: only a missing file counts as no record, while one that
    // exists but cannot be read returns the read error.
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return std::optional<Meta>{};
    return text.error();
  }
  auto j = ParseJson(*text);
  if (!j) return std::optional<Meta>{};
  auto m = MetaFromJson(*j);
  if (!m) return std::optional<Meta>{};
  return std::optional<Meta>(std::move(*m));
}

Error DeleteMeta(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return SysError("remove", path, errno);
  return {};
}

void adoptLegacyMeta(const std::string& target) {
  struct stat st;
  // The rename would replace an existing current record, so that one is looked for first. With no
  // legacy file the rename fails and changes nothing.
  if (::stat(MetaPath(target).c_str(), &st) == 0) return;
  std::rename(LegacyMetaPath(target).c_str(), MetaPath(target).c_str());
}

Error SettleCompleted(const Job& job) {
  if (job.Filename.empty()) return {};
  std::string target = JoinPath(job.Dir, job.Filename);
  Error err = DeleteMeta(MetaPath(target));
  // Both removals are tried before either error is returned, so a failure on the first does not
  // leave the second file behind.
  Error legacy = DeleteMeta(LegacyMetaPath(target));
  return err ? err : legacy;
}

// The error_code overloads keep filesystem failures from throwing, and ec is not read, so each
// removal is tried whatever happened to the one before.
void CleanupPartial(const std::string& target) {
  std::error_code ec;
  std::filesystem::remove(target, ec);
  (void)DeleteMeta(MetaPath(target));
  std::filesystem::remove(LegacyMetaPath(target), ec);
  std::filesystem::remove_all(target + ".parts", ec);
  std::filesystem::remove(target + ".joining", ec);
}

}  // namespace corvel::core
