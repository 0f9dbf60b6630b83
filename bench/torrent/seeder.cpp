// The swarm of the torrent benchmark: one seeder (a libtorrent session) and a small HTTP tracker,
// both on 127.0.0.1 at ephemeral ports, with DHT, local discovery, UPnP and NAT-PMP off.
//
//   corvel-torrent-seeder DIR MIB
//
// Writes DIR/bench.bin (MIB MiB of random data) and DIR/bench.torrent (its tracker is ours),
// prints "ready <sha256 of bench.bin>" once the seeder has announced itself, and seeds until
// standard input closes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <libtorrent/bencode.hpp>
#include <libtorrent/create_torrent.hpp>
#include <libtorrent/entry.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/torrent_info.hpp>

#include <atomic>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "core/checksum.h"

namespace {

std::string percentDecode(const std::string& s) {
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

// Peers by info-hash; every announce gets the others.
std::mutex peersMu;
std::map<std::string, std::set<int>> peers;
// The seeding torrent and where it listens, once it runs: the seeder connects to each new peer as
// it announces, as transmission-cli never connects to a peer on a loopback address itself.
lt::torrent_handle seeding;
int seederPort = 0;

std::string announce(const std::string& target) {
  std::map<std::string, std::string> q;
  const auto qs = target.find('?');
  const std::string rest = qs == std::string::npos ? "" : target.substr(qs + 1);
  for (size_t pos = 0; pos <= rest.size();) {
    size_t amp = rest.find('&', pos);
    if (amp == std::string::npos) amp = rest.size();
    const std::string kv = rest.substr(pos, amp - pos);
    if (const auto eq = kv.find('='); eq != std::string::npos) q[kv.substr(0, eq)] = percentDecode(kv.substr(eq + 1));
    pos = amp + 1;
  }
  const int port = std::atoi(q["port"].c_str());
  std::string compact;
  {
    std::lock_guard lk(peersMu);
    auto& set = peers[q["info_hash"]];
    // A scrape (transmission-cli sends them here too) names no port and adds no peer.
    if (q["event"] == "stopped") {
      set.erase(port);
    } else if (port > 0 && port < 65536 && set.insert(port).second && seeding.is_valid() && port != seederPort) {
      seeding.connect_peer(lt::tcp::endpoint(lt::make_address_v4("127.0.0.1"), static_cast<unsigned short>(port)));
    }
    for (int p : set) {
      if (p == port) continue;
      compact += std::string("\x7f\x00\x00\x01", 4);
      compact += static_cast<char>((p >> 8) & 0xff);
      compact += static_cast<char>(p & 0xff);
    }
  }
  lt::entry r(lt::entry::dictionary_t);
  r["interval"] = 5;
  r["peers"] = compact;
  std::string body;
  lt::bencode(std::back_inserter(body), r);
  return body;
}

// One request a connection: the request line is all the tracker reads.
void serve(int listener) {
  for (;;) {
    int c = ::accept(listener, nullptr, nullptr);
    if (c < 0) continue;
    std::string req;
    char buf[4096];
    while (req.find("\r\n\r\n") == std::string::npos && req.size() < 65536) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      req.append(buf, static_cast<size_t>(n));
    }
    const auto sp1 = req.find(' '), sp2 = req.find(' ', sp1 + 1);
    std::string body = sp1 == std::string::npos || sp2 == std::string::npos ? "" : announce(req.substr(sp1 + 1, sp2 - sp1 - 1));
    std::string resp = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\n\r\n" + body;
    (void)!::write(c, resp.data(), resp.size());
    ::close(c);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: corvel-torrent-seeder DIR MIB\n");
    return 2;
  }
  const std::string dir = argv[1];
  const int64_t mib = std::atoll(argv[2]);
  const std::string file = dir + "/bench.bin";
  auto hash = corvel::core::newHash("sha256").value();
  {
    std::ofstream out(file, std::ios::binary);
    std::mt19937_64 rng(42);
    std::string chunk(1 << 20, '\0');
    for (int64_t i = 0; i < mib; i++) {
      for (size_t k = 0; k < chunk.size(); k += 8) {
        const uint64_t v = rng();
        std::memcpy(&chunk[k], &v, 8);
      }
      hash.Update(chunk.data(), chunk.size());
      out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    }
  }

  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 64) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::perror("tracker");
    return 1;
  }
  const std::string tracker = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/announce";
  std::thread(serve, listener).detach();

  lt::file_storage fs;
  lt::add_files(fs, file);
  lt::create_torrent ct(fs, 1 << 20, lt::create_torrent::v1_only);
  ct.add_tracker(tracker);
  lt::set_piece_hashes(ct, dir);
  std::string torrent;
  lt::bencode(std::back_inserter(torrent), ct.generate());
  std::ofstream(dir + "/bench.torrent", std::ios::binary) << torrent;

  lt::settings_pack p;
  p.set_str(lt::settings_pack::listen_interfaces, "127.0.0.1:0");
  for (auto s : {lt::settings_pack::enable_dht, lt::settings_pack::enable_lsd, lt::settings_pack::enable_upnp,
                 lt::settings_pack::enable_natpmp})
    p.set_bool(s, false);
  p.set_bool(lt::settings_pack::allow_multiple_connections_per_ip, true);
  // The peers it connects to take TCP (aria2c and transmission-cli here have no uTP): a first try
  // over uTP would cost seconds before falling back.
  p.set_bool(lt::settings_pack::enable_outgoing_utp, false);
  lt::session ses{lt::session_params(p)};
  lt::add_torrent_params atp;
  atp.ti = std::make_shared<lt::torrent_info>(lt::span<char const>(torrent.data(), static_cast<long>(torrent.size())),
                                              lt::from_span);
  atp.save_path = dir;
  atp.flags = lt::torrent_flags::seed_mode;
  {
    lt::torrent_handle h = ses.add_torrent(atp);
    std::lock_guard lk(peersMu);
    seeding = h;
  }
  const std::string raw = atp.ti->info_hashes().v1.to_string();
  for (;;) {
    {
      std::lock_guard lk(peersMu);
      seederPort = ses.listen_port();
      if (peers[raw].count(seederPort)) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::printf("ready %s\n", hash.HexDigest().c_str());
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
