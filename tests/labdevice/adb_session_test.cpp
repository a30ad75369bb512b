#include "tests/labdevice/adb_session.h"

#include <gtest/gtest.h>

#include <deque>

#include "tests/support/byte_pattern.h"

namespace labdevice {
namespace {

constexpr std::uint32_t kHostMax = 1 << 20;  // what adb offers in its CNXN

std::string ShellPacket(char id, std::string_view data) {
  std::string out(1, id);
  PutWord(out, static_cast<std::uint32_t>(data.size()));
  return out + std::string(data);
}

Session& Connected(Session& s, std::uint32_t host_max = kHostMax) {
  auto out = s.Handle({kCnxn, kVersion, host_max, "host::features=shell_v2"});
  EXPECT_EQ(out.size(), 1u);
  return s;
}

// The host's side of one stream: every WRTE of the device is taken and answered with OKAY at
// once, and the device may have only one WRTE on its way at a time.
struct HostStream {
  HostStream(Session& session, std::uint32_t host_id) : s(session), host(host_id) {}
  Session& s;
  std::uint32_t host;
  std::uint32_t dev = 0;
  std::string got;
  bool closed = false;
  bool refused = false;
  int writes_in_one_answer = 0;  // most WRTEs of this stream in one answer of the device
  int wrtes = 0;
  std::size_t largest = 0;
  int okays = 0;  // of our own WRTEs

  void Take(std::vector<Packet> out) {
    int w = 0;
    for (const auto& p : out)
      if (p.command == kWrte && p.arg1 == host) ++w;
    writes_in_one_answer = std::max(writes_in_one_answer, w);
    std::deque<Packet> inbox(out.begin(), out.end());
    while (!inbox.empty()) {
      Packet p = std::move(inbox.front());
      inbox.pop_front();
      if (p.arg1 != host) continue;
      if (p.command == kWrte) {
        EXPECT_EQ(p.arg0, dev);
        got += p.data;
        ++wrtes;
        largest = std::max(largest, p.data.size());
        auto more = s.Handle({kOkay, host, dev, ""});
        int n = 0;
        for (const auto& m : more)
          if (m.command == kWrte && m.arg1 == host) ++n;
        writes_in_one_answer = std::max(writes_in_one_answer, n);
        inbox.insert(inbox.end(), more.begin(), more.end());
      } else if (p.command == kClse) {
        closed = true;
      } else if (p.command == kOkay) {
        ++okays;
      }
    }
  }

  // Writes data in messages of at most the device's size, each after the OKAY of the last.
  void Write(std::string_view data) {
    while (!data.empty() && !closed) {
      std::string_view chunk = data.substr(0, kMaxPayload);
      data.remove_prefix(chunk.size());
      const int before = okays;
      Take(s.Handle({kWrte, host, dev, std::string(chunk)}));
      ASSERT_EQ(okays, before + 1) << "no OKAY for a WRTE";
    }
  }
};

HostStream Open(Session& s, std::uint32_t host, const std::string& service) {
  HostStream h{s, host};
  auto out = s.Handle({kOpen, host, 0, service + '\0'});
  if (!out.empty() && out[0].command == kClse) {
    EXPECT_EQ(out[0].arg0, 0u);
    EXPECT_EQ(out[0].arg1, host);
    h.refused = true;
    return h;
  }
  EXPECT_FALSE(out.empty());
  if (out.empty()) return h;
  EXPECT_EQ(out[0].command, kOkay);
  EXPECT_EQ(out[0].arg1, host);
  h.dev = out[0].arg0;
  out.erase(out.begin());
  h.Take(std::move(out));
  return h;
}

TEST(AdbSession, AnswersTheHandshakeWithItsBannerAndAsksForNoKey) {
  Store store(1 << 20);
  struct {
    const char* name;
    std::uint32_t version, max;
    std::uint32_t want_version;
  } cases[] = {
      {"current host", kVersion, kHostMax, kVersion},
      {"host of the first version", 0x01000000, 4096, 0x01000000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Session s(store);
    EXPECT_TRUE(s.Handle({kOpen, 1, 0, std::string("shell:echo x\0", 13)}).empty())
        << "nothing is served before the handshake";
    std::string banner = "host::features=shell_v2";
    auto out = s.Handle({kCnxn, c.version, c.max, banner, Checksum(banner)});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], (Packet{kCnxn, c.want_version, kMaxPayload,
                              "device::ro.product.name=lab_tv;ro.product.model=Lab_TV;"
                              "ro.product.device=lab_tv;features=shell_v2"}));
  }
}

TEST(AdbSession, AnOldHostsChecksumsAreChecked) {
  Store store(1 << 20);
  Session s(store);
  std::string banner = "host::";
  s.Handle({kCnxn, 0x01000000, 4096, banner, Checksum(banner)});
  std::string svc("shell:echo x\0", 13);
  EXPECT_FALSE(s.Handle({kOpen, 1, 0, svc, Checksum(svc)}).empty());
  EXPECT_FALSE(s.Closed());
  s.Handle({kOpen, 2, 0, svc, Checksum(svc) + 1});
  EXPECT_TRUE(s.Closed());
  EXPECT_TRUE(s.Handle({kOpen, 3, 0, svc, Checksum(svc)}).empty())
      << "a closed session says nothing";
}

TEST(AdbSession, ShellAnswersWithoutRunningAnything) {
  Store store(1 << 20);
  const std::string err127 =
      "lab-tv: rm: not here; this lab device answers only echo, getprop, ls and exit\n";
  struct {
    const char* service;
    std::string want;
  } cases[] = {
      {"shell:echo hello", "hello\n"},
      {"exec:echo hello", "hello\n"},
      {"shell,v2,raw:echo hello  'big   world'",
       ShellPacket(1, "hello big   world\n") + ShellPacket(3, std::string(1, '\0'))},
      {"shell,v2,raw:rm -rf /", ShellPacket(2, err127) + ShellPacket(3, "\x7f")},
      {"shell,v2,raw:getprop ro.product.model",
       ShellPacket(1, "Lab_TV\n") + ShellPacket(3, std::string(1, '\0'))},
      {"shell,v2,raw:false", ShellPacket(3, "\x01")},
      {"shell:rm -rf /", err127},
  };
  Session s(store);
  Connected(s);
  std::uint32_t host = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.service);
    HostStream h = Open(s, ++host, c.service);
    EXPECT_EQ(h.got, c.want);
    EXPECT_TRUE(h.closed);
  }
  EXPECT_EQ(s.OpenStreams(), 0u);
}

