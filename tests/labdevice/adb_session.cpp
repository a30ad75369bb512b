#include "tests/labdevice/adb_session.h"

#include <algorithm>
#include <variant>

namespace labdevice {

namespace {

constexpr std::size_t kMaxStreams = 64;  // per connection; a host uses a handful
// Output waiting for the host beyond one message's worth: the host's next WRTE then waits for
// its OKAY until the host has read.
constexpr std::size_t kBacklogLimit = kMaxPayload;
constexpr std::size_t kMaxLine = 4096;            // an interactive line, the rest is dropped
constexpr std::uint32_t kModeFile = 0100000;      // S_IFREG
constexpr std::uint32_t kModeDir = 0040000;       // S_IFDIR
constexpr std::uint32_t kModeTypeMask = 0170000;  // S_IFMT
constexpr std::uint32_t kDirMode = kModeDir | 0771;
constexpr std::uint32_t kMaxPayloadV1 = 4096;  // what a host that names no size can take
constexpr std::string_view kPrompt = "lab-tv:/ $ ";

// Folders that every device has, whatever has been pushed.
constexpr std::string_view kStandardDirs[] = {"/",
                                              "/data",
                                              "/data/local",
                                              "/data/local/tmp",
                                              "/sdcard",
                                              "/sdcard/Download",
                                              "/storage",
                                              "/storage/emulated",
                                              "/storage/emulated/0"};

std::string_view TrimSlashes(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  return p;
}

// Shell words: blanks separate, quotes group, a backslash takes the next character as it is.
std::vector<std::string> Words(std::string_view line) {
  std::vector<std::string> out;
  std::string cur;
  bool in_word = false;
  char quote = 0;
  for (std::size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (quote) {
      if (c == quote) {
        quote = 0;
      } else if (c == '\\' && quote == '"' && i + 1 < line.size()) {
        cur += line[++i];
      } else {
        cur += c;
      }
    } else if (c == '\'' || c == '"') {
      quote = c;
      in_word = true;
    } else if (c == '\\' && i + 1 < line.size()) {
      cur += line[++i];
      in_word = true;
    } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      if (in_word) out.push_back(std::move(cur));
      cur.clear();
      in_word = false;
    } else {
      cur += c;
      in_word = true;
    }
  }
  if (in_word) out.push_back(std::move(cur));
  return out;
}

// Shell protocol packet: one id byte, the length as a word, the bytes.
enum ShellId : char { kStdin = 0, kStdout = 1, kStderr = 2, kExit = 3, kCloseStdin = 4 };

std::string ShellPacket(char id, std::string_view data) {
  std::string out(1, id);
  PutWord(out, static_cast<std::uint32_t>(data.size()));
  out += data;
  return out;
}

std::string CrLf(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// "shell[,arg,...]:command" (or "exec:command", raw and without the shell protocol).
struct ShellService {
  bool v2 = false;   // framed packets with an exit status
  bool pty = false;  // a terminal: echo, CR LF line ends, everything on stdout
  bool interactive = false;
  std::string command;
};

bool ParseShell(std::string_view name, ShellService& s) {
  if (name.rfind("exec:", 0) == 0) {
    s.command = std::string(name.substr(5));
    return !s.command.empty();
  }
  if (name.rfind("shell", 0) != 0 || name.size() < 6 || (name[5] != ':' && name[5] != ','))
    return false;
  auto colon = name.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view args = name.substr(5, colon - 5);
  bool raw = false;
  while (!args.empty()) {
    if (args.front() == ',') args.remove_prefix(1);
    std::string_view a = args.substr(0, args.find(','));
    args.remove_prefix(a.size());
    if (a == "v2") s.v2 = true;
    if (a == "pty") s.pty = true;
    if (a == "raw") raw = true;
  }
  s.command = std::string(name.substr(colon + 1));
  s.interactive = s.command.empty();
  // A device without a type named gives an interactive shell a terminal.
  if (s.interactive && !raw) s.pty = true;
  return true;
}

}  // namespace

// ---------------------------------------------------------------- store

const StoredFile* Store::Get(std::string_view path) const {
  auto it = files_.find(TrimSlashes(path));
  return it == files_.end() ? nullptr : &it->second;
}

bool Store::IsDir(std::string_view path) const {
  path = TrimSlashes(path);
  if (std::find(std::begin(kStandardDirs), std::end(kStandardDirs), path) !=
      std::end(kStandardDirs))
    return true;
  std::string prefix = std::string(path) + "/";
  auto it = files_.lower_bound(prefix);
  return it != files_.end() && it->first.rfind(prefix, 0) == 0;
}

std::map<std::string, StoredFile> Store::List(std::string_view dir) const {
  std::map<std::string, StoredFile> out;
  std::string prefix(TrimSlashes(dir));
  if (prefix != "/") prefix += "/";
  auto add_dir = [&](std::string_view full) {
    if (full.size() > prefix.size() && full.rfind(prefix, 0) == 0) {
      std::string_view rest = full.substr(prefix.size());
      std::string name(rest.substr(0, rest.find('/')));
      if (!out.contains(name)) out[name] = StoredFile{nullptr, 0, kDirMode, 0};
    }
  };
  for (std::string_view d : kStandardDirs) add_dir(d);
  for (auto it = files_.lower_bound(prefix); it != files_.end() && it->first.rfind(prefix, 0) == 0;
       ++it) {
    std::string_view rest = std::string_view(it->first).substr(prefix.size());
    if (rest.find('/') == std::string_view::npos) {
      out[std::string(rest)] = it->second;
    } else {
      add_dir(it->first);
    }
  }
  return out;
}

bool Store::Reserve(std::size_t n) {
  if (n > limit_ - used_) return false;
  used_ += n;
  return true;
}

void Store::Release(std::size_t n) { used_ -= std::min(n, used_); }

void Store::Put(std::string path, Chunks chunks, std::uint32_t mode, std::uint32_t mtime) {
  std::string key(TrimSlashes(path));
  if (auto it = files_.find(key); it != files_.end()) Release(it->second.size);
  std::size_t size = 0;
  for (const auto& c : chunks) size += c.size();
  files_[key] = StoredFile{std::make_shared<const Chunks>(std::move(chunks)), size, mode, mtime};
}

// ---------------------------------------------------------------- shell

std::string Banner(const Identity& id) {
  return "device::ro.product.name=" + id.product + ";ro.product.model=" + id.model +
         ";ro.product.device=" + id.device + ";features=shell_v2";
}

ShellResult AnswerShell(std::string_view line, const Identity& id, const Store& store) {
  std::vector<std::string> w = Words(line);
  if (w.empty()) return {};
  const std::string& cmd = w[0];
  if (cmd == "echo") {
    bool newline = !(w.size() > 1 && w[1] == "-n");
    std::string out;
    for (std::size_t i = newline ? 1 : 2; i < w.size(); ++i) out += (out.empty() ? "" : " ") + w[i];
    return {newline ? out + "\n" : out, "", 0};
  }
  if (cmd == "getprop") {
    const std::pair<std::string, std::string> props[] = {{"ro.product.device", id.device},
                                                         {"ro.product.model", id.model},
                                                         {"ro.product.name", id.product}};
    if (w.size() == 1) {
      std::string out;
      for (const auto& [k, v] : props) out += "[" + k + "]: [" + v + "]\n";
      return {out, "", 0};
    }
    for (const auto& [k, v] : props)
      if (k == w[1]) return {v + "\n", "", 0};
    return {"\n", "", 0};
  }
  if (cmd == "ls") {
    std::string dir = w.size() > 1 ? w[1] : "/";
    if (store.Get(dir)) return {dir + "\n", "", 0};
    if (!store.IsDir(dir)) return {"", "ls: " + dir + ": No such file or directory\n", 1};
    std::string out;
    for (const auto& [name, f] : store.List(dir)) out += name + "\n";
    return {out, "", 0};
  }
  if (cmd == "true" || cmd == "exit") {
    int code = 0;
    if (cmd == "exit" && w.size() > 1) code = std::atoi(w[1].c_str()) & 0xff;
    return {"", "", code};
  }
  if (cmd == "false") return {"", "", 1};
  return {
      "",
      "lab-tv: " + cmd + ": not here; this lab device answers only echo, getprop, ls and exit\n",
      127};
}

// ---------------------------------------------------------------- streams

namespace {

class Shell {
 public:
  Shell(ShellService s, const Identity& id, const Store& store)
      : s_(std::move(s)), id_(id), store_(store) {
    if (s_.interactive) {
      out_ += Stdout(kPrompt);
      return;
    }
    Run(s_.command);
    done_ = true;
  }

