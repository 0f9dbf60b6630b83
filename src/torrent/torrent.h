// The torrent engine: magnet links and .torrent files (on disk, file:// or http(s)) downloaded
// with libtorrent behind the same engine interface as HTTP, FTP and HLS.
//
// One libtorrent session serves the process. It is made when the first torrent job starts and
// ends once no torrent is left in it (running or seeding), so nothing listens and no peer or
// tracker is contacted while no torrent job runs. A run adds its torrent to the session and takes
// it out again when it ends: paused (resume data saved first), failed, or finished and done
// seeding. A magnet link's metadata is fetched first, into a private folder (the job's status
// text says "getting metadata"), and stored with the resume data, so it is fetched only once.
// Every file's path is planned by our own naming rules (intake.h) before libtorrent writes
// anything.
//
// Resume data: STATE/torrents/ID.resume, written as the torrent is added and replaced atomically
// at each checkpoint (every 5 s while something changed) and when the run ends; a crash loses at
// most the pieces finished since the last checkpoint, and a restart checks nothing the resume
// data vouches for. It also keeps what was uploaded and how long the torrent has been finished,
// over every run, which is what the seeding limits count.
//
// Seeding: a finished torrent seeds in the session until the ratio or the time is reached or
// the user stops it. While it owes seeding, STATE/torrents/ID.seeding exists; the queue hands
// its finished torrent jobs to SeedAgain at its start, so seeding that a quit or a crash cut
// short goes on, and seeding that ended stays ended.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <libtorrent/settings_pack.hpp>
#include <libtorrent/torrent_handle.hpp>

#include "base/context.h"
#include "base/error.h"
#include "core/job.h"
#include "settings/settings.h"
#include "torrent/intake.h"

