#include "internal/command/ssh_client.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "internal/command/quote.h"
#include "kit/fsx/fsx.h"
#include "tests/testing/hosts_test_suite.h"
#include "tests/testing/temp_dir.h"
#include "tests/testing/wait.h"

namespace internal::command {
namespace {

using tools::hosts::FakeHost;
using tools::hosts::SshHosts;

class SshClientTest : public tests::testing::HostsTestSuite<SshClientTest> {
 public:
  // The order of the addresses matters: Remote() and Loopback() pick hosts by index.
  static SshHosts::Options HostOptions() { return {.ips = {"127.0.0.2", "127.0.0.1"}}; }

 protected:
  // After the suite's setup, the temporary directory is opened to other users: the loopback copies
  // reach these files through the SSH server as the SSH user.
  void SetUp() override {
    HostsTestSuite::SetUp();
    if (HasFatalFailure()) return;
    ::chmod(local_.c_str(), 0755);
  }

  static const FakeHost& Remote() { return hosts_->Host(0); }
  static const FakeHost& Loopback() { return hosts_->Host(1); }
  static ClientOptions Options() { return {.known_hosts_file = hosts_->KnownHostsFile()}; }

  static std::shared_ptr<SshClient> Connect(const std::string& user = "root", const std::string& host = "") {
    const FakeHost& h = host.empty() ? Remote() : Loopback();
    auto c = NewSSHClient(host.empty() ? h.ip : host, h.port, user, "", hosts_->ClientKeyFile(), Options());
    EXPECT_TRUE(c) << c.error().Text();
    return c ? std::static_pointer_cast<SshClient>(*c) : nullptr;
  }

  // Parent directories are made first, so a path such as "pkg/sub/b.sh" works. The ASSERT returns
  // only from this helper, not from the calling test.
  void WriteLocal(const std::string& rel, const std::string& content, mode_t mode = 0644) {
    std::string p = local_ + "/" + rel;
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    ASSERT_TRUE(kit::fsx::WriteFileAtomic(p, content, mode));
  }
  // A directory on the remote host (inside its private, world-writable mount).
  std::string RemoteDir(const std::string& name) { return hosts_->RemoteParent() + "/" + name; }

  tests::testing::TempDir tmp_;
  // local_ must stay declared after tmp_, because members are built in declaration order.
  const std::string local_ = tmp_.path();
};

TEST_F(SshClientTest, RemoteExecuteTable) {
  auto c = Connect();
  ASSERT_TRUE(c);
  // A command ended by a signal is reported with 128 plus the signal number as its status: 143 for
  // TERM (15) and 137 for KILL (9).
  struct Case {
    std::string name, line, out, err;
  } cases[] = {
      {"success", "true", "", ""},
      {"runs on the host", "hostname", Remote().hostname + "\n", ""},
      {"both streams and status", "echo out; sleep 0.1; echo err >&2; exit 3", "out\nerr\n",
       "Process exited with status 3"},
      {"unknown command", "no-such-command-xyz 2>/dev/null", "", "Process exited with status 127"},
      {"input is closed", "cat", "", ""},
      {"ended by a signal", "echo before; kill -TERM $$", "before\n",
       "Process exited with status 143 from signal TERM"},
      {"killed", "kill -KILL $$", "", "Process exited with status 137 from signal KILL"},
      // OpenSSH names only the SSH protocol's signals; any other comes as
      // "SIG@openssh.com", and no status is made up for it.
      {"a signal the server does not name", "ulimit -c 0; kill -XCPU $$", "",
       "Process exited from signal SIG@openssh.com"},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    auto r = c->Execute(t.line);
    EXPECT_EQ(r.out, t.out);
    if (t.err.empty())
      EXPECT_TRUE(r.ok()) << r.err->Text();
    else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.err->Text(), t.err);
    }
  }
  // A NUL would cut the line on its way to the host: such a line runs nowhere.
  ASSERT_TRUE(c->Execute("rm -f /tmp/merx-nul-probe").ok());
  // The constructor takes exactly the 25 characters of the touch command, then a NUL is appended.
  // The probe file being absent afterwards shows that no part of the line ran on the host.
  auto cut = c->Execute(std::string("touch /tmp/merx-nul-probe", 25) + '\0' + "; echo after");
  ASSERT_FALSE(cut.ok());
  EXPECT_NE(cut.err->Text().find("NUL"), std::string::npos);
  EXPECT_FALSE(c->Execute("test -e /tmp/merx-nul-probe").ok());
  auto big = c->Execute("head -c 3000000 /dev/zero | tr '\\0' a; head -c 2000000 /dev/zero | tr '\\0' b >&2");
  ASSERT_TRUE(big.ok());
  EXPECT_EQ(big.out.size(), 5000000u);
  // Over SSH, stdout and stderr come as separate streams, so only the byte counts are checked, not
  // where the 'b's start.
  EXPECT_EQ(std::count(big.out.begin(), big.out.end(), 'b'), 2000000);
}