  void Take(std::string_view bytes) {
    if (done_) return;
    if (!s_.v2) {
      Input(bytes);
      return;
    }
    in_ += bytes;
    std::size_t pos = 0;
    while (!done_ && in_.size() - pos >= 5) {
      char kind = in_[pos];
      std::uint32_t len = Word(in_, pos + 1);
      if (len > kMaxPayload) {  // no host frames more than a message holds
        Exit(1);
        break;
      }
      if (in_.size() - pos - 5 < len) break;
      std::string_view data = std::string_view(in_).substr(pos + 5, len);
      pos += 5 + len;
      if (kind == kStdin) Input(data);
      if (kind == kCloseStdin && s_.interactive) Exit(0);
    }
    in_.erase(0, pos);
  }

  bool HasOutput() const { return !out_.empty(); }
  std::size_t Backlog() const { return out_.size(); }
  std::string Next(std::size_t max) {
    std::string chunk = out_.substr(0, max);
    out_.erase(0, chunk.size());
    return chunk;
  }
  bool Finished() const { return done_ && out_.empty(); }

 private:
  std::string Stdout(std::string_view s) const {
    std::string text = s_.pty ? CrLf(s) : std::string(s);
    return s_.v2 ? ShellPacket(kStdout, text) : text;
  }
  std::string Stderr(std::string_view s) const {
    if (s_.pty || !s_.v2) return Stdout(s);  // a terminal has one output
    return ShellPacket(kStderr, s);
  }