TEST(AdbSession, ServicesItDoesNotHaveAreRefused) {
  Store store(1 << 20);
  Session s(store);
  Connected(s);
  std::uint32_t host = 1;
  for (const char* name : {"reboot:", "tcpip:5555", "shell", "shellx:ls", "root:", "exec:", ""}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(Open(s, ++host, name).refused);
  }
  // An OPEN with the host's id 0 names no stream to answer.
  EXPECT_TRUE(s.Handle({kOpen, 0, 0, std::string("shell:echo\0", 11)}).empty());
  EXPECT_EQ(s.OpenStreams(), 0u);
}

TEST(AdbSession, InteractiveShellEchoesLikeATerminalAndEndsOnExit) {
  Store store(1 << 20);
  Session s(store);
  Connected(s);
  HostStream h = Open(s, 7, "shell,v2,TERM=xterm,pty:");
  EXPECT_EQ(h.got, ShellPacket(1, "lab-tv:/ $ "));
  h.got.clear();
  h.Write(ShellPacket(0, "echo hi"));
  h.Write(ShellPacket(0, "\r"));
  h.Write(ShellPacket(0, "ech\x7fho \xd0\xb4\xd0\xb0\x7f!\r"));
  h.Write(ShellPacket(0, "exit\r"));
  // The terminal's text, unframed.
  std::string text;
  std::string rest = h.got;
  int exit = -1;
  while (rest.size() >= 5) {
    std::uint32_t len = Word(rest, 1);
    if (rest[0] == 1) text += rest.substr(5, len);
    if (rest[0] == 3) exit = rest[5];
    rest.erase(0, 5 + len);
  }
  EXPECT_EQ(text,
            "echo hi\r\nhi\r\nlab-tv:/ $ "
            "ech\b \bho \xd0\xb4\xd0\xb0\b \b!\r\n\xd0\xb4!\r\nlab-tv:/ $ "
            "exit\r\n");
  EXPECT_EQ(exit, 0);
  EXPECT_TRUE(h.closed);
}

TEST(AdbSession, AHostThatWritesAgainBeforeOurOkayIsDropped) {
  Store store(1 << 20);
  Session s(store);
  Connected(s);
  auto open = s.Handle({kOpen, 5, 0, std::string("shell,v2,pty:\0", 14)});
  std::uint32_t dev = open.at(0).arg0;
  // Many short lines, each answered with an error and a prompt: the answer outgrows what the
  // device keeps waiting for a host that does not read, so the host's write is not yet
  // acknowledged.
  std::string flood;
  for (int i = 0; i < 4000; ++i) flood += "a\r";
  auto out = s.Handle({kWrte, 5, dev, ShellPacket(0, flood)});
  for (const auto& p : out) EXPECT_NE(p.command, kOkay) << "acknowledged with a full backlog";
  EXPECT_FALSE(s.Closed());
  s.Handle({kWrte, 5, dev, ShellPacket(0, flood)});
  EXPECT_TRUE(s.Closed());
}