TEST_F(SshClientTest, ConnectAndAuthenticate) {
  const FakeHost& h = Remote();
  std::string other_key = local_ + "/other";
  // A fresh key that the host does not authorise, for the "key not authorised" case.
  ASSERT_EQ(std::system(("ssh-keygen -q -t ed25519 -N '' -f " + other_key).c_str()), 0);
  std::string other_pub = *kit::fsx::ReadFile(other_key + ".pub");
  // Keeps the key type and body and drops the trailing comment, cutting at " merx" when the
  // comment starts so, else at the last space.
  other_pub = other_pub.substr(
      0, other_pub.find(" merx") == std::string::npos ? other_pub.rfind(' ') : other_pub.find(" merx"));
  // A known-hosts entry for a non-default port uses the bracketed "[ip]:port" form.
  std::string entry = "[" + h.ip + "]:" + std::to_string(h.port) + " ";
  std::string unknown = local_ + "/unknown_hosts", changed = local_ + "/changed_hosts";
  ASSERT_TRUE(kit::fsx::WriteFileAtomic(unknown, "[127.0.0.9]:22 " + hosts_->HostPublicKey() + "\n", 0644));
  ASSERT_TRUE(kit::fsx::WriteFileAtomic(changed, entry + other_pub + "\n", 0644));

  // "wrong password then key" succeeds because the key is still tried after the password fails.
  // The failing cases match only part of the error text.
  struct Case {
    std::string name, user, password, keyfile, known_hosts, err;  // err: part of the error text; "" = success
  } cases[] = {
      {"key", "root", "", hosts_->ClientKeyFile(), hosts_->KnownHostsFile(), ""},
      {"password", "merx", hosts_->Password(), "", hosts_->KnownHostsFile(), ""},
      {"wrong password then key", "merx", "wrong", hosts_->ClientKeyFile(), hosts_->KnownHostsFile(), ""},
      {"wrong password", "merx", "wrong", "", hosts_->KnownHostsFile(), "unable to authenticate merx"},
      {"key not authorised", "root", "", other_key, hosts_->KnownHostsFile(), "unable to authenticate root"},
      {"unknown host key", "root", "", hosts_->ClientKeyFile(), unknown,
       "ssh: host key of " + h.ip + ":" + std::to_string(h.port) + " is unknown: no entry in " + unknown +
           "; connection refused. Add the host's key after checking its fingerprint (ssh-keyscan -p " +
           std::to_string(h.port) + " " + h.ip + " >> " + unknown + ")"},
      {"changed host key", "root", "", hosts_->ClientKeyFile(), changed, "has CHANGED"},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    auto c = NewSSHClient(h.ip, h.port, t.user, t.password, t.keyfile, {.known_hosts_file = t.known_hosts});
    if (t.err.empty()) {
      ASSERT_TRUE(c) << c.error().Text();
      auto r = (*c)->Execute("id -un");
      EXPECT_EQ(r.out, t.user + "\n");
    } else {
      ASSERT_FALSE(c);
      EXPECT_NE(c.error().Text().find(t.err), std::string::npos) << c.error().Text();
    }
  }
  auto unknown_error = NewSSHClient(h.ip, h.port, "root", "", hosts_->ClientKeyFile(), {.known_hosts_file = unknown});
  ASSERT_FALSE(unknown_error);
  // The refusal's hint names the port and IP to pass to ssh-keyscan.
  EXPECT_NE(unknown_error.error().Text().find("ssh-keyscan -p " + std::to_string(h.port) + " " + h.ip),
            std::string::npos);

  // Key problems end the call before any connection is made.
  int before = h.ConnectionCount();
  // A missing key file, an encrypted key with no passphrase, and a file that is not a key (a
  // known-hosts file) are each rejected while loading, so the host's connection count stays the
  // same.
  for (const std::string& bad : {local_ + "/no-such-key", hosts_->EncryptedClientKeyFile(), unknown}) {
    auto c = NewSSHClient(h.ip, h.port, "root", "", bad, Options());
    EXPECT_FALSE(c) << bad;
  }
  EXPECT_EQ(h.ConnectionCount(), before);
}