  void Exit(int code) {
    if (s_.v2) out_ += ShellPacket(kExit, std::string(1, static_cast<char>(code)));
    done_ = true;
  }

  void Run(std::string_view line) {
    ShellResult r = AnswerShell(line, id_, store_);
    if (!r.out.empty()) out_ += Stdout(r.out);
    if (!r.err.empty()) out_ += Stderr(r.err);
    if (!s_.interactive) {
      Exit(r.exit);
      return;
    }
    std::vector<std::string> w = Words(line);
    if (!w.empty() && w[0] == "exit") {
      Exit(r.exit);
      return;
    }
    out_ += Stdout(kPrompt);
  }

  // Typed bytes: a terminal shows them back; a line end runs the line.
  void Input(std::string_view data) {
    std::string shown;
    auto flush = [&] {
      if (!shown.empty()) out_ += Stdout(shown);
      shown.clear();
    };
    for (char c : data) {
      if (done_) break;
      bool after_cr = last_cr_;
      last_cr_ = c == '\r';
      if (c == '\n' && after_cr) continue;  // the second half of CR LF
      if (c == '\r' || c == '\n') {
        if (s_.pty) shown += '\n';
        flush();
        std::string line = std::move(line_);
        line_.clear();
        Run(line);
      } else if (c == 0x7f || c == '\b') {
        if (line_.empty()) continue;
        // One character back, continuation bytes of UTF-8 included.
        while (!line_.empty() && (static_cast<unsigned char>(line_.back()) & 0xc0) == 0x80)
          line_.pop_back();
        if (!line_.empty()) line_.pop_back();
        if (s_.pty) shown += "\b \b";
      } else if (c == 0x03) {
        line_.clear();
        if (s_.pty) shown += "^C\n";
        flush();
        out_ += Stdout(kPrompt);
      } else if (c == 0x04 && line_.empty()) {
        flush();
        Exit(0);
      } else if (line_.size() < kMaxLine) {
        line_ += c;
        if (s_.pty) shown += c;
      }
    }
    flush();
  }

  ShellService s_;
  const Identity& id_;
  const Store& store_;
  std::string in_;
  std::string line_;
  std::string out_;
  bool last_cr_ = false;
  bool done_ = false;
};

class Sync {
 public:
  explicit Sync(Store& store) : store_(store) {}
  ~Sync() { store_.Release(reserved_); }
  Sync(const Sync&) = delete;
  Sync& operator=(const Sync&) = delete;

  void Take(std::string_view bytes) {
    in_ += bytes;
    Step();
  }

  bool HasOutput() const { return !out_.empty() || pull_; }
  std::size_t Backlog() const { return out_.size(); }
  std::string Next(std::size_t max) {
    // The pulled file goes out in DATA chunks as room comes, not all at once.
    while (out_.size() < max && pull_) {
      if (pull_next_ == pull_->size()) {
        out_ += SyncMessage(kSyncDone, 0);
        pull_.reset();
        Step();
        break;
      }
      const std::string& chunk = (*pull_)[pull_next_++];
      out_ += SyncMessage(kSyncData, static_cast<std::uint32_t>(chunk.size()), chunk);
    }
    std::string chunk = out_.substr(0, max);
    out_.erase(0, chunk.size());
    return chunk;
  }
  bool Finished() const { return done_ && out_.empty() && !pull_; }