namespace corvel::torrent {

// The folder for resume data (its "torrents" sub-folder) and the torrent settings: listen port,
// DHT, peer exchange, encryption, peers per torrent, upload limit and when seeding stops. May be
// called again at any time; a running session takes the new values at once (the port too).
void Configure(const std::string& stateDir, const settings::Settings& s);

// Runs one torrent job, as core::Download runs others (see core/download.h for sharing the job
// record and the progress reports): no error once the selected files are complete, the job is
// "done" and seeding (if the settings ask for it) goes on in the session; the token's error when
// ctx is cancelled (the torrent paused, its resume data saved); otherwise the error that stopped
// it, permanent for a torrent that cannot be downloaded (damaged, hostile or too large).
Error Download(const Context& ctx, core::Job& job, core::ProgressQueue* progress);

// Ends the seeding of a finished job now (its files stay). An error when it is not seeding.
Error StopSeeding(const std::string& jobID);
// A removed job: its torrent leaves the session (files stay) and its resume data is deleted;
// nothing of its run is written afterwards. Fine for a job that has no torrent.
void Forget(const std::string& jobID);
// The queue took a torrent job off its list: as Forget, and the .torrent file the program
// stored for it (STATE/torrents/HASH.torrent) goes unless sourceInUse (another job has the same
// link). With files (Cancel), the files its torrent planned go too, and then the folders they
// were in once empty; nothing else in the folder, and no symbolic link is followed.
void Removed(const core::Job& job, bool withFiles, bool sourceInUse);
// A finished job at the program's start: its torrent seeds again, without checking its files,
// when its last run still owed seeding (the limits count what earlier runs uploaded and
// seeded). Nothing happens for a job that owes none.
Error SeedAgain(const core::Job& job);
// The size of the files a stopped torrent job would download with this choice, from its resume
// data; none before its metadata is known.
std::optional<int64_t> SelectedSize(const core::Job& job, const std::vector<int>& skip);
// Changes which files a running or seeding torrent downloads; the job's record (TorrentSkip)
// keeps the choice for later runs. An error when the job's torrent is not in the session.
Error SetSkippedFiles(const std::string& jobID, const std::vector<int>& skip);
// Saves the resume data of every torrent and ends the session (the program quits).
void Shutdown();

// What the front ends show of a torrent in the session.
struct FileInfo {
  int Index = 0;      // libtorrent's file index, as TorrentSkip counts
  std::string Path;   // relative to the job's folder
  int64_t Size = 0;
  int64_t Done = 0;
  bool Selected = true;
};
struct PeerInfo {
  std::string IP;
  int Port = 0;
  std::string PeerID;  // hex
  std::string Client;
  int64_t DownSpeed = 0, UpSpeed = 0;  // bytes per second
  double Progress = 0;                 // 0 to 1
  bool Seed = false;
  bool AmChoking = false, PeerChoking = false;
  std::string Bitfield;  // its pieces, hex, aria2's form
};
// What a torrent holds, without downloading it.
struct TorrentInfo {
  std::string InfoHash;
  std::string Name;
  bool HasMetadata = false;  // false for a magnet link: only its hash, name and trackers
  bool MultiFile = false;    // a folder torrent (aria2's "multi" mode)
  std::string Comment;
  int64_t CreationDate = 0;  // seconds since the Unix epoch; 0 = not given
  int PieceLength = 0, Pieces = 0;
  int64_t Size = 0;  // every file's
  std::vector<FileInfo> Files;  // Path as the download would name it (Done is 0)
  std::vector<std::string> Trackers;
};
// For the add dialog: the torrent behind a magnet link, a .torrent path or file:// link, or an
// http(s) link to a .torrent (fetched, size-limited). The same errors as Download's for it.
Result<TorrentInfo> Inspect(const Context& ctx, const std::string& link);
// For a job that is not running: its torrent as its resume data keeps it (names as its files
// are named in its folder, its choice of files); none before its metadata is known.
std::optional<TorrentInfo> SavedInfo(const core::Job& job);
// A tracker as the torrent's last announces left it.
inline constexpr std::string_view trackerWorking = "working", trackerNotContacted = "not contacted yet",
                                  trackerUpdating = "updating", trackerError = "error";
struct TrackerInfo {
  std::string URL;
  std::string State;    // one of the four above
  std::string Message;  // what the tracker or the connection to it said, with "error"
  int64_t NextAnnounce = 0;  // ms since the Unix epoch; 0 = none planned
};
struct TorrentStatus {
  std::string InfoHash;
  std::string Name;
  bool MultiFile = false;
  bool Seeding = false;   // finished and still uploading
  int64_t Uploaded = 0;   // in every run
  int64_t UploadSpeed = 0, DownloadSpeed = 0;
  int Peers = 0, Seeds = 0;  // connected
  int PieceLength = 0, Pieces = 0;
  std::string Bitfield;   // pieces we have, hex, aria2's form
  std::vector<FileInfo> Files;
  std::vector<std::string> Trackers;
  std::vector<TrackerInfo> TrackerStates;  // the same trackers, in the same order
};
// The torrent of a job while it is in the session (running or seeding); none otherwise.
std::optional<TorrentStatus> StatusOf(const std::string& jobID);
std::vector<PeerInfo> PeersOf(const std::string& jobID);
// True while a session exists (and so listens).
bool SessionRunning();

// A private swarm (and every test): the session listens only on this interface (e.g.
// "127.0.0.1:0") with DHT, local discovery, UPnP and NAT-PMP off whatever the settings say; ""
// goes back to the settings. Takes effect when the next session is made.
void ListenOnly(const std::string& listenInterface);
// Tests only: the checkpoint period (5 s otherwise).
void setCheckpointPeriodForTest(Clock::duration d);
// Tests only: the session's settings and a torrent's handle, while they exist.
std::optional<lt::settings_pack> sessionSettingsForTest();
std::optional<lt::torrent_handle> handleForTest(const std::string& jobID);
// Tests only: how many times a torrent was checked against the files on disk (a full check).
int fileChecksForTest();

}  // namespace corvel::torrent