TEST_F(SshClientTest, ScpFileKeepsContentModeAndName) {
  auto c = Connect();
  ASSERT_TRUE(c);
  // The target name holds a quote and a space, so both the remote mkdir and the copy must quote
  // it.
  std::string target = RemoteDir("it's a dir");
  ASSERT_TRUE(c->Execute("mkdir -p " + ShellQuote(target)).ok());
  struct Case {
    std::string name, content;
    mode_t mode;
  } cases[] = {
      {"empty", "", 0644},
      {"private", "secret\n", 0600},
      {"exec", "#!/bin/sh\necho hi\n", 0755},
      {"small mode", "x", 0044},
      {"with space's name", std::string(300000, 'q'), 0640},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    WriteLocal(t.name, t.content, t.mode);
    ASSERT_TRUE(c->ScpFile(local_ + "/" + t.name, target)) << t.name;
    // OnMachine gives the path on this machine where the fake host keeps that remote file, so it
    // can be checked directly.
    std::string on_machine = Remote().OnMachine(target + "/" + t.name);
    auto got = kit::fsx::ReadFile(on_machine);
    // Content is read back only when the owner read bit is set. Mode 0044 has none, so for that
    // case only the mode is checked.
    if (t.mode & 0400) {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, t.content);
    }
    struct stat st {};
    ASSERT_EQ(::stat(on_machine.c_str(), &st), 0);
    // Each mode, 0044 included, must arrive exactly as the source had it.
    EXPECT_EQ(st.st_mode & 0777, t.mode);
  }

  WriteLocal("line\nfeed", "x");
  // A line feed in the source name is refused, and the error names it.
  auto refused = c->ScpFile(local_ + "/line\nfeed", target);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Text().find("line feed"), std::string::npos);
  EXPECT_FALSE(c->ScpFile(local_ + "/missing", target));

  auto nosudo = Connect("merxnosudo");
  ASSERT_TRUE(nosudo);
  // The unprivileged user cannot write to that directory, and the error is the remote process's
  // exit status.
  auto unwritable = nosudo->ScpFile(local_ + "/empty", "/usr/local/vantrel");
  ASSERT_FALSE(unwritable);
  EXPECT_EQ(unwritable.error().Text(), "Process exited with status 1");
}

TEST_F(SshClientTest, ScpDirectoryCopies) {
  auto c = Connect();
  ASSERT_TRUE(c);
  WriteLocal("pkg/a.txt", "a");
  WriteLocal("pkg/sub/b.sh", "b", 0755);

  std::string entries = RemoteDir("entries dir");
  ASSERT_TRUE(c->Scp(local_ + "/pkg/*", entries, true));
  std::string whole = RemoteDir("whole");
  ASSERT_TRUE(c->Scp(local_ + "/pkg", whole, true));

  auto listing = c->Execute("cd " + ShellQuote(entries) + " && find . | sort && cd ../whole && find . | sort");
  ASSERT_TRUE(listing.ok());
  EXPECT_EQ(listing.out,
            ".\n./a.txt\n./sub\n./sub/b.sh\n"
            ".\n./pkg\n./pkg/a.txt\n./pkg/sub\n./pkg/sub/b.sh\n");
  // The executable mode of a nested file survives the copy.
  EXPECT_EQ(c->Execute("stat -c %a " + ShellQuote(entries + "/sub/b.sh")).out, "755\n");
  // The source directory is left as it was: no archive was built in it.
  EXPECT_EQ(ExecShell("cd " + local_ + "/pkg && find . | sort").out, ".\n./a.txt\n./sub\n./sub/b.sh\n");
}

TEST_F(SshClientTest, ScpDirectoryFailures) {
  auto c = Connect("merxnosudo");
  ASSERT_TRUE(c);
  WriteLocal("pkg/sub/b", "b");
  std::filesystem::create_directories(local_ + "/empty");

  // The target cannot be created: nothing is archived.
  auto no_target = c->Scp(local_ + "/pkg/*", "/usr/local/vantrel/x", true);
  // This test connects as the unprivileged user, which cannot create a target under that
  // directory.
  EXPECT_FALSE(no_target);
  // An empty directory with "*" fails while archiving.
  EXPECT_FALSE(c->Scp(local_ + "/empty/*", RemoteDir("empty-target"), true));
  // Neither failure leaves a .tgz file behind locally.
  EXPECT_EQ(ExecShell("find " + local_ + " -name '*.tgz'").out, "");

  // The host refuses an entry: the copy fails with the host's reason, and no
  // archive is left on either side.
  std::string target = RemoteDir("refused");
  // A plain file named sub stands where the package's directory sub must go.
  ASSERT_TRUE(c->Execute("rm -rf " + target + " && mkdir -p " + target + " && touch " + target + "/sub").ok());
  auto refused = c->Scp(local_ + "/pkg/*", target, true);
  ASSERT_FALSE(refused);
  // The error carries the host's own reason for the refused entry.
  EXPECT_NE(refused.error().Text().find(target + "/sub: Not a directory"), std::string::npos) << refused.error().Text();
  EXPECT_EQ(c->Execute("find " + target + " -name '*.tgz'").out, "");
  EXPECT_EQ(ExecShell("find " + local_ + " -name '*.tgz'").out, "");
}