TEST(AdbSession, MessagesForOtherStreamsAreIgnored) {
  Store store(1 << 20);
  Session s(store);
  Connected(s);
  auto open = s.Handle({kOpen, 5, 0, std::string("shell,v2,pty:\0", 14)});
  std::uint32_t dev = open.at(0).arg0;
  EXPECT_TRUE(s.Handle({kWrte, 6, dev, "x"}).empty()) << "the host's id does not match";
  EXPECT_TRUE(s.Handle({kWrte, 5, dev + 1, "x"}).empty()) << "no such stream of ours";
  EXPECT_TRUE(s.Handle({kClse, 6, dev, ""}).empty());
  EXPECT_EQ(s.OpenStreams(), 1u);
  s.Handle({kClse, 5, dev, ""});
  EXPECT_EQ(s.OpenStreams(), 0u);
  // A new handshake forgets every stream.
  s.Handle({kOpen, 8, 0, std::string("shell,v2,pty:\0", 14)});
  EXPECT_EQ(s.OpenStreams(), 1u);
  Connected(s);
  EXPECT_EQ(s.OpenStreams(), 0u);
}

// ---- sync

std::string Req(std::uint32_t id, std::string_view path) {
  return SyncMessage(id, static_cast<std::uint32_t>(path.size()), path);
}

std::string PushRequests(const std::string& path, std::string_view bytes, std::uint32_t mtime) {
  std::string out = Req(kSyncSend, path + ",33188");
  for (std::size_t at = 0; at < bytes.size(); at += kSyncDataMax)
    out += Req(kSyncData, bytes.substr(at, kSyncDataMax));
  return out + SyncMessage(kSyncDone, mtime);
}

std::string Stat(std::uint32_t mode, std::uint32_t size, std::uint32_t mtime) {
  std::string s = "STAT";
  for (auto w : {mode, size, mtime}) PutWord(s, w);
  return s;
}

// The file of a RECV answer; fails on a DATA chunk above the limit or a missing DONE.
std::string Pulled(std::string_view answer) {
  std::string file;
  while (answer.size() >= kSyncHeaderSize) {
    std::uint32_t id = Word(answer, 0), len = Word(answer, 4);
    answer.remove_prefix(kSyncHeaderSize);
    if (id == kSyncDone) {
      EXPECT_TRUE(answer.empty()) << "bytes after DONE";
      return file;
    }
    EXPECT_EQ(id, kSyncData);
    EXPECT_LE(len, kSyncDataMax);
    file += answer.substr(0, len);
    answer.remove_prefix(std::min<std::size_t>(len, answer.size()));
  }
  ADD_FAILURE() << "no DONE";
  return file;
}

TEST(AdbSession, PushedFilesArePulledBackWholeInChunksTheHostAllows) {
  const std::string file = testsupport::Pattern(3, 600 * 1024 + 17);
  for (std::uint32_t host_max : {kHostMax, 4096u}) {
    SCOPED_TRACE(host_max);
    Store store(1 << 20);
    {
      Session s(store);
      Connected(s, host_max);
      HostStream h = Open(s, 1, "sync:");
      h.Write(Req(kSyncStat, "/data/local/tmp/f.bin"));
      EXPECT_EQ(h.got, Stat(0, 0, 0)) << "not there yet";
      h.got.clear();
      h.Write(PushRequests("/data/local/tmp/f.bin", file, 1700000000));
      EXPECT_EQ(h.got, SyncMessage(kSyncOkay, 0));
      h.Write(SyncMessage(kSyncQuit, 0));
      EXPECT_TRUE(h.closed);
    }
    // Another connection sees the file.
    Session s(store);
    Connected(s, host_max);
    HostStream h = Open(s, 2, "sync:");
    h.Write(Req(kSyncStat, "/data/local/tmp/f.bin"));
    EXPECT_EQ(h.got, Stat(0100644, static_cast<std::uint32_t>(file.size()), 1700000000));
    h.got.clear();
    h.Write(Req(kSyncRecv, "/data/local/tmp/f.bin"));
    EXPECT_EQ(Pulled(h.got), file);
    EXPECT_EQ(h.writes_in_one_answer, 1) << "a second WRTE before the host's OKAY";
    EXPECT_LE(h.largest, std::min(host_max, kMaxPayload));
    EXPECT_GT(h.wrtes, 2);
    EXPECT_EQ(store.Used(), file.size());
  }
}