 private:
  void Fail(std::string_view why) {
    out_ += SyncMessage(kSyncFail, static_cast<std::uint32_t>(why.size()), why);
    done_ = true;
  }

  // Handles every whole request in the input; a pull in progress holds back the next one.
  void Step() {
    std::size_t pos = 0;
    while (!done_ && !pull_ && in_.size() - pos >= kSyncHeaderSize) {
      std::uint32_t id = Word(in_, pos), len = Word(in_, pos + 4);
      std::string_view body;
      if (receiving_ ? id == kSyncData : id != kSyncQuit && id != kSyncDone) {
        std::uint32_t max = receiving_ ? kSyncDataMax : kSyncPathMax;
        if (len > max) {
          Fail(receiving_ ? "data chunk too long" : "path too long");
          break;
        }
        if (in_.size() - pos - kSyncHeaderSize < len) break;
        body = std::string_view(in_).substr(pos + kSyncHeaderSize, len);
        pos += kSyncHeaderSize + len;
      } else {
        pos += kSyncHeaderSize;
      }
      if (receiving_) {
        Receive(id, len, body);
      } else {
        Request(id, std::string(body));
      }
    }
    in_.erase(0, pos);
  }

  void Request(std::uint32_t id, const std::string& path) {
    if (id == kSyncQuit) {
      done_ = true;
    } else if (id == kSyncStat) {
      std::string st;
      const StoredFile* f = store_.Get(path);
      if (f) {
        PutWord(st, f->mode);
        PutWord(st, static_cast<std::uint32_t>(f->size));
        PutWord(st, f->mtime);
      } else {
        PutWord(st, store_.IsDir(path) ? kDirMode : 0);
        PutWord(st, 0);
        PutWord(st, 0);
      }
      out_ += SyncMessage(kSyncStat, Word(st, 0), std::string_view(st).substr(4));
    } else if (id == kSyncList) {
      for (const auto& [name, f] : store_.List(path)) {
        std::string d;
        PutWord(d, static_cast<std::uint32_t>(f.size));
        PutWord(d, f.mtime);
        PutWord(d, static_cast<std::uint32_t>(name.size()));
        out_ += SyncMessage(kSyncDent, f.mode, d + name);
      }
      out_ += SyncMessage(kSyncDone, 0, std::string(12, '\0'));
    } else if (id == kSyncRecv) {
      const StoredFile* f = store_.Get(path);
      if (!f) return Fail(store_.IsDir(path) ? "Is a directory" : "No such file or directory");
      pull_ = f->chunks;
      pull_next_ = 0;
    } else if (id == kSyncSend) {
      auto comma = path.rfind(',');
      send_path_ = path.substr(0, comma);
      send_mode_ = 0644;
      if (comma != std::string::npos)
        send_mode_ =
            static_cast<std::uint32_t>(std::strtoul(path.c_str() + comma + 1, nullptr, 10));
      if ((send_mode_ & kModeTypeMask) == 0) send_mode_ |= kModeFile;
      if (send_path_.empty() || store_.IsDir(send_path_)) return Fail("Is a directory");
      receiving_ = true;
    } else {
      Fail("unknown request " + CommandName(id));
    }
  }

  void Receive(std::uint32_t id, std::uint32_t word, std::string_view data) {
    if (id == kSyncData) {
      if (!store_.Reserve(data.size())) return Fail("No space left on device");
      reserved_ += data.size();
      if (!data.empty()) chunks_.emplace_back(data);
    } else if (id == kSyncDone) {
      store_.Put(send_path_, std::move(chunks_), send_mode_, word);
      chunks_.clear();
      reserved_ = 0;
      receiving_ = false;
      out_ += SyncMessage(kSyncOkay, 0);
    } else {
      Fail("unexpected " + CommandName(id) + " while receiving a file");
    }
  }

  Store& store_;
  std::string in_;
  std::string out_;
  std::shared_ptr<const Chunks> pull_;
  std::size_t pull_next_ = 0;  // the next chunk of pull_ to send
  bool receiving_ = false;
  std::string send_path_;
  std::uint32_t send_mode_ = 0;
  Chunks chunks_;
  std::size_t reserved_ = 0;  // of chunks_, until the file is stored
  bool done_ = false;
};

}  // namespace

struct Session::Stream {
  std::uint32_t host = 0;  // the host's id for the stream
  std::variant<Shell, Sync> service;
  bool awaiting_okay = false;  // our last WRTE is not yet acknowledged
  bool owe_okay = false;       // the host's last WRTE is not yet acknowledged