// A host that goes down takes the client's connection with it: a command
// running then fails with the broken connection (it ran to no end, so it has
// no exit status), and so does one asked while the host is down. Once the
// host is back, the next operation opens a new connection.
TEST_F(SshClientTest, AConnectionLostWithItsHostIsOpenedAgainOnceTheHostIsBack) {
  auto c = Connect();
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Execute("true").ok());
  const std::string running = Remote().SwitchDir() + "/running";
  std::filesystem::remove(running);
  CmdResult cut;
  // The command touches a marker, which the test sees through SwitchDir, and then runs for 10
  // seconds. The host is stopped only once the marker shows the command is running.
  std::thread command([&] { cut = c->Execute("touch /etc/merx-test/running; sleep 10"); });
  tests::testing::WaitUntil([&] { return std::filesystem::exists(running); }, std::chrono::seconds(30));
  ASSERT_TRUE(hosts_->StopHost(0));
  command.join();
  ASSERT_FALSE(cut.ok());
  // An exit status of -1 means the command never ended on the host, so it has no status.
  EXPECT_EQ(cut.exit_status, -1);
  EXPECT_FALSE(cut.err->Text().empty());

  auto down = c->Execute("echo hello");
  ASSERT_FALSE(down.ok());
  EXPECT_EQ(down.exit_status, -1);
  // The first call after the loss reports it and starts connecting again. The host is still down,
  // so the call fails.
  EXPECT_NE(down.err->Text().find("was lost; connecting again"), std::string::npos) << down.err->Text();

  ASSERT_TRUE(hosts_->StartHost(0));
  // With the host back, the same client object works again, for commands and for copies.
  auto back = c->Execute("echo hello");
  ASSERT_TRUE(back.ok()) << back.err->Text();
  EXPECT_EQ(back.out, "hello\n");
  EXPECT_EQ(back.exit_status, 0);
  WriteLocal("after.txt", "after");
  ASSERT_TRUE(c->Scp(local_ + "/after.txt", RemoteDir("after-reconnect"), false));
  // The two different fallbacks ("" and "?") keep two failed digests from comparing equal.
  EXPECT_EQ(c->MD5(RemoteDir("after-reconnect") + "/after.txt").value_or(""), MD5(local_ + "/after.txt").value_or("?"));
}

TEST_F(SshClientTest, RemoteMD5AndFileExists) {
  auto c = Connect();
  ASSERT_TRUE(c);
  WriteLocal("f", "hello\n");
  std::string target = RemoteDir("md5");
  ASSERT_TRUE(c->Scp(local_ + "/f", target, false));
  auto sum = c->MD5(target + "/f");
  ASSERT_TRUE(sum);
  EXPECT_EQ(*sum, "b1946ac92492d2347c6235b4d2611184");
  auto missing = c->MD5(target + "/none");
  ASSERT_TRUE(missing);
  // A missing remote file is no error: MD5 returns an empty string.
  EXPECT_EQ(*missing, "");
  EXPECT_TRUE(c->FileExists(target + "/f"));
  EXPECT_FALSE(c->FileExists(target + "/none"));
  // FileExists is false for a directory, not only for a missing path.
  EXPECT_FALSE(c->FileExists(target));
}

TEST_F(SshClientTest, LocalHostRunsCommandsHereButCopiesOverSsh) {
  // The file exists only in the loopback host's tree. If it were found, the command would have run
  // on the fake host instead of here.
  ASSERT_TRUE(kit::fsx::WriteFileAtomic(Loopback().OnMachine("/usr/local/vantrel/only-in-host"), "x", 0644));
  for (std::string name : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(name);
    auto c = Connect("root", name);
    ASSERT_TRUE(c);
    // Commands run on this machine.
    EXPECT_FALSE(c->Execute("test -e /usr/local/vantrel/only-in-host").ok());
    EXPECT_EQ(c->Execute("hostname").out, ExecShell("hostname").out);
    // The copy goes through the server as the SSH user; the unpack runs here.
    WriteLocal("src/file", name);
    std::string target = local_ + "/target-" + name;
    // The files go through the fake SSH server, and the unpacking happens on this machine, where
    // the target is read back.
    ASSERT_TRUE(c->Scp(local_ + "/src/*", target, true));
    EXPECT_EQ(*kit::fsx::ReadFile(target + "/file"), name);
  }
}

