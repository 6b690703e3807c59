/*
 * Drives the action dispatcher end to end over a socket pair, with the test playing the
 * application and a recording backend playing the configuration side. A request is framed and
 * written to one end; a server thread reads it from the other and passes it to the dispatcher,
 * which answers in a task of its own. Replies to requests in flight together can therefore come in
 * any order, so a test that builds on earlier state waits for each reply first. Answers are mostly
 * compared as raw JSON text, which makes key order and escaping part of the contract. Two tests
 * use a bare link instead, to check pushes and queueing.
 */
#include "core/hub/actions.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "core/adapter/adapter.h"
#include "core/adapter/outbound/base.h"
#include "core/hub/frame.h"
#include "tests/support/wait.h"

namespace actions_test {

using namespace core::hub;

// A group whose choice the actions set.
class FakeGroup final : public core::outbound::Base, public SelectAble {
 public:
  // Option is static because it runs while the base is still being constructed.
  FakeGroup(std::string name, core::constant::AdapterType type) : Base(Option(std::move(name), type)) {}
  // Accepts the single name "member"; any other is refused and leaves the earlier choice in place.
  core::Error Set(const std::string& name) override {
    std::lock_guard l(mu);
    if (name != "member") return core::Errorf("proxy not exist");
    chosen = name;
    return {};
  }
  // Takes any name, the empty one included, and leaves a mark, so a test can tell this path from
  // Set.
  void ForceSet(const std::string& name) override {
    std::lock_guard l(mu);
    chosen = name;
    forced = true;
  }
  // Guards the choice against the dispatcher's threads. The tests read the fields after the reply
  // to the request that wrote them.
  std::mutex mu;
  std::string chosen = "unset";
  bool forced = false;

 private:
  static core::outbound::BaseOption Option(std::string name, core::constant::AdapterType type) {
    core::outbound::BaseOption o;
    o.Name = std::move(name);
    o.Type = type;
    return o;
  }
};

// Records what the actions asked of the configuration side.
class FakeBackend : public Backend {
 public:
  // Fails for any content that contains "bad" and otherwise gives one fixed object, so a test
  // picks the outcome by what it writes to the file.
  core::Result<std::string> UnmarshalRawConfig(std::string_view content) override {
    if (content.find("bad") != std::string_view::npos) return core::Errorf("yaml: bad content");
    return std::string(R"({"mixed-port":7890})");
  }
  // Records the call before returning the preset error, so a failed apply still counts and still
  // leaves a configuration in place.
  core::Error ApplyConfig(const SetupParams& params) override {
    std::lock_guard l(mu);
    applied++;
    // Captured during the call: this shows that the process-wide test URL was already set when the
    // backend was asked to apply, not some time later.
    testURLAtApply = core::constant::DefaultTestURL();
    selected = params.selectedMap;
    hasConfig = true;
    return applyError;
  }
  bool HasConfig() override { return hasConfig; }
  core::Error UpdateConfig(const nlohmann::json& params) override {
    std::lock_guard l(mu);
    // nlohmann::json keeps object keys sorted, so the recorded text does not depend on the order
    // in the request.
    updates.push_back(params.dump());
    return {};
  }
  void UpdateListeners() override { listenerUpdates++; }
  void StopListeners() override { stops++; }
  std::map<std::string, core::constant::ProxyPtr> AllProxies() override {
    std::lock_guard l(mu);
    return proxies;
  }
  std::vector<std::string> ProxyNameList() override {
    std::lock_guard l(mu);
    return names;
  }
  std::map<std::string, core::constant::ProxyPtr> proxies;
  std::vector<std::string> names;