  template <class... A>
  explicit Stream(std::uint32_t h, A&&... a) : host(h), service(std::forward<A>(a)...) {}

  template <class F>
  decltype(auto) On(F&& f) {
    return std::visit(std::forward<F>(f), service);
  }
};

Session::Session(Store& store, Identity id) : store_(store), id_(std::move(id)) {}
Session::~Session() = default;

std::vector<Packet> Session::Handle(const Packet& in) {
  std::vector<Packet> out;
  if (closed_) return out;
  if (in.command == kCnxn) check_sums_ = in.arg0 < kVersionSkipChecksum;
  if (check_sums_ && Checksum(in.data) != in.check) {
    closed_ = true;
    return out;
  }
  if (in.command == kCnxn) {
    // A new handshake starts the connection afresh, as after a reconnect.
    streams_.clear();
    connected_ = true;
    max_payload_ = std::min(in.arg1 ? in.arg1 : kMaxPayloadV1, kMaxPayload);
    out.push_back({kCnxn, std::min(in.arg0, kVersion), kMaxPayload, Banner(id_)});
    return out;
  }
  if (!connected_) return out;

  auto find = [&](std::uint32_t ours, std::uint32_t theirs) -> Stream* {
    auto it = streams_.find(ours);
    if (it == streams_.end() || (theirs != 0 && it->second->host != theirs)) return nullptr;
    return it->second.get();
  };
  switch (in.command) {
    case kOpen: {
      std::uint32_t host = in.arg0;
      if (host == 0) break;
      std::string_view name(in.data);
      name = name.substr(0, name.find('\0'));
      std::unique_ptr<Stream> s;
      ShellService shell;
      if (streams_.size() >= kMaxStreams) {
        // refused below
      } else if (name == "sync:") {
        s = std::make_unique<Stream>(host, std::in_place_type<Sync>, store_);
      } else if (ParseShell(name, shell)) {
        s = std::make_unique<Stream>(host, std::in_place_type<Shell>, std::move(shell), id_,
                                     store_);
      }
      if (!s) {
        out.push_back({kClse, 0, host, ""});
        break;
      }
      std::uint32_t id = next_id_++;
      if (next_id_ == 0) next_id_ = 1;
      streams_[id] = std::move(s);
      out.push_back({kOkay, id, host, ""});
      Pump(id, out);
      break;
    }
    case kOkay:
      if (Stream* s = find(in.arg1, in.arg0)) {
        s->awaiting_okay = false;
        Pump(in.arg1, out);
      }
      break;
    case kWrte:
      if (Stream* s = find(in.arg1, in.arg0)) {
        // A host waits for our OKAY before it writes again; one that does not would grow our
        // output without bound.
        if (s->owe_okay) {
          closed_ = true;
          break;
        }
        s->On([&](auto& svc) { svc.Take(in.data); });
        s->owe_okay = true;
        Pump(in.arg1, out);
      }
      break;
    case kClse:
      if (find(in.arg1, in.arg0)) streams_.erase(in.arg1);
      break;
    default:
      break;  // AUTH and the rest: this device asks for no key and offers no TLS
  }
  return out;
}

void Session::Pump(std::uint32_t id, std::vector<Packet>& out) {
  Stream& s = *streams_.at(id);
  auto backlog = [&] { return s.On([](auto& svc) { return svc.Backlog(); }); };
  if (s.owe_okay && backlog() < kBacklogLimit) {
    out.push_back({kOkay, id, s.host, ""});
    s.owe_okay = false;
  }
  if (!s.awaiting_okay && s.On([](auto& svc) { return svc.HasOutput(); })) {
    out.push_back({kWrte, id, s.host, s.On([&](auto& svc) { return svc.Next(max_payload_); })});
    s.awaiting_okay = true;
    if (s.owe_okay && backlog() < kBacklogLimit) {
      out.push_back({kOkay, id, s.host, ""});
      s.owe_okay = false;
    }
  }
  if (!s.awaiting_okay && !s.owe_okay && s.On([](auto& svc) { return svc.Finished(); })) {
    out.push_back({kClse, id, s.host, ""});
    streams_.erase(id);
  }
}

}  // namespace labdevice