// Commands that never end hold their channels. Once they hold all of the
// connection's, the next operation waits for a free one only so long, then
// fails naming the host; the channels come back as the commands end.
TEST_F(SshClientTest, AWaitForAFreeChannelEndsWithAnErrorNamingTheHost) {
  ClientOptions options = Options();
  // A short wait keeps the test quick; the error text below reports this value in milliseconds.
  options.channel_wait = std::chrono::milliseconds(300);
  auto client = NewSSHClient(Remote().ip, Remote().port, "root", "", hosts_->ClientKeyFile(), options);
  ASSERT_TRUE(client) << client.error().Text();
  const std::string dir = RemoteDir("held-channels");
  ASSERT_TRUE((*client)->Execute("rm -rf " + dir + " && mkdir " + dir).ok());
  // The error text below reports this count, so the test relies on one connection allowing exactly
  // this many channels.
  constexpr int kChannels = 8;  // of one connection
  std::vector<std::thread> holders;
  for (int i = 0; i < kChannels; ++i) {
    // Each holder marks that it has started, then polls until the release file appears, keeping
    // its channel open until then.
    holders.emplace_back([&, i] {
      (void)(*client)->Execute("touch " + dir + "/started-" + std::to_string(i) + "; while [ ! -e " + dir +
                               "/release ]; do sleep 0.05; done");
    });
  }
  const std::string onMachine = Remote().OnMachine(dir);
  // The result is kept rather than asserted, so the release file is still written and the threads
  // joined whatever happens. Returning early would destroy joinable threads, which ends the
  // program.
  bool allStarted = tests::testing::WaitUntil([&] {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator(onMachine))
      n += e.path().filename().string().starts_with("started-");
    return n == kChannels;
  });
  std::future<CmdResult> next;
  bool ended = false;
  if (allStarted) {
    // The ninth operation runs on its own thread, so a wait without end cannot hang the test body.
    next = std::async(std::launch::async, [&] { return (*client)->Execute("true"); });
    // Far above the wait: only a wait without end misses it.
    ended = next.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  }
  // Release comes before any assertion, so the holders always end and can be joined.
  ASSERT_TRUE(kit::fsx::WriteFileAtomic(onMachine + "/release", "", 0644));
  for (auto& t : holders) t.join();
  ASSERT_TRUE(allStarted);
  ASSERT_TRUE(ended) << "the wait for a free channel did not end";
  CmdResult waited = next.get();
  ASSERT_FALSE(waited.ok());
  EXPECT_EQ(waited.err->Text(), "ssh: no free channel on " + Remote().ip + ":" + std::to_string(Remote().port) +
                                    " after waiting 300 ms: all 8 channels of the connection are held by commands "
                                    "that have not ended");
  // Once the holders have ended, their channels are free again and a new command succeeds.
  EXPECT_TRUE((*client)->Execute("true").ok());
}

TEST_F(SshClientTest, ConcurrentCommandsAndCopiesShareOneConnection) {
  auto c = Connect();
  ASSERT_TRUE(c);
  int before = Remote().ConnectionCount();
  // Five payloads of about 2 MB, each a different letter and length, so a mix-up between copies
  // changes the digest.
  for (int i = 0; i < 5; ++i) WriteLocal("copy" + std::to_string(i) + "/data", std::string(2000000 + i, 'a' + i));
  std::vector<std::thread> threads;
  std::vector<std::string> outputs(20);
  std::vector<int> copied(5);  // not vector<bool>: its bits share words
  for (int i = 0; i < 20; ++i)
    threads.emplace_back([&, i] {
      // The pause of 0.0, 0.1 or 0.2 s varies the order in which commands end. "seq 1 N | tail -1"
      // prints N, so each output names its own command.
      auto r = c->Execute("sleep 0.$((RANDOM % 3)); seq 1 " + std::to_string(1000 * (i + 1)) + " | tail -1; echo e" +
                          std::to_string(i) + " >&2");
      outputs[i] = r.ok() ? r.out : r.err->Text();
    });
  for (int i = 0; i < 5; ++i)
    threads.emplace_back([&, i] {
      copied[i] = c->Scp(local_ + "/copy" + std::to_string(i), RemoteDir("concurrent"), true).has_value();
    });
  for (auto& t : threads) t.join();
  // Each command's own output whole; stdout and stderr are two streams, so
  // either may come first.
  for (int i = 0; i < 20; ++i) {
    const std::string out = std::to_string(1000 * (i + 1)) + "\n", err = "e" + std::to_string(i) + "\n";
    EXPECT_TRUE(outputs[i] == out + err || outputs[i] == err + out) << i << ": " << outputs[i];
  }
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(copied[i]) << i;
    std::string rel = "/concurrent/copy" + std::to_string(i) + "/data";
    // Each copied file is checked against its local source by digest.
    auto sum = c->MD5(hosts_->RemoteParent() + rel);
    EXPECT_EQ(sum.value_or("?"), MD5(local_ + "/copy" + std::to_string(i) + "/data").value_or("!")) << i;
  }
  // The count is unchanged, so all 25 operations at once shared the connection Connect opened.
  EXPECT_EQ(Remote().ConnectionCount(), before);
}

// Every entry below DIR with its kind, mode, size and path, then the digest of
// every file: equal listings mean equal trees.
std::string TreeListing(const std::string& dir) {
  // find prints type, octal mode, size and relative path. LC_ALL=C sorts by bytes, the same on
  // both sides whatever the locale.
  return "cd " + ShellQuote(dir) +
         " && find . -printf '%y %m %s %P\\n' | LC_ALL=C sort && find . -type f -exec md5sum {} + | LC_ALL=C sort";
}

