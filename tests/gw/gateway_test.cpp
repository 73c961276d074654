// ipcgw as a process against a mosquitto broker and simulated cameras on this test's loopback
// addresses; the configuration, the request parser and the request queue on their own.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "camera_fixture.hpp"
#include "config.hpp"
#include "mqtt_peer.hpp"
#include "commands.hpp"
#include "request.hpp"
#include "request_queue.hpp"

using namespace gwtest;
using nlohmann::json;

namespace {

std::string broker_ip() { return testenv::camera_ip(20); }
std::string cam_ip(int n) { return testenv::camera_ip(n); }

struct CameraEntry {
    std::string name, address, password = "admin";
    int tcp_port = 0;  // 0: UDP
};

// A configuration in the working directory (client id: the file's name unless given); its path.
std::string write_config(const std::string& id, const std::vector<CameraEntry>& cameras, const std::string& mqtt = {},
                         const std::string& extra = {}, const std::string& client_id = {}) {
    const std::string path = testenv::workdir() + "/" + id + ".toml";
    std::ofstream out(path);
    out << "[mqtt]\nhost = \"" << broker_ip() << "\"\nport = 1883\nclient_id = \"" << (client_id.empty() ? id : client_id)
        << "\"\nprefix = \"site\"\nreconnect_min = 1\nreconnect_max = 2\n" << mqtt << "\n" << extra << "\n";
    for (const auto& c : cameras)
        out << "[[camera]]\nname = \"" << c.name << "\"\naddress = \"" << c.address << "\"\npassword = \"" << c.password
            << "\"\n" << (c.tcp_port ? "tcp_port = " + std::to_string(c.tcp_port) + "\n" : "");
    return path;
}

// ipcgw running on a configuration, its output in a file beside it. One still running at the
// end must stop cleanly on SIGTERM (a sanitizer finding in it ends it otherwise).
struct Gateway {
    explicit Gateway(const std::string& config)
        : log_file(config + ".log"), pid(spawn({IPCGW_PATH, "--config", config}, log_file)) {}
    ~Gateway() { EXPECT_TRUE(pid <= 0 || stop(SIGTERM) == 0) << log(); }
    int stop(int sig) {  // its exit status
        if (pid <= 0) return -1;
        ::kill(pid, sig);
        return wait_exit(std::exchange(pid, -1));
    }
    std::string log() const { return testenv::read_file(log_file); }
    bool wait_log(const std::string& text) const {
        return testenv::eventually([&] { return log().find(text) != std::string::npos; }, 20s);
    }
    std::string log_file;
    pid_t pid;
};

// A client connected now and subscribed to these patterns (so it sees what is retained).
std::unique_ptr<Client> connected(const std::string& id, std::initializer_list<const char*> patterns) {
    auto c = std::make_unique<Client>(id, broker_ip(), 1883);
    EXPECT_TRUE(c->connect());
    for (const char* p : patterns) EXPECT_TRUE(c->subscribe(p));
    return c;
}

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

auto availability(const std::string& gw, const std::string& payload) {
    return [=](const Message& m) { return m.topic == "site/gateway/" + gw && m.payload == payload; };
}

// A request (a string sent as it stands) to PREFIX/CAMERA/request; its reply on client/replies.
json request(Client& client, const std::string& camera, const json& body, const std::string& correlation) {
    const std::string text = body.is_string() ? body.get<std::string>() : body.dump();
    client.publish("site/" + camera + "/request", text, "client/replies", correlation);
    auto r = client.wait([&](const Message& m) { return m.topic == "client/replies" && m.correlation == correlation; });
    return r ? r->json() : json();
}

#ifdef IPCGW_RTSP
constexpr auto npos = std::string::npos;

// A shell command line's exit status and output (standard output and error).
testenv::Run sh(const std::string& line) { return testenv::sh(line + " 2>&1"); }
#endif

}  // namespace

