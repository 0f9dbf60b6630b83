// A realistic queue for screenshots: every status, category, kind and size case the list shows.
const MB = 1024 * 1024;
const GB = 1024 * MB;
export function demoJobs(now = Date.now()) {
  const min = 60 * 1000;
  return [
    {id: 'd1', url: 'https://releases.ubuntu.example/24.04/ubuntu-24.04.1-desktop-amd64.iso', filename: 'ubuntu-24.04.1-desktop-amd64.iso',
      size: 5.8 * GB, done: 2.41 * GB, speed: 11.4 * MB, status: 'downloading', conns: 8, addedAt: now - 4 * min, resumable: true},
    {id: 'd2', url: 'https://cdn.example.net/video/Big.Buck.Bunny.2160p.mkv', filename: 'Big.Buck.Bunny.2160p.mkv',
      size: 1.93 * GB, done: 0.61 * GB, speed: 6.2 * MB, status: 'downloading', conns: 6, addedAt: now - 9 * min},
    {id: 'd3', url: 'https://stream.example.org/live/lecture-07/master.m3u8', filename: 'lecture-07.mp4', kind: 'hls',
      size: -1, done: 148 * MB, speed: 2.1 * MB, status: 'downloading', conns: 4, partsDone: 212, partsTotal: 540, addedAt: now - 12 * min},
    {id: 'd4', url: 'https://mirror.example.com/pub/nightly/build-latest.tar.zst', filename: 'build-latest.tar.zst',
      size: -1, done: 37.5 * MB, speed: 870 * 1024, status: 'downloading', conns: 1, addedAt: now - 2 * min},
    {id: 'd5', url: 'https://downloads.example.com/tools/Setup-Studio-2.4.exe', filename: 'Setup-Studio-2.4.exe',
      size: 312 * MB, done: 0, status: 'probing', addedAt: now - 1 * min},
    {id: 'd6', url: 'ftp://ftp.example.org/pub/datasets/census-2020.csv', filename: 'census-2020.csv', kind: 'ftp',
      size: 84 * MB, done: 0, status: 'queued', addedAt: now - 30 * min},
    {id: 'd7', url: 'https://music.example.fm/albums/night-drive/03-Neon.flac', filename: '03 - Neon Skyline.flac',
      size: 41.2 * MB, done: 17.9 * MB, status: 'paused', addedAt: now - 3 * 60 * min},
    {id: 'd8', url: 'https://files.example.com/reports/Annual-Report-2025.pdf', filename: 'Annual-Report-2025.pdf',
      size: 8.6 * MB, done: 8.6 * MB, status: 'done', verified: 'ok', checksum: 'sha256:ab', addedAt: now - 26 * 60 * min, finishedAt: now - 25 * 60 * min},
    {id: 'd9', url: 'https://images.example.com/wallpapers/aurora-5k.png', filename: 'aurora-5k.png',
      size: 24.3 * MB, done: 24.3 * MB, status: 'done', addedAt: now - 5 * 24 * 60 * min, finishedAt: now - 5 * 24 * 60 * min},
    {id: 'd10', url: 'https://old.example.com/archive/backup-2019.zip', filename: 'backup-2019.zip',
      size: 2.2 * GB, done: 0.4 * GB, status: 'error', error: 'server answered 404 not found', errorKind: 'not-found', addedAt: now - 50 * min},
    {id: 'd11', url: 'https://apps.example.com/android/notes-4.1.apk', filename: 'notes-4.1.apk',
      size: 19 * MB, done: 2 * MB, status: 'queued', retryAt: now + 42 * 1000, retries: 2, error: 'connection reset', addedAt: now - 7 * min},
    {id: 'd12', url: 'https://example.org/download?id=7781', filename: '',
      size: -1, done: 0, status: 'queued', addedAt: now - 20 * 1000},
  ];
}