TEST_F(SshClientTest, DirectoryTreeArrivesExactlyAndNamesStayData) {
  auto c = Connect();
  ASSERT_TRUE(c);
  std::string ran = local_ + "/ran";
  // Names a glob, tar or a careless command line would read as options or
  // split: the two tar options together used to run "sh x" here.
  WriteLocal("pkg/--checkpoint=1", "");
  WriteLocal("pkg/--checkpoint-action=exec=sh x", "");
  // x touches ran when run. If the two option-like names above reached tar as options, x would run
  // and ran would exist.
  WriteLocal("pkg/x", "touch " + ran + "\n", 0755);
  WriteLocal("pkg/-rf", "dash");
  WriteLocal("pkg/.hidden", "dot");
  WriteLocal("pkg/it's \"quoted\" $HOME *", "q", 0600);
  std::string binary(1 << 20, '\0');
  // A 1 MiB file whose bytes come from (i * 7919) >> 3, starting with 0, so binary content, zeros
  // included, is carried and compared by digest.
  for (size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<char>((i * 7919) >> 3);
  WriteLocal("pkg/a/b/c/deep.bin", binary, 0640);
  WriteLocal("pkg/a/empty.txt", "", 0444);
  WriteLocal("pkg/a/b/private/key", "k", 0400);
  std::filesystem::create_directories(local_ + "/pkg/empty/nested empty");
  // private at 0700 and empty at 0555: the copy must still fill these directories and end with
  // their modes intact.
  ASSERT_EQ(::chmod((local_ + "/pkg/a/b/private").c_str(), 0700), 0);
  ASSERT_EQ(::chmod((local_ + "/pkg/empty").c_str(), 0555), 0);

  std::string whole = RemoteDir("tree whole"), entries = RemoteDir("tree-entries");
  ASSERT_TRUE(c->Scp(local_ + "/pkg", whole, true));
  ASSERT_TRUE(c->Scp(local_ + "/pkg/*", entries, true));

  std::string want = ExecShell(TreeListing(local_ + "/pkg")).out;
  // The check first makes sure the 0555 directory is in the listing, so the comparison below
  // covers it.
  ASSERT_NE(want.find("d 555 "), std::string::npos) << want;
  EXPECT_EQ(c->Execute(TreeListing(whole + "/pkg")).out, want);
  // The first line lists the top directory itself, whose mode in the entries target comes from its
  // creation there, so both sides are compared from the second line on.
  EXPECT_EQ(c->Execute(TreeListing(entries)).out.substr(want.find('\n')), want.substr(want.find('\n')))
      << "the same entries, directly in the target";
  EXPECT_FALSE(std::filesystem::exists(ran)) << "a file name ran a command";
  // No archive is left locally. The chmod calls after this give write permission back, so the
  // read-only directories can be removed in cleanup.
  EXPECT_EQ(ExecShell("find " + local_ + " -name '*.tgz'").out, "");
  (void)ExecShell("chmod -R u+w " + ShellQuote(local_));
  (void)c->Execute("chmod -R u+w " + ShellQuote(whole) + " " + ShellQuote(entries));
}

TEST_F(SshClientTest, SinkFailingHalfWayReportsAndTheNextCopySucceeds) {
  auto c = Connect();
  ASSERT_TRUE(c);
  WriteLocal("pkg/a-first", "1");
  WriteLocal("pkg/m-dir/inner", "2");
  WriteLocal("pkg/z-last", "3");
  // A plain file at pkg/m-dir blocks the middle entry: a-first comes before it in the tree and
  // z-last after.
  std::string target = RemoteDir("half way");
  // The host refuses the directory in the middle of the tree.
  ASSERT_TRUE(
      c->Execute("mkdir -p " + ShellQuote(target + "/pkg") + " && touch " + ShellQuote(target + "/pkg/m-dir")).ok());
  auto refused = c->Scp(local_ + "/pkg", target, true);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Text().find("m-dir: Not a directory"), std::string::npos) << refused.error().Text();
  // The copy stops at the refused entry: a-first arrived and z-last did not.
  EXPECT_EQ(c->Execute("cd " + ShellQuote(target) + " && find . | sort").out, ".\n./pkg\n./pkg/a-first\n./pkg/m-dir\n");
  ASSERT_TRUE(c->Execute("rm " + ShellQuote(target + "/pkg/m-dir")).ok());
  // With the blocker removed, the same client copies the whole tree, so the failed transfer leaves
  // nothing that spoils the next.
  ASSERT_TRUE(c->Scp(local_ + "/pkg", target, true));
  EXPECT_EQ(c->Execute(TreeListing(target + "/pkg")).out, ExecShell(TreeListing(local_ + "/pkg")).out);

  // One stream for three packages; its sink is killed when the second one's
  // turn comes. That one fails with the reason, the third goes through a fresh
  // stream, and a second round copies only what is missing.
  std::string stream_target = RemoteDir("stream-killed");
  std::vector<DirCopy> copies;
  for (std::string name : {"p1", "p2", "p3"}) {
    WriteLocal(name + "/" + name + ".tar.gz", "archive of " + name);
    WriteLocal(name + "/conf/x.yaml", name);
    // Each DirCopy gives source, target, the remote archive path and a digest function. The digest
    // is computed once here and returned on every call.
    copies.push_back(DirCopy{local_ + "/" + name, stream_target, stream_target + "/" + name + "/" + name + ".tar.gz",
                             [d = MD5(local_ + "/" + name + "/" + name + ".tar.gz")] { return d; }});
  }
  std::vector<std::string> events;
  auto run = [&](bool kill_second) {
    events.clear();
    c->CopyDirs(copies, DirCopyObserver{
                            .started =
                                [&](size_t i) {
                                  events.push_back("start " + std::to_string(i));
                                  if (!kill_second || i != 1) return;
                                  // The pattern matches only the scp sink for this target,
                                  // anchored at both ends. pkill runs as a separate command over
                                  // the same connection, and the loop waits until the sink is
                                  // gone.
                                  std::string sink = "^scp -r -p -d -t -- " + stream_target + "$";
                                  auto killed = c->Execute("pkill -KILL -f " + ShellQuote(sink) + "; while pgrep -f " +
                                                           ShellQuote(sink) + " >/dev/null; do sleep 0.05; done");
                                  EXPECT_TRUE(killed.ok()) << killed.out;
                                },
                            .ended =
                                [&](size_t i, const DirCopyEnd& end) {
                                  events.push_back("end " + std::to_string(i) +
                                                   (end.unchanged ? " unchanged"
                                                    : end.err     ? " failed"
                                                                  : " copied"));
                                  if (end.err) {
                                    EXPECT_FALSE(end.err->Text().empty());
                                  }
                                },
                        });
  };
  // With the sink killed at package 1, that package fails, and package 2 still copies through a
  // new stream.
  run(true);
  EXPECT_EQ(events, (std::vector<std::string>{"start 0", "end 0 copied", "start 1", "end 1 failed", "start 2",
                                              "end 2 copied"}));
  EXPECT_EQ(c->Execute(TreeListing(stream_target + "/p3")).out, ExecShell(TreeListing(local_ + "/p3")).out);
  // In the second round, p1 and p3 match their digests on the host and are skipped; only p2, which
  // failed before, is copied.
  run(false);
  EXPECT_EQ(events, (std::vector<std::string>{"start 0", "end 0 unchanged", "start 1", "end 1 copied", "start 2",
                                              "end 2 unchanged"}));
  EXPECT_EQ(c->Execute(TreeListing(stream_target + "/p2")).out, ExecShell(TreeListing(local_ + "/p2")).out);
}