// Errors name file, line and key; the daemon exits with 2 on them and on usage errors; --version
// names the release the manual page documents, which lists the ops the parser takes.
TEST(GatewayConfig, ErrorsUsageAndVersion) {
    auto error = [](const std::string& text) -> std::string {
        try {
            ipcgw::parse_config(text, "gw.toml");
        } catch (const ipcgw::ConfigError& e) {
            return e.what();
        }
        return "accepted";
    };
    const std::string head = "[mqtt]\nclient_id = \"gw\"\n";
    const std::string cam = "[[camera]]\nname = \"a\"\naddress = \"10.0.0.1\"\npassword = \"x\"\n";
    EXPECT_EQ(error(head + "port = \"1883\"\n"), "gw.toml:3: mqtt.port: must be an integer");
    EXPECT_EQ(error(head + cam + "vidoe = true\n"), "gw.toml:7: camera[0].vidoe: unknown key");
    EXPECT_EQ(error(head + "[[camera]]\nname = \"gate/north\"\naddress = \"10.0.0.1\"\npassword = \"x\"\n"),
              "gw.toml:4: camera[0].name: letters, digits, '-' and '_' only (1 to 64)");
    EXPECT_EQ(error(head + "[[camera]]\nname = \"a\"\npassword = \"x\"\n"), "gw.toml:3: camera[0].address: missing");
    EXPECT_EQ(error(head + "[[camera]]\nname = \"a\"\naddress = \"10.0.0.1\"\npassword = \"" + std::string(32, 'p') + "\"\n"),
              "gw.toml:6: camera[0].password: at most 31 characters");
    const std::string path = testenv::workdir() + "/bad.toml";
    std::ofstream(path) << head << "\n[[camera]]\nname = \"a\"\naddress = \"300.1.1.1\"\npassword = \"x\"\n";
    EXPECT_EQ(wait_exit(spawn({IPCGW_PATH, "--config", path}, path + ".log")), 2);
    EXPECT_EQ(testenv::read_file(path + ".log"), "ipcgw: " + path + ":6: camera[0].address: not an IPv4 address\n");
    EXPECT_EQ(wait_exit(spawn({IPCGW_PATH}, path + ".usage")), 2);
    EXPECT_EQ(wait_exit(spawn({IPCGW_PATH, "--config", "x.toml", "--bogus"}, path + ".usage")), 2);
    EXPECT_EQ(wait_exit(spawn({IPCGW_PATH, "--version"}, path + ".version")), 0);
    const std::string man = testenv::read_file(IPCGW_MANPAGE);
    const auto at = man.find("\"ipcsdk ");
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(testenv::read_file(path + ".version"), "ipcgw " + man.substr(at + 8, man.find('"', at + 1) - at - 8) + "\n");
    std::string ops = ".BR";
    for (const auto& op : ipcgw::kOps) ops += (ops.size() > 3 ? " \", \" " : " ") + std::string(op.name);
    EXPECT_NE(man.find(ops + " .\n"), std::string::npos) << ops;
}

// The request check alone: nesting far past the limit (found without recursion); reply topics.
TEST(GatewayRequest, DepthAndResponseTopics) {
    const ipcgw::RequestLimits roomy{.max_bytes = 1 << 20, .max_depth = 32};
    auto error = [&](const std::string& body) {
        auto r = ipcgw::parse_command(body, roomy);
        return std::holds_alternative<std::string>(r) ? std::get<std::string>(r) : std::string("accepted");
    };
    const std::string set = R"({"op": "set", "setting": "ntp-conf", "record": )";
    const std::string too_deep = "nested deeper than 32 levels (max_request_depth)";
    EXPECT_EQ(error(set + std::string(100000, '[') + std::string(100000, ']') + "}"), too_deep);
    std::string objects;
    for (int i = 0; i < 60000; ++i) objects += R"({"a":)";
    EXPECT_EQ(error(set + objects + "1" + std::string(60000, '}') + "}"), too_deep);
    EXPECT_EQ(error(set + std::string(31, '[') + std::string(31, ']') + "}"), "accepted");  // 32 levels
    EXPECT_EQ(error(R"({"op": "get", "setting": "video-param", "count": 0})"), "\"count\" must be an integer from 1 to 1024");
    EXPECT_EQ(error(R"({"op": "ptz", "action": "up", "speed": 1})"), "unknown field \"speed\" for op ptz");

    const uint8_t corr[] = {1, 2, 3};
    auto check = [&](std::optional<std::string_view> response_topic, std::string_view topic = "site/north/request") {
        return ipcgw::parse_request({topic, R"({"op": "info"})", response_topic, corr}, "site", {});
    };
    auto refused = [&](std::string_view t) {
        auto r = check(t);
        EXPECT_EQ(r.reply_topic, "site/north/response") << t;
        EXPECT_EQ(r.correlation, std::vector<uint8_t>(corr, corr + 3));
        auto* err = std::get_if<std::string>(&r.command);
        return err ? *err : std::string("accepted");
    };
    EXPECT_EQ(check("site-b/replies/1").reply_topic, "site-b/replies/1");
    EXPECT_EQ(check(std::string(256, 'r')).reply_topic, std::string(256, 'r'));
    EXPECT_EQ(refused("site"), "response topic refused: within the gateway's prefix site/ (only site/north/response is)");
    EXPECT_EQ(refused("me/+/x"), "response topic refused: holds a wildcard (+ or #)");
    EXPECT_EQ(refused("me/\xff"), "response topic refused: not valid UTF-8 or holds control characters");
    EXPECT_EQ(refused(std::string(257, 'r')), "response topic refused: longer than 256 bytes");
    EXPECT_EQ(refused("$SYS/x"), "response topic refused: starts with $ (the broker's topics)");
    EXPECT_EQ(refused(""), "response topic refused: empty");
    EXPECT_EQ(check("me", "site/a/b/request").reply_topic, "");
}

class GatewayTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(broker.start());
        cam = testenv::start_camera(0);
        ASSERT_TRUE(client.connect() && client.subscribe("site/#") && client.subscribe("client/#"));
    }
    // The gateway "gw-a", once it and its camera "north" (camera 0) are online.
    std::unique_ptr<Gateway> start_gateway(const std::vector<CameraEntry>& cameras) {
        auto gw = std::make_unique<Gateway>(write_config("gw-a", cameras));
        EXPECT_TRUE(client.wait_json("site/north/state", "state", "online")) << gw->log();
        EXPECT_TRUE(client.wait(availability("gw-a", "online")));
        return gw;
    }

    Broker broker{broker_ip(), 1883, testenv::workdir()};
    std::unique_ptr<ipcsim::Camera> cam;
    Client client{"test-client", broker_ip(), 1883};
};

// One gateway's life: a refused password, reports, every kind of request (north's over TCP),
// requests made to hurt, the camera away and back, a clean stop.
TEST_F(GatewayTest, StatesReportsRequestsAndCleanStop) {
    auto west = testenv::start_camera(2);
    auto gw = start_gateway({{"north", cam_ip(0), "admin", 5002}, {"west", cam_ip(2), "wrong"}});
    auto failed = client.wait_json("site/west/state", "state", "auth-failed");
    ASSERT_TRUE(failed) << gw->log();
    EXPECT_EQ(failed->json()["error"], "the camera refused user name or password");
    json r = request(client, "west", {{"op", "info"}}, "info");
    EXPECT_EQ(r["name"], "not online");

    ASSERT_TRUE(cam->wait_report_connection());
    std::vector<uint8_t> position(48, 0);
    std::memcpy(position.data(), "N31 E121", 8);
    const uint32_t words[] = {31230400, 121473700, 12, 1700000000};
    std::memcpy(position.data() + 32, words, sizeof words);  // little-endian host
    cam->send_report(0xA003, {1, 2, 3, 4, 5});
    cam->send_report(0x1001, position);
    auto alarm = client.wait_json("site/north/report", "type", 0xA003);
    ASSERT_TRUE(alarm) << gw->log();
    EXPECT_FALSE(alarm->retain);
    EXPECT_EQ(alarm->json()["bytes"], 5);
    EXPECT_EQ(alarm->json()["data"], "AQIDBAU=");
    auto pos = client.wait_json("site/north/report", "type", 0x1001);
    ASSERT_TRUE(pos);
    json p = pos->json();
    EXPECT_EQ(p["text"], "N31 E121");
    EXPECT_DOUBLE_EQ(p["latitude"].get<double>(), 31.2304);
    EXPECT_DOUBLE_EQ(p["longitude"].get<double>(), 121.4737);
    EXPECT_EQ(p["altitude"], 12);

    r = request(client, "north", {{"op", "ptz"}, {"action", "right"}, {"step", 30}}, "req-1");
    EXPECT_EQ(r["result"], 0) << r;
    EXPECT_EQ(cam->ptz().pan, 30);
    // Without a response topic the reply goes to PREFIX/CAMERA/response.
    client.publish("site/north/request", R"({"op": "ptz", "action": "position"})", "", "req-2");
    auto at = client.wait([](const Message& m) { return m.topic == "site/north/response" && m.correlation == "req-2"; });
    ASSERT_TRUE(at);
    EXPECT_EQ(at->json()["record"]["pan"], 30);

    json ntp = {{"word1", 0x01020304}, {"word2", 7}, {"number", 123}, {"block", std::string(252, '0')}};
    r = request(client, "north", {{"op", "set"}, {"setting", "ntp-conf"}, {"record", ntp}}, "set-1");
    EXPECT_EQ(r["result"], 0) << r;
    auto wire = cam->record(3, 8);
    ASSERT_GE(wire.size(), 10u);
    EXPECT_EQ(std::vector<uint8_t>(wire.begin(), wire.begin() + 10), (std::vector<uint8_t>{1, 2, 3, 4, 0, 0, 0, 7, 0, 123}));
    r = request(client, "north", {{"op", "get"}, {"setting", "ntp-conf"}}, "get-1");
    EXPECT_EQ(r["result"], 0) << r;
    EXPECT_EQ(r["record"], ntp);

    // A record the setting's schema refuses is answered and reaches nothing of the camera.
    cam->clear_requests();
    json too_big = {{"word1", 4294967296LL}, {"word2", 0}, {"number", 0}, {"block", std::string(252, '0')}};
    r = request(client, "north", {{"op", "set"}, {"setting", "ntp-conf"}, {"record", too_big}}, "misfit");
    EXPECT_EQ(r["name"], "bad-request");
    EXPECT_EQ(r["error"].get<std::string>().rfind("\"record\": field \"word1\"", 0), 0u) << r;
    EXPECT_TRUE(cam->requests().empty());

    r = request(client, "north", {{"op", "snapshot"}}, "snap");
    ASSERT_EQ(r["result"], 0) << r;
    auto one = client.wait_topic("site/north/snapshot/1"), two = client.wait_topic("site/north/snapshot/2");
    ASSERT_TRUE(one && two);
    const auto p1 = ipcsim::Camera::sample_picture(64, 48, 1), p2 = ipcsim::Camera::sample_picture(64, 48, 2);
    EXPECT_EQ(one->payload, std::string(p1.begin(), p1.end()));
    EXPECT_EQ(two->payload, std::string(p2.begin(), p2.end()));
    EXPECT_FALSE(one->retain);
    EXPECT_EQ(r["record"]["bytes1"], p1.size());

    // Requests made to hurt (deep, huge, long names, replies aimed at the gateway's own or no valid
    // topic): each refused with a reply, the gateway's topics intact, its log bounded.
    auto refusal = [&](const std::string& body, const char* id) { return request(client, "north", body, id)["error"]; };
    const std::string set = R"({"op": "set", "setting": "ntp-conf", "record": )";
    const std::string deep = set + std::string(100000, '[') + std::string(100000, ']') + "}";
    EXPECT_EQ(refusal(deep, "deep"), "request of " + std::to_string(deep.size()) + " bytes: at most 65536 (max_request_bytes)");
    EXPECT_EQ(refusal(R"({"op": "info", "n": 1e999})", "number"), "not JSON: a number out of range");
    EXPECT_EQ(refusal(R"({"op": "get", "setting": ")" + std::string(10000, 's') + "\"}", "name"),
              "unknown setting \"" + std::string(64, 's') + "...\"");

    // A reply aimed at the gateway's availability topic goes to the camera's response topic.
    client.publish("site/north/request", R"({"op": "ptz", "action": "up", "step": 1})", "site/gateway/gw-a", "own");
    auto own = client.wait([](const Message& m) { return m.correlation == "own" && m.topic != "site/north/request"; });
    ASSERT_TRUE(own);
    EXPECT_EQ(own->topic, "site/north/response");
    EXPECT_EQ(own->json()["error"], "response topic refused: within the gateway's prefix site/ (only site/north/response is)");
    EXPECT_EQ(cam->ptz().tilt, 0);
    for (int i = 0; i < 15; ++i)
        client.publish("site/north/request", R"({"op": "info"})", "client/+/x", "wild-" + std::to_string(i));
    ASSERT_TRUE(client.wait([](const Message& m) { return m.correlation == "wild-14" && m.topic == "site/north/response"; }));
    for (const auto& m : client.messages())
        EXPECT_TRUE(m.topic != "site/gateway/gw-a" || m.payload == "online") << m.topic << " " << m.payload;

    client.clear();
    cam->stop();
    ASSERT_TRUE(client.wait_json("site/north/state", "state", "offline", 30s)) << gw->log();
    ASSERT_TRUE(cam->start());
    auto back = client.wait_json("site/north/state", "state", "online", 60s);
    ASSERT_TRUE(back) << gw->log();
    EXPECT_EQ(back->json()["reconnects"], 1);
    EXPECT_EQ(back->json()["error"], nullptr);
    EXPECT_EQ(request(client, "north", {{"op", "ptz"}, {"action", "up"}, {"step", 3}}, "after-return")["result"], 0);

    client.clear();
    EXPECT_EQ(gw->stop(SIGTERM), 0);
    auto last = client.wait_json("site/north/state", "state", "offline");
    ASSERT_TRUE(last && client.wait(availability("gw-a", "stopped")));
    EXPECT_EQ(last->json()["error"], "gateway stopped");
    auto msgs = client.messages();  // "stopped" after the camera's last state
    auto index = [&](auto pred) { return std::find_if(msgs.begin(), msgs.end(), pred) - msgs.begin(); };
    EXPECT_LT(index([](const Message& m) { return m.topic == "site/north/state"; }),
              index([](const Message& m) { return m.payload == "stopped"; }));
    // 16 refused response topics: 10 lines, then a count of the rest.
    const std::string log = gw->log();
    EXPECT_EQ(count(log, "north: response topic \""), 10u) << log;
    EXPECT_NE(log.find("response topic refused: 6 more line(s) like it suppressed"), std::string::npos) << log;
    // Only the gateway's own lines, none of the library's output (refused reconnections above).
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);)
        EXPECT_TRUE(line.rfind("ipcgw: ", 0) == 0 || line.rfind("syslog <", 0) == 0) << line;
}