  // Guards the plain members, which handlers use on other threads. The flag and the two counters
  // are atomic and need no lock.
  std::mutex mu;
  int applied = 0;
  std::string testURLAtApply;
  std::map<std::string, std::string> selected;
  std::atomic<bool> hasConfig{false};
  // Empty by default, which means success; a test sets it to make later applies fail.
  core::Error applyError;
  std::vector<std::string> updates;
  std::atomic<int> listenerUpdates{0}, stops{0};
};

// A dispatcher serving one end of a socket pair; the test plays the application.
class Pipe {
 public:
  // The process id in the folder name keeps test processes that run at the same time apart.
  Pipe() : home_(std::filesystem::temp_directory_path() / ("actions-test-" + std::to_string(::getpid()))) {
    std::filesystem::create_directories(home_);
    core::constant::PathEnvironment env;
    env.userHome = home_.string();
    env.workingDir = home_.string();
    // Hides the real environment, so no variable of the machine running the tests can widen the
    // allowed paths that the tests expect to be just the home folder.
    env.lookupEnv = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
    path_ = std::make_unique<core::constant::PathRecord>(env);
    path_->SetHomeDir(home_.string());
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    app_ = fds[0];
    // The link is attached before the server thread starts, so Serve finds a connected socket.
    link_.Attach(fds[1]);
    backend = std::make_shared<FakeBackend>();
    dispatcher_ = std::make_unique<Dispatcher>(link_, backend, path_.get());
    // Action threads may outlive the read loop: they hold the dispatcher itself, whose
    // destructor waits for them.
    Dispatcher* d = dispatcher_.get();
    // Reads requests until the link ends. Handle returns at once, so a slow action does not hold
    // up the reading of the next request.
    server_ = std::thread([this, d] { link_.Serve([d](Action a) { d->Handle(std::move(a)); }); });
  }
  // The order matters: End joins the server thread, so no new request can reach the dispatcher;
  // its destructor then waits for the running actions; after that nothing uses the home folder and
  // it can go.
  ~Pipe() {
    End();
    dispatcher_.reset();
    std::filesystem::remove_all(home_);
  }
  // Closes the writing half alone, so the core sees the end of the input while its remaining
  // output can still be read. A second call does nothing, because the descriptor is then -1 and
  // the thread is no longer joinable; the destructor relies on this after a test has called End
  // itself.
  void End() {
    if (app_ >= 0) {
      ::shutdown(app_, SHUT_WR);
      // Drain what the core still writes until it closes its end.
      for (;;) {
        auto f = ReadFrame(app_);
        if (!f) break;
      }
      ::close(app_);
      app_ = -1;
    }
    if (server_.joinable()) server_.join();
  }
  // A stream socket may take part of the data, so the loop goes on with the rest.
  void Raw(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t w = ::write(app_, bytes.data(), bytes.size());
      ASSERT_GT(w, 0);
      bytes.remove_prefix(static_cast<size_t>(w));
    }
  }
  // The data is pasted in as raw JSON: a string argument must arrive with its quotes, as in
  // "\"p\"", while null and true go in bare. The id and method are not escaped either.
  void Send(const std::string& id, const std::string& method, const std::string& data) {
    Raw(EncodeFrame(R"({"id":")" + id + R"(","method":")" + method + R"(","data":)" + data + "}"));
  }
  // The next frame (a test that waits much longer than this has failed).
  std::string Next() {
    pollfd p{app_, POLLIN, 0};
    // A timeout or read error comes back as text in angle brackets. No JSON frame starts that way,
    // so the comparison in the test fails and shows the reason.
    if (::poll(&p, 1, 20000) <= 0) return "<no frame>";
    auto f = ReadFrame(app_);
    return f ? *f : "<" + std::string(f.error().Text()) + ">";
  }
  // The next frame that is not a push.
  std::string NextReply() {
    // Pushes are recognised by their empty id and the method "message". The bracketed error texts
    // of Next do not match that prefix, so a timeout ends the loop as well.
    for (;;) {
      std::string f = Next();
      if (f.rfind(R"({"id":"","method":"message")", 0) != 0) return f;
    }
  }
  // Uses the id "c", the one that Reply expects, and waits for the answer, which makes consecutive
  // calls strictly ordered.
  std::string Call(const std::string& method, const std::string& data) {
    Send("c", method, data);
    return NextReply();
  }
  std::string Home() const { return home_.string(); }

  std::shared_ptr<FakeBackend> backend;