TEST_F(SshClientTest, CopyDirsMakesTargetsAndReportsEachCopy) {
  auto c = Connect("merxnosudo");
  ASSERT_TRUE(c);
  for (std::string name : {"a", "b", "c"}) WriteLocal(name + "/f", name);
  // The first two entries have no archive path and no digest, so nothing is compared and they are
  // copied. The second target is not writable for this user.
  std::vector<DirCopy> copies = {
      {local_ + "/a", RemoteDir("new/group one"), "", nullptr},
      {local_ + "/b", "/usr/local/vantrel/not-writable", "", nullptr},
      {local_ + "/c", RemoteDir("new/group two"), RemoteDir("new/group two/c/f"),
       [] { return kit::gerr::Result<std::string>("0123"); }},
  };
  std::vector<std::string> results;
  c->CopyDirs(copies,
              DirCopyObserver{.started = nullptr, .ended = [&](size_t i, const DirCopyEnd& end) {
                                results.push_back(std::to_string(i) + (end.err ? " " + end.err->Text() : " ok"));
                              }});
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0], "0 ok");
  // The failing copy reports the mkdir error and does not stop the third copy.
  EXPECT_TRUE(results[1].starts_with("1 mkdir: ")) << results[1];
  EXPECT_EQ(results[2], "2 ok");
  // Targets several levels deep and with spaces in their names are created as needed.
  EXPECT_EQ(
      c->Execute("cat " + ShellQuote(RemoteDir("new/group one/a/f")) + " " + ShellQuote(RemoteDir("new/group two/c/f")))
          .out,
      "ac");
}

TEST_F(SshClientTest, CopyDirsComputesDigestsOnlyForFilesTheHostHas) {
  auto c = Connect();
  ASSERT_TRUE(c);
  // md5sum writes names with a backslash escaped; spaces and "*" as they are.
  const std::vector<std::string> names = {"plain", "back\\slash", "two  spaces *", "unreadable here"};
  const std::string target = RemoteDir("digests");
  std::vector<DirCopy> copies;
  int asked = 0;
  for (const std::string& name : names) {
    std::string archive = local_ + "/" + name + "/" + name + ".tar.gz";
    WriteLocal(name + "/" + name + ".tar.gz", "archive of " + name);
    DirCopy copy{local_ + "/" + name, target, target + "/" + name + "/" + name + ".tar.gz", nullptr};
    // The last name's digest fails, to show that a local digest error is reported for that copy
    // alone.
    copy.digest = [&asked, archive, broken = name == names.back()]() -> kit::gerr::Result<std::string> {
      ++asked;
      if (broken) return kit::gerr::Fail("local digest failed");
      return MD5(archive);
    };
    copies.push_back(std::move(copy));
  }
  auto run = [&] {
    std::vector<std::string> events;
    c->CopyDirs(copies,
                DirCopyObserver{.started = nullptr, .ended = [&](size_t, const DirCopyEnd& end) {
                                  events.push_back(end.unchanged ? "unchanged" : end.err ? end.err->Text() : "copied");
                                }});
    return events;
  };
  EXPECT_EQ(run(), (std::vector<std::string>{"copied", "copied", "copied", "copied"}));
  // On the first run the host has none of the archives, so no local digest is asked for.
  EXPECT_EQ(asked, 0) << "the host had none of the files";
  // On the second run each archive is on the host, so all four digests are asked. Three match and
  // are skipped, and the fourth ends with the local error.
  EXPECT_EQ(run(), (std::vector<std::string>{"unchanged", "unchanged", "unchanged", "local digest failed"}));
  EXPECT_EQ(asked, 4);
  WriteLocal("plain/plain.tar.gz", "a new archive");
  // Only the archive whose content changed is copied again.
  EXPECT_EQ(run(), (std::vector<std::string>{"copied", "unchanged", "unchanged", "local digest failed"}));
  EXPECT_EQ(c->Execute("cat " + ShellQuote(target + "/plain/plain.tar.gz")).out, "a new archive");
}

