// A swarm on loopback for the torrent tests: an HTTP tracker written here, a seeder (a second
// libtorrent session), torrents made with create_torrent, and a run of the engine on a thread of
// its own. Every session listens on 127.0.0.1 at an ephemeral port with DHT, local discovery,
// UPnP and NAT-PMP off.
#pragma once

#include <gtest/gtest.h>
#include <libtorrent/alert_types.hpp>
#include <libtorrent/bencode.hpp>
#include <libtorrent/create_torrent.hpp>
#include <libtorrent/entry.hpp>
#include <libtorrent/hex.hpp>
#include <libtorrent/ip_filter.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/torrent_info.hpp>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "support/eventually.h"
#include "support/http_server.h"
#include "support/sha256.h"
#include "support/tempdir.h"
#include "torrent/torrent.h"

namespace corvel::testsupport {

inline lt::settings_pack loopbackPack() {
  lt::settings_pack p;
  p.set_str(lt::settings_pack::listen_interfaces, "127.0.0.1:0");
  p.set_bool(lt::settings_pack::enable_dht, false);
  p.set_bool(lt::settings_pack::enable_lsd, false);
  p.set_bool(lt::settings_pack::enable_upnp, false);
  p.set_bool(lt::settings_pack::enable_natpmp, false);
  p.set_bool(lt::settings_pack::allow_multiple_connections_per_ip, true);
  p.set_int(lt::settings_pack::stop_tracker_timeout, 1);
  p.set_int(lt::settings_pack::alert_mask, lt::alert_category::error | lt::alert_category::status);
  return p;
}

inline std::string percentDecode(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// An HTTP tracker: remembers every peer that announced a torrent and gives each the others.
class Tracker {
 public:
  Tracker() {
    srv_.Handle("/announce", [this](const HttpRequest& req) {
      std::map<std::string, std::string> q;
      const auto qs = req.target.find('?');
      std::string rest = qs == std::string::npos ? "" : req.target.substr(qs + 1);
      for (size_t pos = 0; pos <= rest.size();) {
        size_t amp = rest.find('&', pos);
        if (amp == std::string::npos) amp = rest.size();
        const std::string kv = rest.substr(pos, amp - pos);
        if (const auto eq = kv.find('='); eq != std::string::npos) q[kv.substr(0, eq)] = percentDecode(kv.substr(eq + 1));
        pos = amp + 1;
      }
      const std::string hash = q["info_hash"];
      const int port = std::atoi(q["port"].c_str());
      std::string compact;
      {
        std::lock_guard lk(mu_);
        auto& peers = peers_[hash];
        if (q["event"] == "stopped") peers.erase(port);
        else peers.insert(port);
        for (int p : peers) {
          if (p == port) continue;
          compact += std::string("\x7f\x00\x00\x01", 4);
          compact += static_cast<char>((p >> 8) & 0xff);
          compact += static_cast<char>(p & 0xff);
        }
      }
      lt::entry r(lt::entry::dictionary_t);
      r["interval"] = 1;
      r["min interval"] = 1;
      r["peers"] = compact;
      HttpResponse resp;
      lt::bencode(std::back_inserter(resp.body), r);
      return resp;
    });
  }
  std::string URL() const { return srv_.URL("/announce"); }
  bool Knows(const std::string& rawHash, int port) const {
    std::lock_guard lk(mu_);
    auto it = peers_.find(rawHash);
    return it != peers_.end() && it->second.count(port);
  }

 private:
  HttpServer srv_;
  mutable std::mutex mu_;
  std::map<std::string, std::set<int>> peers_;
};

inline void writeFile(const std::string& path, const std::string& data) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

inline std::string bencoded(const lt::entry& e) {
  std::string out;
  lt::bencode(std::back_inserter(out), e);
  return out;
}

// A v1 torrent of the file or folder at path (its parent is the seeder's save folder).
inline std::string makeTorrent(const std::string& path, const std::string& trackerURL, int pieceSize = 16 << 10) {
  lt::file_storage fs;
  lt::add_files(fs, path);
  lt::create_torrent ct(fs, pieceSize, lt::create_torrent::v1_only);
  if (!trackerURL.empty()) ct.add_tracker(trackerURL);
  lt::set_piece_hashes(ct, std::filesystem::path(path).parent_path().string());
  return bencoded(ct.generate());
}

inline std::string rawHashOf(const std::string& torrent) {
  lt::torrent_info ti(lt::span<char const>(torrent.data(), static_cast<long>(torrent.size())), lt::from_span);
  return ti.info_hashes().v1.to_string();
}

inline std::string hexHashOf(const std::string& torrent) { return lt::aux::to_hex(rawHashOf(torrent)); }

// A second libtorrent session that seeds torrents from their folders.
class Seeder {
 public:
  explicit Seeder(int uploadLimit = 0) {
    lt::settings_pack p = loopbackPack();
    p.set_int(lt::settings_pack::upload_rate_limit, uploadLimit);
    ses_ = std::make_unique<lt::session>(lt::session_params(p));
    lt::ip_filter classes;  // the limit holds for loopback peers too
    classes.add_rule(lt::make_address("0.0.0.0"), lt::make_address("255.255.255.255"),
                     1u << static_cast<std::uint32_t>(lt::session::global_peer_class_id));
    ses_->set_peer_class_filter(classes);
  }
  // Seeds the torrent whose files lie in saveDir, announcing it to the tracker.
  lt::torrent_handle Seed(const std::string& torrent, const std::string& saveDir, const Tracker& tracker,
                          lt::torrent_flags_t flags = lt::torrent_flags::seed_mode) {
    lt::add_torrent_params atp;
    atp.ti = std::make_shared<lt::torrent_info>(lt::span<char const>(torrent.data(), static_cast<long>(torrent.size())),
                                                lt::from_span);
    atp.save_path = saveDir;
    atp.flags = flags;
    lt::torrent_handle h = ses_->add_torrent(atp);
    const std::string raw = rawHashOf(torrent);
    EXPECT_TRUE(Eventually([&] { return tracker.Knows(raw, ses_->listen_port()); }, std::chrono::seconds(60)))
        << "the seeder never announced itself";
    return h;
  }
  void SetUploadLimit(int bytesPerSecond) {
    lt::settings_pack p;
    p.set_int(lt::settings_pack::upload_rate_limit, bytesPerSecond);
    ses_->apply_settings(p);
  }
  lt::session& Session() { return *ses_; }

 private:
  std::unique_ptr<lt::session> ses_;
};

// One run of the engine on a thread of its own, its reports collected.
class EngineRun {
 public:
  EngineRun(core::Job job) : job_(std::move(job)), ctx_(Context::Background().WithCancel()) {
    thread_ = std::thread([this] {
      Error e = torrent::Download(ctx_, job_, &progress_);
      std::lock_guard lk(mu_);
      result_ = e;
      ended_ = true;
      progress_.Close();
    });
    reader_ = std::thread([this] {
      core::Progress p;
      for (;;) {
        auto r = progress_.PopUntil(Clock::now() + std::chrono::milliseconds(100), p);
        if (r == core::ProgressQueue::Pop::closed) return;
        if (r != core::ProgressQueue::Pop::report) continue;
        std::lock_guard lk(mu_);
        reports_.push_back(p);
      }
    });
  }
  ~EngineRun() {
    ctx_.Cancel();
    Wait();
  }
  void Cancel() { ctx_.Cancel(); }
  // Waits for the engine to return; its error.
  Error Wait() {
    if (thread_.joinable()) thread_.join();
    if (reader_.joinable()) reader_.join();
    std::lock_guard lk(mu_);
    return result_;
  }
  bool Ended() {
    std::lock_guard lk(mu_);
    return ended_;
  }
  std::vector<core::Progress> Reports() {
    std::lock_guard lk(mu_);
    return reports_;
  }
  int64_t LastDone() {
    std::lock_guard lk(mu_);
    return reports_.empty() ? 0 : reports_.back().Done;
  }
  // The job as the engine left it (after Wait).
  const core::Job& Job() const { return job_; }

 private:
  core::Job job_;
  Context ctx_;
  core::ProgressQueue progress_{64};
  std::mutex mu_;
  std::vector<core::Progress> reports_;
  Error result_;
  bool ended_ = false;
  std::thread thread_, reader_;
};

}  // namespace corvel::testsupport
