// One ADB connection as the lab's device answers it: the host's messages in, the device's
// messages out, in order. Pure: no sockets and no clock, and nothing it is sent is ever run.
// "shell:" answers a few commands itself (echo, getprop, ls, exit); "sync:" serves push,
// pull, stat and list from a Store of files kept in memory.
//
//   labdevice::Store store(256 << 20);
//   labdevice::Session s(store);
//   for (;;) {
//     auto out = s.Handle(read_message());
//     write(out);
//     if (s.Closed()) break;
//   }
//
// Flow control is the protocol's own: each stream has at most one WRTE on its way to the host
// and sends the next one after the host's OKAY; each WRTE of the host is answered with OKAY
// once its bytes are taken.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tests/labdevice/adb_wire.h"

namespace labdevice {

// A file as it was pushed: the chunks of its DATA messages, which a pull sends back as they
// are, so that a large file is never copied into one piece.
using Chunks = std::vector<std::string>;

struct StoredFile {
  std::shared_ptr<const Chunks> chunks;  // none for a folder in a listing
  std::size_t size = 0;
  std::uint32_t mode = 0;  // with the file-type bits, as STAT reports it
  std::uint32_t mtime = 0;
};

// The device's files, shared by all its connections (one thread), bounded in total size.
class Store {
 public:
  explicit Store(std::size_t limit_bytes) : limit_(limit_bytes) {}

  const StoredFile* Get(std::string_view path) const;
  // A directory: the root, one of the usual Android folders, or a prefix of a stored path.
  bool IsDir(std::string_view path) const;
  // The names directly inside dir: files and the next level of folders.
  std::map<std::string, StoredFile> List(std::string_view dir) const;

  // Room for n more bytes of a file on its way in; false when the store is full.
  bool Reserve(std::size_t n);
  void Release(std::size_t n);
  // Replaces path with chunks whose bytes were reserved.
  void Put(std::string path, Chunks chunks, std::uint32_t mode, std::uint32_t mtime);

  std::size_t Used() const { return used_; }

 private:
  std::map<std::string, StoredFile, std::less<>> files_;
  std::size_t limit_;
  std::size_t used_ = 0;
};

// What the device says of itself in its CNXN answer.
struct Identity {
  std::string product = "lab_tv";
  std::string model = "Lab_TV";
  std::string device = "lab_tv";
};

// "device::ro.product.name=…;ro.product.model=…;ro.product.device=…;features=shell_v2".
std::string Banner(const Identity& id);

// A shell command line answered without running anything: echo, getprop, ls (of the store),
// true, false and exit; anything else is "not here" with status 127.
struct ShellResult {
  std::string out;
  std::string err;
  int exit = 0;
};
ShellResult AnswerShell(std::string_view line, const Identity& id, const Store& store);

class Session {
 public:
  explicit Session(Store& store, Identity id = {});
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // The answer to one message of the host (possibly nothing).
  std::vector<Packet> Handle(const Packet& in);
  // The connection is beyond repair (a checksum that does not match, a host that writes
  // again before our OKAY) and should be dropped.
  bool Closed() const { return closed_; }
  std::size_t OpenStreams() const { return streams_.size(); }

  struct Stream;

 private:
  void Pump(std::uint32_t id, std::vector<Packet>& out);

  Store& store_;
  Identity id_;
  bool connected_ = false;
  bool closed_ = false;
  bool check_sums_ = false;  // the host speaks a version that still checks them
  std::uint32_t max_payload_ = kMaxPayload;
  std::uint32_t next_id_ = 1;
  std::map<std::uint32_t, std::unique_ptr<Stream>> streams_;  // by our id
};

}  // namespace labdevice