// The host reads the digests with several md5sum processes at once, a few
// archives each: every line must arrive whole, however the names are written
// (long names leave one archive per process).
TEST_F(SshClientTest, CopyDirsDigestsManyArchivesAtOnce) {
  auto c = Connect();
  ASSERT_TRUE(c);
  const std::string target = RemoteDir("many digests");
  std::vector<std::string> names;
  for (int i = 0; i < 60; ++i) {
    std::string name = "p" + std::to_string(i);
    // Names with a backslash, a 200-character tail, or two spaces and a star, mixed with plain
    // names, so the digest lines arrive in the forms md5sum writes.
    if (i % 5 == 1) name += " back\\slash";
    if (i % 5 == 2) name += std::string(200, 'n');
    if (i % 5 == 3) name += "  two spaces *";
    names.push_back(name);
    // The contents grow by 1000 bytes per index and end with the name, so every archive has its
    // own digest.
    WriteLocal(name + "/" + name + ".tar.gz", std::string(1000 * i, 'x') + name);
  }
  std::vector<DirCopy> copies;
  for (const std::string& name : names) {
    const std::string archive = local_ + "/" + name + "/" + name + ".tar.gz";
    copies.push_back(DirCopy{local_ + "/" + name, target, target + "/" + name + "/" + name + ".tar.gz",
                             [archive] { return MD5(archive); }});
  }
  auto copied = [&] {
    std::vector<std::string> out;
    c->CopyDirs(copies, DirCopyObserver{.started = nullptr, .ended = [&](size_t i, const DirCopyEnd& end) {
                                          if (end.err)
                                            out.push_back(names[i] + ": " + end.err->Text());
                                          else if (!end.unchanged)
                                            out.push_back(names[i]);
                                        }});
    return out;
  };
  EXPECT_EQ(copied(), names);
  EXPECT_EQ(copied(), std::vector<std::string>{});
  // Index 0 has a plain name, 31 a backslash and 57 a long name, so changes are found whatever
  // form the name takes.
  for (int i : {0, 31, 57}) WriteLocal(names[i] + "/" + names[i] + ".tar.gz", "changed " + names[i]);
  EXPECT_EQ(copied(), (std::vector<std::string>{names[0], names[31], names[57]}));
  EXPECT_EQ(copied(), std::vector<std::string>{});
}

TEST_F(SshClientTest, TwentyCopiesAndCommandsAtOnceOnOneConnection) {
  auto c = Connect();
  ASSERT_TRUE(c);
  int before = Remote().ConnectionCount();
  constexpr int kCopies = 20;
  for (int i = 0; i < kCopies; ++i) {
    // Each of the 20 trees has a different size and letter, and a top file holding its index.
    WriteLocal("many/d" + std::to_string(i) + "/sub/data", std::string(300000 + i * 1000, static_cast<char>('a' + i)));
    WriteLocal("many/d" + std::to_string(i) + "/top", std::to_string(i));
  }
  std::vector<std::thread> threads;
  std::vector<std::string> outputs(kCopies);
  std::vector<std::string> copied(kCopies);
  for (int i = 0; i < kCopies; ++i) {
    threads.emplace_back([&, i] {
      auto r = c->Execute("seq 1 " + std::to_string(500 * (i + 1)) + " | tail -1");
      outputs[i] = r.ok() ? r.out : r.err->Text();
    });
    threads.emplace_back([&, i] {
      auto ok = c->Scp(local_ + "/many/d" + std::to_string(i), RemoteDir("many at once"), true);
      copied[i] = ok ? "" : ok.error().Text();
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kCopies; ++i) {
    EXPECT_EQ(outputs[i], std::to_string(500 * (i + 1)) + "\n") << i;
    EXPECT_EQ(copied[i], "") << i;
  }
  // All 20 trees arrive whole side by side under one target.
  EXPECT_EQ(c->Execute(TreeListing(RemoteDir("many at once"))).out, ExecShell(TreeListing(local_ + "/many")).out);
  // The connection count is unchanged, so 40 operations at once used the one connection.
  EXPECT_EQ(Remote().ConnectionCount(), before);
}

}  // namespace
}  // namespace internal::command