TEST(AdbSession, SyncStatListAndFailures) {
  Store store(256 * 1024);
  Session s(store);
  Connected(s);
  {
    HostStream h = Open(s, 1, "sync:");
    h.Write(PushRequests("/sdcard/a/b.txt", "hello", 5));
    h.got.clear();
    h.Write(Req(kSyncStat, "/sdcard/a/"));
    EXPECT_EQ(h.got, Stat(0040771, 0, 0)) << "a folder made by a push";
    h.got.clear();
    h.Write(Req(kSyncList, "/sdcard"));
    std::string dent_a = SyncMessage(kSyncDent, 0040771);
    for (auto w : {0u, 0u, 1u}) PutWord(dent_a, w);
    std::string dent_dl = SyncMessage(kSyncDent, 0040771);
    for (auto w : {0u, 0u, 8u}) PutWord(dent_dl, w);
    EXPECT_EQ(h.got, dent_dl + "Download" + dent_a + "a" +
                         SyncMessage(kSyncDone, 0, std::string(12, '\0')));
  }
  struct {
    const char* name;
    std::string request;
    std::string fail;
  } cases[] = {
      {"pull of a missing file", Req(kSyncRecv, "/nope"), "No such file or directory"},
      {"pull of a folder", Req(kSyncRecv, "/sdcard"), "Is a directory"},
      {"push onto a folder", PushRequests("/data/local/tmp", "x", 0), "Is a directory"},
      {"a path over the limit", Req(kSyncStat, std::string(kSyncPathMax + 1, 'p')),
       "path too long"},
      {"a chunk over the limit",
       Req(kSyncSend, "/x,33188") + SyncMessage(kSyncData, kSyncDataMax + 1),
       "data chunk too long"},
      {"a request it does not know", Req(Tag("STA2"), "/x"), "unknown request STA2"},
      {"a push beyond the room left", PushRequests("/big", std::string(300 * 1024, 'b'), 0),
       "No space left on device"},
  };
  std::uint32_t host = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HostStream h = Open(s, ++host, "sync:");
    h.Write(c.request);
    EXPECT_EQ(h.got, SyncMessage(kSyncFail, static_cast<std::uint32_t>(c.fail.size()), c.fail));
    EXPECT_TRUE(h.closed) << "a failure ends the sync session";
    EXPECT_EQ(store.Used(), 5u) << "the failed push left its bytes reserved";
  }
}

TEST(AdbSession, AnUnfinishedPushGivesItsRoomBack) {
  Store store(1 << 20);
  {
    Session s(store);
    Connected(s);
    HostStream h = Open(s, 1, "sync:");
    h.Write(Req(kSyncSend, "/data/local/tmp/x,33188") + Req(kSyncData, std::string(1000, 'x')));
    EXPECT_EQ(store.Used(), 1000u);
  }  // the host went away mid-push
  EXPECT_EQ(store.Used(), 0u);
  EXPECT_EQ(store.Get("/data/local/tmp/x"), nullptr);
}

TEST(AdbSession, AnswerShellTable) {
  Identity id;
  Store store(1 << 20);
  ASSERT_TRUE(store.Reserve(2));
  store.Put("/sdcard/a.txt", {"hi"}, 0100644, 0);
  struct {
    const char* line;
    ShellResult want;
  } cases[] = {
      {"echo hello", {"hello\n", "", 0}},
      {"  echo   a\\ b \"c  d\" 'e'", {"a b c  d e\n", "", 0}},
      {"echo -n x", {"x", "", 0}},
      {"echo", {"\n", "", 0}},
      {"getprop ro.product.name", {"lab_tv\n", "", 0}},
      {"getprop no.such", {"\n", "", 0}},
      {"exit 3", {"", "", 3}},
      {"ls /sdcard", {"Download\na.txt\n", "", 0}},
      {"ls /sdcard/a.txt", {"/sdcard/a.txt\n", "", 0}},
      {"ls /nope", {"", "ls: /nope: No such file or directory\n", 1}},
      {"", {"", "", 0}},
      {"reboot",
       {"", "lab-tv: reboot: not here; this lab device answers only echo, getprop, ls and exit\n",
        127}},
  };
  for (const auto& c : cases) {
    ShellResult r = AnswerShell(c.line, id, store);
    EXPECT_EQ(r.out, c.want.out) << c.line;
    EXPECT_EQ(r.err, c.want.err) << c.line;
    EXPECT_EQ(r.exit, c.want.exit) << c.line;
  }
}

}  // namespace
}  // namespace labdevice