// A camera whose commands each wait until the test lets one more finish.
struct HeldBackend : ipcgw::Backend {
    void start(Handlers) override {}
    void stop() override {}
    ipc::CameraStatus status(size_t) const override { return {}; }
    ipcgw::Outcome execute(size_t, const ipcgw::Command& c) override {
        std::unique_lock lk(mu);
        steps.push_back(c.value);
        cv.wait(lk, [&] { return released >= steps.size(); });
        if (c.value == 99) throw std::runtime_error("camera gone");
        return ipcgw::from_code({});
    }
    std::mutex mu;
    std::condition_variable cv;
    std::vector<uint32_t> steps;  // of the commands run, in their order
    size_t released = 0;
};

// The request queue on its own: one camera's requests run one at a time in their order, the
// queue bounds their count and bytes, and what waits when it stops is answered "stopping".
TEST(GatewayRequest, QueueOrderBoundsAndStop) {
    ipcgw::Config cfg;
    cfg.cameras.resize(1);
    cfg.cameras[0].name = "north";
    cfg.gateway = {.request_queue = 3, .request_queue_bytes = 1024, .workers = 2};
    HeldBackend cam;
    std::mutex mu;
    std::vector<std::string> answers;  // "CORRELATION NAME: ERROR"
    ipcgw::RequestQueue queue(cfg, cam, [&](size_t, const ipcgw::RequestQueue::Job& job, const ipcgw::Outcome& o) {
        std::lock_guard lk(mu);
        answers.push_back(std::string(job.correlation.begin(), job.correlation.end()) + " " + o.name + ": " + o.error.value_or(""));
    });
    auto submit = [&](const std::string& corr, int step, size_t bytes = 0) {
        std::string body = R"({"op": "ptz", "action": "left", "step": )" + std::to_string(step) + "}";
        body.resize(std::max(bytes, body.size()), ' ');
        if (step < 0) body = R"({"op": )";
        const auto c = std::span(reinterpret_cast<const uint8_t*>(corr.data()), corr.size());
        queue.submit(0, ipcgw::parse_request({"site/north/request", body, std::nullopt, c}, "site", {}), body.size());
    };
    auto answered = [&](const std::string& corr) {  // the last answer with this correlation
        std::string got;
        testenv::eventually([&] {
            std::lock_guard lk(mu);
            for (const auto& a : answers) if (a.rfind(corr + " ", 0) == 0) got = a.substr(corr.size() + 1);
            return !got.empty();
        });
        return got;
    };
    auto started = [&](size_t n) {
        return testenv::eventually([&] { std::lock_guard lk(cam.mu); return cam.steps.size() == n; });
    };
    auto release = [&](size_t ran) {  // once `ran` commands started, lets the next finish
        EXPECT_TRUE(started(ran));
        std::lock_guard lk(cam.mu);
        ++cam.released;
        cam.cv.notify_all();
    };
    queue.start();
    submit("a", 1);
    ASSERT_TRUE(started(1));
    for (auto [corr, step] : {std::pair{"b", -1}, {"c", 99}, {"d", 2}, {"e", 3}}) submit(corr, step);
    for (size_t ran : {1, 2, 3}) release(ran);
    EXPECT_EQ(answered("d"), "IPCSDK_OK: ");
    EXPECT_EQ(cam.steps, (std::vector<uint32_t>{1, 99, 2}));
    EXPECT_EQ(answers, (std::vector<std::string>{"e busy: 3 requests are waiting for north; try again later", "a IPCSDK_OK: ",
                                                 "b bad-request: not JSON: syntax error at byte 8", "c failed: camera gone",
                                                 "d IPCSDK_OK: "}));

    // Requests of 600 bytes: one runs, one waits, the next would pass 1024 bytes; two small
    // ones still fit. Stopped then, the waiting ones are told so once the running one is done.
    submit("f", 4, 600);
    ASSERT_TRUE(started(4));
    for (auto corr : {"g", "h"}) submit(corr, 4, 600);
    EXPECT_EQ(answered("h").rfind("busy: 1 requests of 6", 0), 0u) << answered("h");
    for (auto [corr, step] : {std::pair{"i", 5}, {"j", 6}}) submit(corr, step);
    std::thread stopping([&] { queue.stop(); });
    EXPECT_TRUE(testenv::eventually([&] { submit("late", 7); return answered("late").rfind("stopping", 0) == 0; }));
    release(4);
    stopping.join();
    EXPECT_EQ(answered("f"), "IPCSDK_OK: ");
    for (auto corr : {"g", "i", "j"}) EXPECT_EQ(answered(corr), "stopping: the gateway is stopping");
}