 private:
  std::filesystem::path home_;
  std::unique_ptr<core::constant::PathRecord> path_;
  // Declared before the dispatcher, which keeps a reference to it; members are destroyed in
  // reverse order, so the link outlives its user. The same holds for the path record.
  Link link_;
  std::unique_ptr<Dispatcher> dispatcher_;
  std::thread server_;
  int app_ = -1;
};

// Builds the expected frame in wire order: id, method, data, code. As in Send, the data is raw
// JSON.
std::string Reply(const std::string& method, const std::string& data, int code = 0) {
  return R"({"id":"c","method":")" + method + R"(","data":)" + data + R"(,"code":)" + std::to_string(code) + "}";
}

TEST(Actions, RepliesByteForByte) {
  Pipe p;
  // Parameters travel as JSON text inside a JSON string, so the inner object is quoted once more.
  std::string init = core::json::QuoteString(R"({"home-dir":")" + p.Home() + R"(","version":3})");
  struct Case {
    std::string method, data, want;
  };
  // The cases share one dispatcher and their order is part of the test: setupConfig is refused
  // until initGorsel has succeeded, getIsInit turns true after that, and shutdown turns it back to
  // false. Moving a row can change its expected answer.
  const Case cases[] = {
      {"getIsInit", "null", "false"},
      {"setupConfig", R"("{}")", R"("not initialized")"},
      {"initGorsel", R"("{\"home-dir\":1}")", "false"},
      {"initGorsel", R"("not json")", "false"},
      {"initGorsel", init, "true"},
      {"getIsInit", "null", "true"},
      {"forceGc", "null", "true"},
      {"resetTraffic", "null", "true"},
      {"getTraffic", "true", R"("{\"down\":0,\"up\":0}")"},
      {"getTotalTraffic", "false", R"("{\"down\":0,\"up\":0}")"},
      {"updateGeoData", R"("MMDB")", R"("")"},
      {"updateGeoData", R"("OTHER")", R"("")"},
      {"resetConnections", "null", "true"},
      {"closeConnections", "null", "true"},
      {"closeConnection", R"("no-such-id")", "false"},
      {"getConnections", "null", R"("{\"downloadTotal\":0,\"uploadTotal\":0,\"connections\":null,\"memory\":0}")"},
      {"getExternalProvider", R"("p")", R"("")"},
      {"getExternalProviders", "null", R"("[]")"},
      {"getExternalProvider", R"("p")", R"("")"},
      {"updateExternalProvider", R"("p")", R"("external provider is not exist")"},
      {"sideLoadExternalProvider", R"("{\"providerName\":\"p\",\"data\":\"x\"}")",
       R"("external provider is not exist")"},
      {"sideLoadExternalProvider", R"("[1]")",
       R"("json: cannot unmarshal array into Go value of type map[string]string")"},
      {"getCountryCode", R"("1.2.3.4")", R"("")"},
      {"changeProxy", R"("{\"group-name\":\"none\",\"proxy-name\":\"x\"}")", R"("Not found group")"},
      {"changeProxy", R"("{\"group-name\":5}")",
       R"("json: cannot unmarshal number into Go struct field ChangeProxyParams.group-name of type string")"},
      {"asyncTestDelay", R"("{\"proxy-name\":\"nope\",\"timeout\":100}")", R"("{\"url\":\"\",\"name\":\"nope\",\"value\":-1}")"},
      {"asyncTestDelay", R"("garbage")", R"("")"},
      {"getProxies", "null", R"({"proxies":{},"all":[]})"},
      {"startListener", "null", "true"},
      {"stopListener", "null", "true"},
      {"startLog", "null", "true"},
      {"stopLog", "null", "true"},
      {"updateConfig", R"("{\"mode\":\"sideways\"}")", R"("invalid mode")"},
      {"shutdown", "null", "true"},
      {"getIsInit", "null", "false"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(p.Call(c.method, c.data), Reply(c.method, c.want)) << c.method << " " << c.data;
  }
  EXPECT_GE(p.backend->stops.load(), 2);  // "stopListener" and "shutdown"
}

TEST(Actions, WrongDataTypeIsTheFailureAnswer) {
  Pipe p;
  // These methods want a bool or a string and get an object instead.
  for (const char* m : {"getTraffic", "deleteFile", "initGorsel", "closeConnection"}) {
    std::string got = p.Call(m, "{}");
    // Only the start of the text is compared, since the rest carries the details of the failure.
    EXPECT_EQ(got.rfind(R"({"id":"c","method":")" + std::string(m) + R"(","data":"internal panic: )", 0), 0u) << got;
    EXPECT_NE(got.find(R"(,"code":-1})"), std::string::npos) << got;
  }
  // The link goes on.
  EXPECT_EQ(p.Call("getIsInit", "null"), Reply("getIsInit", "false"));
}

// The handler answers true first and fails afterwards; the failure becomes a second reply with the
// same id and code -1. Both must be read, in this order.
TEST(Actions, CrashAnswersTwice) {
  Pipe p;
  p.Send("c", "crash", "null");
  EXPECT_EQ(p.NextReply(), Reply("crash", "true"));
  EXPECT_EQ(p.NextReply(), Reply("crash", R"("internal panic: handle invoke crash")", -1));
}

TEST(Actions, UnknownMethodAndBadFramesGetNoReply) {
  Pipe p;
  p.Send("x", "noSuchMethod", "null");
  // Three well-framed bodies that are no request: an empty one, an array and a JSON text cut
  // short. The frame boundaries stay intact, so the reader keeps its place in the stream and the
  // next call is answered.
  p.Raw(EncodeFrame(""));
  p.Raw(EncodeFrame("[1,2]"));
  p.Raw(EncodeFrame("{\"id\":"));
  EXPECT_EQ(p.Call("getIsInit", "null"), Reply("getIsInit", "false"));
}

TEST(Actions, HundredConcurrentRepliesAreWholeFrames) {
  Pipe p;
  std::string batch;
  for (int i = 0; i < 100; i++)
    batch += EncodeFrame(R"({"id":")" + std::to_string(i) + R"(","method":"getTraffic","data":false})");
  // All requests go out together, so many handlers write their replies at the same time.
  p.Raw(batch);
  std::set<std::string> ids;
  for (int i = 0; i < 100; i++) {
    std::string f = p.NextReply();
    // Bytes of two replies mixed together would not parse or would break the framing.
    auto j = core::json::Parse(f);
    ASSERT_TRUE(j) << f;
    EXPECT_EQ((*j)["method"], "getTraffic");
    EXPECT_EQ((*j)["data"], "{\"down\":0,\"up\":0}");
    ids.insert((*j)["id"].get<std::string>());
  }
  // Replies may come in any order. A hundred replies with a hundred different ids mean that each
  // request was answered exactly once.
  EXPECT_EQ(ids.size(), 100u);
}

TEST(Actions, FilesOnlyUnderSafePaths) {
  Pipe p;
  std::string home = p.Home();
  std::ofstream(home + "/good.yaml") << "mixed-port: 7890\n";
  std::ofstream(home + "/bad.yaml") << "bad\n";
  std::filesystem::create_directories(home + "/dir/sub");
  std::ofstream(home + "/dir/sub/f") << "x";
  // A sibling of the home folder, so that "home/../name" leads to it later.
  std::string outside = std::filesystem::temp_directory_path() / ("outside-" + std::to_string(::getpid()));
  std::ofstream(outside) << "keep";
  std::string notSafe = "path is not subpath of home directory or SAFE_PATHS: " + outside + " \n allowed paths: [" +
                        home + "]";
  auto q = [](const std::string& s) { return core::json::QuoteString(s); };

  EXPECT_EQ(p.Call("validateConfig", q(home + "/good.yaml")), Reply("validateConfig", R"("")"));
  EXPECT_EQ(p.Call("validateConfig", q(home + "/bad.yaml")), Reply("validateConfig", R"("yaml: bad content")"));
  EXPECT_EQ(p.Call("validateConfig", q(home + "/missing.yaml")),
            Reply("validateConfig", q("stat " + home + "/missing.yaml: no such file or directory")));
  EXPECT_EQ(p.Call("validateConfig", q(outside)), Reply("validateConfig", q(notSafe)));

  EXPECT_EQ(p.Call("getConfig", q(home + "/good.yaml")), Reply("getConfig", R"({"mixed-port":7890})"));
  // The two methods report the same bad file differently: validateConfig gives the error text with
  // code 0, getConfig gives an empty object with code -1.
  EXPECT_EQ(p.Call("getConfig", q(home + "/bad.yaml")), Reply("getConfig", "{}", -1));
  // A file that is not there is reported as a structured error with the operation, the path and
  // the system's error number.
  EXPECT_EQ(p.Call("getConfig", q(home + "/missing.yaml")),
            Reply("getConfig", R"({"Op":"stat","Path":")" + home + R"(/missing.yaml","Err":2})", -1));
  EXPECT_EQ(p.Call("getConfig", q(outside)), Reply("getConfig", q(notSafe), -1));

  EXPECT_EQ(p.Call("deleteFile", q(outside)), Reply("deleteFile", q(notSafe)));
  EXPECT_TRUE(std::filesystem::exists(outside));
  // A folder is deleted with everything in it, here "sub/f".
  EXPECT_EQ(p.Call("deleteFile", q(home + "/dir")), Reply("deleteFile", R"("")"));
  EXPECT_FALSE(std::filesystem::exists(home + "/dir"));
  // Deleting what is already gone counts as success.
  EXPECT_EQ(p.Call("deleteFile", q(home + "/dir")), Reply("deleteFile", R"("")"));
  // The path begins with the home folder but leads out of it, so comparing prefixes of the raw
  // text would let it through. The answer quotes the path as it was sent. The replace changes
  // notSafe itself, so this has to stay its last use.
  EXPECT_EQ(p.Call("deleteFile", q(home + "/../" + std::filesystem::path(outside).filename().string())),
            Reply("deleteFile", q(notSafe.replace(notSafe.find(outside), outside.size(),
                                                  home + "/../" + std::filesystem::path(outside).filename().string()))));
  EXPECT_TRUE(std::filesystem::exists(outside));
  std::filesystem::remove(outside);
}

TEST(Actions, SetupConfigTestURLAndListeners) {
  Pipe p;
  std::string init = core::json::QuoteString(R"({"home-dir":")" + p.Home() + R"("})");
  ASSERT_EQ(p.Call("initGorsel", init), Reply("initGorsel", "true"));
  // Blanks around the URL and capitals in its scheme and host still give the built-in URL, as the
  // next check shows.
  EXPECT_EQ(p.Call("setupConfig", R"("{\"test-url\":\"  HTTP://WWW.GSTATIC.COM/generate_204 \",\"selected-map\":{\"g\":\"m\"}}")"),
            Reply("setupConfig", R"("")"));
  EXPECT_EQ(p.backend->testURLAtApply, kBuiltinTestURL);
  EXPECT_EQ(p.backend->selected, (std::map<std::string, std::string>{{"g", "m"}}));
  EXPECT_EQ(p.backend->listenerUpdates.load(), 0);  // listeners stay closed until started

  EXPECT_EQ(p.Call("setupConfig", R"("{\"test-url\":\"http://example.test/x\"}")"), Reply("setupConfig", R"("")"));
  EXPECT_EQ(p.backend->testURLAtApply, "http://example.test/x");

  // Parameters that do not decode: the defaults are applied and the decode error answered.
  std::string got = p.Call("setupConfig", R"("{\"test-url\":1}")");
  EXPECT_EQ(got, Reply("setupConfig",
                       R"("json: cannot unmarshal number into Go struct field SetupParams.test-url of type string")"));
  EXPECT_EQ(p.backend->testURLAtApply, kBuiltinTestURL);
  // Three requests, three applies: the one whose parameters did not decode counts too.
  EXPECT_EQ(p.backend->applied, 3);

  // From here on the listeners count as started, so each later setup or update reconciles them
  // once more: the counter goes 1, 2, 3.
  ASSERT_EQ(p.Call("startListener", "null"), Reply("startListener", "true"));
  EXPECT_EQ(p.backend->listenerUpdates.load(), 1);
  // Even when the apply reports an error, the listeners are reconciled, because the backend has
  // still put a configuration in place.
  p.backend->applyError = core::Errorf("yaml: line 1: did not find expected key");
  EXPECT_EQ(p.Call("setupConfig", R"("{}")"), Reply("setupConfig", R"("yaml: line 1: did not find expected key")"));
  EXPECT_EQ(p.backend->listenerUpdates.load(), 2);

  EXPECT_EQ(p.Call("updateConfig", R"("{\"mode\":\"GLOBAL\",\"allow-lan\":true}")"), Reply("updateConfig", R"("")"));
  EXPECT_EQ(p.backend->listenerUpdates.load(), 3);
  ASSERT_EQ(p.backend->updates.size(), 1u);
  // The mode reaches the backend as it was written, in capitals; the sorted keys put "allow-lan"
  // first.
  EXPECT_EQ(p.backend->updates[0], R"({"allow-lan":true,"mode":"GLOBAL"})");
}

TEST(Actions, UpdateConfigWithoutConfigurationFails) {
  Pipe p;
  // The parameters decode, but nothing has been applied yet, which is answered as an internal
  // failure.
  std::string got = p.Call("updateConfig", R"("{\"mixed-port\":1}")");
  EXPECT_NE(got.find(R"("data":"internal panic: )"), std::string::npos) << got;
  EXPECT_NE(got.find(R"("code":-1)"), std::string::npos) << got;
  // Text that does not parse gets the parser's own message with code 0, even without a
  // configuration. The expected text is produced by the same parser, so its wording is not fixed
  // here.
  EXPECT_EQ(p.Call("updateConfig", R"("nope")"),
            Reply("updateConfig", core::json::QuoteString(std::string(core::json::Parse("nope").error().Text()))));
}

TEST(Actions, ProxiesGroupsAndDelays) {
  Pipe p;
  auto select = std::make_shared<FakeGroup>("select", core::constant::Selector);
  auto relay = std::make_shared<FakeGroup>("relay", core::constant::Relay);
  auto global = std::make_shared<FakeGroup>("GLOBAL", core::constant::Selector);
  core::outbound::BaseOption plainOption;
  plainOption.Name = "plain";
  plainOption.Type = core::constant::Socks5;
  auto plain = std::make_shared<core::outbound::Base>(plainOption);  // not selectable
  {
    std::lock_guard l(p.backend->mu);
    for (const auto& g : {select, relay, global}) p.backend->proxies[g->Name()] = core::adapter::NewProxy(g);
    p.backend->proxies["plain"] = core::adapter::NewProxy(plain);
    // "DIRECT" and "missing" have no proxy behind them and "plain" is not a group, so three of the
    // five names must be left out of the answer.
    p.backend->names = {"DIRECT", "plain", "relay", "select", "missing"};
  }
  // The map holds all four proxies, while the returned list names the groups alone.
  auto all = [&] {
    auto j = core::json::Parse(p.Call("getProxies", "null"));
    EXPECT_TRUE(j);
    EXPECT_EQ((*j)["data"]["proxies"].size(), 4u);
    return (*j)["data"]["all"].dump();
  };
  // A name list without GLOBAL: GLOBAL first, then the groups in the list's order.
  EXPECT_EQ(all(), R"(["GLOBAL","relay","select"])");
  {
    std::lock_guard l(p.backend->mu);
    p.backend->names = {"select", "GLOBAL", "relay"};
  }
  // When the list already contains GLOBAL, it keeps its place and is not added again.
  EXPECT_EQ(all(), R"(["select","GLOBAL","relay"])");

  auto change = [&](const std::string& group, const std::string& proxy) {
    return p.Call("changeProxy", core::json::QuoteString(R"({"group-name":")" + group + R"(","proxy-name":")" + proxy +
                                                         R"("})"));
  };
  EXPECT_EQ(change("plain", "x"), Reply("changeProxy", R"("Group is not selectable")"));
  EXPECT_EQ(change("nothing", "x"), Reply("changeProxy", R"("Not found group")"));
  EXPECT_EQ(change("select", "other"), Reply("changeProxy", R"("proxy not exist")"));
  EXPECT_EQ(change("select", "member"), Reply("changeProxy", R"("")"));
  EXPECT_EQ(select->chosen, "member");
  // An empty name goes through ForceSet; Set would have refused it, and the mark checked next
  // proves which one ran.
  EXPECT_EQ(change("select", ""), Reply("changeProxy", R"("")"));
  EXPECT_TRUE(select->forced);
  EXPECT_EQ(select->chosen, "");
  // The state lock came back on every path.
  EXPECT_EQ(p.Call("getConnections", "null").find(R"("method":"getConnections")"), 10u);

  // A test that expires at once fails: -1, with the process-wide default URL.
  EXPECT_EQ(p.Call("asyncTestDelay", R"("{\"proxy-name\":\"plain\",\"timeout\":0}")"),
            Reply("asyncTestDelay", core::json::QuoteString(R"({"url":")" + core::constant::DefaultTestURL() +
                                                            R"(","name":"plain","value":-1})")));
  // A timeout past the clock's range runs the test (which fails here: the outbound dials nothing).
  EXPECT_EQ(p.Call("asyncTestDelay", core::json::QuoteString(R"({"proxy-name":"plain","timeout":9223372036854775807,)"
                                                             R"("test-url":"http://127.0.0.1:1/"})")),
            Reply("asyncTestDelay",
                  core::json::QuoteString(R"({"url":"http://127.0.0.1:1/","name":"plain","value":-1})")));
}

TEST(Actions, LogPushWhileStarted) {
  Pipe p;
  ASSERT_EQ(p.Call("startLog", "null"), Reply("startLog", "true"));
  core::log::Errorln("line <%d> & more", 7);
  std::string want =
      R"({"id":"","method":"message","data":{"type":"log","data":{"LogLevel":"error","Payload":"line \u003c7\u003e \u0026 more"}},"code":0})";
  std::string got;
  // Other log lines may be pushed first, so up to 50 frames are looked at. Next is used because
  // NextReply would skip the push.
  for (int i = 0; i < 50 && got != want; i++) got = p.Next();
  EXPECT_EQ(got, want);
  ASSERT_EQ(p.Call("stopLog", "null"), Reply("stopLog", "true"));
}

TEST(Pushes, DelayGeoAndLoaded) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  {
    // The link is destroyed before anything is read, so the frames checked below must have been
    // written out by then.
    Link link;
    link.PushDelay("u", "n", 5);  // not connected yet: dropped
    link.Attach(fds[1]);
    // A delay of 0 stands for a failed test and goes out as -1.
    link.PushDelay("http://a/", "p", 0);
    link.PushDelay("http://a/", "p", 120);
    // Unset parts are left out of the push: no "skipped" and no "error" here, while "updating" is
    // present even when false.
    link.PushGeoUpdate("MMDB", true, false, {});
    link.PushGeoUpdate("ASN", false, true, core::Errorf("boom"));
    link.PushLoaded("prov");
  }
  const char* want[] = {
      R"({"id":"","method":"message","data":{"type":"delay","data":{"url":"http://a/","name":"p","value":-1}},"code":0})",
      R"({"id":"","method":"message","data":{"type":"delay","data":{"url":"http://a/","name":"p","value":120}},"code":0})",
      R"({"id":"","method":"message","data":{"type":"geoUpdate","data":{"type":"MMDB","updating":true}},"code":0})",
      R"({"id":"","method":"message","data":{"type":"geoUpdate","data":{"type":"ASN","updating":false,"skipped":true,"error":"boom"}},"code":0})",
      R"({"id":"","method":"message","data":{"type":"loaded","data":"prov"},"code":0})",
  };
  for (const char* w : want) {
    auto f = ReadFrame(fds[0]);
    ASSERT_TRUE(f);
    EXPECT_EQ(*f, w);
  }
  // The stream ends after five frames, so the push made before the link was attached was not kept
  // for later.
  auto end = ReadFrame(fds[0]);
  EXPECT_FALSE(end);
  ::close(fds[0]);
}

// An application that stops reading holds up no sender: pushes and replies are
// queued and go out in order once it reads again; pushes past the queue's limit
// are dropped (reported once) until the queue has drained, a reply never is.
TEST(Link, AnApplicationThatDoesNotReadStallsNoSender) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  // At a little over 1000 bytes each, these pushes come to about 3 MB against a queue limit of 1
  // MiB, so some must be dropped.
  constexpr int kPushes = 3000;
  testing::internal::CaptureStderr();
  {
    Link link;
    link.SetQueueLimit(size_t{1} << 20);
    link.Attach(fds[1]);
    std::atomic<bool> done{false};
    // Sends from its own thread, so that a blocked sender shows up as an unset flag and not as a
    // hanging test.
    std::thread sender([&] {
      // The number comes first, so std::stoi below reads it and stops at the first dot.
      for (int i = 0; i < kPushes; i++) link.PushLoaded(std::to_string(i) + std::string(1000, '.'));
      link.Send(ActionResult{"r", "getIsInit", "true", 0});
      done = true;
    });
    ::core::testsupport::WaitUntil([&]() -> bool { return done; }, std::chrono::milliseconds(20000),
                                   std::chrono::milliseconds(10));
    EXPECT_TRUE(done) << "a sender waited for the application";
    // Nothing is read until the sender is done, so the queue cannot drain in between and the kept
    // pushes must be an unbroken run from 0.
    int next = 0;
    bool replied = false;
    while (!replied) {
      auto f = ReadFrame(fds[0]);
      ASSERT_TRUE(f) << f.error().Text();
      // The reply was sent last, after pushes had been dropped; its arrival shows that the limit
      // does not apply to it and marks the end of the run.
      if (f->rfind(R"({"id":"r")", 0) == 0) {
        EXPECT_EQ(*f, R"({"id":"r","method":"getIsInit","data":true,"code":0})");
        replied = true;
        continue;
      }
      // Every push that was kept comes in the order it was sent, none skipped.
      const std::string head = R"({"id":"","method":"message","data":{"type":"loaded","data":")";
      ASSERT_EQ(f->rfind(head, 0), 0u) << *f;
      EXPECT_EQ(std::stoi(f->substr(head.size())), next);
      next++;
    }
    sender.join();
    // Both bounds matter: some pushes were kept, and the limit did take effect.
    EXPECT_GT(next, 0);
    EXPECT_LT(next, kPushes);
    // Once the application has read everything, pushes are kept again (the writer
    // counts the last frame as gone a moment after the application has read it).
    bool kept = false;
    // Tries again for up to about five seconds, 10 ms at a time, and stops at the first push that
    // arrives.
    for (int i = 0; i < 500 && !kept; i++) {
      link.PushLoaded("again");
      pollfd p{fds[0], POLLIN, 0};
      kept = ::poll(&p, 1, 10) == 1;
    }
    ASSERT_TRUE(kept) << "no push was kept after the application had read everything";
    auto again = ReadFrame(fds[0]);
    ASSERT_TRUE(again) << again.error().Text();
    EXPECT_EQ(*again, R"({"id":"","method":"message","data":{"type":"loaded","data":"again"},"code":0})");
  }
  // Taken after the link is gone, so everything it printed is included.
  const std::string err = testing::internal::GetCapturedStderr();
  const std::string report = "IPC events dropped: the application has not read ";
  EXPECT_EQ(err.rfind(report, 0), 0u) << err;
  // Searching from position 1 skips the report at the start, so a hit would be a second one; the
  // single line break shows that nothing else was printed.
  EXPECT_EQ(err.find(report, 1), std::string::npos) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  ::close(fds[0]);
}

TEST(Link, OversizedInboundFrameEndsTheLink) {
  Pipe p;
  // The explicit length is needed because the literal contains zero bytes, at which a plain C
  // string would end. No body follows, so the link has to give up on these four bytes alone.
  p.Raw(std::string("\x01\x00\x00\x04", 4));
  p.End();  // returns only once the core side has closed
}

}  // namespace actions_test