#ifdef IPCGW_RTSP
// [rtsp] with ffmpeg clients: one media for four, across stray frames and a camera restart, beside
// a camera without video; 404, 401; 200 clients vanishing mid-request leave nothing behind.
TEST_F(GatewayTest, RtspServesVideoCameras) {
    auto run = [](const std::string& line) { return std::async(std::launch::async, [line] { return sh(line); }); };
    ASSERT_EQ(sh("gst-launch-1.0 -q videotestsrc num-buffers=50 pattern=ball ! video/x-raw,format=I420,width=160,"
                 "height=120,framerate=25/1 ! x264enc speed-preset=ultrafast key-int-max=25 ! "
                 "video/x-h264,stream-format=byte-stream ! filesink location=clip.h264").status, 0);
    auto vcam = testenv::start_camera(1, {.frames_per_second = 50, .video_file = testenv::workdir() + "/clip.h264"});
    const std::string ip = cam_ip(1), url = "rtsp://" + ip + ":8554/cam-a";
    const std::string path = write_config("gw-r", {}, {}, "[rtsp]\naddress = \"" + ip + "\"\nuser = \"viewer\"\n"
                                          "password = \"p@ss:w/rd\"\n[[camera]]\nname = \"cam-a\"\naddress = \"" + ip +
                                          "\"\npassword = \"admin\"\nvideo = true\n[[camera]]\nname = \"cam-b\"\n"
                                          "address = \"" + cam_ip(2) + "\"\npassword = \"admin\"\nvideo = true\n");
    auto quiet = testenv::start_camera(2, {});  // online, and then sends no video
    Gateway gw(path);
    auto state = client.wait_json("site/cam-a/state", "state", "online");
    ASSERT_TRUE(state && client.wait_json("site/cam-b/state", "state", "online")) << gw.log();
    quiet->stall_channels(true);
    EXPECT_EQ(state->json()["rtsp"], url);
    const std::string authed = "rtsp://viewer:p%40ss%3Aw%2Frd@" + ip + ":8554/cam-a",
                      streams = "ffprobe -v error -show_entries stream=codec_name,width,height -of csv=p=0 " + authed;
    EXPECT_EQ(sh(streams).out, "h264,160,120\n");
    std::vector<std::future<testenv::Run>> clients;
    auto join = [&](int i) {
        const std::string transport = i % 2 ? "tcp" : "udp";  // -timeout: a stalled client fails, not hangs
        clients.push_back(run("ffmpeg -v error -timeout 30000000 -rtsp_transport " + transport + " -i " + authed +
                              " -frames:v " + (i ? "50 -f null -" : "150 -f framecrc -")));
    };
    join(0);
    auto none = run("ffprobe -v error -timeout 5000000 rtsp://viewer:p%40ss%3Aw%2Frd@" + ip + ":8554/cam-b");
    // The first client decodes on across stray frames, the others joining its media, a restart.
    std::this_thread::sleep_for(1500ms);
    vcam->send_video_raw(ipcsim::Camera::video_frame({1, 2, 3}));
    vcam->send_video_raw(ipcsim::Camera::video_frame({0, 0, 0, 1, 0x40, 1, 0x0c, 1, 0xff, 0, 0, 0, 1, 0x42, 1, 1, 1, 0x60,
                                                      0, 0, 0, 1, 0x44, 1, 0xc1, 0, 0, 0, 1, 0x26, 1, 0xaf, 0x09, 0x40}));
    ASSERT_TRUE(gw.wait_log("cam-a: H.265 frame among H.264 dropped")) << gw.log();
    for (int i = 1; i < 4; ++i) join(i);
    vcam->stop();
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(vcam->start());
    for (int i = 1; i < 4; ++i) EXPECT_EQ(clients[i].get().status, 0);
    EXPECT_NE(none.wait_for(0s), std::future_status::ready);  // cam-b's client held up none of them
    auto first = clients[0].get();
    EXPECT_EQ(first.status, 0);
    EXPECT_EQ(count(first.out, "\n0,"), 150u) << first.out;  // one line per frame decoded
    EXPECT_NE(none.get().status, 0);
    EXPECT_NE(sh("ffprobe -v error rtsp://viewer:p%40ss%3Aw%2Frd@" + ip + ":8554/nope").out.find("404"), npos);
    EXPECT_NE(sh("ffprobe -v error " + url).out.find("401"), npos);

    // Clients that close at once, halfway through a request, after a whole one, or after garbage.
    const std::string proc = "/proc/" + std::to_string(gw.pid), auth = "\r\nAuthorization: Basic dmlld2VyOnBAc3M6dy9yZA==";
    auto entries = [&](const char* dir) { return testenv::count_dir((proc + dir).c_str()); };
    auto pages = [&] { size_t n = 0; std::istringstream(testenv::read_file(proc + "/statm")) >> n >> n; return n; };
    const auto fds = entries("/fd"), threads = entries("/task"), mem = testenv::kSanitized ? SIZE_MAX / 2 : pages();
    const std::string sends[] = {"", "OPTIONS " + url + " RTSP/1.0\r\nCSeq: 1\r\n", std::string("$\0\xff\xffGET / HTTP/1.0\r\n\x80\0\r\n\r\n", 24),
        "DESCRIBE " + url + " RTSP/1.0\r\nCSeq: 1" + auth + "\r\n\r\n", "SETUP " + url + "/stream=0 RTSP/1.0\r\nCSeq: 2" + auth + "\r\nTransport: RTP/AVP/TCP;interleaved=0-1\r\n\r\n"};
    sockaddr_in to{.sin_family = AF_INET, .sin_port = htons(8554), .sin_addr = {inet_addr(ip.c_str())}, .sin_zero = {}};
    for (int i = 0; i < 200; ++i) {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0) << i;
        EXPECT_EQ(send(fd, sends[i % 5].data(), sends[i % 5].size(), MSG_NOSIGNAL), ssize_t(sends[i % 5].size()));
        close(fd);
    }
    // Slack: 2 descriptors and pool threads kept for later clients; 16 MiB resident (unjudged under a sanitizer).
    auto back = [&] { return entries("/fd") <= fds + 2 && entries("/task") <= threads + 2 && pages() <= mem + 4096; };
    EXPECT_TRUE(testenv::eventually(back, 90s)) << pages() << " pages resident, " << mem << " before";
    EXPECT_EQ(sh("ffmpeg -v error -rtsp_transport tcp -i " + authed + " -frames:v 50 -f null -").status, 0);

    // The camera back with an H.265 clip: a real switch, served to the clients from then on.
    ASSERT_EQ(sh("gst-launch-1.0 -q videotestsrc num-buffers=50 ! video/x-raw,format=I420,width=160,height=120 ! "
                 "x265enc speed-preset=ultrafast key-int-max=25 ! video/x-h265,stream-format=byte-stream ! "
                 "filesink location=clip.h265").status, 0);
    vcam.reset();
    vcam = testenv::start_camera(1, {.frames_per_second = 50, .video_file = testenv::workdir() + "/clip.h265"});
    ASSERT_TRUE(gw.wait_log("cam-a: the camera switched to H.265; its RTSP clients start again")) << gw.log();
    EXPECT_EQ(sh(streams).out, "hevc,160,120\n");
}
#endif

// Two gateways wait for the broker and while it refuses them, then serve their cameras; while it
// is away QoS 1 reports are kept, QoS 0 dropped. A client id taken over; a killed one's last will.
TEST(GatewayBroker, TwoGatewaysThroughBrokerOutages) {
    auto north = testenv::start_camera(0), south = testenv::start_camera(1);
    Broker broker(broker_ip(), 1883, testenv::workdir());  // outlives the gateways: they stop with it up
    Gateway a(write_config("gw-a", {{"north", cam_ip(0)}}));
    Gateway b(write_config("gw-b", {{"south", cam_ip(1)}}, "qos = 0\n"));
    ASSERT_TRUE(a.wait_log("not reachable") && b.wait_log("not reachable")) << a.log() << b.log();
    ASSERT_TRUE(broker.start(/*anonymous=*/false));
    ASSERT_TRUE(testenv::eventually([&] { return count(a.log(), "refused the connection: Not authorized") >= 2; }, 30s))
        << a.log();
    broker.stop();
    ASSERT_TRUE(broker.start());
    auto client = connected("client", {"site/#", "client/#"});
    auto n = client->wait_json("site/north/state", "state", "online", 20s);
    auto s = client->wait_json("site/south/state", "state", "online", 20s);
    ASSERT_TRUE(n && s) << a.log() << b.log();
    EXPECT_EQ(n->json()["gateway"], "gw-a");
    EXPECT_EQ(s->json()["gateway"], "gw-b");
    EXPECT_TRUE(client->wait(availability("gw-a", "online")));
    EXPECT_EQ(request(*client, "north", {{"op", "ptz"}, {"action", "up"}, {"step", 7}}, "to-north")["result"], 0);
    EXPECT_EQ(request(*client, "south", {{"op", "ptz"}, {"action", "down"}, {"step", 0}}, "to-south")["result"], 0);
    EXPECT_EQ(north->ptz().tilt, 7);
    EXPECT_EQ(south->ptz().tilt, 0);
    // Each request was answered once, by the gateway that holds the camera.
    auto msgs = client->messages();
    EXPECT_EQ(std::count_if(msgs.begin(), msgs.end(), [](const Message& m) { return m.topic == "client/replies"; }), 2);

    ASSERT_TRUE(north->wait_report_connection() && south->wait_report_connection());
    broker.stop();
    ASSERT_TRUE(a.wait_log("broker connection lost") && b.wait_log("broker connection lost"));
    north->send_report(0xA003, {9, 9});
    south->send_report(0xA003, {1});
    std::this_thread::sleep_for(300ms);
    south->send_report(0xA003, {2});
    std::this_thread::sleep_for(500ms);
    // Back right after one of gw-a's attempts, so that a client is subscribed before its next.
    const size_t attempts = count(a.log(), "retrying in");
    ASSERT_TRUE(testenv::eventually([&] { return count(a.log(), "retrying in") > attempts; }, 20s)) << a.log();
    ASSERT_TRUE(broker.start());
    // The broker lost every retained message (no persistence): what comes back is republished.
    auto fresh = connected("fresh", {"site/#"});
    auto state = fresh->wait_json("site/north/state", "state", "online", 20s);
    ASSERT_TRUE(state) << a.log();
    EXPECT_TRUE(state->retain);
    EXPECT_TRUE(fresh->wait(availability("gw-a", "online")));
    EXPECT_TRUE(a.wait_log("broker connected, 1 queued report(s) sent")) << a.log();
    EXPECT_TRUE(fresh->wait_json("site/north/report", "type", 0xA003)) << a.log();
    EXPECT_TRUE(b.wait_log("broker connected, 2 report(s) dropped so far")) << b.log();

    Gateway c(write_config("gw-c", {{"west", cam_ip(2)}}, {}, {}, "gw-a"));
    const std::string why = "is another client connected with client_id \"gw-a\"";
    EXPECT_TRUE(testenv::eventually([&] { return (a.log() + c.log()).find(why) != std::string::npos; }, 30s))
        << a.log() << c.log();
    b.stop(SIGKILL);
    EXPECT_TRUE(fresh->wait(availability("gw-b", "offline")));
    auto will = connected("after", {"site/gateway/#"})->wait(availability("gw-b", "offline"));
    ASSERT_TRUE(will);
    EXPECT_TRUE(will->retain);
}
